/*
 * Observes the log from two sides: a Capture records what is written inside the process, and a
 * redirected standard error shows where messages are delivered. The debug switch and the system
 * log's socket path are process-wide, so the tests that change them set them back as their last
 * steps. The delivery tests use socket paths in a scratch folder, which keeps the outcome
 * independent of whether the machine runs a system log.
 */
#include "platform/log/log.h"
#include "platform/log/caller_copies_to_stderr.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/support/temp_root.h"

namespace {

using platform::log::Capture;
using platform::log::Log;
using platform::log::Type;

TEST(Log, CaptureRecordsSubsystemCategoryAndType)
{
    Capture capture;
    Log log("com.brimlow.zir", "sdk");
    log.write(Type::Error, "card 1 lost its link");
    log.write(Type::Info, "hello %s %d");  // no format expansion

    const auto entries = capture.entries();
    // An assertion that ends the test, since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.brimlow.zir");
    EXPECT_EQ(entries[0].category, "sdk");
    EXPECT_EQ(entries[0].type, Type::Error);
    EXPECT_EQ(entries[1].message, "hello %s %d");
}

TEST(Log, DebugIsDroppedUntilEnabled)
{
    Capture capture;
    Log log("s", "c");
    // Relies on debug being off at start, so a test that left it on would break this one.
    EXPECT_FALSE(log.enabled(Type::Debug));
    log.write(Type::Debug, "hidden");
    platform::log::setDebugEnabled(true);
    log.write(Type::Debug, "shown");
    platform::log::setDebugEnabled(false);
    // The capture already existed when this was written, so its absence means the message was
    // dropped before recording.
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_TRUE(capture.contains("shown"));
}

TEST(Log, CapturesEndWithTheirScopeAndSeeAllThreads)
{
    Capture outer;
    {
        Capture inner;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) {
                    platform::log::defaultLog().write(Type::Default, "t" + std::to_string(t));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        // All writers are joined by now, so the count is exact: 4 threads times 50 messages. An
        // entry lost between concurrent writers would show here.
        EXPECT_EQ(inner.entries().size(), 200u);
    }
    platform::log::defaultLog().write(Type::Default, "after");
    // 200 messages from the threads and one written after the inner capture ended, which must not
    // have detached the outer one.
    EXPECT_EQ(outer.entries().size(), 201u);
}

// A watcher is what a test makes of a slow or stuck system log: it sees
// each message on the writing thread, and the write waits for it.
TEST(Log, AWatcherSeesEachMessageOnItsWriterBeforeTheWriteReturns)
{
    // Guards `seen`. The watcher takes it while the log's lock is held, so no thread may write to
    // the log while holding it; the writer below locks it only after its write has returned.
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> seen;
    Capture capture([&](const platform::log::Entry& entry) {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::this_thread::get_id(), entry.message);
    });
    std::vector<std::pair<std::thread::id, std::string>> afterWrite;
    std::thread::id writerID;
    std::thread writer([&] {
        writerID = std::this_thread::get_id();
        platform::log::defaultLog().write(Type::Error, "watched");
        std::lock_guard lock(mutex);
        // Copied straight after the write returned. Had the log called its watcher later, this
        // copy would be empty.
        afterWrite = seen;
    });
    writer.join();
    // The join makes `afterWrite` and `writerID` readable here without the lock.
    ASSERT_EQ(afterWrite.size(), 1u);
    EXPECT_EQ(afterWrite[0].first, writerID);
    EXPECT_EQ(afterWrite[0].second, "watched");
    EXPECT_TRUE(capture.contains("watched"));
}

TEST(LogDestinations, StandardErrorWheneverNoSystemLogOrATerminal)
{
    // The first three members are the inputs, the last two the expected answer. The system log is
    // used exactly when reachable; standard error is left out only when the log is reachable and
    // neither a terminal nor a mirror request asks for a copy, as in the third row.
    struct Case {
        bool reachable;
        bool terminal;
        bool mirror;
        bool systemLog;
        bool standardError;
    };
    const Case cases[] = {
        {false, false, false, false, true},  // a container with stderr to a file
        {false, true, false, false, true},
        {true, false, false, true, false},   // a daemon under a service manager
        {true, true, false, true, true},     // run by hand
        {true, false, true, true, true},     // asked for (-v)
        {false, false, true, false, true},
    };
    for (const Case& c : cases) {
        const auto to = platform::log::detail::chooseDestinations(c.reachable, c.terminal, c.mirror);
        // The inputs are streamed so that a failure tells which row it came from.
        EXPECT_EQ(to.systemLog, c.systemLog) << c.reachable << c.terminal << c.mirror;
        EXPECT_EQ(to.standardError, c.standardError) << c.reachable << c.terminal << c.mirror;
    }
}

