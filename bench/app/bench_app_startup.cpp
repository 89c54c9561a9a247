// Start-up cost of the program beside a minimal wxWidgets dialog program
// built in the same tree, measured in the same run: the time from process
// start to the main window's first idle event, and the peak resident set.
// Prints medians and the ratios program / baseline (target: 1.3 or less).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Applied to both the start-time ratio and the peak-RSS ratio.
constexpr double kTargetRatio = 1.3;

// CLOCK_MONOTONIC is shared by all processes on the machine, so this reading and the probe's
// printed one can be subtracted.
long long MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// startMs runs from just before fork to the probe's reported first idle; peakRssKiB is the child's
// maxrss from wait4, which Linux gives in KiB.
struct Sample {
    bool ok = false;
    double startMs = 0;
    long peakRssKiB = 0;
};

// Runs one probe: forks, execs, waits for its "first-idle" line and for its end.
Sample RunProbe(const std::string& program, const std::string& home, const std::string& root) {
    // Returns with ok false when the pipe or the fork fails.
    Sample sample;
    int out[2];
    if (pipe(out) != 0) return sample;
    // Taken before fork, so fork and exec count toward start-up.
    const long long started = MonotonicNanoseconds();
    const pid_t child = fork();
    if (child < 0) return sample;
    if (child == 0) {
        // In the child, stdout goes to the pipe and stderr to /dev/null; 127 is the exit code if
        // execl fails, and it makes the sample fail.
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(out[0]);
        close(out[1]);
        setenv("HOME", home.c_str(), 1);
        setenv("TAVREL_MACHINE_ROOT", root.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child exits.
    close(out[1]);

    std::string text;
    long long firstIdle = 0;
    // Bounded: a probe that does not report within 30 s is killed.
    for (int waited = 0; waited < 300 && firstIdle == 0;) {
        // Each empty 100 ms poll counts as one of 300 waits (30 s); a read of 0 or an error ends
        // the loop early.
        pollfd ready{out[0], POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled == 0) {
            ++waited;
            continue;
        }
        char buffer[256];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        const size_t at = text.find("first-idle ");
        // The number is parsed only once its line ends, so a read that splits "first-idle 123" in
        // the middle of the number is not taken short.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            firstIdle = std::atoll(text.c_str() + at + std::strlen("first-idle "));
    }
    if (firstIdle == 0) kill(child, SIGKILL);

    int status = 0;
    rusage usage{};
    // The child is then reaped, polling every 100 ms up to 300 times; on the last try it is killed
    // and waited for with a blocking call.
    for (int waited = 0; waited < 300; ++waited) {
        if (wait4(child, &status, WNOHANG, &usage) == child) break;
        if (waited == 299) {
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
        }
        usleep(100000);
    }
    close(out[0]);
    // ok needs both the report and a clean exit with status 0.
    sample.ok = firstIdle != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // For example, a start at 5,000,000,000 ns and a report of 5,240,000,000 give 240.0 ms.
    sample.startMs = static_cast<double>(firstIdle - started) / 1e6;
    sample.peakRssKiB = usage.ru_maxrss;
    return sample;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the two middle values: {2, 4, 6, 8} gives 5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_app_startup: needs a display; run it through scripts/run-bench\n");
        return 1;
    }
    // One argument sets the rounds; anything below 1, including text that atoi reads as 0, becomes
    // 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // Both probes are looked up beside this executable.
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string programProbe = (folder / "tavrel-startup-probe").string();
    const std::string baselineProbe = (folder / "wx-minimal-dialog-probe").string();

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-bench-app.XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    const std::string scratch = pattern;
    const std::string home = scratch + "/home";
    const std::string root = scratch + "/machine-root";
    fs::create_directories(home);

    std::vector<double> programMs, baselineMs, programRss, baselineRss;
    bool failed = false;
    // One warm-up run of each fills the file cache; then alternate the order
    // so neither side always runs first.
    RunProbe(programProbe, home, root);
    // The results of the warm-up runs are discarded.
    RunProbe(baselineProbe, home, root);
    for (int round = 0; round < rounds && !failed; ++round) {
        // Even rounds run the program first, odd rounds the baseline.
        const bool programFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isProgram = (turn == 0) == programFirst;
            const Sample s = RunProbe(isProgram ? programProbe : baselineProbe, home, root);
            if (!s.ok) {
                std::fprintf(stderr, "bench_app_startup: %s did not start and end cleanly\n",
                             isProgram ? programProbe.c_str() : baselineProbe.c_str());
                failed = true;
                break;
            }
            (isProgram ? programMs : baselineMs).push_back(s.startMs);
            (isProgram ? programRss : baselineRss).push_back(static_cast<double>(s.peakRssKiB));
        }
    }
    std::error_code ignored;
    // The folder is removed before the failure return, so a failed run leaves no scratch folder.
    fs::remove_all(scratch, ignored);
    if (failed) return 1;

    const double startProgram = Median(programMs), startBaseline = Median(baselineMs);
    const double rssProgram = Median(programRss), rssBaseline = Median(baselineRss);
    const double startRatio = startProgram / startBaseline;
    const double rssRatio = rssProgram / rssBaseline;
    std::printf("start to first idle (median of %d): program %.1f ms, minimal dialog %.1f ms, ratio %.2f\n",
                rounds, startProgram, startBaseline, startRatio);
    std::printf("peak RSS (median of %d):            program %.0f KiB, minimal dialog %.0f KiB, ratio %.2f\n",
                rounds, rssProgram, rssBaseline, rssRatio);
    const bool withinTarget = startRatio <= kTargetRatio && rssRatio <= kTargetRatio;
    std::printf("target ratio %.1f or less: %s\n", kTargetRatio, withinTarget ? "met" : "NOT met");
    // Returns 0 whether or not the target is met; the verdict is only printed.
    return 0;
}
