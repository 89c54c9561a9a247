// import: the file is parsed whole first, then applied; if a change fails,
// the changes already made are undone in reverse order.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/reg/commands.h"
#include "tools/reg/regedit_parser.h"
#include "tools/reg/registry_tree.h"

namespace tavrel::reg {
namespace {

using namespace platform;

// What each applied change did, and how to take it back.
class undo_log {
public:
    win32_error create_key(const key_location& key);
    win32_error delete_key(const key_location& key);
    win32_error set_value(const key_location& key, const value_entry& value);
    win32_error delete_value(const key_location& key, const std::string& name);
    // Returns false if something could not be put back.
    bool roll_back();

private:
    enum class kind { key_created, tree_deleted, value_changed };
    struct entry {
        kind what;
        HKEY root;
        std::string path;
        std::vector<key_entry> tree;  // tree_deleted: the keys as they were
        bool value_existed = false;   // value_changed: the value as it was
        value_entry value;
    };
    win32_error remember_value(const key_location& key, const std::string& name);
    std::vector<entry> entries_;
};

// Level by level, so each key the import makes is known and can go again.
win32_error undo_log::create_key(const key_location& key) {
    // Each pass creates one more level of the path: for "A\B\C" the prefixes are "A", "A\B", then
    // "A\B\C", and the loop ends once find returns npos. An empty path creates nothing.
    for (size_t end = 0; end != std::string::npos && !key.path.empty();) {
        end = key.path.find('\\', end + 1);
        const std::string prefix = key.path.substr(0, end);
        HKEY handle = nullptr;
        uint32_t disposition = 0;
        win32_error error = RegCreateKeyEx(key.root, prefix.c_str(), REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, &handle, &disposition);
        if (error != ERROR_SUCCESS) return error;
        RegCloseKey(handle);
        // Only keys this import made are logged, so roll_back never deletes a key that existed
        // before. They are logged parent first, and undone in reverse, deepest first, as
        // RegDeleteKey refuses a key that still has subkeys.
        if (disposition == REG_CREATED_NEW_KEY) {
            entries_.push_back({kind::key_created, key.root, prefix, {}, false, {}});
        }
    }
    return ERROR_SUCCESS;
}

win32_error undo_log::delete_key(const key_location& key) {
    std::vector<key_entry> tree;
    // The tree is read before anything is deleted so roll_back can write it back. A missing key
    // counts as already deleted and logs nothing.
    win32_error error = read_tree(key.root, key.path, &tree);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing to delete
    if (error != ERROR_SUCCESS) return error;
    // Logged before delete_tree runs, so a delete that fails halfway is still rewritten by
    // roll_back.
    entries_.push_back({kind::tree_deleted, key.root, key.path, std::move(tree), false, {}});
    return delete_tree(key.root, key.path);
}

win32_error undo_log::remember_value(const key_location& key, const std::string& name) {
    entry before{kind::value_changed, key.root, key.path, {}, false, {}};
    // Records whether the value existed and what it held, before it is changed.
    win32_error error = read_value(key.root, key.path, name, &before.value_existed, &before.value);
    if (error != ERROR_SUCCESS) return error;
    // The name is set here so that roll_back's remove_value names the value even when it did not
    // exist before.
    before.value.name = name;
    entries_.push_back(std::move(before));
    return ERROR_SUCCESS;
}

win32_error undo_log::set_value(const key_location& key, const value_entry& value) {
    win32_error error = remember_value(key, value.name);
    if (error != ERROR_SUCCESS) return error;
    return write_value(key.root, key.path, value);
}

win32_error undo_log::delete_value(const key_location& key, const std::string& name) {
    win32_error error = remember_value(key, name);
    if (error != ERROR_SUCCESS) return error;
    error = remove_value(key.root, key.path, name);
    // A value already absent counts as deleted. Its entry stays, and undoing it removes nothing,
    // which also reads as success.
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

bool undo_log::roll_back() {
    bool restored = true;
    // Newest first, so each change is undone against the state it was made on: values in a key
    // this import created are reset before that key goes.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        win32_error error = ERROR_SUCCESS;
        switch (it->what) {
        case kind::key_created: error = RegDeleteKey(it->root, it->path.c_str()); break;
        case kind::tree_deleted:
            // After the first key that fails, the remaining keys of this tree are not written.
            for (const key_entry& key : it->tree) {
                if (error == ERROR_SUCCESS) error = write_key(it->root, key);
            }
            break;
        case kind::value_changed:
            if (it->value_existed) {
                error = write_value(it->root, it->path, it->value);
            } else {
                error = remove_value(it->root, it->path, it->value.name);
                if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
            }
            break;
        }
        // A failed step does not stop the walk; every other entry is still undone and only the
        // result reports the failure.
        if (error != ERROR_SUCCESS) restored = false;
    }
    // Cleared so a second roll_back has nothing left to undo.
    entries_.clear();
    return restored;
}

win32_error apply(undo_log& log, const registry_change& change) {
    switch (change.kind) {
    case change_kind::open_key: return log.create_key(change.key);
    case change_kind::delete_key: return log.delete_key(change.key);
    case change_kind::set_value: return log.set_value(change.key, change.value);
    case change_kind::delete_value: return log.delete_value(change.key, change.value.name);
    }
    // Reached only for a kind the switch does not cover.
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

int run_import(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf())) {
        // A failed stream may leave errno at 0, so EIO is reported instead.
        std::cerr << "ERROR: " << file << ": " << std::strerror(errno ? errno : EIO) << "\n";
        return 1;
    }
    std::vector<registry_change> changes;
    parse_failure failure;
    // The whole file is parsed before any change is made, so a syntax error leaves the registry
    // untouched.
    if (!parse_regedit(content.str(), &changes, &failure)) {
        std::cerr << file << ":" << failure.line << ": " << failure.message << "\n";
        return 1;
    }

    undo_log log;
    for (const registry_change& change : changes) {
        win32_error error = apply(log, change);
        if (error == ERROR_SUCCESS) continue;
        // Stops at the first failing change. Its line is reported, along with whether everything
        // before it was undone.
        const bool restored = log.roll_back();
        std::cerr << file << ":" << change.line << ": " << registry_error_text(error)
                  << (restored ? " Nothing was imported.\n"
                               : " The registry could not be fully restored.\n");
        return 1;
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
}

}  // namespace tavrel::reg
