// The registration's decisions against generated registries in virtual
// time. A seed draws 1 to 3 registries (each with a store of its own, or
// all of one cluster sharing a store), each with a timeline of behaviours,
// a node of up to 20 resources of every kind, the node's changes at random
// moments, the order of the registries' list changing at drawn moments,
// and a stop at the end. The machine runs against them at the usual timing
// (5 s heartbeat, 3 s time-out) and one oracle checks every run.
//
// The world draws what real registries do:
//  - at once; late by 0-10 s, carrying the request out on arrival; queued
//    by 0-10 s, carrying it out when it answers, also when the node's
//    transfer ended before (a queueing server does not notice the closed
//    connection); silent, carrying out every request and answering none;
//  - never answering; refusing the connection; timing the connection out
//    (at the request's limit); closing it; 500; flaky (each request fails
//    on its own, with a 500, no answer or a closed connection);
//  - forgetting the node; refusing one resource (or every heartbeat) with
//    a 4xx; its advert withdrawn and back.
// One more kind of world draws the same scenarios with every registry
// besides failing one request in twenty at random throughout (a 500 or a
// connection closed, at once, carrying nothing out), wherever it would
// answer; the rules judge it by its timeline all the same (IS-04 lets a
// node move on a 5xx: it must not lose what it holds by moving). It is
// counted apart.
// A store refuses (400) a resource whose parents it lacks, and drops a
// parent's children with it (the node's: everything). It keeps the node
// alive only by heartbeats and the POST that creates it (IS-04: "Nodes only
// need perform a heartbeat to maintain their Node resource"): an update of
// the node is not hearing from it. It drops the node not heard from for
// 12 s with everything under it.
//
// What the oracle calls the registry in use, from what the node did: the
// registry of the latest request the node sent (a heartbeat answered 200,
// or a resource request answered neither 5xx nor a refusal of the node)
// whose answer came in time (of two sent in the same moment, the better
// listed), while that registry's own latest outcome is not a failure;
// unknown otherwise. A registry failed when its latest request (by when
// its outcome was known; a wait that ended in the moment the node, on
// it, heard a newer one answered was known first) was answered 5xx, not
// at all within its time-out, refused, closed or timed out at the
// connection, or was the node's POST refused; or when its latest
// heartbeat failed so or
// was answered other than 200 or 404 (taking resources but not heartbeats,
// it cannot keep the node). One left unanswered fails for certain only once
// its transfer ended: a late 2xx till then is its answer, and it is slow,
// not failed; so is a heartbeat's late 404, which says besides that it
// lacks the node (unless the node's POST went there after that heartbeat,
// or an answer to a newer request was heard: then it is stale, but the
// heartbeat, answered, did not fail for the advert). Nor, for the advert,
// did a heartbeat that timed out once a newer one was answered.
// A 200 to the node's own POST does not say the registry holds the node
// (an earlier life's record, which the node deletes).
//
// The rules:
//  1. a store holding the node from this life, with nowhere else holding
//     it, never drops it while every listed registry of it carries out
//     every request within 6 s of arrival and answers (an interval and 6 s
//     stay under the collection; with one heartbeat an interval, a good
//     registry keeps the node only if the node talks to it, and a silent
//     one gives the node no sign to keep to it by); within 8 s, once at
//     most, at the onset of that lateness; nor, whatever the others of it
//     do (silent, never answering, failing), while one registry of it
//     carries out every request within 1 s and answers (the node finds the
//     registry it heartbeats failed at most an interval and a heartbeat's
//     wait, 10 s, after the last heartbeat it carried out, and turns to
//     the others before the collection at 12 s);
//  2. nothing the node wants is deleted: no DELETE the node sent while it
//     wanted the resource, and none carried out after a newer POST of it
//     went (a queueing registry's), but for the node's record from an
//     earlier life (a 200 to a fresh POST) and on stop;
//  3. while the registry in use answers at once, from 3 s before a change
//     to an interval after it (and so does any other the node sends
//     resources to meanwhile), and at the change its latest heartbeat was
//     not left unanswered in its wait with none sent since (nor the node's
//     creating POST) answered in time, the change reaches a store holding
//     the node within the interval; not under a parent refused (IS-04: not
//     re-attempted without corrective action), nor when a later change of
//     the same resource replaces it within the interval, nor while a
//     request of it (or of a parent or child) is still on its way
//     anywhere (the node holds the next state back until it ends);
//  4. never for more than a second neither held by a store nor advertised
//     once every listed registry failed, or answered a heartbeat 404 with
//     no POST of the node there since and took none since, or none is
//     listed (one listed again is a new registry, its word of before no
//     word on it: it failed nothing yet) (but while the
//     node waits for its POST: it may be taken; and where the advert was
//     down before that POST went, till its transfer ends: a late 201 may
//     yet come, and the node cannot know it will not); and never for more
//     than a second advertised while a listed registry that did not fail,
//     asked within the last interval, answered its latest request within
//     the last interval as a registry holding the node (a request sent
//     since its advert last came back: one listed again is a new
//     registry; and since the node last heard it lacks the node, a 404
//     to a heartbeat with no POST of the node to that store since or on
//     its way: an answer to one sent before tells of the store as it was;
//     not an answer in time to an older request, or heartbeat, heard after
//     a newer one failed: that failure is the newer word; and no POST of
//     the node sent after it still on its way: till that is answered the
//     node cannot tell the record from an earlier life's), (IS-04:
//     registered, the node withdraws its peer-to-peer advert), and its
//     store holds it from this life (a record from an earlier life may
//     answer heartbeats while the registry refuses this life's node: no
//     registration of it);
//  5. no resource is sent more than 4 times, and no registry gets more than
//     6 heartbeats, within an interval (more only for the node's changes,
//     the stop's withdrawal of everything among them;
//     a DELETE of a record of the node a registry answered its POST 200
//     for, with no 201 there since, carried out or not, is not one of this
//     life's requests); the node's POST refused (4xx) at a registry goes
//     there again no sooner than the first back-off, but for a new state
//     of the node;
//  6. after every listed registry answered at once for an interval and a
//     half, the list unchanged, the store in use holds what the node wants:
//     every wanted resource at its latest label (but one changed within the
//     last second, under a refusal or held back by a request on its way or
//     ended within the last second: of it, of one it lies under, of one
//     under it, of any withdrawn one under a withdrawn one however deep;
//     and not within a second of the store in use changing),
//     and nothing the node sent in this life and withdrew since, nor the
//     node's record from an earlier life with what it held then (unless
//     the store still holds that record: a probe's 200, or one the node's
//     unanswered POST may have earned, says nothing of it);
//  7. after a store dropped the node, everything the node wanted then and
//     wants still is held by a store again within (those resources + 1) x
//     (8 s + an interval) (what it made since is rule 3's), while a
//     registry of that store stays listed, carries out within 8 s and
//     answers (a silent one never tells the node it was dropped);
//  8. a registry better listed than the one in use, that did not fail,
//     answered its latest request (if any) at once and answers at once,
//     listed and the order unchanged for an interval, is in use within an
//     interval and a second (but while a registry listed before it, not
//     failed, last answered, in time or late, as one holding the node and
//     was asked within the last interval and a second, or is awaited to
//     answer a request the node sent it the moment it last answered: the
//     node stays with that one, or is on its way there);
//  9. never registered() (R13: the registry in use holds the node,
//     confirmed it, and every resource has been sent there once) while a
//     resource the node wants, not refused, was never POSTed (the node: nor
//     a heartbeat answered 200) to a registry of a store since that store
//     last took the node afresh (as a 201 to the node's POST told the
//     node), whichever store: counted as "rule 9" (but a resource first
//     wanted after the node last began to say it is registered, or was
//     last told of a store taking it afresh, or one whose record there is
//     an earlier life's, nor at all while a store holds the node's record
//     of an earlier life, or the node last heard of the node there a
//     heartbeat's 200 answered from that record: the node cannot tell it
//     from one another registry of a cluster took; nor after, while the node says it is
//     registered as it did then and was told of no store taking it afresh:
//     that record dropped unseen tells the node nothing);
// and stop sends its first DELETE at once, or once the resource request on
// its way ended, whatever heartbeat is on its way; it finishes; past its
// budget (counted from that first DELETE) only the node's DELETE goes.
//
// The first failing seeds print their scenario and what happened, the rest
// a line each with the rules they break, and the run the count per rule;
// and of rule 6's, those in a store answering the node's heartbeats from
// its record of an earlier life, taken into use by such a 200 (a line led
// "of rule 6", apart from the rules' lines): the node cannot tell that
// store from one of a cluster holding this life's node (IS-04: a 200 to
// the first heartbeat there says no further action is necessary).
// Environment: ZIR_REGISTRATION_SCENARIOS=count (3000, 1000 of the world
// failing at random, a tenth in a build with a sanitizer),
// ZIR_REGISTRATION_SCENARIO_FIRST=seed;
// ZIR_REGISTRATION_SHOW=1 prints what happened in a fixed row that passes.
// A million seeds in four parallel chunks, the per-rule counts summed (one
// line):
//   printf '%s\n' 1 250001 500001 750001 | xargs -P4 -I{} env ZIR_REGISTRATION_SCENARIOS=250000
//   ZIR_REGISTRATION_SCENARIO_FIRST={} build/bin/nmos_registration_scenarios_test
//   --gtest_filter='*GeneratedRegistriesKeepTheRules'
//   | awk -F': ' '/^  rule /{n[$1] += $2} END {for (r in n) print r ":", n[r]}'
// and of the world failing at random the same with the filter
// '*GeneratedRegistriesFailingAtRandomKeepTheRules' and the pattern
// '/^  failing at random, rule /'.

#include "daemons/nmos/node/registration_machine.h"
#include "tests/support/sanitized_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nmos::detail::RegistrationMachine;
using nmos::detail::RegistrationTiming;
using nmos::detail::RegistryOp;
using Ms = std::chrono::milliseconds;
using Kind = RegistrationMachine::Request::Kind;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kInterval = 5 * kSecond;
constexpr std::int64_t kCollection = 12 * kSecond;
constexpr std::int64_t kBackoffFirst = kSecond; // the machine's first back-off at the usual timing
constexpr std::int64_t kLatency = 2; // of an answer at once
// How often the oracle looks at the world between events: fine enough for
// its second of slack.
constexpr std::int64_t kTick = 250;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

const std::string kNode = "node-1";
const std::string kDevice = "device-1";

// ------------------------------------------------------------------ the scenario

enum class Behaviour {
    AtOnce,
    Late,
    Queued,
    Silent,
    Never,
    Refuse,
    ConnectTimeout,
    Close,
    Error500,
    Flaky,
    Forget,
    RefuseOne,
    AdvertGone
};

const char* nameOf(Behaviour b)
{
    switch (b) {
    case Behaviour::AtOnce:
        return "at-once";
    case Behaviour::Late:
        return "late";
    case Behaviour::Queued:
        return "queued";
    case Behaviour::Silent:
        return "silent";
    case Behaviour::Never:
        return "never";
    case Behaviour::Refuse:
        return "refuse-connection";
    case Behaviour::ConnectTimeout:
        return "connect-timeout";
    case Behaviour::Close:
        return "close";
    case Behaviour::Error500:
        return "500";
    case Behaviour::Flaky:
        return "flaky";
    case Behaviour::Forget:
        return "forget";
    case Behaviour::RefuseOne:
        return "refuse-one";
    case Behaviour::AdvertGone:
        return "advert-gone";
    }
    return "?";
}

struct Segment {
    std::int64_t from = 0; // until the next segment's
    Behaviour behaviour = Behaviour::AtOnce;
    std::int64_t lateLeast = 0, lateMost = 0; // Late, Queued
    std::string refused;                      // RefuseOne: its key ("heartbeat": every heartbeat)
    long refuseStatus = 400;
    int flakiness = 0; // Flaky: the percentage of requests that fail
};

struct Change {
    std::int64_t at = 0;
    RegistryOp op;
};

// From `at` on, the registries' list in this order, best first (by index).
struct Reorder {
    std::int64_t at = 0;
    std::vector<std::size_t> order;
};

std::string keyOf(const RegistryOp& op)
{
    return op.type + "/" + op.id;
}

// The fields naming a resource's parents, and the type each names.
const std::vector<std::pair<std::string, std::string>>& parentFields()
{
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"node_id", "node"}, {"device_id", "device"}, {"source_id", "source"}, {"flow_id", "flow"}};
    return fields;
}

std::vector<std::string> parentKeysOf(const RegistryOp& op)
{
    std::vector<std::string> parents;
    for (const auto& [field, type] : parentFields()) {
        if (op.data.contains(field)) {
            parents.push_back(type + "/" + op.data[field].get<std::string>());
        }
    }
    return parents;
}

RegistryOp postOf(const std::string& type, const std::string& id, const std::string& label,
                  const std::vector<std::pair<std::string, std::string>>& parents = {})
{
    RegistryOp op{RegistryOp::Kind::Post, type, id, {{"id", id}, {"label", label}}};
    for (const auto& [field, parent] : parents) {
        op.data[field] = parent;
    }
    return op;
}

std::vector<std::string> senderIDs()
{
    return {"sender-1", "sender-2", "sender-3"};
}

// The node of the first generator, and of the rows written for it: a
// device with three senders.
std::vector<RegistryOp> smallNode()
{
    std::vector<RegistryOp> ops = {postOf("node", kNode, "v"),
                                   postOf("device", kDevice, "v", {{"node_id", kNode}})};
    for (const std::string& id : senderIDs()) {
        ops.push_back(postOf("sender", id, "v", {{"device_id", kDevice}}));
    }
    return ops;
}

// What a store holding the node from an earlier life holds: the node, its
// device, and a sender the node no longer has.
std::vector<RegistryOp> earlierRecords()
{
    return {postOf("node", kNode, "earlier"), postOf("device", kDevice, "earlier", {{"node_id", kNode}}),
            postOf("sender", "sender-earlier", "earlier", {{"device_id", kDevice}})};
}

struct Scenario {
    std::uint64_t seed = 0;
    bool cluster = false;
    std::vector<std::vector<Segment>> timelines;     // per registry
    std::vector<Reorder> reorders;                   // none: registry 0 first, and so on
    std::vector<RegistryOp> resources = smallNode(); // the node's at the start, parents first
    std::vector<RegistryOp> earlier = earlierRecords();
    std::vector<Change> changes;
    std::int64_t stopAt = 0;
    std::string label;             // fixed scenarios
    std::vector<bool> earlierLife; // per store: holds the node from an earlier life at the start
    bool daemonTiming = false;     // the request time-out an interval, as the daemon's tests set it
    // Every registry fails one request in twenty at random besides its
    // timeline (a 500 or a connection closed), where it would answer.
    bool failsAtRandom = false;

    std::string describe() const
    {
        std::ostringstream out;
        out << (label.empty() ? "seed " + std::to_string(seed) : label) << ": " << timelines.size()
            << (cluster ? " registries of one cluster" : " registries, each its own store") << ", stop at "
            << stopAt / 1000.0 << " s\n";
        if (failsAtRandom) {
            out << "  every registry fails one request in twenty at random\n";
        }
        for (std::size_t i = 0; i < timelines.size(); ++i) {
            out << "  registry " << i << ":";
            for (const Segment& s : timelines[i]) {
                out << " [" << s.from / 1000.0 << " s " << nameOf(s.behaviour);
                if (s.behaviour == Behaviour::Late || s.behaviour == Behaviour::Queued) {
                    out << " " << s.lateLeast / 1000.0 << "-" << s.lateMost / 1000.0 << " s";
                }
                if (s.behaviour == Behaviour::Flaky) {
                    out << " " << s.flakiness << "%";
                }
                if (!s.refused.empty()) {
                    out << " " << s.refused << " " << s.refuseStatus;
                }
                out << "]";
            }
            out << "\n";
        }
        for (const Reorder& r : reorders) {
            out << "  from " << r.at / 1000.0 << " s the list's order:";
            for (const std::size_t i : r.order) {
                out << " " << i;
            }
            out << "\n";
        }
        out << "  resources:";
        for (const RegistryOp& op : resources) {
            out << " " << keyOf(op);
        }
        out << "\n";
        for (std::size_t i = 0; i < earlierLife.size(); ++i) {
            if (earlierLife[i]) {
                out << "  store " << i << " holds the node from an earlier life\n";
            }
        }
        out << "  changes:";
        for (const Change& c : changes) {
            out << " " << c.at / 1000.0 << " s "
                << (c.op.kind == RegistryOp::Kind::Post ? "POST " : "DELETE ") << keyOf(c.op);
        }
        out << "\n";
        return out.str();
    }
};

using Uniform = std::function<std::int64_t(std::int64_t, std::int64_t)>;

Uniform uniformOf(std::mt19937_64& rng)
{
    return [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
}

// A generator's mix of behaviours: each up to its bound of 100, drawn
// in order; the draw of RefuseOne's `which` (0-5) that refuses heartbeats,
// and the key the others refuse.
struct Mix {
    std::vector<std::pair<std::int64_t, Behaviour>> bounds;
    std::int64_t heartbeat;
    std::function<std::string(std::int64_t which)> refused;
};

Segment drawSegment(const Uniform& uniform, std::int64_t at, bool first, const Mix& mix)
{
    Segment seg;
    seg.from = at;
    const auto pick = uniform(0, 99);
    // Most start answering, so that the node registers somewhere.
    if (!(first && uniform(0, 2) != 0)) {
        seg.behaviour = std::find_if(mix.bounds.begin(), mix.bounds.end(), [&](const auto& b) {
                            return pick < b.first;
                        })->second;
    }
    switch (seg.behaviour) {
    case Behaviour::Late:
    case Behaviour::Queued:
        seg.lateLeast = uniform(0, 10) * kSecond / 2;
        seg.lateMost = std::min<std::int64_t>(10 * kSecond, seg.lateLeast + uniform(0, 10) * kSecond / 2);
        break;
    case Behaviour::Flaky:
        seg.flakiness = static_cast<int>(uniform(1, 5)) * 10;
        break;
    case Behaviour::RefuseOne: {
        const auto which = uniform(0, 5);
        seg.refused = which == mix.heartbeat ? "heartbeat" : mix.refused(which);
        seg.refuseStatus = which == mix.heartbeat && uniform(0, 1) == 0 ? 409 : 400;
        break;
    }
    default:
        break;
    }
    return seg;
}

std::vector<Segment> drawTimeline(const Uniform& uniform, std::int64_t length, const Mix& mix)
{
    std::vector<Segment> timeline;
    for (std::int64_t at = 0; at < length; at += uniform(1, 40) * kSecond / 2) {
        timeline.push_back(drawSegment(uniform, at, timeline.empty(), mix));
    }
    return timeline;
}

// The first generator, kept as it was: the rows drawn from its seeds stay
// the scenarios they were.
Scenario drawFirst(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const Uniform uniform = uniformOf(rng);
    Scenario s;
    s.seed = seed;
    const int registries = static_cast<int>(uniform(1, 3));
    s.cluster = registries > 1 && uniform(0, 1) == 1;
    const std::int64_t length = uniform(40, 150) * kSecond;
    s.stopAt = length;
    // Its mix of behaviours, and what a registry refusing one refused.
    const Mix mix{{{30, Behaviour::AtOnce},
                   {48, Behaviour::Late},
                   {58, Behaviour::Never},
                   {64, Behaviour::Refuse},
                   {70, Behaviour::Close},
                   {78, Behaviour::Error500},
                   {84, Behaviour::Forget},
                   {92, Behaviour::RefuseOne},
                   {100, Behaviour::AdvertGone}},
                  1,
                  [&](std::int64_t which) {
                      return which == 0 ? "device/" + kDevice : "sender/" + senderIDs()[uniform(0, 2)];
                  }};
    for (int i = 0; i < registries; ++i) {
        s.timelines.push_back(drawTimeline(uniform, length, mix));
    }
    for (int i = 0; i < (s.cluster ? 1 : registries); ++i) {
        s.earlierLife.push_back(uniform(0, 5) == 0);
    }
    const int changes = static_cast<int>(uniform(3, 25));
    const auto ids = senderIDs();
    for (int i = 0; i < changes; ++i) {
        Change c;
        c.at = uniform(0, length - 1);
        const auto what = uniform(0, 9);
        const std::string label = "v" + std::to_string(i);
        if (what == 0) {
            c.op = postOf("device", kDevice, label, {{"node_id", kNode}});
        } else if (what == 1) {
            c.op = postOf("node", kNode, label);
        } else if (what == 2) {
            c.op = {RegistryOp::Kind::Delete, "sender", ids[uniform(0, 2)], {}};
        } else {
            c.op = postOf("sender", ids[uniform(0, 2)], label, {{"device_id", kDevice}});
        }
        s.changes.push_back(c);
    }
    std::sort(s.changes.begin(), s.changes.end(),
              [](const Change& a, const Change& b) { return a.at < b.at; });
    return s;
}

// A node of 3 to 20 resources: 1 to 3 devices, each with sources, flows of
// them, senders of its flows and receivers; parents first.
std::vector<RegistryOp> drawNode(const Uniform& uniform)
{
    const auto most = static_cast<std::size_t>(uniform(3, 20));
    std::vector<RegistryOp> ops = {postOf("node", kNode, "v")};
    const auto add = [&](RegistryOp op) {
        if (ops.size() < most) {
            ops.push_back(std::move(op));
        }
    };
    const auto devices = uniform(1, 3);
    for (std::int64_t d = 1; d <= devices; ++d) {
        const std::string device = "device-" + std::to_string(d);
        add(postOf("device", device, "v", {{"node_id", kNode}}));
        std::vector<std::string> flows;
        for (std::int64_t k = 1, sources = uniform(0, 2); k <= sources; ++k) {
            const std::string source = "source-" + std::to_string(d) + "." + std::to_string(k);
            add(postOf("source", source, "v", {{"device_id", device}}));
            for (std::int64_t j = 1, n = uniform(0, 2); j <= n; ++j) {
                const std::string flow =
                    "flow-" + std::to_string(d) + "." + std::to_string(k) + "." + std::to_string(j);
                const std::size_t before = ops.size();
                add(postOf("flow", flow, "v", {{"source_id", source}, {"device_id", device}}));
                if (ops.size() > before) {
                    flows.push_back(flow);
                }
            }
        }
        for (std::int64_t k = 1, senders = uniform(0, 3); k <= senders; ++k) {
            const std::string sender = "sender-" + std::to_string(d) + "." + std::to_string(k);
            std::vector<std::pair<std::string, std::string>> parents = {{"device_id", device}};
            if (!flows.empty()) {
                parents.push_back({"flow_id", flows[static_cast<std::size_t>(
                                                  uniform(0, static_cast<std::int64_t>(flows.size()) - 1))]});
            }
            add(postOf("sender", sender, "v", parents));
        }
        for (std::int64_t k = 1, receivers = uniform(0, 2); k <= receivers; ++k) {
            add(postOf("receiver", "receiver-" + std::to_string(d) + "." + std::to_string(k), "v",
                       {{"device_id", device}}));
        }
    }
    return ops;
}

// The node's changes at `times`, each keeping the node whole: a resource
// withdrawn takes its children with it (children first), one brought back
// brings back its parents (parents first).
std::vector<Change> drawChanges(const Uniform& uniform, const std::vector<RegistryOp>& node,
                                std::set<std::string> wanted, const std::vector<std::int64_t>& times)
{
    std::vector<Change> changes;
    const auto descends = [&](const RegistryOp& op, const std::string& ancestor) {
        // Parents come first in `node`: one pass finds the lineage.
        std::set<std::string> lineage = {ancestor};
        bool found = false;
        for (const RegistryOp& o : node) {
            for (const std::string& p : parentKeysOf(o)) {
                if (lineage.count(p) > 0) {
                    lineage.insert(keyOf(o));
                }
            }
            if (keyOf(o) == keyOf(op)) {
                found = lineage.count(keyOf(op)) > 0;
            }
        }
        return found;
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        const RegistryOp& op =
            node[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(node.size()) - 1))];
        const std::string key = keyOf(op);
        const std::string label = "v" + std::to_string(i);
        const auto what = uniform(0, 9);
        if (wanted.count(key) > 0 && (what < 7 || op.type == "node")) {
            RegistryOp post = op;
            post.data["label"] = label;
            changes.push_back({times[i], post});
        } else if (wanted.count(key) > 0) {
            for (auto it = node.rbegin(); it != node.rend(); ++it) {
                if (wanted.count(keyOf(*it)) > 0 && (keyOf(*it) == key || descends(*it, key))) {
                    wanted.erase(keyOf(*it));
                    changes.push_back({times[i], {RegistryOp::Kind::Delete, it->type, it->id, {}}});
                }
            }
        } else {
            for (const RegistryOp& o : node) {
                if (wanted.count(keyOf(o)) == 0 && (keyOf(o) == key || descends(op, keyOf(o)))) {
                    wanted.insert(keyOf(o));
                    RegistryOp post = o;
                    post.data["label"] = label;
                    changes.push_back({times[i], post});
                }
            }
        }
    }
    return changes;
}

