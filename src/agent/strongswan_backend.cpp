/*
 * Has charon enforce one tunnel at a time through its vici socket. apply holds operation_mutex_,
 * opens a fresh vici connection, builds the connection and credential messages, and skips
 * reloading when an HMAC of those messages matches the loaded tunnel; otherwise it takes down
 * everything named like ours, loads the secret and then the connection, and installs a trap or
 * initiates. loaded_, main_mode_done_ and last_cause_ are shared with charon_watch's thread under
 * state_mutex_, and the watch's callbacks turn charon's events into logged causes and published
 * tunnel states. A private folder records what was loaded, so that a later run can unload it.
 */
#include "agent/strongswan_backend.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/agent_status.h"
#include "agent/charon_capabilities.h"
#include "agent/negotiation_report.h"
#include "agent/strongswan_credentials.h"
#include "agent/vici_client.h"

namespace tavrel::agent {

namespace {

constexpr const char* description_file = "connection.conf";
// Holds lines "connection <name>" and "key <id>" naming what take_down must unload, even for a
// tunnel an earlier agent run loaded.
constexpr const char* loaded_file = "loaded";
// terminate waits this long for charon to report the SAs gone.
constexpr const char* terminate_timeout_ms = "3000";

// rfind starting at position 0 is a prefix test: true only when name begins with
// charon_name_prefix.
bool is_ours(const std::string& name) { return name.rfind(charon_name_prefix, 0) == 0; }

// A command whose response must say success.
bool command(vici::connection& charon, const char* name, const vici::message_writer* message,
             vici::section& response, std::string& error) {
    // Short-circuits: when the request itself fails, error holds the transport failure and the
    // response is never inspected.
    return charon.request(name, message, response, error) && vici::succeeded(response, error);
}

bool command(vici::connection& charon, const char* name, const vici::message_writer& message, std::string& error) {
    vici::section response;
    return command(charon, name, &message, response, error);
}

// A list a command returns, such as get-conns' "conns".
std::vector<std::string> listed(vici::connection& charon, const char* name, const char* list) {
    vici::section response;
    std::string error;
    // A failed request yields an empty list and its error is dropped, so callers see an
    // unreachable charon as having nothing loaded.
    if (!charon.request(name, nullptr, response, error)) return {};
    const std::vector<std::string>* items = response.list(list);
    return items ? *items : std::vector<std::string>{};
}

// The names the folder's "loaded" file gives, by kind ("connection", "key").
std::vector<std::string> recorded(const std::string& text, const std::string& kind) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // With kind "key", the line "key abc" gives "abc"; lines of any other kind are skipped.
        if (line.rfind(kind + " ", 0) == 0) found.push_back(line.substr(kind.size() + 1));
    }
    return found;
}

std::string read_small_file(const std::string& path) {
    // O_NOFOLLOW refuses a symlink as the last path component; a missing or unreadable file gives
    // an empty string, which take_down reads as nothing recorded.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Stops at end of file, on an error, or once more than 65536 bytes are held; the size
        // check comes before the append, so the text can pass that limit by at most one 4096-byte
        // buffer.
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::string summary(const connection_config& config) {
    // The lifetime shown is reauth_time plus over_time: 3600 and 360 give "lifetime 3960 s".
    return "connection " + config.name + ": IKEv1 main mode " + config.local_address + " -> " +
           config.remote_address + ", " + config.ike_proposal + ", lifetime " +
           std::to_string(config.reauth_time + config.over_time) + " s, ESP " + config.esp_proposal + ", " +
           config.local_ts + " === " + config.remote_ts + ", " +
           (config.auth == tunnel_auth::certificate ? "certificates under \"" + config.authority_dn + "\""
                                                    : std::string("pre-shared key"));
}

}  // namespace

