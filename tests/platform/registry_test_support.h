// A fresh machine root per test, and small helpers over the registry calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace tavrel::platform::testing {

using bytes = std::vector<uint8_t>;

bytes to_bytes(const std::string& text);

// Every test gets its own machine root and HOME, removed afterwards.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The machine root (not yet made when the test starts).
    std::string root() const { return scratch_ + "/machine"; }
    std::string database_path() const { return root() + "/registry.db"; }
    std::string scratch() const { return scratch_; }

    // Creates (or opens) a key with all access; fails the test on error.
    HKEY create(const std::string& path, HKEY parent = HKEY_LOCAL_MACHINE);

private:
    std::string scratch_;
    std::vector<HKEY> opened_;
};

struct stored_value {
    win32_error result = ERROR_SUCCESS;
    uint32_t type = 0;
    bytes data;
};

win32_error set_value(HKEY key, const char* name, uint32_t type, const bytes& data);
// Queries type and size first, then the data, as the callers do.
stored_value query_value(HKEY key, const char* name);
std::vector<std::string> subkey_names(HKEY key);
std::vector<std::string> value_names(HKEY key);

// Runs work in a forked child and returns the numbers it reported and how
// it ended (its exit status, or -1 if it did not exit normally).
struct child_outcome {
    int exit_status = -1;
    std::vector<long> reported;
};
child_outcome run_in_child(const std::function<std::vector<long>()>& work);

// Same, but the child first gets a mount namespace of its own, so it can
// mount over the machine root without touching anything outside.
child_outcome run_in_mount_namespace(const std::function<bool()>& prepare,
                                     const std::function<std::vector<long>()>& work);

void remove_tree(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
unsigned file_mode(const std::string& path);

}  // namespace tavrel::platform::testing
