// The NMOS daemon's service object in process: real XPC callback
// connections to test clients, a node that records what it is asked.

#include "daemons/nmos/service/pellory_nmos_daemon_service.h"

#include "daemons/nmos/service/protocol.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace pellory;
using xpc::Value;

constexpr const char* kFile = "/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json";
// The same ID in two spellings. Tests send the upper-case one and expect the lower-case one in the
// model, in node calls and in callbacks, which checks that the service brings device IDs to lower
// case before it uses them as keys.
constexpr const char* kDevice = "0A1B2C3D-AAAA-4BBB-8CCC-000000000001";
constexpr const char* kDeviceLower = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kSender = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000a1";
constexpr const char* kReceiver = "0a1b2c3d-aaaa-4bbb-8ccc-0000000000b1";

// What every node of one test was asked, in order, one line per call.
struct NodeJournal {
    // Node calls come from the service's configuration queue while the test thread reads, so the
    // lines are reached through add() and all(), which take this lock. It is not recursive:
    // neither may be called with it held.
    std::mutex mutex;
    std::vector<std::string> lines;
    int nodesMade = 0;
    bool failDeviceAdds = false;
    std::vector<NodeParameters> parameters;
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
    // Compares whole lines, so a test must know every field of the call it looks for. The search
    // runs on the copy from all(), outside the lock.
    bool has(const std::string& line)
    {
        const auto l = all();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
};

// Stands in for the real node: it writes each call to the shared journal and answers yes, so a NO
// from the service in these tests comes from the service's own checks. The one exception is
// addDeviceWithLabel, which can be told to fail. Several nodes share one journal, and the number
// given at construction tells their lines apart.
class RecordingNode : public nmos::NMOSNode {
public:
    RecordingNode(std::shared_ptr<NodeJournal> journal, int number) : j_(std::move(journal)), n_(number) {}
    void setDelegate(std::weak_ptr<nmos::NMOSNodeDelegate> d) override { delegate = std::move(d); }
    bool start() override
    {
        log("start");
        return true;
    }
    void stop() override { log("stop"); }
    std::optional<std::string> addDeviceWithLabel(const std::string& label, const std::optional<std::string>&,
                                                  const std::string& id) override
    {
        log("addDevice " + id + " " + label);
        if (j_->failDeviceAdds) {
            return std::nullopt;
        }
        return id;
    }
    bool updateDeviceWithID(const std::string& id, const std::string& label, const std::optional<std::string>&) override
    {
        log("updateDevice " + id + " " + label);
        return true;
    }
    bool removeDevice(const std::string& id) override
    {
        log("removeDevice " + id);
        return true;
    }
    bool addSender(const nmos::NMOSSenderSpec& s, const std::string& id, const std::string& group) override
    {
        // Only the length of the SDP goes into this line, which keeps it short; a test that needs
        // the text itself looks at the transportFile line instead. Because of that length, tests
        // match this line by its beginning.
        log("addSender " + s.senderID() + " " + id + " " + group + " sdp=" + std::to_string(s.sdpString().size()));
        return true;
    }
    bool addReceiver(const nmos::NMOSReceiverSpec& r, const std::string& id, const std::string& group) override
    {
        log("addReceiver " + r.receiverID() + " " + id + " " + group);
        return true;
    }
    bool removeSenderWithID(const std::string& s, const std::string& d) override
    {
        log("removeSender " + s + " " + d);
        return true;
    }
    bool removeReceiverWithID(const std::string& r, const std::string& d) override
    {
        log("removeReceiver " + r + " " + d);
        return true;
    }
    bool updateSenderWithID(const std::string& s, const std::string& label, const std::string& group,
                            std::int64_t) override
    {
        log("updateSender " + s + " " + label + " " + group);
        return true;
    }
    bool updateReceiverWithID(const std::string& r, const std::string& label, const std::string& group,
                              std::int64_t) override
    {
        log("updateReceiver " + r + " " + label + " " + group);
        return true;
    }
    bool updateTransportFile(const std::string& sdp, const std::string& s) override
    {
        log("transportFile " + s + " " + sdp);
        return true;
    }
    bool activateSender(const std::string& s, bool enable) override
    {
        log("activate " + s + (enable ? " on" : " off"));
        return true;
    }
    int boundHTTPPort() const override { return 0; }
    bool registered() const override { return false; }

