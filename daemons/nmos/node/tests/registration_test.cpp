#include "daemons/nmos/node/registration.h"

#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/nmos_registry_stand_in.h"
#include "tests/support/stuck_log.h"
#include "tests/support/unanswering_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nmos::detail::RegistrationClient;
using nmos::detail::RegistryOp;
using Clock = std::chrono::steady_clock;

constexpr const char* kNodeID = "3e0b5d2a-6c1f-4f7e-9a21-0d4c8b7e1a01";
constexpr const char* kDeviceID = "3e0b5d2a-6c1f-4f7e-9a21-0d4c8b7e1a02";

std::string senderID(int i)
{
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04x", (0x1000 + i) & 0xffff);
    return std::string("3e0b5d2a-6c1f-4f7e-9a21-0d4c8b7e") + tail;
}

RegistryOp postOf(const std::string& type, const std::string& id, const std::string& label)
{
    return {RegistryOp::Kind::Post, type, id, json{{"id", id}, {"label", label}}};
}

RegistryOp deleteOf(const std::string& type, const std::string& id)
{
    return {RegistryOp::Kind::Delete, type, id, {}};
}

// A resource naming its parent as registries check it: a device its node,
// everything else its device.
RegistryOp childOf(const std::string& type, const std::string& id, const std::string& label, const std::string& parent)
{
    RegistryOp op = postOf(type, id, label);
    op.data[type == "device" ? "node_id" : "device_id"] = parent;
    return op;
}

using Registry = test::NmosRegistryStandIn;

// The node, its device and `senders` senders, in registration order.
std::vector<RegistryOp> nodeOf(int senders)
{
    std::vector<RegistryOp> ops{postOf("node", kNodeID, "node"), postOf("device", kDeviceID, "device")};
    for (int i = 0; i < senders; ++i) {
        ops.push_back(postOf("sender", senderID(i), "registered"));
    }
    return ops;
}

std::size_t beatsAfter(const std::vector<Clock::time_point>& beats, Clock::time_point from)
{
    return static_cast<std::size_t>(std::count_if(beats.begin(), beats.end(), [&](auto t) { return t > from; }));
}

// When the client sent each heartbeat on its way: the node's own pace,
// which a loaded machine stretches on the way to the registry (a thread
// waiting for a core, a connection waiting to be accepted) through no
// fault of the node. Its gaps do not count what the process stood still
// (as `registry` measures it: its driver waited for a core too).
class SentBeats {
public:
    explicit SentBeats(test::NmosRegistryStandIn& registry) : registry_(registry) {}
    void listen(RegistrationClient& client)
    {
        client.setSendListener(
            [this](RegistryKind kind, const std::string&, const std::string& resource, Clock::time_point at) {
                std::lock_guard lock(mutex_);
                if (kind == RegistryKind::Heartbeat) {
                    sent_.push_back(at);
                    return;
                }
                if (kind == RegistryKind::Post && !firstPost_) {
                    firstPost_ = at;
                }
                if (kind == RegistryKind::Post) {
                    posts_[resource].push_back(at);
                }
            });
    }
    // The longest time in [from, to] in which the client sent none.
    std::chrono::milliseconds longestGap(Clock::time_point from, Clock::time_point to) const
    {
        return test::NmosRegistryStandIn::longestGap(sent(), from, to, &registry_.stalls());
    }
    // When each heartbeat in (from, to] went, in ms after `from`, and how
    // long the process stood still since the one before: for a failure's
    // message.
    std::string describe(Clock::time_point from, Clock::time_point to) const
    {
        std::string out;
        auto last = from;
        for (const auto& t : sent()) {
            if (t > from && t <= to) {
                out += " " + std::to_string(ms(t - from)) + " (" + std::to_string(ms(t - last)) +
                       " after the last, " + std::to_string(registry_.stalledWithin(last, t).count()) +
                       " of it stood still)";
                last = t;
            }
        }
        return out;
    }

    // The drops of the node by the registry's garbage collection (dropping
    // it after `after` without a heartbeat) that were the node's: at such a
    // drop the node had sent nothing that keeps it (a heartbeat, or before
    // the first its registration's first POST) within `after` before it,
    // less what the process stood still. A drop while one sent in time was
    // still on its way is the loaded machine's, between the node and the
    // registry. One line each.
    std::string dropsOfItsOwn(std::chrono::milliseconds after) const
    {
        auto signs = sent();
        {
            std::lock_guard lock(mutex_);
            if (firstPost_) {
                signs.insert(signs.begin(), *firstPost_);
            }
        }
        const auto came = registry_.came(std::string("HEARTBEAT ") + kNodeID);
        std::string out;
        for (const auto& drop : registry_.nodeDropTimes()) {
            const auto by = std::upper_bound(signs.begin(), signs.end(), drop);
            if (by == signs.begin()) {
                out += "\n  a drop before the node sent anything";
                continue;
            }
            const auto last = *std::prev(by);
            const auto silence = drop - last - registry_.stalls().lostWithin(last, drop);
            if (silence > after) {
                out += "\n  a drop " + std::to_string(ms(silence)) +
                       " ms after the node last sent a heartbeat (less what stood still), " +
                       std::to_string(
                           std::count_if(came.begin(), came.end(), [&](auto t) { return t <= drop; })) +
                       " heartbeats come by then";
            }
        }
        return out;
    }

