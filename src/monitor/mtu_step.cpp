// The MTU step of the connection monitor: the two path MTU searches and the
// offer to write a matching interface MTU.
#include <cstdint>
#include <string>

#include <wx/msgdlg.h>
#include <wx/string.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "monitor/chkconn_thread.h"
#include "monitor/monitor_channel.h"
#include "monitor/monitor_text.h"
#include "monitor/mtu_search.h"
#include "monitor/regkey.h"
#include "platform/registry.h"

namespace {

// An echo's IPv4 and ICMP headers: payload + 28 is the packet size.
constexpr int kEchoHeaders = 28;
// What the tunnel adds to each packet, kept free of the interface MTU.
constexpr int kTunnelOverhead = 65;
// The smallest MTU an IPv4 interface may have.
constexpr int kSmallestIpv4Mtu = 68;

}  // namespace

void chkconnThread::runMtuStep() {
    // 1. Probe behind the tunnel: the MTU probe address, else the monitor address.
    const MonitorSettings atStart = settings();
    const std::string probeAddress =
        atStart.mtuProbeAddress.empty() ? atStart.monitorAddress : atStart.mtuProbeAddress;

    // 2. Path MTU through the tunnel.
    const int tunnelSearch = discoverMtu(probeAddress);
    if (tunnelSearch < 0) return;  // stop requested
    const int tunnelMtu = tunnelSearch + kEchoHeaders;

    // 3. Path MTU to the gateway itself.
    const std::string gatewayText = settings().gatewayText;
    const int gatewaySearch = discoverMtu(gatewayText);
    if (gatewaySearch < 0) return;  // stop requested
    const int gatewayMtu = gatewaySearch + kEchoHeaders;
    owner.mtuValue = gatewayMtu;

    // 4.
    debugLog(wxString::Format("MTU FOR %s == %d [] MTU FOR %s == %d | diff = %d",
                              wxString::FromUTF8(atStart.mtuProbeAddress), tunnelMtu,
                              wxString::FromUTF8(gatewayText), gatewayMtu, gatewayMtu - tunnelMtu));

    // 5. Leave room for the tunnel's overhead where the tunnel path is larger.
    const int interfaceMtu = gatewayMtu - kTunnelOverhead;
    if (interfaceMtu < tunnelMtu && gatewayMtu != tunnelMtu) applyInterfaceMtu(interfaceMtu);

    // 6.
    log(wxString::Format("%s : %d\n", translated("MTU Discovery Result"), owner.mtuValue.load()));
    // 7. The caller marks the step done.
}

int chkconnThread::discoverMtu(const std::string& host) {
    if (!owner.tunnelUp) return 0;
    tavrel::monitor::tvping_mtu_probe probe;
    tavrel::monitor::mtu_search_hooks hooks;
    hooks.stopRequested = [this] { return TestDestroy(); };
    hooks.applyWindowRule = [this] { applyWindowRule(); };
    hooks.debugLog = [this](const std::string& line) { debugLog(wxString::FromUTF8(line)); };
    return tavrel::monitor::discoverMtu(host, probe, hooks);
}

int chkconnThread::applyInterfaceMtu(int value) {
    // A value no IPv4 interface can carry is never offered.
    if (value < kSmallestIpv4Mtu) return -1;

    // 1. The selected interface.
    const std::string adapterName = settings().adapterName;
    if (adapterName.empty()) return -1;

    // 2. Its TCP/IP settings key; closed on every path by the key object.
    tavrel::monitor::regkey key(tavrel::platform::HKEY_LOCAL_MACHINE);
    const std::string keyPath = tavrel::monitor::interfaceKeyPath(adapterName);
    if (!key.open(tavrel::platform::HKEY_LOCAL_MACHINE, keyPath)) {
        debugLog(wxString::Format("Can't set MTU value registry key doesn't exists : [ %s ] \n",
                                  wxString::FromUTF8(keyPath)));
        return -1;
    }

    // 3. The question follows the current value; an equal one needs none.
    uint32_t oldValue = 0;
    const bool hasOldValue = key.getDword(tavrel::monitor::kMtuValueName, &oldValue) &&
                             key.valueType == tavrel::platform::REG_DWORD;
    if (hasOldValue && oldValue == static_cast<uint32_t>(value)) return 0;

    wxString caption;
    wxString message;
    if (!hasOldValue) {
        caption = translated("Set New MTU Value");
        message = wxString::Format("%s %d %s", translated("A new MTU ( "), value,
                                   translated(" ) its going to be set on the registry\n Proceed ?"));
    } else {
        caption = translated("Replace MTU Value");
        message = wxString::Format("%s %d %s %d %s", translated("A new MTU ( "), value,
                                   translated(" ) its going to replace de OLD value ( "),
                                   static_cast<int>(oldValue),
                                   translated(" ) on the registry\n Proceed ?"));
    }

    // 4. Asked on the GUI thread; this thread waits for the answer.
    mainDialog* window = &owner;
    const int answer = channel->ask(
        [window, caption = caption.ToStdWstring(), message = message.ToStdWstring()] {
            return ShowMessageBox(wxString(message), wxString(caption), wxYES_NO | wxICON_WARNING, window);
        },
        wxNO);

    // 5.
    if (answer != wxYES) return 0;

    // 6.
    if (!key.setDword(tavrel::monitor::kMtuValueName, static_cast<uint32_t>(value))) {
        debugLog(wxString::Format("Can't create MTU registry key value : [ %s\\MTU ] \n",
                                  wxString::FromUTF8(keyPath)));
        return -1;
    }
    const std::wstring done =
        translated("The MTU Value has been set on the registry, you need to reboot the Operating System to this "
                   "changes take effect!")
            .ToStdWstring();
    channel->post([done] { ShowMessageBox(wxString(done), "Message", wxOK | wxCENTRE); });
    return 0;
    // 7. The key closes as it goes out of scope.
}
