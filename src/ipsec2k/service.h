// Service access of the policy store: one service, opened for one operation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_manager.h"

namespace tavrel::ipsec2k {

// The service manager's state values, under names callers can compare with what query_state
// reports.
constexpr uint32_t service_stopped = platform::SERVICE_STOPPED;
constexpr uint32_t service_running = platform::SERVICE_RUNNING;

// Owns two platform handles and closes them on destruction, so copying is deleted: two copies
// would close the same handles twice.
class service_control {
public:
    service_control() = default;
    ~service_control();
    service_control(const service_control&) = delete;
    service_control& operator=(const service_control&) = delete;

    bool open(const std::string& service_name, uint32_t access);
    bool query_state(uint32_t& state);
    bool start();
    bool control(uint32_t code);
    bool stop();
    void close();

private:
    // Both handles are null when closed, and open leaves either both set or both null.
    platform::SC_HANDLE manager = nullptr;
    platform::SC_HANDLE service = nullptr;
};

}  // namespace tavrel::ipsec2k
