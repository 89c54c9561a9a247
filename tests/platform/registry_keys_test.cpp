// Keys: creation and its disposition, paths, deletion rules, access masks
// and handles.
#include <unistd.h>

#include "registry_test_support.h"

namespace tavrel::platform::testing {
namespace {

using RegistryKeyTest = RegistryTest;

// The first create makes all four levels and reports a new key. The second differs in case and has
// a trailing backslash, yet it opens the same key. The third matches Policies regardless of case
// and creates only New. Enumeration shows the stored spelling, "IPSec".
TEST_F(RegistryKeyTest, CreateMakesMissingParentsAndReportsWhetherTheKeyIsNew) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\IPSec\\Local",
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\POLICIES\\ipsec\\local\\",
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A new leaf under existing parents is new; the parents kept their spelling.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\policies\\New",
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    HKEY policies = create("SOFTWARE\\Policies");
    EXPECT_EQ(subkey_names(policies), (std::vector<std::string>{"IPSec", "New"}));
}

// Open never creates: a missing key gives ERROR_FILE_NOT_FOUND and leaves the output null.
// Matching ignores case. An empty path gives a new handle to the same key. A null path on a
// predefined root returns the root handle itself.
TEST_F(RegistryKeyTest, OpenFindsOnlyExistingKeys) {
    create("SOFTWARE\\Tavrel\\A");
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrel\\B", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVREL\\a", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Relative to an open handle, and the empty path reopens the key itself.
    HKEY tavrel = create("SOFTWARE\\Tavrel");
    ASSERT_EQ(RegOpenKeyEx(tavrel, "A", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(tavrel, "", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(key), std::vector<std::string>{"A"});
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
}

// A key made under HKEY_CURRENT_USER is invisible under HKEY_LOCAL_MACHINE, which has no subkeys
// in the fresh scratch root.
TEST_F(RegistryKeyTest, PredefinedRootsAreSeparateTrees) {
    create("SOFTWARE\\OnlyInUser", HKEY_CURRENT_USER);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\OnlyInUser", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\OnlyInUser", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE), std::vector<std::string>{});
    EXPECT_EQ(subkey_names(HKEY_CURRENT_USER), std::vector<std::string>{"SOFTWARE"});
}

// Paths with an empty segment (doubled, leading or lone backslash), a segment longer than
// MAX_KEY_NAME, or too many levels are rejected. Create and open must agree on every case. The two
// valid paths are created and then found by open.
TEST_F(RegistryKeyTest, MalformedPathsAreInvalidParameters) {
    const std::string longest(MAX_KEY_NAME, 'k');
    const std::string too_long(MAX_KEY_NAME + 1, 'k');
    std::string too_deep;
    // Each pass appends "k\", giving 513 levels and one trailing backslash. A single trailing
    // backslash alone is accepted, so this rejection comes from the depth.
    for (int level = 0; level < 513; ++level) too_deep += "k\\";
    struct path_case {
        std::string path;
        win32_error expected;
    };
    const path_case cases[] = {
        {"a\\\\b", ERROR_INVALID_PARAMETER},
        {"\\a", ERROR_INVALID_PARAMETER},
        {"a\\\\", ERROR_INVALID_PARAMETER},
        {"\\", ERROR_INVALID_PARAMETER},
        {"a\\" + too_long, ERROR_INVALID_PARAMETER},
        {too_deep, ERROR_INVALID_PARAMETER},
        {"a\\" + longest, ERROR_SUCCESS},
        {"SOFTWARE\\Trailing\\", ERROR_SUCCESS},
    };
    for (const path_case& c : cases) {
        HKEY key = nullptr;
        uint32_t disposition = 0;
        win32_error result = RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.path.c_str(), 0,
                                            KEY_ALL_ACCESS, &key, &disposition);
        // Only the first 40 characters go into failure messages, because too_deep is over a
        // thousand characters long.
        EXPECT_EQ(result, c.expected) << c.path.substr(0, 40);
        if (key) RegCloseKey(key);
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, KEY_READ, &key),
                  c.expected)
            << c.path.substr(0, 40);
        if (key) RegCloseKey(key);
    }
    HKEY key = nullptr;
    // Unlike open, create refuses a null path. A null output pointer is refused as well.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_ALL_ACCESS, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
}

