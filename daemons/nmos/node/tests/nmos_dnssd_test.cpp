// DNS-SD of a node without a configured registry, end to end: a real node
// against real D-Bus and Avahi daemons, registry stand-ins advertised by
// multicast DNS or named by a real DNS server (unicast DNS-SD).
//
// Everything runs inside a network namespace the test makes, with its own
// D-Bus daemon and an Avahi daemon that sees only a veth interface of that
// namespace and, through a private mount namespace, its own
// /run/avahi-daemon and an /etc/resolv.conf naming only a DNS server in the
// namespace: no multicast or unicast DNS ever reaches the machine's network.
//
// The node runs at its usual 5 s heartbeat. How long a registry change took
// is printed and recorded, not bounded: what bounds it is how many requests
// the node wasted on a registry that failed.

#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/node/node_impl.h"

#include "platform/tun/tests/netns.h"
#include "tests/support/child_process.h"
#include "tests/support/dnssd_namespace.h"
#include "tests/support/eventually.h"
#include "tests/support/nmos_registry_stand_in.h"
#include "tests/support/stuck_log.h"
#include "tests/support/temp_root.h"
#include "tests/support/unanswering_listener.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Registry = test::NmosRegistryStandIn;

constexpr const char* kNodeID = "c2a37285-0581-4075-a4c2-90d0806f8108";
constexpr const char* kHostname = "dns-node";
constexpr const char* kAddress = "10.77.0.1";
// The unicast DNS-SD domain; .test never resolves anywhere else.
constexpr const char* kDomain = "studio.test";
constexpr auto kPoll = std::chrono::milliseconds(100);

std::string uuid(unsigned n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-7c1e-4a6b-9d2f-%012x", n, n);
    return text;
}
std::string deviceID(unsigned n)
{
    return uuid(0x100 + n);
}
std::string senderID(unsigned device, unsigned n)
{
    return uuid(0x200 + device * 16 + n);
}
std::string receiverID(unsigned device, unsigned n)
{
    return uuid(0x300 + device * 16 + n);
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

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Prints a measured time and keeps it in the test's XML report.
void report(const std::string& what, double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    testing::Test::RecordProperty(what, text);
    std::cout << "[ measured ] " << what << " = " << text << " s" << std::endl;
}

// When the node sent each heartbeat on its way, and to which registry: the
// node's own pace, which a loaded machine stretches on the way to a
// registry (a thread waiting for a core, a connection waiting to be
// accepted) through no fault of the node.
class SentBeats {
public:
    void listen(nmos::NMOSNode& node)
    {
        auto* impl = dynamic_cast<nmos::detail::NodeImpl*>(&node);
        ASSERT_NE(impl, nullptr) << "the node tells no requests as they go";
        impl->setRegistrationSendListener([this](nmos::detail::RegistrationMachine::Request::Kind kind,
                                                 const std::string& registry, const std::string&,
                                                 Clock::time_point at) {
            if (kind == nmos::detail::RegistrationMachine::Request::Kind::Heartbeat) {
                std::lock_guard lock(mutex_);
                sent_.emplace_back(registry, at);
            }
        });
    }
    // The longest time in [from, to] in which the cluster of `registries`
    // heard nothing from the node, as the node's sending makes it: from the
    // last heartbeat the cluster took by `from`, then at each heartbeat the
    // node sent to one of `registries` (those that carry heartbeats out),
    // less what the process stood still (a node starved of the cores is
    // silent through no fault of its own).
    std::chrono::milliseconds longestSilence(const std::vector<Registry*>& registries, Clock::time_point from,
                                             Clock::time_point to) const
    {
        Registry& cluster = *registries.at(0);
        std::vector<Clock::time_point> beats;
        for (const auto& t : cluster.storeHeartbeats()) {
            if (t <= from) {
                beats.push_back(t);
            }
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& [registry, at] : sent_) {
                const bool carried = std::any_of(registries.begin(), registries.end(),
                                                 [&](Registry* r) { return r->base() == registry; });
                if (carried) {
                    beats.push_back(at);
                }
            }
        }
        // Sent from several threads: in order of sending, not of telling.
        std::sort(beats.begin(), beats.end());
        return Registry::longestGap(beats, from, to, &cluster.stalls());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Clock::time_point>> sent_;
};

// The D-Bus system bus of every test here. libdbus reads its address once
// per process and keeps it, so one address serves the whole program: set,
// and taken by libdbus, before any test runs (whatever a later test sets).
// A test's own bus daemon listens there while the test runs; at other times
// nothing does, so no node of this program ever reaches the machine's bus.
class ProcessBus : public testing::Environment {
public:
    static const std::filesystem::path& socket() { return socket_; }
    static std::string address() { return "unix:path=" + socket_.string(); }

    void SetUp() override
    {
        std::string folder = (std::filesystem::temp_directory_path() / "nmos-dnssd-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            return;
        }
        folder_ = folder;
        socket_ = folder_ / "bus";
        env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address().c_str());
        // A client's first try makes libdbus take the address now; nothing
        // listens yet, so it fails at once.
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        int error = 0;
        AvahiClient* client = avahi_client_new(
            avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
            [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
        if (client) {
            avahi_client_free(client);
        }
        avahi_simple_poll_free(poll);
    }
    void TearDown() override
    {
        env_.reset();
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

private:
    static inline std::filesystem::path socket_;
    std::filesystem::path folder_;
    std::unique_ptr<test::ScopedEnv> env_;
};

testing::Environment* const kProcessBus = testing::AddGlobalTestEnvironment(new ProcessBus);

// A registry as DNS-SD announces it.
struct Advert {
    std::string name;
    int port = 0;
    int priority = 10;
};

// One Avahi client on its own poll thread: publishes registry adverts,
// browses a service type and resolves a service.
class AvahiPeer {
public:
    struct Resolved {
        int port = 0;
        std::map<std::string, std::string> txt;
    };

    AvahiPeer()
    {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        // Without AVAHI_CLIENT_NO_FAIL: a client that waits for the daemon
        // can miss its arrival on the bus and wait for ever.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                                   &AvahiPeer::onClient, this, &error);
        avahi_threaded_poll_start(poll_);
    }
    ~AvahiPeer()
    {
        avahi_threaded_poll_stop(poll_);
        if (browser_) {
            avahi_service_browser_free(browser_);
        }
        for (auto& group : groups_) {
            if (group->group) {
                avahi_entry_group_free(group->group);
            }
        }
        if (client_) {
            avahi_client_free(client_);
        }
        avahi_threaded_poll_free(poll_);
    }
    AvahiPeer(const AvahiPeer&) = delete;
    AvahiPeer& operator=(const AvahiPeer&) = delete;

    // False when the daemon was not on the bus yet.
    bool connected() const { return client_ != nullptr; }
    bool running() const { return state_.load() == AVAHI_CLIENT_S_RUNNING; }
    // For messages.
    int state() const { return state_.load(); }

    // Publishes the adverts in one entry group: probed and announced in the
    // same packets, so browsers learn of them together. A handle to the
    // group.
    std::size_t publish(const std::vector<Advert>& adverts)
    {
        avahi_threaded_poll_lock(poll_);
        auto group = std::make_unique<Group>();
        group->group = avahi_entry_group_new(client_, &AvahiPeer::onGroup, group.get());
        if (group->group) {
            for (const Advert& advert : adverts) {
                const std::string pri = "pri=" + std::to_string(advert.priority);
                avahi_entry_group_add_service(group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                              static_cast<AvahiPublishFlags>(0), advert.name.c_str(),
                                              "_nmos-register._tcp", nullptr, nullptr,
                                              static_cast<uint16_t>(advert.port), "api_proto=http",
                                              "api_ver=v1.2,v1.3", "api_auth=false", pri.c_str(), nullptr);
            }
            avahi_entry_group_commit(group->group);
        }
        groups_.push_back(std::move(group));
        avahi_threaded_poll_unlock(poll_);
        return groups_.size() - 1;
    }
    bool established(std::size_t handle) const { return groups_.at(handle)->established.load(); }
    // Withdraws the adverts of a group (their goodbye goes out at once).
    void withdraw(std::size_t handle)
    {
        avahi_threaded_poll_lock(poll_);
        if (groups_.at(handle)->group) {
            avahi_entry_group_free(groups_[handle]->group);
            groups_[handle]->group = nullptr;
            groups_[handle]->established = false;
        }
        avahi_threaded_poll_unlock(poll_);
    }

    // In `domain`, or .local.
    void browse(const char* type, const char* domain = nullptr)
    {
        avahi_threaded_poll_lock(poll_);
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type, domain,
                                             static_cast<AvahiLookupFlags>(0), &AvahiPeer::onBrowse, this);
        avahi_threaded_poll_unlock(poll_);
    }
    // The browsed service is there now.
    bool present(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        return present_.contains(name);
    }
    // When the browsed service `name` came or went, in order.
    std::vector<Clock::time_point> changesOf(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> out;
        for (const auto& [what, at] : changes_) {
            if (what == name) {
                out.push_back(at);
            }
        }
        return out;
    }

    // Resolves a service (waiting for Avahi's answer); nothing when it is
    // not found.
    std::optional<Resolved> resolve(const std::string& name, const char* type, const char* domain = nullptr)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t asked = ++asked_;
        lock.unlock();
        avahi_threaded_poll_lock(poll_);
        const bool started = avahi_service_resolver_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(),
                                                        type, domain, AVAHI_PROTO_INET,
                                                        static_cast<AvahiLookupFlags>(0), &AvahiPeer::onResolve,
                                                        this) != nullptr;
        avahi_threaded_poll_unlock(poll_);
        lock.lock();
        if (!started) {
            answered_ = asked;
            return std::nullopt;
        }
        if (!resolvedCv_.wait_for(lock, test::kDefaultDeadline, [&] { return answered_ >= asked; })) {
            return std::nullopt;
        }
        return resolved_;
    }

private:
    struct Group {
        AvahiEntryGroup* group = nullptr;
        std::atomic<bool> established{false};
    };

    static void onClient(AvahiClient*, AvahiClientState state, void* user)
    {
        static_cast<AvahiPeer*>(user)->state_ = state;
    }
    static void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* user)
    {
        static_cast<Group*>(user)->established = state == AVAHI_ENTRY_GROUP_ESTABLISHED;
    }
    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char*, const char*, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<AvahiPeer*>(user);
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !name) {
            return;
        }
        std::lock_guard lock(self->mutex_);
        // Avahi may tell of a service once an interface and protocol: only
        // its coming and going are changes.
        const bool changed =
            event == AVAHI_BROWSER_NEW ? self->present_.insert(name).second : self->present_.erase(name) > 0;
        if (changed) {
            self->changes_.emplace_back(name, Clock::now());
        }
    }
    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t port,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<AvahiPeer*>(user);
        std::optional<Resolved> result;
        if (event == AVAHI_RESOLVER_FOUND) {
            result.emplace();
            result->port = port;
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
                    result->txt[key ? key : ""] = value ? value : "";
                    avahi_free(key);
                    avahi_free(value);
                }
            }
        }
        avahi_service_resolver_free(resolver);
        std::lock_guard lock(self->mutex_);
        self->resolved_ = std::move(result);
        self->answered_ = self->asked_;
        self->resolvedCv_.notify_all();
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::vector<std::unique_ptr<Group>> groups_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::atomic<AvahiClientState> state_{AVAHI_CLIENT_CONNECTING};
    mutable std::mutex mutex_;
    std::set<std::string> present_;
    std::vector<std::pair<std::string, Clock::time_point>> changes_;
    std::condition_variable resolvedCv_;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;
    std::optional<Resolved> resolved_;
};

