#include "platform/linux/registry_sqlite_database.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/machine_root.h"

namespace tavrel::platform::sqlite_registry {
namespace {

constexpr const char* kDatabaseFile = "registry.db";
constexpr int kSchemaVersion = 1;
constexpr int kDefaultBusyTimeoutMs = 5000;

// Keys get ids that are never reused, so a handle to a deleted key cannot
// come to name a newer one. Names compare with ASCII case folding.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES reg_keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_by_parent ON reg_keys(parent, name);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " id INTEGER PRIMARY KEY,"
    " key_id INTEGER NOT NULL REFERENCES reg_keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_values_by_key ON reg_values(key_id, name);"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES"
    " (1, NULL, 'HKEY_CLASSES_ROOT'), (2, NULL, 'HKEY_CURRENT_USER'),"
    " (3, NULL, 'HKEY_LOCAL_MACHINE'), (4, NULL, 'HKEY_USERS');"
    "PRAGMA user_version = 1;";

constexpr std::array<const char*, static_cast<size_t>(sql::count)> kStatements = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO reg_keys(parent, name) VALUES(?1, ?2)",
    "SELECT 1 FROM reg_keys WHERE id = ?1",
    "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM reg_values WHERE key_id = ?1",
    "DELETE FROM reg_keys WHERE id = ?1",
    // Writes nothing when the key is gone (no row changed).
    "INSERT INTO reg_values(key_id, name, type, data)"
    " SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM reg_keys WHERE id = ?1)"
    " ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data",
    "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name = ?2",
    "DELETE FROM reg_values WHERE key_id = ?1 AND name = ?2",
    "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
};

struct connection {
    sqlite3* db = nullptr;
    std::string path;
    file_identity identity;
    // The database file as opened, held so that each call can tell with one
    // fstat whether the file has been removed or replaced since (its link
    // count drops to zero) without looking the path up again. It is closed
    // only after SQLite's own descriptors: closing a descriptor of a file
    // drops the process's locks on it.
    int watch_fd = -1;
    std::array<sqlite3_stmt*, static_cast<size_t>(sql::count)> statements{};
};

struct registry_state {
    // Recursive: the calls made inside a snapshot take it again.
    std::recursive_mutex lock;
    connection* current = nullptr;
    // Set in a child after fork: the connection belongs to the parent.
    bool inherited = false;
    // Set while a registry_snapshot holds its read transaction open; the
    // calls made inside it then run in that transaction.
    bool in_snapshot = false;
    std::atomic<int> busy_timeout_ms{kDefaultBusyTimeoutMs};
    std::unordered_set<const registry_key_handle*> live_handles;
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Never destroyed: handles and threads may outlive static destruction.
registry_state& state() {
    static registry_state* const instance = [] {
        auto* created = new registry_state;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return created;
    }();
    return *instance;
}

// No registry call is under way while the process forks, so the child gets
// the lock free and no transaction half done.
void before_fork() { state().lock.lock(); }
void after_fork_in_parent() { state().lock.unlock(); }
// A recursive mutex belongs to the parent's thread id, which the child does
// not have: the child starts from a fresh one.
void after_fork_in_child() {
    state().inherited = true;
    state().in_snapshot = false;
    new (&state().lock) std::recursive_mutex;
}

win32_error code_for_errno(int error, win32_error otherwise) {
    switch (error) {
    case EROFS: return ERROR_WRITE_PROTECT;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    default: return otherwise;
    }
}

win32_error code_for_sqlite(int result) {
    if (result == SQLITE_IOERR_NOMEM) return ERROR_OUTOFMEMORY;
    switch (result & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY: return ERROR_WRITE_PROTECT;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_IOERR: return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    // A database without our tables, or with tables not as we made them.
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

void close_connection() {
    registry_state& s = state();
    if (!s.current) return;
    for (sqlite3_stmt*& statement : s.current->statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    sqlite3_close_v2(s.current->db);
    if (s.current->watch_fd >= 0) close(s.current->watch_fd);
    delete s.current;
    s.current = nullptr;
}

bool identify(const std::string& path, file_identity* identity) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return true;
}

// Opens the file at path for watching, and says which file it is; false
// when it cannot be opened or is not the file the path names now.
bool watch(const std::string& path, file_identity* identity, int* fd_out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened {};
    file_identity named;
    if (fstat(fd, &opened) != 0 || !identify(path, &named) || named.device != opened.st_dev ||
        named.inode != opened.st_ino) {
        close(fd);
        return false;
    }
    *identity = named;
    *fd_out = fd;
    return true;
}

// SQLite creates the -wal and -shm files with the database file's mode, so
// making the database file private first keeps all three private.
void create_private_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // read-only places are left to SQLite to report
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0077) != 0) {
        fchmod(fd, 0600);
    }
    close(fd);
}

int exec(sqlite3* db, const char* text) { return sqlite3_exec(db, text, nullptr, nullptr, nullptr); }

int read_schema_version(sqlite3* db, int* version) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            *version = sqlite3_column_int(statement, 0);
            result = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return result;
}