    // When the client sent each POST of `resource` ("type/id") on its way,
    // in order: the node's own back-off, which a request held up on its way
    // to the registry (past the node's wait for it, even) does not shorten.
    std::vector<Clock::time_point> postsOf(const std::string& resource) const
    {
        std::lock_guard lock(mutex_);
        const auto it = posts_.find(resource);
        return it == posts_.end() ? std::vector<Clock::time_point>() : it->second;
    }

private:
    std::vector<Clock::time_point> sent() const
    {
        std::vector<Clock::time_point> out;
        {
            std::lock_guard lock(mutex_);
            out = sent_;
        }
        // Sent from several threads: in order of sending, not of telling.
        std::sort(out.begin(), out.end());
        return out;
    }
    static long long ms(Clock::duration d)
    {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    test::NmosRegistryStandIn& registry_;
    using RegistryKind = nmos::detail::RegistrationMachine::Request::Kind;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> sent_;
    std::optional<Clock::time_point> firstPost_; // the node's own, registering
    std::map<std::string, std::vector<Clock::time_point>> posts_; // by "type/id"
};

// Every request the client sent on its way, as the node sent it: where, of
// what, and when, whatever a loaded machine made of it on its way to the
// registry (held back, come after later ones, come past the node's wait).
class SentRequests {
public:
    using Kind = nmos::detail::RegistrationMachine::Request::Kind;
    struct Sent {
        Kind kind;
        std::string registry;  // base URL
        std::string resource;  // "type/id"; empty for a heartbeat
        Clock::time_point at;
    };
    void listen(RegistrationClient& client)
    {
        client.setSendListener(
            [this](Kind kind, const std::string& registry, const std::string& resource, Clock::time_point at) {
                std::lock_guard lock(mutex_);
                sent_.push_back({kind, registry, resource, at});
            });
    }
    // What was sent to `registry` (any, when empty) within [from, to], of
    // `resource` (any, when empty; "" with a heartbeat's kind), in order of
    // sending.
    std::vector<Sent> of(const std::string& registry, std::optional<Kind> kind = std::nullopt,
                         const std::string& resource = "", Clock::time_point from = Clock::time_point::min(),
                         Clock::time_point to = Clock::time_point::max()) const
    {
        std::vector<Sent> out;
        {
            std::lock_guard lock(mutex_);
            for (const Sent& s : sent_) {
                if ((registry.empty() || s.registry == registry) && (!kind || s.kind == *kind) &&
                    (resource.empty() || s.resource == resource) && s.at >= from && s.at <= to) {
                    out.push_back(s);
                }
            }
        }
        // Told from each request's thread: in order of sending, not of telling.
        std::stable_sort(out.begin(), out.end(), [](const Sent& a, const Sent& b) { return a.at < b.at; });
        return out;
    }
    static std::vector<Clock::time_point> times(const std::vector<Sent>& sent)
    {
        std::vector<Clock::time_point> out;
        for (const Sent& s : sent) {
            out.push_back(s.at);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

constexpr std::chrono::milliseconds kHeartbeat{1000};
// Enough heartbeats to see whether they keep their interval.
constexpr std::size_t kBeatsWatched = 10;

RegistrationClient::Timing shortTiming()
{
    RegistrationClient::Timing timing;
    timing.heartbeat = kHeartbeat;
    timing.backoffFirst = kHeartbeat;
    timing.backoffMax = kHeartbeat * 6;
    return timing;
}

// ------------------------------------------------------------------ heartbeats under load

struct Load {
    const char* name;
    std::chrono::milliseconds postDelay;  // how long the registry takes over each resource POST
    int senders;                          // in the node when it registers
    bool flood;                           // updates of the device and senders as fast as they come
};

void PrintTo(const Load& load, std::ostream* os)
{
    *os << load.name;
}

class HeartbeatsUnderLoad : public testing::TestWithParam<Load> {};

// Whatever the updates and however slow the registry, a heartbeat that is
// due goes before the next resource: no gap between heartbeats reaches two
// intervals, the updates wait coalesced (at most one per resource) and the
// registry ends with each resource's latest state.
TEST_P(HeartbeatsUnderLoad, KeepTheirIntervalAndTheRegistryEndsWithTheLatestState)
{
    const Load load = GetParam();
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    registry.setPostDelay(load.postDelay);
    RegistrationClient client(kNodeID, [&] { return nodeOf(load.senders); }, shortTiming());
    SentBeats sent(registry);
    sent.listen(client);
    client.setRegistry(registry.base());
    client.start();

    Clock::time_point from;
    if (load.flood) {
        ASSERT_TRUE(test::eventually([&] { return client.registered() && !registry.heartbeats().empty(); }));
        from = Clock::now();
    } else {
        // The registration itself is the load: the registry times the node
        // from its POST on.
        ASSERT_TRUE(test::eventually([&] { return registry.nodeAccepted() != Clock::time_point{}; }));
        from = registry.nodeAccepted();
    }

    // The flood runs until the registry has seen enough heartbeats, bounded
    // in count and time (a registry that sees none ends it at the deadline).
    std::vector<std::string> keys{"device/" + std::string(kDeviceID)};
    for (int i = 0; i < load.senders; ++i) {
        keys.push_back("sender/" + senderID(i));
    }
    std::map<std::string, std::string> latest;
    std::size_t mostWaiting = 0;
    std::size_t updates = 0;
    constexpr std::size_t kMostUpdates = 200000;
    const auto enough = [&] { return beatsAfter(registry.heartbeats(), from) >= kBeatsWatched; };
    const auto deadline = from + kHeartbeat * kBeatsWatched * 4;
    while (!enough() && Clock::now() < deadline) {
        if (load.flood && updates < kMostUpdates) {
            // A burst of activations, then a breath for the HTTP threads.
            for (int i = 0; i < 16; ++i, ++updates) {
                const std::string& key = keys[updates % keys.size()];
                const std::string label = "v" + std::to_string(updates);
                const auto slash = key.find('/');
                client.enqueue(postOf(key.substr(0, slash), key.substr(slash + 1), label));
                latest[key] = label;
            }
        }
        mostWaiting = std::max(mostWaiting, client.pendingCount());
        std::this_thread::sleep_for(1ms);
    }
    const auto to = Clock::now();
    // The node is judged on its own pace: when it sent its heartbeats.
    // The registry's figure, stretched by the machine's load (the flood's
    // connections and the heartbeat's wait for the same acceptor), only
    // says that they came.
    const auto gap = sent.longestGap(from, to);
    const std::size_t came = beatsAfter(registry.heartbeats(), from);
    std::printf("%s: %zu updates, %zu resource POSTs, %zu heartbeats, longest gap %lld ms (at the registry %lld ms), "
                "at most %zu waiting\n",
                load.name, updates, registry.posts(), came, static_cast<long long>(gap.count()),
                static_cast<long long>(registry.longestHeartbeatGap(from, to).count()), mostWaiting);
    EXPECT_LT(gap, 2 * kHeartbeat) << "the longest time the node sent no heartbeat";
    EXPECT_GE(came, kBeatsWatched) << "heartbeats that reached the registry";
    EXPECT_LE(mostWaiting, keys.size()) << "updates waiting beyond one per resource";

    if (load.flood) {
        for (const auto& [key, label] : latest) {
            EXPECT_TRUE(test::eventually([&] { return registry.labelOf(key) == label; }))
                << key << " holds " << registry.labelOf(key) << ", not " << label;
        }
    }
    ASSERT_TRUE(test::eventually([&] { return client.registered() && client.pendingCount() == 0; }));
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Registration, HeartbeatsUnderLoad,
    testing::Values(Load{"FloodOfUpdates", 0ms, 2, true},
                    Load{"FloodThroughASlowRegistry", 40ms, 2, true},
                    // 64 senders at 40 ms each take some five intervals.
                    Load{"LongRegistrationThroughASlowRegistry", 40ms, 64, false}),
    [](const testing::TestParamInfo<Load>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ coalescing

struct Coalescing {
    const char* name;
    std::vector<RegistryOp> changes;  // queued while the registry holds the client
    std::vector<std::string> sent;    // what the registry then receives, in order
    // The POST the registry holds the client in meanwhile.
    RegistryOp gate = postOf("receiver", senderID(99), "gate");
};

void PrintTo(const Coalescing& c, std::ostream* os)
{
    *os << c.name;
}

class CoalescedChanges : public testing::TestWithParam<Coalescing> {};

// Changes queued while the client waits on the registry: one request per
// resource with its latest state; an update keeps the place of the
// resource's earlier one, a withdrawal or a creation after one goes in the
// order made, so that a device goes before its senders and after them when
// withdrawn; the resource the registry held the client in goes behind every
// other that waits, and a child goes before its parent's next state once
// the registry holds the parent.
TEST_P(CoalescedChanges, ReachTheRegistryOncePerResourceInOrder)
{
    const Coalescing& c = GetParam();
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    RegistrationClient::Timing timing = shortTiming();
    // Heartbeats would only interleave here; the requests' order is the point.
    timing.heartbeat = 60s;
    // The senders the changes name are registered: a withdrawal has
    // something to withdraw.
    RegistrationClient client(kNodeID, [&] { return nodeOf(2); }, timing);
    client.setRegistry(registry.base());
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered(); }));
    registry.clearRequests();

    // The registry holds the client in a POST while the changes come.
    const std::string gate = c.gate.type + "/" + c.gate.id;
    const std::string gateLabel = c.gate.data.value("label", std::string());
    registry.hold(gate);
    client.enqueue(c.gate);
    ASSERT_TRUE(test::eventually([&] { return registry.holding(); }));
    for (const RegistryOp& op : c.changes) {
        client.enqueue(op);
    }
    EXPECT_LE(client.pendingCount(), c.sent.size());
    registry.release();

    ASSERT_TRUE(test::eventually([&] { return client.pendingCount() == 0 && registry.requests().size() >= c.sent.size() + 1; }));
    // The last request may still be on its way when the queue is empty.
    ASSERT_TRUE(test::eventually([&] {
        const auto seen = registry.requests();
        return !seen.empty() && seen.back() == c.sent.back();
    })) << testing::PrintToString(registry.requests());
    std::vector<std::string> expected{"POST " + gate + " " + gateLabel};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(registry.requests(), expected);
    client.stop();
}

const std::string kDevice = std::string("device/") + kDeviceID;
const std::string kSender0 = "sender/" + senderID(0);
const std::string kSender1 = "sender/" + senderID(1);

INSTANTIATE_TEST_SUITE_P(
    Registration, CoalescedChanges,
    testing::Values(
        Coalescing{"LaterPostsReplaceEarlierOnes",
                   {postOf("sender", senderID(0), "a"), postOf("sender", senderID(0), "b"),
                    postOf("sender", senderID(0), "c")},
                   {"POST " + kSender0 + " c"}},
        Coalescing{"ADeviceStaysAheadOfItsSenders",
                   {postOf("device", kDeviceID, "d1"), postOf("sender", senderID(0), "s1"),
                    postOf("sender", senderID(1), "t1"), postOf("device", kDeviceID, "d2"),
                    postOf("sender", senderID(0), "s2")},
                   {"POST " + kDevice + " d2", "POST " + kSender0 + " s2", "POST " + kSender1 + " t1"}},
        Coalescing{"ADeleteReplacesAQueuedPostInTheOrderMade",
                   {postOf("sender", senderID(0), "s1"), postOf("sender", senderID(1), "t1"),
                    deleteOf("sender", senderID(0))},
                   {"POST " + kSender1 + " t1", "DELETE " + kSender0}},
        Coalescing{"AWithdrawnDeviceGoesAfterItsSenders",
                   {postOf("device", kDeviceID, "d1"), postOf("sender", senderID(0), "s1"),
                    deleteOf("sender", senderID(0)), deleteOf("device", kDeviceID)},
                   {"DELETE " + kSender0, "DELETE " + kDevice}},
        Coalescing{"ADeviceMadeAgainGoesBeforeItsSenders",
                   {deleteOf("sender", senderID(0)), deleteOf("device", kDeviceID),
                    postOf("device", kDeviceID, "d2"), postOf("sender", senderID(0), "s2")},
                   {"POST " + kDevice + " d2", "POST " + kSender0 + " s2"}},
        Coalescing{"APostAfterADeleteSendsTheNewState",
                   {deleteOf("sender", senderID(0)), postOf("sender", senderID(0), "again")},
                   {"POST " + kSender0 + " again"}},
        // Never sent, so nothing to withdraw.
        Coalescing{"AResourceWithdrawnBeforeItWasSentIsNeverSent",
                   {postOf("sender", senderID(5), "x"), postOf("sender", senderID(1), "t1"),
                    deleteOf("sender", senderID(5))},
                   {"POST " + kSender1 + " t1"}},
        Coalescing{"ResourcesOfOneTypeStayApart",
                   {postOf("sender", senderID(0), "s1"), postOf("sender", senderID(1), "t1"),
                    postOf("receiver", senderID(0), "r1")},
                   {"POST " + kSender0 + " s1", "POST " + kSender1 + " t1", "POST receiver/" + senderID(0) + " r1"}},
        // A resource that changes faster than the registry answers takes a
        // turn, not every turn.
        Coalescing{"TheResourceJustSentWaitsBehindTheOthers",
                   {postOf("sender", senderID(0), "s2"), postOf("sender", senderID(1), "t1"),
                    postOf("receiver", senderID(0), "r1")},
                   {"POST " + kSender1 + " t1", "POST receiver/" + senderID(0) + " r1", "POST " + kSender0 + " s2"},
                   postOf("sender", senderID(0), "gate")},
        Coalescing{"AChildOfAParentTheRegistryHoldsGoesBeforeTheParentsNextState",
                   {postOf("device", kDeviceID, "d2"), childOf("sender", senderID(0), "s1", kDeviceID)},
                   {"POST " + kSender0 + " s1", "POST " + kDevice + " d2"},
                   postOf("device", kDeviceID, "gate")},
        Coalescing{"AChildWaitsForAParentTheRegistryNeverHeld",
                   {childOf("sender", senderID(0), "s1", senderID(50)), childOf("device", senderID(50), "new", kNodeID)},
                   {"POST device/" + senderID(50) + " new", "POST " + kSender0 + " s1"}}),
    [](const testing::TestParamInfo<Coalescing>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ refusals and failures

// A node as the client's owner keeps it: what it has now (the snapshot, in
// registration order) and each change, handed to the client as made.
class Model {
public:
    RegistryOp put(RegistryOp op)
    {
        std::lock_guard lock(mutex_);
        ops_[{rankOf(op.type), op.type + "/" + op.id}] = op;
        return op;
    }
    RegistryOp remove(const std::string& type, const std::string& id)
    {
        std::lock_guard lock(mutex_);
        ops_.erase({rankOf(type), type + "/" + id});
        return deleteOf(type, id);
    }
    std::vector<RegistryOp> snapshot() const
    {
        std::lock_guard lock(mutex_);
        std::vector<RegistryOp> out;
        for (const auto& [key, op] : ops_) {
            out.push_back(op);
        }
        return out;
    }
    // What the registry should hold: every resource by "type/id", less
    // `except`.
    std::map<std::string, json> expected(const std::vector<std::string>& except = {}) const
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, json> out;
        for (const auto& [key, op] : ops_) {
            if (std::find(except.begin(), except.end(), key.second) == except.end()) {
                out[key.second] = op.data;
            }
        }
        return out;
    }

private:
    static int rankOf(const std::string& type)
    {
        static const std::vector<std::string> order{"node", "device", "source", "flow", "sender", "receiver"};
        return static_cast<int>(std::find(order.begin(), order.end(), type) - order.begin());
    }
    mutable std::mutex mutex_;
    std::map<std::pair<int, std::string>, RegistryOp> ops_;
};

std::string idOf(int i)
{
    return senderID(0x100 + i);
}

const std::string kDevice2 = idOf(1);
const std::string kS0 = idOf(10);
const std::string kS1 = idOf(11);
const std::string kS2 = idOf(12);
const std::string kR0 = idOf(20);
const std::string kR1 = idOf(21);

// A node with a device of three senders and a receiver, and a second
// device with a sender of its own.
void populate(Model& model)
{
    model.put(postOf("node", kNodeID, "node"));
    model.put(childOf("device", kDeviceID, "device", kNodeID));
    model.put(childOf("device", kDevice2, "device 2", kNodeID));
    model.put(childOf("sender", kS0, "s0", kDeviceID));
    model.put(childOf("sender", kS2, "s2", kDevice2));
    model.put(childOf("receiver", kR0, "r0", kDeviceID));
}

// Registries drop a node after 12 s without a heartbeat, and nodes beat
// every 5 s; the same ratio, shortened.
constexpr std::chrono::milliseconds kBeat{500};
constexpr std::chrono::milliseconds kGarbageCollection = kBeat * 12 / 5;

RegistrationClient::Timing troubleTiming(std::chrono::milliseconds beat = kBeat)
{
    RegistrationClient::Timing timing;
    timing.heartbeat = beat;
    timing.backoffFirst = beat / 5;
    timing.backoffMax = beat * 6;
    timing.refusalBackoffMax = beat * 12;
    // Short enough to time out a request well within an interval, long
    // enough for a heartbeat on a loaded machine.
    timing.requestTimeout = beat * 4 / 5;
    return timing;
}

const std::string kNodeKey = std::string("node/") + kNodeID;

// How often the registry took the node's POST: once for each registration.
std::size_t nodeRegistrations(Registry& registry)
{
    return registry.answered("POST", kNodeKey, 201) + registry.answered("POST", kNodeKey, 200);
}

// The registry keeps the node registered: its garbage collection drops it
// only through no fault of the node's (SentBeats::dropsOfItsOwn), and the
// node registers again only after such a drop, once for each.
void expectKeptRegistered(Registry& registry, const SentBeats& sent,
                          std::chrono::milliseconds garbageCollection)
{
    EXPECT_EQ(sent.dropsOfItsOwn(garbageCollection), "")
        << "the registry dropped the node for want of heartbeats";
    EXPECT_LE(nodeRegistrations(registry), 1 + registry.nodeDrops())
        << testing::PrintToString(registry.answers());
}

// What came at `arrivals` before the registry's garbage collection first
// dropped the node (after which what failed there goes again at once).
std::vector<Clock::time_point> beforeAnyDrop(Registry& registry, std::vector<Clock::time_point> arrivals)
{
    const auto drops = registry.nodeDropTimes();
    if (!drops.empty()) {
        arrivals.erase(
            std::remove_if(arrivals.begin(), arrivals.end(), [&](auto t) { return t >= drops.front(); }),
            arrivals.end());
    }
    return arrivals;
}

// Attempts that came at `arrivals` kept the client's back-off between them:
// at least `first`, doubling up to `most`.
void expectBackoff(const std::vector<Clock::time_point>& arrivals, std::chrono::milliseconds first,
                   std::chrono::milliseconds most)
{
    auto wait = first;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        EXPECT_GE(arrivals[i] - arrivals[i - 1], wait) << "between attempts " << i << " and " << i + 1;
        wait = std::min(wait * 2, most);
    }
}

// Starts `client` against `registry` and waits until the registry holds
// every resource of `model`.
[[nodiscard]] bool registerAll(RegistrationClient& client, Registry& registry, const Model& model)
{
    client.setRegistry(registry.base());
    client.start();
    return test::eventually([&] { return client.registered() && registry.resources() == model.expected(); });
}

struct Trouble {
    const char* name;
    int status;        // the registry's answer to the sender's POST; 0: it takes longer than the timeout
    std::size_t times;  // how many times in a row
};

void PrintTo(const Trouble& t, std::ostream* os)
{
    *os << t.name;
}

class OneResourcesTrouble : public testing::TestWithParam<Trouble> {};

// Once the node is registered, the registry refuses a new sender (400, or
// 409 while another node holds its ID), or fails it (503), or takes too
// long over it: heartbeats keep their interval throughout, every other
// resource stays registered (the garbage collection drops nothing for want
// of heartbeats), resources that come after it are registered, the node is
// not registered again; the sender is asked again after a back-off until
// it is taken, unchanged, and its next change is sent.
TEST_P(OneResourcesTrouble, StaysItsOwnWhileHeartbeatsKeepTheirInterval)
{
    const Trouble& trouble = GetParam();
    // A whole second: the driver of a node starved of the cores sends a
    // heartbeat up to half a second late now and then, beyond what the
    // process is seen to stand still; at half a second that is a whole
    // interval, and no less than a heartbeat skipped.
    constexpr std::chrono::milliseconds kInterval{1000};
    constexpr auto kGarbage = kInterval * 12 / 5;
    const RegistrationClient::Timing timing = troubleTiming(kInterval);
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    registry.setGarbageCollection(kGarbage);
    Model model;
    populate(model);
    RegistrationClient client(
        kNodeID, [&] { return model.snapshot(); }, timing);
    SentBeats sent(registry);
    sent.listen(client);
    ASSERT_TRUE(registerAll(client, registry, model));

    const std::string troubled = "sender/" + kS1;
    if (trouble.status == 0) {
        registry.delay("POST", troubled, timing.requestTimeout * 2, trouble.times);
    } else {
        registry.script("POST", troubled, trouble.status, trouble.times, "no such flow");
    }
    const auto from = Clock::now();
    client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
    client.enqueue(model.put(childOf("receiver", kR1, "r1", kDeviceID)));
    bool changed = false;
    const auto deadline = from + kInterval * kBeatsWatched * 4;
    while (beatsAfter(registry.heartbeats(), from) < kBeatsWatched && Clock::now() < deadline) {
        if (!changed && beatsAfter(registry.heartbeats(), from) >= kBeatsWatched / 2) {
            // Changes of the others still go through.
            client.enqueue(model.put(childOf("sender", kS0, "s0 renamed", kDeviceID)));
            changed = true;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto to = Clock::now();
    // The node is judged on its own pace: when it sent its heartbeats (the
    // garbage collection, on what the process did not stand still).
    const auto gap = sent.longestGap(from, to);
    std::printf("%s: longest gap %lld ms (at the registry %lld ms, %lld ms of it stood still in all)\n",
                trouble.name, static_cast<long long>(gap.count()),
                static_cast<long long>(registry.longestHeartbeatGap(from, to).count()),
                static_cast<long long>(registry.stalledWithin(from, to).count()));
    EXPECT_LT(gap, 2 * kInterval) << "the longest time the node sent no heartbeat; sent at"
                                  << sent.describe(from, to);

    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    if (trouble.status != 0) {
        EXPECT_EQ(registry.answered("POST", troubled, trouble.status), trouble.times);
    }
    // Judged on when the node sent each attempt: one held up on its way
    // past the node's wait for it comes closer to the next.
    expectBackoff(beforeAnyDrop(registry, sent.postsOf(troubled)), timing.backoffFirst, timing.backoffMax);
    client.enqueue(model.put(childOf("sender", kS1, "s1 renamed", kDeviceID)));
    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    expectKeptRegistered(registry, sent, kGarbage);
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, OneResourcesTrouble,
                         testing::Values(Trouble{"Refused", 400, 1}, Trouble{"Conflict", 409, 3},
                                         Trouble{"ServerError", 503, 3}, Trouble{"TimedOut", 0, 2}),
                         [](const testing::TestParamInfo<Trouble>& info) { return std::string(info.param.name); });

// A sender the registry always refuses does not keep the rest out: the
// first registration and the one after the registry forgot the node
// register every other resource, in the order of their parents; the
// refused sender is asked again ever less often, and afresh by the new
// registration.
TEST(RegistrationRestart, RegistersEveryOtherResourceAgainAfterTheRegistryForgotTheNode)
{
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    const std::string refused = "sender/" + kS1;
    registry.script("POST", refused, 400, Registry::kAlways, "no such flow");
    Model model;
    populate(model);
    model.put(childOf("sender", kS1, "s1", kDeviceID));
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming());
    client.setRegistry(registry.base());
    client.start();
    ASSERT_TRUE(test::eventually([&] { return registry.resources() == model.expected({refused}); }))
        << testing::PrintToString(registry.answers());
    ASSERT_TRUE(test::eventually([&] { return client.registered(); }));

    ASSERT_TRUE(test::eventually([&] { return registry.answered("POST", refused, 400) >= 4; }));
    expectBackoff(registry.arrivals("POST " + refused + " "), troubleTiming().backoffFirst,
                  troubleTiming().refusalBackoffMax);

    registry.forgetAll();
    ASSERT_TRUE(test::eventually([&] { return nodeRegistrations(registry) == 2; }));
    const auto again = registry.arrivals("POST " + kNodeKey + " ").back();
    ASSERT_TRUE(test::eventually([&] { return registry.resources() == model.expected({refused}); }))
        << testing::PrintToString(registry.answers());
    ASSERT_TRUE(test::eventually([&] { return registry.arrivals("POST " + refused + " ").back() > again; }));
    EXPECT_EQ(registry.answered("POST", "receiver/" + kR0, 400), 0u);
    client.stop();
}

struct Withdrawal {
    const char* name;
    std::string key;    // the resource whose DELETE meets trouble
    int status;         // its answer; 0: it takes longer than the timeout
    std::size_t times;  // how many times in a row
};

void PrintTo(const Withdrawal& w, std::ostream* os)
{
    *os << w.name;
}

class FailedWithdrawal : public testing::TestWithParam<Withdrawal> {};

// Resources are withdrawn (a local client quits with its device and its
// sender, and a sender of another device goes) and a DELETE fails: it is
// retried until the registry confirms it, children before their parent,
// without registering the node again, and the registry ends with exactly
// the node's resources.
TEST_P(FailedWithdrawal, IsRetriedUntilTheRegistryConfirmsIt)
{
    const Withdrawal& w = GetParam();
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming());
    ASSERT_TRUE(registerAll(client, registry, model));

    if (w.status == 0) {
        registry.delay("DELETE", w.key, troubleTiming().requestTimeout * 2, w.times);
    } else {
        registry.script("DELETE", w.key, w.status, w.times);
    }
    client.enqueue(model.remove("sender", kS2));
    client.enqueue(model.remove("device", kDevice2));
    client.enqueue(model.remove("sender", kS0));
    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    EXPECT_EQ(nodeRegistrations(registry), 1u);

    // The device's first DELETE comes after its sender's confirmed one.
    const auto answers = registry.answers();
    const auto senderGone = std::find_if(answers.begin(), answers.end(), [](const std::string& a) {
        return a == "DELETE sender/" + kS2 + " 204" || a == "DELETE sender/" + kS2 + " 404";
    });
    const auto deviceTried = std::find_if(answers.begin(), answers.end(), [](const std::string& a) {
        return a.rfind("DELETE device/" + kDevice2, 0) == 0;
    });
    EXPECT_LT(senderGone - answers.begin(), deviceTried - answers.begin()) << testing::PrintToString(answers);
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Registration, FailedWithdrawal,
    testing::Values(Withdrawal{"ServerErrorOnce", "sender/" + kS0, 503, 1},
                    Withdrawal{"TimedOut", "sender/" + kS0, 0, 1},
                    Withdrawal{"ASendersDeleteFailsAgainAndAgain", "sender/" + kS2, 503, 3},
                    Withdrawal{"ADevicesDeleteFailsAgainAndAgain", "device/" + kDevice2, 500, 3}),
    [](const testing::TestParamInfo<Withdrawal>& info) { return std::string(info.param.name); });

// A sender moves from one device to a new one and the old device goes,
// while an earlier change of the sender still waits: the new device goes
// before the sender that names it, and the old device's withdrawal is
// neither dropped nor sent before the sender has left it.
TEST(RegistrationOrder, AParentsWithdrawalIsNeitherDroppedNorOvertakenByAChildsLaterPost)
{
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    RegistrationClient::Timing timing = troubleTiming();
    timing.heartbeat = 60s;  // only the requests' order matters here
    Model model;
    model.put(postOf("node", kNodeID, "node"));
    model.put(childOf("device", kDeviceID, "old device", kNodeID));
    model.put(childOf("sender", kS0, "s0", kDeviceID));
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    ASSERT_TRUE(registerAll(client, registry, model));
    registry.clearRequests();

    // The registry holds the client in a POST while the changes come.
    const std::string gate = "device/" + idOf(99);
    registry.hold(gate);
    client.enqueue(model.put(childOf("device", idOf(99), "gate", kNodeID)));
    ASSERT_TRUE(test::eventually([&] { return registry.holding(); }));
    client.enqueue(model.put(childOf("sender", kS0, "s0 renamed", kDeviceID)));
    client.enqueue(model.put(childOf("device", kDevice2, "new device", kNodeID)));
    client.enqueue(model.put(childOf("sender", kS0, "s0 moved", kDevice2)));
    client.enqueue(model.remove("device", kDeviceID));
    registry.release();

    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    EXPECT_EQ(registry.requests(),
              (std::vector<std::string>{"POST " + gate + " gate", "POST device/" + kDevice2 + " new device",
                                        "POST sender/" + kS0 + " s0 moved", "DELETE device/" + std::string(kDeviceID)}));
    client.stop();
}

// ------------------------------------------------------------------ heartbeats through trouble

struct BeatTrouble {
    const char* name;
    int status;  // the answer to the next heartbeat; 0: every answer late for a while
};

void PrintTo(const BeatTrouble& t, std::ostream* os)
{
    *os << t.name;
}

class HeartbeatsThroughTrouble : public testing::TestWithParam<BeatTrouble> {};

// A heartbeat that fails is no reason to stop heartbeating: redirected,
// answered 503, or the registry answering everything late (having carried
// it out) for eight intervals while a sender comes and another goes. The
// registry, dropping a node not heard from for 2.4 intervals, never drops
// it for want of heartbeats (the node sends one at least every two
// intervals), never sees it registered again, and holds exactly the node's
// resources once it answers in time.
TEST_P(HeartbeatsThroughTrouble, GoOnWithoutRegisteringAgain)
{
    const BeatTrouble& trouble = GetParam();
    constexpr std::chrono::milliseconds kInterval{1000};
    const RegistrationClient::Timing timing = troubleTiming(kInterval);
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    registry.setGarbageCollection(kInterval * 12 / 5);
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    SentBeats sent(registry);
    sent.listen(client);
    ASSERT_TRUE(registerAll(client, registry, model));
    ASSERT_TRUE(test::eventually([&] { return !registry.heartbeats().empty(); }));

    const auto from = Clock::now();
    if (trouble.status != 0) {
        registry.script("HEARTBEAT", kNodeID, trouble.status, 1, "not here");
        ASSERT_TRUE(test::eventually([&] { return registry.answered("HEARTBEAT", kNodeID, trouble.status) == 1; }));
    } else {
        // From one to eight thirds of the time-out late: nothing is answered
        // in time.
        registry.setAnswerDelay(timing.requestTimeout, timing.requestTimeout * 8 / 3,
                                Registry::CarryOut::OnArrival);
        client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
        client.enqueue(model.remove("sender", kS2));
        std::this_thread::sleep_until(from + kInterval * 8);  // the registry's trouble lasts that long
        registry.setAnswerDelay(0ms, 0ms);
    }
    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    const auto after = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return beatsAfter(registry.heartbeats(), after) >= 3; }));
    const auto to = Clock::now();
    // The node's own pace: when it sent its heartbeats.
    const auto gap = sent.longestGap(from, to);
    std::printf("%s: longest gap %lld ms (at the registry %lld ms, %lld ms of it stood still in all), %zu node "
                "drops, %zu node registrations\n",
                trouble.name, static_cast<long long>(gap.count()),
                static_cast<long long>(registry.longestHeartbeatGap(from, to).count()),
                static_cast<long long>(registry.stalledWithin(from, to).count()), registry.nodeDrops(),
                nodeRegistrations(registry));
    EXPECT_LT(gap, 2 * kInterval) << "the longest time the node sent no heartbeat; sent at"
                                  << sent.describe(from, to);
    expectKeptRegistered(registry, sent, kInterval * 12 / 5);
    EXPECT_TRUE(test::eventually([&] { return registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, HeartbeatsThroughTrouble,
                         testing::Values(BeatTrouble{"Redirected", 307}, BeatTrouble{"ServerError", 503},
                                         BeatTrouble{"EveryAnswerLate", 0}),
                         [](const testing::TestParamInfo<BeatTrouble>& info) { return std::string(info.param.name); });

// What a client told of its registries (held by one, or by none), in order.
class Tellings {
public:
    void listen(RegistrationClient& client)
    {
        client.setReachabilityListener([this](bool reachable) {
            std::lock_guard lock(mutex_);
            told_.push_back(reachable);
        });
    }
    std::vector<bool> operator()() const
    {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> told_;
};

// ------------------------------------------------------------------ more than one registry

// How the registry in use fails once it holds the node.
struct Failure {
    const char* name;
    enum Kind { ServerErrors, Gone } kind;
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class Failover : public testing::TestWithParam<Failure> {};

// The best registry fails after the node registered there: the node leaves
// it at the first request it fails, registers everything with the next
// one, and its later changes go there; the failed one hears nothing more.
TEST_P(Failover, TheNextRegistryHoldsEverythingFromTheFirstFailureOn)
{
    const Failure failure = GetParam();
    auto first = std::make_unique<Registry>();
    Registry second;
    ASSERT_GT(first->port(), 0);
    ASSERT_GT(second.port(), 0);
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    client.setRegistries({first->base(), second.base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first->resources() == model.expected(); }));
    EXPECT_EQ(second.posts(), 0u) << "the node registers with one registry at a time";

    if (failure.kind == Failure::ServerErrors) {
        for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
            first->script(method, "", 500, Registry::kAlways, "in trouble");
        }
    } else {
        first.reset();
    }
    ASSERT_TRUE(test::eventually([&] { return client.registered() && second.resources() == model.expected(); }))
        << testing::PrintToString(second.answers());
    if (first) {
        const auto answers = first->answers();
        const auto failed = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
            return a.size() > 4 && a.compare(a.size() - 4, 4, " 500") == 0;
        });
        // One, unless a heartbeat timed out on a loaded machine first.
        EXPECT_LE(failed, 1) << testing::PrintToString(answers);
    }

    // Clients go on adding and removing: the second registry follows.
    client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
    client.enqueue(model.remove("receiver", kR0));
    client.enqueue(model.put(childOf("device", kDevice2, "device 2 renamed", kNodeID)));
    EXPECT_TRUE(test::eventually([&] { return second.resources() == model.expected(); }))
        << testing::PrintToString(second.answers());
    if (first) {
        EXPECT_FALSE(first->has("sender/" + kS1)) << "a change went to the registry the node left";
    }
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, Failover,
                         testing::Values(Failure{"AnswersServerErrors", Failure::ServerErrors},
                                         Failure{"Gone", Failure::Gone}),
                         [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// Every registry fails the node's POST for a while: the node goes round
// them, best first, waiting longer after each round, and registers once one
// answers. The trouble lasts so many refusals, not so many seconds: on a
// loaded machine a node held back fits fewer rounds into a time, through no
// fault of its own. Its waits are judged on when it sent each POST.
TEST(RegistrationFailover, GoesRoundEveryRegistryWithBackOffAndNeverGivesUp)
{
    // Rounds start about 0, 0.25, 0.75, 1.75 and 3.75 s in: the fifth is
    // the first with the best registry answering.
    constexpr std::size_t kRefusals = 4;
    Registry first;
    Registry second;
    for (Registry* registry : {&first, &second}) {
        registry->script("POST", kNodeKey, 503, kRefusals, "starting");
    }
    Model model;
    populate(model);
    RegistrationClient::Timing timing = troubleTiming(kHeartbeat);
    timing.backoffFirst = kHeartbeat / 4;
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    SentRequests sent;
    sent.listen(client);
    client.setRegistries({first.base(), second.base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first.resources() == model.expected(); }))
        << "first: " << testing::PrintToString(first.answers())
        << "\nsecond: " << testing::PrintToString(second.answers());
    const auto posts = sent.of("", SentRequests::Kind::Post, kNodeKey);
    std::string order;
    for (const auto& post : posts) {
        order += post.registry == first.base() ? " first" : post.registry == second.base() ? " second" : " elsewhere";
    }
    std::printf("node POSTs sent to:%s\n", order.c_str());
    // Rounds keep their order, the best first, and the node never gives up
    // nor goes on once one took it.
    std::string expected;
    for (std::size_t round = 0; round < kRefusals; ++round) {
        expected += " first second";
    }
    expected += " first";
    ASSERT_EQ(order, expected);
    // Between rounds the node waits, longer each time: from the last
    // refusal of a round, which came after its POST went, to the next
    // round's first POST. Without the wait each round would be two
    // requests' time.
    auto wait = timing.backoffFirst;
    for (std::size_t round = 1; round < posts.size() / 2 + 1; ++round) {
        const auto& last = posts[2 * round - 1];
        const auto& next = posts[2 * round];
        EXPECT_GE(next.at - last.at, wait) << "between rounds " << round << " and " << round + 1;
        wait = std::min(wait * 2, timing.backoffMax);
    }
    client.stop();
}

// Which registry the node uses as the list of those advertised changes: a
// better one is taken; one that failed is not taken again while it stays
// listed (nor even asked for two intervals; after that it may be asked
// aside, and is refused again), but is once it was withdrawn and
// advertised anew. A node that was registered asks each registry it moves
// to first whether it holds the node. The failed one fails every heartbeat
// until withdrawn: a test held back on a loaded machine may change the list
// only after those two intervals, when the node would rightly take a
// better registry that answers again. What went to it in them is judged on
// when the node sent it.
TEST(RegistrationFailover, AListChangeTakesTheBestThatHasNotFailed)
{
    Registry a;
    Registry b;
    Registry c;
    // Once left, `a` drops the node as registries do; `b` keeps it, as one
    // that a node comes back to within its garbage collection would.
    a.setGarbageCollection(kGarbageCollection);
    Model model;
    populate(model);
    // When the node said it failed each registry, by base URL.
    std::mutex failuresMutex;
    std::multimap<std::string, Clock::time_point> failures;
    platform::log::Capture log([&](const platform::log::Entry& entry) {
        for (const Registry* registry : {&a, &b, &c}) {
            if (entry.message.find("registry " + registry->base() + " failed") != std::string::npos) {
                std::lock_guard lock(failuresMutex);
                failures.emplace(registry->base(), Clock::now());
            }
        }
    });
    const auto failedSince = [&](const Registry& registry, Clock::time_point since) {
        std::lock_guard lock(failuresMutex);
        const auto [first, last] = failures.equal_range(registry.base());
        return std::any_of(first, last, [&](const auto& f) { return f.second >= since; });
    };
    const auto firstFailure = [&](const Registry& registry) {
        std::lock_guard lock(failuresMutex);
        const auto it = failures.find(registry.base());
        return it == failures.end() ? std::optional<Clock::time_point>() : std::optional(it->second);
    };
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    SentRequests sent;
    sent.listen(client);
    // `registry` holds every resource and takes the node's heartbeats since
    // `since`: it is the one in use.
    const auto inUseSince = [&](Registry& registry, Clock::time_point since) {
        return test::eventually([&] {
            const auto beats = registry.heartbeats();
            return client.registered() && registry.resources() == model.expected() && !beats.empty() &&
                   beats.back() > since;
        });
    };
    // As DNS-SD finds them: a while after the start, the worker waiting
    // for one by then.
    client.start();
    std::this_thread::sleep_for(100ms);
    auto since = Clock::now();
    client.setRegistries({b.base()});
    ASSERT_TRUE(inUseSince(b, since));
    EXPECT_EQ(b.answered("POST", kNodeKey, 201), 1u);

    since = Clock::now();
    client.setRegistries({a.base(), b.base()});
    ASSERT_TRUE(inUseSince(a, since)) << "a better registry came";
    const auto aAnswers = a.answers();
    ASSERT_FALSE(aAnswers.empty());
    EXPECT_EQ(aAnswers.front(), std::string("HEARTBEAT ") + kNodeID + " 404") << "asked first whether it holds the node";
    EXPECT_EQ(a.answered("POST", kNodeKey, 201), 1u);

    since = Clock::now();
    a.script("HEARTBEAT", "", 500, Registry::kAlways, "in trouble");
    ASSERT_TRUE(inUseSince(b, since)) << "the better one failed";
    // b held the node still: nothing is created there again. The store
    // that created the node afresh at `a` may have been b's too, so what b
    // confirmed before goes again, but as updates.
    const auto answers = b.answers();
    const auto created = std::count_if(answers.begin(), answers.end(), [](const std::string& answer) {
        return answer.rfind("POST ", 0) == 0 && answer.size() >= 4 && answer.compare(answer.size() - 4, 4, " 201") == 0;
    });
    EXPECT_EQ(static_cast<std::size_t>(created), model.expected().size()) << testing::PrintToString(answers);
    // The node failed `a` after the refusal came there, and once it said
    // so; two intervals after the refusal came its failure is older than
    // that.
    const auto refused = a.arrivals(std::string("HEARTBEAT ") + kNodeID + " 500");
    ASSERT_FALSE(refused.empty()) << testing::PrintToString(a.answers());
    const std::size_t aPosts = a.posts();
    const auto aFailed = firstFailure(a);
    ASSERT_TRUE(aFailed.has_value()) << "the node never said it failed " << a.base();
    const auto aMayBeAskedFrom = refused.front() + 2 * kHeartbeat;
    const auto listedAt = Clock::now();
    client.setRegistries({a.base(), b.base(), c.base()});
    since = Clock::now();
    client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
    // The registry in use took the change, unless the node failed it
    // meanwhile (a loaded stand-in answering a heartbeat past its wait).
    EXPECT_TRUE(test::eventually([&] {
        const auto beats = b.heartbeats();
        return (client.registered() && b.resources() == model.expected() && !beats.empty() && beats.back() > since) ||
               failedSince(b, listedAt);
    }));
    const bool bFailed = failedSince(b, listedAt);
    std::printf("the list changed %lld ms after the node failed a (%lld ms after the refusal came); b %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(listedAt - *aFailed).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(listedAt - refused.front()).count()),
                bFailed ? "failed meanwhile: where the node went next is not judged" : "held the node throughout");
    const auto toA = sent.of(a.base(), std::nullopt, "", *aFailed, aMayBeAskedFrom);
    EXPECT_TRUE(toA.empty()) << "a registry that failed was asked again while still listed: "
                             << toA.size() << " requests went to it within two intervals of its failure, the first "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(toA.empty() ? Clock::duration{} : toA.front().at - refused.front()).count()
                             << " ms after its refusal came";
    EXPECT_EQ(a.posts(), aPosts) << "a registry that failed was registered with again while still listed";
    if (!bFailed) {
        EXPECT_EQ(c.posts(), 0u);
        EXPECT_TRUE(c.heartbeats().empty());
    }

    // Withdrawn, `a` drops the node it no longer hears from, if it did
    // not already; advertised anew, it is the best, asked and registered
    // with afresh.
    client.setRegistries({b.base(), c.base()});
    ASSERT_TRUE(test::eventually([&] { return !a.has(kNodeKey); })) << "a kept the node it no longer hears from";
    a.unscript("HEARTBEAT");
    const auto aCreated = a.answered("POST", kNodeKey, 201);
    const auto cPosts = c.posts();
    since = Clock::now();
    client.setRegistries({a.base(), b.base(), c.base()});
    EXPECT_TRUE(inUseSince(a, since)) << "advertised anew, the best registry is taken again";
    EXPECT_EQ(a.answered("POST", kNodeKey, 201), aCreated + 1) << "a dropped the node: it is registered there afresh";
    if (!failedSince(b, listedAt)) {
        EXPECT_EQ(c.posts(), cPosts);
        EXPECT_EQ(cPosts, 0u);
    }
    client.stop();
}

// Whether the registry the node fails over to shares its records with the
// one it leaves (two registries of one cluster) or not.
struct Cluster {
    const char* name;
    bool shared;
};

void PrintTo(const Cluster& c, std::ostream* os)
{
    *os << c.name;
}

class FailoverWithin : public testing::TestWithParam<Cluster> {};

// The registry in use answers 500 from some moment on: the node's first
// request to the next is a heartbeat. A registry of the same cluster
// answers it 200: the node goes on there without a POST or a DELETE of
// anything, and the cluster holds every resource throughout. One of its
// own answers 404: the node and every resource are registered there,
// parents first.
TEST_P(FailoverWithin, TheFirstRequestToTheNextRegistryIsAHeartbeat)
{
    const bool shared = GetParam().shared;
    Registry first;
    std::unique_ptr<Registry> second = shared ? first.sibling() : std::make_unique<Registry>();
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    client.setRegistries({first.base(), second->base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first.resources() == model.expected(); }));
    ASSERT_TRUE(second->requests().empty() && second->heartbeats().empty() && second->answers().empty());

    for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
        first.script(method, "", 500, Registry::kAlways, "in trouble");
    }
    const auto failedAt = Clock::now();
    // What the second registry holds, every moment until it took over.
    std::size_t samples = 0;
    std::size_t short_ = 0;
    ASSERT_TRUE(test::eventually([&] {
        ++samples;
        if (second->resources() != model.expected()) {
            ++short_;
        }
        return client.registered() && second->resources() == model.expected() && !second->heartbeats().empty();
    })) << testing::PrintToString(second->answers());
    std::printf("%s: the second registry in use %.2f s after the failure\n", GetParam().name,
                std::chrono::duration<double>(Clock::now() - failedAt).count());

