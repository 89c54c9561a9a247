/*
 * Records the policy store one level deep: the root key under the name "" and each direct child
 * under its own name, each as a map from value name to type and data. compare_stores reduces two
 * such records to counts, and remove_keys_left deletes the child keys that the second record adds.
 */
#include "fault_store_snapshot.h"

#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"

namespace faulttest {

using namespace tavrel::platform;

namespace {

stored_values values_of(HKEY key) {
    stored_values values;
    std::string name, data;
    uint32_t type = 0;
    for (uint32_t index = 0; RegEnumValue(key, index, &name, &type, &data) == ERROR_SUCCESS; ++index)
        values[name] = {type, data};
    return values;
}

}  // namespace

store_snapshot take_store_snapshot() {
    store_snapshot snapshot;
    const std::string root_path = tavrel::ipsec2k::ipsec_store_root;
    HKEY root = nullptr;
    // A root that cannot be opened gives an empty snapshot, which compares as every earlier value
    // lost.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, root_path.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS) return snapshot;
    snapshot[""] = values_of(root);
    std::string name;
    for (uint32_t index = 0; RegEnumKeyEx(root, index, &name) == ERROR_SUCCESS; ++index) {
        HKEY child = nullptr;
        if (RegOpenKeyEx(root, name.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        snapshot[name] = values_of(child);
        RegCloseKey(child);
    }
    RegCloseKey(root);
    return snapshot;
}

// Counts each value of before that is missing or changed in after, so a key that vanished with six
// values adds six. Each key found only in after adds one to keys_left, and one to incomplete_keys
// when it lacks any of the six names.
store_damage compare_stores(const store_snapshot& before, const store_snapshot& after) {
    store_damage damage;
    for (const auto& [key, values] : before) {
        const auto now = after.find(key);
        for (const auto& [name, value] : values) {
            if (now == after.end()) {
                ++damage.values_lost;
                continue;
            }
            const auto kept = now->second.find(name);
            if (kept == now->second.end() || kept->second != value) ++damage.values_lost;
        }
    }
    for (const auto& [key, values] : after) {
        if (before.count(key)) continue;
        ++damage.keys_left;
        for (const char* every : {"ClassName", "ipsecData", "ipsecDataType", "ipsecID", "name", "whenChanged"}) {
            if (!values.count(every)) {
                ++damage.incomplete_keys;
                break;
            }
        }
    }
    return damage;
}

void remove_keys_left(const store_snapshot& before, const store_snapshot& after) {
    for (const auto& [key, values] : after) {
        if (!before.count(key))
            tavrel::ipsec2k::delete_key(HKEY_LOCAL_MACHINE, std::string(tavrel::ipsec2k::ipsec_store_root) + key);
    }
}

}  // namespace faulttest
