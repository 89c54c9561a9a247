#include "certificates/import_cert_dialog.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/images.h"
#include "app/message_box.h"
#include "certificates/pfx_import.h"
#include "platform/cert_secret_text.h"

using tavrel::certificates::certificate_target;
using tavrel::certificates::pfx_import_failure;
using tavrel::certificates::pfx_import_outcome;
using tavrel::platform::secret_text;

wxBEGIN_EVENT_TABLE(impcertdialog, wxDialog)
    EVT_BUTTON(ID_CHOOSE_PFX_FILE, impcertdialog::OnChooseFile)
    EVT_BUTTON(ID_IMPORT_OK, impcertdialog::OnImport)
    EVT_BUTTON(ID_IMPORT_CANCEL, impcertdialog::OnCancel)
wxEND_EVENT_TABLE()

namespace {

constexpr int kBorder = 5;
constexpr int kFileNameLabelWidth = 50;
constexpr int kPasswordLabelWidth = 75;
constexpr int kFileFieldWidth = 150;

wxBitmapButton* ImageButton(wxWindow* parent, wxWindowID id, const wxString& imageName) {
    return new wxBitmapButton(parent, id, LoadBitmapByName(imageName));
}

// A label at least `width` pixels wide; wider where its text needs the room
// (translations are longer), so that it is never cut.
wxStaticText* Label(wxWindow* parent, const wxString& text, int width) {
    auto* label = new wxStaticText(parent, wxID_STATIC, text);
    label->SetMinSize(wxSize(std::max(width, label->GetBestSize().x), -1));
    return label;
}

// Asks the user whether an equal certificate already in a store is replaced.
class AskBeforeReplacing : public tavrel::certificates::replace_question {
public:
    bool replace_existing(const std::string& friendlyName, certificate_target target) override {
        // The question is looked up as a whole, with the name filled in.
        const wxString question = wxGetTranslation(
            wxString::FromUTF8(tavrel::certificates::replace_question_text(friendlyName, target)));
        return ShowMessageBox(question, _("Replace Certificate?"), wxYES_NO | wxICON_QUESTION,
                              nullptr) == wxYES;
    }
};

// The typed password as UTF-8, in memory that wipes itself. The field is
// emptied, and the copies made on the way are wiped.
secret_text TakePassword(wxTextCtrl* field) {
    wxString typed = field->GetValue();
    field->ChangeValue(wxEmptyString);
    wxCharBuffer utf8 = typed.utf8_str();
    secret_text password(utf8.data(), utf8.length());
    OPENSSL_cleanse(utf8.data(), utf8.length());
#if wxUSE_UNICODE_WCHAR
    // wc_str() is the string's own buffer here.
    OPENSSL_cleanse(const_cast<wchar_t*>(typed.wc_str()), typed.length() * sizeof(wchar_t));
#endif
    return password;
}

// The path as the file system spells it; empty when it cannot be converted.
std::string FilePath(const wxString& typed) {
    const wxCharBuffer path = typed.fn_str();
    return path.data() ? std::string(path.data()) : std::string();
}

void ShowErrorBox(const wxString& message) {
    ShowMessageBox(message, _("ERROR"), wxOK | wxICON_ERROR, nullptr);
}

void LogImportError(const wxString& text) {
    wxLogError("%s", text);
}

}  // namespace

impcertdialog::impcertdialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style) {
    // Command events stop at this dialog.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, id, title, pos, size, style, wxASCII_STR(wxDialogNameStr));
    CreateControls();
    // There is no built-in image "bmp_main": the dialog gets the empty icon.
    SetIcon(LoadIconByName("bmp_main"));
    // The laid-out size is the minimum size; centred on the screen.
    GetSizer()->Fit(this);
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
}

