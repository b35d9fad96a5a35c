// DNS-SD of a node without a configured registry, against a real Avahi
// daemon. Everything runs inside a network namespace the test makes, with
// its own D-Bus daemon and an Avahi daemon that sees only a veth interface
// of that namespace (and its own /run/avahi-daemon through a private mount),
// so no multicast DNS ever reaches the machine's network.

#include "daemons/nmos/node/nmos_node.h"

#include "platform/tun/tests/netns.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_root.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

using nlohmann::json;

constexpr const char* kNodeID = "c2a37285-0581-4075-a4c2-90d0806f8108";
constexpr const char* kAddress = "10.77.0.1";

std::string missingTool()
{
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/sbin/ip"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed";
        }
    }
    return {};
}

int runTool(const std::vector<std::string>& argv)
{
    auto child = test::ChildProcess::spawn(argv, {.out = test::Redirect::devNull(), .err = test::Redirect::devNull()});
    if (!child.started()) {
        return -1;
    }
    const auto status = child.waitFor(std::chrono::seconds(60));
    return status ? test::exitCodeOf(*status) : -1;
}

// One Avahi client on its own poll thread, publishing or browsing.
class AvahiPeer {
public:
    AvahiPeer()
    {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiPeer::onClient, this,
                                   &error);
        avahi_threaded_poll_start(poll_);
    }
    ~AvahiPeer()
    {
        avahi_threaded_poll_stop(poll_);
        if (browser_) {
            avahi_service_browser_free(browser_);
        }
        if (group_) {
            avahi_entry_group_free(group_);
        }
        if (client_) {
            avahi_client_free(client_);
        }
        avahi_threaded_poll_free(poll_);
    }

    bool running() const { return running_.load(); }

    // Publishes a registry with its TXT records once the daemon runs.
    void publishRegistry(int port)
    {
        avahi_threaded_poll_lock(poll_);
        if (!group_) {
            group_ = avahi_entry_group_new(client_, &AvahiPeer::onGroup, this);
        }
        if (group_) {
            avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                          "test registry", "_nmos-register._tcp", nullptr, nullptr,
                                          static_cast<uint16_t>(port), "api_proto=http", "api_ver=v1.2,v1.3",
                                          "api_auth=false", "pri=10", nullptr);
            avahi_entry_group_commit(group_);
        }
        avahi_threaded_poll_unlock(poll_);
    }
    bool established() const { return established_.load(); }

    void browse(const char* type)
    {
        avahi_threaded_poll_lock(poll_);
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type, nullptr,
                                             static_cast<AvahiLookupFlags>(0), &AvahiPeer::onBrowse, this);
        avahi_threaded_poll_unlock(poll_);
    }
    std::set<std::string> found() const
    {
        std::lock_guard lock(mutex_);
        return found_;
    }

    // Asks for the TXT records of a service again; txt() shows the answer.
    void resolve(const std::string& name, const char* type)
    {
        avahi_threaded_poll_lock(poll_);
        avahi_service_resolver_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(), type, nullptr,
                                   AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), &AvahiPeer::onResolve, this);
        avahi_threaded_poll_unlock(poll_);
    }
    std::map<std::string, std::string> txt() const
    {
        std::lock_guard lock(mutex_);
        return txt_;
    }

private:
    static void onClient(AvahiClient*, AvahiClientState state, void* user)
    {
        static_cast<AvahiPeer*>(user)->running_ = state == AVAHI_CLIENT_S_RUNNING;
    }
    static void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* user)
    {
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            static_cast<AvahiPeer*>(user)->established_ = true;
        }
    }
    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char*, const char*, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<AvahiPeer*>(user);
        if (event == AVAHI_BROWSER_NEW && name) {
            std::lock_guard lock(self->mutex_);
            self->found_.insert(name);
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<AvahiPeer*>(user);
        if (event == AVAHI_RESOLVER_FOUND) {
            std::map<std::string, std::string> records;
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
                    records[key ? key : ""] = value ? value : "";
                    avahi_free(key);
                    avahi_free(value);
                }
            }
            std::lock_guard lock(self->mutex_);
            self->txt_ = std::move(records);
        }
        avahi_service_resolver_free(resolver);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> established_{false};
    mutable std::mutex mutex_;
    std::set<std::string> found_;
    std::map<std::string, std::string> txt_;
};