// A registry named by the namespace's DNS server.
struct UnicastRecord {
    std::string instance;
    int port = 0;
    int priority = 10;
    bool auth = false;  // api_auth
};

std::set<std::string> keysOf(Registry& registry)
{
    std::set<std::string> keys;
    for (const auto& [key, data] : registry.resources()) {
        keys.insert(key);
    }
    return keys;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += "\n  " + item;
    }
    return text;
}

// The namespace (a veth pair, nothing routed out), a D-Bus daemon, an Avahi
// daemon with wide-area DNS-SD on whose resolv.conf names the namespace's
// own address, Avahi clients for the test, and the node and registries the
// test makes, all torn down in order.
class NodeDnsSd : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = tun_test::netnsUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        std::vector<const char*> tools{"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/sbin/ip"};
        if (unicast_) {
            tools.push_back("/usr/sbin/dnsmasq");
        }
        for (const char* tool : tools) {
            if (::access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (ProcessBus::socket().empty()) {
            GTEST_SKIP() << "no folder for the D-Bus socket";
        }
        const std::string busAddress = ProcessBus::address();
        test::writeBusConfig(root_.path() / "bus.conf", busAddress);
        test::writeAvahiConfig(root_.path() / "avahi.conf", "nmos0");
        // Avahi sends wide-area queries to this server and browses the
        // search domain; without unicast DNS-SD it names no domain at all.
        std::ofstream(root_.path() / "resolv.conf")
            << "nameserver " << kAddress << "\n" << (unicast_ ? std::string("search ") + kDomain + "\n" : "");

        ns_ = std::make_unique<tun_test::NetnsThread>();
        if (!ns_->error().empty()) {
            GTEST_SKIP() << ns_->error();
        }
        // A veth interface whose peer is in the same namespace: nothing
        // sent leaves. Avahi needs a multicast-capable one for mDNS; without
        // multicast it does unicast DNS-SD only.
        const int linkStatus = ns_->run([this] {
            int rc = runTool({"ip", "link", "add", "nmos0", "type", "veth", "peer", "name", "nmos1"});
            rc = rc ? rc : runTool({"ip", "link", "set", "nmos1", "up"});
            rc = rc ? rc : runTool({"ip", "link", "set", "nmos0", "multicast", unicast_ ? "off" : "on", "up"});
            rc = rc ? rc : runTool({"ip", "addr", "add", std::string(kAddress) + "/24", "dev", "nmos0"});
            return rc ? rc : runTool({"ip", "link", "set", "lo", "up"});
        });
        if (linkStatus != 0) {
            GTEST_SKIP() << "cannot make a veth pair in the namespace (ip exited " << linkStatus << ")";
        }
        // An earlier test's daemon left its socket file behind.
        const auto bus = ProcessBus::socket();
        std::error_code ec;
        std::filesystem::remove(bus, ec);
        dbus_ = ns_->run([&] {
            return test::ChildProcess::spawn({"dbus-daemon", "--config-file=" + (root_.path() / "bus.conf").string(),
                                              "--nofork", "--nopidfile", "--nosyslog"},
                                             {.out = test::Redirect::append(root_.path() / "dbus.log"),
                                              .err = test::Redirect::append(root_.path() / "dbus.log")});
        });
        ASSERT_TRUE(dbus_.started());
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(bus); }))
            << test::readFile(root_.path() / "dbus.log");
        if (!unicast_ && avahiAtSetUp_) {
            ASSERT_NO_FATAL_FAILURE(startAvahi());
        }
    }

    void TearDown() override
    {
        if (ns_ && ns_->error().empty()) {
            ns_->run([this] {
                if (node_) {
                    node_->stop();
                    node_.reset();
                }
                listeners_.clear();
                registries_.clear();
                return 0;
            });
        }
        browser_.reset();
        publisher_.reset();
    }

    // Stops the Avahi daemon, as a package upgrade does before starting
    // the new one; the test's own clients go with it.
    void stopAvahi()
    {
        browser_.reset();
        publisher_.reset();
        ASSERT_TRUE(avahi_.terminate(std::chrono::seconds(10))) << diagnostics();
    }

    void startAvahi()
    {
        test::SpawnOptions options{.out = test::Redirect::append(root_.path() / "avahi.log"),
                                   .err = test::Redirect::append(root_.path() / "avahi.log")};
        // Its pid file and socket go to a private /run/avahi-daemon, and it
        // reads the test's resolv.conf, not the machine's.
        options.beforeExec = test::avahiPrivateMounts((root_.path() / "resolv.conf").string());
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", ProcessBus::address()}};
        avahi_ = ns_->run([&] {
            return test::ChildProcess::spawn({"avahi-daemon", "-f", (root_.path() / "avahi.conf").string(),
                                              "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
                                             options);
        });
        ASSERT_TRUE(avahi_.started());
        // Once the daemon is on the bus, a client connects; it runs once
        // the daemon has its host name.
        ASSERT_TRUE(test::eventually(
            [&] {
                if (!publisher_ || !publisher_->connected()) {
                    publisher_ = std::make_unique<AvahiPeer>();
                }
                return publisher_->running() || !avahi_.running();
            },
            test::kDefaultDeadline, kPoll))
            << "client state " << publisher_->state() << diagnostics();
        ASSERT_TRUE(avahi_.running()) << diagnostics();
        browser_ = std::make_unique<AvahiPeer>();
        ASSERT_TRUE(test::eventually([&] { return browser_->running(); }))
            << "client state " << browser_->state() << diagnostics();
    }

    // A DNS server on the namespace's address holding the PTR, SRV and TXT
    // records of `records` in kDomain, every one at the namespace address.
    void startDnsmasq(const std::vector<UnicastRecord>& records)
    {
        // Records in a file: only there does a quoted comma stay in a TXT
        // string.
        const auto conf = root_.path() / "dnsmasq.conf";
        std::ofstream out(conf);
        out << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=" << kAddress << "\nlog-queries\n"
            << "host-record=registries." << kDomain << "," << kAddress << "\n";
        const std::string type = std::string("_nmos-register._tcp.") + kDomain;
        for (const UnicastRecord& r : records) {
            const std::string instance = r.instance + "." + type;
            out << "ptr-record=" << type << "," << instance << "\n"
                << "srv-host=" << instance << ",registries." << kDomain << "," << r.port << ",0,0\n"
                << "txt-record=" << instance << ",api_proto=http,\"api_ver=v1.2,v1.3\",api_auth="
                << (r.auth ? "true" : "false") << ",pri=" << r.priority << "\n";
        }
        out.close();
        if (dnsmasq_.started()) {
            dnsmasq_.terminate(std::chrono::seconds(10));
        }
        const std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--conf-file=" + conf.string()};
        const auto log = root_.path() / "dnsmasq.log";
        dnsmasq_ = ns_->run([&] {
            return test::ChildProcess::spawn(argv,
                                             {.out = test::Redirect::append(log), .err = test::Redirect::append(log)});
        });
        ASSERT_TRUE(dnsmasq_.started());
        const std::size_t starts = countOf(test::readFile(log), "started, version");
        ASSERT_TRUE(test::eventually([&] {
            return countOf(test::readFile(log), "started, version") > starts || !dnsmasq_.running();
        }));
        ASSERT_TRUE(dnsmasq_.running()) << test::readFile(log);
    }

    // How often the DNS server was asked for the registries of kDomain.
    std::size_t registryQueries() const
    {
        return countOf(test::readFile(root_.path() / "dnsmasq.log"),
                       std::string("query[PTR] _nmos-register._tcp.") + kDomain);
    }

    static std::size_t countOf(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            ++n;
        }
        return n;
    }

    // A registry stand-in listening on the namespace's address, where Avahi
    // resolves the adverts published in the namespace.
    Registry& addRegistry()
    {
        registries_.push_back(ns_->run([] { return std::make_unique<Registry>(kAddress); }));
        EXPECT_GT(registries_.back()->port(), 0);
        return *registries_.back();
    }

    // A peer that takes over the registry's port, never answering, once the
    // registry stopped and it started: bound there now, so that nothing
    // else takes the port meanwhile.
    test::UnansweringListener& successorOf(Registry& registry)
    {
        listeners_.push_back(
            ns_->run([&] { return std::make_unique<test::UnansweringListener>(kAddress, registry.port()); }));
        EXPECT_TRUE(listeners_.back()->bound()) << listeners_.back()->error();
        return *listeners_.back();
    }

    // Publishes the adverts together and waits until Avahi announced them.
    std::size_t advertise(const std::vector<Advert>& adverts)
    {
        const std::size_t handle = publisher_->publish(adverts);
        EXPECT_TRUE(test::eventually([&] { return publisher_->established(handle); })) << diagnostics();
        return handle;
    }

    // Starts the node, without a registry address, inside the namespace.
    // Its heartbeats go to sentBeats_ as they are sent.
    nmos::NMOSNode* startNode()
    {
        node_ = ns_->run([this] {
            auto node = nmos::NMOSNode::initWithHTTPPort(0, kNodeID, "Dns Node", "", std::nullopt, 0, std::nullopt,
                                                         std::string(kAddress), kHostname);
            if (node) {
                sentBeats_.listen(*node);
            }
            if (node && !node->start()) {
                node.reset();
            }
            return node;
        });
        EXPECT_NE(node_, nullptr);
        return node_.get();
    }

    // A device with a video sender, an audio sender and a receiver.
    void addDevice(unsigned n)
    {
        ASSERT_EQ(node_->addDeviceWithLabel("Card " + std::to_string(n), std::nullopt, deviceID(n)), deviceID(n));
        for (unsigned i = 0; i < 2; ++i) {
            nmos::NMOSSenderSpec sender;
            sender.setSenderID(senderID(n, i));
            sender.setLabel("Out " + std::to_string(i));
            sender.setFormat(i);
            ASSERT_TRUE(node_->addSender(sender, deviceID(n), ""));
        }
        addReceiver(n, 0);
    }
    void addReceiver(unsigned device, unsigned n)
    {
        nmos::NMOSReceiverSpec receiver;
        receiver.setReceiverID(receiverID(device, n));
        receiver.setLabel("In " + std::to_string(n));
        ASSERT_TRUE(node_->addReceiver(receiver, deviceID(device), ""));
    }

    // Every resource the node's own Node API shows, by "type/id"; empty
    // when it does not answer.
    std::map<std::string, json> nodeState()
    {
        const int port = node_->boundHTTPPort();
        return ns_->run([port] {
            httplib::Client client(kAddress, port);
            client.set_connection_timeout(10, 0);
            client.set_read_timeout(10, 0);
            std::map<std::string, json> state;
            const auto self = client.Get("/x-nmos/node/v1.3/self");
            const json node = self ? json::parse(self->body, nullptr, false) : json();
            if (!self || self->status != 200 || !node.is_object()) {
                return std::map<std::string, json>();
            }
            state["node/" + node.value("id", std::string())] = node;
            for (const char* kind : {"device", "source", "flow", "sender", "receiver"}) {
                const auto list = client.Get(std::string("/x-nmos/node/v1.3/") + kind + "s/");
                const json items = list ? json::parse(list->body, nullptr, false) : json();
                if (!list || list->status != 200 || !items.is_array()) {
                    return std::map<std::string, json>();
                }
                for (const json& item : items) {
                    state[std::string(kind) + "/" + item.value("id", std::string())] = item;
                }
            }
            return state;
        });
    }
    // The same, as "type/id".
    std::set<std::string> nodeResources()
    {
        std::set<std::string> keys;
        for (const auto& [key, data] : nodeState()) {
            keys.insert(key);
        }
        return keys;
    }

    // The registry holds exactly what the node has, and the node is
    // registered.
    bool holdsExactlyTheNode(Registry& registry)
    {
        if (!node_->registered()) {
            return false;
        }
        const auto held = keysOf(registry);
        const auto wanted = nodeResources();
        return !wanted.empty() && held == wanted;
    }

    std::string differences(Registry& registry)
    {
        const auto held = keysOf(registry);
        const auto wanted = nodeResources();
        std::ostringstream out;
        out << "\nthe node has, the registry lacks:";
        for (const auto& key : wanted) {
            if (!held.contains(key)) {
                out << "\n  " << key;
            }
        }
        out << "\nthe registry holds, the node lacks:";
        for (const auto& key : held) {
            if (!wanted.contains(key)) {
                out << "\n  " << key;
            }
        }
        out << "\nrequests the registry took:" << joined(registry.answers());
        return out.str();
    }

    // The TXT records of the node's advert, resolved now; empty when it is
    // not found.
    std::map<std::string, std::string> nodeTxt()
    {
        const auto resolved = browser_->resolve(kHostname, "_nmos-node._tcp");
        return resolved ? resolved->txt : std::map<std::string, std::string>();
    }

    // The same, once it resolves; empty when it does not by the deadline.
    std::map<std::string, std::string> resolvedNodeTxt()
    {
        std::map<std::string, std::string> txt;
        test::eventually([&] { return !(txt = nodeTxt()).empty(); }, test::kDefaultDeadline, kPoll);
        return txt;
    }

    std::string diagnostics() const
    {
        return "\navahi-daemon:\n" + test::readFile(root_.path() / "avahi.log") + "\ndnsmasq:\n" +
               test::readFile(root_.path() / "dnsmasq.log");
    }

    // Set by a fixture for unicast DNS-SD before SetUp: the veth's
    // multicast off, the search domain in Avahi's resolv.conf, and Avahi
    // started by the test once the DNS server runs.
    bool unicast_ = false;
    // Cleared by a fixture whose test starts Avahi itself.
    bool avahiAtSetUp_ = true;

    test::TempRoot root_;
    std::unique_ptr<tun_test::NetnsThread> ns_;
    test::ChildProcess dbus_;
    test::ChildProcess dnsmasq_;
    test::ChildProcess avahi_;
    std::unique_ptr<AvahiPeer> publisher_;
    std::unique_ptr<AvahiPeer> browser_;
    std::vector<std::unique_ptr<Registry>> registries_;
    std::vector<std::unique_ptr<test::UnansweringListener>> listeners_;
    // Told by the node's threads: it outlives the node.
    SentBeats sentBeats_;
    std::unique_ptr<nmos::NMOSNode> node_;
};

