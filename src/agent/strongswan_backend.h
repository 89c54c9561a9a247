// The backend that has strongSwan's charon enforce the tunnel, spoken to over
// its vici socket: the pre-shared key or our certificate's private key and
// the connection are loaded, and the tunnel is started by a trap (kernel ESP)
// or initiated at once (userspace ESP, which raises no acquires). Apply
// returns after loading, without waiting for the IKE exchange; how the
// negotiation goes is read from charon's events, logged with its cause, and
// published as "TunnelState"/"TunnelMessage". Everything the agent loads is
// named "tavrel-...", so a take-down also removes what an earlier run left.
// When charon restarts the backend asks for a reload as soon as it answers.
//
// The folder of its own (0700) holds "connection.conf", the loaded connection
// as swanctl.conf text, and "loaded", the names and key ID to unload; no
// secret is ever written there: keys go to charon through vici only.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/charon_watch.h"
#include "agent/policy_backend.h"
#include "agent/strongswan_connection.h"

namespace tavrel::agent {

namespace vici {
class connection;
}

struct strongswan_settings {
    std::string service_name;  // for the status values
    std::string vici_socket;
    std::string folder;
};

class strongswan_backend : public policy_backend, private charon_watch::listener {
public:
    using reload_request = std::function<void(const std::string& why)>;

    strongswan_backend(agent_log& log, strongswan_settings settings, reload_request request_reload);
    ~strongswan_backend() override;

    // Prepares the folder and starts watching charon.
    bool start(std::string& error);

    const char* name() const override { return "strongswan"; }
    bool apply(const tunnel_description& tunnel, std::string& error) override;
    bool clear(std::string& error) override;
    bool active() const override;

private:
    using digest = std::array<unsigned char, 32>;
    struct loaded_tunnel {
        connection_config config;
        std::string key_id;  // private key loaded for certificate authentication
        digest fingerprint{};
    };

    bool loaded_unchanged(vici::connection& charon, const connection_config& config, const digest& fingerprint);
    bool keep_started(vici::connection& charon, const connection_config& config, std::string& error);
    bool start_tunnel(vici::connection& charon, const connection_config& config, std::string& error);
    bool take_down(vici::connection& charon, std::string& error);
    digest fingerprint_of(const vici::message_writer& first, const vici::message_writer& second) const;
    bool prepare_folder(std::string& error) const;
    bool write_folder_file(const char* name, const std::string& text, std::string& error) const;
    void remove_folder_files() const;
    void set_tunnel_state(const char* state, const std::string& message) const;

    // charon_watch::listener
    void charon_answers() override;
    void charon_gone() override;
    void charon_event(const std::string& name, const vici::section& message) override;

    agent_log& log_;
    const strongswan_settings settings_;
    const reload_request request_reload_;
    std::array<unsigned char, 32> fingerprint_key_{};

    std::mutex operation_mutex_;      // apply and clear, one at a time
    mutable std::mutex state_mutex_;  // what follows, shared with the watch's thread
    std::optional<loaded_tunnel> loaded_;
    bool main_mode_done_ = false;
    std::string last_cause_;

    charon_watch watch_;  // last: stopped before the rest goes
};

}  // namespace tavrel::agent
