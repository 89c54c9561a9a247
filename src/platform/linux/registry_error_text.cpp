/*
 * Maps the win32_error codes used by the registry calls to fixed English messages.
 */
#include "platform/registry.h"

namespace tavrel::platform {

// Every result is a string literal with static storage. Callers may keep the pointer and must not
// free it.
const char* registry_error_text(win32_error code) {
    switch (code) {
    // Success also has a message, so a caller can print any result without testing it first.
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    // Also given for a handle that lacks the right a call needs, and by RegDeleteKey for a
    // predefined root or a key that still has subkeys.
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    // Reported when the database stays locked past the busy timeout, or when a write is begun
    // inside a registry_snapshot.
    case ERROR_BUSY: return "The requested resource is in use.";
    // RegQueryValueEx returns this when the caller's buffer is smaller than the stored value. The
    // needed size is written back.
    case ERROR_MORE_DATA: return "More data is available.";
    // The enumeration calls return this once the index passes the last child key or value.
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    // Also covers a database whose tables are not the expected ones, or whose schema version is
    // newer than this code's.
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_CORRUPT: return "The structure of one of the files containing registry data is corrupt.";
    case ERROR_REGISTRY_IO_FAILED: return "An I/O operation initiated by the registry failed unrecoverably.";
    // Returned for a handle whose key has been removed, or whose database file has been replaced
    // since it was opened.
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started because it is disabled.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
    case ERROR_SERVICE_START_HANG: return "After starting, the service hung in a start-pending state.";
    // Any code not listed here, including ones from other sources.
    default: return "Unknown error.";
    }
}

}  // namespace tavrel::platform
