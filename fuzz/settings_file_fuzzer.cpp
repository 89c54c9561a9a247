// A damaged per-user settings file, opened the way the program opens it.
// Each input is written as the settings file, read the way start-up reads
// it and the way the main window reads the profiles (with their protected
// pre-shared keys), walked through every group and entry, and then written
// again with one changed key, as the program does when it saves a choice.
// Properties: no memory fault; in a file in UTF-8 (the encoding the program
// writes) no entry read is lost or changed by that write. A file in another
// encoding is read as Latin-1, and is in UTF-8 once written, so its texts
// may read differently afterwards.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/ffile.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include "app/settings_file.h"
#include "connection/profile_store.h"
#include "fuzz_check.h"
#include "platform/secret_protection.h"

namespace {

std::string home_folder;

void remove_home_folder() {
    if (!home_folder.empty()) wxFileName::Rmdir(home_folder, wxPATH_RMDIR_RECURSIVE);
}

// Every entry below the current path, by full path, as text.
void collect_entries(wxConfigBase& settings, std::map<wxString, wxString>* entries) {
    const wxString here = settings.GetPath();
    const wxString prefix = here == "/" ? here : here + "/";
    wxString name;
    long cookie = 0;
    for (bool more = settings.GetFirstEntry(name, cookie); more; more = settings.GetNextEntry(name, cookie)) {
        wxString text;
        long number = 0;
        bool flag = false;
        settings.Read(name, &text);
        settings.Read(name, &number);
        settings.Read(name, &flag);
        (*entries)[prefix + name] = text;
    }
    std::vector<wxString> groups;
    for (bool more = settings.GetFirstGroup(name, cookie); more; more = settings.GetNextGroup(name, cookie)) {
        groups.push_back(name);
    }
    for (const wxString& group : groups) {
        settings.SetPath(group);
        collect_entries(settings, entries);
        settings.SetPath(here);
    }
}

// As the main window fills its profile list and loads a chosen profile.
void read_profiles() {
    std::unique_ptr<wxFileConfig> store = OpenProfileStore();
    for (const wxString& name : ListProfileNames(*store)) {
        FUZZ_CHECK(IsUsableProfileName(name));
        wxString keyProblem;
        const TunnelProfile profile = ReadTunnelProfile(*store, name, &keyProblem);
        FUZZ_CHECK(profile.name == name);
    }
}

bool is_utf8(const uint8_t* data, size_t size) {
    return wxConvUTF8.ToWChar(nullptr, 0, reinterpret_cast<const char*>(data), size) != wxCONV_FAILED;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The program's application object, never initialised: the settings
    // file needs its name only, and no display is needed.
    wxApp* app = new wxApp;
    wxApp::SetInstance(app);
    app->SetAppName("tavrel-ipsec-tool-fuzz");
    // As in the program's release build, wx's own consistency checks stay
    // silent (a duplicated [group] header or a line "=value" trips them) and
    // its complaints about damaged lines are not shown.
    wxDisableAsserts();
    wxLog::EnableLogging(false);
    // The settings file of this run lives in a home folder of its own.
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/tavrel-fuzz-home.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    home_folder = pattern;
    setenv("HOME", home_folder.c_str(), 1);
    setenv("TAVREL_MACHINE_ROOT", (home_folder + "/machine").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    // The user's key exists, so protected keys in the file are opened (and
    // refused) rather than given up on for want of a key.
    if (!tavrel::platform::protect_secret("fuzz")) std::abort();
    std::atexit(remove_home_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const wxString path = wxFileConfig::GetLocalFileName(wxTheApp->GetAppName());
    {
        wxFFile file(path, "wb");
        FUZZ_CHECK(file.IsOpened());
        if (size > 0) FUZZ_CHECK(file.Write(data, size) == size);
    }

    read_profiles();

    std::map<wxString, wxString> before;
    {
        // As start-up reads the language.
        std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
        settings->SetPath("/");
        long language = 0;
        settings->Read("langid", &language, 0);
        collect_entries(*settings, &before);
        // Saving a choice rewrites the file.
        settings->SetPath("/");
        settings->Write("langid", 1L);
    }

    std::map<wxString, wxString> after;
    {
        std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
        settings->SetPath("/");
        collect_entries(*settings, &after);
    }
    // Entry names are matched without regard to case: the write went to
    // whichever spelling of the name the file had.
    wxString written = "/langid";
    for (const auto& [name, value] : before) {
        if (name.CmpNoCase(written) == 0) {
            written = name;
            break;
        }
    }
    before[written] = "1";
    if (is_utf8(data, size)) FUZZ_CHECK(before == after);
    wxRemoveFile(path);
    return 0;
}
