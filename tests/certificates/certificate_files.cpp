/*
 * Builds the test material once per program by running the openssl command: an EC key and a
 * self-signed authority, a user certificate signed by that authority, several PKCS #12 packagings
 * of them, further roots with unusual subjects, and damaged files derived from a valid one.
 * files() builds the set on its first call, in a temporary folder whose path it records in the
 * global environment. At the end of the program that environment removes the folder, along with
 * the temporary HOME it set up at the start. run_program runs each command with its standard
 * streams on /dev/null and reports success only for a zero exit. CertificateStoreTest::SetUp makes
 * sure the material exists before the temporary machine root is created.
 */
#include "certificate_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "authority_first_pfx.h"

// posix_spawnp passes this environment on, so the child command sees the HOME set by the global
// environment.
extern char** environ;

namespace tavrel::certificates::testing {

namespace {

// mkdtemp replaces the trailing XXXXXX in place, so on success pattern holds the created folder's
// path. On failure the result is empty.
std::string make_temp_folder(const char* prefix) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + ".XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The openssl command, failing the test program loudly when it does not work.
void openssl(const std::vector<std::string>& arguments) {
    // On failure the words are joined with a trailing space for the message, and the test program
    // aborts.
    std::vector<std::string> command{"openssl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!run_program(command)) {
        std::string text;
        for (const std::string& argument : command) text += argument + " ";
        std::fprintf(stderr, "command failed: %s\n", text.c_str());
        std::abort();
    }
}

void make_key(const std::string& path) {
    // Generates a P-256 key. -noout keeps the encoded curve parameters out of the file, leaving
    // only the key.
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path});
}

void make_root(const std::string& key, const std::string& subject, const std::string& path) {
    // Self-signed for 30 days, with a critical CA:TRUE. -utf8 has the subject read as UTF-8, which
    // the long e-acute name needs.
    openssl({"req", "-new", "-x509", "-utf8", "-key", key, "-subj", subject, "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE", "-out", path});
}

void make_pfx(const std::vector<std::string>& options, const std::string& password,
              const std::string& path) {
    // The options are appended after the output options. An empty password still gives the
    // argument "pass:".
    std::vector<std::string> arguments{"pkcs12", "-export", "-passout", "pass:" + password, "-out", path};
    arguments.insert(arguments.end(), options.begin(), options.end());
    openssl(arguments);
}

void make_authority_first_pfx(const certificate_files& made, const std::string& path) {
    // Uses the authority, user certificate and user key already made, so it must run after they
    // exist. Any failure aborts the test program.
    if (!write_authority_first_pfx(made.authority_certificate, made.user_certificate, made.user_key, kPassword,
                                   path)) {
        std::fprintf(stderr, "could not put together %s\n", path.c_str());
        std::abort();
    }
}

