// regkey against the real machine registry, in a machine root of each test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "monitor/regkey.h"
#include "platform/registry.h"
#include "support/temp_machine_root.h"

namespace {

using namespace tavrel::platform;
using tavrel::monitor::interfaceKeyPath;
using tavrel::monitor::regkey;

// Adapter name joined onto the interfaces key path; SetUp creates that key, so opening keyPath
// succeeds in every test.
constexpr const char* kAdapter = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Members are built in declaration order, so root exists before keyPath and before SetUp creates
// the key inside it, and each test's registry writes stay in that root.
class RegkeyTest : public testing::Test {
protected:
    void SetUp() override {
        HKEY created = nullptr;
        uint32_t disposition = 0;
        // Creates the adapter's interface key under the test's root, then closes the handle at
        // once, since the tests only need the key to exist.
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 &created, &disposition),
                  ERROR_SUCCESS);
        RegCloseKey(created);
    }

    // Writes a value behind regkey's back.
    void storeRaw(const char* name, uint32_t type, const std::string& bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // Stores the bytes as passed, under the given type, so a test can put data of any type or
        // length where regkey will read it.
        EXPECT_EQ(RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    tavrel::testing::temp_machine_root root;
    const std::string keyPath = interfaceKeyPath(kAdapter);
};

TEST_F(RegkeyTest, InterfaceKeyPathIsTheTcpipInterfacesKeyAndTheAdapterName) {
    EXPECT_EQ(keyPath, std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + kAdapter);
}

TEST_F(RegkeyTest, ConstructionHoldsTheRoot) {
    // A regkey made from a root holds that root as its handle, with no path and a status of 0,
    // until open succeeds.
    regkey key(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(key.handle, HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(key.path.empty());
    EXPECT_EQ(key.status, 0);
}

TEST_F(RegkeyTest, MtuWrittenReadAndDeletedWithTypeAndSizeAsRecorded) {
    regkey key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, keyPath));
    EXPECT_EQ(key.status, ERROR_SUCCESS);
    EXPECT_EQ(key.path, keyPath);
    EXPECT_NE(key.handle, HKEY_LOCAL_MACHINE);
    // Open leaves valueType and dataSize at 0; setDword and getDword fill them in, while hasValue
    // and deleteValue set them back to 0.
    EXPECT_EQ(key.valueType, 0u);
    EXPECT_EQ(key.dataSize, 0u);

    EXPECT_FALSE(key.hasValue("MTU"));
    // A failed query keeps the registry code in status rather than only returning false.
    EXPECT_EQ(key.status, ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(key.setDword("MTU", 1335));
    EXPECT_EQ(key.valueType, REG_DWORD);
    EXPECT_EQ(key.dataSize, 4u);

    // What the store holds: a 4-byte little-endian REG_DWORD.
    {
        HKEY raw = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &raw), ERROR_SUCCESS);
        uint32_t type = 0;
        uint8_t bytes[8] = {};
        uint32_t size = sizeof bytes;
        EXPECT_EQ(RegQueryValueEx(raw, "MTU", &type, bytes, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(size, 4u);
        // 1335 is 0x0537, so the low byte is 0x37 (55) and the next one is 0x05.
        EXPECT_EQ(bytes[0], 1335 & 0xFF);
        EXPECT_EQ(bytes[1], 1335 >> 8);
        RegCloseKey(raw);
    }

    ASSERT_TRUE(key.hasValue("mtu")) << "value names are compared without regard to case";
    EXPECT_EQ(key.valueType, 0u);
    EXPECT_EQ(key.dataSize, 0u);

    uint32_t number = 0;
    ASSERT_TRUE(key.getDword("MTU", &number));
    EXPECT_EQ(number, 1335u);
    EXPECT_EQ(key.valueType, REG_DWORD);
    EXPECT_EQ(key.dataSize, 4u);

    ASSERT_TRUE(key.deleteValue("MTU"));
    EXPECT_EQ(key.valueType, 0u);
    EXPECT_EQ(key.dataSize, 0u);
    EXPECT_FALSE(key.hasValue("MTU"));
    // Deleting an absent value fails with ERROR_FILE_NOT_FOUND, and so does reading it afterwards.
    EXPECT_FALSE(key.deleteValue("MTU"));
    EXPECT_EQ(key.status, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key.getDword("MTU", &number));
    EXPECT_EQ(key.status, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegkeyTest, ValueOutlivesTheObjectThatWroteIt) {
    {
        // The writer goes away at the end of this block, and a separate reader still finds 1400,
        // so the value is in the registry itself.
        regkey writer(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(writer.open(HKEY_LOCAL_MACHINE, keyPath));
        ASSERT_TRUE(writer.setDword("MTU", 1400));
    }
    regkey reader(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reader.open(HKEY_LOCAL_MACHINE, keyPath));
    uint32_t number = 0;
    ASSERT_TRUE(reader.getDword("MTU", &number));
    EXPECT_EQ(number, 1400u);
}

// One raw value: its type and bytes, whether getDword should accept it, and the number and status
// expected.
struct stored_case {
    const char* name;
    uint32_t type;
    std::string bytes;
    bool readable;
    uint32_t number;  // when readable
    int32_t status;
};

TEST_F(RegkeyTest, GetDwordReadsAtMostFourBytesOfAnyType) {
    // Data of up to four bytes is accepted whatever its type, and more than four fails with
    // ERROR_MORE_DATA. In the two-byte case the output starts as 0xDEADBEEF yet must read 1400
    // (0x78 + 0x05 × 256 = 120 + 1280), so the bytes beyond the data are cleared.
    const stored_case cases[] = {
        {"four bytes of another type", REG_BINARY, std::string("\x78\x05\x00\x00", 4), true, 1400, ERROR_SUCCESS},
        {"text of four bytes", REG_SZ, std::string("140\0", 4), true, 0x00303431, ERROR_SUCCESS},
        {"shorter data", REG_BINARY, std::string("\x78\x05", 2), true, 1400, ERROR_SUCCESS},
        {"longer data", REG_BINARY, std::string("\x78\x05\x00\x00\x00", 5), false, 0, ERROR_MORE_DATA},
        {"a QWORD", 11, std::string(8, '\x01'), false, 0, ERROR_MORE_DATA},
    };
    for (const stored_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same MTU value, so only that case's type and bytes are under
        // test.
        storeRaw("MTU", c.type, c.bytes);
        regkey key(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, keyPath));
        // A sentinel that any write to the output would change.
        uint32_t number = 0xDEADBEEF;
        EXPECT_EQ(key.getDword("MTU", &number), c.readable);
        EXPECT_EQ(key.status, c.status);
        if (c.readable) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(key.valueType, c.type);
            EXPECT_EQ(key.dataSize, c.bytes.size());
        } else {
            EXPECT_EQ(number, 0xDEADBEEF) << "a failed read leaves the output alone";
        }
    }
}

TEST_F(RegkeyTest, MissingKeyFailsWithTheRegistryCodeAndWritesNothing) {
    regkey key(HKEY_LOCAL_MACHINE);
    // interfaceKeyPath only builds the path; the key for this adapter was never created.
    EXPECT_FALSE(key.open(HKEY_LOCAL_MACHINE, interfaceKeyPath("{no-such-adapter}")));
    EXPECT_EQ(key.status, ERROR_FILE_NOT_FOUND);

    // Nothing may land in the root after a failed open.
    EXPECT_FALSE(key.setDword("MTU", 1400));
    EXPECT_NE(key.status, ERROR_SUCCESS);
    // rootKey is never opened, so hasValue looks in the root itself for an MTU that the failed
    // setDword might have put there.
    regkey rootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(rootKey.hasValue("MTU"));
    HKEY missing = nullptr;
    // Nor did the failed open or write create the missing key.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, interfaceKeyPath("{no-such-adapter}").c_str(), 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegkeyTest, OpeningAnotherKeyMovesToIt) {
    const std::string otherPath = interfaceKeyPath("eth1");
    HKEY created = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, otherPath.c_str(), 0, KEY_ALL_ACCESS, &created, &disposition),
              ERROR_SUCCESS);
    RegCloseKey(created);

    regkey key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, keyPath));
    // A second open on the same object switches it to otherPath, so the write must land there and
    // not in the first key.
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, otherPath));
    EXPECT_EQ(key.path, otherPath);
    ASSERT_TRUE(key.setDword("MTU", 1300));

    regkey first(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(first.open(HKEY_LOCAL_MACHINE, keyPath));
    EXPECT_FALSE(first.hasValue("MTU"));
}

}  // namespace
