// Connect from the main window while another process holds the machine
// registry locked past the busy timeout: the registration fails and the
// window says so, and once the lock is gone and Connect is released nothing
// of the policy is left in the store, nothing else there is lost, and the
// next Connect works.
#include <cstdio>
#include <memory>

#include <wx/tglbtn.h>

#include "app/main_dialog.h"
#include "fault_injection.h"
#include "fault_store_snapshot.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/registry.h"
#include "window_test_support.h"

namespace conntest {
namespace {

using faulttest::write_watch;

constexpr int kBusyTimeoutMs = 30;

struct ConnectLockCase {
    const char* label;
    int lockAt;  // write of the registration before which the lock is taken
    int failures;
    int failuresAfterRead;
    bool activationFails;  // the lock still held when Connect activates
};

const ConnectLockCase kConnectLockCases[] = {
    {"locked before Connect and held past it", 0, write_watch::kNever, -1, true},
    {"locked half way, one write refused", 30, 1, -1, false},
    {"locked half way, released as the rollback begins", 30, write_watch::kNever, 0, false},
    {"locked in the last object, released during the rollback", 60, write_watch::kNever, 1, false},
};

class ConnectUnderLockTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        watch = std::make_unique<write_watch>();
        holder = std::make_unique<faulttest::registry_lock_holder>();
        ASSERT_TRUE(holder->ok());
    }
    void TearDown() override {
        watch.reset();
        holder.reset();
        tavrel::platform::registry_set_busy_timeout(5000);
        WindowTest::TearDown();
    }

    std::unique_ptr<write_watch> watch;
    std::unique_ptr<faulttest::registry_lock_holder> holder;
};

TEST_F(ConnectUnderLockTest, RegistrationFailsIsLoggedAndNothingOfThePolicyStays) {
    ASSERT_TRUE(Start());
    FillValidTunnel(window);
    // A clean Connect first, so that the agent runs and the store root exists.
    SetConnect(window, true);
    ASSERT_TRUE(window->policyActive);
    SetConnect(window, false);
    ASSERT_TRUE(StoreKeys().empty());
    TakeBoxes();
    tavrel::platform::registry_set_busy_timeout(kBusyTimeoutMs);
    const faulttest::store_snapshot before = faulttest::take_store_snapshot();

    int faults = 0, lost = 0, left = 0;
    for (const ConnectLockCase& c : kConnectLockCases) {
        SCOPED_TRACE(c.label);
        watch->arm(*holder, c.lockAt, c.failures, c.failuresAfterRead);
        SetConnect(window, true);
        EXPECT_TRUE(watch->lock_taken());
        EXPECT_FALSE(watch->holder_failed());
        watch->disarm();
        ASSERT_TRUE(holder->unlock());
        ++faults;

        const wxString id = window->registeredPolicyId;
        EXPECT_FALSE(window->policyRegistered);
        EXPECT_EQ(CountLogEntries(window, "Error on register policy " + id + "\n"), 1);
        EXPECT_EQ(CountLogEntries(window, "Error on activating policy " + id + "\n"), c.activationFails ? 1 : 0);
        // Nothing of the failed policy is left in the store, even before Disconnect.
        EXPECT_FALSE(RegistryKeyExists(tavrel::ipsec2k::policy_store_path(std::string(id.utf8_str()))));
        const faulttest::store_damage atOnce = faulttest::compare_stores(before, faulttest::take_store_snapshot());
        EXPECT_EQ(atOnce.keys_left, 0);
        // The toggle stays pressed (the monitor runs) until the user releases it.
        EXPECT_TRUE(window->connectToggle->GetValue());
        SetConnect(window, false);
        EXPECT_EQ(window->monitorThread, nullptr);
        EXPECT_FALSE(window->policyActive);
        EXPECT_FALSE(ActivePolicy().has_value());

        const faulttest::store_damage damage = faulttest::compare_stores(before, faulttest::take_store_snapshot());
        EXPECT_EQ(damage.values_lost, 0);
        EXPECT_EQ(damage.keys_left, 0);
        lost += damage.values_lost;
        left += damage.keys_left;
    }
    EXPECT_TRUE(TakeBoxes().empty());

    // The registry is free again: Connect works.
    SetConnect(window, true);
    EXPECT_TRUE(window->policyRegistered);
    EXPECT_TRUE(window->policyActive);
    EXPECT_EQ(StoreKeys().size(), 7u);
    SetConnect(window, false);
    EXPECT_TRUE(StoreKeys().empty());

    std::printf("figure: registry locked past its timeout during Connect: faults injected %d, values lost %d, "
                "objects left behind %d\n",
                faults, lost, left);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace conntest
