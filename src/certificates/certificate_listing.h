// The rows of the certificate selection list: the certificates of the local
// computer's trusted root store or of its personal store.
#pragma once

#include <string>
#include <vector>

namespace tavrel::certificates {

enum class certificate_list {
    root,      // "Root Certificates": names from each certificate's subject
    personal,  // "My Certificates": names from each certificate's issuer
};

struct certificate_row {
    std::string friendly_name;  // the row's visible text
    std::string name_string;    // the authority's name, attached to the row
    bool operator==(const certificate_row&) const = default;
};

// The rows for the list, in the store's order. A certificate without a
// friendly name gets no row; a store that cannot be opened gives no rows.
std::vector<certificate_row> list_certificate_store(certificate_list list);

}  // namespace tavrel::certificates
