// Reading and writing values of the machine registry the way the tests
// check what the program and the agent left there (HKEY_LOCAL_MACHINE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

// A text value with its trailing NULs taken off, nullopt when the key or
// the value is missing.
std::optional<std::string> read_registry_text(const std::string& keyPath, const char* name);
// A value's bytes as stored, nullopt when the key or the value is missing.
std::optional<std::vector<uint8_t>> read_registry_blob(const std::string& keyPath, const char* name);
// The names of a key's subkeys in creation order, empty when it is missing.
std::vector<std::string> registry_subkeys(const std::string& keyPath);

// Set a value, creating the key when needed.
bool set_registry_value(const std::string& keyPath, const char* name, uint32_t type, const uint8_t* data,
                        uint32_t size);
bool set_registry_text(const std::string& keyPath, const char* name, const std::string& text);
bool set_registry_dword(const std::string& keyPath, const char* name, uint32_t value);

bool create_registry_key(const std::string& keyPath);
bool registry_key_exists(const std::string& keyPath);

}  // namespace tavrel::testing
