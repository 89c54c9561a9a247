// Prints the adapter table of the network namespace it runs in, one adapter
// a line: name, type, description, address and mask, separated by tabs.
// Run with "ip netns exec", which gives it the namespace's own /sys.
#include <cstdio>
#include <vector>

#include "platform/adapters.h"

int main() {
    std::vector<tavrel::platform::adapter_info> adapters;
    const long result = tavrel::platform::read_adapter_table(&adapters);
    if (result != tavrel::platform::ERROR_SUCCESS) {
        std::fprintf(stderr, "adapter table: error %ld\n", result);
        return 1;
    }
    for (const auto& adapter : adapters) {
        std::printf("%s\t%u\t%s\t%s\t%s\n", adapter.name.c_str(), adapter.type, adapter.description.c_str(),
                    adapter.ip_address.c_str(), adapter.ip_mask.c_str());
    }
    return 0;
}