// ------------------------------------------------------------ own advert

// Peers learn of a node's changes from the version counters of its advert.
TEST_F(NodeDnsSd, NodeWithoutRegistryAdvertisesItselfWithItsVersions)
{
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); })) << diagnostics();

    std::map<std::string, std::string> txt = resolvedNodeTxt();
    ASSERT_FALSE(txt.empty()) << "the node's advert does not resolve" << diagnostics();
    EXPECT_EQ(txt["api_proto"], "http");
    EXPECT_EQ(txt["api_ver"], "v1.3");
    EXPECT_EQ(txt["api_auth"], "false");
    for (const char* key : {"ver_slf", "ver_src", "ver_flw", "ver_dvc", "ver_snd", "ver_rcv"}) {
        EXPECT_TRUE(txt.contains(key)) << key;
    }
    const auto resolved = browser_->resolve(kHostname, "_nmos-node._tcp");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, node_->boundHTTPPort());

    const std::string devices = txt["ver_dvc"];
    const std::string senders = txt["ver_snd"];
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    EXPECT_TRUE(test::eventually(
        [&] {
            txt = nodeTxt();
            return txt["ver_dvc"] != devices && txt["ver_snd"] != senders;
        },
        test::kDefaultDeadline, kPoll))
        << "ver_dvc stayed " << devices << ", ver_snd stayed " << senders;
}

// How the node's last registry goes away.
enum class Departure { AdvertWithdrawn, ClosesConnections };

struct DepartureCase {
    const char* name;
    Departure departure;
};

void PrintTo(const DepartureCase& c, std::ostream* os)
{
    *os << c.name;
}

class NodeDnsSdOwnAdvert : public NodeDnsSd, public testing::WithParamInterface<DepartureCase> {};

// A registered node is found through its registry, so it does not
// advertise itself; once no registry is left it advertises again (with
// its versions) for peer-to-peer use.
TEST_P(NodeDnsSdOwnAdvert, GoneWhileRegisteredAndBackWithVersionsWhenNoRegistryIsLeft)
{
    Registry& registry = addRegistry();
    test::UnansweringListener* successor =
        GetParam().departure == Departure::ClosesConnections ? &successorOf(registry) : nullptr;
    const std::size_t advert = advertise({{"registry a", registry.port(), 10}});
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry);

    ASSERT_TRUE(test::eventually([&] { return !browser_->present(kHostname); }))
        << "the node's advert stays while it is registered";
    // Still gone once the node heartbeated: registered operation, not a
    // moment before the advert's announcement.
    const std::size_t beats = registry.heartbeats().size();
    ASSERT_TRUE(test::eventually([&] { return registry.heartbeats().size() > beats; }));
    ASSERT_FALSE(browser_->present(kHostname)) << "the node advertises itself while it is registered";
    const auto departedAt = Clock::now();

    if (successor) {
        registry.stop();
        ASSERT_TRUE(successor->start(test::UnansweringListener::Mode::Close)) << successor->error();
    } else {
        publisher_->withdraw(advert);
    }
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "the node did not advertise itself once its registry was gone";
    const auto backAt = Clock::now();
    report("advert_back_s", secondsBetween(departedAt, backAt));

    std::map<std::string, std::string> txt = resolvedNodeTxt();
    ASSERT_FALSE(txt.empty()) << "the node's advert does not resolve" << diagnostics();
    EXPECT_EQ(txt["api_proto"], "http");
    EXPECT_EQ(txt["api_ver"], "v1.3");
    for (const char* key : {"ver_slf", "ver_src", "ver_flw", "ver_dvc", "ver_snd", "ver_rcv"}) {
        EXPECT_TRUE(txt.contains(key)) << key;
    }
    const std::string devices = txt["ver_dvc"];
    ASSERT_NO_FATAL_FAILURE(addDevice(2));
    EXPECT_TRUE(test::eventually([&] { return nodeTxt()["ver_dvc"] != devices; }, test::kDefaultDeadline, kPoll))
        << "ver_dvc stayed " << devices;

    if (successor) {
        // Its only registry, failing: the node goes on trying it.
        const std::size_t tries = successor->count();
        EXPECT_TRUE(test::eventually([&] { return successor->count() > tries; }))
            << "the node gave up its only registry";
    } else {
        // The registry back: registered again, the advert goes again.
        advertise({{"registry a", registry.port(), 10}});
        EXPECT_TRUE(test::eventually(
            [&] { return holdsExactlyTheNode(registry) && !browser_->present(kHostname); }, test::kDefaultDeadline,
            kPoll))
            << "advertised: " << browser_->present(kHostname) << differences(registry);
    }
}

const DepartureCase kDepartures[] = {
    {"AdvertWithdrawn", Departure::AdvertWithdrawn},
    {"OnlyRegistryClosesConnections", Departure::ClosesConnections},
};

INSTANTIATE_TEST_SUITE_P(Departures, NodeDnsSdOwnAdvert, testing::ValuesIn(kDepartures),
                         [](const testing::TestParamInfo<DepartureCase>& info) { return info.param.name; });

// -------------------------------------------------------- choosing, failover

// Adverts arriving together: the node waits for the browse to settle, so
// the worse registry never hears of it (not even a POST it then leaves).
TEST_F(NodeDnsSd, OfTwoAdvertsArrivingTogetherOnlyTheBetterIsUsed)
{
    Registry& better = addRegistry();
    Registry& worse = addRegistry();
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    const auto publishedAt = Clock::now();
    advertise({{"registry b", worse.port(), 20}, {"registry a", better.port(), 10}});
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(better); }, test::kDefaultDeadline, kPoll))
        << differences(better);
    report("advert_to_registered_s", secondsBetween(publishedAt, Clock::now()));
    EXPECT_TRUE(worse.answers().empty()) << "the worse registry took:" << joined(worse.answers());
    EXPECT_TRUE(worse.heartbeats().empty());
}

// How the registry in use fails, after the node registered there.
enum class Failure { Status500, NoAnswer, ClosesConnections, GoneAdvertLeft };

struct FailoverCase {
    const char* name;
    Failure failure;
};

