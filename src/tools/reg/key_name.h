// Full key names as the reg tool reads and writes them:
// "HKLM\SOFTWARE\x" or "HKEY_LOCAL_MACHINE\SOFTWARE\x".
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace tavrel::reg {

using platform::HKEY;

struct key_location {
    HKEY root = nullptr;
    std::string root_name;  // the long form, e.g. "HKEY_LOCAL_MACHINE"
    std::string path;       // below the root; empty for the root itself
};

// Parses a full key name. One trailing backslash is allowed; an unknown
// root, an empty name element or one over 255 characters is refused.
bool parse_key_name(std::string_view text, key_location* location, std::string* error);

std::string full_key_name(const key_location& location);
std::string join_key_path(const std::string& path, const std::string& name);

}  // namespace tavrel::reg
