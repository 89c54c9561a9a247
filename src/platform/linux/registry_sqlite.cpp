// The registry calls over the machine's SQLite database. Every call is one
// transaction: a write takes the database's write lock before it reads, so
// what it checks still holds when it writes.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/registry_sqlite_database.h"
#include "platform/registry.h"

namespace tavrel::platform {
namespace {

using sqlite_registry::kFirstRootKeyId;
using sqlite_registry::kRootKeyCount;
using sqlite_registry::registry_session;
using sqlite_registry::sql;

// Predefined root handles are plain integers, not pointers: kRootKeyCount values starting here.
// kFirstPredefinedKey + 2 resolves to root key id kFirstRootKeyId + 2.
constexpr uintptr_t kFirstPredefinedKey = 0x80000000;
// Checked by split_key_path after each element is added, so 512 elements pass and the 513th fails.
constexpr size_t kMaxKeyDepth = 512;

// Request bits that key_rights turns into the key rights they stand for.
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;

bool is_predefined(HKEY key) {
    auto value = reinterpret_cast<uintptr_t>(key);
    // The upper bound is exclusive, so kFirstPredefinedKey + kRootKeyCount is treated as an
    // ordinary handle pointer.
    return value >= kFirstPredefinedKey &&
           value < kFirstPredefinedKey + static_cast<uintptr_t>(kRootKeyCount);
}

// Generic rights become the key rights they stand for.
uint32_t key_rights(uint32_t desired) {
    // Bits outside KEY_ALL_ACCESS are dropped. GENERIC_READ alone yields KEY_READ, and a request
    // of 0 yields no rights, so every value and enumeration call on that handle is then denied.
    uint32_t rights = desired & KEY_ALL_ACCESS;
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) rights |= KEY_READ;
    if (desired & GENERIC_WRITE) rights |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= KEY_ALL_ACCESS;
    return rights;
}

// Splits a backslash-separated path. One trailing backslash is allowed (the
// policy store root is written with one); an empty element elsewhere, a name
// over 255 characters or a path deeper than 512 keys is invalid.
win32_error split_key_path(const char* text, std::vector<std::string_view>* parts) {
    parts->clear();
    // A null or empty path gives zero parts, which callers treat as the base key itself.
    if (!text || !*text) return ERROR_SUCCESS;
    std::string_view path(text);
    // Only one backslash is removed: "A\\B\\" gives A and B, and a lone "\\" becomes empty and
    // fails as an empty part.
    if (path.back() == '\\') path.remove_suffix(1);
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        // With npos, substr takes the rest of the path as the last part.
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part.size() > MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
        parts->push_back(part);
        if (parts->size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
        if (end == std::string_view::npos) return ERROR_SUCCESS;
        start = end + 1;
    }
}

win32_error check_value_name(const char* name) {
    // A null name is allowed and stands for the default value.
    if (name && std::strlen(name) > MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The default value is stored under the empty name.
const char* value_name(const char* name) { return name ? name : ""; }

// What a handle stands for in this call.
struct opened_key {
    // Row id in reg_keys.
    int64_t id = 0;
    // Rights already translated by key_rights, or full access for a predefined root.
    uint32_t access = 0;
    bool predefined = false;
};

// Predefined roots skip both the live-handle check and the database check.
win32_error resolve_handle(registry_session& session, HKEY key, opened_key* result) {
    if (is_predefined(key)) {
        result->id = kFirstRootKeyId + static_cast<int64_t>(reinterpret_cast<uintptr_t>(key) -
                                                            kFirstPredefinedKey);
        result->access = KEY_ALL_ACCESS;
        result->predefined = true;
        return ERROR_SUCCESS;
    }
    // Membership is checked before the pointer is dereferenced, so a closed or unknown handle is
    // never read.
    if (!key || !session.is_live(key)) return ERROR_INVALID_HANDLE;
    // Key ids belong to one database file; a replaced file has lost the key.
    if (!(key->database == session.database())) return ERROR_KEY_DELETED;
    // Ids can be trusted here because key ids are never reused: a deleted key's id cannot name a
    // newer key.
    result->id = key->key_id;
    result->access = key->access;
    result->predefined = false;
    return ERROR_SUCCESS;
}

// Locks the registry, opens the database and resolves the handle.
win32_error start_call(registry_session& session, HKEY key, opened_key* resolved) {
    // A null handle is rejected before the database is opened, so such a call never creates the
    // database file.
    if (!is_predefined(key) && !key) return ERROR_INVALID_HANDLE;
    win32_error error = session.open();
    if (error != ERROR_SUCCESS) return error;
    return resolve_handle(session, key, resolved);
}

// SQLITE_STATIC means the bytes are not copied. Every caller binds views into its own arguments or
// into literals, which outlive the statement's use within the call.
void bind_name(sqlite3_stmt* statement, int index, std::string_view name) {
    sqlite3_bind_text(statement, index, name.data(), static_cast<int>(name.size()),
                      SQLITE_STATIC);
}

// Runs a statement that yields at most one row. *found tells whether it did.
win32_error step_once(registry_session& session, sqlite3_stmt* statement, bool* found) {
    // Only one step is taken. The statement is left active until statement() reuses it or commit()
    // resets it, so column pointers stay valid until then.
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW || result == SQLITE_DONE) {
        if (found) *found = result == SQLITE_ROW;
        return ERROR_SUCCESS;
    }
    // failure() rolls back the open transaction and, unless the database is busy, closes the
    // connection.
    return session.failure(result);
}

win32_error key_exists(registry_session& session, int64_t id, bool* exists) {
    win32_error error = ERROR_SUCCESS;
    sqlite3_stmt* statement = session.statement(sql::key_exists, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, id);
    return step_once(session, statement, exists);
}

// A handle (not a predefined root) whose key is gone gives ERROR_KEY_DELETED.
win32_error check_not_deleted(registry_session& session, const opened_key& key) {
    // Predefined roots are not looked up; they are never deleted through these calls.
    if (key.predefined) return ERROR_SUCCESS;
    bool exists = false;
    win32_error error = key_exists(session, key.id, &exists);
    if (error != ERROR_SUCCESS) return error;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The reason a lookup under a key found nothing: the key itself may be gone.
win32_error missing_under(registry_session& session, const opened_key& key,
                          win32_error when_key_exists) {
    // A value query on a key removed through another handle therefore gives ERROR_KEY_DELETED
    // rather than ERROR_FILE_NOT_FOUND.
    win32_error error = check_not_deleted(session, key);
    return error != ERROR_SUCCESS ? error : when_key_exists;
}

// Names match without regard to ASCII case, through the NOCASE collation on reg_keys.name.
win32_error find_child(registry_session& session, int64_t parent, std::string_view name,
                       int64_t* child, bool* found) {
    win32_error error = ERROR_SUCCESS;
    sqlite3_stmt* statement = session.statement(sql::find_child, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, parent);
    bind_name(statement, 2, name);
    error = step_once(session, statement, found);
    // *child is written only when a row was found, so a miss leaves the caller's id at the parent.
    // RegCreateKeyEx relies on this.
    if (error == ERROR_SUCCESS && *found) *child = sqlite3_column_int64(statement, 0);
    return error;
}

// Follows a path of existing keys; ERROR_FILE_NOT_FOUND when one is missing.
win32_error walk_path(registry_session& session, const opened_key& from,
                      const std::vector<std::string_view>& parts, int64_t* id) {
    // With no parts the result is the base key's own id.
    int64_t current = from.id;
    for (std::string_view part : parts) {
        bool found = false;
        win32_error error = find_child(session, current, part, &current, &found);
        if (error != ERROR_SUCCESS) return error;
        if (!found) return ERROR_FILE_NOT_FOUND;
    }
    *id = current;
    return ERROR_SUCCESS;
}

// A name that already exists under the parent would break the unique index and come back as
// ERROR_BADDB. RegCreateKeyEx looks the name up first to avoid this.
win32_error insert_key(registry_session& session, int64_t parent, std::string_view name,
                       int64_t* id) {
    win32_error error = ERROR_SUCCESS;
    sqlite3_stmt* statement = session.statement(sql::insert_key, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, parent);
    bind_name(statement, 2, name);
    error = step_once(session, statement, nullptr);
    // The new key's id comes from the AUTOINCREMENT rowid just inserted.
    if (error == ERROR_SUCCESS) *id = sqlite3_last_insert_rowid(sqlite3_db_handle(statement));
    return error;
}

win32_error run_on_key(registry_session& session, sql which, int64_t id) {
    win32_error error = ERROR_SUCCESS;
    sqlite3_stmt* statement = session.statement(which, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, id);
    return step_once(session, statement, nullptr);
}

// The handle is heap-allocated and registered as live, and the caller owns it until RegCloseKey.
// It records the database file's identity so later calls can notice that the file was replaced.
HKEY new_handle(registry_session& session, int64_t id, uint32_t access) {
    auto* handle = new registry_key_handle{id, key_rights(access), session.database()};
    session.add_live(handle);
    return handle;
}

}  // namespace

win32_error RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t samDesired,
                         HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    win32_error error = split_key_path(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;

    registry_session session;
    opened_key base;
    error = start_call(session, root, &base);
    if (error != ERROR_SUCCESS) return error;
    // A predefined root opened again is the root itself.
    if (parts.empty() && base.predefined) {
        *result = root;
        return ERROR_SUCCESS;
    }

    // One read transaction makes the deletion check and the path walk see the same state.
    error = session.begin_read();
    if (error != ERROR_SUCCESS) return error;
    error = check_not_deleted(session, base);
    if (error != ERROR_SUCCESS) return error;
    int64_t id = 0;
    error = walk_path(session, base, parts, &id);
    if (error != ERROR_SUCCESS) return error;
    error = session.commit();
    if (error != ERROR_SUCCESS) return error;

    *result = new_handle(session, id, samDesired);
    return ERROR_SUCCESS;
}

win32_error RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t samDesired,
                           HKEY* result, uint32_t* disposition) {
    // An empty subKey is allowed and yields a new handle to the base key itself, reported as
    // existing.
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    win32_error error = split_key_path(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;

    registry_session session;
    opened_key base;
    error = start_call(session, root, &base);
    if (error != ERROR_SUCCESS) return error;

    // The write lock is held before any lookup, so no other writer can insert the same name
    // between find_child and insert_key.
    error = session.begin_write();
    if (error != ERROR_SUCCESS) return error;
    error = check_not_deleted(session, base);
    if (error != ERROR_SUCCESS) return error;
    // Follow the existing keys, then create the rest of the path.
    int64_t id = base.id;
    bool created = false;
    for (std::string_view part : parts) {
        bool found = false;
        // Once one part is created its children cannot exist, so lookups stop. For "A\\B\\C" where
        // only A exists, A is found, then B and C are inserted without any search.
        if (!created) {
            error = find_child(session, id, part, &id, &found);
            if (error != ERROR_SUCCESS) return error;
        }
        // On a miss, id still holds the parent, which becomes the insert's parent and is then
        // overwritten with the new key's id.
        if (!found) {
            error = insert_key(session, id, part, &id);
            if (error != ERROR_SUCCESS) return error;
            created = true;
        }
    }
    error = session.commit();
    if (error != ERROR_SUCCESS) return error;

    *result = new_handle(session, id, samDesired);
    // Reports "created" when at least one key along the path was inserted.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

win32_error RegSetValueEx(HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                          uint32_t size) {
    if (check_value_name(valueName) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    // A null data pointer is allowed only for a zero-length value.
    if (!data && size != 0) return ERROR_INVALID_PARAMETER;

    registry_session session;
    opened_key target;
    win32_error error = start_call(session, key, &target);
    if (error != ERROR_SUCCESS) return error;
    // Rights are checked before any transaction starts. Predefined roots always pass.
    if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;

    error = session.begin_write();
    if (error != ERROR_SUCCESS) return error;
    // The statement itself checks that the key is still there.
    sqlite3_stmt* statement = session.statement(sql::set_value, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, target.id);
    bind_name(statement, 2, value_name(valueName));
    sqlite3_bind_int64(statement, 3, type);
    // The bytes exactly as given; an empty value is an empty blob, not NULL.
    static const uint8_t kNoBytes = 0;
    // Sizes above INT32_MAX cannot be passed to the int length parameter.
    if (size > static_cast<uint32_t>(INT32_MAX) ||
        sqlite3_bind_blob(statement, 4, size ? data : &kNoBytes, static_cast<int>(size),
                          SQLITE_STATIC) != SQLITE_OK) {
        return ERROR_INVALID_PARAMETER;  // larger than the database takes
    }
    error = step_once(session, statement, nullptr);
    if (error != ERROR_SUCCESS) return error;
    // An update of an existing value also counts as a change, so zero changes can only mean the
    // key was gone.
    if (sqlite3_changes(sqlite3_db_handle(statement)) == 0) return ERROR_KEY_DELETED;
    return session.commit();
}

win32_error RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                            uint32_t* size) {
    // A size pointer without data asks only for the stored size.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (check_value_name(valueName) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;

    registry_session session;
    opened_key target;
    win32_error error = start_call(session, key, &target);
    if (error != ERROR_SUCCESS) return error;
    if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;

    error = session.begin_read();
    if (error != ERROR_SUCCESS) return error;
    sqlite3_stmt* statement = session.statement(sql::query_value, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, target.id);
    bind_name(statement, 2, value_name(valueName));
    bool found = false;
    error = step_once(session, statement, &found);
    if (error != ERROR_SUCCESS) return error;
    if (!found) return missing_under(session, target, ERROR_FILE_NOT_FOUND);

    // Columns are read before commit, because commit resets the statement and the blob pointer is
    // no longer valid after a reset.
    const uint32_t stored_type = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
    const void* bytes = sqlite3_column_blob(statement, 1);
    const auto stored_size = static_cast<uint32_t>(sqlite3_column_bytes(statement, 1));
    if (type) *type = stored_type;
    if (data) {
        // For example, a stored size of 10 with *size at 4 sets *size to 10 and leaves data
        // untouched. The session's destructor then rolls back the read.
        if (*size < stored_size) {
            *size = stored_size;
            return ERROR_MORE_DATA;
        }
        // A zero-length blob may come back as a null pointer, so memcpy is skipped.
        if (stored_size) std::memcpy(data, bytes, stored_size);
    }
    if (size) *size = stored_size;
    return session.commit();
}

win32_error RegDeleteValue(HKEY key, const char* valueName) {
    if (check_value_name(valueName) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;

    registry_session session;
    opened_key target;
    win32_error error = start_call(session, key, &target);
    if (error != ERROR_SUCCESS) return error;
    if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;

    error = session.begin_write();
    if (error != ERROR_SUCCESS) return error;
    // Checked first so that a deleted key gives ERROR_KEY_DELETED, while a missing value on a live
    // key gives ERROR_FILE_NOT_FOUND below.
    error = check_not_deleted(session, target);
    if (error != ERROR_SUCCESS) return error;
    sqlite3_stmt* statement = session.statement(sql::delete_value, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, target.id);
    bind_name(statement, 2, value_name(valueName));
    error = step_once(session, statement, nullptr);
    if (error != ERROR_SUCCESS) return error;
    if (sqlite3_changes(sqlite3_db_handle(statement)) == 0) return ERROR_FILE_NOT_FOUND;
    return session.commit();
}

win32_error RegDeleteKey(HKEY root, const char* subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::string_view> parts;
    win32_error error = split_key_path(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;

    registry_session session;
    opened_key base;
    error = start_call(session, root, &base);
    if (error != ERROR_SUCCESS) return error;
    // A non-predefined handle with an empty path deletes its own key, because walk_path then
    // returns the base id.
    if (parts.empty() && base.predefined) return ERROR_ACCESS_DENIED;

    error = session.begin_write();
    if (error != ERROR_SUCCESS) return error;
    error = check_not_deleted(session, base);
    if (error != ERROR_SUCCESS) return error;
    int64_t id = 0;
    error = walk_path(session, base, parts, &id);
    if (error != ERROR_SUCCESS) return error;
    bool has_subkeys = false;
    sqlite3_stmt* statement = session.statement(sql::has_child, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, id);
    error = step_once(session, statement, &has_subkeys);
    if (error != ERROR_SUCCESS) return error;
    // A key with subkeys is refused, so a tree must be deleted from its leaves upward.
    if (has_subkeys) return ERROR_ACCESS_DENIED;
    // Values go first, since their rows refer to the key row. Open handles to the key remain live,
    // and their later calls report ERROR_KEY_DELETED.
    error = run_on_key(session, sql::delete_values_of_key, id);
    if (error != ERROR_SUCCESS) return error;
    error = run_on_key(session, sql::delete_key, id);
    if (error != ERROR_SUCCESS) return error;
    return session.commit();
}

win32_error RegCloseKey(HKEY key) {
    // Closing a predefined root does nothing and never opens the database.
    if (is_predefined(key)) return ERROR_SUCCESS;
    if (!key) return ERROR_INVALID_HANDLE;
    registry_session session;
    // The session's lock guards the live set. A second close of the same handle finds it gone,
    // returns ERROR_INVALID_HANDLE and does not delete it again.
    if (!session.remove_live(key)) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

// Index i picks the i-th child in id order, which is creation order. With children A, B and C
// created in turn, index 1 gives B and index 3 gives ERROR_NO_MORE_ITEMS. Deleting a child between
// calls shifts later indices.
win32_error RegEnumKeyEx(HKEY key, uint32_t index, std::string* name) {
    if (!name) return ERROR_INVALID_PARAMETER;

    registry_session session;
    opened_key target;
    win32_error error = start_call(session, key, &target);
    if (error != ERROR_SUCCESS) return error;
    if (!(target.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;

    error = session.begin_read();
    if (error != ERROR_SUCCESS) return error;
    sqlite3_stmt* statement = session.statement(sql::enum_key, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, target.id);
    sqlite3_bind_int64(statement, 2, index);
    bool found = false;
    error = step_once(session, statement, &found);
    if (error != ERROR_SUCCESS) return error;
    if (!found) return missing_under(session, target, ERROR_NO_MORE_ITEMS);
    // The byte count from sqlite3_column_bytes sets the length, so the name is copied exactly.
    name->assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
    return session.commit();
}

// Values are ordered by row id. An update through the upsert keeps the existing row, so
// overwriting a value does not move it in the order.
win32_error RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type,
                         std::string* data) {
    registry_session session;
    opened_key target;
    win32_error error = start_call(session, key, &target);
    if (error != ERROR_SUCCESS) return error;
    if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;

    error = session.begin_read();
    if (error != ERROR_SUCCESS) return error;
    sqlite3_stmt* statement = session.statement(sql::enum_value, &error);
    if (!statement) return error;
    sqlite3_bind_int64(statement, 1, target.id);
    sqlite3_bind_int64(statement, 2, index);
    bool found = false;
    error = step_once(session, statement, &found);
    if (error != ERROR_SUCCESS) return error;
    if (!found) return missing_under(session, target, ERROR_NO_MORE_ITEMS);
    if (name) {
        name->assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
    }
    if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(statement, 1));
    if (data) {
        const void* bytes = sqlite3_column_blob(statement, 2);
        const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, 2));
        // A zero-length blob may come back as a null pointer, hence the empty literal.
        data->assign(size ? static_cast<const char*>(bytes) : "", size);
    }
    return session.commit();
}

}  // namespace tavrel::platform