void PrintTo(const FailoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class NodeDnsSdFailover : public NodeDnsSd, public testing::WithParamInterface<FailoverCase> {};

// The node leaves a failing registry for the next advertised one at its
// first failure, asks it by a heartbeat whether it holds the node (a
// registry of its own does not: 404), registers everything there (node
// first) and keeps it exact through later changes.
TEST_P(NodeDnsSdFailover, NextRegistryTakesOverAtTheFirstFailureAndStaysExact)
{
    const Failure failure = GetParam().failure;
    Registry& first = addRegistry();
    Registry& second = addRegistry();
    test::UnansweringListener* listener =
        failure == Failure::NoAnswer || failure == Failure::ClosesConnections ? &successorOf(first) : nullptr;
    advertise({{"registry a", first.port(), 10}, {"registry b", second.port(), 20}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_NO_FATAL_FAILURE(addDevice(2));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(first); }, test::kDefaultDeadline, kPoll))
        << differences(first);
    EXPECT_TRUE(second.answers().empty()) << "the pri 20 registry took:" << joined(second.answers());

    const auto failedAt = Clock::now();
    if (failure == Failure::Status500) {
        for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
            first.script(method, "", 500, Registry::kAlways);
        }
    } else {
        first.stop();
        if (listener) {
            ASSERT_TRUE(listener->start(failure == Failure::NoAnswer ? test::UnansweringListener::Mode::Hold
                                                                     : test::UnansweringListener::Mode::Close))
                << listener->error();
        }
    }
    // When each request came that the failing registry saw from its failure
    // on, until `until`.
    const auto failedRequests = [&](Clock::time_point until) {
        std::vector<Clock::time_point> seen;
        for (const auto& at : listener ? listener->connections() : first.arrivals("")) {
            if (at >= failedAt && at < until) {
                seen.push_back(at);
            }
        }
        return seen;
    };

    const std::string nodePost = std::string("POST node/") + kNodeID;
    ASSERT_TRUE(test::eventually([&] { return second.saw(nodePost); }))
        << "the pri 20 registry never got the node; the failing one saw "
        << (failure == Failure::GoneAdvertLeft ? std::string("nothing (nothing listens)")
                                               : std::to_string(failedRequests(Clock::now()).size()) + " requests")
        << " since its failure";
    // Its first request there asked whether it holds the node; it does
    // not (a registry of its own), so the node registered there.
    const auto answers = second.answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), std::string("HEARTBEAT ") + kNodeID + " 404") << joined(answers);
    const auto movedAt = second.arrivals("HEARTBEAT ").front();
    report("failure_to_next_registry_s", secondsBetween(failedAt, movedAt));
    if (failure != Failure::GoneAdvertLeft) {
        // A heartbeat (or a resource request) failed once; no more waited.
        const auto wasted = failedRequests(movedAt);
        RecordProperty("failed_requests_before_move", static_cast<int>(wasted.size()));
        std::cout << "[ measured ] failed requests before the move = " << wasted.size() << std::endl;
        EXPECT_GE(wasted.size(), 1u);
        EXPECT_LE(wasted.size(), 2u);
        if (!wasted.empty()) {
            report("failed_request_to_next_registry_s", secondsBetween(wasted.front(), movedAt));
        }
    }
    const auto taken = second.requests();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.front().rfind(nodePost + " ", 0), 0u) << "first POST at the pri 20 registry: " << taken.front();
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(second); }, test::kDefaultDeadline, kPoll))
        << differences(second);
    report("failure_to_next_registry_complete_s", secondsBetween(failedAt, Clock::now()));

    // Clients change the node: the registry it moved to follows.
    ASSERT_TRUE(node_->removeDevice(deviceID(1)));
    ASSERT_NO_FATAL_FAILURE(addDevice(3));
    ASSERT_TRUE(node_->removeSenderWithID(senderID(2, 1), deviceID(2)));
    ASSERT_NO_FATAL_FAILURE(addReceiver(2, 1));
    const auto wanted = nodeResources();
    ASSERT_TRUE(wanted.contains("device/" + deviceID(3)) && !wanted.contains("device/" + deviceID(1)));
    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(second); }, test::kDefaultDeadline, kPoll))
        << differences(second);
}

const FailoverCase kFailures[] = {
    {"Status500", Failure::Status500},
    {"NeverAnswers", Failure::NoAnswer},
    {"ClosesConnections", Failure::ClosesConnections},
    {"GoneWithAdvertLeft", Failure::GoneAdvertLeft},
};

INSTANTIATE_TEST_SUITE_P(Failures, NodeDnsSdFailover, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailoverCase>& info) { return info.param.name; });

// Two registries of one cluster (one store), the better answering 500 from
// some moment on: the node's first request to the other is a heartbeat,
// which it answers 200, and the node goes on there. It gets no DELETE and
// no POST of the node, and the cluster holds every resource throughout:
// no controller sees anything of the node vanish.
TEST_F(NodeDnsSd, FailoverWithinAClusterKeepsEveryResourceThroughout)
{
    Registry& first = addRegistry();
    registries_.push_back(ns_->run([&] { return first.sibling(kAddress); }));
    Registry& second = *registries_.back();
    advertise({{"registry a", first.port(), 10}, {"registry b", second.port(), 20}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_NO_FATAL_FAILURE(addDevice(2));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(first); }, test::kDefaultDeadline, kPoll))
        << differences(first);
    ASSERT_TRUE(second.heartbeats().empty() && second.answers().empty());
    const auto wanted = nodeResources();

    const auto failedAt = Clock::now();
    for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
        first.script(method, "", 500, Registry::kAlways);
    }
    std::size_t looks = 0;
    std::vector<std::string> lacking;
    ASSERT_TRUE(test::eventually(
        [&] {
            ++looks;
            for (const auto& key : wanted) {
                if (!second.has(key)) {
                    lacking.push_back(key);
                }
            }
            return !second.heartbeats().empty() && node_->registered();
        },
        test::kDefaultDeadline, std::chrono::milliseconds(20)))
        << "the node never heartbeated the pri 20 registry";
    report("failure_to_next_registry_s", secondsBetween(failedAt, second.heartbeats().front()));
    EXPECT_TRUE(lacking.empty()) << "in " << looks << " looks the cluster lacked:" << joined(lacking);
    EXPECT_TRUE(second.requests().empty()) << "the pri 20 registry took:" << joined(second.requests());
    EXPECT_TRUE(second.answers().empty()) << "the pri 20 registry answered:" << joined(second.answers());
    EXPECT_TRUE(holdsExactlyTheNode(second)) << differences(second);

    // The node's changes go on through the registry it moved to.
    ASSERT_TRUE(node_->removeDevice(deviceID(1)));
    ASSERT_NO_FATAL_FAILURE(addDevice(3));
    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(second); }, test::kDefaultDeadline, kPoll))
        << differences(second);
    EXPECT_TRUE(second.saw("POST device/" + deviceID(3)));
}

// ------------------------------------------------------------- stale node

// A registry that still holds the node from an earlier life (with a device
// it no longer has): the node deletes that registration and registers
// afresh, so nothing stale stays.
TEST_F(NodeDnsSd, RegistryHoldingAnEarlierLifeGetsDeleteThenFreshRegistration)
{
    Registry& registry = addRegistry();
    const std::string staleDevice = deviceID(9);
    registry.preload(std::string("node/") + kNodeID, {{"id", kNodeID}, {"label", "earlier life"}});
    registry.preload("device/" + deviceID(1), {{"id", deviceID(1)}, {"node_id", kNodeID}});
    registry.preload("device/" + staleDevice, {{"id", staleDevice}, {"node_id", kNodeID}});
    registry.preload("sender/" + senderID(9, 0), {{"id", senderID(9, 0)}, {"device_id", staleDevice}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    advertise({{"registry a", registry.port(), 10}});

    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry);
    std::vector<std::string> changes;
    for (const std::string& answer : registry.answers()) {
        if (answer.rfind("HEARTBEAT ", 0) != 0) {
            changes.push_back(answer);
        }
    }
    const std::string node = std::string("node/") + kNodeID;
    ASSERT_GE(changes.size(), 3u) << joined(changes);
    EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 3),
              (std::vector<std::string>{"POST " + node + " 200", "DELETE " + node + " 204", "POST " + node + " 201"}))
        << joined(changes);
}

// ------------------------------------------------------------ unicast

class NodeDnsSdUnicast : public NodeDnsSd {
protected:
    NodeDnsSdUnicast() { unicast_ = true; }
};

// Registries named by a DNS server for the search domain, multicast off:
// the node finds them through Avahi's wide-area browsing and registers with
// the best one it may use (not one that asks for authorization).
TEST_F(NodeDnsSdUnicast, RegistryNamedByTheDnsServerIsUsed)
{
    Registry& registry = addRegistry();
    Registry& secured = addRegistry();
    ASSERT_NO_FATAL_FAILURE(startDnsmasq({{"registry-a", registry.port(), 10, false},
                                          {"registry-s", secured.port(), 5, true}}));
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    // Avahi itself finds them there.
    browser_->browse("_nmos-register._tcp", kDomain);
    ASSERT_TRUE(test::eventually([&] { return browser_->present("registry-a"); })) << diagnostics();
    const auto resolved = browser_->resolve("registry-a", "_nmos-register._tcp", kDomain);
    ASSERT_TRUE(resolved) << diagnostics();
    EXPECT_EQ(resolved->port, registry.port());
    std::string txt;
    for (const auto& [key, value] : resolved->txt) {
        txt += " " + key + "=" + value;
    }
    EXPECT_TRUE(resolved->txt.contains("api_ver") && resolved->txt.at("api_ver") == "v1.2,v1.3") << txt;

    const auto startedAt = Clock::now();
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry) << diagnostics();
    report("start_to_registered_unicast_s", secondsBetween(startedAt, Clock::now()));
    EXPECT_TRUE(secured.answers().empty()) << "the registry asking for authorization took:"
                                           << joined(secured.answers());
}

// The DNS server names no registry when the node starts (its first query
// finds nothing); the registry is entered later. The node asks again and
// registers there.
TEST_F(NodeDnsSdUnicast, RegistryEnteredInTheDnsServerLaterIsFound)
{
    Registry& registry = addRegistry();
    ASSERT_NO_FATAL_FAILURE(startDnsmasq({}));
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return registryQueries() > 0; })) << diagnostics();
    // Whatever it asked so far found nothing.
    ASSERT_TRUE(registry.answers().empty());

    ASSERT_NO_FATAL_FAILURE(startDnsmasq({{"registry-a", registry.port(), 10, false}}));
    const auto enteredAt = Clock::now();
    const std::size_t asked = registryQueries();
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, std::chrono::seconds(60), kPoll))
        << differences(registry) << diagnostics();
    report("entered_to_registered_unicast_s", secondsBetween(enteredAt, Clock::now()));
    std::cout << "[ measured ] queries before the registry was entered = " << asked << std::endl;
}

// No DNS server answers when the node starts (its network not up yet): it
// asks again once one does.
TEST_F(NodeDnsSdUnicast, DnsServerStartingAfterTheNodeIsAsked)
{
    Registry& registry = addRegistry();
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    // Avahi sends a query a few times before it gives up on it.
    ASSERT_TRUE(test::eventually([&] {
        return test::readFile(root_.path() / "avahi.log").find("Query timed out") != std::string::npos;
    })) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(startDnsmasq({{"registry-a", registry.port(), 10, false}}));
    const auto startedAt = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, std::chrono::seconds(60), kPoll))
        << differences(registry) << diagnostics();
    report("dns_server_to_registered_unicast_s", secondsBetween(startedAt, Clock::now()));
}

// ------------------------------------------------------------ the Avahi daemon

// The Avahi daemon stops and starts again under a running node (a package
// upgrade does that): the node advertises itself again, and a registry
// advertised afterwards gets the node.
TEST_F(NodeDnsSd, AvahiDaemonRestartedUnderARunningNode)
{
    Registry& registry = addRegistry();
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); })) << diagnostics();

    ASSERT_NO_FATAL_FAILURE(stopAvahi());
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    const auto backAt = Clock::now();
    browser_->browse("_nmos-node._tcp");
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "the node's advert did not come back" << diagnostics();
    report("avahi_back_to_advert_s", secondsBetween(backAt, Clock::now()));
    std::map<std::string, std::string> txt = resolvedNodeTxt();
    ASSERT_FALSE(txt.empty()) << "the node's advert does not resolve" << diagnostics();
    EXPECT_EQ(txt["api_ver"], "v1.3");

    const auto advertisedAt = Clock::now();
    advertise({{"registry a", registry.port(), 10}});
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry) << diagnostics();
    report("advert_to_registered_after_restart_s", secondsBetween(advertisedAt, Clock::now()));
    EXPECT_TRUE(test::eventually([&] { return !browser_->present(kHostname); }))
        << "the node advertises itself while it is registered";
}

