// Small helpers shared by the policy object tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_objects.h"

namespace policy_test {

// "63 21 20 ..." for readable byte comparisons (never used on blobs that
// hold a pre-shared key).
inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[4];
    for (const uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, text.empty() ? "%02x" : " %02x", byte);
        text += two;
    }
    return text;
}

// Bytes from "63 21 20 ..." text; "0*24" stands for twenty-four zero bytes.
inline std::vector<uint8_t> bytes_of(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (const auto star = word.find('*'); star != std::string::npos) {
            const auto value = static_cast<uint8_t>(std::stoul(word.substr(0, star), nullptr, 16));
            bytes.insert(bytes.end(), std::stoul(word.substr(star + 1)), value);
        } else {
            bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
        }
    }
    return bytes;
}

inline tavrel::ipsec2k::ipv4_selector selector(tavrel::ipsec2k::ipv4_address address,
                                              tavrel::ipsec2k::ipv4_address mask,
                                              uint16_t port = 0) {
    return {address, mask, port};
}

}  // namespace policy_test
