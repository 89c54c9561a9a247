/*
 * Wraps one registry key handle: opening or creating, typed value writes and reads, value and key
 * deletion, and the REG_MULTI_SZ byte layout. A registry_key keeps the root, path and access of
 * its last open, and closes its handle on reopen and on destruction. Every value call returns
 * false while no handle is held.
 */
#include "ipsec2k/registry.h"

#include <algorithm>
#include <cstring>

namespace tavrel::ipsec2k {

using namespace platform;

registry_key::~registry_key() { close(); }

bool registry_key::open(HKEY root_key, const std::string& subkey, unsigned flags, uint32_t desired) {
    // Any earlier handle is released first, so reusing one object never leaks a handle.
    close();
    root = root_key;
    path = subkey;
    access = desired;

    // With both flags, an existing key is opened first and creation is tried only when that fails.
    if (flags & open_existing) {
        if (RegOpenKeyEx(root, path.c_str(), 0, access, &handle) == ERROR_SUCCESS) return true;
        // Cleared so a failed attempt leaves no handle behind for close or the value calls.
        handle = nullptr;
    }
    if (flags & create_new) {
        uint32_t disposition = 0;
        if (RegCreateKeyEx(root, path.c_str(), REG_OPTION_NON_VOLATILE, access, &handle,
                           &disposition) == ERROR_SUCCESS) {
            // With create_new alone, success means this call made the key, which is how callers
            // tell the keys they created from those that were there.
            if ((flags & open_existing) || disposition == REG_CREATED_NEW_KEY) return true;
            // The key was there already and only a new one was asked for.
            close();
            return false;
        }
        handle = nullptr;
    }
    return false;
}

void registry_key::close() {
    if (handle) {
        RegCloseKey(handle);
        handle = nullptr;
    }
}

bool registry_key::set_value(const std::string& name, uint32_t type, const uint8_t* data,
                             size_t size) {
    // Sizes above UINT32_MAX are refused rather than truncated by the cast.
    if (!handle || size > UINT32_MAX) return false;
    return RegSetValueEx(handle, name.c_str(), type, data, static_cast<uint32_t>(size)) ==
           ERROR_SUCCESS;
}

bool registry_key::set_string(const std::string& name, const std::string& text) {
    // The text and its terminating zero byte.
    return set_value(name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
}

bool registry_key::set_dword(const std::string& name, uint32_t value) {
    // Built byte by byte in little-endian order, the layout of REG_DWORD, whatever the host's
    // order.
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    return set_value(name, REG_DWORD, bytes, sizeof bytes);
}

bool registry_key::set_binary(const std::string& name, const std::vector<uint8_t>& data) {
    return set_value(name, REG_BINARY, data.data(), data.size());
}

bool registry_key::set_multi_string(const std::string& name, const std::vector<std::string>& texts) {
    const std::vector<uint8_t> bytes = multi_string_bytes(texts);
    return set_value(name, REG_MULTI_SZ, bytes.data(), bytes.size());
}

bool registry_key::get_value(const std::string& name, std::vector<uint8_t>& data, uint32_t& type) {
    if (!handle) return false;
    uint32_t size = 0;
    // The first query only learns the type and size; no data is read yet.
    if (RegQueryValueEx(handle, name.c_str(), &type, nullptr, &size) != ERROR_SUCCESS) return false;
    // Bounds the allocation for oversized values before resize.
    if (size > max_value_size) return false;
    data.resize(size);
    // A buffer that is never empty, so the second query always asks for data.
    uint8_t empty = 0;
    uint8_t* buffer = size ? data.data() : &empty;
    if (RegQueryValueEx(handle, name.c_str(), &type, buffer, &size) != ERROR_SUCCESS) return false;
    // The second query may return fewer bytes than the first reported, so the vector is trimmed to
    // what arrived.
    data.resize(size);
    return true;
}

bool registry_key::lacks_value(const std::string& name) {
    if (!handle) return false;
    uint32_t type = 0, size = 0;
    // Only "not found" counts as lacking; any other query error gives false, so a caller that
    // deletes on true never acts on a value it could not read.
    return RegQueryValueEx(handle, name.c_str(), &type, nullptr, &size) == ERROR_FILE_NOT_FOUND;
}

bool registry_key::get_string(const std::string& name, std::string& text) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (!get_value(name, data, type) || type != REG_SZ) return false;
    size_t length = data.size();
    // One trailing zero is dropped; a value stored without one is taken whole.
    if (length > 0 && data[length - 1] == 0) --length;
    text.assign(reinterpret_cast<const char*>(data.data()), length);
    return true;
}

bool registry_key::get_multi_string(const std::string& name, std::vector<std::string>& texts) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    // Cleared before the read, so any failure leaves an empty list.
    texts.clear();
    if (!get_value(name, data, type) || type != REG_MULTI_SZ) return false;
    return parse_multi_string(data, texts);
}

bool registry_key::delete_value(const std::string& name) {
    if (!handle) return false;
    return RegDeleteValue(handle, name.c_str()) == ERROR_SUCCESS;
}

bool delete_key(HKEY root, const std::string& path) {
    return RegDeleteKey(root, path.c_str()) == ERROR_SUCCESS;
}

// E.g. "a\0b\0\0" gives {a, b}; "\0" gives an empty list; empty data, "a\0" without the final
// zero, or bytes after the terminator (such as "a\0\0x") fail with an empty list.
bool parse_multi_string(const std::vector<uint8_t>& data, std::vector<std::string>& texts) {
    // 1. Start with an empty list at the first byte.
    texts.clear();
    const size_t size = data.size();
    size_t p = 0;
    // 2. Take texts up to each zero byte; an empty text ends the list.
    while (p < size) {
        const auto zero = std::find(data.begin() + p, data.end(), uint8_t{0});
        if (zero == data.end()) {
            texts.clear();
            return false;
        }
        const size_t at = static_cast<size_t>(zero - data.begin());
        if (at == p) break;
        texts.emplace_back(reinterpret_cast<const char*>(data.data() + p), at - p);
        p = at + 1;
    }
    // 3. The terminating empty text must be the last byte.
    if (size == 0 || p != size - 1) {
        texts.clear();
        return false;
    }
    return true;
}

// The inverse of parse_multi_string: an empty list gives a single zero byte, and the texts must be
// non-empty, since an empty one ends the list when it is read back.
std::vector<uint8_t> multi_string_bytes(const std::vector<std::string>& texts) {
    std::vector<uint8_t> bytes;
    for (const std::string& text : texts) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
}

}  // namespace tavrel::ipsec2k
