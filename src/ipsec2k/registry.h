// Registry access of the policy store: one key, opened for one operation,
// every outcome reported as a plain success flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace tavrel::ipsec2k {

using platform::HKEY;

// Open flags: open an existing key, create a new one, or both.
constexpr unsigned open_existing = 1;
constexpr unsigned create_new = 2;

// Largest value the store ever reads.
constexpr uint32_t max_value_size = 0x10000;

class registry_key {
public:
    registry_key() = default;
    ~registry_key();
    registry_key(const registry_key&) = delete;
    registry_key& operator=(const registry_key&) = delete;

    bool open(HKEY root, const std::string& path, unsigned flags, uint32_t access);
    void close();
    bool is_open() const { return handle != nullptr; }

    bool set_string(const std::string& name, const std::string& text);
    bool set_dword(const std::string& name, uint32_t value);
    bool set_binary(const std::string& name, const std::vector<uint8_t>& data);
    bool set_multi_string(const std::string& name, const std::vector<std::string>& texts);

    bool get_value(const std::string& name, std::vector<uint8_t>& data, uint32_t& type);
    bool get_string(const std::string& name, std::string& text);
    bool get_multi_string(const std::string& name, std::vector<std::string>& texts);
    // True only when the registry answers that the key has no such value
    // (not when the question itself fails).
    bool lacks_value(const std::string& name);

    bool delete_value(const std::string& name);

private:
    bool set_value(const std::string& name, uint32_t type, const uint8_t* data, size_t size);

    HKEY root = nullptr;
    HKEY handle = nullptr;
    std::string path;
    uint32_t access = 0;
};

// Removes a key that has no subkeys.
bool delete_key(HKEY root, const std::string& path);

// Splits REG_MULTI_SZ data into its texts. Fails (and leaves the list empty)
// unless the data ends with its terminating empty string exactly at the last byte.
bool parse_multi_string(const std::vector<uint8_t>& data, std::vector<std::string>& texts);

// The REG_MULTI_SZ bytes of a list: each text and a zero byte, then one more zero byte.
std::vector<uint8_t> multi_string_bytes(const std::vector<std::string>& texts);

}  // namespace tavrel::ipsec2k