void impcertdialog::CreateControls() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);

    // Box "Select File": file, password and "Exportable" in a two-column grid.
    auto* fileBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Select File"));
    wxWindow* boxParent = fileBox->GetStaticBox();
    auto* grid = new wxFlexGridSizer(2, 0, 0);
    grid->AddGrowableCol(1);

    auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
    fileField = new wxTextCtrl(boxParent, ID_PFX_FILE, wxEmptyString, wxDefaultPosition,
                               wxSize(kFileFieldWidth, -1));
    fileRow->Add(fileField, 1, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    fileRow->Add(ImageButton(boxParent, ID_CHOOSE_PFX_FILE, "bmp_open"), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    grid->Add(Label(boxParent, _("File Name"), kFileNameLabelWidth), 0,
              wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    grid->Add(fileRow, 1, wxEXPAND, 0);

    passwordField = new wxTextCtrl(boxParent, ID_PFX_PASSWORD, wxEmptyString, wxDefaultPosition,
                                   wxDefaultSize, wxTE_PASSWORD);
    grid->Add(Label(boxParent, _("Password"), kPasswordLabelWidth), 0,
              wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    grid->Add(passwordField, 1, wxEXPAND | wxALL, kBorder);

    exportableBox = new wxCheckBox(boxParent, ID_EXPORTABLE, _("Exportable"));
    exportableBox->SetValue(false);
    grid->Add(5, 5, 0, wxALL, kBorder);
    grid->Add(exportableBox, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);

    fileBox->Add(grid, 1, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
    topSizer->Add(fileBox, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 15);

    // OK and Cancel, on the right.
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(ImageButton(this, ID_IMPORT_OK, "bmp_ok"), 0, wxALL, kBorder);
    buttonRow->Add(ImageButton(this, ID_IMPORT_CANCEL, "bmp_cancel"), 0, wxALL, kBorder);
    topSizer->Add(buttonRow, 0, wxALIGN_RIGHT | wxALL, kBorder);

    SetSizer(topSizer);
}

void impcertdialog::OnChooseFile(wxCommandEvent&) {
    // 1. Any folder, no file name; PKCS #12 files first.
    wxFileDialog chooser(this, kPfxChooserTitle, wxEmptyString, wxEmptyString, kPfxChooserFilter,
                         wxFD_OPEN);
    // 2.
    if (chooser.ShowModal() == wxID_OK) fileField->SetValue(chooser.GetPath());
    // 3. The chooser goes with this scope.
}

void impcertdialog::OnImport(wxCommandEvent&) {
    // The password leaves the field now and is wiped once the file is decoded.
    secret_text password = TakePassword(passwordField);

    // The file is opened as a plain file, never through a shell; the first
    // certificate goes to "Root", the others to "MY"; an equal certificate
    // is replaced only when the user agrees. The stores and the file are
    // released before the outcome is shown.
    AskBeforeReplacing question;
    const pfx_import_outcome outcome = tavrel::certificates::import_pfx_file(
        FilePath(fileField->GetValue()), password, exportableBox->GetValue(), question);
    password.clear();

    switch (outcome.failure) {
    case pfx_import_failure::none:
        break;
    case pfx_import_failure::not_a_pfx_file:
        ShowErrorBox(_("The file is not a valid PFX file"));
        break;
    case pfx_import_failure::cannot_open_pfx_store:
        ShowErrorBox(_("The certificate Store pfx can't be open!!!"));
        break;
    case pfx_import_failure::cannot_open_personal_store:
        LogImportError(_("Cant open Certificate Store (MY)"));
        break;
    case pfx_import_failure::cannot_open_root_store:
        LogImportError(_("Cant open Certificate Store (ROOT)"));
        break;
    case pfx_import_failure::cannot_add_certificate:
        LogImportError(_("Can't add Certificate to the Store !"));
        break;
    }

    // The whole file is in: the summary, in Spanish as it was built.
    if (outcome.result == 1) {
        ShowMessageBox(wxString::FromUTF8(outcome.summary), wxASCII_STR(wxMessageBoxCaptionStr),
                       wxOK | wxCENTRE, nullptr);
    }
    EndDialog(outcome.result == 1 ? 1 : -1);
}

void impcertdialog::OnCancel(wxCommandEvent&) {
    EndDialog(0);
}
