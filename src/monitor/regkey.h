// Access to one registry key for the interface MTU: open, query, read, write
// and delete a 32-bit value. Keeps the result of its last registry call in
// status instead of reporting errors.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace tavrel::monitor {

// The TCP/IP settings of every network interface sit below this key of
// HKEY_LOCAL_MACHINE, one subkey per adapter name.
inline constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
inline constexpr const char* kMtuValueName = "MTU";

// kInterfacesKey followed by the adapter name.
std::string interfaceKeyPath(const std::string& adapterName);

class regkey {
public:
    explicit regkey(platform::HKEY root);
    ~regkey();
    regkey(const regkey&) = delete;
    regkey& operator=(const regkey&) = delete;

    // Opens root\subKey with all access rights, closing a key opened before.
    bool open(platform::HKEY root, const std::string& subKey);
    // Whether the value exists, without reading its data.
    bool hasValue(const char* valueName);
    // Reads at most 4 bytes. The stored type lands in valueType, unchecked;
    // data shorter than 4 bytes reads as that many low-order bytes.
    bool getDword(const char* valueName, uint32_t* number);
    // Writes a REG_DWORD of 4 bytes.
    bool setDword(const char* valueName, uint32_t number);
    bool deleteValue(const char* valueName);

    int32_t status = 0;
    uint32_t valueType = 0;
    uint32_t dataSize = 0;
    platform::HKEY handle = nullptr;
    std::string path;

private:
    void closeOpenedKey();
    bool opened_ = false;
};

}  // namespace tavrel::monitor
