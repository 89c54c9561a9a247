// Profiles in the main window: naming and overwriting on save, the keys in
// their order, what a load restores and what it leaves alone, the
// pre-shared key kept protected at rest, and the delete button.
#include <cstdlib>
#include <filesystem>

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/settings_file.h"
#include "platform/secret_protection.h"
#include "window_test_support.h"

namespace conntest {
namespace {

using apptest::ReadSettingsFile;
using apptest::WriteSettingsFile;

// Adds helpers that drive the profile controls the way a user would and read values back from the
// settings file.
class ProfileWindowTest : public WindowTest {
protected:
    void SaveAs(const wxString& name) {
        // ChangeValue sets the name without sending a text event, and the save button then reads
        // whatever the field holds.
        window->newProfileNameText->ChangeValue(name);
        Click(window->saveProfileButton);
    }

    void ChooseProfile(const wxString& name) {
        // The match is exact and case-sensitive, and the assertion stops the test rather than
        // choosing index -1 when the profile is not listed.
        const int index = window->profileChoice->FindString(name, true);
        ASSERT_NE(index, wxNOT_FOUND) << name;
        Choose(window->profileChoice, index);
    }

    // Index 0 is always the "..." placeholder, so it appears first in every expected list.
    std::vector<wxString> ListedProfiles() const {
        std::vector<wxString> names;
        for (unsigned i = 0; i < window->profileChoice->GetCount(); ++i)
            names.push_back(window->profileChoice->GetString(i));
        return names;
    }

    wxString Stored(const wxString& profile, const char* key) const {
        // Each profile is a group under /vpnconn/<name>, and "<missing>" shows up in a failure
        // message when a key is absent instead of comparing equal to an empty value.
        return StoredSetting("/vpnconn/" + profile + "/" + key).value_or("<missing>");
    }
};

TEST_F(ProfileWindowTest, SaveWithoutANameStoresDefaultInKeyOrderWithTheKeyProtected) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    ASSERT_EQ(window->profileChoice->GetSelection(), 0);  // "..."
    // With the placeholder selected and no name typed, the save goes to the "default" group.
    Click(window->saveProfileButton);

    EXPECT_EQ(ListedProfiles(), (std::vector<wxString>{"...", "default"}));
    EXPECT_EQ(window->profileChoice->GetStringSelection(), "default");
    // The name field is cleared after a save, so the next save writes again to the selected
    // profile unless a new name is typed.
    EXPECT_TRUE(window->newProfileNameText->GetValue().empty());

    // Every key in the order the file has always held them; an empty
    // mtuip is not written.
    const std::vector<wxString> expected = {
        "leftiface",   "rightipaddr",   "rightnetwork", "rightnetmask", "rightintipaddr", "authtype",
        "auth",        "trafficproto",  "ikeenc",       "ikeintegrity", "pfs",            "rekeytime",
        "rekeydatasize", "setmtu",      "moninterval",  "montimeout",   "monfailcnt"};
    EXPECT_EQ(GroupKeysInFileOrder(ReadSettingsFile(), "vpnconn/default"), expected);
    EXPECT_EQ(Stored("default", "rightipaddr"), "198.51.100.7");
    EXPECT_EQ(Stored("default", "rightnetwork"), "10.20.0.0");
    EXPECT_EQ(Stored("default", "rightnetmask"), "255.255.0.0");
    EXPECT_EQ(Stored("default", "rightintipaddr"), "127.0.0.1");
    EXPECT_EQ(Stored("default", "authtype"), "psk");
    EXPECT_EQ(Stored("default", "trafficproto"), "ESP");
    EXPECT_EQ(Stored("default", "ikeenc"), "3DES");
    EXPECT_EQ(Stored("default", "ikeintegrity"), "MD5");
    EXPECT_EQ(Stored("default", "pfs"), "1");
    EXPECT_EQ(Stored("default", "rekeytime"), "3500");
    EXPECT_EQ(Stored("default", "rekeydatasize"), "50000");
    EXPECT_EQ(Stored("default", "setmtu"), "0");
    EXPECT_EQ(Stored("default", "moninterval"), "30");
    EXPECT_EQ(Stored("default", "montimeout"), "10");
    EXPECT_EQ(Stored("default", "monfailcnt"), "15");
    // debug is written at the top of the file, outside any profile group.
    EXPECT_EQ(StoredSetting("/debug").value_or("<missing>"), "0");
    // Nothing is registered: no policy identifier is recorded.
    EXPECT_FALSE(StoredSetting("/lastprofileid"));

