// The machine root and the home folder on a small file system that fills
// up (a tmpfs in a mount namespace of this test program's own; root only):
// a registration that meets the full disk fails and, once there is room
// again, leaves nothing behind; the policy already stored loses nothing;
// a settings file saved on the full disk keeps its old contents.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>

#include "fault_injection.h"
#include "fault_store_snapshot.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace faulttest {
namespace {

namespace fs = std::filesystem;
using namespace tavrel::ipsec2k;
using namespace tavrel::platform;

std::unique_ptr<k7_the_ipsec_profile> tunnel_profile(uint8_t network) {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    const ipv4_selector local{{192, 168, 10, 0}, {255, 255, 255, 0}, 0};
    const ipv4_selector remote{{10, network, 0, 0}, {255, 255, 255, 0}, 0};
    EXPECT_TRUE(profile->add_tunnel(local, remote, 0, {192, 0, 2, 10}, {198, 51, 100, 1}, 3, 2, false,
                                    "full-disk psk", nullptr));
    return profile;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Mounts of this program stay its own: a mount namespace, made once.
bool private_mounts() {
    static const bool made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
        ASSERT_TRUE(private_mounts());
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-full.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0);
        mounted = true;
        for (const char* name : {"TAVREL_MACHINE_ROOT", "HOME"}) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("TAVREL_MACHINE_ROOT", (folder + "/root").c_str(), 1);
        fs::create_directory(folder + "/home");
        setenv("HOME", (folder + "/home").c_str(), 1);
        registry_close_database();
        watch = std::make_unique<write_watch>();
    }

    void TearDown() override {
        watch.reset();
        registry_close_database();
        for (const auto& [name, value] : saved) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // Takes every free block of the file system.
    void Fill() {
        const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial block too.
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
        full = true;
    }
    void Free() {
        unlink((folder + "/filler").c_str());
        full = false;
    }

    // Merges the registry's write-ahead log into the database and empties
    // it, so that a write needs new room (a log that was merged is reused).
    void MergeLog() {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(machine_path("registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::string folder;
    bool mounted = false;
    bool full = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::unique_ptr<write_watch> watch;
};

// room_for_the_rollback: space comes back as the rollback begins. Without
// it the disk stays full until the registration has returned: the rollback
// cannot delete either, and what was written before the disk filled stays
// (never a policy key, so never active or reachable).
struct full_case {
    const char* label;
    double fills_at_fraction;  // of the registration's writes; < 0: full before it
    bool room_for_the_rollback;
};

const full_case kFullCases[] = {
    {"full_before_registration", -1, false},
    {"fills_after_the_first_write", 0.02, true},
    {"fills_half_way", 0.5, true},
    {"fills_in_the_policy_key", 0.97, true},
    {"fills_half_way_and_stays_full", 0.5, false},
};

TEST_F(FullDiskTest, ARegistrationThatMeetsAFullDiskFailsAndLeavesNothing) {
    auto existing = tunnel_profile(1);
    ASSERT_TRUE(register_policy(*existing));
    // How many writes one registration makes.
    auto measured = tunnel_profile(2);
    int writes = 0;
    watch->arm_actions(write_watch::kNever, nullptr, nullptr);
    ASSERT_TRUE(register_policy(*measured));
    writes = watch->writes();
    watch->disarm();
    ASSERT_TRUE(unregister_policy(measured->policy_guid()));
    const store_snapshot before = take_store_snapshot();
    ASSERT_EQ(before.size(), 8u);

    int faults = 0, lost = 0, left = 0, stranded = 0;
    for (const full_case& c : kFullCases) {
        SCOPED_TRACE(c.label);
        auto profile = tunnel_profile(3);
        MergeLog();
        if (c.fills_at_fraction < 0) {
            Fill();
            // What the registry says to a write on the full disk.
            HKEY probe = nullptr;
            EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(ipsec_store_root) + "probe").c_str(), 0,
                                     KEY_ALL_ACCESS, &probe, nullptr),
                      ERROR_DISK_FULL);
            EXPECT_EQ(probe, nullptr);
        } else {
            const int at = std::min(writes - 1, static_cast<int>(c.fills_at_fraction * writes));
            watch->arm_actions(
                at, [&] { MergeLog(), Fill(); },
                [&] {
                    if (c.room_for_the_rollback) Free();
                });
        }
        EXPECT_FALSE(register_policy(*profile));
        watch->disarm();
        Free();
        ++faults;

        const store_snapshot now = take_store_snapshot();
        const store_damage damage = compare_stores(before, now);
        EXPECT_EQ(damage.values_lost, 0);
        lost += damage.values_lost;
        if (c.room_for_the_rollback || c.fills_at_fraction < 0) {
            EXPECT_EQ(damage.keys_left, 0);
            EXPECT_FALSE(now.count(profile->policy().name)) << "the policy key stayed";
            left += damage.keys_left;
        } else {
            stranded += damage.keys_left;
            remove_keys_left(before, now);
        }
    }
    // With room again the same tunnel registers whole.
    auto after = tunnel_profile(3);
    EXPECT_TRUE(register_policy(*after));
    EXPECT_EQ(take_store_snapshot().size(), 15u);

    std::printf("figure: machine root on a full file system during registration: faults injected %d, "
                "values lost %d, objects left behind %d (and %d while the disk stayed full)\n",
                faults, lost, left, stranded);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(left, 0);
}

TEST_F(FullDiskTest, ASettingsFileSavedOnAFullDiskKeepsItsOldContents) {
    wxInitializer wx;
    ASSERT_TRUE(wx.IsOk());
    const std::string path = folder + "/home/.tavrel-ipsec-tool";
    auto open = [&] {
        auto settings = std::make_unique<wxFileConfig>("tavrel-ipsec-tool", wxEmptyString, path, wxEmptyString,
                                                       wxCONFIG_USE_LOCAL_FILE);
        settings->SetUmask(0077);
        return settings;
    };
    {
        auto settings = open();
        for (int i = 0; i < 20; ++i) {
            settings->Write(wxString::Format("/vpnconn/profile%d/rightipaddr", i), "198.51.100.7");
            settings->Write(wxString::Format("/vpnconn/profile%d/rightnetwork", i), "10.20.0.0");
        }
        ASSERT_TRUE(settings->Flush());
    }
    const std::string old = read_file(path);
    ASSERT_GT(old.size(), 500u);

    Fill();
    {
        wxLogNull quiet;  // the failed writes are what this test makes
        auto settings = open();
        for (int i = 0; i < 200; ++i)
            settings->Write(wxString::Format("/vpnconn/more%d/rightipaddr", i), "203.0.113.1");
        settings->DeleteGroup("/vpnconn/profile0");
        EXPECT_FALSE(settings->Flush());
    }
    Free();
    EXPECT_TRUE(read_file(path) == old) << "the settings file changed on a full disk";
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder + "/home")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
    std::printf("figure: settings file saved on a full file system: faults injected 1, bytes lost %zu\n",
                read_file(path) == old ? size_t{0} : old.size());
}

}  // namespace
}  // namespace faulttest
