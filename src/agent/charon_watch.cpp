/*
 * Runs a thread that keeps a vici connection to charon registered for ike-updown, child-updown and
 * log events and hands each event to the listener. start creates a self-pipe and the thread. stop
 * writes one byte into that pipe, which wakes the thread whether it is sleeping between attempts
 * or waiting for an event, and then joins it. answering_ is guarded by mutex_ and signalled
 * through answering_changed_. It is true only while the thread holds a registered connection, and
 * wait_answering waits for exactly that.
 */
#include "agent/charon_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/vici_client.h"

namespace tavrel::agent {

namespace {

// Registered in this order on every new connection; if any one registration fails, the whole
// connection counts as failed.
constexpr const char* watched_events[] = {"ike-updown", "child-updown", "log"};

}  // namespace

charon_watch::charon_watch(std::string vici_socket, listener& listener)
    : vici_socket_(std::move(vici_socket)), listener_(listener) {}

charon_watch::~charon_watch() { stop(); }

bool charon_watch::start(std::string& error) {
    // A second start while the thread runs does nothing, so the pipe the thread polls is not
    // replaced.
    if (thread_.joinable()) return true;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void charon_watch::stop() {
    if (thread_.joinable()) {
        const char wake = 1;
        // Retried on EINTR so a signal cannot lose the wake-up; without it the thread, waiting
        // with no timeout, would keep join blocked.
        while (write(stop_pipe_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int& fd : stop_pipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void charon_watch::set_answering(bool answering) {
    std::lock_guard<std::mutex> lock(mutex_);
    answering_ = answering;
    answering_changed_.notify_all();
}

bool charon_watch::wait_answering(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return answering_changed_.wait_for(lock, limit, [this] { return answering_; });
}

void charon_watch::run() {
    bool answered = false;
    for (;;) {
        // 1. Connect and ask for the events; while charon does not answer,
        //    try again shortly.
        vici::connection charon;
        std::string error;
        bool connected = charon.open(vici_socket_, error);
        for (const char* event : watched_events) connected = connected && charon.register_event(event, error);
        if (!connected) {
            if (answered) listener_.charon_gone();
            answered = false;
            struct pollfd stop {stop_pipe_[0], POLLIN, 0};
            // The stop pipe doubles as the retry timer: a byte in it ends the thread, otherwise
            // poll times out after retry_ms and the loop tries to connect again.
            if (poll(&stop, 1, retry_ms) > 0) return;
            continue;
        }
        answered = true;
        set_answering(true);
        listener_.charon_answers();

        // 2. Hand on events until charon goes away or we are stopped.
        for (;;) {
            std::string name;
            vici::section message;
            const auto result = charon.wait_event(stop_pipe_[0], -1, name, message, error);
            if (result == vici::connection::wait_result::stopped) {
                set_answering(false);
                return;
            }
            if (result != vici::connection::wait_result::event) break;
            listener_.charon_event(name, message);
        }
        set_answering(false);
        listener_.charon_gone();
        answered = false;
    }
}

}  // namespace tavrel::agent
