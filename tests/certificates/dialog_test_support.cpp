/*
 * Builds the support for the certificate dialogs' tests. A global test environment pins GLib's
 * home and XDG folders to one temporary folder before the first test, and a wxLog target keeps
 * every entry it is given. Store helpers list, seed and probe the machine stores, and a one-shot
 * timer ends modal loops a test left running. Event helpers send the commands a user's clicks
 * would. DialogTest::SetUp installs a message box answerer that records each request and pops the
 * queued answers, then makes the log recorder and the guard; TearDown drops them in the reverse
 * order before the shell's own teardown.
 */
#include "dialog_test_support.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include <wx/app.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "certificates/pfx_import.h"
#include "certificates/store_handle.h"
#include "platform/cert_store.h"

namespace certtest {

namespace fs = std::filesystem;
using namespace tavrel::platform;
using namespace tavrel::certificates;

namespace {

// GLib reads the home and XDG folders once, the first time something asks,
// and GTK's file chooser writes there (bookmarks folder, recently used
// files) even after the test that set HOME has removed its folder. They are
// pinned to one folder that lives as long as the test program.
class PinnedUserFolders : public ::testing::Environment {
public:
    // TMPDIR is used only when set and not empty; otherwise the folder goes under /tmp.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-glib-home.XXXXXX";
        // When no folder can be made, `folder` stays empty, so TearDown removes nothing and GLib
        // keeps reading the real environment.
        if (!mkdtemp(pattern.data())) return;
        folder = pattern;
        // The variables as they were, put back afterwards.
        std::vector<std::pair<const char*, std::optional<std::string>>> saved;
        // HOME becomes the folder itself, and each XDG variable a subfolder named after it, for
        // example <folder>/XDG_CONFIG_HOME.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            const std::string path = std::string(name) == "HOME" ? folder : folder + "/" + name;
            setenv(name, path.c_str(), 1);
        }
        using FolderQuery = const char* (*)();
        // The GLib queries are looked up at run time, and a query that is not loaded is skipped.
        // Calling each one now makes GLib read and keep the pinned values.
        for (const char* query : {"g_get_home_dir", "g_get_user_config_dir", "g_get_user_data_dir",
                                  "g_get_user_cache_dir"}) {
            if (auto ask = reinterpret_cast<FolderQuery>(dlsym(RTLD_DEFAULT, query))) ask();
        }
        // The environment is put back only after GLib has cached the folders, so the rest of the
        // program sees the variables as they were while GLib keeps the pinned ones.
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing at program end.
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

private:
    std::string folder;
};

// Registering at static initialisation makes the environment's SetUp run before any test; gtest
// takes ownership of the object.
const auto* const pinnedUserFolders = ::testing::AddGlobalTestEnvironment(new PinnedUserFolders);

}  // namespace

LogRecorder::LogRecorder() {
    // The target replaced here is kept and restored by the destructor, so recorders must go in the
    // reverse order they were made.
    previous = wxLog::SetActiveTarget(this);
}

LogRecorder::~LogRecorder() {
    wxLog::SetActiveTarget(previous);
}

std::vector<wxString> LogRecorder::Errors() const {
    std::vector<wxString> errors;
    for (const Entry& entry : entries)
        if (entry.level == wxLOG_Error) errors.push_back(entry.text);
    return errors;
}

// Every level is kept; Errors() filters for wxLOG_Error when asked.
void LogRecorder::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) {
    entries.push_back({level, message});
}

std::vector<std::string> StoreContents(const char* storeName) {
    std::vector<std::string> names;
    // A store that cannot be opened yields an empty list rather than a failure.
    const store_handle store(open_machine_store(storeName));
    if (!store) return names;
    PCCERT_CONTEXT certificate = nullptr;
    // Each call is given the previous context to continue the enumeration, and it returns null
    // after the last certificate.
    while ((certificate = CertEnumCertificatesInStore(store.get(), certificate)) != nullptr) {
        char name[128];
        // Names longer than the 128-byte buffer come back cut.
        CertGetNameString(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        names.push_back(name);
    }
    return names;
}

namespace {

class AlwaysReplace : public replace_question {
public:
    bool replace_existing(const std::string&, certificate_target) override { return true; }
};

}  // namespace

// The ASSERT ends only this function, so a failing seed still lets the calling test run on, with
// that failure recorded.
void SeedStores(const std::string& pfxFile) {
    AlwaysReplace question;
    const pfx_import_outcome outcome = import_pfx_file(pfxFile, secret_text(kPassword), false, question);
    ASSERT_EQ(outcome.result, 1) << pfxFile;
}

bool PersonalKeyExportable() {
    const store_handle personal(open_machine_store(kPersonalStoreName));
    // Only the first certificate in the personal store is probed; an empty store gives false.
    PCCERT_CONTEXT user = CertEnumCertificatesInStore(personal.get(), nullptr);
    if (!user) return false;
    secret_text key;
    const bool exported = cert_export_private_key(user, &key) == ERROR_SUCCESS;
    CertFreeCertificateContext(user);
    return exported;
}

struct ModalGuard::Timer : public wxTimer {
    void Notify() override {
        // FindModalDialog returns the innermost loop, so nested loops end from the inside out.
        // Each one returns kAbandoned from its ShowModal, and the loop repeats until none is left.
        while (wxDialog* dialog = FindModalDialog([](wxDialog*) { return true; })) {
            ADD_FAILURE() << "the modal loop of \"" << dialog->GetTitle().utf8_string()
                          << "\" was left running";
            dialog->EndModal(kAbandoned);
        }
    }
};

ModalGuard::ModalGuard() : timer(std::make_unique<Timer>()) {
    // Twenty seconds, once: long enough for any normal driver, after which the guard fails the
    // test instead of letting it hang.
    timer->StartOnce(20000);
}

ModalGuard::~ModalGuard() {
    timer->Stop();
}

wxDialog* FindModalDialog(const std::function<bool(wxDialog*)>& wanted) {
    // Top-level windows are listed in the order they were made: the last
    // match is the innermost loop.
    wxDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        // The last match wins because later windows come later in the list.
        if (dialog && dialog->IsModal() && wanted(dialog)) found = dialog;
    }
    return found;
}