// A registered node keeps its registry through a restart of the Avahi
// daemon: the registry stays advertised, and the node neither leaves it
// nor registers there again.
TEST_F(NodeDnsSd, AvahiDaemonRestartLeavesTheRegistrationAlone)
{
    Registry& registry = addRegistry();
    advertise({{"registry a", registry.port(), 10}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry);
    const std::size_t posts = registry.posts();

    ASSERT_NO_FATAL_FAILURE(stopAvahi());
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    advertise({{"registry a", registry.port(), 10}});
    // Long enough for the node to browse again and settle on what it finds.
    const std::size_t beats = registry.heartbeats().size();
    ASSERT_TRUE(test::eventually([&] { return registry.heartbeats().size() >= beats + 2; }));
    EXPECT_EQ(registry.posts(), posts) << "registered again:" << joined(registry.requests());
    EXPECT_TRUE(holdsExactlyTheNode(registry)) << differences(registry);
}

// A stuck Avahi daemon (stopped, not gone: every D-Bus call to it waits for
// the bus's time-out) holds up neither the node's changes, which touch its
// advert's versions, nor its Node API; once the daemon runs again the
// advert carries the versions of those changes.
TEST_F(NodeDnsSd, AStuckAvahiDaemonHoldsUpNeitherTheNodeNorItsApi)
{
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); })) << diagnostics();
    std::map<std::string, std::string> txt = resolvedNodeTxt();
    ASSERT_FALSE(txt.empty()) << "the node's advert does not resolve" << diagnostics();
    const std::string devices = txt["ver_dvc"];

    avahi_.signal(SIGSTOP);
    std::atomic<bool> done{false};
    std::thread changes([&] {
        for (unsigned n = 1; n <= 3; ++n) {
            node_->addDeviceWithLabel("Card " + std::to_string(n), std::nullopt, deviceID(n));
            nmos::NMOSSenderSpec sender;
            sender.setSenderID(senderID(n, 0));
            sender.setLabel("Out");
            node_->addSender(sender, deviceID(n), "");
        }
        done = true;
    });
    const bool finished = test::eventually([&] { return done.load(); });
    const auto seen = nodeResources();
    avahi_.signal(SIGCONT);
    changes.join();
    EXPECT_TRUE(finished) << "the node's changes waited for the stuck daemon";
    EXPECT_TRUE(seen.contains("device/" + deviceID(3)) && seen.contains("sender/" + senderID(3, 0)))
        << "the Node API did not answer while the daemon was stuck";
    EXPECT_TRUE(test::eventually([&] { return nodeTxt()["ver_dvc"] != devices; }, test::kDefaultDeadline, kPoll))
        << "ver_dvc stayed " << devices;
}

// A system log that takes its time (stuck from the line that tells of the
// node's advert going, as a registry takes the node) holds up neither the
// node's changes nor its Node API: no line is written under the lock they
// wait for. The registration itself waits for the log, and goes on once it
// moves again.
TEST_F(NodeDnsSd, AStuckLogHoldsUpNeitherTheNodeNorItsApi)
{
    Registry& registry = addRegistry();
    ASSERT_NE(startNode(), nullptr);
    test::StuckLog stuckLog(
        [](const std::string& message) { return message.find("advert withdrawn") != std::string::npos; });
    advertise({{"registry a", registry.port(), 10}});
    const bool logStuck = test::eventually([&] { return stuckLog.stuck(); });

    std::atomic<bool> done{false};
    std::thread changes([&] {
        node_->addDeviceWithLabel("Card 1", std::nullopt, deviceID(1));
        done = true;
    });
    const bool finished = test::eventually([&] { return done.load(); }, std::chrono::seconds(10));
    const auto seen = nodeResources();
    stuckLog.free();
    changes.join();
    ASSERT_TRUE(logStuck) << "the advert's withdrawal was never logged" << diagnostics();
    EXPECT_TRUE(finished) << "the node's change waited for the log";
    EXPECT_TRUE(seen.contains("device/" + deviceID(1))) << "the Node API did not answer while the log was stuck";
    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry);
}

class NodeDnsSdBeforeAvahi : public NodeDnsSd {
protected:
    NodeDnsSdBeforeAvahi() { avahiAtSetUp_ = false; }
};

// The node starts before its Avahi daemon (an early service at boot): once
// the daemon runs, the node advertises itself and finds its registry.
TEST_F(NodeDnsSdBeforeAvahi, NodeUsesADaemonThatStartsAfterIt)
{
    Registry& registry = addRegistry();
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    const auto startedAt = Clock::now();
    browser_->browse("_nmos-node._tcp");
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "the node never advertised itself" << diagnostics();
    report("avahi_start_to_advert_s", secondsBetween(startedAt, Clock::now()));

    advertise({{"registry a", registry.port(), 10}});
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry) << diagnostics();
}

// ------------------------------------------------------------ stopping

// A node stopping under a stuck Avahi daemon (stopped, not gone) still
// deletes itself at its registry before the service manager would give up
// on it: the daemon's D-Bus time-out is 25 s a call.
TEST_F(NodeDnsSd, AStuckAvahiDaemonDoesNotHoldBackTheNodesDeleteOnStop)
{
    Registry& registry = addRegistry();
    advertise({{"registry a", registry.port(), 10}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry);

    avahi_.signal(SIGSTOP);
    std::thread stopping([&] {
        ns_->run([&] {
            node_->stop();
            return 0;
        });
    });
    const std::string node = std::string("node/") + kNodeID;
    const bool deleted =
        test::eventually([&] { return registry.answered("DELETE", node, 204) > 0; }, test::kDefaultDeadline, kPoll);
    avahi_.signal(SIGCONT);
    stopping.join();
    EXPECT_TRUE(deleted) << "no DELETE of the node while the daemon was stuck:" << joined(registry.answers());
}

// ------------------------------------------------------------ unusable adverts

// Publishes registry adverts with TXT records of the test's choosing in
// one entry group, and counts the registry adverts a browser of .local sees.
class CustomAdverts {
public:
    CustomAdverts()
    {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                                   [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
        avahi_threaded_poll_start(poll_);
    }
    ~CustomAdverts()
    {
        avahi_threaded_poll_stop(poll_);
        if (client_) {
            avahi_client_free(client_);
        }
        avahi_threaded_poll_free(poll_);
    }
    CustomAdverts(const CustomAdverts&) = delete;
    CustomAdverts& operator=(const CustomAdverts&) = delete;

    // The adverts go out as one group, the n-th published (from 0).
    bool publish(const std::vector<std::pair<std::string, int>>& adverts, const std::vector<std::string>& txt)
    {
        if (!client_) {
            return false;
        }
        avahi_threaded_poll_lock(poll_);
        AvahiEntryGroup* group = avahi_entry_group_new(
            client_,
            [](AvahiEntryGroup*, AvahiEntryGroupState state, void* user) {
                if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
                    static_cast<std::atomic<int>*>(user)->fetch_add(1);
                }
            },
            &established_);
        bool ok = group != nullptr;
        for (const auto& [name, port] : adverts) {
            AvahiStringList* list = nullptr;
            for (const std::string& item : txt) {
                list = avahi_string_list_add(list, item.c_str());
            }
            ok = ok && avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                            static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                            "_nmos-register._tcp", nullptr, nullptr,
                                                            static_cast<uint16_t>(port), list) == 0;
            avahi_string_list_free(list);
        }
        ok = ok && avahi_entry_group_commit(group) == 0;
        groups_.push_back(group);
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }
    int established() const { return established_.load(); }
    // Withdraws the n-th group's adverts (their goodbye goes out at once).
    void withdraw(std::size_t n)
    {
        avahi_threaded_poll_lock(poll_);
        if (n < groups_.size() && groups_[n]) {
            avahi_entry_group_free(groups_[n]);
            groups_[n] = nullptr;
        }
        avahi_threaded_poll_unlock(poll_);
    }

    void browse()
    {
        avahi_threaded_poll_lock(poll_);
        avahi_service_browser_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_nmos-register._tcp", nullptr,
            static_cast<AvahiLookupFlags>(0),
            [](AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*, const char*,
               const char*, AvahiLookupResultFlags, void* user) {
                if (event == AVAHI_BROWSER_NEW) {
                    static_cast<std::atomic<int>*>(user)->fetch_add(1);
                }
            },
            &seen_);
        avahi_threaded_poll_unlock(poll_);
    }
    int seen() const { return seen_.load(); }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::vector<AvahiEntryGroup*> groups_;
    std::atomic<int> established_{0};
    std::atomic<int> seen_{0};
};

// The node follows a bounded number of registry adverts; adverts it
// cannot use (another version, HTTPS, authorisation) do not fill those
// places for good: a registry advertised after as many of them as the node
// follows still gets the node.
TEST_F(NodeDnsSd, UnusableAdvertsDoNotShutOutARegistryAdvertisedLater)
{
    constexpr int kUnusable = 64;
    struct Kind {
        std::vector<std::string> txt;
    };
    const std::vector<Kind> kinds{
        {{"api_proto=http", "api_ver=v1.2", "api_auth=false", "pri=10"}},
        {{"api_proto=https", "api_ver=v1.3", "api_auth=false", "pri=10"}},
        {{"api_proto=http", "api_ver=v1.3", "api_auth=true", "pri=10"}},
    };
    Registry& registry = addRegistry();
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    CustomAdverts unusable;
    unusable.browse();
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::vector<std::pair<std::string, int>> adverts;
        for (int i = static_cast<int>(k); i < kUnusable; i += static_cast<int>(kinds.size())) {
            adverts.emplace_back("unusable " + std::to_string(i), registry.port());
        }
        ASSERT_TRUE(unusable.publish(adverts, kinds[k].txt)) << diagnostics();
    }
    ASSERT_TRUE(test::eventually([&] { return unusable.established() == static_cast<int>(kinds.size()); }))
        << diagnostics();
    // The node's browser hears of them from the same daemon as this one.
    ASSERT_TRUE(test::eventually([&] { return unusable.seen() >= kUnusable; })) << unusable.seen() << diagnostics();

    advertise({{"registry a", registry.port(), 10}});
    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry); }, test::kDefaultDeadline, kPoll))
        << differences(registry) << diagnostics();
}

// Multicast DNS tells of an advert once: one met while the node follows as
// many adverts as it may, all of them usable, is taken once one of those
// goes, and a better registry there gets the node.
TEST_F(NodeDnsSd, AnAdvertMetWhileEveryPlaceIsTakenIsUsedOnceAPlaceFrees)
{
    constexpr int kPlaces = 64;
    Registry& first = addRegistry();
    Registry& better = addRegistry();
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    CustomAdverts adverts;
    adverts.browse();
    const std::vector<std::string> usable{"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=50"};
    ASSERT_TRUE(adverts.publish({{"registry 0", first.port()}}, usable));
    // In groups the Avahi daemon takes (at most 32 entries a group).
    int groups = 1;
    for (int from = 1; from < kPlaces; from += 21, ++groups) {
        std::vector<std::pair<std::string, int>> some;
        for (int i = from; i < std::min(from + 21, kPlaces); ++i) {
            some.emplace_back("registry " + std::to_string(i), first.port());
        }
        ASSERT_TRUE(adverts.publish(some, usable));
    }
    ASSERT_TRUE(test::eventually([&] { return adverts.established() == groups && adverts.seen() >= kPlaces; }))
        << adverts.seen() << diagnostics();
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(first); }, test::kDefaultDeadline, kPoll))
        << differences(first);

    ASSERT_TRUE(adverts.publish({{"registry better", better.port()}},
                                {"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=10"}));
    ASSERT_TRUE(test::eventually([&] { return adverts.established() == groups + 1 && adverts.seen() > kPlaces; }))
        << diagnostics();
    adverts.withdraw(0);
    EXPECT_TRUE(test::eventually([&] { return holdsExactlyTheNode(better); }, test::kDefaultDeadline, kPoll))
        << differences(better) << diagnostics();
}

