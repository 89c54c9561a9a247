// Reads REGEDIT4 text (and the same layout under the "Windows Registry
// Editor Version 5.00" header, in 8-bit text) into a list of changes.
#pragma once

#include <string>
#include <vector>

#include "tools/reg/key_name.h"
#include "tools/reg/registry_tree.h"

namespace tavrel::reg {

enum class change_kind {
    open_key,      // [KEY]: create the key if needed
    delete_key,    // [-KEY]: delete the key and everything below it
    set_value,     // "name"=data
    delete_value,  // "name"=-
};

struct registry_change {
    change_kind kind = change_kind::open_key;
    int line = 0;
    key_location key;
    value_entry value;  // for the value changes; name only for delete_value
};

struct parse_failure {
    int line = 0;
    std::string message;
};

// The whole file is parsed before anything is changed; the first malformed
// line stops it.
bool parse_regedit(const std::string& text, std::vector<registry_change>* changes,
                   parse_failure* failure);

}  // namespace tavrel::reg
