// How long one echo and one MTU search take, beside a baseline measured in
// the same run:
//   - one tvping echo (socket set-up included) against iputils ping's own
//     round-trip time on the same path, on loopback and across a router;
//   - the MTU search over a 1400-byte path against its floor, the sum of the
//     100 ms pauses it makes between probes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/mtu_search.h"
#include "monitor/tvping.h"
#include "support/network_namespaces.h"

namespace {

using clock_type = std::chrono::steady_clock;
using tavrel::testing::network_namespace;
using tavrel::testing::routed_path;

constexpr int kEchoes = 400;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Median microseconds of one tvping echo to host, run inside `where`.
// Returns a negative value when an echo fails.
double tvping_echo_us(const network_namespace& where, const char* host) {
    std::vector<double> times;
    bool failed = false;
    where.run([&] {
        tavrel::monitor::tvping ping;
        ping.timeoutMs = 2000;
        ping.echo(host);  // warm-up (ARP, caches)
        for (int i = 0; i < kEchoes && !failed; ++i) {
            auto start = clock_type::now();
            int result = ping.echo(host);
            auto took = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
            if (result != 0) {
                std::fprintf(stderr, "echo to %s failed: %s\n", host, ping.errorText());
                failed = true;
            }
            times.push_back(took);
        }
    });
    return failed ? -1.0 : median(times);
}

// iputils ping's average round-trip time in microseconds on the same path,
// or a negative value when it cannot be read.
double iputils_rtt_us(const network_namespace& where, const char* host) {
    std::string output;
    where.exec({"ping", "-q", "-n", "-c", std::to_string(kEchoes), "-i", "0.002", "-W", "2", host}, &output);
    std::string::size_type at = output.find("rtt min/avg/max/mdev = ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "ping gave no round-trip times:\n%s\n", output.c_str());
        return -1.0;
    }
    double minimum = 0, average = 0;
    if (std::sscanf(output.c_str() + at, "rtt min/avg/max/mdev = %lf/%lf", &minimum, &average) != 2) return -1.0;
    return average * 1000.0;
}

void report_echo(const char* label, const network_namespace& where, const char* host) {
    double ours = tvping_echo_us(where, host);
    double baseline = iputils_rtt_us(where, host);
    if (ours < 0 || baseline <= 0) {
        std::printf("%s: failed\n", label);
        return;
    }
    std::printf("%s: %.1f us, ping: %.1f us, ratio %.2f (target 1.5 or less)\n", label, ours, baseline,
                ours / baseline);
}

void report_mtu_search(routed_path& path) {
    int found = 0;
    double elapsed_ms = 0;
    double slept_ms = 0;
    path.a().run([&] {
        tavrel::monitor::tvping_mtu_probe probe;
        tavrel::monitor::mtu_search_hooks hooks;
        hooks.sleepMs = [&slept_ms](uint32_t ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            slept_ms += ms;
        };
        auto start = clock_type::now();
        found = tavrel::monitor::discoverMtu(routed_path::kHostB, probe, hooks);
        elapsed_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    });
    if (found != 1372 || slept_ms <= 0) {
        std::printf("mtu search over the 1400 path: failed (found %d)\n", found);
        return;
    }
    std::printf("mtu search over the 1400 path: %.1f ms, floor (pauses): %.0f ms, ratio %.3f (target 1.05 or less)\n",
                elapsed_ms, slept_ms, elapsed_ms / slept_ms);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("echo loopback: skipped (needs root)\n");
        std::printf("echo across the router: skipped (needs root)\n");
        std::printf("mtu search over the 1400 path: skipped (needs root)\n");
        return 0;
    }
    routed_path path;
    if (!path.ok()) {
        std::fprintf(stderr, "cannot build the namespaces: %s\n", path.error().c_str());
        return 1;
    }
    report_echo("echo loopback", path.a(), "127.0.0.1");
    report_echo("echo across the router", path.a(), routed_path::kHostB);
    report_mtu_search(path);
    return 0;
}
