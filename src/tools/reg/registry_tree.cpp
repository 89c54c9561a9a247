/*
 * Reads, writes and deletes registry keys and values through the platform registry calls. open_key
 * owns a handle for one scope and closes it on exit, so every early error return releases it.
 * stored_spelling maps a path that may differ in case to the registry's own spelling. read_key
 * collects a key's values and subkey names, and read_tree repeats it depth-first, listing each key
 * before the keys below it. delete_tree removes the keys below a key before the key itself.
 */
#include "tools/reg/registry_tree.h"

#include <strings.h>

#include "tools/reg/key_name.h"

namespace tavrel::reg {

using namespace platform;

namespace {

// Closes the key when it goes out of scope.
class open_key {
public:
    ~open_key() {
        if (handle) RegCloseKey(handle);
    }
    win32_error open(HKEY root, const std::string& path, uint32_t access) {
        return RegOpenKeyEx(root, path.c_str(), 0, access, &handle);
    }
    win32_error create(HKEY root, const std::string& path) {
        return RegCreateKeyEx(root, path.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              &handle, nullptr);
    }
    HKEY handle = nullptr;
};

// Enumerates by rising index until ERROR_NO_MORE_ITEMS, which counts as success; any other error
// stops the loop and leaves the names read so far.
win32_error subkey_names(HKEY key, std::vector<std::string>* names) {
    names->clear();
    for (uint32_t index = 0;; ++index) {
        std::string name;
        win32_error error = RegEnumKeyEx(key, index, &name);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        names->push_back(name);
    }
}

}  // namespace

// Walks the path one element at a time, listing the subkeys of the part matched so far and picking
// the one equal to the wanted element ignoring case; if several match, the last one listed wins.
// For example, software\x against a stored SOFTWARE\X gives SOFTWARE\X. An empty path gives an
// empty result.
win32_error stored_spelling(HKEY root, const std::string& path, std::string* stored) {
    stored->clear();
    std::string parent;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        const std::string wanted = path.substr(start, end - start);
        open_key key;
        win32_error error = key.open(root, parent, KEY_ENUMERATE_SUB_KEYS);
        if (error != ERROR_SUCCESS) return error;
        std::vector<std::string> names;
        error = subkey_names(key.handle, &names);
        if (error != ERROR_SUCCESS) return error;
        const std::string* match = nullptr;
        for (const std::string& name : names) {
            if (strcasecmp(name.c_str(), wanted.c_str()) == 0) match = &name;
        }
        // An element with no match ends the walk with ERROR_FILE_NOT_FOUND and leaves *stored
        // empty.
        if (!match) return ERROR_FILE_NOT_FOUND;
        parent = join_key_path(parent, *match);
        start = end + 1;
    }
    *stored = parent;
    return ERROR_SUCCESS;
}

win32_error read_key(HKEY root, const std::string& path, key_entry* entry,
                     std::vector<std::string>* subkeys) {
    open_key key;
    win32_error error = key.open(root, path, KEY_READ);
    if (error != ERROR_SUCCESS) return error;
    // Values are kept in enumeration order; an error partway through leaves entry holding the
    // values read so far.
    entry->path = path;
    entry->values.clear();
    for (uint32_t index = 0;; ++index) {
        value_entry value;
        error = RegEnumValue(key.handle, index, &value.name, &value.type, &value.data);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error != ERROR_SUCCESS) return error;
        entry->values.push_back(std::move(value));
    }
    return subkey_names(key.handle, subkeys);
}

win32_error read_tree(HKEY root, const std::string& path, std::vector<key_entry>* keys) {
    key_entry entry;
    std::vector<std::string> subkeys;
    win32_error error = read_key(root, path, &entry, &subkeys);
    if (error != ERROR_SUCCESS) return error;
    // keys is appended to, not cleared, and on an error the keys already appended stay in it.
    keys->push_back(std::move(entry));
    for (const std::string& name : subkeys) {
        error = read_tree(root, join_key_path(path, name), keys);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

win32_error delete_tree(HKEY root, const std::string& path) {
    // An empty path would name the root itself, which this function refuses.
    if (path.empty()) return ERROR_ACCESS_DENIED;  // never a whole root
    std::vector<std::string> subkeys;
    {
        open_key key;
        win32_error error = key.open(root, path, KEY_ENUMERATE_SUB_KEYS);
        if (error != ERROR_SUCCESS) return error;
        error = subkey_names(key.handle, &subkeys);
        if (error != ERROR_SUCCESS) return error;
    }
    for (const std::string& name : subkeys) {
        win32_error error = delete_tree(root, join_key_path(path, name));
        if (error != ERROR_SUCCESS) return error;
    }
    return RegDeleteKey(root, path.c_str());
}

win32_error write_key(HKEY root, const key_entry& entry) {
    open_key key;
    // Values are written in order; the first failure stops the loop, and the values already
    // written stay written.
    win32_error error = key.create(root, entry.path);
    if (error != ERROR_SUCCESS) return error;
    for (const value_entry& value : entry.values) {
        error = RegSetValueEx(key.handle, value.name.c_str(), value.type,
                              reinterpret_cast<const uint8_t*>(value.data.data()),
                              static_cast<uint32_t>(value.data.size()));
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

win32_error read_value(HKEY root, const std::string& path, const std::string& name,
                       bool* exists, value_entry* value) {
    *exists = false;
    open_key key;
    win32_error error = key.open(root, path, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS) return error;
    // The first query passes no buffer and learns the size; the second fills a buffer of that
    // size, and the last resize keeps the size the second query reports.
    uint32_t size = 0;
    error = RegQueryValueEx(key.handle, name.c_str(), &value->type, nullptr, &size);
    // A missing value is not an error: the result is success with *exists false.
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    value->name = name;
    value->data.resize(size);
    error = RegQueryValueEx(key.handle, name.c_str(), &value->type,
                            reinterpret_cast<uint8_t*>(value->data.data()), &size);
    if (error != ERROR_SUCCESS) return error;
    value->data.resize(size);
    *exists = true;
    return ERROR_SUCCESS;
}

win32_error write_value(HKEY root, const std::string& path, const value_entry& value) {
    open_key key;
    // The key is opened, not created, and only value-setting access is requested.
    win32_error error = key.open(root, path, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS) return error;
    return RegSetValueEx(key.handle, value.name.c_str(), value.type,
                         reinterpret_cast<const uint8_t*>(value.data.data()),
                         static_cast<uint32_t>(value.data.size()));
}

win32_error remove_value(HKEY root, const std::string& path, const std::string& name) {
    open_key key;
    win32_error error = key.open(root, path, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS) return error;
    return RegDeleteValue(key.handle, name.c_str());
}

}  // namespace tavrel::reg
