// The database underneath: shared between processes, locked, read-only,
// full, damaged or replaced; and private to its owner.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "registry_test_support.h"

namespace tavrel::platform::testing {
namespace {

using RegistryDatabaseTest = RegistryTest;

// Skips the test unless the effective user id is 0, because the bind mounts and tmpfs mounts used
// below need it. The do/while(0) wrapper makes the macro act as one statement, even after an
// unbraced if.
#define REQUIRE_ROOT()                                                   \
    do {                                                                 \
        if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";     \
    } while (0)

// Blocks until one byte arrives. Returns false on end of file or on error. End of file comes once
// every copy of the pipe's write end is closed, which lets a side whose partner died stop waiting.
bool read_byte(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1;
}

// Sends one byte as a go-ahead signal. The write result is dropped because a lost signal shows up
// as a failed read_byte on the other side.
void write_byte(int fd) {
    char c = 'x';
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
}

// Two pipes force a fixed order of steps. The child opens the key and signals. The parent writes
// fromParent and signals. The child reads it, writes fromChild and signals. The parent reads
// fromChild and signals. Only then does the child exit. Both connections stay open the whole time,
// so each write must be visible to the other process without reopening anything.
TEST_F(RegistryDatabaseTest, AnotherProcessSeesEachWriteAtOnce) {
    HKEY key = create("SOFTWARE\\Shared");
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both processes hold an open connection while the other writes.
        int status = 0;
        HKEY mine = nullptr;
        // The child reports through exit codes, 10 to 14 naming the failed step, because
        // assertions made in a forked child never reach the parent's test results.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &mine) != 0)
            _exit(10);
        write_byte(to_parent[1]);
        if (!read_byte(to_child[0])) _exit(11);
        stored_value seen = query_value(mine, "fromParent");
        if (seen.result != ERROR_SUCCESS || seen.data != bytes{1, 2, 3}) status = 12;
        if (set_value(mine, "fromChild", REG_BINARY, {4, 5}) != ERROR_SUCCESS) status = 13;
        write_byte(to_parent[1]);
        // The child waits here so that its connection is still open while the parent reads
        // fromChild.
        if (!read_byte(to_child[0])) _exit(14);
        _exit(status);
    }
    // The parent closes the ends it does not use. If the child dies early, read_byte on
    // to_parent[0] then sees end of file instead of blocking forever.
    close(to_child[0]);
    close(to_parent[1]);
    EXPECT_TRUE(read_byte(to_parent[0]));
    EXPECT_EQ(set_value(key, "fromParent", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
    write_byte(to_child[1]);
    EXPECT_TRUE(read_byte(to_parent[0]));
    // The value is read while the child still waits. It is checked only after the child has been
    // reaped.
    stored_value seen = query_value(key, "fromChild");
    write_byte(to_child[1]);
    close(to_child[1]);
    close(to_parent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen.result, ERROR_SUCCESS);
    EXPECT_EQ(seen.data, (bytes{4, 5}));
}

// A second thread, a forked child and the main thread each create 60 keys under SOFTWARE\Busy with
// distinct prefixes. They count failures instead of asserting, so the thread and the child can
// report back. All 3 * 60 = 180 keys must exist afterwards.
TEST_F(RegistryDatabaseTest, ConcurrentWritersInTwoProcessesAndTwoThreadsLoseNothing) {
    constexpr int kKeysEach = 60;
    auto writer = [](const std::string& prefix) {
        long failures = 0;
        for (int i = 0; i < kKeysEach; ++i) {
            HKEY key = nullptr;
            std::string path = "SOFTWARE\\Busy\\" + prefix + std::to_string(i);
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key,
                               nullptr) != ERROR_SUCCESS) {
                ++failures;
                continue;
            }
            // The value is a DWORD stored as {i,0,0,0}. Since i < 60, static_cast<uint8_t>(i) is
            // exact; for example, i = 42 gives {42,0,0,0}.
            if (set_value(key, "n", REG_DWORD, {static_cast<uint8_t>(i), 0, 0, 0}) != 0)
                ++failures;
            RegCloseKey(key);
        }
        return failures;
    };
    create("SOFTWARE\\Busy");
    long thread_failures = 0;
    std::thread other([&] { thread_failures = writer("thread"); });
    // The fork happens while the writer thread may be running. The child holds only the forking
    // thread, so it reports one count for its own "child" keys.
    child_outcome child = run_in_child([&] { return std::vector<long>{writer("child")}; });
    long main_failures = writer("main");
    other.join();

    ASSERT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.reported, std::vector<long>{0});
    EXPECT_EQ(thread_failures, 0);
    EXPECT_EQ(main_failures, 0);
    // create reopens the existing key so that all three writers' subkeys can be counted.
    EXPECT_EQ(subkey_names(create("SOFTWARE\\Busy")).size(), 3u * kKeysEach);
}

// A raw SQLite connection takes the write lock with BEGIN IMMEDIATE and holds it. With the busy
// timeout lowered from 5000 ms to 100 ms, every write, delete and create waits about 100 ms and
// then returns ERROR_BUSY. The test expects a read during this time to still see the old value.
TEST_F(RegistryDatabaseTest, WriteLockHeldPastTheBusyTimeoutGivesBusyAndWritesNothing) {
    HKEY key = create("SOFTWARE\\Locked");
    ASSERT_EQ(set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database_path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    registry_set_busy_timeout(100);

    EXPECT_EQ(set_value(key, "v", REG_DWORD, {2, 0, 0, 0}), ERROR_BUSY);
    EXPECT_EQ(set_value(key, "w", REG_DWORD, {2, 0, 0, 0}), ERROR_BUSY);
    EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_BUSY);
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked\\New\\Deeper", 0,
                             KEY_ALL_ACCESS, &created, nullptr),
              ERROR_BUSY);
    // A refused create must leave the output handle null.
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked"), ERROR_BUSY);
    // Readers are not held up by a writer.
    stored_value during = query_value(key, "v");
    EXPECT_EQ(during.result, ERROR_SUCCESS);
    EXPECT_EQ(during.data, (bytes{1, 0, 0, 0}));

    // ROLLBACK releases the lock. The checks that follow show that none of the refused writes left
    // anything, including the intermediate keys New and New\Deeper. They also show that the next
    // write succeeds.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(query_value(key, "v").data, (bytes{1, 0, 0, 0}));
    EXPECT_EQ(value_names(key), std::vector<std::string>{"v"});
    EXPECT_EQ(subkey_names(key), std::vector<std::string>{});
    EXPECT_EQ(set_value(key, "v", REG_DWORD, {3, 0, 0, 0}), ERROR_SUCCESS);
}

