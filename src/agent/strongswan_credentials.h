// The certificates of certificate authentication, from the machine's stores:
// the authority the rule names from "Root", and our own certificate from "MY"
// issued by that authority, with its private key. The key is read where the
// store keeps it and held only in a wiping buffer.
#pragma once

#include <string>

#include "agent/strongswan_connection.h"

namespace tavrel::agent {

bool gather_certificates(const std::string& authority_name, certificate_material& material,
                         std::string& reason);

}  // namespace tavrel::agent
