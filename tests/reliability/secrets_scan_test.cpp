// Where the secrets end up. The window connects and disconnects with a
// known pre-shared key (over a real tunnel to a strongSwan gateway when
// strongSwan is installed and we are root, else with the agent recording),
// saves the profile, and imports a PKCS #12 file with a known password
// through the import dialog. Then every place the program writes is
// searched: the key may only be in the policy store (the registry database)
// or in a 0600 secret the agent gives strongSwan; the password nowhere. The
// private files must be private.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "agent/backend_selection.h"
#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "certificates/import_cert_dialog.h"
#include "charon_testbed.h"
#include "platform/secret_protection.h"
#include "secrets_scan.h"
#include "support/network_namespaces.h"
#include "window_test_support.h"

namespace conntest {
namespace {

namespace fs = std::filesystem;
using apptest::PumpFor;
using apptest::PumpUntil;
using secretscan::finding;
using secretscan::forms_of;

// Distinctive, so that a find is never a coincidence.
const char* const kScanKey = "Qz7v-PskScan-w4Rt9xLm2";
const char* const kScanPassword = "Pw9Kx-P12Scan-b6Nz3Jd8";

const char* const kParameters = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters";


bool IsRegistryFile(const std::string& path, const std::string& root) {
    const std::string database = root + "/registry.db";
    return path == database || path == database + "-wal" || path == database + "-shm";
}

class SecretsScanTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-secrets.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        withStrongSwan = geteuid() == 0 && swan_test::missing_programs().empty();
        if (!withStrongSwan) return;  // the agent records the tunnel instead
        testbed = std::make_unique<swan_test::tunnel_testbed>(folder + "/swan");
        ASSERT_TRUE(testbed->ok()) << testbed->error();
        ASSERT_TRUE(SetRegistryText(kParameters, tavrel::agent::vici_socket_value, testbed->client_charon().socket()));
        ASSERT_TRUE(SetRegistryText(kParameters, "Backend", "strongswan"));
        swan_test::gateway_settings gateway;
        std::string error;
        ASSERT_TRUE(testbed->configure_gateway(gateway, kScanKey, error)) << error;
    }

    void TearDown() override {
        capture.reset();
        if (window) window->Close(true);
        PumpUntil(apptest::ProgramEnded);
        inside.reset();
        WindowTest::TearDown();  // the agent goes before its charon
        testbed.reset();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // A certificate and its key in a PKCS #12 file under kScanPassword (the
    // password reaches openssl through its environment).
    std::string MakePfx() {
        const std::string key = folder + "/pfx-key.pem", certificate = folder + "/pfx-cert.pem";
        const std::string pfx = folder + "/scan.p12";
        setenv("TAVREL_SCAN_PFX_PASSWORD", kScanPassword, 1);
        std::string output;
        const bool made =
            tavrel::testing::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                          "-out", certificate, "-days", "2", "-subj", "/CN=Secrets Scan"},
                                         &output) == 0 &&
            tavrel::testing::run_command({"openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate,
                                          "-passout", "env:TAVREL_SCAN_PFX_PASSWORD", "-out", pfx},
                                         &output) == 0;
        unsetenv("TAVREL_SCAN_PFX_PASSWORD");
        EXPECT_TRUE(made) << "openssl failed";
        fs::remove(key);
        return made ? pfx : std::string();
    }

    void FillTunnel() {
        if (withStrongSwan) {
            window->localAddressText->ChangeValue(swan_test::kClientAddress);
            window->localNetworkText->ChangeValue(swan_test::kClientAddress);
            window->localNetmaskText->ChangeValue("255.255.255.255");
            window->gatewayText->ChangeValue(swan_test::kGatewayAddress);
            window->remoteInternalAddressText->ChangeValue(swan_test::kGatewayPrivateAddress);
            window->remoteNetworkText->ChangeValue("10.99.0.0");
            window->remoteNetmaskText->ChangeValue("255.255.255.0");
            window->ikeEncryptionChoice->SetStringSelection("3DES");
            window->ikeIntegrityChoice->SetStringSelection("SHA1");
            window->pfsCheck->SetValue(false);  // the gateway's quick mode has none
        } else {
            FillValidTunnel(window);
        }
        window->preSharedKeyRadio->SetValue(true);
        window->authenticationField->SetMasked(true);
        window->authenticationField->SetValue(wxString::FromUTF8(kScanKey));
        window->debugCheck->SetValue(true);  // the debug lines are searched too
    }

    // The import dialog, filled in and confirmed as a user does.
    int ImportPfx(const std::string& pfx) {
        impcertdialog* dialog = new impcertdialog(nullptr, ID_IMPORT_DIALOG, "Import Certificates");
        wxTheApp->CallAfter([dialog, pfx] {
            dialog->fileField->ChangeValue(wxString::FromUTF8(pfx));
            dialog->passwordField->ChangeValue(wxString::FromUTF8(kScanPassword));
            dialog->exportableBox->SetValue(false);
            Click(dialog->FindWindow(ID_IMPORT_OK));
        });
        const int result = dialog->ShowModal();
        dialog->Destroy();
        apptest::Pump();
        return result;
    }

    std::string folder;
    bool withStrongSwan = false;
    std::unique_ptr<swan_test::tunnel_testbed> testbed;
    std::unique_ptr<ThreadInNamespace> inside;
    std::unique_ptr<secretscan::output_capture> capture;
};