// ------------------------------------------------------------ back from peer to peer

// The node was registered; its registry's advert went, so it ran peer to
// peer; then another registry is advertised, which answers the node's
// heartbeat 404 and its first POST of the node 200 (holding an earlier
// record of it): it gets a DELETE of the node, and of nothing else, then
// the node's POST answered 201 and every resource.
TEST_F(NodeDnsSd, ARegistryMetAnewAnsweringTheNodes200GetsItsDeleteFirst)
{
    Registry& first = addRegistry();
    Registry& next = addRegistry();
    const std::size_t advert = advertise({{"registry a", first.port(), 10}});
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(first); }, test::kDefaultDeadline, kPoll))
        << differences(first);
    ASSERT_TRUE(test::eventually([&] { return !browser_->present(kHostname); }));

    publisher_->withdraw(advert);
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "the node did not run peer to peer once its registry's advert went";
    const std::string node = std::string("node/") + kNodeID;
    next.preload(node, {{"id", kNodeID}, {"label", "earlier life"}});
    next.script("HEARTBEAT", kNodeID, 404, 1, "not registered");
    advertise({{"registry b", next.port(), 20}});
    const std::size_t all = nodeResources().size();
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(next) && next.requests().size() >= all; },
                                 test::kDefaultDeadline, kPoll))
        << differences(next);

    const auto answers = next.answers();
    std::cout << "[ measured ] requests at the registry advertised afterwards:" << joined(answers) << std::endl;
    ASSERT_GE(answers.size(), 4u) << joined(answers);
    EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + 4),
              (std::vector<std::string>{std::string("HEARTBEAT ") + kNodeID + " 404", "POST " + node + " 200",
                                        "DELETE " + node + " 204", "POST " + node + " 201"}))
        << joined(answers);
    const auto requests = next.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.rfind("DELETE ", 0) == 0; }),
              1)
        << joined(requests);
    EXPECT_EQ(requests.size(), all + 2) << joined(requests);
}

// The registry killed and started again empty at the same address: its
// advert goes, and comes back. It is asked before it is believed: while its
// first answer is on its way, the node is not registered and still
// advertises itself; that answer (a 404) has the node registered afresh
// there, and only then does its advert go.
TEST_F(NodeDnsSd, ARegistryRestartedEmptyIsBelievedOnlyOnceItAnswers)
{
    Registry& registry = addRegistry();
    const std::size_t advert = advertise({{"registry a", registry.port(), 10}});
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(registry) && node_->registered(); },
                                 test::kDefaultDeadline, kPoll))
        << differences(registry);
    ASSERT_TRUE(test::eventually([&] { return !browser_->present(kHostname); }));

    // Gone just after a heartbeat, back within the interval: what the node
    // last heard from it was that it holds the node.
    const std::size_t heard = registry.heartbeats().size();
    ASSERT_TRUE(test::eventually([&] { return registry.heartbeats().size() > heard; }));
    const auto goneAt = Clock::now();
    publisher_->withdraw(advert);
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "the node did not run peer to peer once its registry's advert went";
    registry.forgetAll();
    // Its first answer to the node comes a while after the question (well
    // within the node's wait for it).
    registry.delay("HEARTBEAT", kNodeID, std::chrono::milliseconds(2500), 1);
    const std::size_t asked = registry.came("").size();
    const std::size_t beats = registry.came("HEARTBEAT ").size();
    const std::size_t answered = registry.answers().size();
    advertise({{"registry a", registry.port(), 10}});
    ASSERT_TRUE(test::eventually([&] { return registry.came("").size() > asked; })) << diagnostics();
    report("registry_gone_and_back_s", secondsBetween(goneAt, registry.came("").back()));
    EXPECT_EQ(registry.came("HEARTBEAT ").size() - beats, registry.came("").size() - asked)
        << "the first request to the registry back was no heartbeat";
    EXPECT_FALSE(node_->registered()) << "registered before the registry back answered anything";
    EXPECT_TRUE(browser_->present(kHostname)) << "the advert went before the registry back answered anything";

    ASSERT_TRUE(test::eventually(
        [&] { return holdsExactlyTheNode(registry) && node_->registered() && !browser_->present(kHostname); },
        test::kDefaultDeadline, kPoll))
        << differences(registry);
    const auto answers = registry.answers();
    ASSERT_GE(answers.size(), answered + 2) << joined(answers);
    EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(answered),
                                       answers.begin() + static_cast<std::ptrdiff_t>(answered) + 2),
              (std::vector<std::string>{std::string("HEARTBEAT ") + kNodeID + " 404",
                                        std::string("POST node/") + kNodeID + " 201"}))
        << joined(answers);
}

// A registry that answered is present on the network: the node's advert
// goes before its POST reaches that registry, not once the POST is taken,
// so that whoever hears of the node there and looks for peer-to-peer nodes
// does not find it as one too. A POST left unanswered keeps the advert
// down for its wait only; its late 201 takes the advert down again.
TEST_F(NodeDnsSd, TheAdvertGoesBeforeTheNodesPostReachesARegistryThatAnswered)
{
    browser_->browse("_nmos-node._tcp");
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "not peer to peer without a registry";
    Registry& registry = addRegistry();
    registry.hold(std::string("node/") + kNodeID);
    advertise({{"registry a", registry.port(), 10}});
    ASSERT_TRUE(test::eventually([&] { return registry.holding(); })) << diagnostics();
    EXPECT_TRUE(test::eventually([&] { return !browser_->present(kHostname); }, test::kDefaultDeadline,
                                 std::chrono::milliseconds(20)))
        << "still peer to peer while the registry has the node's POST";
    EXPECT_TRUE(test::eventually([&] { return browser_->present(kHostname); }))
        << "neither advertised nor held while the POST stays unanswered past its wait";
    EXPECT_TRUE(registry.holding());
    registry.release();
    ASSERT_TRUE(test::eventually(
        [&] { return holdsExactlyTheNode(registry) && node_->registered() && !browser_->present(kHostname); },
        test::kDefaultDeadline, kPoll))
        << differences(registry);
}

// ------------------------------------------------------------ slow registries

// How a registry of the pair answers every request: late, by a time drawn
// evenly from [least, most] fifths of the heartbeat (seconds at the usual
// 5 s), having carried it out; or, `fails`, at once with 500.
struct Answering {
    bool fails = false;
    int least = 0;
    int most = 0;
};

struct Slowness {
    const char* name;
    Answering first;
    Answering second;
    // How long the row lasts, in heartbeat intervals: a steady lateness
    // shows within a few, a drawn one wants more draws.
    int intervals = 5;
};

// Two registries of one cluster, advertised at pri 10 and 20, dropping a
// node not heard from for 2.4 heartbeat intervals (12 s at 5 s), hold the
// node (at a heartbeat of 1.5 s) with two devices. Then, in turn, they
// answer as each row below says for a few intervals: whatever they do, the
// node sends the cluster a heartbeat within every garbage collection
// interval; the cluster never drops the node nor lacks any of its
// resources, and gets nothing deleted or registered again. The last row
// has the better one fail while the other is slow: the node moves to the
// other and stays there, registered once it answers in time.
TEST_F(NodeDnsSd, ASlowClusterHearsTheNodeWithinEveryGarbageCollectionInterval)
{
    constexpr std::chrono::milliseconds kBeat{1500};
    constexpr auto kGarbageCollection = kBeat * 12 / 5;
    const auto fifths = [&](int n) { return kBeat * n / 5; };
    const Slowness rows[] = {
        {"both 2 s late", {false, 2, 2}, {false, 2, 2}, 3},
        {"both 4 s late", {false, 4, 4}, {false, 4, 4}, 3},
        {"both 6 s late", {false, 6, 6}, {false, 6, 6}, 3},
        {"both 3 to 8 s late", {false, 3, 8}, {false, 3, 8}, 5},
        {"the first failing, the second 3 to 8 s late", {true, 0, 0}, {false, 3, 8}, 5},
    };
    test::ScopedEnv beat("ZIR_NMOS_HEARTBEAT_MS", std::to_string(kBeat.count()).c_str());
    Registry& first = addRegistry();
    first.setGarbageCollection(kGarbageCollection);
    registries_.push_back(ns_->run([&] { return first.sibling(kAddress); }));
    Registry& second = *registries_.back();
    advertise({{"registry a", first.port(), 10}, {"registry b", second.port(), 20}});
    ASSERT_NE(startNode(), nullptr);
    ASSERT_NO_FATAL_FAILURE(addDevice(1));
    ASSERT_NO_FATAL_FAILURE(addDevice(2));
    ASSERT_TRUE(test::eventually([&] { return holdsExactlyTheNode(first); }, test::kDefaultDeadline, kPoll))
        << differences(first);
    const auto wanted = nodeResources();
    first.clearRequests();
    second.clearRequests();

    for (const Slowness& row : rows) {
        SCOPED_TRACE(row.name);
        const auto from = Clock::now();
        for (const auto& [registry, answering] : {std::pair{&first, row.first}, std::pair{&second, row.second}}) {
            registry->setAnswerDelay(fifths(answering.least), fifths(answering.most),
                                     Registry::CarryOut::OnArrival);
            if (answering.fails) {
                for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
                    registry->script(method, "", 500, Registry::kAlways);
                }
            }
        }
        const std::size_t secondBeats = second.heartbeats().size();
        std::set<std::string> lacking;
        const auto until = from + kBeat * row.intervals;
        test::eventually(
            [&] {
                const auto held = first.resources();
                for (const auto& key : wanted) {
                    if (!held.contains(key)) {
                        lacking.insert(key);
                    }
                }
                return Clock::now() >= until;
            },
            kBeat * row.intervals + test::kDefaultDeadline, kPoll);
        const auto to = Clock::now();
        // Judged by when the node sent its heartbeats to the registries
        // that carry them out, as the garbage collection judges a silence:
        // less what the process stood still (a node starved of the cores
        // is silent through no fault of its own).
        const auto gap = sentBeats_.longestSilence(row.first.fails ? std::vector<Registry*>{&second}
                                                                   : std::vector<Registry*>{&first, &second},
                                                   from, to);
        const auto beats = first.storeHeartbeats();
        std::cout << "[ measured ] " << row.name << ": "
                  << std::count_if(beats.begin(), beats.end(), [&](auto t) { return t > from && t <= to; })
                  << " heartbeats in " << secondsBetween(from, to)
                  << " s, the longest gap as the node sent them "
                  << std::chrono::duration<double>(gap).count() << " s (at the cluster "
                  << std::chrono::duration<double>(first.longestStoreHeartbeatSilence(from, to)).count()
                  << " s, in real time "
                  << std::chrono::duration<double>(first.longestStoreHeartbeatGap(from, to)).count() << " s, "
                  << std::chrono::duration<double>(first.stalledWithin(from, to)).count()
                  << " s stood still in all; garbage collection after "
                  << std::chrono::duration<double>(kGarbageCollection).count() << " s), " << first.nodeDrops()
                  << " drops" << std::endl;
        EXPECT_LE(gap, kGarbageCollection) << "the longest time the cluster heard nothing from the node";
        EXPECT_EQ(first.nodeDrops(), 0u);
        EXPECT_TRUE(lacking.empty()) << "the cluster lacked at some moment:"
                                     << joined(std::vector<std::string>(lacking.begin(), lacking.end()));
        EXPECT_TRUE(first.requests().empty()) << "POSTs and DELETEs:" << joined(first.requests());
        EXPECT_TRUE(second.requests().empty()) << "POSTs and DELETEs:" << joined(second.requests());
        if (row.first.fails) {
            EXPECT_GT(second.heartbeats().size(), secondBeats) << "the node never moved to the second registry";
        }
    }

    // A registry still slow would hold the node's DELETEs back at the end.
    for (Registry* registry : {&first, &second}) {
        registry->setAnswerDelay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    const auto settled = Clock::now();
    EXPECT_TRUE(test::eventually([&] {
        const auto beats = second.heartbeats();
        return node_->registered() && !beats.empty() && beats.back() > settled;
    })) << "the node is not held by the second registry";
    EXPECT_TRUE(second.requests().empty()) << "POSTs and DELETEs:" << joined(second.requests());
}

