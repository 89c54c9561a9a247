// The IPSec policy store as it lies in the machine registry, for comparing
// it before and after a fault: every key below the store root (and the root
// itself, with "ActivePolicy") with every value's type and bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace faulttest {

using stored_values = std::map<std::string, std::pair<uint32_t, std::string>>;
using store_snapshot = std::map<std::string, stored_values>;  // "" is the store root

store_snapshot take_store_snapshot();

struct store_damage {
    int values_lost = 0;       // values of `before` missing or changed in `after`
    int keys_left = 0;         // keys of `after` that `before` did not have
    int incomplete_keys = 0;   // of those, keys missing a value every object has
};
store_damage compare_stores(const store_snapshot& before, const store_snapshot& after);

// Deletes the keys of `after` that `before` did not have, so that the next
// case starts from `before` again.
void remove_keys_left(const store_snapshot& before, const store_snapshot& after);

}  // namespace faulttest
