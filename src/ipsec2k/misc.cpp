/*
 * Makes random GUIDs from the platform's random bytes and formats GUIDs and IPv4 addresses as
 * fixed-width text. It also widens 8-bit text to UTF-16, trying strict UTF-8 first and falling
 * back to Latin-1 byte by byte.
 */
#include "ipsec2k/misc.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "ipsec2k/contract.h"
#include "platform/random_bytes.h"

namespace tavrel::ipsec2k {

namespace {

// HRESULTs of the generator, so the failure reads as it would on Windows.
constexpr long S_OK = 0;
constexpr long E_FAIL = static_cast<long>(0x80004005L);

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string wide;
    // UTF-16 never needs more units than UTF-8 has bytes (a 4-byte sequence gives two units), so
    // this reserve always suffices.
    wide.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        uint32_t code = 0;
        size_t length = 0;
        // The lowest code point each length may encode; a result below it is an overlong form,
        // e.g. E0 80 80 decodes to 0, below 0x800, and is refused.
        uint32_t smallest = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1Fu;
            length = 2;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0Fu;
            length = 3;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07u;
            length = 4;
            smallest = 0x10000;
        } else {
            // Rejects stray continuation bytes (0x80..0xBF), the always-overlong leads 0xC0 and
            // 0xC1, and leads above 0xF4.
            return std::nullopt;
        }
        // Written as a subtraction so it cannot overflow; i < text.size() holds here.
        if (length > text.size() - i) return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            // Every following byte must look like 10xxxxxx and adds six bits.
            if ((next & 0xC0u) != 0x80u) return std::nullopt;
            code = (code << 6) | (next & 0x3Fu);
        }
        // E.g. F4 90 80 80 decodes to 0x110000 and ED A0 80 to the surrogate 0xD800; both are
        // refused.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt;
        }
        // E.g. U+1F600: 0xF600 after the subtraction gives 0xD800 + 0x3D = 0xD83D and 0xDC00 +
        // 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FFu)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return wide;
}

}  // namespace

GUID new_guid() {
    uint8_t bytes[16];
    // The boolean becomes an HRESULT only for the contract check; a failed fill ends the program
    // instead of returning a GUID.
    const long r = platform::fill_random_bytes(bytes, sizeof bytes) ? S_OK : E_FAIL;
    IPSEC2K_CONTRACT(r == S_OK);

    GUID guid;
    std::memcpy(&guid.Data1, bytes, 4);
    std::memcpy(&guid.Data2, bytes + 4, 2);
    std::memcpy(&guid.Data3, bytes + 6, 2);
    std::memcpy(guid.Data4.data(), bytes + 8, 8);
    // Random (version 4) GUID of the RFC 4122 variant.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFFu) | 0x4000u);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3Fu) | 0x80u);
    return guid;
}

std::string guid_to_text(const GUID& guid) {
    // 38 characters plus the terminating zero; every field has a fixed width, so nothing is cut.
    char text[39];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string ipv4_to_text(const ipv4_address& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2],
                  address[3]);
    return text;
}

std::u16string widen_text(std::string_view text) {
    // One invalid sequence anywhere sends the whole text down the Latin-1 path, not only the bad
    // bytes.
    if (auto wide = utf8_to_utf16(text)) return std::move(*wide);
    std::u16string latin1;
    latin1.reserve(text.size());
    // Going through uint8_t maps 0x80..0xFF to U+0080..U+00FF instead of sign-extending a negative
    // char.
    for (const char c : text) latin1.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
    return latin1;
}

}  // namespace tavrel::ipsec2k
