// Connect and Disconnect from the main window against the real machine
// registry and a running policy agent: every refusal of the checks, the
// tunnel as the store holds it, the agent told, the policy identifier kept
// at once, and the ways the policy leaves the store again.
#include <functional>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "window_test_support.h"

namespace conntest {
namespace {

using tavrel::ipsec2k::ipv4_address;
using tavrel::ipsec2k::policy_store_path;

// A host name no resolver is ever asked about: its first label is longer
// than DNS allows, so the lookup fails before anything is sent.
const std::string kUnresolvableName = std::string(70, 'a') + ".invalid";

// Converts the window's policy identifier to UTF-8, so it can be compared with store paths,
// settings values and log text.
std::string PolicyId(mainDialog* window) {
    return std::string(window->registeredPolicyId.utf8_str());
}

class ConnectWindowTest : public WindowTest {
protected:
    // Nothing of a tunnel anywhere: store, active policy, monitor, flags.
    void ExpectNoTunnel() {
        // Checks every trace of a tunnel: store keys, the active policy, the monitor flag and both
        // policy flags.
        EXPECT_TRUE(StoreKeys().empty());
        EXPECT_FALSE(ActivePolicy().has_value());
        EXPECT_FALSE(window->monitorRunning);
        EXPECT_FALSE(window->policyRegistered);
        EXPECT_FALSE(window->policyActive);
    }
};

// For each refusal: a valid tunnel is filled in, one field is broken, and Connect is pressed.
// Exactly one error box with no parent must appear, one more "Error:" log entry, a released
// toggle, no tunnel and no recorded profile id.
TEST_F(ConnectWindowTest, EveryRefusalShowsItsBoxLogsItReleasesTheToggleAndWritesNothing) {
    struct Refusal {
        const char* what;
        std::function<void(mainDialog*)> change;
        wxString boxText;
        wxString logText;
    };
    // The authentication check words its box and its log entry differently. For every other
    // refusal the log text is left empty and defaults to the box text.
    const wxString authBox = "The field authenticate String cant be empty!!";
    const wxString authLog = "The field Authenticate String can't be empty!!";
    const Refusal refusals[] = {
        {"local address empty", [](mainDialog* w) { w->localAddressText->ChangeValue(""); },
         "Error can't resolve the internal address", ""},
        {"local address unresolvable",
         [](mainDialog* w) { w->localAddressText->ChangeValue(kUnresolvableName); },
         "Error can't resolve the internal address", ""},
        {"local network not dotted", [](mainDialog* w) { w->localNetworkText->ChangeValue("192.0.2"); },
         "Error can't resolve the internal network", ""},
        {"local netmask not dotted", [](mainDialog* w) { w->localNetmaskText->ChangeValue("255.255.255.0/24"); },
         "Can't obtain the Network Mask from 255.255.255.0/24\n", ""},
        {"gateway empty", [](mainDialog* w) { w->gatewayText->ChangeValue(""); },
         "The remote tunnel cant be empty!!", ""},
        {"gateway unresolvable", [](mainDialog* w) { w->gatewayText->ChangeValue(kUnresolvableName); },
         "The remote ip cant be obtained", ""},
        {"local 0.0.0.0 with a gateway", [](mainDialog* w) { w->localAddressText->ChangeValue("0.0.0.0"); },
         "The local address 0.0.0.0 cannot be used with a remote gateway; choose the local interface or type its "
         "address.",
         ""},
        {"gateway 0.0.0.0 with a local address", [](mainDialog* w) { w->gatewayText->ChangeValue("0.0.0.0"); },
         "The remote ip cant be obtained", ""},
        {"remote network empty", [](mainDialog* w) { w->remoteNetworkText->ChangeValue(""); },
         "The field Remote Network can't be empty!!!", ""},
        {"remote network not dotted", [](mainDialog* w) { w->remoteNetworkText->ChangeValue("10.20.0"); },
         "The remote Network can't be obtained!!!", ""},
        {"remote netmask empty", [](mainDialog* w) { w->remoteNetmaskText->ChangeValue(""); },
         "The remote Netmask can't be empty!!!", ""},
        {"remote netmask not dotted", [](mainDialog* w) { w->remoteNetmaskText->ChangeValue("255.255.0.x"); },
         "The remote Netmask can't be obtained!!!", ""},
        {"pre-shared key empty", [](mainDialog* w) { w->authenticationField->SetValue(""); }, authBox, authLog},
        {"certificate name empty",
         [](mainDialog* w) {
             // The certificate case switches the method and unmasks the field before emptying it.
             // The box and log texts are the same as for the empty pre-shared key.
             w->certificateRadio->SetValue(true);
             w->authenticationField->SetMasked(false);
             w->authenticationField->SetValue("");
         },
         authBox, authLog},
        // The checks run in the order of the table: the first one decides.
        {"network and gateway both wrong",
         [](mainDialog* w) {
             // Two fields are broken at once, and only the network message is expected. This shows
             // the network check runs before the gateway check.
             w->localNetworkText->ChangeValue("x");
             w->gatewayText->ChangeValue("");
         },
         "Error can't resolve the internal network", ""},
    };

    ASSERT_TRUE(Start());
    // Boxes from start-up are discarded, so each case sees only its own.
    TakeBoxes();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        // Refilling every field each round keeps one case's change from leaking into the next.
        FillValidTunnel(window);
        refusal.change(window);
        const wxString logText = refusal.logText.empty() ? refusal.boxText : refusal.logText;
        // The count is taken before Connect, because several cases share a log text, such as the
        // two local-address cases. Comparing with logged + 1 proves exactly one new entry.
        const int logged = CountLogEntries(window, "Error: " + logText);
        SetConnect(window, true);

        const std::vector<MessageBoxRequest> shown = TakeBoxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, refusal.boxText);
        EXPECT_EQ(shown[0].caption, "Tavrel IPSec Tool Error");
        EXPECT_TRUE(shown[0].style & wxICON_ERROR);
        EXPECT_TRUE(shown[0].style & wxOK);
        EXPECT_EQ(shown[0].parent, nullptr);
        EXPECT_EQ(CountLogEntries(window, "Error: " + logText), logged + 1);
        EXPECT_FALSE(window->connectToggle->GetValue());
        ExpectNoTunnel();
        EXPECT_FALSE(StoredSetting("/lastprofileid").has_value());
    }
    // "Starting Tunnel" is logged once per attempt, even for refused ones, so it comes before the
    // checks.
    EXPECT_EQ(CountLogEntries(window, "Starting Tunnel\n"), static_cast<int>(std::size(refusals)));
}

