// The pre-shared key is a user secret: it lives in the policy store, where
// the agent reads it, and nowhere else. What the reg tool prints or exports
// carries rules whose key is replaced by asterisks of the same length, so the
// blob keeps its size and layout and still decodes.
#pragma once

#include <string>

#include "tools/reg/registry_tree.h"

namespace tavrel::reg {

// Masks the pre-shared key of every rule ("ipsecData" of an ipsecNFA) among
// the key's values. Returns the number of values changed.
int mask_pre_shared_keys(key_entry& key);

}  // namespace tavrel::reg
