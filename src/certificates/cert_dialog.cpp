/*
 * Lets the user pick a certificate from one store at a time: each row shows a friendly name and
 * carries the authority's name string as client data, and the radio buttons refill the list. A
 * complete import switches the list to the personal store. mainDialog::OnSelectCertificate runs
 * the dialog modally, reads SelectedNameString after the loop ends, and only then destroys it.
 */
#include "certificates/cert_dialog.h"

#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "app/authentication_field.h"
#include "app/images.h"
#include "app/main_dialog.h"
#include "certificates/import_cert_dialog.h"

using tavrel::certificates::certificate_list;
using tavrel::certificates::certificate_row;

// Double-click and OK end the modal loop with 1 (OK only with a selected row); Cancel and the
// close box end it with 0.
wxBEGIN_EVENT_TABLE(certdialog, wxDialog)
    EVT_RADIOBUTTON(ID_ROOT_CERTIFICATES, certdialog::OnRootCertificates)
    EVT_RADIOBUTTON(ID_MY_CERTIFICATES, certdialog::OnMyCertificates)
    EVT_BUTTON(ID_IMPORT_CERTIFICATES, certdialog::OnImportCertificates)
    EVT_LISTBOX_DCLICK(ID_CERTIFICATE_LIST, certdialog::OnListDoubleClicked)
    EVT_BUTTON(ID_CERTIFICATE_OK, certdialog::OnOk)
    EVT_BUTTON(ID_CERTIFICATE_CANCEL, certdialog::OnCancel)
    EVT_CLOSE(certdialog::OnCloseWindow)
wxEND_EVENT_TABLE()

namespace {

constexpr int kBorder = 5;
constexpr int kListWidth = 350;
// Room for a handful of rows before the list scrolls.
constexpr int kListHeight = 150;

wxBitmapButton* ImageButton(wxWindow* parent, wxWindowID id, const wxString& imageName) {
    return new wxBitmapButton(parent, id, LoadBitmapByName(imageName));
}

}  // namespace

certdialog::certdialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style) {
    // Command events stop at this dialog.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // Create must come first, since the controls need this window as their parent; Fit and
    // SetSizeHints need the finished sizer, and ListStore needs certList, so filling the list
    // comes last.
    Create(parent, id, title, pos, size, style, wxASCII_STR(wxDialogNameStr));
    CreateControls();
    SetIcon(LoadIconByName("icon_main"));
    // The laid-out size is the minimum size; centred on the screen.
    GetSizer()->Fit(this);
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    // "Root Certificates" starts selected.
    ListStore(certificate_list::root);
}

