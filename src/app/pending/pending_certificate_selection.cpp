// Stand-in for the select-certificate button until the certificates library
// provides the certificate dialog. Linked only when there is no
// tavrel_certificates library.
#include "app/main_dialog.h"

void mainDialog::OnSelectCertificate(wxCommandEvent&) {}
