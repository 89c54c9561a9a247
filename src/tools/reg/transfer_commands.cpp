// export and delete.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/reg/commands.h"
#include "tools/reg/regedit_format.h"
#include "tools/reg/registry_tree.h"
#include "tools/reg/secret_masking.h"

namespace tavrel::reg {
namespace {

using namespace platform;

int report(win32_error error) {
    std::cerr << "ERROR: " << registry_error_text(error) << "\n";
    return 1;
}

int report_file(const std::string& file, int error) {
    std::cerr << "ERROR: " << file << ": " << std::strerror(error) << "\n";
    return 1;
}

// Written beside the target and renamed over it, so the file is either the
// old one or the whole new one. mkstemp makes it readable by its owner only:
// an exported policy holds its pre-shared key.
int write_private_file(const std::string& file, const std::string& content) {
    // mkstemp replaces the trailing six X's in place, so afterwards temporary names the file it
    // created. Being beside the target keeps the rename within one directory.
    std::string temporary = file + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return report_file(file, errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        // A write interrupted by a signal is retried. A return of zero with bytes still left
        // counts as failure, so the loop cannot spin.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // errno is saved before close and unlink, which may overwrite it.
            int error = errno;
            close(fd);
            unlink(temporary.c_str());
            return report_file(file, error);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // The data is flushed to disk before the rename makes it visible under the target's name.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return report_file(file, error);
    }
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return report_file(file, error);
    }
    return 0;
}

}  // namespace

int run_export(const key_location& key, const std::string& file) {
    std::string path;
    // Reads the tree under the path as the registry spells it, so exported key names keep the
    // stored spelling rather than the command line's.
    win32_error error = stored_spelling(key.root, key.path, &path);
    if (error != ERROR_SUCCESS) return report(error);
    std::vector<key_entry> keys;
    error = read_tree(key.root, path, &keys);
    if (error != ERROR_SUCCESS) return report(error);

    int masked = 0;
    // Masking changes only the in-memory copy; the registry itself is left untouched.
    for (key_entry& entry : keys) masked += mask_pre_shared_keys(entry);
    if (masked > 0)
        std::cerr << "Pre-shared keys are not exported: " << masked
                  << " rule(s) carry asterisks in their place.\n";

    std::string text, problem;
    if (!format_regedit4(key.root_name, keys, &text, &problem)) {
        std::cerr << "ERROR: " << problem << "\n";
        return 1;
    }
    // write_private_file has already printed its error, so only the exit status remains.
    if (write_private_file(file, text) != 0) return 1;
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int run_delete(const key_location& key) {
    // An empty path means the location names a root key itself.
    if (key.path.empty()) {
        std::cerr << "ERROR: a root key cannot be deleted\n";
        return 1;
    }
    win32_error error = delete_tree(key.root, key.path);
    if (error != ERROR_SUCCESS) return report(error);
    std::cout << "The operation completed successfully.\n";
    return 0;
}

}  // namespace tavrel::reg
