#include "app/log_window.h"

#include <cstdlib>
#include <cstring>

#include <wx/log.h>
#include <wx/thread.h>

#include "app/main_dialog.h"

bool logWindowShown = false;

namespace {

bool CopyLogToStderr() {
    const char* value = std::getenv(kLogToStderrVariable);
    return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

void mainDialog::CreateLogWindow() {
    // Created hidden: start-up hides it anyway, and a GTK frame shown and
    // hidden again before the X server mapped it is later taken for shown
    // while it is not on screen, so that "View Log" would not bring it up.
    // The constructor of wxLogWindow makes it the active log target at once;
    // entries go nowhere else unless asked for.
    logWindow = new wxLogWindow(this, _("Log Window"), false, CopyLogToStderr());
}

void mainDialog::DestroyLogWindow() {
    if (!logWindow) return;
    // Deleting the log object closes its frame and gives the log back to the
    // previous target. Only done while it is still the active target: the
    // chain would otherwise replace whoever took over since.
    if (wxLog::GetActiveTarget() == logWindow) delete logWindow;
    logWindow = nullptr;
}

void mainDialog::ShowLogWindow() {
    if (!logWindow) return;
    // A GTK frame hidden before its map notification was handled can still
    // be flagged as shown, and showing it again would then do nothing. The
    // frame is hidden whenever this is called, so hiding it first is free.
    logWindow->Show(false);
    logWindow->Show(true);
}

void mainDialog::HideLogWindow() {
    if (logWindow) logWindow->Show(false);
}

void mainDialog::LogLine(const wxString& text) {
    if (!wxThread::IsMain()) {
        // Queued events run on the GUI thread in the order they were queued.
        const wxString copy(text.wc_str());
        CallAfter([copy] { wxLogMessage("%s", copy); });
        return;
    }
    wxLogMessage("%s", text);
}

void mainDialog::LogErrorLine(const wxString& text) {
    if (!wxThread::IsMain()) {
        const wxString copy(text.wc_str());
        CallAfter([copy] { wxLogError("%s", copy); });
        return;
    }
    wxLogError("%s", text);
}
