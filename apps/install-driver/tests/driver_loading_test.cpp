// The driver installer's state machine, whole, and its view model against
// the activation backend starting, replacing and stopping the real driver
// host program with a simulated card under the test's own root.

#include "apps/install-driver/driver_loading.h"

#include "platform/log/log.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace zir;
using S = DriverLoadingStateMachine::State;
using E = DriverLoadingStateMachine::Event;
using platform::service::Status;

// Names the description file and must match the identifier the model submits, or the requests
// would not find it.
constexpr const char* kIdentifier = "com.brimlow.zir.driver.pci";

// Checks all 42 pairs of state and event against a table written the other way round from the
// code's, one row per state. The replacement column repeats the installDext column, as both share
// a row in next().
TEST(DriverLoadingStateMachine, FollowsTheWholeTransitionTable)
{
    const std::array<S, 7> states{S::unloaded,      S::activating, S::deactivating, S::needsApproval,
                                  S::activated,     S::deactivated, S::stateError};
    const std::array<E, 6> events{E::installDext, E::uninstallDext, E::replacement,
                                  E::approval,    E::finished,      E::failed};
    // Rows by the state before, columns by the event above.
    const std::array<std::array<S, 6>, 7> table{{
        {S::activating, S::deactivating, S::activating, S::stateError, S::stateError, S::stateError},
        {S::activating, S::stateError, S::activating, S::needsApproval, S::activated, S::stateError},
        {S::stateError, S::stateError, S::stateError, S::stateError, S::deactivated, S::stateError},
        {S::activating, S::stateError, S::activating, S::needsApproval, S::activated, S::stateError},
        {S::activating, S::deactivating, S::activating, S::stateError, S::stateError, S::stateError},
        {S::activating, S::deactivating, S::activating, S::stateError, S::stateError, S::stateError},
        {S::activating, S::deactivating, S::activating, S::stateError, S::stateError, S::stateError},
    }};
    for (std::size_t row = 0; row < states.size(); ++row) {
        for (std::size_t column = 0; column < events.size(); ++column) {
            EXPECT_EQ(DriverLoadingStateMachine::next(states[row], events[column]), table[row][column])
                << "state " << row << ", event " << column;
        }
    }
}

// Uses the static overload, so neither a queue nor a model is needed.
TEST(DriverLoadingViewModel, ShowsOneSentencePerState)
{
    const std::vector<std::pair<S, std::string>> cases{
        {S::unloaded, "Choose your action."},
        {S::activating, "Activating Driver, please wait."},
        {S::deactivating, "Deactivating Driver, please wait."},
        {S::needsApproval, "Please follow the prompt to approve Driver."},
        {S::activated, "Driver has been activated and is ready to use."},
        {S::deactivated, "Driver has been deactivated."},
        {S::stateError, "Driver has experienced an error during.\nPlease check the logs to find the error."},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(DriverLoadingViewModel::stateText(state), text);
    }
}

// Whether the driver host's service socket of this root takes a connection.
bool driverAnswers()
{
    // Unlike the model's own probe, this one does not compare the pid, so it is also true for a
    // host that the test started by hand.
    const std::string path = test::serviceSocketPath().string();
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Gives each test its own root, queue, model and log capture. Helpers reach the model through
// queue_.sync, because its state may be used only on the queue.
class DriverActivation : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::driverHostBuilt()) {
            GTEST_SKIP() << "the driver host program is not built";
        }
        describe("1.0", 1);
        queue_.sync([&] { model_ = DriverLoadingViewModel::create(queue_, {root_.fixed("/bundle"),
                                                                           platform::service::Backend::Supervisor}); });
    }
    // googletest calls this even when SetUp skipped, so model_ may still be null; resetting it is
    // then harmless.
    void TearDown() override
    {
        std::string ignored;
        extension().unregisterService(&ignored);
        queue_.sync([&] { model_.reset(); });
    }

    // The extension's description in the application's bundle: the driver
    // host with `cards` simulated cards.
    void describe(const std::string& version, int cards)
    {
        // Each call overwrites the same file, so a second call with another version plays the part
        // of an updated bundle. For instance, describe("1.1", 2) offers version 1.1 with two
        // simulated cards.
        root_.write(std::string("/bundle/SystemExtensions/") + kIdentifier,
                    std::string(R"({"Label": ")") + kIdentifier + R"(", "Program": ")" +
                        test::driverHostPath().string() + R"(", "ProgramArguments": ["--simulate", ")" +
                        std::to_string(cards) + R"("], "KeepAlive": true, "CFBundleShortVersionString": ")" +
                        version + R"("})");
    }
    // Built afresh from the same identifier, bundle and backend that the model uses, so it looks
    // at the registration the model's requests made.
    platform::service::AppService extension() const
    {
        return platform::service::AppService::systemExtension(kIdentifier, root_.fixed("/bundle"),
                                                              platform::service::Backend::Supervisor);
    }
    S state()
    {
        S s{};
        queue_.sync([&] { s = model_->state(); });
        return s;
    }
    std::string text()
    {
        std::string t;
        queue_.sync([&] { t = model_->stateText(); });
        return t;
    }
    // Polls, because the answers arrive later on the queue and, for an activation, from the
    // waiting thread.
    bool settlesIn(S wanted)
    {
        return test::eventually([&] { return state() == wanted; });
    }
    // Synchronous: on return the request is submitted and the state has already moved. A following
    // settlesIn(S::activated) therefore cannot be satisfied by the state from an earlier
    // activation.
    void press(bool install)
    {
        queue_.sync([&] {
            if (install) {
                model_->activate(model_->dextIdentifier());
            } else {
                model_->deactivate(model_->dextIdentifier());
            }
        });
    }

    // Members are destroyed in reverse order, so the model goes before the queue it refers to, and
    // the root goes last.
    test::TempRoot root_;
    platform::dispatch::SerialQueue queue_{"test.main"};
    std::shared_ptr<DriverLoadingViewModel> model_;
    platform::log::Capture log_;
};

