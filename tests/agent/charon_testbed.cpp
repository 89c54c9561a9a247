/*
 * Builds the real IKE peer for the agent's strongswan tests. make_certificates runs a fixed
 * sequence of openssl commands once, and the result lives in a function-local static whose
 * destructor deletes the folder at program exit. charon_daemon writes a strongswan.conf into its
 * own folder, runs charon-systemd in a network namespace with STRONGSWAN_CONF pointing there, and
 * waits until vici answers. tunnel_testbed creates the two namespaces, joins and addresses them
 * with ip, then starts both daemons. configure_gateway loads the gateway's connection with swanctl
 * and, for pre-shared keys, the key through vici. Daemons hold references to their namespaces, so
 * they are destroyed first.
 */
#include "charon_testbed.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/vici_client.h"

namespace swan_test {

namespace fs = std::filesystem;
using tavrel::testing::background_process;
using tavrel::testing::network_namespace;
using tavrel::testing::run_command;

namespace {

constexpr const char* kCharon = "/usr/sbin/charon-systemd";
constexpr const char* kSwanctl = "/usr/sbin/swanctl";

// Truncates any earlier content. Returns false when opening or writing the file fails.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The openssl command; false (with its output) when it fails.
bool openssl(const std::vector<std::string>& arguments, std::string& output) {
    // The program name comes first, followed by the caller's arguments, and the output is captured
    // for the error message.
    std::vector<std::string> command{"openssl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, &output) == 0;
}

// Removes the certificates' folder when the program ends.
struct certificate_folder {
    test_certificates made;
    // Runs at program exit, because the only instance is a function-local static. The error_code
    // overload of remove_all does not throw.
    ~certificate_folder() {
        std::error_code ignored;
        if (!made.folder.empty()) fs::remove_all(made.folder, ignored);
    }
};

test_certificates make_certificates() {
    test_certificates made;
    // mkdtemp needs the trailing six X's and creates the folder with owner-only permissions.
    std::string pattern = fs::temp_directory_path().string() + "/tavrel-swan-certs.XXXXXX";
    // On failure the folder stays empty and no other path is set.
    if (!mkdtemp(pattern.data())) return made;
    made.folder = pattern;
    auto at = [&](const char* name) { return made.folder + "/" + name; };
    const std::string ca_key = at("ca.key"), client_key = at("client.key"), client_cert = at("client.pem");
    made.ca_certificate = at("ca.pem");
    made.gateway_certificate = at("gateway.pem");
    made.gateway_key = at("gateway.key");
    made.client_pfx = at("client.p12");
    made.ca_pfx = at("ca.p12");
    made.foreign_gateway_certificate = at("foreign-gateway.pem");
    made.foreign_gateway_key = at("foreign-gateway.key");
    // With the "pass:" prefix, openssl takes the password literally from the argument.
    const std::string password = std::string("pass:") + kPfxPassword;
    std::string output;
    // In order: a self-signed CA; a gateway key and request that the CA signs as serial 2; the
    // same for the client as serial 3; the client's certificate and key bundled into PKCS#12; the
    // CA certificate alone in PKCS#12; then a second, unrelated CA and a gateway certificate it
    // signs as serial 4. Keys are unencrypted (-nodes) and certificates last two days.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", made.ca_certificate, "-days", "2",
         "-subj", "/C=XX/O=Tavrel Test/CN=Tavrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", made.gateway_key, "-out", at("gateway.csr"), "-subj",
         "/C=XX/O=Tavrel Test/CN=gateway"},
        {"x509", "-req", "-in", at("gateway.csr"), "-CA", made.ca_certificate, "-CAkey", ca_key, "-set_serial", "2",
         "-days", "2", "-out", made.gateway_certificate},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", client_key, "-out", at("client.csr"), "-subj",
         "/C=XX/O=Tavrel Test/CN=client"},
        {"x509", "-req", "-in", at("client.csr"), "-CA", made.ca_certificate, "-CAkey", ca_key, "-set_serial", "3",
         "-days", "2", "-out", client_cert},
        {"pkcs12", "-export", "-inkey", client_key, "-in", client_cert, "-passout", password, "-out", made.client_pfx},
        {"pkcs12", "-export", "-nokeys", "-in", made.ca_certificate, "-passout", password, "-out", made.ca_pfx},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("foreign-ca.key"), "-out", at("foreign-ca.pem"),
         "-days", "2", "-subj", "/C=XX/O=Elsewhere/CN=Other CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", made.foreign_gateway_key, "-out", at("foreign.csr"),
         "-subj", "/C=XX/O=Elsewhere/CN=gateway"},
        {"x509", "-req", "-in", at("foreign.csr"), "-CA", at("foreign-ca.pem"), "-CAkey", at("foreign-ca.key"),
         "-set_serial", "4", "-days", "2", "-out", made.foreign_gateway_certificate},
    };
    for (const auto& step : steps) {
        if (!openssl(step, output)) {
            std::fprintf(stderr, "openssl %s failed: %s\n", step[0].c_str(), output.c_str());
            // Any failed step returns the set with an empty folder, as a failed mkdtemp does.
            made.folder.clear();
            return made;
        }
    }
    return made;
}

