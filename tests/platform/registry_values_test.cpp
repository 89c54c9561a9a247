// Values: types and bytes kept exactly, names without regard to case, the
// default value, and the two-step size query.
#include <cstring>

#include "registry_test_support.h"

namespace tavrel::platform::testing {
namespace {

// One parameter of the round-trip test: the label names the generated test, and the type and bytes
// are written and must come back unchanged on every read path.
struct value_case {
    const char* label;
    uint32_t type;
    bytes data;
};

// gtest prints a parameter with this when a case fails, so only the label appears and not the
// bytes, up to 70000 of them for binary_large.
std::ostream& operator<<(std::ostream& out, const value_case& c) { return out << c.label; }

// At 70000 bytes this is larger than 65535. The pattern i * 7 + 3 wraps modulo 256 (byte 37 gives
// 262, stored as 6), so a shifted or truncated read fails the comparison.
bytes large_binary() {
    bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

// The std::string(text, length) form keeps the trailing zero that a bare literal would drop. The
// cases include strings with and without a terminator, empty data, inner zeros and 8-bit bytes, a
// DWORD of only two bytes, and the types 11 and 0x12345, which are given as plain numbers. All of
// these must be stored as given.
const value_case kValueCases[] = {
    {"sz_with_terminator", REG_SZ, to_bytes(std::string("ipsecPolicy\0", 12))},
    {"sz_without_terminator", REG_SZ, to_bytes("no zero at the end")},
    {"sz_empty_text", REG_SZ, bytes{0}},
    {"sz_zero_bytes", REG_SZ, bytes{}},
    {"sz_eight_bit_and_inner_zero", REG_SZ, bytes{'a', 0xe9, 0, 'b', 0xff, 0}},
    {"expand_sz", REG_EXPAND_SZ, to_bytes(std::string("%SystemRoot%\\x\0", 16))},
    {"binary_with_zeros", REG_BINARY, bytes{0, 0, 0x10, 0xff, 0, 0x80}},
    {"binary_large", REG_BINARY, large_binary()},
    {"dword", REG_DWORD, bytes{0x00, 0x01, 0x00, 0x00}},
    {"dword_of_wrong_size", REG_DWORD, bytes{1, 2}},
    {"multi_sz", REG_MULTI_SZ, bytes{'a', 0, 'b', 'c', 0, 0}},
    {"multi_sz_empty_list", REG_MULTI_SZ, bytes{0}},
    {"none_empty", REG_NONE, bytes{}},
    {"qword", 11, bytes{1, 2, 3, 4, 5, 6, 7, 8}},
    {"unknown_type", 0x12345, bytes{9, 8, 7}},
};

// Each instantiated case gets its own fresh machine root from RegistryTest.
class RegistryValueRoundTrip : public RegistryTest,
                               public ::testing::WithParamInterface<value_case> {};

TEST_P(RegistryValueRoundTrip, KeepsTypeAndBytesExactly) {
    const value_case& c = GetParam();
    HKEY key = create("SOFTWARE\\Tavrel\\Values");
    ASSERT_EQ(set_value(key, "v", c.type, c.data), ERROR_SUCCESS);

    // Through the size query, through enumeration, and from the file anew.
    stored_value read = query_value(key, "v");
    ASSERT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.data, c.data);

    std::string name, data;
    uint32_t type = 0;
    // The key was just created and holds only "v", so index 0 is that value.
    ASSERT_EQ(RegEnumValue(key, 0, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, "v");
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes(data.begin(), data.end()), c.data);

    // After the database is closed, the third read has to come from registry.db. The same handle
    // must still work.
    registry_close_database();
    read = query_value(key, "v");
    ASSERT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.data, c.data);
}

// The label becomes the test name, so labels stay limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, RegistryValueRoundTrip, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.label); });

using RegistryValueTest = RegistryTest;

// The second set, spelled differently, replaces the type and data of "ipsecData" but not its name.
// Enumeration still shows the first spelling, and a query in any ASCII case finds the DWORD.
TEST_F(RegistryValueTest, NamesIgnoreAsciiCaseAndKeepTheFirstSpelling) {
    HKEY key = create("SOFTWARE\\Tavrel\\Names");
    ASSERT_EQ(set_value(key, "ipsecData", REG_BINARY, {1}), ERROR_SUCCESS);
    ASSERT_EQ(set_value(key, "IPSECDATA", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    // Only ASCII letters fold: these two 8-bit names stay distinct.
    ASSERT_EQ(set_value(key, "caf\xe9", REG_BINARY, {3}), ERROR_SUCCESS);
    ASSERT_EQ(set_value(key, "CAF\xc9", REG_BINARY, {4}), ERROR_SUCCESS);

    EXPECT_EQ(value_names(key), (std::vector<std::string>{"ipsecData", "caf\xe9", "CAF\xc9"}));
    stored_value read = query_value(key, "IpSeCdAtA");
    EXPECT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.type, REG_DWORD);
    EXPECT_EQ(read.data, (bytes{2, 0, 0, 0}));
    EXPECT_EQ(RegDeleteValue(key, "IPSECdata"), ERROR_SUCCESS);
    EXPECT_EQ(query_value(key, "ipsecData").result, ERROR_FILE_NOT_FOUND);
}

// Overwriting an existing value with a new type leaves it at its enumeration index. Index 4, equal
// to the count of values, is past the end and reports ERROR_NO_MORE_ITEMS.
TEST_F(RegistryValueTest, OverwriteKeepsThePlaceInEnumeration) {
    HKEY key = create("SOFTWARE\\Tavrel\\Order");
    for (const char* name : {"ClassName", "ipsecData", "ipsecID", "name"}) {
        ASSERT_EQ(set_value(key, name, REG_SZ, {0}), ERROR_SUCCESS);
    }
    ASSERT_EQ(set_value(key, "ipsecData", REG_BINARY, {7}), ERROR_SUCCESS);
    EXPECT_EQ(value_names(key),
              (std::vector<std::string>{"ClassName", "ipsecData", "ipsecID", "name"}));
    std::string name;
    EXPECT_EQ(RegEnumValue(key, 4, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// A null name when setting and an empty name when querying reach the same value, which enumeration
// lists as "".
TEST_F(RegistryValueTest, DefaultValueIsTheEmptyOrNullName) {
    HKEY key = create("SOFTWARE\\Tavrel\\Default");
    ASSERT_EQ(set_value(key, nullptr, REG_SZ, to_bytes(std::string("d\0", 2))), ERROR_SUCCESS);
    stored_value read = query_value(key, "");
    EXPECT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.data, to_bytes(std::string("d\0", 2)));
    EXPECT_EQ(value_names(key), std::vector<std::string>{""});
    EXPECT_EQ(RegDeleteValue(key, ""), ERROR_SUCCESS);
    EXPECT_EQ(query_value(key, nullptr).result, ERROR_FILE_NOT_FOUND);
}

// A size of 5 is one short of the 6 stored bytes. The call fails with ERROR_MORE_DATA but still
// writes the needed size and the type, so a second call with a large enough buffer succeeds.
TEST_F(RegistryValueTest, SmallBufferGetsMoreDataAndTheSizeNeeded) {
    HKEY key = create("SOFTWARE\\Tavrel\\Sizes");
    const bytes stored{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(set_value(key, "b", REG_BINARY, stored), ERROR_SUCCESS);

    uint8_t buffer[6];
    std::memset(buffer, 0xaa, sizeof buffer);
    uint32_t size = 5;
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValueEx(key, "b", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, REG_BINARY);

    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueEx(key, "b", nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(bytes(buffer, buffer + size), stored);

    // Existence only, and a buffer without a size.
    EXPECT_EQ(RegQueryValueEx(key, "b", nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // A buffer given without a size pointer is rejected, unlike the all-null existence check
    // before it.
    EXPECT_EQ(RegQueryValueEx(key, "b", nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

// Null data is rejected when a size of 4 is claimed, but accepted with size 0 as an empty value. A
// name of exactly MAX_VALUE_NAME characters is stored; one character more is rejected.
TEST_F(RegistryValueTest, MissingValuesAndBadArguments) {
    HKEY key = create("SOFTWARE\\Tavrel\\Missing");
    EXPECT_EQ(query_value(key, "absent").result, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(key, "absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueEx(key, "x", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key, "x", REG_BINARY, nullptr, 0), ERROR_SUCCESS);

    const std::string longest(MAX_VALUE_NAME, 'n');
    EXPECT_EQ(set_value(key, longest.c_str(), REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    const std::string too_long(MAX_VALUE_NAME + 1, 'n');
    EXPECT_EQ(set_value(key, too_long.c_str(), REG_DWORD, {1, 0, 0, 0}),
              ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tavrel::platform::testing
