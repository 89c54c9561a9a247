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

class KillTrialsTest : public CrashTest {
protected:
    // Starts the driver and waits until its window is filled in.
    std::unique_ptr<child_process> StartDriver() {
        auto driver = std::make_unique<child_process>(std::vector<std::string>{driver_program(), "cycle"},
                                                      folder + "/driver.err");
        EXPECT_TRUE(driver->ok());
        EXPECT_TRUE(driver->wait_for_line("ready", std::chrono::seconds(30)))
            << "the driver did not come up; last line \"" << driver->last_line() << "\"";
        return driver;
    }

    // One whole cycle of the driver, not killed: how long Connect, the
    // tunnel coming up and Disconnect take here.
    milliseconds MeasureCycle() {
        auto driver = StartDriver();
        if (::testing::Test::HasFailure()) return milliseconds(0);
        const auto start = clock_type::now();
        EXPECT_TRUE(driver->wait_for_line("disconnect end", std::chrono::seconds(30)));
        const auto cycle = std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
        driver->signal_group(SIGKILL);
        driver->wait_exit(std::chrono::seconds(10));
        EXPECT_EQ(start_and_end_program(folder + "/program.err"), 0);
        return cycle;
    }
};

TEST_F(KillTrialsTest, NothingIsLeftAfterAKillAndTheNextStart) {
    const unsigned long trials = EnvNumber("TAVREL_KILL_TRIALS", 5);
    const unsigned long seed = EnvNumber("TAVREL_KILL_SEED", static_cast<unsigned long>(std::time(nullptr)));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    const milliseconds cycle = MeasureCycle();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(store_keys().empty());
    // Kill moments spread over one cycle and a little beyond, counted from
    // the moment the window is ready: Connect, the tunnel up, Disconnect.
    std::uniform_int_distribution<long> delay(0, cycle.count() + cycle.count() / 10);

    std::map<std::string, int> kills;
    int leftAfterTrials = 0, enforced = 0, failedStarts = 0;
    size_t keysBefore = 0;
    std::ostringstream details;
    for (unsigned long trial = 1; trial <= trials; ++trial) {
        const milliseconds wait(delay(random));
        auto driver = StartDriver();
        ASSERT_FALSE(HasFatalFailure());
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
            details << "trial " << trial << " (" << wait.count() << " ms, " << phase << "): " << keys.size()
                    << " store keys, ActivePolicy " << (active_policy() ? "set" : "absent") << "\n";
        }
        keysBefore = keys.size();
        if (applied) {
            ++enforced;
            details << "trial " << trial << " (" << wait.count() << " ms, " << phase
                    << "): the agent still enforces " << *applied << "\n";
        }
    }

    const std::vector<std::string> left = store_keys();
    std::printf("figure: kill -9 trials %lu (seed %lu), policies left %d (store keys left %zu), "
                "tunnels enforced %d\n",
                trials, seed, count_policies(left), left.size(), enforced);
    std::printf("kills: cycle %lld ms; %d before Connect or after Disconnect, %d in Connect, %d connected, "
                "%d in Disconnect; trials leaving something %d; normal starts that failed %d\n",
                static_cast<long long>(cycle.count()), kills["disconnected"], kills["in Connect"],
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
