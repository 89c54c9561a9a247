// Reads inside a registry_snapshot: one state of the registry for the
// thread that holds it, whatever other processes and threads write meanwhile.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "registry_test_support.h"

namespace tavrel::platform::testing {
namespace {

using RegistrySnapshotTest = RegistryTest;

// Another process overwrites the value while the snapshot is held: the reads
// inside it still see the old bytes, the first read after it the new ones.
TEST_F(RegistrySnapshotTest, ReadsInsideSeeOneStateAndTheNextReadSeesTheChange) {
    HKEY key = create("SOFTWARE\\Snapshot");
    ASSERT_EQ(set_value(key, "value", REG_BINARY, {1}), ERROR_SUCCESS);
    {
        registry_snapshot snapshot;
        ASSERT_TRUE(snapshot.active());
        EXPECT_EQ(query_value(key, "value").data, bytes{1});
        child_outcome writer = run_in_child([] {
            HKEY mine = nullptr;
            long opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Snapshot", 0, KEY_ALL_ACCESS, &mine);
            long written = mine ? RegSetValueEx(mine, "value", REG_BINARY, reinterpret_cast<const uint8_t*>("\2"), 1)
                                : -1;
            long added = mine ? RegSetValueEx(mine, "added", REG_DWORD, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4)
                              : -1;
            RegCloseKey(mine);
            return std::vector<long>{opened, written, added};
        });
        ASSERT_EQ(writer.exit_status, 0);
        EXPECT_EQ(writer.reported, (std::vector<long>{0, 0, 0}));
        EXPECT_EQ(query_value(key, "value").data, bytes{1});
        EXPECT_EQ(query_value(key, "added").result, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(value_names(key), (std::vector<std::string>{"value"}));
    }
    EXPECT_EQ(query_value(key, "value").data, bytes{2});
    EXPECT_EQ(query_value(key, "added").result, ERROR_SUCCESS);
}

// Writes are refused inside one (it holds a read transaction), and a failed
// read inside one leaves the following reads working.
TEST_F(RegistrySnapshotTest, WritesInsideAreBusyAndAMissingValueDoesNotEndIt) {
    HKEY key = create("SOFTWARE\\Snapshot");
    ASSERT_EQ(set_value(key, "value", REG_SZ, to_bytes("kept")), ERROR_SUCCESS);
    {
        registry_snapshot snapshot;
        ASSERT_TRUE(snapshot.active());
        EXPECT_EQ(set_value(key, "value", REG_SZ, to_bytes("changed")), ERROR_BUSY);
        HKEY created = nullptr;
        uint32_t disposition = 0;
        EXPECT_EQ(RegCreateKeyEx(key, "Child", 0, KEY_ALL_ACCESS, &created, &disposition), ERROR_BUSY);
        EXPECT_EQ(query_value(key, "missing").result, ERROR_FILE_NOT_FOUND);
        HKEY none = nullptr;
        EXPECT_EQ(RegOpenKeyEx(key, "Missing", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(query_value(key, "value").data, to_bytes("kept"));
        // Nested: the inner one shares the outer one's state.
        {
            registry_snapshot inner;
            EXPECT_EQ(query_value(key, "value").data, to_bytes("kept"));
        }
        EXPECT_EQ(query_value(key, "value").data, to_bytes("kept"));
    }
    EXPECT_EQ(set_value(key, "value", REG_SZ, to_bytes("changed")), ERROR_SUCCESS);
    EXPECT_EQ(query_value(key, "value").data, to_bytes("changed"));
}

// Another thread of the process waits for the snapshot to end, then writes.
TEST_F(RegistrySnapshotTest, AnotherThreadsWriteWaitsForTheEnd) {
    HKEY key = create("SOFTWARE\\Snapshot");
    ASSERT_EQ(set_value(key, "value", REG_BINARY, {1}), ERROR_SUCCESS);
    std::atomic<bool> started{false}, written{false};
    std::thread writer;
    {
        registry_snapshot snapshot;
        writer = std::thread([&] {
            started = true;
            EXPECT_EQ(set_value(key, "value", REG_BINARY, {2}), ERROR_SUCCESS);
            written = true;
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(written);
        EXPECT_EQ(query_value(key, "value").data, bytes{1});
    }
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(query_value(key, "value").data, bytes{2});
}

// A process that forks while it holds one (a daemon started from inside a
// reader): the child can use the registry, and so can the parent afterwards.
TEST_F(RegistrySnapshotTest, AChildForkedInsideOneUsesTheRegistry) {
    HKEY key = create("SOFTWARE\\Snapshot");
    ASSERT_EQ(set_value(key, "value", REG_BINARY, {1}), ERROR_SUCCESS);
    child_outcome child;
    {
        registry_snapshot snapshot;
        child = run_in_child([] {
            HKEY mine = nullptr;
            long opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Snapshot", 0, KEY_ALL_ACCESS, &mine);
            long written = mine ? RegSetValueEx(mine, "child", REG_BINARY, reinterpret_cast<const uint8_t*>("\3"), 1)
                                : -1;
            RegCloseKey(mine);
            // And a grandchild, as a daemon's double fork makes.
            pid_t pid = fork();
            if (pid == 0) {
                HKEY again = nullptr;
                _exit(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Snapshot", 0, KEY_READ, &again) == 0 ? 0 : 1);
            }
            int status = -1;
            waitpid(pid, &status, 0);
            return std::vector<long>{opened, written, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        });
    }
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.reported, (std::vector<long>{0, 0, 0}));
    EXPECT_EQ(query_value(key, "child").data, bytes{3});
    EXPECT_EQ(set_value(key, "value", REG_BINARY, {4}), ERROR_SUCCESS);
}

}  // namespace
}  // namespace tavrel::platform::testing
