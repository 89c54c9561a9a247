// Network namespaces for tests that need real paths: made for one test,
// deleted with their objects, and also when the test program is killed by a
// signal or crashes (a handler removes whatever is still registered). Names
// carry the process id, so namespaces a SIGKILLed run left behind are swept
// away by the next run. Everything here needs root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::testing {

bool running_as_root();

// Deletes the namespaces of earlier test programs that died without cleaning
// up (SIGKILL). Runs by itself before a program makes its first namespace.
void remove_stale_namespaces();

// Runs argv (no shell), waits for it and returns its exit status, or -1 when
// it could not run or died of a signal. Standard output and error go to
// *output when given, else nowhere.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// One network namespace with only its loopback interface, brought up.
class network_namespace {
public:
    // role ends the generated name ("tvt-<pid>-<n>-<role>").
    explicit network_namespace(const std::string& role);
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Moves the calling thread into the namespace (sockets it opens from
    // then on live there). Use it on a thread of your own, never the main one.
    bool enter_on_this_thread() const;
    // Runs fn on a new thread that has entered the namespace, and waits for
    // it. False when the thread could not enter.
    bool run(const std::function<void()>& fn) const;
    // Runs a command inside the namespace and returns its exit status.
    int exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // sysctl -w key=value inside the namespace (the net.* keys are per namespace).
    bool set_sysctl(const std::string& key, const std::string& value) const;

private:
    std::string name_;
    bool ok_ = false;
};

// A command running inside a namespace until the object goes (SIGKILL, then
// reaped). Also killed by the crash handler.
class background_process {
public:
    background_process(const network_namespace& where, const std::vector<std::string>& argv);
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether it is still running (not yet exited).
    bool running() const;
    void stop();

private:
    pid_t pid_ = -1;
};

// Host A and host B with router R between them:
//   A a0 10.200.1.2/24  --  r0 10.200.1.1/24 R r1 10.200.2.1/24  --  b0 10.200.2.2/24 B
// The R-B link has MTU 1400, so from A a don't-fragment echo to B carries at
// most 1372 bytes; 1373 draws "fragmentation needed" from R, and 1473 does
// not leave A (MTU 1500). A and B route everything through R; R forwards and
// has no default route, so anything outside 10.200.1/24 and 10.200.2/24 is
// unreachable from R at once (a DNS lookup run in R fails without waiting).
class routed_path {
public:
    static constexpr const char* kHostA = "10.200.1.2";
    static constexpr const char* kRouterNearA = "10.200.1.1";
    static constexpr const char* kRouterNearB = "10.200.2.1";
    static constexpr const char* kHostB = "10.200.2.2";
    static constexpr int kRouterToBMtu = 1400;

    routed_path();
    ~routed_path();
    routed_path(const routed_path&) = delete;
    routed_path& operator=(const routed_path&) = delete;

    // False when any part could not be made; error() says which.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    network_namespace& a() { return *a_; }
    network_namespace& r() { return *r_; }
    network_namespace& b() { return *b_; }

private:
    std::unique_ptr<network_namespace> a_, r_, b_;
    std::string error_;
};

}  // namespace tavrel::testing
