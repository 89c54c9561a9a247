/*
 * Fills a buffer with bytes from the kernel's getrandom. It loops over short reads and EINTR until
 * all size bytes are written, and returns false on any other error.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace tavrel::platform {

bool fill_random_bytes(void* buffer, size_t size) {
    auto* next = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(next, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace tavrel::platform