strongswan_backend::strongswan_backend(agent_log& log, strongswan_settings settings, reload_request request_reload)
    : log_(log),
      settings_(std::move(settings)),
      request_reload_(std::move(request_reload)),
      watch_(settings_.vici_socket, *this) {
    // The HMAC key is random for each backend object, so fingerprints compare only within this
    // object's life.
    if (RAND_bytes(fingerprint_key_.data(), static_cast<int>(fingerprint_key_.size())) != 1) {
        // Without randomness the fingerprint is still a fingerprint, only not keyed.
        fingerprint_key_.fill(0);
    }
}

strongswan_backend::~strongswan_backend() {
    // The watch stops first, so its thread cannot call charon_event while members are being
    // destroyed; the key is then wiped from memory.
    watch_.stop();
    OPENSSL_cleanse(fingerprint_key_.data(), fingerprint_key_.size());
}

bool strongswan_backend::start(std::string& error) {
    std::string folder_error;
    const bool folder_ready = prepare_folder(folder_error);
    // The watch starts even when the folder failed. A watch failure's error wins; otherwise the
    // folder's error is reported.
    if (!watch_.start(error)) return false;
    if (!folder_ready) error = folder_error;
    return folder_ready;
}

bool strongswan_backend::active() const {
    // loaded_ is also written by take_down while the watch's thread reads it, so it is read under
    // state_mutex_.
    std::lock_guard<std::mutex> state(state_mutex_);
    return loaded_.has_value();
}

bool strongswan_backend::apply(const tunnel_description& tunnel, std::string& error) {
    // Held for the whole call, so apply and clear never interleave; the watch's callbacks take
    // only state_mutex_ and can run meanwhile.
    std::lock_guard<std::mutex> operation(operation_mutex_);

    // 1. charon, and what it can carry.
    vici::connection charon;
    charon_capabilities capabilities;
    if (!charon.open(settings_.vici_socket, error) || !query_capabilities(charon, capabilities, error)) {
        error = "charon does not answer on " + settings_.vici_socket + ": " + error;
        return false;
    }

    // 2. The connection the tunnel asks for, refused when charon cannot carry it.
    connection_config config;
    if (!make_connection_config(tunnel, capabilities, config, error)) return false;
    // Checked again on every apply, since the folder may have been removed or changed after start.
    if (!prepare_folder(error)) return false;

    // 3. The credentials and the messages that load them.
    certificate_material certificates;
    vici::message_writer secret_message, connection_message;
    if (tunnel.auth == tunnel_auth::certificate) {
        if (!gather_certificates(tunnel.ca_name, certificates, error)) return false;
        write_load_key(certificates.own_key_pem, secret_message);
        // The key is already in secret_message, and certificates goes on to write_load_conn, which
        // gets no use from the key.
        certificates.own_key_pem.clear();
    } else {
        write_load_shared(config, tunnel.pre_shared_key, secret_message);
    }
    write_load_conn(config, &certificates, connection_message);
    // Checked once after building both messages; per the error text, a false ok() means some field
    // did not fit a vici message.
    if (!secret_message.ok() || !connection_message.ok()) {
        error = "a certificate, key or selector is too large for charon's messages";
        return false;
    }

    // 4. The same tunnel is loaded already: leave it up.
    const digest fingerprint = fingerprint_of(secret_message, connection_message);
    // Unchanged only when the same name and fingerprint are recorded and charon still lists the
    // connection, so any change in key, certificate or selectors forces a reload.
    if (loaded_unchanged(charon, config, fingerprint)) return keep_started(charon, config, error);

    // 5. Take the old tunnel down, and whatever an earlier run left behind.
    if (!take_down(charon, error)) return false;

    // 6. The secret first, then the connection; what was loaded is taken
    //    down again when a step fails.
    vici::section response;
    const bool with_key = tunnel.auth == tunnel_auth::certificate;
    // load-key answers with the key's id, which unload-key needs later; pre-shared keys are found
    // again through get-shared, so no id is kept for them.
    if (!command(charon, with_key ? "load-key" : "load-shared", &secret_message, response, error)) {
        error = std::string("charon refused ") + (with_key ? "our certificate's private key" : "the pre-shared key") +
                ": " + error;
        return false;
    }
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        // loaded_ is set before load-conn, so a take_down after a failed load-conn also unloads
        // the key just loaded. main_mode_done_ and last_cause_ start over for the new negotiation.
        loaded_ = loaded_tunnel{config, with_key ? response.text("id") : std::string(), fingerprint};
        main_mode_done_ = false;
        last_cause_.clear();
    }
    // Written before load-conn, so if the agent stops after charon takes the connection, the next
    // run's take_down still finds its name.
    std::string loaded_record = "connection " + config.name + "\n";
    if (with_key) loaded_record += "key " + response.text("id") + "\n";
    std::string ignored;
    if (!write_folder_file(loaded_file, loaded_record, error) ||
        !command(charon, "load-conn", connection_message, error)) {
        error = "charon did not take the connection: " + error;
        // take_down's own error goes to ignored, so the caller sees why loading failed, not why
        // cleanup did.
        take_down(charon, ignored);
        return false;
    }

    // 7. Start it: a trap, or initiate now without waiting for the exchange.
    //    The state is written first and charon's events are heard first, so
    //    what the negotiation reports is neither missed nor overwritten.
    log_.write("strongswan: loaded " + summary(config));
    // After one second the tunnel is started anyway; only the watching of its negotiation is lost.
    if (!watch_.wait_answering(std::chrono::seconds(1))) {
        log_.write("strongswan: not yet listening to charon's events; the negotiation goes unwatched");
    }
    if (config.trap) {
        log_.write("strongswan: installing a trap; the first packet to " + config.remote_ts + " starts IKE");
        set_tunnel_state(tunnel_waiting, "waiting for traffic to " + config.remote_ts);
    } else {
        log_.write("strongswan: initiating main mode with " + config.remote_address);
        set_tunnel_state(tunnel_connecting, "negotiating with " + config.remote_address);
    }
    // On failure the loaded tunnel is removed again, and the published state carries charon's
    // error, such as "charon could not initiate the connection: ...".
    if (!start_tunnel(charon, config, error)) {
        take_down(charon, ignored);
        set_tunnel_state(tunnel_down, error);
        return false;
    }

    // 8. The connection as text, for the administrator.
    if (!write_folder_file(description_file, describe_connection(config), ignored)) {
        log_.write("strongswan: cannot write " + std::string(description_file) + ": " + ignored);
    }
    return true;
}