    const auto requests = second->requests();  // POSTs and DELETEs
    const auto answers = second->answers();    // all but heartbeats answered 200
    if (shared) {
        EXPECT_EQ(short_, 0u) << "of " << samples << " looks, the cluster lacked a resource in so many";
        EXPECT_TRUE(requests.empty()) << "the cluster held everything: " << testing::PrintToString(requests);
        EXPECT_TRUE(answers.empty()) << testing::PrintToString(answers);
    } else {
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front(), std::string("HEARTBEAT ") + kNodeID + " 404");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), "POST " + kNodeKey + " node");
        EXPECT_EQ(requests.size(), model.expected().size()) << testing::PrintToString(requests);
    }

    // The node's changes go on to the registry it moved to.
    client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
    client.enqueue(model.remove("receiver", kR0));
    EXPECT_TRUE(test::eventually([&] { return second->resources() == model.expected(); }))
        << testing::PrintToString(second->answers());
    EXPECT_TRUE(second->saw("POST sender/" + kS1));
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, FailoverWithin,
                         testing::Values(Cluster{"ACluster", true}, Cluster{"SeparateRegistries", false}),
                         [](const testing::TestParamInfo<Cluster>& info) { return std::string(info.param.name); });

// Both registries take the node and then fail the first resource after it,
// for a while: each round in which both failed waits longer than the one
// before, though each took the node in between; once they answer, the
// node is registered whole. The trouble lasts so many rounds, not so many
// seconds: a loaded machine makes each round's requests slower, and fewer
// rounds would fit in a time.
TEST(RegistrationFailover, RoundsWaitLongerWhileEveryRegistryFailsAfterTakingTheNode)
{
    // Enough for the wait to double four times: at 0.1 s first, a wait
    // that did not grow would show by the last.
    constexpr std::size_t kRounds = 5;
    Registry first;
    Registry second;
    const std::string device = std::string("device/") + kDeviceID;
    for (Registry* registry : {&first, &second}) {
        registry->script("POST", device, 500, kRounds, "in trouble");
    }
    Model model;
    populate(model);
    RegistrationClient::Timing timing = troubleTiming(kBeat);
    timing.backoffFirst = 100ms;
    timing.backoffMax = 3000ms;
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    client.setRegistries({first.base(), second.base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] {
        return client.registered() && (first.resources() == model.expected() || second.resources() == model.expected());
    }));
    // One device POST at the first registry each round. With the shortest
    // wait each round, they would come about every 0.1 s; growing, at
    // about 0, 0.1, 0.3, 0.7 and 1.5 s in, or later.
    const auto rounds = first.arrivals("POST " + device + " 500");
    std::printf("rounds at the first registry in the trouble: %zu\n", rounds.size());
    ASSERT_GE(rounds.size(), 3u) << testing::PrintToString(first.answers());
    expectBackoff(rounds, timing.backoffFirst, timing.backoffMax);
    client.stop();
}

