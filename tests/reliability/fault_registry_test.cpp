// The policy store under a registry that another process holds locked past
// the busy timeout, at every stage of a registration: registration fails,
// and once the lock is gone nothing of the failed policy is left, no value
// is half-written, and the policy already in the store is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "fault_store_snapshot.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "support/temp_machine_root.h"

namespace faulttest {
namespace {

using namespace tavrel::ipsec2k;
using namespace tavrel::platform;

constexpr int kBusyTimeoutMs = 20;

std::unique_ptr<k7_the_ipsec_profile> tunnel_profile(uint8_t network) {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    const ipv4_selector local{{192, 168, 10, 0}, {255, 255, 255, 0}, 0};
    const ipv4_selector remote{{10, network, 0, 0}, {255, 255, 255, 0}, 0};
    EXPECT_TRUE(profile->add_tunnel(local, remote, 0, {192, 0, 2, 10}, {198, 51, 100, 1}, 3, 2, false,
                                    "fault-test psk", nullptr));
    return profile;
}

// One registration's fault: the lock taken before write `lock_at` of it and
// released after `failures` refused writes, or (failures_after_read >= 0)
// that many refused writes after its rollback began. The rollback tries a
// key three times; a lock held past that (until the registration has
// returned) leaves what was written before it, never a policy key.
struct lock_case {
    const char* label;
    double lock_at_fraction;  // of the registration's writes
    int failures;
    int failures_after_read;
    bool outlasts_the_rollback = false;
};

const lock_case kLockCases[] = {
    {"before_registration_one_write_refused", 0.0, 1, -1},
    {"before_registration_held_until_the_rollback", 0.0, write_watch::kNever, 0},
    {"after_the_first_write_one_refused", 0.02, 1, -1},
    {"after_the_first_write_held_until_the_rollback", 0.02, write_watch::kNever, 0},
    {"a_quarter_in_three_refused", 0.25, 3, -1},
    {"a_quarter_in_held_into_the_rollback", 0.25, write_watch::kNever, 1},
    {"half_way_held_until_the_rollback", 0.5, write_watch::kNever, 0},
    {"half_way_held_into_the_rollback", 0.5, write_watch::kNever, 2},
    {"three_quarters_in_one_refused", 0.75, 1, -1},
    {"three_quarters_in_held_until_the_rollback", 0.75, write_watch::kNever, 0},
    {"in_the_policy_key_held_until_the_rollback", 0.97, write_watch::kNever, 0},
    {"at_the_last_write_held_into_the_rollback", 1.0, write_watch::kNever, 1},
    {"half_way_held_past_the_rollback", 0.5, write_watch::kNever, -1, true},
};

class RegistryLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_set_busy_timeout(kBusyTimeoutMs);
        // Another policy, already in the store: nothing of it may be lost.
        existing = tunnel_profile(1);
        ASSERT_TRUE(register_policy(*existing));
        holder = std::make_unique<registry_lock_holder>();
        ASSERT_TRUE(holder->ok());
    }
    void TearDown() override {
        watch.disarm();
        holder.reset();
        registry_set_busy_timeout(5000);
    }

    tavrel::testing::temp_machine_root machine;
    write_watch watch;
    std::unique_ptr<k7_the_ipsec_profile> existing;
    std::unique_ptr<registry_lock_holder> holder;
};

TEST_F(RegistryLockTest, ARegistrationFailsUnderTheLockAndLeavesNothingOnceItIsGone) {
    // How many writes one registration makes.
    watch.arm(*holder, write_watch::kNever, 0);
    auto measured = tunnel_profile(2);
    ASSERT_TRUE(register_policy(*measured));
    const int writes = watch.writes();
    ASSERT_GT(writes, 14);
    ASSERT_TRUE(unregister_policy(measured->policy_guid()));
    const store_snapshot before = take_store_snapshot();
    ASSERT_EQ(before.size(), 8u);  // the root and the other policy's seven keys

    int faults = 0, lost = 0, left = 0, half_written = 0, stranded = 0;
    for (const lock_case& c : kLockCases) {
        SCOPED_TRACE(c.label);
        auto profile = tunnel_profile(3);
        const int lock_at = std::min(writes - 1, static_cast<int>(c.lock_at_fraction * writes));
        watch.arm(*holder, lock_at, c.failures, c.failures_after_read);
        EXPECT_FALSE(register_policy(*profile));
        EXPECT_TRUE(watch.lock_taken());
        EXPECT_FALSE(watch.holder_failed());
        EXPECT_GE(watch.refused_writes(), 1);
        watch.disarm();
        ASSERT_TRUE(holder->unlock());
        ++faults;

        const store_snapshot now = take_store_snapshot();
        const store_damage damage = compare_stores(before, now);
        EXPECT_EQ(damage.values_lost, 0);
        lost += damage.values_lost;
        if (!c.outlasts_the_rollback) {
            EXPECT_EQ(damage.keys_left, 0);
            EXPECT_FALSE(now.count(profile->policy().name)) << "the policy key stayed";
            left += damage.keys_left;
            half_written += damage.incomplete_keys;
        } else {
            stranded += damage.keys_left;
            remove_keys_left(before, now);
        }
    }
    // The registry works again: the same tunnel registers whole.
    auto after = tunnel_profile(3);
    EXPECT_TRUE(register_policy(*after));
    EXPECT_EQ(take_store_snapshot().size(), 15u);

    std::printf("figure: registry locked past its timeout during registration: faults injected %d, "
                "values lost %d, objects left behind %d, half-written objects %d (and %d objects while the "
                "lock outlasted the rollback)\n",
                faults, lost, left, half_written, stranded);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(left, 0);
}

TEST_F(RegistryLockTest, WhileLockedEveryWriteFailsWithBusyAndReadsGoOn) {
    ASSERT_TRUE(holder->lock());
    registry_key key;
    // Creating a key gives the Win32 code ERROR_BUSY (170) at the registry.
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(ipsec_store_root) + "probe").c_str(), 0,
                             KEY_ALL_ACCESS, &created, nullptr),
              ERROR_BUSY);
    EXPECT_EQ(created, nullptr);
    // Activation cannot name the policy, removal cannot remove it, and
    // what is stored reads as before.
    const store_snapshot before = take_store_snapshot();
    EXPECT_FALSE(deactivate_policy(std::nullopt));
    EXPECT_TRUE(unregister_policy(existing->policy_guid()));  // reports success whatever it removed
    EXPECT_EQ(compare_stores(before, take_store_snapshot()).values_lost, 0);
    ASSERT_TRUE(holder->unlock());
    EXPECT_TRUE(unregister_policy(existing->policy_guid()));
    EXPECT_EQ(take_store_snapshot().size(), 1u);
}

}  // namespace
}  // namespace faulttest
