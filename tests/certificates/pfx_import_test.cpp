// The import of PKCS #12 files into the machine's "Root" and "MY" stores.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>

#include "certificate_files.h"
#include "certificates/pfx_import.h"
#include "certificates/store_handle.h"
#include "platform/cert_store.h"

namespace tavrel::certificates::testing {
namespace {

using namespace tavrel::platform;

class recorded_question : public replace_question {
public:
    explicit recorded_question(bool answer) : answer_(answer) {}
    bool replace_existing(const std::string& friendly_name, certificate_target target) override {
        asked.emplace_back(friendly_name, target);
        return answer_;
    }
    std::vector<std::pair<std::string, certificate_target>> asked;

private:
    bool answer_;
};

// A certificate of a store as the tests look at it.
struct stored_certificate {
    std::string name;
    bool has_key = false;
    bool operator==(const stored_certificate&) const = default;
};

std::vector<stored_certificate> contents(const char* store_name) {
    std::vector<stored_certificate> found;
    const store_handle store(open_machine_store(store_name));
    if (!store) return found;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store.get(), certificate)) != nullptr) {
        char name[128];
        CertGetNameString(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        found.push_back({name, cert_has_private_key(certificate)});
    }
    return found;
}

pfx_import_outcome import(const std::string& path, bool exportable, replace_question& question,
                          const char* password = kPassword) {
    return import_pfx_file(path, secret_text(password), exportable, question);
}

const stored_certificate kUserWithKey{"user one", true};
const stored_certificate kAuthority{"Test Root CA", false};
const stored_certificate kAuthorityWithKey{"Test Root CA", true};

const char* const kUserThenAuthoritySummary =
    " IMPORTANDO CERTIFICADOS\n"
    "1.- user one Importado Exitósamente a CERTIFICADOS RAIZ.\n"
    "2.- Test Root CA Importado Exitósamente a CERTIFICADOS PERSONALES.\n";

struct placement_case {
    const char* label;
    std::string certificate_files::*file;
    const char* password;
    std::vector<stored_certificate> root;
    std::vector<stored_certificate> personal;
    const char* summary;
};

void PrintTo(const placement_case& c, std::ostream* out) { *out << c.label; }

class PfxPlacementTest : public CertificateStoreTest,
                         public ::testing::WithParamInterface<placement_case> {};

// The first certificate of the file goes to "Root", every later one to "MY",
// whatever kind of certificate it is; the key stays with its certificate.
TEST_P(PfxPlacementTest, PlacesCertificatesByTheirPositionInTheFile) {
    const placement_case& c = GetParam();
    recorded_question question(false);
    const pfx_import_outcome outcome = import(files().*c.file, false, question, c.password);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.failure, pfx_import_failure::none);
    EXPECT_EQ(outcome.summary, c.summary);
    EXPECT_EQ(contents("Root"), c.root);
    EXPECT_EQ(contents("MY"), c.personal);
    EXPECT_TRUE(question.asked.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, PfxPlacementTest,
    ::testing::Values(
        placement_case{"UserThenAuthority", &certificate_files::user_then_authority, kPassword,
                       {kUserWithKey}, {kAuthority}, kUserThenAuthoritySummary},
        placement_case{"AuthorityThenUser", &certificate_files::authority_then_user, kPassword,
                       {kAuthority}, {kUserWithKey},
                       " IMPORTANDO CERTIFICADOS\n"
                       "1.- Test Root CA Importado Exitósamente a CERTIFICADOS RAIZ.\n"
                       "2.- user one Importado Exitósamente a CERTIFICADOS PERSONALES.\n"},
        placement_case{"LegacyRc2And3des", &certificate_files::legacy_user_then_authority, kPassword,
                       {kUserWithKey}, {kAuthority}, kUserThenAuthoritySummary},
        placement_case{"KeyMarkedForKeyExchange", &certificate_files::keyex_user_then_authority,
                       kPassword, {kUserWithKey}, {kAuthority}, kUserThenAuthoritySummary},
        placement_case{"EmptyPassword", &certificate_files::without_password, "", {kUserWithKey},
                       {kAuthority}, kUserThenAuthoritySummary},
        placement_case{"SingleCertificate", &certificate_files::authority_only, kPassword,
                       {kAuthorityWithKey}, {},
                       " IMPORTANDO CERTIFICADOS\n"
                       "1.- Test Root CA Importado Exitósamente a CERTIFICADOS RAIZ.\n"},
        placement_case{"NoCertificate", &certificate_files::key_only, kPassword, {}, {},
                       " IMPORTANDO CERTIFICADOS\n"}),
    [](const ::testing::TestParamInfo<placement_case>& info) { return std::string(info.param.label); });

struct failure_case {
    const char* label;
    std::string path;
    const char* password;
    pfx_import_failure failure;
    win32_error error;
};