// After a failover the next registry refuses the node itself: the node is
// found by its own advert meanwhile and tries the registry after it, which
// takes it.
TEST(RegistrationFailover, ARegistryRefusingTheNodeIsLeftForTheNext)
{
    Registry first;
    Registry second;
    Registry third;
    second.script("POST", kNodeKey, 400, Registry::kAlways, "not this node");
    Tellings tellings;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    tellings.listen(client);
    client.setRegistries({first.base(), second.base(), third.base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first.resources() == model.expected(); }));
    for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
        first.script(method, "", 500, Registry::kAlways, "in trouble");
    }
    ASSERT_TRUE(test::eventually([&] { return client.registered() && third.resources() == model.expected(); }))
        << "second: " << testing::PrintToString(second.answers())
        << "\nthird: " << testing::PrintToString(third.answers());
    EXPECT_EQ(second.answered("POST", kNodeKey, 400), 1u) << testing::PrintToString(second.answers());
    // Held throughout: a listed registry that had not failed was there to
    // take the node at every step, so its advert never came back (IS-04:
    // not advertised "when a Registration API is present on the network").
    EXPECT_EQ(tellings(), std::vector<bool>{true});
    client.stop();
}

// The only registry forgets the node and then refuses it: no registry
// holds the node, so it says so (its owner advertises it), while it asks
// the registry again.
TEST(RegistrationReachability, TheOnlyRegistryRefusingTheNodeLeavesItUnheld)
{
    Registry registry;
    Tellings tellings;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    tellings.listen(client);
    ASSERT_TRUE(registerAll(client, registry, model));
    registry.script("POST", kNodeKey, 400, Registry::kAlways, "not this node");
    registry.forgetAll();
    EXPECT_TRUE(test::eventually([&] {
        const auto told = tellings();
        return told.size() >= 2 && told.front() && !told.back() &&
               std::adjacent_find(told.begin(), told.end()) == told.end();
    })) << testing::PrintToString(tellings());
    const std::size_t refusals = registry.answered("POST", kNodeKey, 400);
    EXPECT_TRUE(test::eventually([&] { return registry.answered("POST", kNodeKey, 400) > refusals; }))
        << "the node gave up its only registry";
    client.stop();
}

