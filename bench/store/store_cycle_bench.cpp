// One store cycle (build the profile, register, activate with a running
// agent, unregister) beside the same writes made directly on SQLite, in the
// same run. Prints the medians and their ratio.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

using namespace tavrel::ipsec2k;
using namespace tavrel::platform;
using clock_type = std::chrono::steady_clock;

namespace {

// With 200 samples per series, median_ms reads the sorted element at index 100.
constexpr int kCycles = 200;

// Both the warm-up and every timed cycle call this, so the rows snapshotted after the warm-up
// match what a timed cycle registers: the same main-mode settings and one tunnel.
std::unique_ptr<k7_the_ipsec_profile> build_profile() {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    profile->add_tunnel({{192, 168, 10, 0}, {255, 255, 255, 0}, 0},
                        {{10, 99, 0, 0}, {255, 255, 255, 0}, 0}, 0, {192, 0, 2, 10},
                        {198, 51, 100, 1}, 3, 2, false, "bench key", nullptr);
    return profile;
}

// One registry value together with the name of the subkey it sits under. These are the rows the
// direct SQLite cycle replays.
struct stored_value {
    std::string key, name;
    uint32_t type;
    std::string data;
};

// Every value below the store root, as the cycle wrote it.
std::vector<stored_value> snapshot_store() {
    std::vector<stored_value> values;
    HKEY root = nullptr;
    // If the store root cannot be opened, the snapshot is empty. The direct cycle then writes only
    // its root row.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ipsec_store_root, 0, KEY_READ, &root) != 0) return values;
    std::string key_name;
    // Only values held directly in each first-level subkey are collected. Values on the root
    // itself and in deeper subkeys are not.
    for (uint32_t k = 0; RegEnumKeyEx(root, k, &key_name) == 0; ++k) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(root, key_name.c_str(), 0, KEY_READ, &key) != 0) continue;
        stored_value v;
        for (uint32_t i = 0; RegEnumValue(key, i, &v.name, &v.type, &v.data) == 0; ++i) {
            // v is reused for each value of a key, so its key is set again on every pass before
            // push_back copies it.
            v.key = key_name;
            values.push_back(v);
        }
        RegCloseKey(key);
    }
    RegCloseKey(root);
    return values;
}

