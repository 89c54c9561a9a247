// The policy store's registry and service access objects on the real
// machine registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipsec2k/registry.h"
#include "ipsec2k/service.h"
#include "support/temp_machine_root.h"

using namespace tavrel::ipsec2k;
using tavrel::platform::HKEY_LOCAL_MACHINE;
using tavrel::platform::KEY_ALL_ACCESS;
using tavrel::platform::KEY_READ;
using tavrel::platform::REG_BINARY;
using tavrel::platform::REG_DWORD;
using tavrel::platform::REG_MULTI_SZ;
using tavrel::platform::REG_SZ;
using bytes = std::vector<uint8_t>;

namespace {

// Every test here works below this key, under the fixture's machine root.
const std::string kKey = "SOFTWARE\\Tavrel\\Test";

class RegistryKeyTest : public ::testing::Test {
protected:
    tavrel::testing::temp_machine_root root;
};

TEST_F(RegistryKeyTest, OpenFlagsFollowTheCreateNewRule) {
    registry_key key;
    // open_existing on a missing key fails and leaves the key closed.
    EXPECT_FALSE(key.open(HKEY_LOCAL_MACHINE, kKey, open_existing, KEY_ALL_ACCESS));
    EXPECT_FALSE(key.is_open());
    EXPECT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    key.close();
    // Created once; a second create-new fails and leaves the key closed.
    EXPECT_FALSE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    EXPECT_FALSE(key.is_open());
    // With both flags set, an existing key is opened instead of failing as create_new alone does.
    EXPECT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, open_existing | create_new, KEY_ALL_ACCESS));
    EXPECT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, open_existing, KEY_ALL_ACCESS));
    // With no flag at all, open fails even though the key exists.
    EXPECT_FALSE(key.open(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS));
}

TEST_F(RegistryKeyTest, ValuesAreWrittenWithTheirExactBytes) {
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    // Strings are stored as single-byte text with one trailing zero, so "" becomes the single byte
    // 00.
    ASSERT_TRUE(key.set_string("empty", ""));
    ASSERT_TRUE(key.set_string("text", "ipsecNFA"));
    ASSERT_TRUE(key.set_dword("number", 0x100));
    ASSERT_TRUE(key.set_binary("blob", bytes{0x63, 0x21, 0x00, 0xff}));
    ASSERT_TRUE(key.set_multi_string("list", {"a", "bc"}));
    // An empty list is stored as one zero byte, while each text of a non-empty list ends in its
    // own zero and one more zero follows the last.
    ASSERT_TRUE(key.set_multi_string("none", {}));

    struct expected { const char* name; uint32_t type; bytes data; };
    const expected cases[] = {
        {"empty", REG_SZ, {0x00}},
        {"text", REG_SZ, {'i', 'p', 's', 'e', 'c', 'N', 'F', 'A', 0}},
        {"number", REG_DWORD, {0x00, 0x01, 0x00, 0x00}},
        {"blob", REG_BINARY, {0x63, 0x21, 0x00, 0xff}},
        {"list", REG_MULTI_SZ, {0x61, 0x00, 0x62, 0x63, 0x00, 0x00}},
        {"none", REG_MULTI_SZ, {0x00}},
    };
    for (const expected& c : cases) {
        bytes data;
        uint32_t type = 0;
        ASSERT_TRUE(key.get_value(c.name, data, type)) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
}

TEST_F(RegistryKeyTest, GetStringTakesOnlyRegSzAndDropsOneTrailingZero) {
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    HKEY raw = nullptr;
    ASSERT_EQ(tavrel::platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_ALL_ACCESS, &raw), 0);
    const uint8_t unterminated[] = {'a', 'b'};
    const uint8_t expand[] = {'x', 0};
    // The raw API writes a REG_SZ with no terminator and a REG_EXPAND_SZ, which set_string cannot
    // produce.
    ASSERT_EQ(tavrel::platform::RegSetValueEx(raw, "bare", REG_SZ, unterminated, 2), 0);
    ASSERT_EQ(tavrel::platform::RegSetValueEx(raw, "expand", tavrel::platform::REG_EXPAND_SZ, expand, 2), 0);
    tavrel::platform::RegCloseKey(raw);
    ASSERT_TRUE(key.set_string("terminated", "ab"));
    ASSERT_TRUE(key.set_multi_string("list", {"a"}));

    std::string text;
    // Data without a trailing zero comes back whole; with one, exactly one zero is dropped, so
    // both values read as "ab".
    EXPECT_TRUE(key.get_string("bare", text));
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(key.get_string("terminated", text));
    EXPECT_EQ(text, "ab");
    // Only REG_SZ is accepted; REG_EXPAND_SZ, REG_MULTI_SZ and a missing value all fail.
    EXPECT_FALSE(key.get_string("expand", text));
    EXPECT_FALSE(key.get_string("list", text));
    EXPECT_FALSE(key.get_string("missing", text));

    std::vector<std::string> texts;
    // The four-byte string with zeros inside is stored as REG_SZ, and get_multi_string rejects it
    // by type alone, however its bytes could be parsed.
    ASSERT_TRUE(key.set_string("single", std::string("a\0b\0", 4)));
    EXPECT_FALSE(key.get_multi_string("single", texts)) << "a REG_SZ never parses as a list";
    EXPECT_TRUE(texts.empty());
}