    std::weak_ptr<nmos::NMOSNodeDelegate> delegate;

private:
    // The number comes first, so the second node of a test writes lines such as "node2 stop" and a
    // call that reached the old node cannot be taken for one on the new node.
    void log(const std::string& line) { j_->add("node" + std::to_string(n_) + " " + line); }
    std::shared_ptr<NodeJournal> j_;
    int n_;
};

// A client of the daemon: its callback listener and what it was told.
class Client {
public:
    Client()
    {
        // The handlers capture this and write each callback as one line: a word for its kind, the
        // IDs, then the payload as describe() prints it. Tests match the start of such a line and
        // search the rest for values.
        object_->handle("receiverDidActivateWithID:deviceID:sdpDictionary:",
                        [this](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
                            note("receiver " + a[0].asString() + " " + a[1].asString() + " " + a[2].describe());
                        });
        object_->handle("senderDidActivateWithID:deviceID:masterEnable:activeParameters:",
                        [this](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
                            note("sender " + a[0].asString() + " " + a[1].asString() + " " +
                                 (a[2].asBool() ? "on " : "off ") + a[3].describe());
                        });
        object_->handle("configurationDidChange:", [this](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
            note("configuration " + a[0].describe());
        });
        // Each connection the daemon opens back to this client arrives here. It is kept in
        // callbacks_ because ending it is how drop() imitates a client process that has gone.
        listener_->setDelegate([this](const std::shared_ptr<xpc::Connection>& c) {
            {
                std::lock_guard lock(mutex_);
                callbacks_.push_back(c);
            }
            c->setExportedInterface(PelloryNMOSDaemonClientListener());
            c->setExportedObject(object_);
            c->resume();
            return true;
        });
        listener_->resume();
    }
    ~Client() { drop(); }
    // The client process goes away: its callback connections end.
    void drop()
    {
        // The list is swapped out under the lock and the connections are ended outside it, so
        // invalidate() never runs while mutex_ is held, the lock that note() needs on the callback
        // side. A second call, as from the destructor after a test has dropped the client itself,
        // finds an empty list and does nothing.
        std::vector<std::shared_ptr<xpc::Connection>> callbacks;
        {
            std::lock_guard lock(mutex_);
            callbacks.swap(callbacks_);
        }
        for (auto& c : callbacks) {
            c->invalidate();
        }
    }
    xpc::Value endpoint() { return Value(listener_->endpoint()); }
    std::vector<std::string> journal()
    {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    // Callbacks are one-way and arrive in their own time, so this polls until a line starts with
    // the prefix or the wait runs out. The prefix must match from the first character: rfind with
    // position 0 looks nowhere else.
    bool saw(const std::string& prefix)
    {
        return test::eventually([&] {
            for (const auto& l : journal()) {
                if (l.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    void note(std::string line)
    {
        std::lock_guard lock(mutex_);
        journal_.push_back(std::move(line));
    }
    std::unique_ptr<xpc::Listener> listener_ = xpc::Listener::anonymous();
    std::shared_ptr<xpc::ExportedObject> object_ = std::make_shared<xpc::ExportedObject>();
    std::mutex mutex_;
    std::vector<std::string> journal_;
    std::vector<std::shared_ptr<xpc::Connection>> callbacks_;
};

// One connection to the service, as a client process has: calls go over a
// real socket pair, so the service sees a connection of its own per peer.
class Peer {
public:
    explicit Peer(const std::shared_ptr<PelloryNMOSDaemonService>& service)
    {
        // The service's end of the pair is set up here as the daemon would do it: the service's
        // exported object for calls coming in, the listener interface for callbacks going out. It
        // is kept in served_ so that the destructor can end both sides. The captured service
        // pointer keeps the service alive as long as this listener's delegate.
        listener_->setDelegate([service, this](const std::shared_ptr<xpc::Connection>& c) {
            served_ = c;
            c->setExportedInterface(PelloryNMOSDaemonServiceProtocol());
            c->setExportedObject(service->exportedObject());
            c->setRemoteInterface(PelloryNMOSDaemonClientListener());
            c->resume();
            return true;
        });
        listener_->resume();
        connection_ = xpc::Connection::fromEndpoint(listener_->endpoint());
        connection_->setRemoteInterface(PelloryNMOSDaemonServiceProtocol());
        connection_->resume();
    }
    ~Peer()
    {
        connection_->invalidate();
        if (served_) {
            served_->invalidate();
        }
    }
    // A call that ends in an error or a timeout is recorded as a test failure and gives an empty
    // array. Tests that expect an error must use callRaw, which hands over the result as it is.
    xpc::Array call(const std::string& selector, xpc::Array args)
    {
        const auto r = xpc::callAndWait(connection_, selector, std::move(args), std::chrono::seconds(30));
        if (!r.values) {
            ADD_FAILURE() << selector << ": " << (r.error ? r.error->describe() : std::string("timed out"));
            return {};
        }
        return *r.values;
    }
    xpc::SyncResult callRaw(const std::string& selector, xpc::Array args)
    {
        return xpc::callAndWait(connection_, selector, std::move(args), std::chrono::seconds(30));
    }
    // True only for a single reply value of true. Since call() records a failure when no reply
    // comes, EXPECT_FALSE on this proves that the service really answered NO and did not merely
    // break off the call.
    bool yes(const std::string& selector, xpc::Array args)
    {
        const auto r = call(selector, std::move(args));
        return r.size() == 1 && r[0] == Value(true);
    }
    // A missing identity goes out as null, not as an empty string. The returned ID can be used
    // only through this same Peer, because the service ties it to the connection that registered
    // it; tests use that to act as a stranger with somebody else's ID.
    std::string registerClient(Client& c, const char* identity = nullptr)
    {
        const auto r = call("registerClient:identity:reply:", {c.endpoint(), identity ? Value(identity) : Value()});
        return r.empty() ? "" : r[0].asString();
    }
    // The test's device "Cam" (kDevice) for client `clientID`.
    bool createCamera(const std::string& clientID)
    {
        return yes("createDeviceWithLabel:description:deviceID:forClientID:reply:",
                   {Value("Cam"), Value(), Value(kDevice), Value(clientID)});
    }
    // Sender kSender with `sdp` on that device.
    bool addSender(const std::string& clientID, const xpc::Dictionary& sdp);

private:
    std::unique_ptr<xpc::Listener> listener_ = xpc::Listener::anonymous();
    std::shared_ptr<xpc::Connection> connection_;
    std::shared_ptr<xpc::Connection> served_;
};

xpc::Dictionary senderDictionary(const char* id, xpc::Dictionary sdp = {})
{
    xpc::Dictionary d{{"senderID", Value(id)}, {"label", Value("Out 1")}, {"format", Value(0)}};
    // Without SDP values the key is left out altogether, so the service sees a sender that has no
    // sdpDictionary rather than one with an empty dictionary.
    if (!sdp.empty()) {
        d["sdpDictionary"] = Value(std::move(sdp));
    }
    return d;
}

// One video stream whose values can be found again in the SDP text: the port becomes "m=video
// 5004", and session ID 42 with version 3 starts the origin line as "o=- 42 3". An update that
// moves the version on must then show "o=- 42 4".
const xpc::Dictionary kVideoSdp{{"primaryIPAddress", Value("239.1.1.1")},
                                {"primaryPayloadPortNumber", Value(5004)},
                                {"sourceIPAddress", Value("192.168.1.10")},
                                {"payloadType", Value(96)},
                                {"sessionID", Value("42")},
                                {"sessionVersion", Value(3)},
                                {"videoWidth", Value(1920)},
                                {"videoHeight", Value(1080)}};

// Defined down here because it needs senderDictionary, which comes after the class.
bool Peer::addSender(const std::string& clientID, const xpc::Dictionary& sdp)
{
    return yes("addSenderFromDictionary:toDeviceID:forClientID:reply:",
               {Value(senderDictionary(kSender, sdp)), Value(kDevice), Value(clientID)});
}

// Each test gets its own settings folder, journal and reply queue. The stored configuration is
// read while the service is being created, so a test that wants one must write kFile before it
// calls make().
class NMOSService : public ::testing::Test {
protected:
    std::shared_ptr<PelloryNMOSDaemonService> make(bool lan = true)
    {
        PelloryNMOSDaemonService::Options options;
        // The factory holds its own reference to the journal instead of capturing the fixture, so
        // nodes can go on writing to it for as long as the service keeps them.
        auto journal = journal_;
        options.nodeFactory = [journal](const NodeParameters& p, std::string*) -> std::unique_ptr<nmos::NMOSNode> {
            // The journal's lock is held while the node is made, so the constructor of
            // RecordingNode must not write a line: add() would wait for this same lock. The count
            // is raised first, which makes the first node number 1.
            std::lock_guard lock(journal->mutex);
            journal->parameters.push_back(p);
            return std::make_unique<RecordingNode>(journal, ++journal->nodesMade);
        };
        options.lanTest = [lan] { return lan; };
        options.replyQueue = &replies_;
        // With no path monitor the real network of the test machine has no say: whether there is a
        // LAN is decided by the lan argument alone.
        options.monitorPaths = false;
        return PelloryNMOSDaemonService::create(std::move(options));
    }
    // A configured service with a running node (node1).
    std::shared_ptr<PelloryNMOSDaemonService> makeRunning()
    {
        root_.write(kFile, R"({"node_label": "Rack", "http_port": 8123})");
        auto s = make();
        // create() may return before the configuration queue has built the node, so this waits;
        // tests that look for lines of node1 depend on it.
        EXPECT_TRUE(test::eventually([&] { return s->hasNode(); }));
        return s;
    }

    // The service is given a plain pointer to this queue, so the queue must outlive it. It does,
    // since the services are locals of the test bodies and the fixture's members go after those.
    platform::dispatch::SerialQueue replies_{"test.replies"};
    test::TempRoot root_;
    std::shared_ptr<NodeJournal> journal_ = std::make_shared<NodeJournal>();
};

TEST_F(NMOSService, AFreshMachineWaitsForItsFirstConfiguration)
{
    // The capture has to exist before make(), because the lines looked for are written while the
    // service is being created.
    platform::log::Capture capture;
    auto s = make();
    EXPECT_TRUE(capture.contains("No configuration data found!"));
    EXPECT_TRUE(capture.contains("deferring node creation until a client supplies the initial configuration"));
    EXPECT_FALSE(s->hasNode());
    EXPECT_FALSE(std::filesystem::exists(root_.fixed(kFile)));
    Peer p(s);
    EXPECT_EQ(p.call("getDaemonInfo:", {}),
              (xpc::Array{Value(xpc::Dictionary{{"version", Value("1.0b15")}, {"configured", Value(false)}})}));

    Client c;
    const std::string id = p.registerClient(c);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("Studio A")}})}));
    // No waiting here: once an update has been answered YES, the node must be there. Polling would
    // hide a reply that goes out too early.
    EXPECT_TRUE(s->hasNode());
    EXPECT_EQ(p.call("getDaemonInfo:", {})[0].find("configured")->asBool(), true);
    // The rebuild made a node ID and stored it with the label.
    const auto config = s->configurationSnapshot();
    ASSERT_TRUE(config.count("node_uuid"));
    EXPECT_TRUE(isUUID(config.at("node_uuid").asString()));
    // The host name is derived from the label: "Studio A" is put in lower case and its space
    // becomes a hyphen.
    EXPECT_EQ(journal_->parameters.back().hostname, "studio-a");
    std::string why;
    // The file may be written after the reply has gone out, hence the polling. Comparing the
    // parsed file with the whole snapshot also shows that the generated node ID was stored,
    // without which the machine would come back as another node after a restart.
    EXPECT_TRUE(test::eventually([&] {
        const auto stored = configurationFromJSON(test::readFile(root_.fixed(kFile)), &why);
        return stored && *stored == config;
    }));
    EXPECT_TRUE(c.saw("configuration {"));
}

TEST_F(NMOSService, AnInvalidFileIsLeftAloneAndTheFirstUpdateReplacesIt)
{
    // This text is well-formed JSON, but an array and not a dictionary. The service has to treat
    // it as no configuration at all, with the same message as for broken text, and must not
    // overwrite it before a client supplies something valid.
    root_.write(kFile, "[1, 2]");
    platform::log::Capture capture;
    auto s = make();
    EXPECT_TRUE(capture.contains("Configuration Data is not valid JSON: "));
    EXPECT_EQ(test::readFile(root_.fixed(kFile)), "[1, 2]");
    EXPECT_FALSE(s->nodeConfigured());
    Peer p(s);
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"http_port", Value(8001)}})}));
    EXPECT_TRUE(test::eventually([&] { return test::readFile(root_.fixed(kFile)).find("8001") != std::string::npos; }));
}