class PfxFailureTest : public CertificateStoreTest {};

// Files that cannot be read or are not PKCS #12 files, and files that do not
// open with the password, stop the import before anything is stored.
TEST_F(PfxFailureTest, RefusesUnreadableForeignAndUndecryptableFiles) {
    const std::string pipe = files().folder + "/pipe.p12";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<failure_case> cases{
        {"garbage", files().garbage, kPassword, pfx_import_failure::not_a_pfx_file, CRYPT_E_BAD_ENCODE},
        {"truncated", files().truncated, kPassword, pfx_import_failure::not_a_pfx_file, CRYPT_E_BAD_ENCODE},
        {"over 1 MiB", files().oversized, kPassword, pfx_import_failure::not_a_pfx_file, ERROR_FILE_TOO_LARGE},
        {"missing", files().folder + "/missing.p12", kPassword, pfx_import_failure::not_a_pfx_file,
         ERROR_FILE_NOT_FOUND},
        {"empty path", "", kPassword, pfx_import_failure::not_a_pfx_file, ERROR_FILE_NOT_FOUND},
        {"a folder", files().folder, kPassword, pfx_import_failure::not_a_pfx_file, ERROR_ACCESS_DENIED},
        {"a pipe", pipe, kPassword, pfx_import_failure::not_a_pfx_file, ERROR_NOT_SUPPORTED},
        {"wrong password", files().user_then_authority, "not the password",
         pfx_import_failure::cannot_open_pfx_store, ERROR_INVALID_PASSWORD},
        {"password missing", files().user_then_authority, "", pfx_import_failure::cannot_open_pfx_store,
         ERROR_INVALID_PASSWORD},
        {"wrong password, legacy", files().legacy_user_then_authority, "p12 pas",
         pfx_import_failure::cannot_open_pfx_store, ERROR_INVALID_PASSWORD},
        {"damaged", files().damaged, kPassword, pfx_import_failure::cannot_open_pfx_store,
         ERROR_INVALID_PASSWORD},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.label);
        recorded_question question(true);
        const pfx_import_outcome outcome = import(c.path, true, question, c.password);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.error, c.error);
    }
    unlink(pipe.c_str());
    EXPECT_TRUE(contents("Root").empty());
    EXPECT_TRUE(contents("MY").empty());
}

TEST_F(PfxFailureTest, OpensTheNamedFileAsAPlainFileNeverThroughAShell) {
    const std::string tricky = files().folder + "/it's $(touch shell-ran) & ; `touch shell-ran` |x.p12";
    std::filesystem::copy_file(files().user_then_authority, tricky,
                               std::filesystem::copy_options::overwrite_existing);
    recorded_question question(false);
    const pfx_import_outcome outcome = import(tricky, false, question);
    std::filesystem::remove(tricky);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(contents("Root"), std::vector<stored_certificate>{kUserWithKey});
    EXPECT_FALSE(std::filesystem::exists("shell-ran"));
    EXPECT_FALSE(std::filesystem::exists(files().folder + "/shell-ran"));
}

class PfxReimportTest : public CertificateStoreTest {};