namespace {

void Send(wxWindow* control, wxCommandEvent& event) {
    // A missing control fails the test and returns from here only; the event's id names the
    // control in the message.
    ASSERT_NE(control, nullptr) << "no control with id " << event.GetId();
    event.SetEventObject(control);
    control->ProcessWindowEvent(event);
}

}  // namespace

void ClickButton(wxWindow* dialog, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    Send(dialog->FindWindow(id), click);
}

void ChooseRadio(wxWindow* dialog, int id) {
    auto* radio = dynamic_cast<wxRadioButton*>(dialog->FindWindow(id));
    ASSERT_NE(radio, nullptr) << "no radio button with id " << id;
    // SetValue alone sends no event, so the radio event is built and sent explicitly with its int
    // set to 1, as a real click would.
    radio->SetValue(true);
    wxCommandEvent chosen(wxEVT_RADIOBUTTON, id);
    chosen.SetInt(1);
    Send(radio, chosen);
}

void SelectRow(wxWindow* dialog, int listId, int row) {
    auto* list = dynamic_cast<wxListBox*>(dialog->FindWindow(listId));
    ASSERT_NE(list, nullptr);
    ASSERT_LT(row, static_cast<int>(list->GetCount()));
    // SetSelection sends no selection event; only the list's state changes.
    list->SetSelection(row);
}

void DoubleClickRow(wxWindow* dialog, int listId, int row) {
    SelectRow(dialog, listId, row);
    wxCommandEvent activated(wxEVT_LISTBOX_DCLICK, listId);
    // The activated row goes in the event's int, after the row has been selected so handlers that
    // read the selection see it.
    activated.SetInt(row);
    Send(dialog->FindWindow(listId), activated);
}

std::string SaveScreenshot(wxWindow* window, const std::string& name) {
    const char* output = std::getenv("TAVREL_TEST_OUTPUT");
    // TAVREL_TEST_OUTPUT wins when set and not empty; otherwise the build's default folder is
    // used.
    const std::string folder = output && *output ? std::string(output) + "/certificates"
                                                 : std::string(TAVREL_CERTIFICATES_TEST_OUTPUT_DEFAULT);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::string path = folder + "/" + name + ".png";

    // The pointer in a corner, away from the window: no tool tip shows.
    wxUIActionSimulator().MouseMove(0, wxGetDisplaySize().y - 1);
    // The window is raised and events pumped so it is drawn on top before the screen is grabbed.
    window->Raise();
    apptest::Pump(20);
    const wxRect area = window->GetScreenRect();
    std::ostringstream command;
    // ImageMagick's import grabs the whole screen and crops it to the window, for example a
    // 400x300 window at (10, 20) gives "-crop 400x300+10+20"; any failure returns an empty path.
    command << "import -window root -crop " << area.width << "x" << area.height << "+" << area.x
            << "+" << area.y << " +repage '" << path << "' 2>/dev/null";
    if (std::system(command.str().c_str()) != 0) return std::string();
    std::printf("screenshot: %s\n", path.c_str());
    return path;
}

void PrintTo(const Box& box, std::ostream* out) {
    *out << "{\"" << box.message << "\", \"" << box.caption
         << "\", style 0x" << std::hex << box.style << std::dec << "}";
}

void DialogTest::SetUp() {
    ShellTest::SetUp();
    // Asking for the material here makes the openssl runs happen before the answerer, the log
    // recorder or the guard's timer are in place.
    files();
    SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
        boxes.push_back(request);
        if (onBox) onBox(request);
        // With the queue empty every box gets wxOK; each recorded request is kept in `boxes`
        // whatever the answer.
        if (answers.empty()) return static_cast<int>(wxOK);
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    });
    log = std::make_unique<LogRecorder>();
    guard = std::make_unique<ModalGuard>();
}

void DialogTest::TearDown() {
    // The guard's timer stops first, so it cannot fire while the log target is being switched
    // back.
    guard.reset();
    // The main window's log window must be the active target again before
    // the window goes.
    log.reset();
    ShellTest::TearDown();
}

mainDialog* DialogTest::StartProgramWithLog() {
    // Start-up replaces (and deletes) whatever log target is active.
    log.reset();
    mainDialog* window = StartProgram();
    log = std::make_unique<LogRecorder>();
    return window;
}

std::vector<Box> DialogTest::Boxes() const {
    std::vector<Box> shown;
    for (const MessageBoxRequest& request : boxes)
        shown.push_back({request.message.utf8_string(), request.caption.utf8_string(), request.style});
    return shown;
}

}  // namespace certtest
