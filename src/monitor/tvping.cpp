#include "monitor/tvping.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/icmp.h"
#include "platform/resolver.h"

namespace tavrel::monitor {

namespace {

// The largest payload an IPv4 echo can carry (65535 - 20 - 8).
constexpr uint32_t kLargestPayload = 65507;
// The reply buffer holds the platform's reply record and the echoed data.
constexpr uint32_t kReplyRecordSize = 28;

struct code_text {
    int32_t code;
    const char* text;
};

constexpr code_text kCodeTexts[] = {
    {6, "Specified event object handle is invalid"},
    {8, "Insufficient memory available"},
    {25, "Failed to find Winsock 2.1 or better"},
    {26, "Failed to resolve host"},
    {27, "Failed to allocate memory"},
    {28, "Bad Sequence Number"},
    {29, "Time Out"},
    {30, "Too Few Bytes"},
    {31, "Destination unreachable"},
    {32, "Unknown ICMP packet type"},
    {33, "Unable to locate ICMP.DLL!"},
    {34, "Failed to get proc addr for function."},
    {35, "Unable to open ping service."},
    {87, "One or more parameters are invalid"},
    {995, "Overlapped operation aborted"},
    {996, "Overlapped I/O event object not in signaled state"},
    {997, "Overlapped operations will complete later"},
    {10004, "Interrupted function call"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10067, "Too many processes"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock.dll version out of range"},
    {10093, "Successful WSAStartup not yet performed"},
    {10101, "Graceful shutdown in progress"},
    {10107, "System call failure"},
    {10109, "Class type not found"},
    {11001, "Host not found"},
    {11002, "Nonauthoritative host not found"},
    {11003, "This is a nonrecoverable error"},
    {11004, "Valid name, no data record of requested type"},
};

bool echoedDataIntact(const platform::icmp_echo_reply& reply, uint32_t sentSize) {
    if (reply.data_size != sentSize) return false;
    for (uint32_t i = 0; i < sentSize; ++i)
        if (reply.data[i] != kPingPayloadByte) return false;
    return true;
}

}  // namespace

tvping::tvping() { loaded = platform::icmp_service_present(); }

tvping::~tvping() = default;

int32_t tvping::echo(const std::string& host) {
    // 1. Without an echo service nothing can be sent.
    if (!loaded) {
        lastError = kPingNoService;
        return -1;
    }

    // 2. Name resolution needs no start-up here (code 25 is never produced).

    // 3. Resolve the host: a dotted quad as it is, else the first IPv4 address of its name.
    platform::ipv4_address address = 0;
    if (!platform::resolve_ipv4(host, &address)) {
        lastError = kPingResolveFailed;
        return -1;
    }

    // 4. Open this echo's own socket.
    platform::icmp_handle handle;
    if (!handle.is_open()) {
        lastError = kPingCannotOpen;
        return -1;
    }

    // 5. Payload and reply buffer. No IPv4 echo carries more than 65507 bytes;
    //    a larger size is refused here rather than cut down to 16 bits.
    if (dataSize > kLargestPayload) {
        lastError = kPingTooBigLocal;
        return -1;
    }
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[dataSize > 0 ? dataSize : 1]);
    std::unique_ptr<uint8_t[]> replyBuffer(new (std::nothrow) uint8_t[dataSize + kReplyRecordSize]);
    if (!payload || !replyBuffer) {
        lastError = kPingNoMemory;
        return -1;
    }
    std::fill(payload.get(), payload.get() + dataSize, kPingPayloadByte);

    // 6. Request options.
    platform::icmp_request_options options;
    options.ttl = ttl;
    options.tos = tos;
    options.dont_fragment = dontFragment != 0;

    // 7. Send and wait for the reply.
    platform::icmp_echo_reply reply;
    uint32_t replies = handle.send_echo(address, payload.get(), dataSize, options, replyBuffer.get(),
                                        dataSize + kReplyRecordSize, timeoutMs, &reply);

    // 8. Success only for our reply carrying exactly the payload we sent.
    if (replies == 1 && echoedDataIntact(reply, dataSize)) return 0;

    // 9. Otherwise the platform's code; a reply with other data is a failure of its own.
    // 10. The socket and both buffers are released by their owners on every path.
    lastError = replies == 1 ? kPingReplyDamaged : static_cast<int32_t>(handle.last_error());
    return -1;
}

const char* tvping::errorText() {
    for (const code_text& entry : kCodeTexts)
        if (entry.code == lastError) return entry.text;
    std::snprintf(textBuffer.data(), textBuffer.size(), "Unknow Error Code %d", static_cast<int>(lastError));
    return textBuffer.data();
}

}  // namespace tavrel::monitor
