// Test main for tests that run inside wxWidgets. Listing the tests does not
// start the toolkit, so test discovery needs no display; a run starts wx on the
// display named in DISPLAY. wx's asserts become test failures, and what wx
// logs goes to stderr and is kept for the tests to inspect.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "resources/wx_test_log.h"
#include "support/temp_machine_root.h"

namespace {

std::vector<std::string> g_problems;

class RecordingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        std::fprintf(stderr, "wx log (%lu): %s\n", static_cast<unsigned long>(level),
                     msg.utf8_str().data());
        if (level <= wxLOG_Warning) g_problems.push_back(msg.utf8_string());
    }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " in " << func.utf8_string() << " at "
                  << file.utf8_string() << ":" << line << ": " << msg.utf8_string();
}

// HOME in a fresh folder for the whole run, removed afterwards.
class TempHome {
public:
    TempHome() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-home.XXXXXX";
        if (char* made = mkdtemp(pattern.data())) {
            path_ = made;
            setenv("HOME", path_.c_str(), 1);
        }
    }
    ~TempHome() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

private:
    std::string path_;
};

}  // namespace

std::vector<std::string> tavrel::testing::TakeWxProblems() {
    std::vector<std::string> taken;
    taken.swap(g_problems);
    return taken;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    TempHome home;
    tavrel::testing::temp_machine_root machine_root;
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start wxWidgets: is DISPLAY set to a running X server?\n");
        return 1;
    }
    wxTheApp->SetAppName("tavrel-resources-test");
    delete wxLog::SetActiveTarget(new RecordingLog);
    wxSetAssertHandler(FailOnAssert);

    int result = RUN_ALL_TESTS();

    delete wxLog::SetActiveTarget(nullptr);
    wxEntryCleanup();
    return result;
}
