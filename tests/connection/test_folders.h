// A home folder of a test's own: HOME names a fresh folder while the object
// lives and XDG_DATA_HOME is unset; both are restored and the folder removed
// afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::testing {

class temp_home {
public:
    temp_home() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tavrel-home.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        keep("HOME", &old_home_);
        keep("XDG_DATA_HOME", &old_data_home_);
        setenv("HOME", path_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
    }
    ~temp_home() {
        restore("HOME", old_home_);
        restore("XDG_DATA_HOME", old_data_home_);
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temp_home(const temp_home&) = delete;
    temp_home& operator=(const temp_home&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    static void keep(const char* name, std::optional<std::string>* old) {
        if (const char* value = std::getenv(name)) *old = value;
    }
    static void restore(const char* name, const std::optional<std::string>& old) {
        if (old) setenv(name, old->c_str(), 1);
        else unsetenv(name);
    }

    std::string path_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_data_home_;
};

}  // namespace tavrel::testing
