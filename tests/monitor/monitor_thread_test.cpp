// The connection monitor on a real main window under Xvfb, echoing over real
// paths in network namespaces: the tray icon and the window rule, the
// failure pauses, the end without a monitor address, the gateway check
// against the program's own hosts file, the MTU step with the interface MTU
// in the registry, and stopping it at the awkward moments.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "app_test_support.h"
#include "monitor/chkconn_thread.h"
#include "monitor/monitor_channel.h"
#include "monitor_window_support.h"
#include "support/network_namespaces.h"

namespace monitortest {
namespace {

using tavrel::testing::routed_path;

constexpr const char* kProfile = "tvt-profile";
constexpr const char* kAdapter = "tvt-eth0";
// From host A: R answers that it has no route there, at once.
constexpr const char* kNoRoute = "10.200.9.9";
constexpr const char* kGatewayName = "gw.tvt.test";

struct MonitorSetup {
    std::string monitorAddress = routed_path::kHostB;
    std::string gatewayText = routed_path::kRouterNearA;
    std::string connectedGateway = routed_path::kRouterNearA;
    std::string interval = "0";
    std::string timeout = "2";
    std::string failLimit = "3";
    std::string mtuProbe;
    bool setMtu = false;
    bool debug = true;
};

class MonitorThreadTest : public apptest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root for network namespaces";
        path = std::make_unique<routed_path>();
        ASSERT_TRUE(path->ok()) << path->error();
        // Every echo towards kNoRoute draws its "net unreachable" at once.
        ASSERT_TRUE(path->r().set_sysctl("net.ipv4.icmp_ratelimit", "0"));
        window = StartProgram();
        ASSERT_NE(window, nullptr);
        log = std::make_unique<LogRecorder>();
        window->profileChoice->Append(kProfile);
        window->profileChoice->SetSelection(static_cast<int>(window->profileChoice->GetCount()) - 1);
        window->interfaceChoice->Append("Test adapter, ETHERNET", new wxStringClientData(kAdapter));
        window->interfaceChoice->SetSelection(0);
    }

    void TearDown() override {
        if (window && theMainWindow == window) window->StopMonitor();
        log.reset();
        ShellTest::TearDown();
        path.reset();
    }

    void Configure(const MonitorSetup& setup) {
        window->remoteInternalAddressText->ChangeValue(setup.monitorAddress);
        window->gatewayText->ChangeValue(setup.gatewayText);
        window->gatewayAddress = setup.connectedGateway;
        window->echoIntervalText->ChangeValue(setup.interval);
        window->echoTimeoutText->ChangeValue(setup.timeout);
        window->failedAttemptsText->ChangeValue(setup.failLimit);
        window->mtuProbeAddressText->ChangeValue(setup.mtuProbe);
        window->setMtuCheck->SetValue(setup.setMtu);
        window->debugCheck->SetValue(setup.debug);
    }

    // The monitor's echoes leave from host A.
    void StartMonitorOnHostA() {
        InNetworkNamespace onA(path->a());
        ASSERT_TRUE(onA.ok());
        window->StartMonitor();
    }

    // Watching B, with the MTU step probing R through the "tunnel" and B as
    // the gateway.
    void StartWithMtuStep(bool setMtu) {
        MonitorSetup setup;
        setup.gatewayText = routed_path::kHostB;
        setup.connectedGateway = routed_path::kHostB;
        setup.mtuProbe = routed_path::kRouterNearA;
        setup.setMtu = setMtu;
        Configure(setup);
        StartMonitorOnHostA();
    }

    MonitorChannel& Channel() { return *window->monitorLink->channel; }

    bool MonitorEnded() { return !window->monitorRunning && !Channel().threadAlive(); }