Scenario draw(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const Uniform uniform = uniformOf(rng);
    Scenario s;
    s.seed = seed;
    const auto node = drawNode(uniform);
    const int registries = static_cast<int>(uniform(1, 3));
    s.cluster = registries > 1 && uniform(0, 1) == 1;
    const std::int64_t length = uniform(40, 150) * kSecond;
    s.stopAt = length;
    const Mix mix{
        {{26, Behaviour::AtOnce},
         {38, Behaviour::Late},
         {48, Behaviour::Queued},
         {52, Behaviour::Silent},
         {59, Behaviour::Never},
         {64, Behaviour::Refuse},
         {68, Behaviour::ConnectTimeout},
         {73, Behaviour::Close},
         {79, Behaviour::Error500},
         {86, Behaviour::Flaky},
         {90, Behaviour::Forget},
         {96, Behaviour::RefuseOne},
         {100, Behaviour::AdvertGone}},
        0,
        [&](std::int64_t) {
            return keyOf(
                node[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(node.size()) - 1))]);
        }};
    for (int i = 0; i < registries; ++i) {
        s.timelines.push_back(drawTimeline(uniform, length, mix));
    }
    for (int i = 0, n = registries > 1 ? static_cast<int>(uniform(0, 3)) : 0; i < n; ++i) {
        Reorder r;
        r.at = uniform(1, length - 1);
        for (std::size_t j = 0; j < static_cast<std::size_t>(registries); ++j) {
            r.order.push_back(j);
        }
        std::shuffle(r.order.begin(), r.order.end(), rng);
        s.reorders.push_back(r);
    }
    std::sort(s.reorders.begin(), s.reorders.end(),
              [](const Reorder& a, const Reorder& b) { return a.at < b.at; });
    // Most of the node is there from the start; the rest comes by changes.
    std::set<std::string> wanted;
    s.resources.clear();
    for (const RegistryOp& op : node) {
        const auto parents = parentKeysOf(op);
        if ((op.type == "node" || uniform(0, 5) != 0) &&
            std::all_of(parents.begin(), parents.end(),
                        [&](const std::string& p) { return wanted.count(p) > 0; })) {
            wanted.insert(keyOf(op));
            s.resources.push_back(op);
        }
    }
    for (int i = 0; i < (s.cluster ? 1 : registries); ++i) {
        s.earlierLife.push_back(uniform(0, 5) == 0);
    }
    std::vector<std::int64_t> times;
    for (int i = 0, n = static_cast<int>(uniform(3, 25)); i < n; ++i) {
        times.push_back(uniform(0, length - 1));
    }
    std::sort(times.begin(), times.end());
    s.changes = drawChanges(uniform, node, wanted, times);
    return s;
}

// ------------------------------------------------------------------ the world

struct Record {
    std::string version; // the label it holds
    bool earlierLife = false;
    std::vector<std::string> parents; // keys
};

struct Store {
    std::map<std::string, Record> records;                   // by "type/id"
    std::int64_t heard = 0;                                  // the node's last heartbeat or creation
    std::vector<std::int64_t> drops;                         // when it lost the node (collected or forgotten)
    std::vector<std::int64_t> collections;                   // of those, when garbage collection dropped it
    std::vector<std::pair<std::int64_t, std::int64_t>> held; // when it held the node
    std::map<std::string, std::int64_t> written; // by key: when the newest request carried out was sent
    std::set<std::string> overtaken;             // keys a request older than that set last
    // When the POST went whose 201 last told the node that the store took
    // it afresh; -1: none (a loss the node was never told of is not its
    // to know).
    std::int64_t createdBy = -1;
    std::map<std::string, std::int64_t> posted; // by key: when its latest POST went to a registry of it
    // When the node last heard a heartbeat's 200 that the store answered
    // from an earlier life's record, and when it last heard otherwise of
    // the node there (a heartbeat's 404, a 201 to the node's POST).
    std::int64_t earlierToldAt = -1;
    std::int64_t otherwiseToldAt = -1;
    bool holdsNode() const { return records.count("node/" + kNode) > 0; }
};

// What a request told the node, once it could know.
enum class Verdict { Failed, Answered, Holds };

struct Flight {
    RegistrationMachine::Request request;
    std::int64_t sentAt = 0;
    bool answered = false;    // an answer (or the end of the transfer) came
    bool judged = false;      // its outcome is known: answered in time, or its time-out passed
    bool keepsAdvert = false; // the node's POST, sent with the advert withdrawn before it
    // Whether the node wanted the resource as the request went: a change
    // in the same millisecond, made after the sending, does not count.
    bool wantedAtSending = false;
    // Sent the moment an answer of the same registry came: the node acting
    // on that registry's word (a probe after its 404, its POST after a
    // probe's), not a heartbeat on schedule.
    bool followsAnswer = false;
};

// How late a registry in `seg` carries a request out at the latest;
// nullopt: not every request. A late or silent one carries out on arrival,
// however late it answers; one refusing heartbeats or the node does not
// keep the node at all.
std::optional<std::int64_t> carriesOutWithin(const Segment& seg)
{
    switch (seg.behaviour) {
    case Behaviour::AtOnce:
    case Behaviour::Late:
    case Behaviour::Silent:
    case Behaviour::Forget:
        return 0;
    case Behaviour::Queued:
        return seg.lateMost;
    case Behaviour::RefuseOne:
        if (seg.refused == "heartbeat" || seg.refused == "node/" + kNode) {
            return std::nullopt;
        }
        return 0;
    default:
        return std::nullopt;
    }
}

class World {
public:
    explicit World(const Scenario& s) : s_(s), machine_(kNode, timing(s.daemonTiming))
    {
        const std::size_t stores = s.cluster ? 1 : s.timelines.size();
        stores_.resize(stores);
        for (std::size_t i = 0; i < s.timelines.size(); ++i) {
            urls_.push_back("http://registry" + std::to_string(i) + "/x-nmos/registration/v1.3");
        }
        lastVerdict_.assign(s.timelines.size(), {-1, Verdict::Answered, kNever, -1, -1});
        saysHolds_.assign(s.timelines.size(), false);
        lastAnswer_.assign(s.timelines.size(), {});
        holdVerdict_ = lastVerdict_;
        holdBeat_.assign(s.timelines.size(), Beat{});
        beatCertain_.assign(s.timelines.size(), -1);
        lastSent_.assign(s.timelines.size(), -kNever);
        lastBeat_.assign(s.timelines.size(), {-1, false});
        lastBeatSent_.assign(s.timelines.size(), -1);
        lastAnswerAt_.assign(s.timelines.size(), -1);
        heardSent_.assign(s.timelines.size(), -1);
        beatAnsweredLate_.assign(s.timelines.size(), false);
        beatBehind_.assign(s.timelines.size(), false);
        lackHeard_.assign(s.timelines.size(), -1);
        forgot_.assign(s.timelines.size(), false);
        nodePostsOut_.assign(s.timelines.size(), 0);
        nodePostsOpen_.assign(s.timelines.size(), 0);
        for (const RegistryOp& op : s.resources) {
            model_[keyOf(op)] = op;
        }
        const auto learn = [&](const RegistryOp& op) {
            if (op.kind == RegistryOp::Kind::Post) {
                parents_[keyOf(op)] = parentKeysOf(op);
            }
        };
        std::for_each(s.resources.begin(), s.resources.end(), learn);
        for (const Change& c : s.changes) {
            learn(c.op);
        }
        rng_.seed(s.seed * 7919 + 17);
        chance_.seed(s.seed * 104729 + 3);
        // The earlier life was last heard as the run begins (a restart):
        // its record lives 12 s unless the node keeps it.
        for (std::size_t i = 0; i < s.earlierLife.size() && i < stores_.size(); ++i) {
            if (s.earlierLife[i]) {
                for (const RegistryOp& op : s.earlier) {
                    stores_[i].records[keyOf(op)] = Record{"earlier", true, parentKeysOf(op)};
                }
            }
        }
    }

    static RegistrationTiming timing(bool daemon)
    {
        RegistrationTiming t; // the usual
        if (daemon) {
            // As the daemon's tests run it at a 1.5 s interval, scaled.
            t.requestTimeout = t.heartbeat;
            t.backoffFirst = t.heartbeat * 2 / 3;
        }
        return t;
    }

    void run()
    {
        given_ = listAt(0);
        machine_.setRegistries(given_, Ms(0));
        machine_.start(Ms(0));
        drain();
        std::size_t nextChange = 0;
        // Moments the world itself changes: segment boundaries, the list's order.
        std::set<std::int64_t> boundaries;
        for (const auto& timeline : s_.timelines) {
            for (const Segment& seg : timeline) {
                boundaries.insert(seg.from);
            }
        }
        for (const Reorder& r : s_.reorders) {
            boundaries.insert(r.at);
        }
        bool stopped = false;
        std::int64_t nextTick = kTick;
        // Long enough for the stop's DELETEs at a late registry.
        const std::int64_t end = s_.stopAt + 60 * kSecond;
        for (std::size_t steps = 0; steps < 400000; ++steps) {
            std::int64_t next = end;
            if (const auto wake = machine_.wakeAt()) {
                next = std::min(next, std::max(now_, static_cast<std::int64_t>(wake->count())));
            }
            if (!events_.empty()) {
                next = std::min(next, events_.top().at);
            }
            if (nextChange < s_.changes.size()) {
                next = std::min(next, s_.changes[nextChange].at);
            }
            const auto b = boundaries.upper_bound(now_);
            if (b != boundaries.end()) {
                next = std::min(next, *b);
            }
            if (!stopped) {
                next = std::min({next, s_.stopAt, nextTick});
            }
            next = std::min(next, nextCollection());
            if (nextLook_ < changes_.size()) {
                next = std::min(next, changes_[nextLook_].at + kInterval);
            }
            if (!judging_.empty()) {
                next = std::min(next, judging_.begin()->first);
            }
            if (next >= end && (stopped && machine_.finished())) {
                break;
            }
            if (next >= end) {
                now_ = end;
                collect();
                break;
            }
            now_ = std::max(now_, next);
            collect();
            if (b != boundaries.end() && *b == now_) {
                atBoundary();
            }
            if (!stopped && now_ >= s_.stopAt) {
                stopped = true;
                stopCalled_ = now_;
                stopBusy_ = resourceInFlight();
                machine_.stop(Ms(now_));
                drain();
            }
            while (nextChange < s_.changes.size() && s_.changes[nextChange].at <= now_) {
                applyChange(s_.changes[nextChange]);
                ++nextChange;
            }
            while (!events_.empty() && events_.top().at <= now_) {
                const Event e = events_.top();
                events_.pop();
                happen(e);
            }
            machine_.advance(Ms(now_));
            drain();
            judgeDue();
            noteHeld();
            watch();
            if (!stopped && now_ >= nextTick) {
                nextTick = now_ - now_ % kTick + kTick;
                tick();
            }
            // What the stores hold an interval after each change.
            while (nextLook_ < changes_.size() && changes_[nextLook_].at + kInterval <= now_) {
                look(changes_[nextLook_]);
                ++nextLook_;
            }
        }
        finished_ = machine_.finished();
    }

    // ------------------------------------------------------------ the oracle

    std::vector<std::string> violations()
    {
        std::vector<std::string> v;
        checkCollections(v);
        checkDeletes(v);
        checkChanges(v);
        v.insert(v.end(), unheld_.begin(), unheld_.end());
        checkBounds(v);
        v.insert(v.end(), unconverged_.begin(), unconverged_.end());
        checkRecoveries(v);
        v.insert(v.end(), unchosen_.begin(), unchosen_.end());
        checkStop(v);
        v.insert(v.end(), unsent_.begin(), unsent_.end());
        return v;
    }

    std::string history() const
    {
        std::ostringstream out;
        for (const std::string& line : log_) {
            out << "    " << line << "\n";
        }
        return out.str();
    }

