// The log window: entries written literally, error entries, entries from
// other threads appended on the GUI thread in order, hidden entries kept.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>

#include "app/main_dialog.h"
#include "app_test_support.h"

namespace apptest {
namespace {

class LogWindowTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        window = StartProgram();
        ASSERT_NE(window, nullptr);
        ASSERT_NE(window->logWindow, nullptr);
    }

    // The log window's text, one element per line.
    wxArrayString LogLines() const {
        wxTextCtrl* text = nullptr;
        for (wxWindow* child : window->logWindow->GetFrame()->GetChildren()) {
            if ((text = dynamic_cast<wxTextCtrl*>(child))) break;
        }
        return text ? wxSplit(text->GetValue(), '\n', '\0') : wxArrayString();
    }

    // Lines that end with `text` (entries carry a time stamp in front).
    int CountEndingWith(const wxString& text) const {
        int count = 0;
        for (const wxString& line : LogLines()) count += line.EndsWith(text) ? 1 : 0;
        return count;
    }

    mainDialog* window = nullptr;
};

TEST_F(LogWindowTest, WritesTextLiterallyAtMessageAndErrorLevel) {
    // Profile names and host names may hold "%"; nothing is taken as a format.
    window->LogLine("profile 100%s %d %n done\n");
    window->LogErrorLine("gateway %x%% lost");
    const wxArrayString lines = LogLines();
    EXPECT_EQ(CountEndingWith("profile 100%s %d %n done"), 1);
    EXPECT_EQ(CountEndingWith("Error: gateway %x%% lost"), 1);
    // The trailing newline of a text leaves an empty line after it.
    bool emptyAfter = false;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].EndsWith("done")) emptyAfter = lines[i + 1].empty();
    EXPECT_TRUE(emptyAfter);
}

TEST_F(LogWindowTest, EntriesFromOtherThreadsArriveInOrderOnTheGuiThread) {
    constexpr int kLines = 150;
    window->LogLine("before the threads");
    std::vector<std::thread> writers;
    for (const char* name : {"first", "second"}) {
        writers.emplace_back([this, name] {
            for (int i = 0; i < kLines; ++i)
                window->LogLine(wxString::Format("%s writer line %d", name, i));
        });
    }
    for (std::thread& writer : writers) writer.join();

    ASSERT_TRUE(PumpUntil([&] {
        return CountEndingWith(wxString::Format("first writer line %d", kLines - 1)) == 1 &&
               CountEndingWith(wxString::Format("second writer line %d", kLines - 1)) == 1;
    }));
    for (const char* name : {"first", "second"}) {
        int next = 0;
        for (const wxString& line : LogLines()) {
            const wxString marker = wxString(name) + " writer line ";
            const int at = line.Find(marker);
            if (at == wxNOT_FOUND) continue;
            long number = -1;
            line.Mid(at + marker.length()).ToLong(&number);
            EXPECT_EQ(number, next) << name;
            next = static_cast<int>(number) + 1;
        }
        EXPECT_EQ(next, kLines) << name;
    }
    EXPECT_TRUE(LogLines()[0].EndsWith("before the threads") ||
                CountEndingWith("before the threads") == 1);
}

TEST_F(LogWindowTest, EntriesWrittenWhileHiddenAreThereWhenShown) {
    ASSERT_FALSE(window->logWindow->GetFrame()->IsShown());
    window->LogLine("written while hidden 1");
    window->LogLine("written while hidden 2");
    window->ShowLogWindow();
    EXPECT_TRUE(PumpUntilViewable(window->logWindow->GetFrame(), true));
    EXPECT_EQ(CountEndingWith("written while hidden 1"), 1);
    EXPECT_EQ(CountEndingWith("written while hidden 2"), 1);
    EXPECT_EQ(window->logWindow->GetFrame()->GetTitle(), "Log Window");
}

TEST_F(LogWindowTest, LogGoesBackToStandardErrorWhenTheWindowIsGone) {
    ASSERT_TRUE(CloseProgram());
    // No dangling log target: logging after the window went away is safe.
    EXPECT_NE(wxLog::GetActiveTarget(), nullptr);
    wxLogMessage("after the main window");
}

}  // namespace
}  // namespace apptest
