/*
 * Wraps one registry key handle for the interface MTU value. The handle starts as the root given
 * to the constructor, and open() swaps in a real subkey, closing any key this object opened
 * before. Each query, read, write or delete first resets valueType and dataSize, then leaves the
 * raw result code in status and returns whether it was ERROR_SUCCESS. After a failed open the
 * handle is null, so every later call fails with ERROR_INVALID_HANDLE until an open succeeds.
 */
#include "monitor/regkey.h"


namespace tavrel::monitor {

using namespace tavrel::platform;

std::string interfaceKeyPath(const std::string& adapterName) { return kInterfacesKey + adapterName; }

// opened_ stays false here, so before any open the calls act on root itself and the destructor
// never closes root.
regkey::regkey(HKEY root) : handle(root) {}

regkey::~regkey() { closeOpenedKey(); }

void regkey::closeOpenedKey() {
    // Only a handle this object opened is closed; clearing opened_ keeps the destructor from
    // closing it a second time.
    if (opened_) RegCloseKey(handle);
    opened_ = false;
}

bool regkey::open(HKEY root, const std::string& subKey) {
    closeOpenedKey();
    valueType = 0;
    dataSize = 0;
    path = subKey;
    HKEY opened = nullptr;
    status = static_cast<int32_t>(RegOpenKeyEx(root, subKey.c_str(), 0, KEY_ALL_ACCESS, &opened));
    if (status != ERROR_SUCCESS) {
        // A key that did not open leaves no handle to write through by mistake.
        handle = nullptr;
        return false;
    }
    handle = opened;
    opened_ = true;
    return true;
}

bool regkey::hasValue(const char* valueName) {
    valueType = 0;
    dataSize = 0;
    if (handle == nullptr) {
        status = static_cast<int32_t>(ERROR_INVALID_HANDLE);
        return false;
    }
    status = static_cast<int32_t>(RegQueryValueEx(handle, valueName, nullptr, nullptr, nullptr));
    return status == ERROR_SUCCESS;
}

bool regkey::getDword(const char* valueName, uint32_t* number) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    valueType = 0;
    dataSize = sizeof bytes;
    if (handle == nullptr) {
        dataSize = 0;
        status = static_cast<int32_t>(ERROR_INVALID_HANDLE);
        return false;
    }
    status = static_cast<int32_t>(RegQueryValueEx(handle, valueName, &valueType, bytes, &dataSize));
    if (status != ERROR_SUCCESS) return false;
    // REG_DWORD data is little-endian.
    *number = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

bool regkey::setDword(const char* valueName, uint32_t number) {
    // Low byte first: 1400 (0x578) is stored as 0x78 0x05 0x00 0x00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                              static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    // valueType and dataSize describe the attempted write even when it fails for a null handle.
    valueType = REG_DWORD;
    dataSize = sizeof bytes;
    if (handle == nullptr) {
        status = static_cast<int32_t>(ERROR_INVALID_HANDLE);
        return false;
    }
    status = static_cast<int32_t>(RegSetValueEx(handle, valueName, REG_DWORD, bytes, sizeof bytes));
    return status == ERROR_SUCCESS;
}

bool regkey::deleteValue(const char* valueName) {
    valueType = 0;
    dataSize = 0;
    if (handle == nullptr) {
        status = static_cast<int32_t>(ERROR_INVALID_HANDLE);
        return false;
    }
    status = static_cast<int32_t>(RegDeleteValue(handle, valueName));
    return status == ERROR_SUCCESS;
}

}  // namespace tavrel::monitor
