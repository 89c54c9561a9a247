// One ICMP echo to a host: says whether an intact reply came back in time,
// and keeps a code (and its fixed English text) when it did not.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrel::monitor {

// The object's own codes. Failures the network reports keep the platform's
// code (11009 and 10040: too big, 11010: timed out).
constexpr int32_t kPingNoWinsock = 25;
constexpr int32_t kPingResolveFailed = 26;
constexpr int32_t kPingNoMemory = 27;
constexpr int32_t kPingNoService = 33;
constexpr int32_t kPingCannotOpen = 35;
constexpr int32_t kPingTooBigLocal = 10040;
constexpr int32_t kPingTooBigOnPath = 11009;
constexpr int32_t kPingTimedOut = 11010;
// Our reply came back, but not with the data we sent.
constexpr int32_t kPingReplyDamaged = 11050;

// Every payload byte is this value (the letter "E").
constexpr uint8_t kPingPayloadByte = 0x45;

// One user per object, from one thread.
class tvping {
public:
    tvping();
    virtual ~tvping();
    tvping(const tvping&) = delete;
    tvping& operator=(const tvping&) = delete;

    // 0 when our reply came back within timeoutMs with the payload intact,
    // else -1 with lastError set. host is a dotted-quad address or a name.
    int32_t echo(const std::string& host);

    // The text for lastError. A code without a fixed text is written into
    // textBuffer, valid until the next call on this object.
    const char* errorText();

    std::array<char, 128> textBuffer{};
    uint32_t timeoutMs = 5000;
    bool loaded = false;
    uint8_t ttl = 255;
    uint8_t tos = 0;
    int32_t dontFragment = 0;
    uint32_t dataSize = 32;
    int32_t lastError = 0;
};

}  // namespace tavrel::monitor
