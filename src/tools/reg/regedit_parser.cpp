/*
 * Turns REGEDIT4 text into an ordered list of registry changes without touching the registry.
 * parse_regedit splits the text into lines and requires the header as the first line that is
 * neither blank nor a comment. Each [KEY] or [-KEY] line becomes a key change and starts a new
 * current section. Each value line is joined with its continuation lines into a logical_line and
 * given to a value_parser, which fills in a set_value or delete_value change carrying the current
 * section's key. The first error records its physical line and message in parse_failure and ends
 * the parse.
 */
#include "tools/reg/regedit_parser.h"

#include <strings.h>

#include <cctype>
#include <string_view>

namespace tavrel::reg {
namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Prefix test that ignores case, used for the dword:, hex: and hex( prefixes.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A value entry joined from its continuation lines, with the physical line
// each part came from, so an error names the line it is on.
class logical_line {
public:
    // Each part records where it starts in the joined text, so an offset in that text can be
    // traced back to its source line.
    void append(std::string_view text, int line) {
        parts_.push_back({text_.size(), line});
        text_.append(text);
    }
    const std::string& text() const { return text_; }
    int line_at(size_t position) const {
        int line = parts_.front().line;
        for (const part& p : parts_) {
            if (p.start <= position) line = p.line;
        }
        return line;
    }

private:
    struct part {
        size_t start;
        int line;
    };
    std::string text_;
    std::vector<part> parts_;
};

// Reads one logical value line from left to right through position_. Each helper moves position_
// forward and reports errors through fail, which records the source line under the current
// position.
class value_parser {
public:
    // text_ refers to the text held by line, so the logical_line must outlive the parser.
    value_parser(const logical_line& line, parse_failure* failure)
        : line_(line), text_(line.text()), failure_(failure) {}

    bool parse(registry_change* change) {
        if (!parse_name(&change->value.name)) return false;
        skip_spaces();
        if (!take('=')) return fail("expected = after the value name");
        skip_spaces();
        std::string_view rest = std::string_view(text_).substr(position_);
        // A lone - after the =, with or without spaces around it, deletes the value, and no data
        // is parsed.
        if (trim(rest) == "-") {
            change->kind = change_kind::delete_value;
            return true;
        }
        change->kind = change_kind::set_value;
        if (!rest.empty() && rest.front() == '"') return parse_string(&change->value);
        if (starts_with_nocase(rest, "dword:")) return parse_dword(&change->value);
        if (starts_with_nocase(rest, "hex:")) {
            position_ += 4;
            change->value.type = REG_BINARY;
            return parse_hex_list(&change->value.data);
        }
        if (starts_with_nocase(rest, "hex(")) return parse_typed_hex(&change->value);
        return fail("unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)");
    }

private:
    bool fail(const std::string& message) {
        failure_->line = line_.line_at(position_);
        failure_->message = message;
        return false;
    }
    bool at_end() const { return position_ >= text_.size(); }
    bool take(char c) {
        if (at_end() || text_[position_] != c) return false;
        ++position_;
        return true;
    }
    void skip_spaces() {
        while (!at_end() && is_space(text_[position_])) ++position_;
    }
    bool expect_end() {
        skip_spaces();
        return at_end() || fail("unexpected text after the value");
    }

    // "..." with \\ and \" escapes.
    bool parse_quoted(std::string* out, const char* what) {
        if (!take('"')) return fail(std::string("expected \" to start the ") + what);
        while (!at_end()) {
            char c = text_[position_++];
            if (c == '"') return true;
            if (c == '\\') {
                // A backslash as the last character leaves the loop and is reported as a missing
                // closing quote.
                if (at_end()) break;
                char escaped = text_[position_++];
                if (escaped != '\\' && escaped != '"') {
                    // Stepping back leaves position on the bad escape character, so the error
                    // names the line that holds it.
                    --position_;
                    return fail(std::string("unknown escape \\") + escaped + " in the " + what);
                }
                c = escaped;
            }
            *out += c;
        }
        return fail(std::string("missing closing \" of the ") + what);
    }

    bool parse_name(std::string* name) {
        name->clear();
        if (take('@')) return true;
        if (!parse_quoted(name, "value name")) return false;
        if (name->size() > platform::MAX_VALUE_NAME) return fail("value name too long");
        return true;
    }

    bool parse_string(value_entry* value) {
        value->type = REG_SZ;
        value->data.clear();
        if (!parse_quoted(&value->data, "text")) return false;
        // One terminating zero is added, the same one the formatter strips when it writes quoted
        // text, so text values come back byte for byte.
        value->data += '\0';
        return expect_end();
    }

    bool parse_hex_number(uint32_t* number, const char* what) {
        size_t digits = 0;
        *number = 0;
        while (!at_end() && hex_digit(text_[position_]) >= 0) {
            // At most 8 digits are read, so the number always fits in 32 bits; leading zeros count
            // toward the 8.
            if (++digits > 8) return fail(std::string(what) + " has more than 8 hex digits");
            *number = (*number << 4) | static_cast<uint32_t>(hex_digit(text_[position_++]));
        }
        // Having no digit at all is an error, as with dword: and nothing after it.
        return digits > 0 || fail(std::string("expected hex digits for the ") + what);
    }

    bool parse_dword(value_entry* value) {
        position_ += 6;
        uint32_t number = 0;
        if (!parse_hex_number(&number, "dword")) return false;
        if (!expect_end()) return false;
        value->type = REG_DWORD;
        value->data.clear();
        // Stored little-endian: dword:0000002a gives the bytes 2a 00 00 00.
        for (int i = 0; i < 4; ++i) value->data += static_cast<char>((number >> (8 * i)) & 0xff);
        return true;
    }

    bool parse_typed_hex(value_entry* value) {
        position_ += 4;
        // The type is read in hex, so hex(b): gives type 11, and the ) and : must follow the
        // digits with no spaces.
        if (!parse_hex_number(&value->type, "value type")) return false;
        if (!take(')') || !take(':')) return fail("expected ): after the value type");
        return parse_hex_list(&value->data);
    }

    // Bytes of one or two hex digits separated by commas; may be empty.
    bool parse_hex_list(std::string* data) {
        data->clear();
        skip_spaces();
        // hex: with nothing after it gives empty data.
        if (at_end()) return true;
        while (true) {
            skip_spaces();
            int high = at_end() ? -1 : hex_digit(text_[position_]);
            if (high < 0) {
                // A final comma with nothing after it is accepted once at least one byte has been
                // read, but "hex:," alone is refused.
                if (at_end() && !data->empty()) return true;  // a trailing comma
                return fail("expected a hex byte");
            }
            ++position_;
            int byte = high;
            // A byte may have one or two digits, so a gives 0x0a. With a third digit, as in abc,
            // ab is read and then the parse fails for the missing comma.
            if (!at_end() && hex_digit(text_[position_]) >= 0) {
                byte = byte * 16 + hex_digit(text_[position_++]);
            }
            data->push_back(static_cast<char>(byte));
            skip_spaces();
            if (at_end()) return true;
            if (!take(',')) return fail("expected , between hex bytes");
        }
    }

    const logical_line& line_;
    const std::string& text_;
    parse_failure* failure_;
    size_t position_ = 0;
};

// A carriage return before each newline is removed, and text that ends in a newline gets no empty
// last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool fail_at(parse_failure* failure, int line, std::string message) {
    failure->line = line;
    failure->message = std::move(message);
    return false;
}

}  // namespace

