/*
 * Builds the byte patterns a secret may take when written out (raw, UTF-16, lower and upper
 * hexadecimal, base64 at three alignments), searches buffers and file trees for them, and sends
 * this process's standard output and error to a file for later searching. forms_of produces the
 * patterns once; scan_bytes and scan_tree then append findings, each naming a place, a form label
 * and an offset, never the bytes. output_capture must be restored, or destroyed, before its file
 * is read, so that everything buffered has reached it.
 */
#include "secrets_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace secretscan {

namespace fs = std::filesystem;

namespace {

// Two characters per byte, high nibble first, taken from the given digit table; byte 0x4A with the
// lower-case table gives "4a".
std::string hex(const std::string& bytes, const char* digits) {
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Encodes only whole 3-byte groups: a 4-byte input runs the loop once (i=0) and gives 4
// characters, and its last byte is dropped.
std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) text += kAlphabet[(v >> shift) & 63];
    }
    // A partial last group depends on what follows; it is left out.
    return text;
}

}  // namespace

// The first entry is always the raw secret; the rest follow in a fixed order that the labels name.
std::vector<secret_form> forms_of(const std::string& secret) {
    std::vector<secret_form> forms{{"raw", secret}};
    std::string wide;
    for (char c : secret) {
        // Each byte followed by a zero byte, which is UTF-16LE only for single-byte (ASCII) text.
        wide += c;
        wide += '\0';
    }
    forms.push_back({"utf-16", wide});
    forms.push_back({"hex", hex(secret, "0123456789abcdef")});
    forms.push_back({"HEX", hex(secret, "0123456789ABCDEF")});
    // base64 of the secret starting at each offset within a 3-byte group;
    // the group shared with whatever came before is left out.
    for (size_t lead = 0; lead < 3; ++lead) {
        // The NUL padding shifts the secret to offset lead within a group; with lead 1 or 2 the
        // first 4 characters mix padding with secret bytes, and real data would have other bytes
        // there, so they are cut off.
        const std::string encoded = base64(std::string(lead, '\0') + secret);
        forms.push_back({"base64+" + std::to_string(lead), encoded.substr(lead == 0 ? 0 : 4)});
    }
    return forms;
}

void scan_bytes(const std::string& place, const std::string& data, const std::vector<secret_form>& forms,
                std::vector<finding>& found) {
    for (const secret_form& form : forms) {
        if (form.bytes.empty()) continue;
        // Restarting at at + 1 reports overlapping occurrences too, each as a separate finding.
        for (size_t at = data.find(form.bytes); at != std::string::npos; at = data.find(form.bytes, at + 1))
            found.push_back({place, form.label, at});
    }
}

// A missing or unreadable file yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void scan_tree(const std::string& folder, const std::vector<secret_form>& forms, std::vector<finding>& found,
               const std::function<bool(const std::string& path)>& skip) {
    std::error_code error;
    auto scan_file = [&](const fs::path& path) {
        if (skip && skip(path.string())) return;
        scan_bytes(path.string(), read_file(path.string()), forms, found);
    };
    // symlink_status does not follow links, so a link named as the folder is not scanned as a
    // file.
    if (fs::is_regular_file(fs::symlink_status(folder, error))) return scan_file(folder);
    // Unreadable directories are skipped; any other error ends the walk quietly, keeping the
    // findings gathered so far.
    for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        // is_regular_file follows links, so the is_symlink check is what keeps linked files out.
        if (entry->is_regular_file(error) && !entry->is_symlink(error)) scan_file(entry->path());
    }
}

int file_mode(const std::string& path) {
    struct stat st {};
    // lstat reports the link itself, not its target.
    if (lstat(path.c_str(), &st) != 0) return -1;
    // Only permission, setuid, setgid and sticky bits; 0600 stays 0600 (decimal 384).
    return static_cast<int>(st.st_mode & 07777);
}

std::string describe(const std::vector<finding>& found) {
    std::string text;
    for (const finding& f : found) text += f.place + " (" + f.form + ") at offset " + std::to_string(f.offset) + "\n";
    return text;
}

output_capture::output_capture(const std::string& path) {
    // Flushing first sends text already buffered to the old destinations instead of the file.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // On failure nothing is redirected and ok() stays false.
    if (fd < 0) return;
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    // Descriptors made by dup2 lack close-on-exec, so child processes also write into the file.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

output_capture::~output_capture() { restore(); }

void output_capture::restore() {
    // Makes restore a no-op after the first call or a failed capture, so the destructor may call
    // it again.
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
}

}  // namespace secretscan
