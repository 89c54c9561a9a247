// The notification-area icon and its menu: the menu as built for both
// languages and both values of windowRequested, Restore/Iconize, the
// double-click, View Log, About, Exit and the language items.
#include <dlfcn.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "app/about_dialog.h"
#include "app/log_window.h"
#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"
#include "app_test_support.h"
#include "modal_recorder.h"
#include "recorded_operations.h"

namespace apptest {
namespace {

// Delivers the command to the icon's handlers synchronously, as choosing the item in its popup
// would, without showing any popup; the handler has run by the time this returns.
void SendMenuCommand(MyTaskBarIcon* icon, int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(icon);
    icon->ProcessEvent(event);
}

// The menu after the library's update pass, as it is shown.
std::unique_ptr<wxMenu> ShownMenu(MyTaskBarIcon* icon) {
    // CreatePopupMenu hands back a new menu, so the unique_ptr owns it and deletes it.
    std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
    // Runs the update-UI handlers against the icon, so check marks set there, such as View Log's,
    // appear as they would on screen.
    menu->UpdateUI(icon);
    return menu;
}

// Fixture that writes a settings file with the requested langid before starting, so every test
// begins in a known language.
class TrayTest : public ShellTest {
protected:
    // Returns null when start-up failed; each test asserts on the result before using window.
    mainDialog* Start(int languageId) {
        WriteSettingsFile("langid=" + std::to_string(languageId) + "\n");
        window = StartProgram();
        return window;
    }
    mainDialog* window = nullptr;
};

struct MenuCase {
    const char* name;
    int languageId;
    bool windowRequested;
};

class TrayMenuTest : public TrayTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenuTest, BuildsTheItemsInOrderWithTranslatedTexts) {
    const MenuCase& c = GetParam();
    ASSERT_NE(Start(c.languageId), nullptr);
    // Set after start-up but before the menu is built, because the Restore item's text is picked
    // from this flag when the menu is created.
    window->windowRequested = c.windowRequested;
    std::unique_ptr<wxMenu> menu = ShownMenu(window->taskBarIcon);

    struct Item {
        int id;
        wxItemKind kind;
        const char* text;
        bool submenu;
    };
    // The English source texts; each goes through wxGetTranslation below, so the same table checks
    // the Spanish cases.
    const Item expected[] = {
        {ID_MENU_RESTORE, wxITEM_NORMAL, c.windowRequested ? "Iconize" : "&Restore", false},
        {ID_MENU_LANGUAGE, wxITEM_NORMAL, "Select Language", true},
        {ID_MENU_VIEW_LOG, wxITEM_CHECK, "View Log", false},
        {ID_MENU_ABOUT, wxITEM_NORMAL, "&About...", false},
        {ID_MENU_EXIT, wxITEM_NORMAL, "E&xit", false},
    };
    // The toolkit may put the title on top as an item of its own; the
    // program's items follow it in this order, with no separators between.
    std::vector<wxMenuItem*> items;
    for (wxMenuItem* item : menu->GetMenuItems()) {
        // The filter takes ids from Restore through About, so the five-item assertion below holds
        // only if the Language, View Log and Exit ids also fall inside that range.
        if (item->GetId() >= ID_MENU_RESTORE && item->GetId() <= ID_MENU_ABOUT) items.push_back(item);
    }
    ASSERT_EQ(items.size(), std::size(expected));
    // The program's items are the last ones in the menu: with a toolkit title item the menu holds
    // 6 entries and first is 6 - 5 = 1; without it, first is 0.
    const size_t first = menu->GetMenuItemCount() - items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        // Matching each item at exactly first + i proves both the order and that nothing, such as
        // a separator, sits between them.
        EXPECT_EQ(menu->FindItemByPosition(first + i), items[i]);
        EXPECT_EQ(items[i]->GetId(), expected[i].id);
        EXPECT_EQ(items[i]->GetKind(), expected[i].kind);
        EXPECT_EQ(items[i]->GetItemLabel(), wxGetTranslation(expected[i].text));
        EXPECT_EQ(items[i]->IsSubMenu(), expected[i].submenu);
    }
    EXPECT_EQ(menu->GetTitle(), wxGetTranslation("Tavrel IPSec Tool"));
    // View Log starts unchecked because the log window is hidden after start-up.
    EXPECT_FALSE(menu->IsChecked(ID_MENU_VIEW_LOG));

