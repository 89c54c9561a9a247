// One running instance per lock file: the first process to take the lock
// holds it until it releases it or ends (a kill included); every other
// process is refused meanwhile. The same process may take it again.
#pragma once

#include <string>

namespace tavrel::platform {

class instance_lock {
public:
    instance_lock() = default;
    ~instance_lock() { release(); }
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    enum class outcome {
        acquired,       // this process holds it now (also when it already did)
        held_elsewhere, // another process holds it
        unavailable,    // the file cannot be opened or locked: nobody knows
    };

    // Takes the lock on path (the file is made 0600 when missing); a lock
    // held on another path is released first.
    outcome acquire(const std::string& path);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace tavrel::platform
