/*
 * Turns each reload or take-down into one backend call, log lines and one status write. All of it
 * runs under mutex_, so a reload from the control thread and a stop from the main thread never
 * interleave. reload ends in one of four outcomes: no active policy, rejected, apply failed or
 * applied. Only the outcomes that reach step 4 leave a polling interval set.
 */
#include "agent/policy_agent.h"

#include "agent/agent_log.h"
#include "agent/agent_status.h"
#include "agent/policy_backend.h"
#include "agent/policy_loader.h"

namespace tavrel::agent {

policy_agent::policy_agent(agent_log& log, policy_backend& backend, std::string service_name)
    : log_(log), backend_(backend), service_name_(std::move(service_name)) {}

// Callers already hold mutex_. active() is read before clear, so "tunnel taken down" is logged
// only when something was up; a failing clear is logged either way.
void policy_agent::clear_backend(const std::string& why) {
    const bool was_active = backend_.active();
    std::string error;
    if (!backend_.clear(error)) {
        log_.write("taking the tunnel down failed: " + error);
    } else if (was_active) {
        log_.write("tunnel taken down (" + why + ")");
    }
}

void policy_agent::reload(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.write("reading the active policy (" + why + ")");

    // 1. Load and check everything "ActivePolicy" names.
    load_result loaded = load_active_policy();
    // Reset here so the no-policy and rejected outcomes leave polling_interval() empty.
    polling_interval_.reset();

    // 2. No active policy: nothing may stay enforced.
    if (loaded.outcome == load_outcome::no_active_policy) {
        log_.write("no active policy");
        clear_backend("no active policy");
        if (!write_agent_status(service_name_, status_cleared, "no active policy", {})) {
            log_.write("cannot write the agent status");
        }
        return;
    }

    // 3. A policy we cannot read or check is not enforced, and neither is
    //    the one before it, which "ActivePolicy" no longer names.
    if (loaded.outcome == load_outcome::rejected) {
        log_.write("policy rejected: " + loaded.message);
        clear_backend("policy rejected");
        if (!write_agent_status(service_name_, status_rejected, loaded.message, {})) {
            log_.write("cannot write the agent status");
        }
        return;
    }

    // 4. Hand the tunnel to the backend; the key is wiped with `loaded`. The
    //    store is read again after the policy's polling interval.
    const uint32_t interval = loaded.tunnel.polling_interval_seconds;
    // A policy interval of 0 becomes 10800 s, while a nonzero one such as 3600 is used as is. It
    // is set before apply, so even a failed apply gets the store read again after that interval.
    polling_interval_ = std::chrono::seconds(interval == 0 ? default_polling_interval_seconds : interval);
    std::string error;
    if (!backend_.apply(loaded.tunnel, error)) {
        log_.write("backend " + std::string(backend_.name()) + " could not apply policy " +
                   loaded.tunnel.policy_id + ": " + error);
        clear_backend("apply failed");
        if (!write_agent_status(service_name_, status_failed, error, {})) {
            log_.write("cannot write the agent status");
        }
        return;
    }
    const std::string message = "policy " + loaded.tunnel.policy_id + " applied: local " +
                                ipv4_text(loaded.tunnel.local_endpoint) + ", remote " +
                                ipv4_text(loaded.tunnel.remote_endpoint);
    log_.write(message);
    if (!write_agent_status(service_name_, status_applied, message, loaded.tunnel.policy_path)) {
        log_.write("cannot write the agent status");
    }
}

std::optional<std::chrono::seconds> policy_agent::polling_interval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polling_interval_;
}

void policy_agent::take_down(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the interval too, so polling_interval() reports none after a take-down.
    polling_interval_.reset();
    clear_backend(why);
    if (!write_agent_status(service_name_, status_cleared, why, {})) {
        log_.write("cannot write the agent status");
    }
}

platform::win32_error policy_agent::on_user_control(uint32_t control) {
    // Only the reload code is handled; every other user control is logged and refused with
    // ERROR_INVALID_SERVICE_CONTROL.
    if (control == policy_agent_reload) {
        reload("control 129");
        return platform::ERROR_SUCCESS;
    }
    log_.write("control " + std::to_string(control) + " is not one of ours");
    return platform::ERROR_INVALID_SERVICE_CONTROL;
}

}  // namespace tavrel::agent
