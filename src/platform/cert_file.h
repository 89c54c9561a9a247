// Reading a certificate file the user named (CreateFile, GetFileSize and a
// read-only mapping where Windows stood). The path is opened as a plain
// file, never handed to a shell; only a regular file of at most max_size
// bytes is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_codes.h"

namespace tavrel::platform {

// Reads the whole file into *data. Returns ERROR_SUCCESS, or
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for
// a folder), ERROR_NOT_SUPPORTED (a device, pipe or socket),
// ERROR_FILE_TOO_LARGE, ERROR_READ_FAULT.
win32_error read_certificate_file(const std::string& path, size_t max_size,
                                  std::vector<uint8_t>* data);

}  // namespace tavrel::platform