TEST_F(RegistryDatabaseTest, FilesArePrivateToTheirOwner) {
    create("SOFTWARE\\Private");
    // Expected modes: the root directory 0700, and the database plus its -wal and -shm side files
    // 0600.
    EXPECT_EQ(file_mode(root()), 0700u);
    EXPECT_EQ(file_mode(database_path()), 0600u);
    EXPECT_EQ(file_mode(database_path() + "-wal"), 0600u);
    EXPECT_EQ(file_mode(database_path() + "-shm"), 0600u);

    // A database file left readable by others is made private again.
    registry_close_database();
    // The side files are removed so that the next open creates them again. Only the main file is
    // loosened to 0644, and the open is expected to bring it back to 0600.
    remove_tree(database_path() + "-wal");
    remove_tree(database_path() + "-shm");
    ASSERT_EQ(chmod(database_path().c_str(), 0644), 0);
    create("SOFTWARE\\Private");
    EXPECT_EQ(file_mode(database_path()), 0600u);
    EXPECT_EQ(file_mode(database_path() + "-wal"), 0600u);
}

// Changing TAVREL_MACHINE_ROOT between calls switches databases without any explicit close. A new
// database file is created under the other root. Switching back finds the old data again.
TEST_F(RegistryDatabaseTest, FollowsTheMachineRootAndAReplacedDatabaseFile) {
    HKEY key = create("SOFTWARE\\RootA");
    ASSERT_EQ(set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    const std::string other_root = scratch() + "/other";
    setenv("TAVREL_MACHINE_ROOT", other_root.c_str(), 1);
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\RootA", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    // A handle from the other database names no key here.
    EXPECT_EQ(query_value(key, "v").result, ERROR_KEY_DELETED);
    EXPECT_EQ(file_mode(other_root + "/registry.db"), 0600u);

    setenv("TAVREL_MACHINE_ROOT", root().c_str(), 1);
    EXPECT_EQ(query_value(key, "v").data, (bytes{1, 0, 0, 0}));

    // The database file removed under an open connection: a fresh, empty one.
    for (const char* suffix : {"", "-wal", "-shm"}) remove_tree(database_path() + suffix);
    // With the files deleted under an open connection, the old handle reports ERROR_KEY_DELETED
    // and the path is not found. The registry now works on a new, empty file.
    EXPECT_EQ(set_value(key, "v", REG_DWORD, {2, 0, 0, 0}), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\RootA", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    create("SOFTWARE\\Fresh");
    EXPECT_EQ(file_mode(database_path()), 0600u);
}

// label names the test instance. expected is the error that every registry call must return once
// the file is damaged.
struct damage_case {
    const char* label;
    // Turns a database holding one key into a damaged one.
    void (*damage)(const std::string& path);
    win32_error expected;
};

// Fills the buffer from a linear congruential generator with a fixed seed, so every run damages
// the file the same way. state is uint32_t, so the arithmetic wraps mod 2^32. The char cast keeps
// bits 16 to 23 of state.
std::string garbage(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// The three cases: the whole file replaced by 8192 garbage bytes; the file cut to its first 60
// bytes, which is shorter than SQLite's 100-byte header; and the header kept with everything after
// it overwritten.
const damage_case kDamageCases[] = {
    {"garbage_file", [](const std::string& path) { write_file(path, garbage(8192)); },
     ERROR_BADDB},
    {"cut_short",
     [](const std::string& path) { write_file(path, read_file(path).substr(0, 60)); },
     ERROR_REGISTRY_CORRUPT},
    {"damaged_pages",
     [](const std::string& path) {
         std::string content = read_file(path);
         // Overwrites from offset 100 to the end with the same number of garbage bytes, so the
         // file length does not change. This requires the file to be at least 100 bytes long.
         content.replace(100, content.size() - 100, garbage(content.size() - 100));
         write_file(path, content);
     },
     ERROR_REGISTRY_CORRUPT},
};

class RegistryDamagedDatabase : public RegistryTest,
                                public ::testing::WithParamInterface<damage_case> {};

// Each call must return the case's expected error and must leave the damaged bytes exactly as they
// were. After the files are removed, create must succeed on a fresh database.
TEST_P(RegistryDamagedDatabase, GivesAnErrorCodeAndLeavesTheFileAlone) {
    create("SOFTWARE\\Before");
    registry_close_database();  // everything now in the main file
    GetParam().damage(database_path());
    const std::string damaged = read_file(database_path());

    HKEY key = nullptr;
    uint32_t disposition = 0;
    const win32_error expected = GetParam().expected;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\After", 0, KEY_ALL_ACCESS, &key,
                             &disposition),
              expected);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Before", 0, KEY_READ, &key), expected);
    std::string name;
    EXPECT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, &name), expected);
    EXPECT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, "v", REG_DWORD, nullptr, 0), expected);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Before"), expected);
    EXPECT_EQ(read_file(database_path()), damaged);

    // Once the damaged file is taken away the registry starts afresh.
    for (const char* suffix : {"", "-wal", "-shm"}) remove_tree(database_path() + suffix);
    create("SOFTWARE\\After");
}

