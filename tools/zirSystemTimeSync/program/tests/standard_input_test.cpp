// The program closes the PTP system timer on its way out, after a failed
// start as after a run; standard input must come out of that as it went
// in (the timer owns no descriptor of the process).

#include "tools/zirSystemTimeSync/libptp_systimer.h"

#include "platform/clock/clock.h"
#include "tools/zirSystemTimeSync/systimer_env.h"
#include "tools/zirSystemTimeSync/testing/sim_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

using ptp_systimer::testing::kSecondNs;
using ptp_systimer::testing::ReferenceCard;
using ptp_systimer::testing::SimLoop;

constexpr std::int64_t kStart = std::int64_t{1700000000} * kSecondNs;

// Standard input replaced by a pipe for the test's life, then restored.
class PipeAsStandardInput {
public:
    PipeAsStandardInput()
    {
        saved_ = ::dup(0);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        writeEnd_ = fds[1];
        struct stat st {};
        ::fstat(0, &st);
        inode_ = st.st_ino;
    }
    ~PipeAsStandardInput()
    {
        ::close(writeEnd_);
        ::dup2(saved_, 0);
        ::close(saved_);
    }

    // Standard input is still this pipe, and reads what is written to it.
    bool intact() const
    {
        struct stat st {};
        if (::fstat(0, &st) != 0 || st.st_ino != inode_) {
            return false;
        }
        char out = 'x';
        char in = 0;
        return ::write(writeEnd_, &out, 1) == 1 && ::read(0, &in, 1) == 1 && in == 'x';
    }

private:
    int saved_ = -1;
    int writeEnd_ = -1;
    ino_t inode_ = 0;
};

TEST(TimesyncStandardInput, ClosingTheTimerLeavesStandardInputOpen)
{
    PipeAsStandardInput stdinPipe;
    SimLoop loop(kStart);
    platform::clock::SimulatedClock clock({loop.timeBase(), 3000000, 50 * 65536});
    ReferenceCard card({loop.timeBase(), &clock, 0, 37, true});
    ASSERT_TRUE(ptp_systimer::setEnvironment({&card, &clock, &loop}));

    // A start that fails, then the close of the program's failure path.
    ASSERT_EQ(libptp_systimer_open(), 0u);
    card.failStatusWith(0xC1000A00u);
    EXPECT_EQ(libptp_systimer_start(), 0xC1000A00u);
    EXPECT_EQ(libptp_systimer_close(), 0u);
    EXPECT_TRUE(stdinPipe.intact());

    // A start that runs (until the loop is stopped), then the close.
    card.failStatusWith(0);
    ASSERT_EQ(libptp_systimer_open(), 0u);
    loop.stopAt(loop.now() + 10 * kSecondNs);
    EXPECT_EQ(libptp_systimer_start(), 0u);
    EXPECT_EQ(libptp_systimer_close(), 0u);
    EXPECT_TRUE(stdinPipe.intact());
    EXPECT_EQ(clock.stepCount(), 1);
}

} // namespace