TEST_F(RegistryKeyTest, ValuesOver64KiBAreNeverRead) {
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    // 0x10000 bytes is the largest value get_value accepts; one byte more fails.
    ASSERT_TRUE(key.set_binary("limit", bytes(0x10000, 0x45)));
    ASSERT_TRUE(key.set_binary("over", bytes(0x10001, 0x45)));
    bytes data;
    uint32_t type = 0;
    EXPECT_TRUE(key.get_value("limit", data, type));
    EXPECT_EQ(data.size(), 0x10000u);
    EXPECT_FALSE(key.get_value("over", data, type));
}

TEST_F(RegistryKeyTest, ValueOperationsOnAClosedKeyFail) {
    registry_key key;
    bytes data;
    uint32_t type = 0;
    std::string text;
    std::vector<std::string> texts;
    EXPECT_FALSE(key.set_string("a", "b"));
    EXPECT_FALSE(key.set_dword("a", 1));
    EXPECT_FALSE(key.set_binary("a", {1}));
    EXPECT_FALSE(key.set_multi_string("a", {"b"}));
    EXPECT_FALSE(key.get_value("a", data, type));
    EXPECT_FALSE(key.get_string("a", text));
    EXPECT_FALSE(key.get_multi_string("a", texts));
    // Each operation on a key that was never opened fails.
    EXPECT_FALSE(key.delete_value("a"));
}

TEST_F(RegistryKeyTest, AKeyOpenedForReadingCannotBeWritten) {
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, create_new, KEY_ALL_ACCESS));
    ASSERT_TRUE(key.set_dword("n", 1));
    // Reopening with KEY_READ replaces the earlier handle, so the writes below fail and the value
    // keeps 1.
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey, open_existing, KEY_READ));
    EXPECT_FALSE(key.set_dword("n", 2));
    EXPECT_FALSE(key.delete_value("n"));
    bytes data;
    uint32_t type = 0;
    EXPECT_TRUE(key.get_value("n", data, type));
    EXPECT_EQ(data, (bytes{1, 0, 0, 0}));
}

TEST_F(RegistryKeyTest, DeleteKeyRemovesOnlyKeysWithoutSubkeys) {
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kKey + "\\Child", create_new, KEY_ALL_ACCESS));
    key.close();
    // A key with a subkey cannot be deleted.
    EXPECT_FALSE(delete_key(HKEY_LOCAL_MACHINE, kKey));
    // The lower-case "child" removes "Child", so key names match without regard to case; deleting
    // "Child" afterwards fails because it is gone.
    EXPECT_TRUE(delete_key(HKEY_LOCAL_MACHINE, kKey + "\\child"));
    EXPECT_FALSE(delete_key(HKEY_LOCAL_MACHINE, kKey + "\\Child"));
    EXPECT_TRUE(delete_key(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_FALSE(key.open(HKEY_LOCAL_MACHINE, kKey, open_existing, KEY_ALL_ACCESS));
}

struct multi_case {
    const char* what;
    bytes data;
    bool ok;
    std::vector<std::string> texts;
};

class MultiStringParse : public ::testing::TestWithParam<multi_case> {};

TEST_P(MultiStringParse, FollowsTheTerminatorRule) {
    const multi_case& c = GetParam();
    // The list starts non-empty, so each case also checks that the parser replaces its output: it
    // holds the parsed texts on success and is empty on failure.
    std::vector<std::string> texts{"left over"};
    EXPECT_EQ(parse_multi_string(c.data, texts), c.ok);
    EXPECT_EQ(texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiStringParse,
    ::testing::Values(
        multi_case{"two texts", {0x61, 0x00, 0x62, 0x00, 0x00}, true, {"a", "b"}},
        multi_case{"single zero", {0x00}, true, {}},
        multi_case{"no final empty text", {0x61, 0x00}, false, {}},
        multi_case{"empty data", {}, false, {}},
        multi_case{"last text unterminated", {0x61, 0x00, 0x62}, false, {}},
        multi_case{"bytes after the end", {0x61, 0x00, 0x00, 0x62, 0x00}, false, {}},
        multi_case{"two zero bytes only", {0x00, 0x00}, false, {}},
        multi_case{"path texts",
                   {'A', '\\', 'b', 0x00, 'C', 0x00, 0x00}, true, {"A\\b", "C"}}),
    [](const auto& info) {
        std::string name = info.param.what;
        // Test parameter names may hold only letters, digits and underscores, so every other
        // character becomes '_'. The cast to unsigned char keeps isalnum defined for bytes above
        // 0x7f.
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(MultiStringBytes, RoundTripsThroughTheParser) {
    const std::vector<std::vector<std::string>> lists = {{}, {"a"}, {"a", "bc"}, {"x\\y", "z", "w"}};
    for (const auto& list : lists) {
        std::vector<std::string> back;
        // The empty list must also round-trip; as stored above, it is written as the single zero
        // the parser accepts.
        EXPECT_TRUE(parse_multi_string(multi_string_bytes(list), back));
        EXPECT_EQ(back, list);
    }
}

TEST_F(RegistryKeyTest, ServiceOperationsOnAClosedServiceFail) {
    // A service_control that was never opened fails every operation.
    service_control service;
    uint32_t state = 0;
    EXPECT_FALSE(service.query_state(state));
    EXPECT_FALSE(service.start());
    EXPECT_FALSE(service.control(129));
    EXPECT_FALSE(service.stop());
    // Opening a service that does not exist fails.
    EXPECT_FALSE(service.open("NoSuchService", 0x114));
}

}  // namespace
