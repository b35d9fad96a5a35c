// The client model and the installer against the real PelloryNMOSDaemon,
// registered through the service manager (its supervisor backend) under
// each test's own root. The model's main thread is virtual: the test pumps
// it and moves its time a poll period at a time, while the daemon and the
// connections run in real time. DNS-SD is pointed at a bus that does not
// exist, so the node's announcements never leave the test.

#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include "apps/common/virtual_main_thread.h"
#include "apps/nmos-utility/model/tests/node_api.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/base/bounded_json.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/eventually.h"
#include "tests/support/nmos_client_callbacks.h"
#include "tests/support/printed_lines.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>

namespace {

using namespace pellory;
using namespace std::chrono_literals;
using platform::service::Status;
using State = PelloryNMOSDaemonClientModel::ConnectionState;
using Format = PelloryNMOSDaemonClientModel::MediaFormat;
namespace xpc = platform::xpc;
using nlohmann::json;

// A completion's value, set on the virtual main thread.
template <typename T>
struct Result {
    std::optional<T> value;
    bool ran = false;
    std::function<void(T)> completion()
    {
        return [this](T v) {
            value = std::move(v);
            ran = true;
        };
    }
};

class NMOSClientModel : public ::testing::Test {
protected:
    NMOSClientModel()
    {
        apps::common::setApplicationMainThread(main_);
        options_.mainThread = main_;
        options_.bundleDir = test::programDir();
        options_.backend = platform::service::Backend::Supervisor;
        options_.applicationPath = root_.fixed("/Applications/Pellory NMOS Controller.app");
        options_.print = printed_.sink();
    }
    ~NMOSClientModel() override
    {
        model_.reset();
        main_->runPending();
        std::string ignored;
        PelloryNMOSDaemonInstaller::service(options_).unregisterService(&ignored);
        apps::common::setApplicationMainThread(nullptr);
    }

    bool printed(const std::string& start) const { return printed_.anyStartsWith(start); }
    std::string allLines() const { return printed_.joined(); }

    static bool answersPing()
    {
        return test::daemonAnswersPing(kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol());
    }

    void registerDaemon()
    {
        std::string error;
        ASSERT_TRUE(PelloryNMOSDaemonInstaller::service(options_).registerService(&error)) << error;
        ASSERT_TRUE(test::eventually(answersPing)) << "the daemon never answered";
    }

    // Pumps the main thread, moving its time one poll period whenever the
    // condition does not hold yet, until it holds or a real deadline ends.
    bool pump(const std::function<bool()>& condition, std::chrono::seconds deadline = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (main_->runUntil(condition, 100ms)) {
                return true;
            }
            main_->advance(PelloryNMOSDaemonClientModel::kPollPeriod);
        }
        return false;
    }

    bool connectedAndRegistered()
    {
        return pump([&] {
            return model_->isConnected() && model_->clientID() && model_->daemonVersion() == kNMOSDaemonVersion;
        });
    }

    void createModel()
    {
        model_ = PelloryNMOSDaemonClientModel::create(options_);
        main_->runPending();
    }

    xpc::Dictionary nodeSettings() const
    {
        return {{"node_label", xpc::Value("Model Node")},
                {"node_description", xpc::Value("Built by the client model")},
                {"http_port", xpc::Value(node_.port)},
                {"advertised_ip", xpc::Value("127.0.0.1")}};
    }
    bool configure()
    {
        Result<bool> applied;
        model_->updateConfiguration(nodeSettings(), applied.completion());
        return pump([&] { return applied.ran; }) && applied.value == true;
    }

    test::TempRoot root_;
    test::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.path() / "no-bus").string()).c_str()};
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    NMOSDaemonAccessOptions options_;
    test::PrintedLines printed_;
    std::shared_ptr<PelloryNMOSDaemonClientModel> model_;
    nmos_app_test::NodeAPI node_{test::freeLoopbackPort()};
};

