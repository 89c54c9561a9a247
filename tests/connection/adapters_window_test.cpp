// The interface choice on real interfaces of a network namespace (a veth
// pair, a TUN device, loopback): what is listed, the local side filled from
// the chosen adapter, the saved adapter found again on load, and Reset MTU
// with and without a stored value. Needs root for the namespace.
#include <unistd.h>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "app/settings_file.h"
#include "monitor/regkey.h"
#include "platform/registry.h"
#include "support/network_namespaces.h"
#include "window_test_support.h"

namespace conntest {
namespace {

using tavrel::testing::network_namespace;

class AdaptersWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        space = std::make_unique<network_namespace>("ifaces");
        ASSERT_TRUE(space->ok());
        ASSERT_EQ(space->exec({"ip", "tuntap", "add", "dev", "tvtun0", "mode", "tun"}), 0);
    }

    void AddVethPair() {
        // The peer is made first, so tva0 comes first in the table.
        ASSERT_EQ(space->exec({"ip", "link", "add", "tvb0", "type", "veth", "peer", "name", "tva0"}), 0);
        ASSERT_EQ(space->exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "tva0"}), 0);
    }

    // The program with its GUI thread inside the namespace (until the test ends).
    void StartInside() {
        inside = std::make_unique<ThreadInNamespace>(space->name());
        ASSERT_TRUE(inside->ok());
        ASSERT_TRUE(Start());
    }

    void TearDown() override {
        if (window) window->Close(true);
        apptest::PumpUntil(apptest::ProgramEnded);
        inside.reset();
        WindowTest::TearDown();
        space.reset();
    }

    std::vector<wxString> AdapterNames() const {
        std::vector<wxString> names;
        for (unsigned i = 0; i < window->interfaceChoice->GetCount(); ++i) {
            auto* data = dynamic_cast<wxStringClientData*>(window->interfaceChoice->GetClientObject(i));
            names.push_back(data ? data->GetData() : wxString("<none>"));
        }
        return names;
    }

    void ExpectLocalSide(const wxString& address) {
        EXPECT_EQ(window->localAddressText->GetValue(), address);
        EXPECT_EQ(window->localNetworkText->GetValue(), address);
        EXPECT_EQ(window->localNetmaskText->GetValue(), "255.255.255.255");
    }

    void HandEditLocalSide() {
        window->localAddressText->ChangeValue("1.1.1.1");
        window->localNetworkText->ChangeValue("1.1.1.0");
        window->localNetmaskText->ChangeValue("255.255.255.0");
    }

    std::unique_ptr<network_namespace> space;
    std::unique_ptr<ThreadInNamespace> inside;
};

const std::string kInterfaces = tavrel::monitor::kInterfacesKey;

TEST_F(AdaptersWindowTest, ListsEthernetAdaptersAndFillsTheLocalSideFromTheChosenOne) {
    ASSERT_NO_FATAL_FAILURE(AddVethPair());
    ASSERT_NO_FATAL_FAILURE(StartInside());
    ASSERT_TRUE(window);
    // The veth ends only: no loopback, no TUN device; nothing to complain about.
    EXPECT_EQ(AdapterNames(), (std::vector<wxString>{"tva0", "tvb0"}));
    for (unsigned i = 0; i < window->interfaceChoice->GetCount(); ++i)
        EXPECT_TRUE(window->interfaceChoice->GetString(i).EndsWith(", ETHERNET")) << window->interfaceChoice->GetString(i);
    EXPECT_TRUE(TakeBoxes().empty());
    // Each listed adapter has its TCP/IP settings key.
    EXPECT_TRUE(RegistryKeyExists(kInterfaces + "tva0"));
    EXPECT_TRUE(RegistryKeyExists(kInterfaces + "tvb0"));
    EXPECT_FALSE(RegistryKeyExists(kInterfaces + "tvtun0"));

    // The first adapter at start.
    EXPECT_EQ(window->interfaceChoice->GetSelection(), 0);
    ExpectLocalSide("10.77.0.2");
    // Choosing overwrites what was typed; an adapter without an address gives 0.0.0.0.
    HandEditLocalSide();
    Choose(window->interfaceChoice, 1);
    ExpectLocalSide("0.0.0.0");
    // So does the "Obtain Network Interface Data" button.
    window->interfaceChoice->SetSelection(0);
    HandEditLocalSide();
    Click(window->obtainInterfaceDataButton);
    ExpectLocalSide("10.77.0.2");
    // An adapter that went away leaves the fields alone.
    ASSERT_EQ(space->exec({"ip", "link", "del", "tva0"}), 0);
    HandEditLocalSide();
    Click(window->obtainInterfaceDataButton);
    EXPECT_EQ(window->localAddressText->GetValue(), "1.1.1.1");
}

