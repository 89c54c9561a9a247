// A machine root of its own for one test: a fresh folder, named in
// TAVREL_MACHINE_ROOT while the object lives, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrel::testing {

class temp_machine_root {
public:
    temp_machine_root() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-root.XXXXXX";
        char* made = mkdtemp(pattern.data());
        path_ = made ? made : "";
        const char* old = std::getenv("TAVREL_MACHINE_ROOT");
        had_old_ = old != nullptr;
        if (old) old_ = old;
        setenv("TAVREL_MACHINE_ROOT", (path_ + "/root").c_str(), 1);
    }
    ~temp_machine_root() {
        if (had_old_) setenv("TAVREL_MACHINE_ROOT", old_.c_str(), 1);
        else unsetenv("TAVREL_MACHINE_ROOT");
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temp_machine_root(const temp_machine_root&) = delete;
    temp_machine_root& operator=(const temp_machine_root&) = delete;

    // The machine root itself (made on first use by the platform code).
    std::string root() const { return path_ + "/root"; }

private:
    std::string path_;
    std::string old_;
    bool had_old_ = false;
};

}  // namespace tavrel::testing
