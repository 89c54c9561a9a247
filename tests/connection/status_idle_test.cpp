// The status shown at idle time: the three states and their texts, the
// profile controls locked while a policy is active, the tray icon when
// inactive, the save when the tunnel comes up, the MTU shown once, the echo
// counts, and the restart the monitor asks for.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "ipsec2k/ipsec_store.h"
#include "window_test_support.h"

namespace conntest {
namespace {

using apptest::Pump;
using apptest::PumpUntil;

// Sets the window's connection flags directly, so the idle-time status, locking, saving and MTU
// display can be checked without a real tunnel in most tests.
class StatusIdleTest : public WindowTest {
protected:
    // Reads the label that the idle-time update writes.
    wxString Status() const { return window->connectionStatusText->GetLabel(); }

    // The controls expected to be disabled while a policy is active and enabled otherwise; each
    // listed control is checked, so this list must match the window's locked set.
    std::vector<wxWindow*> ProfileGroup() const {
        mainDialog* w = window;
        return {w->profileChoice,       w->newProfileNameText,     w->saveProfileButton,
                w->newProfileButton,    w->deleteProfileButton,    w->interfaceChoice,
                w->defaultConnectionCheck, w->localAddressText,    w->localNetworkText,
                w->localNetmaskText,    w->gatewayText,            w->remoteInternalAddressText,
                w->remoteNetworkText,   w->remoteNetmaskText,      w->preSharedKeyRadio,
                w->certificateRadio,    w->selectCertificateButton, w->authenticationField,
                w->ikeEncryptionChoice, w->ikeIntegrityChoice,     w->pfsCheck,
                w->ikeDurationText,     w->ikeDataSizeText};
    }

    // Controls that an active policy never locks.
    std::vector<wxWindow*> AlwaysEnabled() const {
        mainDialog* w = window;
        return {w->obtainInterfaceDataButton, w->connectToggle,    w->echoIntervalText, w->echoTimeoutText,
                w->failedAttemptsText,        w->setMtuCheck,      w->mtuProbeAddressText, w->resetMtuButton,
                w->debugCheck,                w->checkPrerequisitesCheck, w->iconizeCheck};
    }

    // Checks every group in one call. The profile group follows `enabled`, the always-enabled
    // group stays on in both states, and trafficProtocolChoice is expected disabled in both;
    // GetName after each check names the failing control.
    void ExpectProfileGroupEnabled(bool enabled) {
        for (wxWindow* control : ProfileGroup()) EXPECT_EQ(control->IsEnabled(), enabled) << control->GetName();
        for (wxWindow* control : AlwaysEnabled()) EXPECT_TRUE(control->IsEnabled()) << control->GetName();
        EXPECT_FALSE(window->trafficProtocolChoice->IsEnabled());
    }

    // The window's flags as a connection sets them, without a tunnel.
    void PretendConnected(bool up) {
        // A fixed identifier, so the saved /lastprofileid can be compared with a literal.
        window->registeredPolicyId = "{01234567-89ab-cdef-0123-456789abcdef}";
        window->policyRegistered = true;
        window->policyActive = true;
        // With `up` false the status shows Connecting; with true it goes straight to OK.
        window->tunnelUp = up;
    }

    // Clears the three flags and leaves registeredPolicyId untouched.
    void PretendDisconnected() {
        window->policyActive = false;
        window->policyRegistered = false;
        window->tunnelUp = false;
    }
};

TEST_F(StatusIdleTest, StartsInactiveWithTheInactiveTrayIcon) {
    ASSERT_TRUE(Start());
    Pump();
    EXPECT_EQ(Status(), "Inactive");
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_notactive");
    EXPECT_EQ(window->taskBarIcon->CurrentToolTip(), "Tavrel IPSec Tool :: Connection Inactive");
    // The MTU and echo labels start empty and only get text later in a connection.
    EXPECT_TRUE(window->mtuValueText->GetLabel().empty());
    EXPECT_TRUE(window->echoRepliedText->GetLabel().empty());
    EXPECT_TRUE(window->echoNotRepliedText->GetLabel().empty());
    ExpectProfileGroupEnabled(true);
}

TEST_F(StatusIdleTest, ActiveStatesLockTheProfileAndComingUpSavesIt) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    Pump();
    // ChangeValue types the name without a text event; nothing saves it, so the save on coming up
    // has to read it from the box.
    window->newProfileNameText->ChangeValue("typed, never saved");

    PretendConnected(false);
    Pump();
    EXPECT_EQ(Status(), "Active [ Connecting... ]");
    ExpectProfileGroupEnabled(false);
    // While connecting, nothing is saved under the typed name yet.
    EXPECT_FALSE(StoredSetting("/vpnconn/typed, never saved/rightipaddr").has_value());

    // Up: saved under the typed name, with the registered policy's identifier.
    window->tunnelUp = true;
    Pump();
    EXPECT_EQ(Status(), "Active [ OK ]");
    EXPECT_EQ(StoredSetting("/vpnconn/typed, never saved/rightipaddr").value_or(""), "198.51.100.7");
    EXPECT_EQ(StoredSetting("/lastprofileid").value_or(""), "{01234567-89ab-cdef-0123-456789abcdef}");
    EXPECT_EQ(window->profileChoice->GetStringSelection(), "typed, never saved");
    // After the save, the choice selects the new profile and the name box is cleared.
    EXPECT_TRUE(window->newProfileNameText->GetValue().empty());