    wxMenu* languages = menu->FindItem(ID_MENU_LANGUAGE)->GetSubMenu();
    ASSERT_EQ(languages->GetMenuItemCount(), 2u);
    EXPECT_EQ(languages->FindItemByPosition(0)->GetId(), ID_MENU_SPANISH);
    EXPECT_EQ(languages->FindItemByPosition(1)->GetId(), ID_MENU_ENGLISH);
    EXPECT_TRUE(languages->FindItemByPosition(0)->IsRadio());
    EXPECT_TRUE(languages->FindItemByPosition(1)->IsRadio());
    EXPECT_EQ(languages->FindItemByPosition(0)->GetItemLabel(), wxGetTranslation("SPANISH"));
    EXPECT_EQ(languages->FindItemByPosition(1)->GetItemLabel(), wxGetTranslation("ENGLISH"));
    // Exactly one radio item is checked: Spanish for the Spanish id, English for any other
    // language id.
    EXPECT_EQ(languages->IsChecked(ID_MENU_SPANISH), c.languageId == kLanguageIdSpanish);
    EXPECT_EQ(languages->IsChecked(ID_MENU_ENGLISH), c.languageId != kLanguageIdSpanish);

    // Guards against a translation that quietly falls back to English: in Spanish the
    // Restore/Iconize and Exit labels must differ from their source texts.
    if (c.languageId == kLanguageIdSpanish) {
        EXPECT_NE(items[0]->GetItemLabel(), c.windowRequested ? "Iconize" : "&Restore");
        EXPECT_NE(items[4]->GetItemLabel(), "E&xit");
    }
}

INSTANTIATE_TEST_SUITE_P(
    LanguageAndRequest, TrayMenuTest,
    ::testing::Values(MenuCase{"english_restore", kLanguageIdEnglish, false},
                      MenuCase{"english_iconize", kLanguageIdEnglish, true},
                      MenuCase{"spanish_restore", kLanguageIdSpanish, false},
                      MenuCase{"spanish_iconize", kLanguageIdSpanish, true}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

TEST_F(TrayTest, RestoreAndIconizeToggleTheRequestAndOnlyRestoreShowsTheWindow) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    MyTaskBarIcon* icon = window->taskBarIcon;

    // Hidden in the notification area; Restore brings it back and the item
    // reads Iconize from then on.
    ASSERT_TRUE(PumpUntilViewable(window, true));
    // Hidden directly, as when the program sits in the notification area, then pumped until the X
    // server agrees it is unmapped.
    window->Hide();
    ASSERT_TRUE(PumpUntilViewable(window, false));
    // Restore both sets windowRequested and shows the window.
    SendMenuCommand(icon, ID_MENU_RESTORE);
    EXPECT_TRUE(window->windowRequested);
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(PumpUntilViewable(window, true));
    // A fresh menu is built for each check because the label is chosen when the menu is created.
    EXPECT_EQ(ShownMenu(icon)->FindItem(ID_MENU_RESTORE)->GetItemLabel(), "Iconize");

    // Without a monitor, Iconize only changes the request and the text.
    SendMenuCommand(icon, ID_MENU_RESTORE);
    // The same command flips the request back, which shows the item toggles rather than always
    // requesting.
    EXPECT_FALSE(window->windowRequested);
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(PumpUntilViewable(window, true));
    EXPECT_EQ(ShownMenu(icon)->FindItem(ID_MENU_RESTORE)->GetItemLabel(), "&Restore");
}

TEST_F(TrayTest, DoubleClickShowsTheWindowWithoutRequestingIt) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    ASSERT_TRUE(PumpUntilViewable(window, true));
    window->Hide();
    ASSERT_TRUE(PumpUntilViewable(window, false));
    // Unlike Restore, the double click shows the window but leaves windowRequested false, so the
    // menu keeps offering Restore.
    wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, window->taskBarIcon);
    window->taskBarIcon->ProcessEvent(doubleClick);
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(PumpUntilViewable(window, true));
    EXPECT_FALSE(window->windowRequested);
}

TEST_F(TrayTest, ViewLogTwiceReturnsToAHiddenUncheckedLog) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    MyTaskBarIcon* icon = window->taskBarIcon;
    wxFrame* log = window->logWindow->GetFrame();

    // logWindowShown is the flag the View Log handler toggles, and the menu's check mark follows
    // it rather than the frame's visibility.
    SendMenuCommand(icon, ID_MENU_VIEW_LOG);
    EXPECT_TRUE(logWindowShown);
    EXPECT_TRUE(log->IsShown());
    EXPECT_TRUE(PumpUntilViewable(log, true)) << "the log window is not on screen";
    EXPECT_TRUE(ShownMenu(icon)->IsChecked(ID_MENU_VIEW_LOG));

    SendMenuCommand(icon, ID_MENU_VIEW_LOG);
    EXPECT_FALSE(logWindowShown);
    EXPECT_FALSE(log->IsShown());
    EXPECT_TRUE(PumpUntilViewable(log, false)) << "the log window is still on screen";
    EXPECT_FALSE(ShownMenu(icon)->IsChecked(ID_MENU_VIEW_LOG));
}

