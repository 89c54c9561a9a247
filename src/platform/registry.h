// The machine registry: the calls the program makes on the Windows registry
// (RegOpenKeyExA, RegCreateKeyExA, RegSetValueExA, RegQueryValueExA,
// RegDeleteValueA, RegDeleteKeyA, RegCloseKey, and the two enumerations the
// reg tool needs), with their Win32 arguments, rules and result codes.
//
// On Linux the registry is one SQLite database in the machine root
// (registry_sqlite.cpp), shared by every process of the machine. A Windows
// backend would forward each call to the API of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32_codes.h"

namespace tavrel::platform {

struct registry_key_handle;
using HKEY = registry_key_handle*;

// Predefined root keys, as in winreg.h.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});

// Value types in use.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// Access rights (REGSAM).
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t DELETE_ACCESS = 0x00010000;  // DELETE
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options and dispositions.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Longest key and value names the registry accepts (Win32 limits).
constexpr size_t MAX_KEY_NAME = 255;
constexpr size_t MAX_VALUE_NAME = 16383;

// Each call returns a Win32 error code (ERROR_SUCCESS on success).
// Paths are backslash-separated and relative to the root handle; names are
// compared without regard to case and kept as first written.
win32_error RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t samDesired,
                         HKEY* result);
win32_error RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t samDesired,
                           HKEY* result, uint32_t* disposition);
win32_error RegSetValueEx(HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                          uint32_t size);
// With data == nullptr only the type and size are returned. With a buffer too
// small, *size receives the size needed and the result is ERROR_MORE_DATA.
win32_error RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                            uint32_t* size);
win32_error RegDeleteValue(HKEY key, const char* valueName);
// Removes a key without subkeys; a key that has subkeys gives ERROR_ACCESS_DENIED.
win32_error RegDeleteKey(HKEY root, const char* subKey);
win32_error RegCloseKey(HKEY key);

// Enumeration in the order keys and values were created. The name buffer is
// given as a std::string here; the data of a value is returned whole.
win32_error RegEnumKeyEx(HKEY key, uint32_t index, std::string* name);
win32_error RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type,
                         std::string* data);

// Human-readable text for a registry result, for logs and the reg tool.
const char* registry_error_text(win32_error code);

// How long a call waits for another process's write to finish before it
// gives up with ERROR_BUSY (5000 ms unless set).
void registry_set_busy_timeout(int milliseconds);
// Closes this process's connection to the registry database; the next call
// opens it again. Open key handles stay valid.
void registry_close_database();

// While one is alive, the registry reads of the thread that made it see one
// state of the registry: what another process writes meanwhile is seen only
// after it ends, so a reader of several keys never sees half of a change.
// Other threads of the process wait for it to end, and a write call made
// inside it fails with ERROR_BUSY. Reads inside one also cost less than
// separate calls. Where the registry cannot give one (the database does not
// open), reads go on as separate calls.
class registry_snapshot {
public:
    registry_snapshot();
    ~registry_snapshot();
    registry_snapshot(const registry_snapshot&) = delete;
    registry_snapshot& operator=(const registry_snapshot&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
};

}  // namespace tavrel::platform
