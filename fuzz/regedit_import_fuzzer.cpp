// REGEDIT4 files given to "tavrel-reg import".
// Properties: a failure names a line of the file and says what is wrong;
// every value change that parses reads back unchanged from the REGEDIT4 text
// the export writes for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tools/reg/regedit_format.h"
#include "tools/reg/regedit_parser.h"

namespace {

using namespace tavrel::reg;

void check_exported_again(const registry_change& change) {
    const std::vector<key_entry> keys{{change.key.path, {change.value}}};
    std::string text;
    std::string error;
    if (!format_regedit4(change.key.root_name, keys, &text, &error)) return;  // not on one line

    std::vector<registry_change> again;
    parse_failure failure;
    FUZZ_CHECK(parse_regedit(text, &again, &failure));
    FUZZ_CHECK(again.size() == 2);
    FUZZ_CHECK(again[0].kind == change_kind::open_key);
    FUZZ_CHECK(again[1].kind == change_kind::set_value);
    FUZZ_CHECK(again[1].key.root == change.key.root);
    FUZZ_CHECK(again[1].key.path == change.key.path);
    FUZZ_CHECK(again[1].value.name == change.value.name);
    FUZZ_CHECK(again[1].value.type == change.value.type);
    FUZZ_CHECK(again[1].value.data == change.value.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<registry_change> changes;
    parse_failure failure;
    if (!parse_regedit(text, &changes, &failure)) {
        FUZZ_CHECK(failure.line >= 1);
        FUZZ_CHECK(!failure.message.empty());
        return 0;
    }
    for (const registry_change& change : changes) {
        FUZZ_CHECK(change.line >= 1);
        FUZZ_CHECK(change.key.root != nullptr);
        if (change.kind == change_kind::set_value) check_exported_again(change);
    }
    return 0;
}