TEST_F(TrayTest, LogWindowsOwnCloseBoxHidesItButKeepsTheCheckMark) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    MyTaskBarIcon* icon = window->taskBarIcon;
    wxFrame* log = window->logWindow->GetFrame();

    SendMenuCommand(icon, ID_MENU_VIEW_LOG);
    ASSERT_TRUE(PumpUntilViewable(log, true));
    // Closing the frame through its own close box leaves logWindowShown untouched, which is why
    // the check mark stays.
    log->Close();
    EXPECT_TRUE(PumpUntilViewable(log, false));
    EXPECT_FALSE(log->IsShown());
    // An unchanged frame pointer shows the frame was hidden, not destroyed and rebuilt.
    EXPECT_EQ(window->logWindow->GetFrame(), log) << "closing only hides the log window";
    EXPECT_TRUE(ShownMenu(icon)->IsChecked(ID_MENU_VIEW_LOG));

    // The next View Log clears the mark (the window stays hidden), the one
    // after shows the window again.
    SendMenuCommand(icon, ID_MENU_VIEW_LOG);
    EXPECT_FALSE(log->IsShown());
    EXPECT_FALSE(ShownMenu(icon)->IsChecked(ID_MENU_VIEW_LOG));
    SendMenuCommand(icon, ID_MENU_VIEW_LOG);
    EXPECT_TRUE(log->IsShown());
    EXPECT_TRUE(PumpUntilViewable(log, true));
}

TEST_F(TrayTest, AboutShowsTheAboutBoxModallyAndDestroysIt) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    // Counted first so the final PumpUntil can tell that the about box was destroyed, not merely
    // hidden.
    const size_t windowsBefore = wxTopLevelWindows.size();
    // Created before the command so that it catches the about box's ShowModal.
    ModalRecorder modal;
    SendMenuCommand(window->taskBarIcon, ID_MENU_ABOUT);
    ASSERT_EQ(modal.seen.size(), 1u);
    EXPECT_TRUE(*modal.seen[0].type == typeid(aboutDialog));
    EXPECT_EQ(modal.seen[0].id, ID_ABOUT_BOX);
    EXPECT_EQ(modal.seen[0].title, "About Tavrel IPSec Tool");
    // Masking keeps only the expected bits, so any extra flags added by the toolkit do not fail
    // the check while every bit of kAboutBoxStyle must be present.
    EXPECT_EQ(modal.seen[0].style & kAboutBoxStyle, kAboutBoxStyle);
    EXPECT_TRUE(PumpUntil([&] { return wxTopLevelWindows.size() == windowsBefore; }));
}

TEST_F(TrayTest, ExitEndsTheProgramThroughTheCloseHandler) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    EXPECT_TRUE(window->taskBarIcon->IsIconInstalled());
    // Cleared so the search below sees only calls made by Exit and the shutdown that follows.
    RecordedOperations().clear();
    SendMenuCommand(window->taskBarIcon, ID_MENU_EXIT);
    // The end only shows up while events are being processed, so the test pumps until ProgramEnded
    // instead of checking at once.
    EXPECT_TRUE(PumpUntil(ProgramEnded));
    const auto& calls = RecordedOperations();
    // Finding OnCloseWindow proves Exit went through the close handler rather than ending the
    // program another way.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "OnCloseWindow"), calls.end());
    EXPECT_TRUE(boxes.empty());
}

// startLanguage goes into the settings file before start-up, item is the language command sent,
// and written is the langid expected in the file afterwards.
struct SwitchCase {
    const char* name;
    int startLanguage;
    int item;
    int written;
};

class LanguageSwitchTest : public TrayTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(LanguageSwitchTest, WritesLangidBeforeTheMessageAndEndsTheProgram) {
    const SwitchCase& c = GetParam();
    ASSERT_NE(Start(c.startLanguage), nullptr);
    // Taken before the command, in the running language, because the message appears in the
    // language the program started with.
    const wxString expectedMessage = wxGetTranslation("You need to restart Tavrel IPSec Tool");

