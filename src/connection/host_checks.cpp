// The host checks at the end of the main window's construction: which
// Windows this is, whether it is supported, and a missing service pack or
// hotfix (with the hotfix installer offered).
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "connection/host_os.h"
#include "connection/linux_prerequisites.h"

using namespace tavrel::connection;

namespace {

// An information box with the toolkit's default caption.
void ShowNotice(const wxString& text) {
    ShowMessageBox(text, wxASCII_STR(wxMessageBoxCaptionStr), wxOK | wxCENTRE, nullptr);
}

}  // namespace

void mainDialog::StartupChecks() {
    // 1. Nothing runs, nothing is registered yet.
    monitorRunning = false;
    tunnelUp = false;
    restartRequested = false;
    policyRegistered = false;
    policyActive = false;
    windowRequested = false;
    mtuValue = 0;
    // 2.
    if (!DetectHostOs()) LogLine(_(kCantGuessOsLine));
    // 3.
    ResetProfileFields();
}

bool mainDialog::DetectHostOs() {
    // 1. to 4., 7. (the decisions): version, edition, language, prerequisites.
    const HostCheckResult host = tavrel::connection::DetectHostOs(checkPrerequisitesCheck->GetValue());
    osCode = host.osCode;
    editionCode = host.editionCode;
    systemLanguage = host.systemLanguage;
    if (!host.determined) return false;
    LogLine(wxString::FromUTF8(host.identification));
    LogLine(wxString::FromUTF8(host.hostDescription) + "\n");
    // 5. Not supported: the window goes once the event loop runs again; this
    // call still finishes.
    if (host.notSupported) {
        ShowNotice(_(kNotSupportedMessage));
        Destroy();
    }
    // 6.
    if (host.notTested) ShowNotice(_(kNotTestedMessage));
    // 7. Service pack and hotfix.
    switch (host.prerequisite) {
    case Prerequisite::None:
        break;
    case Prerequisite::Windows2000ServicePack4:
        ShowNotice(_(kWindows2000ServicePack4Message));
        break;
    case Prerequisite::WindowsXpServicePack2:
        ShowMessageBox(_(kWindowsXpServicePack2Message), kCheckingPrerequisitesCaption,
                       wxOK | wxCENTRE | wxICON_WARNING, nullptr);
        break;
    case Prerequisite::HotfixQ818043:
        // The installer's outcome is not reported.
        if (ShowMessageBox(_(kHotfixQuestion), kCheckingPrerequisitesCaption, wxYES_NO | wxICON_WARNING, this) ==
            wxYES)
            RunHotfixInstaller(host.installerPath);
        break;
    }
    // On Linux itself: what a tunnel needs here, in one box.
    if (checkPrerequisitesCheck->GetValue() && HostIsLinux()) {
        const std::string missing = LinuxPrerequisitesMessage(
            CheckLinuxPrerequisites(HostProbes()),
            [](const char* text) { return std::string(wxGetTranslation(text).utf8_str()); });
        if (!missing.empty())
            ShowMessageBox(wxString::FromUTF8(missing), kCheckingPrerequisitesCaption,
                           wxOK | wxCENTRE | wxICON_WARNING, nullptr);
    }
    // 8.
    return true;
}