TEST_F(NMOSClientModel, TheStatusFollowsTheDaemonsRegistrationAndConnection)
{
    createModel();
    EXPECT_EQ(model_->connectionState(), State::connecting);
    EXPECT_TRUE(pump([&] { return printed("XPC error: "); })) << allLines();  // the version check found no daemon
    main_->advance(PelloryNMOSDaemonClientModel::kStartupGrace);
    EXPECT_EQ(model_->connectionState(), State::notConnected);

    PelloryNMOSDaemonInstaller::install(options_);
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    // The daemon may not listen yet when the ping goes out.
    EXPECT_TRUE(pump([&] { return printed("Ping reply: true") || printed("Ping error: "); })) << allLines();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    EXPECT_EQ(model_->daemonStatus(), 1);
    EXPECT_EQ(model_->connectionState(), State::connected);
    EXPECT_FALSE(model_->isConfigured());
    EXPECT_TRUE(printed("Registered clientID: " + *model_->clientID())) << allLines();

    PelloryNMOSDaemonInstaller::uninstall(options_);
    ASSERT_TRUE(pump([&] { return model_->daemonStatus() == 0 && !model_->isConnected(); })) << allLines();
    EXPECT_FALSE(model_->hasServiceConnection());
    EXPECT_EQ(model_->connectionState(), State::notConnected);
    EXPECT_EQ(model_->daemonVersion(), kNMOSDaemonVersion);  // never reset
}

TEST_F(NMOSClientModel, ConfigureBuildAndRemoveRoundTripThroughTheDaemonToTheNode)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();

    ASSERT_TRUE(configure()) << allLines();
    EXPECT_TRUE(model_->isConfigured());
    EXPECT_TRUE(printed("Daemon configuration applied: true")) << allLines();
    // The daemon's broadcast reaches this client too.
    ASSERT_TRUE(pump([&] {
        const auto* label = [&]() -> const xpc::Value* {
            const auto& c = model_->currentConfiguration();
            auto it = c.find("node_label");
            return it == c.end() ? nullptr : &it->second;
        }();
        return label && *label == xpc::Value("Model Node");
    })) << allLines();
    ASSERT_TRUE(test::eventually([&] { return node_.get("/x-nmos/node/v1.3/self").has_value(); }));
    EXPECT_EQ(node_.get("/x-nmos/node/v1.3/self")->value("label", ""), "Model Node");

    Result<std::optional<std::string>> device, sender, receiver;
    model_->createDevice("Camera", std::string("A test camera"), device.completion());
    ASSERT_TRUE(pump([&] { return device.ran; }));
    ASSERT_TRUE(device.value && *device.value) << allLines();
    const std::string deviceID = **device.value;
    model_->addSender(deviceID, "Out", std::nullopt, std::string("Group"), Format::audio, 2, sender.completion());
    model_->addReceiver(deviceID, "In", std::nullopt, std::nullopt, Format::video, receiver.completion());
    ASSERT_TRUE(pump([&] { return sender.ran && receiver.ran; }));
    ASSERT_TRUE(*sender.value && *receiver.value) << allLines();
    EXPECT_TRUE(test::eventually([&] {
        return node_.lists("devices", deviceID) && node_.lists("senders", **sender.value) &&
               node_.lists("receivers", **receiver.value);
    }));
    const auto devices = node_.get("/x-nmos/node/v1.3/devices/" + nmos_app_test::lower(deviceID));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->value("label", ""), "Camera");

    Result<bool> senderGone, removed;
    model_->removeSender(**sender.value, deviceID, senderGone.completion());
    ASSERT_TRUE(pump([&] { return senderGone.ran; }));
    EXPECT_EQ(senderGone.value, true);
    EXPECT_TRUE(test::eventually([&] { return !node_.lists("senders", **sender.value); }));
    model_->removeDevice(deviceID, removed.completion());
    ASSERT_TRUE(pump([&] { return removed.ran; }));
    EXPECT_EQ(removed.value, true);
    EXPECT_TRUE(test::eventually([&] {
        const auto ids = node_.listed("devices");
        return ids && !node_.lists("devices", deviceID) && !node_.lists("receivers", **receiver.value);
    }));

    Result<std::optional<xpc::Dictionary>> parsed;
    model_->parseSDP("v=0\r\ns=Cam\r\nm=audio 5004 RTP/AVP 97\r\n", parsed.completion());
    ASSERT_TRUE(pump([&] { return parsed.ran; }));
    ASSERT_TRUE(parsed.value && *parsed.value);
    EXPECT_EQ((*parsed.value)->at("senderName"), xpc::Value("Cam"));
}