// The log and vici socket paths are both inside the daemon's own folder, which keeps the two
// daemons' files apart.
std::string strongswan_conf(const std::string& folder, bool gateway) {
    std::string text =
        "charon {\n"
        "  load_modular = no\n"
        // kernel-libipsec before kernel-netlink: ESP in userspace, the kernel
        // here has no xfrm state support.
        "  load = random nonce openssl md5 sha1 sha2 hmac gmp pem pkcs1 pkcs8 x509 revocation constraints "
        "pubkey kernel-libipsec kernel-netlink socket-default vici\n"
        "  filelog {\n"
        "    charon {\n"
        "      path = " + folder + "/charon.log\n"
        "      default = 1\n"
        "      time_format = %T\n"
        "    }\n"
        "  }\n"
        "  plugins {\n"
        "    vici { socket = unix://" + folder + "/charon.vici }\n"
        "    openssl { load_legacy = yes }\n";
    if (gateway) {
        // Its remote selector holds the client's IKE address: IKE packets
        // must not be sent into the tunnel.
        text +=
            "    socket-default { fwmark = 0x42 }\n"
            "    kernel-netlink { fwmark = !0x42 }\n"
            "    kernel-libipsec { allow_peer_ts = yes }\n";
    }
    // Closes the plugins section and then the charon section.
    text += "  }\n}\n";
    // swanctl reads the same file: only the plugins it needs, so it says
    // nothing about the ones this system lacks.
    text += "swanctl {\n  load = random openssl pem pkcs1 pkcs8 x509 pubkey\n}\n";
    return text;
}

}  // namespace

