// The NMOS daemon end to end: the real PelloryNMOSDaemon as a process of
// its own under a private root, with its node serving the Node and
// Connection APIs on a loopback port and registering with a registry
// stand-in that this test runs on loopback; clients of the real client
// class in processes of their own (nmos_test_client), and the test itself
// over XPC.

#include "daemons/nmos/service/node_configuration.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/base/bounded_json.h"
#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "platform/xpc/xpc.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/eventually.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using nlohmann::json;
using xpc::Value;

constexpr const char* kFile = "/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json";
constexpr const char* kNodeID = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c01";
constexpr const char* kDevice = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c10";
constexpr const char* kSender = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c20";
constexpr const char* kReceiver = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c30";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The registry stand-in: takes registrations, heartbeats and deletions and
// keeps what is registered.
class Registry {
public:
    Registry()
    {
        server_.Post("/x-nmos/registration/v1.3/resource", [this](const httplib::Request& req, httplib::Response& res) {
            const json body = platform::base::parseBoundedJsonOrDiscarded(req.body);
            if (!body.is_object() || !body.contains("type") || !body.contains("data") ||
                !body["data"].contains("id")) {
                res.status = 400;
                return;
            }
            const std::string key = body["type"].get<std::string>() + "/" + body["data"]["id"].get<std::string>();
            std::lock_guard lock(mutex_);
            const bool fresh = resources_.count(key) == 0;
            resources_[key] = body["data"];
            events_.push_back("POST " + key);
            res.status = fresh ? 201 : 200;
            res.set_content(body["data"].dump(), "application/json");
        });
        server_.Post(R"(/x-nmos/registration/v1.3/health/nodes/([^/]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mutex_);
                         events_.push_back("HEARTBEAT " + req.matches[1].str());
                         res.status = 200;
                         res.set_content(R"({"health": "0"})", "application/json");
                     });
        server_.Delete(R"(/x-nmos/registration/v1.3/resource/([a-z]+)s/([^/]+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           const std::string key = req.matches[1].str() + "/" + req.matches[2].str();
                           std::lock_guard lock(mutex_);
                           events_.push_back("DELETE " + key);
                           res.status = resources_.erase(key) ? 204 : 404;
                       });
        port_ = standIn_.start("127.0.0.1");
    }
    // The handlers use the members below the stand-in: stop serving before
    // they go.
    ~Registry() { standIn_.stop(); }
    int port() const { return port_; }
    bool has(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        return resources_.count(key) > 0;
    }
    bool saw(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

private:
    test::HttpStandIn standIn_;
    httplib::Server& server_ = standIn_.server();
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, json> resources_;
    std::vector<std::string> events_;
};

// A client program and the lines it printed.
class ClientProcess {
public:
    bool start(const std::string& identity, int port)
    {
        test::SpawnOptions options;
        options.in = test::Redirect::pipe();
        options.out = test::Redirect::pipe();
        std::string error;
        process_ = test::ChildProcess::spawn({(test::programDir() / "nmos_test_client").string(), identity, kDevice,
                                              kSender, kReceiver, std::to_string(port)},
                                             options, &error);
        EXPECT_TRUE(process_.started()) << error;
        return process_.started();
    }
    // The first line (read so far or later) that starts with `prefix`.
    std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds deadline = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (std::size_t i = 0;; ++i) {
            while (i >= lines_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return std::nullopt;
                }
                auto line = process_.readLine(left);
                if (!line) {
                    return std::nullopt;
                }
                lines_.push_back(*line);
            }
            if (lines_[i].rfind(prefix, 0) == 0 && std::find(taken_.begin(), taken_.end(), i) == taken_.end()) {
                taken_.push_back(i);
                return lines_[i];
            }
        }
    }
    void send(const std::string& line) { process_.write(line + "\n"); }
    test::ChildProcess& process() { return process_; }

private:
    test::ChildProcess process_;
    std::vector<std::string> lines_;
    std::vector<std::size_t> taken_;
};

