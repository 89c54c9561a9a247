#include "agent/agent_service.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_log.h"
#include "agent/policy_agent.h"
#include "agent/policy_backend.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "platform/service_host.h"

namespace tavrel::agent {

using namespace platform;

namespace {

// Set once by a stop control or a termination signal.
class stop_request {
public:
    void request() {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
        changed_.notify_all();
    }
    // True when a stop was requested before the time ran out.
    bool wait_for(std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, time, [this] { return requested_; });
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return requested_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
};

// Turns SIGTERM, SIGINT and SIGHUP into a stop request; SIGUSR1 ends it.
class signal_watch {
public:
    explicit signal_watch(stop_request& stop) {
        sigemptyset(&signals_);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals_, s);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);  // before any other thread starts
        thread_ = std::thread([this, &stop] {
            for (;;) {
                int received = 0;
                if (sigwait(&signals_, &received) != 0 || received == SIGUSR1) return;
                stop.request();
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
    stop_request stop;
    signal_watch signals(stop);
    record_backend backend(log);
    policy_agent agent(log, backend, name);
    service_host host;

    // 1. Connect to the service manager; from here controls reach the handler.
    auto handler = [&](uint32_t control) -> win32_error {
        if (control == SERVICE_CONTROL_STOP) {
            log.write("stop requested");
            host.set_status(SERVICE_STOP_PENDING, 0, ERROR_SUCCESS, 10000);
            stop.request();
            return ERROR_SUCCESS;
        }
        if (control >= 128 && control <= 255) return agent.on_user_control(control);
        return ERROR_INVALID_SERVICE_CONTROL;
    };
    win32_error rc = host.start(name, handler, &error);
    if (rc != ERROR_SUCCESS) {
        log.write("cannot run as service " + name + ": " + error);
        return 1;
    }
    log.write("service " + name + " starting, backend " + backend.name());

    // 2. A configured start delay, still start pending.
    const unsigned delay = start_delay_ms(name);
    bool stopping = false;
    if (delay > 0) {
        log.write("start delayed by " + std::to_string(delay) + " ms");
        stopping = stop.wait_for(std::chrono::milliseconds(delay));
    }

    // 3. Enforce what is active now, then report running and serve controls.
    if (!stopping) {
        agent.reload("service start");
        host.set_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
        log.write("running");
        stop.wait();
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
