// The start-up check of what a tunnel needs on a Linux host, against the real
// things: the machine registry of the test's own, an ICMP socket opened by
// an unprivileged user, the agent's executable, and a charon on its vici
// socket (or none).
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "agent/backend_selection.h"
#include "charon_testbed.h"
#include "connection/linux_prerequisites.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "support/temp_machine_root.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::connection;

// Where the tests write the agent's backend and vici socket values.
const std::string kParameters = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters";

// Opens the key, creating it if it is missing, and writes the string value. The result is false if
// either step fails, and everything lands in the test's temporary machine root.
bool SetText(const std::string& path, const char* name, const std::string& text) {
    tavrel::ipsec2k::registry_key key;
    return key.open(tavrel::platform::HKEY_LOCAL_MACHINE, path,
                    tavrel::ipsec2k::open_existing | tavrel::ipsec2k::create_new, tavrel::platform::KEY_ALL_ACCESS) &&
           key.set_string(name, text);
}

// An identity translation, so that the tests can search messages for their untranslated text.
std::string English(const char* text) { return text; }

// A plain substring test.
bool Names(const std::string& message, const std::string& what) { return message.find(what) != std::string::npos; }

class LinuxPrerequisitesTest : public ::testing::Test {
protected:
    // The machine root is created first so that every SetText in a test goes into it. HOME is
    // saved and redirected into a fresh temporary folder.
    void SetUp() override {
        root = std::make_unique<tavrel::testing::temp_machine_root>();
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-prereq.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        if (const char* home = std::getenv("HOME")) oldHome = home;
        fs::create_directory(folder + "/home");
        setenv("HOME", (folder + "/home").c_str(), 1);
    }
    // The order matters: the testbed goes first while its folder still exists, then HOME is
    // restored if there was one, then the folder is removed, and the machine root goes last.
    void TearDown() override {
        testbed.reset();
        if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
        root.reset();
    }

    std::vector<LinuxPrerequisiteProblem> Check() { return CheckLinuxPrerequisites(HostProbes()); }

    std::unique_ptr<tavrel::testing::temp_machine_root> root;
    std::unique_ptr<swan_test::tunnel_testbed> testbed;
    std::string folder;
    std::string oldHome;
};

TEST_F(LinuxPrerequisitesTest, ThisHostIsLinuxUnlessAWindowsIdentityIsEmulated) {
    EXPECT_TRUE(HostIsLinux());
    // Writing Windows version "5.1" into the machine registry is enough to make HostIsLinux report
    // false.
    ASSERT_TRUE(SetText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "5.1"));
    EXPECT_FALSE(HostIsLinux());
}

// Set to strongswan with no charon on the socket: the packages are named,
// and nothing else is reported.
TEST_F(LinuxPrerequisitesTest, NoCharonAnsweringNamesThePackages) {
    if (geteuid() != 0) GTEST_SKIP() << "the ICMP socket needs root here";
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::backend_value, "strongswan"));
    // The socket path is inside the test folder, where nothing listens.
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::vici_socket_value, folder + "/no-charon.vici"));
    const auto problems = Check();
    // Exactly one problem, CharonSilent, and its message names both packages and the socket that
    // was tried.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].problem, LinuxProblem::CharonSilent);
    const std::string message = LinuxPrerequisitesMessage(problems, English);
    EXPECT_TRUE(Names(message, "charon-systemd")) << message;
    EXPECT_TRUE(Names(message, "strongswan-swanctl")) << message;
    EXPECT_TRUE(Names(message, folder + "/no-charon.vici")) << message;
}

// Without a backend set the agent falls back to recording when no charon
// answers, and set to record it never asks: neither is a missing piece.
TEST_F(LinuxPrerequisitesTest, NoCharonIsNoProblemWhenTheAgentDoesNotUseIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the ICMP socket needs root here";
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::vici_socket_value, folder + "/no-charon.vici"));
    // The empty entry writes nothing, so the first pass checks an unset backend. It has to come
    // before "record" because the loop never removes a written value.
    for (const char* backend : {"", "record"}) {
        if (*backend) {
            ASSERT_TRUE(SetText(kParameters, tavrel::agent::backend_value, backend));
        }
        EXPECT_TRUE(Check().empty()) << "backend \"" << backend << "\"";
    }
}