class NMOSDaemonE2e : public ::testing::Test {
protected:
    void startDaemon(const test::SpawnOptions& base = {})
    {
        test::SpawnOptions options = base;
        options.out = test::Redirect::append(log_);
        options.err = test::Redirect::append(log_);
        std::string error;
        const std::size_t starts = count(daemonLog(), "listener resumed for");
        daemon_ = test::ChildProcess::spawn({(test::programDir() / "PelloryNMOSDaemon").string(), "--verbose"},
                                            options, &error);
        ASSERT_TRUE(daemon_.started()) << error;
        ASSERT_TRUE(test::eventually([&] { return count(daemonLog(), "listener resumed for") > starts; }))
            << daemonLog();
    }
    static std::size_t count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string daemonLog() const { return test::readFile(log_); }

    std::shared_ptr<xpc::Connection> connection()
    {
        auto c = xpc::Connection::toService(pellory::kNMOSMachServiceName);
        c->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
        c->resume();
        connections_.push_back(c);
        return c;
    }
    xpc::Array call(const std::string& selector, xpc::Array args)
    {
        if (!control_) {
            control_ = connection();
        }
        const auto r = xpc::callAndWait(control_, selector, std::move(args), 30s);
        if (!r.values) {
            ADD_FAILURE() << selector << ": " << (r.error ? r.error->describe() : std::string("timed out"));
            return {};
        }
        return *r.values;
    }
    // A full configuration for a node on loopback that registers with the
    // stand-in.
    xpc::Dictionary nodeSettings()
    {
        return {{"node_uuid", Value(kNodeID)},         {"node_label", Value("E2E Node")},
                {"http_port", Value(httpPort_)},       {"registry_ip", Value("127.0.0.1")},
                {"registry_port", Value(registry_.port())}, {"registry_version", Value("v1.3")},
                {"advertised_ip", Value("127.0.0.1")}};
    }
    bool configure(const xpc::Dictionary& changes)
    {
        const auto r = call("updateConfiguration:reply:", {Value(changes)});
        return r.size() == 1 && r[0] == Value(true);
    }

    // The Node and Connection APIs of the running node.
    std::optional<json> get(const std::string& path)
    {
        httplib::Client http("127.0.0.1", httpPort_);
        http.set_connection_timeout(10);
        http.set_read_timeout(10);
        auto res = http.Get(path);
        if (!res || res->status != 200) {
            return std::nullopt;
        }
        json body = platform::base::parseBoundedJsonOrDiscarded(res->body);
        if (body.is_discarded()) {
            return std::nullopt;
        }
        return body;
    }
    bool listed(const std::string& kind, const std::string& id)
    {
        const auto list = get("/x-nmos/node/v1.3/" + kind + "/");
        if (!list || !list->is_array()) {
            return false;
        }
        for (const auto& item : *list) {
            if (item.value("id", "") == id) {
                return true;
            }
        }
        return false;
    }
    bool nodeListsTheClientsDevice()
    {
        return listed("devices", kDevice) && listed("senders", kSender) && listed("receivers", kReceiver);
    }

    test::TempRoot root_;
    std::filesystem::path log_ = root_.path() / "daemon.log";
    test::ChildProcess daemon_;
    Registry registry_;
    int httpPort_ = test::freeLoopbackPort();
    std::shared_ptr<xpc::Connection> control_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;

    void TearDown() override
    {
        for (auto& c : connections_) {
            c->invalidate();
        }
    }
};

