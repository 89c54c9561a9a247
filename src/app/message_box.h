// Every message box of the program goes through ShowMessageBox, so that a
// test can answer boxes without a modal window ever appearing.
#pragma once

#include <functional>

#include <wx/msgdlg.h>
#include <wx/string.h>

class wxWindow;

// What a box would have shown.
struct MessageBoxRequest {
    wxString message;
    wxString caption;
    long style = 0;
    wxWindow* parent = nullptr;
};

// Returns the answer a box would have given (wxYES, wxNO, wxOK, wxCANCEL).
using MessageBoxAnswerer = std::function<int(const MessageBoxRequest&)>;

// Shows a box as wxMessageBox does and returns its answer. Runs on the GUI
// thread only.
int ShowMessageBox(const wxString& message,
                   const wxString& caption = wxASCII_STR(wxMessageBoxCaptionStr),
                   long style = wxOK | wxCENTRE,
                   wxWindow* parent = nullptr);

// Tests install an answerer; from then on no box is shown and the answerer
// gives the answer. An empty answerer brings the real boxes back.
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);
