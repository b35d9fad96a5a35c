#include "platform/base/descriptor_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

// In a child, so that the test process keeps its own limits: the child
// starts with the given soft and hard limits and reports the budget it got
// and the soft limit it ends with, as "budget soft" on a pipe.
std::pair<long, long> budgetWith(rlim_t soft, rlim_t hard)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        rlimit start{soft, hard};
        long out[2] = {-2, -2};
        if (::setrlimit(RLIMIT_NOFILE, &start) == 0) {
            out[0] = static_cast<long>(platform::base::raiseDescriptorLimit());
            out[1] = static_cast<long>(platform::base::descriptorLimit());
        }
        (void)!::write(fds[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    long in[2] = {-1, -1};
    (void)!::read(fds[0], in, sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {in[0], in[1]};
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOneAndGivesTheBudget)
{
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max <= 1024) {
        GTEST_SKIP() << "the hard limit here is " << now.rlim_max << ", no room above 1,024";
    }
    const rlim_t hard = now.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(now.rlim_max, 4096);
    struct Case {
        rlim_t soft, hard;
        long budget;
    } cases[] = {
        {1024, hard, static_cast<long>(hard)},  // the common start: raised
        {1024, 1024, 1024},                     // no room: stays
        {256, 256, 256},
    };
    for (const Case& c : cases) {
        const auto [budget, soft] = budgetWith(c.soft, c.hard);
        EXPECT_EQ(budget, c.budget) << c.soft << "/" << c.hard;
        EXPECT_EQ(soft, c.budget) << c.soft << "/" << c.hard;
    }
}

}  // namespace