// Walks one driver through its life: first activation, replacement by version 1.1, then removal,
// checking the registration and the socket as well as the state.
TEST_F(DriverActivation, ActivatesReplacesWithANewerVersionAndDeactivatesTheDriverHost)
{
    EXPECT_EQ(text(), "Choose your action.");
    press(true);
    EXPECT_EQ(state(), S::activating);
    ASSERT_TRUE(settlesIn(S::activated)) << text();
    // Activated means serving, not merely started.
    EXPECT_TRUE(driverAnswers());
    EXPECT_EQ(text(), "Driver has been activated and is ready to use.");
    // The number is RequestResult::Completed as an integer, logged by the waiting thread once the
    // driver has answered.
    EXPECT_TRUE(log_.contains("sysex didFinishWithResult: 0"));
    EXPECT_EQ(extension().status(), Status::Enabled);
    EXPECT_EQ(extension().recordedShortVersion(), "1.0");
    ASSERT_TRUE(test::eventually(driverAnswers)) << "the driver host never served its socket";
    // Kept to tell the replaced process from its successor.
    const auto first = extension().daemonPid();
    ASSERT_TRUE(first);

    // A newer driver in the bundle: the running one is replaced.
    describe("1.1", 2);
    press(true);
    // Shows that the second activation went through the replacement callback and was not treated
    // as a fresh installation.
    ASSERT_TRUE(test::eventually([&] { return log_.contains("sysex actionForReplacingExtension: "); }));
    ASSERT_TRUE(settlesIn(S::activated)) << text();
    EXPECT_EQ(extension().recordedShortVersion(), "1.1");
    // Both conditions are needed: a different pid shows a new process, and the answer shows that
    // the socket is served again.
    ASSERT_TRUE(test::eventually([&] {
        const auto pid = extension().daemonPid();
        return pid && *pid != *first && driverAnswers();
    }));
    // Signal 0 delivers nothing and only tests for existence, so a non-zero result means the first
    // process is gone.
    EXPECT_NE(::kill(*first, 0), 0);

    press(false);
    EXPECT_EQ(state(), S::deactivating);
    ASSERT_TRUE(settlesIn(S::deactivated)) << text();
    EXPECT_EQ(text(), "Driver has been deactivated.");
    EXPECT_EQ(extension().status(), Status::NotRegistered);
    EXPECT_TRUE(test::eventually([] { return !driverAnswers(); }));
}

TEST_F(DriverActivation, ADriverThatCannotServeEndsInTheErrorStateWithItsReason)
{
    // Another host, started by hand, already serves this root.
    test::DriverHost other;
    std::string error;
    // Must be serving before the press, so that the activated host finds the root taken and ends.
    ASSERT_TRUE(other.start(1, {}, &error)) << error;
    press(true);
    ASSERT_TRUE(settlesIn(S::stateError)) << text();
    // The reason comes from the last line of the driver program's own log, which the model appends
    // to its failure message.
    EXPECT_TRUE(log_.contains("another instance is already running")) << "the reason is not logged";
    // The finish line is written only after the driver answers, so a failed activation must not
    // leave one.
    EXPECT_FALSE(log_.contains("sysex didFinishWithResult"));
    // Nothing half-activated remains, and the other host still serves.
    EXPECT_EQ(extension().status(), Status::NotRegistered);
    EXPECT_FALSE(extension().recordedShortVersion());
    // The socket answers although the activation failed: the model compares the listener's pid
    // with its own driver's and so is not misled by the other host.
    EXPECT_TRUE(driverAnswers());
    EXPECT_EQ(::kill(other.pid(), 0), 0);
}

