// Pre-shared keys at rest: sealed under the user's own key file, read back by
// that user only, and never taken for something else when damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/secret_protection.h"
#include "test_folders.h"

namespace {

using namespace tavrel::platform;
namespace fs = std::filesystem;

// Used as both the uid and the gid of the second user in the root-only test.
constexpr uid_t kNobody = 65534;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat reports a link itself rather than its target; 0 on failure never equals an expected
    // mode such as 0700 or 0600.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The text after the prefix, decoded by flipping one character of it: a
// value whose base64 is intact but whose sealed bytes are not.
std::string with_changed_character(std::string text, size_t at) {
    // Any character becomes 'A' and an 'A' becomes 'B'; both are base64 letters, so the text still
    // decodes but to different bytes.
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

class SecretProtectionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.ok()); }

    // The key folder is derived from HOME, which the temporary home points at its own folder.
    std::string keyFolder() const { return home.path() + "/.local/share/tavrel-ipsec-tool"; }
    std::string keyFile() const { return keyFolder() + "/secret.key"; }

    tavrel::testing::temp_home home;
};

TEST_F(SecretProtectionTest, SecretsComeBackUnchangedAndNeverShowInTheProtectedText) {
    // The cases are an empty key, a non-ASCII UTF-8 one, one with an inner NUL (given its length
    // of 10 so the NUL is kept), a long one, and one that already starts with the protected
    // prefix.
    const std::vector<std::string> secrets = {
        "",
        "s3cret-key",
        "Ñandú clave €",
        std::string("nul\0inside", 10),
        std::string(1000, 'k'),
        "tvp1:looks-protected-but-is-the-key",
    };
    for (const std::string& secret : secrets) {
        SCOPED_TRACE("secret of " + std::to_string(secret.size()) + " bytes");
        const std::optional<std::string> sealed = protect_secret(secret);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_TRUE(is_protected_secret(*sealed));
        EXPECT_EQ(sealed->rfind(kProtectedSecretPrefix, 0), 0u);
        // Keys shorter than four bytes could show up in the base64 text by chance, so only longer
        // ones are searched for.
        if (secret.size() >= 4) {
            EXPECT_EQ(sealed->find(secret), std::string::npos);
        }
        // No spaces or line breaks, so the value fits on one settings-file line.
        EXPECT_EQ(sealed->find_first_of("\r\n\t "), std::string::npos);

        // A fresh nonce each time: the same key never gives the same text.
        const std::optional<std::string> again = protect_secret(secret);
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(*sealed, *again);

        const std::optional<std::string> opened = unprotect_secret(*sealed);
        ASSERT_TRUE(opened.has_value());
        // EXPECT_TRUE with == reports a failure without printing either value.
        EXPECT_TRUE(*opened == secret);
        EXPECT_TRUE(unprotect_secret(*again) == secret);
    }
}

TEST_F(SecretProtectionTest, KeyFileIsMadeOnFirstProtectPrivateToTheUserAndKept) {
    ASSERT_FALSE(fs::exists(keyFile()));
    // Reading makes no key.
    EXPECT_FALSE(unprotect_secret("tvp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").has_value());
    EXPECT_FALSE(fs::exists(keyFolder()));

    const std::optional<std::string> sealed = protect_secret("first");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(secret_key_path(), keyFile());
    EXPECT_EQ(mode_of(keyFolder()), 0700u);
    EXPECT_EQ(mode_of(keyFile()), 0600u);
    // The key file holds exactly 32 bytes.
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    const std::string key = read_file(keyFile());

    // Later values use the same key; no temporary files are left.
    ASSERT_TRUE(protect_secret("second").has_value());
    EXPECT_EQ(read_file(keyFile()), key);
    // The folder holds only secret.key.
    EXPECT_EQ(std::distance(fs::directory_iterator(keyFolder()), fs::directory_iterator()), 1);
    EXPECT_TRUE(unprotect_secret(*sealed) == std::string("first"));
}