// A second import of the same file asks once per certificate; "No" keeps what
// is there, "Yes" replaces the certificate and its key.
TEST_F(PfxReimportTest, AsksForEachCertificateAlreadyThere) {
    recorded_question first(true);
    ASSERT_EQ(import(files().authority_then_user, false, first).result, 1);

    recorded_question keep(false);
    pfx_import_outcome outcome = import(files().authority_then_user, true, keep);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.summary,
              " IMPORTANDO CERTIFICADOS\n"
              "1.- Test Root CA No ha sido Reemplazado.\n"
              "2.- user one No ha sido Reemplazado.\n");
    const std::vector<std::pair<std::string, certificate_target>> expected_questions{
        {"Test Root CA", certificate_target::root}, {"user one", certificate_target::personal}};
    EXPECT_EQ(keep.asked, expected_questions);

    // The key kept its "not exportable" mark.
    {
        const store_handle personal(open_machine_store("MY"));
        PCCERT_CONTEXT user = CertEnumCertificatesInStore(personal.get(), nullptr);
        ASSERT_NE(user, nullptr);
        secret_text key;
        EXPECT_EQ(cert_export_private_key(user, &key), NTE_BAD_KEY_STATE);
        CertFreeCertificateContext(user);
    }

    recorded_question replace(true);
    outcome = import(files().authority_then_user, true, replace);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.summary,
              " IMPORTANDO CERTIFICADOS\n"
              "1.- Test Root CA Reemplazdo  en CERTIFICADOS RAIZ.\n"
              "2.- user one Reemplazdo  en CERTIFICADOS PERSONALES.\n");
    EXPECT_EQ(replace.asked, expected_questions);
    EXPECT_EQ(contents("Root"), std::vector<stored_certificate>{kAuthority});
    EXPECT_EQ(contents("MY"), std::vector<stored_certificate>{kUserWithKey});

    // The replacement brought its key along, now exportable.
    const store_handle personal(open_machine_store("MY"));
    PCCERT_CONTEXT user = CertEnumCertificatesInStore(personal.get(), nullptr);
    ASSERT_NE(user, nullptr);
    secret_text key;
    EXPECT_EQ(cert_export_private_key(user, &key), ERROR_SUCCESS);
    EXPECT_NE(std::string(key.c_str()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    CertFreeCertificateContext(user);
}

TEST(PfxReplaceQuestion, NamesTheCertificateAndTheStore) {
    EXPECT_EQ(replace_question_text("user %s one", certificate_target::root),
              "Un Certificado equivalente a ( user %s one ) existe en CERTIFICADOS RAIZ.");
    EXPECT_EQ(replace_question_text("CA", certificate_target::personal),
              "Un Certificado equivalente a ( CA ) existe en CERTIFICADOS PERSONALES.");
}

class PfxExportableTest : public CertificateStoreTest, public ::testing::WithParamInterface<bool> {};

// "Exportable" decides whether the stored key can be exported again; either
// way it lies in a 0600 file beside its certificate.
TEST_P(PfxExportableTest, StoredKeyIsExportableOnlyWhenImportedSo) {
    const bool exportable = GetParam();
    recorded_question question(false);
    ASSERT_EQ(import(files().authority_then_user, exportable, question).result, 1);

    const store_handle personal(open_machine_store("MY"));
    PCCERT_CONTEXT user = CertEnumCertificatesInStore(personal.get(), nullptr);
    ASSERT_NE(user, nullptr);
    secret_text exported;
    const win32_error result = cert_export_private_key(user, &exported);
    const std::string key_file = cert_private_key_file(user);
    CertFreeCertificateContext(user);

    struct stat st {};
    ASSERT_EQ(stat(key_file.c_str(), &st), 0) << key_file;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (!exportable) {
        EXPECT_EQ(result, NTE_BAD_KEY_STATE);
        EXPECT_TRUE(exported.empty());
        return;
    }
    ASSERT_EQ(result, ERROR_SUCCESS);
    // It is the user's key.
    BIO* bio = BIO_new_mem_buf(exported.c_str(), static_cast<int>(exported.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    FILE* original_file = std::fopen(files().user_key.c_str(), "r");
    ASSERT_NE(original_file, nullptr);
    EVP_PKEY* original = PEM_read_PrivateKey(original_file, nullptr, nullptr, nullptr);
    std::fclose(original_file);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, original), 1);
    EVP_PKEY_free(key);
    EVP_PKEY_free(original);
}

INSTANTIATE_TEST_SUITE_P(Choice, PfxExportableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Exportable" : "NotExportable";
                         });

class PfxStoreFailureTest : public CertificateStoreTest {};

TEST_F(PfxStoreFailureTest, StopsWhenAStoreCannotBeOpened) {
    // "Root" cannot be a folder: the personal store opens, the root store not.
    std::filesystem::create_directories(machine_root() + "/certificates");
    std::ofstream(machine_root() + "/certificates/Root") << "in the way";
    recorded_question question(false);
    pfx_import_outcome outcome = import(files().user_then_authority, false, question);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.failure, pfx_import_failure::cannot_open_root_store);
    EXPECT_TRUE(contents("MY").empty());

    // No machine root at all: the personal store, opened first, fails.
    std::filesystem::remove_all(machine_root());
    std::ofstream(machine_root()) << "in the way";
    outcome = import(files().user_then_authority, false, question);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.failure, pfx_import_failure::cannot_open_personal_store);
}

// With "MY" read-only, the first certificate reaches "Root" and stays there,
// the second cannot be added and the import stops.
TEST_F(PfxStoreFailureTest, KeepsWhatWasAddedBeforeACertificateCannotBeAdded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    CertCloseStore(open_machine_store("MY"), 0);  // makes the folder and its lock
    const std::string personal = store_folder("MY");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(personal.c_str(), personal.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, personal.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            _exit(90);
        }
        recorded_question question(false);
        const pfx_import_outcome outcome = import(files().user_then_authority, false, question);
        const bool as_expected = outcome.result == -1 &&
                                 outcome.failure == pfx_import_failure::cannot_add_certificate &&
                                 outcome.error == ERROR_ACCESS_DENIED;
        _exit(as_expected ? 0 : 91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contents("Root"), std::vector<stored_certificate>{kUserWithKey});
    EXPECT_TRUE(contents("MY").empty());
}

}  // namespace
}  // namespace tavrel::certificates::testing
