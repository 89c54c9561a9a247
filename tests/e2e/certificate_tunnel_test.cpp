// Certificate authentication end to end. The CA and our certificate with
// its key reach the machine's stores the way the import dialog brings them
// in, from one PKCS #12 file whose first certificate (the CA) goes to
// "Root" and ours to "MY"; the profile names the CA as the certificate
// dialog gives it. Connect brings the tunnel up on both sides with the
// gateway authenticated by its certificate, Disconnect takes it down.
#include <string>

#include <wx/radiobut.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "authority_first_pfx.h"
#include "certificates/certificate_name.h"
#include "certificates/pfx_import.h"
#include "certificates/store_handle.h"
#include "tunnel_window_fixture.h"

namespace conntest {
namespace {

using swan_test::gateway_settings;
using tavrel::certificates::certificate_target;

// A PKCS #12 file holding the CA first, then our certificate with its key
// (openssl's own command always puts the key's certificate first).
bool WriteAuthorityFirstPfx(const std::string& path) {
    const swan_test::test_certificates& made = swan_test::certificates();
    return tavrel::certificates::testing::write_authority_first_pfx(
        made.ca_certificate, made.folder + "/client.pem", made.folder + "/client.key", swan_test::kPfxPassword, path);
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