TEST_F(NMOSService, RefusedUpdatesChangeNothing)
{
    auto s = makeRunning();
    Peer p(s);
    const auto before = s->configurationSnapshot();
    const int nodes = journal_->nodesMade;
    // Each entry breaks a different rule: nothing to change, the wrong kind, null for a key that
    // cannot be deleted, a port out of range, an unknown key, a host name where an address is
    // needed, a malformed ID. The entry with "colour" also shows that an update is taken whole or
    // not at all, since its valid label must not get through either.
    const xpc::Value refused[] = {
        Value(xpc::Dictionary{}),
        Value("not a dictionary"),
        Value(xpc::Dictionary{{"node_label", Value()}}),
        Value(xpc::Dictionary{{"http_port", Value(0)}}),
        Value(xpc::Dictionary{{"node_label", Value("ok")}, {"colour", Value("red")}}),
        Value(xpc::Dictionary{{"registry_ip", Value("example.org")}}),
        Value(xpc::Dictionary{{"node_uuid", Value("not-a-uuid")}}),
    };
    for (const auto& update : refused) {
        EXPECT_FALSE(p.yes("updateConfiguration:reply:", {update})) << update.describe();
    }
    EXPECT_EQ(s->configurationSnapshot(), before);
    // The configuration alone would not show a needless rebuild, which would take the running node
    // off the network for an update that was refused.
    EXPECT_EQ(journal_->nodesMade, nodes);
}

