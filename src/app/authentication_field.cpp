/*
 * A panel holding one password-style control and one multi-line plain control in a vertical sizer,
 * with only one shown at a time, chosen by masked. GetValue and SetValue work only on the shown
 * control. SetMasked moves the text into the other control and empties the old one, so the text
 * never sits in both.
 */
#include "app/authentication_field.h"

#include <algorithm>

#include <wx/sizer.h>
#include <wx/textctrl.h>

wxIMPLEMENT_CLASS(AuthenticationField, wxPanel);

AuthenticationField::AuthenticationField(wxWindow* parent, wxWindowID id, int width,
                                         const wxString& toolTip)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    maskedText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                wxSize(width, -1), wxTE_PASSWORD);
    plainText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                               wxSize(width, -1), wxTE_MULTILINE);
    maskedText->SetToolTip(toolTip);
    plainText->SetToolTip(toolTip);

    // Both kinds take the same room, so switching does not move the page.
    const wxSize room(width, std::max(maskedText->GetBestSize().y, plainText->GetBestSize().y));
    // Both controls get the taller of the two best heights as their minimum size.
    maskedText->SetMinSize(room);
    plainText->SetMinSize(room);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(maskedText, 1, wxEXPAND);
    sizer->Add(plainText, 1, wxEXPAND);
    // masked starts true, so the plain control begins hidden.
    plainText->Hide();
    SetSizerAndFit(sizer);
}

wxString AuthenticationField::GetValue() const {
    return ShownControl()->GetValue();
}

void AuthenticationField::SetValue(const wxString& text) {
    // ChangeValue sets the text without sending a text-changed event.
    ShownControl()->ChangeValue(text);
}

void AuthenticationField::Clear() {
    SetValue(wxEmptyString);
}

void AuthenticationField::SetMasked(bool mask) {
    // Returning here avoids clearing and refocusing when nothing changes.
    if (mask == masked) return;
    // from must be taken before masked flips; after the flip, ShownControl() returns the other
    // control.
    wxTextCtrl* from = ShownControl();
    masked = mask;
    wxTextCtrl* to = ShownControl();
    to->ChangeValue(from->GetValue());
    from->ChangeValue(wxEmptyString);
    // Read before Hide, because hiding the control takes its focus away.
    const bool hadFocus = from->HasFocus();
    from->Hide();
    to->Show();
    if (hadFocus) to->SetFocus();
    // The sizer is laid out again so the newly shown control gets the space.
    Layout();
}

wxTextCtrl* AuthenticationField::ShownControl() const {
    return masked ? maskedText : plainText;
}