bool strongswan_backend::clear(std::string& error) {
    std::lock_guard<std::mutex> operation(operation_mutex_);
    vici::connection charon;
    if (!charon.open(settings_.vici_socket, error)) {
        // Without charon, clear fails only while loaded_ is set, and loaded_ then stays set.
        if (!active()) return true;  // nothing of ours to take down
        error = "charon does not answer on " + settings_.vici_socket + ": " + error;
        return false;
    }
    // Read before take_down resets loaded_, so "down" is published only when a tunnel was loaded.
    const bool was_active = active();
    if (!take_down(charon, error)) return false;
    if (was_active) set_tunnel_state(tunnel_down, "no tunnel enforced");
    return true;
}

bool strongswan_backend::loaded_unchanged(vici::connection& charon, const connection_config& config,
                                          const digest& fingerprint) {
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        // Name and fingerprint are compared under the lock, but the vici call below runs outside
        // it, so event callbacks are not held up by charon.
        if (!loaded_ || loaded_->config.name != config.name || loaded_->fingerprint != fingerprint) return false;
    }
    for (const std::string& name : listed(charon, "get-conns", "conns"))
        if (name == config.name) return true;
    return false;  // charon lost it (restarted)
}

bool strongswan_backend::keep_started(vici::connection& charon, const connection_config& config,
                                      std::string& error) {
    // A trap counts as started with no SA up, because the policy stays installed and the first
    // matching packet starts IKE.
    if (config.trap) {
        log_.write("strongswan: connection " + config.name + " unchanged");
        return true;
    }
    // Initiated tunnels whose IKE SA is gone are started again.
    std::string register_error;
    size_t sas = 0;
    vici::section response;
    vici::message_writer filter;
    // The filter limits the listing to our IKE name. Each SA arrives as a list-sa event during the
    // request, and the callback counts those with a section named after our connection.
    filter.add("ike", config.name).add("noblock", "yes");
    if (!charon.register_event("list-sa", register_error) ||
        !charon.request("list-sas", &filter, response, error,
                        [&](const std::string& event, const vici::section& message) {
                            if (event == "list-sa" && message.child(config.name)) ++sas;
                        })) {
        error = "cannot list charon's SAs: " + error;
        return false;
    }
    // No SA means charon still holds the connection but has no IKE SA, so it is initiated again
    // below.
    if (sas > 0) {
        log_.write("strongswan: connection " + config.name + " unchanged");
        return true;
    }
    log_.write("strongswan: connection " + config.name + " unchanged, but its SA is gone");
    log_.write("strongswan: initiating main mode with " + config.remote_address);
    set_tunnel_state(tunnel_connecting, "negotiating with " + config.remote_address);
    return start_tunnel(charon, config, error);
}