// A registry that holds the node from an earlier life answers its first
// POST with 200: the node deletes itself there, with the children it had
// then, and registers afresh: node, then every resource.
TEST(RegistrationStale, ANodeTheRegistryHeldIsDeletedAndRegisteredAfresh)
{
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    const std::string staleDevice = idOf(99);
    const std::string staleSender = idOf(98);
    {
        // The earlier life, gone without withdrawing anything.
        httplib::Client earlier("127.0.0.1", registry.port());
        for (const RegistryOp& op : {postOf("node", kNodeID, "earlier"), childOf("device", staleDevice, "old", kNodeID),
                                     childOf("sender", staleSender, "old", staleDevice)}) {
            const auto r = earlier.Post("/x-nmos/registration/v1.3/resource",
                                        json{{"type", op.type}, {"data", op.data}}.dump(), "application/json");
            ASSERT_TRUE(r && r->status == 201);
        }
    }
    registry.clearRequests();
    const std::size_t earlierAnswers = registry.answers().size();
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    ASSERT_TRUE(registerAll(client, registry, model)) << testing::PrintToString(registry.resources());
    const auto requests = registry.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "POST " + kNodeKey + " node");
    EXPECT_EQ(requests[1], "DELETE " + kNodeKey);
    EXPECT_EQ(requests[2], "POST " + kNodeKey + " node");
    const auto answers = registry.answers();
    ASSERT_GE(answers.size(), earlierAnswers + 3);
    EXPECT_EQ(std::vector<std::string>(answers.begin() + earlierAnswers, answers.begin() + earlierAnswers + 3),
              (std::vector<std::string>{"POST " + kNodeKey + " 200", "DELETE " + kNodeKey + " 204",
                                        "POST " + kNodeKey + " 201"}));
    EXPECT_EQ(requests.size(), 2 + model.expected().size()) << testing::PrintToString(requests);
    EXPECT_FALSE(registry.has("device/" + staleDevice));
    EXPECT_FALSE(registry.has("sender/" + staleSender));
    client.stop();
}

// The registry takes the node's own POST as it comes and answers only
// after the node stopped waiting: that late answer is the registry's, the
// node is not sent again while that POST is still open there, and nothing
// is deleted.
TEST(RegistrationStale, ALateAnswerToTheNodesOwnPostDeletesNothing)
{
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    const RegistrationClient::Timing timing = troubleTiming(kHeartbeat);
    registry.setAnswerDelay(timing.requestTimeout * 3, timing.requestTimeout * 3,
                            Registry::CarryOut::OnArrival);
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    client.setRegistry(registry.base());
    client.start();
    ASSERT_TRUE(test::eventually([&] { return registry.has(kNodeKey); }));
    registry.setAnswerDelay(0ms, 0ms);
    ASSERT_TRUE(test::eventually([&] { return client.registered() && registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    EXPECT_EQ(registry.answered("DELETE", kNodeKey, 204), 0u) << testing::PrintToString(registry.answers());
    // The late 201 is the registry's answer: the node is not sent again
    // while its first POST is still open there.
    EXPECT_EQ(registry.answered("POST", kNodeKey, 201), 1u) << testing::PrintToString(registry.answers());
    EXPECT_EQ(registry.answered("POST", kNodeKey, 200), 0u) << testing::PrintToString(registry.answers());
    client.stop();
}

// How the node comes to a registry that holds it from before.
struct Fresh {
    const char* name;
    enum Kind {
        Anew,       // one it meets anew, after running without one, answering the heartbeat 404
        Forgotten,  // its own, once it answered a heartbeat 404
        Cluster,    // one it meets anew, of its first one's cluster
    } kind;
};

void PrintTo(const Fresh& f, std::ostream* os)
{
    *os << f.name;
}

class FreshRegistration : public testing::TestWithParam<Fresh> {};

// Long after the node's start, a registry answers its POST of the node 200:
// the node deletes itself there (only the node: its children go with it)
// and registers afresh, the node answered 201, then every resource. A
// registry of the cluster that holds it answers its heartbeat 200 and gets
// nothing at all.
TEST_P(FreshRegistration, AnsweredTwoHundredDeletesTheNodeFirst)
{
    const Fresh::Kind kind = GetParam().kind;
    Registry first;
    const std::unique_ptr<Registry> second = kind == Fresh::Cluster ? first.sibling() : std::make_unique<Registry>();
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    ASSERT_TRUE(registerAll(client, first, model));
    Registry& registry = kind == Fresh::Forgotten ? first : *second;
    registry.clearRequests();
    const std::size_t earlierAnswers = registry.answers().size();
    if (kind != Fresh::Cluster) {
        registry.script("HEARTBEAT", kNodeID, 404, 1, "not here");
    }
    if (kind != Fresh::Forgotten) {
        client.setRegistries({});
        if (kind == Fresh::Anew) {
            second->preload(kNodeKey, json{{"id", kNodeID}, {"label", "earlier"}});
        }
        client.setRegistries({second->base()});
    }
    const std::size_t all = model.expected().size();
    if (kind == Fresh::Cluster) {
        ASSERT_TRUE(test::eventually([&] { return client.registered() && !second->heartbeats().empty(); }));
        EXPECT_TRUE(second->requests().empty()) << testing::PrintToString(second->requests());
        EXPECT_TRUE(second->answers().empty()) << testing::PrintToString(second->answers());
        EXPECT_EQ(second->resources(), model.expected());
        client.stop();
        return;
    }
    ASSERT_TRUE(test::eventually([&] {
        return client.registered() && registry.resources() == model.expected() && registry.requests().size() >= all;
    })) << testing::PrintToString(registry.answers());

    const auto requests = registry.requests();
    ASSERT_EQ(requests.size(), 2 + all) << testing::PrintToString(requests);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3),
              (std::vector<std::string>{"POST " + kNodeKey + " node", "DELETE " + kNodeKey, "POST " + kNodeKey + " node"}));
    std::vector<std::string> changes;
    const auto answers = registry.answers();
    for (std::size_t i = earlierAnswers; i < answers.size(); ++i) {
        if (answers[i].rfind("HEARTBEAT ", 0) != 0) {
            changes.push_back(answers[i]);
        }
    }
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 3),
              (std::vector<std::string>{"POST " + kNodeKey + " 200", "DELETE " + kNodeKey + " 204",
                                        "POST " + kNodeKey + " 201"}));
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, FreshRegistration,
                         testing::Values(Fresh{"AtARegistryMetAnew", Fresh::Anew},
                                         Fresh{"AfterAHeartbeat404", Fresh::Forgotten},
                                         Fresh{"InTheSameCluster", Fresh::Cluster}),
                         [](const testing::TestParamInfo<Fresh>& info) { return std::string(info.param.name); });

class RefusedHeartbeat : public testing::TestWithParam<int> {};

// The registry in use refuses the node's heartbeats (a 4xx other than 404:
// a bad request, no authorisation, a version conflict) while another is
// listed: asked again it would refuse again, so the node moves to the
// other at the first refusal.
TEST_P(RefusedHeartbeat, MovesTheNodeToTheNextRegistry)
{
    const int status = GetParam();
    Registry first;
    Registry second;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    client.setRegistries({first.base(), second.base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first.resources() == model.expected(); }));
    first.script("HEARTBEAT", kNodeID, status, Registry::kAlways, "not welcome");
    EXPECT_TRUE(test::eventually([&] {
        return client.registered() && second.resources() == model.expected() && !second.heartbeats().empty();
    })) << "refusals at the first: " << first.answered("HEARTBEAT", kNodeID, status);
    EXPECT_EQ(first.answered("HEARTBEAT", kNodeID, status), 1u);
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, RefusedHeartbeat, testing::Values(400, 401, 403, 409),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// How late the registries answer every request, in fifths of the heartbeat
// interval (the usual 5 s heartbeat: in seconds), drawn evenly from
// [least, most]; `firstFails`: the better one answers 500 at once instead.
struct Lateness {
    const char* name;
    int least;
    int most;
    bool firstFails = false;
};

void PrintTo(const Lateness& l, std::ostream* os)
{
    *os << l.name;
}

class SlowCluster : public testing::TestWithParam<Lateness> {};

