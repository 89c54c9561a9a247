/*
 * Builds a modal about box: the text from AboutText() on its own panel, the logo bitmap and an OK
 * button, stacked vertically and centred. The dialog's size comes from that layout. The OK button
 * reaches OnOk through the event table, and OnOk ends the modal loop.
 */
#include "app/about_dialog.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/version.h>

#include "app/images.h"
#include "app/window_ids.h"

namespace {

// Formatted into the version line as major.minor.release, here "1.0.0".
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionRelease = 0;
constexpr int kBuildNumber = 297;
constexpr int kBorder = 5;

}  // namespace

// The event table handles only the OK button's id; other command events are left to wxDialog.
wxBEGIN_EVENT_TABLE(aboutDialog, wxDialog)
    EVT_BUTTON(ID_ABOUT_OK, aboutDialog::OnOk)
wxEND_EVENT_TABLE()

wxString AboutText() {
    // With these constants the first line ends in "Version 1.0.0 Build 297", followed by a blank
    // line. Only the GUI library line goes through translation.
    wxString text = wxString("Tavrel IPSec Tool") + " Version " +
                    wxString::Format("%d.%d.%d", kVersionMajor, kVersionMinor, kVersionRelease) +
                    " Build " + wxString::Format("%d", kBuildNumber) + "\n\n";
    text += "Copyright (C) 2005-2006 Tavrel Networks\n";
    text += "All rights reserved.\n\n";
    // The library this program was compiled against.
    text += _("Compiled with ") + wxVERSION_STRING + "\n";
    return text;
}

aboutDialog::aboutDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& pos, const wxSize& size, long style) {
    // 1. Command events stop at this box.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // The dialog is built in two steps: the default constructor, then Create. This lets the extra
    // style be set before the window exists.
    Create(parent, id, title, pos, size, style);

    // 2. Text panel, logo, OK button.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* panel = new wxPanel(this, ID_ABOUT_PANEL);
    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(panel, wxID_STATIC, AboutText(), wxDefaultPosition,
                                  wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    panelSizer->Add(text, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
    panel->SetSizer(panelSizer);
    sizer->Add(panel, 0, wxEXPAND | wxALL, kBorder);

    // The bitmap control gets a fixed size of 276 by 48, whatever the image measures.
    auto* logo = new wxStaticBitmap(this, wxID_STATIC, LoadBitmapByName("bmp_logo"),
                                    wxDefaultPosition, wxSize(276, 48));
    sizer->Add(logo, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);

    auto* ok = new wxButton(this, ID_ABOUT_OK, _("OK"));
    sizer->Add(ok, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);

    // 3. The layout decides the size; centred on the screen.
    SetSizer(sizer);
    // Fit sizes the dialog to its layout and SetSizeHints makes that the minimum size. The size
    // passed to the constructor therefore has no lasting effect.
    sizer->Fit(this);
    sizer->SetSizeHints(this);
    Centre(wxBOTH);
}

void aboutDialog::OnOk(wxCommandEvent&) {
    // ShowModal returns 1 to the caller.
    EndModal(1);
}
