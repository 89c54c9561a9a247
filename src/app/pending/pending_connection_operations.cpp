// Stand-ins for the main window's connection operations (profiles, connect
// and disconnect, status at idle time, host checks, adapters) until the
// connection library provides them. The program links this file only when
// there is no tavrel_connection library.
#include <wx/choice.h>

#include "app/main_dialog.h"

void mainDialog::InitialiseWindowState() {
    ikeEncryptionChoice->Append("3DES");
    ikeEncryptionChoice->Append("DES");
    ikeEncryptionChoice->SetSelection(0);
    ikeIntegrityChoice->Append("MD5");
    ikeIntegrityChoice->Append("SHA1");
    ikeIntegrityChoice->Append("NONE");
    ikeIntegrityChoice->SetSelection(0);
}

void mainDialog::StartupChecks() {
    monitorRunning = false;
    tunnelUp = false;
    restartRequested = false;
    policyRegistered = false;
    policyActive = false;
    windowRequested = false;
    mtuValue = 0;
}

void mainDialog::ConnectTunnel() {}

void mainDialog::DisconnectTunnel() {}

bool mainDialog::FillLocalSideFromAdapter() {
    return true;
}

void mainDialog::OnCloseWindow(wxCloseEvent&) {
    Destroy();
}

void mainDialog::OnIdle(wxIdleEvent& event) {
    event.Skip();
}

void mainDialog::OnProfileChosen(wxCommandEvent&) {}

void mainDialog::OnSaveProfile(wxCommandEvent&) {}

void mainDialog::OnNewProfile(wxCommandEvent&) {}

void mainDialog::OnDeleteProfile(wxCommandEvent& event) {
    event.Skip();
}

void mainDialog::OnResetMtu(wxCommandEvent&) {}