bool parse_regedit(const std::string& text, std::vector<registry_change>* changes,
                   parse_failure* failure) {
    std::string_view content = text;
    // A first byte of 0xff or 0xfe is taken as a UTF-16 file and refused before any line is read.
    if (content.size() >= 2 && (static_cast<unsigned char>(content[0]) == 0xff ||
                                static_cast<unsigned char>(content[0]) == 0xfe)) {
        return fail_at(failure, 1, "UTF-16 files are not supported; save the file as 8-bit text");
    }
    // This three-byte prefix is removed before the header check.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    const std::vector<std::string_view> lines = split_lines(content);

    changes->clear();
    bool header_seen = false;
    constexpr size_t kNoSection = static_cast<size_t>(-1);
    // An index rather than a pointer, because push_back can reallocate changes and leave a pointer
    // dangling.
    size_t section = kNoSection;  // index of the last key line's change
    for (size_t index = 0; index < lines.size(); ++index) {
        const int number = static_cast<int>(index) + 1;
        const std::string_view line = trim(lines[index]);
        // Blank lines and lines starting with ; are skipped everywhere, including before the
        // header.
        if (line.empty() || line.front() == ';') continue;
        if (!header_seen) {
            // Only the first meaningful line is checked for a header, and both accepted headers
            // are followed by the same layout.
            if (line != kHeader4 && line != kHeader5) {
                return fail_at(failure, number, "expected the REGEDIT4 header");
            }
            header_seen = true;
            continue;
        }

        if (line.front() == '[') {
            const size_t close = line.rfind(']');
            // The last ] must end the line; any text after it is refused.
            if (close == std::string_view::npos || close + 1 != line.size()) {
                return fail_at(failure, number, "a key line must end with ]");
            }
            registry_change change;
            change.line = number;
            std::string_view name = line.substr(1, close - 1);
            change.kind = change_kind::open_key;
            if (!name.empty() && name.front() == '-') {
                change.kind = change_kind::delete_key;
                name.remove_prefix(1);
            }
            std::string error;
            if (!parse_key_name(name, &change.key, &error)) return fail_at(failure, number, error);
            // [-HKLM] passes parse_key_name but would delete a whole root, so it is stopped here.
            if (change.kind == change_kind::delete_key && change.key.path.empty()) {
                return fail_at(failure, number, "a root key cannot be deleted");
            }
            section = changes->size();
            changes->push_back(std::move(change));
            continue;
        }

        if (line.front() != '"' && line.front() != '@') {
            return fail_at(failure, number, "expected [KEY], a value or a comment");
        }
        if (section == kNoSection) return fail_at(failure, number, "value before any [KEY] line");
        // Values may follow only [KEY] lines, never [-KEY] lines.
        if ((*changes)[section].kind == change_kind::delete_key) {
            return fail_at(failure, number, "value under a key that is being deleted");
        }
        // Hex data goes on over lines that end in a backslash.
        logical_line entry;
        std::string_view part = line;
        int part_line = number;
        // A line ending in a backslash loses that backslash and takes in the next line, trimmed.
        // The file's last line has no next line, so its backslash stays and reaches the value
        // parser.
        while (!part.empty() && part.back() == '\\' && index + 1 < lines.size()) {
            part.remove_suffix(1);
            entry.append(part, part_line);
            part = trim(lines[++index]);
            part_line = static_cast<int>(index) + 1;
        }
        entry.append(part, part_line);

        registry_change change;
        // change.line is the value's first physical line, even when the value spans several lines.
        change.line = number;
        change.key = (*changes)[section].key;
        if (!value_parser(entry, failure).parse(&change)) return false;
        changes->push_back(std::move(change));
    }
    // A file with nothing but blank lines and comments never reached the header.
    if (!header_seen) return fail_at(failure, 1, "expected the REGEDIT4 header");
    return true;
}

}  // namespace tavrel::reg
