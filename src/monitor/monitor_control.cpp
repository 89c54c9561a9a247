// The main window's side of the connection monitor: starting it, stopping it
// while the requests it queued still run, and the settings copy it reads.
#include <chrono>
#include <memory>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "monitor/chkconn_thread.h"
#include "monitor/monitor_channel.h"
#include "monitor/monitor_text.h"

namespace {

std::string utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

std::string textOf(const wxTextCtrl* field) {
    return field ? utf8(field->GetValue()) : std::string();
}

bool checked(const wxCheckBox* box) {
    return box && box->GetValue();
}

// The adapter name attached to the selected interface entry.
std::string selectedAdapterName(const wxChoice* interfaces) {
    if (!interfaces) return {};
    const int selection = interfaces->GetSelection();
    if (selection == wxNOT_FOUND || !interfaces->HasClientObjectData()) return {};
    const auto* name = dynamic_cast<const wxStringClientData*>(interfaces->GetClientObject(selection));
    return name ? utf8(name->GetData()) : std::string();
}

MonitorSettings readMonitorSettings(const mainDialog& window) {
    MonitorSettings settings;
    if (window.profileChoice) settings.profileName = utf8(window.profileChoice->GetStringSelection());
    settings.monitorAddress = textOf(window.remoteInternalAddressText);
    settings.gatewayText = textOf(window.gatewayText);
    settings.mtuProbeAddress = textOf(window.mtuProbeAddressText);
    settings.adapterName = selectedAdapterName(window.interfaceChoice);
    settings.setMtu = checked(window.setMtuCheck);
    settings.debug = checked(window.debugCheck);
    settings.failLimitText = textOf(window.failedAttemptsText);
    settings.echoTimeoutText = textOf(window.echoTimeoutText);
    settings.intervalText = textOf(window.echoIntervalText);
    settings.connectedGateway = utf8(window.gatewayAddress);
    return settings;
}

// Made on first use. While a monitor runs, its settings copy follows the
// controls at every idle cycle; the window's shown state is mirrored always.
MonitorChannel& channelOf(mainDialog& window) {
    if (!window.monitorLink) {
        window.monitorLink = std::make_shared<MonitorLink>();
        MonitorChannel* channel = window.monitorLink->channel.get();
        window.Bind(wxEVT_IDLE, [&window, channel](wxIdleEvent& event) {
            if (channel->threadAlive()) {
                channel->storeSettings(readMonitorSettings(window));
            } else {
                window.monitorThread = nullptr;
            }
            event.Skip();
        });
        window.Bind(wxEVT_SHOW, [&window, channel](wxShowEvent& event) {
            if (event.GetEventObject() == &window) channel->windowShown = event.IsShown();
            event.Skip();
        });
        channel->windowShown = window.IsShown();
    }
    return *window.monitorLink->channel;
}

// Carries out what is queued for the GUI thread (the monitor's requests among
// it) and repaints, but takes no user input and runs no idle handlers.
void dispatchWhileWaiting() {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
}

}  // namespace

void mainDialog::StartMonitor() {
    // Never two monitors side by side.
    StopMonitor();

    MonitorChannel& channel = channelOf(*this);
    channel.storeSettings(readMonitorSettings(*this));
    channel.windowShown = IsShown();
    echoReplies = 0;
    echoFailures = 0;

    auto* thread = new chkconnThread(*this, monitorLink->channel);
    if (thread->Create() != wxTHREAD_NO_ERROR) {
        delete thread;
        LogLine(translated("Can't create thread!!"));
        return;
    }
    channel.attach(thread);
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        channel.detach();
        delete thread;
        LogLine(translated("Can't create thread!!"));
        return;
    }
    monitorThread = thread;
}

void mainDialog::StopMonitor() {
    if (!monitorLink) return;
    MonitorChannel& channel = *monitorLink->channel;
    if (channel.requestStop()) {
        // The thread sees the request at its next stop check; until it ends,
        // what it queued (log lines, icons, an MTU question) is carried out.
        for (;;) {
            const auto seen = channel.requestCount();
            dispatchWhileWaiting();
            if (channel.waitForEndOrRequest(seen, std::chrono::milliseconds(50))) break;
        }
        // What it queued on its way out.
        if (wxTheApp) wxTheApp->ProcessPendingEvents();
    }
    monitorThread = nullptr;
}