bool strongswan_backend::start_tunnel(vici::connection& charon, const connection_config& config,
                                      std::string& error) {
    vici::message_writer start;
    start.add("child", config.name).add("ike", config.name);
    if (config.trap) {
        if (command(charon, "install", start, error)) return true;
        error = "charon could not install the trap policy: " + error;
        return false;
    }
    // A time-out of -1 answers at once; the exchange goes on in charon.
    start.add("timeout", "-1").add("init-limits", "no");
    if (command(charon, "initiate", start, error)) return true;
    error = "charon could not initiate the connection: " + error;
    return false;
}

bool strongswan_backend::take_down(vici::connection& charon, std::string& error) {
    // 1. What is ours: the loaded tunnel, every connection and shared key
    //    named like ours, and the keys the folder recorded.
    std::vector<std::string> connections, keys;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        // loaded_ is copied out under the lock; every vici call below runs without it.
        if (loaded_) {
            connections.push_back(loaded_->config.name);
            if (!loaded_->key_id.empty()) keys.push_back(loaded_->key_id);
        }
    }
    // The record names what an earlier agent run loaded, which that run's loaded_ no longer knows.
    const std::string record = read_small_file(settings_.folder + "/" + loaded_file);
    for (const std::string& name : recorded(record, "connection")) connections.push_back(name);
    for (const std::string& id : recorded(record, "key")) keys.push_back(id);
    // charon's own list catches connections named like ours that neither loaded_ nor the record
    // mentions.
    for (const std::string& name : listed(charon, "get-conns", "conns"))
        if (is_ours(name)) connections.push_back(name);

    // 2. The SAs go first, so the gateway is told; then the trap, the
    //    connection, and the credentials.
    std::vector<std::string> done;
    bool ok = true;
    for (const std::string& name : connections) {
        // A name without the prefix is never touched, even when the record lists it, and a name
        // found in several sources is handled once.
        if (!is_ours(name) || std::find(done.begin(), done.end(), name) != done.end()) continue;
        done.push_back(name);
        std::string ignored;
        vici::message_writer terminate;
        // charon is given up to terminate_timeout_ms (3000 ms) to report the SAs gone before the
        // trap and connection are removed.
        terminate.add("ike", name).add("timeout", terminate_timeout_ms);
        command(charon, "terminate", terminate, ignored);  // fails when no SA is up
        vici::message_writer uninstall;
        uninstall.add("child", name).add("ike", name);
        command(charon, "uninstall", uninstall, ignored);  // fails when no trap is installed
        vici::message_writer unload;
        unload.add("name", name);
        std::string unload_error;
        // "not found" counts as unloaded. Any other failure is remembered, and the loop goes on so
        // the rest is still unloaded.
        if (!command(charon, "unload-conn", unload, unload_error) &&
            unload_error.find("not found") == std::string::npos) {
            error = "charon did not unload " + name + ": " + unload_error;
            ok = false;
        }
    }
    // Shared keys are found by charon's listing and the prefix, not by the record; a failed unload
    // here also fails take_down.
    for (const std::string& id : listed(charon, "get-shared", "keys")) {
        if (!is_ours(id)) continue;
        vici::message_writer unload;
        unload.add("id", id);
        std::string unload_error;
        if (!command(charon, "unload-shared", unload, unload_error)) {
            error = "charon did not unload the pre-shared key " + id + ": " + unload_error;
            ok = false;
        }
    }
    // Private keys are unloaded by the ids collected above, and their failures are ignored.
    for (const std::string& id : keys) {
        std::string ignored;
        vici::message_writer unload;
        unload.add("id", id);
        command(charon, "unload-key", unload, ignored);  // gone with a restarted charon
    }
    // After any failure loaded_ and the folder files are kept, so a later take_down tries the same
    // names again.
    if (!ok) return false;

    // 3. Nothing of ours is loaded any more.
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        loaded_.reset();
        main_mode_done_ = false;
        last_cause_.clear();
    }
    // The files are removed only once everything is unloaded, so a failed take-down leaves the
    // record for the next attempt.
    remove_folder_files();
    for (const std::string& name : done) log_.write("strongswan: took down " + name);
    return true;
}

