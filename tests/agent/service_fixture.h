// A machine root and home folder of its own for each test, with helpers to
// drive services through the service manager. Every daemon started under the
// test's machine root is killed when the test ends, whatever its outcome.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipsec2k/registry.h"
#include "platform/linux/service_runtime_linux.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "support/temp_machine_root.h"

namespace agent_test {

using namespace tavrel::platform;
namespace fs = std::filesystem;

// Prefix under HKEY_LOCAL_MACHINE for service definitions; helpers append a service name and
// sometimes "\\Parameters", so services_key + "PolicyAgent" names the key that holds the agent's
// ImagePath.
inline const std::string services_key = "SYSTEM\\CurrentControlSet\\Services\\";

// Closes a service manager handle when it goes.
struct sc_handle {
    // Null means there is nothing to close.
    SC_HANDLE handle = nullptr;
    sc_handle() = default;
    explicit sc_handle(SC_HANDLE h) : handle(h) {}
    // The source is left null so that only one object ever closes the handle.
    sc_handle(sc_handle&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    // Swapping hands the old handle to other, which closes it when it is destroyed; a self-move
    // leaves the handle as it was.
    sc_handle& operator=(sc_handle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~sc_handle() {
        if (handle) CloseServiceHandle(handle);
    }
    SC_HANDLE get() const { return handle; }
};

// A file that cannot be opened gives an empty string rather than an error, so callers treat it as
// having no text.
inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pids of the processes whose environment names this machine root.
inline std::vector<pid_t> processes_of_root(const std::string& root) {
    std::vector<pid_t> found;
    // Errors from /proc are ignored, so an unreadable /proc gives an empty list.
    std::error_code ignored;
    // Whole entries are compared, so a root that is only a prefix of another root does not match.
    const std::string entry = "TAVREL_MACHINE_ROOT=" + root;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        // Only the numeric entries of /proc are processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // The test program is skipped, so kill_daemons never kills itself, whatever its own
        // environment holds.
        if (pid == getpid()) continue;
        // A process that exits meanwhile, or whose environ cannot be read, gives empty text and is
        // not listed.
        std::string environ = read_text_file(process.path().string() + "/environ");
        std::istringstream items(environ);
        std::string item;
        // environ is a run of NUL-terminated entries, which are read one at a time.
        while (std::getline(items, item, '\0')) {
            if (item == entry) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

class service_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<tavrel::testing::temp_machine_root>();
        // mkdtemp fills in the trailing XXXXXX in place, so pattern then holds the path of the
        // folder it created.
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-home.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        // The old HOME is remembered only if it was set, and TearDown restores it only in that
        // case.
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
        // The test stops here if ensure_machine_root reports failure.
        ASSERT_TRUE(ensure_machine_root());
    }

    void TearDown() override {
        // Daemons are killed first, while root_ still exists, because kill_daemons finds them by
        // the path that root() derives from root_.
        kill_daemons();
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        fs::remove_all(home_, ignored);
        root_.reset();
    }

    std::string root() const {
        std::error_code ignored;
        // This is the form compared against the environment entries in processes_of_root; on error
        // weakly_canonical gives an empty path.
        fs::path canonical = fs::weakly_canonical(root_->root(), ignored);
        return canonical.string();
    }

    // Every process started under this machine root, killed and gone.
    void kill_daemons() {
        // Each round rescans, so processes that appeared during a kill pass are caught; after
        // three rounds it gives up.
        for (int round = 0; round < 3; ++round) {
            std::vector<pid_t> pids = processes_of_root(root());
            if (pids.empty()) return;
            // kill results are ignored, because a pid that has already exited simply fails.
            for (pid_t pid : pids) kill(pid, SIGKILL);
            for (pid_t pid : pids) wait_gone(pid);
        }
    }

    // Waits (bounded) until pid is gone or a zombie.
    static bool wait_gone(pid_t pid) {
        using namespace std::chrono;
        // At most 10 seconds, polled every 5 ms; false means the process was still there at the
        // deadline.
        const auto until = steady_clock::now() + seconds(10);
        service_runtime::process_identity identity;
        while (service_runtime::read_process_identity(pid, &identity)) {
            if (steady_clock::now() > until) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    // The manager handle lives only for the OpenService call; the wrapper owns only the service
    // handle. On failure the wrapper is null, and result, if given, gets the code from whichever
    // call failed.
    sc_handle open_service(const std::string& name, uint32_t access, win32_error* result = nullptr) {
        SC_HANDLE manager = nullptr;
        SC_HANDLE service = nullptr;
        win32_error rc = OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager);
        if (rc == ERROR_SUCCESS) {
            rc = OpenService(manager, name.c_str(), access, &service);
            CloseServiceHandle(manager);
        }
        if (result) *result = rc;
        return sc_handle(rc == ERROR_SUCCESS ? service : nullptr);
    }

    static uint32_t state_of(const sc_handle& service) {
        SERVICE_STATUS status;
        // 0 stands for a failed query; callers compare the result with named states.
        if (QueryServiceStatus(service.get(), &status) != ERROR_SUCCESS) return 0;
        return status.dwCurrentState;
    }

    // Polls (bounded) until the service reads `state`; false if it never does.
    static bool wait_for_state(const sc_handle& service, uint32_t state) {
        using namespace std::chrono;
        // At most 15 seconds, polled every 5 ms; a failed query reads as 0 and polling goes on.
        const auto until = steady_clock::now() + seconds(15);
        while (state_of(service) != state) {
            if (steady_clock::now() > until) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    static win32_error control(const sc_handle& service, uint32_t code) {
        SERVICE_STATUS status;
        // The status the call fills in is thrown away; only the code is returned.
        return ControlService(service.get(), code, &status);
    }

    static std::optional<service_runtime::service_record> record_of(const std::string& name) {
        service_runtime::service_record record;
        // Gives an empty optional when read_record fails, for example when no record exists for
        // the name.
        if (!service_runtime::read_record(name, &record)) return std::nullopt;
        return record;
    }

    static bool set_dword(const std::string& key_path, const char* value, uint32_t data) {
        tavrel::ipsec2k::registry_key key;
        // open_existing | create_new lets tests write to keys that do not exist yet, such as a new
        // service or its Parameters key; false if either the open or the write fails.
        return key.open(HKEY_LOCAL_MACHINE, key_path,
                        tavrel::ipsec2k::open_existing | tavrel::ipsec2k::create_new, KEY_ALL_ACCESS) &&
               key.set_dword(value, data);
    }

    static bool set_string(const std::string& key_path, const char* value, const std::string& text) {
        tavrel::ipsec2k::registry_key key;
        return key.open(HKEY_LOCAL_MACHINE, key_path,
                        tavrel::ipsec2k::open_existing | tavrel::ipsec2k::create_new, KEY_ALL_ACCESS) &&
               key.set_string(value, text);
    }

    static std::string get_string(const std::string& key_path, const char* value) {
        tavrel::ipsec2k::registry_key key;
        std::string text;
        // A missing key and a missing value both give "<absent>", so tests can compare the result
        // with EXPECT_EQ.
        if (!key.open(HKEY_LOCAL_MACHINE, key_path, tavrel::ipsec2k::open_existing, KEY_READ) ||
            !key.get_string(value, text)) {
            return "<absent>";
        }
        return text;
    }

    // The folder the test program runs from, where every build executable sits.
    static std::string bin_folder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

    // Empty when the agent has not written a log yet.
    std::string agent_log() const { return read_text_file(root() + "/agent/agent.log"); }

private:
    // Released last in TearDown, after the daemons are killed and the home folder is removed.
    std::unique_ptr<tavrel::testing::temp_machine_root> root_;
    // The temporary folder that HOME points at during the test; it is deleted in TearDown.
    std::string home_;
    // Empty when HOME was unset before the test.
    std::optional<std::string> old_home_;
};

}  // namespace agent_test