    std::string fileWhileBoxOpen;
    // The answerer runs while the box would be open, so reading the file here captures what was on
    // disk at that moment.
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        boxes.push_back(request);
        fileWhileBoxOpen = ReadSettingsFile();
        return wxOK;
    });
    SendMenuCommand(window->taskBarIcon,
                    c.item);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, expectedMessage);
    // wxASCII_STR turns the library's default caption into a wxString, so the check requires the
    // handler to pass the default caption.
    EXPECT_EQ(boxes[0].caption, wxASCII_STR(wxMessageBoxCaptionStr));
    EXPECT_EQ(boxes[0].style, wxOK | wxCENTRE);
    // No parent: the box is not tied to the main window.
    EXPECT_EQ(boxes[0].parent, nullptr);
    // On disk before the user saw the message, so a kill right after the
    // box still leaves the choice stored.
    EXPECT_EQ(fileWhileBoxOpen, "langid=" + std::to_string(c.written) + "\n");

    EXPECT_TRUE(PumpUntil(ProgramEnded));
    // The running program keeps its language; the next start uses the new one.
    EXPECT_EQ(currentLanguageId, c.startLanguage);
    // For example, english_to_spanish keeps currentLanguageId at English while the file already
    // holds the Spanish id; the _again cases show that choosing the current language still
    // rewrites the file and ends the program.
    EXPECT_EQ(ReadLanguageId(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Items, LanguageSwitchTest,
    ::testing::Values(SwitchCase{"english_to_spanish", kLanguageIdEnglish, ID_MENU_SPANISH, kLanguageIdSpanish},
                      SwitchCase{"spanish_to_english", kLanguageIdSpanish, ID_MENU_ENGLISH, kLanguageIdEnglish},
                      SwitchCase{"english_again", kLanguageIdEnglish, ID_MENU_ENGLISH, kLanguageIdEnglish},
                      SwitchCase{"spanish_again", kLanguageIdSpanish, ID_MENU_SPANISH, kLanguageIdSpanish}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// Unlike Start, this writes no settings file first, so the language command is the step that
// creates it.
TEST_F(TrayTest, ASettingsFileMadeByTheProgramIsItsOwnersAlone) {
    // No settings file yet: the language item creates it. It will also hold
    // the protected pre-shared keys.
    window = StartProgram();
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(std::filesystem::exists(SettingsFilePath()));
    SendMenuCommand(window->taskBarIcon, ID_MENU_SPANISH);
    ASSERT_TRUE(std::filesystem::exists(SettingsFilePath()));
    // Masking with perms::all keeps only the permission bits, which must be owner read and write
    // with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(SettingsFilePath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(PumpUntil(ProgramEnded));
}

TEST_F(TrayTest, MenuItemsDoNothingBeforeTheMainWindowIsPublished) {
    // As while the start-up checks still hold the constructor.
    MyTaskBarIcon icon;
    ModalRecorder modal;
    for (int id : {ID_MENU_RESTORE, ID_MENU_VIEW_LOG, ID_MENU_EXIT, ID_MENU_SPANISH, ID_MENU_ENGLISH})
        SendMenuCommand(&icon, id);
    wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);
    icon.ProcessEvent(doubleClick);

    EXPECT_FALSE(logWindowShown);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(modal.seen.empty());
    EXPECT_TRUE(ReadSettingsFile().empty()) << "nothing may be written";
}

// Pops the menu up as a right click on the icon does, saves a screenshot
// and closes it again from a timer (the popup runs its own event loop).
class MenuCloser : public wxTimer {
public:
    // Holds the menu and the path by pointer; the test stops the timer before either leaves scope.
    MenuCloser(wxMenu* shown, std::string* path) : menu(shown), screenshot(path) {}
    void Notify() override {
        // The timer repeats, so only the first tick takes the screenshot and later ticks just try
        // the popdown again.
        if (screenshot->empty()) *screenshot = SaveScreenshot(nullptr, "tray_menu");
        using Popdown = void (*)(void*);
        // Looks up GTK's popdown function at run time instead of linking GTK directly; when the
        // symbol is not found, nothing is called.
        auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
        // Under wxGTK, m_menu is the toolkit's menu widget; popping it down ends PopupMenu's own
        // loop.
        if (popdown) popdown(menu->m_menu);
    }

private:
    wxMenu* menu;
    std::string* screenshot;
};

TEST_F(TrayTest, ScreenshotOfTheTrayMenu) {
    ASSERT_NE(Start(kLanguageIdEnglish), nullptr);
    // Without a notification area there is nothing to anchor the popup to.
    if (!wxTaskBarIcon::IsAvailable()) GTEST_SKIP() << "no notification area on this display";
    // Near the icon, where a right click would open the menu.
    wxUIActionSimulator().MouseMove(wxGetDisplaySize().x - 120, 20);
    Pump(10);

    std::unique_ptr<wxMenu> menu(window->taskBarIcon->CreatePopupMenu());
    std::string path;
    MenuCloser closer(menu.get(), &path);
    // Waiting 700 ms gives the popup time to draw before the first tick.
    closer.Start(700);
    // Blocks in the popup's own loop until the timer pops the menu down.
    window->taskBarIcon->PopupMenu(menu.get());
    // Stopped at once so that no later tick can reach the menu or path after they are gone.
    closer.Stop();
    EXPECT_FALSE(path.empty());
}

}  // namespace
}  // namespace apptest
