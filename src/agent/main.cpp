// tavrel-policy-agent: the PolicyAgent service.
#include "agent/agent_service.h"

int main() { return tavrel::agent::run_policy_agent_service(); }
