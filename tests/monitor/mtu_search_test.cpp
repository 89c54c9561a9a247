// The MTU search: over a real 1400-byte path, and against scripted paths
// for what a real one cannot show quickly (time-outs, stops, refusals).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/mtu_search.h"
#include "support/network_namespaces.h"

namespace {

using tavrel::monitor::discoverMtu;
using tavrel::monitor::mtu_probe;
using tavrel::monitor::mtu_search_hooks;

// Host name handed to every scripted search; the tests check that each probe receives exactly this
// string and that it appears inside the debug log lines.
constexpr const char* kHost = "192.0.2.7";

// A path that answers each size by a rule, and records what was asked.
class scripted_probe : public mtu_probe {
public:
    // The rule maps a payload size to the error code the probe reports, with 0 meaning the echo
    // succeeded.
    explicit scripted_probe(std::function<int32_t(uint32_t)> codeForSize) : codeForSize_(std::move(codeForSize)) {}

    // Records the host and size of each call before answering, so tests can compare the full probe
    // order afterwards.
    outcome echo(const std::string& host, uint32_t size) override {
        hosts.push_back(host);
        sizes.push_back(size);
        outcome result;
        result.lastError = codeForSize_(size);
        // Success is reported as result 0 and failure as -1; only failures get an errorText, which
        // appears as the "[ text for N ]" part of FAILED log lines.
        result.result = result.lastError == 0 ? 0 : -1;
        if (result.result != 0) result.errorText = "text for " + std::to_string(result.lastError);
        return result;
    }

    std::vector<std::string> hosts;
    std::vector<uint32_t> sizes;

private:
    std::function<int32_t(uint32_t)> codeForSize_;
};

// Payloads up to `largest` pass; larger ones draw "fragmentation needed".
std::function<int32_t(uint32_t)> pathPassingUpTo(uint32_t largest) {
    // For example, with largest 1372, a size of 1372 returns 0 and 1373 returns 11009.
    return [largest](uint32_t size) { return size <= largest ? 0 : 11009; };
}

// Hooks that record everything and stop after `probesBeforeStop` probes
// (never when negative).
struct recording_hooks {
    // The hook lambdas capture this, so the object must stay where it was built and must not be
    // copied or moved; the probe must outlive it because stopRequested reads its size count on
    // every check.
    explicit recording_hooks(const scripted_probe* probe, int probesBeforeStop = -1) {
        hooks.stopRequested = [this, probe, probesBeforeStop] {
            ++stopChecks;
            // With probesBeforeStop 4, the fifth stop check sees four recorded sizes and requests
            // the stop before a fifth probe.
            return probesBeforeStop >= 0 && static_cast<int>(probe->sizes.size()) >= probesBeforeStop;
        };
        hooks.applyWindowRule = [this] { ++windowRules; };
        hooks.debugLog = [this](const std::string& line) { lines.push_back(line); };
        hooks.sleepMs = [this](uint32_t ms) { sleeps.push_back(ms); };
    }
    mtu_search_hooks hooks;
    int stopChecks = 0;
    int windowRules = 0;
    std::vector<std::string> lines;
    std::vector<uint32_t> sleeps;
};

// Probe order for a path whose largest passing payload is 1372; the scripted and real-path tests
// both expect this exact list.
const std::vector<uint32_t> kSequenceFor1400 = {500, 1000, 1500, 1250, 1375, 1312,
                                                1344, 1360, 1368, 1372, 1374, 1373};

TEST(MtuSearch, PathOf1400ProbesTheKnownSequenceAndFinds1372) {
    scripted_probe probe(pathPassingUpTo(1372));
    recording_hooks record(&probe);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), 1372);
    EXPECT_EQ(probe.sizes, kSequenceFor1400);
    // Before every probe and once more before the bounds are found to meet.
    EXPECT_EQ(record.stopChecks, 13);
    // Twelve probes produce twelve 100 ms sleeps but thirteen stop checks and window-rule calls.
    EXPECT_EQ(record.windowRules, 13);
    EXPECT_EQ(record.sleeps, std::vector<uint32_t>(12, 100));
    ASSERT_EQ(record.lines.size(), 12u);
    EXPECT_EQ(record.lines[0], "current=500 min=500 max=2000  [ ECHO REQUEST TO IP (192.0.2.7) SUCCESS ]\n");
    EXPECT_EQ(record.lines[2], "current=1500 min=1000 max=2000  [ ECHO REQUEST TO IP (192.0.2.7) FRAGMENTATION ] \n");
    EXPECT_EQ(record.lines[11], "current=1373 min=1372 max=1374  [ ECHO REQUEST TO IP (192.0.2.7) FRAGMENTATION ] \n");
    for (const std::string& host : probe.hosts) EXPECT_EQ(host, kHost);
}

