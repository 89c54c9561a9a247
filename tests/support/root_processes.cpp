/*
 * Finds, by their environment, the processes that belong to one machine root, and kills them.
 * `processes_of_root` scans /proc, `kill_processes_of_root` sends SIGKILL to what it finds, and
 * `process_gone` tells when each one has ended. `read_file` gives an empty string for anything it
 * cannot read.
 */
#include "support/root_processes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrel::testing {

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<pid_t> processes_of_root(const std::string& root) {
    std::vector<pid_t> found;
    std::error_code ignored;
    // Both the path as given and its canonical form are matched, so a root given through a
    // symlinked folder such as a linked /tmp is still found.
    const std::string entries[] = {"TAVREL_MACHINE_ROOT=" + root,
                                   "TAVREL_MACHINE_ROOT=" + fs::weakly_canonical(root, ignored).string()};
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        // Only numeric /proc entries are processes. This process is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid()) continue;
        // The environment is a list of NUL-separated entries. An unreadable one, such as another
        // user's process, reads as empty and never matches.
        std::istringstream environment(read_file(process.path().string() + "/environ"));
        for (std::string item; std::getline(environment, item, '\0');) {
            if (item == entries[0] || item == entries[1]) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// An empty stat file means the process is gone. Otherwise the state letter sits two bytes after
// the last ')'. The last one is used because the command name in parentheses may contain ')'
// itself: in "12 (a) b) Z …" the state is Z.
bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void kill_processes_of_root(const std::string& root) {
    // Up to three rounds, since a process being killed may have started others meanwhile. Each pid
    // is given up to 500 × 10 ms, 5 s, to be gone before the next round looks again.
    for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> pids = processes_of_root(root);
        if (pids.empty()) return;
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) {
            for (int i = 0; i < 500 && !process_gone(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace tavrel::testing
