// The selection list's rows and the lookup of an authority's certificates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "certificate_files.h"
#include "certificates/certificate_listing.h"
#include "certificates/certificate_lookup.h"
#include "certificates/pfx_import.h"
#include "certificates/store_handle.h"
#include "platform/cert_store.h"

namespace tavrel::certificates {
void PrintTo(const certificate_row& row, std::ostream* out) {
    *out << "{" << row.friendly_name << " | " << row.name_string << "}";
}
}  // namespace tavrel::certificates

namespace tavrel::certificates::testing {
namespace {

using namespace tavrel::platform;

class answer_no : public replace_question {
public:
    bool replace_existing(const std::string&, certificate_target) override { return false; }
};

class CertificateListingTest : public CertificateStoreTest {
protected:
    void import(const std::string& path) {
        answer_no question;
        ASSERT_EQ(import_pfx_file(path, secret_text(kPassword), false, question).result, 1) << path;
    }
};

const char* const kAuthorityName = "C=\"XX\", O=\"Tavrel Test\", CN=\"Test Root CA\"";

// The authority reads the same from its own certificate in the root list and
// from the certificate it issued in the personal list: C, O and CN in that
// order, whatever the order in the certificate.
TEST_F(CertificateListingTest, NamesTheAuthorityAlikeInBothLists) {
    import(files().authority_then_user);
    EXPECT_EQ(list_certificate_store(certificate_list::root),
              (std::vector<certificate_row>{{"Test Root CA", kAuthorityName}}));
    EXPECT_EQ(list_certificate_store(certificate_list::personal),
              (std::vector<certificate_row>{{"user one", kAuthorityName}}));
}

// A root list with the seven attributes, a value holding a double quote,
// two values of one attribute, a text cut to the buffer, and a certificate
// without a friendly name, which gets no row.
TEST_F(CertificateListingTest, BuildsNameStringsAsTheStoreGivesTheValues) {
    import(files().user_then_authority);
    import(files().quoted_organisation);
    import(files().without_friendly_name);
    import(files().repeated_unit);
    import(files().long_common_name);
    std::string cut;
    for (int i = 0; i < 63; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(list_certificate_store(certificate_list::root),
              (std::vector<certificate_row>{
                  {"user one",
                   "C=\"XX\", S=\"Some State\", L=\"Town\", O=\"Tavrel Test\", OU=\"Lab\", "
                   "CN=\"user one\", E=\"user@example.org\""},
                  {"Quoted Root", "C=\"XX\", O=\"Org \"Quoted\"\", CN=\"Quoted Root\""},
                  {"Units Root", "C=\"XX\", OU=\"First\", CN=\"Units Root\""},
                  {cut, "C=\"XX\", CN=\"" + cut + "\""},
              }));
    // The personal list names the issuer: the authority of the user's file.
    EXPECT_EQ(list_certificate_store(certificate_list::personal),
              (std::vector<certificate_row>{{"Test Root CA", kAuthorityName}}));
}

TEST_F(CertificateListingTest, ListsNothingWhenTheStoreCannotBeOpened) {
    import(files().authority_then_user);
    std::filesystem::remove_all(machine_root());
    std::ofstream(machine_root()) << "in the way";
    EXPECT_TRUE(list_certificate_store(certificate_list::root).empty());
    EXPECT_TRUE(list_certificate_store(certificate_list::personal).empty());
}

// The agent's lookup: the authority in "Root" by subject, the personal
// certificate it issued, with a key, in "MY".
TEST_F(CertificateListingTest, FindsTheAuthorityAndThePersonalCertificateItIssued) {
    import(files().authority_then_user);
    PCCERT_CONTEXT authority = find_authority_certificate(kAuthorityName);
    PCCERT_CONTEXT personal = find_personal_certificate(kAuthorityName);
    ASSERT_NE(authority, nullptr);
    ASSERT_NE(personal, nullptr);
    char name[128];
    CertGetNameString(authority, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    EXPECT_STREQ(name, "Test Root CA");
    CertGetNameString(personal, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    EXPECT_STREQ(name, "user one");
    EXPECT_FALSE(cert_private_key_file(personal).empty());
    EXPECT_NE(cert_pem(authority).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    CertFreeCertificateContext(authority);
    CertFreeCertificateContext(personal);

    EXPECT_EQ(find_authority_certificate("CN=\"Test Root CA\""), nullptr);
    EXPECT_EQ(find_personal_certificate(""), nullptr);
}

// A personal certificate without its key is of no use for authentication.
TEST_F(CertificateListingTest, PassesOverAPersonalCertificateWithoutKey) {
    const std::vector<uint8_t> data = read_bytes(files().user_without_key);
    const store_handle bare(PFXImportCertStore(data.data(), data.size(), kPassword, CRYPT_MACHINE_KEYSET));
    PCCERT_CONTEXT user = CertEnumCertificatesInStore(bare.get(), nullptr);
    ASSERT_NE(user, nullptr);
    const store_handle personal(open_machine_store("MY"));
    ASSERT_TRUE(CertAddCertificateContextToStore(personal.get(), user, CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(user);
    EXPECT_EQ(list_certificate_store(certificate_list::personal),
              (std::vector<certificate_row>{{"user one", kAuthorityName}}));
    EXPECT_EQ(find_personal_certificate(kAuthorityName), nullptr);
}

}  // namespace
}  // namespace tavrel::certificates::testing