// The label becomes the test name suffix, so labels must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damage, RegistryDamagedDatabase, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Outcomes reported by a child that works on a read-only registry.
std::vector<long> try_reads_and_writes() {
    // Returns six results in order: open, read, 1 or 0 for whether the bytes match {1,0,0,0}, set,
    // create and delete.
    HKEY key = nullptr;
    long open = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", 0, KEY_ALL_ACCESS, &key);
    stored_value read = query_value(key, "v");
    long set = set_value(key, "v", REG_DWORD, {9, 9, 9, 9});
    HKEY created = nullptr;
    long create = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_ALL_ACCESS,
                                 &created, nullptr);
    long remove = RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept");
    return {open, read.result, read.data == bytes{1, 0, 0, 0}, set, create, remove};
}

// whole_root bind-mounts the root directory read-only; otherwise only the database file is made
// read-only. connection_left_open decides whether the parent closes its connection before forking.
struct read_only_case {
    const char* label;
    bool whole_root;  // else only the database file
    bool connection_left_open;
};

class RegistryReadOnly : public RegistryTest,
                         public ::testing::WithParamInterface<read_only_case> {};

TEST_P(RegistryReadOnly, WritesGiveWriteProtectAndReadsGoOn) {
    REQUIRE_ROOT();
    const read_only_case& c = GetParam();
    HKEY key = create("SOFTWARE\\Kept");
    ASSERT_EQ(set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    // When the connection is left open, the child starts with whatever connection state it
    // inherits through fork. When it is closed, the child must open the read-only database itself.
    if (!c.connection_left_open) registry_close_database();

    const std::string target = c.whole_root ? root() : database_path();
    child_outcome child = run_in_mount_namespace(
        [&] {
            // Binds the target onto itself and then remounts that bind read-only. A bind's flags
            // can only be changed by such a remount. This happens in the child's private mount
            // namespace, so the parent keeps write access.
            return mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                         nullptr) == 0;
        },
        try_reads_and_writes);
    ASSERT_EQ(child.exit_status, 0);
    // Open and read succeed, and the data matches (1). Set, create and delete each give
    // ERROR_WRITE_PROTECT.
    const std::vector<long> expected = {ERROR_SUCCESS,       ERROR_SUCCESS,       1,
                                        ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT};
    EXPECT_EQ(child.reported, expected);

    // Nothing changed underneath.
    EXPECT_EQ(query_value(key, "v").data, (bytes{1, 0, 0, 0}));
    // Outside the namespace, only Kept exists and its value is unchanged.
    EXPECT_EQ(subkey_names(create("SOFTWARE")), std::vector<std::string>{"Kept"});
}

