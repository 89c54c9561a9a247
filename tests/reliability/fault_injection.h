// Faults put under the program from outside: another process holding the
// machine registry's write lock, at a chosen write of this process, for a
// chosen number of this process's write attempts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace faulttest {

// The lock holder process (fault_registry_lock_holder) on the registry
// database of the current machine root. Killed and reaped when it goes.
class registry_lock_holder {
public:
    registry_lock_holder();
    ~registry_lock_holder();
    registry_lock_holder(const registry_lock_holder&) = delete;
    registry_lock_holder& operator=(const registry_lock_holder&) = delete;

    bool ok() const { return pid_ > 0; }
    // Return once the other process holds (or no longer holds) the lock.
    bool lock();
    bool unlock();
    bool locked() const { return locked_; }

private:
    bool command(char what, char expected);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool locked_ = false;
};

// Watches this process's registry connection: every write transaction it
// begins is counted. Armed, it has the holder take the lock just before
// write number `lock_at` (0 = the next one) and let it go again before the
// write attempt that follows `failures` attempts made under the lock. With
// failures_after_read >= 0 the count starts over at the first read
// transaction after the lock was taken (a rollback looking at what was
// written): the lock goes after that many more refused writes (0: at the
// read itself). One plan at a time; the registry connection is reopened on
// construction so that the watch is on it.
class write_watch {
public:
    write_watch();
    ~write_watch();
    write_watch(const write_watch&) = delete;
    write_watch& operator=(const write_watch&) = delete;

    static constexpr int kNever = 1 << 30;
    void arm(registry_lock_holder& holder, int lock_at, int failures, int failures_after_read = -1);
    // Instead of the lock: runs before_write just before write number
    // `at`, and at_first_read at the first read transaction after it.
    void arm_actions(int at, std::function<void()> before_write, std::function<void()> at_first_read);
    void disarm();

    int writes() const;           // write transactions begun since construction or the last arm
    int refused_writes() const;   // of these, begun while the lock was held
    bool lock_taken() const;      // (or the action ran)
    bool holder_failed() const;   // the holder did not answer as asked
};

}  // namespace faulttest
