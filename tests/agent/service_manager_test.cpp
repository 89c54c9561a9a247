// The service manager against real daemons: the policy agent and a small test
// service, started in a machine root of the test's own.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "platform/service_host.h"
#include "service_fixture.h"

namespace agent_test {
namespace {

// Every right, for tests where rights must not be what limits a call.
constexpr uint32_t kAllAccess = SERVICE_ALL_ACCESS;
constexpr uint32_t kActivateAccess = 0x114;    // query, start, user controls
constexpr uint32_t kDeactivateAccess = 0x124;  // query, stop, user controls
// Custom control code; the agent refuses it before it starts and accepts it once running.
constexpr uint32_t kReload = 129;
// The uid the root-only test switches to in order to act as another user.
constexpr uid_t kNobody = 65534;

// Runs body in a child process and returns what it returned (-1 if the
// child died first).
template <typename Body>
long in_child(Body body) {
    // The pipe carries the child's long back to the parent.
    int result[2];
    if (pipe(result) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        long value = body();
        (void)!write(result[1], &value, sizeof value);
        // _exit keeps the child from running exit handlers or destructors that belong to the
        // parent's test.
        _exit(0);
    }
    // With the write end closed here, a child that dies without writing makes read see end of
    // file, which gives -1.
    close(result[1]);
    long value = -1;
    if (child < 0 || read(result[0], &value, sizeof value) != sizeof value) value = -1;
    close(result[0]);
    // The child is reaped so it does not linger as a zombie.
    if (child > 0) waitpid(child, nullptr, 0);
    return value;
}

class ServiceManagerTest : public service_fixture {
protected:
    // The policy agent started and running; its handle has every right.
    sc_handle start_agent() {
        sc_handle agent = open_service("PolicyAgent", kAllAccess);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; failures are recorded and the handle is returned anyway.
        EXPECT_NE(agent.get(), nullptr);
        EXPECT_EQ(StartService(agent.get()), ERROR_SUCCESS);
        EXPECT_TRUE(wait_for_state(agent, SERVICE_RUNNING));
        return agent;
    }

