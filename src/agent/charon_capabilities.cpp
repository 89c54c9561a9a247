/*
 * Asks charon over vici what it supports and checks a main mode and quick mode proposal against
 * that. query_capabilities fills charon_capabilities from three requests made in turn (version,
 * stats, get-algorithms). proposal_installable maps each algorithm to its strongSwan name and
 * looks it up. check_strongswan joins both on a new connection into a readiness result with a
 * detail text.
 */
#include "agent/charon_capabilities.h"

#include "agent/strongswan_algorithms.h"
#include "agent/vici_client.h"

namespace tavrel::agent {

bool query_capabilities(vici::connection& charon, charon_capabilities& capabilities, std::string& error) {
    // Reset first; if a later request fails, the fields filled before it stay set.
    capabilities = charon_capabilities{};
    vici::section response;
    if (!charon.request("version", nullptr, response, error)) return false;
    capabilities.version = response.text("daemon") + " " + response.text("version");

    if (!charon.request("stats", nullptr, response, error)) return false;
    if (const std::vector<std::string>* plugins = response.list("plugins")) {
        for (const std::string& plugin : *plugins)
            if (plugin == "kernel-libipsec") capabilities.userspace_esp = true;
    }

    if (!charon.request("get-algorithms", nullptr, response, error)) return false;
    for (const auto& [kind, algorithms] : response.sections)
        for (const auto& [name, plugin] : algorithms.values) capabilities.algorithms.insert(kind + "/" + name);
    return true;
}

bool proposal_installable(const charon_capabilities& capabilities, const ike_proposal& ike,
                          const esp_proposal& esp, bool pfs, std::string& reason) {
    // Returns true and sets reason when the name is null or charon lacks it; a null name leaves
    // the parenthesised name out of the reason.
    auto missing = [&](const std::string& what, const char* kind, const char* name) {
        if (name != nullptr && capabilities.has(kind, name)) return false;
        reason = what + (name ? std::string(" (") + name + ")" : std::string()) +
                 " is not available in charon";
        return true;
    };
    const algorithm_name* ike_cipher = cipher_name(ike.encryption);
    const algorithm_name* ike_hash = integrity_name(ike.hash);
    const algorithm_name* group = dh_group_name(ike.dh_group);
    const algorithm_name* esp_cipher = cipher_name(esp.encryption);
    const algorithm_name* esp_integrity = integrity_name(esp.integrity);

    if (!ike_cipher || !ike_hash || !group) {
        reason = "main mode " + cipher_text(ike.encryption) + " " + integrity_text(ike.hash) +
                 " DH group " + std::to_string(ike.dh_group) + " has no strongSwan counterpart";
        return false;
    }
    // integrity_none needs no mapping; any other ESP integrity must have one.
    if (!esp_cipher || (esp.integrity != integrity_none && !esp_integrity)) {
        reason = "quick mode " + cipher_text(esp.encryption) + " " + integrity_text(esp.integrity) +
                 " has no strongSwan counterpart";
        return false;
    }
    if (esp.integrity == integrity_none && capabilities.userspace_esp) {
        reason = "ESP without integrity cannot be installed by charon's userspace ESP (kernel-libipsec)";
        return false;
    }
    // The checks stop at the first missing algorithm, so reason names only that one; the main mode
    // hash is looked up both as integrity and as PRF.
    if (missing("main mode encryption " + cipher_text(ike.encryption), "encryption", ike_cipher->charon_name) ||
        missing("main mode hash " + integrity_text(ike.hash), "integrity", ike_hash->charon_name) ||
        missing("main mode hash " + integrity_text(ike.hash), "prf", prf_charon_name(ike.hash)) ||
        missing("DH group " + std::to_string(ike.dh_group), "dh", group->charon_name) ||
        missing("ESP encryption " + cipher_text(esp.encryption), "encryption", esp_cipher->charon_name) ||
        (esp_integrity && missing("ESP integrity " + integrity_text(esp.integrity), "integrity",
                                  esp_integrity->charon_name))) {
        return false;
    }
    (void)pfs;  // PFS uses the main mode's group, checked above
    return true;
}

strongswan_readiness check_strongswan(const std::string& vici_socket, const ike_proposal& ike,
                                      const esp_proposal& esp, bool pfs) {
    strongswan_readiness readiness;
    vici::connection charon;
    charon_capabilities capabilities;
    std::string error;
    // A failure to connect or in any of the three queries leaves charon_answers false, with the
    // error in detail.
    if (!charon.open(vici_socket, error) || !query_capabilities(charon, capabilities, error)) {
        readiness.detail = "charon does not answer on " + vici_socket + ": " + error;
        return readiness;
    }
    readiness.charon_answers = true;
    readiness.proposal_installable = proposal_installable(capabilities, ike, esp, pfs, readiness.detail);
    // On success detail becomes the version and socket; on refusal it keeps proposal_installable's
    // reason.
    if (readiness.proposal_installable) readiness.detail = capabilities.version + " answers on " + vici_socket;
    return readiness;
}

}  // namespace tavrel::agent