// An update the node would refuse is refused with its key and reason, and
// the running node stays; so is text that is not UTF-8, by the decoder,
// before the service sees it.
TEST_F(NMOSService, UpdatesTheNodeWouldRefuseKeepTheRunningNode)
{
    auto s = makeRunning();
    Peer p(s);
    const auto before = s->configurationSnapshot();
    const int nodes = journal_->nodesMade;
    platform::log::Capture capture;
    EXPECT_FALSE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"registry_version", Value("v1.2")}})}));
    EXPECT_TRUE(capture.contains("configuration update refused: registry_version: registry version must be v1.3"));
    // The label becomes the host name, and 64 characters are one more than the 63 that DNS allows
    // in one label. The refusal names the key the client sent, node_label, and gives the host name
    // as the reason.
    EXPECT_FALSE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value(std::string(64, 'a'))}})}));
    EXPECT_TRUE(capture.contains("configuration update refused: node_label: hostname"));
    // These two bytes can never occur in UTF-8, so the call ends in an error and not in a NO;
    // callRaw is needed to look at it. The last update of this test is the counterpart: a label
    // with a two-byte character is valid text and is accepted.
    const auto r = p.callRaw("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("\xFF\xFE")}})});
    ASSERT_TRUE(r.error) << "accepted";
    EXPECT_EQ(r.error->code, xpc::ErrorCode::InvalidArguments);
    EXPECT_TRUE(s->hasNode());
    EXPECT_EQ(s->configurationSnapshot(), before);
    EXPECT_EQ(journal_->nodesMade, nodes);
    EXPECT_FALSE(journal_->has("node1 stop"));
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("Caf\xC3\xA9")}})}));
}

// Settings stored by an older daemon that the node refuses: the next update
// names them rather than replacing a running node by none.
TEST_F(NMOSService, StoredSettingsTheNodeRefusesAreNamedByTheNextUpdate)
{
    // RecordingNode does not check its parameters, so the service gets a running node from
    // settings that a real one would refuse. That gives the updates below something to lose.
    root_.write(kFile, R"({"node_label": "Rack", "registry_ip": "10.0.0.1", "registry_version": "v1.2"})");
    auto s = make();
    ASSERT_TRUE(test::eventually([&] { return s->hasNode(); }));
    Peer p(s);
    platform::log::Capture capture;
    // The new label is fine by itself. The refusal comes from the stored registry_version, because
    // the check covers the configuration as it would be after the merge. Sending the corrected
    // version along with the label, as below, is the way out.
    EXPECT_FALSE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("New")}})}));
    EXPECT_TRUE(capture.contains("configuration update refused: registry_version: registry version must be v1.3"));
    EXPECT_EQ(journal_->nodesMade, 1);
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("New")},
                                                                           {"registry_version", Value("v1.3")}})}));
    EXPECT_EQ(journal_->nodesMade, 2);
}

