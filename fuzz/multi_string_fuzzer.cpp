// REG_MULTI_SZ data as the store reads it back from the registry.
// Properties: a list that parses gives back exactly the bytes it came from;
// a failure leaves the list empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ipsec2k/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrel::ipsec2k;
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<std::string> texts{"left over from before"};
    if (!parse_multi_string(bytes, texts)) {
        FUZZ_CHECK(texts.empty());
        return 0;
    }
    for (const std::string& text : texts) {
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(text.find('\0') == std::string::npos);
    }
    FUZZ_CHECK(multi_string_bytes(texts) == bytes);
    return 0;
}
