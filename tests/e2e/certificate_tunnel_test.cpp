// Certificate authentication end to end. The CA and our certificate with
// its key reach the machine's stores the way the import dialog brings them
// in, from one PKCS #12 file whose first certificate (the CA) goes to
// "Root" and ours to "MY"; the profile names the CA as the certificate
// dialog gives it. Connect brings the tunnel up on both sides with the
// gateway authenticated by its certificate, Disconnect takes it down.
#include <cstdio>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <wx/radiobut.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "certificates/certificate_name.h"
#include "certificates/pfx_import.h"
#include "certificates/store_handle.h"
#include "tunnel_window_fixture.h"

namespace conntest {
namespace {

using swan_test::gateway_settings;
using tavrel::certificates::certificate_target;

X509* ReadCertificate(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return certificate;
}

EVP_PKEY* ReadKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return key;
}

// A PKCS #12 file holding the CA first, then our certificate with its key
// (openssl's own command always puts the key's certificate first).
bool WriteAuthorityFirstPfx(const std::string& path) {
    const swan_test::test_certificates& made = swan_test::certificates();
    X509* authority = ReadCertificate(made.ca_certificate);
    X509* ours = ReadCertificate(made.folder + "/client.pem");
    EVP_PKEY* key = ReadKey(made.folder + "/client.key");
    unsigned char key_id[EVP_MAX_MD_SIZE];
    unsigned int key_id_length = 0;
    bool done = authority && ours && key && X509_digest(ours, EVP_sha1(), key_id, &key_id_length) == 1;
    STACK_OF(PKCS12_SAFEBAG)* certificate_bags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* pfx = nullptr;
    if (done) {
        done = PKCS12_add_cert(&certificate_bags, authority) != nullptr;
        PKCS12_SAFEBAG* our_bag = done ? PKCS12_add_cert(&certificate_bags, ours) : nullptr;
        PKCS12_SAFEBAG* key_bag = our_bag ? PKCS12_add_key(&key_bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc,
                                                           swan_test::kPfxPassword)
                                          : nullptr;
        done = key_bag && PKCS12_add_localkeyid(our_bag, key_id, static_cast<int>(key_id_length)) &&
               PKCS12_add_localkeyid(key_bag, key_id, static_cast<int>(key_id_length)) &&
               PKCS12_add_safe(&safes, certificate_bags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER,
                               swan_test::kPfxPassword) &&
               PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr);
    }
    if (done) pfx = PKCS12_add_safes(safes, 0);
    done = pfx && PKCS12_set_mac(pfx, swan_test::kPfxPassword, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) == 1;
    if (done) {
        FILE* file = std::fopen(path.c_str(), "wb");
        done = file && i2d_PKCS12_fp(file, pfx) == 1;
        if (file) done = std::fclose(file) == 0 && done;
    }
    PKCS12_free(pfx);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certificate_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    EVP_PKEY_free(key);
    X509_free(ours);
    X509_free(authority);
    return done;
}

// The stores start empty: nothing is there to replace.
class NothingToReplace : public tavrel::certificates::replace_question {
public:
    bool replace_existing(const std::string& name, certificate_target) override {
        ADD_FAILURE() << "asked to replace " << name;
        return false;
    }
};

// The name string of the one certificate in "Root", as the certificate
// dialog puts it into the window.
std::string AuthorityName() {
    using namespace tavrel::certificates;
    store_handle root(open_machine_store(tavrel::platform::kRootStoreName));
    if (!root) return "";
    tavrel::platform::PCCERT_CONTEXT authority = tavrel::platform::CertEnumCertificatesInStore(root.get(), nullptr);
    if (!authority) return "";
    std::string name = certificate_name_string(authority, false);
    tavrel::platform::CertFreeCertificateContext(authority);
    return name;
}

class CertificateTunnelTest : public TunnelWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CertificateTunnelTest, ImportedCertificatesBringTheTunnelUpAndDisconnectTakesItDown) {
    const bool pfs = GetParam();
    ASSERT_FALSE(swan_test::certificates().folder.empty()) << "openssl could not make the certificates";
    gateway_settings gateway;
    gateway.certificates = true;
    gateway.esp_proposal = pfs ? "3des-sha1-modp1024" : "3des-sha1";
    ASSERT_TRUE(ConfigureGateway(gateway, ""));

    const std::string pfx = folder + "/authority-and-client.p12";
    ASSERT_TRUE(WriteAuthorityFirstPfx(pfx));
    NothingToReplace question;
    const auto imported = tavrel::certificates::import_pfx_file(
        pfx, tavrel::platform::secret_text(swan_test::kPfxPassword), false, question);
    ASSERT_EQ(imported.result, 1) << imported.summary;
    const std::string authority = AuthorityName();
    ASSERT_EQ(authority, "C=\"XX\", O=\"Tavrel Test\", CN=\"Tavrel Test CA\"");

    StartInClient();
    FillTunnel(pfs);
    window->certificateRadio->SetValue(true);
    window->authenticationField->SetMasked(false);
    window->authenticationField->SetValue(wxString::FromUTF8(authority));
    SetConnect(window, true);
    ExpectConnected();
    if (HasFatalFailure()) return;

    // Each side took the other for whom its certificate says, and echoes
    // went through the tunnel.
    const std::string gatewaySas = testbed->gateway_charon().list_sas();
    EXPECT_NE(gatewaySas.find("CN=client"), std::string::npos) << gatewaySas;
    EXPECT_NE(testbed->client_charon().list_sas().find("CN=gateway"), std::string::npos) << Diagnostics();
    EXPECT_EQ(gatewaySas.find("dh-group=MODP_1024", gatewaySas.find("child-sas")) != std::string::npos, pfs)
        << gatewaySas;
    EXPECT_EQ(gatewaySas.find("packets-in=0 "), std::string::npos) << gatewaySas;

    ExpectDisconnected();
}

INSTANTIATE_TEST_SUITE_P(Pfs, CertificateTunnelTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "with_pfs" : "without_pfs"); });

}  // namespace
}  // namespace conntest