TEST_F(SecretProtectionTest, KeyFolderFollowsAnAbsoluteXdgDataHomeOnly) {
    const std::string data = home.path() + "/data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    ASSERT_TRUE(protect_secret("x").has_value());
    EXPECT_TRUE(fs::exists(data + "/tavrel-ipsec-tool/secret.key"));
    EXPECT_EQ(secret_key_path(), data + "/tavrel-ipsec-tool/secret.key");

    setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is ignored, and the path falls back to $HOME/.local/share.
    EXPECT_EQ(secret_key_path(), keyFile());
    // Unset so later tests in the same process go back to the HOME-based folder.
    unsetenv("XDG_DATA_HOME");
}

TEST_F(SecretProtectionTest, LooseFolderPermissionsAreTightened) {
    fs::create_directories(keyFolder());
    chmod(keyFolder().c_str(), 0755);
    ASSERT_TRUE(protect_secret("x").has_value());
    EXPECT_EQ(mode_of(keyFolder()), 0700u);
}

TEST_F(SecretProtectionTest, DamagedOrForeignValuesDoNotOpen) {
    const std::optional<std::string> sealed = protect_secret("the key");
    ASSERT_TRUE(sealed.has_value());
    const size_t body = kProtectedSecretPrefix.size();
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"plain text", "the key"},
        {"prefix only", std::string(kProtectedSecretPrefix)},
        {"another version's prefix", "tvp2:" + sealed->substr(body)},
        {"not base64", std::string(kProtectedSecretPrefix) + "@@@@" + sealed->substr(body + 4)},
        {"base64 cut short", sealed->substr(0, sealed->size() - 4)},
        {"shorter than nonce and tag", std::string(kProtectedSecretPrefix) + "AAAAAAAAAAAA"},
        {"padding inside", std::string(kProtectedSecretPrefix) + "AA==" + sealed->substr(body + 4)},
        {"nonce changed", with_changed_character(*sealed, body + 1)},
        {"ciphertext changed", with_changed_character(*sealed, body + 17)},
        {"tag changed", with_changed_character(*sealed, sealed->size() - 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        EXPECT_FALSE(unprotect_secret(c.text, &reason).has_value());
        EXPECT_FALSE(reason.empty());
        // Every failure gives a reason, and no reason contains the secret.
        EXPECT_EQ(reason.find("the key"), std::string::npos);
    }
}

TEST_F(SecretProtectionTest, AnotherKeyFileDoesNotOpenTheValue) {
    const std::optional<std::string> sealed = protect_secret("the key");
    ASSERT_TRUE(sealed.has_value());
    std::string other = read_file(keyFile());
    // Flipping the lowest bit of the first byte keeps the file's size and mode but makes it a
    // different key.
    other[0] = static_cast<char>(other[0] ^ 0x01);
    write_file(keyFile(), other);
    EXPECT_FALSE(unprotect_secret(*sealed).has_value());
}

