// The policy agent as a service: connects to the service manager, reports
// start pending, enforces the active policy, reports running, serves
// controls (129 reload, stop) until stopped or sent SIGTERM/SIGINT, then
// takes the tunnel down and reports stopped. While a policy is active the
// store is read again every polling interval of that policy, and whenever
// the backend asks (charon came back). The backend comes from the service's
// "Parameters" (backend_selection.h).
//
// "StartDelayMs" (REG_DWORD) under the service's "Parameters" key holds the
// agent in start pending that long first (at most ten minutes), as a slow
// start would.
#pragma once

namespace tavrel::agent {

inline constexpr const char* start_delay_value = "StartDelayMs";
inline constexpr unsigned max_start_delay_ms = 600000;

// The process's main work; returns its exit status.
int run_policy_agent_service();

}  // namespace tavrel::agent
