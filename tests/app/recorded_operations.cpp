/*
 * Replaces the main window's connection and profile handlers with bodies that only append their
 * own name to one process-wide list, so tests can see which handler an event reached and in what
 * order. The two construction steps also record what they saw. They note whether the log window is
 * the active log target, whether a tray icon exists or is installed, and whether the protocol
 * choice is enabled. OnCloseWindow still destroys the window, and OnIdle and OnDeleteProfile skip
 * their events so default handling goes on.
 */
#include "recorded_operations.h"

#include <wx/choice.h>
#include <wx/log.h>

#include "app/main_dialog.h"
#include "app/task_bar_icon.h"

// A function-local static, built on the first call and shared by every caller; entries pile up for
// the whole process unless a test clears the list.
std::vector<std::string>& RecordedOperations() {
    static std::vector<std::string> operations;
    return operations;
}

namespace {

void Record(const std::string& name) {
    RecordedOperations().push_back(name);
}

}  // namespace

void mainDialog::InitialiseWindowState() {
    // Checks the target as well as the pointer, so a log window that exists but is not installed
    // as the log target is recorded as missing.
    const bool logWindowActive = logWindow && wxLog::GetActiveTarget() == logWindow;
    Record(std::string("InitialiseWindowState") +
           " log-window=" + (logWindowActive ? "active" : "missing") +
           " tray-icon=" + (taskBarIcon ? "present" : "none") +
           " protocol=" + (trafficProtocolChoice->IsEnabled() ? "enabled" : "disabled"));
    // The IKE choices as the profile code fills them.
    ikeEncryptionChoice->Append("3DES");
    ikeEncryptionChoice->Append("DES");
    ikeEncryptionChoice->SetSelection(0);
    ikeIntegrityChoice->Append("MD5");
    ikeIntegrityChoice->Append("SHA1");
    ikeIntegrityChoice->Append("NONE");
    ikeIntegrityChoice->SetSelection(0);
}

void mainDialog::StartupChecks() {
    const bool iconShown = taskBarIcon && taskBarIcon->IsIconInstalled();
    Record(std::string("StartupChecks") + " tray-icon=" + (iconShown ? "installed" : "none"));
    // Puts the connection flags and the MTU into a resting state, so windowRequested reads false
    // right after start-up.
    monitorRunning = false;
    tunnelUp = false;
    restartRequested = false;
    policyRegistered = false;
    policyActive = false;
    windowRequested = false;
    mtuValue = 0;
}

void mainDialog::ConnectTunnel() { Record("ConnectTunnel"); }
void mainDialog::DisconnectTunnel() { Record("DisconnectTunnel"); }

bool mainDialog::FillLocalSideFromAdapter() {
    Record("FillLocalSideFromAdapter");
    return true;
}

void mainDialog::OnCloseWindow(wxCloseEvent&) {
    Record("OnCloseWindow");
    // Destroy is kept so that a close, including the tray's Exit, really removes the window and
    // lets the program end.
    Destroy();
}

void mainDialog::OnIdle(wxIdleEvent& event) {
    // Idle events come in bursts; one entry is enough to show the wiring.
    if (RecordedOperations().empty() || RecordedOperations().back() != "OnIdle") Record("OnIdle");
    // Skipping lets the library's own idle processing continue.
    event.Skip();
}

void mainDialog::OnProfileChosen(wxCommandEvent&) { Record("OnProfileChosen"); }
void mainDialog::OnSaveProfile(wxCommandEvent&) { Record("OnSaveProfile"); }
void mainDialog::OnNewProfile(wxCommandEvent&) { Record("OnNewProfile"); }

void mainDialog::OnDeleteProfile(wxCommandEvent& event) {
    Record("OnDeleteProfile");
    event.Skip();
}

void mainDialog::OnResetMtu(wxCommandEvent&) { Record("OnResetMtu"); }
void mainDialog::OnSelectCertificate(wxCommandEvent&) { Record("OnSelectCertificate"); }