    // The numbers after '#' of the failure lines, with -1 for each pause.
    std::vector<int> FailureSequence() const {
        std::vector<int> sequence;
        for (const wxString& text : log->Texts()) {
            const int mark = text.Find("[ FAILED #");
            if (mark != wxNOT_FOUND) {
                long number = -2;
                text.Mid(static_cast<size_t>(mark) + 10).BeforeFirst(' ').ToLong(&number);
                sequence.push_back(static_cast<int>(number));
            } else if (text.Contains("Consecutive Unsuccessfull ECHO REQUEST [ Waiting 5 Secs ]")) {
                sequence.push_back(-1);
            }
        }
        return sequence;
    }

    std::unique_ptr<routed_path> path;
    mainDialog* window = nullptr;
    std::unique_ptr<LogRecorder> log;
};

TEST_F(MonitorThreadTest, ReachableAddressShowsTheTunnelUpAndKeepsTheWindowInTheTray) {
    Configure({});
    StartMonitorOnHostA();

    ASSERT_TRUE(PumpUntil([&] { return window->taskBarIcon->CurrentIconName() == "icon_tbconn"; }));
    EXPECT_TRUE(window->tunnelUp);
    EXPECT_TRUE(window->monitorRunning);
    EXPECT_EQ(window->taskBarIcon->CurrentToolTip(), "tvt-profile :: IPSec Tunnel Active[ OK ]");
    // Not asked to stay up: the monitor sends the window to the tray.
    EXPECT_TRUE(PumpUntil([&] { return !window->IsShown(); }));

    ASSERT_FALSE(log->entries.empty());
    EXPECT_EQ(log->entries.front().text, "Init checkconnThread::Entry()\n");
    EXPECT_TRUE(log->Has("Comparing 10.200.1.1 = 10.200.1.1"));
    EXPECT_TRUE(log->Has("0 ECHO REQUEST TO 10.200.2.2 [ OK ]\n"));
    EXPECT_GE(window->echoReplies, 1u);
    EXPECT_EQ(window->echoFailures, 0u);

    // Brought up (a double-click on the icon): hidden again by the interval wait.
    window->Show();
    EXPECT_TRUE(PumpUntil([&] { return !window->IsShown(); }));
    // Asked to stay up (Restore): it stays while passes go by.
    window->windowRequested = true;
    window->Show();
    const unsigned replies = window->echoReplies;
    ASSERT_TRUE(PumpUntil([&] { return window->echoReplies >= replies + 3; }));
    EXPECT_TRUE(window->IsShown());

    window->StopMonitor();
    EXPECT_TRUE(MonitorEnded());
    EXPECT_EQ(window->monitorThread, nullptr);
    EXPECT_EQ(log->entries.back().text, "Exit pingThread::OnExit()\n");
    EXPECT_FALSE(window->restartRequested);
}

TEST_F(MonitorThreadTest, UnreachableAddressShowsConnectingPausesAfterEachRunOfFailuresAndStopsAfterAPause) {
    MonitorSetup setup;
    setup.monitorAddress = kNoRoute;
    setup.failLimit = "2";
    Configure(setup);
    StartMonitorOnHostA();

    // Two failures, a pause, two failures, a pause.
    ASSERT_TRUE(PumpUntil([&] { return FailureSequence().size() >= 6; }));
    EXPECT_EQ(FailureSequence(), (std::vector<int>{0, 1, -1, 0, 1, -1}));
    EXPECT_TRUE(log->Has("0 ECHO REQUEST TO 10.200.9.9 [ FAILED #0 ] [ "));
    EXPECT_FALSE(window->tunnelUp);
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_tbnoconn");
    EXPECT_EQ(window->taskBarIcon->CurrentToolTip(), "tvt-profile :: IPSec Tunnel Active[ Connecting... ]");
    EXPECT_EQ(window->echoReplies, 0u);
    EXPECT_EQ(window->echoFailures, 4u);
    // Down from the start: the window rule applies on every pass.
    EXPECT_FALSE(window->IsShown());

    // Stopped during the second pause: it returns after the pause and the
    // echo that follows it.
    window->StopMonitor();
    EXPECT_TRUE(MonitorEnded());
    const auto pause = log->Find("4 Consecutive Unsuccessfull ECHO REQUEST [ Waiting 5 Secs ]...\n");
    ASSERT_TRUE(pause.has_value());
    ASSERT_EQ(log->entries.size(), *pause + 3) << "the echo after the pause, then the exit";
    EXPECT_TRUE(log->entries[*pause + 1].text.StartsWith("4 ECHO REQUEST TO 10.200.9.9 [ FAILED #0 ] [ "));
    EXPECT_EQ(log->entries[*pause + 2].text, "Exit pingThread::OnExit()\n");
    EXPECT_EQ(window->echoFailures, 5u);
}

