/*
 * Keeps one system certificate store as files in a private folder: prepare makes and checks the
 * folder, store_lock orders readers and writers through flock on a lock file, and the other
 * helpers name, list, read and write entry files. Entries are found only by parsing file names,
 * and read_certificate then checks that the PEM content hashes to the SHA-1 in that name. Writes
 * go through write_file, which fills a temporary file in the same folder and renames it over the
 * target, so a reader sees either the old file or the new one. System errors become Win32 codes
 * through error_from_errno.
 */
#include "platform/linux/cert_store_folder_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/machine_root.h"

namespace tavrel::platform::cert_folder {

namespace {

constexpr const char* kStoresFolder = "certificates";
constexpr const char* kLockName = ".lock";
// Temporary names start with a dot, never a digit, so parse_certificate_name can never take one
// for a certificate.
constexpr const char* kTemporaryPrefix = ".tmp-";
constexpr size_t kSequenceDigits = 8;
constexpr size_t kSha1Digits = 40;
// Files larger than these limits are refused by open_store_file with ERROR_BADDB.
constexpr off_t kLargestKeyFile = 64 * 1024;
constexpr off_t kLargestCertificateFile = 1024 * 1024;

// A folder private to the machine root's owner: made 0700 if missing; an
// existing one must be a real folder (not a link), and is made private
// again if it is ours.
win32_error private_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return error_from_errno(errno);
    struct stat st {};
    // lstat rather than stat, so a symbolic link to a folder is not S_ISDIR and is refused with
    // ERROR_ACCESS_DENIED.
    if (lstat(path.c_str(), &st) != 0) return error_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // Group and other bits are removed only when this process owns the folder; a folder owned by
    // someone else is accepted as it is.
    if ((st.st_mode & 0077) != 0 && st.st_uid == geteuid() && chmod(path.c_str(), 0700) != 0) {
        return error_from_errno(errno);
    }
    return ERROR_SUCCESS;
}

bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<8 digits>-<40 hex>.pem" -> entry
bool parse_certificate_name(const std::string& file, entry* parsed) {
    static const std::string suffix = ".pem";
    // The length check comes first: 8 digits, '-', 40 hex digits and '.pem' make 53 characters, so
    // '.lock', key files and temporaries fail at once.
    if (file.size() != kSequenceDigits + 1 + kSha1Digits + suffix.size()) return false;
    if (file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string digits = file.substr(0, kSequenceDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    if (file[kSequenceDigits] != '-') return false;
    const std::string sha1 = file.substr(kSequenceDigits + 1, kSha1Digits);
    if (!is_lower_hex(sha1)) return false;
    // strtoul cannot fail here because all eight characters are digits; '00000042' gives 42.
    parsed->sequence = std::strtoul(digits.c_str(), nullptr, 10);
    parsed->sha1 = sha1;
    // The stem without '.pem' is what certificate_path and key_path extend.
    parsed->name = file.substr(0, kSequenceDigits + 1 + kSha1Digits);
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // A link or a folder counts as missing, so read_key_state never follows a link.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a file of the store for reading: a regular file, not a link, of at
// most `largest` bytes.
int open_store_file(const std::string& path, off_t largest, off_t* size, win32_error* error) {
    // O_NOFOLLOW makes a link fail with ELOOP, which error_from_errno maps to ERROR_ACCESS_DENIED.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        *error = error_from_errno(errno);
        return -1;
    }
    struct stat st {};
    // The checks run on the open descriptor, so the file checked is the one that is later read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest) {
        close(fd);
        *error = ERROR_BADDB;
        return -1;
    }
    *size = st.st_size;
    return fd;
}

}  // namespace

win32_error error_from_errno(int error_number) {
    // Any code not listed maps to ERROR_GEN_FAILURE.
    switch (error_number) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EIO: return ERROR_GEN_FAILURE;
        default: return ERROR_GEN_FAILURE;
    }
}

win32_error prepare(const std::string& canonical_name, std::string* folder) {
    std::string error_text;
    // The text from ensure_machine_root is dropped, and any failure there is reported as
    // ERROR_ACCESS_DENIED.
    if (!ensure_machine_root(&error_text)) return ERROR_ACCESS_DENIED;
    const std::string stores = machine_root() + "/" + kStoresFolder;
    // Both levels are made private: first the shared certificates folder, then the store's own
    // folder.
    if (const win32_error error = private_folder(stores); error != ERROR_SUCCESS) return error;
    const std::string path = stores + "/" + canonical_name;
    if (const win32_error error = private_folder(path); error != ERROR_SUCCESS) return error;
    *folder = path;
    return ERROR_SUCCESS;
}

store_lock::store_lock(const std::string& folder, bool exclusive) {
    const std::string path = folder + "/" + kLockName;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A shared lock works on a read-only descriptor, so a reader that may not create or write the
    // lock file still tries an existing one.
    if (fd_ < 0 && !exclusive) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
        error_ = error_from_errno(errno);
        return;
    }
    int result;
    // flock waits until the lock is granted; a signal that interrupts the wait leads to a retry,
    // not a failure.
    do {
        result = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error_ = error_from_errno(errno);
        // fd_ is set back to -1 so held() reports false and the destructor closes nothing.
        close(fd_);
        fd_ = -1;
    }
}

store_lock::~store_lock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
}

