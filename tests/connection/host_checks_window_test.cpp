// The host checks as the window shows them, for emulated Windows hosts and
// the Linux host: the boxes with their captions and icons, the hotfix
// installer of the host's language run on Yes, the identification in the
// log, and the end of the program on an unsupported version.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/main_dialog.h"
#include "app/tunnel_tool_app.h"
#include "connection/host_os.h"
#include "platform/process_spawn.h"
#include "platform/registry.h"
#include "window_test_support.h"

namespace conntest {
namespace {

namespace fs = std::filesystem;
using namespace tavrel::connection;

constexpr const char* kNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* k9xKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// One expected message box; childOfWindow true means the box must name the window start-up made as
// its parent, false means it must have no parent.
struct Box {
    const char* message;
    const char* caption;
    long style;
    bool childOfWindow;
};

// One emulated host and what the window must do with it. Null registry fields are not written, so
// LinuxHostShowsNothing leaves the host as it is; language defaults to "0409", so every case
// writes it.
struct HostCase {
    const char* name;
    const char* ntVersion = nullptr;
    const char* csd = nullptr;
    const char* productType = nullptr;
    const char* versionNumber = nullptr;
    const char* language = "0409";
    // Copied to boxAnswer in SetUp; with the default wxNO an offered hotfix runs nothing, as
    // XpSp1NoRunsNothing expects.
    int answer = wxNO;
    // Expected.
    std::vector<Box> boxes = {};
    // Installer path, relative to the program folder, that must have run, or null when no script
    // may run.
    const char* installerRun = nullptr;
    // False when start-up must end the program, as for Windows 98.
    bool windowStays = true;
    // Text that must appear in the start-up log, or null to skip that check; trailing newlines are
    // dropped before the search.
    const char* logged = nullptr;
};

// Lets googletest print a failing parameter by its name rather than by its bytes.
void PrintTo(const HostCase& c, std::ostream* out) {
    *out << c.name;
}

// The hotfix question: Yes/No with a warning icon, and the only expected box parented to the main
// window.
const Box kHotfixOffer{kHotfixQuestion, kCheckingPrerequisitesCaption, wxYES_NO | wxICON_WARNING, true};
// Expected for hosts reported as not tested; the Windows 98 case expects it after the
// not-supported box.
const Box kNotTested{kNotTestedMessage, "Message", wxOK | wxCENTRE, false};

const HostCase kHosts[] = {
    {.name = "XpSp1EnglishYesRunsTheEnglishInstaller", .ntVersion = "5.1", .csd = "Service Pack 1",
     .productType = "WinNT", .answer = wxYES, .boxes = {kHotfixOffer},
     .installerRun = "extras/winxp_sp1/WindowsXP-KB818043-x86-ENU.exe",
     .logged = "\tSistema Operativo Windows XP Professional Edition "},
    {.name = "XpSp1NoRunsNothing", .ntVersion = "5.1", .csd = "Service Pack 1", .productType = "WinNT",
     .answer = wxNO, .boxes = {kHotfixOffer}},
    {.name = "W2kSp4SpanishYesRunsTheSpanishInstaller", .ntVersion = "5.0", .csd = "Service Pack 4",
     .productType = "WinNT", .language = "0c0a", .answer = wxYES, .boxes = {kHotfixOffer},
     .installerRun = "extras/win2k_sp4/Q818043_W2K_SP5_x86_ES.EXE"},
    {.name = "W2kSp3AsksForServicePack4", .ntVersion = "5.0", .csd = "Service Pack 3", .productType = "WinNT",
     .boxes = {{kWindows2000ServicePack4Message, "Message", wxOK | wxCENTRE, false}}},
    {.name = "XpSp0AsksForServicePack2", .ntVersion = "5.1", .productType = "WinNT",
     .boxes = {{kWindowsXpServicePack2Message, kCheckingPrerequisitesCaption, wxOK | wxCENTRE | wxICON_WARNING,
                false}}},
    {.name = "XpSp2ShowsNothing", .ntVersion = "5.1", .csd = "Service Pack 2", .productType = "WinNT"},
    {.name = "W2kServerIsNotTested", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "ServerNT",
     .boxes = {kNotTested}},
    {.name = "Windows98IsNotSupportedAndEndsTheProgram", .versionNumber = "4.10.1998",
     .boxes = {{kNotSupportedMessage, "Message", wxOK | wxCENTRE, false}, kNotTested}, .windowStays = false},
    {.name = "UnreadableVersionIsLogged", .ntVersion = "5.x", .productType = "WinNT",
     .logged = "Can't guess the OS Type and Version...\n"},
    {.name = "LinuxHostShowsNothing", .logged = "\tTavrel VPN Tool V 1.0.0\n\n"},
};

// Each case starts the program against the registry values SetUp writes.
class HostChecksWindowTest : public WindowTest, public testing::WithParamInterface<HostCase> {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        const HostCase& c = GetParam();
        // Only the fields the case sets are written; a failed write stops the case before the
        // program starts.
        if (c.ntVersion) {
            ASSERT_TRUE(SetRegistryText(kNtKey, "CurrentVersion", c.ntVersion));
        }
        if (c.csd) {
            ASSERT_TRUE(SetRegistryText(kNtKey, "CSDVersion", c.csd));
        }
        if (c.productType) {
            ASSERT_TRUE(SetRegistryText(kProductOptionsKey, "ProductType", c.productType));
        }
        if (c.versionNumber) {
            ASSERT_TRUE(SetRegistryText(k9xKey, "VersionNumber", c.versionNumber));
        }
        if (c.language) {
            ASSERT_TRUE(SetRegistryText(kLanguageKey, "Default", c.language));
        }
        // Set before the test body calls OnInit, so the answer is in place when start-up shows the
        // box.
        boxAnswer = c.answer;
        // Stand-in installers in the "extras" folder beside the program.
        // Each records that it ran; they go again after the test.
        const std::string home = std::getenv("HOME");
        // All five scripts are made for every case, so picking the wrong language still runs a
        // script and shows up as the wrong path rather than as nothing.
        for (const char* installer : {"extras/winxp_sp1/WindowsXP-KB818043-x86-ENU.exe",
                                      "extras/win2k_sp4/WindowsXP-KB818043-x86-ESN.exe",
                                      "extras/win2k_sp4/WindowsXP-KB818043-x86-ENU.exe",
                                      "extras/win2k_sp4/Q818043_W2K_SP5_x86_EN.EXE",
                                      "extras/win2k_sp4/Q818043_W2K_SP5_x86_ES.EXE"}) {
            const fs::path file = fs::path(tavrel::platform::program_folder()) / installer;
            // Refuses to overwrite an existing installer, which TearDown would otherwise delete.
            ASSERT_FALSE(fs::exists(file)) << file << " exists already";
            MakeFolders(file.parent_path());
            // The script writes its own path ($0) with no newline, so the record equals the full
            // path string the test compares.
            std::ofstream(file) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$HOME/installer-ran\"\n";
            // Without the execute bit the script could not be run as a program.
            chmod(file.c_str(), 0755);
            // Recorded so TearDown removes exactly the files made here.
            made.push_back(file);
        }
        // The file the scripts write to; InstallerThatRan reads it back.
        ranRecord = home + "/installer-ran";
    }

