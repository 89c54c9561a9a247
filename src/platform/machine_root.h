// The machine root: the folder that holds what Windows keeps machine-wide
// (the registry, the service manager's state, the certificate stores).
// "/var/lib/tavrel-ipsec-tool" unless TAVREL_MACHINE_ROOT names another folder.
#pragma once

#include <string>

namespace tavrel::platform {

inline constexpr const char* kDefaultMachineRoot = "/var/lib/tavrel-ipsec-tool";
inline constexpr const char* kMachineRootVariable = "TAVREL_MACHINE_ROOT";

// The folder, read from the environment on every call (never cached, so a
// test may point a process at a new root).
std::string machine_root();

// Creates the folder (and its parents) if needed, with mode 0700 for the
// root itself. Returns false when it cannot be made or is not a folder.
bool ensure_machine_root(std::string* error = nullptr);

// machine_root() + "/" + relative, after ensure_machine_root().
std::string machine_path(const std::string& relative);

}  // namespace tavrel::platform
