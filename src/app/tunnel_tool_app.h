// The application object: start-up, the interface language and the one
// main window.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/intl.h>

class mainDialog;

// Values of the "langid" settings key. They keep the numbers the settings
// files have always held: 175 means Spanish, 1 means no translation.
inline constexpr int kLanguageIdSpanish = 175;
inline constexpr int kLanguageIdEnglish = 1;

// The one main window; empty until start-up has created it, and again once
// it is destroyed. Read and written on the GUI thread only.
extern mainDialog* theMainWindow;

// "langid" as read at start (1 when missing). The language submenu marks the
// current language from it.
extern int currentLanguageId;

class TunnelToolApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;

    // Sets up translation for a stored "langid": the locale for Spanish with
    // the "intl" catalogue for 175; no translation for any other value.
    void SetUpTranslation(int languageId);

private:
    std::unique_ptr<wxLocale> locale;
};

// Reads "langid" from the settings file; 1 when the file or the key is missing.
int ReadLanguageId();

// The language items of the notification-area menu: writes "langid", tells
// the user that the change applies at the next start, and ends the program.
void SwitchLanguage(int languageId);

// Creates the main window with the arguments start-up uses.
mainDialog* CreateMainWindow();
