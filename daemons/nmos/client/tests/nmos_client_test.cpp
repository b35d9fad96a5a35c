// The client class against the daemon's service object served in this
// process on the named service (a node that accepts everything stands in
// for the NMOS node).

#include "daemons/nmos/client/pellory_nmos_daemon_client.h"

#include "daemons/nmos/service/pellory_nmos_daemon_service.h"
#include "daemons/nmos/service/protocol.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace {

using namespace pellory;
namespace xpc = platform::xpc;
using xpc::Value;

constexpr const char* kDevice = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kSender = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000a1";
constexpr const char* kReceiver = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000b1";

class AcceptingNode : public nmos::NMOSNode {
public:
    void setDelegate(std::weak_ptr<nmos::NMOSNodeDelegate>) override {}
    bool start() override { return true; }
    void stop() override {}
    std::optional<std::string> addDeviceWithLabel(const std::string&, const std::optional<std::string>&,
                                                  const std::string& id) override
    {
        return id;
    }
    bool updateDeviceWithID(const std::string&, const std::string&, const std::optional<std::string>&) override
    {
        return true;
    }
    bool removeDevice(const std::string&) override { return true; }
    bool addSender(const nmos::NMOSSenderSpec&, const std::string&, const std::string&) override { return true; }
    bool addReceiver(const nmos::NMOSReceiverSpec&, const std::string&, const std::string&) override { return true; }
    bool removeSenderWithID(const std::string&, const std::string&) override { return true; }
    bool removeReceiverWithID(const std::string&, const std::string&) override { return true; }
    bool updateSenderWithID(const std::string&, const std::string&, const std::string&, std::int64_t) override
    {
        return true;
    }
    bool updateReceiverWithID(const std::string&, const std::string&, const std::string&, std::int64_t) override
    {
        return true;
    }
    bool updateTransportFile(const std::string&, const std::string&) override { return true; }
    bool activateSender(const std::string&, bool) override { return true; }
    int boundHTTPPort() const override { return 0; }
    bool registered() const override { return false; }
};

// The daemon as its process entry sets it up, on the named service.
class Daemon {
public:
    explicit Daemon(platform::dispatch::SerialQueue& replies, bool configured = true)
    {
        if (configured) {
            root_.write("/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json",
                        R"({"node_label": "Test"})");
        }
        PelloryNMOSDaemonService::Options options;
        options.nodeFactory = [](const NodeParameters&, std::string*) { return std::make_unique<AcceptingNode>(); };
        options.lanTest = [] { return true; };
        options.replyQueue = &replies;
        options.monitorPaths = false;
        service = PelloryNMOSDaemonService::create(std::move(options));
    }
    void listen()
    {
        std::string error;
        listener_ = xpc::Listener::forService(kNMOSMachServiceName, {::geteuid(), ::getegid()}, &error);
        ASSERT_TRUE(listener_) << error;
        auto s = service;
        listener_->setDelegate([s, this](const std::shared_ptr<xpc::Connection>& c) {
            c->setExportedInterface(PelloryNMOSDaemonServiceProtocol());
            c->setExportedObject(s->exportedObject());
            c->setRemoteInterface(PelloryNMOSDaemonClientListener());
            c->resume();
            std::lock_guard lock(mutex_);
            accepted_.push_back(c);
            return true;
        });
        listener_->resume();
    }
    ~Daemon()
    {
        if (listener_) {
            listener_->invalidate();
        }
        std::lock_guard lock(mutex_);
        for (auto& c : accepted_) {
            c->invalidate();
        }
    }
    std::shared_ptr<PelloryNMOSDaemonService> service;

private:
    test::TempRoot root_;
    std::unique_ptr<xpc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<xpc::Connection>> accepted_;
};

