// The daemon client model and the installer against the real
// BrimlowUtilityDaemon, registered through the service manager (its
// supervisor backend) under each test's own root. The model's main thread
// is virtual: the test pumps it and moves its time, while the daemon and
// the connections run in real time.

#include "apps/utility/model/daemon_client_model.h"

#include "apps/common/virtual_main_thread.h"
#include "daemons/utility/protocol.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace brimlow;
using namespace std::chrono_literals;
using platform::service::Status;
namespace xpc = platform::xpc;

constexpr const char* kDaemonFile = "/Library/Application Support/Brimlow/.BrimlowUtilityService/Configuration.json";

std::string dataFile(const std::string& name)
{
    std::ifstream in(std::string(MODEL_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DaemonClient : public ::testing::Test {
protected:
    DaemonClient()
    {
        apps::common::setApplicationMainThread(main_);
        options_.mainThread = main_;
        options_.bundleDir = test::programDir();
        options_.backend = platform::service::Backend::Supervisor;
        // The installer's one-off connections may still print after the
        // test: the log outlives the fixture.
        options_.print = [log = log_](const std::string& line) {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
        };
    }
    ~DaemonClient() override
    {
        model_.reset();
        main_->runPending();
        std::string ignored;
        service().unregisterService(&ignored);
        apps::common::setApplicationMainThread(nullptr);
    }

    platform::service::AppService service() const
    {
        return platform::service::AppService::daemonService(kUtilityDaemonPlistName, options_.bundleDir,
                                                            options_.backend);
    }

    bool printed(const std::string& line) const
    {
        std::lock_guard lock(log_->mutex);
        return std::find(log_->lines.begin(), log_->lines.end(), line) != log_->lines.end();
    }
    bool printedStartingWith(const std::string& start) const
    {
        std::lock_guard lock(log_->mutex);
        return std::any_of(log_->lines.begin(), log_->lines.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
    std::string allLines() const
    {
        std::lock_guard lock(log_->mutex);
        std::string out;
        for (const auto& l : log_->lines) {
            out += l + "\n";
        }
        return out;
    }
    std::size_t lineCount() const
    {
        std::lock_guard lock(log_->mutex);
        return log_->lines.size();
    }

    static bool answersPing()
    {
        return test::daemonAnswersPing(kUtilityMachServiceName, BrimlowUtilityServiceProtocol());
    }

    void registerDaemon()
    {
        std::string error;
        ASSERT_TRUE(service().registerService(&error)) << error;
        ASSERT_TRUE(test::eventually(answersPing)) << "the daemon never answered";
    }

    // Makes the model and lets its first refresh run.
    void createModel()
    {
        model_ = BrimlowDaemonClientModel::create(options_);
        main_->advance(BrimlowDaemonClientModel::kFirstRefreshDelay);
    }

    bool connectedAndRegistered()
    {
        return main_->runUntil([&] {
            return model_->isConnected() && model_->clientID() && model_->daemonVersion() == "1.0b34";
        });
    }

    test::TempRoot root_;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    DaemonAccessOptions options_;
    std::shared_ptr<BrimlowDaemonClientModel> model_;
};

TEST_F(DaemonClient, StatusZeroToOneConnectsAndReadsTheVersion)
{
    createModel();
    EXPECT_EQ(model_->daemonStatus(), 0);
    EXPECT_FALSE(model_->isConnected());
    EXPECT_EQ(model_->daemonVersion(), "?");
    // The version check found no daemon to ask.
    EXPECT_TRUE(main_->runUntil([&] { return printedStartingWith("XPC error: "); })) << allLines();

    registerDaemon();
    int published = 0;
    auto token = model_->observe([&](apps::common::ChangePhase phase, apps::common::PropertyName) {
        published += phase == apps::common::ChangePhase::willChange ? 1 : 0;
    });
    model_->refreshDaemonStatus();
    EXPECT_TRUE(model_->isConnected());  // before any reply
    EXPECT_EQ(model_->daemonStatus(), 1);
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    EXPECT_TRUE(printed("Registered clientID: " + *model_->clientID())) << allLines();
    EXPECT_EQ(published, 3);  // isConnected, daemonStatus, daemonVersion

    // Unchanged status: nothing happens.
    const auto connection = model_->serviceConnection();
    model_->refreshDaemonStatus();
    EXPECT_EQ(model_->serviceConnection(), connection);
}

TEST_F(DaemonClient, ASaveComesBackAsAnEqualConfiguration)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    std::shared_ptr<Configuration> received;
    model_->onConfigurationChanged = [&](std::shared_ptr<Configuration> c) { received = std::move(c); };

    auto sent = Configuration::decode(dataFile("config_v3.json"));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(model_->saveConfiguration(*sent));
    ASSERT_TRUE(main_->runUntil([&] { return received != nullptr; })) << allLines();
    EXPECT_TRUE(received->isEqual(*sent));
    // Printed on the connection's queue: nothing is posted to wake the main thread.
    EXPECT_TRUE(test::eventually([&] { return printed("Successfully saved configuration to the Daemon"); }));
    // The daemon stored exactly the pretty-printed, unsorted document.
    EXPECT_EQ(test::readFile(root_.fixed(kDaemonFile)), sent->encodeUnsorted());
}

TEST_F(DaemonClient, NoLineArrivesOnceTheModelIsDestroyed)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    const auto connection = model_->serviceConnection();
    ASSERT_TRUE(connection);

    // Hold the connection's queue, so that what the destruction leaves
    // there runs only once a helper has seen the connection end: a model
    // that does not wait for it returns with its lines still to come.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    ASSERT_TRUE(connection->queue().async([opened] { opened.wait(); }));
    std::thread opener([&] {
        test::eventually([&] { return connection->invalidated(); });
        gate.set_value();
    });
    model_.reset();
    const std::size_t linesAtDestruction = lineCount();
    opener.join();

    // A marker queued behind them runs once the connection's handlers are done.
    std::atomic<bool> drained{false};
    ASSERT_TRUE(connection->queue().async([&drained] { drained = true; }));
    ASSERT_TRUE(test::eventually([&] { return drained.load(); }));
    EXPECT_EQ(lineCount(), linesAtDestruction) << allLines();
    EXPECT_TRUE(printed("XPC connection invalidated")) << allLines();
}

TEST_F(DaemonClient, SavingWhileDisconnectedSaysSoAndSendsNothing)
{
    createModel();
    auto configuration = Configuration::init();
    EXPECT_FALSE(model_->saveConfiguration(*configuration));
    EXPECT_TRUE(printed("Configuration not saved: not connected to the Daemon")) << allLines();
    EXPECT_FALSE(std::filesystem::exists(root_.fixed(kDaemonFile)));
}

TEST_F(DaemonClient, AnUndecodableStoredDocumentIsKeptAndNotOverwritten)
{
    const std::string garbage = "{\"version\": 3, \"nmos_settings\": \"this is not it\"}";
    root_.write(kDaemonFile, garbage);
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();

    bool answered = false;
    std::shared_ptr<Configuration> reloaded = Configuration::init();
    model_->reloadConfigurationFromDisk([&](std::shared_ptr<Configuration> c) {
        answered = true;
        reloaded = std::move(c);
    });
    ASSERT_TRUE(main_->runUntil([&] { return answered; }));
    EXPECT_EQ(reloaded, nullptr);
    EXPECT_TRUE(model_->daemonHoldsUndecodableDocument());

    // The application still holds defaults: saving them must not replace
    // the stored document.
    EXPECT_FALSE(model_->saveConfiguration(*Configuration::init()));
    EXPECT_TRUE(printedStartingWith("Configuration not saved: the Daemon holds a configuration")) << allLines();
    EXPECT_EQ(test::readFile(root_.fixed(kDaemonFile)), garbage);

    // Replacing it on purpose is still possible.
    model_->allowOverwritingUndecodable();
    ASSERT_TRUE(model_->saveConfiguration(*Configuration::init()));
    EXPECT_TRUE(test::eventually([&] { return test::readFile(root_.fixed(kDaemonFile)) != garbage; }));
}

TEST_F(DaemonClient, UninstallDisconnectsAndInstallConnectsAgain)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    const std::string firstID = *model_->clientID();

    BrimlowDaemonInstaller installer(options_);
    installer.uninstall();
    ASSERT_TRUE(test::eventually([&] { return service().status() == Status::NotRegistered; }));
    model_->refreshDaemonStatus();
    EXPECT_FALSE(model_->isConnected());
    EXPECT_EQ(model_->daemonStatus(), 0);
    EXPECT_EQ(model_->clientID(), firstID);  // kept

    installer.install();
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    ASSERT_TRUE(test::eventually(answersPing));
    model_->refreshDaemonStatus();
    ASSERT_TRUE(main_->runUntil([&] { return model_->clientID() && *model_->clientID() != firstID; })) << allLines();
    EXPECT_TRUE(model_->isConnected());
}

TEST_F(DaemonClient, AVersionMismatchReinstallsTheDaemonOneSecondLater)
{
    registerDaemon();
    const auto firstPid = service().daemonPid();
    ASSERT_TRUE(firstPid);

    DaemonAccessOptions expectingOther = options_;
    expectingOther.expectedDaemonVersion = "1.0b33";
    BrimlowDaemonInstaller installer(expectingOther);
    installer.checkDaemonVersion();

    // Terminated and unregistered at once; the new registration waits on
    // the main thread's clock.
    ASSERT_TRUE(main_->runUntil([&] { return main_->pendingTimers() == 1; })) << allLines();
    EXPECT_TRUE(test::eventually([&] { return service().status() == Status::NotRegistered; }));
    EXPECT_TRUE(test::eventually([&] { return ::kill(*firstPid, 0) != 0; }));
    // The terminate reply races with the unregistration that stops the
    // daemon: either line is the daemon's answer.
    EXPECT_TRUE(test::eventually([&] { return printed("Daemon terminated") || printedStartingWith("Ping error: "); }))
        << allLines();

    main_->advance(999ms);
    EXPECT_EQ(service().status(), Status::NotRegistered);
    main_->advance(1ms);
    EXPECT_EQ(service().status(), Status::Enabled);
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    ASSERT_TRUE(test::eventually([&] { return service().daemonPid() && *service().daemonPid() != *firstPid; }));
    EXPECT_TRUE(test::eventually(answersPing));
}

TEST_F(DaemonClient, TheExpectedVersionChangesNothing)
{
    registerDaemon();
    const auto pid = service().daemonPid();
    BrimlowDaemonInstaller installer(options_);
    installer.checkDaemonVersion();
    // Answered by a ping on a later connection, so the check's reply has
    // surely been handled on its own connection by then.
    ASSERT_TRUE(test::eventually(answersPing));
    main_->runPending();
    EXPECT_EQ(main_->pendingTimers(), 0u);
    EXPECT_EQ(service().daemonPid(), pid);
    EXPECT_FALSE(printed("Daemon terminated"));
}

TEST_F(DaemonClient, ADaemonRestartIsFollowedByAReconnect)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    const std::string firstID = *model_->clientID();
    const auto pid = service().daemonPid();
    ASSERT_TRUE(pid);

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);  // the supervisor restarts it
    ASSERT_TRUE(main_->runUntilWithTimers([&] { return model_->clientID() && *model_->clientID() != firstID; },
                                          60000ms))
        << allLines();
    EXPECT_TRUE(model_->isConnected());
    EXPECT_TRUE(printed("Daemon connection lost; reconnecting")) << allLines();

    // The new registration carries pushes again.
    std::shared_ptr<Configuration> received;
    model_->onConfigurationChanged = [&](std::shared_ptr<Configuration> c) { received = std::move(c); };
    auto sent = Configuration::decode(dataFile("config_v2.json"));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(model_->saveConfiguration(*sent));
    ASSERT_TRUE(main_->runUntil([&] { return received != nullptr; })) << allLines();
    EXPECT_TRUE(received->isEqual(*sent) == false);  // read back as version 3
    received->setVersion(2);
    EXPECT_TRUE(received->isEqual(*sent));
}

TEST_F(DaemonClient, ARegistrationWhoseDaemonNothingRunsIsStartedAgain)
{
    registerDaemon();
    // As after a reboot: the record stays, the supervisor and with it the
    // daemon are gone.
    const auto state = platform::service::readSupervisorState(service().statePath());
    ASSERT_TRUE(state);
    ASSERT_EQ(::kill(state->supervisor, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return service().status() == platform::service::Status::NotRegistered; }));
    ASSERT_TRUE(test::eventually([] { return !answersPing(); }));
    ASSERT_TRUE(std::filesystem::exists(service().recordPath()));

    createModel();
    // The daemon may take a moment to listen: the model's reconnect timer
    // covers that.
    ASSERT_TRUE(main_->runUntilWithTimers(
        [&] { return model_->isConnected() && model_->clientID() && model_->daemonVersion() == "1.0b34"; }, 60000ms))
        << allLines();
    EXPECT_EQ(model_->daemonStatus(), 1);
    EXPECT_TRUE(printed("Daemon was registered but not running; started it again")) << allLines();
}

}  // namespace