// Makes the tables once; another process may be doing the same at once.
int prepare_schema(sqlite3* db) {
    int version = 0;
    int result = read_schema_version(db, &version);
    if (result != SQLITE_OK) return result;
    if (version == kSchemaVersion) return SQLITE_OK;
    if (version > kSchemaVersion) return SQLITE_NOTADB;
    result = exec(db, "BEGIN IMMEDIATE");
    if (result != SQLITE_OK) return result;
    result = exec(db, kSchema);
    if (result == SQLITE_OK) result = exec(db, "COMMIT");
    if (result != SQLITE_OK) exec(db, "ROLLBACK");
    return result;
}

int open_read_write(const std::string& path, sqlite3** db) {
    int result = sqlite3_open_v2(path.c_str(), db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                                 nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_extended_result_codes(*db, 1);
    sqlite3_busy_timeout(*db, state().busy_timeout_ms.load());
    // WAL lets readers go on while a writer works; commits reach the log
    // without an fsync each, checkpoints still sync.
    result = exec(*db, "PRAGMA journal_mode = WAL");
    if (result == SQLITE_OK) result = exec(*db, "PRAGMA synchronous = NORMAL");
    if (result == SQLITE_OK) result = prepare_schema(*db);
    return result;
}

std::string file_uri(const std::string& path, const char* query) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7f) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + query;
}

bool has_unmerged_log(const std::string& path) {
    struct stat st {};
    return stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

// On a read-only file system or file the registry can still be read, if it
// has been made before; every write then fails as SQLITE_READONLY.
int open_read_only(const std::string& path, sqlite3** db) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    int result = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
    if (result == SQLITE_OK) {
        int version = 0;
        result = read_schema_version(*db, &version);
    }
    // Where not even the shared-memory file can be made, a database whose
    // log has been merged is read as it lies in its file.
    if ((result & 0xff) == SQLITE_CANTOPEN && !has_unmerged_log(path)) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        result = sqlite3_open_v2(file_uri(path, "immutable=1").c_str(), db,
                                 flags | SQLITE_OPEN_URI, nullptr);
    }
    if (result != SQLITE_OK) return result;
    sqlite3_extended_result_codes(*db, 1);
    sqlite3_busy_timeout(*db, state().busy_timeout_ms.load());
    int version = 0;
    result = read_schema_version(*db, &version);
    if (result == SQLITE_OK && version != kSchemaVersion) {
        result = version == 0 ? SQLITE_READONLY : SQLITE_NOTADB;
    }
    return result;
}

bool is_read_only_failure(int result) {
    return (result & 0xff) == SQLITE_CANTOPEN || (result & 0xff) == SQLITE_READONLY;
}

win32_error open_connection(const std::string& path) {
    if (!ensure_machine_root()) return code_for_errno(errno, ERROR_CANTOPEN);
    create_private_file(path);

    sqlite3* db = nullptr;
    int result = open_read_write(path, &db);
    if (is_read_only_failure(result) && access(path.c_str(), F_OK) == 0) {
        sqlite3_close_v2(db);
        db = nullptr;
        result = open_read_only(path, &db);
    }

    file_identity identity;
    int watch_fd = -1;
    if (result == SQLITE_OK && !watch(path, &identity, &watch_fd)) result = SQLITE_CANTOPEN;
    if (result != SQLITE_OK) {
        win32_error code = code_for_sqlite(result);
        sqlite3_close_v2(db);
        return code;
    }
    state().current = new connection{db, path, identity, watch_fd, {}};
    return ERROR_SUCCESS;
}

}  // namespace

registry_session::registry_session() { state().lock.lock(); }

registry_session::~registry_session() {
    registry_state& s = state();
    if (s.current && !s.in_snapshot && !sqlite3_get_autocommit(s.current->db)) {
        for (sqlite3_stmt* statement : s.current->statements) {
            if (statement) sqlite3_reset(statement);
        }
        exec(s.current->db, "ROLLBACK");
    }
    s.lock.unlock();
}

win32_error registry_session::open() {
    registry_state& s = state();
    if (s.inherited) {
        close_connection();
        s.inherited = false;
    }
    if (s.in_snapshot && s.current) return ERROR_SUCCESS;
    const std::string path = machine_root() + "/" + kDatabaseFile;
    if (s.current) {
        struct stat now {};
        if (s.current->path == path && fstat(s.current->watch_fd, &now) == 0 && now.st_nlink > 0) {
            return ERROR_SUCCESS;
        }
        close_connection();
    }
    return open_connection(path);
}

