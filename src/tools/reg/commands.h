// The reg tool's commands. Each prints its result and returns the exit code
// (0 on success, 1 on failure).
#pragma once

#include <string>

#include "tools/reg/key_name.h"

namespace tavrel::reg {

// Values and subkeys as Windows "reg query" shows them; with recursive,
// every key below too.
int run_query(const key_location& key, bool recursive);
// The key and everything below it, as a REGEDIT4 file readable only by its owner.
int run_export(const key_location& key, const std::string& file);
// Applies a REGEDIT4 file completely or not at all.
int run_import(const std::string& file);
// Deletes the key and everything below it.
int run_delete(const key_location& key);

}  // namespace tavrel::reg
