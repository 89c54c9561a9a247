#include "monitor_window_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <wx/app.h>
#include <wx/utils.h>

#include "monitor/regkey.h"
#include "platform/registry.h"
#include "support/network_namespaces.h"

namespace monitortest {

namespace {

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Before main, while the program has one thread: a mount namespace of its
// own with nothing propagating back, and a fresh file bound over /etc/hosts.
// The file is unlinked at once; the mount keeps it until the program ends.
std::string MakePrivateHostsFile() {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNS) != 0) return ErrnoText("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return ErrnoText("mount private /");
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/tavrel-hosts.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return ErrnoText("mkstemp");
    const char kLocal[] = "127.0.0.1 localhost\n";
    const bool written = write(fd, kLocal, sizeof kLocal - 1) == static_cast<ssize_t>(sizeof kLocal - 1);
    fchmod(fd, 0644);
    struct stat made {};
    fstat(fd, &made);
    close(fd);
    std::string error;
    if (!written) {
        error = "cannot write the hosts file";
    } else if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        error = ErrnoText("bind mount over /etc/hosts");
    } else {
        // Only a file that is really ours may ever be written.
        struct stat seen {};
        if (stat("/etc/hosts", &seen) != 0 || seen.st_ino != made.st_ino || seen.st_dev != made.st_dev) {
            error = "/etc/hosts is not the private file after the bind mount";
        }
    }
    unlink(path.c_str());
    return error;
}

const std::string gPrivateHostsError = MakePrivateHostsFile();

}  // namespace

const std::string& PrivateHostsError() {
    return gPrivateHostsError;
}

// The monitor resolves the name while the test changes the file: the new
// lines go over the old ones in one write and only then is the rest cut
// off, so a lookup never finds the file emptied half way (truncating first
// made the name look gone for a moment instead of moved).
bool WriteHostsFile(const std::string& contents) {
    if (!gPrivateHostsError.empty()) return false;
    const std::string text = "127.0.0.1 localhost\n" + contents;
    const int fd = open("/etc/hosts", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                         ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    return close(fd) == 0 && written;
}

InNetworkNamespace::InNetworkNamespace(const tavrel::testing::network_namespace& where) {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && where.enter_on_this_thread();
}

InNetworkNamespace::~InNetworkNamespace() {
    if (original_ < 0) return;
    if (setns(original_, CLONE_NEWNET) != 0) std::abort();  // the test program would go on in the wrong place
    close(original_);
}

LogRecorder::LogRecorder() {
    previous_ = wxLog::SetActiveTarget(this);
}

LogRecorder::~LogRecorder() {
    if (wxLog::GetActiveTarget() == this) wxLog::SetActiveTarget(previous_);
}

void LogRecorder::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) {
    entries.push_back({level, message});
}

std::optional<size_t> LogRecorder::Find(const wxString& prefix, size_t from) const {
    for (size_t i = from; i < entries.size(); ++i) {
        if (entries[i].text.StartsWith(prefix)) return i;
    }
    return std::nullopt;
}

std::vector<wxString> LogRecorder::Texts() const {
    std::vector<wxString> texts;
    for (const Entry& entry : entries) texts.push_back(entry.text);
    return texts;
}

bool PumpUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

bool CreateInterfaceKey(const std::string& adapterName) {
    using namespace tavrel::platform;
    HKEY key = nullptr;
    uint32_t disposition = 0;
    const std::string path = tavrel::monitor::interfaceKeyPath(adapterName);
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

bool SetInterfaceMtu(const std::string& adapterName, uint32_t value) {
    tavrel::monitor::regkey key(tavrel::platform::HKEY_LOCAL_MACHINE);
    return key.open(tavrel::platform::HKEY_LOCAL_MACHINE, tavrel::monitor::interfaceKeyPath(adapterName)) &&
           key.setDword(tavrel::monitor::kMtuValueName, value);
}

std::optional<uint32_t> InterfaceMtu(const std::string& adapterName) {
    tavrel::monitor::regkey key(tavrel::platform::HKEY_LOCAL_MACHINE);
    uint32_t value = 0;
    if (!key.open(tavrel::platform::HKEY_LOCAL_MACHINE, tavrel::monitor::interfaceKeyPath(adapterName)) ||
        !key.getDword(tavrel::monitor::kMtuValueName, &value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace monitortest