// Two registries of one cluster, dropping a node not heard from for 2.4
// intervals, both answer every request late (having carried it out), or
// the better fails while the other is late, for a minute's worth of
// intervals, at the usual proportions of the node's time-outs and back-offs
// to its heartbeat: whatever the answers, the node sends the cluster a
// heartbeat it takes within every garbage-collection interval, so that the
// cluster never drops the node for want of one, and sends nothing to delete
// or register again. Judged on when the node sent each request: on a
// loaded machine one may come to the cluster late (past the collection's
// interval), or one sent before the trouble come within it.
TEST_P(SlowCluster, HearsTheNodeWithinEveryGarbageCollectionInterval)
{
    const Lateness& lateness = GetParam();
    constexpr std::chrono::milliseconds kBeatHere{1000};
    const auto fifths = [&](int n) { return kBeatHere * n / 5; };
    RegistrationClient::Timing timing;
    timing.heartbeat = kBeatHere;
    timing.backoffFirst = fifths(1);
    timing.backoffMax = fifths(30);
    timing.refusalBackoffMax = fifths(60);
    timing.requestTimeout = fifths(3);
    const auto garbageCollection = fifths(12);
    Registry first;
    const auto second = first.sibling();
    first.setGarbageCollection(garbageCollection);
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    SentRequests sent;
    sent.listen(client);
    client.setRegistries({first.base(), second->base()});
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && first.resources() == model.expected(); }));

    const auto from = Clock::now();
    if (lateness.firstFails) {
        for (const char* method : {"POST", "HEARTBEAT", "DELETE"}) {
            first.script(method, "", 500, Registry::kAlways, "in trouble");
        }
    }
    for (Registry* registry : {&first, second.get()}) {
        if (!(lateness.firstFails && registry == &first)) {
            registry->setAnswerDelay(fifths(lateness.least), fifths(lateness.most),
                                     Registry::CarryOut::OnArrival);
        }
    }
    const auto until = from + kBeatHere * 12;
    std::vector<std::pair<Clock::time_point, bool>> looks;  // when, and whether the cluster held it all
    test::eventually(
        [&] {
            looks.emplace_back(Clock::now(), first.resources() == model.expected());
            return Clock::now() >= until;
        },
        kBeatHere * 12 + test::kDefaultDeadline, 50ms);
    const auto to = Clock::now();
    for (Registry* registry : {&first, second.get()}) {
        registry->setAnswerDelay(0ms, 0ms);
    }
    // The heartbeats the cluster takes: those to a registry that carries
    // them out (the failing one answers 500 and does not), and from before
    // the trouble any.
    std::vector<Clock::time_point> beats;
    for (const auto& beat : sent.of("", SentRequests::Kind::Heartbeat)) {
        if (beat.at < from || !(lateness.firstFails && beat.registry == first.base())) {
            beats.push_back(beat.at);
        }
    }
    // Judged as the garbage collection judges it, less what the process
    // stood still, but on the node's own pace.
    const auto gap = Registry::longestGap(beats, from, to, &first.stalls());
    // A drop is the node's when it had sent none of those within the
    // collection's interval before it; one while a heartbeat sent in time
    // was still on its way is the loaded machine's, and what the cluster
    // lacked after it, and what the node sent to register again, are that
    // drop's.
    std::size_t dropsOfItsOwn = 0;
    auto judgedTo = to;
    for (const auto drop : first.nodeDropTimes()) {
        const auto by = std::upper_bound(beats.begin(), beats.end(), drop);
        const auto silence = by == beats.begin() ? Clock::duration::max()
                                                 : drop - *std::prev(by) - first.stalls().lostWithin(*std::prev(by), drop);
        if (silence > garbageCollection) {
            ++dropsOfItsOwn;
        }
        judgedTo = std::min(judgedTo, drop);
    }
    const auto lacking = static_cast<std::size_t>(std::count_if(looks.begin(), looks.end(), [&](const auto& look) {
        return look.first <= judgedTo && !look.second;
    }));
    std::vector<std::string> changes;
    for (const auto kind : {SentRequests::Kind::Post, SentRequests::Kind::Delete}) {
        for (const auto& request : sent.of("", kind, "", from, judgedTo)) {
            changes.push_back(std::string(kind == SentRequests::Kind::Post ? "POST " : "DELETE ") + request.resource);
        }
    }
    std::printf("%s: %zu heartbeats sent in %lld ms, longest gap %lld ms (at the cluster %lld ms; garbage collection "
                "%lld ms; %lld ms stood still in all), %zu node drops (%zu the node's), %zu POSTs and DELETEs sent\n",
                lateness.name, beatsAfter(beats, from),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()),
                static_cast<long long>(gap.count()),
                static_cast<long long>(first.longestStoreHeartbeatSilence(from, to).count()),
                static_cast<long long>(garbageCollection.count()),
                static_cast<long long>(first.stalledWithin(from, to).count()), first.nodeDrops(), dropsOfItsOwn,
                changes.size());
    EXPECT_LE(gap, garbageCollection) << "the longest time the node sent the cluster no heartbeat it takes";
    EXPECT_EQ(dropsOfItsOwn, 0u);
    EXPECT_EQ(lacking, 0u) << "of " << looks.size() << " looks, the cluster lacked a resource in so many";
    EXPECT_TRUE(changes.empty()) << testing::PrintToString(changes);
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, SlowCluster,
                         testing::Values(Lateness{"TwoSeconds", 2, 2}, Lateness{"FourSeconds", 4, 4},
                                         Lateness{"SixSeconds", 6, 6}, Lateness{"ThreeToEightSeconds", 3, 8},
                                         Lateness{"FirstFailingSecondThreeToEightSeconds", 3, 8, true}),
                         [](const testing::TestParamInfo<Lateness>& info) { return std::string(info.param.name); });

// The registered node changes: the registry answers its POST 200, as an
// update, and nothing is deleted.
TEST(RegistrationStale, AnUpdateOfTheRegisteredNodeDeletesNothing)
{
    Registry registry;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    ASSERT_TRUE(registerAll(client, registry, model));
    client.enqueue(model.put(postOf("node", kNodeID, "node renamed")));
    EXPECT_TRUE(test::eventually([&] { return registry.labelOf(kNodeKey) == "node renamed"; }));
    EXPECT_EQ(registry.answered("POST", kNodeKey, 200), 1u) << testing::PrintToString(registry.answers());
    EXPECT_EQ(registry.answered("DELETE", kNodeKey, 204), 0u) << testing::PrintToString(registry.answers());
    EXPECT_EQ(registry.resources(), model.expected());
    client.stop();
}

// What the client tells of the registries: held once one took the node;
// not held when none is listed, or when the only one fails to answer; held
// again once it answers.
TEST(RegistrationReachability, IsToldOnEachChangeInOrder)
{
    Registry registry;
    Tellings tellings;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    tellings.listen(client);
    ASSERT_TRUE(registerAll(client, registry, model));
    ASSERT_TRUE(test::eventually([&] { return tellings() == std::vector<bool>{true}; }))
        << testing::PrintToString(tellings());

    registry.script("HEARTBEAT", kNodeID, 503, 2, "busy");
    ASSERT_TRUE(test::eventually([&] {
        const auto t = tellings();
        return t.size() >= 3 && t.back();
    })) << testing::PrintToString(tellings());
    EXPECT_EQ(nodeRegistrations(registry), 1u) << "with one registry the node stays";

    client.setRegistries({});
    ASSERT_TRUE(test::eventually([&] { return !tellings().back(); }));
    // Each change is told once: no telling repeats the one before.
    const auto t = tellings();
    EXPECT_TRUE(t.front());
    EXPECT_EQ(std::adjacent_find(t.begin(), t.end()), t.end()) << testing::PrintToString(t);
    client.stop();
}

// A node running peer to peer meets a registry that answers its heartbeat
// 404: that registry is present on the network, and the node is told held
// (and so withdraws its own advert) before its POST goes there, so that a
// controller learning of the node from the registry never finds it peer to
// peer as well. A POST the registry leaves unanswered must not keep the
// node neither advertised nor held for the whole of its transfer (seconds
// past its wait): past the wait it is told not held again, and the late
// 201 tells it held once more.
struct PostFate {
    const char* name;
    bool answered; // at once; else held unanswered past the POST's wait
};

void PrintTo(const PostFate& f, std::ostream* os)
{
    *os << f.name;
}

class RegistrationReachabilityAsThePostGoes : public testing::TestWithParam<PostFate> {};

TEST_P(RegistrationReachabilityAsThePostGoes, IsToldHeldBeforeThePostGoesAndNotHeldPastItsWait)
{
    constexpr std::chrono::milliseconds kBeatHere{2000};
    const RegistrationClient::Timing timing = troubleTiming(kBeatHere);
    Registry first;
    Registry second;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, timing);
    std::mutex mutex;
    // Each telling, with how many POSTs of the node the second registry had
    // then.
    struct Telling {
        bool held;
        long posts;
    };
    std::vector<Telling> told;
    client.setReachabilityListener([&](bool reachable) {
        const auto requests = second.requests();
        const long posts = std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
            return r.rfind("POST " + kNodeKey + " ", 0) == 0;
        });
        std::lock_guard lock(mutex);
        told.push_back({reachable, posts});
    });
    const auto tellings = [&] {
        std::lock_guard lock(mutex);
        return told;
    };
    const auto said = [&] {
        std::string out;
        for (const Telling& t : tellings()) {
            out += std::string(t.held ? " held" : " not held") + " (" + std::to_string(t.posts) + " POSTs)";
        }
        return out;
    };
    ASSERT_TRUE(registerAll(client, first, model));
    client.setRegistries({});
    ASSERT_TRUE(test::eventually([&] { return tellings().size() == 2; })) << said();

    second.script("HEARTBEAT", kNodeID, 404, 1, "not here");
    if (!GetParam().answered) {
        second.hold(kNodeKey);
    }
    client.setRegistries({second.base()});
    ASSERT_TRUE(test::eventually([&] { return tellings().size() >= 3; })) << said();
    EXPECT_TRUE(tellings()[2].held) << said();
    EXPECT_EQ(tellings()[2].posts, 0) << "told held only once the node's POST had gone:" << said();
    if (!GetParam().answered) {
        ASSERT_TRUE(test::eventually([&] { return tellings().size() >= 4; })) << said();
        EXPECT_FALSE(tellings()[3].held) << said();
        EXPECT_TRUE(second.holding()) << "the node's POST was not held";
        second.release();
    }
    ASSERT_TRUE(test::eventually([&] { return client.registered() && second.resources() == model.expected(); }))
        << testing::PrintToString(second.answers());
    // Back up while that POST's transfer was still open (it ends two
    // intervals past its wait): its late 201 registered the node, no POST
    // after it.
    const auto requests = second.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.rfind("POST " + kNodeKey + " ", 0) == 0; }),
              1)
        << testing::PrintToString(requests);
    const auto t = tellings();
    ASSERT_EQ(t.size(), GetParam().answered ? 3u : 5u) << said();
    EXPECT_TRUE(t.back().held) << said();
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(Fates, RegistrationReachabilityAsThePostGoes,
                         testing::Values(PostFate{"TakenAtOnce", true}, PostFate{"LeftUnansweredPastItsWait", false}),
                         [](const testing::TestParamInfo<PostFate>& info) { return info.param.name; });

// ------------------------------------------------------------------ a registry listed again

using nmos::detail::RegistrationMachine;
using MachineMs = RegistrationMachine::Ms;

// One registry in virtual time: a store that answers as registries do.
struct VirtualRegistry {
    std::set<std::string> held; // "type/id"

    long answer(const RegistrationMachine::Request& r)
    {
        using Kind = RegistrationMachine::Request::Kind;
        const std::string key = r.op.type + "/" + r.op.id;
        switch (r.kind) {
        case Kind::Heartbeat:
            return held.count(std::string("node/") + kNodeID) > 0 ? 200 : 404;
        case Kind::Post:
            return held.insert(key).second ? 201 : 200;
        case Kind::Delete:
            return held.erase(key) > 0 ? 204 : 404;
        }
        return 500;
    }
};

// The machine driven in virtual time: what it sends stays open until
// answered; what happened is kept in order, as "send heartbeat",
// "send POST node/<id>", "answer <status>", "tell held" / "tell not held".
class MachineDriver {
public:
    explicit MachineDriver(std::vector<RegistryOp> ops,
                           nmos::detail::RegistrationTiming timing = nmos::detail::RegistrationTiming{})
        : ops_(std::move(ops)), machine_(kNodeID, timing)
    {
    }
    RegistrationMachine& machine() { return machine_; }
    MachineMs now() const { return now_; }
    const std::vector<std::string>& events() const { return events_; }
    const std::vector<RegistrationMachine::Request>& open() const { return open_; }

    // Moves the clock on and lets the machine act, answering nothing.
    void at(MachineMs t)
    {
        now_ = t;
        machine_.advance(now_);
        collect();
    }
    void collect()
    {
        for (auto actions = machine_.take(); !actions.empty(); actions = machine_.take()) {
            for (auto& a : actions) {
                using Kind = RegistrationMachine::Action::Kind;
                if (a.kind == Kind::Snapshot) {
                    machine_.snapshot(ops_, a.stamp, now_);
                } else if (a.kind == Kind::Tell) {
                    events_.push_back(a.held ? "tell held" : "tell not held");
                } else if (a.kind == Kind::Send) {
                    events_.push_back("send " + describe(a.request));
                    open_.push_back(a.request);
                }
            }
        }
    }
    // Answers one open request (taken out of the open ones).
    void answer(std::uint64_t id, long status)
    {
        const auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& r) { return r.id == id; });
        ASSERT_NE(it, open_.end());
        open_.erase(it);
        RegistrationMachine::Answer a;
        a.status = status;
        a.reached = true;
        events_.push_back("answer " + std::to_string(status));
        machine_.answered(id, a, now_);
        collect();
    }
    // Runs to `until`, `registry` answering everything at once.
    void runTo(MachineMs until, VirtualRegistry& registry)
    {
        answerAll(registry);
        for (int turns = 0; turns < 100000; ++turns) {
            const auto wake = machine_.wakeAt();
            if (!wake || *wake > until) {
                break;
            }
            at(std::max(now_, *wake));
            answerAll(registry);
        }
        at(until);
        answerAll(registry);
    }

private:
    static std::string describe(const RegistrationMachine::Request& r)
    {
        using Kind = RegistrationMachine::Request::Kind;
        return r.kind == Kind::Heartbeat ? "heartbeat"
                                         : (r.kind == Kind::Post ? "POST " : "DELETE ") + r.op.type + "/" + r.op.id;
    }
    void answerAll(VirtualRegistry& registry)
    {
        collect();
        while (!open_.empty()) {
            answer(open_.front().id, registry.answer(open_.front()));
        }
    }

    std::vector<RegistryOp> ops_;
    RegistrationMachine machine_;
    MachineMs now_{0};
    std::vector<RegistrationMachine::Request> open_;
    std::vector<std::string> events_;
};

struct Relisting {
    const char* name;
    bool keepsStore;   // listed again holding what it held (a flap of its advert), or restarted empty
    bool beatOnItsWay; // a heartbeat of before it left answered 200 after it is back
};

void PrintTo(const Relisting& r, std::ostream* os)
{
    *os << r.name;
}

class RegistryListedAgain : public testing::TestWithParam<Relisting> {};