    struct Send {
        std::int64_t at;
        std::size_t registry;
        std::string key;
        Kind kind;
        std::uint64_t id;
    };
    const std::vector<Send>& sends() const { return sends_; }
    // When garbage collection dropped the node, in every store.
    std::vector<std::int64_t> drops() const
    {
        std::vector<std::int64_t> out;
        for (const Store& st : stores_) {
            std::copy_if(st.collections.begin(), st.collections.end(), std::back_inserter(out),
                         [&](std::int64_t t) { return stopCalled_ < 0 || t < stopCalled_; });
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // How often the advert changed after `since` while a store held the node.
    std::size_t advertChangesWhileHeld(std::int64_t since) const
    {
        return static_cast<std::size_t>(std::count_if(tells_.begin(), tells_.end(), [&](const auto& t) {
            return t.first > since && (stopCalled_ < 0 || t.first < stopCalled_) &&
                   std::any_of(stores_.begin(), stores_.end(), [&](const Store& st) { return heldAt(st, t.first); });
        }));
    }
    const std::vector<std::pair<std::int64_t, bool>>& tells() const { return tells_; }
    // When each request was answered, and with what (0: none).
    const std::map<std::uint64_t, std::pair<std::int64_t, long>>& answersAt() const { return answersAt_; }
    struct Delete {
        std::int64_t at;
        std::size_t store;
        std::string key;
        bool earlierLife; // of the record, or of the parent it went with
        bool wanted;
        std::string with; // the parent whose DELETE took it; empty: its own
    };
    const std::vector<Delete>& deletes() const { return deletes_; }
    // Whether rule 6 failed in a store answering the node's heartbeats from
    // its record of an earlier life, taken into use by such a 200: no node
    // can tell that store from one of a cluster holding this life's node.
    bool answeredForEarlierLife() const { return answeredForEarlierLife_; }

private:
    // Something the world does later: carry a request out (a queueing
    // registry), hand an answer to the node, or both.
    struct Event {
        std::int64_t at;
        std::uint64_t seq;
        std::uint64_t id;
        RegistrationMachine::Answer answer;
        bool carry = false;
        bool deliver = true;
        bool operator<(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    // ------------------------------------------------ the registries and the list

    std::vector<std::size_t> orderAt(std::int64_t t) const
    {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            order.push_back(i);
        }
        for (const Reorder& r : s_.reorders) {
            if (r.at <= t) {
                order = r.order;
            }
        }
        return order;
    }

    bool listedAt(std::size_t r, std::int64_t t) const
    {
        return segmentAt(r, t).behaviour != Behaviour::AdvertGone;
    }

    // When `r` was last listed again by `t` after its advert had gone; -1:
    // never gone. One listed again is a new registry: what it answered
    // before says nothing of it now (a registry restarted empty under the
    // same address).
    std::int64_t listedAgainAt(std::size_t r, std::int64_t t) const
    {
        const auto& timeline = s_.timelines[r];
        std::int64_t since = -1;
        for (std::size_t i = 1; i < timeline.size() && timeline[i].from <= t; ++i) {
            if (timeline[i - 1].behaviour == Behaviour::AdvertGone && timeline[i].behaviour != Behaviour::AdvertGone) {
                since = timeline[i].from;
            }
        }
        return since;
    }

    std::vector<std::string> listAt(std::int64_t t) const
    {
        std::vector<std::string> out;
        for (const std::size_t i : orderAt(t)) {
            if (listedAt(i, t)) {
                out.push_back(urls_[i]);
            }
        }
        return out;
    }

    // Where `r` stands in the list now (0: best).
    std::size_t rankOf(std::size_t r) const
    {
        return static_cast<std::size_t>(std::find(given_.begin(), given_.end(), urls_[r]) - given_.begin());
    }

    const Segment& segmentAt(std::size_t registry, std::int64_t t) const
    {
        const auto& timeline = s_.timelines[registry];
        std::size_t i = 0;
        while (i + 1 < timeline.size() && timeline[i + 1].from <= t) {
            ++i;
        }
        return timeline[i];
    }

    // Whether every segment of `r` overlapping [from, to] passes `ok`.
    template <typename Ok> bool throughout(std::size_t r, std::int64_t from, std::int64_t to, Ok ok) const
    {
        const auto& timeline = s_.timelines[r];
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            const std::int64_t a = timeline[i].from;
            const std::int64_t b = i + 1 < timeline.size() ? timeline[i + 1].from : kNever;
            if (b <= from || a > to) {
                continue;
            }
            if (!ok(timeline[i])) {
                return false;
            }
        }
        return true;
    }

    bool atOnceThroughout(std::size_t r, std::int64_t from, std::int64_t to) const
    {
        return throughout(r, from, to, [](const Segment& seg) { return seg.behaviour == Behaviour::AtOnce; });
    }

    // Listed and carrying out every request within `most` of its arrival;
    // `answers`: and telling the node (a silent registry never does).
    bool carriesOut(std::size_t r, std::int64_t from, std::int64_t to, std::int64_t most,
                    bool answers = false) const
    {
        return throughout(r, from, to, [&](const Segment& seg) {
            const auto within = carriesOutWithin(seg);
            return within && *within <= most && !(answers && seg.behaviour == Behaviour::Silent);
        });
    }

    Store& storeOf(std::size_t registry) { return stores_[s_.cluster ? 0 : registry]; }
    std::size_t storeIndex(std::size_t registry) const { return s_.cluster ? 0 : registry; }

    std::size_t registryOf(const std::string& url) const
    {
        return static_cast<std::size_t>(std::find(urls_.begin(), urls_.end(), url) - urls_.begin());
    }

    void record(const std::string& line)
    {
        if (log_.size() < 6000) {
            char at[32];
            std::snprintf(at, sizeof at, "%8.3f ", now_ / 1000.0);
            log_.push_back(at + line);
        }
    }

    void atBoundary()
    {
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            const Segment& seg = segmentAt(i, now_);
            if (seg.from == now_ && seg.behaviour == Behaviour::Forget) {
                Store& st = storeOf(i);
                if (st.holdsNode()) {
                    record("registry " + std::to_string(i) + " forgets the node");
                    st.drops.push_back(now_);
                }
                st.records.clear();
            }
        }
        const auto list = listAt(now_);
        if (list != given_) {
            given_ = list;
            listChanged_ = now_;
            std::string text = "registries listed:";
            for (const std::string& url : list) {
                text += " " + std::to_string(registryOf(url));
            }
            record(text);
            machine_.setRegistries(given_, Ms(now_));
            drain();
            record("  machine: " + machine_.describe());
        }
    }

    // ------------------------------------------------ the stores

    std::int64_t nextCollection() const
    {
        std::int64_t next = kNever;
        for (const Store& st : stores_) {
            if (st.holdsNode()) {
                next = std::min(next, st.heard + kCollection + 1);
            }
        }
        return next;
    }

    void collect()
    {
        for (std::size_t i = 0; i < stores_.size(); ++i) {
            Store& st = stores_[i];
            if (st.holdsNode() && now_ > st.heard + kCollection) {
                const auto node = st.records.find("node/" + kNode);
                const bool earlier = node != st.records.end() && node->second.earlierLife;
                st.records.clear();
                st.drops.push_back(now_);
                // An earlier life's registration the node never came back to
                // is no registration of this one.
                if (!earlier) {
                    st.collections.push_back(now_);
                }
                record("store " + std::to_string(i) + " drops the node (last heard " +
                       std::to_string(st.heard / 1000.0) + " s)");
            }
        }
    }

    static bool holdsThisLife(const Store& st)
    {
        const auto node = st.records.find("node/" + kNode);
        return node != st.records.end() && !node->second.earlierLife;
    }

    bool nodeHeldAnywhere() const
    {
        return std::any_of(stores_.begin(), stores_.end(), [](const Store& st) { return st.holdsNode(); });
    }

    bool wanted(const std::string& key, const Record& rec) const
    {
        return model_.count(key) > 0 && !rec.earlierLife;
    }

    // Whether the node wanted `key` at `t`, by its changes.
    bool wantedAt(const std::string& key, std::int64_t t) const
    {
        bool want = std::any_of(s_.resources.begin(), s_.resources.end(),
                                [&](const RegistryOp& op) { return keyOf(op) == key; });
        for (const Made& c : changes_) {
            if (c.at <= t && c.key == key) {
                want = !c.label.empty();
            }
        }
        return want;
    }

    // Whether a POST of `key` went to a registry of `reg`'s store after `t`.
    bool postedSince(std::size_t reg, const std::string& key, std::int64_t t) const
    {
        return std::any_of(sends_.begin(), sends_.end(), [&](const Send& x) {
            return x.kind == Kind::Post && x.key == key && x.at > t && storeIndex(x.registry) == storeIndex(reg);
        });
    }

    // A store carries a request out, now.
    long carryOut(std::size_t reg, const RegistrationMachine::Request& r)
    {
        gone_.clear();
        const long status = apply(reg, r);
        if (r.kind != Kind::Heartbeat && status < 300) {
            // A request carried out after a newer one of the same resource
            // (a queueing registry's, its transfer long ended) undoes what
            // the node has no way to learn of.
            Store& st = storeOf(reg);
            const std::int64_t sent = flights_[r.id].sentAt;
            gone_.insert(keyOf(r.op));
            for (const std::string& key : gone_) {
                const auto it = st.written.find(key);
                if (it != st.written.end() && sent < it->second) {
                    st.overtaken.insert(key);
                } else {
                    st.written[key] = sent;
                    st.overtaken.erase(key);
                }
            }
        }
        // A change counts as reached once a store held it within its
        // interval, whatever undoes it later.
        for (std::size_t i = nextLook_; i < changes_.size(); ++i) {
            look(changes_[i]);
        }
        return status;
    }

    // What a store does with a request.
    long apply(std::size_t reg, const RegistrationMachine::Request& r)
    {
        Store& st = storeOf(reg);
        if (r.kind == Kind::Heartbeat) {
            if (!st.holdsNode()) {
                return 404;
            }
            st.heard = now_;
            beats_[storeIndex(reg)].push_back(now_);
            if (st.records.at("node/" + kNode).earlierLife) {
                earlierBeats_.insert(r.id);
            }
            // A heartbeat it answers is the node's word to it as much as a
            // POST (a record the node cannot tell from this life's).
            st.posted["node/" + kNode] = std::max(st.posted["node/" + kNode], flights_[r.id].sentAt);
            return 200;
        }
        const std::string key = keyOf(r.op);
        if (r.kind == Kind::Post) {
            const auto parents = parentKeysOf(r.op);
            if (std::any_of(parents.begin(), parents.end(),
                            [&](const std::string& p) { return st.records.count(p) == 0; })) {
                return 400;
            }
            const auto it = st.records.find(key);
            const bool had = it != st.records.end();
            // An update of the node from an earlier life leaves that life's
            // registration in place, children and all.
            const bool earlier = had && it->second.earlierLife && r.op.type == "node";
            st.records[key] = Record{r.op.data["label"].get<std::string>(), earlier, parents};
            if (r.op.type == "node" && !had) {
                st.heard = now_;
                beats_[storeIndex(reg)].push_back(now_);
            }
            return had ? 200 : 201;
        }
        const auto it = st.records.find(key);
        if (it == st.records.end()) {
            return 404;
        }
        const bool earlier = it->second.earlierLife;
        // A DELETE the node sent while it no longer wanted the resource is
        // its own doing, also when it wants it back by the time the DELETE
        // is carried out; unless a newer POST had gone meanwhile (the
        // DELETE then undoes it).
        const std::int64_t sent = flights_[r.id].sentAt;
        const bool meant = !flights_[r.id].wantedAtSending && !postedSince(reg, key, sent);
        deletes_.push_back({now_, storeIndex(reg), key, earlier, wanted(key, it->second) && !meant, {}});
        // The children go with it, and theirs.
        std::set<std::string> gone = {key};
        for (bool more = true; more;) {
            more = false;
            for (auto i = st.records.begin(); i != st.records.end(); ++i) {
                if (gone.count(i->first) == 0 &&
                    std::any_of(i->second.parents.begin(), i->second.parents.end(),
                                [&](const std::string& p) { return gone.count(p) > 0; })) {
                    gone.insert(i->first);
                    deletes_.push_back({now_, storeIndex(reg), i->first, earlier,
                                        wanted(i->first, i->second) && !(meant && !postedSince(reg, i->first, sent)),
                                        key});
                    more = true;
                }
            }
        }
        for (const std::string& k : gone) {
            st.records.erase(k);
        }
        gone_ = gone;
        return 204;
    }

    // ------------------------------------------------ the node

    void applyChange(const Change& c)
    {
        const std::string key = keyOf(c.op);
        const bool post = c.op.kind == RegistryOp::Kind::Post;
        if (post) {
            model_[key] = c.op;
        } else {
            model_.erase(key);
        }
        changedAt_[key] = now_;
        // The change's bound is of a registry the node has word from: not
        // one whose latest heartbeat went unanswered within its wait, its
        // transfer still open, with no heartbeat or creating POST of the
        // node sent after it answered in time (to the node it failed; that
        // it answers at once by now the node learns only when asked again).
        int u = inUse();
        if (u >= 0 && lastBeat_[static_cast<std::size_t>(u)].second &&
            heardSent_[static_cast<std::size_t>(u)] < lastBeatSent_[static_cast<std::size_t>(u)]) {
            u = -1;
        }
        changes_.push_back({now_, key, post ? c.op.data["label"].get<std::string>() : "", false, u,
                            u >= 0 && waiting(key, now_)});
        look(changes_.back());
        record("change: " + key + (post ? " " + c.op.data["label"].get<std::string>() : " withdrawn"));
        machine_.change(c.op, Ms(now_));
        drain();
    }

    bool resourceInFlight() const
    {
        for (const auto& [id, f] : flights_) {
            if (!f.answered && f.request.kind != Kind::Heartbeat &&
                now_ < f.sentAt + f.request.timeout.count()) {
                return true;
            }
        }
        return false;
    }

    // The actions in the order the machine made them: one a snapshot
    // brings about comes after those already taken, as the client carries
    // them out.
    void drain()
    {
        for (auto actions = machine_.take(); !actions.empty(); actions = machine_.take()) {
            drainSome(actions);
        }
        checkRegistered();
    }

    // Rule 9: registered only where everything has gone. The registry in
    // use is the machine's own, not the oracle's: some store must have had
    // every resource the node wants POSTed to one of its registries since
    // it last created the node, but what a registry refused (or whose
    // parent it refused), what the node came to want after it last said
    // it was registered, and what the store holds from an earlier life.
    void checkRegistered()
    {
        const bool now = machine_.registered() && stopCalled_ < 0;
        if (now && registeredSince_ < 0) {
            registeredSince_ = now_;
        } else if (!now) {
            registeredSince_ = -1;
        }
        if (!now || !unsent_.empty()) {
            return;
        }
        // Told of a store that took the node afresh, the node begins again
        // (it may say it is registered the same moment, if nothing is left
        // to send).
        const std::int64_t since = std::max(registeredSince_, createdToldAt_);
        if (earlierLifeSeen_ >= since) {
            // What such a record told the node stands until the node hears
            // otherwise: the record dropped unseen changes nothing the node
            // knows.
            return;
        }
        std::string missing;
        for (const Store& st : stores_) {
            const auto node = st.records.find("node/" + kNode);
            if ((node != st.records.end() && node->second.earlierLife) || st.earlierToldAt > st.otherwiseToldAt) {
                // Its heartbeats answered from an earlier life's record say
                // to the node what one of a cluster that took this life's
                // would: the node cannot tell what lies under it, and that
                // record dropped since tells it nothing until it hears
                // otherwise from that store.
                earlierLifeSeen_ = now_;
                return;
            }
            std::string lacks;
            for (const auto& [key, op] : model_) {
                const auto it = st.posted.find(key);
                const auto rec = st.records.find(key);
                // A record of an earlier life the node cannot tell from one
                // another registry of a cluster took in this life.
                const bool earlier = rec != st.records.end() && rec->second.earlierLife;
                if ((it == st.posted.end() || it->second < st.createdBy) && !earlier && !refused(key, now_, true) &&
                    wantedAt(key, since)) {
                    lacks += " " + key;
                }
            }
            if (lacks.empty()) {
                return;
            }
            missing += " store " + std::to_string(&st - stores_.data()) + ":" + lacks + ";";
        }
        unsent_.push_back("unsent while registered at " + std::to_string(now_ / 1000.0) +
                          " s: never POSTed to a store since it last took the node:" + missing);
    }

    void drainSome(std::vector<RegistrationMachine::Action>& actions)
    {
        for (auto& a : actions) {
            switch (a.kind) {
            case RegistrationMachine::Action::Kind::Send:
                arrive(a.request);
                break;
            case RegistrationMachine::Action::Kind::Tell:
                record(std::string("told ") + (a.held ? "held (advert withdrawn)" : "not held (advert up)"));
                if (a.held && !told_) {
                    toldAt_ = now_;
                }
                told_ = a.held;
                tells_.push_back({now_, a.held});
                break;
            case RegistrationMachine::Action::Kind::Snapshot: {
                std::vector<RegistryOp> ops;
                for (const char* type : {"node", "device", "source", "flow", "sender", "receiver"}) {
                    for (const auto& [key, op] : model_) {
                        if (op.type == type) {
                            ops.push_back(op);
                        }
                    }
                }
                machine_.snapshot(ops, a.stamp, Ms(now_));
                break;
            }
            case RegistrationMachine::Action::Kind::Log:
                record("  log: " + a.text);
                break;
            }
        }
    }

    // ------------------------------------------------ requests

    void arrive(const RegistrationMachine::Request& r)
    {
        const std::size_t reg = registryOf(r.registry);
        flights_[r.id] = Flight{r, now_, false, false};
        flights_[r.id].followsAnswer = lastAnswerAt_[reg] == now_;
        if (r.kind != Kind::Heartbeat) {
            flights_[r.id].wantedAtSending = wantedAt(keyOf(r.op), now_);
        }
        judging_.insert({now_ + r.timeout.count(), r.id});
        lastSent_[reg] = now_;
        const std::string key = r.kind == Kind::Heartbeat ? "heartbeat" : keyOf(r.op);
        sends_.push_back({now_, reg, key, r.kind, r.id});
        if (r.kind == Kind::Post) {
            sentKeys_.insert(key);
            storeOf(reg).posted[key] = now_;
            if (r.op.type == "node") {
                forgot_[reg] = false; // registering there
                ++nodePostsOut_[reg];
                if (told_ && toldAt_ < now_) {
                    flights_[r.id].keepsAdvert = true;
                    ++nodePostsOpen_[reg];
                }
            }
        }
        if (stopCalled_ >= 0 && r.kind == Kind::Delete) {
            if (firstStopDelete_ < 0) {
                firstStopDelete_ = now_;
            }
        }
        const Segment& seg = segmentAt(reg, now_);
        RegistrationMachine::Answer answer;
        std::int64_t delay = kLatency;
        bool carry = true;       // now
        bool carryLater = false; // when it answers
        bool answers = true;
        const auto fail = [&](long status, bool reached, const char* reason) {
            carry = false;
            answer.status = status;
            answer.reached = reached;
            answer.reason = reason;
        };
        // A failure at random, where the registry would answer: at once,
        // carrying nothing out.
        const bool wouldAnswer = seg.behaviour == Behaviour::AtOnce || seg.behaviour == Behaviour::Forget ||
                                 seg.behaviour == Behaviour::AdvertGone ||
                                 seg.behaviour == Behaviour::RefuseOne || seg.behaviour == Behaviour::Late ||
                                 seg.behaviour == Behaviour::Queued;
        const bool stray =
            s_.failsAtRandom && wouldAnswer && std::uniform_int_distribution<int>(0, 19)(chance_) == 0;
        if (stray) {
            if (std::uniform_int_distribution<int>(0, 1)(chance_) == 0) {
                fail(500, true, "");
            } else {
                fail(0, true, "connection closed");
            }
        }
        switch (stray ? Behaviour::AtOnce : seg.behaviour) {
        case Behaviour::AtOnce:
        case Behaviour::Forget:
        case Behaviour::AdvertGone:
            break;
        case Behaviour::RefuseOne:
            if (key == seg.refused && r.kind != Kind::Delete) {
                fail(seg.refuseStatus, true, "");
            }
            break;
        case Behaviour::Late:
        case Behaviour::Queued:
            delay = std::uniform_int_distribution<std::int64_t>(seg.lateLeast, seg.lateMost)(rng_);
            carry = seg.behaviour == Behaviour::Late;
            carryLater = !carry;
            break;
        case Behaviour::Silent:
            answers = false;
            break;
        case Behaviour::Never:
            carry = false;
            answers = false;
            break;
        case Behaviour::Refuse:
            fail(0, false, "connection refused");
            break;
        case Behaviour::ConnectTimeout:
            fail(0, false, "connection timed out");
            delay = r.limit.count();
            break;
        case Behaviour::Close:
            fail(0, true, "connection closed");
            break;
        case Behaviour::Error500:
            fail(500, true, "");
            break;
        case Behaviour::Flaky:
            if (std::uniform_int_distribution<int>(0, 99)(rng_) < seg.flakiness) {
                switch (std::uniform_int_distribution<int>(0, 2)(rng_)) {
                case 0:
                    fail(500, true, "");
                    break;
                case 1:
                    carry = false;
                    answers = false;
                    break;
                default:
                    fail(0, true, "connection closed");
                }
            }
            break;
        }
        if (carry) {
            answer.status = carryOut(reg, r);
        }
        const std::string what =
            r.kind == Kind::Heartbeat ? "HEARTBEAT" : (r.kind == Kind::Post ? "POST " : "DELETE ") + key;
        record("-> registry " + std::to_string(reg) + " #" + std::to_string(r.id) + " " + what + " (" +
               nameOf(seg.behaviour) + (stray ? ", failing at random" : "") + ")" +
               (answer.status ? " -> " + std::to_string(answer.status) : "") +
               (delay > kLatency ? " in " + std::to_string(delay) + " ms" : "") +
               (carryLater ? ", carried out then" : ""));
        if (!answers || delay > r.limit.count()) {
            // The transfer ends at its limit, unanswered; a queueing
            // registry still carries the request out at its time.
            RegistrationMachine::Answer none;
            none.reached = true;
            none.reason = "no answer";
            events_.push({now_ + r.limit.count(), seq_++, r.id, none, false, true});
            if (carryLater) {
                events_.push({now_ + delay, seq_++, r.id, {}, true, false});
            }
        } else {
            events_.push({now_ + delay, seq_++, r.id, answer, carryLater, true});
        }
    }

    void happen(Event e)
    {
        auto it = flights_.find(e.id);
        if (e.carry) {
            const long status = carryOut(registryOf(it->second.request.registry), it->second.request);
            record("registry " + std::to_string(registryOf(it->second.request.registry)) + " carries out #" +
                   std::to_string(e.id) + " -> " + std::to_string(status));
            if (e.deliver) {
                e.answer.status = status;
            }
        }
        if (!e.deliver) {
            return;
        }
        Flight& f = it->second;
        f.answered = true;
        if (f.keepsAdvert) {
            // Its transfer ended: a late 201 no longer may come.
            --nodePostsOpen_[registryOf(f.request.registry)];
        }
        // An answer at its time-out is too late: the node judged it by then,
        // and hears it as a late one.
        const std::int64_t deadline = f.sentAt + f.request.timeout.count();
        if (!f.judged && now_ >= deadline) {
            judge(f, {}, deadline, true);
        }
        if (!f.judged) {
            judge(f, e.answer, now_);
        } else {
            lateAnswer(f, e.answer.status);
        }
        record("<- #" + std::to_string(e.id) + " " +
               (e.answer.status ? std::to_string(e.answer.status) : e.answer.reason));
        answersAt_[e.id] = {now_, e.answer.status};
        if (f.request.kind == Kind::Heartbeat && e.answer.status == 200 && earlierBeats_.count(e.id) > 0) {
            storeOf(registryOf(f.request.registry)).earlierToldAt = now_;
        } else if ((f.request.kind == Kind::Heartbeat && e.answer.status == 404) ||
                   (f.request.kind == Kind::Post && f.request.op.type == "node" && e.answer.status == 201)) {
            storeOf(registryOf(f.request.registry)).otherwiseToldAt = now_;
        }
        if (e.answer.status > 0) {
            lastAnswerAt_[registryOf(f.request.registry)] = now_;
        }
        if (f.request.kind == Kind::Post && e.answer.status > 0) {
            postAnswers_[keyOf(f.request.op)].push_back({now_, e.answer.status});
            if (e.answer.status == 201 && f.request.op.type == "node") {
                Store& st = storeOf(registryOf(f.request.registry));
                st.createdBy = std::max(st.createdBy, f.sentAt);
                createdToldAt_ = now_;
            }
        }
        machine_.answered(e.id, e.answer, Ms(now_));
        drain();
    }

    // Requests whose time-out passed unanswered: failed, as the node judges.
    void judgeDue()
    {
        while (!judging_.empty() && judging_.begin()->first <= now_) {
            const auto [deadline, id] = *judging_.begin();
            judging_.erase(judging_.begin());
            Flight& f = flights_[id];
            if (!f.judged) {
                judge(f, {}, deadline, true);
            }
        }
    }

    // What the node could tell of the registry from a request's outcome.
    // A request left unanswered at its time-out fails for certain only once
    // its transfer ended without an answer: till then a late one may come.
    void judge(Flight& f, const RegistrationMachine::Answer& a, std::int64_t at, bool timedOut = false)
    {
        f.judged = true;
        judging_.erase({f.sentAt + f.request.timeout.count(), f.request.id});
        const long status = a.status;
        const bool nodePost = f.request.kind == Kind::Post && f.request.op.type == "node";
        Verdict v = Verdict::Answered;
        if (status == 0 || status >= 500 ||
            (f.request.kind == Kind::Heartbeat && status != 200 && status != 404) ||
            (nodePost && status >= 400)) {
            v = Verdict::Failed;
        } else if ((f.request.kind == Kind::Heartbeat && status == 200) ||
                   (f.request.kind == Kind::Post && status < 300 && !(nodePost && status == 200))) {
            // (A 200 to the node's own POST may be an earlier life's record,
            // which the node deletes to register afresh.)
            v = Verdict::Holds;
        }
        const std::size_t reg = registryOf(f.request.registry);
        if (nodePost) {
            --nodePostsOut_[reg];
        }
        const std::int64_t certain = timedOut ? f.sentAt + f.request.limit.count() : at;
        // A wait that ended in the moment a newer request was answered
        // ended first (the node sent that one on its failure): that answer
        // is the later word.
        const bool first = timedOut && at == lastVerdict_[reg].at && lastVerdict_[reg].sent > f.sentAt;
        if (at >= lastVerdict_[reg].at && !first) {
            lastVerdict_[reg] = {at, v, status == 0 ? kNever : at - f.sentAt, certain, f.sentAt};
            saysHolds_[reg] = v == Verdict::Holds;
        }
        if (!timedOut && at >= lastAnswer_[reg].at) {
            lastAnswer_[reg] = {at, v == Verdict::Holds, f.sentAt};
        }
        // An answer to an older request, heard after a newer one failed, is
        // older word: it does not say the registry holds the node.
        if (at >= holdVerdict_[reg].at && (v == Verdict::Failed || holdVerdict_[reg].verdict != Verdict::Failed ||
                                           f.sentAt >= holdVerdict_[reg].sent)) {
            holdVerdict_[reg] = {at, v, status == 0 ? kNever : at - f.sentAt, certain, f.sentAt};
        }
        if (f.request.kind == Kind::Heartbeat && at >= lastBeat_[reg].first) {
            // A heartbeat timing out after a newer one was answered: the
            // store heard the node since, and the registry works.
            const bool behind = timedOut && lastBeat_[reg].first >= 0 && !lastBeat_[reg].second &&
                                lastBeatSent_[reg] > f.sentAt;
            lastBeat_[reg] = {at, v == Verdict::Failed};
            beatCertain_[reg] = certain;
            beatBehind_[reg] = behind;
            if (!behind) {
                lastBeatSent_[reg] = f.sentAt;
            }
            beatAnsweredLate_[reg] = false;
        }
        // Of two failed heartbeats, the newer one's failure stands: an older
        // one timing out after it may yet be answered late.
        if (f.request.kind == Kind::Heartbeat && at >= holdBeat_[reg].at &&
            (!holdBeat_[reg].failed || f.sentAt >= holdBeat_[reg].sent)) {
            holdBeat_[reg] = {at, v == Verdict::Failed, f.sentAt, certain};
        }
        if (!timedOut && ((f.request.kind == Kind::Heartbeat && (status == 200 || status == 404)) ||
                          (nodePost && status == 201))) {
            heardSent_[reg] = std::max(heardSent_[reg], f.sentAt);
        }
        // A 404 to a heartbeat that went before the node's POST there may be
        // older than that POST (a registry that queues carries them out in
        // its own order): it says the registry lacks the node only without
        // one since.
        if (at >= lastVerdict_[reg].at || f.request.kind != Kind::Heartbeat) {
            forgot_[reg] = f.request.kind == Kind::Heartbeat && status == 404 && !nodePostSince(reg, f.sentAt);
        }
        if (f.request.kind == Kind::Heartbeat && status == 404) {
            heardLacking(f, reg);
        }
        // The registry in use: of the latest request answered as one in use.
        const bool inUseAnswer =
            v == Verdict::Holds || (v == Verdict::Answered && f.request.kind != Kind::Heartbeat);
        // Of two sent in the same moment, the better listed: the node takes
        // a better registry holding it (a worse one it only keeps).
        const bool newer =
            f.sentAt > inUseSent_ ||
            (f.sentAt == inUseSent_ && (inUse_ < 0 || rankOf(reg) <= rankOf(static_cast<std::size_t>(inUse_))));
        if (inUseAnswer && (stopCalled_ < 0 || f.sentAt < stopCalled_) && newer) {
            if (inUse_ < 0 || storeIndex(static_cast<std::size_t>(inUse_)) != storeIndex(reg)) {
                storeInUseSince_ = at;
            }
            inUseSent_ = f.sentAt;
            inUse_ = static_cast<int>(reg);
        }
    }

    // A heartbeat's 404 tells the node, as it hears it, that the store
    // lacks the node, unless the store may have taken the node since that
    // heartbeat went: a POST of the node went to a registry of it since,
    // or one is still on its way there (a store gets the node back only by
    // its POST, and a queueing one carries requests out in its own order).
    void heardLacking(const Flight& f, std::size_t reg)
    {
        const std::size_t store = storeIndex(reg);
        const std::string node = "node/" + kNode;
        const bool since = std::any_of(sends_.begin(), sends_.end(), [&](const Send& x) {
            return x.kind == Kind::Post && x.key == node && storeIndex(x.registry) == store && x.at > f.sentAt;
        });
        const bool open = std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
            const Flight& o = entry.second;
            return o.request.kind == Kind::Post && keyOf(o.request.op) == node && !o.answered &&
                   now_ < o.sentAt + o.request.limit.count() && storeIndex(registryOf(o.request.registry)) == store;
        });
        if (!since && !open) {
            lackHeard_[reg] = now_;
        }
    }

    // Whether a POST of the node went to a registry of `store` after `t`
    // and is still on its way: till it is answered, the node cannot tell
    // the store's record of it from one of an earlier life.
    bool nodePostOpenSince(std::size_t store, std::int64_t t) const
    {
        return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
            const Flight& o = entry.second;
            return o.request.kind == Kind::Post && keyOf(o.request.op) == "node/" + kNode && o.sentAt > t &&
                   !o.answered && now_ < o.sentAt + o.request.limit.count() &&
                   storeIndex(registryOf(o.request.registry)) == store;
        });
    }

    // Whether the node's POST went to `reg` after `t`.
    bool nodePostSince(std::size_t reg, std::int64_t t) const
    {
        return std::any_of(sends_.begin(), sends_.end(), [&](const Send& x) {
            return x.registry == reg && x.kind == Kind::Post && x.key == "node/" + kNode && x.at > t;
        });
    }

    // A 2xx after the node stopped waiting is the registry's answer all the
    // same: it is slow, not failed. So is a heartbeat's late 404 where
    // nothing newer was heard from that registry, which says besides that
    // it lacks the node, unless the node registered there after that
    // heartbeat went. (One older than an answer known already is stale.)
    void lateAnswer(const Flight& f, long status)
    {
        const bool beat = f.request.kind == Kind::Heartbeat;
        const std::size_t reg = registryOf(f.request.registry);
        if (status != 0 && now_ >= lastAnswer_[reg].at) {
            const bool nodePost = f.request.kind == Kind::Post && f.request.op.type == "node";
            lastAnswer_[reg] = {now_,
                                beat ? status == 200
                                     : f.request.kind == Kind::Post && status >= 200 && status < 300 &&
                                           !(nodePost && status == 200),
                                f.sentAt};
        }
        const bool lacks = beat && status == 404 && lastVerdict_[reg].sent <= f.sentAt;
        if (beat && status == 404) {
            heardLacking(f, reg);
        }
        // Any answer to the latest heartbeat, a stale 404 too, says that the
        // registry takes heartbeats: it is no registry failed for the advert.
        if (beat && (status == 200 || status == 404) && now_ >= lastBeat_[reg].first &&
            f.sentAt >= lastBeatSent_[reg]) {
            beatAnsweredLate_[reg] = true;
        }
        if (!(beat ? status == 200 || lacks : (status >= 200 && status < 300))) {
            return;
        }
        if (now_ >= lastVerdict_[reg].at) {
            // Not failed; whether it holds the node now the node learns from
            // what it asks next.
            lastVerdict_[reg] = {now_, Verdict::Answered, now_ - f.sentAt, now_, f.sentAt};
            // A late 200 to a heartbeat or 2xx to a POST under the node says
            // all the same where the node is held (not a 200 to the node's
            // own POST: an earlier life's record).
            saysHolds_[reg] = beat ? status == 200
                                   : f.request.kind == Kind::Post &&
                                         !(f.request.op.type == "node" && status == 200);
        }
        if (now_ >= holdVerdict_[reg].at) {
            holdVerdict_[reg] = lastVerdict_[reg];
        }
        if (beat && now_ >= lastBeat_[reg].first) {
            lastBeat_[reg] = {now_, false};
            lastBeatSent_[reg] = f.sentAt;
        }
        // As in time: an older heartbeat's late 200 heard after a newer one
        // was refused does not undo that refusal.
        if (beat && now_ >= holdBeat_[reg].at &&
            (!holdBeat_[reg].failed || f.sentAt >= holdBeat_[reg].sent)) {
            holdBeat_[reg] = {now_, false, f.sentAt, now_};
        }
        if (lacks && !nodePostSince(reg, f.sentAt)) {
            forgot_[reg] = true;
        }
        // A POST taken, however late, is newer word than a 404 heard before
        // it, as it is when it comes in time (judge()): the registry took
        // the node, and a store that drops it afterwards does so unseen.
        if (!beat && f.request.kind == Kind::Post) {
            forgot_[reg] = false;
        }
    }

    // Its latest request failed, or its latest heartbeat: a registry that
    // takes resources but not heartbeats cannot keep the node.
    // `forAdvert`: a heartbeat answered late (a 404 older than what was
    // heard since too) did not fail, whatever else it says; nor did one
    // that timed out after a newer one was answered.
    bool failed(std::size_t r, bool forAdvert = false) const
    {
        return (lastVerdict_[r].at >= 0 && lastVerdict_[r].verdict == Verdict::Failed &&
                now_ >= lastVerdict_[r].certain) ||
               (lastBeat_[r].second && now_ >= beatCertain_[r] && !(forAdvert && (beatAnsweredLate_[r] || beatBehind_[r])));
    }

    // The registry in use, as the oracle tells it; -1: unknown.
    int inUse() const { return inUse_ >= 0 && !failed(static_cast<std::size_t>(inUse_)) ? inUse_ : -1; }

    // ------------------------------------------------ watching as it runs

    void noteHeld()
    {
        for (Store& st : stores_) {
            const bool held = st.holdsNode();
            if (held && (st.held.empty() || st.held.back().second != kNever)) {
                st.held.push_back({now_, kNever});
            } else if (!held && !st.held.empty() && st.held.back().second == kNever) {
                st.held.back().second = now_;
            }
        }
    }

    // A condition that must not hold for longer than `slack`: its onset,
    // and whether it was told.
    struct Watch {
        std::int64_t since = -1;
        bool told = false;
        // Whether it breaks the rule now.
        bool update(bool holds, std::int64_t now, std::int64_t slack)
        {
            if (!holds) {
                since = -1;
                told = false;
                return false;
            }
            if (since < 0) {
                since = now;
            }
            if (now - since > slack && !told) {
                told = true;
                return true;
            }
            return false;
        }
    };

    // Rules 4 and 8, at every event and tick.
    void watch()
    {
        if (stopCalled_ >= 0) {
            return;
        }
        // Rule 4: withdrawn while nothing can hold the node: every listed
        // registry failed, or said it lacks the node and is not asked to
        // take it. The node's POST on its way may yet be taken: its answer
        // is waited for; and where the advert was down already when it
        // went, until its transfer ends (a late 201 may come, and the node
        // cannot know it will not: putting the advert up meanwhile would
        // only take it down again). Withdrawing the advert for a POST that
        // is not yet taken earns no more than the node's wait.
        // A registry listed again is a new one (as below): what it said to a
        // request of before, failure or 404, is no word on it now.
        bool allFailed = true;
        for (std::size_t r = 0; r < urls_.size(); ++r) {
            const bool before = lastVerdict_[r].at >= 0 && lastVerdict_[r].sent < listedAgainAt(r, now_);
            if (listedAt(r, now_) && ((!failed(r, true) && !forgot_[r]) || before || nodePostsOut_[r] > 0 ||
                                      nodePostsOpen_[r] > 0)) {
                allFailed = false;
            }
        }
        if (neither_.update(told_ && !nodeHeldAnywhere() && allFailed, now_, kSecond)) {
            unheld_.push_back("neither held nor advertised from " + std::to_string(neither_.since / 1000.0) +
                              " s, still at " + std::to_string(now_ / 1000.0) +
                              " s, though every listed registry failed or lacks the node");
        }
        // Rule 4: advertised while a registry holds the node and says so.
        // A record from an earlier life is no registration of this one: a
        // store refusing this life's node may answer its heartbeats from
        // that record, and the node, not registered, keeps its advert.
        int holding = -1;
        for (std::size_t r = 0; r < urls_.size(); ++r) {
            const Last& last = holdVerdict_[r];
            const bool beatFailed = holdBeat_[r].failed && now_ >= holdBeat_[r].certain;
            if (listedAt(r, now_) && !failed(r) && !beatFailed && last.verdict == Verdict::Holds &&
                last.at >= now_ - kInterval - kSecond && last.at - last.latency >= listedAgainAt(r, now_) &&
                last.sent >= lackHeard_[r] && !nodePostOpenSince(storeIndex(r), last.sent) &&
                lastSent_[r] >= now_ - kInterval - kSecond && holdsThisLife(storeOf(r))) {
                holding = static_cast<int>(r);
            }
        }
        if (advertised_.update(!told_ && holding >= 0, now_, kSecond)) {
            unheld_.push_back("advertised from " + std::to_string(advertised_.since / 1000.0) +
                              " s, still at " + std::to_string(now_ / 1000.0) + " s, though registry " +
                              std::to_string(holding) +
                              ", asked and answering as one holding the node, holds it");
        }
        // Rule 8: a better registry that works, not in use.
        const int u = inUse();
        // The registry in use above goes by answers in time alone: a node
        // whose current registry answers late, holding the node, stays with
        // it where it is listed before `b`, not failed and still asked,
        // whatever registry answered a side heartbeat in time meanwhile;
        // and a node on its way to such a registry (acting on its word at
        // once: asking it again, registering there) goes rightly there
        // while that request is awaited.
        const auto goingTo = [&](std::size_t x) {
            return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
                const Flight& f = entry.second;
                return f.followsAnswer && !f.answered && now_ < f.sentAt + f.request.timeout.count() &&
                       registryOf(f.request.registry) == x;
            });
        };
        const auto keptBefore = [&](std::size_t b) {
            for (std::size_t x = 0; x < urls_.size(); ++x) {
                if (x == b || !listedAt(x, now_) || rankOf(x) >= rankOf(b) || failed(x)) {
                    continue;
                }
                // Its last answer: a request that timed out since, its
                // transfer still open, leaves it slow, not failed.
                if ((lastAnswer_[x].holds && lastAnswer_[x].sent >= listedAgainAt(x, now_) &&
                     lastSent_[x] >= now_ - kInterval - kSecond) ||
                    goingTo(x)) {
                    return true;
                }
            }
            return false;
        };
        for (std::size_t b = 0; b < urls_.size(); ++b) {
            const auto& last = lastVerdict_[b];
            const bool better =
                u >= 0 && static_cast<int>(b) != u && listedAt(b, now_) &&
                listedAt(static_cast<std::size_t>(u), now_) &&
                rankOf(b) < rankOf(static_cast<std::size_t>(u)) && listChanged_ <= now_ - kInterval &&
                (last.at < 0 || (last.verdict != Verdict::Failed && last.latency <= kSecond)) &&
                atOnceThroughout(b, now_ - 2 * kInterval, now_) && !keptBefore(b);
            if (chosen_.size() <= b) {
                chosen_.resize(b + 1);
            }
            if (chosen_[b].update(better, now_, kInterval + kSecond)) {
                unchosen_.push_back("registry " + std::to_string(b) + ", listed before registry " +
                                    std::to_string(u) + " in use and answering at once, not in use from " +
                                    std::to_string(chosen_[b].since / 1000.0) + " s to " +
                                    std::to_string(now_ / 1000.0) + " s");
            }
        }
    }

    // Whether `key`, or (with `withParents`) a parent of it, was last
    // answered a 4xx by `t`: a registry refusing it is not asked the same
    // again without a change (IS-04: not re-attempted without corrective
    // action), and takes no child meanwhile.
    bool refused(const std::string& key, std::int64_t t, bool itself) const
    {
        if (itself) {
            const auto it = postAnswers_.find(key);
            if (it != postAnswers_.end()) {
                long last = 0;
                for (const auto& [at, status] : it->second) {
                    if (at <= t) {
                        last = status;
                    }
                }
                if (last >= 400 && last < 500) {
                    return true;
                }
            }
        }
        const auto parents = parents_.find(key);
        if (parents == parents_.end()) {
            return false;
        }
        return std::any_of(parents->second.begin(), parents->second.end(),
                           [&](const std::string& p) { return refused(p, t, true); });
    }

    void tick()
    {
        // Rule 7: when the node is whole in a store again.
        // Of what it wanted at the loss and wants still: what it made
        // since is the changes' rule's, not a recovery's (the bound counts
        // what it wanted at the loss).
        for (auto& [drop, recovered] : recoveries_) {
            if (recovered >= 0) {
                continue;
            }
            const std::set<std::string> then = wantedKeysAt(drop.first);
            if (std::any_of(stores_.begin(), stores_.end(), [&](const Store& st) { return whole(st, then); })) {
                recovered = now_;
            }
        }
        for (std::size_t i = 0; i < stores_.size(); ++i) {
            for (const std::int64_t d : stores_[i].drops) {
                if (recoveries_.count({d, i}) == 0) {
                    recoveries_[{d, i}] = -1;
                }
            }
        }
        converged();
    }

    // Everything the node wants is in `st` (at any label), but what a
    // registry refuses.
    bool whole(const Store& st) const
    {
        return st.holdsNode() && std::all_of(model_.begin(), model_.end(), [&](const auto& m) {
                   return st.records.count(m.first) > 0 || refused(m.first, now_, true);
               });
    }

    // Whole as to what of `of` the node still wants.
    bool whole(const Store& st, const std::set<std::string>& of) const
    {
        return st.holdsNode() && std::all_of(model_.begin(), model_.end(), [&](const auto& m) {
                   return of.count(m.first) == 0 || st.records.count(m.first) > 0 ||
                          refused(m.first, now_, true);
               });
    }

    // Rule 6.
    // Whether a request of `key`, of a resource it lies under, or of one
    // under it (a withdrawal waits for its children's), is still on its way
    // to any registry (the node cannot tell which share a store): the node
    // holds the next state of it back until that one ends (a queueing
    // registry may yet carry it out). A withdrawn resource waits for every
    // withdrawn one under it, however deep: a source's DELETE waits for its
    // flow's, which waits for that of a sender whose POST is on its way.
    // One that ended after `since` counts as on its way.
    bool waiting(const std::string& key, std::int64_t since) const
    {
        std::set<std::string> under = {key};
        const bool withdrawn = model_.count(key) == 0;
        for (std::vector<std::string> todo = {key}; !todo.empty();) {
            const std::string k = todo.back();
            todo.pop_back();
            for (const auto& [child, parents] : parents_) {
                if (std::find(parents.begin(), parents.end(), k) != parents.end() && under.insert(child).second &&
                    withdrawn && model_.count(child) == 0) {
                    todo.push_back(child);
                }
            }
        }
        for (std::vector<std::string> todo = {key}; !todo.empty();) {
            const std::string k = todo.back();
            todo.pop_back();
            const auto it = parents_.find(k);
            if (it == parents_.end()) {
                continue;
            }
            for (const std::string& p : it->second) {
                if (under.insert(p).second) {
                    todo.push_back(p);
                }
            }
        }
        return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
            const Flight& f = entry.second;
            if (f.request.kind == Kind::Heartbeat || under.count(keyOf(f.request.op)) == 0) {
                return false;
            }
            const auto answer = answersAt_.find(entry.first);
            return !f.answered || (answer != answersAt_.end() && answer->second.first > since);
        });
    }

    void converged()
    {
        const std::int64_t calm = kInterval * 3 / 2;
        const int u = inUse();
        // A store just taken into use (rule 8 moves the node to a better
        // registry of a store of its own) is filled in the moment after.
        if (!unconverged_.empty() || u < 0 || listChanged_ > now_ - calm || storeInUseSince_ > now_ - kSecond) {
            return;
        }
        bool any = false;
        for (std::size_t r = 0; r < urls_.size(); ++r) {
            if (listedAt(r, now_)) {
                any = true;
                if (!atOnceThroughout(r, now_ - calm, now_)) {
                    return;
                }
            }
        }
        if (!any || !listedAt(static_cast<std::size_t>(u), now_)) {
            return;
        }
        const Store& st = storeOf(static_cast<std::size_t>(u));
        const auto recent = [&](const std::string& key) {
            const auto it = changedAt_.find(key);
            return it != changedAt_.end() && it->second > now_ - kSecond;
        };
        std::string stale, earlier, missing, extra;
        // Undone by a request the node saw end long before: not for the
        // node to know. Nor is a record the node's registration of an
        // earlier life left in place, where the store answered as one
        // holding the node (a probe's 200, or a 200 the node's own
        // unanswered POST may have earned): only the Query API would tell.
        const auto earlierNode = [&] {
            const auto it = st.records.find("node/" + kNode);
            return it != st.records.end() && it->second.earlierLife;
        }();
        // A request that ended within the last second counts as on its
        // way: what it held back takes the node a moment to send.
        const auto unknowable = [&](const std::string& key) {
            return recent(key) || st.overtaken.count(key) > 0 || waiting(key, now_ - kSecond);
        };
        for (const auto& [key, op] : model_) {
            if (unknowable(key) || refused(key, now_, true)) {
                continue;
            }
            const auto it = st.records.find(key);
            if (it == st.records.end()) {
                missing += " " + key;
            } else if (it->second.earlierLife) {
                if (!earlierNode) {
                    stale += " " + key + " (an earlier life's)";
                }
            } else if (it->second.version != op.data["label"].get<std::string>()) {
                stale += " " + key + " at " + it->second.version;
            }
        }
        for (const auto& [key, rec] : st.records) {
            if (model_.count(key) > 0 || unknowable(key)) {
                continue;
            }
            if (rec.earlierLife) {
                if (!earlierNode) {
                    earlier += " " + key;
                }
            } else if (sentKeys_.count(key) > 0) {
                extra += " " + key;
            }
        }
        if (stale.empty() && earlier.empty() && missing.empty() && extra.empty()) {
            return;
        }
        std::string text = "not converged at " + std::to_string(now_ / 1000.0) + " s in store " +
                           std::to_string(storeIndex(static_cast<std::size_t>(u))) + " (registry " +
                           std::to_string(u) + " in use):";
        for (const auto& [name, keys] : {std::pair<const char*, const std::string&>{"stale records", stale},
                                         {"earlier-life records", earlier},
                                         {"missing", missing},
                                         {"extra", extra}}) {
            if (!keys.empty()) {
                text += std::string(" ") + name + ":" + keys + ";";
            }
        }
        const std::int64_t beat = earlierNode ? takenByBeatFrom(storeIndex(static_cast<std::size_t>(u))) : -1;
        if (beat >= 0) {
            answeredForEarlierLife_ = true;
            text += " the store answers for an earlier life's record, taken by a heartbeat's 200 at " +
                    std::to_string(beat / 1000.0) + " s;";
        }
        unconverged_.push_back(text);
    }

    // When the node first heard a heartbeat's 200 from a registry of store
    // `si` since the last 201 to its POST there: the store answered as one
    // of a cluster holding this life's node would, and nothing but the
    // Query API tells the two apart. -1: no such 200, or the node sent the
    // DELETE of its record there since that 201 (it learnt the record was
    // an earlier life's from a 200 to its fresh POST).
    std::int64_t takenByBeatFrom(std::size_t si) const
    {
        const std::string node = "node/" + kNode;
        const auto heard = [&](const Send& x, bool beat, long status) {
            const auto a = answersAt_.find(x.id);
            const bool kind = beat ? x.kind == Kind::Heartbeat : x.kind == Kind::Post && x.key == node;
            return kind && storeIndex(x.registry) == si && a != answersAt_.end() && a->second.second == status
                       ? a->second.first
                       : -1;
        };
        std::int64_t created = -1;
        for (const Send& x : sends_) {
            created = std::max(created, heard(x, false, 201));
        }
        if (std::any_of(sends_.begin(), sends_.end(), [&](const Send& x) {
                return x.kind == Kind::Delete && x.key == node && storeIndex(x.registry) == si && x.at > created;
            })) {
            return -1;
        }
        std::int64_t beat = kNever;
        for (const Send& x : sends_) {
            const std::int64_t at = heard(x, true, 200);
            if (at > created) {
                beat = std::min(beat, at);
            }
        }
        return beat == kNever ? -1 : beat;
    }

    // ------------------------------------------------ the rules judged at the end

    // Rule 1.
    void checkCollections(std::vector<std::string>& v) const
    {
        for (std::size_t si = 0; si < stores_.size(); ++si) {
            for (const std::int64_t drop : stores_[si].collections) {
                if (stopCalled_ >= 0 && drop > stopCalled_) {
                    continue; // a node that stopped is no longer heard from
                }
                const std::int64_t from = drop - kCollection - 1;
                // Another store took the node meanwhile: it went there.
                bool elsewhere = false;
                for (const auto& [sj, beats] : beats_) {
                    if (sj != si && std::any_of(beats.begin(), beats.end(),
                                                [&](std::int64_t t) { return t >= from && t <= drop; })) {
                        elsewhere = true;
                    }
                }
                if (elsewhere) {
                    continue;
                }
                // Rule only what can be met: with one heartbeat an interval,
                // a registry that carries out well keeps the node only if
                // the node talks to it. A registry of the store that goes
                // silent is found out an interval and a heartbeat's wait
                // after the last heartbeat it carried out: one asked then
                // keeps the store if it carries out at once; else every
                // registry of the store listed meanwhile must have carried
                // out in time.
                const auto every = [&](std::int64_t bound) {
                    bool any = false;
                    for (std::size_t q = 0; q < urls_.size(); ++q) {
                        if (storeIndex(q) != si || !(listedAt(q, from) || listedAt(q, drop))) {
                            continue;
                        }
                        any = true;
                        // One that never answers gives the node no sign to
                        // keep to it by.
                        if (!carriesOut(q, from - bound, drop, bound, true)) {
                            return false;
                        }
                    }
                    return any;
                };
                for (std::size_t r = 0; r < urls_.size(); ++r) {
                    if (storeIndex(r) != si) {
                        continue;
                    }
                    // Whatever the others of the store do (silent, never
                    // answering, failing): the node finds the registry it
                    // heartbeats failed at most an interval and a
                    // heartbeat's wait, 10 s, after the last heartbeat it
                    // carried out, and one carrying out within a second then
                    // keeps the store before its collection at 12 s.
                    if (carriesOut(r, from - kSecond, drop, kSecond, true)) {
                        v.push_back("store " + std::to_string(si) + " dropped the node at " +
                                    std::to_string(drop / 1000.0) + " s while registry " + std::to_string(r) +
                                    " of it carried out every request within 1 s");
                        break;
                    }
                    if (!every(8 * kSecond)) {
                        continue;
                    }
                    if (every(6 * kSecond)) {
                        v.push_back(
                            "store " + std::to_string(si) + " dropped the node at " +
                            std::to_string(drop / 1000.0) +
                            " s while every listed registry of it carried out every request within 6 s");
                        break;
                    }
                    // Within 8 s: one drop at the onset of the lateness past
                    // 6 s (a heartbeat carried out at once, the next 8 s
                    // late, are 13 s apart); none again until it ends.
                    const std::int64_t onset = onsetOfLateness(r, from - 8 * kSecond, drop);
                    if (onset < 0) {
                        // Never late past 6 s: the onset is another's of
                        // the store, judged in its turn.
                        continue;
                    }
                    const auto& c = stores_[si].collections;
                    if (std::any_of(c.begin(), c.end(),
                                    [&](std::int64_t d) { return d >= onset && d < drop; })) {
                        v.push_back("store " + std::to_string(si) + " dropped the node at " +
                                    std::to_string(drop / 1000.0) + " s, again since registry " +
                                    std::to_string(r) + " carried out within 8 s from " +
                                    std::to_string(onset / 1000.0) + " s");
                        break;
                    }
                }
            }
        }
    }

    // The start of the latest stretch of segments of `r` carrying out in
    // more than 6 s that reaches into [from, to].
    std::int64_t onsetOfLateness(std::size_t r, std::int64_t from, std::int64_t to) const
    {
        const auto& timeline = s_.timelines[r];
        std::int64_t onset = -1, start = -1;
        for (std::size_t i = 0; i < timeline.size() && timeline[i].from <= to; ++i) {
            const auto within = carriesOutWithin(timeline[i]);
            if (!within || *within <= 6 * kSecond) {
                start = -1;
                continue;
            }
            if (start < 0) {
                start = timeline[i].from;
            }
            if ((i + 1 < timeline.size() ? timeline[i + 1].from : kNever) > from) {
                onset = start;
            }
        }
        return onset;
    }

    // Rule 2.
    void checkDeletes(std::vector<std::string>& v) const
    {
        for (const auto& d : deletes_) {
            if (stopCalled_ >= 0 && d.at >= stopCalled_) {
                continue;
            }
            if (d.earlierLife && (d.key == "node/" + kNode || d.with == "node/" + kNode)) {
                continue;
            }
            if (!d.wanted) {
                continue; // the node withdrew it
            }
            v.push_back("deleted " + d.key + (d.with.empty() ? "" : " with " + d.with) + " at " +
                        std::to_string(d.at / 1000.0) + " s from store " + std::to_string(d.store) +
                        ", which held it from this life, while the node wanted it");
        }
    }

    struct Made {
        std::int64_t at;
        std::string key;
        std::string label; // empty: withdrawn
        bool reached = false;
        int inUse = -1;        // the registry in use when it was made
        bool heldBack = false; // a request of it, or of a parent, was on its way there then
    };

    // Whether a store holding the node holds the change by now.
    void look(Made& c)
    {
        for (const Store& st : stores_) {
            if (!st.holdsNode()) {
                continue;
            }
            const auto it = st.records.find(c.key);
            if (c.label.empty() ? it == st.records.end()
                                : (it != st.records.end() && it->second.version == c.label)) {
                c.reached = true;
            }
        }
    }

    bool heldAt(const Store& st, std::int64_t t) const
    {
        return std::any_of(st.held.begin(), st.held.end(),
                           [&](const auto& h) { return h.first <= t && t < h.second; });
    }

    // Rule 3.
    void checkChanges(std::vector<std::string>& v) const
    {
        for (const auto& c : changes_) {
            if (c.at + kInterval >= s_.stopAt || c.inUse < 0) {
                continue;
            }
            const auto u = static_cast<std::size_t>(c.inUse);
            const std::int64_t from = c.at - 3 * kSecond, to = c.at + kInterval;
            const Store& st = stores_[storeIndex(u)];
            if (!atOnceThroughout(u, from, to) || !heldAt(st, c.at)) {
                continue;
            }
            // A store that lost the node meanwhile (another registry of the
            // cluster forgot it) holds no change until the node is back.
            if (std::any_of(st.drops.begin(), st.drops.end(),
                            [&](std::int64_t d) { return d >= c.at && d <= to; })) {
                continue;
            }
            // Any other registry the node turned to meanwhile answered at once too.
            if (std::any_of(sends_.begin(), sends_.end(), [&](const Send& s) {
                    return s.at >= c.at && s.at <= to && s.kind != Kind::Heartbeat &&
                           !atOnceThroughout(s.registry, from, to);
                })) {
                continue;
            }
            if (refused(c.key, c.at, false) || c.heldBack) {
                continue;
            }
            // A later change of the same resource within the interval
            // replaces it (changes are kept in the order they were made,
            // some at one moment).
            if (std::any_of(&c + 1, changes_.data() + changes_.size(),
                            [&](const auto& o) { return o.key == c.key && o.at <= to; })) {
                continue;
            }
            if (!c.reached) {
                v.push_back("change of " + c.key + " at " + std::to_string(c.at / 1000.0) +
                            " s reached no store within an interval though registry " + std::to_string(u) +
                            " in use answered at once");
            }
        }
    }

    // Rule 5: a resource goes to a registry at most 4 times an interval
    // (more only for as many changes the node made around that time), and
    // a registry gets at most 6 heartbeats an interval.
    void checkBounds(std::vector<std::string>& v) const
    {
        std::map<std::pair<std::size_t, std::string>, std::vector<std::int64_t>> by;
        const std::string node = "node/" + kNode;
        // Whether `d` is the node's DELETE of a record the registry answered
        // 200 to its POST for (an earlier life's, as the node hears it), with
        // no 201 there since: carried out or not, it is the node clearing
        // another registration than this life's.
        const auto earlierLifeDelete = [&](const Send& d) {
            if (d.kind != Kind::Delete || d.key != node || (stopCalled_ >= 0 && d.at >= stopCalled_)) {
                return false;
            }
            std::int64_t found = -1, created = -1;
            for (const Send& p : sends_) {
                const auto a = answersAt_.find(p.id);
                if (p.kind != Kind::Post || p.key != node || p.registry != d.registry || a == answersAt_.end() ||
                    a->second.first > d.at) {
                    continue;
                }
                if (a->second.second == 200) {
                    found = std::max(found, a->second.first);
                } else if (a->second.second == 201) {
                    created = std::max(created, a->second.first);
                }
            }
            return found >= 0 && found >= created;
        };
        for (const auto& s : sends_) {
            // The DELETE of the node's record from an earlier life (a 200 to
            // a fresh POST) clears another registration than this life's:
            // it is not one more of this one's requests.
            if (s.kind == Kind::Delete && s.key == node &&
                (earlierLifeDelete(s) ||
                 std::any_of(deletes_.begin(), deletes_.end(),
                             [&](const auto& d) { return d.at == s.at && d.key == s.key && d.earlierLife; }))) {
                continue;
            }
            by[{s.registry, s.key}].push_back(s.at);
        }
        // IS-04: a request refused is not re-attempted without corrective
        // action; the node's POST refused at a registry waits out at least
        // the first back-off there, whatever else happens meanwhile.
        const std::string nodeKey = "node/" + kNode;
        for (const auto& s : sends_) {
            const auto answer = answersAt_.find(s.id);
            if (s.kind != Kind::Post || s.key != nodeKey || answer == answersAt_.end() ||
                answer->second.second < 400 || answer->second.second >= 500) {
                continue;
            }
            const std::int64_t refusedAt = answer->second.first;
            const auto again = std::find_if(sends_.begin(), sends_.end(), [&](const Send& x) {
                return x.kind == Kind::Post && x.key == nodeKey && x.registry == s.registry && x.at >= refusedAt &&
                       x.id != s.id;
            });
            // A new state of the node is another request (the node's own
            // correction), not the refused one again.
            const bool changed = again != sends_.end() &&
                                 std::any_of(changes_.begin(), changes_.end(), [&](const Made& c) {
                                     return c.key == nodeKey && c.at >= s.at && c.at <= again->at;
                                 });
            if (again != sends_.end() && !changed && again->at - refusedAt < kBackoffFirst) {
                v.push_back("the node's POST again to registry " + std::to_string(s.registry) + " " +
                            std::to_string(again->at - refusedAt) + " ms after its refusal at " +
                            std::to_string(refusedAt / 1000.0) + " s");
            }
        }
        for (const auto& [key, times] : by) {
            for (std::size_t i = 0; i < times.size(); ++i) {
                const std::int64_t from = times[i];
                // The stop withdraws every resource: a change of each like
                // any other the node makes, its DELETE one more request.
                const bool stopNear =
                    stopCalled_ >= 0 && stopCalled_ >= from - kInterval && stopCalled_ < from + kInterval;
                const auto made = key.second == "heartbeat"
                                      ? 0
                                      : std::count_if(changes_.begin(), changes_.end(), [&](const auto& c) {
                                            return c.at >= from - kInterval && c.at < from + kInterval;
                                        }) + (stopNear ? 1 : 0);
                // Heartbeats: the one on schedule, the one half an interval
                // after a failed one, the probes of rounds whose wait is still
                // short, and a side probe.
                const std::size_t allowed =
                    (key.second == "heartbeat" ? 6 : 4) + static_cast<std::size_t>(made);
                if (i + allowed < times.size() && times[i + allowed] - from < kInterval) {
                    v.push_back(std::to_string(allowed + 1) + " requests of " + key.second + " to registry " +
                                std::to_string(key.first) + " within an interval from " +
                                std::to_string(from / 1000.0) + " s");
                    break;
                }
            }
        }
    }

    // Rule 7.
    void checkRecoveries(std::vector<std::string>& v) const
    {
        for (const auto& [drop, recovered] : recoveries_) {
            const auto [at, si] = drop;
            if (stopCalled_ >= 0 && at >= stopCalled_) {
                continue;
            }
            const std::int64_t within =
                static_cast<std::int64_t>(wantedAt(at) + 1) * (8 * kSecond + kInterval);
            if (at + within >= s_.stopAt || (recovered >= 0 && recovered <= at + within)) {
                continue;
            }
            for (std::size_t r = 0; r < urls_.size(); ++r) {
                if (storeIndex(r) == si && carriesOut(r, at, at + within, 8 * kSecond, true)) {
                    v.push_back("store " + std::to_string(si) + " lost the node at " +
                                std::to_string(at / 1000.0) + " s and no store held all of it " +
                                std::to_string(within / 1000) + " s later, though registry " +
                                std::to_string(r) + " carried out within 8 s");
                    break;
                }
            }
        }
    }

    // How many resources the node wanted at `t`.
    std::size_t wantedAt(std::int64_t t) const
    {
        return wantedKeysAt(t).size();
    }

    std::set<std::string> wantedKeysAt(std::int64_t t) const
    {
        std::set<std::string> keys;
        for (const RegistryOp& op : s_.resources) {
            keys.insert(keyOf(op));
        }
        for (const Change& c : s_.changes) {
            if (c.at <= t) {
                if (c.op.kind == RegistryOp::Kind::Post) {
                    keys.insert(keyOf(c.op));
                } else {
                    keys.erase(keyOf(c.op));
                }
            }
        }
        return keys;
    }

    void checkStop(std::vector<std::string>& v) const
    {
        if (!finished_) {
            v.push_back("the stop did not finish");
        }
        if (stopCalled_ >= 0 && firstStopDelete_ >= 0) {
            const std::int64_t allowed = stopBusy_ ? RegistrationTiming{}.requestTimeout.count() : 0;
            if (firstStopDelete_ > stopCalled_ + allowed) {
                v.push_back("the stop's first DELETE went " + std::to_string(firstStopDelete_ - stopCalled_) +
                            " ms after the stop");
            }
            const std::int64_t budget = RegistrationTiming{}.stopBudget.count();
            for (const Send& s : sends_) {
                if (s.kind == Kind::Delete && s.at > firstStopDelete_ + budget && s.key != "node/" + kNode) {
                    v.push_back("the stop sent DELETE " + s.key + " " +
                                std::to_string(s.at - firstStopDelete_) +
                                " ms after its first, past its budget");
                    break;
                }
            }
        }
    }

    const Scenario& s_;
    RegistrationMachine machine_;
    std::vector<std::string> urls_;
    std::vector<std::string> given_; // the list as last given to the node
    std::int64_t listChanged_ = 0;
    std::vector<Store> stores_;
    std::map<std::string, RegistryOp> model_;
    std::map<std::string, std::vector<std::string>> parents_; // every resource the node ever had
    std::map<std::string, std::int64_t> changedAt_;
    std::set<std::string> sentKeys_; // POSTed in this life
    std::mt19937_64 rng_;
    std::mt19937_64 chance_; // the random failures, apart: rng_ draws what it drew without them
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::priority_queue<Event> events_;
    std::map<std::uint64_t, Flight> flights_;
    std::set<std::pair<std::int64_t, std::uint64_t>> judging_; // time-outs to come
    struct Last {
        std::int64_t at;
        Verdict verdict;
        std::int64_t latency; // of its answer; kNever: none
        std::int64_t certain; // when a failure is certain: its transfer ended
        std::int64_t sent;    // of the request
    };
    std::vector<std::int64_t> beatCertain_; // per registry: when its latest heartbeat's failure is certain
    std::vector<Last> lastVerdict_;         // per registry: of its latest request judged
    // Per registry: its latest outcome (lastVerdict_), in time or late, an
    // answer as one holding the node.
    std::vector<bool> saysHolds_;
    // Per registry, its latest answer (a request that timed out is none):
    // whether it said the registry holds the node, and when that request
    // went.
    struct LastAnswer {
        std::int64_t at = -1;
        bool holds = false;
        std::int64_t sent = -1;
    };
    std::vector<LastAnswer> lastAnswer_;
    // Per registry: the same, but for an answer to an older request heard
    // after a newer one failed (what says it holds the node).
    std::vector<Last> holdVerdict_;
    struct Beat {
        std::int64_t at = -1;
        bool failed = false;
        std::int64_t sent = -1;
        std::int64_t certain = -1;
    };
    std::vector<Beat> holdBeat_; // per registry: its latest heartbeat judged, as holdVerdict_ ranks them
    std::vector<std::int64_t> lastSent_;    // per registry: its latest request
    std::vector<std::int64_t> lastAnswerAt_; // per registry: when it last answered (with a status)
    std::vector<std::pair<std::int64_t, bool>> lastBeat_; // per registry: its latest heartbeat judged, failed
    std::vector<std::int64_t> lastBeatSent_; // per registry: when that heartbeat went
    // Per registry: when the latest heartbeat (200 or 404) or creating POST
    // of the node went that it answered in time.
    std::vector<std::int64_t> heardSent_;
    // Per registry: that heartbeat, failed at its time-out, answered late
    // since (200 or 404).
    std::vector<bool> beatAnsweredLate_;
    // Per registry: that heartbeat timed out after a newer one was answered.
    std::vector<bool> beatBehind_;
    // Per registry: when the node last heard that its store lacks the node
    // (heardLacking()); -1: never.
    // What answers a request sent before then tells of the store as it
    // was, not that it holds the node again.
    std::vector<std::int64_t> lackHeard_;
    // Per registry: its latest answer a heartbeat's 404, and the node not
    // registering there since.
    std::vector<bool> forgot_;
    std::vector<int> nodePostsOut_; // per registry: the node's POSTs on their way, not yet judged
    // Per registry: the node's POSTs sent with the advert already withdrawn,
    // their transfer still open.
    std::vector<int> nodePostsOpen_;
    std::int64_t toldAt_ = -1; // when the advert was last withdrawn
    int inUse_ = -1;
    std::int64_t storeInUseSince_ = 0; // when the store of the registry in use last changed
    std::int64_t inUseSent_ = -1;
    bool told_ = false;
    Watch neither_, advertised_;
    std::vector<Watch> chosen_;
    std::vector<std::string> unheld_, unconverged_, unchosen_, unsent_;
    std::int64_t registeredSince_ = -1; // when the machine last began to say it is registered
    std::int64_t createdToldAt_ = -1;   // when a 201 to the node's POST last came
    std::int64_t earlierLifeSeen_ = -1; // when rule 9 last met a store holding an earlier life's record
    std::set<std::uint64_t> earlierBeats_; // heartbeats a store carried out against an earlier life's record
    // Rule 6 failed in a store whose heartbeats answered from the node's
    // record of an earlier life (see takenByBeatFrom()).
    bool answeredForEarlierLife_ = false;
    std::map<std::pair<std::int64_t, std::size_t>, std::int64_t> recoveries_; // drop, store: recovered
    std::int64_t stopCalled_ = -1;
    bool stopBusy_ = false;
    std::int64_t firstStopDelete_ = -1;
    bool finished_ = false;
    std::map<std::size_t, std::vector<std::int64_t>> beats_; // per store: the node heard
    std::vector<Send> sends_;
    std::vector<std::pair<std::int64_t, bool>> tells_;
    std::map<std::uint64_t, std::pair<std::int64_t, long>> answersAt_;
    std::map<std::string, std::vector<std::pair<std::int64_t, long>>> postAnswers_; // by key: when, what
    std::vector<Delete> deletes_;
    std::set<std::string> gone_; // what the last DELETE carried out took
    std::size_t nextLook_ = 0;
    std::vector<Made> changes_;
    std::vector<std::string> log_;
};

} // namespace
namespace {

std::uint64_t envNumber(const char* name, std::uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Violations by the rule they break, over a run of many scenarios; and of
// rule 6's, those in a store answering for an earlier life's record.
struct Tally {
    std::map<std::string, std::uint64_t> rules;
    std::uint64_t earlierLifeAnswers = 0;
};

std::string ruleOf(const std::string& violation)
{
    const auto starts = [&](const char* text) { return violation.rfind(text, 0) == 0; };
    if (violation.find("lost the node") != std::string::npos) {
        return "7 (no recovery after a drop)";
    }
    if (starts("store")) {
        return "1 (a store dropped the node)";
    }
    if (starts("deleted")) {
        return "2 (a registration deleted)";
    }
    if (starts("change")) {
        return "3 (a change late)";
    }
    if (starts("neither") || starts("advertised")) {
        return "4 (held and advertised out of step)";
    }
    if (violation.find("requests of") != std::string::npos) {
        return "5 (requests unbounded)";
    }
    if (starts("not converged")) {
        return "6 (not converged)";
    }
    if (starts("registry")) {
        return "8 (a better registry not in use)";
    }
    if (starts("unsent")) {
        return "9 (registered with a resource never sent)";
    }
    return "stop";
}

// Runs one scenario; on a violation (and `report`), fails with its seed,
// its timeline and what happened. The rules it breaks (by number), none
// when it keeps them.
std::set<std::string> judge(const Scenario& s, Tally& tally, bool report)
{
    World world(s);
    world.run();
    const auto v = world.violations();
    std::set<std::string> rules;
    for (const auto& line : v) {
        rules.insert(ruleOf(line));
    }
    for (const auto& rule : rules) {
        ++tally.rules[rule];
    }
    if (world.answeredForEarlierLife()) {
        ++tally.earlierLifeAnswers;
    }
    if (!v.empty() && report) {
        std::string text;
        for (const auto& line : v) {
            text += "  " + line + "\n";
        }
        ADD_FAILURE() << s.describe() << text << "  what happened:\n" << world.history();
    }
    std::set<std::string> numbers;
    for (const auto& rule : rules) {
        numbers.insert(rule.substr(0, rule.find(' ')));
    }
    return numbers;
}

// Seeds of the first 3,000 that still break a rule, not yet mended: a seed
// off this list that breaks a rule fails the case, and so does a listed
// one that keeps them all, so that the list only shrinks (a run of five or
// fewer seeds tells a listed one in full).
const std::set<std::uint64_t> kStillBroken = {};

// The same for the world of registries failing at random, of its first
// 1,000 seeds. By rule: 1, a drop (1, 45: the retry after a failure at
// random comes after the store's collection); 6, not converged (1, 523: a
// store answering for an earlier life's record).
const std::set<std::uint64_t> kStillBrokenAtRandom = {45, 523};

// Runs seeds of a generator (`seeds` of them from 1 unless the environment
// says otherwise): a seed off `stillBroken` that breaks a rule fails the
// case, and so does a listed one that keeps them all. Prints the count per
// rule, each line led by `prefix`.
void runGenerated(Scenario (*generate)(std::uint64_t), const std::set<std::uint64_t>& stillBroken,
                  std::uint64_t seeds, const char* prefix)
{
    // A sanitizer makes each scenario several times slower: fewer, so that
    // the case stays well within its time-out on a loaded machine.
    const std::uint64_t count =
        envNumber("ZIR_REGISTRATION_SCENARIOS", test::kSanitizedBuild ? seeds / 10 : seeds);
    const std::uint64_t first = envNumber("ZIR_REGISTRATION_SCENARIO_FIRST", 1);
    Tally tally;
    std::uint64_t failures = 0;
    std::uint64_t known = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const bool listed = stillBroken.count(seed) > 0;
        // The first few failing seeds are told in full, and any of a run
        // of a few (a listed one too); the rest counted.
        const auto broken = judge(generate(seed), tally, count <= 5 || (!listed && failures - known < 5));
        if (listed && broken.empty()) {
            ADD_FAILURE() << "seed " << seed
                          << " keeps the rules now: take it off its list of seeds still broken";
        }
        if (!broken.empty()) {
            ++failures;
            known += listed ? 1 : 0;
            if (listed || failures - known > 5) {
                std::string rules;
                for (const auto& rule : broken) {
                    rules += " " + rule;
                }
                std::printf("failing seed %llu:%s\n", static_cast<unsigned long long>(seed), rules.c_str());
            }
        }
    }
    for (const auto& [rule, n] : tally.rules) {
        std::printf("  %srule %s: %llu scenarios\n", prefix, rule.c_str(),
                    static_cast<unsigned long long>(n));
    }
    // Led otherwise than the rules' lines: a count within rule 6's, not a
    // rule of its own.
    if (tally.rules.count("6 (not converged)") > 0) {
        std::printf("  %sof rule 6, a store answering for an earlier life's record: %llu scenarios\n", prefix,
                    static_cast<unsigned long long>(tally.earlierLifeAnswers));
    }
    std::printf("%llu scenarios from seed %llu in %.1f s, %llu failing (%llu of them known)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                static_cast<unsigned long long>(failures), static_cast<unsigned long long>(known));
}

TEST(RegistrationScenarios, GeneratedRegistriesKeepTheRules)
{
    runGenerated(draw, kStillBroken, 3000, "");
}

// The same scenarios, each registry besides failing one request in twenty
// at random throughout: a node may move on a 5xx or a closed connection,
// but must not lose what it holds by moving. Counted apart, so that the
// counts of the worlds above stay comparable from run to run.
Scenario drawFailingAtRandom(std::uint64_t seed)
{
    Scenario s = draw(seed);
    s.failsAtRandom = true;
    return s;
}

TEST(RegistrationScenarios, GeneratedRegistriesFailingAtRandomKeepTheRules)
{
    // Fewer seeds: most of what this world finds is still to mend, and
    // each is listed.
    runGenerated(drawFailingAtRandom, kStillBrokenAtRandom, 1000, "failing at random, ");
}

// ------------------------------------------------------------------ the issue's rows

Segment seg(std::int64_t from, Behaviour b, std::int64_t least = 0, std::int64_t most = 0)
{
    Segment s;
    s.from = from;
    s.behaviour = b;
    s.lateLeast = least;
    s.lateMost = most;
    return s;
}

struct Row {
    const char* name;
    Scenario (*make)();
    // What the row shows beyond the oracle, from what happened; empty: fine.
    std::string (*extra)(const World& world);
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

std::string nothing(const World&)
{
    return {};
}

class RegistrationRows : public testing::TestWithParam<Row> {};

TEST_P(RegistrationRows, KeepTheRules)
{
    const Row& row = GetParam();
    const Scenario s = row.make();
    World world(s);
    world.run();
    auto v = world.violations();
    const std::string extra = row.extra(world);
    if (!extra.empty()) {
        v.push_back(extra);
    }
    std::string text;
    for (const auto& line : v) {
        text += "  " + line + "\n";
    }
    EXPECT_TRUE(v.empty()) << s.describe() << text << "  what happened:\n" << world.history();
    // ZIR_REGISTRATION_SHOW=1 tells what happened in a row that passes too.
    if (v.empty() && envNumber("ZIR_REGISTRATION_SHOW", 0) != 0) {
        std::printf("%s  what happened:\n%s", s.describe().c_str(), world.history().c_str());
    }
}

// A cluster: once it holds the node, the better registry holds every
// request unanswered while the other answers 3-8 s late, for a minute.
Scenario hangingAheadOfSlow()
{
    Scenario s;
    s.label = "a hanging registry ahead of a slow one";
    s.cluster = true;
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Never)},
                   {seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Late, 3 * kSecond, 8 * kSecond)}};
    s.stopAt = 75 * kSecond;
    return s;
}

