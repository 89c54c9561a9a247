/*
 * Reads and sets the main dialog's controls for the connection code: a TunnelProfile built from
 * the current fields, the name a profile is saved under, and the adapter behind the interface
 * choice. It also offers small text helpers. ConnectionStepScope counts the connection steps in
 * progress through a file-level counter that is not synchronised, which is why it is limited to
 * the GUI thread.
 */
#include "connection/main_window_access.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"

namespace {

// GUI thread only.
int connectionStepsRunning = 0;

}  // namespace

TunnelProfile ProfileFromControls(const mainDialog& window, const wxString& name) {
    TunnelProfile profile;
    profile.name = name;
    profile.leftiface = SelectedAdapterName(window);
    profile.rightipaddr = window.gatewayText->GetValue();
    profile.rightnetwork = window.remoteNetworkText->GetValue();
    profile.rightnetmask = window.remoteNetmaskText->GetValue();
    profile.rightintipaddr = window.remoteInternalAddressText->GetValue();
    // The certificate radio is tested last, so it wins if both radios read as set. If neither is
    // set, authtype keeps TunnelProfile's default.
    if (window.preSharedKeyRadio->GetValue()) profile.authtype = kAuthTypePreSharedKey;
    if (window.certificateRadio->GetValue()) profile.authtype = kAuthTypeCertificate;
    profile.auth = window.authenticationField->GetValue();
    profile.trafficproto = window.trafficProtocolChoice->GetStringSelection();
    profile.ikeenc = window.ikeEncryptionChoice->GetStringSelection();
    profile.ikeintegrity = window.ikeIntegrityChoice->GetStringSelection();
    profile.pfs = window.pfsCheck->GetValue();
    profile.rekeytime = window.ikeDurationText->GetValue();
    profile.rekeydatasize = window.ikeDataSizeText->GetValue();
    profile.setmtu = window.setMtuCheck->GetValue();
    profile.moninterval = window.echoIntervalText->GetValue();
    profile.montimeout = window.echoTimeoutText->GetValue();
    profile.monfailcnt = window.failedAttemptsText->GetValue();
    profile.mtuip = window.mtuProbeAddressText->GetValue();
    return profile;
}

wxString ProfileNameForSave(mainDialog& window) {
    // 1. The name typed for a new profile.
    const wxString typed = window.newProfileNameText->GetValue();
    if (!typed.empty()) return typed;
    // 2. The saved profile that is selected.
    const int selected = window.profileChoice->GetSelection();
    // Index 0 of the profile choice is never used as a name; it falls through to the fallback just
    // as no selection (-1) does.
    if (selected >= 1) return window.profileChoice->GetString(static_cast<unsigned>(selected));
    // 3. "default", shown in the name field.
    const wxString fallback = _("default");
    // ChangeValue writes the fallback name into the field without sending a text-change event, and
    // the name returned is the translated "default".
    window.newProfileNameText->ChangeValue(fallback);
    return fallback;
}

wxString AdapterNameAt(const mainDialog& window, unsigned index) {
    // The adapter name is the item's string client data, not its visible label. An item without
    // such data gives an empty name.
    auto* data = dynamic_cast<wxStringClientData*>(window.interfaceChoice->GetClientObject(index));
    return data ? data->GetData() : wxString();
}

wxString SelectedAdapterName(const mainDialog& window) {
    const int selected = window.interfaceChoice->GetSelection();
    if (selected == wxNOT_FOUND) return wxString();
    return AdapterNameAt(window, static_cast<unsigned>(selected));
}

void SelectItemWithText(wxChoice* choice, const wxString& text) {
    const int index = choice->FindString(text, /*bCase=*/true);
    if (index != wxNOT_FOUND) choice->SetSelection(index);
}

bool DebugEnabled(const mainDialog& window) {
    return window.debugCheck->GetValue();
}

std::string Utf8(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    // Built from the byte length, so the result does not stop at an embedded NUL.
    return std::string(bytes.data(), bytes.length());
}

bool IsPolicyIdText(const wxString& text) {
    static const char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // The text must be exactly 38 characters, braces and dashes in place, with lowercase hex
    // digits only. An uppercase 'A' makes it fail.
    if (text.length() != sizeof kPattern - 1) return false;
    for (size_t i = 0; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (kPattern[i] == 'x') {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        } else if (c != kPattern[i]) {
            return false;
        }
    }
    return true;
}

// Scopes nest: each live instance adds one, and StepRunning stays true until the last of them is
// destroyed.
ConnectionStepScope::ConnectionStepScope() {
    ++connectionStepsRunning;
}

ConnectionStepScope::~ConnectionStepScope() {
    --connectionStepsRunning;
}

bool ConnectionStepScope::StepRunning() {
    return connectionStepsRunning > 0;
}