TEST(MtuSearch, FindsEveryLargestPayloadBetween500And1999) {
    for (uint32_t largest = 500; largest <= 1999; ++largest) {
        scripted_probe probe(pathPassingUpTo(largest));
        recording_hooks record(&probe);
        // ASSERT stops at the first failing size, so one wrong bound does not flood the output
        // with about 1500 failures.
        ASSERT_EQ(discoverMtu(kHost, probe, record.hooks), static_cast<int>(largest)) << "largest " << largest;
        ASSERT_LT(probe.sizes.size(), 20u) << "largest " << largest;
    }
}

TEST(MtuSearch, PathPassingAnythingGives1999) {
    for (uint32_t largest : {2000u, 9000u, 65507u}) {
        scripted_probe probe(pathPassingUpTo(largest));
        recording_hooks record(&probe);
        // Even when every size passes, the result is capped at 1999 and the probed sizes stay
        // below the starting maximum of 2000.
        EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), 1999) << "largest " << largest;
        for (uint32_t size : probe.sizes) EXPECT_LT(size, 2000u) << "the upper bound is never probed";
    }
}

TEST(MtuSearch, LocalTooBigCountsLikeTooBigOnThePath) {
    // Sizes 1373 to 1472 return 11009 and larger sizes return 10040, yet the expected probe order
    // matches the pure 11009 path.
    scripted_probe probe([](uint32_t size) { return size <= 1372 ? 0 : size > 1472 ? 10040 : 11009; });
    recording_hooks record(&probe);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), 1372);
    EXPECT_EQ(probe.sizes, kSequenceFor1400);
}

TEST(MtuSearch, TimeOutsLowerSizeAndBothBoundsByOne) {
    // Every probe times out, so the search never narrows; only the stop after four probes ends it,
    // and it returns -1.
    scripted_probe probe([](uint32_t) { return 11010; });
    recording_hooks record(&probe, 4);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), -1);
    EXPECT_EQ(probe.sizes, (std::vector<uint32_t>{500, 499, 498, 497}));
    ASSERT_EQ(record.lines.size(), 4u);
    // After the first time-out at 500, size and minimum both drop to 499 and the maximum drops
    // from 2000 to 1999.
    EXPECT_EQ(record.lines[0],
              "current=499 min=499 max=1999 [ ECHO REQUEST TO IP (192.0.2.7) FAILED ] [ text for 11010 ]\n");
    EXPECT_EQ(record.lines[3],
              "current=496 min=496 max=1996 [ ECHO REQUEST TO IP (192.0.2.7) FAILED ] [ text for 11010 ]\n");
}

TEST(MtuSearch, TimeOutsMidwayStillConverge) {
    // The path of 1400, with the 1344 probe lost once.
    bool lost = false;
    scripted_probe probe([&lost](uint32_t size) {
        if (size == 1344 && !lost) {
            lost = true;
            return 11010;
        }
        return size <= 1372 ? 0 : 11009;
    });
    recording_hooks record(&probe);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), 1372);
    ASSERT_GE(probe.sizes.size(), 8u);
    // The seventh probe (index 6), 1344, times out once, so the next probe is 1343 and the search
    // still reaches 1372.
    EXPECT_EQ(probe.sizes[6], 1344u);
    EXPECT_EQ(probe.sizes[7], 1343u);
}

