#include "window_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/tokenzr.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/settings_file.h"
#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_types.h"
#include "platform/registry.h"

namespace conntest {

namespace fs = std::filesystem;
using namespace tavrel::platform;
using namespace tavrel::ipsec2k;

const char* const kKey = "Kl4v3-geheim%s-\xc3\xb1";

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes (other than this one) started with this machine root.
std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
    std::vector<pid_t> found;
    std::error_code ignored;
    const fs::path canonical = fs::weakly_canonical(root, ignored);
    const std::string entries[] = {"TAVREL_MACHINE_ROOT=" + root, "TAVREL_MACHINE_ROOT=" + canonical.string()};
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid()) continue;
        std::istringstream environment(ReadFile(process.path().string() + "/environ"));
        for (std::string item; std::getline(environment, item, '\0');) {
            if (item == entries[0] || item == entries[1]) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Gone, or a zombie nobody here can reap.
bool Gone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void KillDaemonsOf(const std::string& root) {
    for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> pids = ProcessesOfRoot(root);
        if (pids.empty()) return;
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) {
            for (int i = 0; i < 500 && !Gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::optional<std::string> ReadText(const std::string& keyPath, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    uint32_t type = 0, size = 0;
    std::optional<std::string> text;
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::string data(size, '\0');
        if (RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(data.data()), &size) == ERROR_SUCCESS) {
            data.resize(size);
            while (!data.empty() && data.back() == '\0') data.pop_back();
            text = data;
        }
    }
    RegCloseKey(key);
    return text;
}

std::optional<std::vector<uint8_t>> ReadBlob(const std::string& keyPath, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    uint32_t type = 0, size = 0;
    std::optional<std::vector<uint8_t>> blob;
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> data(size);
        if (RegQueryValueEx(key, name, &type, data.data(), &size) == ERROR_SUCCESS) {
            data.resize(size);
            blob = data;
        }
    }
    RegCloseKey(key);
    return blob;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

void WindowTest::SetUp() {
    ShellTest::SetUp();
    if (const char* root = std::getenv("TAVREL_MACHINE_ROOT")) machineRoot = root;
    ASSERT_FALSE(machineRoot.empty());
    // The agent records the tunnels it is given; a charon the host may run
    // takes no part.
    ASSERT_TRUE(SetRegistryText("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters", "Backend",
                                "record"));
}

void WindowTest::TearDown() {
    ShellTest::TearDown();
    window = nullptr;
    KillDaemonsOf(machineRoot);
}

mainDialog* WindowTest::Start() {
    window = StartProgram();
    EXPECT_NE(window, nullptr);
    return window;
}

std::vector<MessageBoxRequest> WindowTest::TakeBoxes() {
    std::vector<MessageBoxRequest> taken;
    taken.swap(boxes);
    return taken;
}

void Click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void Choose(wxChoice* choice, int index) {
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->ProcessWindowEvent(event);
}

void SetConnect(mainDialog* window, bool pressed) {
    window->connectToggle->SetValue(pressed);
    wxCommandEvent event(wxEVT_TOGGLEBUTTON, window->connectToggle->GetId());
    event.SetEventObject(window->connectToggle);
    event.SetInt(pressed ? 1 : 0);
    window->connectToggle->ProcessWindowEvent(event);
}

void FillValidTunnel(mainDialog* window) {
    window->localAddressText->ChangeValue("192.0.2.10");
    window->localNetworkText->ChangeValue("192.0.2.10");
    window->localNetmaskText->ChangeValue("255.255.255.255");
    window->gatewayText->ChangeValue("198.51.100.7");
    window->remoteInternalAddressText->ChangeValue("127.0.0.1");
    window->remoteNetworkText->ChangeValue("10.20.0.0");
    window->remoteNetmaskText->ChangeValue("255.255.0.0");
    window->preSharedKeyRadio->SetValue(true);
    window->authenticationField->SetMasked(true);
    window->authenticationField->SetValue(wxString::FromUTF8(kKey));
}

wxString LogText(mainDialog* window) {
    if (!window || !window->logWindow) return wxString();
    for (wxWindow* child : window->logWindow->GetFrame()->GetChildren()) {
        if (auto* text = dynamic_cast<wxTextCtrl*>(child)) return text->GetValue();
    }
    return wxString();
}

int CountLogEntries(mainDialog* window, const wxString& text) {
    wxString wanted = text;
    const bool emptyLineAfter = wanted.EndsWith("\n");
    if (emptyLineAfter) wanted.RemoveLast();
    const wxArrayString lines = wxSplit(LogText(window), '\n', '\0');
    int count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // "hh:mm:ss: text"
        const int stamp = lines[i].Find(": ");
        if (stamp == wxNOT_FOUND || lines[i].Mid(static_cast<size_t>(stamp) + 2) != wanted) continue;
        if (emptyLineAfter && !(i + 1 < lines.size() && lines[i + 1].empty())) continue;
        ++count;
    }
    return count;
}