// The node of the daemon's cluster tests: 18 resources of every kind.
std::vector<RegistryOp> eighteen()
{
    std::vector<RegistryOp> ops = {postOf("node", kNode, "v")};
    for (int d = 1; d <= 2; ++d) {
        const std::string device = "device-" + std::to_string(d);
        const std::string source = "source-" + std::to_string(d);
        const std::string flow = "flow-" + std::to_string(d);
        ops.push_back(postOf("device", device, "v", {{"node_id", kNode}}));
        ops.push_back(postOf("source", source, "v", {{"device_id", device}}));
        ops.push_back(postOf("flow", flow, "v", {{"source_id", source}, {"device_id", device}}));
        for (int k = 1; k <= 2; ++k) {
            const std::string n = std::to_string(d) + "." + std::to_string(k);
            ops.push_back(postOf("sender", "sender-" + n, "v", {{"device_id", device}, {"flow_id", flow}}));
            ops.push_back(postOf("receiver", "receiver-" + n, "v", {{"device_id", device}}));
        }
    }
    ops.push_back(postOf("receiver", "receiver-extra", "v", {{"device_id", "device-1"}}));
    return ops;
}

// A cluster in trouble for three minutes, as the daemon's cluster tests
// have it: both registries queue 3-8 s, or the better one holds every
// request unanswered while the other queues.
Scenario clusterInTrouble(bool betterHangs)
{
    Scenario s;
    s.label = betterHangs ? "a hanging registry ahead of a queueing one, 18 resources"
                          : "both registries queueing 3-8 s, 18 resources";
    s.cluster = true;
    s.resources = eighteen();
    const Segment queued = seg(10 * kSecond, Behaviour::Queued, 3 * kSecond, 8 * kSecond);
    s.timelines = {{seg(0, Behaviour::AtOnce), betterHangs ? seg(10 * kSecond, Behaviour::Never) : queued},
                   {seg(0, Behaviour::AtOnce), queued}};
    s.stopAt = 190 * kSecond;
    return s;
}

