// IPv4 name resolution, where Winsock's inet_addr and gethostbyname stood.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::platform {

// An IPv4 address in network byte order (first octet first in memory).
using ipv4_address = uint32_t;

// Reads host as a dotted-quad address first; such text is used as it is and
// never looked up. Anything else is looked up as a host name and the first
// IPv4 address of the answer is taken. Returns false when neither works.
bool resolve_ipv4(const std::string& host, ipv4_address* address);

// True when host is a dotted-quad address; *address receives it.
bool parse_dotted_quad(const std::string& host, ipv4_address* address);

// "%u.%u.%u.%u", first octet first.
std::string ipv4_text(ipv4_address address);

}  // namespace tavrel::platform
