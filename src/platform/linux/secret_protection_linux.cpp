// Secrets sealed with AES-256-GCM under a random per-user key file.
#include "platform/secret_protection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/random_bytes.h"

namespace tavrel::platform {

namespace {

constexpr const char* kFolderName = "tavrel-ipsec-tool";
constexpr const char* kKeyFileName = "secret.key";
// A sealed value is nonce, ciphertext and tag, so it is always 12 + 16 = 28 bytes longer than its
// secret.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The key bytes, wiped when they go.
class user_key {
public:
    // OPENSSL_cleanse is used because a plain memset of memory about to die may be removed by the
    // optimizer.
    ~user_key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::array<unsigned char, kKeySize> bytes{};
};

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string home_folder() {
    // A set, non-empty HOME wins; otherwise the password entry of the effective user is used, and
    // an entry too big for the 16384-byte buffer makes getpwuid_r fail, giving an empty result.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// $XDG_DATA_HOME (only when absolute, as the base directory rules say),
// else ~/.local/share.
std::string user_data_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    const std::string home = home_folder();
    if (home.empty()) return {};
    return home + "/.local/share";
}

std::string key_folder() {
    const std::string data = user_data_folder();
    if (data.empty()) return {};
    return data + "/" + kFolderName;
}

// Makes path and its missing parents (new folders private to the user).
bool make_folders(const std::string& path, std::string* error) {
    // Each pass makes the prefix up to the next slash, skipping the leading one: /a/b makes /a,
    // then /a/b. EEXIST counts as success, so existing folders are left as they are.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            set_error(error, system_error(part));
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

// The key folder, made when missing; it must be ours and nobody else's.
bool ensure_key_folder(const std::string& folder, std::string* error) {
    if (!make_folders(folder, error)) return false;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        set_error(error, system_error(folder));
        return false;
    }
    // make_folders accepts anything already there, so type and owner are checked here, only on the
    // path that creates a key.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        set_error(error, folder + ": not a folder of this user");
        return false;
    }
    // Group or other bits are removed rather than refused: a 0755 folder becomes 0700.
    if ((st.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        set_error(error, system_error(folder));
        return false;
    }
    return true;
}

enum class key_read { ok, missing, failed };

// Reads the key file; it must be a regular file of this user that no one
// else may read, and hold exactly one key.
key_read read_key_file(const std::string& path, user_key* key, std::string* error) {
    // Only ENOENT means missing and lets the caller create a key; with O_NOFOLLOW, a symlink in
    // the last place fails to open and is reported as failed.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return key_read::missing;
        set_error(error, system_error(path));
        return key_read::failed;
    }
    struct stat st {};
    // fstat on the open descriptor checks the very file that is then read, not whatever the path
    // names later.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        close(fd);
        set_error(error, path + ": not a private file of this user");
        return key_read::failed;
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) {
        close(fd);
        set_error(error, path + ": damaged key file");
        return key_read::failed;
    }
    size_t done = 0;
    while (done < kKeySize) {
        const ssize_t got = read(fd, key->bytes.data() + done, kKeySize - done);
        // EINTR retries; an early end of file or another error leaves done short, which is
        // reported as damage below.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    if (done != kKeySize) {
        set_error(error, path + ": damaged key file");
        return key_read::failed;
    }
    return key_read::ok;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as failure so the loop cannot spin forever.
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Writes a new random key under a temporary name and links it into place,
// so that a second process making the key at the same moment ends up with
// the same one (the link of the slower one fails and it reads the file).
key_read create_key_file(const std::string& folder, const std::string& path, user_key* key, std::string* error) {
    user_key fresh;
    if (!fill_random_bytes(fresh.bytes.data(), fresh.bytes.size())) {
        set_error(error, "no random bytes for a new key");
        return key_read::failed;
    }
    std::array<unsigned char, 8> tag{};
    fill_random_bytes(tag.data(), tag.size());
    // Eight random bytes give sixteen hex digits, which with the terminator fit the 24-byte
    // buffer.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3],
                  tag[4], tag[5], tag[6], tag[7]);
    const std::string temporary = folder + "/." + kKeyFileName + "." + suffix;
    // O_EXCL refuses an existing name, and mode 0600 makes the file pass read_key_file's
    // private-file check.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, system_error(temporary));
        return key_read::failed;
    }
    // fsync comes before the link, so the name never points at a file whose bytes are not yet on
    // disk.
    const bool written = write_all(fd, fresh.bytes.data(), fresh.bytes.size()) && fsync(fd) == 0;
    close(fd);
    if (!written) {
        set_error(error, system_error(temporary));
        unlink(temporary.c_str());
        return key_read::failed;
    }
    // link, unlike rename, fails with EEXIST instead of replacing, so the first process to link
    // wins; errno is saved because unlink may overwrite it.
    const bool linked = link(temporary.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    // The temporary name goes either way; on success the key stays reachable through path.
    unlink(temporary.c_str());
    if (!linked && link_errno != EEXIST) {
        errno = link_errno;
        set_error(error, system_error(path));
        return key_read::failed;
    }
    // Syncing the folder makes the new name durable; a failure here is ignored.
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    if (linked) {
        key->bytes = fresh.bytes;
        return key_read::ok;
    }
    // Another process linked first, so its key is read and used instead of ours.
    return read_key_file(path, key, error);
}