TEST(MtuSearch, OtherFailuresProbeTheSameSizeAgain) {
    int failures = 0;
    scripted_probe probe([&failures](uint32_t size) {
        if (size == 1000 && failures < 2) {
            ++failures;
            return 10065;
        }
        return size <= 1372 ? 0 : 11009;
    });
    recording_hooks record(&probe);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), 1372);
    ASSERT_GE(probe.sizes.size(), 4u);
    EXPECT_EQ((std::vector<uint32_t>(probe.sizes.begin(), probe.sizes.begin() + 4)),
              (std::vector<uint32_t>{500, 1000, 1000, 1000}));
    EXPECT_EQ(record.lines[1],
              "current=1000 min=500 max=2000 [ ECHO REQUEST TO IP (192.0.2.7) FAILED ] [ text for 10065 ]\n");
}

TEST(MtuSearch, PathRefusing500AlternatesWith0UntilStopped) {
    // Only size 0 passes here; the expected order alternates 500 and 0 and ends only when the stop
    // hook fires after seven probes.
    scripted_probe probe([](uint32_t size) { return size == 0 ? 0 : 10040; });
    recording_hooks record(&probe, 7);
    EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), -1);
    EXPECT_EQ(probe.sizes, (std::vector<uint32_t>{500, 0, 500, 0, 500, 0, 500}));
}

TEST(MtuSearch, StopRequestEndsTheSearchBeforeTheNextProbe) {
    for (int probesBeforeStop : {0, 1, 5}) {
        scripted_probe probe(pathPassingUpTo(1372));
        recording_hooks record(&probe, probesBeforeStop);
        EXPECT_EQ(discoverMtu(kHost, probe, record.hooks), -1);
        EXPECT_EQ(probe.sizes.size(), static_cast<size_t>(probesBeforeStop));
        // windowRules equals the probe count, so no window rule runs after a stop request; with 0
        // the search ends before its first probe.
        EXPECT_EQ(record.windowRules, probesBeforeStop) << "no window rule after the stop";
    }
}

TEST(MtuSearch, RunsWithoutHooks) {
    scripted_probe probe(pathPassingUpTo(600));
    mtu_search_hooks none;
    // Every other hook is left empty to show the search runs without them; the no-op sleepMs
    // avoids the real 100 ms waits the default would make.
    none.sleepMs = [](uint32_t) {};
    EXPECT_EQ(discoverMtu(kHost, probe, none), 600);
}

// --- the real path ------------------------------------------------------------

// Wraps the real probe and keeps each size and outcome.
class recording_probe : public mtu_probe {
public:
    outcome echo(const std::string& host, uint32_t size) override {
        outcome result = real_.echo(host, size);
        sizes.push_back(size);
        // Successes are stored as 0 and failures as their lastError, matching the code convention
        // of scripted_probe.
        codes.push_back(result.result == 0 ? 0 : result.lastError);
        return result;
    }
    std::vector<uint32_t> sizes;
    std::vector<int32_t> codes;

private:
    tavrel::monitor::tvping_mtu_probe real_;
};

TEST(MtuSearchRealPath, AcrossTheRouterFinds1372WithTheKnownProbes) {
    // Skipped rather than failed when not root, because the namespaces and raw sockets need it.
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (network namespaces, raw sockets)";
    tavrel::testing::routed_path path;
    ASSERT_TRUE(path.ok()) << path.error();
    int found = 0;
    recording_probe probe;
    std::vector<std::string> lines;
    // The outer ASSERT checks that run itself succeeded; found, probe and lines are filled in by
    // reference inside the lambda.
    ASSERT_TRUE(path.a().run([&] {
        mtu_search_hooks hooks;  // real 100 ms sleeps
        hooks.debugLog = [&lines](const std::string& line) { lines.push_back(line); };
        found = discoverMtu(tavrel::testing::routed_path::kHostB, probe, hooks);
    }));
    EXPECT_EQ(found, 1372);
    EXPECT_EQ(probe.sizes, kSequenceFor1400);
    // 1500 does not leave A (MTU 1500); 1375, 1374 and 1373 are turned back by R.
    EXPECT_EQ(probe.codes, (std::vector<int32_t>{0, 0, 10040, 0, 11009, 0, 0, 0, 0, 0, 11009, 11009}));
    ASSERT_EQ(lines.size(), 12u);
    // The tenth line logs the 1372 probe with the bounds it was chosen between, 1368 and 1375.
    EXPECT_EQ(lines[9], "current=1372 min=1368 max=1375  [ ECHO REQUEST TO IP (10.200.2.2) SUCCESS ]\n");
}

}  // namespace