TEST_F(NMOSDaemonE2e, StartsUnconfiguredWithItsLinesAndAnswersTheCommonMethods)
{
    startDaemon();
    const std::string log = daemonLog();
    EXPECT_TRUE(contains(log, ">>> PelloryNMOSDaemon main starting, pid=" + std::to_string(daemon_.pid())));
    EXPECT_TRUE(contains(log, ">>> PelloryNMOSDaemon listener resumed for com.pelloryworks.NMOSService"));
    EXPECT_TRUE(contains(log, "PelloryNMOSDaemonService: >>>> LAUNCHING"));
    EXPECT_TRUE(contains(log, "No configuration data found!"));
    EXPECT_EQ(call("ping:", {}), (xpc::Array{Value(true)}));
    EXPECT_EQ(call("getDaemonInfo:", {}),
              (xpc::Array{Value(xpc::Dictionary{{"version", Value("1.0b15")}, {"configured", Value(false)}})}));
    EXPECT_EQ(call("getConfiguration:", {}), (xpc::Array{Value(xpc::Dictionary{})}));
    EXPECT_EQ(call("registerClient:reply:", {Value()}), (xpc::Array{Value("")}));
    const auto parsed = call("parseSDP:reply:", {Value("v=0\r\ns=Cam\r\nm=audio 5004 RTP/AVP 97\r\n")});
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(*parsed[0].find("senderName"), Value("Cam"));
    EXPECT_EQ(*parsed[0].find("mediaFormat"), Value(1));
    // A refused update says why in the log and changes nothing.
    EXPECT_FALSE(configure({{"registry_ip", Value("registry.example")}}));
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "registry_ip: registry address is no IPv4 address"); }));
    EXPECT_FALSE(std::filesystem::exists(root_.fixed(kFile)));
}

TEST_F(NMOSDaemonE2e, AConfigurationUpdateRebuildsTheNodeRewritesTheFileAndIsBroadcast)
{
    startDaemon();
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.broadcast", 5004));
    ASSERT_TRUE(client.waitLine("connected "));
    ASSERT_TRUE(configure(nodeSettings()));
    const auto line = client.waitLine("configuration ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(contains(*line, "\"node_label\":\"E2E Node\"")) << *line;
    std::string why;
    const auto stored = pellory::configurationFromJSON(test::readFile(root_.fixed(kFile)), &why);
    ASSERT_TRUE(stored) << why;
    EXPECT_EQ(*stored, nodeSettings());
    ASSERT_TRUE(test::eventually([&] { return get("/x-nmos/node/v1.3/self").has_value(); })) << daemonLog();
    EXPECT_EQ(get("/x-nmos/node/v1.3/self")->value("label", ""), "E2E Node");
    EXPECT_EQ(call("getDaemonInfo:", {})[0].find("configured")->asBool(), true);

    // A new label and port: the node is built again there.
    const int oldPort = httpPort_;
    httpPort_ = test::freeLoopbackPort();
    ASSERT_TRUE(configure({{"node_label", Value("Renamed")}, {"http_port", Value(httpPort_)}}));
    ASSERT_TRUE(client.waitLine("configuration "));
    EXPECT_TRUE(test::eventually([&] {
        const auto self = get("/x-nmos/node/v1.3/self");
        return self && self->value("label", "") == "Renamed";
    })) << daemonLog();
    EXPECT_TRUE(contains(test::readFile(root_.fixed(kFile)), "Renamed"));
    // The device model came along to the new node.
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    httplib::Client old("127.0.0.1", oldPort);
    old.set_connection_timeout(5);
    EXPECT_FALSE(old.Get("/x-nmos/node/v1.3/self"));
}

TEST_F(NMOSDaemonE2e, TheNodeListsTheClientsResourcesAndTheRegistryGetsThem)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.listing", 5004));
    ASSERT_TRUE(client.waitLine("connected "));
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        return registry_.has(std::string("node/") + kNodeID) && registry_.has(std::string("device/") + kDevice) &&
               registry_.has(std::string("sender/") + kSender) && registry_.has(std::string("receiver/") + kReceiver);
    })) << daemonLog();
    // Serving its node, registered and with a client, the daemon holds
    // nothing a program it starts would inherit; nor does the client.
    EXPECT_EQ(test::inheritableDescriptorsHeld(daemon_.pid()), "") << "the daemon";
    EXPECT_EQ(test::inheritableDescriptorsHeld(client.process().pid()), "") << "the client";
}

