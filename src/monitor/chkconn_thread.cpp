#include "monitor/chkconn_thread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <wx/string.h>
#include <wx/utils.h>

#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "monitor/monitor_channel.h"
#include "monitor/monitor_text.h"
#include "monitor/tvping.h"
#include "platform/resolver.h"

using tavrel::monitor::tvping;

namespace {

constexpr uint32_t kWarmUpTimeoutMs = 2000;
constexpr unsigned long kWarmUpSleepMs = 1000;
constexpr unsigned long kFailurePauseMs = 5000;
constexpr unsigned long kIntervalStepMs = 100;
// The first passes run back to back; from this pass count on, a pass that
// starts with the tunnel up waits the interval.
constexpr int32_t kQuickPasses = 5;

// Seconds to milliseconds, held within what a signed 32-bit value carries.
int32_t secondsToMs(int32_t seconds) {
    const int64_t ms = int64_t{seconds} * 1000;
    if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

// Whole milliseconds since start, so that an interval of 0 still waits one step.
int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

chkconnThread::chkconnThread(mainDialog& owner, std::shared_ptr<MonitorChannel> channel)
    : wxThread(wxTHREAD_DETACHED), owner(owner), channel(std::move(channel)) {}

chkconnThread::~chkconnThread() {
    // The last thing the thread does with the window's side: from here on
    // StopMonitor sees it ended.
    channel->detach();
}

wxThread::ExitCode chkconnThread::Entry() {
    // 1. Running.
    owner.monitorRunning = true;
    debugLog(translated("Init checkconnThread::Entry()\n"));

    // 2. This thread's own echo, and the monitoring numbers, read once.
    tvping probe;
    {
        const MonitorSettings atStart = settings();
        failLimit = leadingNumber(atStart.failLimitText);
        echoTimeoutS = leadingNumber(atStart.echoTimeoutText);
        // A negative interval would leave no wait at all between echoes.
        intervalMs = std::max(0, secondsToMs(leadingNumber(atStart.intervalText)));
    }
    passCount = 0;
    consecutiveFailures = 0;

    // 3. Warm-up echo, outcome ignored.
    probe.timeoutMs = kWarmUpTimeoutMs;
    probe.echo(settings().monitorAddress);
    wxMilliSleep(kWarmUpSleepMs);

    // 4. Nothing to watch.
    if (settings().monitorAddress.empty()) {
        log(translated("Internal Address to monitor its empty exiting now!!!..."));
        return 0;
    }
    // 5.
    if (TestDestroy()) return 0;

    // 6. The passes.
    for (;;) {
        // 6.1 Tray icon, set again on every pass.
        showTrayState();

        // 6.2 Up and past the first passes: the MTU step once, then the interval.
        if (owner.tunnelUp && passCount > kQuickPasses) {
            if (!mtuDone && settings().setMtu) {
                runMtuStep();
                mtuDone = true;
            }
            const auto intervalStart = std::chrono::steady_clock::now();
            while (elapsedMs(intervalStart) <= intervalMs) {
                if (TestDestroy()) return 0;
                applyWindowRule();
                wxMilliSleep(kIntervalStepMs);
            }
        }

        // 6.3 The gateway's name must still point where the tunnel goes.
        if (!gatewayCheck()) {
            owner.restartRequested = true;
            return 0;
        }

        // 6.4
        if (!owner.tunnelUp) applyWindowRule();

        // 6.5 A pause after failLimit failures in a row.
        if (consecutiveFailures >= failLimit) {
            consecutiveFailures = 0;
            log(wxString::Format("%d %s...\n", passCount,
                                 translated("Consecutive Unsuccessfull ECHO REQUEST [ Waiting 5 Secs ]")));
            wxMilliSleep(kFailurePauseMs);
        }

        // 6.6 The user's time-out from the first interval on; never set back.
        if (passCount > kQuickPasses && owner.tunnelUp) {
            const int32_t timeoutMs = secondsToMs(echoTimeoutS);
            probe.timeoutMs = timeoutMs < 0 ? 0 : static_cast<uint32_t>(timeoutMs);
        }

        // 6.7 The echo.
        const std::string address = settings().monitorAddress;
        if (probe.echo(address) != 0) {
            owner.tunnelUp = false;
            ++owner.echoFailures;
            debugLog(wxString::Format("%d ECHO REQUEST TO %s [ FAILED #%d ] [ %s ]\n", passCount,
                                      wxString::FromUTF8(address), consecutiveFailures,
                                      wxString::FromUTF8(probe.errorText())));
            ++consecutiveFailures;
        } else {
            owner.tunnelUp = true;
            ++owner.echoReplies;
            consecutiveFailures = 0;
            debugLog(wxString::Format("%d ECHO REQUEST TO %s [ OK ]\n", passCount, wxString::FromUTF8(address)));
        }

        // 6.8
        ++passCount;
        if (TestDestroy()) return 0;
    }
}

void chkconnThread::OnExit() {
    debugLog(translated("Exit pingThread::OnExit()\n"));
    owner.monitorRunning = false;
}

bool chkconnThread::gatewayCheck() {
    // 1. (Name resolution needs no start-up here.)
    // 2. The gateway as an address, or its name's first address.
    const std::string gatewayText = settings().gatewayText;
    tavrel::platform::ipv4_address address = 0;
    // 3.
    if (!tavrel::platform::resolve_ipv4(gatewayText, &address)) {
        logError(wxString::Format("%s %s", translated("The remote ip cant be obtained"),
                                  wxString::FromUTF8(gatewayText)));
        return false;
    }
    // 4.
    const std::string connected = settings().connectedGateway;
    const std::string now = tavrel::platform::ipv4_text(address);
    debugLog(wxString::Format("%s %s %s %s", translated("Comparing"), wxString::FromUTF8(connected), "=",
                              wxString::FromUTF8(now)));
    // 5.
    if (now != connected) {
        logError(wxString::Format("%s %s %s %s", translated("The remote ip has been changed"),
                                  wxString::FromUTF8(connected), translated(" to "), wxString::FromUTF8(now)));
        return false;
    }
    return true;
}

void chkconnThread::applyWindowRule() {
    // Shown and not asked to stay up: hide it. One hide request at a time.
    if (!channel->windowShown || owner.windowRequested) return;
    if (channel->hidePending.exchange(true)) return;
    mainDialog* window = &owner;
    MonitorChannel* sharedChannel = channel.get();
    const bool queued = channel->post([window, sharedChannel] {
        sharedChannel->hidePending = false;
        if (window->IsShown() && !window->windowRequested) window->Hide();
    });
    if (!queued) channel->hidePending = false;
}

void chkconnThread::showTrayState() {
    const bool up = owner.tunnelUp;
    const wxString toolTip =
        wxString::Format("%s :: %s", wxString::FromUTF8(settings().profileName),
                         translated(up ? "IPSec Tunnel Active[ OK ]" : "IPSec Tunnel Active[ Connecting... ]"));
    const std::wstring tip = toolTip.ToStdWstring();
    const char* iconName = up ? "icon_tbconn" : "icon_tbnoconn";
    mainDialog* window = &owner;
    channel->post([window, iconName, tip] {
        if (window->taskBarIcon) window->taskBarIcon->SetIconByName(iconName, wxString(tip));
    });
}

MonitorSettings chkconnThread::settings() const {
    return channel->settings();
}

void chkconnThread::log(const wxString& text) {
    mainDialog* window = &owner;
    channel->post([window, line = text.ToStdWstring()] { window->LogLine(wxString(line)); });
}

void chkconnThread::logError(const wxString& text) {
    mainDialog* window = &owner;
    channel->post([window, line = text.ToStdWstring()] { window->LogErrorLine(wxString(line)); });
}

void chkconnThread::debugLog(const wxString& text) {
    if (settings().debug) log(text);
}
