// The main window's connection operations as a recording double: the shell's
// tests check that each event reaches its operation, and what the window
// looked like when construction called them, without the connection logic.
#pragma once

#include <string>
#include <vector>

// Names of the operations called since the last clear, in order. The two
// construction steps add what they saw, e.g.
// "InitialiseWindowState log-window=active tray-icon=none protocol=disabled".
std::vector<std::string>& RecordedOperations();
