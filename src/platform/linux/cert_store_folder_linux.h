// The files of one system certificate store on Linux:
//   <machine root>/certificates/<Root|MY>/          0700
//     .lock                                         shared / exclusive flock
//     <sequence>-<sha1>.pem                         the certificate
//     <sequence>-<sha1>.key                         its key, not exportable (0600)
//     <sequence>-<sha1>.exportable.key              or its key, exportable (0600)
// The sequence (eight digits) gives the order certificates were added in.
// Files are written to a temporary name in the folder and renamed into
// place; other names in the folder are left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cert_secret_text.h"
#include "platform/win32_codes.h"

namespace tavrel::platform::cert_folder {

// Makes (if needed) and checks the folder of the system store canonical_name
// ("Root" or "MY"). Fills *folder; returns a Win32 code.
win32_error prepare(const std::string& canonical_name, std::string* folder);

// Holds the store's lock while it lives.
class store_lock {
public:
    store_lock(const std::string& folder, bool exclusive);
    ~store_lock();
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    bool held() const { return fd_ >= 0; }
    win32_error error() const { return error_; }

private:
    int fd_ = -1;
    win32_error error_ = ERROR_SUCCESS;
};

struct entry {
    unsigned long sequence = 0;
    std::string sha1;  // 40 lower-case hexadecimal digits
    std::string name;  // "<sequence>-<sha1>", the files' common stem
};

// The entries with a certificate file, in sequence order.
std::vector<entry> list_entries(const std::string& folder);
std::string entry_name(unsigned long sequence, const std::string& sha1);

std::string sha1_hex(const std::vector<uint8_t>& der);

// The certificate of an entry, DER-encoded. False when the file is missing,
// is not a PEM certificate or does not match the SHA-1 in its name.
bool read_certificate(const std::string& folder, const std::string& name,
                      std::vector<uint8_t>* der);

enum class key_state { none, kept, exportable };
key_state read_key_state(const std::string& folder, const std::string& name);
std::string key_path(const std::string& folder, const std::string& name, bool exportable);
std::string certificate_path(const std::string& folder, const std::string& name);

// Reads a key file whole into *key (at most 64 KiB).
win32_error read_key_file(const std::string& path, secret_text* key);

// Writes a file atomically: write(fd) fills a temporary file with mode
// `mode`, which is then synced and renamed to path. Returns a Win32 code.
win32_error write_file(const std::string& folder, const std::string& path, unsigned mode,
                       const std::function<bool(int fd)>& write);

// Removes path; a file that is not there is no error.
win32_error remove_file(const std::string& path);

// Removes temporary files a writer left behind when it died (call with the
// exclusive lock held).
void remove_leftovers(const std::string& folder);

// Makes the folder's entries durable (fsync of the folder).
void sync_folder(const std::string& folder);

win32_error error_from_errno(int error_number);

}  // namespace tavrel::platform::cert_folder
