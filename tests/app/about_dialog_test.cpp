// The about box: the version line in every language, the library line in
// the interface language naming the library actually used, the layout, OK.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>
#include <wx/version.h>

#include "app/about_dialog.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"
#include "app_test_support.h"

namespace apptest {
namespace {

// Parameterized on the language id; each instance builds and checks its own dialog.
class AboutBoxTest : public ShellTest, public ::testing::WithParamInterface<int> {
protected:
    // The title goes through _(), so it follows whatever translation is set up before Create is
    // called.
    aboutDialog* Create() {
        return new aboutDialog(nullptr, ID_ABOUT_BOX, _("About Tavrel IPSec Tool"), wxDefaultPosition,
                               wxSize(400, 300), kAboutBoxStyle);
    }
};

TEST_P(AboutBoxTest, ShowsVersionLibraryAndLogo) {
    const int language = GetParam();
    // Both are set before Create so that the dialog is built in the language under test.
    App().SetUpTranslation(language);
    currentLanguageId = language;
    aboutDialog* about = Create();

    auto* panel = dynamic_cast<wxPanel*>(about->FindWindow(ID_ABOUT_PANEL));
    ASSERT_NE(panel, nullptr);
    wxStaticText* text = nullptr;
    // Takes the first static text among the panel's children.
    for (wxWindow* child : panel->GetChildren())
        if ((text = dynamic_cast<wxStaticText*>(child))) break;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetId(), wxID_STATIC);

    // An escape character of '\0' turns escaping off, so backslashes in the label stay as written.
    const wxArrayString lines = wxSplit(text->GetLabel(), '\n', '\0');
    // The expected layout is the version, a blank line, two non-empty lines, a blank line and the
    // library line.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Tavrel IPSec Tool Version 1.0.0 Build 297");
    EXPECT_TRUE(lines[1].empty());
    EXPECT_FALSE(lines[2].empty());
    EXPECT_FALSE(lines[3].empty());
    EXPECT_TRUE(lines[4].empty());
    // The library line names the library this program was built with.
    EXPECT_EQ(lines[5], wxGetTranslation("Compiled with ") + wxVERSION_STRING);
    EXPECT_TRUE(lines[5].Contains(wxString::Format("%d.%d", wxMAJOR_VERSION, wxMINOR_VERSION)));
    // The Spanish "Compiled with " differs from the English one, so only the English line starts
    // with it.
    EXPECT_EQ(lines[5].StartsWith("Compiled with "), language != kLanguageIdSpanish);

    wxStaticBitmap* logo = nullptr;
    for (wxWindow* child : about->GetChildren())
        if ((logo = dynamic_cast<wxStaticBitmap*>(child))) break;
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->GetId(), wxID_STATIC);
    EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(276, 48));

    auto* ok = dynamic_cast<wxButton*>(about->FindWindow(ID_ABOUT_OK));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetLabel(), wxGetTranslation("OK"));
    EXPECT_TRUE(about->HasExtraStyle(wxWS_EX_BLOCK_EVENTS));
    EXPECT_EQ(about->GetMinSize(), about->GetSize());

    about->Show();
    // Pumping first lets the dialog be drawn before the screenshot.
    Pump(20);
    EXPECT_FALSE(
        SaveScreenshot(about, language == kLanguageIdSpanish ? "about_box_es" : "about_box_en").empty());
    // Destroy of a top-level window is deferred; the Pump lets the toolkit carry it out.
    about->Destroy();
    Pump();
}

INSTANTIATE_TEST_SUITE_P(Languages, AboutBoxTest,
                         ::testing::Values(kLanguageIdEnglish, kLanguageIdSpanish),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names each instance for the test output.
                             return info.param == kLanguageIdSpanish ? "spanish" : "english";
                         });

// Ends a modal loop that is still running after a generous bound, so a
// broken OK button fails the test instead of hanging it.
class ModalGuard : public wxTimer {
public:
    // A one-shot timer of 20 seconds, started when the guard is built.
    explicit ModalGuard(wxDialog* shown) : dialog(shown) { StartOnce(20000); }
    void Notify() override {
        // -1 differs from the 1 the test expects, so a timeout shows up as a failure.
        if (dialog->IsModal()) dialog->EndModal(-1);
    }

private:
    wxDialog* dialog;
};

using AboutBoxModalTest = ShellTest;

TEST_F(AboutBoxModalTest, OkButtonEndsTheModalLoopWithOne) {
    aboutDialog* about = new aboutDialog(nullptr, ID_ABOUT_BOX, "About Tavrel IPSec Tool");
    ModalGuard guard(about);
    // The click is queued before ShowModal and runs once the modal loop starts handling events.
    about->CallAfter([about] {
        wxCommandEvent click(wxEVT_BUTTON, ID_ABOUT_OK);
        click.SetEventObject(about->FindWindow(ID_ABOUT_OK));
        about->FindWindow(ID_ABOUT_OK)->ProcessWindowEvent(click);
    });
    // The OK handler must end the modal loop with 1.
    EXPECT_EQ(about->ShowModal(), 1);
    about->Destroy();
    Pump();
}

}  // namespace
}  // namespace apptest