// X_OK requires the file to exist and be executable. openssl is looked up through PATH by running
// "openssl version". With both daemons absent, the result reads "/usr/sbin/charon-systemd,
// /usr/sbin/swanctl".
std::string missing_programs() {
    std::string missing;
    for (const char* program : {kCharon, kSwanctl}) {
        if (access(program, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + program;
    }
    std::string output;
    if (run_command({"openssl", "version"}, &output) != 0) missing += std::string(missing.empty() ? "" : ", ") + "openssl";
    return missing;
}

const test_certificates& certificates() {
    // Initialised on the first call only, so certificates are made just by the tests that ask for
    // them, and made once.
    static certificate_folder made{make_certificates()};
    return made.made;
}

// where_ is a reference, so the namespace must outlive the daemon. The socket path matches the
// vici socket written into strongswan.conf.
charon_daemon::charon_daemon(const network_namespace& where, std::string folder, bool gateway)
    : where_(where), folder_(std::move(folder)), socket_(folder_ + "/charon.vici") {
    fs::create_directories(folder_);
    write_file(folder_ + "/strongswan.conf", strongswan_conf(folder_, gateway));
}

charon_daemon::~charon_daemon() { stop(); }

bool charon_daemon::start(std::string& error) {
    // Stopping first means a second start replaces the running daemon instead of adding another.
    stop();
    process_ = std::make_unique<background_process>(
        where_, std::vector<std::string>{"env", "STRONGSWAN_CONF=" + folder_ + "/strongswan.conf", kCharon});
    if (!process_->ok()) {
        error = "cannot start charon";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s, opening a fresh connection each round because the socket
    // may not exist yet. An answered "version" request means charon is up. If the process has
    // already exited, the loop stops early.
    while (std::chrono::steady_clock::now() < until) {
        tavrel::agent::vici::connection charon;
        tavrel::agent::vici::section version;
        if (charon.open(socket_, error) && charon.request("version", nullptr, version, error)) return true;
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // error still holds the last vici failure, and charon's log is appended for diagnosis.
    error = "charon in " + where_.name() + " does not answer: " + error + "\n" + log();
    return false;
}

void charon_daemon::stop() {
    // With no process this does nothing, so both start and the destructor can call it
    // unconditionally.
    if (process_) process_->stop();
    process_.reset();
}

int charon_daemon::swanctl(std::vector<std::string> arguments, std::string* output) const {
    // --uri is appended after the caller's arguments so swanctl talks to this daemon's socket. The
    // command runs inside the namespace.
    std::vector<std::string> command{"env", "STRONGSWAN_CONF=" + folder_ + "/strongswan.conf", kSwanctl};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back("--uri");
    command.push_back("unix://" + socket_);
    return where_.exec(command, output);
}

std::string charon_daemon::list_sas() const {
    std::string output;
    // The exit status is not used; the result is whatever swanctl printed.
    swanctl({"--list-sas", "--raw"}, &output);
    return output;
}

// The raw listing names each SA's state as "state=", so no occurrence means no SA.
bool charon_daemon::has_no_sa() const { return list_sas().find("state=") == std::string::npos; }

std::string charon_daemon::log() const { return read_file(folder_ + "/charon.log"); }

tunnel_testbed::tunnel_testbed(const std::string& folder) {
    client_ = std::make_unique<network_namespace>("swc");
    gateway_ = std::make_unique<network_namespace>("swg");
    // The constructor returns with no daemons; ok() reports the failure through error_.
    if (!client_->ok() || !gateway_->ok()) {
        error_ = "cannot make the namespaces";
        return;
    }
    const std::string& C = client_->name();
    const std::string& G = gateway_->name();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "c0", "netns", C, "type", "veth", "peer", "name", "g0", "netns", G},
        {"ip", "-n", C, "addr", "add", std::string(kClientAddress) + "/24", "dev", "c0"},
        {"ip", "-n", G, "addr", "add", std::string(kGatewayAddress) + "/24", "dev", "g0"},
        {"ip", "-n", G, "addr", "add", std::string(kGatewayPrivateAddress) + "/32", "dev", "lo"},
        {"ip", "-n", C, "link", "set", "c0", "up"},
        {"ip", "-n", G, "link", "set", "g0", "up"},
    };
    for (const auto& step : steps) {
        std::string output;
        // The first failing command is recorded with its arguments and output, and the rest are
        // skipped.
        if (run_command(step, &output) != 0) {
            error_ = "failed: ";
            for (const std::string& part : step) error_ += part + " ";
            error_ += output;
            return;
        }
    }
    // Only the gateway gets the fwmark settings. Each daemon has a subfolder of the test's folder.
    client_charon_ = std::make_unique<charon_daemon>(*client_, folder + "/client", false);
    gateway_charon_ = std::make_unique<charon_daemon>(*gateway_, folder + "/gateway", true);
    std::string error;
    // Short-circuit: the gateway is not started when the client fails, and error_ holds the first
    // failure.
    if (!client_charon_->start(error) || !gateway_charon_->start(error)) error_ = error;
}

tunnel_testbed::~tunnel_testbed() {
    // The daemons first: they hold interfaces in the namespaces.
    client_charon_.reset();
    gateway_charon_.reset();
    // The namespaces go last, after the daemons that reference them.
    gateway_.reset();
    client_.reset();
}

bool tunnel_testbed::configure_gateway(const gateway_settings& settings, const std::string& pre_shared_key,
                                       std::string& error) {
    const std::string folder = gateway_charon_->folder();
    std::string authentication;
    if (settings.certificates) {
        const test_certificates& made = certificates();
        // Certificate, CA and key are copied under fixed names, gateway.pem, ca.pem and
        // gateway.key, which the connection text below refers to.
        for (const char* sub : {"x509", "x509ca", "private"}) fs::create_directories(folder + "/" + sub);
        // A foreign setting swaps both certificate and key, so the gateway still holds a matching
        // pair, but one issued by another CA.
        const bool foreign = settings.foreign_certificate;
        fs::copy_file(foreign ? made.foreign_gateway_certificate : made.gateway_certificate,
                      folder + "/x509/gateway.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(made.ca_certificate, folder + "/x509ca/ca.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(foreign ? made.foreign_gateway_key : made.gateway_key, folder + "/private/gateway.key",
                      fs::copy_options::overwrite_existing);
        authentication =
            "    local { auth = pubkey\n      certs = gateway.pem }\n"
            "    remote { auth = pubkey\n      cacerts = ca.pem }\n";
    } else {
        authentication = "    local { auth = psk }\n    remote { auth = psk }\n";
    }
    const std::string conf = std::string("connections {\n  gw {\n    version = 1\n") +
                             "    local_addrs = " + kGatewayAddress + "\n" +
                             "    remote_addrs = " + kClientAddress + "\n" +
                             "    proposals = " + settings.ike_proposal + "\n" + authentication +
                             "    children {\n      net {\n" +
                             "        local_ts = 10.99.0.0/24\n" +
                             "        remote_ts = " + kClientAddress + "/32\n" +
                             "        esp_proposals = " + settings.esp_proposal + "\n" +
                             "      }\n    }\n  }\n}\n";
    write_file(folder + "/swanctl.conf", conf);
    std::string output;
    if (gateway_charon_->swanctl({"--load-all", "--file", folder + "/swanctl.conf"}, &output) != 0) {
        error = "swanctl --load-all failed: " + output;
        return false;
    }
    // With certificates, the key files loaded above are all the credentials needed.
    if (settings.certificates) return true;

    tavrel::agent::vici::connection charon;
    tavrel::agent::vici::message_writer secret;
    // The secret is sent as an IKE shared key over the vici socket, so it is never written to the
    // folder.
    secret.add("id", "gateway-psk").add("type", "IKE").add("data", pre_shared_key);
    tavrel::agent::vici::section response;
    // Opening, requesting and checking the result happen in order; error carries whichever step
    // failed first, prefixed below.
    if (!charon.open(gateway_charon_->socket(), error) ||
        !charon.request("load-shared", &secret, response, error) ||
        !tavrel::agent::vici::succeeded(response, error)) {
        error = "cannot give the gateway its key: " + error;
        return false;
    }
    return true;
}

}  // namespace swan_test