    // The key is in the file only in protected form, and reads back.
    const wxString auth = Stored("default", "auth");
    // The "tvp1:" prefix marks the protected form that unprotect_secret accepts.
    EXPECT_TRUE(auth.StartsWith("tvp1:"));
    const std::string file = ReadSettingsFile();
    // This fragment of the typed key must appear neither in the raw settings text nor in the log.
    EXPECT_TRUE(file.find("Kl4v3") == std::string::npos) << "the key is in the settings file in clear";
    // The stored value opens with the same user key file that sealed it, and it gives back kKey
    // exactly.
    const std::optional<std::string> recovered = tavrel::platform::unprotect_secret(std::string(auth.utf8_str()));
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(*recovered == kKey) << "the stored key does not read back";
    EXPECT_TRUE(LogText(window).Find("Kl4v3") == wxNOT_FOUND) << "the key reached the log";
}

TEST_F(ProfileWindowTest, CertificateProfileStoresItsSubjectPlainAfterMtuip) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    window->certificateRadio->SetValue(true);
    window->authenticationField->SetMasked(false);
    // The field is unmasked first so the certificate subject is entered as visible text.
    window->authenticationField->SetValue("C=XX, O=Example Org, CN=Example Root CA");
    window->mtuProbeAddressText->ChangeValue("10.20.0.9");
    SaveAs("office");

    const std::vector<wxString> expected = {
        "leftiface",   "rightipaddr",  "rightnetwork", "rightnetmask", "rightintipaddr", "mtuip",
        "authtype",    "auth",         "trafficproto", "ikeenc",       "ikeintegrity",   "pfs",
        "rekeytime",   "rekeydatasize", "setmtu",      "moninterval",  "montimeout",     "monfailcnt"};
    // When a probe address is set, mtuip sits between rightintipaddr and authtype.
    EXPECT_EQ(GroupKeysInFileOrder(ReadSettingsFile(), "vpnconn/office"), expected);
    EXPECT_EQ(Stored("office", "authtype"), "cert");
    // A certificate subject is stored as plain text, with no "tvp1:" prefix.
    EXPECT_EQ(Stored("office", "auth"), "C=XX, O=Example Org, CN=Example Root CA");
    EXPECT_EQ(Stored("office", "mtuip"), "10.20.0.9");

    // And back: certificate on, shown plainly.
    Click(window->newProfileButton);
    // New Profile resets the method to pre-shared key, so the certificate state seen after loading
    // comes from the file.
    EXPECT_TRUE(window->preSharedKeyRadio->GetValue());
    ChooseProfile("office");
    EXPECT_TRUE(window->certificateRadio->GetValue());
    EXPECT_FALSE(window->authenticationField->IsMasked());
    EXPECT_EQ(window->authenticationField->GetValue(), "C=XX, O=Example Org, CN=Example Root CA");
}

TEST_F(ProfileWindowTest, SavingWhileAProfileIsSelectedOverwritesItAndKeepsAnEarlierMtuip) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    window->mtuProbeAddressText->ChangeValue("10.20.0.9");
    SaveAs("alpha");
    ASSERT_EQ(window->profileChoice->GetStringSelection(), "alpha");

    // Name field empty, "alpha" selected: the same group again.
    window->gatewayText->ChangeValue("vpn.example.net");
    window->mtuProbeAddressText->ChangeValue(wxEmptyString);
    // Empty name field with "alpha" selected: the save overwrites "alpha" instead of creating
    // "default" or a second entry.
    Click(window->saveProfileButton);
    EXPECT_EQ(ListedProfiles(), (std::vector<wxString>{"...", "alpha"}));
    EXPECT_EQ(Stored("alpha", "rightipaddr"), "vpn.example.net");
    EXPECT_EQ(Stored("alpha", "mtuip"), "10.20.0.9");

    // Loading shows the address kept in the file.
    Choose(window->profileChoice, 0);
    ChooseProfile("alpha");
    EXPECT_EQ(window->mtuProbeAddressText->GetValue(), "10.20.0.9");
    EXPECT_EQ(window->gatewayText->GetValue(), "vpn.example.net");
}

