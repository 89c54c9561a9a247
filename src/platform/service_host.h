// The daemon side of the service manager: what a service process calls where
// a Windows service calls StartServiceCtrlDispatcher, RegisterServiceCtrlHandler
// and SetServiceStatus.
//
// A service started by the service manager finds its name in the environment
// (TAVREL_SERVICE_NAME). `start` takes the control socket and runs a control
// thread that hands each control code to the handler and acknowledges it with
// the handler's result; `set_status` publishes the service's state. The host
// answers INTERROGATE itself and refuses controls while the service is start
// or stop pending, and STOP when the service does not accept it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/service_manager.h"
#include "platform/win32_codes.h"

namespace tavrel::platform {

// dwControlsAccepted bits.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

constexpr const char* kServiceNameVariable = "TAVREL_SERVICE_NAME";

// Runs on the host's control thread, one control at a time. The result is
// what the caller of ControlService receives (ERROR_SUCCESS acknowledges).
using service_control_handler = std::function<win32_error(uint32_t control)>;

class service_host {
public:
    service_host();
    ~service_host();  // stop()
    service_host(const service_host&) = delete;
    service_host& operator=(const service_host&) = delete;

    // The name the service manager started this process under, or empty
    // when it was not started as a service.
    static std::string name_from_environment();

    // Connects to the service manager as service `name`: refuses when another
    // live process is the service, takes the control socket, starts the
    // control thread and reports start pending. `error` receives a reason.
    win32_error start(const std::string& name, service_control_handler handler,
                      std::string* error = nullptr);

    // SetServiceStatus: publishes state, accepted controls, exit code and wait hint.
    win32_error set_status(uint32_t state, uint32_t controls_accepted = 0,
                           uint32_t exit_code = ERROR_SUCCESS, uint32_t wait_hint = 0);
    SERVICE_STATUS status() const;

    // Ends the control thread and removes the socket. Idempotent.
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace tavrel::platform
