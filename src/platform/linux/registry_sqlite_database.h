// The SQLite database behind the machine registry: one connection per
// process, guarded by one lock, reopened when the machine root changes, the
// database file is replaced, or the process has forked.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::platform::sqlite_registry {

// Which file a key handle was opened on; a handle from an earlier file
// names a key that is gone.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// The statements the registry runs, prepared once per connection.
enum class sql : int {
    begin_read,
    begin_write,
    commit,
    rollback,
    find_child,
    insert_key,
    key_exists,
    has_child,
    delete_values_of_key,
    delete_key,
    set_value,
    query_value,
    delete_value,
    enum_key,
    enum_value,
    count
};

// Ids of the predefined roots' rows.
constexpr int64_t kFirstRootKeyId = 1;
constexpr int64_t kRootKeyCount = 4;

// One registry call. Holds the process's registry lock from construction to
// destruction; an unfinished transaction is rolled back on destruction.
class registry_session {
public:
    registry_session();
    ~registry_session();
    registry_session(const registry_session&) = delete;
    registry_session& operator=(const registry_session&) = delete;

    // Opens the database of the current machine root, or keeps the open one.
    win32_error open();
    const file_identity& database() const;

    win32_error begin_read();
    win32_error begin_write();
    win32_error commit();

    // The statement, reset and with its bindings cleared, or nullptr with
    // *error set when it cannot be prepared.
    sqlite3_stmt* statement(sql which, win32_error* error);

    // The Win32 code for an SQLite result. Rolls back, and drops the
    // connection unless the failure was only another process's lock.
    win32_error failure(int sqlite_result);

    // The table of live key handles, so a closed or foreign pointer is
    // refused instead of used.
    bool is_live(const registry_key_handle* handle) const;
    void add_live(registry_key_handle* handle);
    bool remove_live(registry_key_handle* handle);
};

}  // namespace tavrel::platform::sqlite_registry

namespace tavrel::platform {
// The key handle behind an HKEY that is not a predefined root.
struct registry_key_handle {
    int64_t key_id = 0;
    uint32_t access = 0;
    sqlite_registry::file_identity database;
};
}  // namespace tavrel::platform