// samples must not be empty. Every caller passes kCycles entries. With an even count this takes
// the upper of the two middle values.
double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The same rows written one statement at a time (each its own transaction, as
// each registry call is), the active policy set, then every row deleted.
class direct_sqlite {
public:
    // WAL with synchronous=NORMAL and NOCASE names give each statement its own commit, and names
    // compare as in the registry. The values table is keyed by the key's id and the value name.
    direct_sqlite(const std::string& folder, std::vector<stored_value> values) : values_(std::move(values)) {
        sqlite3_open((folder + "/direct.db").c_str(), &db_);
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"
                     "CREATE TABLE keys(id INTEGER PRIMARY KEY, name TEXT UNIQUE COLLATE NOCASE);"
                     "CREATE TABLE vals(key INTEGER, name TEXT COLLATE NOCASE, type INTEGER, data BLOB,"
                     " PRIMARY KEY(key, name));",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO keys(name) VALUES(?)", -1, &add_key_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO vals VALUES((SELECT id FROM keys WHERE name=?),?,?,?)",
                           -1, &add_value_, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM vals WHERE key=(SELECT id FROM keys WHERE name=?)", -1,
                           &del_values_, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM keys WHERE name=?", -1, &del_key_, nullptr);
        // keys_ keeps each distinct subkey name once, in first-seen order. Each cycle inserts and
        // deletes every key once.
        for (const auto& v : values_)
            if (std::find(keys_.begin(), keys_.end(), v.key) == keys_.end()) keys_.push_back(v.key);
    }
    ~direct_sqlite() {
        for (auto* s : {add_key_, add_value_, del_values_, del_key_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // One cycle; returns its time in milliseconds.
    double cycle() {
        // With no explicit transaction, each step autocommits. Reset keeps the bindings, and
        // SQLITE_STATIC is sound here because the bound strings live in values_ and keys_ for the
        // whole object's life.
        auto run = [](sqlite3_stmt* s) { sqlite3_step(s); sqlite3_reset(s); };
        const auto start = clock_type::now();
        // Keys go in before values because add_value_ finds the key id through a subselect. A
        // value whose key row is missing would get a NULL key.
        for (const auto& key : keys_) {
            sqlite3_bind_text(add_key_, 1, key.c_str(), -1, SQLITE_STATIC);
            run(add_key_);
        }
        for (const auto& v : values_) {
            sqlite3_bind_text(add_value_, 1, v.key.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(add_value_, 2, v.name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(add_value_, 3, static_cast<int>(v.type));
            sqlite3_bind_blob(add_value_, 4, v.data.data(), static_cast<int>(v.data.size()), SQLITE_STATIC);
            run(add_value_);
        }
        // The root row stands for the activation write. From the second cycle on, it already
        // exists, so this insert fails the UNIQUE constraint and only the ActivePolicy value is
        // replaced.
        sqlite3_bind_text(add_key_, 1, "root", -1, SQLITE_STATIC);
        run(add_key_);
        sqlite3_bind_text(add_value_, 1, "root", -1, SQLITE_STATIC);
        sqlite3_bind_text(add_value_, 2, "ActivePolicy", -1, SQLITE_STATIC);
        sqlite3_bind_int(add_value_, 3, 1);
        sqlite3_bind_blob(add_value_, 4, "x", 1, SQLITE_STATIC);
        run(add_value_);
        // Each key's values are deleted before the key itself, since the value delete finds its
        // rows through the key's id.
        for (const auto& key : keys_) {
            sqlite3_bind_text(del_values_, 1, key.c_str(), -1, SQLITE_STATIC);
            run(del_values_);
            sqlite3_bind_text(del_key_, 1, key.c_str(), -1, SQLITE_STATIC);
            run(del_key_);
        }
        return ms_since(start);
    }

private:
    std::vector<stored_value> values_;
    std::vector<std::string> keys_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt *add_key_ = nullptr, *add_value_ = nullptr, *del_values_ = nullptr, *del_key_ = nullptr;
};

}  // namespace

int main() {
    char pattern[] = "/tmp/tavrel-bench-store.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    // The store's machine root is set inside the temporary folder before any store call, and the
    // whole folder is removed at the end.
    setenv("TAVREL_MACHINE_ROOT", (folder + "/root").c_str(), 1);

    // Start the agent once (the wait for it is not part of a cycle), and
    // take the rows one cycle writes for the direct writes.
    std::vector<stored_value> written;
    {
        // This untimed pass brings the agent up. The snapshot is taken between activate and
        // unregister, so it holds the rows of a registered, active policy.
        auto warm = build_profile();
        if (!register_policy(*warm) || !activate_policy(warm->policy_guid())) {
            std::fprintf(stderr, "bench-store: cannot register and activate a policy\n");
            return 1;
        }
        // The snapshot must come before unregister_policy, which would otherwise leave nothing to
        // copy.
        written = snapshot_store();
        unregister_policy(warm->policy_guid());
    }
    direct_sqlite direct_writes(folder, written);

    // The two kinds of cycle take turns, so that both meet the same load
    // from whatever else the machine is doing.
    std::vector<double> store_samples, build_samples, register_samples, activate_samples,
        unregister_samples, direct_samples;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // up covers build, register and activate. The pushes between them and unregister's own
        // timing stay out of each store sample.
        const auto start = clock_type::now();
        auto profile = build_profile();
        const auto built = clock_type::now();
        register_policy(*profile);
        const auto registered = clock_type::now();
        activate_policy(profile->policy_guid());
        const double up = ms_since(start);
        build_samples.push_back(std::chrono::duration<double, std::milli>(built - start).count());
        register_samples.push_back(std::chrono::duration<double, std::milli>(registered - built).count());
        activate_samples.push_back(ms_since(registered));
        const auto down = clock_type::now();
        unregister_policy(profile->policy_guid());
        unregister_samples.push_back(ms_since(down));
        store_samples.push_back(up + ms_since(down));
        // Each direct cycle runs right after a store cycle, so both series share the same moment's
        // load.
        direct_samples.push_back(direct_writes.cycle());
    }
    deactivate_policy(std::nullopt);

    // For example, medians of 8.0 ms against 4.0 ms print a ratio of 2.00, at the target.
    const double store = median_ms(store_samples), direct = median_ms(direct_samples);
    std::printf("store cycle (build, register, activate, unregister): median %.2f ms over %d\n",
                store, kCycles);
    std::printf("  of which build %.3f ms, register %.3f ms, activate %.3f ms, unregister %.3f ms\n",
                median_ms(build_samples), median_ms(register_samples), median_ms(activate_samples),
                median_ms(unregister_samples));
    std::printf("same writes directly on SQLite:                     median %.2f ms over %d\n",
                direct, kCycles);
    std::printf("ratio %.2f (target 2.0 or less; store cycle target under 20 ms)\n", store / direct);

    // Stop the agent this run started.
    SC_HANDLE manager = nullptr, agent = nullptr;
    SERVICE_STATUS status;
    // These calls return 0 on success. Stopping is tried only when both handles open, and polling
    // happens only when the stop request was accepted.
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) == 0 &&
        OpenService(manager, policy_agent_service, SERVICE_ALL_ACCESS, &agent) == 0 &&
        ControlService(agent, SERVICE_CONTROL_STOP, &status) == 0) {
        // The folder goes only once the agent no longer writes into it.
        for (int poll = 0; poll < 100; ++poll) {
            // Polling waits at most 100 × 50 ms = 5 s. It ends early when the service reports
            // stopped or the query fails.
            if (QueryServiceStatus(agent, &status) != 0 || status.dwCurrentState == SERVICE_STOPPED) break;
            usleep(50 * 1000);
        }
    }
    // Handles are closed whichever step failed.
    if (agent) CloseServiceHandle(agent);
    if (manager) CloseServiceHandle(manager);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so the run still exits with 0.
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
