// Lock files between forked processes and between threads of one process.
#include "streaming/core/util/qvn_util_flock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// A forked child that runs `body` and exits with its result; the parent
// talks to it through two pipes (one byte per step).
class Child {
public:
    // Both pipes exist before the fork, so the two processes share them, and each side then closes
    // the ends it does not use. If a pipe cannot be made, pid_ stays -1 and started() returns
    // false.
    template <class Body>
    explicit Child(Body body)
    {
        if (::pipe(toChild_) != 0 || ::pipe(toParent_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild_[1]);
            ::close(toParent_[0]);
            // The locals of `body` are destroyed when it returns, so claims it held are given up
            // before this call. _exit then skips the exit handlers and static destructors copied
            // from the test process.
            _exit(body(*this));
        }
        ::close(toChild_[0]);
        ::close(toParent_[1]);
        // Marked as closed, so that the destructor does not close a number that has since been
        // reused.
        toChild_[0] = toParent_[1] = -1;
    }
    ~Child()
    {
        // The check matters beyond tidiness: kill() with a pid of -1 would signal every process
        // the caller is allowed to signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // In the child.
    void tell(char c) { (void)!::write(toParent_[1], &c, 1); }
    // Blocks until the parent sends a byte. End of file or an error gives 0, so 0 is not usable as
    // a message.
    char hear()
    {
        char c = 0;
        return ::read(toChild_[0], &c, 1) == 1 ? c : 0;
    }
    // In the parent.
    void say(char c) { (void)!::write(toChild_[1], &c, 1); }
    char listen()
    {
        char c = 0;
        return ::read(toParent_[0], &c, 1) == 1 ? c : 0;
    }
    // Returns the exit code of `body`, or -1 when a signal ended the child. Clearing pid_ keeps
    // the destructor from signalling a process that has already been reaped.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGKILL cannot be caught, so no destructor runs in the child. waitpid returns once the child
    // is dead, so the caller can test right away what the kernel released.
    void killNow()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    // In each pair, index 0 is the read end and index 1 the write end.
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

TEST(QvnFdMember, SharedPathsShareOneDescriptor)
{
    test::TempRoot root;
    const std::string path = root.path() / "shared";
    auto first = std::make_unique<fd_member>(path, O_CREAT | O_RDWR, 0644, true);
    auto second = std::make_unique<fd_member>(path, O_CREAT | O_RDWR, 0644, true);
    ASSERT_GE(first->fd(), 0);
    EXPECT_EQ(first->fd(), second->fd());
    // The bare number is kept to probe the descriptor after its owners are gone. fcntl(F_GETFD)
    // gives -1 on a closed descriptor, so the first reset must leave it open and the second must
    // close it.
    const int fd = first->fd();
    first.reset();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    second.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // With the last argument false, the same path gives each member a descriptor of its own.
    fd_member a(path, O_RDWR, 0, false);
    fd_member b(path, O_RDWR, 0, false);
    EXPECT_NE(a.fd(), b.fd());
}

TEST(QvnFdMember, MissingFileWithoutCreate)
{
    test::TempRoot root;
    fd_member m(root.path() / "missing", O_RDWR, 0, false);
    EXPECT_EQ(m.fd(), -1);
    // A file that is merely absent is not recorded as an error, unlike the link refused in
    // LinksAreNotFollowed.
    EXPECT_EQ(m.error(), 0);
}

TEST(QvnFdMember, ModesWithoutTouchingTheUmask)
{
    test::TempRoot root;
    // Mask 027 takes away group write and all rights of others. 0644 becomes 0640 as usual, while
    // 0666, which would also become 0640, is expected to arrive in full.
    const mode_t saved = ::umask(027);
    {
        fd_member open(root.path() / "open", O_CREAT | O_RDWR, 0666, false);
        fd_member plain(root.path() / "plain", O_CREAT | O_RDWR, 0644, false);
        struct stat st{};
        ASSERT_EQ(::stat((root.path() / "open").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        ASSERT_EQ(::stat((root.path() / "plain").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // umask() returns the mask it replaces, so one call restores the old mask and shows that 027
    // was still in force.
    EXPECT_EQ(::umask(saved), 027u);
}

TEST(QvnFdMember, LinksAreNotFollowed)
{
    test::TempRoot root;
    std::ofstream(root.path() / "victim") << "x";
    fs::create_symlink(root.path() / "victim", root.path() / "lock");
    fd_member m(root.path() / "lock", O_CREAT | O_RDWR, 0666, false);
    EXPECT_EQ(m.fd(), -1);
    EXPECT_EQ(m.error(), ELOOP);
    struct stat st{};
    ASSERT_EQ(::stat((root.path() / "victim").c_str(), &st), 0);
    // The target of the link must not have been given the mode meant for the lock file.
    EXPECT_NE(st.st_mode & 0777, 0666u);
}

TEST(QvnFlockMember, SecondClaimFailsInThisAndAnotherProcess)
{
    test::TempRoot root;
    const std::string path = root.path() / "pipe_3";
    auto mine = std::make_unique<flock_member>(path, this);
    ASSERT_TRUE(mine->locked());
    flock_member again(path, this);
    EXPECT_FALSE(again.locked());
    // The bytes fix the order: the child's first attempt is reported before mine.reset(), and its
    // second starts only after the 'g' sent afterwards.
    Child other([&](Child& self) {
        flock_member theirs(path, nullptr);
        self.tell(theirs.locked() ? 'L' : 'U');
        self.hear();
        flock_member retry(path, nullptr);
        self.tell(retry.locked() ? 'L' : 'U');
        return 0;
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.listen(), 'U');
    mine.reset();
    other.say('g');
    EXPECT_EQ(other.listen(), 'L');
    EXPECT_EQ(other.wait(), 0);
}

TEST(QvnFlockMember, ProcessDeathReleasesItsClaim)
{
    test::TempRoot root;
    const std::string path = root.path() / "pipe_7";
    Child holder([&](Child& self) {
        flock_member claim(path, nullptr);
        self.tell(claim.locked() ? 'L' : 'U');
        self.hear();  // until killed
        return 0;
    });
    ASSERT_EQ(holder.listen(), 'L');
    // The temporary is destroyed at the end of this statement, so the probe itself leaves nothing
    // behind for the next one.
    EXPECT_FALSE(flock_member(path, nullptr).locked());
    holder.killNow();
    EXPECT_TRUE(flock_member(path, nullptr).locked());
}

TEST(QvnFlockLocal, WaitsForAnotherProcess)
{
    test::TempRoot root;
    const std::string path = root.path() / "direction";
    Child holder([&](Child& self) {
        fd_member file(path, O_CREAT | O_RDWR, 0644, true);
        flock_local scope(&file);
        self.tell(scope.fd() >= 0 ? 'L' : 'U');
        self.hear();
        return 0;
    });
    ASSERT_EQ(holder.listen(), 'L');
    fd_member file(path, O_CREAT | O_RDWR, 0644, true);
    std::atomic<bool> released{false};
    std::atomic<int> acquiredAfterRelease{-1};
    std::thread waiter([&] {
        flock_local scope(&file);
        acquiredAfterRelease = released ? 1 : 0;
    });
    // The flag is set before the byte that lets the child leave its scope. A waiter that gets the
    // lock after the child's release therefore reads true and stores 1; in the opposite order a
    // correct lock could store 0.
    released = true;
    holder.say('g');
    waiter.join();
    EXPECT_EQ(acquiredAfterRelease.load(), 1);
    EXPECT_EQ(holder.wait(), 0);
}

TEST(QvnFlockLocal, ThreadsOnOneSharedDescriptorExcludeEachOther)
{
    test::TempRoot root;
    const std::string path = root.path() / "config";
    fd_member a(path, O_CREAT | O_RDWR, 0644, true);
    fd_member b(path, O_CREAT | O_RDWR, 0644, true);
    // A file lock does not make threads wait for each other when they use the same descriptor, so
    // the exclusion checked here has to come from flock_local itself.
    ASSERT_EQ(a.fd(), b.fd());
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto worker = [&](fd_member* m) {
        for (int i = 0; i < 200; ++i) {
            flock_local scope(m);
            // The increment yields 1 for a thread that is alone and 2 when the other is inside
            // too. The yield below gives the other thread a chance to get in.
            if (++inside != 1) {
                ++overlaps;
            }
            std::this_thread::yield();
            --inside;
        }
    };
    std::thread t1(worker, &a);
    std::thread t2(worker, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(QvnFlockLocal, MemberWithoutDescriptorHoldsNothing)
{
    test::TempRoot root;
    fd_member missing(root.path() / "missing", O_RDWR, 0, false);
    flock_local scope(&missing);
    EXPECT_EQ(scope.fd(), -1);
}

}  // namespace
