// The tunnel policy in the machine's IPSec policy store: registration,
// activation, deactivation and removal. The policy agent reads the same keys;
// it learns of a change only through "ActivePolicy" and control code 129.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/registry.h"

namespace tavrel::ipsec2k {

inline constexpr const char* policy_agent_service = "PolicyAgent";
inline constexpr uint32_t policy_agent_reload = 129;
inline constexpr uint32_t ipsec_data_type_value = 0x100;

// ipsec_store_root + "ipsecPolicy" + the policy ID: the store path of a policy,
// and the text "ActivePolicy" holds while it is active.
std::string policy_store_path(const std::string& policy_id);

// Writes every object of the profile (owners before what they own, so that
// whatever a killed run wrote is reached from the policy key). On a
// failure removes what the policy key reaches and every other key this
// registration created, and returns false.
bool register_policy(const k7_the_ipsec_profile& profile);

// Starts the policy agent if it is stopped, names the policy in "ActivePolicy"
// and tells the agent with control 129.
bool activate_policy(const std::string& policy_id);
bool activate_policy(const GUID& policy_guid);

// Clears "ActivePolicy": with an ID only when it names that policy, with none
// whatever is active. Tells a running agent and gives it 500 ms.
bool deactivate_policy(const std::optional<std::string>& policy_id);

// Removes the policy and every object that only it owned.
bool unregister_policy(const std::string& policy_id);
bool unregister_policy(const GUID& policy_guid);

// unregister_policy for a policy that a killed run of this program left: a
// key it reaches that has no owners list at all goes as well (the run was
// killed between making that key and writing its owners). Keys that were
// there before are never reached this way, since a registration only refers
// to keys of its own.
bool remove_leftover_policy(const std::string& policy_id);

// The common writer of every object: creates its key (new only) and writes
// the identity values around the blob. The key stays open for the
// class-specific values that follow.
bool write_ipsec_object(const ipsec_object& object, const char* class_name,
                        const std::vector<uint8_t>& blob, registry_key& key);

}  // namespace tavrel::ipsec2k