TEST_F(NMOSService, AWriteWithoutASettingsFolderSaysSo)
{
    // A file where the folder should be: it cannot be made.
    root_.write("/Library/Application Support/Pellory", "in the way");
    auto s = make();
    Peer p(s);
    platform::log::Capture capture;
    // The update is answered YES although nothing can be stored: the reply speaks for the
    // configuration in memory, and the failed write shows up only in the log, possibly later, so
    // the first message is polled for.
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("Rack")}})}));
    EXPECT_TRUE(test::eventually([&] { return capture.contains("No configuration folder URL!"); }));
    EXPECT_TRUE(capture.contains("Failed to create service folder: "));
}

TEST_F(NMOSService, NullDeletesTheOptionalKeysAndRebuilds)
{
    // The key "keep" is one the service does not know. In an update such a key is a reason to
    // refuse, but one already in the file has to survive the rewrite with its value.
    root_.write(kFile, R"({"node_label": "Rack", "registry_ip": "127.0.0.1", "registry_port": 3210, "keep": 1})");
    auto s = make();
    ASSERT_TRUE(test::eventually([&] { return s->hasNode(); }));
    Peer p(s);
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"registry_ip", Value()}})}));
    const auto config = s->configurationSnapshot();
    EXPECT_EQ(config.count("registry_ip"), 0u);
    EXPECT_EQ(config.at("keep"), Value(1));
    // Deleting a key is a change like any other: the first node is stopped and a second one gets
    // parameters without the registry address, while the registry port from the file stays in
    // force.
    EXPECT_EQ(journal_->nodesMade, 2);
    EXPECT_EQ(journal_->parameters.back().registryIPAddress, std::nullopt);
    EXPECT_EQ(journal_->parameters.back().registryPort, 3210);
    EXPECT_TRUE(journal_->has("node1 stop"));
    // An empty node ID is accepted and replaced by a fresh one.
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_uuid", Value("")}})}));
    EXPECT_TRUE(isUUID(s->configurationSnapshot().at("node_uuid").asString()));
}

TEST_F(NMOSService, WithoutALanTheNodeWaitsUntilAnUpdate)
{
    root_.write(kFile, R"({"node_label": "Rack"})");
    platform::log::Capture capture;
    auto s = make(false);
    EXPECT_TRUE(capture.contains("no LAN interface at startup; deferring NMOS node until network is ready"));
    EXPECT_FALSE(s->hasNode());
    EXPECT_TRUE(s->nodeConfigured());
    Peer p(s);
    // The LAN test still says no at this point. An update builds the node all the same; only the
    // start with a stored configuration waits for an interface.
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("B")}})}));
    EXPECT_TRUE(s->hasNode());
}

TEST_F(NMOSService, DevicesAreOwnedByTheirClientAndRealisedOnEveryNode)
{
    auto s = makeRunning();
    Peer pa(s);
    Peer pb(s);
    Client a;
    Client b;
    const std::string ida = pa.registerClient(a);
    const std::string idb = pb.registerClient(b);
    // Both clients ask for the same device ID, so ownership alone decides the answer. The client
    // ID is an argument to let one client use the other's.
    const auto create = [](const std::string& client) {
        return xpc::Array{Value("Camera"), Value("desc"), Value(kDevice), Value(client)};
    };
    EXPECT_TRUE(pa.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:", create(ida)));
    EXPECT_TRUE(journal_->has(std::string("node1 addDevice ") + kDeviceLower + " Camera"));
    // Another client cannot take it, nor act in its owner's name.
    EXPECT_FALSE(pb.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:", create(idb)));
    // The first refusal above is about a device that is already taken, this one about a client ID
    // that belongs to another connection. Both checks are needed: without the second, knowing an
    // ID would be enough to act as its owner.
    EXPECT_FALSE(pb.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:", create(ida)));
    EXPECT_FALSE(pb.yes("removeDeviceID:forClientID:reply:", {Value(kDevice), Value(ida)}));
    // This goes through call() because the reply to a stranger's unregistration is not what
    // matters; the device still being in the model afterwards is the proof that it had no effect.
    pb.call("unregisterClient:reply:", {Value(ida)});
    EXPECT_EQ(s->devicesSnapshot().count(kDeviceLower), 1u);

    EXPECT_TRUE(pa.yes("addSenderFromDictionary:toDeviceID:forClientID:reply:",
                       {Value(senderDictionary(kSender, kVideoSdp)), Value(kDeviceLower), Value(ida)}));
    EXPECT_TRUE(pa.yes("addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                       {Value(xpc::Dictionary{{"receiverID", Value(kReceiver)}, {"groupLabel", Value("G")}}),
                        Value(kDevice), Value(ida)}));
    // The receiver's own groupLabel "G" is used as its group. The sender has none, so its group
    // falls back to the device's label, "Camera", as the search on node2 further down expects.
    EXPECT_TRUE(journal_->has(std::string("node1 addReceiver ") + kReceiver + " " + kDeviceLower + " G"));

    // A rebuild realises the model on the new node, senders and receivers included.
    EXPECT_TRUE(pa.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("New")}})}));
    EXPECT_TRUE(journal_->has(std::string("node2 addDevice ") + kDeviceLower + " Camera"));
    EXPECT_TRUE(journal_->has(std::string("node2 addReceiver ") + kReceiver + " " + kDeviceLower + " G"));
    bool senderOnNode2 = false;
    for (const auto& l : journal_->all()) {
        // Matched by its beginning, since the line ends with the length of the SDP.
        senderOnNode2 = senderOnNode2 || l.rfind(std::string("node2 addSender ") + kSender + " " + kDeviceLower + " Camera", 0) == 0;
    }
    EXPECT_TRUE(senderOnNode2);
    EXPECT_EQ(s->realizedDeviceIDsSnapshot(), (std::set<std::string>{kDeviceLower}));

    // The owner leaves: its devices go from the model and the node.
    pa.call("unregisterClient:reply:", {Value(ida)});
    // The model must be empty as soon as the unregistration is answered, while the node's part
    // runs on the configuration queue and may come later; that is why only the second check polls.
    // The device ID is then free, and the other client can take it.
    EXPECT_TRUE(s->devicesSnapshot().empty());
    EXPECT_TRUE(test::eventually([&] { return journal_->has(std::string("node2 removeDevice ") + kDeviceLower); }));
    EXPECT_TRUE(pb.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:", create(idb)));
}