    // Files go first, then folders newest first, so each folder is empty when removed; the
    // error_code overloads keep a failed removal from throwing.
    void TearDown() override {
        std::error_code ignored;
        for (const fs::path& file : made) fs::remove(file, ignored);
        for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder) fs::remove(*folder, ignored);
        WindowTest::TearDown();
    }

    // Creates missing parents first by recursion and records only the folders it created, in
    // creation order; it stops at an empty path or an existing folder. With only the program
    // folder present, extras is recorded before extras/winxp_sp1.
    void MakeFolders(const fs::path& folder) {
        if (folder.empty() || fs::exists(folder)) return;
        MakeFolders(folder.parent_path());
        fs::create_directory(folder);
        madeFolders.push_back(folder);
    }

    // Returns the whole record; when the file is missing the read yields an empty string, which is
    // what the no-installer cases expect.
    std::string InstallerThatRan() const {
        std::ifstream in(ranRecord);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<fs::path> made;
    std::vector<fs::path> madeFolders;
    std::string ranRecord;
};

TEST_P(HostChecksWindowTest, ShowsTheBoxesOfItsHostAndRunsItsInstaller) {
    const HostCase& c = GetParam();
    // The window as start-up made it (an unsupported host's goes at the
    // next idle cycle).
    ASSERT_TRUE(apptest::App().OnInit());
    // Read right after OnInit, so the log and the box parents are checked against the window
    // start-up made.
    mainDialog* started = theMainWindow;
    ASSERT_NE(started, nullptr);
    const wxString log = LogText(started);

    // The sizes are compared first so the loop can index both lists.
    const std::vector<MessageBoxRequest> shown = TakeBoxes();
    ASSERT_EQ(shown.size(), c.boxes.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        // Names the index of the box whose fields differ.
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].message, wxString(c.boxes[i].message));
        EXPECT_EQ(shown[i].caption, wxString(c.boxes[i].caption));
        EXPECT_EQ(shown[i].style, c.boxes[i].style);
        EXPECT_EQ(shown[i].parent, c.boxes[i].childOfWindow ? static_cast<wxWindow*>(started) : nullptr);
    }
    if (c.installerRun) {
        EXPECT_EQ(InstallerThatRan(), (fs::path(tavrel::platform::program_folder()) / c.installerRun).string());
    } else {
        EXPECT_EQ(InstallerThatRan(), "");
    }
    if (c.logged) {
        // "Can't guess the OS Type and Version...\n" becomes the same text without its newline,
        // which may then appear anywhere in the log.
        wxString entry = wxString::FromUTF8(c.logged);
        while (entry.EndsWith("\n")) entry.RemoveLast();
        EXPECT_NE(log.Find(entry), wxNOT_FOUND) << log;
    }
    // One pump shows the window outlives an idle cycle; for an unsupported host, pumping must end
    // the program.
    if (c.windowStays) {
        apptest::Pump();
        EXPECT_EQ(apptest::ProgramEnded(), false);
    } else {
        EXPECT_TRUE(apptest::PumpUntil(apptest::ProgramEnded));
    }
}

// The lambda makes each case's name the name of its test.
INSTANTIATE_TEST_SUITE_P(Hosts, HostChecksWindowTest, testing::ValuesIn(kHosts),
                         [](const testing::TestParamInfo<HostCase>& info) { return info.param.name; });

}  // namespace
}  // namespace conntest
