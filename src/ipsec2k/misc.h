// Identifiers and address helpers of the policy store: GUIDs in the native
// Windows layout and their text form, IPv4 addresses in network order, and the
// widening of 8-bit texts to the UTF-16 the policy data holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::ipsec2k {

// 16 bytes: a 32-bit field, two 16-bit fields and 8 bytes (native layout).
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};

    bool operator==(const GUID&) const = default;
};

// An IPv4 address or mask: 4 bytes in network order, first octet first.
using ipv4_address = std::array<uint8_t, 4>;

// A fresh random GUID with the version-4 and variant bits set, as the
// platform's generator makes them. Ends the program if the kernel's random
// source fails (there is no sound identifier to return then).
GUID new_guid();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, 38 characters.
std::string guid_to_text(const GUID& guid);

// "a.b.c.d" over the four bytes in order.
std::string ipv4_to_text(const ipv4_address& address);

// Widens an 8-bit text to UTF-16. Our locales are UTF-8, so valid UTF-8 is
// decoded as such; any other byte sequence is taken byte for byte as Latin-1,
// which never fails and never loses a byte.
std::u16string widen_text(std::string_view text);

}  // namespace tavrel::ipsec2k
