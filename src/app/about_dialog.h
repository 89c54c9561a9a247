// The about box: name, version and build, copyright, the GUI library the
// program was built with, and the maker's logo.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

// Caption, system menu, close box and resizable border.
inline constexpr long kAboutBoxStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;

// The about text: the version line (never translated), the copyright notice
// and the GUI library line.
wxString AboutText();

class aboutDialog : public wxDialog {
public:
    aboutDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                long style = kAboutBoxStyle);

    void OnOk(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};