TEST_F(ProfileWindowTest, LoadRestoresStoredValuesAndLeavesUnknownChoicesAlone) {
    // The group name holds a space and "%s", authtype is "CERT" in capitals, auth is an
    // unprotected key containing "$HOME", and there is no leftiface, moninterval or mtuip; "bare"
    // has only a gateway.
    WriteSettingsFile(
        "debug=1\n"
        "[vpnconn/branch 100%s]\n"
        "rightipaddr=gw.example.org\n"
        "rightnetwork=172.16.0.0\n"
        "rightnetmask=255.255.0.0\n"
        "rightintipaddr=172.16.0.1\n"
        "authtype=CERT\n"
        "auth=an-older-plain-key $HOME\n"
        "trafficproto=AH\n"
        "ikeenc=AES\n"
        "ikeintegrity=SHA1\n"
        "pfs=0\n"
        "rekeytime=7200\n"
        "rekeydatasize=100000\n"
        "setmtu=1\n"
        "montimeout=5\n"
        "monfailcnt=3\n"
        "[vpnconn/bare]\n"
        "rightipaddr=bare.example.org\n");
    ASSERT_TRUE(Start());
    // Preset controls show what a load changes: the file's "AES" is not one of the choices, so DES
    // must stay selected, while the missing moninterval and mtuip must empty their fields.
    window->ikeEncryptionChoice->SetSelection(1);  // "DES"
    window->echoIntervalText->ChangeValue("45");
    window->mtuProbeAddressText->ChangeValue("10.0.0.1");
    ChooseProfile("branch 100%s");

    EXPECT_EQ(window->gatewayText->GetValue(), "gw.example.org");
    EXPECT_EQ(window->remoteNetworkText->GetValue(), "172.16.0.0");
    EXPECT_EQ(window->remoteNetmaskText->GetValue(), "255.255.0.0");
    EXPECT_EQ(window->remoteInternalAddressText->GetValue(), "172.16.0.1");
    // Only exactly "cert" means a certificate; the plain key of an older
    // file loads as it stands (nothing in it is taken for a variable).
    EXPECT_TRUE(window->preSharedKeyRadio->GetValue());
    EXPECT_TRUE(window->authenticationField->IsMasked());
    EXPECT_TRUE(window->authenticationField->GetValue() == "an-older-plain-key $HOME");
    EXPECT_EQ(window->trafficProtocolChoice->GetStringSelection(), "AH");
    EXPECT_EQ(window->ikeEncryptionChoice->GetStringSelection(), "DES");
    EXPECT_EQ(window->ikeIntegrityChoice->GetStringSelection(), "SHA1");
    EXPECT_FALSE(window->pfsCheck->GetValue());
    EXPECT_EQ(window->ikeDurationText->GetValue(), "7200");
    EXPECT_EQ(window->ikeDataSizeText->GetValue(), "100000");
    EXPECT_TRUE(window->setMtuCheck->GetValue());
    // Missing keys read as empty texts.
    EXPECT_EQ(window->echoIntervalText->GetValue(), "");
    EXPECT_EQ(window->echoTimeoutText->GetValue(), "5");
    EXPECT_EQ(window->failedAttemptsText->GetValue(), "3");
    EXPECT_EQ(window->mtuProbeAddressText->GetValue(), "");
    // The root-level debug=1 switches the Debug Enabled box on.
    EXPECT_TRUE(window->debugCheck->GetValue());
    // "debug" was off while the adapter was looked at.
    EXPECT_EQ(CountLogEntries(window, "No adapter saved!\n"), 0);

    // Saved again, the older plain key is protected.
    Click(window->saveProfileButton);
    // Saving with "branch 100%s" selected rewrites its auth in protected form, so the old plain
    // text leaves the file.
    EXPECT_TRUE(Stored("branch 100%s", "auth").StartsWith("tvp1:"));
    EXPECT_TRUE(ReadSettingsFile().find("an-older-plain-key") == std::string::npos);
    ChooseProfile("branch 100%s");
    // The protected value reads back exactly, "$HOME" included.
    EXPECT_TRUE(window->authenticationField->GetValue() == "an-older-plain-key $HOME");
    // With "Debug Enabled" on now, a load without an adapter says so.
    ChooseProfile("bare");
    // "bare" has no leftiface, and with debug now on, the load logs the missing adapter exactly
    // once.
    EXPECT_EQ(CountLogEntries(window, "No adapter saved!\n"), 1);
    EXPECT_EQ(window->gatewayText->GetValue(), "bare.example.org");
}

