// The fixture of the end-to-end tests: two namespaces with a charon each
// (the gateway with 10.99.0.0/24 behind it), the program's window with its
// GUI thread in the client namespace (so Connect starts the agent and the
// monitor there) and its agent on the strongswan backend, and the checks of
// a tunnel seen from both sides.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/string.h>

#include "charon_testbed.h"
#include "window_test_support.h"

namespace conntest {

std::string ReadText(const std::string& path);
// IKE SA established and its child SA installed.
bool TunnelUp(const swan_test::charon_daemon& charon);
using apptest::PumpFor;
// Waits (without the event loop) until done holds or `seconds` have passed.
bool WaitFor(const std::function<bool()>& done, int seconds);

class TunnelWindowTest : public WindowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The program with its GUI thread in the client namespace.
    void StartInClient();
    bool ConfigureGateway(const swan_test::gateway_settings& settings, const std::string& key);

    // Our address alone, the gateway's network behind it, the monitor
    // probing the gateway's private address, 3DES/SHA1 main mode, the
    // pre-shared key kKey.
    void FillTunnel(bool pfs);

    wxString Status() const;
    std::string AgentLog() const;
    bool BothSidesUp();
    std::string Diagnostics();
    // Up on both sides, the echo answered, the window showing it.
    void ExpectConnected();
    // Disconnect: the SAs go on both sides, and "ActivePolicy" with them.
    void ExpectDisconnected();

    std::unique_ptr<swan_test::tunnel_testbed> testbed;
    std::unique_ptr<ThreadInNamespace> inside;
    std::unique_ptr<tavrel::testing::background_process> program;
    std::string folder;
};

}  // namespace conntest
