// Helpers of the main window's connection tests: the program started in
// process on a machine root and home of the test's own, a policy agent that
// records what it is told, controls driven the way a click drives them, and
// readers for the log window, the settings file and the policy store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/string.h>

#include "app_test_support.h"
#include "ipsec2k/ipsec_objects.h"

class mainDialog;
class wxChoice;
class wxWindow;

// Failure messages show texts as texts. (Keys are compared with
// EXPECT_TRUE, so that they never reach the output.)
inline void PrintTo(const wxString& text, std::ostream* out) {
    *out << '"' << text.utf8_str().data() << '"';
}

namespace conntest {

// Every test: the shell's scratch folders and answered boxes, the policy
// agent set to record what it is told, and every daemon it started killed
// at the end. Tests start the program themselves (after preparing the
// registry or the settings file when they need to).
class WindowTest : public apptest::ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program and fails the test when no window came up.
    mainDialog* Start();

    // The boxes recorded since the last call, and forgotten.
    std::vector<MessageBoxRequest> TakeBoxes();

    std::string machineRoot;
    mainDialog* window = nullptr;
};

// --- Driving controls as a user does ------------------------------------------
void Click(wxWindow* button);
void Choose(wxChoice* choice, int index);
// Sets the Connect toggle and sends its event (Connect or Disconnect).
void SetConnect(mainDialog* window, bool pressed);
// Fills the profile page with a tunnel that passes every check: local
// 192.0.2.10/32, gateway 198.51.100.7, remote 10.20.0.0/255.255.0.0, the
// monitor probing 127.0.0.1, pre-shared key kKey.
void FillValidTunnel(mainDialog* window);
extern const char* const kKey;

// --- Log window -------------------------------------------------------------------
wxString LogText(mainDialog* window);
// Number of entries whose text (after the time stamp) is exactly `text`;
// a trailing "\n" of text is the empty line after the entry.
int CountLogEntries(mainDialog* window, const wxString& text);

// --- Settings file ----------------------------------------------------------------
// A value of the settings file, nullopt when missing ("/vpnconn/x/rightipaddr").
std::optional<wxString> StoredSetting(const wxString& path);
// The key names of a group in file order.
std::vector<wxString> GroupKeysInFileOrder(const std::string& fileText, const std::string& group);

// --- Policy store -----------------------------------------------------------------
// Names of the object keys under the store root.
std::vector<std::string> StoreKeys();
// "ActivePolicy" of the store root, nullopt when absent.
std::optional<std::string> ActivePolicy();
// A value of the agent's status key, nullopt when absent.
std::optional<std::string> AgentStatus(const char* value);

// The one tunnel in the store, decoded.
struct StoredTunnel {
    bool complete = false;
    std::string problem;
    tavrel::ipsec2k::ipsec_isakmp_policy isakmp;
    tavrel::ipsec2k::ipsec_negotiation_policy negotiation;
    std::vector<tavrel::ipsec2k::ipsec_filter> filters;
    std::vector<tavrel::ipsec2k::ipsec_nfa> rules;
};
StoredTunnel ReadStoredTunnel();

// --- Registry ---------------------------------------------------------------------
bool SetRegistryText(const std::string& keyPath, const char* name, const std::string& text);
bool CreateRegistryKey(const std::string& keyPath);
bool RegistryKeyExists(const std::string& keyPath);

// --- Network namespaces -----------------------------------------------------------
// Moves the calling (GUI) thread into a network namespace and back when it
// goes. The display connection stays as it is.
class ThreadInNamespace {
public:
    explicit ThreadInNamespace(const std::string& name);
    ~ThreadInNamespace();
    ThreadInNamespace(const ThreadInNamespace&) = delete;
    ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;
    bool ok() const { return entered; }

private:
    int home = -1;
    bool entered = false;
};

}  // namespace conntest
