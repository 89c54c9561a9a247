// Running another program and waiting for it (what CreateProcess and a wait
// on its handle do on Windows). The program is started directly, never
// through a shell: its path and arguments are passed on as they are, so no
// character in them has any meaning beyond naming the file.
#pragma once

#include <string>
#include <vector>

namespace tavrel::platform {

struct spawn_outcome {
    // False when the program could not be started (error holds errno).
    bool started = false;
    int error = 0;
    // After a start: the exit status, or the signal that ended it.
    bool exited = false;
    int exit_status = -1;
    int signal = 0;
};

// Runs the program at path (absolute, or relative to the current folder; no
// search along PATH) with arguments after argv[0] = path and the caller's
// environment, and waits until it has ended.
spawn_outcome run_program_and_wait(const std::string& path, const std::vector<std::string>& arguments = {});

// The folder that holds the running program's executable ("" when unknown).
std::string program_folder();

}  // namespace tavrel::platform