TEST_F(SecretProtectionTest, UnusableKeyFilesAreRefusedAndLeftAlone) {
    const struct {
        const char* what;
        void (*spoil)(const std::string& file);
    } cases[] = {
        {"too short", [](const std::string& file) { write_file(file, std::string(31, 'k')); }},
        {"too long", [](const std::string& file) { write_file(file, std::string(33, 'k')); }},
        {"readable by others", [](const std::string& file) { chmod(file.c_str(), 0644); }},
        {"a symbolic link",
         [](const std::string& file) {
             const std::string target = file + ".real";
             fs::rename(file, target);
             fs::create_symlink(target, file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home per case means each spoiled key file is new, and the next case starts from
        // a sound one.
        tavrel::testing::temp_home own;
        ASSERT_TRUE(own.ok());
        const std::string file = own.path() + "/.local/share/tavrel-ipsec-tool/secret.key";
        const std::optional<std::string> sealed = protect_secret("the key");
        ASSERT_TRUE(sealed.has_value());
        c.spoil(file);
        // For the link case no content is recorded, so the unchanged-content check is skipped.
        const std::string before = fs::is_symlink(file) ? "" : read_file(file);

        std::string reason;
        EXPECT_FALSE(unprotect_secret(*sealed, &reason).has_value());
        EXPECT_NE(reason.find("secret.key"), std::string::npos) << reason;
        // Protecting also refuses the spoiled key file instead of replacing it, and the check
        // below confirms its bytes are unchanged.
        EXPECT_FALSE(protect_secret("new key").has_value());
        if (!before.empty()) {
            EXPECT_EQ(read_file(file), before);
        }
    }
}

// Runs fn in a child process; returns its exit status.
template <typename Fn>
int in_child(Fn fn) {
    const pid_t child = fork();
    // _exit ends the child with fn's result without running the parent's exit handlers or test
    // teardown.
    if (child == 0) _exit(fn());
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a child ended by a signal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SecretProtectionTest, AnotherUsersValueAndKeyFileAreNotUsable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user's home, with its data folder made by that user.
    const std::string otherHome = home.path() + "/other";
    fs::create_directories(otherHome);
    // 0711 lets the other user pass through the temporary home to their own folder without listing
    // it.
    ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(otherHome.c_str(), kNobody, kNobody), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int status = in_child([&] {
        close(pipeEnds[0]);
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group; 10, 11 and 12 tell apart the failing step.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
        setenv("HOME", otherHome.c_str(), 1);
        const std::optional<std::string> sealed = protect_secret("their key");
        if (!sealed) return 11;
        const std::string line = *sealed + "\n";
        return write(pipeEnds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 12;
    });
    // The parent closes its write end so the read loop ends once the child's copy closes too.
    close(pipeEnds[1]);
    std::string theirs;
    char buffer[512];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, got);
    close(pipeEnds[0]);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(theirs.empty());
    // Drops the newline the child appended.
    theirs.pop_back();
    ASSERT_TRUE(is_protected_secret(theirs));

    // With a key of our own the value does not open.
    ASSERT_TRUE(protect_secret("ours").has_value());
    // Our own key differs from theirs, so their value does not open.
    EXPECT_FALSE(unprotect_secret(theirs).has_value());

    // Nor by pointing at their data folder: the key file is not ours.
    setenv("HOME", otherHome.c_str(), 1);
    std::string reason;
    EXPECT_FALSE(unprotect_secret(theirs, &reason).has_value());
    // Pointed at their folder, the key file is refused because it belongs to the other user.
    EXPECT_NE(reason.find("not a private file of this user"), std::string::npos) << reason;
    // HOME is set back for the rest of the test process.
    setenv("HOME", home.path().c_str(), 1);
}

TEST_F(SecretProtectionTest, ProcessesMakingTheKeyAtOnceShareOne) {
    constexpr int kProcesses = 6;
    const std::string results = home.path() + "/results";
    fs::create_directories(results);
    std::vector<pid_t> children;
    int startPipe[2];
    ASSERT_EQ(pipe(startPipe), 0);
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        // On a failed fork the loop stops; the size assertion after waiting catches it.
        if (child < 0) break;
        if (child == 0) {
            close(startPipe[1]);
            char go;
            // Everyone starts when the pipe closes.
            (void)!read(startPipe[0], &go, 1);
            const std::optional<std::string> sealed = protect_secret("value " + std::to_string(i));
            if (!sealed) _exit(1);
            write_file(results + "/" + std::to_string(i), *sealed);
            _exit(0);
        }
        children.push_back(child);
    }
    close(startPipe[0]);
    // Closing both ends in the parent gives every waiting child end-of-file at once, so all call
    // protect_secret at about the same moment.
    close(startPipe[1]);
    for (pid_t child : children) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(children.size(), static_cast<size_t>(kProcesses));
    for (int i = 0; i < kProcesses; ++i) {
        // Every value opens with the one key left on disk, which shows that no process replaced a
        // key another had already used.
        EXPECT_TRUE(unprotect_secret(read_file(results + "/" + std::to_string(i))) == "value " + std::to_string(i))
            << "value of process " << i;
    }
    // Only one file remains: no temporary or second key files are left from the race.
    EXPECT_EQ(std::distance(fs::directory_iterator(keyFolder()), fs::directory_iterator()), 1);
}

}  // namespace
