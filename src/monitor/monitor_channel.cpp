#include "monitor/monitor_channel.h"

#include <utility>

#include <wx/app.h>
#include <wx/thread.h>


void MonitorChannel::storeSettings(const MonitorSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

MonitorSettings MonitorChannel::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool MonitorChannel::post(std::function<void()> request) {
    std::lock_guard lock(mutex_);
    if (windowGone_ || !wxTheApp) return false;
    queue_.push_back(std::move(request));
    ++requests_;
    changed_.notify_all();
    // One wake-up per request; the application's queue keeps them in order.
    std::weak_ptr<MonitorChannel> self = weak_from_this();
    wxTheApp->CallAfter([self] {
        if (const auto channel = self.lock()) channel->runNextRequest();
    });
    return true;
}

void MonitorChannel::runNextRequest() {
    std::function<void()> request;
    {
        std::lock_guard lock(mutex_);
        if (windowGone_ || queue_.empty()) return;
        request = std::move(queue_.front());
        queue_.pop_front();
    }
    request();
}

int MonitorChannel::ask(std::function<int()> question, int fallback) {
    struct Question {
        bool opened = false;
        std::uint64_t stopRequestsAtOpen = 0;
        bool answered = false;
        int answer = 0;
    };
    auto state = std::make_shared<Question>();
    auto self = this;
    const bool queued = post([self, state, question = std::move(question)] {
        {
            std::lock_guard lock(self->mutex_);
            state->opened = true;
            state->stopRequestsAtOpen = self->stopRequests_;
        }
        const int answer = question();
        std::lock_guard lock(self->mutex_);
        state->answer = answer;
        state->answered = true;
        self->changed_.notify_all();
    });
    if (!queued) return fallback;
    std::unique_lock lock(mutex_);
    ++questionsPending_;
    changed_.wait(lock, [&] {
        return state->answered || windowGone_ || (state->opened && stopRequests_ != state->stopRequestsAtOpen);
    });
    --questionsPending_;
    return state->answered ? state->answer : fallback;
}

bool MonitorChannel::questionPending() const {
    std::lock_guard lock(mutex_);
    return questionsPending_ > 0;
}

void MonitorChannel::attach(wxThread* thread) {
    std::lock_guard lock(mutex_);
    thread_ = thread;
}

void MonitorChannel::detach() {
    std::lock_guard lock(mutex_);
    thread_ = nullptr;
    changed_.notify_all();
}

bool MonitorChannel::threadAlive() const {
    std::lock_guard lock(mutex_);
    return thread_ != nullptr;
}

bool MonitorChannel::requestStop() {
    // Under the lock the thread object cannot finish destroying itself, so
    // the pointer stays valid for the call. For a detached thread the call
    // only raises the stop flag; it does not wait.
    std::lock_guard lock(mutex_);
    if (!thread_) return false;
    thread_->Delete();
    ++stopRequests_;
    changed_.notify_all();
    return true;
}

bool MonitorChannel::waitForEndOrRequest(std::uint64_t seenRequests, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return thread_ == nullptr || requests_ != seenRequests; });
    return thread_ == nullptr;
}

void MonitorChannel::waitForEnd() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return thread_ == nullptr; });
}

std::uint64_t MonitorChannel::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void MonitorChannel::windowGoing() {
    std::lock_guard lock(mutex_);
    windowGone_ = true;
    queue_.clear();
    changed_.notify_all();
}

MonitorLink::MonitorLink() : channel(std::make_shared<MonitorChannel>()) {}

MonitorLink::~MonitorLink() {
    // Normally the window stopped its monitor before it went. If not, the
    // window can no longer serve requests: drop them, answer an open
    // question with its fallback, and wait for the thread's end here.
    channel->windowGoing();
    if (channel->requestStop()) channel->waitForEnd();
}