TEST_F(NMOSClientModel, TheClientIDIsAnnouncedToTheViewsThatReadIt)
{
    registerDaemon();
    createModel();
    int changes = 0;
    // A view that reads only the client ID (the builder's ready rule) hears
    // the registration reply, which comes after the version reply.
    auto watch = apps::common::withObservationTracking([&] { (void)model_->clientID(); }, [&] { ++changes; });
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    EXPECT_EQ(changes, 1);
}

TEST_F(NMOSClientModel, ADaemonRestartDropsTheOldClientIDAndRegistersAgain)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    ASSERT_TRUE(configure()) << allLines();
    const std::string first = *model_->clientID();
    const auto pid = PelloryNMOSDaemonInstaller::service(options_).daemonPid();
    ASSERT_TRUE(pid);

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(pump([&] { return !model_->isConnected(); })) << allLines();
    // The dead connection went with the old process's client ID.
    EXPECT_FALSE(model_->hasServiceConnection());
    EXPECT_FALSE(model_->clientID());
    // The service manager starts the daemon again; the loop connects and
    // registers with the new process.
    ASSERT_TRUE(pump([&] { return model_->isConnected() && model_->clientID() && *model_->clientID() != first; }))
        << allLines();
    EXPECT_TRUE(printed("XPC connection interrupted")) << allLines();

    // The new client ID is the new daemon's: a device is created under it.
    Result<std::optional<std::string>> device;
    model_->createDevice("After Restart", std::nullopt, device.completion());
    ASSERT_TRUE(pump([&] { return device.ran; }));
    ASSERT_TRUE(device.value && *device.value) << allLines();
    EXPECT_TRUE(test::eventually([&] { return node_.lists("devices", **device.value); }));
}

// A registration the daemon refused (no room for another client of this
// process) used to be stored as the empty client ID, announced as
// "Registered clientID: " and never tried again, so that every device call
// after it failed with no reason shown. Now the model says the daemon
// refused it, keeps no client ID, and registers once there is room.
TEST_F(NMOSClientModel, ARefusedRegistrationIsShownAndTriedAgainLater)
{
    registerDaemon();
    // This process takes its share of the daemon's clients first.
    test::HeldClientPlaces held;
    ASSERT_FALSE(held.ids.empty());

    createModel();
    EXPECT_TRUE(pump([&] { return printed("The daemon refused to register this application"); })) << allLines();
    EXPECT_FALSE(model_->clientID());
    ASSERT_TRUE(model_->registrationRefusal());
    EXPECT_EQ(model_->registrationRefusal()->rfind("registration refused: process ", 0), 0u)
        << *model_->registrationRefusal();
    EXPECT_FALSE(printed("Registered clientID: ")) << allLines();
    // Room again: the model registers without being asked.
    ASSERT_TRUE(held.freeOne());
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    EXPECT_FALSE(model_->clientID()->empty());
    EXPECT_FALSE(model_->registrationRefusal());
    EXPECT_TRUE(printed("Registered clientID: " + *model_->clientID())) << allLines();
}

TEST_F(NMOSClientModel, ADeviceRefusedWhileNoNodeRunsDoesNotAppearWhenTheNodeIsBuilt)
{
    registerDaemon();
    createModel();
    ASSERT_TRUE(connectedAndRegistered()) << allLines();
    ASSERT_FALSE(model_->isConfigured());

    Result<std::optional<std::string>> device;
    model_->createDevice("Too Early", std::nullopt, device.completion());
    ASSERT_TRUE(pump([&] { return device.ran; }));
    ASSERT_TRUE(device.value);
    EXPECT_FALSE(*device.value);

    ASSERT_TRUE(configure()) << allLines();
    ASSERT_TRUE(test::eventually([&] { return node_.listed("devices").has_value(); }));
    EXPECT_EQ(node_.listed("devices")->size(), 0u);
}

