// A process killed with SIGKILL while it registers or removes a policy. The
// policy ID is known before the first key is written (the program remembers
// it first); removing that ID afterwards must leave nothing of the policy in
// the store, wherever the kill landed (the removal a start makes of what a
// killed run left): every key a registration has made is
// reached from the policy key, and a removal never drops a key before what
// it owns.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "crash_trial_support.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/misc.h"
#include "ipsec2k/registry.h"
#include "ipsec2k/ipsec_types.h"

namespace crashtest {
namespace {

// In the child: registers and removes policies without end, writing each
// policy ID to `out` before its first key.
[[noreturn]] void RegisterForever(int out) {
    for (;;) {
        auto profile = tavrel::ipsec2k::new_ipsec_profile();
        if (!profile) _exit(2);
        profile->set_main_mode(3, 2, 2, 3000);
        const tavrel::ipsec2k::ipv4_selector local{{192, 0, 2, 10}, {255, 255, 255, 255}, 0};
        const tavrel::ipsec2k::ipv4_selector remote{{10, 20, 0, 0}, {255, 255, 0, 0}, 0};
        profile->add_tunnel(local, remote, 0, {192, 0, 2, 10}, {198, 51, 100, 7}, 3, 2, false,
                            "registration-kill-key", nullptr);
        const std::string line = tavrel::ipsec2k::guid_to_text(profile->policy_guid()) + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        if (!tavrel::ipsec2k::register_policy(*profile)) _exit(4);
        if (!tavrel::ipsec2k::unregister_policy(profile->policy_guid())) _exit(5);
    }
}

// The last complete line of what the child wrote.
std::string LastId(int in) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!lines.eof()) last = line;  // a line cut short by the kill has no newline
    }
    return last;
}

class RegistrationKillTest : public CrashTest {
protected:
    RegistrationKillTest() { needsDisplay = false; }
};

TEST_F(RegistrationKillTest, RemovingThePolicyIdLeavesNothingWhereverTheKillLanded) {
    std::mt19937 random(20261215);
    std::ostringstream details;
    int leaks = 0;
    for (int trial = 1; trial <= 40; ++trial) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe_ends[0]);
            RegisterForever(pipe_ends[1]);
        }
        close(pipe_ends[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
        const std::string id = LastId(pipe_ends[0]);
        close(pipe_ends[0]);
        if (id.empty()) continue;  // killed before its first policy

        tavrel::ipsec2k::remove_leftover_policy(id);
        const std::vector<std::string> keys = store_keys();
        if (!keys.empty()) {
            ++leaks;
            details << "trial " << trial << ": " << keys.size() << " keys left of " << id << "\n";
            // The next trial starts from an empty store again.
            for (const std::string& key : keys)
                tavrel::ipsec2k::delete_key(tavrel::platform::HKEY_LOCAL_MACHINE,
                                            std::string(tavrel::ipsec2k::ipsec_store_root) + key);
        }
    }
    EXPECT_EQ(leaks, 0) << details.str();
}

}  // namespace
}  // namespace crashtest
