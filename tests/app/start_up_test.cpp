// Start-up: the settings file's "langid", translation, the main window shown
// with the log window hidden, the construction order, and nothing written.
#include <filesystem>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/tglbtn.h>

#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"
#include "app_test_support.h"
#include "modal_recorder.h"
#include "recorded_operations.h"

namespace apptest {
namespace {

using StartUpTest = ShellTest;

TEST_F(StartUpTest, ShowsMainWindowHidesLogWindowAndKeepsConstructionOrder) {
    mainDialog* window = StartProgram();
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(window->GetId(), ID_MAIN_WINDOW);
    EXPECT_EQ(window->GetTitle(), "Tavrel IPSec Tool");
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(PumpUntilViewable(window, true));
    ASSERT_NE(window->logWindow, nullptr);
    EXPECT_FALSE(window->logWindow->GetFrame()->IsShown());
    EXPECT_TRUE(PumpUntilViewable(window->logWindow->GetFrame(), false));
    EXPECT_EQ(wxLog::GetActiveTarget(), window->logWindow);

    // The log window was the log target before the profile code ran, the
    // protocol choice was already disabled, and the tray icon came between
    // the profile code and the host checks.
    const std::vector<std::string>& calls = RecordedOperations();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "InitialiseWindowState log-window=active tray-icon=none protocol=disabled");
    EXPECT_EQ(calls[1], "StartupChecks tray-icon=installed");

    ASSERT_NE(window->taskBarIcon, nullptr);
    EXPECT_TRUE(window->taskBarIcon->IsIconInstalled());
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_notactive");
    EXPECT_EQ(window->taskBarIcon->CurrentToolTip(), "Tavrel IPSec Tool :: Inactive Connection");

    // The decoders of the built-in images and of the picture formats.
    for (wxBitmapType type : {wxBITMAP_TYPE_XPM, wxBITMAP_TYPE_PNG, wxBITMAP_TYPE_JPEG, wxBITMAP_TYPE_GIF})
        EXPECT_NE(wxImage::FindHandler(type), nullptr) << "image type " << type;

    EXPECT_TRUE(boxes.empty());
}

struct LanguageCase {
    const char* name;
    const char* settings;  // nullptr: no settings file at all
    int expectedLanguageId;
    bool translated;
};

class StartUpLanguageTest : public ShellTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(StartUpLanguageTest, ReadsLangidTranslatesOnlySpanishAndWritesNothing) {
    const LanguageCase& c = GetParam();
    if (c.settings) WriteSettingsFile(c.settings);

    ModalRecorder modal;
    mainDialog* window = StartProgram();
    ASSERT_NE(window, nullptr);
    Pump(20);

    EXPECT_EQ(currentLanguageId, c.expectedLanguageId);
    const wxString pageTitle = window->notebook->GetPageText(0);
    const wxString connect = window->connectToggle->GetLabel();
    if (c.translated) {
        EXPECT_NE(pageTitle, "IPSec Profiles");
        EXPECT_EQ(pageTitle, wxGetTranslation("IPSec Profiles"));
        EXPECT_NE(connect, "Connect");
    } else {
        EXPECT_EQ(pageTitle, "IPSec Profiles");
        EXPECT_EQ(connect, "Connect");
        EXPECT_EQ(wxGetTranslation("IPSec Profiles"), "IPSec Profiles");
    }

    // The language submenu marks Spanish only for 175.
    std::unique_ptr<wxMenu> menu(window->taskBarIcon->CreatePopupMenu());
    EXPECT_EQ(menu->IsChecked(ID_MENU_SPANISH), c.expectedLanguageId == kLanguageIdSpanish);
    EXPECT_EQ(menu->IsChecked(ID_MENU_ENGLISH), c.expectedLanguageId != kLanguageIdSpanish);

    // A missing locale for Spanish is reported on standard error, never in a box.
    EXPECT_TRUE(modal.seen.empty());
    EXPECT_TRUE(boxes.empty());

    // Start-up only reads the settings file.
    if (c.settings) {
        EXPECT_EQ(ReadSettingsFile(), c.settings);
    } else {
        EXPECT_FALSE(std::filesystem::exists(SettingsFilePath()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Langid, StartUpLanguageTest,
    ::testing::Values(LanguageCase{"no_settings_file", nullptr, kLanguageIdEnglish, false},
                      LanguageCase{"no_langid_key", "debug=1\n", kLanguageIdEnglish, false},
                      LanguageCase{"english", "langid=1\n", kLanguageIdEnglish, false},
                      LanguageCase{"spanish", "langid=175\n", kLanguageIdSpanish, true},
                      LanguageCase{"other_value", "langid=42\n", 42, false},
                      LanguageCase{"not_a_number", "langid=es\n", kLanguageIdEnglish, false}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace apptest
