/*
 * Turns a full key name into a root handle, the root's long name and the path below it, and joins
 * names back together with backslashes. parse_key_name matches the root against a fixed table of
 * short and long spellings, ignoring case. It then checks the path one element at a time.
 * join_key_path never puts a separator next to an empty part.
 */
#include "tools/reg/key_name.h"

#include <strings.h>

namespace tavrel::reg {
namespace {

struct root_names {
    const char* short_name;
    const char* long_name;
    HKEY key;
};

// A root can be written in either spelling, but location->root_name always keeps the long one.
const root_names kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", platform::HKEY_USERS},
};

// Matches the whole string, ignoring case; the length test stops a prefix such as "HKL" from
// matching "HKLM".
bool same_name(std::string_view a, const char* b) {
    return a.size() == std::char_traits<char>::length(b) &&
           strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

bool parse_key_name(std::string_view text, key_location* location, std::string* error) {
    const size_t slash = text.find('\\');
    const std::string_view root = text.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{}
                                                            : text.substr(slash + 1);
    const root_names* found = nullptr;
    for (const root_names& names : kRoots) {
        if (same_name(root, names.short_name) || same_name(root, names.long_name)) found = &names;
    }
    if (!found) {
        *error = "unknown root key \"" + std::string(root) +
                 "\" (use HKLM, HKCU, HKCR, HKU or their HKEY_ names)";
        return false;
    }
    // Only one trailing backslash is dropped. "HKLM\" becomes the root itself, while "HKLM\\"
    // leaves an empty path with text after the slash, and the next check refuses it.
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    if (slash != std::string_view::npos && path.empty() && text.size() > slash + 1) {
        *error = "empty key name in \"" + std::string(text) + "\"";
        return false;
    }
    // Each element between backslashes must be 1 to platform::MAX_KEY_NAME characters long, so a
    // leading, doubled or trailing empty element, as in "HKLM\A\\B", is refused.
    for (size_t start = 0; !path.empty();) {
        const size_t end = path.find('\\', start);
        const size_t length = (end == std::string_view::npos ? path.size() : end) - start;
        if (length == 0) {
            *error = "empty key name in \"" + std::string(text) + "\"";
            return false;
        }
        if (length > platform::MAX_KEY_NAME) {
            *error = "key name longer than 255 characters in \"" + std::string(text) + "\"";
            return false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    location->root = found->key;
    location->root_name = found->long_name;
    location->path = std::string(path);
    return true;
}

std::string full_key_name(const key_location& location) {
    return join_key_path(location.root_name, location.path);
}

// An empty side gives the other side unchanged, so a root name joined with an empty path is just
// the root name.
std::string join_key_path(const std::string& path, const std::string& name) {
    if (path.empty()) return name;
    if (name.empty()) return path;
    return path + "\\" + name;
}

}  // namespace tavrel::reg
