// The path MTU search: the largest echo payload that reaches a host and comes
// back with don't-fragment set, found by probing sizes between 500 and 2000.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "monitor/tvping.h"

namespace tavrel::monitor {

// One don't-fragment echo of a given payload size towards a host.
class mtu_probe {
public:
    struct outcome {
        int32_t result = -1;  // 0 reply, -1 failure
        int32_t lastError = 0;
        std::string errorText;
    };
    virtual ~mtu_probe() = default;
    virtual outcome echo(const std::string& host, uint32_t size) = 0;
};

// The real probe: a tvping with a 5 s time-out and don't-fragment on.
class tvping_mtu_probe : public mtu_probe {
public:
    tvping_mtu_probe();
    outcome echo(const std::string& host, uint32_t size) override;

private:
    tvping ping_;
};

// What the search needs from the thread that runs it.
struct mtu_search_hooks {
    std::function<bool()> stopRequested;                 // checked before every probe
    std::function<void()> applyWindowRule;               // applied before every probe
    std::function<void(const std::string&)> debugLog;    // one debug line, logged literally
    std::function<void(uint32_t)> sleepMs;               // empty: a real sleep
};

// Probes host until the bounds meet and returns the largest payload that
// passed, or -1 when a stop was requested. Sleeps 100 ms between probes.
int discoverMtu(const std::string& host, mtu_probe& probe, const mtu_search_hooks& hooks);

}  // namespace tavrel::monitor
