/*
 * Gives policy objects their identity texts and links them. A child records its parent's store
 * path in owners, and the parent records the child's path in a single reference field or appends
 * it to a list. Paths come from the key name, so assign_identity must run before any linking.
 */
#include "ipsec2k/ipsec_objects.h"

#include "ipsec2k/ipsec_types.h"

namespace tavrel::ipsec2k {

void assign_identity(ipsec_object& object, const char* class_name,
                     const std::optional<GUID>& guid) {
    // The GUID text is formatted once, and ipsec_id, ipsec_name and name are all derived from it,
    // so the three always agree.
    const std::string id = guid_to_text(guid ? *guid : new_guid());
    object.ipsec_id = id;
    object.ipsec_name = "k7 " + id;
    object.name = class_name + id;
}

std::string store_path(const ipsec_object& object) {
    return ipsec_store_root + object.name;
}

void link_single(ipsec_object& child, const ipsec_object& parent, std::string& parent_field) {
    std::string child_path = store_path(child);
    child.owners.push_back(store_path(parent));
    parent_field = std::move(child_path);
}

void link_listed(ipsec_object& child, const ipsec_object& parent,
                 std::vector<std::string>& parent_list) {
    std::string child_path = store_path(child);
    // Each call appends, so linking the same pair twice leaves duplicate paths on both sides.
    child.owners.push_back(store_path(parent));
    parent_list.push_back(std::move(child_path));
}

}  // namespace tavrel::ipsec2k
