// flock on an open file: the kernel drops the lock with the last descriptor,
// so a process killed with SIGKILL leaves no stale lock behind.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::platform {

instance_lock::outcome instance_lock::acquire(const std::string& path) {
    if (fd_ >= 0 && path == path_) return outcome::acquired;
    release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return outcome::unavailable;
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? outcome::held_elsewhere : outcome::unavailable;
    }
    fd_ = fd;
    path_ = path;
    return outcome::acquired;
}

void instance_lock::release() {
    if (fd_ < 0) return;
    close(fd_);  // drops the lock
    fd_ = -1;
    path_.clear();
}

}  // namespace tavrel::platform