// What the daemon's cluster tests ask beyond the oracle: at most one drop,
// in the first 15 s of the trouble; the node's own POST once a drop; the
// advert changed at most twice a drop (and twice more for leaving a
// registry that hangs) while the store held the node.
std::string keptThroughTrouble(const World& world, bool betterHangs)
{
    const auto drops = world.drops();
    if (drops.size() > 1 || (!drops.empty() && drops.front() > 25 * kSecond)) {
        return std::to_string(drops.size()) + " drops, the first at " +
               (drops.empty() ? std::string("-") : std::to_string(drops.front() / 1000.0)) + " s";
    }
    std::size_t nodePosts = 0;
    for (const auto& send : world.sends()) {
        if (send.kind == Kind::Post && send.key == "node/" + kNode && send.at > 10 * kSecond) {
            ++nodePosts;
        }
    }
    if (nodePosts > drops.size()) {
        return std::to_string(nodePosts) + " POSTs of the node for " + std::to_string(drops.size()) +
               " drops";
    }
    const std::size_t changes = world.advertChangesWhileHeld(10 * kSecond);
    const std::size_t allowed = 2 * drops.size() + (betterHangs ? 2 : 0);
    if (changes > allowed) {
        return std::to_string(changes) + " advert changes while the store held the node (" +
               std::to_string(allowed) + " allowed)";
    }
    return {};
}