// The registry stand-in: counts registrations per resource type.
class Registry {
public:
    explicit Registry(const std::string& host)
    {
        server_.Post(R"(/x-nmos/registration/v1\.3/resource)", [this](const httplib::Request& req, httplib::Response& res) {
            const json body = json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            types_.push_back(body.is_object() ? body.value("type", std::string()) : std::string());
            res.status = 201;
            res.set_content("{}", "application/json");
        });
        server_.Post(R"(/x-nmos/registration/v1\.3/health/nodes/(.+))",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
        server_.Delete(R"(/x-nmos/registration/v1\.3/resource/(.+))",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        port_ = standIn_.start(host);
    }
    int port() const { return port_; }
    std::vector<std::string> types() const
    {
        std::lock_guard lock(mutex_);
        return types_;
    }

private:
    test::HttpStandIn standIn_;
    httplib::Server& server_ = standIn_.server();
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> types_;
};

TEST(NodeDnsSd, AdvertisedRegistryIsUsedAndNodeIsAdvertised)
{
    if (const std::string why = tun_test::netnsUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = missingTool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    test::TempRoot root;
    const auto bus = root.path() / "bus";
    const std::string busAddress = "unix:path=" + bus.string();
    test::ScopedEnv busEnv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str());
    std::ofstream(root.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << busAddress
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(root.path() / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=nmos0\n"
                                                 "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

    tun_test::NetnsThread ns;
    if (!ns.error().empty()) {
        GTEST_SKIP() << ns.error();
    }
    // A multicast-capable interface whose peer is in the same namespace:
    // Avahi needs one to run its responder, and nothing it sends leaves.
    const int linkStatus = ns.run([] {
        int rc = runTool({"ip", "link", "add", "nmos0", "type", "veth", "peer", "name", "nmos1"});
        rc = rc ? rc : runTool({"ip", "link", "set", "nmos1", "up"});
        rc = rc ? rc : runTool({"ip", "link", "set", "nmos0", "multicast", "on", "up"});
        rc = rc ? rc : runTool({"ip", "addr", "add", std::string(kAddress) + "/24", "dev", "nmos0"});
        return rc ? rc : runTool({"ip", "link", "set", "lo", "up"});
    });
    if (linkStatus != 0) {
        GTEST_SKIP() << "cannot make a veth pair in the namespace (ip exited " << linkStatus << ")";
    }

    test::ChildProcess dbus = ns.run([&] {
        return test::ChildProcess::spawn({"dbus-daemon", "--config-file=" + (root.path() / "bus.conf").string(),
                                          "--nofork", "--nopidfile", "--nosyslog"},
                                         {.out = test::Redirect::append(root.path() / "dbus.log"),
                                          .err = test::Redirect::append(root.path() / "dbus.log")});
    });
    ASSERT_TRUE(dbus.started());
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(bus); })) << test::readFile(root.path() / "dbus.log");

    test::SpawnOptions avahiOptions{.out = test::Redirect::append(root.path() / "avahi.log"),
                                    .err = test::Redirect::append(root.path() / "avahi.log")};
    // Its pid file and socket go to a private /run/avahi-daemon, not the host's.
    avahiOptions.beforeExec = [] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        ::mkdir("/run/avahi-daemon", 0755);
        return ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") == 0;
    };
    avahiOptions.env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}};
    test::ChildProcess avahi = ns.run([&] {
        return test::ChildProcess::spawn({"avahi-daemon", "-f", (root.path() / "avahi.conf").string(),
                                          "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
                                         avahiOptions);
    });
    ASSERT_TRUE(avahi.started());

    AvahiPeer publisher;
    ASSERT_TRUE(test::eventually([&] { return publisher.running() || !avahi.running(); }))
        << test::readFile(root.path() / "avahi.log");
    ASSERT_TRUE(avahi.running()) << test::readFile(root.path() / "avahi.log");

    auto registry = ns.run([] { return std::make_unique<Registry>(kAddress); });
    ASSERT_GT(registry->port(), 0);
    publisher.publishRegistry(registry->port());
    ASSERT_TRUE(test::eventually([&] { return publisher.established(); }))
        << test::readFile(root.path() / "avahi.log");

    AvahiPeer browser;
    ASSERT_TRUE(test::eventually([&] { return browser.running(); }));
    browser.browse("_nmos-node._tcp");

    std::unique_ptr<nmos::NMOSNode> node = ns.run([] {
        auto n = nmos::NMOSNode::initWithHTTPPort(0, kNodeID, "Dns Node", "", std::nullopt, 0, std::nullopt,
                                                  std::string(kAddress), "dns-node");
        if (n && !n->start()) {
            n.reset();
        }
        return n;
    });
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(test::eventually([&] { return node->registered(); })) << test::readFile(root.path() / "avahi.log");
    const auto types = registry->types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "node");
    ASSERT_TRUE(test::eventually([&] { return browser.found().contains("dns-node"); }));

    // Peers learn of changes from the version counters in the TXT records.
    const auto txtValue = [&](const char* key) {
        browser.resolve("dns-node", "_nmos-node._tcp");
        const auto records = browser.txt();
        const auto it = records.find(key);
        return it == records.end() ? std::string() : it->second;
    };
    ASSERT_TRUE(test::eventually([&] { return txtValue("api_ver") == "v1.3"; }, test::kDefaultDeadline,
                                 std::chrono::milliseconds(100)));
    const std::string before = txtValue("ver_dvc");
    ASSERT_TRUE(node->addDeviceWithLabel("d", std::nullopt, "d3b48396-1692-4186-b5d3-a1e191907209"));
    EXPECT_TRUE(test::eventually([&] { return txtValue("ver_dvc") != before; }, test::kDefaultDeadline,
                                 std::chrono::milliseconds(100)))
        << "ver_dvc stayed " << before;

    ns.run([&] {
        node->stop();
        node.reset();
        registry.reset();
        return 0;
    });
}

}  // namespace
