#include "ipsec2k/ipsec_store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/service.h"

namespace tavrel::ipsec2k {

using platform::HKEY_LOCAL_MACHINE;
using platform::KEY_ALL_ACCESS;

namespace {

constexpr uint32_t access_when_activating = 0x114;    // query, start, user control
constexpr uint32_t access_when_deactivating = 0x124;  // query, stop, user control
constexpr int start_polls = 200;
constexpr auto start_poll_interval = std::chrono::milliseconds(50);
constexpr auto pause_after_reload = std::chrono::milliseconds(500);
// A registration's rollback tries a key this often before it leaves the
// registry to whoever holds it (each try waits the registry's busy timeout).
constexpr int rollback_tries = 3;
constexpr auto rollback_retry_pause = std::chrono::milliseconds(100);

// The store paths of the keys one registration created, in creation order.
using created_keys = std::vector<std::string>;

void pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// The common writer leaves the key open only when it created it.
void note_created(const registry_key& key, const ipsec_object& object, created_keys& created) {
    if (key.is_open()) created.push_back(store_path(object));
}

bool write_object(const ipsec_filter& filter, created_keys& created) {
    std::vector<uint8_t> blob;
    encode_ipsec_data(filter, blob);
    registry_key key;
    const bool ok = write_ipsec_object(filter, class_ipsec_filter, blob, key);
    note_created(key, filter, created);
    return ok;
}

bool write_object(const ipsec_nfa& rule, created_keys& created) {
    std::vector<uint8_t> blob;
    encode_ipsec_data(rule, blob);
    registry_key key;
    bool ok = write_ipsec_object(rule, class_ipsec_nfa, blob, key);
    note_created(key, rule, created);
    if (!rule.filter_references.empty())
        ok &= key.set_multi_string("ipsecFilterReference", rule.filter_references);
    ok &= key.set_string("ipsecNegotiationPolicyReference", rule.negotiation_policy_reference);
    return ok;
}

bool write_object(const ipsec_negotiation_policy& negotiation, created_keys& created) {
    std::vector<uint8_t> blob;
    encode_ipsec_data(negotiation, blob);
    registry_key key;
    bool ok = write_ipsec_object(negotiation, class_ipsec_negotiation_policy, blob, key);
    note_created(key, negotiation, created);
    ok &= key.set_string("ipsecNegotiationPolicyAction", action_text(negotiation.action));
    ok &= key.set_string("ipsecNegotiationPolicyType", type_text(negotiation.type));
    return ok;
}

bool write_object(const ipsec_isakmp_policy& isakmp, created_keys& created) {
    std::vector<uint8_t> blob;
    encode_ipsec_data(isakmp, blob);
    registry_key key;
    const bool ok = write_ipsec_object(isakmp, class_ipsec_isakmp_policy, blob, key);
    note_created(key, isakmp, created);
    return ok;
}

bool write_object(const ipsec_policy& policy, created_keys& created) {
    std::vector<uint8_t> blob;
    encode_ipsec_data(policy, blob);
    registry_key key;
    bool ok = write_ipsec_object(policy, class_ipsec_policy, blob, key);
    note_created(key, policy, created);
    ok &= key.set_string("ipsecISAKMPReference", policy.isakmp_reference);
    ok &= key.set_multi_string("ipsecNFAReference", policy.nfa_references);
    return ok;
}

// Adds (owner, child) when the child's key opens.
void add_if_present(std::vector<std::pair<std::string, std::string>>& pairs,
                    const std::string& owner, const std::string& child) {
    registry_key key;
    if (key.open(HKEY_LOCAL_MACHINE, child, open_existing, KEY_ALL_ACCESS))
        pairs.emplace_back(owner, child);
}

// Removes the keys a failed registration created that are still there,
// newest first: those the policy key did not reach, because the failure
// came before the policy key was written, and any the policy's removal could
// not delete. A key whose removal fails is tried again after a pause (another
// process may hold the registry past its busy timeout); when it still fails,
// the registry is left alone.
void remove_created_keys(const created_keys& created) {
    for (auto path = created.rbegin(); path != created.rend(); ++path) {
        bool removed = false;
        for (int attempt = 0; attempt < rollback_tries && !removed; ++attempt) {
            if (attempt > 0) pause(rollback_retry_pause);
            registry_key key;
            if (!key.open(HKEY_LOCAL_MACHINE, *path, open_existing, KEY_ALL_ACCESS)) {
                removed = true;  // already gone
                break;
            }
            key.close();
            removed = delete_key(HKEY_LOCAL_MACHINE, *path);
        }
        if (!removed) return;
    }
}

}  // namespace

std::string policy_store_path(const std::string& policy_id) {
    return std::string(ipsec_store_root) + class_ipsec_policy + policy_id;
}

bool write_ipsec_object(const ipsec_object& object, const char* class_name,
                        const std::vector<uint8_t>& blob, registry_key& key) {
    // 1. The object's key, created new; nothing is written into a key that was there.
    if (!key.open(HKEY_LOCAL_MACHINE, store_path(object), create_new, KEY_ALL_ACCESS))
        return false;
    // 2. The common values in order; a failed write does not stop the later ones.
    bool ok = key.set_string("ClassName", class_name);
    if (!object.description.empty()) ok &= key.set_string("description", object.description);
    ok &= key.set_binary("ipsecData", blob);
    ok &= key.set_dword("ipsecDataType", ipsec_data_type_value);
    ok &= key.set_string("ipsecID", object.ipsec_id);
    if (!object.ipsec_name.empty()) ok &= key.set_string("ipsecName", object.ipsec_name);
    ok &= key.set_string("name", object.name);
    if (!object.owners.empty()) ok &= key.set_multi_string("ipsecOwnersReference", object.owners);
    ok &= key.set_dword("whenChanged", now_seconds());
    return ok;
}

bool register_policy(const k7_the_ipsec_profile& profile) {
    // 1. Owners before what they own: the policy, its ISAKMP policy, the
    //    rules, then their negotiation policies and filter lists. Each key
    //    names its children before they are made, so a program killed at any
    //    point leaves only keys that the policy key reaches, and the removal
    //    by policy ID at its next start takes them all. (The agent reads none
    //    of them before activate_policy.) Every object is attempted.
    bool ok = true;
    created_keys created;
    ok &= write_object(profile.policy(), created);
    ok &= write_object(profile.isakmp_policy(), created);
    for (const ipsec_nfa& rule : profile.rules()) ok &= write_object(rule, created);
    for (const ipsec_negotiation_policy& negotiation : profile.negotiation_policies())
        ok &= write_object(negotiation, created);
    for (const ipsec_filter& filter : profile.filter_lists()) ok &= write_object(filter, created);
    // 2. All written.
    if (ok) return true;
    // 3. Roll back what the policy key reaches, then whatever else this
    //    registration made, so that no object of it stays behind.
    unregister_policy(profile.policy_guid());
    remove_created_keys(created);
    return false;
}

bool activate_policy(const std::string& policy_id) {
    // 1. The policy agent, with the rights to query, start and send it controls.
    service_control agent;
    if (!agent.open(policy_agent_service, access_when_activating)) return false;
    // 2. Its state.
    uint32_t state = 0;
    if (!agent.query_state(state)) return false;
    // 3. Stopped: start it and wait until it runs, ten seconds at most.
    if (state == service_stopped) {
        if (!agent.start()) return false;
        for (int poll = 0; poll < start_polls; ++poll) {
            pause(start_poll_interval);
            if (!agent.query_state(state) || state == service_running) break;
        }
    }
    // 4. Any state but running (pending, paused) fails here.
    if (state != service_running) return false;
    // 5. The store root.
    registry_key root;
    if (!root.open(HKEY_LOCAL_MACHINE, ipsec_store_root, open_existing, KEY_ALL_ACCESS))
        return false;
    // 6. Name the policy.
    if (!root.set_string("ActivePolicy", policy_store_path(policy_id))) return false;
    // 7. Have the agent pick it up.
    return agent.control(policy_agent_reload);
}

bool activate_policy(const GUID& policy_guid) { return activate_policy(guid_to_text(policy_guid)); }

bool deactivate_policy(const std::optional<std::string>& policy_id) {
    // 1. The store root.
    registry_key root;
    if (!root.open(HKEY_LOCAL_MACHINE, ipsec_store_root, open_existing, KEY_ALL_ACCESS))
        return false;
    // 2. With an ID, only that policy is cleared.
    if (policy_id) {
        std::string active;
        if (!root.get_string("ActivePolicy", active) || active != policy_store_path(*policy_id))
            return false;
    }
    // 3. Clear it.
    if (!root.delete_value("ActivePolicy")) return false;
    // 4. Tell a running agent and give it time; failures here change nothing.
    service_control agent;
    uint32_t state = 0;
    if (agent.open(policy_agent_service, access_when_deactivating) && agent.query_state(state) &&
        state == service_running) {
        agent.control(policy_agent_reload);
        pause(pause_after_reload);
    }
    // 5.
    return true;
}

namespace {

// The removal behind unregister_policy and remove_leftover_policy.
// remove_unowned: a child without any owners list goes too.
bool remove_policy(const std::string& policy_id, bool remove_unowned) {
    // 1. The policy key must be there, or nothing is removed.
    const std::string policy_path = policy_store_path(policy_id);
    registry_key policy;
    if (!policy.open(HKEY_LOCAL_MACHINE, policy_path, open_existing, KEY_ALL_ACCESS)) return false;

    // 2. (owner, child) pairs of everything the policy reaches.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string isakmp_path;
    if (policy.get_string("ipsecISAKMPReference", isakmp_path))
        add_if_present(pairs, policy_path, isakmp_path);
    std::vector<std::string> rule_paths;
    policy.get_multi_string("ipsecNFAReference", rule_paths);
    // A rule comes after its filter lists and negotiation policy, so that a
    // removal cut short never leaves a child whose rule is already gone.
    for (const std::string& rule_path : rule_paths) {
        registry_key rule;
        if (!rule.open(HKEY_LOCAL_MACHINE, rule_path, open_existing, KEY_ALL_ACCESS)) continue;
        std::vector<std::string> filter_paths;
        rule.get_multi_string("ipsecFilterReference", filter_paths);
        for (const std::string& filter_path : filter_paths)
            add_if_present(pairs, rule_path, filter_path);
        std::string negotiation_path;
        if (rule.get_string("ipsecNegotiationPolicyReference", negotiation_path))
            add_if_present(pairs, rule_path, negotiation_path);
        pairs.emplace_back(policy_path, rule_path);
    }

    // 3. Each child loses its owner; a child left without owners goes.
    for (const auto& [owner, child_path] : pairs) {
        registry_key child;
        std::vector<std::string> owners;
        if (!child.open(HKEY_LOCAL_MACHINE, child_path, open_existing, KEY_ALL_ACCESS)) continue;
        if (remove_unowned && child.lacks_value("ipsecOwnersReference")) {
            child.close();
            delete_key(HKEY_LOCAL_MACHINE, child_path);
            continue;
        }
        if (!child.get_multi_string("ipsecOwnersReference", owners)) continue;
        auto entry = std::find(owners.begin(), owners.end(), owner);
        if (entry == owners.end()) continue;
        if (owners.size() == 1) {
            child.close();
            delete_key(HKEY_LOCAL_MACHINE, child_path);
        } else {
            owners.erase(entry);
            child.set_multi_string("ipsecOwnersReference", owners);
        }
    }

    // 4. The policy itself.
    policy.close();
    delete_key(HKEY_LOCAL_MACHINE, policy_path);
    // 5.
    return true;
}

}  // namespace

bool unregister_policy(const std::string& policy_id) { return remove_policy(policy_id, false); }

bool unregister_policy(const GUID& policy_guid) { return unregister_policy(guid_to_text(policy_guid)); }

bool remove_leftover_policy(const std::string& policy_id) { return remove_policy(policy_id, true); }

}  // namespace tavrel::ipsec2k