// ------------------------------------------------------------ a cluster in trouble

// A node's usual heartbeat, and the garbage collection IS-04 asks of a
// registry at that heartbeat. The node runs at its own default: what a
// slow or hanging registry costs it depends on how its waits for answers
// compare with the heartbeat, and those waits do not scale with it.
constexpr std::chrono::seconds kUsualBeat{5};
constexpr std::chrono::seconds kUsualGarbageCollection{12};

// Two registries of one cluster, advertised at pri 10 and 20, dropping a
// node not heard from for 12 s, and a node registered there at its usual
// heartbeat.
class NodeDnsSdCluster : public NodeDnsSd {
protected:
    void registerWithCluster()
    {
        Registry& better = addRegistry();
        better.setGarbageCollection(kUsualGarbageCollection);
        registries_.push_back(ns_->run([&] { return better.sibling(kAddress); }));
        advertise({{"registry a", better.port(), 10}, {"registry b", this->worse().port(), 20}});
        ASSERT_NE(startNode(), nullptr);
        ASSERT_NO_FATAL_FAILURE(addDevice(1));
        ASSERT_NO_FATAL_FAILURE(addDevice(2));
        ASSERT_TRUE(
            test::eventually([&] { return holdsExactlyTheNode(better); }, test::kDefaultDeadline, kPoll))
            << differences(better);
    }
    Registry& better() { return *registries_.at(0); }
    Registry& worse() { return *registries_.at(1); }

    // Both answer at once again, so that nothing of the node's stop waits
    // on them (a hanging one stays hanging).
    void TearDown() override
    {
        for (auto& registry : registries_) {
            registry->setAnswerDelay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        }
        NodeDnsSd::TearDown();
    }

    // An IS-05 change of a sender, activated at once: its master_enable.
    // The Connection API's status.
    int enableSender(const std::string& id, bool enable)
    {
        const int port = node_->boundHTTPPort();
        const std::string body =
            json{{"master_enable", enable}, {"activation", {{"mode", "activate_immediate"}}}}.dump();
        return ns_->run([&] {
            httplib::Client client(kAddress, port);
            client.set_connection_timeout(10, 0);
            client.set_read_timeout(10, 0);
            const auto r = client.Patch("/x-nmos/connection/v1.1/single/senders/" + id + "/staged", body,
                                        "application/json");
            return r ? r->status : -1;
        });
    }

    // A sender's registration that shows it active (or not).
    static auto activeIs(bool active)
    {
        return [active](const json& data) {
            return data.contains("subscription") && data["subscription"].is_object() &&
                   data["subscription"].value("active", !active) == active;
        };
    }

    std::string requestsOfBoth()
    {
        return "\nat the pri 10 registry:" + joined(better().answers()) +
               "\nat the pri 20 registry:" + joined(worse().answers());
    }
};

// The cluster holds every resource of the node. Then the better registry
// hangs: every request it gets stays unanswered, and is not carried out.
// The node moves to the other, which answers at once until it took two
// heartbeats of the node, and then, for a minute, answers every request 3
// to 8 s late (having carried it out as it came). A registry that never
// answered is no better a first choice than one that answers late, and
// neither holds a heartbeat back: the node sends the cluster one every
// interval (within half an interval more, less what the process stood
// still), so that the cluster hears it within every garbage collection
// interval; the cluster never drops it, and holds every resource of it at
// every look. (A minute: drawn lateness wants many draws.)
TEST_F(NodeDnsSdCluster, AHangingRegistryAheadOfASlowOneNeverGetsTheNodeDropped)
{
    constexpr std::chrono::seconds kWatched{60};
    // A heartbeat whose answer did not come in time is followed half an
    // interval after its failure: that gap is the node's own, to the
    // millisecond. It is judged by when the node sent each heartbeat: what
    // a loaded machine adds on the way to the registry (the request's
    // thread, the connect, the registry's accept and read) is not the
    // node's. Its driver's timers, each a little late short of a stall,
    // are left a quarter of a second, against a held-back heartbeat's
    // whole interval.
    constexpr auto kScheduleSlack =
        std::chrono::milliseconds(kUsualBeat) / 2 + std::chrono::milliseconds(250);
    ASSERT_NO_FATAL_FAILURE(registerWithCluster());
    const auto wanted = nodeResources();
    ASSERT_FALSE(wanted.empty());

    std::set<std::string> lacking;
    std::size_t looks = 0;
    std::size_t fewest = wanted.size();
    const auto look = [&] {
        ++looks;
        const auto held = worse().resources();
        std::size_t present = 0;
        for (const auto& key : wanted) {
            if (held.contains(key)) {
                ++present;
            } else {
                lacking.insert(key);
            }
        }
        fewest = std::min(fewest, present);
    };
    const auto from = Clock::now();
    better().holdEveryRequest();
    const bool moved = test::eventually(
        [&] {
            look();
            const auto beats = worse().heartbeats();
            return std::count_if(beats.begin(), beats.end(), [&](auto t) { return t > from; }) >= 2;
        },
        test::kDefaultDeadline, kPoll);
    const auto slowFrom = Clock::now();
    if (moved) {
        report("hang_to_second_heartbeat_at_the_other_s", secondsBetween(from, slowFrom));
        worse().setAnswerDelay(std::chrono::seconds(3), std::chrono::seconds(8),
                               Registry::CarryOut::OnArrival);
        test::eventually(
            [&] {
                look();
                return Clock::now() >= slowFrom + kWatched;
            },
            kWatched + test::kDefaultDeadline, kPoll);
    }
    const auto to = Clock::now();

    // The node's pace, less what the process stood still: a loaded
    // machine holds every thread of it back alike, the node's through no
    // fault of its own (the garbage collection does not count it either).
    // Only the pri 20 registry carries heartbeats out once the other hung.
    const auto gap = sentBeats_.longestSilence({&worse()}, from, to);
    const auto slowGap = sentBeats_.longestSilence({&worse()}, slowFrom, to);
    const auto beats = worse().storeHeartbeats();
    const auto taken =
        std::count_if(beats.begin(), beats.end(), [&](auto t) { return t > slowFrom && t <= to; });
    const std::size_t drops = worse().nodeDrops();
    std::cout << "[ measured ] while the pri 20 registry answered late: " << taken
              << " heartbeats taken by the cluster in " << secondsBetween(slowFrom, to)
              << " s (one due every " << kUsualBeat.count() << " s), the longest gap as the node sent them "
              << std::chrono::duration<double>(slowGap).count() << " s; since the hang the longest gap "
              << std::chrono::duration<double>(gap).count() << " s (at the cluster "
              << std::chrono::duration<double>(worse().longestStoreHeartbeatSilence(from, to)).count()
              << " s, in real time "
              << std::chrono::duration<double>(worse().longestStoreHeartbeatGap(from, to)).count() << " s, "
              << std::chrono::duration<double>(worse().stalledWithin(from, to)).count()
              << " s stood still in all; garbage collection after " << kUsualGarbageCollection.count()
              << " s), " << drops << " drops, at the fewest " << fewest << " of " << wanted.size()
              << " resources held in " << looks << " looks, " << better().heldArrivals().size()
              << " requests held unanswered by the pri 10 registry" << std::endl;
    RecordProperty("longest_heartbeat_gap_ms", static_cast<int>(gap.count()));
    ASSERT_TRUE(moved) << "the pri 20 registry took fewer than two heartbeats in "
                       << std::chrono::duration<double>(test::kDefaultDeadline).count()
                       << " s after the pri 10 one hung" << requestsOfBoth();
    std::vector<std::string> since;
    for (const auto& t : beats) {
        if (t > slowFrom && t <= to) {
            since.push_back(std::to_string(secondsBetween(slowFrom, t)) + " s");
        }
    }
    EXPECT_LE(slowGap, kUsualBeat + kScheduleSlack)
        << "a heartbeat was held back while the pri 20 registry answered late; the cluster took them at:"
        << joined(since);
    EXPECT_LE(gap, kUsualGarbageCollection) << "the longest time the cluster heard nothing from the node";
    EXPECT_EQ(drops, 0u);
    EXPECT_TRUE(lacking.empty()) << "the cluster lacked at some moment:"
                                 << joined(std::vector<std::string>(lacking.begin(), lacking.end()))
                                 << "\nrequests the pri 20 registry answered:" << joined(worse().answers());
}

