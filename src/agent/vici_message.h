// Messages of charon's control interface (vici): a tree of sections holding
// key/value pairs, lists of values and sub-sections, encoded as a sequence of
// typed elements (names with an 8-bit length, values with a 16-bit length in
// network order). The writer builds a message in a buffer that is wiped when
// it goes, since a message may carry the pre-shared key or a private key.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::agent::vici {

// An allocator that wipes every block it gives back, so no copy of a secret
// stays behind when a buffer grows or goes.
template <typename T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() = default;
    template <typename U>
    wiping_allocator(const wiping_allocator<U>&) noexcept {}
    T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
    void deallocate(T* block, size_t count) noexcept {
        OPENSSL_cleanse(block, count * sizeof(T));
        ::operator delete(block);
    }
    template <typename U>
    bool operator==(const wiping_allocator<U>&) const noexcept { return true; }
};

using byte_buffer = std::vector<uint8_t, wiping_allocator<uint8_t>>;

enum class element_type : uint8_t {
    section_start = 1,
    section_end = 2,
    key_value = 3,
    list_start = 4,
    list_item = 5,
    list_end = 6,
};

constexpr size_t max_name_length = 255;
constexpr size_t max_value_length = 65535;
constexpr size_t max_section_depth = 32;

// Builds one message. A name or value that does not fit, or elements out of
// order, make the message invalid (ok() false); the writer never throws.
class message_writer {
public:
    message_writer& begin_section(std::string_view name);
    message_writer& end_section();
    message_writer& add(std::string_view key, std::string_view value);
    message_writer& begin_list(std::string_view name);
    message_writer& add_item(std::string_view value);
    message_writer& end_list();
    message_writer& add_list(std::string_view name, const std::vector<std::string>& items);

    // Complete and valid: every section and list closed, nothing too long.
    bool ok() const { return valid_ && depth_ == 0 && !in_list_; }
    const byte_buffer& bytes() const { return bytes_; }

private:
    void append_name(std::string_view name);
    void append_value(std::string_view value);

    byte_buffer bytes_;
    size_t depth_ = 0;
    bool in_list_ = false;
    bool valid_ = true;
};

// A received message: each kind of entry in the order it came.
struct section {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::vector<std::pair<std::string, section>> sections;

    const std::string* value(std::string_view key) const;
    // The value, or "" when there is none.
    std::string text(std::string_view key) const;
    const std::vector<std::string>* list(std::string_view key) const;
    const section* child(std::string_view name) const;
};

// Decodes a message; false with a reason when it is not well formed
// (truncated element, unbalanced sections, nested lists, too deep).
bool parse_message(const uint8_t* data, size_t size, section& message, std::string& error);

}  // namespace tavrel::agent::vici