// The desktop application, offscreen, once its event loop runs beside the
// daemon, holds nothing a program it starts would inherit.
TEST_F(NMOSDaemonE2e, TheDesktopApplicationHoldsNoInheritableDescriptor)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    const std::filesystem::path appLog = root_.path() / "nmos-utility.log";
    test::SpawnOptions options;
    options.in = test::Redirect::devNull();
    options.out = test::Redirect::append(appLog);
    options.err = test::Redirect::append(appLog);
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.defaultSignals = {SIGTERM};
    std::string error;
    auto app = test::ChildProcess::spawn({(test::programDir() / "Pellory NMOS Utility").string()}, options, &error);
    ASSERT_TRUE(app.started()) << error;
    const auto eventLoopRuns = [&] {
        std::error_code ec;
        const std::filesystem::path fds = "/proc/" + std::to_string(app.pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(eventLoopRuns, 120s)) << test::readFile(appLog);
    EXPECT_EQ(test::inheritableDescriptorsHeld(app.pid()), "") << test::readFile(appLog);
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitFor(60s).has_value()) << test::readFile(appLog);
}

TEST_F(NMOSDaemonE2e, AClientIDWorksOnlyOverTheConnectionThatRegisteredIt)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.binding", 5004));
    const auto connected = client.waitLine("connected ");
    ASSERT_TRUE(connected);
    const std::string stolen = connected->substr(std::string("connected ").size());
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    // This test's own connection names the client's ID: refused, and the
    // client's device stays.
    EXPECT_EQ(call("removeDeviceID:forClientID:reply:", {Value(kDevice), Value(stolen)}),
              (xpc::Array{Value(false)}));
    EXPECT_EQ(call("activateSenderID:masterEnable:forClientID:reply:", {Value(kSender), Value(false), Value(stolen)}),
              (xpc::Array{Value(false)}));
    call("unregisterClient:reply:", {Value(stolen)});
    EXPECT_TRUE(contains(daemonLog(), "is not registered over this connection"));
    EXPECT_TRUE(listed("devices", kDevice));
    EXPECT_FALSE(contains(daemonLog(), "removing deviceID=" + std::string(kDevice)));
}

TEST_F(NMOSDaemonE2e, AnOutsiderIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    startDaemon();
    for (const auto& dir : {root_.path(), root_.path() / "run", platform::paths::runDir(),
                            platform::paths::runDir() / "xpc"}) {
        ::chmod(dir.c_str(), 0755);
    }
    ASSERT_EQ(::chmod(xpc::servicePath(pellory::kNMOSMachServiceName).c_str(), 0666), 0);
    test::SpawnOptions options;
    options.out = test::Redirect::devNull();
    options.beforeExec = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; };
    std::string error;
    auto outsider = test::ChildProcess::spawn({(test::programDir() / "nmos_test_client").string(), "e2e.outsider",
                                               kDevice, kSender, kReceiver, "5004"},
                                              options, &error);
    ASSERT_TRUE(outsider.started()) << error;
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "refused a connection"); })) << daemonLog();
    outsider.kill();
    EXPECT_FALSE(contains(daemonLog(), "registerClient: client registered successfully"));
}

