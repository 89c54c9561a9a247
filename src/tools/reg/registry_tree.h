// Whole keys and subtrees of the registry, read into memory and written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace tavrel::reg {

using platform::HKEY;
using platform::win32_error;

struct value_entry {
    std::string name;  // empty for the default value
    uint32_t type = 0;
    std::string data;  // the stored bytes
};

struct key_entry {
    std::string path;  // below the root
    std::vector<value_entry> values;
};

// The path as the registry spells it (names are kept as first written).
win32_error stored_spelling(HKEY root, const std::string& path, std::string* stored);

// One key's values and the names of its subkeys, in creation order.
win32_error read_key(HKEY root, const std::string& path, key_entry* key,
                     std::vector<std::string>* subkeys);

// The key and everything below it, each key before its subkeys.
win32_error read_tree(HKEY root, const std::string& path, std::vector<key_entry>* keys);

// Deletes the key and everything below it, deepest keys first.
win32_error delete_tree(HKEY root, const std::string& path);

// Creates the key if needed and sets its values.
win32_error write_key(HKEY root, const key_entry& key);

win32_error read_value(HKEY root, const std::string& path, const std::string& name,
                       bool* exists, value_entry* value);
win32_error write_value(HKEY root, const std::string& path, const value_entry& value);
win32_error remove_value(HKEY root, const std::string& path, const std::string& name);

}  // namespace tavrel::reg
