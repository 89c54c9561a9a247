/*
 * Keeps tunnel profiles as groups of the settings file under kProfilesGroup, one group per name,
 * each entered through GroupScope so every public call leaves the store's path as it found it.
 * WriteTunnelProfile and ReadTunnelProfile map each TunnelProfile field to the key of the same
 * name. The auth key of a pre-shared key profile passes through protect_secret and
 * unprotect_secret, with the plain copies wiped after use, while a certificate name is stored as
 * typed. A key that cannot be protected or recovered is reported through keyProblem without
 * stopping the rest of the write or read.
 */
#include "connection/profile_store.h"

#include <optional>
#include <string>

#include "app/settings_file.h"
#include "platform/secret_protection.h"

namespace {

using tavrel::platform::is_protected_secret;
using tavrel::platform::protect_secret;
using tavrel::platform::unprotect_secret;
using tavrel::platform::wipe_secret;

// The one entry both auth paths use: the pre-shared key (protected or plain) or the certificate
// name.
constexpr const char* kAuthKey = "auth";

// Example: "office" gives "/vpnconn/office". The name is used unchecked here; of the callers in
// this file only DeleteTunnelProfile checks it first.
wxString GroupOf(const wxString& name) {
    return wxString(kProfilesGroup) + "/" + name;
}

// Moves the store into a group and back to where it was when it goes.
class GroupScope {
public:
    // The old path is taken before moving, so the destructor restores it on every way out of the
    // caller's scope, early returns included.
    GroupScope(wxConfigBase& store, const wxString& group) : store(store), previous(store.GetPath()) {
        store.SetPath(group);
    }
    ~GroupScope() { store.SetPath(previous); }
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;

private:
    wxConfigBase& store;
    wxString previous;
};

// Uses the buffer's length, so the copy holds exactly the encoded bytes.
std::string Utf8Bytes(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

// The auth value of a pre-shared key profile. False when the key could not
// be protected: nothing of it may reach the file then.
bool WritePreSharedKey(wxConfigBase& store, const wxString& key, wxString* keyProblem) {
    // An empty key is written as an empty value and counts as success; nothing is protected.
    if (key.empty()) {
        store.Write(kAuthKey, wxString());
        return true;
    }
    std::string secret = Utf8Bytes(key);
    std::string reason;
    const std::optional<std::string> sealed = protect_secret(secret, &reason);
    // The plain UTF-8 copy is wiped right after the attempt, whether or not protection succeeded.
    wipe_secret(secret);
    if (sealed) {
        store.Write(kAuthKey, wxString::FromUTF8(*sealed));
        return true;
    }
    // A plain key left from an older file would stay in clear otherwise.
    const wxString stored = store.Read(kAuthKey, wxString());
    // Only a value that is not in protected form is removed; a key protected by an earlier save
    // stays in place, and the new key is not written.
    if (!stored.empty() && !is_protected_secret(Utf8Bytes(stored))) store.DeleteEntry(kAuthKey, false);
    *keyProblem = wxString::FromUTF8(reason);
    return false;
}

wxString ReadPreSharedKey(wxConfigBase& store, wxString* keyProblem) {
    const wxString stored = store.Read(kAuthKey, wxString());
    const std::string text = Utf8Bytes(stored);
    // Anything not in protected form is handed back as stored, and keyProblem is left untouched.
    if (!is_protected_secret(text)) return stored;  // plain key of an older file
    std::string reason;
    std::optional<std::string> secret = unprotect_secret(text, &reason);
    // The reason goes to keyProblem and the key reads as empty, so the rest of the profile still
    // loads.
    if (!secret) {
        *keyProblem = wxString::FromUTF8(reason);
        return wxString();
    }
    const wxString key = wxString::FromUTF8(*secret);
    // The recovered bytes are wiped once the wxString holds the key.
    wipe_secret(*secret);
    return key;
}

}  // namespace

std::unique_ptr<wxFileConfig> OpenProfileStore() {
    std::unique_ptr<wxFileConfig> store = OpenSettingsFile();
    store->SetExpandEnvVars(false);
    return store;
}

bool IsUsableProfileName(const wxString& name) {
    // Example: "home" passes, "a/b" fails on the separator, and "..." passes, since only exactly
    // "." and ".." are refused.
    return !name.empty() && name.Find('/') == wxNOT_FOUND && name != "." && name != "..";
}

std::vector<wxString> ListProfileNames(wxConfigBase& store) {
    std::vector<wxString> names;
    GroupScope scope(store, kProfilesGroup);
    wxString name;
    long cookie = 0;
    // The cookie carries the enumeration between GetFirstGroup and GetNextGroup; only direct
    // subgroups of the profiles group are listed.
    for (bool more = store.GetFirstGroup(name, cookie); more; more = store.GetNextGroup(name, cookie)) {
        names.push_back(name);
    }
    return names;
}

bool WriteTunnelProfile(wxConfigBase& store, const TunnelProfile& profile, wxString* keyProblem) {
    // Writing into a group that does not exist yet creates it, so a new name and an overwrite take
    // the same path.
    GroupScope scope(store, GroupOf(profile.name));
    store.Write("leftiface", profile.leftiface);
    store.Write("rightipaddr", profile.rightipaddr);
    store.Write("rightnetwork", profile.rightnetwork);
    store.Write("rightnetmask", profile.rightnetmask);
    store.Write("rightintipaddr", profile.rightintipaddr);
    // Anything but exactly "cert" is stored as "psk". For a pre-shared key authtype is written
    // before mtuip, for a certificate after it.
    const bool certificate = profile.authtype == kAuthTypeCertificate;
    if (!certificate) store.Write("authtype", wxString(kAuthTypePreSharedKey));
    // An empty field keeps the address stored before.
    if (!profile.mtuip.empty()) store.Write("mtuip", profile.mtuip);
    if (certificate) store.Write("authtype", wxString(kAuthTypeCertificate));
    bool keyStored = true;
    if (certificate) {
        store.Write(kAuthKey, profile.auth);
    } else {
        // A protection failure does not stop the write: the remaining keys are still written, and
        // only the result reports it.
        keyStored = WritePreSharedKey(store, profile.auth, keyProblem);
    }
    store.Write("trafficproto", profile.trafficproto);
    store.Write("ikeenc", profile.ikeenc);
    store.Write("ikeintegrity", profile.ikeintegrity);
    store.Write("pfs", profile.pfs);
    store.Write("rekeytime", profile.rekeytime);
    store.Write("rekeydatasize", profile.rekeydatasize);
    store.Write("setmtu", profile.setmtu);
    store.Write("moninterval", profile.moninterval);
    store.Write("montimeout", profile.montimeout);
    store.Write("monfailcnt", profile.monfailcnt);
    return keyStored;
}

TunnelProfile ReadTunnelProfile(wxConfigBase& store, const wxString& name, wxString* keyProblem) {
    GroupScope scope(store, GroupOf(name));
    TunnelProfile profile;
    profile.name = name;
    profile.leftiface = store.Read("leftiface", wxString());
    profile.rightipaddr = store.Read("rightipaddr", wxString());
    profile.rightnetwork = store.Read("rightnetwork", wxString());
    profile.rightnetmask = store.Read("rightnetmask", wxString());
    profile.rightintipaddr = store.Read("rightintipaddr", wxString());
    profile.authtype = store.Read("authtype", wxString());
    // Only exactly "cert" reads auth as a certificate name; any other authtype, empty included,
    // treats it as a pre-shared key.
    if (profile.authtype == kAuthTypeCertificate) {
        profile.auth = store.Read(kAuthKey, wxString());
    } else {
        profile.auth = ReadPreSharedKey(store, keyProblem);
    }
    profile.trafficproto = store.Read("trafficproto", wxString());
    profile.ikeenc = store.Read("ikeenc", wxString());
    profile.ikeintegrity = store.Read("ikeintegrity", wxString());
    // pfs and setmtu are read as booleans that default to false; the other fields stay texts.
    profile.pfs = store.ReadBool("pfs", false);
    profile.rekeytime = store.Read("rekeytime", wxString());
    profile.rekeydatasize = store.Read("rekeydatasize", wxString());
    profile.setmtu = store.ReadBool("setmtu", false);
    profile.moninterval = store.Read("moninterval", wxString());
    profile.montimeout = store.Read("montimeout", wxString());
    profile.monfailcnt = store.Read("monfailcnt", wxString());
    profile.mtuip = store.Read("mtuip", wxString());
    return profile;
}

bool DeleteTunnelProfile(wxConfigBase& store, const wxString& name) {
    // A name such as ".." or "a/b" is refused before any group is touched, and the result is
    // false.
    if (!IsUsableProfileName(name)) return false;
    return store.DeleteGroup(GroupOf(name));
}
