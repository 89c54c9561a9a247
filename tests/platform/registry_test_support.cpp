/*
 * Provides the fixture and helpers used by the registry tests. SetUp makes a private temporary
 * directory and points TAVREL_MACHINE_ROOT at root() and HOME at its home folder, so every test
 * starts with an empty registry. create records each handle it gets, so that TearDown can close
 * them all, close the database and delete the directory, in that order. run_forked runs work in a
 * child process, optionally after a setup step, and returns the child's exit status together with
 * the longs it sent back through a pipe.
 */
#include "registry_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrel::platform::testing {

bytes to_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

void RegistryTest::SetUp() {
    // mkdtemp rewrites the XXXXXX in place and creates the directory with mode 0700, so the
    // pattern must be a writable array.
    char pattern[] = "/tmp/tavrel-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(mkdir((scratch_ + "/home").c_str(), 0700), 0);
    setenv("TAVREL_MACHINE_ROOT", root().c_str(), 1);
    setenv("HOME", (scratch_ + "/home").c_str(), 1);
    // A generous default busy timeout. Tests that want a quick ERROR_BUSY lower it.
    registry_set_busy_timeout(5000);
}

void RegistryTest::TearDown() {
    for (HKEY key : opened_) RegCloseKey(key);
    registry_close_database();
    remove_tree(scratch_);
}

HKEY RegistryTest::create(const std::string& path, HKEY parent) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    win32_error result = RegCreateKeyEx(parent, path.c_str(), REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS, &key, &disposition);
    EXPECT_EQ(result, ERROR_SUCCESS) << path << ": " << registry_error_text(result);
    if (key) opened_.push_back(key);
    return key;
}

win32_error set_value(HKEY key, const char* name, uint32_t type, const bytes& data) {
    return RegSetValueEx(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
}

// The first call asks only for the size. The buffer is then sized to it and filled by a second
// call, and the data is trimmed to the size that call reports. If the first call fails, the error
// comes back with empty data.
stored_value query_value(HKEY key, const char* name) {
    stored_value value;
    uint32_t size = 0;
    value.result = RegQueryValueEx(key, name, &value.type, nullptr, &size);
    if (value.result != ERROR_SUCCESS) return value;
    value.data.resize(size);
    value.result = RegQueryValueEx(key, name, &value.type, value.data.data(), &size);
    value.data.resize(size);
    return value;
}

std::vector<std::string> subkey_names(HKEY key) {
    std::vector<std::string> names;
    std::string name;
    // The loop stops at the first result other than success, so an error such as
    // ERROR_ACCESS_DENIED looks the same as an empty list.
    for (uint32_t index = 0; RegEnumKeyEx(key, index, &name) == ERROR_SUCCESS; ++index) {
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> value_names(HKEY key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t index = 0;
         RegEnumValue(key, index, &name, nullptr, nullptr) == ERROR_SUCCESS; ++index) {
        names.push_back(name);
    }
    return names;
}

// If the pipe or the fork fails, a default outcome is returned. In the child, a failed setup step
// exits with 101 and a failed write with 102. The longs are sent as raw bytes, which works because
// both sides are the same program on the same machine.
static child_outcome run_forked(const std::function<std::vector<long>()>& work,
                                const std::function<bool()>& before) {
    child_outcome outcome;
    int channel[2];
    if (pipe(channel) != 0) return outcome;
    pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        return outcome;
    }
    if (pid == 0) {
        close(channel[0]);
        if (before && !before()) _exit(101);
        std::vector<long> results = work();
        const auto* data = reinterpret_cast<const char*>(results.data());
        size_t left = results.size() * sizeof(long);
        while (left > 0) {
            ssize_t written = write(channel[1], data, left);
            if (written <= 0) _exit(102);
            data += written;
            left -= static_cast<size_t>(written);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) received.append(buffer, got);
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as -1.
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A trailing partial long is dropped. With 8-byte longs, for example, 20 bytes give 2 entries.
    outcome.reported.resize(received.size() / sizeof(long));
    if (!outcome.reported.empty()) {
        std::memcpy(outcome.reported.data(), received.data(),
                    outcome.reported.size() * sizeof(long));
    }
    return outcome;
}

child_outcome run_in_child(const std::function<std::vector<long>()>& work) {
    return run_forked(work, nullptr);
}

child_outcome run_in_mount_namespace(const std::function<bool()>& prepare,
                                     const std::function<std::vector<long>()>& work) {
    // The child enters a new mount namespace and marks every mount private, so mounts made by
    // prepare cannot spread back to the parent's namespace. prepare is captured by reference,
    // which holds because run_forked calls the lambda before returning.
    return run_forked(work, [&prepare] {
        // Mounts made from here on vanish with the child.
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return prepare();
    });
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned file_mode(const std::string& path) {
    // Returns only the permission, setuid, setgid and sticky bits. If stat fails it returns 0,
    // which matches none of the modes the tests expect.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace tavrel::platform::testing
