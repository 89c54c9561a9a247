/*
 * Reports a broken contract on stderr in assert's format, flushes it so the line is not lost, then
 * aborts.
 */
#include "ipsec2k/contract.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::ipsec2k {

void contract_violation(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tavrel::ipsec2k
