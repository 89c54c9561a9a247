// The namespace helpers the echo tests stand on: they must never leave a
// namespace behind, however the test program ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/network_namespaces.h"

namespace {

using tavrel::testing::network_namespace;

bool namespaceExists(const std::string& name) {
    struct stat st {};
    return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// Runs a child that makes a namespace, reports its name through a pipe and
// then ends by `signalNumber`. Returns the name.
std::string nameLeftByChildKilledWith(int signalNumber) {
    int link[2];
    if (pipe(link) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        close(link[0]);
        network_namespace made("X");
        std::string name = made.ok() ? made.name() : "";
        name += "\n";
        if (write(link[1], name.data(), name.size()) < 0) _exit(3);
        close(link[1]);
        if (signalNumber == SIGKILL) pause();  // the parent kills it
        raise(signalNumber);
        _exit(2);
    }
    close(link[1]);
    std::string name;
    char c;
    while (read(link[0], &c, 1) == 1 && c != '\n') name += c;
    close(link[0]);
    if (signalNumber == SIGKILL) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return name;
}

TEST(NetworkNamespaces, RemovedWhenTheObjectGoes) {
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root";
    std::string name;
    {
        network_namespace made("O");
        ASSERT_TRUE(made.ok());
        name = made.name();
        EXPECT_TRUE(namespaceExists(name));
        bool ran = false;
        EXPECT_TRUE(made.run([&] { ran = true; }));
        EXPECT_TRUE(ran);
    }
    EXPECT_FALSE(namespaceExists(name));
}

TEST(NetworkNamespaces, RemovedWhenTheProgramDiesOfASignal) {
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root";
    network_namespace mine("M");  // the parent's own must survive its child's end
    ASSERT_TRUE(mine.ok());
    for (int signalNumber : {SIGABRT, SIGSEGV, SIGTERM}) {
        std::string name = nameLeftByChildKilledWith(signalNumber);
        ASSERT_FALSE(name.empty()) << "signal " << signalNumber;
        EXPECT_FALSE(namespaceExists(name)) << "signal " << signalNumber;
    }
    EXPECT_TRUE(namespaceExists(mine.name()));
}

TEST(NetworkNamespaces, LeftoversOfAKilledRunAreSweptAway) {
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root";
    std::string name = nameLeftByChildKilledWith(SIGKILL);
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(namespaceExists(name)) << "SIGKILL leaves it";
    tavrel::testing::remove_stale_namespaces();
    EXPECT_FALSE(namespaceExists(name));
}

}  // namespace
