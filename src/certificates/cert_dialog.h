// The certificate selection dialog: the user picks the certification
// authority for certificate authentication from the local computer's trusted
// root store or personal store. Opened by the main window's select-certificate
// button (mainDialog::OnSelectCertificate, defined with this dialog).
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include "certificates/certificate_listing.h"

class wxListBox;
class wxRadioButton;

// Window ids of the selection dialog (the certificate dialogs use 10000-10029).
enum CertificateDialogId {
    ID_ROOT_CERTIFICATES = 10000,
    ID_IMPORT_CERTIFICATES = 10001,
    ID_MY_CERTIFICATES = 10002,
    ID_CERTIFICATE_LIST = 10003,
    ID_CERTIFICATE_DIALOG = 10023,
    ID_CERTIFICATE_OK = 10028,
    ID_CERTIFICATE_CANCEL = 10029,
};

// Both certificate dialogs: the default dialog style with a resizable border.
inline constexpr long kCertificateDialogStyle = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER;

// Ends its modal loop with 1 when a row was chosen, else 0.
class certdialog : public wxDialog {
public:
    certdialog(wxWindow* parent, wxWindowID id, const wxString& title,
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
               long style = kCertificateDialogStyle);

    // The name string attached to the selected row; empty when no row is selected.
    wxString SelectedNameString() const;

    // Refills certList from one store.
    void ListStore(tavrel::certificates::certificate_list list);

    void OnRootCertificates(wxCommandEvent& event);
    void OnMyCertificates(wxCommandEvent& event);
    void OnImportCertificates(wxCommandEvent& event);
    void OnListDoubleClicked(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    wxRadioButton* rootRadio = nullptr;
    wxRadioButton* personalRadio = nullptr;
    wxListBox* certList = nullptr;

private:
    void CreateControls();

    wxDECLARE_EVENT_TABLE();
};