TEST_F(NMOSService, WithoutANodeChangesStayInTheModelAndAnswerNo)
{
    auto s = make();
    Peer p(s);
    Client c;
    const std::string id = p.registerClient(c);
    // NO here means that no node took the device, not that it was thrown away. A client must
    // therefore not read this answer as a request to send the device again: it appears on the node
    // once one is built.
    EXPECT_FALSE(p.createCamera(id));
    EXPECT_FALSE(p.addSender(id, kVideoSdp));
    EXPECT_EQ(s->devicesSnapshot().at(kDeviceLower).senders.size(), 1u);
    // Transport and activation changes reach no node: NO.
    EXPECT_FALSE(p.yes("activateSenderID:masterEnable:forClientID:reply:", {Value(kSender), Value(true), Value(id)}));
    EXPECT_FALSE(p.yes("updateSenderTransportParams:forSenderID:clientID:reply:",
                       {Value(xpc::Array{Value(xpc::Dictionary{{"destination_port", Value(6000)}})}), Value(kSender),
                        Value(id)}));
    // The first configuration builds the node with the model on it.
    EXPECT_TRUE(p.yes("updateConfiguration:reply:", {Value(xpc::Dictionary{{"node_label", Value("Rack")}})}));
    EXPECT_TRUE(journal_->has(std::string("node1 addDevice ") + kDeviceLower + " Cam"));
    EXPECT_TRUE(p.yes("activateSenderID:masterEnable:forClientID:reply:", {Value(kSender), Value(true), Value(id)}));
    EXPECT_TRUE(journal_->has(std::string("node1 activate ") + kSender + " on"));
    // With a node running, a sender ID that is not in the model is still answered NO, so the
    // earlier refusal cannot be put down to the missing node alone.
    EXPECT_FALSE(p.yes("activateSenderID:masterEnable:forClientID:reply:",
                       {Value("0a1b2c3d-aaaa-4bbb-8ccc-0000000000ff"), Value(true), Value(id)}));
}

TEST_F(NMOSService, ASecondRegistrationWithTheSameIdentityEvictsTheFirst)
{
    auto s = makeRunning();
    Peer p1(s);
    Peer p2(s);
    Client first;
    Client second;
    const std::string id1 = p1.registerClient(first, "com.example.app.1111");
    ASSERT_TRUE(p1.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:",
                       {Value("Cam"), Value(), Value(kDevice), Value(id1)}));
    const std::string id2 = p2.registerClient(second, "com.example.app.1111");
    EXPECT_NE(id1, id2);
    // The second registration removes the first client and its devices before it is answered, so
    // the model is checked without waiting. Both peers run as the same user, which the eviction
    // requires.
    EXPECT_TRUE(s->devicesSnapshot().empty());
    EXPECT_EQ(s->identitiesSnapshot(), (std::map<std::string, std::string>{{id2, "com.example.app.1111"}}));
    EXPECT_TRUE(test::eventually([&] { return journal_->has(std::string("node1 removeDevice ") + kDeviceLower); }));
    // The connection of the evicted client is still open, but its ID is no longer valid, and calls
    // with it are answered NO.
    EXPECT_FALSE(p1.yes("createDeviceWithLabel:description:deviceID:forClientID:reply:",
                        {Value("Cam"), Value(), Value(kDevice), Value(id1)}));
    // Registration without an endpoint leaves the service no way to call back. It is answered with
    // an empty ID and not with an error, so a client has to look at the ID it gets.
    EXPECT_EQ(p1.call("registerClient:identity:reply:", {Value(), Value("x")}), (xpc::Array{Value("")}));
}

