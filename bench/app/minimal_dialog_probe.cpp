// The baseline: a minimal wxWidgets dialog program built in the same tree,
// reporting its first idle event the same way as the program's probe.
#include <time.h>

#include <cstdio>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

long long MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The dialog is the only top-level window, so destroying it on close ends the app.
class MinimalDialogApp : public wxApp {
public:
    bool OnInit() override {
        dialog = new wxDialog(nullptr, wxID_ANY, "Minimal dialog");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(dialog, wxID_ANY, "A minimal dialog"), 0, wxALL, 10);
        sizer->Add(new wxButton(dialog, wxID_OK, "OK"), 0, wxALL | wxALIGN_CENTER, 10);
        dialog->SetSizerAndFit(sizer);
        dialog->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { dialog->Destroy(); });
        // Skip lets the default idle processing go on; idle events repeat, so reported keeps the
        // output to one line, and the close is deferred until the current event has returned.
        dialog->Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
            event.Skip();
            if (reported) return;
            reported = true;
            std::printf("first-idle %lld\n", MonotonicNanoseconds());
            std::fflush(stdout);
            dialog->CallAfter([this] { dialog->Close(true); });
        });
        dialog->Show();
        return true;
    }

private:
    wxDialog* dialog = nullptr;
    bool reported = false;
};

}  // namespace

wxIMPLEMENT_APP(MinimalDialogApp);