// The description shipped beside the programs: a host that finds the root
// served ends with a status its supervisor does not restart.
TEST(DriverDescription, AHostFindingTheRootServedIsNotRestarted)
{
    if (!test::driverHostBuilt()) {
        GTEST_SKIP() << "the driver host program is not built";
    }
    test::TempRoot root;
    test::DriverHost other;
    std::string error;
    ASSERT_TRUE(other.start(1, {}, &error)) << error;
    // Registers the description found beside the host program directly, without a model, so only
    // the supervisor's handling is tested.
    auto shipped = platform::service::AppService::systemExtension(kIdentifier, test::driverHostPath().parent_path(),
                                                                  platform::service::Backend::Supervisor);
    ASSERT_TRUE(shipped.registerService(&error)) << error;
    // Waits for the supervisor to record that it has stopped; the exit status and restart count
    // are read after that.
    EXPECT_TRUE(test::eventually([&] {
        const auto state = platform::service::readSupervisorState(shipped.statePath());
        return state && state->stopped;
    }));
    const auto state = platform::service::readSupervisorState(shipped.statePath());
    ASSERT_TRUE(state);
    // WEXITSTATUS means something only after a normal exit, hence WIFEXITED comes first.
    EXPECT_TRUE(WIFEXITED(state->exitStatus) && WEXITSTATUS(state->exitStatus) == 3) << state->exitStatus;
    EXPECT_EQ(shipped.restartCount(), 0);
    ASSERT_TRUE(shipped.unregisterService(&error)) << error;
}

// stateError is no dead end: two requests fail in turn, then a press with a valid description
// leads through activating to activated.
TEST_F(DriverActivation, AFailedRequestShowsTheErrorAndANewPressLeavesIt)
{
    // Nothing is active: the deactivation fails.
    press(false);
    ASSERT_TRUE(settlesIn(S::stateError)) << text();
    EXPECT_EQ(text(), "Driver has experienced an error during.\nPlease check the logs to find the error.");
    EXPECT_TRUE(log_.contains("sysex didFailWithError: "));

    // No driver in the bundle: the activation fails too.
    std::filesystem::remove(root_.fixed(std::string("/bundle/SystemExtensions/") + kIdentifier));
    press(true);
    // The press has already left stateError, so seeing it again means this request failed too; the
    // count of entries asks for a line beyond the first failure's.
    ASSERT_TRUE(test::eventually([&] { return log_.entries().size() >= 2 && state() == S::stateError; }));
    EXPECT_FALSE(driverAnswers());

    describe("1.0", 1);
    press(true);
    // Holds directly after the press, since installDext leads from stateError to activating.
    EXPECT_EQ(text(), "Activating Driver, please wait.");
    ASSERT_TRUE(settlesIn(S::activated)) << text();
}

}  // namespace

namespace {

// Both calls share one task on the queue, so no queued answer can come between them: the first
// gives activating, and the second finds it pending and gives stateError.
TEST_F(DriverActivation, UninstallWhileAnActivationIsPendingShowsTheErrorYetBothRequestsGoOut)
{
    queue_.sync([&] {
        model_->activate(model_->dextIdentifier());
        model_->deactivate(model_->dextIdentifier());
        EXPECT_EQ(model_->state(), S::stateError);
    });
    // Both requests were submitted: each one ends with its own line.
    ASSERT_TRUE(test::eventually([&] {
        std::size_t ends = 0;
        for (const auto& entry : log_.entries()) {
            // Adds 1 for an entry that starts with either ending and 0 otherwise, so other lines,
            // such as a request for approval, do not count.
            ends += entry.message.rfind("sysex didFinishWithResult", 0) == 0 ||
                    entry.message.rfind("sysex didFailWithError", 0) == 0;
        }
        return ends == 2;
    }));
    // Still the error after both ends, since neither finished nor failed leads out of stateError.
    EXPECT_EQ(state(), S::stateError);
}

}  // namespace
