/*
 * Finds the largest echo payload that reaches a host with don't-fragment set, by moving a probe
 * size between a lower bound that passed and an upper bound that was too big. tvping_mtu_probe
 * adapts a tvping to the mtu_probe interface, and discoverMtu drives any such probe. discoverMtu
 * takes logging, sleeping, stop checks and the window rule from hooks, and skips each hook that is
 * empty.
 */
#include "monitor/mtu_search.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace tavrel::monitor {

namespace {

constexpr uint32_t kProbeTimeoutMs = 5000;
constexpr uint32_t kPauseBetweenProbesMs = 100;

std::string formatLine(const char* format, int size, int lower, int upper, const std::string& host,
                       const char* errorText = nullptr) {
    // snprintf cuts longer lines to fit the buffer.
    char line[512];
    if (errorText != nullptr)
        std::snprintf(line, sizeof line, format, size, lower, upper, host.c_str(), errorText);
    else
        std::snprintf(line, sizeof line, format, size, lower, upper, host.c_str());
    return line;
}

// The ceiling of half a whole number, negative ones included.
int halfRoundedUp(int value) { return value >= 0 ? (value + 1) / 2 : value / 2; }

}  // namespace

tvping_mtu_probe::tvping_mtu_probe() {
    ping_.timeoutMs = kProbeTimeoutMs;
    ping_.dontFragment = 1;
}

// The size stays set on the tvping for later calls; the error text is read only when the echo
// fails.
mtu_probe::outcome tvping_mtu_probe::echo(const std::string& host, uint32_t size) {
    ping_.dataSize = size;
    outcome result;
    result.result = ping_.echo(host);
    result.lastError = ping_.lastError;
    if (result.result != 0) result.errorText = ping_.errorText();
    return result;
}

int discoverMtu(const std::string& host, mtu_probe& probe, const mtu_search_hooks& hooks) {
    auto debug = [&hooks](const std::string& line) {
        if (hooks.debugLog) hooks.debugLog(line);
    };
    auto sleep = [&hooks](uint32_t ms) {
        if (hooks.sleepMs)
            hooks.sleepMs(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };

    // 1. The probe (the caller's tvping_mtu_probe: 5 s time-out, don't-fragment on).
    // 2. Start values. Whole numbers throughout.
    int lower = 500;
    int upper = 2000;
    int step = 500;
    int size = 500;
    // When the next step would reach or pass upper, the step becomes half the gap, rounded up.
    // Example: after 1500 passes with upper 2000, 1500+500 reaches 2000, so the step becomes 250
    // and 1750 is probed next.
    auto applyStepRule = [&] {
        if (size + step >= upper) step = halfRoundedUp(upper - lower);
    };

    // 3. Repeat until the bounds meet.
    for (;;) {
        // 3.1
        if (hooks.stopRequested && hooks.stopRequested()) return -1;
        // 3.2
        if (hooks.applyWindowRule) hooks.applyWindowRule();
        // 3.3
        if (upper - lower < 2) return lower;
        // 3.4
        const int probed = size;
        mtu_probe::outcome sent = probe.echo(host, static_cast<uint32_t>(probed));
        if (sent.result == 0) {
            // 3.5 Reply: the size passed.
            debug(formatLine("current=%d min=%d max=%d  [ ECHO REQUEST TO IP (%s) SUCCESS ]\n", probed, lower,
                             upper, host));
            // Only a size strictly inside the bounds moves one, so probing a size at a bound
            // changes neither.
            if (lower < size && size < upper) lower = size;
            applyStepRule();
            size = size + step;
        } else if (sent.lastError == kPingTooBigLocal || sent.lastError == kPingTooBigOnPath) {
            // 3.6 Too big.
            debug(formatLine("current=%d min=%d max=%d  [ ECHO REQUEST TO IP (%s) FRAGMENTATION ] \n", probed,
                             lower, upper, host));
            if (lower < size && size < upper) upper = size;
            applyStepRule();
            // Keeps the size from going negative before the cast to uint32_t.
            size = size - step < 0 ? 1 : size - step;
        } else {
            // 3.7 Timed out: move everything down by one.
            if (sent.lastError == kPingTimedOut) {
                // A time-out narrows from both sides: size 1750, lower 1500, upper 2000 become
                // size 1749, lower 1749, upper 1999.
                size = size - 1 < 1 ? 1 : size - 1;
                lower = size;
                upper = upper - 1;
                applyStepRule();
            }
            // 3.8 Any other failure changes nothing: the same size is probed again.
            debug(formatLine("current=%d min=%d max=%d [ ECHO REQUEST TO IP (%s) FAILED ] [ %s ]\n", size, lower,
                             upper, host, sent.errorText.c_str()));
        }
        // 3.9
        sleep(kPauseBetweenProbesMs);
    }
}

}  // namespace tavrel::monitor