    // The MTU shows once per connection.
    window->mtuValue = 1400;
    Pump();
    EXPECT_EQ(window->mtuValueText->GetLabel(), "1400");
    window->mtuValue = 1300;
    Pump();
    // A later value of 1300 leaves the label at 1400: only the first MTU of a connection is shown.
    EXPECT_EQ(window->mtuValueText->GetLabel(), "1400");

    // Down and up again: every arrival in Up saves.
    window->tunnelUp = false;
    Pump();
    EXPECT_EQ(Status(), "Active [ Connecting... ]");
    window->gatewayText->ChangeValue("198.51.100.8");
    window->tunnelUp = true;
    Pump();
    EXPECT_EQ(StoredSetting("/vpnconn/typed, never saved/rightipaddr").value_or(""), "198.51.100.8");

    // Inactive again: unlocked, the tray icon back to inactive.
    window->taskBarIcon->SetIconByName("icon_tbconn", "up");
    PretendDisconnected();
    Pump();
    EXPECT_EQ(Status(), "Inactive");
    ExpectProfileGroupEnabled(true);
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_notactive");
    EXPECT_EQ(window->taskBarIcon->CurrentToolTip(), "Tavrel IPSec Tool :: Connection Inactive");
}

// The name box is empty here, so the profile is saved and selected as "default".
TEST_F(StatusIdleTest, ComingUpWithoutANameSavesAsDefault) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    PretendConnected(true);
    Pump();
    EXPECT_EQ(Status(), "Active [ OK ]");
    EXPECT_EQ(window->profileChoice->GetStringSelection(), "default");
    EXPECT_EQ(StoredSetting("/vpnconn/default/rightipaddr").value_or(""), "198.51.100.7");
    PretendDisconnected();
}

// An idle event is sent straight to the window in both states, and no handler may call
// RequestMore; SCOPED_TRACE names the state that failed.
TEST_F(StatusIdleTest, EchoCountsShowOnceCountedAndNoIdleHandlerAsksForMore) {
    ASSERT_TRUE(Start());
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        window->policyActive = active;
        wxIdleEvent idle;
        window->ProcessWindowEvent(idle);
        EXPECT_FALSE(idle.MoreRequested());
    }
    // Echo counts are shown even with no active policy.
    window->policyActive = false;
    window->echoReplies = 4;
    window->echoFailures = 0;
    Pump();
    EXPECT_EQ(window->echoRepliedText->GetLabel(), "4");
    // A zero failure count leaves its label empty, while the replied count of 4 is shown.
    EXPECT_TRUE(window->echoNotRepliedText->GetLabel().empty());
    window->echoReplies = 0;
    window->echoFailures = 2;
    Pump();
    // Once set, the replied label follows its count down to "0", and a failure count of 2 fills
    // the second label.
    EXPECT_EQ(window->echoRepliedText->GetLabel(), "0");
    EXPECT_EQ(window->echoNotRepliedText->GetLabel(), "2");
}

TEST_F(StatusIdleTest, RestartRequestBuildsTheTunnelAgainOrEndsItWhenTheFieldsNoLongerPass) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    // A real connection goes through the recording agent, so the store and the log hold its
    // effects.
    SetConnect(window, true);
    ASSERT_TRUE(window->policyActive);
    const std::string first = std::string(window->registeredPolicyId.utf8_str());

    window->restartRequested = true;
    // Waits until the window itself clears the request.
    ASSERT_TRUE(PumpUntil([&] { return !window->restartRequested; }));
    const std::string second = std::string(window->registeredPolicyId.utf8_str());
    // A new policy identifier shows the tunnel was built again, not kept.
    EXPECT_NE(second, first);
    EXPECT_TRUE(window->policyActive);
    EXPECT_TRUE(window->connectToggle->GetValue());
    // Seven keys are exactly one tunnel: 1 policy, 1 ISAKMP, 1 negotiation, 2 rules and 2 filters,
    // with the old tunnel's keys gone.
    EXPECT_EQ(StoreKeys().size(), 7u);
    EXPECT_EQ(ActivePolicy().value_or("<absent>"), tavrel::ipsec2k::policy_store_path(second));
    EXPECT_EQ(CountLogEntries(window, "Stoping Tunnel\n"), 1);
    // Two starts, from the first Connect and from the restart, and one stop from the restart.
    EXPECT_EQ(CountLogEntries(window, "Starting Tunnel\n"), 2);
    EXPECT_TRUE(TakeBoxes().empty());

    // The gateway field was emptied meanwhile: the new start is refused.
    window->gatewayText->ChangeValue("");
    window->restartRequested = true;
    // Waits for both the cleared request and the Inactive status.
    ASSERT_TRUE(PumpUntil([&] { return !window->restartRequested && Status() == "Inactive"; }));
    EXPECT_FALSE(window->connectToggle->GetValue());
    EXPECT_TRUE(StoreKeys().empty());
    const std::vector<MessageBoxRequest> shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "The remote tunnel cant be empty!!");
    ExpectProfileGroupEnabled(true);
}

}  // namespace
}  // namespace conntest
