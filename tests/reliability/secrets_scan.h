// Looking for a secret where it must not be: in raw bytes, as UTF-16, as
// hexadecimal and as base64 (at each of the three alignments). A finding
// names the place, the form and the offset, never the secret.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace secretscan {

struct secret_form {
    std::string label;  // "raw", "utf-16", "hex", "HEX", "base64+0" ...
    std::string bytes;
};

// The forms of a secret worth searching for.
std::vector<secret_form> forms_of(const std::string& secret);

struct finding {
    std::string place;
    std::string form;
    size_t offset = 0;
};

// Every occurrence of every form in data.
void scan_bytes(const std::string& place, const std::string& data, const std::vector<secret_form>& forms,
                std::vector<finding>& found);

// Every regular file below folder (the folder itself when it is a file),
// except those `skip` accepts.
void scan_tree(const std::string& folder, const std::vector<secret_form>& forms, std::vector<finding>& found,
               const std::function<bool(const std::string& path)>& skip = nullptr);

std::string read_file(const std::string& path);

// Permission bits of a path, or -1 when it is not there.
int file_mode(const std::string& path);

// For failure messages: "place (form) at offset N" lines.
std::string describe(const std::vector<finding>& found);

// Standard output and standard error of this process go to a file (0600)
// until restore() or destruction; the C streams are flushed at both ends.
class output_capture {
public:
    explicit output_capture(const std::string& path);
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    void restore();
    bool ok() const { return saved_out_ >= 0 && saved_err_ >= 0; }

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace secretscan
