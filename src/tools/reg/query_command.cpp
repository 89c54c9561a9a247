/*
 * Prints one key, or a key and every key below it, as a full name followed by lines of value name,
 * type and data. run_query first turns the path, which may differ in case, into the spelling the
 * registry stores, then reads through registry_tree. Each key goes to print_key, which masks it
 * and renders every value with type_text and data_text. A registry failure is printed to standard
 * error and gives exit status 1.
 */
#include <cstdio>
#include <iostream>

#include "tools/reg/commands.h"
#include "tools/reg/registry_tree.h"
#include "tools/reg/secret_masking.h"

namespace tavrel::reg {
namespace {

using namespace platform;

const char* type_name(uint32_t type) {
    switch (type) {
    case 0: return "REG_NONE";
    case 1: return "REG_SZ";
    case 2: return "REG_EXPAND_SZ";
    case 3: return "REG_BINARY";
    case 4: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case 7: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case 11: return "REG_QWORD";
    default: return nullptr;
    }
}

// Type numbers with no name still print, as REG_0x followed by the number in hex: 20 gives
// REG_0x14.
std::string type_text(uint32_t type) {
    if (const char* name = type_name(type)) return name;
    char text[24];
    std::snprintf(text, sizeof text, "REG_0x%x", type);
    return text;
}

std::string hex_digits(const std::string& data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char byte : data) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Reads the bytes from last to first, so the first byte ends up lowest: bytes 01 02 give 0x0201.
uint64_t little_endian(const std::string& data) {
    uint64_t number = 0;
    for (size_t i = data.size(); i-- > 0;) number = (number << 8) | static_cast<unsigned char>(data[i]);
    return number;
}

// The texts of a multi-string, shown joined by a literal \0.
std::string multi_string_text(const std::string& data) {
    // Trailing zeros are dropped first, so no terminator shows: the bytes a, 0, b, 0, 0 give the
    // text a\0b.
    std::string body = data;
    while (!body.empty() && body.back() == '\0') body.pop_back();
    std::string out;
    for (char c : body) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

std::string data_text(const value_entry& value) {
    switch (value.type) {
    case REG_SZ:
    // Text stops at the first zero byte; data with no zero byte prints whole.
    case REG_EXPAND_SZ: return value.data.substr(0, value.data.find('\0'));
    case REG_MULTI_SZ: return multi_string_text(value.data);
    case REG_DWORD:
    // Type 11, which type_name calls REG_QWORD, is printed as a number like REG_DWORD, but only at
    // exactly 8 bytes (4 for REG_DWORD). Any other size falls back to uppercase hex digits with no
    // separators.
    case 11:
        if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
            char text[24];
            std::snprintf(text, sizeof text, "0x%llx",
                          static_cast<unsigned long long>(little_endian(value.data)));
            return text;
        }
        return hex_digits(value.data);
    default: return hex_digits(value.data);
    }
}

void print_key(const std::string& root_name, key_entry key) {
    // key is a copy, so whatever mask_pre_shared_keys changes never reaches the caller's entry.
    mask_pre_shared_keys(key);
    std::cout << "\n" << join_key_path(root_name, key.path) << "\n";
    for (const value_entry& value : key.values) {
        std::cout << "    " << (value.name.empty() ? "(Default)" : value.name) << "    "
                  << type_text(value.type) << "    " << data_text(value) << "\n";
    }
}

int report(win32_error error) {
    std::cerr << "ERROR: " << registry_error_text(error) << "\n";
    return 1;
}

}  // namespace

int run_query(const key_location& key, bool recursive) {
    std::string path;
    // The later reads use path, the stored spelling, so printed names show the registry's own case
    // rather than the typed one.
    win32_error error = stored_spelling(key.root, key.path, &path);
    if (error != ERROR_SUCCESS) return report(error);

    if (recursive) {
        std::vector<key_entry> keys;
        error = read_tree(key.root, path, &keys);
        if (error != ERROR_SUCCESS) return report(error);
        for (const key_entry& entry : keys) print_key(key.root_name, entry);
    } else {
        key_entry entry;
        std::vector<std::string> subkeys;
        error = read_key(key.root, path, &entry, &subkeys);
        if (error != ERROR_SUCCESS) return report(error);
        print_key(key.root_name, entry);
        if (!subkeys.empty()) std::cout << "\n";
        for (const std::string& name : subkeys) {
            std::cout << join_key_path(key.root_name, join_key_path(path, name)) << "\n";
        }
    }
    std::cout << "\n";
    // A failed write to standard output, caught by the flush, gives status 1 even when every read
    // succeeded.
    return std::cout.flush() ? 0 : 1;
}

}  // namespace tavrel::reg
