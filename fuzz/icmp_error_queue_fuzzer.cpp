// Messages from the echo socket's error queue. On a raw socket the queue
// holds errors that other hosts' ICMP messages raised, about any request.
// Input: the request's destination (4), identifier (2), sequence (2), a byte
// whose low bit says whether the error is about another address, the control
// data's size (2, little-endian), the control data, then the quoted packet.
// Properties: no read outside the control data or the quoted packet, and an
// error about another address is never taken as ours.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "platform/icmp.h"

namespace {

using namespace tavrel::platform;

constexpr size_t kHeader = 11;

uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Exactly size bytes on the heap (which keeps cmsghdr's alignment), so that a
// read past them shows.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    icmp_request_identity request;
    std::memcpy(&request.destination, data, 4);
    request.identifier = read_u16(data + 4);
    request.sequence = read_u16(data + 6);
    const ipv4_address about = (data[8] & 1) ? request.destination ^ 0x01000000u : request.destination;
    size_t control_size = static_cast<size_t>(data[9] | data[10] << 8);
    if (control_size > size - kHeader) control_size = size - kHeader;
    const size_t quoted_size = size - kHeader - control_size;

    const auto control = exact_copy(data + kHeader, control_size);
    const auto quoted = exact_copy(data + kHeader + control_size, quoted_size);
    const long code =
        parse_error_queue_message(control.get(), control_size, about, quoted.get(), quoted_size, request);
    if (about != request.destination) FUZZ_CHECK(code == IP_SUCCESS);
    return 0;
}
