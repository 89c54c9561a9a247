// Where an accepted tunnel goes: the part of the agent that makes the
// platform enforce it. The record backend only logs what it would enforce;
// an IKE daemon backend takes its place without changes to the rest.
#pragma once

#include <memory>
#include <string>

#include "agent/tunnel_description.h"

namespace tavrel::agent {

class agent_log;

class policy_backend {
public:
    virtual ~policy_backend() = default;

    virtual const char* name() const = 0;
    // Enforces tunnel in place of whatever was enforced before. On failure
    // nothing of it is left enforced and error says why.
    virtual bool apply(const tunnel_description& tunnel, std::string& error) = 0;
    // Takes down whatever is enforced. Doing so with nothing up succeeds.
    virtual bool clear(std::string& error) = 0;
    // Whether a tunnel is enforced now.
    virtual bool active() const = 0;
};

// Decodes, validates and logs only: the tunnel described line by line (never
// the key), and every take-down.
class record_backend : public policy_backend {
public:
    explicit record_backend(agent_log& log) : log_(log) {}

    const char* name() const override { return "record"; }
    bool apply(const tunnel_description& tunnel, std::string& error) override;
    bool clear(std::string& error) override;
    bool active() const override { return !enforced_policy_.empty(); }

private:
    agent_log& log_;
    std::string enforced_policy_;  // policy ID of the recorded tunnel, empty when none
};

}  // namespace tavrel::agent