// create is false only when opening a value; a new key then could not open anything sealed
// earlier, so a missing file is an error.
bool load_key(bool create, user_key* key, std::string* error) {
    const std::string folder = key_folder();
    if (folder.empty()) {
        set_error(error, "no home folder for the key file");
        return false;
    }
    const std::string path = folder + "/" + kKeyFileName;
    switch (read_key_file(path, key, error)) {
    case key_read::ok: return true;
    case key_read::failed: return false;
    case key_read::missing: break;
    }
    if (!create) {
        set_error(error, path + ": no key file");
        return false;
    }
    if (!ensure_key_folder(folder, error)) return false;
    return create_key_file(folder, path, key, error) == key_read::ok;
}

std::string base64_encode(const unsigned char* data, size_t size) {
    // Four characters per started group of three bytes: 10 bytes need 16 characters.
    std::string text(4 * ((size + 2) / 3), '\0');
    const int made = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(made < 0 ? 0 : static_cast<size_t>(made));
    return text;
}

bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict base64: whole groups of four, the alphabet only, padding at the end.
bool base64_decode(std::string_view text, std::vector<unsigned char>* bytes) {
    // Empty text and lengths not a multiple of four are refused.
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // Only the characters before the counted padding are checked, so an '=' anywhere else fails.
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_character(text[i])) return false;
    }
    bytes->assign(text.size() / 4 * 3, 0);
    const int made = EVP_DecodeBlock(bytes->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    if (made < 0 || static_cast<size_t>(made) < padding) return false;
    // EVP_DecodeBlock counts padded positions as zero bytes, so they are removed: 8 characters
    // with one '=' decode to 6, leaving 5.
    bytes->resize(static_cast<size_t>(made) - padding);
    return true;
}

// The prefix is bound to the ciphertext as additional data.
bool add_prefix_as_aad(EVP_CIPHER_CTX* context, bool encrypt) {
    int unused = 0;
    // Binding the prefix means a body moved under another prefix fails the tag check.
    const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedSecretPrefix.data());
    const int size = static_cast<int>(kProtectedSecretPrefix.size());
    // A null output buffer makes the update feed additional data only.
    return encrypt ? EVP_EncryptUpdate(context, nullptr, &unused, aad, size) == 1
                   : EVP_DecryptUpdate(context, nullptr, &unused, aad, size) == 1;
}

}  // namespace

bool is_protected_secret(std::string_view text) {
    // substr clamps to the text's size, so text shorter than the prefix compares unequal.
    return text.substr(0, kProtectedSecretPrefix.size()) == kProtectedSecretPrefix;
}

std::string secret_key_path() {
    const std::string folder = key_folder();
    return folder.empty() ? std::string{} : folder + "/" + kKeyFileName;
}

void wipe_secret(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::optional<std::string> protect_secret(std::string_view secret, std::string* error) {
    user_key key;
    // Sealing creates the key file on first use.
    if (!load_key(true, &key, error)) return std::nullopt;

    // nonce | ciphertext | tag
    std::vector<unsigned char> sealed(kNonceSize + secret.size() + kTagSize);
    // The nonce is drawn fresh for each call and stored in the first 12 bytes, which are also
    // passed as the IV below.
    if (!fill_random_bytes(sealed.data(), kNonceSize)) {
        set_error(error, "no random bytes for a nonce");
        return std::nullopt;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0;
    int finished = 0;
    const bool ok =
        context != nullptr &&
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) == 1 &&
        add_prefix_as_aad(context, true) &&
        EVP_EncryptUpdate(context, sealed.data() + kNonceSize, &produced,
                          reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) ==
            1 &&
        EVP_EncryptFinal_ex(context, sealed.data() + kNonceSize + produced, &finished) == 1 &&
        static_cast<size_t>(produced + finished) == secret.size() &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + secret.size()) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
        set_error(error, "encryption failed");
        return std::nullopt;
    }
    // A 5-byte secret seals to 33 bytes, which become 44 base64 characters after the prefix.
    return std::string(kProtectedSecretPrefix) + base64_encode(sealed.data(), sealed.size());
}

std::optional<std::string> unprotect_secret(std::string_view protected_text, std::string* error) {
    if (!is_protected_secret(protected_text)) {
        set_error(error, "not a protected value");
        return std::nullopt;
    }
    std::vector<unsigned char> sealed;
    if (!base64_decode(protected_text.substr(kProtectedSecretPrefix.size()), &sealed) ||
        sealed.size() < kNonceSize + kTagSize) {
        set_error(error, "damaged protected value");
        return std::nullopt;
    }
    user_key key;
    // Opening a value never creates a key.
    if (!load_key(false, &key, error)) return std::nullopt;

    const size_t secret_size = sealed.size() - kNonceSize - kTagSize;
    // Made in place, sized once and decrypted into, so the secret leaves no
    // copies behind.
    std::optional<std::string> secret(std::in_place, secret_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(secret->data());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0;
    int finished = 0;
    // GCM gives no output at the end, so finished must stay 0; the buffer only receives it.
    unsigned char last_block[16];
    const bool ok =
        context != nullptr &&
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) == 1 &&
        add_prefix_as_aad(context, false) &&
        EVP_DecryptUpdate(context, out, &produced, sealed.data() + kNonceSize, static_cast<int>(secret_size)) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + secret_size) == 1 &&
        EVP_DecryptFinal_ex(context, last_block, &finished) == 1 && static_cast<size_t>(produced) == secret_size &&
        finished == 0;
    EVP_CIPHER_CTX_free(context);
    // The sealed bytes are wiped whether or not opening succeeded.
    OPENSSL_cleanse(sealed.data(), sealed.size());
    if (!ok) {
        // The plaintext written before the tag check failed is erased, not handed back.
        wipe_secret(*secret);
        set_error(error, "the value does not open with this user's key");
        return std::nullopt;
    }
    return secret;
}

}  // namespace tavrel::platform