// A cluster: the better registry answers 500 to everything, the other
// 3-8 s late, for a minute.
Scenario failingAheadOfSlow()
{
    Scenario s;
    s.label = "a failing registry ahead of a slow one";
    s.cluster = true;
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Error500)},
                   {seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Late, 3 * kSecond, 8 * kSecond)}};
    s.stopAt = 75 * kSecond;
    return s;
}

// The daemon's slow cluster, row after row: both late 2, 4 and 6 s, then
// 3-8 s, then the better failing while the other is 3-8 s late.
Scenario slowClusterRows()
{
    Scenario s;
    s.label = "the slow cluster's rows";
    s.cluster = true;
    s.daemonTiming = true;
    const std::int64_t t0 = 10 * kSecond;
    const auto late = [](std::int64_t at, std::int64_t least, std::int64_t most) {
        return seg(at, Behaviour::Late, least * kSecond, most * kSecond);
    };
    s.timelines = {{seg(0, Behaviour::AtOnce), late(t0, 2, 2), late(t0 + 15 * kSecond, 4, 4),
                    late(t0 + 30 * kSecond, 6, 6), late(t0 + 45 * kSecond, 3, 8),
                    seg(t0 + 70 * kSecond, Behaviour::Error500), seg(t0 + 95 * kSecond, Behaviour::AtOnce)},
                   {seg(0, Behaviour::AtOnce), late(t0, 2, 2), late(t0 + 15 * kSecond, 4, 4),
                    late(t0 + 30 * kSecond, 6, 6), late(t0 + 45 * kSecond, 3, 8),
                    late(t0 + 70 * kSecond, 3, 8), seg(t0 + 95 * kSecond, Behaviour::AtOnce)}};
    s.stopAt = t0 + 110 * kSecond;
    return s;
}

// Both registries of a cluster answer 3-8 s late for 60 s, then at once; a
// change made 3 s later reaches the cluster within an interval.
Scenario changeAfterTrouble()
{
    Scenario s;
    s.label = "a change after trouble";
    s.cluster = true;
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Late, 3 * kSecond, 8 * kSecond),
                    seg(70 * kSecond, Behaviour::AtOnce)},
                   {seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Late, 3 * kSecond, 8 * kSecond),
                    seg(70 * kSecond, Behaviour::AtOnce)}};
    for (std::int64_t at : {73 * kSecond, 73 * kSecond + 500}) {
        s.changes.push_back({at, postOf("sender", "sender-1", "after trouble " + std::to_string(at),
                                        {{"device_id", kDevice}})});
    }
    s.stopAt = 90 * kSecond;
    return s;
}

// The registry in use fails; the next answers the node's probe with a 4xx
// other than 404: the node does not register there, and goes on to the
// third.
Scenario probeRefused()
{
    Scenario s;
    s.label = "a probe refused";
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Error500)},
                   {seg(0, Behaviour::RefuseOne)},
                   {seg(0, Behaviour::AtOnce)}};
    s.timelines[1][0].refused = "heartbeat";
    s.stopAt = 40 * kSecond;
    return s;
}

std::string noPostAtRefusingProbe(const World& world)
{
    for (const auto& send : world.sends()) {
        if (send.registry == 1 && send.kind == Kind::Post) {
            return "the node sent POST " + send.key + " to the registry that refused its probe";
        }
    }
    return {};
}

// The registry in use fails; the next answers the probe 404 and then fails
// the node's POST with a third listed that never answers: the advert stays
// withdrawn while the third is tried (IS-04: not advertised while a
// Registration API is present), and is back once that one failed too.
Scenario postFailsAfterProbe()
{
    Scenario s;
    s.label = "a POST failing after the probe";
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(10 * kSecond, Behaviour::Error500)},
                   {seg(0, Behaviour::RefuseOne)},
                   {seg(0, Behaviour::Never), seg(40 * kSecond, Behaviour::AtOnce)}};
    s.timelines[1][0].refused = "node/" + kNode;
    s.timelines[1][0].refuseStatus = 500;
    s.stopAt = 60 * kSecond;
    return s;
}

std::string advertBackOnceEveryOneFailed(const World& world)
{
    std::int64_t postFailed = -1, thirdAsked = -1;
    for (const auto& send : world.sends()) {
        const auto answer = world.answersAt().find(send.id);
        if (postFailed < 0 && send.registry == 1 && send.kind == Kind::Post && send.key == "node/" + kNode &&
            answer != world.answersAt().end()) {
            postFailed = answer->second.first;
        }
        if (postFailed >= 0 && thirdAsked < 0 && send.registry == 2) {
            thirdAsked = send.at;
        }
    }
    if (postFailed < 0 || thirdAsked < 0) {
        return "the node's POST never failed at the second registry, or the third was never asked";
    }
    const auto toldAt = [&](std::int64_t t) {
        bool held = false;
        for (const auto& [at, h] : world.tells()) {
            if (at <= t) {
                held = h;
            }
        }
        return held;
    };
    if (!toldAt(postFailed) || !toldAt(thirdAsked)) {
        return "the advert came back at " + std::to_string(postFailed / 1000.0) +
               " s, while the third registry was still to be tried";
    }
    // The third leaves its probe unanswered: a heartbeat's wait and its
    // transfer's end later, every listed registry has failed.
    const std::int64_t allFailed = thirdAsked + 2 * 5 * kSecond;
    if (toldAt(allFailed + kSecond)) {
        return "the advert was still withdrawn at " + std::to_string((allFailed + kSecond) / 1000.0) +
               " s, after every listed registry failed";
    }
    return {};
}

// The stop comes while a heartbeat waits for a late answer: the DELETEs go
// at once.
Scenario stopDuringHeartbeat()
{
    Scenario s;
    s.label = "a stop during a heartbeat";
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(20 * kSecond, Behaviour::Late, 4 * kSecond, 4 * kSecond),
                    seg(25 * kSecond + 900, Behaviour::AtOnce)}};
    s.stopAt = 25 * kSecond + 1000;
    return s;
}

// The registry forgets the node and then refuses it for a while (its ID
// held by another node). A change before the next heartbeat is refused for
// want of its node, which goes again and is refused; the heartbeat's 404
// registers the node anew, refused alike. The log says so once, and once
// that the registry took it in the end.
Scenario forgottenThenRefused()
{
    Scenario s;
    s.label = "forgotten, then refused for 20 s";
    s.timelines = {{seg(0, Behaviour::AtOnce), seg(11 * kSecond, Behaviour::Forget),
                    seg(11 * kSecond + 1, Behaviour::RefuseOne), seg(30 * kSecond, Behaviour::AtOnce)}};
    s.timelines[0][2].refused = "node/" + kNode;
    s.changes.push_back(
        {12 * kSecond, postOf("sender", "sender-1", "changed while forgotten", {{"device_id", kDevice}})});
    s.stopAt = 60 * kSecond;
    return s;
}

std::string refusalLoggedOnce(const World& world)
{
    const std::string history = world.history();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = history.find(text); at != std::string::npos; at = history.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t refused = count("log: registry refused node " + kNode);
    const std::size_t took = count("log: registry took node " + kNode);
    if (refused != 1 || took != 1) {
        return "the log said the node was refused " + std::to_string(refused) + " times and taken " +
               std::to_string(took) + " times (once each expected)";
    }
    return {};
}

// Seeds of the first generator that once broke a rule, each for a cause of
// its own (the scenario and what happened print on failure).
Scenario drawn(std::uint64_t seed, const char* label)
{
    Scenario s = drawFirst(seed);
    s.label = label + std::string(" (seed ") + std::to_string(seed) + ")";
    return s;
}

// Seeds of today's generator, for the faults it found.
Scenario drawnToday(std::uint64_t seed, const char* label)
{
    Scenario s = draw(seed);
    s.label = label + std::string(" (seed ") + std::to_string(seed) + ")";
    return s;
}

// The same, a seed of the world of registries failing at random.
Scenario drawnAtRandom(std::uint64_t seed, const char* label)
{
    Scenario s = drawFailingAtRandom(seed);
    s.label = label + std::string(" (seed ") + std::to_string(seed) + ", failing at random)";
    return s;
}

// Rule 6's failures in a store whose heartbeats answered from the node's
// record of an earlier life, the node having taken that store by such a
// 200, are counted apart: no node can tell that store from one of a
// cluster holding this life's node. Others stay rule 6's alone, also where
// another store holds an earlier life's record.
TEST(RegistrationScenarios, EarlierLifeAnswersCountedApart)
{
    const struct {
        std::uint64_t seed;
        const char* what;
        bool apart;
    } cases[] = {
        {9467, "a list change; the better registry's store holds an earlier life", true},
        {90765, "the registry in use fails; the next one's store holds an earlier life", true},
        {9973, "the better registry's store holds an earlier life", true},
        {70007, "a resource's back-off outlives a failure; another store began with an earlier life", false},
        {50921, "a resource's back-off outlives a flaky spell; no earlier life", false},
    };
    for (const auto& c : cases) {
        const Scenario s = drawnToday(c.seed, c.what);
        World world(s);
        world.run();
        const auto v = world.violations();
        const bool rule6 =
            std::any_of(v.begin(), v.end(), [](const std::string& line) { return ruleOf(line).front() == '6'; });
        EXPECT_EQ(world.answeredForEarlierLife(), c.apart) << s.describe() << world.history();
        if (c.apart) {
            EXPECT_TRUE(rule6) << s.describe();
        }
    }
}