// The full path: checks pass, the policy is registered and activated, the agent applies it, and
// Disconnect undoes all of it.
TEST_F(ConnectWindowTest, ConnectWritesTheTunnelHasTheAgentApplyItAndDisconnectRemovesIt) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    TakeBoxes();
    SetConnect(window, true);

    // Right after the press, before any idle cycle.
    ASSERT_TRUE(window->policyRegistered);
    ASSERT_TRUE(window->policyActive);
    const std::string id = PolicyId(window);
    EXPECT_EQ(StoredSetting("/lastprofileid").value_or(""), wxString(id));
    // A complete tunnel occupies seven keys in the store. Any other count means a partial or extra
    // write.
    EXPECT_EQ(StoreKeys().size(), 7u);
    EXPECT_EQ(ActivePolicy().value_or("<absent>"), policy_store_path(id));
    EXPECT_EQ(AgentStatus("LastResult").value_or("<absent>"), "applied");
    EXPECT_EQ(AgentStatus("AppliedPolicy").value_or("<absent>"), policy_store_path(id));
    EXPECT_TRUE(window->connectToggle->GetValue());
    EXPECT_NE(window->monitorThread, nullptr);
    // The gateway address kept by the window is the resolved one.
    EXPECT_EQ(window->gatewayAddress, "198.51.100.7");
    EXPECT_TRUE(TakeBoxes().empty());

    // The tunnel as the store holds it.
    const StoredTunnel tunnel = ReadStoredTunnel();
    ASSERT_TRUE(tunnel.complete) << tunnel.problem;
    // Values are compared as the store's numeric codes for the valid tunnel's choices. The
    // lifetime is in seconds.
    ASSERT_EQ(tunnel.isakmp.security_methods.size(), 1u);
    EXPECT_EQ(tunnel.isakmp.security_methods[0].encryption, 3u);
    EXPECT_EQ(tunnel.isakmp.security_methods[0].hash, 2u);
    EXPECT_EQ(tunnel.isakmp.security_methods[0].group, 2u);
    EXPECT_EQ(tunnel.isakmp.security_methods[0].lifetime_seconds, 3500u);
    ASSERT_FALSE(tunnel.negotiation.offers.empty());
    EXPECT_EQ(tunnel.negotiation.offers[0].algorithms[0].encryption, 3u);
    EXPECT_EQ(tunnel.negotiation.offers[0].algorithms[0].integrity, 1u);
    EXPECT_EQ(tunnel.negotiation.offers[0].pfs, 1u);
    const ipv4_address local{192, 0, 2, 10}, hostMask{255, 255, 255, 255};
    const ipv4_address remote{10, 20, 0, 0}, remoteMask{255, 255, 0, 0}, gateway{198, 51, 100, 7};
    // The filters and their entries may come in any order, so every entry is searched for both the
    // outbound and the inbound direction.
    bool outbound = false, inbound = false;
    for (const auto& filter : tunnel.filters) {
        for (const auto& entry : filter.entries) {
            outbound |= entry.source_address == local && entry.source_mask == hostMask &&
                        entry.destination_address == remote && entry.destination_mask == remoteMask;
            inbound |= entry.source_address == remote && entry.source_mask == remoteMask &&
                       entry.destination_address == local && entry.destination_mask == hostMask;
        }
    }
    EXPECT_TRUE(outbound);
    EXPECT_TRUE(inbound);
    std::vector<ipv4_address> endpoints;
    // Each rule must carry exactly one pre-shared-key method whose text is the widened test key.
    for (const auto& rule : tunnel.rules) {
        endpoints.push_back(rule.tunnel_address);
        ASSERT_EQ(rule.auth_methods.size(), 1u);
        EXPECT_EQ(rule.auth_methods[0].type, tavrel::ipsec2k::auth_pre_shared_key);
        EXPECT_TRUE(rule.auth_methods[0].text == tavrel::ipsec2k::widen_text(kKey)) << "the key in the rule differs";
    }
    // The two rules together name both tunnel endpoints, in either order.
    EXPECT_TRUE((endpoints == std::vector<ipv4_address>{gateway, local}) ||
                (endpoints == std::vector<ipv4_address>{local, gateway}));

    // The log: the start, the details, no error, never the key.
    EXPECT_EQ(CountLogEntries(window, "Starting Tunnel\n"), 1);
    const wxString log = LogText(window);
    // "Local Network" is logged with a host mask, which matches the /32 filters above.
    for (const char* line : {"IKE Encryption: 3des\n", "IKE Integrity: md5\n",
                             "Remote Gateway Address: 198.51.100.7\n", "Remote Monitor Address: 127.0.0.1\n",
                             "Remote Network: 10.20.0.0/255.255.0.0\n", "Local Address: 192.0.2.10\n",
                             "Local Network: 192.0.2.10/255.255.255.255\n"}) {
        EXPECT_NE(log.Find(line), wxNOT_FOUND) << line;
    }
    // The log must hold neither an error nor the agent's "does not enforce" message.
    EXPECT_EQ(log.Find("Error"), wxNOT_FOUND) << log;
    EXPECT_EQ(log.Find("does not enforce"), wxNOT_FOUND) << log;
    EXPECT_TRUE(log.Find("Kl4v3") == wxNOT_FOUND) << "the key reached the log";

    // Released: monitor ended, policy deactivated and gone, agent told.
    window->mtuValueText->SetLabel("1400");
    SetConnect(window, false);
    EXPECT_EQ(CountLogEntries(window, "Stoping Tunnel\n"), 1);
    ExpectNoTunnel();
    EXPECT_EQ(window->monitorThread, nullptr);
    EXPECT_EQ(AgentStatus("LastResult").value_or("<absent>"), "cleared");
    EXPECT_FALSE(AgentStatus("AppliedPolicy").has_value());
    EXPECT_TRUE(window->mtuValueText->GetLabel().empty());
    // The window keeps the policy identifier after Disconnect, while the store no longer has it.
    EXPECT_EQ(PolicyId(window), id);
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(ConnectWindowTest, ProposalLifetimeAndGatewayFollowTheFields) {
    struct Variant {
        const char* what;
        const char* gateway;
        int encryption;
        int integrity;
        const char* duration;
        bool certificate;
        const char* remoteMask;
        // Expected.
        const char* gatewayAddress;
        uint32_t lifetime;
        uint32_t espEncryption;
        uint32_t espIntegrity;
        std::vector<const char*> lines;
    };
    // "localhost" must resolve to 127.0.0.1. A duration of "abc" gives a lifetime of 0, an empty
    // one gives 3000, and "600 s" gives its leading number, 600. The integers are choice indices.
    const Variant variants[] = {
        {"host name, DES, no integrity, duration abc", "localhost", 1, 2, "abc", false, "255.255.255.255",
         "127.0.0.1", 0, 1, 0,
         {"IKE Encryption: des\n", "IKE Integrity: none\n", "Remote Gateway Address: 127.0.0.1\n",
          "Remote Network: 10.20.0.0/255.255.255.255\n"}},
        {"certificate, SHA1, empty duration", "198.51.100.7", 0, 1, "", true, "255.255.0.0", "198.51.100.7", 3000, 3,
         2, {"IKE Encryption: 3des\n", "IKE Integrity: sha1\n"}},
        {"leading number of the duration", "198.51.100.7", 0, 0, "600 s", false, "255.255.0.0", "198.51.100.7",
         600, 3, 1, {"IKE Integrity: md5\n"}},
    };
    ASSERT_TRUE(Start());
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        FillValidTunnel(window);
        window->gatewayText->ChangeValue(v.gateway);
        window->ikeEncryptionChoice->SetSelection(v.encryption);
        window->ikeIntegrityChoice->SetSelection(v.integrity);
        window->ikeDurationText->ChangeValue(v.duration);
        window->remoteNetmaskText->ChangeValue(v.remoteMask);
        if (v.certificate) {
            window->certificateRadio->SetValue(true);
            window->authenticationField->SetMasked(false);
            window->authenticationField->SetValue("C=XX, O=Example Org, CN=Example Root CA");
        }
        // A marker line is written before each run. The rfind at 757 then limits the search to the
        // log of the current variant.
        window->LogLine("--- next\n");
        SetConnect(window, true);
        ASSERT_TRUE(window->policyRegistered);
        EXPECT_EQ(window->gatewayAddress, v.gatewayAddress);

        const StoredTunnel tunnel = ReadStoredTunnel();
        ASSERT_TRUE(tunnel.complete) << tunnel.problem;
        EXPECT_EQ(tunnel.isakmp.security_methods[0].lifetime_seconds, v.lifetime);
        EXPECT_EQ(tunnel.negotiation.offers[0].algorithms[0].encryption, v.espEncryption);
        EXPECT_EQ(tunnel.negotiation.offers[0].algorithms[0].integrity, v.espIntegrity);
        for (const auto& rule : tunnel.rules) {
            ASSERT_EQ(rule.auth_methods.size(), 1u);
            EXPECT_EQ(rule.auth_methods[0].type, v.certificate ? tavrel::ipsec2k::auth_certificate
                                                               : tavrel::ipsec2k::auth_pre_shared_key);
        }
        const wxString log = LogText(window);
        const wxString run = log.Mid(static_cast<size_t>(log.rfind("--- next")));
        for (const char* line : v.lines) EXPECT_NE(run.Find(line), wxNOT_FOUND) << line;

        // Disconnect at the end of each variant leaves nothing behind for the next one.
        SetConnect(window, false);
        ExpectNoTunnel();
    }
}

