// The REGEDIT4 text of registry keys, as regedit writes it, so a person can
// read it and a Windows host can import it.
#pragma once

#include <string>
#include <vector>

#include "tools/reg/registry_tree.h"

namespace tavrel::reg {

// "REGEDIT4", a blank line, then one section per key. Values are written as
// text only where that gives back exactly the stored bytes; everything else
// as hex. Fails (with *error naming the key or value) for names that cannot
// stand on one line.
bool format_regedit4(const std::string& root_name, const std::vector<key_entry>& keys,
                     std::string* text, std::string* error);

}  // namespace tavrel::reg
