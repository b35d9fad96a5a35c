// The client class against the daemon's service object served in this
// process on the named service (a node that accepts everything stands in
// for the NMOS node).

#include "daemons/nmos/client/pellory_nmos_daemon_client.h"

#include "daemons/nmos/service/pellory_nmos_daemon_service.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/nmos_client_callbacks.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>

namespace {

using namespace pellory;
namespace xpc = platform::xpc;
using xpc::Value;

constexpr const char* kDevice = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kSender = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000a1";
constexpr const char* kReceiver = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000b1";

// What the nodes of one daemon were asked to change, one line per call.
struct NodeJournal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class AcceptingNode : public nmos::NMOSNode {
public:
    explicit AcceptingNode(std::shared_ptr<NodeJournal> journal) : journal_(std::move(journal)) {}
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
    bool addSender(const nmos::NMOSSenderSpec& spec, const std::string&, const std::string&) override
    {
        journal_->add("addSender " + spec.senderID());
        return true;
    }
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
    bool updateTransportFile(const std::string& sdp, const std::string& id) override
    {
        const auto media = sdp.find("m=video ");
        if (media != std::string::npos) {
            journal_->add("transportFile " + id + " " + sdp.substr(media, sdp.find(' ', media + 8) - media));
        }
        return true;
    }
    bool activateSender(const std::string& id, bool on) override
    {
        journal_->add("activate " + id + (on ? " on" : " off"));
        return true;
    }
    int boundHTTPPort() const override { return 0; }
    bool registered() const override { return false; }

private:
    std::shared_ptr<NodeJournal> journal_;
};

// The daemon as its process entry sets it up, on the named service, in the
// test's root: the root is the test's, made before and gone after the
// client, whose reconnection timer reads it while daemons come and go.
class Daemon {
public:
    Daemon(const test::TempRoot& root, platform::dispatch::SerialQueue& replies, bool configured = true)
    {
        if (configured) {
            root.write("/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json",
                        R"({"node_label": "Test"})");
        }
        PelloryNMOSDaemonService::Options options;
        options.nodeFactory = [journal = journal](const NodeParameters&, std::string*) {
            return std::make_unique<AcceptingNode>(journal);
        };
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
    std::shared_ptr<NodeJournal> journal = std::make_shared<NodeJournal>();
    std::shared_ptr<PelloryNMOSDaemonService> service;

private:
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
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(root, replies);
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

// A registration the daemon refused used to be taken for a daemon not yet
// reachable: the client tore down and asked again every retry interval,
// saying nothing after the first failure. Now it says that the daemon
// refused it and why, waits twice as long after each further refusal, and
// registers once there is room.
TEST(NMOSDaemonClient, ARefusedRegistrationIsSaidAndTriedAgainLessOften)
{
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(root, replies);
    daemon.service->setClientLimit(1, 1);
    daemon.listen();
    platform::log::Capture log;
    // The one place is taken.
    auto callbacks = test::nmosClientCallbacks();
    auto own = xpc::Connection::toService(kNMOSMachServiceName);
    own->setRemoteInterface(PelloryNMOSDaemonServiceProtocol());
    own->resume();
    const auto taken = xpc::callAndWait(own, "registerClient:reply:", {Value(callbacks->endpoint())},
                                        std::chrono::seconds(30));
    ASSERT_TRUE(taken.values && !taken.values->at(0).asString().empty());

    auto options = clientOptions(main, "com.example.test.refused");
    options.refusedRetry = std::chrono::milliseconds(100);
    options.longestRefusedRetry = std::chrono::milliseconds(200);
    auto client = PelloryNMOSDaemonClient::create(options);
    const std::string said = "[NMOSDaemonClient] The daemon refused the registration (registration refused: 1 clients "
                             "are registered); trying again in ";
    EXPECT_TRUE(test::eventually([&] { return log.contains(said + "100 ms."); }));
    EXPECT_TRUE(test::eventually([&] { return log.contains(said + "200 ms."); }));
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->clientID().empty());

    // Room again: it registers without being asked.
    const auto unregistered =
        xpc::callAndWait(own, "unregisterClient:reply:", {taken.values->at(0)}, std::chrono::seconds(30));
    ASSERT_TRUE(unregistered.values);
    EXPECT_TRUE(test::eventually([&] { return client->isConnected(); }));
    EXPECT_FALSE(client->clientID().empty());
    client.reset();
    main.sync([] {});
    own->invalidate();
    callbacks->invalidate();
}

// A registration the daemon ended while the client's connection stayed up
// (another registration with the same identity evicted it, or the daemon
// removed it after a failed callback) went unnoticed: the client kept its
// old client ID, every call was refused, its devices were gone from the
// node and it never registered again. Now it hears of it through the end
// of its callback connection, says so, and registers again with the
// replay of its cache.
TEST(NMOSDaemonClient, ARegistrationTheDaemonEndsIsMadeAgain)
{
    struct Case {
        const char* name;
        // Ends the client's registration `id` on `daemon`.
        std::function<void(Daemon& daemon, const std::string& id, const std::shared_ptr<xpc::Connection>& own,
                           xpc::Listener& callbacks)>
            end;
    };
    const Case cases[] = {
        {"evicted by a registration of the same user with its identity",
         [](Daemon&, const std::string&, const std::shared_ptr<xpc::Connection>& own, xpc::Listener& callbacks) {
             const auto r = xpc::callAndWait(own, "registerClient:identity:reply:",
                                             {Value(callbacks.endpoint()), Value("com.example.test.ended")},
                                             std::chrono::seconds(30));
             ASSERT_TRUE(r.values && !r.values->at(0).asString().empty());
         }},
        {"removed by the daemon",
         [](Daemon& daemon, const std::string& id, const std::shared_ptr<xpc::Connection>&, xpc::Listener&) {
             auto gone = daemon.service->removeClient(id, "the test removed it");
             ASSERT_TRUE(gone);
             gone->invalidate();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempRoot root;
        platform::dispatch::SerialQueue replies("test.replies");
        platform::dispatch::SerialQueue main("test.main");
        Daemon daemon(root, replies);
        daemon.listen();
        platform::log::Capture log;
        auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.ended"));
        auto recorder = std::make_shared<Recorder>();
        client->setDelegate(recorder);
        client->createDeviceWithID(kDevice, "Camera", std::nullopt);
        ASSERT_TRUE(test::eventually([&] { return daemon.service->devicesSnapshot().count(kDevice) == 1; }));
        const std::string first = client->clientID();
        ASSERT_FALSE(first.empty());

        auto callbacks = test::nmosClientCallbacks();
        auto own = xpc::Connection::toService(kNMOSMachServiceName);
        own->setRemoteInterface(PelloryNMOSDaemonServiceProtocol());
        own->resume();
        c.end(daemon, first, own, *callbacks);

        EXPECT_TRUE(recorder->saw("disconnect"));
        EXPECT_TRUE(test::eventually([&] {
            return log.contains("[NMOSDaemonClient] The daemon ended the registration clientID=" + first);
        }));
        // Registered again, under a new ID, and its device is back as its own.
        EXPECT_TRUE(test::eventually([&] {
            const std::string now = client->clientID();
            const auto devices = daemon.service->devicesSnapshot();
            const auto it = devices.find(kDevice);
            return !now.empty() && now != first && it != devices.end() && it->second.clientID == now;
        }));
        client.reset();
        main.sync([] {});
        own->invalidate();
        callbacks->invalidate();
    }
}

// Two processes of one user and program share an identity, so each
// registration evicts the other's: they register again less and less often
// rather than take turns on the node every retry interval.
TEST(NMOSDaemonClient, ClientsThatKeepEvictingEachOtherRegisterLessOften)
{
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(root, replies);
    daemon.listen();
    platform::log::Capture log;
    auto options = clientOptions(main, "com.example.test.twins");
    options.longestRefusedRetry = std::chrono::milliseconds(400);
    auto one = PelloryNMOSDaemonClient::create(options);
    auto other = PelloryNMOSDaemonClient::create(options);
    const std::string said = "; registering again in ";
    EXPECT_TRUE(test::eventually([&] { return log.contains(said + "100 ms."); }));
    EXPECT_TRUE(test::eventually([&] { return log.contains(said + "200 ms."); }));
    EXPECT_TRUE(test::eventually([&] { return log.contains(said + "400 ms."); }));
    one.reset();
    other.reset();
    main.sync([] {});
}

// The identity in the user's defaults is what a registration is known by:
// another user who reads it could register under it. The file was written
// 0644; it is written 0600 now, and one left readable to others is made
// private and keeps its identity.
TEST(NMOSDaemonClient, TheIdentityFileIsReadableByItsOwnerOnly)
{
    constexpr const char* kKept = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000c1";
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: no file
        mode_t mode;
        bool kept;  // the identity in it stays
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, 0, false},
        {"an identity readable by all", std::string(R"({"PelloryNMOSDaemonClientIdentity": ")") + kKept + "\"}",
         0644, true},
        {"no identity, writable by all", std::string("not defaults"), 0666, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempRoot root;
        const auto file = root.fixed("/Library/Preferences/user-0/program.json");
        if (c.contents) {
            root.write("/Library/Preferences/user-0/program.json", *c.contents);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        }
        const std::string identity = PelloryNMOSDaemonClient::identityUUIDIn(file);
        EXPECT_TRUE(isUUID(identity)) << identity;
        if (c.kept) {
            EXPECT_EQ(identity, kKept);
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The next start of the program finds the same identity.
        EXPECT_EQ(PelloryNMOSDaemonClient::identityUUIDIn(file), identity);
    }
}

TEST(NMOSDaemonClient, ARestartedDaemonGetsTheWholeCacheAgain)
{
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    auto daemon = std::make_unique<Daemon>(root, replies);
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

    daemon = std::make_unique<Daemon>(root, replies);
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
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(root, replies, false);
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

// A sender's transport change and activation come back after the daemon
// restarts, after the sender itself and in that order.
TEST(NMOSDaemonClient, ARestartedDaemonGetsTheActivationsAgain)
{
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    auto daemon = std::make_unique<Daemon>(root, replies);
    daemon->listen();
    auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.4"));
    auto recorder = std::make_shared<Recorder>();
    client->setDelegate(recorder);
    ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
    const xpc::Dictionary sdp{{"primaryIPAddress", Value("239.1.1.1")},
                              {"primaryPayloadPortNumber", Value(5004)},
                              {"sourceIPAddress", Value("192.168.1.10")}};
    Answer created, sender, moved, activated;
    client->createDeviceWithID(kDevice, "Camera", std::nullopt, created.completion());
    client->addSenderFromDictionary({{"senderID", Value(kSender)}, {"sdpDictionary", Value(sdp)}}, kDevice,
                                    sender.completion());
    client->updateSenderTransportParams({Value(xpc::Dictionary{{"destination_port", Value(6000)}})}, kSender,
                                        moved.completion());
    client->activateSenderID(kSender, true, activated.completion());
    ASSERT_EQ(activated.get(), true);
    ASSERT_EQ(moved.get(), true);

    daemon.reset();
    ASSERT_TRUE(recorder->saw("disconnect"));
    daemon = std::make_unique<Daemon>(root, replies);
    daemon->listen();
    const std::vector<std::string> expected{"addSender " + std::string(kSender),
                                            "transportFile " + std::string(kSender) + " m=video 6000",
                                            "activate " + std::string(kSender) + " on"};
    EXPECT_TRUE(test::eventually([&] { return daemon->journal->all() == expected; }))
        << testing::PrintToString(daemon->journal->all());

    // A removed sender takes its activation with it.
    Answer removed;
    client->removeSenderID(kSender, kDevice, removed.completion());
    EXPECT_EQ(removed.get(), true);
    EXPECT_TRUE(client->desiredDevices().at(kDevice).activations.empty());
    EXPECT_TRUE(client->desiredDevices().at(kDevice).transportParams.empty());
    client.reset();
    main.sync([] {});
}

// A delegate that activates its sender as soon as it hears of the
// connection: the call comes after the replay that puts the sender back.
class ActivatingDelegate : public Recorder {
public:
    void nmosDaemonClientDidConnect(PelloryNMOSDaemonClient& client) override
    {
        Recorder::nmosDaemonClientDidConnect(client);
        client.activateSenderID(kSender, true, answer.completion());
    }
    Answer answer;
};

TEST(NMOSDaemonClient, CallsFromDidConnectComeAfterTheReplay)
{
    test::TempRoot root;
    platform::dispatch::SerialQueue replies("test.replies");
    platform::dispatch::SerialQueue main("test.main");
    Daemon daemon(root, replies);
    auto client = PelloryNMOSDaemonClient::create(clientOptions(main, "com.example.test.5"));
    client->createDeviceWithID(kDevice, "Camera", std::nullopt);
    client->addSenderFromDictionary({{"senderID", Value(kSender)}}, kDevice);
    auto delegate = std::make_shared<ActivatingDelegate>();
    client->setDelegate(delegate);
    daemon.listen();
    EXPECT_EQ(delegate->answer.get(), true);
    EXPECT_TRUE(test::eventually([&] {
        const auto lines = daemon.journal->all();
        return std::find(lines.begin(), lines.end(), "activate " + std::string(kSender) + " on") != lines.end();
    }));
    client.reset();
    main.sync([] {});
}

}  // namespace
