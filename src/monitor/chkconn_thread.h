// The connection monitor: a detached thread that echoes the address behind
// the gateway, shows the result in the tray icon and on the main window,
// re-resolves the gateway and, once the tunnel is up, runs the MTU step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/thread.h>

#include "monitor/monitor_settings.h"

class mainDialog;
class MonitorChannel;
class wxString;

class chkconnThread : public wxThread {
public:
    // The window must outlive the thread: it stops the monitor before it
    // goes (mainDialog::StopMonitor).
    chkconnThread(mainDialog& owner, std::shared_ptr<MonitorChannel> channel);
    ~chkconnThread() override;

    // The largest echo payload that reaches host with don't-fragment set,
    // -1 when a stop was requested, 0 while the tunnel is down.
    int discoverMtu(const std::string& host);
    // Offers to write value as the selected interface's MTU. 0 when written,
    // declined or already equal; -1 when there is no interface, no key, or
    // the write failed.
    int applyInterfaceMtu(int value);

protected:
    ExitCode Entry() override;
    void OnExit() override;

private:
    bool gatewayCheck();
    void runMtuStep();
    void applyWindowRule();
    // Sets the tray icon for the current tunnelUp value.
    void showTrayState();

    MonitorSettings settings() const;
    void log(const wxString& text);
    void logError(const wxString& text);
    void debugLog(const wxString& text);

    mainDialog& owner;
    std::shared_ptr<MonitorChannel> channel;
    bool mtuDone = false;
    // Locals of one Entry run that the pass steps share.
    int32_t passCount = 0;
    int32_t consecutiveFailures = 0;
    int32_t failLimit = 0;
    int32_t echoTimeoutS = 0;
    int32_t intervalMs = 0;
};