TEST_F(SecretsScanTest, TheKeyStaysInThePolicyStoreAndThePasswordGoesNowhere) {
    const std::string pfx = MakePfx();
    ASSERT_FALSE(pfx.empty());
    const std::string outputFile = folder + "/output.txt";
    capture = std::make_unique<secretscan::output_capture>(outputFile);
    ASSERT_TRUE(capture->ok());

    if (withStrongSwan) {
        inside = std::make_unique<ThreadInNamespace>(testbed->client().name());
        ASSERT_TRUE(inside->ok());
    }
    ASSERT_TRUE(Start());
    FillTunnel();
    ASSERT_TRUE(window->SaveProfile("secrets"));
    EXPECT_EQ(ImportPfx(pfx), 1);

    SetConnect(window, true);
    ASSERT_TRUE(window->policyActive);
    if (withStrongSwan) {
        EXPECT_TRUE(PumpFor([&] { return window->connectionStatusText->GetLabel() == "Active [ OK ]"; }, 30))
            << "the tunnel did not come up; see " << machineRoot << "/agent/agent.log";
    } else {
        PumpFor([&] { return window->tunnelUp.load(); }, 10);
    }
    // While connected the policy store holds the key (the scan finds what is there).
    std::vector<finding> inStore;
    secretscan::scan_tree(machineRoot, forms_of(kScanKey), inStore,
                          [&](const std::string& path) { return !IsRegistryFile(path, machineRoot); });
    EXPECT_FALSE(inStore.empty()) << "the key is not in the policy store while connected";

    SetConnect(window, false);
    if (withStrongSwan) {
        EXPECT_TRUE(PumpFor([&] { return testbed->client_charon().has_no_sa(); }, 10));
    }
    EXPECT_TRUE(StoreKeys().empty());
    const std::string logText = std::string(LogText(window).utf8_str());
    capture->restore();

    // ---- The scan --------------------------------------------------------------
    const auto keyForms = forms_of(kScanKey);
    const auto passwordForms = forms_of(kScanPassword);
    const std::string agentFolder = machineRoot + "/agent";
    std::vector<finding> key, password;
    secretscan::scan_bytes("the log window", logText, keyForms, key);
    secretscan::scan_bytes("the log window", logText, passwordForms, password);
    const std::string output = secretscan::read_file(outputFile);
    secretscan::scan_bytes("the test's own output", output, keyForms, key);
    secretscan::scan_bytes("the test's own output", output, passwordForms, password);
    // Home: the settings file and the folder of the per-user key file.
    const std::string home = std::getenv("HOME");
    secretscan::scan_tree(home, keyForms, key);
    secretscan::scan_tree(home, passwordForms, password);
    // The machine root: the agent's log and files, the services, the
    // certificate stores. The key may be in the policy store, and in a
    // private secret the agent hands strongSwan.
    std::vector<finding> agentSecrets;
    secretscan::scan_tree(machineRoot, keyForms, key, [&](const std::string& path) {
        if (IsRegistryFile(path, machineRoot)) return true;
        if (path.rfind(agentFolder + "/", 0) == 0 && secretscan::file_mode(path) == 0600) {
            std::vector<finding> here;
            secretscan::scan_bytes(path, secretscan::read_file(path), keyForms, here);
            if (!here.empty()) {
                agentSecrets.insert(agentSecrets.end(), here.begin(), here.end());
                return true;
            }
        }
        return false;
    });
    // The password: not even in the registry.
    secretscan::scan_tree(machineRoot, passwordForms, password);

    const int outside = static_cast<int>(key.size() + password.size());
    std::printf("figure: secrets found outside their places %d (pre-shared key %zu, PKCS #12 password %zu; "
                "agent secrets for strongSwan %zu; tunnel %s)\n",
                outside, key.size(), password.size(), agentSecrets.size(),
                withStrongSwan ? "over strongSwan" : "recorded by the agent");
    EXPECT_TRUE(key.empty()) << "the pre-shared key found outside the policy store:\n" << secretscan::describe(key);
    EXPECT_TRUE(password.empty()) << "the PKCS #12 password found:\n" << secretscan::describe(password);
    // The output is shown only when it holds neither secret.
    if (outside == 0) std::fputs(output.c_str(), stdout);

    // Positive controls: the settings file holds the key protected, the
    // agent wrote its log, the import wrote a private key.
    EXPECT_NE(apptest::ReadSettingsFile().find("tvp1:"), std::string::npos);
    EXPECT_FALSE(secretscan::read_file(agentFolder + "/agent.log").empty());

    // ---- File modes ------------------------------------------------------------
    EXPECT_EQ(secretscan::file_mode(machineRoot), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = machineRoot + "/registry.db" + suffix;
        const int mode = secretscan::file_mode(path);
        if (*suffix == '\0' || mode != -1) {
            EXPECT_EQ(mode, 0600) << path;
        }
    }
    // The folders of the services' state and of the strongswan backend.
    for (const std::string& privateFolder : {machineRoot + "/services", agentFolder + "/strongswan"}) {
        const int mode = secretscan::file_mode(privateFolder);
        if (mode != -1) {
            EXPECT_EQ(mode, 0700) << privateFolder;
        }
    }
    EXPECT_EQ(secretscan::file_mode(tavrel::platform::secret_key_path()), 0600);
    EXPECT_EQ(secretscan::file_mode(fs::path(tavrel::platform::secret_key_path()).parent_path().string()), 0700);
    int privateKeys = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(machineRoot, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string path = entry->path().string();
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".key") == 0) {
            ++privateKeys;
            EXPECT_EQ(secretscan::file_mode(path), 0600) << path;
        }
    }
    EXPECT_GE(privateKeys, 1) << "the import wrote no private key";
    for (const finding& secret : agentSecrets) EXPECT_EQ(secretscan::file_mode(secret.place), 0600) << secret.place;
}

