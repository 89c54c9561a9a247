/*
 * Reads a whole regular file into memory for certificate import, refusing directories, devices and
 * files larger than the caller's limit. It also rejects any file whose length changes during the
 * read, and maps open and fstat failures through cert_folder::error_from_errno.
 */
#include "platform/cert_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/cert_store_folder_linux.h"

namespace tavrel::platform {

win32_error read_certificate_file(const std::string& path, size_t max_size,
                                  std::vector<uint8_t>* data) {
    data->clear();
    // An embedded zero would make c_str() name a shorter, different path, so such names count as
    // not found.
    if (path.empty() || path.find('\0') != std::string::npos) return ERROR_FILE_NOT_FOUND;
    // Non-blocking, so that naming a pipe cannot hang the caller in open().
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return cert_folder::error_from_errno(errno);
    struct stat st {};
    win32_error result = ERROR_SUCCESS;
    if (fstat(fd, &st) != 0) {
        result = cert_folder::error_from_errno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        result = ERROR_ACCESS_DENIED;
    } else if (!S_ISREG(st.st_mode)) {
        result = ERROR_NOT_SUPPORTED;
    } else if (static_cast<unsigned long long>(st.st_size) > max_size) {
        // With max_size 65536, a 65537-byte file stops here before any buffer is allocated.
        result = ERROR_FILE_TOO_LARGE;
    }
    if (result == ERROR_SUCCESS) {
        data->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data->size()) {
            const ssize_t got = read(fd, data->data() + done, data->size() - done);
            // An interrupted read is retried.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        // A file that changed size while it was read is not what was checked.
        uint8_t extra = 0;
        // The one-byte probe must hit end of file; a file that grew returns 1 and fails, so data
        // is never returned partial.
        if (done != data->size() || read(fd, &extra, 1) != 0) {
            result = ERROR_READ_FAULT;
            data->clear();
        }
    }
    close(fd);
    return result;
}

}  // namespace tavrel::platform