TEST_F(ConnectWindowTest, FailedActivationIsLoggedBeforeTheDetailsAndTheMonitorStillRuns) {
    // An agent that cannot be started.
    ASSERT_TRUE(SetRegistryText("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent", "ImagePath",
                                machineRoot + "/no-such-agent"));
    ASSERT_TRUE(Start());
    // The start-up check already names the agent that cannot be started.
    const std::vector<MessageBoxRequest> atStart = TakeBoxes();
    ASSERT_EQ(atStart.size(), 1u);
    EXPECT_NE(atStart[0].message.Find("no-such-agent"), wxNOT_FOUND) << atStart[0].message;
    FillValidTunnel(window);
    SetConnect(window, true);

    const std::string id = PolicyId(window);
    EXPECT_TRUE(window->policyRegistered);
    // Registration succeeds but activation fails. Even so, the toggle stays pressed, the monitor
    // runs, and all seven store keys exist.
    EXPECT_FALSE(window->policyActive);
    EXPECT_TRUE(window->connectToggle->GetValue());
    EXPECT_NE(window->monitorThread, nullptr);
    EXPECT_EQ(StoreKeys().size(), 7u);
    EXPECT_FALSE(ActivePolicy().has_value());
    const wxString log = LogText(window);
    // The activation error must come before the tunnel details in the log, and no box is shown for
    // it.
    const int error = log.Find("Error on activating policy " + wxString(id) + "\n");
    ASSERT_NE(error, wxNOT_FOUND) << log;
    EXPECT_GT(log.Find("Remote Gateway Address:"), error);
    EXPECT_TRUE(TakeBoxes().empty());
    // The status stays "Inactive" although the monitor runs.
    apptest::Pump(10);
    EXPECT_EQ(window->connectionStatusText->GetLabel(), "Inactive");

    // Released: nothing was active, the policy still leaves the store.
    SetConnect(window, false);
    // Deactivating fails because nothing was active, but unregistering still succeeds, so the
    // store ends empty.
    EXPECT_EQ(CountLogEntries(window, "Error deactivating policy " + wxString(id) + "\n"), 1);
    EXPECT_EQ(CountLogEntries(window, "Error unregistering policy " + wxString(id) + "\n"), 0);
    EXPECT_TRUE(StoreKeys().empty());
    EXPECT_FALSE(window->policyRegistered);
}

