#include "certificates/certificate_listing.h"

#include "certificates/certificate_name.h"
#include "certificates/store_handle.h"

namespace tavrel::certificates {

using namespace tavrel::platform;

std::vector<certificate_row> list_certificate_store(certificate_list list) {
    // 1. Open the system store of the local computer as an existing store.
    const store_handle store(open_machine_store(list == certificate_list::root ? "root" : "MY"));
    // 2. Start from an empty list.
    std::vector<certificate_row> rows;
    if (!store) return rows;

    // 3. One row per certificate with a friendly name, in the store's order.
    const bool from_issuer = list == certificate_list::personal;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store.get(), certificate)) != nullptr) {
        std::string name_string = certificate_name_string(certificate, from_issuer);
        std::string friendly_name = certificate_friendly_name(certificate);
        if (friendly_name.empty()) continue;
        rows.push_back({std::move(friendly_name), std::move(name_string)});
    }
    // 4. The store is closed as the handle goes.
    return rows;
}

}  // namespace tavrel::certificates