std::vector<entry> list_entries(const std::string& folder) {
    std::vector<entry> entries;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives no entries, not an error.
    if (dir == nullptr) return entries;
    while (const dirent* item = readdir(dir)) {
        entry parsed;
        if (parse_certificate_name(item->d_name, &parsed)) entries.push_back(parsed);
    }
    closedir(dir);
    // Sorting by sequence, with SHA-1 breaking ties, makes the order independent of readdir, and
    // the last entry holds the highest sequence in use.
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.sha1 < b.sha1;
    });
    return entries;
}

std::string entry_name(unsigned long sequence, const std::string& sha1) {
    char digits[32];
    // Zero-padded to eight digits: sequence 42 with its hash gives '00000042-' followed by the 40
    // hex digits.
    std::snprintf(digits, sizeof digits, "%08lu", sequence);
    return std::string(digits) + "-" + sha1;
}

std::string sha1_hex(const std::vector<uint8_t>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result means hashing failed, so no entry name can match it.
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two lower-case digits, high nibble first, which is the form
        // is_lower_hex accepts in names.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

std::string certificate_path(const std::string& folder, const std::string& name) {
    return folder + "/" + name + ".pem";
}

std::string key_path(const std::string& folder, const std::string& name, bool exportable) {
    return folder + "/" + name + (exportable ? ".exportable.key" : ".key");
}

bool read_certificate(const std::string& folder, const std::string& name,
                      std::vector<uint8_t>* der) {
    win32_error error = ERROR_SUCCESS;
    off_t size = 0;
    const int fd = open_store_file(certificate_path(folder, name), kLargestCertificateFile, &size,
                                   &error);
    if (fd < 0) return false;
    std::string text(static_cast<size_t>(size), '\0');
    size_t done = 0;
    // The read stops at the size seen at open; a short read leaves the text shorter, and a cut-off
    // PEM then fails to parse.
    while (done < text.size()) {
        const ssize_t got = read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    text.resize(done);

    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (certificate == nullptr) return false;
    unsigned char* encoded = nullptr;
    // Re-encoding to DER gives the bytes that are hashed and compared, whatever the PEM's line
    // layout.
    const int length = i2d_X509(certificate, &encoded);
    X509_free(certificate);
    if (length <= 0) return false;
    der->assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    // The name must tell the truth about the content: entries are matched by it.
    return name.size() > kSha1Digits &&
           sha1_hex(*der) == name.substr(name.size() - kSha1Digits);
}

key_state read_key_state(const std::string& folder, const std::string& name) {
    // A crash between writing one key file and removing the other can leave
    // both: the stricter one counts.
    if (file_exists(key_path(folder, name, false))) return key_state::kept;
    // Reached only when no non-exportable key file is there.
    if (file_exists(key_path(folder, name, true))) return key_state::exportable;
    return key_state::none;
}

win32_error read_key_file(const std::string& path, secret_text* key) {
    win32_error error = ERROR_SUCCESS;
    off_t size = 0;
    const int fd = open_store_file(path, kLargestKeyFile, &size, &error);
    if (fd < 0) return error;
    // The buffer is sized exactly to the file; an empty file gives an empty key and success.
    secret_text buffer = secret_text::of_size(static_cast<size_t>(size));
    char* data = buffer.data();
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
        const ssize_t got = read(fd, data + done, static_cast<size_t>(size) - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    // A file that shrank after fstat leaves done short; *key is then left unchanged.
    if (done != static_cast<size_t>(size)) return ERROR_READ_FAULT;
    *key = std::move(buffer);
    return ERROR_SUCCESS;
}

win32_error write_file(const std::string& folder, const std::string& path, unsigned mode,
                       const std::function<bool(int fd)>& write) {
    // The temporary sits in the target's folder, so rename stays on one file system and replaces
    // path in one step.
    std::string temporary = folder + "/" + kTemporaryPrefix + "XXXXXX";
    // mkostemp fills in the six X characters in place and creates the file exclusively.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    win32_error error = ERROR_SUCCESS;
    // fchmod sets the final mode before any content is written, whatever the umask.
    if (fchmod(fd, mode) != 0) error = error_from_errno(errno);
    if (error == ERROR_SUCCESS && !write(fd)) error = ERROR_WRITE_FAULT;
    // The content is synced before the rename, so after a crash the renamed file is not found
    // without its content.
    if (error == ERROR_SUCCESS && fsync(fd) != 0) error = error_from_errno(errno);
    // close always runs, and its error is kept only if nothing failed before it.
    if (close(fd) != 0 && error == ERROR_SUCCESS) error = error_from_errno(errno);
    if (error == ERROR_SUCCESS && rename(temporary.c_str(), path.c_str()) != 0) {
        error = error_from_errno(errno);
    }
    // On any failure, a failed rename included, the temporary is removed and path is left as it
    // was.
    if (error != ERROR_SUCCESS) unlink(temporary.c_str());
    return error;
}

win32_error remove_file(const std::string& path) {
    // ENOENT counts as success, so an entry's two possible key files can both be removed without
    // checking which exists.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return error_from_errno(errno);
    return ERROR_SUCCESS;
}

void remove_leftovers(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> leftovers;
    while (const dirent* item = readdir(dir)) {
        // Names are gathered first and removed only after closedir, so the folder does not change
        // while readdir walks it.
        if (std::strncmp(item->d_name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) == 0) {
            leftovers.push_back(folder + "/" + item->d_name);
        }
    }
    closedir(dir);
    for (const std::string& path : leftovers) unlink(path.c_str());
}

void sync_folder(const std::string& folder) {
    // Syncing the folder makes the renames and unlinks in it durable; failures are ignored.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace tavrel::platform::cert_folder