// An agent that reads the policy but cannot enforce it (here: the strongswan
// backend with no charon on its socket) says why in its status, and the
// window's log shows it after Connect; the policy is still active, as the
// agent acknowledged the control.
TEST_F(ConnectWindowTest, WhatTheAgentCannotEnforceReachesTheLog) {
    const std::string parameters = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters";
    // The socket path lies under the machine root, where nothing listens.
    const std::string socket = machineRoot + "/no-charon.vici";
    ASSERT_TRUE(SetRegistryText(parameters, "Backend", "strongswan"));
    ASSERT_TRUE(SetRegistryText(parameters, "ViciSocket", socket));
    ASSERT_TRUE(Start());
    TakeBoxes();  // the start-up check names the missing charon
    FillValidTunnel(window);
    SetConnect(window, true);

    // The policy counts as active because the agent acknowledged it, even though the agent's
    // LastResult is "failed".
    ASSERT_TRUE(window->policyActive);
    EXPECT_EQ(AgentStatus("LastResult").value_or("<absent>"), "failed");
    const wxString log = LogText(window);
    // The agent's reason includes the socket path, and it must appear in the log before the tunnel
    // details.
    const int refusal = log.Find("The policy agent does not enforce the policy: charon does not answer on " +
                                 wxString(socket));
    EXPECT_NE(refusal, wxNOT_FOUND) << log;
    EXPECT_GT(log.Find("Remote Gateway Address:"), refusal);
    EXPECT_TRUE(log.Find("Kl4v3") == wxNOT_FOUND) << "the key reached the log";
    SetConnect(window, false);
    ExpectNoTunnel();
}