certificate_files make_files(const std::string& folder) {
    certificate_files made;
    made.folder = folder;
    auto at = [&](const char* name) { return folder + "/" + name; };

    made.authority_key = at("authority.key");
    made.authority_certificate = at("authority.crt");
    made.user_key = at("user.key");
    made.user_certificate = at("user.crt");
    // The authority key and certificate come first because the user certificate is signed with
    // them, using serial 2.
    make_key(made.authority_key);
    make_root(made.authority_key, "/CN=Test Root CA/O=Tavrel Test/C=XX", made.authority_certificate);
    make_key(made.user_key);
    openssl({"req", "-new", "-key", made.user_key, "-subj",
             "/C=XX/ST=Some State/L=Town/O=Tavrel Test/OU=Lab/CN=user one/emailAddress=user@example.org",
             "-out", at("user.csr")});
    openssl({"x509", "-req", "-in", at("user.csr"), "-CA", made.authority_certificate, "-CAkey",
             made.authority_key, "-set_serial", "2", "-days", "30", "-out", made.user_certificate});

    // The user key and certificate go in as the main item and the authority as an extra
    // certificate. The tests rely on this to find the user at index 0 and the authority at index
    // 1.
    const std::vector<std::string> user_with_authority{
        "-inkey", made.user_key, "-in", made.user_certificate, "-certfile", made.authority_certificate};
    made.user_then_authority = at("user-authority.p12");
    make_pfx(user_with_authority, kPassword, made.user_then_authority);
    made.legacy_user_then_authority = at("legacy.p12");
    std::vector<std::string> legacy = user_with_authority;
    legacy.push_back("-legacy");
    make_pfx(legacy, kPassword, made.legacy_user_then_authority);
    made.keyex_user_then_authority = at("keyex.p12");
    std::vector<std::string> keyex = user_with_authority;
    keyex.push_back("-keyex");
    make_pfx(keyex, kPassword, made.keyex_user_then_authority);
    made.without_password = at("no-password.p12");
    make_pfx(user_with_authority, "", made.without_password);
    made.authority_then_user = at("authority-user.p12");
    make_authority_first_pfx(made, made.authority_then_user);
    made.authority_only = at("authority.p12");
    make_pfx({"-inkey", made.authority_key, "-in", made.authority_certificate}, kPassword,
             made.authority_only);
    made.key_only = at("key-only.p12");
    make_pfx({"-nocerts", "-inkey", made.user_key}, kPassword, made.key_only);
    made.user_without_key = at("user-alone.p12");
    make_pfx({"-nokeys", "-in", made.user_certificate}, kPassword, made.user_without_key);

    // path points at the member of made that receives the .p12 path.
    struct root_file {
        std::string* path;
        const char* name;
        std::string subject;
    };
    std::string long_name;
    for (int i = 0; i < 64; ++i) long_name += "\xc3\xa9";  // 64 times e-acute: 128 bytes
    // Each of these roots is self-signed with the authority's key under its own subject, so each
    // ends up in a PKCS #12 file of its own together with that key.
    for (const root_file& root : {
             root_file{&made.quoted_organisation, "quoted", "/C=XX/O=Org \"Quoted\"/CN=Quoted Root"},
             root_file{&made.without_friendly_name, "nameless", "/C=XX/L=Nowhere"},
             root_file{&made.long_common_name, "long", "/C=XX/CN=" + long_name},
             root_file{&made.repeated_unit, "units", "/C=XX/OU=First/OU=Second/CN=Units Root"},
         }) {
        const std::string certificate = at((std::string(root.name) + ".crt").c_str());
        make_root(made.authority_key, root.subject, certificate);
        *root.path = at((std::string(root.name) + ".p12").c_str());
        make_pfx({"-inkey", made.authority_key, "-in", certificate}, kPassword, *root.path);
    }

    made.garbage = at("garbage.p12");
    std::vector<uint8_t> garbage;
    // 4096 bytes from a fixed formula, so the file is the same on every run.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<uint8_t>((i * 7919) >> 3));
    write_bytes(made.garbage, garbage);

    const std::vector<uint8_t> valid = read_bytes(made.user_then_authority);
    std::vector<uint8_t> oversized = valid;
    // Pads the valid file with zeros to 1024 * 1024 + 1 = 1048577 bytes, one past 1 MiB.
    oversized.resize(1024 * 1024 + 1, 0);
    made.oversized = at("oversized.p12");
    write_bytes(made.oversized, oversized);

    // The MAC's digest lies just before its 8-byte salt and the iteration
    // count, at the very end of the file.
    std::vector<uint8_t> damaged = valid;
    damaged[damaged.size() - 20] ^= 0x5a;
    made.damaged = at("damaged.p12");
    write_bytes(made.damaged, damaged);

    made.truncated = at("truncated.p12");
    // Keeps only the first half of the valid bytes, so the file ends partway through its
    // structure.
    write_bytes(made.truncated, std::vector<uint8_t>(valid.begin(), valid.begin() + valid.size() / 2));
    return made;
}

// HOME and the material's folder for the whole program.
class material_environment : public ::testing::Environment {
public:
    // Runs once before any test. HOME then points at a fresh temporary folder, and any earlier
    // value is remembered.
    void SetUp() override {
        home_ = make_temp_folder("tavrel-home");
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    // HOME is restored only if it was set before. The error_code overloads of remove_all report
    // failures there instead of throwing.
    void TearDown() override {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
        if (!material_folder.empty()) std::filesystem::remove_all(material_folder, ignored);
    }
    // A static member, so files() can record the folder without access to the environment object.
    static inline std::string material_folder;

private:
    std::string home_;
    std::optional<std::string> old_home_;
};

// Registration during static initialisation makes the environment apply to the whole program, and
// googletest takes ownership of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new material_environment);

}  // namespace

const certificate_files& files() {
    // A function-local static, so the material is built once, by the first caller, and later calls
    // return the same set.
    static const certificate_files made = [] {
        material_environment::material_folder = make_temp_folder("tavrel-certificates");
        return make_files(material_environment::material_folder);
    }();
    return made;
}

bool run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The exec argument array takes char*. The strings stay alive until the spawned process has
    // been waited for.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    // posix_spawnp looks the program up on PATH and returns an error number instead of setting
    // errno.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // Retries when interrupted by a signal. Any other wait failure counts as a failed run.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void CertificateStoreTest::SetUp() {
    // Creates the fixture's temporary machine root for this test.
    files();  // made before the machine root, outside it
    root_ = std::make_unique<tavrel::testing::temp_machine_root>();
}

// Destroys the machine root, so the next test starts from a fresh one.
void CertificateStoreTest::TearDown() { root_.reset(); }

}  // namespace tavrel::certificates::testing
