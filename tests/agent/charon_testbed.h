// Two network namespaces joined by a veth pair, a client and a gateway,
// each with a charon of its own (userspace ESP), and the gateway configured
// the way a test asks: the real IKE peer the agent's strongswan backend is
// tested against. Everything is removed when the objects go, and the
// namespaces and daemons also when the test program dies.
//
//   client  c0 10.98.0.2/24  ---  g0 10.98.0.1/24  gateway (lo: 10.99.0.1)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/network_namespaces.h"

namespace swan_test {

inline constexpr const char* kClientAddress = "10.98.0.2";
inline constexpr const char* kGatewayAddress = "10.98.0.1";
inline constexpr const char* kGatewayPrivateAddress = "10.99.0.1";

// Empty when charon, swanctl and openssl are there; else what is missing.
std::string missing_programs();

// A CA, the gateway's certificate and ours (RSA), made with openssl once per
// test program in a folder removed when the program ends.
struct test_certificates {
    std::string folder;
    std::string ca_certificate;       // PEM
    std::string gateway_certificate;  // PEM, issued by the CA
    std::string gateway_key;
    std::string client_pfx;           // our certificate and key, password kPfxPassword
    std::string ca_pfx;               // the CA's certificate alone
    // A gateway certificate issued by another CA, which the client must refuse.
    std::string foreign_gateway_certificate;
    std::string foreign_gateway_key;
};
inline constexpr const char* kPfxPassword = "testbed";
const test_certificates& certificates();

// One charon in a namespace, with its strongswan.conf, vici socket and log
// in a folder of its own.
class charon_daemon {
public:
    charon_daemon(const tavrel::testing::network_namespace& where, std::string folder, bool gateway);
    ~charon_daemon();

    // Starts it and waits (bounded) until its vici socket answers.
    bool start(std::string& error);
    // Kills it (SIGKILL, as a crash would) and reaps it.
    void stop();

    const std::string& folder() const { return folder_; }
    const std::string& socket() const { return socket_; }
    // swanctl with this charon's socket; returns its exit status.
    int swanctl(std::vector<std::string> arguments, std::string* output = nullptr) const;
    // swanctl --list-sas --raw.
    std::string list_sas() const;
    // No SA in any state.
    bool has_no_sa() const;
    std::string log() const;

private:
    const tavrel::testing::network_namespace& where_;
    std::string folder_;
    std::string socket_;
    std::unique_ptr<tavrel::testing::background_process> process_;
};

struct gateway_settings {
    std::string ike_proposal = "3des-sha1-modp1024";
    std::string esp_proposal = "3des-sha1";
    bool certificates = false;
    bool foreign_certificate = false;  // the gateway shows one from another CA
};

class tunnel_testbed {
public:
    // folder: an empty folder of the test's own for both charons.
    explicit tunnel_testbed(const std::string& folder);
    ~tunnel_testbed();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Loads the gateway's connection; the pre-shared key (when not
    // certificates) goes through vici, never into a file.
    bool configure_gateway(const gateway_settings& settings, const std::string& pre_shared_key, std::string& error);

    tavrel::testing::network_namespace& client() { return *client_; }
    tavrel::testing::network_namespace& gateway() { return *gateway_; }
    charon_daemon& client_charon() { return *client_charon_; }
    charon_daemon& gateway_charon() { return *gateway_charon_; }

private:
    std::unique_ptr<tavrel::testing::network_namespace> client_, gateway_;
    std::unique_ptr<charon_daemon> client_charon_, gateway_charon_;
    std::string error_;
};

}  // namespace swan_test
