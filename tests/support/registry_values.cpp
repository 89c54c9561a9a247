/*
 * Wraps the platform registry calls used by tests, always starting from HKEY_LOCAL_MACHINE.
 * Readers open the key with read access and return nullopt or an empty list when the key or value
 * is missing. Writers create the key as needed and report success as a bool. Every function closes
 * each key it opened before returning.
 */
#include "support/registry_values.h"

#include "platform/registry.h"

namespace tavrel::testing {

using namespace tavrel::platform;

// Trailing NULs are stripped, so the bytes "ab\0\0" give "ab". Inner NULs stay.
std::optional<std::string> read_registry_text(const std::string& keyPath, const char* name) {
    const std::optional<std::vector<uint8_t>> data = read_registry_blob(keyPath, name);
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<std::vector<uint8_t>> read_registry_blob(const std::string& keyPath, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    uint32_t type = 0, size = 0;
    std::optional<std::vector<uint8_t>> blob;
    // The first query passes no buffer and only learns the size. The second fills a buffer of that
    // size, and `resize` keeps the count it reports.
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> data(size);
        if (RegQueryValueEx(key, name, &type, data.data(), &size) == ERROR_SUCCESS) {
            data.resize(size);
            blob = data;
        }
    }
    RegCloseKey(key);
    return blob;
}

std::vector<std::string> registry_subkeys(const std::string& keyPath) {
    std::vector<std::string> names;
    HKEY root = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS) return names;
    std::string name;
    // Indexes from 0 upward until the enumeration fails, so the first failure ends the list.
    for (uint32_t i = 0; RegEnumKeyEx(root, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    RegCloseKey(root);
    return names;
}

bool set_registry_value(const std::string& keyPath, const char* name, uint32_t type, const uint8_t* data,
                        uint32_t size) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    // The disposition, whether the key was made or already there, is not used.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueEx(key, name, type, data, size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool set_registry_text(const std::string& keyPath, const char* name, const std::string& text) {
    // The size counts the terminating NUL, so "ab" is stored as three bytes.
    return set_registry_value(keyPath, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                              static_cast<uint32_t>(text.size() + 1));
}

bool set_registry_dword(const std::string& keyPath, const char* name, uint32_t value) {
    // Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return set_registry_value(keyPath, name, REG_DWORD, data, 4);
}

bool create_registry_key(const std::string& keyPath) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool registry_key_exists(const std::string& keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace tavrel::testing
