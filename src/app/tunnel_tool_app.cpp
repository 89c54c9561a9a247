#include "app/tunnel_tool_app.h"

#include <csignal>

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/translation.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/settings_file.h"
#include "app/window_ids.h"
#include "platform/instance_lock.h"

mainDialog* theMainWindow = nullptr;
int currentLanguageId = kLanguageIdEnglish;

namespace {

// Held from start to exit: one program per user and settings file.
tavrel::platform::instance_lock instanceLock;

// A second program of the same user would take the first one's live policy
// (its "lastprofileid") for one an earlier run left behind, and remove it
// at start; both would also write the same settings file. The lock file
// sits beside the settings file. A home where it cannot be made starts the
// program all the same, as before there was a lock.
bool AnotherInstanceRuns(const wxString& appName) {
    const wxString settings = wxFileConfig::GetLocalFileName(appName);
    return instanceLock.acquire(std::string(settings.utf8_str()) + ".lock") ==
           tavrel::platform::instance_lock::outcome::held_elsewhere;
}

// The catalogue lives beside the program (build tree) or in the installed
// share folder next to the program's bin folder.
void AddCatalogLookupPaths() {
    static bool added = false;
    if (added) return;
    added = true;
    const wxString folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(folder + "/locale");
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(folder + "/../share/locale");
}

template <typename Handler>
void AddImageHandler(wxBitmapType type) {
    if (!wxImage::FindHandler(type)) wxImage::AddHandler(new Handler);
}

// Called on the GUI thread by the event loop after SIGTERM or SIGINT: the
// program ends the way the Exit item ends it, so the policy leaves the store.
void CloseOnTerminationSignal(int) {
    if (!theMainWindow) return;
    theMainWindow->Close(true);
    // The window is deleted at idle time; a signal is no window event, so
    // nothing else would start the next idle cycle.
    wxWakeUpIdle();
}

}  // namespace

bool TunnelToolApp::OnInit() {
    // Until the log window exists, entries go to standard error; a queued
    // entry would otherwise come up later as a modal box.
    delete wxLog::SetActiveTarget(new wxLogStderr);

    // SIGTERM and SIGINT close the main window as the Exit item does (the
    // library calls the handler from the event loop). Set before the window
    // shows, so that no signal can find the program without its handler.
    SetSignalHandler(SIGTERM, CloseOnTerminationSignal);
    SetSignalHandler(SIGINT, CloseOnTerminationSignal);

    // 1. Image decoders, in this order: XPM, PNG, JPEG, GIF.
    AddImageHandler<wxXPMHandler>(wxBITMAP_TYPE_XPM);
    AddImageHandler<wxPNGHandler>(wxBITMAP_TYPE_PNG);
    AddImageHandler<wxJPEGHandler>(wxBITMAP_TYPE_JPEG);
    AddImageHandler<wxGIFHandler>(wxBITMAP_TYPE_GIF);

    // 2. The interface language from the settings file.
    currentLanguageId = ReadLanguageId();

    // 3. and 4. The locale and the "intl" catalogue.
    SetUpTranslation(currentLanguageId);

    // Another instance of this program runs for this user: it stays the
    // only one, and nothing here touches the store or the settings file.
    if (AnotherInstanceRuns(GetAppName())) {
        const wxString text = _("Tavrel IPSec Tool is already running.");
        wxLogMessage("%s", text);
        ShowMessageBox(text, _("Tavrel IPSec Tool"), wxOK | wxICON_INFORMATION | wxCENTRE, nullptr);
        return false;
    }

    // 5. The main window; its constructor creates the log window and the
    //    notification-area icon and runs the start-up checks.
    mainDialog* window = CreateMainWindow();

    // 6. Publish it, show it, hide the log window.
    theMainWindow = window;
    window->Show(true);
    window->HideLogWindow();

    // 7. The event loop runs from here.
    return true;
}

int TunnelToolApp::OnExit() {
    instanceLock.release();
    return wxApp::OnExit();
}

void TunnelToolApp::SetUpTranslation(int languageId) {
    // A new set-up replaces the previous one; without a locale no text is translated.
    locale.reset();
    if (languageId != kLanguageIdSpanish) return;

    AddCatalogLookupPaths();
    locale = std::make_unique<wxLocale>();
    // Without a generated es_ES system locale Init reports false (and a
    // warning on standard error), yet the catalogues are still used.
    locale->Init(wxLANGUAGE_SPANISH, wxLOCALE_LOAD_DEFAULT);
    locale->AddCatalog("intl");
}

int ReadLanguageId() {
    std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
    settings->SetPath("/");
    long value = kLanguageIdEnglish;
    settings->Read("langid", &value, kLanguageIdEnglish);
    return static_cast<int>(value);
}

void SwitchLanguage(int languageId) {
    // Chosen while the start-up checks still hold the window back: nothing happens.
    if (!theMainWindow) return;

    // 1. Store the choice; destroying the settings object writes the file.
    {
        std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
        settings->SetPath("/");
        settings->Write("langid", static_cast<long>(languageId));
    }

    // 2. The change applies at the next start.
    ShowMessageBox(_("You need to restart Tavrel IPSec Tool"), wxASCII_STR(wxMessageBoxCaptionStr),
                   wxOK | wxCENTRE, nullptr);

    // 3. End the program as the Exit item does.
    if (theMainWindow) theMainWindow->Close(true);
}

mainDialog* CreateMainWindow() {
    return new mainDialog(nullptr, ID_MAIN_WINDOW, _("Tavrel IPSec Tool"), wxDefaultPosition,
                          wxDefaultSize, kMainWindowStyle);
}
