/*
 * Encodes and decodes vici messages. message_writer appends each element to its wiping buffer as a
 * type byte, followed by a name with an 8-bit length and/or a value with a 16-bit high-byte-first
 * length. It tracks how many sections are open and whether a list is open, so misuse only clears
 * valid_ and the caller must check ok() before sending bytes(). parse_message walks a received
 * byte range with a bounds-checked reader and rebuilds the section tree, keeping a stack of open
 * sections and at most one open list. The section lookups scan their vector in order and return
 * the first entry with a matching name.
 */
#include "agent/vici_message.h"

namespace tavrel::agent::vici {

// A name longer than 255 bytes writes nothing and marks the message invalid. Otherwise one length
// byte comes first: "ike" gives 0x03 and then its three bytes.
void message_writer::append_name(std::string_view name) {
    if (name.size() > max_name_length) {
        valid_ = false;
        return;
    }
    bytes_.push_back(static_cast<uint8_t>(name.size()));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
}

// The length takes two bytes, high byte first. A 300-byte value gives 0x01, 0x2C and then the
// bytes. Anything over 65535 bytes writes nothing and marks the message invalid.
void message_writer::append_value(std::string_view value) {
    if (value.size() > max_value_length) {
        valid_ = false;
        return;
    }
    bytes_.push_back(static_cast<uint8_t>(value.size() >> 8));
    bytes_.push_back(static_cast<uint8_t>(value.size() & 0xff));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// A section inside a list, or one beyond max_section_depth, is still written but marks the message
// invalid. depth_ counts the open sections so that ok() can require it back at zero.
message_writer& message_writer::begin_section(std::string_view name) {
    if (in_list_ || depth_ >= max_section_depth) valid_ = false;
    bytes_.push_back(static_cast<uint8_t>(element_type::section_start));
    append_name(name);
    ++depth_;
    return *this;
}

// With no open section, or inside a list, nothing is written. This keeps depth_ from ever going
// below zero.
message_writer& message_writer::end_section() {
    if (in_list_ || depth_ == 0) {
        valid_ = false;
        return *this;
    }
    bytes_.push_back(static_cast<uint8_t>(element_type::section_end));
    --depth_;
    return *this;
}

// Key/value pairs belong to the innermost open section, or to the top level. They never go inside
// a list.
message_writer& message_writer::add(std::string_view key, std::string_view value) {
    if (in_list_) valid_ = false;
    bytes_.push_back(static_cast<uint8_t>(element_type::key_value));
    append_name(key);
    append_value(value);
    return *this;
}

// Only one list can be open at a time, since list items are bare values and cannot nest.
message_writer& message_writer::begin_list(std::string_view name) {
    if (in_list_) valid_ = false;
    bytes_.push_back(static_cast<uint8_t>(element_type::list_start));
    append_name(name);
    in_list_ = true;
    return *this;
}

// Items carry no name. An item outside a list is still written but marks the message invalid.
message_writer& message_writer::add_item(std::string_view value) {
    if (!in_list_) valid_ = false;
    bytes_.push_back(static_cast<uint8_t>(element_type::list_item));
    append_value(value);
    return *this;
}

// in_list_ is cleared even when no list was open, so later elements are judged as outside a list.
message_writer& message_writer::end_list() {
    if (!in_list_) valid_ = false;
    bytes_.push_back(static_cast<uint8_t>(element_type::list_end));
    in_list_ = false;
    return *this;
}

// An empty items vector still writes list_start and list_end, giving an empty list called name.
message_writer& message_writer::add_list(std::string_view name, const std::vector<std::string>& items) {
    begin_list(name);
    for (const std::string& item : items) add_item(item);
    return end_list();
}

// The returned pointer points into values. It stays usable only while this section is neither
// changed nor destroyed.
const std::string* section::value(std::string_view key) const {
    for (const auto& [name, text] : values)
        if (name == key) return &text;
    return nullptr;
}

// Returns a copy. A missing key and an empty value both give "".
std::string section::text(std::string_view key) const {
    const std::string* found = value(key);
    return found ? *found : std::string();
}

// The first list with this name wins; a later one with the same name is reached only through
// lists.
const std::vector<std::string>* section::list(std::string_view key) const {
    for (const auto& [name, items] : lists)
        if (name == key) return &items;
    return nullptr;
}

// The first sub-section with this name wins; the pointer points into sections.
const section* section::child(std::string_view name) const {
    for (const auto& [child_name, child] : sections)
        if (child_name == name) return &child;
    return nullptr;
}

namespace {

// A read cursor over a fixed byte range. Every read checks the bytes left before taking them, so a
// truncated message makes the read return false instead of running past size_.
class reader {
public:
    reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ == size_; }
    bool byte(uint8_t& out) {
        if (at_ >= size_) return false;
        out = data_[at_++];
        return true;
    }
    // at_ never exceeds size_, so size_ - at_ cannot wrap around. A length byte of 10 with only 4
    // bytes left fails.
    bool name(std::string& out) {
        uint8_t length = 0;
        if (!byte(length) || size_ - at_ < length) return false;
        out.assign(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return true;
    }
    bool value(std::string& out) {
        uint8_t high = 0, low = 0;
        if (!byte(high) || !byte(low)) return false;
        // The two bytes are joined high first: 0x01 0x2C gives 300.
        const size_t length = size_t(high) << 8 | low;
        if (size_ - at_ < length) return false;
        out.assign(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

// message is reset first, so after a failure it holds whatever was decoded before the error. Each
// element's type byte picks the case, and every failure returns false with a reason in error.
bool parse_message(const uint8_t* data, size_t size, section& message, std::string& error) {
    message = section{};
    reader in(data, size);
    // The open sections, innermost last; only the innermost ever grows, so
    // the pointers to its ancestors stay valid.
    std::vector<section*> open{&message};
    // Points at the vector being filled in the innermost section. While it is non-null, only list
    // items and list_end are accepted. Because nothing else may be added meanwhile, that section's
    // lists vector cannot grow and the pointer stays valid.
    std::vector<std::string>* list = nullptr;
    while (!in.done()) {
        uint8_t type = 0;
        // done() was false, so this read always succeeds.
        in.byte(type);
        std::string name, value;
        switch (static_cast<element_type>(type)) {
        case element_type::section_start:
            if (list || !in.name(name)) return error = "misplaced or truncated section", false;
            // open holds the message itself plus each nested section. A size above 32 means 32
            // sections are already open, so a 33rd is refused, the same limit the writer applies.
            if (open.size() > max_section_depth) return error = "sections nested too deeply", false;
            open.back()->sections.emplace_back(std::move(name), section{});
            open.push_back(&open.back()->sections.back().second);
            break;
        case element_type::section_end:
            // A size of 1 means only the top level is open, so an end there has nothing to close.
            if (list || open.size() == 1) return error = "unbalanced section end", false;
            open.pop_back();
            break;
        case element_type::key_value:
            if (list || !in.name(name) || !in.value(value)) return error = "misplaced or truncated value", false;
            open.back()->values.emplace_back(std::move(name), std::move(value));
            break;
        case element_type::list_start:
            if (list || !in.name(name)) return error = "misplaced or truncated list", false;
            open.back()->lists.emplace_back(std::move(name), std::vector<std::string>{});
            // Taken after emplace_back, so it points at the list just added.
            list = &open.back()->lists.back().second;
            break;
        case element_type::list_item:
            if (!list || !in.value(value)) return error = "misplaced or truncated list item", false;
            list->push_back(std::move(value));
            break;
        case element_type::list_end:
            if (!list) return error = "unbalanced list end", false;
            list = nullptr;
            break;
        default:
            // Type 0, type 7 and above all stop the parse.
            return error = "unknown element type " + std::to_string(type), false;
        }
    }
    // Every section and list must be closed by the last byte.
    if (list || open.size() != 1) return error = "message ends inside a section or list", false;
    return true;
}

}  // namespace tavrel::agent::vici
