// The main window's profile operations: the profile list, save, load, the
// New values, and the state the window starts in.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "connection/main_window_access.h"
#include "connection/profile_store.h"

void mainDialog::InitialiseWindowState() {
    // 1. The IKE choices.
    ikeEncryptionChoice->Append("3DES");
    ikeEncryptionChoice->Append("DES");
    ikeEncryptionChoice->SetSelection(0);
    ikeIntegrityChoice->Append("MD5");
    ikeIntegrityChoice->Append("SHA1");
    ikeIntegrityChoice->Append("NONE");
    ikeIntegrityChoice->SetSelection(0);
    // 2. The network interfaces.
    ListAdapters();
    // 3. The saved profiles (and the policy an earlier run registered).
    RefreshProfileList();
    // 4. That policy leaves the store.
    RemoveLeftoverPolicy();
    // 5. The New values.
    ResetProfileFields();
}

bool mainDialog::RefreshProfileList() {
    // 1. The store; an empty list.
    std::unique_ptr<wxFileConfig> store = OpenProfileStore();
    profileChoice->Clear();
    // 2. to 4. "..." first, then the saved profiles.
    profileChoice->Append("...");
    for (const wxString& name : ListProfileNames(*store)) profileChoice->Append(name);
    // 5. The policy registered when a profile was last saved.
    store->SetPath("/");
    lastPolicyId = store->Read(kLastProfileIdKey, wxString());
    // 6. No selection: callers choose one.
    return true;
}

bool mainDialog::SaveProfile(const wxString& name) {
    // A name that cannot be a group of its own is never written.
    if (!IsUsableProfileName(name)) {
        LogErrorLine(wxString::Format(_("The profile name \"%s\" cannot be used: it may not contain \"/\" "
                                        "or be \".\" or \"..\"."),
                                      name));
        return false;
    }
    {
        // 1. and 2. The profile's group, in the order of its keys.
        std::unique_ptr<wxFileConfig> store = OpenProfileStore();
        wxString keyProblem;
        if (!WriteTunnelProfile(*store, ProfileFromControls(*this, name), &keyProblem)) {
            LogLine(wxString::Format(_("The pre-shared key of profile \"%s\" was not saved: it could not be "
                                       "protected (%s).\n"),
                                     name, keyProblem));
        }
        // 3. The root keys.
        store->SetPath("/");
        store->Write(kDebugKey, debugCheck->GetValue());
        // 4. The policy that is registered now.
        if (!registeredPolicyId.empty() && policyRegistered) store->Write(kLastProfileIdKey, registeredPolicyId);
        // 5. Closing the store writes the file.
    }
    // 6. The list again, with this profile selected and the name field empty.
    RefreshProfileList();
    SelectItemWithText(profileChoice, name);
    newProfileNameText->ChangeValue(wxEmptyString);
    return true;
}

bool mainDialog::LoadProfile(const wxString& name) {
    // The debug lines of step 2 follow the check box as it stood before.
    const bool debug = DebugEnabled(*this);
    // 1. The profile's group, and the root "debug" of step 8.
    wxString keyProblem;
    TunnelProfile profile;
    bool storedDebug = false;
    {
        std::unique_ptr<wxFileConfig> store = OpenProfileStore();
        profile = ReadTunnelProfile(*store, name, &keyProblem);
        store->SetPath("/");
        storedDebug = store->ReadBool(kDebugKey, false);
    }
    // 2. The saved interface, or the first one.
    if (!profile.leftiface.empty()) {
        for (unsigned i = 0; i < interfaceChoice->GetCount(); ++i) {
            if (AdapterNameAt(*this, i) != profile.leftiface) continue;
            if (debug) LogLine(wxString::Format("%s %s\n", _("Found saved adapter"), profile.leftiface));
            interfaceChoice->SetSelection(static_cast<int>(i));
            FillLocalSideFromAdapter();
        }
    } else {
        if (debug) LogLine(_("No adapter saved!\n"));
        if (interfaceChoice->GetCount() > 0) interfaceChoice->SetSelection(0);
        FillLocalSideFromAdapter();
    }
    // 3. The remote side.
    gatewayText->ChangeValue(profile.rightipaddr);
    remoteNetworkText->ChangeValue(profile.rightnetwork);
    remoteNetmaskText->ChangeValue(profile.rightnetmask);
    remoteInternalAddressText->ChangeValue(profile.rightintipaddr);
    // 4. Certificate only for exactly "cert".
    const bool certificate = profile.authtype == kAuthTypeCertificate;
    if (certificate) {
        certificateRadio->SetValue(true);
    } else {
        preSharedKeyRadio->SetValue(true);
    }
    authenticationField->SetMasked(!certificate);
    // 5. The key or the certificate name.
    authenticationField->SetValue(profile.auth);
    if (!keyProblem.empty()) {
        LogLine(wxString::Format(_("The saved pre-shared key of profile \"%s\" cannot be read (%s); the field "
                                   "is left empty.\n"),
                                 name, keyProblem));
    }
    // 6. The proposal choices; an unknown text changes nothing.
    SelectItemWithText(trafficProtocolChoice, profile.trafficproto);
    SelectItemWithText(ikeEncryptionChoice, profile.ikeenc);
    SelectItemWithText(ikeIntegrityChoice, profile.ikeintegrity);
    // 7. Lifetimes, MTU and monitoring.
    pfsCheck->SetValue(profile.pfs);
    ikeDurationText->ChangeValue(profile.rekeytime);
    ikeDataSizeText->ChangeValue(profile.rekeydatasize);
    setMtuCheck->SetValue(profile.setmtu);
    echoIntervalText->ChangeValue(profile.moninterval);
    echoTimeoutText->ChangeValue(profile.montimeout);
    failedAttemptsText->ChangeValue(profile.monfailcnt);
    mtuProbeAddressText->ChangeValue(profile.mtuip);
    // 8. "Debug Enabled".
    debugCheck->SetValue(storedDebug);
    // 9. The store is closed already.
    return true;
}

void mainDialog::ResetProfileFields() {
    if (interfaceChoice->GetCount() > 0) interfaceChoice->SetSelection(0);
    FillLocalSideFromAdapter();
    gatewayText->ChangeValue(wxEmptyString);
    remoteNetworkText->ChangeValue(wxEmptyString);
    remoteNetmaskText->ChangeValue(wxEmptyString);
    remoteInternalAddressText->ChangeValue(wxEmptyString);
    preSharedKeyRadio->SetValue(true);
    authenticationField->SetMasked(true);
    authenticationField->Clear();
    pfsCheck->SetValue(true);
    ikeDurationText->ChangeValue("3500");
    ikeDataSizeText->ChangeValue("50000");
    setMtuCheck->SetValue(false);
    ikeEncryptionChoice->SetSelection(0);
    ikeIntegrityChoice->SetSelection(0);
    profileChoice->SetSelection(0);
}