strongswan_backend::digest strongswan_backend::fingerprint_of(const vici::message_writer& first,
                                                             const vici::message_writer& second) const {
    vici::byte_buffer both(first.bytes().begin(), first.bytes().end());
    both.insert(both.end(), second.bytes().begin(), second.bytes().end());
    digest result{};
    size_t length = 0;
    // HMAC-SHA256 over both serialized messages, in order; its 32 bytes fill the whole digest.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, fingerprint_key_.data(), fingerprint_key_.size(),
                   both.data(), both.size(), result.data(), result.size(), &length)) {
        RAND_bytes(result.data(), static_cast<int>(result.size()));  // never equal: always reload
    }
    return result;
}

bool strongswan_backend::prepare_folder(std::string& error) const {
    const std::string& folder = settings_.folder;
    if (folder.empty() || folder.front() != '/') {
        error = "the folder for generated files must be an absolute path";
        return false;
    }
    // EEXIST is accepted, so an existing path goes on to the checks below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symlink fails S_ISDIR; the folder must also belong to the
    // effective user.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        error = folder + " is not a folder of the agent's own";
        return false;
    }
    // 07777 covers permission, setuid, setgid and sticky bits, so any other mode, 0755 or 02700,
    // is reset to 0700.
    if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool strongswan_backend::write_folder_file(const char* name, const std::string& text, std::string& error) const {
    const std::string path = settings_.folder + "/" + name;
    const std::string temporary = path + ".new";
    // A leftover ".new" is removed first, because O_EXCL below refuses an existing file.
    unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW refuses to write through any file or symlink already at the temporary
    // path.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write or an error other than EINTR stops the loop, leaving done short of the
        // text's size.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && close(fd) == 0;
    // rename replaces path in one step, so a reader sees the old file or the new one, never a
    // partial one; on failure the temporary is removed.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void strongswan_backend::remove_folder_files() const {
    // unlink's result is ignored, so files already missing are fine.
    for (const char* name : {loaded_file, description_file}) unlink((settings_.folder + "/" + name).c_str());
}

void strongswan_backend::set_tunnel_state(const char* state, const std::string& message) const {
    // A failed write of the status values is only logged; the caller's result does not depend on
    // it.
    if (!write_tunnel_state(settings_.service_name, state, message)) {
        log_.write("strongswan: cannot write the tunnel state");
    }
}