TEST_F(AdaptersWindowTest, LoadFindsTheSavedAdapterAndIgnoresOneThatIsGone) {
    ASSERT_NO_FATAL_FAILURE(AddVethPair());
    ASSERT_NO_FATAL_FAILURE(StartInside());
    ASSERT_TRUE(window);
    FillValidTunnel(window);
    Choose(window->interfaceChoice, 1);
    window->newProfileNameText->ChangeValue("second");
    Click(window->saveProfileButton);
    EXPECT_EQ(StoredSetting("/vpnconn/second/leftiface").value_or(""), "tvb0");
    {
        std::unique_ptr<wxFileConfig> settings = OpenSettingsFile();
        settings->Write("/vpnconn/gone/leftiface", wxString("eth9"));
    }
    window->RefreshProfileList();

    window->debugCheck->SetValue(true);
    Choose(window->profileChoice, 0);
    ASSERT_EQ(window->interfaceChoice->GetSelection(), 0);
    Choose(window->profileChoice, window->profileChoice->FindString("second", true));
    EXPECT_EQ(window->interfaceChoice->GetSelection(), 1);
    ExpectLocalSide("0.0.0.0");
    EXPECT_EQ(CountLogEntries(window, "Found saved adapter tvb0\n"), 1);

    HandEditLocalSide();
    Choose(window->profileChoice, window->profileChoice->FindString("gone", true));
    EXPECT_EQ(window->interfaceChoice->GetSelection(), 1);
    EXPECT_EQ(window->localAddressText->GetValue(), "1.1.1.1");
    EXPECT_EQ(CountLogEntries(window, "Found saved adapter eth9\n"), 0);
}

TEST_F(AdaptersWindowTest, OnlyOtherKindsOfInterfacesGiveAnEmptyListAndNoBox) {
    ASSERT_NO_FATAL_FAILURE(StartInside());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->interfaceChoice->GetCount(), 0u);
    EXPECT_TRUE(TakeBoxes().empty());
    // The New values leave the local side as it was.
    HandEditLocalSide();
    Click(window->newProfileButton);
    EXPECT_EQ(window->localAddressText->GetValue(), "1.1.1.1");
    // Nothing chosen: Reset MTU does nothing.
    Click(window->resetMtuButton);
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(AdaptersWindowTest, ResetMtuAsksOnlyWhenAValueIsStoredAndRemovesItOnYes) {
    ASSERT_NO_FATAL_FAILURE(AddVethPair());
    ASSERT_NO_FATAL_FAILURE(StartInside());
    ASSERT_TRUE(window);
    const wxString entry = window->interfaceChoice->GetString(0);
    const std::string key = kInterfaces + "tva0";

    // No value: nothing is asked or said.
    Click(window->resetMtuButton);
    EXPECT_TRUE(TakeBoxes().empty());

    tavrel::monitor::regkey mtu(tavrel::platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(mtu.open(tavrel::platform::HKEY_LOCAL_MACHINE, key));
    ASSERT_TRUE(mtu.setDword("MTU", 1372));

    // No keeps it.
    boxAnswer = wxNO;
    Click(window->resetMtuButton);
    std::vector<MessageBoxRequest> shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Reset the MTU Value from interface  " + entry);
    EXPECT_EQ(shown[0].caption, "Reset MTU Value");
    EXPECT_EQ(shown[0].style, wxYES_NO | wxICON_WARNING);
    EXPECT_TRUE(mtu.hasValue("MTU"));

    // Yes removes it and asks for a reboot.
    boxAnswer = wxYES;
    Click(window->resetMtuButton);
    shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].message,
              "The MTU Value has been set on the registry, you need to reboot the Operating System to this changes "
              "take effect!");
    EXPECT_EQ(shown[1].caption, "Message");
    EXPECT_FALSE(mtu.hasValue("MTU"));

    // An adapter without its key: nothing either.
    Choose(window->interfaceChoice, 1);
    ASSERT_EQ(tavrel::platform::RegDeleteKey(tavrel::platform::HKEY_LOCAL_MACHINE, (kInterfaces + "tvb0").c_str()),
              tavrel::platform::ERROR_SUCCESS);
    Click(window->resetMtuButton);
    EXPECT_TRUE(TakeBoxes().empty());
}

}  // namespace
}  // namespace conntest
