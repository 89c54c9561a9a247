// The tunnel as one charon connection: IKEv1 main mode between the rules'
// tunnel addresses, the proposals of the ISAKMP method and the ESP offer, the
// traffic selectors of the filter lists, and the authentication of the
// rules. Built only from the decoded store objects; anything charon cannot
// carry is refused with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/tunnel_description.h"
#include "platform/cert_secret_text.h"

namespace tavrel::agent {

struct charon_capabilities;

namespace vici {
class message_writer;
}

// Every name this agent gives charon begins with this, so what an earlier
// run left behind can be found and removed.
inline constexpr const char* charon_name_prefix = "tavrel-";

struct connection_config {
    std::string name;  // connection, child and shared key: prefix + the policy GUID
    std::string local_address;
    std::string remote_address;
    std::string ike_proposal;  // e.g. "3des-sha1-modp1024"
    uint32_t reauth_time = 0;  // IKEv1 proposes reauth_time + over_time as the lifetime
    uint32_t over_time = 0;
    std::string esp_proposal;  // e.g. "3des-sha1" or, with PFS, "3des-sha1-modp1024"
    std::string local_ts;
    std::string remote_ts;
    tunnel_auth auth = tunnel_auth::pre_shared_key;
    std::string authority_dn;  // certificates: the DN the rule's name string gives
    bool trap = false;         // start on traffic (kernel ESP) rather than at once
};

// The credentials of certificate authentication, from the machine's stores.
struct certificate_material {
    std::string authority_pem;                // the CA from "Root"
    std::vector<uint8_t> authority_subject;   // its subject, DER
    std::string own_pem;                      // ours from "MY", issued by that CA
    platform::secret_text own_key_pem;        // its private key
};

// 1. name, 2. addresses, 3. proposals (checked against charon), 4. lifetime,
// 5. traffic selectors, 6. authentication, 7. start.
bool make_connection_config(const tunnel_description& tunnel, const charon_capabilities& capabilities,
                            connection_config& config, std::string& reason);

// Proposal keywords; false for numbers strongSwan has no keyword for.
bool ike_proposal_text(const ike_proposal& ike, std::string& text);
bool esp_proposal_text(const esp_proposal& esp, bool pfs, uint32_t dh_group, std::string& text);
// Splits the lifetime so that reauth_time + over_time is exactly it.
void split_ike_lifetime(uint32_t lifetime, uint32_t& reauth_time, uint32_t& over_time);
// "10.99.0.0/24", with "[protocol/port]" when the filter names them; false
// for a mask that is not a prefix.
bool traffic_selector_text(const traffic_selector& selector, uint32_t protocol, std::string& text,
                           std::string& reason);
// The name string of a certification authority (C="XX", O="Org", CN="CA")
// as a distinguished name (C=XX, O=Org, CN=CA); false when it is not one.
bool authority_dn_text(const std::string& name_string, std::string& dn);

// The load-conn message. certificates is required for certificate authentication.
void write_load_conn(const connection_config& config, const certificate_material* certificates,
                     vici::message_writer& message);
// The load-shared message for the pre-shared key, owned by both addresses.
void write_load_shared(const connection_config& config, const secret_text& key, vici::message_writer& message);
// The load-key message for our certificate's private key.
void write_load_key(const platform::secret_text& key_pem, vici::message_writer& message);

// The connection as swanctl.conf text, for the agent's folder and its log:
// certificates by subject, never a key.
std::string describe_connection(const connection_config& config);

}  // namespace tavrel::agent
