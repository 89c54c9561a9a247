// Every test of a program that compiles this file runs with a machine root and
// a home folder of its own, removed when the program ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_machine_root.h"

namespace {

class private_folders : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<tavrel::testing::temp_machine_root>();
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tavrel-home.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) home_ = pattern;
        ASSERT_FALSE(home_.empty());
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }

    void TearDown() override {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
        root_.reset();
    }

private:
    std::unique_ptr<tavrel::testing::temp_machine_root> root_;
    std::string home_;
    std::optional<std::string> old_home_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new private_folders);

}  // namespace
