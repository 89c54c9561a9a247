// tavrel-test-service: a minimal service for the service manager's tests.
// It reports running, acknowledges user controls after "HandlerDelayMs"
// (REG_DWORD under its Parameters key, default 0) and stops on STOP.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "platform/service_host.h"

using namespace tavrel::platform;

namespace {

// Any failure gives 0: the key cannot be opened, the value is missing, its type is not REG_DWORD,
// or it is not exactly four bytes long.
unsigned handler_delay_ms(const std::string& name) {
    tavrel::ipsec2k::registry_key key;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (!key.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Parameters",
                  tavrel::ipsec2k::open_existing, KEY_READ) ||
        !key.get_value("HandlerDelayMs", data, type) || type != REG_DWORD || data.size() != 4) {
        return 0;
    }
    // Assembles the bytes little-endian, so 0x10, 0x27, 0, 0 gives 10000; the top byte is widened
    // to unsigned before the 24-bit shift so it cannot land in the sign bit of int.
    return data[0] | data[1] << 8 | data[2] << 16 | unsigned(data[3]) << 24;
}

}  // namespace

int main() {
    const std::string name = service_host::name_from_environment();
    if (name.empty()) return 1;
    // Read once before the host starts, so a changed registry value only counts from the next
    // start.
    const unsigned delay = handler_delay_ms(name);
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    service_host host;
    // The handler captures main's locals by reference; main waits on them until STOP arrives.
    auto handler = [&](uint32_t control) -> win32_error {
        if (control == SERVICE_CONTROL_STOP) {
            // Stop pending is reported before main is woken, and main then reports stopped.
            host.set_status(SERVICE_STOP_PENDING);
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            stopped.notify_all();
            return ERROR_SUCCESS;
        }
        // Only controls other than STOP are delayed and printed, one line each; the flush lets a
        // reader of stdout see the line at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::printf("control %u\n", control);
        std::fflush(stdout);
        return ERROR_SUCCESS;
    };
    std::string error;
    if (host.start(name, handler, &error) != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    host.set_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a notify that comes before the wait as well as spurious wakeups.
        stopped.wait(lock, [&] { return stop; });
    }
    host.set_status(SERVICE_STOPPED);
    host.stop();
    return 0;
}
