// Records every modal dialog instead of showing it (wxMessageBox included),
// so a test sees whether anything would have waited on the user.
#pragma once

#include <typeinfo>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>

namespace apptest {

struct ModalDialogSeen {
    wxWindowID id;
    wxString title;
    long style;
    const std::type_info* type;
};

class ModalRecorder : public wxModalDialogHook {
public:
    ModalRecorder() { Register(); }
    ~ModalRecorder() override { Unregister(); }

    std::vector<ModalDialogSeen> seen;
    // What ShowModal returns instead of showing the dialog.
    int answer = wxID_OK;

protected:
    int Enter(wxDialog* dialog) override {
        seen.push_back({dialog->GetId(), dialog->GetTitle(), dialog->GetWindowStyleFlag(),
                        &typeid(*dialog)});
        return answer;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace apptest
