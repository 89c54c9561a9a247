// The processes a test's machine root started (the policy agent, daemons of
// the service manager, programs), found by the TAVREL_MACHINE_ROOT in their
// environment, and killed when the test ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrel::testing {

// Processes (other than this one) whose environment names this machine root.
std::vector<pid_t> processes_of_root(const std::string& root);
// Kills them all and waits (bounded) until they are gone.
void kill_processes_of_root(const std::string& root);
// Gone, or a zombie nobody here can reap.
bool process_gone(pid_t pid);

}  // namespace tavrel::testing
