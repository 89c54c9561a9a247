// The monitor inside the whole program: Connect starts it, the window shows
// the tunnel up once it replies, and when the gateway's name (in the
// program's own hosts file) moves or stops resolving, the idle handler
// disconnects and connects again: the store then holds the tunnel for the
// new address, or nothing when the name no longer resolves.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/main_dialog.h"
#include "ipsec2k/misc.h"
#include "monitor_window_support.h"
#include "window_test_support.h"

namespace monitortest {
namespace {

using tavrel::ipsec2k::ipv4_address;

class MonitorRestartTest : public conntest::WindowTest {
protected:
    wxString Status() const { return window->connectionStatusText->GetLabel(); }

    // The tunnel endpoints of the stored rules.
    static std::vector<ipv4_address> StoredEndpoints() {
        const conntest::StoredTunnel tunnel = conntest::ReadStoredTunnel();
        std::vector<ipv4_address> endpoints;
        if (!tunnel.complete) return endpoints;
        for (const auto& rule : tunnel.rules) endpoints.push_back(rule.tunnel_address);
        return endpoints;
    }

    static bool Has(const std::vector<ipv4_address>& all, const ipv4_address& one) {
        return std::find(all.begin(), all.end(), one) != all.end();
    }
};

TEST_F(MonitorRestartTest, GatewayNameMovingRebuildsTheTunnelAndANameGoneEndsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the program's own hosts file";
    ASSERT_TRUE(PrivateHostsError().empty()) << PrivateHostsError();
    ASSERT_TRUE(WriteHostsFile("198.51.100.7 gw.tvt.test\n"));
    ASSERT_TRUE(Start());
    conntest::FillValidTunnel(window);  // the monitor echoes 127.0.0.1
    window->gatewayText->ChangeValue("gw.tvt.test");
    window->echoIntervalText->ChangeValue("0");
    window->failedAttemptsText->ChangeValue("3");
    window->echoTimeoutText->ChangeValue("2");
    conntest::SetConnect(window, true);
    ASSERT_TRUE(window->policyActive);
    EXPECT_EQ(window->gatewayAddress, "198.51.100.7");

    // The monitor's first reply: the window shows the tunnel up.
    ASSERT_TRUE(PumpUntil([&] { return Status() == "Active [ OK ]"; }));
    EXPECT_TRUE(Has(StoredEndpoints(), ipv4_address{198, 51, 100, 7}));
    const wxString firstPolicy = window->registeredPolicyId;

    // The name now points elsewhere: a new tunnel for the new address.
    ASSERT_TRUE(WriteHostsFile("198.51.100.8 gw.tvt.test\n"));
    ASSERT_TRUE(PumpUntil([&] { return window->gatewayAddress == "198.51.100.8" && !window->restartRequested; }));
    EXPECT_TRUE(window->policyActive);
    EXPECT_TRUE(window->connectToggle->GetValue());
    EXPECT_NE(window->registeredPolicyId, firstPolicy);
    const std::vector<ipv4_address> moved = StoredEndpoints();
    EXPECT_TRUE(Has(moved, ipv4_address{198, 51, 100, 8}));
    EXPECT_FALSE(Has(moved, ipv4_address{198, 51, 100, 7}));
    EXPECT_EQ(conntest::StoreKeys().size(), 7u);
    EXPECT_EQ(conntest::CountLogEntries(window, "Error: The remote ip has been changed 198.51.100.7  to  198.51.100.8"), 1);
    // A new monitor watches the new tunnel.
    EXPECT_TRUE(PumpUntil([&] { return window->monitorRunning && Status() == "Active [ OK ]"; }));

    // The name no longer resolves: the new start is refused and nothing stays.
    TakeBoxes();
    ASSERT_TRUE(WriteHostsFile(""));
    ASSERT_TRUE(PumpUntil([&] { return Status() == "Inactive" && !window->restartRequested; }));
    EXPECT_EQ(conntest::CountLogEntries(window, "Error: The remote ip cant be obtained gw.tvt.test"), 1);
    EXPECT_FALSE(window->policyActive);
    EXPECT_FALSE(window->connectToggle->GetValue());
    EXPECT_TRUE(conntest::StoreKeys().empty());
    const std::vector<MessageBoxRequest> shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "The remote ip cant be obtained");
    EXPECT_FALSE(window->monitorRunning);
}

}  // namespace
}  // namespace monitortest
