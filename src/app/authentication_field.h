// The authentication string of the main window: a pre-shared key, shown
// masked like a password field, or a certificate subject, shown plainly on
// several lines. GTK has no masked multi-line text, so the field holds one
// control of each kind and shows the one that fits; the text lives only in
// the shown control.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>

class wxTextCtrl;

class AuthenticationField : public wxPanel {
public:
    AuthenticationField(wxWindow* parent, wxWindowID id, int width, const wxString& toolTip);

    wxString GetValue() const;
    void SetValue(const wxString& text);
    void Clear();

    // Masked for a pre-shared key, plain for a certificate subject. The
    // text moves to the control that is shown.
    void SetMasked(bool masked);
    bool IsMasked() const { return masked; }

    // The control that currently shows the text.
    wxTextCtrl* ShownControl() const;

private:
    wxTextCtrl* maskedText = nullptr;
    wxTextCtrl* plainText = nullptr;
    bool masked = true;

    wxDECLARE_CLASS(AuthenticationField);
};