TEST_F(NMOSDaemonE2e, AnActivationReachesTheOwnerAndASendersTransportFileIsTheDaemons)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.activation", 5004));
    ASSERT_TRUE(client.waitLine("connected "));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    // The sender's transport file is the SDP the daemon wrote for it.
    httplib::Client http("127.0.0.1", httpPort_);
    const std::string transport = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender) + "/transportfile";
    auto file = http.Get(transport);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 200) << file->body;
    EXPECT_TRUE(contains(file->body, "m=video 5004 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "a=source-filter: incl IN IP4 239.10.0.1 192.0.2.10\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "o=- 1700000000 1 IN IP4")) << file->body;
    // A transport change through the client rewrites it with a new version.
    client.send(std::string("transport ") + kSender + " 6000");
    ASSERT_TRUE(client.waitLine(std::string("answer transport ") + kSender + " 6000 YES"));
    file = http.Get(transport);
    ASSERT_TRUE(file);
    EXPECT_TRUE(contains(file->body, "m=video 6000 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "o=- 1700000000 2 IN IP4")) << file->body;

    // An IS-05 activation of the receiver reaches its owner with the SDP.
    const std::string sdp =
        "v=0\r\no=- 99 7 IN IP4 192.0.2.50\r\ns=Camera 7\r\nt=0 0\r\nm=video 5020 RTP/AVP 98\r\n"
        "c=IN IP4 239.20.0.7/64\r\na=source-filter: incl IN IP4 239.20.0.7 192.0.2.50\r\n"
        "a=rtpmap:98 raw/90000\r\na=fmtp:98 sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=50; "
        "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;\r\n";
    const json patch{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_file", {{"data", sdp}, {"type", "application/sdp"}}}};
    auto res = http.Patch("/x-nmos/connection/v1.1/single/receivers/" + std::string(kReceiver) + "/staged",
                          patch.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto line = client.waitLine(std::string("receiver ") + kReceiver + " " + kDevice + " ");
    ASSERT_TRUE(line) << daemonLog();
    const json dictionary = json::parse(line->substr(line->find('{')));
    EXPECT_EQ(dictionary.value("primaryIPAddress", ""), "239.20.0.7");
    EXPECT_EQ(dictionary.value("primaryPayloadPortNumber", 0), 5020);
    EXPECT_EQ(dictionary.value("senderName", ""), "Camera 7");
    EXPECT_EQ(dictionary.value("videoWidth", 0), 1280);

    // The client switches its sender off through the daemon; an IS-05
    // activation switches it on again and the owner hears of it.
    client.send(std::string("activate ") + kSender + " off");
    ASSERT_TRUE(client.waitLine(std::string("answer activate ") + kSender + " off YES"));
    const std::string sender = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender);
    auto active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->value("master_enable", true), false);
    res = http.Patch(sender + "/staged",
                     json{{"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}.dump(),
                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto activated = client.waitLine(std::string("sender ") + kSender + " " + kDevice + " on ");
    ASSERT_TRUE(activated) << daemonLog();
    const json parameters = json::parse(activated->substr(activated->find('{')));
    EXPECT_EQ(parameters.value("master_enable", false), true) << *activated;
    active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->value("master_enable", false), true);

    // An activation to a new destination: the transport file follows it,
    // whatever file the daemon hands the node, its source the sender's own.
    const json moved{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params", {{{"destination_ip", "239.10.0.99"}, {"destination_port", 6200},
                                            {"source_ip", "auto"}}}}};
    res = http.Patch(sender + "/staged", moved.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ((*active)["transport_params"][0].value("source_ip", ""), "192.0.2.10") << active->dump();
    file = http.Get(transport);
    ASSERT_TRUE(file);
    EXPECT_TRUE(contains(file->body, "m=video 6200 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "c=IN IP4 239.10.0.99/")) << file->body;
    EXPECT_TRUE(contains(file->body, "a=source-filter: incl IN IP4 239.10.0.99 192.0.2.10\r\n")) << file->body;
}

TEST_F(NMOSDaemonE2e, AKilledClientsResourcesLeaveTheNodeAndTheRegistry)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.killed", 5004));
    ASSERT_TRUE(client.waitLine("connected "));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    ASSERT_TRUE(test::eventually([&] { return registry_.has(std::string("device/") + kDevice); }));

    client.process().kill();
    EXPECT_TRUE(test::eventually([&] { return !listed("devices", kDevice) && !listed("senders", kSender); }))
        << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        return !registry_.has(std::string("device/") + kDevice) && !registry_.has(std::string("sender/") + kSender) &&
               !registry_.has(std::string("receiver/") + kReceiver);
    })) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "removing client and its devices"));
    EXPECT_TRUE(registry_.has(std::string("node/") + kNodeID));
}

