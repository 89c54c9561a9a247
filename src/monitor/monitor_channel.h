// What the main window and its running monitor thread share besides the
// window's atomics: the copy of the settings, the thread's liveness, the
// requests the monitor queues for the GUI thread and the answers it awaits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "monitor/monitor_settings.h"

class wxThread;

class MonitorChannel : public std::enable_shared_from_this<MonitorChannel> {
public:
    MonitorChannel() = default;

    // --- Settings: stored on the GUI thread, read by the monitor ------------
    void storeSettings(const MonitorSettings& settings);
    MonitorSettings settings() const;

    // Mirrors the main window's shown state (kept on the GUI thread), so the
    // monitor asks for a hide only when there is something to hide.
    std::atomic<bool> windowShown{false};
    // A hide request is queued and not yet carried out.
    std::atomic<bool> hidePending{false};

    // --- Requests to the GUI thread -----------------------------------------
    // Queues request behind everything queued before; the GUI thread runs
    // them one by one, in order. Dropped (false) once the window is going.
    // The monitor thread touches nothing of the window's own for this: the
    // queue is here, and the application object is woken for each request.
    bool post(std::function<void()> request);
    // Queues question and waits until the GUI thread has answered it. Gives
    // fallback when the window goes first, or when a stop is requested while
    // the question is open: such a stop comes from inside the question (the
    // GUI thread is there), and would otherwise wait for this thread forever.
    // A stop requested before the question opened lets it complete.
    int ask(std::function<int()> question, int fallback);
    // The monitor waits for an answer.
    bool questionPending() const;

    // --- The thread's liveness ------------------------------------------------
    // GUI thread: thread was created and runs.
    void attach(wxThread* thread);
    // The monitor thread, as its object is destroyed.
    void detach();
    bool threadAlive() const;
    // Asks a live thread to stop (its TestDestroy turns true); false when no
    // thread is alive.
    bool requestStop();
    // Waits until the thread has ended or something was queued since
    // seenRequests, at most timeout. True when the thread has ended.
    bool waitForEndOrRequest(std::uint64_t seenRequests, std::chrono::milliseconds timeout) const;
    // Waits without limit until the thread has ended.
    void waitForEnd() const;
    std::uint64_t requestCount() const;

    // The window is being destroyed: no more requests reach it, a pending
    // question takes its fallback.
    void windowGoing();

private:
    // GUI thread: runs the oldest queued request, if any is left.
    void runNextRequest();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    MonitorSettings settings_;
    wxThread* thread_ = nullptr;
    bool windowGone_ = false;
    std::uint64_t requests_ = 0;
    std::deque<std::function<void()>> queue_;
    std::uint64_t stopRequests_ = 0;
    int questionsPending_ = 0;
};

// The window's side of the channel. Destroying it stops a monitor that is
// still running, so that no thread outlives the window.
class MonitorLink {
public:
    MonitorLink();
    ~MonitorLink();
    MonitorLink(const MonitorLink&) = delete;
    MonitorLink& operator=(const MonitorLink&) = delete;

    const std::shared_ptr<MonitorChannel> channel;
};
