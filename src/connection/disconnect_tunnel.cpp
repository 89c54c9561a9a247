// Taking this program's policy out of the store again: Disconnect, the close
// of the main window, and the removal at start of a policy an earlier run
// left behind.
#include <optional>

#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/stattext.h>

#include "app/main_dialog.h"
#include "connection/main_window_access.h"
#include "ipsec2k/ipsec_store.h"

using tavrel::ipsec2k::deactivate_policy;
using tavrel::ipsec2k::unregister_policy;

void mainDialog::DisconnectTunnel() {
    ConnectionStepScope step;
    // 1.
    LogLine(_("Stoping Tunnel\n"));
    // 2. The monitor ends before the policy is touched. A monitor raises
    // monitorRunning only once its thread runs, so one started just before
    // is stopped as well: StopMonitor knows whether a thread is alive.
    StopMonitor();
    // 3.
    if (DebugEnabled(*this)) LogLine(wxString::Format("%s %s\n", _("Dactivating policy"), registeredPolicyId));
    // 4. Whatever policy is active; the agent reloads.
    if (deactivate_policy(std::nullopt)) {
        policyActive = false;
    } else {
        LogLine(wxString::Format("%s %s\n", _("Error deactivating policy"), registeredPolicyId));
    }
    // 5. The policy and what only it owned.
    if (unregister_policy(Utf8(registeredPolicyId))) {
        policyRegistered = false;
    } else {
        LogLine(wxString::Format("%s %s\n", _("Error unregistering policy"), registeredPolicyId));
    }
    // 6.
    mtuValueText->SetLabel(wxEmptyString);
}

void mainDialog::OnCloseWindow(wxCloseEvent&) {
    ConnectionStepScope step;
    // 1. (Whether or not the monitor has raised monitorRunning yet.)
    StopMonitor();
    // 2. and 3. Only what the flags say is there; the window goes, so the
    // flags stay as they are.
    if (policyActive && !deactivate_policy(std::nullopt)) LogLine(_("Error deactivating ipsec policy... \n"));
    if (policyRegistered && !unregister_policy(Utf8(registeredPolicyId)))
        LogLine(_("Error unregistering ipsec policy... \n"));
    // 4. Never vetoed.
    Destroy();
}

void mainDialog::RemoveLeftoverPolicy() {
    const bool debug = DebugEnabled(*this);
    // 1. Nothing recorded.
    if (lastPolicyId.empty()) {
        if (debug) LogLine(_("last ipsec id not found!\n"));
        return;
    }
    // The settings file is the user's to edit: only a policy identifier may
    // lead into the store.
    if (!IsPolicyIdText(lastPolicyId)) {
        LogLine(wxString::Format(_("The recorded policy identifier %s is not one; no policy was removed.\n"),
                                 lastPolicyId));
        return;
    }
    // 2. A policy an earlier run left active is no longer enforced, then it
    // leaves the store. (Another active policy stays active.)
    const std::string policyId = Utf8(lastPolicyId);
    deactivate_policy(policyId);
    // (Also what a run killed while registering had written.)
    if (tavrel::ipsec2k::remove_leftover_policy(policyId)) {
        LogLine(wxString::Format("%s %s\n", _("Unregister last registered ipsec id"), lastPolicyId));
    } else if (debug) {
        LogLine(wxString::Format("%s %s %s\n", _("Last registered ipsec id"), lastPolicyId,
                                 _("seems to be Unregistered Successfull")));
    }
    // 3. lastprofileid stays recorded until a later save replaces it.
}