// The registry that holds the node leaves the DNS-SD list (its process
// killed) and is listed again at the same address. It is not trusted
// before it answers: the node's advert stays, registered() is false and
// the first request there is a heartbeat asking whether it holds the node.
// Once it answers, everything under the node is sent there again (what it
// confirmed before it left may be gone) and only then is the node
// registered.
TEST_P(RegistryListedAgain, IsProbedBeforeItIsTrusted)
{
    const Relisting& c = GetParam();
    const std::string registry = "http://192.0.2.7:8010/x-nmos/registration/v1.3";
    std::vector<RegistryOp> ops{postOf("node", kNodeID, "node"), childOf("device", kDeviceID, "device", kNodeID)};
    for (int i = 0; i < 3; ++i) {
        ops.push_back(childOf("sender", senderID(i), "sender", kDeviceID));
    }
    VirtualRegistry store;
    MachineDriver run(ops);
    RegistrationMachine& m = run.machine();
    m.start(MachineMs{0});
    m.setRegistries({registry}, MachineMs{0});
    run.runTo(MachineMs{7000}, store);
    ASSERT_TRUE(m.registered()) << testing::PrintToString(run.events());
    ASSERT_EQ(store.held.size(), ops.size());

    std::optional<std::uint64_t> beatOfBefore;
    if (c.beatOnItsWay) {
        run.at(MachineMs{10000});
        ASSERT_EQ(run.open().size(), 1u) << testing::PrintToString(run.events());
        ASSERT_EQ(run.open().front().kind, RegistrationMachine::Request::Kind::Heartbeat);
        beatOfBefore = run.open().front().id;
    }
    const MachineMs left = run.now() + MachineMs{100};
    run.at(left);
    m.setRegistries({}, left);
    run.collect();
    ASSERT_FALSE(m.registered());
    ASSERT_EQ(run.events().back(), "tell not held") << "without a registry the node advertises itself";
    if (!c.keepsStore) {
        store.held.clear();
    }

    // Listed again well within an interval of its last 200.
    run.at(left + MachineMs{300});
    const std::size_t back = run.events().size();
    m.setRegistries({registry}, run.now());
    run.collect();
    if (beatOfBefore) {
        run.at(run.now() + MachineMs{50});
        run.answer(*beatOfBefore, 200);
    }
    const std::vector<std::string> beforeAnswer(run.events().begin() + static_cast<std::ptrdiff_t>(back),
                                                run.events().end());
    EXPECT_FALSE(m.registered()) << testing::PrintToString(beforeAnswer);
    EXPECT_EQ(std::count(beforeAnswer.begin(), beforeAnswer.end(), "tell held"), 0)
        << "the advert went before the registry answered: " << testing::PrintToString(beforeAnswer);
    const auto firstSend = std::find_if(beforeAnswer.begin(), beforeAnswer.end(),
                                        [](const std::string& e) { return e.rfind("send ", 0) == 0; });
    ASSERT_NE(firstSend, beforeAnswer.end()) << "nothing asked of the registry listed again";
    EXPECT_EQ(*firstSend, "send heartbeat") << testing::PrintToString(beforeAnswer);

    run.runTo(run.now() + MachineMs{6000}, store);
    EXPECT_TRUE(m.registered()) << testing::PrintToString(run.events());
    EXPECT_EQ(store.held.size(), ops.size());
    const std::vector<std::string> after(run.events().begin() + static_cast<std::ptrdiff_t>(back), run.events().end());
    // Told held only after an answer of the registry listed again (the
    // answer of before it left is no such answer).
    const auto isAnswer = [](const std::string& e) { return e.rfind("answer ", 0) == 0; };
    auto firstAnswer = std::find_if(after.begin(), after.end(), isAnswer);
    if (beatOfBefore && firstAnswer != after.end()) {
        firstAnswer = std::find_if(firstAnswer + 1, after.end(), isAnswer);
    }
    const auto heldAt = std::find(after.begin(), after.end(), "tell held");
    ASSERT_NE(heldAt, after.end()) << testing::PrintToString(after);
    EXPECT_LT(firstAnswer, heldAt) << testing::PrintToString(after);
    // Everything goes again, the node's own state too: where the registry
    // kept its store, its 200 to the heartbeat says it holds the node, not
    // at which state, and the POST is an update; nothing is deleted.
    for (const RegistryOp& op : ops) {
        const bool sent = std::find(after.begin(), after.end(), "send POST " + op.type + "/" + op.id) != after.end();
        EXPECT_TRUE(sent) << op.type << ": " << testing::PrintToString(after);
    }
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& e) { return e.rfind("send DELETE", 0) == 0; }),
              0)
        << testing::PrintToString(after);
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistryListedAgain,
                         testing::Values(Relisting{"RestartedEmpty", false, false},
                                         Relisting{"KeepingItsStore", true, false},
                                         Relisting{"RestartedEmptyWithAHeartbeatOfBeforeAnsweredLate", false, true}),
                         [](const testing::TestParamInfo<Relisting>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ registered, and only then

// How the node's own POST fails.
struct NodesPost {
    const char* name;
    int status;
    // At the first registration; after the registry forgot the node; after
    // a heartbeat's 404 said so while the registry still holds the node
    // (its later heartbeats are answered 200).
    enum When { First, Forgotten, DisownedOnce } when;
};

void PrintTo(const NodesPost& p, std::ostream* os)
{
    *os << p.name;
}

class NodesPostFailing : public testing::TestWithParam<NodesPost> {};

// A registry that fails or refuses the node's own POST holds nothing of
// it, whatever else was sent: the node is not registered.
TEST_P(NodesPostFailing, LeavesTheNodeUnregistered)
{
    const NodesPost& post = GetParam();
    Registry registry;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    if (post.when != NodesPost::First) {
        ASSERT_TRUE(registerAll(client, registry, model));
        registry.script("POST", kNodeKey, post.status, Registry::kAlways, "not now");
        if (post.when == NodesPost::Forgotten) {
            registry.forgetAll();
        } else {
            registry.script("HEARTBEAT", kNodeID, 404, 1, "not here");
        }
    } else {
        registry.script("POST", kNodeKey, post.status, Registry::kAlways, "not now");
        client.setRegistry(registry.base());
        client.start();
    }
    // Asked again: the client took the first answer in; and where the
    // registry answers heartbeats, asked again after one of them too.
    ASSERT_TRUE(test::eventually([&] {
        const auto posts = registry.arrivals("POST " + kNodeKey + " " + std::to_string(post.status));
        if (posts.size() < 2) {
            return false;
        }
        if (post.when != NodesPost::DisownedOnce) {
            return true;
        }
        const auto beats = registry.heartbeats();
        return std::any_of(beats.begin(), beats.end(),
                           [&](auto beat) { return beat > posts.front() && beat < posts.back(); });
    })) << testing::PrintToString(registry.answers());
    EXPECT_FALSE(client.registered()) << testing::PrintToString(registry.answers());
    client.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Registration, NodesPostFailing,
    testing::Values(NodesPost{"ServerError", 500, NodesPost::First}, NodesPost{"Refused", 400, NodesPost::First},
                    NodesPost{"ServerErrorAfterTheRegistryForgotTheNode", 500, NodesPost::Forgotten},
                    NodesPost{"ServerErrorAfterAHeartbeatsNotFound", 500, NodesPost::DisownedOnce}),
    [](const testing::TestParamInfo<NodesPost>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the owner's faults

// Which of the owner's callbacks throws, once.
struct Fault {
    const char* name;
    enum Where { Listener, Snapshot } where;
    bool standard;       // a std::exception, or anything else
    const char* logged;  // what the log then says
};

void PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.name;
}

class OwnersFault : public testing::TestWithParam<Fault> {};

// A reachability listener or a snapshot that throws is logged and the
// registration goes on: every resource is registered, the stop deletes
// them and returns.
TEST_P(OwnersFault, IsLoggedAndTheRegistrationGoesOn)
{
    const Fault& fault = GetParam();
    platform::log::Capture log;
    Registry registry;
    Model model;
    populate(model);
    std::atomic<bool> thrown{false};
    const auto throwOnce = [&] {
        if (thrown.exchange(true)) {
            return;
        }
        if (fault.standard) {
            throw std::runtime_error("the owner's fault");
        }
        throw 7;
    };
    RegistrationClient client(
        kNodeID,
        [&] {
            if (fault.where == Fault::Snapshot) {
                throwOnce();
            }
            return model.snapshot();
        },
        troubleTiming(kHeartbeat));
    client.setReachabilityListener([&](bool) {
        if (fault.where == Fault::Listener) {
            throwOnce();
        }
    });
    ASSERT_TRUE(registerAll(client, registry, model)) << testing::PrintToString(registry.answers());
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(log.contains(fault.logged)) << fault.logged;
    client.stop();
    EXPECT_TRUE(registry.resources().empty()) << testing::PrintToString(registry.answers());
}

INSTANTIATE_TEST_SUITE_P(
    Registration, OwnersFault,
    testing::Values(Fault{"ListenerThrows", Fault::Listener, true, "listener failed: the owner's fault"},
                    Fault{"ListenerThrowsAnythingElse", Fault::Listener, false, "listener failed"},
                    Fault{"SnapshotThrows", Fault::Snapshot, true, "snapshot failed: the owner's fault"}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ stop

// A stop deletes resource by resource for its budget at most, then the
// node alone, which takes everything under it along ("Where a DELETE is
// issued against a parent resource, all child resources MUST be removed
// from the registry immediately", IS-04): against a registry that answers
// each DELETE 2.5 s late, twelve resources one at a time would take 30 s.
// The stop returns within the budget, a request's time-out and a little
// more (the node's owner rebuilds it inline), and the registry holds
// nothing of the node.
// A change's POST on its way when the stop comes, left unanswered (a
// registry that hangs): the stop waits for it until its budget, not until
// the POST's own time-out, and then sends the node's DELETE alone, waiting
// for it its own (shorter) time: the whole stop ends within the budget
// and two of those, as a process stopped by a service manager must.
TEST(RegistrationStop, ARequestOnItsWayHoldsTheNodesDeleteNoLongerThanTheBudget)
{
    nmos::detail::RegistrationTiming timing;
    timing.stopBudget = 1000ms;
    timing.stopRequestTimeout = 750ms;
    ASSERT_GT(timing.requestTimeout, timing.stopBudget) << "the POST's own time-out is to end after the budget";
    const std::string registry = "http://192.0.2.7:8010/x-nmos/registration/v1.3";
    std::vector<RegistryOp> ops{postOf("node", kNodeID, "node"), childOf("device", kDeviceID, "device", kNodeID),
                                childOf("sender", senderID(0), "sender", kDeviceID)};
    VirtualRegistry store;
    MachineDriver run(ops, timing);
    RegistrationMachine& m = run.machine();
    m.start(MachineMs{0});
    m.setRegistries({registry}, MachineMs{0});
    run.runTo(MachineMs{2000}, store);
    ASSERT_TRUE(m.registered()) << testing::PrintToString(run.events());

    m.change(childOf("sender", senderID(0), "relabelled", kDeviceID), run.now());
    run.collect();
    ASSERT_EQ(run.open().size(), 1u) << testing::PrintToString(run.events());
    const std::size_t before = run.events().size();
    const MachineMs stopAt = run.now();
    m.stop(stopAt);
    run.collect();
    run.at(stopAt + timing.stopBudget - 1ms);
    EXPECT_EQ(run.events().size(), before) << "sent while the POST on its way was within the budget: "
                                           << testing::PrintToString(run.events());
    run.at(stopAt + timing.stopBudget);
    ASSERT_EQ(run.events().size(), before + 1) << testing::PrintToString(run.events());
    EXPECT_EQ(run.events().back(), std::string("send DELETE node/") + kNodeID);
    EXPECT_EQ(run.open().back().timeout, timing.stopRequestTimeout);
    EXPECT_FALSE(m.finished());
    // Unanswered too: the stop is over at its time-out.
    run.at(stopAt + timing.stopBudget + timing.stopRequestTimeout);
    EXPECT_TRUE(m.finished()) << testing::PrintToString(run.events());
}

TEST(RegistrationStop, IsBoundedHoweverLateTheRegistryAnswers)
{
    constexpr auto kLate = 2500ms;
    Registry registry;
    const RegistrationClient::Timing timing = shortTiming();
    ASSERT_GT(timing.requestTimeout, kLate) << "each DELETE is to be answered in time";
    std::vector<RegistryOp> ops{postOf("node", kNodeID, "node"), childOf("device", kDeviceID, "device", kNodeID)};
    for (int i = 0; i < 10; ++i) {
        ops.push_back(childOf("sender", senderID(i), "sender", kDeviceID));
    }
    RegistrationClient client(kNodeID, [&] { return ops; }, timing);
    client.setRegistry(registry.base());
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered() && registry.resources().size() == ops.size(); }))
        << testing::PrintToString(registry.answers());

    registry.delay("DELETE", "", kLate, Registry::kAlways);
    const auto from = Clock::now();
    client.stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    EXPECT_LT(took, 12s) << "stop took " << took.count() << " ms";
    // Carried out as it came, answered late: at most one delay after the
    // stop gave up on it.
    ASSERT_TRUE(test::eventually([&] { return registry.saw("DELETE " + kNodeKey); }, kLate * 4))
        << testing::PrintToString(registry.requests());
    EXPECT_TRUE(test::eventually([&] { return registry.resources().empty(); }))
        << testing::PrintToString(registry.resources());
}

// ------------------------------------------------------------------ the log

// A system log that takes its time holds up no caller of the client: the
// node calls it under its own lock, which its Node API waits for. (The
// registration's own lines wait for the log; nothing else does.)
TEST(RegistrationLog, AStuckLogHoldsUpNoCaller)
{
    // Stuck from the registration's first line until freed.
    test::StuckLog stuckLog([](const std::string& message) { return message.rfind("NMOSNode: ", 0) == 0; });
    Registry registry;
    Model model;
    populate(model);
    RegistrationClient client(kNodeID, [&] { return model.snapshot(); }, troubleTiming(kHeartbeat));
    client.setRegistry(registry.base());
    client.start();
    const bool logStuck = test::eventually([&] { return stuckLog.stuck(); });

    std::atomic<bool> answered{false};
    std::thread caller([&] {
        client.registered();
        client.pendingCount();
        client.enqueue(model.put(childOf("sender", kS1, "s1", kDeviceID)));
        answered = true;
    });
    const bool prompt = test::eventually([&] { return answered.load(); }, 5s);
    stuckLog.free();
    caller.join();
    ASSERT_TRUE(logStuck) << "the registration logged nothing";
    EXPECT_TRUE(prompt) << "a caller waited for the log";
    EXPECT_TRUE(test::eventually([&] { return client.registered() && registry.resources() == model.expected(); }))
        << testing::PrintToString(registry.answers());
    client.stop();
}

// ------------------------------------------------------------------ the bound of an answer's body

struct Framing {
    const char* name;
    enum Kind { Length, Chunked, Close } kind;
    std::size_t bytes;  // of the body the server sends (or would)
};

void PrintTo(const Framing& f, std::ostream* os)
{
    *os << f.name;
}

char patternAt(std::size_t i)
{
    return static_cast<char>('a' + i % 26);
}

// A server on loopback that answers one request 200 with a body of
// `framing.bytes` framed as asked, and counts what it got out before the
// client went.
class BodyServer {
public:
    explicit BodyServer(const Framing& framing)
    {
        listener_ = platform::base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, framing] { serve(framing); });
    }
    BodyServer(const BodyServer&) = delete;
    BodyServer& operator=(const BodyServer&) = delete;
    ~BodyServer()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int port() const { return port_; }
    // Body bytes handed to the connection, once the server is done.
    std::size_t sent()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return sent_;
    }

