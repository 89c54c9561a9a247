// The tunnel's state made visible at idle time: the status text, the
// profile controls' enabled state, the tray icon while inactive, the MTU and
// the echo counts; the automatic save when the tunnel comes up, and the
// restart the monitor asks for.
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "connection/main_window_access.h"

namespace {

// The controls of the profile that stay untouchable while a policy is active.
void EnableProfileControls(mainDialog& w, bool enable) {
    wxWindow* const group[] = {
        w.profileChoice,      w.newProfileNameText,        w.saveProfileButton,  w.newProfileButton,
        w.deleteProfileButton, w.interfaceChoice,          w.defaultConnectionCheck,
        w.localAddressText,   w.localNetworkText,          w.localNetmaskText,
        w.gatewayText,        w.remoteInternalAddressText, w.remoteNetworkText,  w.remoteNetmaskText,
        w.preSharedKeyRadio,  w.certificateRadio,          w.selectCertificateButton,
        w.authenticationField,
        w.ikeEncryptionChoice, w.ikeIntegrityChoice,       w.pfsCheck,           w.ikeDurationText,
        w.ikeDataSizeText,
    };
    // Enable does nothing when the state is already the asked one.
    for (wxWindow* control : group) control->Enable(enable);
}

// Writes the label only when it changes.
void ShowText(wxStaticText* label, const wxString& text) {
    if (label->GetLabel() != text) label->SetLabel(text);
}

// A counter stays blank until a monitor has counted something.
void ShowCount(wxStaticText* label, unsigned count) {
    if (count == 0 && label->GetLabel().empty()) return;
    ShowText(label, wxString::Format("%u", count));
}

}  // namespace

void mainDialog::OnIdle(wxIdleEvent& event) {
    // Never asks for more idle events.
    event.Skip();
    // Connect and Disconnect dispatch events while they wait for the
    // monitor; the state is shown once they are done.
    if (ConnectionStepScope::StepRunning()) return;

    ShowCount(echoRepliedText, echoReplies);
    ShowCount(echoNotRepliedText, echoFailures);

    if (!policyActive) {
        // 1.
        EnableProfileControls(*this, true);
        // 2.
        const wxString inactive = _("Inactive");
        if (connectionStatusText->GetLabel() != inactive) {
            connectionStatusText->SetLabel(inactive);
            taskBarIcon->SetIconByName("icon_notactive", _("Tavrel IPSec Tool :: Connection Inactive"));
        }
        return;
    }

    // 1.
    EnableProfileControls(*this, false);
    const wxString up = _("Active [ OK ]");
    const wxString connecting = _("Active [ Connecting... ]");
    if (tunnelUp && connectionStatusText->GetLabel() != up) {
        // 2. The tunnel came up: the profile is saved (with the policy it runs).
        SaveProfile(ProfileNameForSave(*this));
        connectionStatusText->SetLabel(up);
    } else if (!tunnelUp && connectionStatusText->GetLabel() != connecting) {
        // 3.
        connectionStatusText->SetLabel(connecting);
    }
    // 4. The MTU once per connection.
    const int mtu = mtuValue;
    if (mtu != 0 && mtuValueText->GetLabel().empty()) mtuValueText->SetLabel(wxString::Format("%d", mtu));
    // 5. The gateway moved: the tunnel is built again.
    if (restartRequested) {
        DisconnectTunnel();
        ConnectTunnel();
        restartRequested = false;
    }
}
