// The policy agent's log: machine_root()/agent/agent.log (folder 0700, file
// 0600), one timestamped line per entry. Control characters in a line (which
// could come from registry texts) are shown as '?', so every entry stays one line.
#pragma once

#include <mutex>
#include <string>

namespace tavrel::agent {

class agent_log {
public:
    agent_log() = default;
    ~agent_log();
    agent_log(const agent_log&) = delete;
    agent_log& operator=(const agent_log&) = delete;

    // Opens (appends to) the log file; without it lines go to stderr.
    bool open(std::string* error = nullptr);
    void write(const std::string& line);

    static std::string default_path();

private:
    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace tavrel::agent
