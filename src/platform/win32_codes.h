// Win32 result codes and constants that the program keeps as its status values.
// The Linux backends report their outcomes in these terms so that the code above
// them reads the same as it would against the Windows API.
#pragma once

#include <cstdint>

namespace tavrel::platform {

using win32_error = long;

// Win32 error codes
constexpr win32_error ERROR_SUCCESS = 0;
constexpr win32_error ERROR_INVALID_FUNCTION = 1;
constexpr win32_error ERROR_FILE_NOT_FOUND = 2;
constexpr win32_error ERROR_PATH_NOT_FOUND = 3;
constexpr win32_error ERROR_ACCESS_DENIED = 5;
constexpr win32_error ERROR_INVALID_HANDLE = 6;
constexpr win32_error ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr win32_error ERROR_OUTOFMEMORY = 14;
constexpr win32_error ERROR_WRITE_PROTECT = 19;
constexpr win32_error ERROR_WRITE_FAULT = 29;
constexpr win32_error ERROR_READ_FAULT = 30;
constexpr win32_error ERROR_GEN_FAILURE = 31;
constexpr win32_error ERROR_LOCK_VIOLATION = 33;
constexpr win32_error ERROR_NOT_SUPPORTED = 50;
constexpr win32_error ERROR_INVALID_PASSWORD = 86;
constexpr win32_error ERROR_INVALID_PARAMETER = 87;
constexpr win32_error ERROR_DISK_FULL = 112;
constexpr win32_error ERROR_BUSY = 170;
constexpr win32_error ERROR_FILE_TOO_LARGE = 223;
constexpr win32_error ERROR_MORE_DATA = 234;
constexpr win32_error ERROR_NO_MORE_ITEMS = 259;
constexpr win32_error ERROR_BADDB = 1009;
constexpr win32_error ERROR_BADKEY = 1010;
constexpr win32_error ERROR_CANTOPEN = 1011;
constexpr win32_error ERROR_CANTREAD = 1012;
constexpr win32_error ERROR_CANTWRITE = 1013;
constexpr win32_error ERROR_REGISTRY_CORRUPT = 1015;
constexpr win32_error ERROR_REGISTRY_IO_FAILED = 1016;
constexpr win32_error ERROR_KEY_DELETED = 1018;
constexpr win32_error ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr win32_error ERROR_SERVICE_NO_THREAD = 1054;
constexpr win32_error ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr win32_error ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr win32_error ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr win32_error ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr win32_error ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr win32_error ERROR_SERVICE_DISABLED = 1058;
constexpr win32_error ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr win32_error ERROR_SERVICE_START_HANG = 1070;

}  // namespace tavrel::platform