TEST_F(MonitorThreadTest, EmptyMonitorAddressEndsAfterTheWarmUpWithOneLine) {
    struct Case {
        bool debug;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {false, {"Internal Address to monitor its empty exiting now!!!..."}},
        {true,
         {"Init checkconnThread::Entry()\n", "Internal Address to monitor its empty exiting now!!!...",
          "Exit pingThread::OnExit()\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug ? "debug on" : "debug off");
        log->entries.clear();
        MonitorSetup setup;
        setup.monitorAddress = "";
        setup.debug = c.debug;
        Configure(setup);
        StartMonitorOnHostA();
        ASSERT_TRUE(PumpUntil([&] { return MonitorEnded(); }));
        apptest::Pump();
        EXPECT_EQ(log->Texts(), c.lines);
        EXPECT_EQ(window->echoReplies + window->echoFailures, 0u);
        EXPECT_FALSE(window->restartRequested);
    }
}

TEST(MonitorNumbers, MonitoringFieldsReadTheirLeadingNumber) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"30", 30}, {" 7 s", 7}, {"12abc", 12}, {"none", 0}, {"", 0}, {"-3", -3}, {"+4", 4},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(leadingNumber(c.text), c.value) << '"' << c.text << '"';
}

struct GatewayChange {
    const char* name;
    std::string newHosts;
    wxString errorLine;
};

void PrintTo(const GatewayChange& change, std::ostream* out) {
    *out << change.name;
}

class GatewayCheckTest : public MonitorThreadTest, public ::testing::WithParamInterface<GatewayChange> {};

TEST_P(GatewayCheckTest, GatewayNameNoLongerPointingAtTheTunnelAsksForARestart) {
    ASSERT_TRUE(PrivateHostsError().empty()) << PrivateHostsError();
    ASSERT_TRUE(WriteHostsFile(std::string(routed_path::kRouterNearA) + " " + kGatewayName + "\n"));
    MonitorSetup setup;
    setup.gatewayText = kGatewayName;
    Configure(setup);
    StartMonitorOnHostA();
    ASSERT_TRUE(PumpUntil([&] { return window->echoReplies >= 2; }));
    EXPECT_FALSE(window->restartRequested);

    ASSERT_TRUE(WriteHostsFile(GetParam().newHosts));
    ASSERT_TRUE(PumpUntil([&] { return MonitorEnded(); }));
    apptest::Pump();
    EXPECT_TRUE(window->restartRequested);
    const auto error = log->Find(GetParam().errorLine);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(log->entries[*error].level, wxLOG_Error);
    EXPECT_EQ(log->entries[*error].text, GetParam().errorLine);
    // The thread ended right there: no echo after the failed check.
    ASSERT_EQ(log->entries.size(), *error + 2);
    EXPECT_EQ(log->entries[*error + 1].text, "Exit pingThread::OnExit()\n");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GatewayCheckTest,
    ::testing::Values(GatewayChange{"moved", std::string(routed_path::kRouterNearB) + " " + kGatewayName + "\n",
                                    "The remote ip has been changed 10.200.1.1  to  10.200.2.1"},
                      GatewayChange{"gone", "", "The remote ip cant be obtained gw.tvt.test"}),
    [](const ::testing::TestParamInfo<GatewayChange>& info) { return std::string(info.param.name); });

