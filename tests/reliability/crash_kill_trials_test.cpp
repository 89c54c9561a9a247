// The program killed with SIGKILL at random moments of Connect and
// Disconnect, each time followed by a normal start of the real program (its
// start-up removes a policy an earlier run left) ended the normal way. After
// every trial nothing of the killed run may be left: no key under the policy
// store root, no "ActivePolicy", and no tunnel the agent still enforces.
//
// TAVREL_KILL_TRIALS sets the number of trials (5 by default),
// TAVREL_KILL_SEED the seed of the kill moments (printed either way).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "crash_trial_support.h"

namespace crashtest {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

// Where in its cycle the driver was when it died: the last step it printed.
std::string Phase(const std::string& lastLine) {
    if (lastLine == "connect begin") return "in Connect";
    if (lastLine == "connect end" || lastLine == "up" || lastLine == "not up") return "connected";
    if (lastLine == "disconnect begin") return "in Disconnect";
    return "disconnected";
}

// How long the steps of one cycle take here, from the driver's lines.
struct CycleTimes {
    milliseconds connect{0};     // "connect begin" to "connect end"
    milliseconds disconnect{0};  // "disconnect begin" to "disconnect end"
    milliseconds whole{0};       // "connect begin" to "disconnect end"
};

// Where a trial kills: from which line of the driver on, and within how long.
struct KillWindow {
    const char* anchor;
    milliseconds CycleTimes::*span;
};

// A third of the kills inside Connect, a third inside Disconnect (both are
// short beside the whole cycle, so uniform moments would rarely land there),
// a third anywhere in the cycle.
const KillWindow kWindows[] = {
    {"connect begin", &CycleTimes::connect},
    {"disconnect begin", &CycleTimes::disconnect},
    {"ready", &CycleTimes::whole},
};

class KillTrialsTest : public CrashTest {
protected:
    std::unique_ptr<child_process> StartDriver() {
        auto driver = std::make_unique<child_process>(std::vector<std::string>{driver_program(), "cycle"},
                                                      folder + "/driver.err");
        EXPECT_TRUE(driver->ok());
        return driver;
    }

    // Two whole cycles of the driver, not killed, then the normal start.
    CycleTimes MeasureCycle() {
        CycleTimes times;
        auto driver = StartDriver();
        std::map<std::string, clock_type::time_point> seen;
        const auto deadline = clock_type::now() + std::chrono::seconds(40);
        // The second cycle is the one the trials meet: the agent already runs.
        int cycles = 0;
        while (auto line = driver->read_line(deadline)) {
            seen[*line] = clock_type::now();
            if (*line == "disconnect end" && ++cycles == 2) break;
        }
        for (const char* step : {"connect begin", "connect end", "disconnect begin", "disconnect end"})
            EXPECT_TRUE(seen.count(step)) << "no \"" << step << "\" from the driver";
        if (HasFailure()) return times;
        auto between = [&](const char* from, const char* to) {
            return std::chrono::duration_cast<milliseconds>(seen[to] - seen[from]);
        };
        times.connect = between("connect begin", "connect end");
        times.disconnect = between("disconnect begin", "disconnect end");
        times.whole = between("connect begin", "disconnect end");
        driver->signal_group(SIGKILL);
        driver->wait_exit(std::chrono::seconds(10));
        EXPECT_EQ(start_and_end_program(folder + "/program.err"), 0);
        return times;
    }
};

TEST_F(KillTrialsTest, NothingIsLeftAfterAKillAndTheNextStart) {
    const unsigned long trials = EnvNumber("TAVREL_KILL_TRIALS", 5);
    const unsigned long seed = EnvNumber("TAVREL_KILL_SEED", static_cast<unsigned long>(std::time(nullptr)));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    const CycleTimes times = MeasureCycle();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(store_keys().empty());

    std::map<std::string, int> kills;
    int leftAfterTrials = 0, enforced = 0, failedStarts = 0;
    size_t keysBefore = 0;
    std::ostringstream details;
    for (unsigned long trial = 1; trial <= trials; ++trial) {
        const KillWindow& window = kWindows[random() % std::size(kWindows)];
        const long span = (times.*window.span).count();
        const milliseconds wait(std::uniform_int_distribution<long>(0, span + span / 10 + 1)(random));
        auto driver = StartDriver();
        ASSERT_TRUE(driver->wait_for_line(window.anchor, std::chrono::seconds(40)))
            << "no \"" << window.anchor << "\" from the driver; last line \"" << driver->last_line() << "\"";
        const auto killAt = clock_type::now() + wait;
        while (driver->read_line(killAt)) {
        }
        driver->signal_group(SIGKILL);
        driver->wait_exit(std::chrono::seconds(10));
        const std::string phase = Phase(driver->last_line());
        ++kills[phase];

        const int exitStatus = start_and_end_program(folder + "/program.err");
        if (exitStatus != 0) ++failedStarts;
        const std::vector<std::string> keys = store_keys();
        const std::optional<std::string> applied = agent_status("AppliedPolicy");
        // Only what this trial added counts against it.
        if (keys.size() > keysBefore || active_policy()) {
            ++leftAfterTrials;
            details << "trial " << trial << " (" << wait.count() << " ms after \"" << window.anchor << "\", "
                    << phase << "): " << keys.size() << " store keys, ActivePolicy "
                    << (active_policy() ? "set" : "absent") << "\n";
        }
        keysBefore = keys.size();
        if (applied) {
            ++enforced;
            details << "trial " << trial << " (" << phase << "): the agent still enforces " << *applied << "\n";
        }
    }

    const std::vector<std::string> left = store_keys();
    std::printf("figure: kill -9 trials %lu (seed %lu), policies left %d (store keys left %zu), "
                "tunnels enforced %d\n",
                trials, seed, count_policies(left), left.size(), enforced);
    std::printf("kills: Connect %lld ms, Disconnect %lld ms, cycle %lld ms; %d before Connect or after "
                "Disconnect, %d in Connect, %d connected, %d in Disconnect; trials leaving something %d; "
                "normal starts that failed %d\n",
                static_cast<long long>(times.connect.count()), static_cast<long long>(times.disconnect.count()),
                static_cast<long long>(times.whole.count()), kills["disconnected"], kills["in Connect"],
                kills["connected"], kills["in Disconnect"], leftAfterTrials, failedStarts);
    std::fflush(stdout);
    EXPECT_EQ(count_policies(left), 0) << details.str();
    EXPECT_TRUE(left.empty()) << details.str();
    EXPECT_EQ(enforced, 0) << details.str();
    EXPECT_EQ(leftAfterTrials, 0) << details.str();
    EXPECT_EQ(failedStarts, 0) << details.str();
}

}  // namespace
}  // namespace crashtest
