/*
 * Implements the connection-test helpers that wrap the main window. WindowTest prepares a machine
 * root and a recording policy agent before a test starts the program, and clears the window
 * pointer and kills that root's processes afterwards. Click, Choose and SetConnect dispatch the
 * same events a user's click would. Readers turn the log window, the settings file and the
 * registry policy store into plain values. ThreadInNamespace moves the calling thread into a named
 * network namespace for its lifetime.
 */
#include "window_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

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
#include "support/registry_values.h"
#include "support/root_processes.h"

namespace conntest {

using namespace tavrel::ipsec2k;

const char* const kKey = "Kl4v3-geheim%s-\xc3\xb1";

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

void WindowTest::SetUp() {
    ShellTest::SetUp();
    // The machine root comes only from the environment; the assertion fails the test when the
    // variable is missing or empty.
    if (const char* root = std::getenv("TAVREL_MACHINE_ROOT")) machineRoot = root;
    ASSERT_FALSE(machineRoot.empty());
    // The agent records the tunnels it is given; a charon the host may run
    // takes no part.
    ASSERT_TRUE(SetRegistryText("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters", "Backend",
                                "record"));
}

// The base teardown runs first, then the dangling window pointer is cleared, then every process
// started under this machine root is killed.
void WindowTest::TearDown() {
    ShellTest::TearDown();
    window = nullptr;
    tavrel::testing::kill_processes_of_root(machineRoot);
}

mainDialog* WindowTest::Start() {
    window = StartProgram();
    // EXPECT_NE records a failure but still returns the pointer, so callers wrap Start in
    // ASSERT_TRUE to stop the test.
    EXPECT_NE(window, nullptr);
    return window;
}

std::vector<MessageBoxRequest> WindowTest::TakeBoxes() {
    std::vector<MessageBoxRequest> taken;
    // Swapping leaves `boxes` empty, so the next call returns only boxes recorded after this one.
    taken.swap(boxes);
    return taken;
}

void Click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void Choose(wxChoice* choice, int index) {
    // SetSelection sends no event, so one carrying the index in its int is built and dispatched by
    // hand.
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
    // Masking is switched on before the value is set.
    window->authenticationField->SetMasked(true);
    window->authenticationField->SetValue(wxString::FromUTF8(kKey));
}

wxString LogText(mainDialog* window) {
    if (!window || !window->logWindow) return wxString();
    // Returns the text of the first wxTextCtrl child of the log frame, and an empty string when
    // there is no window, no log window or no text control.
    for (wxWindow* child : window->logWindow->GetFrame()->GetChildren()) {
        if (auto* text = dynamic_cast<wxTextCtrl*>(child)) return text->GetValue();
    }
    return wxString();
}

int CountLogEntries(mainDialog* window, const wxString& text) {
    wxString wanted = text;
    // A trailing newline in `text` is not part of the entry; it asks for an empty line right after
    // it.
    const bool emptyLineAfter = wanted.EndsWith("\n");
    if (emptyLineAfter) wanted.RemoveLast();
    const wxArrayString lines = wxSplit(LogText(window), '\n', '\0');
    int count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // "hh:mm:ss: text"
        const int stamp = lines[i].Find(": ");
        if (stamp == wxNOT_FOUND || lines[i].Mid(static_cast<size_t>(stamp) + 2) != wanted) continue;
        // With "Starting Tunnel\n", a matching line counts only when a next line exists and is
        // empty.
        if (emptyLineAfter && !(i + 1 < lines.size() && lines[i + 1].empty())) continue;
        ++count;
    }
    return count;
}

std::optional<wxString> StoredSetting(const wxString& path) {
    std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
    // Expansion is off so values holding $ or % come back as stored; HasEntry separates a missing
    // key, which gives nullopt, from an empty value.
    settings->SetExpandEnvVars(false);
    if (!settings->HasEntry(path)) return std::nullopt;
    return settings->Read(path, wxString());
}

std::vector<wxString> GroupKeysInFileOrder(const std::string& fileText, const std::string& group) {
    std::vector<wxString> keys;
    std::istringstream lines(fileText);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        // A header line switches `inside` on only for an exact "[group]" match; a later header
        // switches it off again.
        if (!line.empty() && line.front() == '[') {
            inside = line == "[" + group + "]";
            continue;
        }
        const size_t equals = line.find('=');
        // The key is everything before the first '=', untrimmed; lines without '=' are skipped.
        if (inside && equals != std::string::npos) keys.push_back(wxString::FromUTF8(line.substr(0, equals)));
    }
    return keys;
}

std::vector<std::string> StoreKeys() {
    return tavrel::testing::registry_subkeys(ipsec_store_root);
}

std::optional<std::string> ActivePolicy() {
    return tavrel::testing::read_registry_text(ipsec_store_root, "ActivePolicy");
}

std::optional<std::string> AgentStatus(const char* value) {
    return tavrel::testing::read_registry_text("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Status", value);
}

// Sorts each store key by its class prefix and decodes its ipsecData blob; policy keys are only
// counted. It returns at the first key without a blob or with a blob that fails to decode, leaving
// `complete` false and `problem` set.
StoredTunnel ReadStoredTunnel() {
    StoredTunnel tunnel;
    int isakmpCount = 0, negotiationCount = 0, policyCount = 0;
    for (const std::string& key : StoreKeys()) {
        const std::optional<std::vector<uint8_t>> blob = tavrel::testing::read_registry_blob(ipsec_store_root + key, "ipsecData");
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
    // One tunnel is 1 policy + 1 ISAKMP + 1 negotiation + 2 rules + 2 filters = 7 objects; keys of
    // any other prefix are ignored.
    tunnel.complete = policyCount == 1 && isakmpCount == 1 && negotiationCount == 1 && tunnel.rules.size() == 2 &&
                      tunnel.filters.size() == 2;
    if (!tunnel.complete) tunnel.problem = "not one complete tunnel in the store";
    return tunnel;
}

bool SetRegistryText(const std::string& keyPath, const char* name, const std::string& text) {
    return tavrel::testing::set_registry_text(keyPath, name, text);
}

bool CreateRegistryKey(const std::string& keyPath) {
    return tavrel::testing::create_registry_key(keyPath);
}

bool RegistryKeyExists(const std::string& keyPath) {
    return tavrel::testing::registry_key_exists(keyPath);
}

ThreadInNamespace::ThreadInNamespace(const std::string& name) {
    // The thread's own namespace is opened first so the destructor can return to it.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // `entered` is true only when both opens and the setns call succeed; the target descriptor is
    // no longer needed once setns has run.
    entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

ThreadInNamespace::~ThreadInNamespace() {
    // Returns only when the constructor entered the target; a failed return is reported through
    // ADD_FAILURE, not thrown from the destructor, and `home` is closed whether or not it moved.
    if (entered && setns(home, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "could not return to the test's own network namespace";
    }
    if (home >= 0) close(home);
}

}  // namespace conntest
