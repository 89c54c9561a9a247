// The adapter table of real interfaces in a network namespace (a veth pair,
// a TAP and a TUN device, loopback), the interface choice built from it, the
// local side of a tunnel, and the removal of a stored interface MTU.
#include <gtest/gtest.h>

#include <net/if_arp.h>

#include <sstream>
#include <string>
#include <vector>

#include "connection/adapter_choice.h"
#include "monitor/regkey.h"
#include "platform/adapters.h"
#include "platform/registry.h"
#include "support/network_namespaces.h"
#include "support/temp_machine_root.h"

namespace {

using namespace tavrel::connection;
using namespace tavrel::platform;
using tavrel::testing::network_namespace;

// The adapter table as seen inside the namespace, or an error text.
bool table_in(const network_namespace& where, std::vector<adapter_info>* adapters, std::string* error) {
    // The dump runs as its own process inside the namespace, so the table it prints is the
    // namespace's view and not this test process's. A nonzero exit means it printed an error
    // instead of a table, so the whole output becomes the error text.
    std::string output;
    if (where.exec({TAVREL_ADAPTER_TABLE_DUMP}, &output) != 0) {
        *error = output;
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    // Each output line describes one adapter. The loop ends at the end of the output, and empty
    // output gives an empty table with success.
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        // std::getline with a tab delimiter yields one field per tab-separated part. A line that
        // ends in a tab, such as one with an empty mask, yields only four fields and is rejected
        // below.
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        // The dump prints five fields: name, type, description, address and mask.
        if (fields.size() != 5) {
            *error = "unexpected line: " + line;
            return false;
        }
        // The dump prints the type second, but the adapter_info initializer takes name,
        // description, type, address and mask, so fields 1 and 2 swap places here. std::stoul
        // throws on a non-numeric type, and the exception fails the test.
        adapters->push_back({fields[0], fields[2], static_cast<uint32_t>(std::stoul(fields[1])), fields[3],
                             fields[4]});
    }
    return true;
}

// Link names as "ip -o link" lists them ("2: v1@v0: <...>").
std::vector<std::string> links_in(const network_namespace& where) {
    std::string output;
    std::vector<std::string> names;
    // If the command fails, the list comes back empty, so the order comparison fails instead of
    // the test crashing.
    if (tavrel::testing::run_command({"ip", "-n", where.name(), "-o", "link", "show"}, &output) != 0) return names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // For "2: v1@v0: <...>", start is 1 and the name begins at 3. find_first_of stops at the
        // '@' at 5, so substr(3, 2) gives "v1". Names without a peer end at the next ':'.
        const size_t start = line.find(": ");
        if (start == std::string::npos) continue;
        const size_t end = line.find_first_of("@:", start + 2);
        names.push_back(line.substr(start + 2, end - start - 2));
    }
    return names;
}

// Returns the first adapter with exactly that name, or nullptr. The pointer points into the vector
// and stays valid only while the vector is unchanged.
const adapter_info* find(const std::vector<adapter_info>& adapters, const std::string& name) {
    for (const adapter_info& adapter : adapters) {
        if (adapter.name == name) return &adapter;
    }
    return nullptr;
}

// Only Ethernet, PPP and loopback link types get their own adapter type. Every other hardware type
// in this table, wireless and tunnels included, maps to MIB_IF_TYPE_OTHER.
TEST(AdapterTypes, LinkTypesMapToAdapterTypes) {
    const struct {
        unsigned hardware;
        uint32_t type;
    } cases[] = {
        {ARPHRD_ETHER, MIB_IF_TYPE_ETHERNET}, {ARPHRD_PPP, MIB_IF_TYPE_PPP},
        {ARPHRD_LOOPBACK, MIB_IF_TYPE_LOOPBACK}, {ARPHRD_NONE, MIB_IF_TYPE_OTHER},
        {ARPHRD_IEEE80211, MIB_IF_TYPE_OTHER}, {ARPHRD_TUNNEL, MIB_IF_TYPE_OTHER},
        {ARPHRD_SIT, MIB_IF_TYPE_OTHER},
    };
    // The hardware number is streamed into the failure message, so a failing case says which link
    // type it was.
    for (const auto& c : cases) EXPECT_EQ(adapter_type_for_hardware(c.hardware), c.type) << c.hardware;
}

// Loopback and the OTHER-typed TUN entry are dropped. Each entry's text is the description, ", ",
// then the type name.
TEST(AdapterChoice, EthernetAndPppAdaptersAreListedInTableOrder) {
    const std::vector<adapter_info> table = {
        {"lo", "lo", MIB_IF_TYPE_LOOPBACK, "127.0.0.1", "255.0.0.0"},
        {"ppp0", "PPP Adapter", MIB_IF_TYPE_PPP, "10.64.0.2", "255.255.255.255"},
        {"tun0", "TUN Virtual Adapter", MIB_IF_TYPE_OTHER, "10.8.0.1", "255.255.255.0"},
        {"eth0", "e1000 (8086:100e)", MIB_IF_TYPE_ETHERNET, "192.0.2.7", "255.255.255.0"},
    };
    const std::vector<InterfaceEntry> entries = InterfaceEntriesFromAdapters(table);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].displayText, "PPP Adapter, PPP");
    EXPECT_EQ(entries[0].adapterName, "ppp0");
    EXPECT_EQ(entries[1].displayText, "e1000 (8086:100e), ETHERNET");
    EXPECT_EQ(entries[1].adapterName, "eth0");
}

