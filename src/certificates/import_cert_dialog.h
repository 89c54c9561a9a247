// The PKCS #12 import dialog: asks for a ".p12" file, its password and
// whether the private key may be exported again, imports every certificate
// of the file into the local computer's stores (the first into the trusted
// root store, the others into the personal store) and shows what was done.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

class wxCheckBox;
class wxTextCtrl;

// Window ids of the import dialog (the certificate dialogs use 10000-10029).
enum ImportDialogId {
    ID_PFX_FILE = 10000,
    ID_CHOOSE_PFX_FILE = 10001,
    ID_PFX_PASSWORD = 10002,
    ID_EXPORTABLE = 10003,
    ID_IMPORT_OK = 10004,
    ID_IMPORT_CANCEL = 10005,
    ID_IMPORT_DIALOG = 10029,
};

// The file chooser's title and filter (not translated).
inline constexpr const char* kPfxChooserTitle = "Abrir archivo";
inline constexpr const char* kPfxChooserFilter =
    "Portable Protected Keys(*.p12)|*.p12|Todos los archivos(*.*)|*.*";

// Ends its modal loop with 1 after the whole file was imported, -1 after an
// error, 0 with the cancel button (wxID_CANCEL when closed from the frame).
class impcertdialog : public wxDialog {
public:
    impcertdialog(wxWindow* parent, wxWindowID id, const wxString& title,
                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                  long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);

    void OnChooseFile(wxCommandEvent& event);
    void OnImport(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    wxTextCtrl* fileField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxCheckBox* exportableBox = nullptr;

private:
    void CreateControls();

    wxDECLARE_EVENT_TABLE();
};