TEST_F(ProfileWindowTest, KeyThatCannotBeRecoveredLoadsEmptyWithOneLogLine) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    SaveAs("sealed");
    // Kept so the log can later be checked for a piece of this protected text.
    const wxString sealed = Stored("sealed", "auth");
    ASSERT_TRUE(sealed.StartsWith("tvp1:"));
    // The user's key file is replaced (as on another account): the stored
    // value no longer opens. A damaged value neither.
    std::filesystem::remove(tavrel::platform::secret_key_path());
    // The fields are filled again so that "fresh" is sealed under the new key file, which this
    // save creates.
    FillValidTunnel(window);
    SaveAs("fresh");
    {
        // The block ends the wxFileConfig before the list is refreshed, and destroying it writes
        // the damaged value to disk.
        std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
        settings->Write("/vpnconn/damaged/auth", wxString("tvp1:AAAAbroken=="));
    }
    // The list is rebuilt from the file so the "damaged" group added from outside appears.
    window->RefreshProfileList();

    for (const char* name : {"sealed", "damaged"}) {
        SCOPED_TRACE(name);
        // A typed value shows that a failed load clears the field instead of keeping what was
        // there.
        window->authenticationField->SetValue("typed before");
        ChooseProfile(name);
        EXPECT_TRUE(window->authenticationField->GetValue().empty());
        int lines = 0;
        // The '\0' escape character turns escaping off in wxSplit, and each line counts once when
        // it holds the message naming this profile.
        for (const wxString& line : wxSplit(LogText(window), '\n', '\0'))
            lines += line.Contains(wxString::Format("The saved pre-shared key of profile \"%s\" cannot be read", name));
        EXPECT_EQ(lines, 1);
    }
    // The profile saved under the new key still loads.
    ChooseProfile("fresh");
    EXPECT_TRUE(window->authenticationField->GetValue() == wxString::FromUTF8(kKey));
    const wxString log = LogText(window);
    EXPECT_TRUE(log.Find("Kl4v3") == wxNOT_FOUND) << "the key reached the log";
    // Sixteen characters taken just after the five-character "tvp1:" prefix stand for the
    // protected text, which must not be logged.
    EXPECT_TRUE(log.Find(sealed.Mid(5, 16)) == wxNOT_FOUND) << "the protected value reached the log";
}

