// Every test of this program runs with a machine root and a home folder of
// the program's own (tests that need fresh ones make their own as well),
// removed when the program ends.
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_machine_root.h"
#include "test_folders.h"

namespace {

class private_folders : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<tavrel::testing::temp_machine_root>();
        home_ = std::make_unique<tavrel::testing::temp_home>();
        ASSERT_TRUE(home_->ok());
    }
    void TearDown() override {
        home_.reset();
        root_.reset();
    }

private:
    std::unique_ptr<tavrel::testing::temp_machine_root> root_;
    std::unique_ptr<tavrel::testing::temp_home> home_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new private_folders);

}  // namespace