TEST_F(NMOSClientModel, AVersionMismatchKeepsTheDaemonWhenItCouldNotBeInstalledAgain)
{
    registerDaemon();
    options_.expectedDaemonVersion = "1.0b99";
    options_.applicationPath = root_.fixed("/Users/someone/Downloads/Pellory NMOS Controller.app");
    PelloryNMOSDaemonInstaller::checkDaemonVersion(options_);
    ASSERT_TRUE(pump([&] { return printed("Daemon version 1.0b15 differs from 1.0b99; not reinstalling"); }))
        << allLines();
    EXPECT_EQ(PelloryNMOSDaemonInstaller::service(options_).status(), Status::Enabled);
    EXPECT_TRUE(answersPing());
}

TEST_F(NMOSClientModel, AVersionMismatchReinstallsTheDaemonOneSecondLater)
{
    registerDaemon();
    const auto before = PelloryNMOSDaemonInstaller::service(options_).daemonPid();
    options_.expectedDaemonVersion = "1.0b99";
    PelloryNMOSDaemonInstaller::checkDaemonVersion(options_);
    ASSERT_TRUE(test::eventually(
        [&] { return !std::filesystem::exists(PelloryNMOSDaemonInstaller::service(options_).recordPath()); }))
        << allLines();
    ASSERT_TRUE(main_->runUntil([&] { return main_->pendingTimers() == 1; })) << allLines();
    main_->advance(999ms);
    EXPECT_FALSE(printed("Daemon status: "));
    main_->advance(1ms);
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    EXPECT_TRUE(test::eventually(answersPing));
    EXPECT_NE(PelloryNMOSDaemonInstaller::service(options_).daemonPid(), before);
}

TEST_F(NMOSClientModel, InstallingFromTheBuildFolderRunsTheDaemonWithoutCopyingAnything)
{
    // As the program run from the build folder has it: the application, the
    // daemon's description, the daemon and the supervisor all found where
    // the build made them, nothing below the root's applications folder.
    options_.applicationPath.clear();
    options_.bundleDir.clear();
    bool alerted = false;
    options_.alert = [&](const std::string&, const std::string&, const std::vector<std::string>&) {
        alerted = true;
        return 0;
    };
    std::string why;
    EXPECT_TRUE(PelloryNMOSDaemonInstaller::installCanSucceed(options_, &why)) << why;
    PelloryNMOSDaemonInstaller::install(options_);
    EXPECT_FALSE(alerted) << allLines();
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    EXPECT_TRUE(test::eventually(answersPing)) << allLines();
    EXPECT_FALSE(std::filesystem::exists(root_.fixed("/Applications/")));
}

TEST_F(NMOSClientModel, InstallingFromOutsideTheApplicationsFolderRegistersNothing)
{
    options_.applicationPath = root_.fixed("/Volumes/Disk/Pellory NMOS Controller.app");
    std::vector<std::string> shown;
    options_.alert = [&](const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons) {
        shown = {message, informative};
        shown.insert(shown.end(), buttons.begin(), buttons.end());
        return 0;
    };
    PelloryNMOSDaemonInstaller::install(options_);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "Move the app to /Applications");
    EXPECT_NE(shown[1].find("Installing from " + options_.applicationPath.string() + " is not supported"),
              std::string::npos);
    EXPECT_EQ(shown[2], "OK");
    EXPECT_EQ(PelloryNMOSDaemonInstaller::service(options_).status(), Status::NotRegistered);
    // The folder this platform really wants is in the log beside the alert.
    EXPECT_TRUE(printed("Install Daemon: the daemon is registered only for an application below " +
                        root_.fixed("/Applications/").string() + "; this one runs from " +
                        options_.applicationPath.string()))
        << allLines();
}

}  // namespace