// The MTU step over the real paths from A: towards R (MTU 1500) through the
// "tunnel" and towards B behind the 1400 link as the gateway. 1400 - 65 =
// 1335 is below 1500, so the step offers 1335 for the selected interface.
struct MtuCase {
    const char* name;
    std::optional<uint32_t> oldValue;
    bool createKey;
    int answer;
    // Expected.
    std::vector<wxString> captions;
    wxString question;
    std::optional<uint32_t> newValue;
    bool keyMissingLine;
};

void PrintTo(const MtuCase& mtuCase, std::ostream* out) {
    *out << mtuCase.name;
}

class MtuStepTest : public MonitorThreadTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(MtuStepTest, OffersTheInterfaceMtuAndWritesItOnlyAfterYes) {
    const MtuCase& c = GetParam();
    if (c.createKey) {
        ASSERT_TRUE(CreateInterfaceKey(kAdapter));
    }
    if (c.oldValue) {
        ASSERT_TRUE(SetInterfaceMtu(kAdapter, *c.oldValue));
    }
    boxAnswer = c.answer;
    StartWithMtuStep(true);

    ASSERT_TRUE(PumpUntil([&] { return log->Has("MTU Discovery Result"); }, 40));
    EXPECT_EQ(window->mtuValue, 1400);
    EXPECT_TRUE(log->Has("MTU FOR 10.200.1.1 == 1500 [] MTU FOR 10.200.2.2 == 1400 | diff = -100"));
    EXPECT_TRUE(log->Has("MTU Discovery Result : 1400\n"));
    EXPECT_EQ(log->Has("Can't set MTU value registry key doesn't exists : [ "
                       "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\tvt-eth0 ] \n"),
              c.keyMissingLine);