TEST_F(ProfileWindowTest, ChoosingDotsResetsTheProfileButNotMonitoringOrMtuip) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    window->certificateRadio->SetValue(true);
    window->pfsCheck->SetValue(false);
    window->ikeDurationText->ChangeValue("99");
    window->ikeEncryptionChoice->SetSelection(1);
    window->ikeIntegrityChoice->SetSelection(2);
    // Every field here is moved away from its reset value, so the checks below tell apart what
    // "..." resets from what it leaves alone.
    window->setMtuCheck->SetValue(true);
    window->echoIntervalText->ChangeValue("60");
    window->mtuProbeAddressText->ChangeValue("10.20.0.9");
    window->debugCheck->SetValue(true);
    SaveAs("x");
    // A name typed after the save must survive choosing the placeholder.
    window->newProfileNameText->ChangeValue("typed");
    Choose(window->profileChoice, 0);

    EXPECT_TRUE(window->gatewayText->GetValue().empty());
    EXPECT_TRUE(window->remoteNetworkText->GetValue().empty());
    EXPECT_TRUE(window->remoteNetmaskText->GetValue().empty());
    EXPECT_TRUE(window->remoteInternalAddressText->GetValue().empty());
    EXPECT_TRUE(window->preSharedKeyRadio->GetValue());
    EXPECT_TRUE(window->authenticationField->GetValue().empty());
    EXPECT_TRUE(window->pfsCheck->GetValue());
    // The IKE lifetime and data size return to 3500 and 50000.
    EXPECT_EQ(window->ikeDurationText->GetValue(), "3500");
    EXPECT_EQ(window->ikeDataSizeText->GetValue(), "50000");
    EXPECT_FALSE(window->setMtuCheck->GetValue());
    EXPECT_EQ(window->ikeEncryptionChoice->GetSelection(), 0);
    EXPECT_EQ(window->ikeIntegrityChoice->GetSelection(), 0);
    EXPECT_EQ(window->profileChoice->GetSelection(), 0);
    // Left as they were.
    EXPECT_EQ(window->echoIntervalText->GetValue(), "60");
    EXPECT_EQ(window->mtuProbeAddressText->GetValue(), "10.20.0.9");
    EXPECT_TRUE(window->debugCheck->GetValue());
    EXPECT_EQ(window->newProfileNameText->GetValue(), "typed");
    EXPECT_EQ(window->trafficProtocolChoice->GetStringSelection(), "ESP");
}

TEST_F(ProfileWindowTest, DeleteAsksAndRemovesOnlyTheSelectedProfile) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    SaveAs("keep");
    SaveAs("drop");
    // Empties the list of boxes shown so far, so the checks below see only those raised by the
    // delete button.
    TakeBoxes();

    // "..." selected: nothing to delete, nothing asked.
    Choose(window->profileChoice, 0);
    // With the placeholder selected, Delete does nothing and asks nothing.
    Click(window->deleteProfileButton);
    EXPECT_TRUE(TakeBoxes().empty());

    // No keeps it.
    ChooseProfile("drop");
    // boxAnswer is what the intercepted confirmation box returns to the window.
    boxAnswer = wxNO;
    Click(window->deleteProfileButton);
    std::vector<MessageBoxRequest> asked = TakeBoxes();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Delete the IPSec profile \"drop\"?");
    EXPECT_TRUE(asked[0].style & wxYES_NO);
    // Answering No leaves the group in the file.
    EXPECT_EQ(Stored("drop", "rightipaddr"), "198.51.100.7");

    // Yes removes it; the list and the fields start over.
    boxAnswer = wxYES;
    Click(window->deleteProfileButton);
    EXPECT_EQ(TakeBoxes().size(), 1u);
    EXPECT_EQ(Stored("drop", "rightipaddr"), "<missing>");
    EXPECT_EQ(Stored("keep", "rightipaddr"), "198.51.100.7");
    EXPECT_EQ(ListedProfiles(), (std::vector<wxString>{"...", "keep"}));
    // After a delete the placeholder is selected again and the fields are cleared.
    EXPECT_EQ(window->profileChoice->GetSelection(), 0);
    EXPECT_TRUE(window->gatewayText->GetValue().empty());
}

TEST_F(ProfileWindowTest, NamesThatCannotBeAGroupAreRefused) {
    // A registered policy identifier is recorded at the top level before the window starts.
    WriteSettingsFile("lastprofileid={00000000-0000-0000-0000-000000000001}\n");
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    // A slash, "." and ".." are each refused with one error box and no new entry in the list.
    for (const char* name : {"a/b", "..", "."}) {
        SCOPED_TRACE(name);
        SaveAs(name);
        const std::vector<MessageBoxRequest> shown = TakeBoxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Tavrel IPSec Tool Error");
        EXPECT_EQ(ListedProfiles(), (std::vector<wxString>{"..."}));
    }
    const std::string file = ReadSettingsFile();
    // None of the refused saves wrote a group to the file.
    EXPECT_EQ(file.find("rightipaddr"), std::string::npos) << file;
    // Saving while nothing is registered leaves the recorded identifier.
    SaveAs("fine");
    EXPECT_EQ(StoredSetting("/lastprofileid").value_or(""), "{00000000-0000-0000-0000-000000000001}");
}

}  // namespace
}  // namespace conntest
