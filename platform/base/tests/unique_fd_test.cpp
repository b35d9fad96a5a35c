/*
 * Checks UniqueFd's ownership rules on real pipe descriptors. The tests keep the raw numbers and
 * ask the kernel through isOpen() what became of them. They open nothing between a close and its
 * check, because the kernel would hand out the freed number again.
 */
#include "platform/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using platform::base::UniqueFd;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionResetAndMoveAssignment)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        UniqueFd a(fds[0]);
        UniqueFd b(fds[1]);
        EXPECT_TRUE(a.valid());
        a = std::move(b);  // closes the read end, takes the write end
        EXPECT_FALSE(isOpen(fds[0]));
        EXPECT_TRUE(isOpen(fds[1]));
        EXPECT_FALSE(b.valid());
    }
    EXPECT_FALSE(isOpen(fds[1]));
}

TEST(UniqueFd, ReleaseGivesUpOwnership)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int kept = -1;
    {
        UniqueFd a(fds[0]);
        UniqueFd b(fds[1]);
        kept = a.release();
        EXPECT_FALSE(a.valid());
    }
    // Still open after a's destructor has run, so the test must close it itself.
    EXPECT_TRUE(isOpen(kept));
    EXPECT_FALSE(isOpen(fds[1]));
    ::close(kept);
}

TEST(UniqueFd, CloseReportsTheOutcomeAndGivesTheDescriptorUp)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    EXPECT_EQ(a.close(), 0);
    EXPECT_FALSE(a.valid());
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(a.close(), 0);  // empty

    // A number that is not open: the failing close's errno.
    const int stale = b.release();
    ASSERT_EQ(::close(stale), 0);
    // Nothing has this number open now, so close() fails, yet c still becomes empty and its
    // destructor closes nothing.
    UniqueFd c(stale);
    EXPECT_EQ(c.close(), EBADF);
    EXPECT_FALSE(c.valid());
}

}  // namespace