    void define_service(const std::string& name, const std::optional<std::string>& image) {
        // An ASSERT failure here returns only from this helper, not from the calling test.
        ASSERT_TRUE(set_dword(services_key + name, "Type", 0x10));
        // nullopt leaves ImagePath unset, which is the "no ImagePath" start case.
        if (image) {
            ASSERT_TRUE(set_string(services_key + name, "ImagePath", *image));
        }
    }
};

TEST_F(ServiceManagerTest, PolicyAgentIsDefinedOnFirstOpenBesideTheProgram) {
    // Before any open, no definition exists.
    EXPECT_EQ(get_string(services_key + "PolicyAgent", "ImagePath"), "<absent>");
    win32_error rc = ERROR_GEN_FAILURE;
    // The first open creates the definition, which points at the agent executable beside the test
    // program.
    sc_handle agent = open_service("PolicyAgent", SERVICE_QUERY_STATUS, &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(get_string(services_key + "PolicyAgent", "ImagePath"), bin_folder() + "/tavrel-policy-agent");
    // Defined but never started reads as stopped.
    EXPECT_EQ(state_of(agent), SERVICE_STOPPED);

    // A second open (names are case-insensitive) finds the same definition.
    sc_handle again = open_service("policyagent", SERVICE_QUERY_STATUS, &rc);
    EXPECT_EQ(rc, ERROR_SUCCESS);

    // A definition made before (a test's image, say) is kept.
    define_service("PolicyAgent", "/usr/bin/true");
    sc_handle kept = open_service("PolicyAgent", SERVICE_QUERY_STATUS, &rc);
    EXPECT_EQ(get_string(services_key + "PolicyAgent", "ImagePath"), "/usr/bin/true");
}

TEST_F(ServiceManagerTest, OpenRefusesMissingServicesBadNamesAndBadHandles) {
    win32_error rc = ERROR_SUCCESS;
    // Unknown names give does-not-exist. Empty names, separators of either kind, parent references
    // and leading dots are refused as invalid names.
    open_service("NoSuchService", kAllAccess, &rc);
    EXPECT_EQ(rc, ERROR_SERVICE_DOES_NOT_EXIST);
    for (const char* name : {"", "../services", "a/b", "a\\b", ".hidden"}) {
        open_service(name, kAllAccess, &rc);
        EXPECT_EQ(rc, service_runtime::ERROR_INVALID_NAME) << name;
    }
    SC_HANDLE service = nullptr;
    EXPECT_EQ(OpenService(nullptr, "PolicyAgent", kAllAccess, &service), ERROR_INVALID_HANDLE);
    SERVICE_STATUS status;
    int not_a_handle = 0;
    // The address of an int was never handed out by the service manager, so it is refused.
    EXPECT_EQ(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(&not_a_handle), &status), ERROR_INVALID_HANDLE);
    sc_handle agent = open_service("PolicyAgent", kAllAccess);
    // The handle is taken out of the wrapper so the wrapper's destructor does not close it again;
    // the test closes it twice itself and expects the second close to be refused.
    SC_HANDLE raw = agent.handle;
    agent.handle = nullptr;
    EXPECT_EQ(CloseServiceHandle(raw), ERROR_SUCCESS);
    EXPECT_EQ(CloseServiceHandle(raw), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryServiceStatus(raw, &status), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, StartGoesThroughStartPendingToRunning) {
    // The agent holds start pending this long, so the pending state is seen for sure.
    ASSERT_TRUE(set_dword(services_key + "PolicyAgent\\Parameters", "StartDelayMs", 1500));
    sc_handle agent = open_service("PolicyAgent", kActivateAccess);
    ASSERT_NE(agent.get(), nullptr);
    EXPECT_EQ(state_of(agent), SERVICE_STOPPED);
    EXPECT_EQ(control(agent, kReload), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_EQ(StartService(agent.get()), ERROR_SUCCESS);
    // Checked right after StartService returns, well inside the 1500 ms delay.
    EXPECT_EQ(state_of(agent), SERVICE_START_PENDING);
    EXPECT_EQ(StartService(agent.get()), ERROR_SERVICE_ALREADY_RUNNING);
    // A service that is still pending accepts no controls, so reload is refused rather than
    // queued.
    EXPECT_EQ(control(agent, kReload), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

    ASSERT_TRUE(wait_for_state(agent, SERVICE_RUNNING));
    SERVICE_STATUS status;
    ASSERT_EQ(QueryServiceStatus(agent.get(), &status), ERROR_SUCCESS);
    // Only stop is advertised, yet the custom reload code below is still accepted.
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(ControlService(agent.get(), kReload, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(StartService(agent.get()), ERROR_SERVICE_ALREADY_RUNNING);

    // The daemon is detached: its own session, not our child, our machine root.
    auto record = record_of("PolicyAgent");
    ASSERT_TRUE(record);
    // A different session id shows a new session; WNOHANG waitpid returns -1 because the daemon is
    // not our child; it is the only process under the machine root.
    EXPECT_NE(getsid(record->process.pid), getsid(0));
    EXPECT_EQ(waitpid(record->process.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(processes_of_root(root()), std::vector<pid_t>{record->process.pid});
}

TEST_F(ServiceManagerTest, AnotherProcessSeesTheState) {
    sc_handle agent = start_agent();
    // The child opens its own manager and service handles, so what it reads must come from state
    // that is shared between processes. 100 marks a failed call.
    long seen = in_child([]() -> long {
        SC_HANDLE manager = nullptr, service = nullptr;
        SERVICE_STATUS status;
        if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) != ERROR_SUCCESS ||
            OpenService(manager, "PolicyAgent", SERVICE_QUERY_STATUS, &service) != ERROR_SUCCESS ||
            QueryServiceStatus(service, &status) != ERROR_SUCCESS) {
            return 100;
        }
        return static_cast<long>(status.dwCurrentState);
    });
    EXPECT_EQ(seen, static_cast<long>(SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, KilledDaemonReadsStoppedAndStartsAgain) {
    sc_handle agent = start_agent();
    auto record = record_of("PolicyAgent");
    ASSERT_TRUE(record);
    // The daemon is killed directly, without going through the service manager.
    ASSERT_EQ(kill(record->process.pid, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(record->process.pid));

    SERVICE_STATUS status;
    ASSERT_EQ(QueryServiceStatus(agent.get(), &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // An abnormal end reads as stopped, with ERROR_PROCESS_ABORTED as the exit code.
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<uint32_t>(service_runtime::ERROR_PROCESS_ABORTED));
    EXPECT_EQ(control(agent, kReload), ERROR_SERVICE_NOT_ACTIVE);

    // The socket the dead daemon left behind is taken over by the next one.
    ASSERT_EQ(StartService(agent.get()), ERROR_SUCCESS);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_RUNNING));
    EXPECT_NE(record_of("PolicyAgent")->process.pid, record->process.pid);
    // A successful reload shows that the new daemon answers controls.
    EXPECT_EQ(control(agent, kReload), ERROR_SUCCESS);
}

TEST_F(ServiceManagerTest, StopTakesTheServiceDown) {
    sc_handle agent = start_agent();
    // A second handle with only deactivate rights is enough to stop the service.
    sc_handle stopper = open_service("PolicyAgent", kDeactivateAccess);
    SERVICE_STATUS status;
    ASSERT_EQ(ControlService(stopper.get(), SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
    // ControlService returns once the stop begins, reporting stop pending, so the test then polls
    // for stopped.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_STOPPED));
    ASSERT_EQ(QueryServiceStatus(agent.get(), &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    // A clean stop leaves no socket behind.
    EXPECT_FALSE(fs::exists(root() + "/services/policyagent.sock"));
    EXPECT_EQ(control(stopper, SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
    // Stopped means stopped for good: the process is gone.
    EXPECT_TRUE(processes_of_root(root()).empty());
}

enum class operation { query, start, reload, stop, interrogate, reserved_control };

struct access_case {
    uint32_t access;
    operation op;
    win32_error expected;
};

// Makes gtest print a case as the access mask in hex and the operation as its enum index.
void PrintTo(const access_case& c, std::ostream* out) {
    *out << "access 0x" << std::hex << c.access << std::dec << ", operation " << static_cast<int>(c.op);
}

class ServiceAccessTest : public ServiceManagerTest,
                          public ::testing::WithParamInterface<access_case> {};

// Rights are checked as Windows checks them; the agent runs in every case, so
// a refusal can only come from the rights.
TEST_P(ServiceAccessTest, RightsDecide) {
    const access_case& c = GetParam();
    // The agent is started through a handle with every right; only the second handle carries the
    // rights under test.
    sc_handle agent = start_agent();
    sc_handle limited = open_service("PolicyAgent", c.access);
    ASSERT_NE(limited.get(), nullptr);
    SERVICE_STATUS status;
    win32_error rc = ERROR_GEN_FAILURE;
    switch (c.op) {
    case operation::query: rc = QueryServiceStatus(limited.get(), &status); break;
    case operation::start: rc = StartService(limited.get()); break;
    case operation::reload: rc = ControlService(limited.get(), kReload, &status); break;
    case operation::stop: rc = ControlService(limited.get(), SERVICE_CONTROL_STOP, &status); break;
    case operation::interrogate: rc = ControlService(limited.get(), SERVICE_CONTROL_INTERROGATE, &status); break;
    case operation::reserved_control: rc = ControlService(limited.get(), 77, &status); break;
    }
    EXPECT_EQ(rc, c.expected);
    // The agent must still be running unless this case stopped it successfully.
    EXPECT_EQ(state_of(agent) == SERVICE_RUNNING, !(c.op == operation::stop && rc == ERROR_SUCCESS));
}

// Activate rights cannot stop and deactivate rights cannot start; query-only cannot reload,
// start-only cannot query, and the user-control right does not grant interrogate. Control 77 is
// refused as an invalid parameter even with every right.
INSTANTIATE_TEST_SUITE_P(
    Masks, ServiceAccessTest,
    ::testing::Values(access_case{kActivateAccess, operation::query, ERROR_SUCCESS},
                      access_case{kActivateAccess, operation::reload, ERROR_SUCCESS},
                      access_case{kActivateAccess, operation::start, ERROR_SERVICE_ALREADY_RUNNING},
                      access_case{kActivateAccess, operation::stop, ERROR_ACCESS_DENIED},
                      access_case{kDeactivateAccess, operation::stop, ERROR_SUCCESS},
                      access_case{kDeactivateAccess, operation::reload, ERROR_SUCCESS},
                      access_case{kDeactivateAccess, operation::start, ERROR_ACCESS_DENIED},
                      access_case{SERVICE_QUERY_STATUS, operation::reload, ERROR_ACCESS_DENIED},
                      access_case{SERVICE_START, operation::query, ERROR_ACCESS_DENIED},
                      access_case{SERVICE_USER_DEFINED_CONTROL, operation::interrogate, ERROR_ACCESS_DENIED},
                      access_case{SERVICE_INTERROGATE, operation::interrogate, ERROR_SUCCESS},
                      access_case{kAllAccess, operation::reserved_control, ERROR_INVALID_PARAMETER}));

struct start_failure_case {
    const char* label;
    win32_error expected;
};

void PrintTo(const start_failure_case& c, std::ostream* out) { *out << c.label; }

class StartFailureTest : public ServiceManagerTest,
                         public ::testing::WithParamInterface<start_failure_case> {
protected:
    // An ImagePath for each label, made in the machine root.
    std::optional<std::string> image_for(const std::string& label) {
        const std::string file = root() + "/image";
        if (label == "missing") return root() + "/no-such-program";
        // A bare name fails with file-not-found even though a file of that name sits in the test's
        // bin folder.
        if (label == "relative") return std::string("tavrel-policy-agent");
        if (label == "folder") return root();
        if (label == "no ImagePath") return std::nullopt;
        // The remaining labels get a text file: "not executable" gets 0600, with no execute bit,
        // and any other label gets 0700, executable but not a program.
        std::ofstream(file) << "this is not a program\n";
        chmod(file.c_str(), label == "not executable" ? 0600 : 0700);
        return file;
    }
};

TEST_P(StartFailureTest, FailsWithACodeAndStaysStopped) {
    define_service("Broken", image_for(GetParam().label));
    sc_handle broken = open_service("Broken", kAllAccess);
    ASSERT_NE(broken.get(), nullptr);
    EXPECT_EQ(StartService(broken.get()), GetParam().expected);
    EXPECT_EQ(state_of(broken), SERVICE_STOPPED);
    // A failed start leaves no process behind.
    EXPECT_TRUE(processes_of_root(root()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, StartFailureTest,
    ::testing::Values(start_failure_case{"missing", ERROR_FILE_NOT_FOUND},
                      start_failure_case{"relative", ERROR_FILE_NOT_FOUND},
                      start_failure_case{"no ImagePath", ERROR_FILE_NOT_FOUND},
                      start_failure_case{"folder", ERROR_ACCESS_DENIED},
                      start_failure_case{"not executable", ERROR_ACCESS_DENIED},
                      start_failure_case{"not a program", service_runtime::ERROR_BAD_EXE_FORMAT}),
    [](const auto& info) {
        std::string name = info.param.label;
        // gtest parameter names allow only letters, digits and underscores, so "no ImagePath"
        // becomes "no_ImagePath".
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(ServiceManagerTest, ConcurrentStartsLaunchOneDaemon) {
    // The first open creates the definition, so the children race only on starting.
    open_service("PolicyAgent", kAllAccess);  // defined before the race
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    constexpr int starters = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < starters; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            SC_HANDLE manager = nullptr, service = nullptr;
            if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) != ERROR_SUCCESS ||
                OpenService(manager, "PolicyAgent", SERVICE_START, &service) != ERROR_SUCCESS) {
                // 100 marks a setup failure, which counts as neither started nor refused.
                _exit(100);
            }
            char byte;
            (void)!read(go[0], &byte, 1);  // all start together once the pipe closes
            win32_error rc = StartService(service);
            // 0 means started, 1 means already running, and 2 means any other failure.
            _exit(rc == ERROR_SUCCESS ? 0 : rc == ERROR_SERVICE_ALREADY_RUNNING ? 1 : 2);
        }
        children.push_back(child);
    }
    close(go[0]);
    // Closing the parent's write end releases all four children at once.
    close(go[1]);
    int started = 0, refused = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        started += WEXITSTATUS(status) == 0;
        refused += WEXITSTATUS(status) == 1;
    }
    // Exactly one start wins, and the other three see already running.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, starters - 1);
    sc_handle agent = open_service("PolicyAgent", kAllAccess);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_RUNNING));
    EXPECT_EQ(processes_of_root(root()).size(), 1u);
}

TEST_F(ServiceManagerTest, UnansweredControlTimesOut) {
    define_service("SlowService", bin_folder() + "/tavrel-test-service");
    // The test service delays its handler 60 seconds, while a much shorter ServicesPipeTimeout is
    // set below, so control 130 times out first.
    ASSERT_TRUE(set_dword(services_key + "SlowService\\Parameters", "HandlerDelayMs", 60000));
    ASSERT_TRUE(set_dword("SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 300));
    sc_handle slow = open_service("SlowService", kAllAccess);
    ASSERT_EQ(StartService(slow.get()), ERROR_SUCCESS);
    ASSERT_TRUE(wait_for_state(slow, SERVICE_RUNNING));
    EXPECT_EQ(control(slow, 130), ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST_F(ServiceManagerTest, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    sc_handle agent = start_agent();

    // Wholly another user: cannot even reach the machine root.
    long outsider = in_child([&]() -> long {
        // The group is dropped first, because once the uid is nobody setresgid would no longer be
        // permitted.
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 100;
        // Uses the parent's handle, which the child inherits through fork.
        return control(agent, kReload);
    });
    EXPECT_EQ(outsider, ERROR_ACCESS_DENIED);

    // Another user who can still open the files (file-system uid 0): the
    // agent sees the caller's uid on the socket and refuses it.
    long insider = in_child([&]() -> long {
        // Only the effective uid becomes nobody; the real and saved uids stay root.
        if (setresuid(static_cast<uid_t>(-1), kNobody, static_cast<uid_t>(-1)) != 0) return 100;
        // setfsuid returns the previous fsuid, and -1 is never accepted, so the second call only
        // reports the current value; 0 confirms the switch.
        setfsuid(0);
        if (setfsuid(static_cast<uid_t>(-1)) != 0) return 101;
        return control(agent, kReload);
    });
    EXPECT_EQ(insider, ERROR_ACCESS_DENIED);
    // "(control 129)" in the log means the agent handled a reload, so it must be absent until the
    // accepted call below adds it.
    EXPECT_EQ(agent_log().find("(control 129)"), std::string::npos) << "a refused control reached the agent";
    EXPECT_EQ(control(agent, kReload), ERROR_SUCCESS);
    EXPECT_NE(agent_log().find("(control 129)"), std::string::npos);
}

TEST_F(ServiceManagerTest, ControlsAreNotSentToAnotherListener) {
    sc_handle agent = start_agent();
    // Someone else's socket where the agent's was.
    const std::string path = root() + "/services/policyagent.sock";
    // The agent's socket is removed and a new listener is bound at the same path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    int impostor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(impostor, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(impostor, 4), 0);

    EXPECT_EQ(control(agent, kReload), ERROR_ACCESS_DENIED);
    // The accept is non-blocking: if nothing connected, nothing is checked; if a connection did
    // arrive, it must carry no bytes, and recv returning 0 means the peer closed without sending.
    int connection = accept4(impostor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
        char byte;
        EXPECT_EQ(recv(connection, &byte, 1, 0), 0) << "the control reached the impostor";
        close(connection);
    }
    close(impostor);
}

}  // namespace
}  // namespace agent_test