TEST_F(NMOSDaemonE2e, AClientReplaysItsDevicesAfterADaemonRestart)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.restart", 5004));
    const auto first = client.waitLine("connected ");
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    daemon_.kill();
    ASSERT_TRUE(client.waitLine("disconnected"));
    startDaemon();
    // The stored configuration builds the node again (at once where the
    // host has a LAN, else at this update).
    ASSERT_TRUE(configure({{"node_label", Value("After Restart")}}));
    const auto second = client.waitLine("connected ");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "[DEBUG][DEVICE] registerClient: assigning clientID="));
    EXPECT_FALSE(contains(daemonLog(), "evicting stale clientID"));
}

TEST_F(NMOSDaemonE2e, TheServiceManagerStartsAndStopsTheRealDaemon)
{
    auto service = platform::service::AppService::daemonService(pellory::kNMOSDaemonPlistName, test::programDir(),
                                                                platform::service::Backend::Supervisor);
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), platform::service::Status::Enabled);
    EXPECT_TRUE(test::eventually([&] {
        auto c = xpc::Connection::toService(pellory::kNMOSMachServiceName);
        c->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
        c->resume();
        const auto r = xpc::callAndWait(c, "ping:", {}, 5s);
        c->invalidate();
        return r.values && r.values->at(0) == Value(true);
    }));
    EXPECT_TRUE(service.unregisterService(&error)) << error;
    EXPECT_EQ(service.status(), platform::service::Status::NotRegistered);
}

// The daemon started in a network namespace of its own, which has no LAN
// at first: it waits, and builds its node as soon as an interface with a
// routable IPv4 address comes up there.
TEST_F(NMOSDaemonE2e, WithoutALanTheNodeWaitsForTheNetworkMonitor)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    {
        auto probe = test::ChildProcess::spawn({"unshare", "--net", "ip", "link", "add", "zirprobe0", "type", "veth",
                                                "peer", "name", "zirprobe1"});
        const auto status = probe.started() ? probe.waitFor(60s) : std::nullopt;
        if (!status || test::exitCodeOf(*status) != 0) {
            GTEST_SKIP() << "network namespaces with veth pairs are not available here";
        }
    }
    // A registry is named so that the node never turns to DNS-SD: the
    // system bus is reachable from any namespace, multicast DNS must not be.
    root_.write(kFile, R"({"node_label": "Waiting", "registry_ip": "127.0.0.1", "registry_port": )" +
                           std::to_string(registry_.port()) + R"(, "http_port": )" + std::to_string(httpPort_) + "}");
    test::SpawnOptions options;
    options.beforeExec = [] { return ::unshare(CLONE_NEWNET) == 0; };
    startDaemon(options);
    ASSERT_TRUE(test::eventually([&] {
        return contains(daemonLog(), "no LAN interface at startup; deferring NMOS node until network is ready");
    })) << daemonLog();
    EXPECT_FALSE(contains(daemonLog(), "node (re)built"));
    const std::string ns = "--net=/proc/" + std::to_string(daemon_.pid()) + "/ns/net";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"nsenter", ns, "ip", "link", "add", "zirlan0", "type", "veth", "peer", "name",
                                   "zirlan1"},
          std::vector<std::string>{"nsenter", ns, "ip", "addr", "add", "10.213.0.1/24", "dev", "zirlan0"},
          std::vector<std::string>{"nsenter", ns, "ip", "link", "set", "zirlan1", "up"},
          std::vector<std::string>{"nsenter", ns, "ip", "link", "set", "zirlan0", "up"}}) {
        std::string error;
        auto step = test::ChildProcess::spawn(command, {}, &error);
        ASSERT_TRUE(step.started()) << error;
        const auto status = step.waitFor(60s);
        ASSERT_TRUE(status && test::exitCodeOf(*status) == 0) << command[3] << " " << command[4] << " " << command[5];
    }
    EXPECT_TRUE(test::eventually([&] {
        return contains(daemonLog(), "PelloryNMOSDaemonService: LAN interface is up; building NMOS node now");
    })) << daemonLog();
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "node (re)built label=Waiting"); }))
        << daemonLog();
}

}  // namespace
