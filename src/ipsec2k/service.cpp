/*
 * Wraps one service reached through the service control manager: open gets the manager handle and
 * then the service handle, the query, start and control calls act on the service handle, and close
 * releases both, as the destructor does. Every call reports its outcome as a plain flag.
 */
#include "ipsec2k/service.h"

namespace tavrel::ipsec2k {

using namespace platform;

service_control::~service_control() { close(); }

bool service_control::open(const std::string& service_name, uint32_t access) {
    // Releases any handles from an earlier open, so reopening does not leave them behind.
    close();
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) != ERROR_SUCCESS) {
        // Reset on failure, so close never passes a handle that was not opened.
        manager = nullptr;
        return false;
    }
    if (OpenService(manager, service_name.c_str(), access, &service) != ERROR_SUCCESS) {
        service = nullptr;
        // Releases the manager already opened, so a failed open leaves both handles null.
        close();
        return false;
    }
    return true;
}

bool service_control::query_state(uint32_t& state) {
    // Fails without touching state when no service is open.
    if (!service) return false;
    SERVICE_STATUS status;
    if (QueryServiceStatus(service, &status) != ERROR_SUCCESS) return false;
    state = status.dwCurrentState;
    return true;
}

bool service_control::start() {
    return service && StartService(service) == ERROR_SUCCESS;
}

bool service_control::control(uint32_t code) {
    SERVICE_STATUS status;
    return service && ControlService(service, code, &status) == ERROR_SUCCESS;
}

bool service_control::stop() { return control(SERVICE_CONTROL_STOP); }

void service_control::close() {
    // The service handle is closed before the manager it was opened through.
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    service = nullptr;
    manager = nullptr;
}

}  // namespace tavrel::ipsec2k
