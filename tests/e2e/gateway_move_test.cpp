// The gateway's name moves while the tunnel is up. The program runs in a
// mount namespace of its own whose /etc/hosts is a private file (made
// before main, while the program has one thread, so every thread and every
// process it starts sees it); the profile's gateway is a name from it. The
// gateway answers on a second address as well. When the name is pointed at
// that address, the monitor asks for a restart, the window disconnects and
// connects again, and the tunnel comes up to the new address.

#include <fstream>
#include <string>

#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/main_dialog.h"
#include "monitor_window_support.h"
#include "tunnel_window_fixture.h"

namespace conntest {
namespace {

constexpr const char* kGatewayName = "gateway.e2e.test";
constexpr const char* kSecondGatewayAddress = "10.98.0.3";

class GatewayMoveTest : public TunnelWindowTest {
protected:
    void SetUp() override {
        TunnelWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(monitortest::PrivateHostsError().empty()) << monitortest::PrivateHostsError();
    }

    // The gateway on both its addresses, one connection for either.
    void ConfigureGatewayOnTwoAddresses() {
        ASSERT_TRUE(ConfigureGateway({}, kKey));  // the connection on the first address, and the key
        std::string output;
        ASSERT_EQ(testbed->gateway().exec(
                      {"ip", "addr", "add", std::string(kSecondGatewayAddress) + "/24", "dev", "g0"}, &output),
                  0)
            << output;
        const std::string conf = testbed->gateway_charon().folder() + "/two-addresses.conf";
        std::ofstream(conf) << "connections {\n  gw {\n    version = 1\n"
                            << "    local_addrs = " << swan_test::kGatewayAddress << ", " << kSecondGatewayAddress
                            << "\n    remote_addrs = " << swan_test::kClientAddress << "\n"
                            << "    proposals = 3des-sha1-modp1024\n"
                            << "    local { auth = psk }\n    remote { auth = psk }\n"
                            << "    children {\n      net {\n        local_ts = 10.99.0.0/24\n"
                            << "        remote_ts = " << swan_test::kClientAddress << "/32\n"
                            << "        esp_proposals = 3des-sha1\n      }\n    }\n  }\n}\n";
        ASSERT_EQ(testbed->gateway_charon().swanctl({"--load-conns", "--file", conf}, &output), 0) << output;
    }

    // The client's tunnel goes to `address`: its IKE SA's remote host.
    bool ClientTunnelTo(const std::string& address) {
        const std::string sas = testbed->client_charon().list_sas();
        return TunnelUp(testbed->client_charon()) && sas.find("remote-host=" + address + " ") != std::string::npos;
    }
};

TEST_F(GatewayMoveTest, TheTunnelFollowsTheGatewaysNameToItsNewAddress) {
    ConfigureGatewayOnTwoAddresses();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(monitortest::WriteHostsFile(std::string(swan_test::kGatewayAddress) + " " + kGatewayName + "\n"));
    StartInClient();
    FillTunnel(false);
    window->gatewayText->ChangeValue(kGatewayName);
    window->echoIntervalText->ChangeValue("1");
    SetConnect(window, true);
    ExpectConnected();
    if (HasFatalFailure()) return;
    EXPECT_EQ(window->gatewayAddress, swan_test::kGatewayAddress);
    EXPECT_TRUE(ClientTunnelTo(swan_test::kGatewayAddress)) << Diagnostics();

    // The name moves: the monitor asks for a restart, and the window
    // connects again, to the new address.
    ASSERT_TRUE(monitortest::WriteHostsFile(std::string(kSecondGatewayAddress) + " " + kGatewayName + "\n"));
    ASSERT_TRUE(PumpFor([&] { return window->gatewayAddress == kSecondGatewayAddress; }, 20)) << Diagnostics();
    EXPECT_EQ(CountLogEntries(window, wxString("Error: The remote ip has been changed ") + swan_test::kGatewayAddress +
                                          "  to  " + kSecondGatewayAddress),
              1);
    ASSERT_TRUE(PumpFor([&] { return ClientTunnelTo(kSecondGatewayAddress); }, 20)) << Diagnostics();
    ASSERT_TRUE(PumpFor([&] { return Status() == "Active [ OK ]" && window->tunnelUp; }, 20))
        << Status().utf8_str().data() << "\n" << Diagnostics();
    EXPECT_TRUE(window->connectToggle->GetValue());
    // The gateway holds the new tunnel only, on its second address.
    EXPECT_TRUE(PumpFor([&] {
        const std::string sas = testbed->gateway_charon().list_sas();
        return sas.find(std::string("local-host=") + kSecondGatewayAddress + " ") != std::string::npos &&
               sas.find(std::string("local-host=") + swan_test::kGatewayAddress + " ") == std::string::npos;
    }, 15)) << Diagnostics();

    ExpectDisconnected();
}

}  // namespace
}  // namespace conntest