// Standard error goes to a file while it lives.
class StderrToFile {
public:
    // The original descriptor is duplicated first, as dup2 closes the one it replaces. Flushing
    // before the switch keeps earlier buffered text out of the file, and O_TRUNC makes each
    // redirection start with an empty file.
    explicit StderrToFile(const std::filesystem::path& file)
        : saved_(::dup(STDERR_FILENO)),
          file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        ::fflush(stderr);
        ::dup2(file_.get(), STDERR_FILENO);
    }
    // Flushes first, so that text still buffered lands in the file and not in the restored stream.
    // The members close their descriptors only after this body has run.
    ~StderrToFile()
    {
        ::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
    }

private:
    platform::base::UniqueFd saved_;
    platform::base::UniqueFd file_;
};

TEST(LogDestinations, WithoutAReachableSystemLogMessagesReachStandardError)
{
    test::TempRoot root;
    const auto socketPath = root.path() / "log.sock";
    const auto errors = root.path() / "stderr.txt";

    // Nothing listens there.
    platform::log::detail::setSystemLogSocket(socketPath.string());
    EXPECT_FALSE(platform::log::detail::systemLogReachable(socketPath.string()));
    {
        // Standard error is now a file and not a terminal, so the message can arrive only because
        // no system log is reachable.
        StderrToFile redirect(errors);
        Log("zir.test", "log").write(Type::Error, "card 3 is gone");
    }
    EXPECT_NE(test::readFile(errors).find("card 3 is gone"), std::string::npos);

    // A system log listens: a non-terminal standard error gets nothing.
    platform::base::UniqueFd daemon(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the rest was zeroed, so the path stays
    // terminated.
    socketPath.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(daemon.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The same path is set again on purpose: the destinations are decided once and reconsidered
    // only after this call, so the earlier answer would otherwise stand.
    platform::log::detail::setSystemLogSocket(socketPath.string());
    EXPECT_TRUE(platform::log::detail::systemLogReachable(socketPath.string()));
    {
        StderrToFile redirect(errors);
        Log("zir.test", "log").write(Type::Error, "card 4 is gone");
    }
    EXPECT_EQ(test::readFile(errors).find("card 4 is gone"), std::string::npos);
    platform::log::detail::setSystemLogSocket("/dev/log");
}

TEST(LogDestinations, ACallerPrintingItsOwnCopyGetsNoSecondOneOnStandardError)
{
    test::TempRoot root;
    const auto errors = root.path() / "stderr.txt";
    // Nothing listens here, so each message would reach standard error unless held back.
    platform::log::detail::setSystemLogSocket((root.path() / "nothing.sock").string());
    platform::log::Capture capture;
    {
        StderrToFile redirect(errors);
        std::thread other;
        {
            platform::log::CallerCopiesToStderr callerCopies;
            Log("zir.test", "log").write(Type::Default, "echoed by the caller");
            // Another thread's messages are not the caller's.
            other = std::thread([] { Log("zir.test", "log").write(Type::Default, "from another thread"); });
            // Joined while `callerCopies` still lives, so the other thread surely wrote during its
            // scope.
            other.join();
        }
        Log("zir.test", "log").write(Type::Default, "after the scope");
    }
    const std::string text = test::readFile(errors);
    EXPECT_EQ(text.find("echoed by the caller"), std::string::npos) << text;
    EXPECT_NE(text.find("from another thread"), std::string::npos) << text;
    EXPECT_NE(text.find("after the scope"), std::string::npos) << text;
    // Only the copy on standard error is left out; captures still record the message.
    EXPECT_TRUE(capture.contains("echoed by the caller"));
    platform::log::detail::setSystemLogSocket("/dev/log");
}

}  // namespace