TEST_F(ConnectWindowTest, ClosingWhileConnectedRemovesThePolicyWithoutAnyBox) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    SetConnect(window, true);
    ASSERT_TRUE(window->policyActive);
    TakeBoxes();

    // Closing runs the same cleanup as Disconnect. The boxes list is checked directly after the
    // close, so no box appeared after the TakeBoxes above.
    ASSERT_TRUE(CloseProgram());
    EXPECT_TRUE(StoreKeys().empty());
    EXPECT_FALSE(ActivePolicy().has_value());
    EXPECT_EQ(AgentStatus("LastResult").value_or("<absent>"), "cleared");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConnectWindowTest, ClosingWhileDisconnectedTouchesNeitherStoreNorActivePolicy) {
    // Another program's policy is active.
    const std::string foreign = std::string(tavrel::ipsec2k::ipsec_store_root) +
                                "ipsecPolicy{11111111-2222-3333-4444-555555555555}";
    ASSERT_TRUE(CreateRegistryKey(foreign));
    ASSERT_TRUE(SetRegistryText(tavrel::ipsec2k::ipsec_store_root, "ActivePolicy", foreign));
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    SetConnect(window, true);
    SetConnect(window, false);
    // Disconnect cleared whatever was active; the foreign policy is named again.
    ASSERT_TRUE(SetRegistryText(tavrel::ipsec2k::ipsec_store_root, "ActivePolicy", foreign));

    ASSERT_TRUE(CloseProgram());
    // Closing while disconnected leaves the foreign policy both active and stored, as the only
    // key.
    EXPECT_EQ(ActivePolicy().value_or("<absent>"), foreign);
    EXPECT_EQ(StoreKeys(), std::vector<std::string>{"ipsecPolicy{11111111-2222-3333-4444-555555555555}"});
}

