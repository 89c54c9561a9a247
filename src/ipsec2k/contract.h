// Contract checks of the policy-store module. A broken contract is a
// programming error in the caller (ordinary input is refused long before it
// can get here), so the check stays active in release builds and ends the
// program with the failed expression, like assert() would.
#pragma once

namespace tavrel::ipsec2k {

[[noreturn]] void contract_violation(const char* expression, const char* file, int line);

}  // namespace tavrel::ipsec2k

#define IPSEC2K_CONTRACT(expression)                                                 \
    ((expression) ? static_cast<void>(0)                                            \
                  : ::tavrel::ipsec2k::contract_violation(#expression, __FILE__, __LINE__))