// The scan itself: a secret planted in each form, after any number of
// leading bytes, is found, and where it was planted.
TEST(SecretsScanner, FindsEachFormOfASecretAtAnyAlignment) {
    const std::string secret = kScanKey;
    std::string wide;
    for (char c : secret) wide += std::string{c, '\0'};
    std::string hexLower, hexUpper;
    for (unsigned char c : secret) {
        hexLower += "0123456789abcdef"[c >> 4];
        hexLower += "0123456789abcdef"[c & 15];
        hexUpper += "0123456789ABCDEF"[c >> 4];
        hexUpper += "0123456789ABCDEF"[c & 15];
    }
    // base64 of a prefix and the secret, made by openssl's encoder.
    auto base64 = [](const std::string& bytes) {
        std::string output;
        const std::string file = fs::temp_directory_path().string() + "/tavrel-scan-b64." + std::to_string(getpid());
        { std::ofstream(file, std::ios::binary) << bytes; }
        tavrel::testing::run_command({"openssl", "base64", "-A", "-in", file}, &output);
        fs::remove(file);
        return output;
    };
    for (size_t lead = 0; lead < 5; ++lead) {
        const std::string prefix(lead, 'p');
        for (const std::string& planted : {prefix + secret, prefix + wide, prefix + hexLower, prefix + hexUpper,
                                           "x" + base64(prefix + secret) + "y"}) {
            std::vector<finding> found;
            secretscan::scan_bytes("buffer", planted, forms_of(secret), found);
            EXPECT_FALSE(found.empty()) << "lead " << lead;
        }
        std::vector<finding> found;
        secretscan::scan_bytes("buffer", prefix + secret, forms_of(secret), found);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].offset, lead);
    }
    // Nothing where it is not.
    std::vector<finding> none;
    secretscan::scan_bytes("buffer", std::string(kScanPassword) + wide.substr(2), forms_of(secret), none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace conntest