TEST_F(ConnectWindowTest, StartAfterACrashWhileConnectedRemovesTheLeftPolicy) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    SetConnect(window, true);
    const std::string id = PolicyId(window);
    ASSERT_TRUE(window->policyActive);
    // The run ends without cleaning up, before the tunnel ever came up.
    window->StopMonitor();
    window->policyActive = false;
    window->policyRegistered = false;
    ASSERT_TRUE(CloseProgram());
    ASSERT_EQ(StoreKeys().size(), 7u);
    ASSERT_EQ(ActivePolicy().value_or("<absent>"), policy_store_path(id));

    // The next start: deactivated (the agent stops enforcing it) and removed.
    ASSERT_TRUE(Start());
    // The next start finds the recorded id and logs its removal once. It deactivates the policy
    // and removes it, and the agent reports "cleared".
    EXPECT_EQ(CountLogEntries(window, "Unregister last registered ipsec id " + wxString(id) + "\n"), 1);
    EXPECT_TRUE(StoreKeys().empty());
    EXPECT_FALSE(ActivePolicy().has_value());
    EXPECT_EQ(AgentStatus("LastResult").value_or("<absent>"), "cleared");
    EXPECT_EQ(window->connectionStatusText->GetLabel(), "Inactive");
    // The identifier stays recorded; a start that finds nothing says nothing.
    EXPECT_EQ(StoredSetting("/lastprofileid").value_or(""), wxString(id));
    ASSERT_TRUE(CloseProgram());
    ASSERT_TRUE(Start());
    EXPECT_EQ(LogText(window).Find(wxString(id)), wxNOT_FOUND);
}

TEST_F(ConnectWindowTest, StartUpRemovalLeavesAnotherActivePolicyActive) {
    // Two policies registered; the other one is active.
    auto make = [] {
        auto profile = tavrel::ipsec2k::new_ipsec_profile();
        profile->add_tunnel({{192, 0, 2, 0}, {255, 255, 255, 0}, 0}, {{10, 1, 0, 0}, {255, 255, 0, 0}, 0}, 0,
                            {192, 0, 2, 1}, {198, 51, 100, 1}, 3, 2, false, "other key", nullptr);
        return profile;
    };
    // Two policies are built from the same tunnel, so only their GUIDs tell them apart.
    auto stale = make(), other = make();
    const std::string staleId = tavrel::ipsec2k::guid_to_text(stale->policy_guid());
    const std::string otherId = tavrel::ipsec2k::guid_to_text(other->policy_guid());
    ASSERT_TRUE(tavrel::ipsec2k::register_policy(*stale));
    ASSERT_TRUE(tavrel::ipsec2k::register_policy(*other));
    ASSERT_TRUE(tavrel::ipsec2k::activate_policy(otherId));
    // The settings file records the stale policy's id, while the other policy is the active one.
    apptest::WriteSettingsFile("lastprofileid=" + staleId + "\n");

    ASSERT_TRUE(Start());
    EXPECT_EQ(CountLogEntries(window, "Unregister last registered ipsec id " + wxString(staleId) + "\n"), 1);
    // Removing the stale policy must not clear another policy's active mark.
    EXPECT_EQ(ActivePolicy().value_or("<absent>"), policy_store_path(otherId));
    // The other policy is unregistered here so the store is empty when the test ends.
    EXPECT_TRUE(tavrel::ipsec2k::unregister_policy(otherId));
    EXPECT_TRUE(StoreKeys().empty());
}

TEST_F(ConnectWindowTest, RecordedIdentifierThatIsNoPolicyIdentifierRemovesNothing) {
    // The recorded text is not an identifier in braces like the policy names above. Start must
    // leave the key named from it in place and log that nothing was removed.
    const std::string victim = std::string(tavrel::ipsec2k::ipsec_store_root) + "ipsecPolicyX\\inner";
    ASSERT_TRUE(CreateRegistryKey(victim));
    apptest::WriteSettingsFile("lastprofileid=X\\\\inner\n");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(RegistryKeyExists(victim));
    EXPECT_NE(LogText(window).Find("is not one; no policy was removed"), wxNOT_FOUND);
}

}  // namespace
}  // namespace conntest