// Called on the watch's thread; a reload is requested only when a callback was given.
void strongswan_backend::charon_answers() {
    log_.write("strongswan: charon answers on " + settings_.vici_socket);
    // A restarted charon knows nothing of the tunnel: read the store again.
    if (request_reload_) request_reload_("charon answers");
}

void strongswan_backend::charon_gone() {
    // loaded_ is kept: after the reload, loaded_unchanged finds the connection missing from
    // get-conns and apply loads it again.
    bool was_loaded = false;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        was_loaded = loaded_.has_value();
        main_mode_done_ = false;
        last_cause_.clear();
    }
    log_.write("strongswan: charon stopped answering on " + settings_.vici_socket +
               (was_loaded ? "; the tunnel is loaded again when it is back" : ""));
    if (was_loaded) set_tunnel_state(tunnel_down, "charon is not running");
}

// Runs on the watch's thread; events are ignored while no tunnel is loaded, and name and address
// are copied so the lock is not held for most of the work.
void strongswan_backend::charon_event(const std::string& name, const vici::section& message) {
    std::string ours, remote;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        if (!loaded_) return;
        ours = loaded_->config.name;
        remote = loaded_->config.remote_address;
    }

    // Log lines of our connection that tell why it does not come up.
    if (name == "log") {
        // Only log lines of our IKE SA at charon levels 0 and 1 are considered.
        if (message.text("ikesa-name") != ours) return;
        const std::string level = message.text("level");
        if (level != "0" && level != "1") return;
        const std::string line = message.text("msg");
        // The lock stays held while classifying: main_mode_done_ is passed to
        // negotiation_failure_cause, and last_cause_ makes a cause repeated line after line logged
        // and published once.
        std::lock_guard<std::mutex> state(state_mutex_);
        const std::optional<std::string> cause = negotiation_failure_cause(line, main_mode_done_);
        if (!cause || *cause == last_cause_) return;
        last_cause_ = *cause;
        log_.write("strongswan: negotiation with " + remote + " failed: " + *cause + " (charon: " + line + ")");
        set_tunnel_state(tunnel_failed, *cause);
        return;
    }

    const vici::section* sa = message.child(ours);
    if (!sa) return;
    // up comes from the event message, not from the SA section.
    const bool up = message.text("up") == "yes";
    if (name == "ike-updown") {
        {
            std::lock_guard<std::mutex> state(state_mutex_);
            // Remembered for the log lines that follow, which negotiation_failure_cause classifies
            // with it.
            main_mode_done_ = up;
        }
        log_.write("strongswan: IKE SA with " + remote + (up ? " established (" : " down (") +
                   sa->text("encr-alg") + " " + sa->text("integ-alg") + " " + sa->text("dh-group") + ")");
    } else if (name == "child-updown") {
        std::string selectors;
        // Only the first CHILD_SA is described; with none, selectors stays empty and the published
        // message is blank.
        if (const vici::section* children = sa->child("child-sas"); children && !children->sections.empty()) {
            const vici::section& child = children->sections.front().second;
            auto joined = [](const std::vector<std::string>* items) {
                std::string text;
                if (items)
                    for (const std::string& item : *items) text += (text.empty() ? "" : " ") + item;
                return text;
            };
            selectors = joined(child.list("local-ts")) + " === " + joined(child.list("remote-ts")) + ", ESP " +
                        child.text("encr-alg") + " " + child.text("integ-alg") + ", SPIs in " +
                        child.text("spi-in") + " out " + child.text("spi-out");
        }
        log_.write(std::string("strongswan: tunnel ") + (up ? "up: " : "down: ") + selectors);
        // An established tunnel clears last_cause_, so a later failure with the same cause is
        // reported again.
        if (up) {
            std::lock_guard<std::mutex> state(state_mutex_);
            last_cause_.clear();
        }
        set_tunnel_state(up ? tunnel_up : tunnel_down, selectors);
    }
}

}  // namespace tavrel::agent
