#include "daemons/nmos/node/registration.h"

#include "tests/support/eventually.h"
#include "tests/support/nmos_registry_stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <ostream>
#include <mutex>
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
    const auto gap = registry.longestHeartbeatGap(from, to);
    std::printf("%s: %zu updates, %zu resource POSTs, %zu heartbeats, longest gap %lld ms, at most %zu waiting\n",
                load.name, updates, registry.posts(), beatsAfter(registry.heartbeats(), from),
                static_cast<long long>(gap.count()), mostWaiting);
    EXPECT_LT(gap, 2 * kHeartbeat) << "the longest time without a heartbeat";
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
// withdrawn.
TEST_P(CoalescedChanges, ReachTheRegistryOncePerResourceInOrder)
{
    const Coalescing& c = GetParam();
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    RegistrationClient::Timing timing = shortTiming();
    // Heartbeats would only interleave here; the requests' order is the point.
    timing.heartbeat = 60s;
    RegistrationClient client(kNodeID, [&] { return nodeOf(0); }, timing);
    client.setRegistry(registry.base());
    client.start();
    ASSERT_TRUE(test::eventually([&] { return client.registered(); }));
    registry.clearRequests();

    // The registry holds the client in a POST while the changes come.
    const std::string gate = "receiver/" + senderID(99);
    registry.hold(gate);
    client.enqueue(postOf("receiver", senderID(99), "gate"));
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
    std::vector<std::string> expected{"POST " + gate + " gate"};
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
        Coalescing{"ResourcesOfOneTypeStayApart",
                   {postOf("sender", senderID(0), "s1"), postOf("sender", senderID(1), "t1"),
                    postOf("receiver", senderID(0), "r1")},
                   {"POST " + kSender0 + " s1", "POST " + kSender1 + " t1", "POST receiver/" + senderID(0) + " r1"}}),
    [](const testing::TestParamInfo<Coalescing>& info) { return std::string(info.param.name); });

}  // namespace
