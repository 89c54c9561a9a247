// Helpers of the certificate dialogs' tests: stores seeded from PKCS #12
// files, message boxes answered one by one, error log lines recorded, modal
// loops driven from inside, screenshots.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/string.h>

#include "app_test_support.h"
#include "certificate_files.h"

namespace certtest {

using tavrel::certificates::testing::files;
using tavrel::certificates::testing::kPassword;

// Log entries in the order they were written, while the object lives; the
// previous log target comes back afterwards.
class LogRecorder : public wxLog {
public:
    LogRecorder();
    ~LogRecorder() override;

    struct Entry {
        wxLogLevel level;
        wxString text;
    };
    std::vector<Entry> entries;
    std::vector<wxString> Errors() const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxLog* previous = nullptr;
};

// Friendly names of a system store's certificates, in the store's order.
std::vector<std::string> StoreContents(const char* storeName);

// Imports a file with the core import, replacing what is there.
void SeedStores(const std::string& pfxFile);

// Whether the key of the first certificate in "MY" can be exported.
bool PersonalKeyExportable();

// Result a modal loop ends with when a test left it running.
inline constexpr int kAbandoned = -99;

// Ends every modal loop still running after a generous bound, so that a
// broken driver fails its test instead of hanging it.
class ModalGuard {
public:
    ModalGuard();
    ~ModalGuard();

private:
    struct Timer;
    std::unique_ptr<Timer> timer;
};

// The innermost running modal dialog of type Dialog, or null.
wxDialog* FindModalDialog(const std::function<bool(wxDialog*)>& wanted);
template <typename Dialog>
Dialog* FindModal() {
    return static_cast<Dialog*>(
        FindModalDialog([](wxDialog* dialog) { return dynamic_cast<Dialog*>(dialog) != nullptr; }));
}

// Runs `drive` with the dialog of type Dialog once its modal loop runs: call
// this, then do what shows the dialog modally. Fails the test when no such
// dialog is running by then.
template <typename Dialog>
void DriveNextModal(std::function<void(Dialog&)> drive) {
    wxTheApp->CallAfter([drive] {
        Dialog* dialog = FindModal<Dialog>();
        if (!dialog) {
            ADD_FAILURE() << "no modal dialog of the expected kind is running";
            return;
        }
        drive(*dialog);
    });
}

// Events as the user's actions would send them.
void ClickButton(wxWindow* dialog, int id);
void ChooseRadio(wxWindow* dialog, int id);
void DoubleClickRow(wxWindow* dialog, int listId, int row);
void SelectRow(wxWindow* dialog, int listId, int row);

// Saves the screen area of a shown window as
// $TAVREL_TEST_OUTPUT/certificates/<name>.png (else <build>/test-output/certificates).
std::string SaveScreenshot(wxWindow* window, const std::string& name);

// What a message box was asked to show; texts in UTF-8.
struct Box {
    std::string message;
    std::string caption;
    long style;
    bool operator==(const Box&) const = default;
};
void PrintTo(const Box& box, std::ostream* out);

// Every test: a scratch home and machine root, English, message boxes
// answered from `answers` (wxOK when it runs out) and recorded, the error
// log recorded. `onBox` runs before a box is answered.
class DialogTest : public apptest::ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program with its main window; the log recorder is put
    // back in front of the window's log.
    mainDialog* StartProgramWithLog();

    std::vector<Box> Boxes() const;

    std::deque<int> answers;
    std::function<void(const MessageBoxRequest&)> onBox;
    std::unique_ptr<LogRecorder> log;
    std::unique_ptr<ModalGuard> guard;
};

}  // namespace certtest
