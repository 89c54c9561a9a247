// The program killed with SIGKILL at random moments of Connect and
// Disconnect, each time followed by a normal start of the real program (its
// start-up removes a policy an earlier run left) ended the normal way. After
// every trial nothing of the killed run may be left: no key under the policy
// store root, no "ActivePolicy", and no tunnel the agent still enforces.
//
// TAVREL_KILL_TRIALS sets the number of trials (5 by default),
// TAVREL_KILL_SWAN_TRIALS those over a strongSwan tunnel (3 by default),
// TAVREL_KILL_SEED the seed of the kill moments (printed either way).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "agent/backend_selection.h"
#include "charon_testbed.h"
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

// A pre-shared key for one run: to the gateway through vici and to the
// driver through its environment, never into a file or the output.
std::string RunKey() {
    unsigned char bytes[12] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string key = "trial-";
    for (unsigned char b : bytes) key += {kHex[b >> 4], kHex[b & 15]};
    return key;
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

// Where the trials run: the driver's and the program's command prefix, the
// driver's tunnel, and how to tell that a tunnel is still enforced.
struct TrialPlace {
    std::vector<std::string> prefix;  // e.g. {"ip", "netns", "exec", NAME}
    std::vector<std::string> driverArguments;
    std::function<std::string()> tunnelLeft;  // empty when none is
};

// What the trials found.
struct TrialResults {
    CycleTimes times;
    std::map<std::string, int> kills;
    int leftAfterTrials = 0, enforced = 0, failedStarts = 0;
    std::vector<std::string> left;
    std::string details;
};

class KillTrialsTest : public CrashTest {
protected:
    std::unique_ptr<child_process> StartDriver(const TrialPlace& place) {
        std::vector<std::string> argv = place.prefix;
        argv.push_back(driver_program());
        argv.insert(argv.end(), place.driverArguments.begin(), place.driverArguments.end());
        auto driver = std::make_unique<child_process>(argv, folder + "/driver.err");
        EXPECT_TRUE(driver->ok());
        return driver;
    }

    // Two whole cycles of the driver, not killed, then the normal start.
    CycleTimes MeasureCycle(const TrialPlace& place) {
        CycleTimes times;
        auto driver = StartDriver(place);
        std::map<std::string, clock_type::time_point> seen;
        const auto deadline = clock_type::now() + std::chrono::seconds(60);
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
        EXPECT_EQ(start_and_end_program(folder + "/program.err", place.prefix), 0);
        return times;
    }

    // `trials` kills, each followed by a normal start; what was left after each.
    TrialResults RunTrials(const TrialPlace& place, unsigned long trials, unsigned long seed) {
        TrialResults results;
        std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
        results.times = MeasureCycle(place);
        if (HasFailure()) return results;
        EXPECT_TRUE(store_keys().empty());
        size_t keysBefore = 0;
        std::ostringstream details;
        for (unsigned long trial = 1; trial <= trials; ++trial) {
            const KillWindow& window = kWindows[random() % std::size(kWindows)];
            const long span = (results.times.*window.span).count();
            const milliseconds wait(std::uniform_int_distribution<long>(0, span + span / 10 + 1)(random));
            auto driver = StartDriver(place);
            if (!driver->wait_for_line(window.anchor, std::chrono::seconds(60))) {
                ADD_FAILURE() << "no \"" << window.anchor << "\" from the driver; last line \""
                              << driver->last_line() << "\"";
                return results;
            }
            const auto killAt = clock_type::now() + wait;
            while (driver->read_line(killAt)) {
            }
            driver->signal_group(SIGKILL);
            driver->wait_exit(std::chrono::seconds(10));
            const std::string phase = Phase(driver->last_line());
            ++results.kills[phase];

            if (start_and_end_program(folder + "/program.err", place.prefix) != 0) ++results.failedStarts;
            const std::vector<std::string> keys = store_keys();
            // Only what this trial added counts against it.
            if (keys.size() > keysBefore || active_policy()) {
                ++results.leftAfterTrials;
                details << "trial " << trial << " (" << wait.count() << " ms after \"" << window.anchor
                        << "\", " << phase << "): " << keys.size() << " store keys, ActivePolicy "
                        << (active_policy() ? "set" : "absent") << "\n";
            }
            keysBefore = keys.size();
            const std::string tunnel = place.tunnelLeft();
            if (!tunnel.empty()) {
                ++results.enforced;
                details << "trial " << trial << " (" << phase << "): still enforced: " << tunnel << "\n";
            }
        }
        results.left = store_keys();
        results.details = details.str();
        return results;
    }

    // The figure line and the targets: nothing left, nothing enforced.
    void Report(const char* what, const TrialResults& r, unsigned long trials, unsigned long seed) {
        std::printf("figure: %s %lu (seed %lu), policies left %d (store keys left %zu), tunnels enforced %d\n",
                    what, trials, seed, count_policies(r.left), r.left.size(), r.enforced);
        std::printf("kills: Connect %lld ms, Disconnect %lld ms, cycle %lld ms; %d before Connect or after "
                    "Disconnect, %d in Connect, %d connected, %d in Disconnect; trials leaving something %d; "
                    "normal starts that failed %d\n",
                    static_cast<long long>(r.times.connect.count()),
                    static_cast<long long>(r.times.disconnect.count()),
                    static_cast<long long>(r.times.whole.count()), At(r.kills, "disconnected"),
                    At(r.kills, "in Connect"), At(r.kills, "connected"), At(r.kills, "in Disconnect"),
                    r.leftAfterTrials, r.failedStarts);
        std::fflush(stdout);
        EXPECT_EQ(count_policies(r.left), 0) << r.details;
        EXPECT_TRUE(r.left.empty()) << r.details;
        EXPECT_EQ(r.enforced, 0) << r.details;
        EXPECT_EQ(r.leftAfterTrials, 0) << r.details;
        EXPECT_EQ(r.failedStarts, 0) << r.details;
    }

    static int At(const std::map<std::string, int>& counts, const char* key) {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    }
};

// The agent on the record backend: a tunnel is enforced while the agent's
// status names an applied policy.
TEST_F(KillTrialsTest, NothingIsLeftAfterAKillAndTheNextStart) {
    const unsigned long trials = EnvNumber("TAVREL_KILL_TRIALS", 5);
    const unsigned long seed = EnvNumber("TAVREL_KILL_SEED", static_cast<unsigned long>(std::time(nullptr)));
    TrialPlace place;
    place.driverArguments = {"cycle"};
    place.tunnelLeft = [] { return agent_status("AppliedPolicy").value_or(""); };
    const TrialResults results = RunTrials(place, trials, seed);
    ASSERT_FALSE(HasFailure());
    Report("kill -9 trials", results, trials, seed);
}

// The same over a real tunnel: the driver and the program in the client
// namespace of the strongSwan testbed, the agent on the strongswan backend.
// A tunnel is enforced while the client's charon still has an SA.
// TAVREL_KILL_SWAN_TRIALS sets the number (3 by default).
TEST_F(KillTrialsTest, NothingIsLeftOfAStrongSwanTunnelAfterAKillAndTheNextStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << ")";
    const unsigned long trials = EnvNumber("TAVREL_KILL_SWAN_TRIALS", 3);
    const unsigned long seed = EnvNumber("TAVREL_KILL_SEED", static_cast<unsigned long>(std::time(nullptr)));
    std::filesystem::create_directories(folder + "/swan");
    auto testbed = std::make_unique<swan_test::tunnel_testbed>(folder + "/swan");
    ASSERT_TRUE(testbed->ok()) << testbed->error();
    const std::string key = RunKey();
    std::string error;
    ASSERT_TRUE(testbed->configure_gateway({}, key, error)) << error;
    ASSERT_TRUE(set_agent_parameter_text(tavrel::agent::backend_value, "strongswan"));
    ASSERT_TRUE(set_agent_parameter_text(tavrel::agent::vici_socket_value, testbed->client_charon().socket()));
    setenv("TAVREL_CRASH_DRIVER_KEY", key.c_str(), 1);

    TrialPlace place;
    place.prefix = {"ip", "netns", "exec", testbed->client().name()};
    place.driverArguments = {"cycle", "swan"};
    swan_test::charon_daemon& client = testbed->client_charon();
    place.tunnelLeft = [&client]() -> std::string {
        // The agent's Disconnect has charon close the SAs; give it a moment.
        for (int poll = 0; poll < 100; ++poll) {
            if (client.has_no_sa()) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "SAs in the client's charon";
    };
    const TrialResults results = RunTrials(place, trials, seed);
    unsetenv("TAVREL_CRASH_DRIVER_KEY");
    // The agent goes before its charon.
    if (const pid_t agent = agent_of_root(machineRoot); agent > 0) kill(agent, SIGKILL);
    ASSERT_FALSE(HasFailure());
    Report("kill -9 trials over strongSwan", results, trials, seed);
    testbed.reset();
}

}  // namespace
}  // namespace crashtest