// The namespace member is built before SetUp runs, so ok() reports whether creating it worked. A
// non-root run is skipped before that result is checked.
class AdapterNamespaceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(ns.ok());
    }

    // A failed ASSERT inside this void helper returns only from the helper. The calling test keeps
    // running.
    void run(const std::vector<std::string>& argv) {
        std::string output;
        ASSERT_EQ(tavrel::testing::run_command(argv, &output), 0) << output;
    }

    network_namespace ns{"adapters"};
};

TEST_F(AdapterNamespaceTest, TableListsEveryInterfaceWithTypeDescriptionAndFirstAddress) {
    const std::string& n = ns.name();
    // The veth pair gives two Ethernet links. v0 gets two addresses so the test can show that only
    // the first one is reported.
    run({"ip", "-n", n, "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    run({"ip", "-n", n, "addr", "add", "10.77.0.1/24", "dev", "v0"});
    run({"ip", "-n", n, "addr", "add", "10.77.0.9/24", "dev", "v0"});
    // The address carries a label alias, yet it must still appear under v1 itself.
    run({"ip", "-n", n, "addr", "add", "10.77.5.1/16", "dev", "v1", "label", "v1:alias"});
    run({"ip", "-n", n, "tuntap", "add", "mode", "tun", "name", "tn0"});
    // A /32 on the TUN device gives the mask 255.255.255.255. The TAP device gets no address, so
    // its address and mask must read 0.0.0.0.
    run({"ip", "-n", n, "addr", "add", "10.77.1.1/32", "dev", "tn0"});
    run({"ip", "-n", n, "tuntap", "add", "mode", "tap", "name", "tp0"});

    std::vector<adapter_info> table;
    std::string error;
    ASSERT_TRUE(table_in(ns, &table, &error)) << error;
    // Five entries: lo, v0, v1, tn0 and tp0.
    ASSERT_EQ(table.size(), 5u);

    // In the order the system reports its links (interface index order).
    std::vector<std::string> names;
    for (const adapter_info& adapter : table) names.push_back(adapter.name);
    // The table's order is compared with the system's own link listing, not with a fixed list,
    // because the index order of v0 and v1 is not fixed.
    EXPECT_EQ(names, links_in(ns));

    const struct {
        const char* name;
        uint32_t type;
        const char* description;
        const char* address;
        const char* mask;
    } expected[] = {
        {"lo", MIB_IF_TYPE_LOOPBACK, "lo", "127.0.0.1", "255.0.0.0"},
        {"v0", MIB_IF_TYPE_ETHERNET, "Virtual Ethernet", "10.77.0.1", "255.255.255.0"},
        {"v1", MIB_IF_TYPE_ETHERNET, "Virtual Ethernet", "10.77.5.1", "255.255.0.0"},
        {"tn0", MIB_IF_TYPE_OTHER, "TUN Virtual Adapter", "10.77.1.1", "255.255.255.255"},
        {"tp0", MIB_IF_TYPE_ETHERNET, "TAP Virtual Adapter", "0.0.0.0", "0.0.0.0"},
    };
    for (const auto& e : expected) {
        // SCOPED_TRACE labels each failure with the adapter's name. ASSERT_NE stops at the first
        // adapter that is missing.
        SCOPED_TRACE(e.name);
        const adapter_info* adapter = find(table, e.name);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(adapter->type, e.type);
        EXPECT_EQ(adapter->description, e.description);
        EXPECT_EQ(adapter->ip_address, e.address);
        EXPECT_EQ(adapter->ip_mask, e.mask);
    }

    // The choice: the three Ethernet adapters in table order, nothing else.
    const std::vector<InterfaceEntry> entries = InterfaceEntriesFromAdapters(table);
    std::vector<std::string> listed;
    for (const InterfaceEntry& entry : entries) listed.push_back(entry.adapterName);
    std::vector<std::string> ethernetInTableOrder;
    // The expected list is built from the table's own order. The TAP device counts as Ethernet;
    // the TUN device and loopback do not.
    for (const std::string& name : names) {
        if (name == "v0" || name == "v1" || name == "tp0") ethernetInTableOrder.push_back(name);
    }
    EXPECT_EQ(listed, ethernetInTableOrder);
    for (const InterfaceEntry& entry : entries) {
        // The text is the adapter's description plus ", ETHERNET". For example, v0 gives "Virtual
        // Ethernet, ETHERNET".
        EXPECT_EQ(entry.displayText, find(table, entry.adapterName)->description + ", ETHERNET");
    }

    // The local side: the first address as a single host.
    const std::optional<LocalSide> side = LocalSideFromAdapters(table, "v0");
    ASSERT_TRUE(side.has_value());
    EXPECT_EQ(side->address, "10.77.0.1");
    EXPECT_EQ(side->network, "10.77.0.1");
    EXPECT_EQ(side->netmask, "255.255.255.255");
    // An unknown name gives no local side, and so does a name with a trailing space, so names must
    // match exactly.
    EXPECT_FALSE(LocalSideFromAdapters(table, "gone0").has_value());
    EXPECT_FALSE(LocalSideFromAdapters(table, "v0 ").has_value());
}

TEST_F(AdapterNamespaceTest, OnlyLoopbackAndTunMakeAnEmptyChoice) {
    run({"ip", "-n", ns.name(), "tuntap", "add", "mode", "tun", "name", "tn0"});
    std::vector<adapter_info> table;
    std::string error;
    ASSERT_TRUE(table_in(ns, &table, &error)) << error;
    // A fresh namespace plus one TUN device gives two entries: loopback and tn0.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(InterfaceEntriesFromAdapters(table).empty());
}

// This test needs no root. It only relies on loopback being present in whatever namespace the test
// process runs in.
TEST(AdapterTable, ReadsThisProcessNamespace) {
    std::vector<adapter_info> table;
    ASSERT_EQ(read_adapter_table(&table), ERROR_SUCCESS);
    const adapter_info* loopback = find(table, "lo");
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->type, MIB_IF_TYPE_LOOPBACK);
    EXPECT_FALSE(loopback->description.empty());
}

class ResetMtuTest : public testing::Test {
protected:
    // The key is created if absent, or opened if it exists. EnableDHCP is always written, so the
    // tests can check that removing MTU leaves other values in place.
    void storeInterfaceKey(bool withMtu) {
        HKEY key = nullptr;
        uint32_t disposition = 0;
        const std::string path = tavrel::monitor::interfaceKeyPath(kAdapter);
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                                 &disposition),
                  ERROR_SUCCESS);
        const uint8_t mtu[4] = {0x78, 0x05, 0, 0};
        const uint8_t dhcp[4] = {1, 0, 0, 0};
        // REG_DWORD values are passed as four raw bytes.
        EXPECT_EQ(RegSetValueEx(key, "EnableDHCP", REG_DWORD, dhcp, 4), ERROR_SUCCESS);
        if (withMtu) {
            EXPECT_EQ(RegSetValueEx(key, "MTU", REG_DWORD, mtu, 4), ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }

    // Returns false both when the interface key cannot be opened and when the value is absent.
    bool hasValue(const char* name) {
        tavrel::monitor::regkey key(HKEY_LOCAL_MACHINE);
        return key.open(HKEY_LOCAL_MACHINE, tavrel::monitor::interfaceKeyPath(kAdapter)) && key.hasValue(name);
    }

    static constexpr const char* kAdapter = "v0";
    tavrel::testing::temp_machine_root root;
};

// Each case lists the stored state, the answer the question returns, and the expected outcome,
// whether the question was asked, and whether MTU remains. The question is only asked when an MTU
// value exists.
TEST_F(ResetMtuTest, StoredMtuIsRemovedOnlyAfterYes) {
    const struct {
        const char* what;
        bool key;
        bool mtu;
        bool answer;
        MtuResetOutcome outcome;
        bool asked;
        bool mtuAfter;
    } cases[] = {
        {"no interface key", false, false, true, MtuResetOutcome::NoInterfaceKey, false, false},
        {"key without MTU", true, false, true, MtuResetOutcome::NoMtuValue, false, false},
        {"MTU kept on No", true, true, false, MtuResetOutcome::Declined, true, true},
        {"MTU removed on Yes", true, true, true, MtuResetOutcome::Removed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own temp_machine_root before storing anything.
        tavrel::testing::temp_machine_root own;
        if (c.key) storeInterfaceKey(c.mtu);
        bool asked = false;
        // The callback stands for the question to the user. It records that it ran and returns the
        // case's answer.
        const MtuResetOutcome outcome = ResetInterfaceMtu(kAdapter, [&] {
            asked = true;
            return c.answer;
        });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(hasValue("MTU"), c.mtuAfter);
        // The adapter's other settings stay.
        EXPECT_EQ(hasValue("EnableDHCP"), c.key);
    }
}

// The MTU stored for v0 is left alone both for another adapter and for "v00", a name that only
// starts with "v0". Both report NoInterfaceKey.
TEST_F(ResetMtuTest, AnotherAdaptersMtuIsNotTouched) {
    storeInterfaceKey(true);
    EXPECT_EQ(ResetInterfaceMtu("v1", [] { return true; }), MtuResetOutcome::NoInterfaceKey);
    EXPECT_EQ(ResetInterfaceMtu("v00", [] { return true; }), MtuResetOutcome::NoInterfaceKey);
    EXPECT_TRUE(hasValue("MTU"));
}

}  // namespace
