// Reads the active policy out of the local IPSec policy store: "ActivePolicy",
// the policy it names and every object that policy references, each
// "ipsecData" blob decoded and checked, and turns it into the one tunnel the
// agent enforces. Registry content is not trusted: class names, references,
// value types and blobs are all checked, and anything unexpected rejects the
// policy with a reason.
#pragma once

#include <string>

#include "agent/tunnel_description.h"

namespace tavrel::agent {

enum class load_outcome {
    no_active_policy,  // no "ActivePolicy" value (or no store): nothing to enforce
    loaded,            // tunnel holds the policy's tunnel
    rejected,          // message says why
};

struct load_result {
    load_outcome outcome = load_outcome::rejected;
    std::string message;
    tunnel_description tunnel;
};

load_result load_active_policy();

// The largest policy the agent reads: rules per policy, filter lists per rule.
constexpr size_t max_policy_rules = 32;
constexpr size_t max_rule_filters = 8;

}  // namespace tavrel::agent
