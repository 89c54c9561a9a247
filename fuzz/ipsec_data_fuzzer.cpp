// "ipsecData" blobs as the policy agent reads them from the registry.
// Properties: only the class the type GUID names can decode; what decodes
// re-encodes to the very same bytes; a failure leaves the record unchanged
// and gives a reason.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_misc.h"

namespace {

using namespace tavrel::ipsec2k;

template <typename Record>
void decode_as(std::span<const uint8_t> blob, ipsec_class kind, std::optional<ipsec_class> identified) {
    Record record;
    record.name = "kept";
    const Record before = record;
    std::string reason;
    if (!decode_ipsec_data(blob, record, reason)) {
        FUZZ_CHECK(record == before);
        FUZZ_CHECK(!reason.empty());
        return;
    }
    FUZZ_CHECK(identified == kind);
    FUZZ_CHECK(record.name == "kept");
    ipsec_blob again;
    encode_ipsec_data(record, again);
    FUZZ_CHECK(again.size() == blob.size() && std::equal(again.begin(), again.end(), blob.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> blob(data, size);
    const std::optional<ipsec_class> identified = identify_ipsec_data(blob);
    decode_as<ipsec_policy>(blob, ipsec_class::policy, identified);
    decode_as<ipsec_isakmp_policy>(blob, ipsec_class::isakmp_policy, identified);
    decode_as<ipsec_negotiation_policy>(blob, ipsec_class::negotiation_policy, identified);
    decode_as<ipsec_filter>(blob, ipsec_class::filter, identified);
    decode_as<ipsec_nfa>(blob, ipsec_class::nfa, identified);
    return 0;
}