TEST_F(LinuxPrerequisitesTest, AMissingAgentExecutableIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "the ICMP socket needs root here";
    // The record backend keeps a charon problem out of the result, so the only problem left is the
    // missing executable.
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::backend_value, "record"));
    const std::string image = folder + "/gone/tavrel-policy-agent";
    // ImagePath points into a folder that is never created.
    ASSERT_TRUE(SetText("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent", "ImagePath", image));
    const auto problems = Check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].problem, LinuxProblem::AgentCannotStart);
    EXPECT_TRUE(Names(LinuxPrerequisitesMessage(problems, English), image));
}

// An unprivileged user (nobody, in a child process) cannot open the echo
// socket here (ping sockets are not allowed to any group); the message
// names the capability.
TEST_F(LinuxPrerequisitesTest, NoIcmpSocketNamesTheCapability) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The identity change happens only in a forked child, so the test process stays root. Groups
    // and the gid are dropped before setuid, and the exit code 2 means the switch failed, 0 means
    // the socket opened and 1 means it did not.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(HostProbes().icmpSocketOpens() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
    const bool opened = WEXITSTATUS(status) == 0;
    // The test has nothing to show on a host where any user may open ping sockets.
    if (opened) GTEST_SKIP() << "this host lets every user open ping sockets";

    LinuxPrerequisiteProbes probes = HostProbes();
    // The probe is replaced with the child's answer, so the root parent reports what the user
    // nobody saw.
    probes.icmpSocketOpens = [opened] { return opened; };
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::backend_value, "record"));
    const auto problems = CheckLinuxPrerequisites(probes);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].problem, LinuxProblem::NoIcmpSocket);
    const std::string message = LinuxPrerequisitesMessage(problems, English);
    // The message suggests setcap on an absolute path.
    EXPECT_TRUE(Names(message, "setcap cap_net_raw=ep /")) << message;
}

// Everything there: a charon answering that carries 3DES, SHA1 and group 2.
TEST_F(LinuxPrerequisitesTest, NothingToSayWhenAllIsThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the charon's namespace";
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << ")";
    testbed = std::make_unique<swan_test::tunnel_testbed>(folder);
    ASSERT_TRUE(testbed->ok()) << testbed->error();
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::backend_value, "strongswan"));
    // Points the agent at a real charon in the client namespace, so each check runs against an
    // answering daemon.
    ASSERT_TRUE(SetText(kParameters, tavrel::agent::vici_socket_value, testbed->client_charon().socket()));
    const auto problems = Check();
    // Each problem found is reported by its detail before the message is checked to be empty.
    for (const auto& problem : problems) ADD_FAILURE() << problem.detail;
    EXPECT_EQ(LinuxPrerequisitesMessage(problems, English), "");
}

TEST(LinuxPrerequisitesMessageTest, OneMessageListsEveryProblemThroughTheTranslation) {
    const std::vector<LinuxPrerequisiteProblem> problems = {
        {LinuxProblem::NoIcmpSocket, "/opt/tool"},
        {LinuxProblem::ProposalNotInstallable, "no 3DES_CBC"},
    };
    const std::string message =
        LinuxPrerequisitesMessage(problems, [](const char* text) { return std::string("<") + text + ">"; });
    // The message starts with the translated intro.
    EXPECT_EQ(message.rfind(std::string("<") + kLinuxPrerequisitesIntro + ">", 0), 0u) << message;
    // The setcap line ends with a newline inside the translated piece.
    EXPECT_TRUE(Names(message, "cap_net_raw=ep /opt/tool\n>")) << message;
    // The proposal detail is placed after the MODP-1024 group name.
    EXPECT_TRUE(Names(message, "MODP-1024: no 3DES_CBC. ")) << message;
    EXPECT_TRUE(Names(message, "load_legacy")) << message;
    // With no problems, the message is empty.
    EXPECT_EQ(LinuxPrerequisitesMessage({}, English), "");
}

}  // namespace
