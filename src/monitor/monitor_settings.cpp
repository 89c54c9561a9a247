/*
 * Parses the numeric text fields of the monitor settings into signed 32-bit values, holding
 * anything beyond the range at its limits.
 */
#include "monitor/monitor_settings.h"

#include <cctype>
#include <cstddef>
#include <limits>

int32_t leadingNumber(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    // A sign with no digits after it yields 0.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    int64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + (text[at] - '0');
        if (value > kMax + 1) value = kMax + 1;  // enough to know it is beyond either limit
        ++at;
    }
    // Example: "-3000000000" is held at 2147483648 while reading, negates to -2147483648, and that
    // is exactly kMin.
    if (negative) value = -value;
    if (value > kMax) return static_cast<int32_t>(kMax);
    if (value < kMin) return static_cast<int32_t>(kMin);
    return static_cast<int32_t>(value);
}
