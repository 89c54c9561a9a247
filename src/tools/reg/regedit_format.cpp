/*
 * Renders keys as REGEDIT4 text: a header, then for each key its full name in brackets followed by
 * one line per value. Each value is written in the first form whose text the parser reads back to
 * the same bytes: quoted text, dword:, or a hex list that carries the type. Long hex lists are
 * wrapped onto backslash-continued lines.
 */
#include "tools/reg/regedit_format.h"

#include <cstdio>

#include "tools/reg/key_name.h"

namespace tavrel::reg {
namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

// Hex lines break after a comma once they reach this column, as regedit's do.
constexpr size_t kHexWrapColumn = 77;

bool fits_one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// Only backslash and double quote are escaped, the same two escapes that the parser's parse_quoted
// accepts.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Text form only when it reads back to the same bytes: one terminating zero,
// no other zero, nothing that would break the line.
bool is_plain_string(const std::string& data) {
    return !data.empty() && data.back() == '\0' &&
           data.find('\0') == data.size() - 1 && fits_one_line(data);
}

// column starts at the width of the text already on the line, and each byte with its comma adds 3.
// Once column reaches the wrap column, a backslash ends the line and the next line starts with two
// spaces at column 2. No comma follows the last byte.
std::string hex_list(const std::string& data, size_t column) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
        if (i + 1 == data.size()) break;
        out += ',';
        column += 3;
        if (column >= kHexWrapColumn) {
            out += "\\\n  ";
            column = 2;
        }
    }
    return out;
}

std::string value_line(const value_entry& value) {
    std::string line = (value.name.empty() ? std::string("@") : quoted(value.name)) + "=";
    if (value.type == REG_SZ && is_plain_string(value.data)) {
        return line + quoted(value.data.substr(0, value.data.size() - 1));
    }
    // The four stored bytes are little-endian: bytes 2a 00 00 00 give dword:0000002a.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t number = 0;
        for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value.data[i]);
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return line + text;
    }
    if (value.type == REG_BINARY) {
        line += "hex:";
    } else {
        char prefix[24];
        // Every other type, including REG_SZ data that fails is_plain_string, keeps its type
        // number in hex: type 7 gives hex(7):.
        std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
        line += prefix;
    }
    return line + hex_list(value.data, line.size());
}

}  // namespace

bool format_regedit4(const std::string& root_name, const std::vector<key_entry>& keys,
                     std::string* text, std::string* error) {
    std::string out = "REGEDIT4\n\n";
    for (const key_entry& key : keys) {
        const std::string name = join_key_path(root_name, key.path);
        if (!fits_one_line(name)) {
            *error = "key name with a line break cannot be exported: " + name;
            return false;
        }
        out += "[" + name + "]\n";
        for (const value_entry& value : key.values) {
            if (!fits_one_line(value.name)) {
                *error = "value name with a line break cannot be exported, in " + name;
                return false;
            }
            out += value_line(value) + "\n";
        }
        out += "\n";
    }
    *text = std::move(out);
    return true;
}

}  // namespace tavrel::reg
