// Packets on the echo socket while a request waits for its reply: any ICMP
// packet the host receives (a raw socket sees them all), forged or damaged.
// Input: kind (1 byte: odd for a raw socket), the request's destination (4),
// identifier (2), sequence (2), a byte whose low bit says whether the packet
// came from another address, then the packet.
// Properties: only an echo reply from the destination with our identifier and
// sequence is taken, and the part handed out lies inside the packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "platform/icmp.h"

namespace {

using namespace tavrel::platform;

constexpr size_t kHeader = 10;

uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const icmp_socket_kind kind = (data[0] & 1) ? icmp_socket_kind::raw_socket : icmp_socket_kind::ping_socket;
    icmp_request_identity request;
    std::memcpy(&request.destination, data + 1, 4);
    request.identifier = read_u16(data + 5);
    request.sequence = read_u16(data + 7);
    const ipv4_address from = (data[9] & 1) ? request.destination ^ 0x01000000u : request.destination;

    // A buffer of exactly the packet's size, so that a read past it shows.
    const size_t packet_size = size - kHeader;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[packet_size]);
    if (packet_size > 0) std::memcpy(packet.get(), data + kHeader, packet_size);

    const uint8_t* icmp = nullptr;
    size_t icmp_size = 0;
    if (!parse_echo_reply(packet.get(), packet_size, kind, from, request, &icmp, &icmp_size)) return 0;

    FUZZ_CHECK(from == request.destination);
    FUZZ_CHECK(icmp >= packet.get() && icmp_size >= 8);
    FUZZ_CHECK(icmp + icmp_size == packet.get() + packet_size);
    FUZZ_CHECK(icmp[0] == 0 && icmp[1] == 0);
    FUZZ_CHECK(read_u16(icmp + 4) == request.identifier && read_u16(icmp + 6) == request.sequence);
    if (kind == icmp_socket_kind::raw_socket) {
        FUZZ_CHECK(packet[0] >> 4 == 4 && packet[9] == 1);
        FUZZ_CHECK(static_cast<size_t>(icmp - packet.get()) == static_cast<size_t>(packet[0] & 0x0F) * 4);
    }
    return 0;
}
