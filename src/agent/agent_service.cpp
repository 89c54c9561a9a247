#include "agent/agent_service.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent_log.h"
#include "agent/backend_selection.h"
#include "agent/policy_agent.h"
#include "agent/policy_backend.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "platform/service_host.h"

namespace tavrel::agent {

using namespace platform;

namespace {

// What the main thread waits for: a stop (control or termination signal),
// a reload asked for from another thread (a backend whose daemon came
// back), or a new polling interval (a reload on the control thread loaded
// another policy). Stop wins over a reload, a reload over a new interval.
class service_requests {
public:
    void request_stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    void request_reload(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reload_why_.empty()) reload_why_ = why;
        changed_.notify_all();
    }
    void reschedule() {
        std::lock_guard<std::mutex> lock(mutex_);
        reschedule_ = true;
        changed_.notify_all();
    }
    enum class outcome { stop, reload, reschedule, timed_out };
    // Waits until a request comes or the time (none: forever) has passed.
    outcome wait(std::optional<std::chrono::milliseconds> time, std::string& why) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto pending = [this] { return stop_ || !reload_why_.empty() || reschedule_; };
        if (time) {
            if (!changed_.wait_for(lock, *time, pending)) return outcome::timed_out;
        } else {
            changed_.wait(lock, pending);
        }
        if (stop_) return outcome::stop;
        reschedule_ = false;
        if (reload_why_.empty()) return outcome::reschedule;
        why = std::move(reload_why_);
        reload_why_.clear();
        return outcome::reload;
    }
    bool stop_requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool reschedule_ = false;
    std::string reload_why_;
};

// Turns SIGTERM, SIGINT and SIGHUP into a stop request; SIGUSR1 ends it.
class signal_watch {
public:
    explicit signal_watch(service_requests& requests) {
        sigemptyset(&signals_);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals_, s);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);  // before any other thread starts
        thread_ = std::thread([this, &requests] {
            for (;;) {
                int received = 0;
                if (sigwait(&signals_, &received) != 0 || received == SIGUSR1) return;
                requests.request_stop();
            }
        });
    }
    ~signal_watch() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

private:
    sigset_t signals_;
    std::thread thread_;
};

unsigned start_delay_ms(const std::string& service_name) {
    ipsec2k::registry_key key;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (!key.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service_name + "\\Parameters",
                  ipsec2k::open_existing, KEY_READ) ||
        !key.get_value(start_delay_value, data, type) || type != REG_DWORD || data.size() != 4) {
        return 0;
    }
    unsigned delay = data[0] | data[1] << 8 | data[2] << 16 | unsigned(data[3]) << 24;
    return delay > max_start_delay_ms ? max_start_delay_ms : delay;
}

}  // namespace

int run_policy_agent_service() {
    signal(SIGPIPE, SIG_IGN);
    const std::string name = service_host::name_from_environment();
    if (name.empty()) {
        std::fprintf(stderr, "tavrel-policy-agent: this is the PolicyAgent service; "
                             "it is started by the service manager\n");
        return 1;
    }

    agent_log log;
    std::string error;
    if (!log.open(&error)) std::fprintf(stderr, "tavrel-policy-agent: log: %s\n", error.c_str());
    service_requests requests;
    signal_watch signals(requests);
    std::string why;
    std::unique_ptr<policy_backend> backend = select_backend(
        read_agent_parameters(name), name, log,
        [&requests](const std::string& reason) { requests.request_reload(reason); }, why);
    policy_agent agent(log, *backend, name);
    service_host host;

    // 1. Connect to the service manager; from here controls reach the handler.
    auto handler = [&](uint32_t control) -> win32_error {
        if (control == SERVICE_CONTROL_STOP) {
            log.write("stop requested");
            host.set_status(SERVICE_STOP_PENDING, 0, ERROR_SUCCESS, 10000);
            requests.request_stop();
            return ERROR_SUCCESS;
        }
        if (control >= 128 && control <= 255) {
            const win32_error result = agent.on_user_control(control);
            requests.reschedule();  // the next poll follows the policy now loaded
            return result;
        }
        return ERROR_INVALID_SERVICE_CONTROL;
    };
    win32_error rc = host.start(name, handler, &error);
    if (rc != ERROR_SUCCESS) {
        log.write("cannot run as service " + name + ": " + error);
        return 1;
    }
    log.write("service " + name + " starting, backend " + backend->name() + " (" + why + ")");

    // 2. A configured start delay, still start pending; reloads asked for
    //    meanwhile are covered by the first one.
    const unsigned delay = start_delay_ms(name);
    if (delay > 0) {
        log.write("start delayed by " + std::to_string(delay) + " ms");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        std::string ignored;
        while (!requests.stop_requested() && std::chrono::steady_clock::now() < until) {
            requests.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now()),
                          ignored);
        }
    }

    // 3. Enforce what is active now, report running, then serve controls and
    //    read the store again every polling interval and whenever the
    //    backend asks, until stopped.
    if (!requests.stop_requested()) {
        agent.reload("service start");
        host.set_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
        log.write("running");
        for (;;) {
            std::string reason;
            const auto interval = agent.polling_interval();
            const auto outcome = requests.wait(
                interval ? std::optional<std::chrono::milliseconds>(*interval) : std::nullopt, reason);
            if (outcome == service_requests::outcome::stop) break;
            if (outcome == service_requests::outcome::reschedule) continue;
            agent.reload(outcome == service_requests::outcome::reload ? reason : "polling interval");
        }
    }

    // 4. Take everything down, then report stopped.
    host.set_status(SERVICE_STOP_PENDING, 0, ERROR_SUCCESS, 10000);
    agent.take_down("service stop");
    log.write("stopped");
    host.set_status(SERVICE_STOPPED, 0, ERROR_SUCCESS);
    host.stop();
    return 0;
}

}  // namespace tavrel::agent
