// The service control manager: the calls the policy store makes on Windows'
// SCM (OpenSCManagerA, OpenServiceA, QueryServiceStatus, StartServiceA,
// ControlService, CloseServiceHandle), with their access rights, states and
// Win32 result codes.
//
// On Linux (service_manager_linux.cpp) a service is defined in the machine
// registry under HKEY_LOCAL_MACHINE "SYSTEM\\CurrentControlSet\\Services\\<name>"
// with "ImagePath" naming its executable. Starting it launches that executable
// as a detached daemon; its state is what the running process reports, and a
// process that died reads as stopped. Control codes travel over a local socket
// in the machine root that only the root's owner can reach.
#pragma once

#include <cstdint>

#include "platform/win32_codes.h"

namespace tavrel::platform {

struct service_handle_s;
using SC_HANDLE = service_handle_s*;

// Service states (dwCurrentState).
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Service access rights.
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Manager access rights.
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Control codes.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

struct SERVICE_STATUS {
    uint32_t dwServiceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// Each call returns a Win32 error code (ERROR_SUCCESS on success).
win32_error OpenSCManager(uint32_t desiredAccess, SC_HANDLE* manager);
win32_error OpenService(SC_HANDLE manager, const char* serviceName, uint32_t desiredAccess,
                        SC_HANDLE* service);
win32_error QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
win32_error StartService(SC_HANDLE service);
// Succeeds only when the running service acknowledged the code.
win32_error ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
win32_error CloseServiceHandle(SC_HANDLE handle);

}  // namespace tavrel::platform