std::optional<wxString> StoredSetting(const wxString& path) {
    std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
    settings->SetExpandEnvVars(false);
    if (!settings->HasEntry(path)) return std::nullopt;
    return settings->Read(path, wxString());
}

std::vector<wxString> GroupKeysInFileOrder(const std::string& fileText, const std::string& group) {
    std::vector<wxString> keys;
    std::istringstream lines(fileText);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '[') {
            inside = line == "[" + group + "]";
            continue;
        }
        const size_t equals = line.find('=');
        if (inside && equals != std::string::npos) keys.push_back(wxString::FromUTF8(line.substr(0, equals)));
    }
    return keys;
}

std::vector<std::string> StoreKeys() {
    std::vector<std::string> names;
    HKEY root = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ipsec_store_root, 0, KEY_READ, &root) != ERROR_SUCCESS) return names;
    std::string name;
    for (uint32_t i = 0; RegEnumKeyEx(root, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    RegCloseKey(root);
    return names;
}

std::optional<std::string> ActivePolicy() {
    return ReadText(ipsec_store_root, "ActivePolicy");
}

std::optional<std::string> AgentStatus(const char* value) {
    return ReadText("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Status", value);
}

StoredTunnel ReadStoredTunnel() {
    StoredTunnel tunnel;
    int isakmpCount = 0, negotiationCount = 0, policyCount = 0;
    for (const std::string& key : StoreKeys()) {
        const std::optional<std::vector<uint8_t>> blob = ReadBlob(ipsec_store_root + key, "ipsecData");
        if (!blob) {
            tunnel.problem = "no ipsecData in " + key;
            return tunnel;
        }
        std::string reason;
        bool decoded = true;
        if (StartsWith(key, class_ipsec_isakmp_policy)) {
            decoded = decode_ipsec_data(*blob, tunnel.isakmp, reason);
            ++isakmpCount;
        } else if (StartsWith(key, class_ipsec_negotiation_policy)) {
            decoded = decode_ipsec_data(*blob, tunnel.negotiation, reason);
            ++negotiationCount;
        } else if (StartsWith(key, class_ipsec_nfa)) {
            tunnel.rules.emplace_back();
            decoded = decode_ipsec_data(*blob, tunnel.rules.back(), reason);
        } else if (StartsWith(key, class_ipsec_filter)) {
            tunnel.filters.emplace_back();
            decoded = decode_ipsec_data(*blob, tunnel.filters.back(), reason);
        } else if (StartsWith(key, class_ipsec_policy)) {
            ++policyCount;
        }
        if (!decoded) {
            tunnel.problem = reason;
            return tunnel;
        }
    }
    tunnel.complete = policyCount == 1 && isakmpCount == 1 && negotiationCount == 1 && tunnel.rules.size() == 2 &&
                      tunnel.filters.size() == 2;
    if (!tunnel.complete) tunnel.problem = "not one complete tunnel in the store";
    return tunnel;
}

bool SetRegistryText(const std::string& keyPath, const char* name, const std::string& text) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                                  static_cast<uint32_t>(text.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool CreateRegistryKey(const std::string& keyPath) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool RegistryKeyExists(const std::string& keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

ThreadInNamespace::ThreadInNamespace(const std::string& name) {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

ThreadInNamespace::~ThreadInNamespace() {
    if (entered && setns(home, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "could not return to the test's own network namespace";
    }
    if (home >= 0) close(home);
}

}  // namespace conntest