// The cluster holds the node, and a sender's IS-05 change reaches it at
// once. Then both registries answer every request 6 to 8 s late (past the
// node's wait for an answer, so every request fails in the node's eyes
// though the cluster carries it out) for a minute, long enough for any
// back-off of the node's to grow to its longest; then at once again. Once
// a heartbeat is answered 200 again a registry holds the node and answers
// at once: a change made then reaches the cluster within one heartbeat
// interval, whatever back-off the trouble left behind. (A minute, and the
// test about a minute and a half.)
TEST_F(NodeDnsSdCluster, AChangeAfterTroubleReachesTheClusterWithinAHeartbeatInterval)
{
    constexpr std::chrono::seconds kTrouble{60};
    ASSERT_NO_FATAL_FAILURE(registerWithCluster());
    const std::string sender = senderID(1, 0);
    const std::string key = "sender/" + sender;

    const auto enabledAt = Clock::now();
    ASSERT_EQ(enableSender(sender, true), 200);
    std::optional<Clock::time_point> reached;
    ASSERT_TRUE(test::eventually(
        [&] { return (reached = better().takenAt(key, enabledAt, activeIs(true))).has_value(); },
        test::kDefaultDeadline, kPoll))
        << "the change never reached the cluster" << requestsOfBoth();
    report("change_to_cluster_s", secondsBetween(enabledAt, *reached));
    EXPECT_LE(*reached - enabledAt, kUsualBeat);

    const auto troubleAt = Clock::now();
    for (Registry* registry : {&better(), &worse()}) {
        registry->setAnswerDelay(std::chrono::seconds(6), std::chrono::seconds(8),
                                 Registry::CarryOut::OnArrival);
    }
    test::eventually([&] { return Clock::now() >= troubleAt + kTrouble; }, kTrouble + test::kDefaultDeadline,
                     kPoll);
    for (Registry* registry : {&better(), &worse()}) {
        registry->setAnswerDelay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    // Whatever comes from here on is answered at once.
    const auto answeringAt = Clock::now();
    std::cout
        << "[ measured ] in " << secondsBetween(troubleAt, answeringAt) << " s of trouble the longest gap "
        << std::chrono::duration<double>(better().longestStoreHeartbeatGap(troubleAt, answeringAt)).count()
        << " s between heartbeats the cluster took" << std::endl;
    EXPECT_EQ(better().nodeDrops(), 0u) << "the cluster dropped the node while it answered late";

    ASSERT_TRUE(test::eventually(
        [&] {
            const auto beats = better().storeHeartbeats();
            return !beats.empty() && beats.back() > answeringAt;
        },
        test::kDefaultDeadline, kPoll))
        << "no heartbeat answered 200 once the registries answered again" << requestsOfBoth();
    const auto changedAt = Clock::now();
    report("answering_again_to_heartbeat_s", secondsBetween(answeringAt, changedAt));
    ASSERT_TRUE(better().has("node/" + std::string(kNodeID)));
    ASSERT_EQ(enableSender(sender, false), 200);
    reached.reset();
    const bool arrived = test::eventually(
        [&] { return (reached = better().takenAt(key, changedAt, activeIs(false))).has_value(); },
        test::kDefaultDeadline, kPoll);
    ASSERT_TRUE(arrived) << "the change did not reach the cluster in "
                         << std::chrono::duration<double>(test::kDefaultDeadline).count() << " s"
                         << requestsOfBoth();
    report("change_after_trouble_to_cluster_s", secondsBetween(changedAt, *reached));
    EXPECT_LE(*reached - changedAt, kUsualBeat)
        << "the change made once a heartbeat was answered 200 again waited past a heartbeat interval";
}

// How the cluster is in trouble for three minutes: both registries answer
// every request 3 to 8 s late, carrying it out only as they answer it (as
// registries that queue their requests do), or the pri 10 one hangs (holds
// every request, never carrying it out) while the pri 20 one is late so.
struct ClusterTrouble {
    const char* name;
    bool betterHangs;
};

void PrintTo(const ClusterTrouble& t, std::ostream* os)
{
    *os << t.name;
}

class NodeDnsSdClusterInTrouble : public NodeDnsSdCluster,
                                  public testing::WithParamInterface<ClusterTrouble> {};

// The cluster holds every resource of the node (node, devices, sources,
// flows, senders and receivers: 18), and the node does not advertise
// itself. Then the trouble, for three minutes: late answers are the node's
// cue to wait, not to start over. The store drops the node at most once,
// and only in the first 15 s (before the node can know how late the
// answers are); after a drop it holds every resource of the node again, at
// its latest state, within 150 s; the node POSTs itself once a drop (and
// once to register at first); and its advert comes and goes at most once a
// drop (once more for leaving a hanging registry): peers see no change while
// the cluster holds the node. (Three minutes: many draws of lateness, and
// a drop's whole return; about three and a half with the setup.)
TEST_P(NodeDnsSdClusterInTrouble, ForThreeMinutesTheNodeIsDroppedAtMostOnceEarlyAndComesBackWhole)
{
    constexpr std::chrono::seconds kTrouble{180};
    constexpr std::chrono::seconds kDropsOnlyWithin{15};
    constexpr std::chrono::seconds kBackWholeWithin{150};
    const ClusterTrouble& trouble = GetParam();
    browser_->browse("_nmos-node._tcp");
    ASSERT_NO_FATAL_FAILURE(registerWithCluster());
    ASSERT_NO_FATAL_FAILURE(addReceiver(2, 1));
    ASSERT_TRUE(
        test::eventually([&] { return holdsExactlyTheNode(better()); }, test::kDefaultDeadline, kPoll))
        << differences(better());
    // The store holds every resource of the node at its latest state, as
    // one look at it found it.
    std::map<std::string, json> wanted;
    const auto whole = [&] {
        const auto held = worse().resources();
        return std::all_of(wanted.begin(), wanted.end(), [&](const auto& resource) {
            const auto it = held.find(resource.first);
            return it != held.end() && it->second == resource.second;
        });
    };
    // Every resource being there is not enough: the last changes (the
    // device's, for the receiver added) may still be on their way, and
    // reach a store in trouble only as late as it answers.
    ASSERT_TRUE(test::eventually(
        [&] {
            wanted = nodeState();
            return !wanted.empty() && whole();
        },
        test::kDefaultDeadline, kPoll))
        << "the store never held the node at its latest state" << differences(better());
    std::set<std::string> kinds;
    for (const auto& [key, data] : wanted) {
        kinds.insert(key.substr(0, key.find('/')));
    }
    ASSERT_EQ(kinds, (std::set<std::string>{"device", "flow", "node", "receiver", "sender", "source"}))
        << "the node lacks a kind of resource"
        << joined(std::vector<std::string>(kinds.begin(), kinds.end()));
    ASSERT_TRUE(
        test::eventually([&] { return !browser_->present(kHostname); }, test::kDefaultDeadline, kPoll))
        << "the node advertises itself while the cluster holds it";

    struct Look {
        Clock::time_point at;
        bool whole;
    };
    std::vector<Look> looks;
    const auto from = Clock::now();
    if (trouble.betterHangs) {
        better().holdEveryRequest();
    } else {
        better().setAnswerDelay(std::chrono::seconds(3), std::chrono::seconds(8));
    }
    worse().setAnswerDelay(std::chrono::seconds(3), std::chrono::seconds(8));
    test::eventually(
        [&] {
            looks.push_back({Clock::now(), whole()});
            return looks.back().at >= from + kTrouble;
        },
        kTrouble + test::kDefaultDeadline, kPoll);
    const auto to = Clock::now();

    const auto drops = worse().nodeDropTimes();
    const std::string nodeKey = std::string("node/") + kNodeID;
    const std::size_t nodePosts =
        better().came("POST " + nodeKey).size() + worse().came("POST " + nodeKey).size();
    const auto advertChanges = browser_->changesOf(kHostname);
    const auto changed =
        std::count_if(advertChanges.begin(), advertChanges.end(), [&](auto t) { return t > from; });
    const auto silence = worse().longestStoreHeartbeatGap(from, to);
    // For each drop, how long the store took to hold the whole node again
    // (nothing: it never did); the looks that found it lacking apart from
    // any drop.
    const auto since = [&](Clock::time_point t) { return std::to_string(secondsBetween(from, t)) + " s"; };
    std::vector<std::optional<Clock::duration>> backAfter;
    std::size_t lackingApart = 0;
    std::vector<std::string> lackingSpans;  // "from a s to b s" of looks in a row
    for (const auto& drop : drops) {
        const auto back =
            std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.at > drop && l.whole; });
        backAfter.push_back(back == looks.end() ? std::nullopt : std::optional(back->at - drop));
    }
    bool inASpan = false;
    for (const Look& l : looks) {
        const bool inADrop = std::any_of(drops.begin(), drops.end(), [&](auto drop) {
            return l.at >= drop && l.at <= drop + kBackWholeWithin;
        });
        const bool lacking = !l.whole && !inADrop;
        if (lacking && !inASpan) {
            lackingSpans.push_back("from " + since(l.at));
        } else if (!lacking && inASpan) {
            lackingSpans.back() += " to " + since(l.at);
        }
        inASpan = lacking;
        lackingApart += lacking ? 1 : 0;
    }
    std::vector<std::string> changeTimes;
    for (const auto& t : advertChanges) {
        if (t > from) {
            changeTimes.push_back(since(t));
        }
    }
    std::ostringstream dropsText;
    for (std::size_t i = 0; i < drops.size(); ++i) {
        dropsText << (i ? ", " : " (") << "at " << since(drops[i]) << ", back whole "
                  << (backAfter[i]
                          ? std::to_string(std::chrono::duration<double>(*backAfter[i]).count()) + " s after"
                          : std::string("never"))
                  << (i + 1 == drops.size() ? ")" : "");
    }
    std::cout << "[ measured ] " << trouble.name << ": " << drops.size() << " drops" << dropsText.str()
              << " in " << secondsBetween(from, to) << " s, the longest store silence "
              << std::chrono::duration<double>(silence).count() << " s, " << changed << " advert changes, "
              << nodePosts << " node POSTs in all, " << looks.size() - lackingApart << " of " << looks.size()
              << " looks found the " << wanted.size() << " resources whole or in a drop's return"
              << std::endl;
    RecordProperty("drops", static_cast<int>(drops.size()));
    RecordProperty("advert_changes", static_cast<int>(changed));
    RecordProperty("node_posts", static_cast<int>(nodePosts));
    report("longest_store_silence_s", std::chrono::duration<double>(silence).count());
    for (const auto& back : backAfter) {
        if (back) {
            report("back_whole_s", std::chrono::duration<double>(*back).count());
        }
    }

    EXPECT_LE(drops.size(), 1u) << "the store dropped the node more than once";
    for (std::size_t i = 0; i < drops.size(); ++i) {
        EXPECT_LE(drops[i] - from, kDropsOnlyWithin) << "a drop past the trouble's first seconds";
        EXPECT_TRUE(backAfter[i] && *backAfter[i] <= kBackWholeWithin)
            << "the store did not hold the whole node again within "
            << std::chrono::duration<double>(kBackWholeWithin).count() << " s of a drop"
            << differences(worse());
    }
    EXPECT_EQ(lackingApart, 0u) << "the store lacked the node's resources apart from a drop:"
                                << joined(lackingSpans);
    EXPECT_LE(nodePosts, 1 + drops.size())
        << "the node POSTed itself more than once a drop" << requestsOfBoth();
    EXPECT_LE(static_cast<std::size_t>(changed), 2 * drops.size() + (trouble.betterHangs ? 2 : 0))
        << "the node's advert changed while the cluster held it, at:" << joined(changeTimes);
    EXPECT_EQ(nodeState(), wanted) << "the node's resources changed meanwhile: the looks judged the store by "
                                      "their first state";
}

const ClusterTrouble kClusterTroubles[] = {
    {"BothLate", false},
    {"BetterHangsWorseLate", true},
};

INSTANTIATE_TEST_SUITE_P(Troubles, NodeDnsSdClusterInTrouble, testing::ValuesIn(kClusterTroubles),
                         [](const testing::TestParamInfo<ClusterTrouble>& info) { return info.param.name; });

}  // namespace
