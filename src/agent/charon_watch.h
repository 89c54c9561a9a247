// Keeps a connection to charon open for its events (log lines, IKE and
// CHILD SAs going up and down) on a thread of its own. When charon goes away
// the watch says so and connects again as soon as charon answers, so a
// restarted charon can be given the tunnel again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/vici_message.h"

namespace tavrel::agent {

class charon_watch {
public:
    // Called on the watch's thread, one call at a time.
    class listener {
    public:
        virtual ~listener() = default;
        virtual void charon_answers() = 0;  // connected, events registered
        virtual void charon_gone() = 0;     // after charon_answers, the connection ended
        virtual void charon_event(const std::string& name, const vici::section& message) = 0;
    };

    // How long the watch waits between attempts while charon does not answer.
    static constexpr int retry_ms = 200;

    charon_watch(std::string vici_socket, listener& listener);
    ~charon_watch();  // stop()
    charon_watch(const charon_watch&) = delete;
    charon_watch& operator=(const charon_watch&) = delete;

    bool start(std::string& error);
    // Ends the thread; no listener call follows. Idempotent.
    void stop();

    // Waits (at most `limit`) until the watch is connected and registered, so
    // that no event of a negotiation about to start is missed.
    bool wait_answering(std::chrono::milliseconds limit);

private:
    void run();
    void set_answering(bool answering);

    std::string vici_socket_;
    listener& listener_;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable answering_changed_;
    bool answering_ = false;
};

}  // namespace tavrel::agent