void certdialog::CreateControls() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);

    // Box "Select Certificate": the two stores and the list.
    auto* selectBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Select Certificate"));
    // Controls inside the box take the box itself as their parent, as the static-box sizer
    // expects.
    wxWindow* boxParent = selectBox->GetStaticBox();

    auto* rootRow = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP opens the group; the next radio button with the same parent, personalRadio, joins
    // it, so choosing one clears the other.
    rootRadio = new wxRadioButton(boxParent, ID_ROOT_CERTIFICATES, _("Root Certificates"),
                                  wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    rootRadio->SetValue(true);
    wxBitmapButton* importButton = ImageButton(boxParent, ID_IMPORT_CERTIFICATES, "bmp_plus");
    importButton->SetToolTip(_("Import Certificates"));
    rootRow->Add(rootRadio, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    // A 100-by-5 spacer keeps the import button apart from the radio button.
    rootRow->Add(100, 5, 0, wxALIGN_CENTER_VERTICAL);
    rootRow->Add(importButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    selectBox->Add(rootRow, 0, wxALL, 0);

    personalRadio = new wxRadioButton(boxParent, ID_MY_CERTIFICATES, _("My Certificates"));
    personalRadio->SetValue(false);
    selectBox->Add(personalRadio, 0, wxALIGN_LEFT | wxALL, kBorder);

    certList = new wxListBox(boxParent, ID_CERTIFICATE_LIST, wxDefaultPosition,
                             wxSize(kListWidth, kListHeight), 0, nullptr, wxLB_SINGLE);
    // Taller with the dialog, always 350 pixels wide.
    selectBox->Add(certList, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 15);

    // Proportion 1 gives the box all of the dialog's extra height, which its list then takes.
    topSizer->Add(selectBox, 1, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxTOP, 25);

    // OK and Cancel, on the right.
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(ImageButton(this, ID_CERTIFICATE_OK, "bmp_ok"), 0, wxALL, kBorder);
    buttonRow->Add(ImageButton(this, ID_CERTIFICATE_CANCEL, "bmp_cancel"), 0, wxALL, kBorder);
    topSizer->Add(buttonRow, 0, wxALIGN_RIGHT | wxALL, kBorder);

    SetSizer(topSizer);
}

void certdialog::ListStore(certificate_list list) {
    const std::vector<certificate_row> rows = tavrel::certificates::list_certificate_store(list);
    // Clear also deletes the old rows' client data, which the list box owns; each new row gets a
    // fresh wxStringClientData holding the UTF-8 name string.
    certList->Clear();
    for (const certificate_row& row : rows) {
        certList->Append(wxString::FromUTF8(row.friendly_name),
                         new wxStringClientData(wxString::FromUTF8(row.name_string)));
    }
}

wxString certdialog::SelectedNameString() const {
    const int row = certList->GetSelection();
    if (row == wxNOT_FOUND) return wxString();
    // The cast yields null for a row without string client data, and that case also gives an empty
    // string.
    const auto* nameString = dynamic_cast<const wxStringClientData*>(certList->GetClientObject(row));
    return nameString ? nameString->GetData() : wxString();
}

void certdialog::OnRootCertificates(wxCommandEvent&) {
    ListStore(certificate_list::root);
}

void certdialog::OnMyCertificates(wxCommandEvent&) {
    ListStore(certificate_list::personal);
}

void certdialog::OnImportCertificates(wxCommandEvent&) {
    // 1. The import dialog, on its own.
    auto* importer = new impcertdialog(nullptr, ID_IMPORT_DIALOG, _("Import Certificates"),
                                       wxDefaultPosition, wxSize(400, 300), kCertificateDialogStyle);
    // 2. After a complete import, show what landed in the personal store.
    if (importer->ShowModal() == 1) {
        // SetValue sends no radio-button event, so the list is refilled here explicitly.
        personalRadio->SetValue(true);
        ListStore(certificate_list::personal);
    }
    // 3.
    importer->Destroy();
}

// Ends like OK but without its selection check; the caller tests the selection again.
void certdialog::OnListDoubleClicked(wxCommandEvent&) {
    EndDialog(1);
}

void certdialog::OnOk(wxCommandEvent&) {
    // OK without a chosen row counts as Cancel.
    EndDialog(certList->GetSelection() != wxNOT_FOUND ? 1 : 0);
}

void certdialog::OnCancel(wxCommandEvent&) {
    EndDialog(0);
}

// Ending the modal loop here, instead of destroying the window, keeps the dialog alive for the
// caller's reads and its Destroy call.
void certdialog::OnCloseWindow(wxCloseEvent&) {
    EndDialog(0);
}

void mainDialog::OnSelectCertificate(wxCommandEvent&) {
    // 1. Certificate authentication; the field shows a subject plainly.
    if (!certificateRadio->GetValue()) certificateRadio->SetValue(true);
    authenticationField->SetMasked(false);
    // 2. The selection dialog, on its own.
    auto* dialog = new certdialog(nullptr, ID_CERTIFICATE_DIALOG, _("Certificates"), wxDefaultPosition,
                                  wxSize(400, 300), kCertificateDialogStyle);
    // 3. A chosen row's name string becomes the profile's authentication string.
    if (dialog->ShowModal() != 0 && dialog->certList->GetSelection() != wxNOT_FOUND) {
        // For a root row this is the subject's name string, and for a personal row the issuer's,
        // e.g. C="XX", CN="Example CA".
        authenticationField->SetValue(dialog->SelectedNameString());
    }
    // 4.
    dialog->Destroy();
}