// The client a registration replaces leaves as the new one comes, so a
// client restarting with a full table (or at its process's share) takes
// its own place again; a registration under another identity is refused
// and removes nothing.
TEST_F(NMOSService, AtAFullTableTheSameIdentityStillReplacesItsStaleClient)
{
    auto s = makeRunning();
    // One place in all, so the first client fills the table and whatever comes next must either
    // replace it or be turned away.
    s->setClientLimit(1, 1);
    Peer p1(s);
    Peer p2(s);
    Client first;
    Client second;
    Client third;
    const std::string id1 = p1.registerClient(first, "com.example.app.2222");
    ASSERT_FALSE(id1.empty());
    ASSERT_TRUE(p1.createCamera(id1));
    // A full table ends the call in an error with a code of its own, unlike the empty ID given for
    // a missing endpoint. The device count that follows shows that a refused registration evicts
    // nobody.
    const auto refused = p2.callRaw("registerClient:identity:reply:", {third.endpoint(), Value("com.example.other")});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, daemons::kRegistrationRefused);
    EXPECT_EQ(s->devicesSnapshot().count(kDeviceLower), 1u);
    const std::string id2 = p2.registerClient(second, "com.example.app.2222");
    ASSERT_FALSE(id2.empty());
    EXPECT_NE(id1, id2);
    EXPECT_EQ(s->identitiesSnapshot(), (std::map<std::string, std::string>{{id2, "com.example.app.2222"}}));
    EXPECT_TRUE(s->devicesSnapshot().empty());
    EXPECT_EQ(s->clientCount(), 1u);
}

// Whoever reads the daemon's log must not learn the identities of its
// clients: registration and eviction name them at debug level only.
TEST_F(NMOSService, IdentitiesAreLoggedAtDebugLevelOnly)
{
    constexpr const char* kIdentity = "com.example.app.3333";
    auto s = makeRunning();
    platform::log::Capture capture;
    platform::log::setDebugEnabled(true);
    // The debug switch is global to the process. A failed ASSERT leaves the test early, so the
    // switch is put back by a destructor; otherwise the tests that run afterwards would log at
    // debug level too.
    struct DebugOff {
        ~DebugOff() { platform::log::setDebugEnabled(false); }
    } debugOff;
    Peer p1(s);
    Peer p2(s);
    Client first;
    Client second;
    ASSERT_FALSE(p1.registerClient(first, kIdentity).empty());
    const std::string replacing = p2.registerClient(second, kIdentity);
    ASSERT_FALSE(replacing.empty());
    // Makes sure that the eviction really took place, so the loop below covers its log line as
    // well as those of the two registrations.
    ASSERT_TRUE(capture.contains("evicting stale clientID="));
    bool inDebug = false;
    for (const auto& entry : capture.entries()) {
        if (entry.message.find(kIdentity) == std::string::npos) {
            continue;
        }
        EXPECT_EQ(entry.type, platform::log::Type::Debug) << entry.message;
        // Without this flag the loop would also pass if the identity were not logged anywhere, and
        // the test would prove nothing about the level.
        inDebug = inDebug || entry.type == platform::log::Type::Debug;
    }
    EXPECT_TRUE(inDebug) << "the identity is not in the debug log either";
}

TEST_F(NMOSService, AClientWhoseCallbackEndsLosesItsDevices)
{
    auto s = makeRunning();
    Peer p(s);
    Client c;
    const std::string id = p.registerClient(c);
    ASSERT_TRUE(p.createCamera(id));
    // The client does not unregister; only its callback connection ends. The service has to notice
    // that and clean up as it does for an unregistration, although the peer's own connection is
    // still open.
    c.drop();
    EXPECT_TRUE(test::eventually([&] { return s->devicesSnapshot().empty(); }));
    EXPECT_TRUE(test::eventually([&] { return journal_->has(std::string("node1 removeDevice ") + kDeviceLower); }));
    EXPECT_EQ(s->clientCount(), 0u);
}

TEST_F(NMOSService, SenderSpecsAreReplacedNeverRewritten)
{
    auto s = makeRunning();
    Peer p(s);
    Client c;
    const std::string id = p.registerClient(c);
    ASSERT_TRUE(p.createCamera(id));
    ASSERT_TRUE(p.addSender(id, kVideoSdp));
    // Keeps a reference to the spec as a node call waiting on the queue would. Its text is
    // compared after the update: if the service changed specs in place, this copy of the pointer
    // would show the new port.
    const auto held = s->devicesSnapshot().at(kDeviceLower).senders.at(0);
    const std::string before = held->sdpString();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(p.yes("updateSenderTransportParams:forSenderID:clientID:reply:",
                      {Value(xpc::Array{Value(xpc::Dictionary{{"destination_ip", Value("auto")},
                                                              {"destination_port", Value(6000)}})}),
                       Value(kSender), Value(id)}));
    const auto now = s->devicesSnapshot().at(kDeviceLower).senders.at(0);
    EXPECT_EQ(held->sdpString(), before);
    EXPECT_NE(now.get(), held.get());
    EXPECT_NE(now->sdpString().find("m=video 6000 "), std::string::npos) << now->sdpString();
    EXPECT_NE(now->sdpString().find("o=- 42 4 "), std::string::npos) << now->sdpString();
    EXPECT_NE(now->sdpString().find("239.1.1.1"), std::string::npos);
    EXPECT_TRUE(journal_->has("node1 transportFile " + std::string(kSender) + " " + now->sdpString()));
    // An empty list, or values that would break SDP lines, are refused.
    EXPECT_FALSE(p.yes("updateSenderTransportParams:forSenderID:clientID:reply:",
                       {Value(xpc::Array{}), Value(kSender), Value(id)}));
    // The line break inside source_ip would end its SDP line early and turn "a=x" into a line of
    // its own. The whole update is refused, and the text held afterwards is the one from the
    // accepted update.
    EXPECT_FALSE(p.yes("updateSenderTransportParams:forSenderID:clientID:reply:",
                       {Value(xpc::Array{Value(xpc::Dictionary{{"source_ip", Value("1.2.3.4\r\na=x")}})}),
                        Value(kSender), Value(id)}));
    EXPECT_EQ(s->devicesSnapshot().at(kDeviceLower).senders.at(0)->sdpString(), now->sdpString());
}