const file_identity& registry_session::database() const { return state().current->identity; }

sqlite3_stmt* registry_session::statement(sql which, win32_error* error) {
    connection* c = state().current;
    sqlite3_stmt*& statement = c->statements[static_cast<size_t>(which)];
    if (!statement) {
        int result = sqlite3_prepare_v3(c->db, kStatements[static_cast<size_t>(which)], -1,
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (result != SQLITE_OK) {
            statement = nullptr;
            *error = failure(result);
            return nullptr;
        }
    } else {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    return statement;
}

static win32_error run_control(registry_session& session, sql which) {
    win32_error error = ERROR_SUCCESS;
    sqlite3_stmt* statement = session.statement(which, &error);
    if (!statement) return error;
    int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result == SQLITE_DONE ? ERROR_SUCCESS : session.failure(result);
}

win32_error registry_session::begin_read() {
    if (state().in_snapshot) return ERROR_SUCCESS;
    return run_control(*this, sql::begin_read);
}

// Takes the write lock at once, waiting up to the busy timeout for it.
win32_error registry_session::begin_write() {
    if (state().in_snapshot) return ERROR_BUSY;
    return run_control(*this, sql::begin_write);
}

win32_error registry_session::commit() {
    for (sqlite3_stmt* statement : state().current->statements) {
        if (statement && sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
    }
    if (state().in_snapshot) return ERROR_SUCCESS;
    return run_control(*this, sql::commit);
}

win32_error registry_session::failure(int sqlite_result) {
    registry_state& s = state();
    win32_error code = code_for_sqlite(sqlite_result);
    if (!s.current) return code;
    // The snapshot's transaction and connection stay until it ends.
    if (s.in_snapshot) {
        for (sqlite3_stmt* statement : s.current->statements) {
            if (statement && sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
        }
        return code;
    }
    if (!sqlite3_get_autocommit(s.current->db)) {
        for (sqlite3_stmt* statement : s.current->statements) {
            if (statement) sqlite3_reset(statement);
        }
        exec(s.current->db, "ROLLBACK");
    }
    // A damaged, replaced or unwritable file is looked at afresh next time.
    if (code != ERROR_BUSY) close_connection();
    return code;
}

bool registry_session::is_live(const registry_key_handle* handle) const {
    return state().live_handles.count(handle) != 0;
}

void registry_session::add_live(registry_key_handle* handle) { state().live_handles.insert(handle); }

bool registry_session::remove_live(registry_key_handle* handle) {
    return state().live_handles.erase(handle) != 0;
}

}  // namespace tavrel::platform::sqlite_registry

namespace tavrel::platform {

void registry_set_busy_timeout(int milliseconds) {
    sqlite_registry::registry_state& s = sqlite_registry::state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.busy_timeout_ms = milliseconds < 0 ? 0 : milliseconds;
    if (s.current && !s.inherited) sqlite3_busy_timeout(s.current->db, s.busy_timeout_ms.load());
}

void registry_close_database() {
    sqlite_registry::registry_state& s = sqlite_registry::state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.in_snapshot) return;  // the snapshot's connection stays until it ends
    sqlite_registry::close_connection();
    s.inherited = false;
}

registry_snapshot::registry_snapshot() {
    sqlite_registry::registry_state& s = sqlite_registry::state();
    s.lock.lock();
    if (s.in_snapshot) return;  // inside another one: its reads are these
    sqlite_registry::registry_session session;
    if (session.open() != ERROR_SUCCESS) return;
    // A deferred transaction takes its snapshot at its first read.
    win32_error error = session.begin_read();
    if (error != ERROR_SUCCESS) return;
    sqlite3_stmt* first_read = session.statement(sqlite_registry::sql::key_exists, &error);
    if (first_read) {
        sqlite3_bind_int64(first_read, 1, sqlite_registry::kFirstRootKeyId);
        const int result = sqlite3_step(first_read);
        sqlite3_reset(first_read);
        if (result == SQLITE_ROW || result == SQLITE_DONE) {
            s.in_snapshot = true;
            active_ = true;
            return;
        }
    }
    // The session rolls back what was begun; reads go on as separate calls.
}

registry_snapshot::~registry_snapshot() {
    sqlite_registry::registry_state& s = sqlite_registry::state();
    if (active_ && s.in_snapshot) {
        s.in_snapshot = false;
        if (s.current) {
            for (sqlite3_stmt* statement : s.current->statements) {
                if (statement) sqlite3_reset(statement);
            }
            // Only reads were made: ending it cannot lose anything.
            sqlite3_exec(s.current->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    s.lock.unlock();
}

}  // namespace tavrel::platform