const read_only_case kReadOnlyCases[] = {
    {"root_folder_while_open", true, true},
    {"root_folder_closed", true, false},
    {"database_file_while_open", false, true},
    {"database_file_closed", false, false},
};

INSTANTIATE_TEST_SUITE_P(Mounts, RegistryReadOnly, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The machine root must exist before a 256 KiB tmpfs can be mounted over it. The child writes 16
// KiB values until one fails. Since 64 * 16 KiB is 1 MiB, far more than fits, the loop must stop
// somewhere between 1 and 63.
TEST_F(RegistryDatabaseTest, FullDiskGivesDiskFullAndKeepsEarlierValuesWhole) {
    REQUIRE_ROOT();
    const std::string machine = root();
    ASSERT_EQ(mkdir(machine.c_str(), 0700), 0);
    child_outcome child = run_in_mount_namespace(
        [&] {
            return mount("tmpfs", machine.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
        },
        [] {
            bytes block(16 * 1024);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 251);
            HKEY key = nullptr;
            long created = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Full", 0,
                                          KEY_ALL_ACCESS, &key, nullptr);
            long written = 0, failure = ERROR_SUCCESS;
            for (; written < 64; ++written) {
                failure = set_value(key, ("v" + std::to_string(written)).c_str(), REG_BINARY,
                                    block);
                if (failure != ERROR_SUCCESS) break;
            }
            // written is the index of the value that failed. For example, if v0 to v11 succeed and
            // v12 fails, written is 12, and v12 must be absent.
            long failed_value = query_value(key, ("v" + std::to_string(written)).c_str()).result;
            // Read back through a new connection.
            registry_close_database();
            long intact = 0;
            for (long i = 0; i < written; ++i) {
                stored_value v = query_value(key, ("v" + std::to_string(i)).c_str());
                if (v.result == ERROR_SUCCESS && v.data == block) ++intact;
            }
            return std::vector<long>{created, written, failure, failed_value, intact};
        });
    ASSERT_EQ(child.exit_status, 0);
    ASSERT_EQ(child.reported.size(), 5u);
    EXPECT_EQ(child.reported[0], ERROR_SUCCESS);
    EXPECT_GT(child.reported[1], 0);
    EXPECT_LT(child.reported[1], 64);
    EXPECT_EQ(child.reported[2], ERROR_DISK_FULL);
    EXPECT_EQ(child.reported[3], ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(child.reported[4], child.reported[1]);
}

}  // namespace
}  // namespace tavrel::platform::testing