// Seed 65 of the first generator with its registry 2 queueing where it was
// late: the DELETE of sender-2 sent at 73.6 s is carried out at 80.6 s,
// after the node wanted the sender back (its newer POST went at 76.6 s).
Scenario deleteCarriedOutLate()
{
    Scenario s = drawn(65, "a DELETE carried out after the node wanted it back");
    for (Segment& seg : s.timelines[2]) {
        if (seg.from == 64 * kSecond) {
            seg.behaviour = Behaviour::Queued;
        }
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RegistrationRows,
    testing::Values(
        // A sender failed (no answer) while the registry was late; once it
        // answered at once, the sender's next change waited out the earlier
        // state's back-off of 16 s.
        Row{"ChangeEndsItsBackoff",
            [] { return drawn(56034, "a change after failures of the earlier state"); }, nothing},
        // The home failed its heartbeat while a registry that came back was
        // asked (and never answered): the advert stayed withdrawn.
        Row{"HomeFailsWhileProbing", [] { return drawn(43730, "the home failing while another is asked"); },
            nothing},
        // A registry's 200 at the end of the wait brought the node back there
        // with its next heartbeat 10 s after the one the store last heard.
        Row{"LateHoldBeatsWithinInterval", [] { return drawn(65273, "a late 200 and the next heartbeat"); },
            nothing},
        // The registry in use hung a heartbeat, a better one came and closed
        // the connection, and the node went back to the hanging one: the
        // cluster dropped the node while a third answered at once.
        Row{"BeatOwedWhileProbeWaits", [] { return drawn(53803, "a heartbeat due while the probe hangs"); },
            nothing},
        // The home left the list with a heartbeat unanswered; the probe of
        // the next registry hung and put the next heartbeat off past the
        // cluster's collection.
        Row{"BeatOwedAfterHomeLeft", [] { return drawn(31243, "the home gone while the probe hangs"); },
            nothing},
        // A side probe sent just before the node's POST was taken elsewhere
        // in the cluster answered 404 once it stood for the probe: the node
        // registered afresh and deleted its own record.
        Row{"ProbeBeforeNodeTaken", [] { return drawn(42567, "a 404 older than the node's registration"); },
            nothing},
        // A withdrawal made while every registry answered at once reached
        // no store within the interval.
        Row{"WithdrawalWhileAllAnswer",
            [] { return drawn(41579, "a withdrawal while every registry answers"); }, nothing},
        // A cluster of three: neither held nor advertised for 4 s after one
        // of them, which had forgotten the node, answered its heartbeat 404.
        Row{"NeitherHeldNorAdvertised", [] { return drawn(45076, "neither held nor advertised"); }, nothing},
        // A cluster holding the node from an earlier life dropped it while a
        // registry of it carried out every request.
        Row{"DroppedFromEarlierLife", [] { return drawn(64313, "dropped though a registry works"); },
            nothing},
        // A cluster dropped the node while its better registry carried out
        // every request on arrival, answering 3-6.5 s late.
        Row{"DroppedWhileLate", [] { return drawn(65451, "dropped while a registry is late"); }, nothing},
        Row{"DeleteCarriedOutLate", deleteCarriedOutLate, nothing},
        // A heartbeat carried out before the node's POST but answered 404
        // after that POST's 201: the node registered afresh, took the 200
        // for an earlier life's record and deleted its own live node.
        Row{"StaleNotFoundBeforeTaken",
            [] { return drawnToday(25165, "a 404 answered after the 201 it predates"); }, nothing},
        Row{"StaleNotFoundBeforeTakenQueued",
            [] { return drawnToday(80366, "a 404 answered after the 201 it predates, queued"); }, nothing},
        // Every registry failed unreached; late 200s and 201s to requests
        // sent before then ended the wait between rounds, and seven
        // heartbeats went to one registry within a second or two.
        Row{"LateAnswersKeepTheRoundsWait",
            [] { return drawnToday(26909, "late answers during rounds of failures"); }, nothing},
        Row{"LateAnswersKeepTheRoundsWaitInFailover",
            [] { return drawnToday(56415, "late answers during failover"); }, nothing},
        // An update of the node left maybe held was taken as held by a
        // heartbeat's 200 and never sent again.
        Row{"MaybeHeldNodeGoesAgain",
            [] { return drawnToday(70304, "an update of the node left maybe held"); }, nothing},
        // After 12 s and more of failed heartbeats the node's POST created
        // it afresh unseen; the children confirmed long before were taken
        // as held still.
        Row{"ExpiredStoreChildrenGoAgain",
            [] { return drawnToday(118717, "a POST of the node after the store's expiry"); }, nothing},
        Row{"ExpiredStoreChildrenGoAgainElsewhere",
            [] { return drawnToday(541408, "a POST of the node after the store's expiry, later"); }, nothing},
        // A registry of the cluster silent past the store's expiry answered
        // a probe 200 from a store the other registry had filled afresh:
        // three children it had confirmed long before were never sent, the
        // node registered all the same.
        // A registry of the cluster silent for a while, back at once, was
        // left quiet while every round asked only the other, failing, one
        // until the store dropped the node.
        Row{"QuietOneAskedWhenOnlyTheFailedOneIsLeft",
            [] { return drawnToday(100877, "a round with none but the failed registry to ask"); }, nothing},
        Row{"QuietOneAskedWhenOnlyTheFailedOneIsLeftLater",
            [] { return drawnToday(25274, "a round with none but the failed registry to ask, later"); },
            nothing},
        Row{"SilentPastExpiryChildrenGoAgain",
            [] { return drawnToday(584608, "a probe's 200 after silence past the store's expiry"); },
            nothing},
        // A registry that queues carried out the node's DELETE of its
        // earlier life's record after the node, no longer waiting for it,
        // had registered afresh: this life's node went with it.
        Row{"EarlierLifeDeleteHeardOut",
            [] { return drawnToday(193116, "a queued DELETE of an earlier life's record"); }, nothing},
        Row{"EarlierLifeDeleteHeardOutInACluster",
            [] { return drawnToday(465628, "a queued DELETE of an earlier life's record, cluster"); },
            nothing},
        // The list reordered with a hanging registry first: the node left
        // the one that held it and answered at once, and every change
        // waited for the hanging one.
        Row{"WorkingHomeKeptWhileBetterAsked",
            [] { return drawnToday(19457, "a hanging registry listed first"); }, nothing},
        Row{"WorkingHomeKeptWhileBetterAskedLonger",
            [] { return drawnToday(74133, "a hanging registry listed first, longer"); }, nothing},
        // A better registry's 404 sent the node back to a home whose own
        // last word was a 404.
        Row{"HomeTakenBackOnItsWord",
            [] { return drawnToday(24373, "a probe's 404 and a home that lacks the node"); }, nothing},
        Row{"HomeTakenBackOnItsWordCluster",
            [] { return drawnToday(65970, "a probe's 404 and a home that lacks the node, cluster"); },
            nothing},
        // The node left a home that still worked for a registry that never
        // took it, and the home's store dropped the node.
        Row{"HomeKeptForOneThatNeverTakes",
            [] { return drawnToday(580136, "a home left for a registry that never takes the node"); },
            nothing},
        Row{"HomeKeptForOneThatNeverTakesAlone",
            [] { return drawnToday(506120, "a home left for one that never takes it, one store"); }, nothing},
        // A better registry's 404 sent the node to register there; its POST
        // went unanswered, and the home that held the node, answering at
        // once, heard no heartbeat until its store dropped the node.
        Row{"HomeHeardWhileRegisteringAtABetterOne",
            [] { return drawnToday(11654, "a home left for a better one whose POST hangs"); }, nothing},
        Row{"HomeHeardWhileRegisteringAtABetterOneLater",
            [] { return drawnToday(21656, "a home left for a better one whose POST hangs, later"); },
            nothing},
        // The registry holding the node left the list; only the next one,
        // which hangs, was probed, and the cluster dropped the node though
        // another of it answered at once.
        Row{"OthersAskedWhenTheHolderLeavesTheList",
            [] { return drawnToday(15702, "the holder unlisted, the next one hanging"); }, nothing},
        Row{"OthersAskedWhenTheHolderLeavesTheListLater",
            [] { return drawnToday(30951, "the holder unlisted, the next one timing out"); }, nothing},
        // A late POST of the node, answered 201 by a registry of the cluster
        // the node had just left, said the store took the node afresh; the
        // node, held at another registry of it, stayed registered with
        // everything under it unsent.
        Row{"CreatedAfreshElsewhereInTheCluster",
            [] { return drawnToday(19909, "a 201 of the node from a registry just left"); }, nothing},
        Row{"CreatedAfreshElsewhereInTheClusterLater",
            [] { return drawnToday(86137, "a 201 of the node from a registry just left, later"); }, nothing},
        // A device's DELETE, queued at one registry of a cluster, was carried
        // out after the node wanted the device back and had POSTed a source
        // under it to another: the store dropped the source with it.
        Row{"ChildWaitsForItsParentsDeleteElsewhere",
            [] { return drawnToday(1814, "a child POSTed while its parent's DELETE is queued"); }, nothing},
        // A 201 to the node's POST came late: from the registry being
        // probed (an update of the node its store had dropped), or from
        // another registry of the cluster while the node was registered
        // at one. The node said it was registered with children the store
        // had lost never sent again.
        Row{"LateCreationWhileProbed",
            [] { return drawnToday(20075, "a late 201 to an update of the node, probed"); }, nothing},
        Row{"LateCreationElsewhereInTheCluster",
            [] { return drawnToday(10727, "a late 201 from another registry of the cluster"); }, nothing},
        // A store of the cluster took the node afresh at one registry; the
        // late answer of a child's POST sent to another before that counted
        // as the child held.
        Row{"AnswerFromBeforeACreationElsewhere",
            [] { return drawnToday(88449, "a child's POST answered after a creation elsewhere"); }, nothing},
        Row{"AnswerFromBeforeACreationElsewhereLate",
            [] { return drawnToday(73498, "a child's late 201 after a creation elsewhere"); }, nothing},
        // The only registry took the node afresh while a child's POST from
        // before hung there; the child's failure from before counted as
        // sent, and the node said it was registered without it.
        Row{"FailureFromBeforeTheLossIsNoSending",
            [] { return drawnToday(19292, "a child's failure from before the store lost the node"); },
            nothing},
        // A registry that had answered 404 and got the node's POST answered
        // a heartbeat 200 while that POST hung: it was taken to hold what
        // the registry left held, and most children never went there.
        Row{"PostedRegistryHoldsOnlyWhatItTook",
            [] { return drawnToday(56603, "a 200 after the node's POST to a registry that lacked it"); },
            nothing},
        // The node's first POST went unanswered to the best registry of a
        // cluster; the node then registered at another. Back at the first,
        // a 200 said it holds what the other held, and a withdrawal went.
        Row{"PostedLongBeforeHoldsWhatTheClusterHolds",
            [] { return drawnAtRandom(70, "a POST of the node before the cluster took it elsewhere"); },
            nothing},
        // A store holding the node's record of an earlier life answered for
        // it, and the node said it was registered; that store forgetting the
        // node, which nothing tells the node, is no sign of a fault.
        Row{"EarlierLifeRecordDroppedUnseen",
            [] { return drawnToday(66846, "an earlier life's record forgotten while registered"); }, nothing},
        // The node's first POST went unanswered to a registry with a store
        // of its own, which carried it out; back there, its 200 was taken to
        // vouch for everything the registry left held, and the children
        // never went.
        Row{"UnansweredPostMayHoldTheNodeAlone",
            [] { return drawnToday(79687, "a 200 from a store an unanswered POST of the node created"); },
            nothing},
        // A child refused before the store took the node afresh counted as
        // sent there: the node said it was registered while the child waited
        // out its back-off.
        Row{"RefusalFromBeforeTheLossIsNoSending",
            [] { return drawnToday(605830, "a child's refusal from before the store lost the node"); },
            nothing},
        // A late 201 of the node's first POST, from another registry of the
        // cluster, came while nothing under the node was confirmed at the
        // one in use: the node stayed registered with a child unsent.
        Row{"CreationElsewhereBeforeAnythingConfirmed",
            [] { return drawnToday(632641, "a late 201 elsewhere before anything was confirmed"); }, nothing},
        // The node changed while its POST hung at a silent registry of a
        // cluster; another of the cluster answered its heartbeat 200, was
        // taken to hold the node's new state, and that state never went.
        Row{"NewStateOfTheNodeGoesToTheClusterHoldingAnOlder",
            [] { return drawnToday(52300, "a change of the node while its POST hung, then a 200"); },
            nothing},
        // The same with the new state sent to the registry left, whose
        // connection never came up.
        Row{"NewStateOfTheNodeGoesToTheClusterHoldingAnOlderLater",
            [] { return drawnToday(758218, "a change of the node that never arrived, then a 200"); },
            nothing},
        // A device failing at a registry that refused connections had its
        // back-off ended by the store taking the node afresh, and its retries
        // began again at the first wait: five POSTs of it within 5 s.
        Row{"EndedBackoffKeepsItsCount",
            [] { return drawnToday(25550, "a failing device's wait ended by a store filled afresh"); },
            nothing},
        // The node's POST, refused the connection, changed meanwhile: the new
        // state's retries began again at the first wait.
        Row{"NewStateKeepsTheBackoffCount",
            [] { return drawnToday(25849, "a change of the node while its POSTs are refused"); }, nothing},
        // A source refused (400) went again at once when the node registered
        // afresh, and again a second later, and again on its next change:
        // six POSTs of it within 5 s.
        Row{"RefusalAfterRegisteringAfreshKeepsItsCount",
            [] { return drawnToday(30876, "a refused source after the store forgot the node"); }, nothing},
        // A source refused four times then failed (500) waited 16 s, the
        // refusals' count lengthening the failure's wait; the registry
        // answered at once meanwhile and the store lacked it.
        Row{"FailureAfterRefusalsWaitsItsOwnWait",
            [] { return drawnToday(14873, "a 500 after a run of refusals"); }, nothing},
        // A device failed four times at a flaky registry whose heartbeats
        // never failed; back at once, it waited out 8 s more.
        Row{"DoubledWaitEndsOnAnsweredHeartbeat",
            [] { return drawnToday(50921, "a flaky registry's doubled wait"); }, nothing},
        // Every registry failed; the one in use took a device's POST in time
        // after that, and the advert stayed up while it held the node.
        Row{"ChildTakenWhileHeldNowhereHoldsTheNode",
            [] { return drawnToday(4582, "a child's 201 after every registry failed"); }, nothing},
        // A heartbeat's late 404, sent before an update of the node that
        // went unanswered, was set aside whole: that update put the node
        // back in the store that had dropped it, and a source it had
        // confirmed before was never sent again.
        Row{"NotFoundBeforeAnUpdateLosesWhatLayUnder",
            [] { return drawnToday(409494, "a late 404 before an unanswered update of the node"); }, nothing},
        // A heartbeat asked again the moment a 201 of the node came, as no
        // POST of it was open any more, was set aside as sent before that
        // 201: its 404 went unheeded and the store stayed empty.
        Row{"AskedAgainTheMomentThePostWasTaken",
            [] { return drawnToday(168754, "a re-ask sent in the moment of a 201"); }, nothing},
        // Heartbeats refused 409 let the store drop the node; a sender taken
        // since passed for a sign the store had heard the node, so the
        // update of the node that put it back left everything under it
        // taken as held.
        Row{"ChildTakenIsNoSignToTheStoresExpiry",
            [] { return drawnToday(582407, "an update of the node after heartbeats refused"); }, nothing},
        // Rounds of registries failing at once never reached one of the
        // cluster left quiet by two silences, which answered at once by
        // then: the cluster dropped the node.
        Row{"QuietRegistryAskedInItsTurn",
            [] { return drawnToday(10070, "a quiet registry never asked in rounds of failures"); }, nothing},
        // A 5xx came 7 s after the last heartbeat the cluster answered, that
        // registry's next heartbeat still unanswered; only the next one,
        // which hung, was asked, and the cluster dropped the node while a
        // third answered at once.
        Row{"UnheardClusterAskedWhole",
            [] { return drawnToday(45667, "a 5xx long after the last heartbeat answered"); }, nothing},
        // A registry that failed a side probe 8 s before, quiet no longer,
        // was left out when the one in use went silent: it answered at once
        // and the cluster dropped the node all the same.
        Row{"FailedRegistryAskedWhenTheOneInUseGoesSilent",
            [] { return drawnToday(100515, "a registry failed a while ago left out of the probes"); },
            nothing},
        // The node's POST to a registry it moved on from was never answered,
        // the others lacking the node: the advert stayed down though every
        // listed registry had failed or lacked it.
        Row{"UnansweredPostOfARegistryLeftFailsIt",
            [] { return drawnToday(64568, "a POST never answered where the node moved on from"); }, nothing},
        // A better registry's 404 to a side probe, heard while the node's
        // POST hung elsewhere, was set aside and that registry never asked
        // again: the node stayed on a worse one for two intervals.
        Row{"BetterRegistrySetAsideAskedAgainAfterThePost",
            [] { return drawnToday(91902, "a better registry's 404 while a POST of the node hung"); },
            nothing},
        // The registry in use, late, left a heartbeat unanswered in its wait
        // (it had carried it out on arrival); the node probed the others and
        // sent that registry nothing till a late 200 brought it back, and
        // its store dropped the node before that heartbeat arrived.
        Row{"LateHomeHasItsNextHeartbeat",
            [] { return drawnToday(82913, "a late home's heartbeat after one left unanswered"); }, nothing},
        // A better registry's 404 to a side probe took the node there, which
        // probed it again before registering; with a late registry's 200s
        // pulling the node back each time, seven heartbeats within an
        // interval.
        Row{"BetterRegistrysNotFoundRegistersThereAtOnce",
            [] { return drawnToday(126781, "a better registry's 404 against a late one's 200s"); }, nothing},
        // A heartbeat sent while the node's POST was on its way came back
        // 404, late, after that POST's 201: set aside as perhaps older, and
        // the registry, which had forgotten the node since, not asked again
        // for an interval: neither held nor advertised meanwhile.
        Row{"NotFoundOlderThanThePostAskedAgainAtOnce",
            [] { return drawnToday(195937, "a 404 sent while the node's POST was open, heard after"); },
            nothing},
        // A new round began with every registry tried afresh: the home,
        // failed no longer, got the round's heartbeat besides the side probe
        // the failure had just sent it, two in a moment, again and again.
        Row{"HomeAskedAsideHasNoSecondHeartbeat",
            [] { return drawnToday(589070, "rounds of failures with the home asked aside"); }, nothing},
        // A device's doubled wait, its failed POST's transfer still open when
        // a heartbeat answered in time, outlasted that: the store lacked the
        // device long after the registry worked again.
        Row{"DoubledWaitEndsWhenTheTransferEnds",
            [] { return drawnToday(100245, "a heartbeat answered while a failed POST's transfer was open"); },
            nothing},
        // Late 404s, each to a heartbeat that may have gone before the
        // node's POST, each brought a heartbeat at once: seven within an
        // interval.
        Row{"NotFoundOlderThanThePostAskedAgainOnce",
            [] { return drawnToday(33744, "late 404s after the node's POST was taken"); }, nothing},
        // One registry closed its connections, the other refused every
        // heartbeat (400); every round went from one to the other at once,
        // a heartbeat refused each time.
        Row{"RefusedHeartbeatsBackTheRoundOff",
            [] { return drawnToday(350970, "heartbeats refused while the other registry closes"); }, nothing},
        // The registry in use, flaky, failed one resource after another; each
        // failure began a round with none but it to ask, and the quiet one
        // got a heartbeat each time.
        Row{"QuietRegistryAskedAsideOnceAnInterval",
            [] { return drawnToday(66739, "a flaky registry in use beside a quiet one"); }, nothing},
        // A sender refused (400) by a registry that had taken its device
        // 8 ms before got that device POSTed again, and again after the
        // store forgot the node: five POSTs of the device within 5 s.
        Row{"ChildRefusedAfterItsParentWasTakenIsItsOwnRefusal",
            [] { return drawnToday(208380, "a sender refused right after its device's 201"); }, nothing},
        // The late home's 200 took the node back from the registry it had
        // just registered at; the home then hung, and the store left had
        // heard nothing since: both dropped the node.
        Row{"StoreLeftForAnothersWordKeepsItsHeartbeats",
            [] { return drawnToday(503730, "taken back by a late home that then hangs"); }, nothing},
        // A receiver's DELETE there went unanswered before the node wanted
        // the receiver back; that failure counted as the new state sent, and
        // the node said it was registered with the receiver never POSTed.
        // A better registry's 404 registered the node there; the late
        // home's 200 in the same moment took the node back, and the 201 to
        // the better one's POST, 2 ms later, was no reason to go there: the
        // better one was asked aside and taken 10 s later.
        Row{"BetterRegistryTakingThePostInTimeIsTaken",
            [] { return drawnToday(41137, "a better registry's 201 just after a late home's 200"); },
            nothing},
        Row{"FailureOfAnOlderStateIsNoSending",
            [] { return drawnToday(762995, "a DELETE unanswered, then the resource wanted again"); },
            nothing},
        // The registry in use, answering at once and its heartbeats in
        // time, closed a receiver's POST at random; the node left it for
        // one that never answers, and the change waited out that probe.
        Row{"OneFailureAtOnceOfAWorkingRegistryIsRetriedThere",
            [] { return drawnAtRandom(692, "a change's POST closed at once by a registry that works"); },
            nothing},
        // A device refused by the registry in use was taken by another of
        // its cluster just after the node went back; the refusal's back-off
        // held the device's children, changed meanwhile, for 10 s.
        Row{"RefusalEndsWhereAnotherRegistryTakesIt",
            [] { return drawnToday(65716, "a refused device taken by another registry of the cluster"); },
            nothing}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AdvertSeeds, RegistrationRows,
    testing::Values(
        // The advert was withdrawn just before the node's POST to a registry
        // that had answered 404, and stayed down for the whole transfer of a
        // POST that was never answered.
        Row{"AdvertKeptUntilThePostIsTaken",
            [] { return drawnToday(6639, "the advert withdrawn for a POST never answered"); }, nothing},
        // A late 404 sent the node to register afresh there, its POST held
        // back by the round's wait (or by an earlier POST of the node still
        // open there): the advert stayed down while no store held the node.
        Row{"AdvertUpWhileThePostWaitsForTheRound",
            [] { return drawnToday(1590, "a late 404 and the node's POST held back by the round"); },
            nothing},
        Row{"AdvertUpWhileThePostWaitsForAnEarlierOne",
            [] { return drawnToday(12580, "a 404 and the node's POST held back by an earlier one"); },
            nothing},
        // The node's POST to a registry left since went unanswered; once its
        // transfer ended, every listed registry had failed or lacked the node,
        // and the advert stayed down.
        Row{"AdvertUpOnceARegistryLeftFails",
            [] { return drawnToday(666, "a POST unanswered at a registry left since"); }, nothing},
        // The only registry failed every heartbeat for 10 s and more but took
        // a child's POST: the advert went down on that 2xx, and the store
        // dropped the node for want of heartbeats a moment later.
        Row{"AdvertKeptUpWhileHeartbeatsFail",
            [] { return drawnToday(12452, "a child taken while heartbeats are refused"); }, nothing},
        Row{"AdvertKeptUpWhileHeartbeatsFailClosed",
            [] { return drawnToday(15570, "a child taken while heartbeats are cut off"); }, nothing},
        // A late 404 to a heartbeat sent before one the registry answered
        // 200 put the advert up while that registry held the node.
        Row{"StaleLateNotFoundKeepsTheAdvertDown",
            [] { return drawnToday(17274, "a late 404 older than a 200"); }, nothing},
        Row{"StaleLateNotFoundKeepsTheAdvertDownAlone",
            [] { return drawnToday(59981, "a late 404 older than a 200, one registry"); }, nothing},
        // A late 200 to a heartbeat sent before one the cluster answered 404
        // took the advert down though no store held the node.
        Row{"StaleLate200LeavesTheAdvertUp", [] { return drawnToday(94039, "a late 200 older than a 404"); },
            nothing},
        // A registry of the cluster answered a heartbeat 200 in time while
        // the one in use failed its heartbeats: the advert stayed up.
        Row{"AdvertDownWhenAnotherOfTheClusterHolds",
            [] { return drawnToday(70940, "a 200 from a cluster member not in use"); }, nothing},
        Row{"AdvertDownWhenAnotherOfTheClusterHoldsRefused",
            [] { return drawnToday(11739, "a 200 from a cluster member, heartbeats refused in use"); },
            nothing},
        // The oracle took a 201 to a child's POST, in time but heard after a
        // newer request there was refused its connection, for that
        // registry's latest word, and the advert, up, for out of step.
        Row{"AnswerHeardAfterANewerFailureIsOlderWord",
            [] { return drawnToday(4582, "a child's 201 heard after a newer request failed"); }, nothing},
        // The oracle took a heartbeat's 200, sent before the registry's 404
        // to another was heard, for the store holding the node again.
        Row{"AnswerToARequestBeforeTheNotFound",
            [] { return drawnToday(65623, "a 200 to a heartbeat sent before a 404 was heard"); }, nothing},
        // The oracle took a heartbeat answered late, by a 404 older than
        // the node's POST there, for one that failed, and so every registry
        // for failed while the node waited on the one that took its POST.
        Row{"StaleLateNotFoundIsNoFailedHeartbeat",
            [] { return drawnToday(50295, "a stale 404 to a heartbeat, late"); }, nothing},
        // The oracle took a heartbeat's late 404 for stale because a newer
        // request had failed (no answer, no word on the node), and a 200 to
        // a heartbeat sent before that 404 was heard for the store holding
        // the node again.
        Row{"LateNotFoundStaleOnlyAgainstAnAnswer",
            [] { return drawnToday(251869, "a late 404 heard after a newer request failed"); }, nothing},
        // The oracle took a heartbeat's 200, in time but heard after a newer
        // heartbeat was refused, as ending that failure.
        Row{"HeartbeatAnsweredAfterANewerOneFailed",
            [] { return drawnToday(181189, "a heartbeat's 200 heard after a newer one's 409"); }, nothing},
        // The oracle took a heartbeat's 200, sent before the node's POST that
        // was still on its way, for the store holding this life's node: till
        // that POST is answered the node cannot tell the record from an
        // earlier life's.
        Row{"HeartbeatAnsweredBeforeThePostIsAnswered",
            [] { return drawnToday(321703, "a heartbeat's 200 while the node's POST waits"); }, nothing},
        // The oracle took a heartbeat that timed out in the millisecond a
        // newer one was answered 200 for a failure of that registry, and so
        // every registry for failed.
        Row{"HeartbeatTimedOutBehindANewerAnswer",
            [] { return drawnToday(111416, "a time-out in the millisecond of a newer heartbeat's 200"); },
            nothing},
        // The oracle took the later of two heartbeats sent in the same
        // moment, answered 200 by a worse registry, for the registry in use,
        // while the node stayed with the better one that answered first:
        // the worse one's store was judged as not converged.
        Row{"TwoHeartbeatsOfOneMomentTheBetterHolds",
            [] { return drawnToday(4184, "the home and the next registry asked in one moment"); }, nothing},
        // The oracle counted, as a resource never sent while registered, a
        // store that had answered the node's heartbeats from an earlier
        // life's record and dropped that record unseen: the node, told
        // nothing since, cannot tell.
        Row{"EarlierLifeRecordDroppedBeforeTheNodeSaysRegistered",
            [] { return drawnToday(800958, "registered again on an earlier life's late 200"); }, nothing},
        // The home taken back on a probe's 404 was stamped with the probe's
        // time: its own late 404, newer than its last word, was taken for
        // a stale one and the advert stayed down for 5 s.
        Row{"HomeKeepsItsOwnWordWhenTakenBack",
            [] { return drawnToday(158259, "the home taken back on another registry's 404"); }, nothing},
        // A late 404 to a heartbeat older than what the registry answered
        // since, no newer word after its wait: stale for where the node
        // registers, it never counted for the advert.
        Row{"OlderLate404CountsForTheAdvert",
            [] { return drawnToday(502755, "an older heartbeat's late 404, one cluster"); }, nothing},
        Row{"OlderLate404CountsForTheAdvertApart",
            [] { return drawnToday(739517, "an older heartbeat's late 404, stores apart"); }, nothing},
        // The oracle took a heartbeat whose wait ended in the millisecond the
        // node, on that failure, was answered by the same registry for that
        // registry's latest word, and so every registry for failed.
        Row{"TimedOutBeforeTheAnswersItBrought",
            [] { return drawnToday(113892, "a time-out and the answers it brought in one moment"); },
            nothing}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    EarlierLifeSeeds, RegistrationRows,
    testing::Values(
        // The DELETE of an earlier life's record found by the node's POST
        // was refused its connection; nothing asked for it again, and the
        // node heartbeated that record for half a minute, its resources
        // never sent.
        Row{"EarlierLifeDeleteRefusedTriedAgain",
            [] { return drawnToday(45548, "the DELETE of an earlier life's record refused its connection"); },
            nothing}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Issue, RegistrationRows,
    testing::Values(Row{"BothQueueingThreeMinutes", [] { return clusterInTrouble(false); },
                        [](const World& w) { return keptThroughTrouble(w, false); }},
                    Row{"HangingAheadOfQueueingThreeMinutes", [] { return clusterInTrouble(true); },
                        [](const World& w) { return keptThroughTrouble(w, true); }},
                    Row{"HangingAheadOfSlow", hangingAheadOfSlow, nothing},
                    Row{"FailingAheadOfSlow", failingAheadOfSlow, nothing},
                    Row{"SlowClusterRows", slowClusterRows, nothing},
                    Row{"ChangeAfterTrouble", changeAfterTrouble, nothing},
                    Row{"ProbeRefused", probeRefused, noPostAtRefusingProbe},
                    Row{"PostFailsAfterProbe", postFailsAfterProbe, advertBackOnceEveryOneFailed},
                    Row{"StopDuringHeartbeat", stopDuringHeartbeat, nothing},
                    Row{"ForgottenThenRefused", forgottenThenRefused, refusalLoggedOnce}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ConvergenceSeeds, RegistrationRows,
    testing::Values(
        // A source withdrawn with its flow and a sender whose POST hung:
        // the source's DELETE waits for the flow's, which waits for the
        // sender's; the oracle counted only the source's own children.
        Row{"WithdrawalWaitsForEveryOneUnder",
            [] { return drawnToday(26739, "a source withdrawn behind a sender's POST on its way"); },
            nothing},
        // Judged the moment the node's POST that held everything back
        // ended, and the moment a better registry of a store of its own
        // took the node: neither store could be filled yet.
        Row{"FilledTheMomentAfterTheWaitEnds",
            [] { return drawnToday(22649, "the node's POST hanging to its end"); }, nothing},
        Row{"FilledTheMomentAfterTheMove",
            [] { return drawnToday(19312, "a better registry with a store of its own"); }, nothing},
        // A cluster: the node moved to a registry of it while a POST of a
        // receiver since withdrawn was open at the one left (late, carried
        // out); or back to one whose own word on a sender was older than
        // what the one left had taken since. Either way the withdrawn
        // resource stayed in the store, each registry's word being "not
        // held".
        Row{"OpenAtTheOneLeftIsMaybe", [] { return drawnToday(7488, "a POST open at the registry left"); },
            nothing},
        Row{"OwnWordOlderThanTheOneLeft",
            [] { return drawnToday(22828, "a registry's word older than the one left's"); }, nothing},
        // A registry answered 404 while the node's POST hung at another of
        // its cluster; that POST's transfer ended untaken, and the registry
        // was asked again only with the next heartbeat.
        Row{"AskedAgainOnceThePostEnds",
            [] { return drawnToday(20283, "a 404 while the node's POST hangs elsewhere"); }, nothing},
        Row{"AskedAgainOnceThePostEndsListChanged",
            [] { return drawnToday(11763, "a 404 while the node's POST hangs, the list changed"); }, nothing},
        // A registry answered a registration request 5xx, then failed as a
        // whole (connections refused or closed, heartbeats 5xx) and came
        // back answering 404 at once: the 5xx of before kept every round's
        // wait, up to 16 s, and the node's POST held back.
        Row{"BackAfterFailingAsAWholeRefused",
            [] { return drawnToday(8435, "a 5xx to a POST, connections refused, then a 404"); }, nothing},
        Row{"BackAfterFailingAsAWholeClosed",
            [] { return drawnToday(33913, "a 5xx to a POST, connections closed, then a 404"); }, nothing},
        Row{"BackAfterFailingAsAWhole500",
            [] { return drawnToday(90932, "a 5xx to a POST, heartbeats 5xx, then a 404"); }, nothing},
        // A queueing registry answered a heartbeat 404 late, after taking a
        // resource sent after that heartbeat: with no POST of the node that
        // could have created it since the heartbeat went, the store could
        // not have had the node back, so the 404 was its newest word. It was
        // dropped as stale, and the node kept its advert down while every
        // registry failed or lacked it.
        Row{"LateNotFoundWithNothingToRecreate",
            [] { return drawnToday(102877, "a late 404 after a child's 2xx, no POST of the node since"); },
            nothing},
        Row{"LateNotFoundWithNothingToRecreateAlone",
            [] {
                return drawnToday(289017, "a late 404 after a child's 2xx, the other registry lacking it");
            },
            nothing},
        // A registry left the list and came back; a late 2xx to a POST sent
        // before it left, heard meanwhile, had the node take it as holding
        // the node the moment it came back, advert withdrawn before it
        // answered anything.
        Row{"ListedAgainNotBelievedOnAnAnswerOfBefore",
            [] { return drawnToday(108494, "a registry listed again, a late 2xx of before"); }, nothing},
        Row{"ListedAgainNotBelievedOnAnAnswerOfBeforeLater",
            [] { return drawnToday(211538, "a registry listed again, a late 2xx of before, later"); },
            nothing},
        // A heartbeat sent while the registry was late timed out after the
        // registry had answered newer requests at once (a heartbeat, the
        // node's POST, every resource): the node failed it, left for a
        // registry that queues, and a change waited there for 6 s.
        Row{"LostHeartbeatAfterNewerAnswers",
            [] { return drawnToday(48930, "a heartbeat older than answers at once"); }, nothing},
        // A heartbeat lost by a flaky registry, which then took the node's
        // POST and every resource at once: failed for it, the registry was
        // left while changes waited for one that never answers.
        Row{"LostHeartbeatBeforeRegistration",
            [] { return drawnToday(454322, "a heartbeat lost before the registration"); }, nothing},
        // What the oracle held against nodes that could not know better: a
        // sender withdrawn and wanted back in the millisecond its DELETE
        // went; resources made after the node was lost, counted in its
        // recovery; a second drop dated from a registry never late; an
        // earlier life's DELETE that failed, counted as this life's.
        Row{"WantedBackAfterItsDeleteWent",
            [] { return drawnToday(588098, "withdrawn and wanted back in one millisecond"); }, nothing},
        Row{"RecoveryOfWhatWasLost", [] { return drawnToday(631815, "resources made after the loss"); },
            nothing},
        Row{"AgainOnlyFromALateOnesOnset",
            [] { return drawnToday(251203, "a drop with an unlisted registry never late"); }, nothing},
        Row{"EarlierLifeDeleteFailingIsNotThisLifes",
            [] { return drawnToday(31962, "an earlier life's DELETE answered 500"); }, nothing},
        // The oracle took as in use a worse registry that answered a side
        // heartbeat in time, while the node stayed with the best one, whose
        // heartbeats came back late holding the node, and held a registry
        // between the two owed.
        Row{"StaysWithALateRegistryHoldingTheNode",
            [] { return drawnToday(13293, "a late registry holding the node, a side heartbeat elsewhere"); },
            nothing},
        Row{"StaysWithALateRegistryHoldingTheNodeCluster",
            [] {
                return drawnToday(93276, "a queueing registry holding the node, a side heartbeat elsewhere");
            },
            nothing},
        // The oracle held a registry owed while the node, on the best one's
        // 404, was probing it and registering there.
        Row{"OnItsWayToTheBestRegistry",
            [] { return drawnToday(217603, "a queueing best registry answering 404, the node going there"); },
            nothing},
        // The oracle bound a change to a registry whose latest heartbeat
        // the node had seen go unanswered (its transfer still open): the
        // node had failed it and could not know it answered at once again.
        Row{"ChangeWhileTheHeartbeatHangs",
            [] { return drawnToday(15069, "a change while the heartbeat hangs at the registry in use"); },
            nothing},
        Row{"ChangeWhileTheHeartbeatIsLost",
            [] { return drawnToday(13176, "a change after a heartbeat lost by a flaky registry"); }, nothing},
        // The registry that held the node answered a heartbeat 200 at once
        // while a better one that never answers was asked: the node stayed
        // with the better one, and a change waited 6 s for it.
        Row{"AnsweringHolderTakenWhileABetterOneHangs",
            [] { return drawnToday(9157, "a 200 at once while a better registry hangs"); }, nothing},
        // A probe's 404 went unheeded while the node's POST hung at another,
        // failed, registry: a better registry answering at once stayed
        // unused for 6 s.
        Row{"ProbeNotFoundWhileAPostHangsElsewhere",
            [] { return drawnToday(44469, "a probe's 404 while the node's POST hangs elsewhere"); }, nothing},
        // The same for a better registry asked aside while the node was
        // held: its 404 at once was dropped while the node's POST hung at
        // another registry of the cluster, and it stayed unused for 6 s.
        Row{"BetterNotFoundWhileAPostHangsElsewhere",
            [] { return drawnToday(38582, "a better one's 404 while the node's POST hangs elsewhere"); },
            nothing},
        // The registry in use forgot the node as a better one answered 404
        // aside; the probe of the better one went before the node's new
        // POST was answered, so its 404 said nothing, and the node went
        // back to the one in use leaving the better one unasked for 5 s.
        Row{"BetterAskedAgainAfterAProbeOlderThanThePost",
            [] { return drawnToday(49654, "a forgetting registry in use, a better one's 404 aside"); },
            nothing},
        Row{"BetterAskedAgainAfterAProbeOlderThanThePostFlaky",
            [] { return drawnToday(74711, "a forgetting registry in use, a flaky better one's 404 aside"); },
            nothing},
        // A late 400 to a resource POST that went before the node's POST
        // closed at the same registry cleared that failure: with the other
        // registry failed too, the advert stayed down 2 s, held nowhere.
        Row{"LateRefusalOlderThanAFailure",
            [] { return drawnToday(960781, "a late refusal after a newer failure at the same registry"); },
            nothing},
        // A registry listed again refused the node's heartbeat; an older
        // heartbeat timing out and then answered 200 late is no word that
        // it holds the node (the judge took it for one).
        Row{"OlderHeartbeatAnsweredLateAfterARefusal",
            [] { return drawnToday(455317, "an older heartbeat's late 200 after a newer one was refused"); },
            nothing},
        // A device refused by one registry and taken since by another of
        // its cluster kept its refusal's back-off there on the node's return,
        // and the receiver under it waited past the interval.
        Row{"RefusalOfBeforeAStoreTookTheResource",
            [] {
                return drawnToday(567523, "a parent refused, then taken by another registry of the store");
            },
            nothing},
        // The oracle counted the stop's DELETE of a source against the
        // four requests an interval, though three refused retries and the
        // registration afresh after a 404 had gone in the 5 s before it.
        Row{"StopDeleteAfterRetriesAndRegistrationAfresh",
            [] { return drawnToday(27481, "a stop just after retries and a registration afresh"); }, nothing},
        // A registry of the cluster that had hung, quiet since, was not
        // asked when the one in use hung too: it answered at once again,
        // and the store dropped the node.
        Row{"QuietOneOfTheClusterAskedWhenTheOneInUseHangs",
            [] {
                return drawnToday(413029, "a quiet registry of a cluster, back, while the one in use hangs");
            },
            nothing},
        // Every registry failed, the one left silent: only the round's
        // first was asked, and it hung; another of the cluster, carrying
        // out at once, heard nothing before the store dropped the node.
        Row{"EveryOtherOneAskedWhenAllFailedAndTheOneLeftIsSilent",
            [] { return drawnToday(852704, "every registry failed, the one left silent"); }, nothing},
        // A late home's heartbeat, due as it timed out, gave way to the
        // probe of the next registry and then to a round's wait: 9 s
        // without a heartbeat, and its queueing store dropped the node.
        Row{"LateHomeHeartbeatedAnIntervalAfterItsLast",
            [] { return drawnToday(68259, "a late home, the next registry closing"); }, nothing},
        // A late 201 to the node's POST came after a sender was taken there
        // at once: counted gone, the sender withdrawn since was never
        // deleted.
        Row{"TakenAfterALateCreation",
            [] { return drawnToday(853793, "a late 201 after a child was taken"); }, nothing},
        // The oracle let a request that timed out, sent before a heartbeat
        // the best registry answered 200 in time, end that registry's hold
        // on the node: slow, not failed, it held the node still.
        Row{"HoldsWhileAnOlderRequestTimesOut",
            [] { return drawnToday(630423, "a 200 in time, then an older request timing out"); }, nothing},
        // A probe's 404, sent before the node's POST elsewhere was answered,
        // said nothing and came once that POST had ended: the probed
        // registry was asked again only with the next heartbeat, and a
        // better one answering at once stayed unused for 6 s.
        Row{"ProbedAgainAtOnceAfterAnOlder404",
            [] { return drawnToday(164722, "a probe's 404 older than the node's POST answered elsewhere"); },
            nothing},
        // Left for a better registry's 404, the home answered a heartbeat
        // 200 at once, and so did a worse registry left earlier: the node
        // went on at the worse one, and the home stayed unused for 10 s.
        Row{"HomeHoldingBeforeAWorseOne",
            [] { return drawnToday(291529, "a better one's 404, the home's and a worse one's 200 at once"); },
            nothing},
        // The same with a device POST that went before the heartbeat.
        Row{"HoldsWhileAnOlderPostTimesOut",
            [] { return drawnToday(68870, "a 200 in time, then an older POST timing out"); }, nothing},
        // The best registry's 404 took the node there and its POST hung;
        // the home took the node back with the best asked aside, and the
        // next, answering at once, was asked only 8 s later.
        Row{"EveryBetterOneAskedAsideWhenTheBestHangs",
            [] { return drawnToday(38212, "the best one's POST hanging, the home's late 200"); }, nothing},
        // A late 200 took the node back after every registry failed; the
        // heartbeat there waited for the round's wait, 9 s after the last
        // one, and the registry's queueing store dropped the node.
        Row{"HeartbeatAtOnceWhereALate200TakesTheNodeBack",
            [] { return drawnToday(614203, "a late 200 during a round's wait"); }, nothing},
        // The same at the home the node had just left, answering late: its
        // heartbeat went past the round's wait, queued past the drop.
        Row{"HomeTakenBackByALate200HeartbeatedWithinAnInterval",
            [] { return drawnToday(128241, "a late home's 200 after every registry failed"); }, nothing},
        // The same at a registry of a cluster that hung since: its
        // heartbeat waited for the round, and its failure, which sent the
        // node to one answering at once, came after the store dropped it.
        Row{"HungRegistryTakenByALate200FailsWithinAnInterval",
            [] { return drawnToday(562962, "a late 200 from a registry hung since"); }, nothing},
        // Back at the best registry on its 404, the node's POST waited for
        // one of the same state, given up on before the node left, that
        // hung for 9 s more; the next registry, answering at once, stayed
        // unused.
        Row{"NodePostOfTheSameStateGoesPastOneThatHangs",
            [] { return drawnToday(839447, "the node's POST hanging, the registry back forgetting"); },
            nothing},
        // So sent, the node's POST was refused, and a late 201 to the one
        // it went past ended that refusal's back-off: the node's POST went
        // again at once.
        Row{"ARefusalOutlastsALate201ToAnOlderPost",
            [] { return drawnToday(633984, "the node's POST refused past an older one, taken late"); },
            nothing},
        // Late 200s kept drawing the node back to a registry failing 500,
        // and each failover asked a closing one at once: 7 heartbeats there
        // within 4 s.
        Row{"ClosingRegistryWaitsItsOwnWait",
            [] { return drawnToday(216018, "late 200s drawing the node back, the next one closing"); },
            nothing},
        // The home refused the node's newer state, which the next registry
        // took; back at the home holding the older one, the node's POST
        // waited out that refusal's back-off and the store kept it stale.
        Row{"NodeRefusedAtTheHomeTakenSinceElsewhere",
            [] { return drawnToday(397501, "the home's refusal of the node, taken elsewhere since"); },
            nothing},
        // The node's first state went unanswered to a silent registry, which
        // carried it out; probed there later, it was taken to hold the
        // newer state the next registry took, and the store kept the old.
        Row{"OwnUnansweredStateOfTheNodeAtAProbedOne",
            [] { return drawnToday(7838, "the node's own unanswered POST at a probed one"); }, nothing},
        // The store forgot the node and a silent spell's unanswered POST of
        // the node brought it back alone; a device it had confirmed came
        // back 201 (created, not updated), and a source under the other
        // device, confirmed before, was never sent again.
        Row{"ChildCreatedWhereItWasConfirmed",
            [] { return drawnToday(914734, "a confirmed child created again"); }, nothing},
        // The same where the device came back 201 as the parent sent again
        // for a flow refused: a source confirmed before was never sent.
        Row{"ParentOfARefusedChildCreatedAgain",
            [] { return drawnToday(228770, "a refused child's parent created again"); }, nothing},
        // The store forgot the node, and the node's POST it left unanswered
        // while its heartbeats went unheard brought the node back alone;
        // heartbeats answered 200 since, nothing under the node went again.
        Row{"AskedAfterTheNodesPostWentUnheard",
            [] { return drawnToday(661942, "the node's POST unanswered while heartbeats went unheard"); },
            nothing},
        // A store holding an earlier life's record refused children and
        // created parents sent again: each 201 counted a new loss, and a
        // device went five times within an interval.
        Row{"OneLossToldOnceByItsChildren",
            [] { return drawnToday(446254, "created parents of refused children, one after another"); },
            nothing},
        // A better registry's probe answered 200 from a record of another
        // life; the sources withdrawn next were not found there (404), and
        // what else the node held went missing all the same.
        Row{"NotFoundWhereTheProbedOneWasHeldToHoldIt",
            [] { return drawnToday(588147, "DELETEs not found where the probe's 200 said they were held"); },
            nothing},
        // A flaky registry answered each heartbeat 404 and cut off the
        // node's POST that followed: each registration afresh ended that
        // POST's doubling wait, five POSTs of the node within 4 s.
        Row{"NotFoundKeepsTheWaitOfANodePostCutOffAgain",
            [] { return drawnToday(744383, "heartbeat 404s between the node's POSTs cut off"); }, nothing},
        // A fresh POST of the node answered 200 once the node had left for
        // another registry: the earlier life's record stayed, the node came
        // back on its heartbeat's 200, and a device withdrawn meanwhile
        // never left the store.
        Row{"EarlierRecordDeletedAfterLeaving",
            [] { return drawnToday(597984, "a 200 to the node's POST come after the node left"); }, nothing},
        // The registry the node registered at left the list, and the node
        // went to the best on a late 200 of a heartbeat 9 s old; the one it
        // had left, which answered in time since and held the node, got no
        // heartbeat again and its store dropped the node.
        Row{"LaterHolderKeptBesideOneTakenOnALate200",
            [] { return drawnToday(889156, "a late 200 taken over a later holder's"); }, nothing},
        // A worse registry of the cluster answered 404 late while the round
        // waited to ask the best, whose latest word was a failure; that 404
        // was dropped, and the next, in time, did not end the round's wait:
        // the node registered again past the store's expiry.
        Row{"WorseRegistrysLateNotFoundActedOnOnceThePostCanGo",
            [] { return drawnToday(439179, "late 404s from a worse registry while the round waits"); },
            nothing},
        // The node left a registry holding it for another, then failed over
        // from that one to a queueing registry lacking the node; the one
        // left, answering at once, got no heartbeat while the node
        // registered afresh, and its store dropped the node.
        Row{"LeftHolderKeptWhileTheNextRegistersAfresh",
            [] { return drawnToday(485404, "a failover to a registry lacking the node"); }, nothing},
        // A source's failures ended 20 s before a 200 took it again; a
        // failure soon after waited the second wait, not the first, and the
        // change missed the deadline.
        Row{"CountStartedAfreshStaysAfreshThroughA2xx",
            [] {
                return drawnAtRandom(1028, "a failure just after a 2xx, long after the last run of failures");
            },
            nothing},
        // The only registry answered heartbeats 404, each after its wait
        // had ended, for 20 s after its store dropped the node; the node
        // stayed held there and registered again past the deadline.
        Row{"LateNotFoundFromTheOnlyRegistry",
            [] { return drawnToday(443420, "late 404s from the only registry holding the node"); }, nothing},
        // A registry answered the node's POST 500 at once, then heartbeats
        // late; its 404 in time, once back, did not end the round's 30 s
        // wait, and the node registered again past the store's expiry.
        Row{"NotFoundOfARegistryDownAsAWholeEndsTheRound",
            [] { return drawnToday(428094, "a 404 in time after heartbeats went unanswered"); }, nothing},
        // A probe's transfer at the only registry ended unanswered while a
        // newer heartbeat there, past its wait, was still open; that older
        // failure kept the advert up though the node's POST had just created
        // the node there.
        Row{"OlderHeartbeatsEndLeavesTheAdvertToTheLateOne",
            [] {
                return drawnToday(782845, "an older heartbeat's transfer ended while a newer one was late");
            },
            nothing},
        // The node's POST, taken once its wait was over, failed at random
        // 2 s later and waited the third wait, 4 s, past the check.
        Row{"FailureAtOnceAfterATakenStateStartsItsCountAfresh",
            [] { return drawnAtRandom(10889, "a 500 at once soon after the node's POST was taken"); },
            nothing},
        // A source's POST went unanswered while the registry was silent;
        // the registry answered heartbeats again, and the retry, closed at
        // random, waited the third wait.
        Row{"FailureAtOnceAfterTheRegistrysOwnTroubleStartsItsCountAfresh",
            [] {
                return drawnAtRandom(2542,
                                     "a connection closed at once after a request unanswered in its wait");
            },
            nothing},
        // A device's POST closed at random by the registry in use, and the
        // heartbeat asking at once answered 500 at random: the node left it
        // for one that queues, and the change waited out that probe.
        Row{"HomeLeftOnAStumbleIsAskedAgainBesideTheProbe",
            [] {
                return drawnAtRandom(
                    10150, "a resource and the heartbeat after it failing at once at a registry that works");
            },
            nothing}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
