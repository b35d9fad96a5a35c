// The children a test starts end with the test: killed with their own
// children when their owner goes, and with the test process when it dies
// without running any destructor.

#include "tests/support/child_process.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

// Orphans of the processes this test starts come back to it, so that their
// end can be waited for (and they can be cleaned up when they do not end).
class ChildProcessLife : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // True once `pid` (a child of this process by now) has ended; kills it
    // otherwise, so that a failure leaves nothing behind either.
    static bool ends(pid_t pid)
    {
        const bool ended = test::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return ended;
    }
};

TEST_F(ChildProcessLife, KillEndsWhatTheChildStartedToo)
{
    auto shell = test::ChildProcess::spawn({"sh", "-c", "sleep 600 & echo $!; wait"},
                                           {.out = test::Redirect::pipe()});
    ASSERT_TRUE(shell.started());
    const auto line = shell.readLine(30s);
    ASSERT_TRUE(line.has_value());
    const pid_t grandchild = std::stoi(*line);
    shell.kill();
    EXPECT_TRUE(ends(grandchild));
}

TEST_F(ChildProcessLife, ATestProcessThatAbortsLeavesNoChildRunning)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t testProcess = ::fork();
    ASSERT_GE(testProcess, 0);
    if (testProcess == 0) {
        // The test process that fails hard: its child stays in scope.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        auto child = test::ChildProcess::spawn({"sleep", "600"});
        const pid_t pid = child.pid();
        if (::write(report[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
            ::_exit(1);
        }
        std::abort();
    }
    ::close(report[1]);
    pid_t child = -1;
    const ssize_t n = ::read(report[0], &child, sizeof child);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(testProcess, &status, 0), testProcess);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends(child));
}

}  // namespace