TEST_F(NMOSService, TheSessionVersionStartsAgainRatherThanOverflow)
{
    auto s = makeRunning();
    Peer p(s);
    Client c;
    const std::string id = p.registerClient(c);
    ASSERT_TRUE(p.createCamera(id));
    xpc::Dictionary sdp = kVideoSdp;
    // The largest 64-bit value: adding one would overflow, which is undefined for signed integers
    // in C++. The version is expected to start again at 1, while the update itself still goes
    // through with port 6000.
    sdp["sessionVersion"] = Value(INT64_MAX);
    ASSERT_TRUE(p.addSender(id, sdp));
    ASSERT_TRUE(p.yes("updateSenderTransportParams:forSenderID:clientID:reply:",
                      {Value(xpc::Array{Value(xpc::Dictionary{{"destination_port", Value(6000)}})}), Value(kSender),
                       Value(id)}));
    const std::string written = s->devicesSnapshot().at(kDeviceLower).senders.at(0)->sdpString();
    EXPECT_NE(written.find("o=- 42 1 IN IP4 "), std::string::npos) << written;
    EXPECT_NE(written.find("m=video 6000 "), std::string::npos) << written;
}

TEST_F(NMOSService, ActivationsReachTheOwningClient)
{
    auto s = makeRunning();
    Peer p(s);
    Client c;
    const std::string id = p.registerClient(c);
    ASSERT_TRUE(p.createCamera(id));
    ASSERT_TRUE(p.yes("addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                      {Value(xpc::Dictionary{{"receiverID", Value(kReceiver)}}), Value(kDevice), Value(id)}));
    ASSERT_TRUE(p.addSender(id, kVideoSdp));
    // Called straight from the test thread, as the node would call it from one of its own. The
    // receiver is found by searching the model, which also supplies the device ID for the
    // callback; the SDP reaches the client as a dictionary.
    s->nodeDidActivateReceiver(kReceiver, "v=0\r\ns=Cam 2\r\nm=video 5006 RTP/AVP 96\r\nc=IN IP4 239.2.2.2/64\r\n");
    EXPECT_TRUE(c.saw(std::string("receiver ") + kReceiver + " " + kDeviceLower + " {"));
    // The last line is the receiver's, since no other callback has been caused so far. The
    // sender's activation has to stay below this check.
    const std::string line = c.journal().back();
    EXPECT_NE(line.find("239.2.2.2"), std::string::npos) << line;
    EXPECT_NE(line.find("5006"), std::string::npos) << line;

    // The nested null is deliberate: JSON from a node may hold one, and the callback must reach
    // the client all the same.
    s->nodeDidActivateSender(kSender, true,
                             nlohmann::json{{"master_enable", true}, {"activation", {{"mode", nullptr}}}});
    EXPECT_TRUE(c.saw(std::string("sender ") + kSender + " " + kDeviceLower + " on {"));
    EXPECT_EQ(s->nodeSdpForActivatedSender(kSender), s->devicesSnapshot().at(kDeviceLower).senders[0]->sdpString());
    EXPECT_EQ(s->nodeSdpForActivatedSender("unknown"), std::nullopt);

    platform::log::Capture capture;
    // An ID that no client has is logged and otherwise ignored; the empty SDP must not matter, as
    // there is nobody to send it to.
    s->nodeDidActivateReceiver("0a1b2c3d-aaaa-4bbb-8ccc-0000000000ee", "");
    EXPECT_TRUE(capture.contains("PelloryNMOSDaemonService: no client registered for activated receiver "
                                 "0a1b2c3d-aaaa-4bbb-8ccc-0000000000ee"));
}

TEST_F(NMOSService, PlistSafeValuesDropNulls)
{
    const Value in(xpc::Dictionary{{"a", Value()}, {"b", Value(xpc::Array{Value(), Value(1)})}, {"c", Value("x")}});
    // Dropping a null from an array closes the gap: [null, 1] becomes [1], so positions are not
    // kept. In a dictionary the key goes with its value, so "a" is absent rather than empty.
    EXPECT_EQ(PelloryNMOSDaemonService::plistSafeJSONObject(in),
              Value(xpc::Dictionary{{"b", Value(xpc::Array{Value(1)})}, {"c", Value("x")}}));
    EXPECT_TRUE(PelloryNMOSDaemonService::plistSafeJSONObject(Value()).isNull());
}

}  // namespace
