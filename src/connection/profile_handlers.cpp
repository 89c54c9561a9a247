// Handlers of the profile row: save, choose, new and delete.
#include <wx/choice.h>
#include <wx/intl.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "connection/main_window_access.h"
#include "connection/profile_store.h"

// Connects the profile row's controls to the window's profile operations: Save checks the name
// ProfileNameForSave picks and hands it to SaveProfile, and choosing an entry loads that profile
// or resets the fields. New resets the fields, and Delete asks first, removes the profile's group,
// then rebuilds the list and returns to the New values.
void mainDialog::OnSaveProfile(wxCommandEvent&) {
    // 1. to 3. The typed name, the selected profile, or "default".
    const wxString name = ProfileNameForSave(*this);
    if (!IsUsableProfileName(name)) {
        ShowMessageBox(wxString::Format(_("The profile name \"%s\" cannot be used: it may not contain \"/\" or be "
                                          "\".\" or \"..\"."),
                                        name),
                       _("Tavrel IPSec Tool Error"), wxOK | wxICON_ERROR, nullptr);
        return;
    }
    // 4.
    SaveProfile(name);
}

void mainDialog::OnProfileChosen(wxCommandEvent&) {
    const int selected = profileChoice->GetSelection();
    // Entry 0 is the "..." item and -1 means nothing is selected, so both reset to the New values
    // instead of loading a profile.
    if (selected < 1) {
        ResetProfileFields();
    } else {
        LoadProfile(profileChoice->GetString(static_cast<unsigned>(selected)));
    }
}

void mainDialog::OnNewProfile(wxCommandEvent&) {
    ResetProfileFields();
}

void mainDialog::OnDeleteProfile(wxCommandEvent&) {
    // "..." is no saved profile: nothing to delete.
    const int selected = profileChoice->GetSelection();
    if (selected < 1) return;
    const wxString name = profileChoice->GetString(static_cast<unsigned>(selected));
    const int answer = ShowMessageBox(wxString::Format(_("Delete the IPSec profile \"%s\"?"), name),
                                      _("Delete IPSec profile"), wxYES_NO | wxICON_QUESTION, this);
    if (answer != wxYES) return;
    {
        std::unique_ptr<wxFileConfig> store = OpenProfileStore();
        DeleteTunnelProfile(*store, name);
    }
    RefreshProfileList();
    ResetProfileFields();
}