    std::vector<wxString> captions;
    for (const MessageBoxRequest& box : boxes) captions.push_back(box.caption);
    EXPECT_EQ(captions, c.captions);
    if (!boxes.empty()) {
        EXPECT_EQ(boxes[0].message, c.question);
        EXPECT_EQ(boxes[0].parent, window);
        EXPECT_EQ(boxes[0].style & (wxYES_NO | wxICON_WARNING), wxYES_NO | wxICON_WARNING);
    }
    if (boxes.size() == 2) {
        EXPECT_EQ(boxes[1].message,
                  "The MTU Value has been set on the registry, you need to reboot the Operating System to "
                  "this changes take effect!");
        EXPECT_EQ(boxes[1].parent, nullptr);
        EXPECT_TRUE(boxes[1].style & wxOK);
    }
    EXPECT_EQ(InterfaceMtu(kAdapter), c.newValue);
    // The step runs once; the monitor watches on.
    EXPECT_TRUE(window->monitorRunning);
    EXPECT_TRUE(window->tunnelUp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MtuStepTest,
    ::testing::Values(
        MtuCase{"NewValueYes", std::nullopt, true, wxYES, {"Set New MTU Value", "Message"},
                "A new MTU (  1335  ) its going to be set on the registry\n Proceed ?", 1335u, false},
        MtuCase{"OtherValueNo", 1500u, true, wxNO, {"Replace MTU Value"},
                "A new MTU (  1335  ) its going to replace de OLD value (  1500  ) on the registry\n Proceed ?",
                1500u, false},
        MtuCase{"EqualValue", 1335u, true, wxYES, {}, "", 1335u, false},
        MtuCase{"NoInterfaceKey", std::nullopt, false, wxYES, {}, "", std::nullopt, true}),
    [](const ::testing::TestParamInfo<MtuCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorThreadTest, SetMtuCheckedWhileConnectedRunsTheStepAtTheNextUpPass) {
    ASSERT_TRUE(CreateInterfaceKey(kAdapter));
    boxAnswer = wxNO;
    StartWithMtuStep(false);
    // Well past the sixth pass with the box off: no step.
    ASSERT_TRUE(PumpUntil([&] { return window->echoReplies >= 10; }));
    EXPECT_FALSE(log->Has("MTU FOR "));
    EXPECT_EQ(window->mtuValue, 0);

    window->setMtuCheck->SetValue(true);
    ASSERT_TRUE(PumpUntil([&] { return log->Has("MTU Discovery Result : 1400\n"); }, 40));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Set New MTU Value");
    EXPECT_EQ(InterfaceMtu(kAdapter), std::nullopt);
}

TEST_F(MonitorThreadTest, StopFromInsideAnOpenMtuQuestionEndsTheMonitorWithoutWriting) {
    ASSERT_TRUE(CreateInterfaceKey(kAdapter));
    // The user ends the connection while the question is up (its modal loop
    // runs the stop), then answers Yes.
    bool stopReturned = false;
    SetMessageBoxAnswerer([&](const MessageBoxRequest& box) {
        boxes.push_back(box);
        if (box.caption == "Set New MTU Value") {
            window->StopMonitor();
            stopReturned = true;
        }
        return wxYES;
    });
    StartWithMtuStep(true);
    ASSERT_TRUE(PumpUntil([&] { return stopReturned; }, 40));
    EXPECT_TRUE(MonitorEnded());
    EXPECT_EQ(log->entries.back().text, "Exit pingThread::OnExit()\n");
    apptest::Pump();
    EXPECT_EQ(InterfaceMtu(kAdapter), std::nullopt);
    ASSERT_EQ(boxes.size(), 1u);
}

TEST_F(MonitorThreadTest, StopWhileTheMtuQuestionWaitsToBeShownLetsItComplete) {
    ASSERT_TRUE(CreateInterfaceKey(kAdapter));
    boxAnswer = wxYES;
    StartWithMtuStep(true);
    // The GUI thread is busy elsewhere (no events run) when the question
    // comes; the stop is what shows it.
    ASSERT_TRUE(PumpUntil([&] { return window->echoReplies >= 6; }));
    for (int i = 0; i < 4000 && !Channel().questionPending(); ++i) wxMilliSleep(10);
    ASSERT_TRUE(Channel().questionPending());

    window->StopMonitor();
    EXPECT_TRUE(MonitorEnded());
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Set New MTU Value");
    EXPECT_EQ(InterfaceMtu(kAdapter), 1335u);
    const auto result = log->Find("MTU Discovery Result : 1400\n");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(log->entries.back().text, "Exit pingThread::OnExit()\n");
}

TEST_F(MonitorThreadTest, InterfaceMtuIsNeverOfferedWithoutAnInterfaceOrBelowTheIpv4Minimum) {
    ASSERT_TRUE(CreateInterfaceKey(kAdapter));
    // The thread object alone, never run: its operations on this thread.
    auto channel = std::make_shared<MonitorChannel>();
    auto* thread = new chkconnThread(*window, channel);
    MonitorSettings settings;
    settings.adapterName = kAdapter;
    channel->storeSettings(settings);
    EXPECT_EQ(thread->applyInterfaceMtu(67), -1);
    settings.adapterName.clear();
    channel->storeSettings(settings);
    EXPECT_EQ(thread->applyInterfaceMtu(1335), -1);
    delete thread;
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(InterfaceMtu(kAdapter), std::nullopt);
}

TEST_F(MonitorThreadTest, WindowClosedWithoutStoppingTheMonitorWaitsForItsEnd) {
    Configure({});
    StartMonitorOnHostA();
    ASSERT_TRUE(PumpUntil([&] { return window->tunnelUp.load(); }));
    const std::shared_ptr<MonitorChannel> channel = window->monitorLink->channel;
    // The recording close handler destroys the window without a stop.
    ASSERT_TRUE(CloseProgram());
    window = nullptr;
    EXPECT_FALSE(channel->threadAlive());
}

}  // namespace
}  // namespace monitortest