class Recorder : public PelloryNMOSDaemonClientDelegate {
public:
    void nmosDaemonClientDidConnect(PelloryNMOSDaemonClient&) override { add("connect"); }
    void nmosDaemonClientDidDisconnect(PelloryNMOSDaemonClient&) override { add("disconnect"); }
    void nmosDaemonClientReceiverDidActivate(PelloryNMOSDaemonClient&, const std::string& r, const std::string& d,
                                             const xpc::Dictionary& sdp) override
    {
        add("receiver " + r + " " + d + " " + Value(sdp).describe());
    }
    void nmosDaemonClientSenderDidActivate(PelloryNMOSDaemonClient&, const std::string& s, const std::string& d,
                                           bool on, const std::optional<xpc::Dictionary>&) override
    {
        add("sender " + s + " " + d + (on ? " on" : " off"));
    }
    void nmosDaemonClientConfigurationDidChange(PelloryNMOSDaemonClient&, const xpc::Dictionary&) override
    {
        add("configuration");
    }
    bool saw(const std::string& prefix)
    {
        return test::eventually([&] {
            std::lock_guard lock(mutex_);
            for (const auto& l : lines_) {
                if (l.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    void add(std::string line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A completion's answer, waited for.
struct Answer {
    std::mutex mutex;
    std::optional<bool> value;
    PelloryNMOSDaemonClient::Completion completion()
    {
        return [this](bool v) {
            std::lock_guard lock(mutex);
            value = v;
        };
    }
    std::optional<bool> get()
    {
        test::eventually([&] {
            std::lock_guard lock(mutex);
            return value.has_value();
        });
        std::lock_guard lock(mutex);
        return value;
    }
};

PelloryNMOSDaemonClient::Options clientOptions(platform::dispatch::SerialQueue& queue, const char* identity)
{
    PelloryNMOSDaemonClient::Options options;
    options.queue = &queue;
    options.retryInterval = std::chrono::milliseconds(100);
    options.identity = identity;
    return options;
}

TEST(NMOSDaemonClient, CallsWithoutADaemonAnswerNoAndTheCacheArrivesOnceItListens)
{
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(replies);
    auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.1"));
    auto recorder = std::make_shared<Recorder>();
    client->setDelegate(recorder);

    Answer created, sender, receiver, stray;
    client->createDeviceWithID(kDevice, "Camera", std::string("A camera"), created.completion());
    client->addSenderFromDictionary({{"senderID", Value(kSender)}, {"label", Value("Out")}}, kDevice,
                                    sender.completion());
    client->addReceiverFromDictionary({{"receiverID", Value(kReceiver)}}, kDevice, receiver.completion());
    // A device never created through the client is not cached.
    client->addSenderFromDictionary({{"senderID", Value(kSender)}}, "0a1b2c3d-aaaa-4bbb-8ccc-0000000000ff",
                                    stray.completion());
    EXPECT_EQ(created.get(), false);
    EXPECT_EQ(sender.get(), false);
    EXPECT_EQ(receiver.get(), false);
    EXPECT_EQ(stray.get(), false);
    EXPECT_EQ(client->desiredDevices().size(), 1u);

    daemon.listen();
    ASSERT_TRUE(recorder->saw("connect"));
    EXPECT_FALSE(client->clientID().empty());
    EXPECT_TRUE(test::eventually([&] {
        const auto devices = daemon.service->devicesSnapshot();
        const auto it = devices.find(kDevice);
        return it != devices.end() && it->second.senders.size() == 1 && it->second.receivers.size() == 1;
    }));
    EXPECT_EQ(daemon.service->identitiesSnapshot().begin()->second, "com.example.test.1");

    // Replacing and removing keep the cache as the daemon's model.
    Answer replaced, removed;
    client->addSenderFromDictionary({{"senderID", Value(kSender)}, {"label", Value("Renamed")}}, kDevice,
                                    replaced.completion());
    EXPECT_EQ(replaced.get(), true);
    const auto cached = client->desiredDevices().at(kDevice);
    ASSERT_EQ(cached.senders.size(), 1u);
    EXPECT_EQ(cached.senders[0].at("label"), Value("Renamed"));
    client->removeReceiverID(kReceiver, kDevice, removed.completion());
    EXPECT_EQ(removed.get(), true);
    EXPECT_TRUE(client->desiredDevices().at(kDevice).receivers.empty());

    // Callbacks reach the delegate.
    daemon.service->nodeDidActivateSender(kSender, true, nlohmann::json::object());
    EXPECT_TRUE(recorder->saw(std::string("sender ") + kSender + " " + kDevice + " on"));

    // Quitting unregisters, and the daemon drops the client's devices.
    client->applicationWillTerminate();
    EXPECT_TRUE(test::eventually([&] { return daemon.service->devicesSnapshot().empty(); }));
    client.reset();
    main.sync([] {});
}

TEST(NMOSDaemonClient, ARestartedDaemonGetsTheWholeCacheAgain)
{
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    auto daemon = std::make_unique<Daemon>(replies);
    daemon->listen();
    auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.2"));
    auto recorder = std::make_shared<Recorder>();
    client->setDelegate(recorder);
    ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
    Answer created, sender;
    client->createDeviceWithID(kDevice, "Camera", std::nullopt, created.completion());
    client->addSenderFromDictionary({{"senderID", Value(kSender)}}, kDevice, sender.completion());
    EXPECT_EQ(created.get(), true);
    EXPECT_EQ(sender.get(), true);
    const std::string first = client->clientID();

    // The daemon goes away: the client notices and waits for it.
    daemon.reset();
    EXPECT_TRUE(recorder->saw("disconnect"));
    EXPECT_TRUE(test::eventually([&] { return !client->isConnected(); }));

    daemon = std::make_unique<Daemon>(replies);
    daemon->listen();
    EXPECT_TRUE(test::eventually([&] {
        const auto devices = daemon->service->devicesSnapshot();
        const auto it = devices.find(kDevice);
        return it != devices.end() && it->second.senders.size() == 1;
    }));
    EXPECT_NE(client->clientID(), first);
    client.reset();
    main.sync([] {});
}

TEST(NMOSDaemonClient, TheReplayReachesADaemonThatHasNoNodeYet)
{
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(replies, false);
    auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.3"));
    client->createDeviceWithID(kDevice, "Camera", std::nullopt);
    client->addSenderFromDictionary({{"senderID", Value(kSender)}}, kDevice);
    client->addReceiverFromDictionary({{"receiverID", Value(kReceiver)}}, kDevice);
    daemon.listen();
    // The daemon answers NO to the device (no node), keeps it, and gets the
    // senders and receivers too, ready for its first node.
    EXPECT_TRUE(test::eventually([&] {
        const auto devices = daemon.service->devicesSnapshot();
        const auto it = devices.find(kDevice);
        return it != devices.end() && it->second.senders.size() == 1 && it->second.receivers.size() == 1;
    }));
    client.reset();
    main.sync([] {});
}

}  // namespace
