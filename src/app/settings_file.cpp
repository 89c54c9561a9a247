#include "app/settings_file.h"

#include <wx/app.h>

std::unique_ptr<wxFileConfig> OpenSettingsFile() {
    const wxString appName = wxTheApp ? wxTheApp->GetAppName() : wxString();
    auto settings = std::make_unique<wxFileConfig>(appName, wxEmptyString, wxEmptyString,
                                                   wxEmptyString,
                                                   wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    // The file holds the protected pre-shared keys: readable by its owner only.
    settings->SetUmask(0077);
    return settings;
}
