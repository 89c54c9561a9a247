/*
 * Converts host text to an IPv4 address, kept as the four address bytes in network order just as
 * inet_pton and sockaddr_in hold them, and converts it back to dotted text. resolve_ipv4 tries a
 * literal first and only then asks getaddrinfo, restricted to IPv4, keeping the first IPv4 answer.
 */
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace tavrel::platform {

bool parse_dotted_quad(const std::string& host, ipv4_address* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

bool resolve_ipv4(const std::string& host, ipv4_address* address) {
    if (parse_dotted_quad(host, address)) return true;
    if (host.empty()) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;  // one answer per address, not one per socket type
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) return false;

    bool found = false;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        // The length check guards the cast to sockaddr_in.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(answer);
    return found;
}

std::string ipv4_text(ipv4_address address) {
    unsigned char octets[4];
    // memcpy keeps memory order, which for a network-order value is print order: bytes 7F 00 00 01
    // print as 127.0.0.1.
    std::memcpy(octets, &address, sizeof octets);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

}  // namespace tavrel::platform
