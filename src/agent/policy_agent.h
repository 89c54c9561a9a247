// The policy agent's work: on start and on every reload control it reads the
// active policy and has the backend enforce exactly that tunnel, or nothing
// when there is no active policy or it is rejected. Each outcome is logged
// and published as the agent's status. Safe to call from the control thread
// and the main thread; every operation may be repeated.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win32_codes.h"

namespace tavrel::agent {

class agent_log;
class policy_backend;

// The user-defined control that tells the agent "ActivePolicy" changed.
constexpr uint32_t policy_agent_reload = 129;

// The polling interval a policy gets when its own is 0; 10800 s as every
// policy the tool writes has.
constexpr uint32_t default_polling_interval_seconds = 10800;

class policy_agent {
public:
    policy_agent(agent_log& log, policy_backend& backend, std::string service_name);

    // Enforces what "ActivePolicy" names now; `why` goes into the log.
    void reload(const std::string& why);
    // Takes the enforced tunnel down (service stop).
    void take_down(const std::string& why);
    // A user-defined control code (128 to 255).
    platform::win32_error on_user_control(uint32_t control);

    // How long until the store is to be read again: the polling interval of
    // the policy last loaded; none while no policy is active.
    std::optional<std::chrono::seconds> polling_interval() const;

private:
    void clear_backend(const std::string& why);

    agent_log& log_;
    policy_backend& backend_;
    std::string service_name_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::seconds> polling_interval_;
};

}  // namespace tavrel::agent