private:
    bool write(int fd, const std::string& bytes)
    {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(const Framing& framing)
    {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) {
            return;
        }
        const platform::base::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            return;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        head += framing.kind == Framing::Length    ? "Content-Length: " + std::to_string(framing.bytes) + "\r\n"
                : framing.kind == Framing::Chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                                   : std::string("Connection: close\r\n");
        if (!write(peer.get(), head + "\r\n")) {
            return;
        }
        constexpr std::size_t kPiece = 64 * 1024;
        while (sent_ < framing.bytes) {
            std::string piece;
            const std::size_t n = std::min(kPiece, framing.bytes - sent_);
            for (std::size_t i = 0; i < n; ++i) {
                piece += patternAt(sent_ + i);
            }
            if (framing.kind == Framing::Chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                piece = size + piece + "\r\n";
            }
            if (!write(peer.get(), piece)) {
                return;  // the client went
            }
            sent_ += n;
        }
        if (framing.kind == Framing::Chunked) {
            write(peer.get(), "0\r\n\r\n");
        }
    }

    platform::base::UniqueFd listener_;
    int port_ = -1;
    std::size_t sent_ = 0;
    std::thread thread_;
};

class AnswerBody : public testing::TestWithParam<Framing> {};

// However the answer frames its body, the client reads it up to the bound
// and no further: past the bound it keeps exactly the bound's worth (the
// first bytes, holding no more memory than that) and ends the transfer,
// long before the time-out, with the answer's status; a body of exactly the
// bound is read whole.
TEST_P(AnswerBody, IsReadUpToItsBoundWhateverItsFraming)
{
    const Framing& framing = GetParam();
    BodyServer server(framing);
    ASSERT_GT(server.port(), 0);
    const auto r = nmos::detail::httpRequest("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                                             std::chrono::milliseconds(60000));
    const std::size_t sent = server.sent();
    std::printf("%s: %zu of %zu body bytes out before the client went, %zu kept (capacity %zu)\n", framing.name,
                sent, framing.bytes, r.body.size(), r.body.capacity());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    const bool beyond = framing.bytes > nmos::detail::kMaxAnswerBody;
    EXPECT_EQ(r.cut, beyond);
    ASSERT_EQ(r.body.size(), nmos::detail::kMaxAnswerBody);
    EXPECT_LE(r.body.capacity(), nmos::detail::kMaxAnswerBody);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < r.body.size(); ++i) {
        wrong += r.body[i] != patternAt(i);
    }
    EXPECT_EQ(wrong, 0u) << "bytes that are not the body's first";
    if (beyond) {
        // What the socket buffers hold besides, not the whole body.
        EXPECT_LT(sent, framing.bytes) << "the client read the body to its end";
    }
}

constexpr std::size_t kBeyond = 32u << 20;

INSTANTIATE_TEST_SUITE_P(
    Registration, AnswerBody,
    testing::Values(Framing{"Chunked", Framing::Chunked, kBeyond}, Framing{"EndedByClose", Framing::Close, kBeyond},
                    Framing{"OfAGivenLength", Framing::Length, kBeyond},
                    Framing{"ChunkedOfExactlyTheBound", Framing::Chunked, nmos::detail::kMaxAnswerBody},
                    Framing{"EndedByCloseAtExactlyTheBound", Framing::Close, nmos::detail::kMaxAnswerBody}),
    [](const testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

// An unanswered request tells whether it went out (the peer may have
// carried it out) or not (the connection was refused): only the first can
// account for a registry's 200 to a later POST.
TEST(RegistrationRequest, AnUnansweredOneTellsWhetherItWentOut)
{
    for (const bool listening : {false, true}) {
        test::UnansweringListener peer("127.0.0.1", 0);
        ASSERT_TRUE(peer.bound()) << peer.error();
        if (listening) {
            ASSERT_TRUE(peer.start(test::UnansweringListener::Mode::Hold)) << peer.error();
        }
        const auto r = nmos::detail::httpRequest("POST", "http://127.0.0.1:" + std::to_string(peer.port()) + "/",
                                                 "{}", std::chrono::milliseconds(300));
        EXPECT_FALSE(r.ok) << "listening " << listening;
        EXPECT_EQ(r.reached, listening) << r.error;
    }
}

// ------------------------------------------------------------------ the registry stand-in

// A request of the test's own to a stand-in, on a thread of its own, its
// client waiting `patience` for the answer.
class Asking {
public:
    Asking(int port, const std::string& method, const std::string& path, const std::string& body,
           std::chrono::milliseconds patience)
        : thread_([=, this] {
              httplib::Client client("127.0.0.1", port);
              client.set_read_timeout(patience.count() / 1000, patience.count() % 1000 * 1000);
              const auto r = method == "DELETE" ? client.Delete(path.c_str())
                                                : client.Post(path.c_str(), body, "application/json");
              std::lock_guard lock(mutex_);
              status_ = r ? r->status : -1;
              answeredAt_ = Clock::now();
          })
    {
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    ~Asking() { wait(); }

    // Waits for the answer: its status (-1: the client gave up) and when it
    // came.
    std::pair<int, Clock::time_point> answer()
    {
        wait();
        std::lock_guard lock(mutex_);
        return {status_, answeredAt_};
    }

private:
    void wait()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::mutex mutex_;
    int status_ = 0;
    Clock::time_point answeredAt_;
    std::thread thread_;  // last: it writes the members above
};

struct LateRequest {
    const char* name;
    const char* method;  // "POST", "HEARTBEAT" or "DELETE"
    Registry::CarryOut carryOut;
    bool clientGivesUp;  // long before the answer
    int status;          // the answer's, when the client waits for it
};

void PrintTo(const LateRequest& r, std::ostream* os)
{
    *os << r.name;
}

class StandInLateRequest : public testing::TestWithParam<LateRequest> {};

// The stand-in a registry under load: a request is answered its delay after
// it came, and takes effect then (as a registry working through a queue
// does, whether its client still waits or not) or as it came. Either way
// it keeps the delay it drew as it came: the test sets none once it saw
// the request (or, carried out as it came, its effect), as a test that
// waits for the effect of a late request and then lets the rest go
// through does.
TEST_P(StandInLateRequest, TakesEffectWhenItsTimeComes)
{
    constexpr std::chrono::milliseconds kLate{800};
    const LateRequest& c = GetParam();
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    const std::string method = c.method;
    if (method != "POST") {
        registry.preload(kNodeKey, json{{"id", kNodeID}, {"label", "node"}});
    }
    registry.setAnswerDelay(kLate, kLate, c.carryOut);
    const std::string base = "/x-nmos/registration/v1.3/";
    const std::string path = method == "POST"        ? base + "resource"
                             : method == "HEARTBEAT" ? base + "health/nodes/" + kNodeID
                                                     : base + "resource/nodes/" + kNodeID;
    const std::string body =
        method == "DELETE" ? "" : json{{"type", "node"}, {"data", {{"id", kNodeID}}}}.dump();
    Asking asking(registry.port(), method == "DELETE" ? "DELETE" : "POST", path, body,
                  c.clientGivesUp ? kLate / 4 : kLate * 10);

    const std::string what = method + " " + (method == "HEARTBEAT" ? std::string(kNodeID) : kNodeKey);
    ASSERT_TRUE(test::eventually([&] { return !registry.came(what).empty(); }));
    const auto arrived = registry.came(what).front();
    // When it took effect, as the stand-in recorded it (a DELETE: when
    // the test saw it, no earlier).
    std::optional<Clock::time_point> effect;
    const auto tookEffect = [&] {
        if (method == "POST") {
            effect = registry.takenAt(kNodeKey, arrived, [](const json&) { return true; });
        } else if (method == "HEARTBEAT") {
            const auto beats = registry.heartbeats();
            effect = beats.empty() ? std::nullopt : std::optional(beats.front());
        } else if (!registry.has(kNodeKey)) {
            effect = Clock::now();
        }
        return effect.has_value();
    };
    if (c.carryOut == Registry::CarryOut::OnArrival) {
        ASSERT_TRUE(test::eventually(tookEffect));
    }
    registry.setAnswerDelay(0ms, 0ms);
    ASSERT_TRUE(test::eventually(tookEffect));
    const auto [status, answeredAt] = asking.answer();

    if (c.carryOut == Registry::CarryOut::WhenAnswered) {
        EXPECT_GE(*effect - arrived, kLate) << "carried out before its time";
    } else {
        EXPECT_GE(answeredAt - *effect, kLate) << "answered before its time";
    }
    if (c.clientGivesUp) {
        EXPECT_EQ(status, -1);
    } else {
        EXPECT_EQ(status, c.status);
        EXPECT_GE(answeredAt - arrived, kLate) << "answered before its time";
    }
    // A heartbeat's answer is recorded when it is not 200 only.
    const auto answers = method == "HEARTBEAT"
                             ? std::vector<std::string>()
                             : std::vector<std::string>{what + " " + std::to_string(c.status)};
    EXPECT_EQ(registry.answers(), answers);
}

INSTANTIATE_TEST_SUITE_P(
    Registration, StandInLateRequest,
    testing::Values(
        LateRequest{"PostWhenAnswered", "POST", Registry::CarryOut::WhenAnswered, false, 201},
        LateRequest{"PostWhenAnsweredItsClientGone", "POST", Registry::CarryOut::WhenAnswered, true, 201},
        LateRequest{"HeartbeatWhenAnswered", "HEARTBEAT", Registry::CarryOut::WhenAnswered, false, 200},
        LateRequest{"DeleteWhenAnsweredItsClientGone", "DELETE", Registry::CarryOut::WhenAnswered, true, 204},
        LateRequest{"PostOnArrival", "POST", Registry::CarryOut::OnArrival, false, 201}),
    [](const testing::TestParamInfo<LateRequest>& info) { return std::string(info.param.name); });

// A registry whose process is gone carries nothing out: a request still
// waiting for its time when the stand-in stops is dropped, and the stop
// does not wait for it.
TEST(StandInStop, DropsARequestStillWaitingForItsTime)
{
    constexpr std::chrono::seconds kLate{30};
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    registry.setAnswerDelay(kLate, kLate);
    Asking asking(registry.port(), "POST", "/x-nmos/registration/v1.3/resource",
                  json{{"type", "node"}, {"data", {{"id", kNodeID}}}}.dump(), kLate * 2);
    ASSERT_TRUE(test::eventually([&] { return !registry.came("POST " + kNodeKey).empty(); }));
    const auto stopping = Clock::now();
    registry.stop();
    EXPECT_LT(Clock::now() - stopping, kLate / 3) << "the stop waited for the request's time";
    EXPECT_NE(asking.answer().first, 201);
    EXPECT_FALSE(registry.has(kNodeKey));
    EXPECT_TRUE(registry.answers().empty()) << testing::PrintToString(registry.answers());
}

}  // namespace
