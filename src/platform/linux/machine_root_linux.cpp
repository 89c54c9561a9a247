/*
 * Works out the machine-wide root folder from an environment variable or a built-in default,
 * creates it with its parents, and builds paths under it. machine_root only normalises the name.
 * ensure_machine_root creates missing parents with mode 0755 and the root itself with 0700. It
 * tightens the root's mode only when this process's effective user owns it. machine_path runs that
 * creation before joining a relative name onto the root.
 */
#include "platform/machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tavrel::platform {

std::string machine_root() {
    const char* configured = std::getenv(kMachineRootVariable);
    // An unset or empty variable both fall back to the default.
    std::string root = (configured && *configured) ? configured : kDefaultMachineRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

static bool make_folder(const std::string& path, mode_t mode, std::string* error) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    // An existing entry is accepted only if it is a folder, and stat follows a symbolic link to
    // one.
    if (errno != EEXIST) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = path + ": not a folder";
        return false;
    }
    return true;
}

bool ensure_machine_root(std::string* error) {
    const std::string root = machine_root();
    // Made before, as on every call but the first: one look is enough.
    struct stat made {};
    if (stat(root.c_str(), &made) == 0 && S_ISDIR(made.st_mode) &&
        ((made.st_mode & 0077) == 0 || made.st_uid != geteuid())) {
        return true;
    }
    // Parents with the usual mode, the root itself private to its owner.
    for (size_t slash = root.find('/', 1); slash != std::string::npos;
         slash = root.find('/', slash + 1)) {
        if (!make_folder(root.substr(0, slash), 0755, error)) return false;
    }
    if (!make_folder(root, 0700, error)) return false;
    struct stat st {};
    // mkdir's mode is reduced by the umask, and an existing folder keeps its mode, so an owned
    // root that others can reach is narrowed here.
    if (stat(root.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == geteuid()) {
        chmod(root.c_str(), 0700);
    }
    return true;
}

std::string machine_path(const std::string& relative) {
    // The joined path is returned whatever ensure_machine_root reports.
    ensure_machine_root();
    return machine_root() + "/" + relative;
}

}  // namespace tavrel::platform