// Deleting a key that still has subkeys gives ERROR_ACCESS_DENIED and changes nothing. Matching
// ignores case. Deleting the same key twice gives not found the second time.
TEST_F(RegistryKeyTest, DeleteRemovesOnlyKeysWithoutSubkeys) {
    HKEY leaf = create("SOFTWARE\\Store\\Object");
    ASSERT_EQ(set_value(leaf, "ipsecID", REG_SZ, {'x', 0}), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Store"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(subkey_names(create("SOFTWARE\\Store")), std::vector<std::string>{"Object"});
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Store\\Absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\store\\OBJECT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Store\\Object"), ERROR_FILE_NOT_FOUND);

    // Its values went with it.
    HKEY again = create("SOFTWARE\\Store\\Object");
    EXPECT_EQ(value_names(again), std::vector<std::string>{});

    // Relative to a handle, and the handle's own key by the empty path.
    HKEY store = create("SOFTWARE\\Store");
    EXPECT_EQ(RegDeleteKey(store, "Object"), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(store), std::vector<std::string>{});
    // An empty path deletes the handle's own key. On a predefined root the same call is refused
    // with ERROR_ACCESS_DENIED.
    EXPECT_EQ(RegDeleteKey(store, ""), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(create("SOFTWARE")), std::vector<std::string>{});

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, AccessMaskGivenAtOpenIsEnforced) {
    HKEY full = create("SOFTWARE\\Access");
    ASSERT_EQ(set_value(full, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    create("SOFTWARE\\Access\\Sub");

    struct access_case {
        const char* label;
        uint32_t access;
        win32_error set, query, remove, enumerate;
    };
    // Each row gives the expected result of set, query, delete value and enumerate subkeys for one
    // mask. The mask 0x80000000 is expected to act like KEY_READ.
    const access_case cases[] = {
        {"read", KEY_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_SUCCESS},
        {"write", KEY_WRITE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
         ERROR_ACCESS_DENIED},
        {"query only", KEY_QUERY_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
         ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"generic read", 0x80000000, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_SUCCESS},
        {"nothing", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"all", KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const access_case& c : cases) {
        SCOPED_TRACE(c.label);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Access", 0, c.access, &key),
                  ERROR_SUCCESS);
        // In the read rows, "w" was never written, yet RegDeleteValue gives ERROR_ACCESS_DENIED
        // rather than ERROR_FILE_NOT_FOUND. The access check therefore comes before the lookup.
        EXPECT_EQ(set_value(key, "w", REG_DWORD, {2, 0, 0, 0}), c.set);
        uint32_t size = 0;
        // Only the size is asked for, which is enough to exercise the query right.
        EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, &size), c.query);
        EXPECT_EQ(RegDeleteValue(key, "w"), c.remove);
        std::string name;
        EXPECT_EQ(RegEnumKeyEx(key, 0, &name), c.enumerate);
        // Opening and creating below a handle need only the handle.
        HKEY below = nullptr;
        // Even a handle opened with mask 0 can open Sub with full access.
        EXPECT_EQ(RegOpenKeyEx(key, "Sub", 0, KEY_ALL_ACCESS, &below), ERROR_SUCCESS);
        RegCloseKey(below);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
    // A denied write wrote nothing.
    EXPECT_EQ(value_names(full), (std::vector<std::string>{"v"}));
}

// A double close, a use after close, a null handle and an address never handed out all give
// ERROR_INVALID_HANDLE. Closing a predefined root succeeds, and the root stays usable.
TEST_F(RegistryKeyTest, ClosedAndForeignHandlesAreInvalid) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Handles", 0, KEY_ALL_ACCESS, &key,
                             nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(set_value(nullptr, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_INVALID_HANDLE);
    int not_a_key = 0;
    EXPECT_EQ(query_value(reinterpret_cast<HKEY>(&not_a_key), "v").result, ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE), std::vector<std::string>{"SOFTWARE"});
}

// After another process deletes the key, every operation through the still-open handle gives
// ERROR_KEY_DELETED, including creating a subkey below it. A key re-created at the same path is a
// different key, and the old handle still reports it deleted.
TEST_F(RegistryKeyTest, HandleOfAKeyDeletedByAnotherProcessReportsKeyDeleted) {
    HKEY key = create("SOFTWARE\\Doomed");
    ASSERT_EQ(set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    child_outcome child = run_in_child([] {
        return std::vector<long>{RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed")};
    });
    ASSERT_EQ(child.exit_status, 0);
    ASSERT_EQ(child.reported, std::vector<long>{ERROR_SUCCESS});

    EXPECT_EQ(set_value(key, "v", REG_DWORD, {2, 0, 0, 0}), ERROR_KEY_DELETED);
    EXPECT_EQ(query_value(key, "v").result, ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_KEY_DELETED);
    std::string name;
    EXPECT_EQ(RegEnumKeyEx(key, 0, &name), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValue(key, 0, &name, nullptr, nullptr), ERROR_KEY_DELETED);
    HKEY below = nullptr;
    EXPECT_EQ(RegCreateKeyEx(key, "Child", 0, KEY_ALL_ACCESS, &below, nullptr),
              ERROR_KEY_DELETED);

    // A key made again under the same name is a different key.
    HKEY again = create("SOFTWARE\\Doomed");
    EXPECT_EQ(value_names(again), std::vector<std::string>{});
    EXPECT_EQ(query_value(key, "v").result, ERROR_KEY_DELETED);
}

}  // namespace
}  // namespace tavrel::platform::testing
