// The registration's decisions against generated registries in virtual
// time. A seed draws 1 to 3 registries (each with a store of its own, or
// all of one cluster sharing a store that drops a node not heard from for
// 12 s with everything under it), each with a timeline of behaviours
// (answer at once; late by 0-10 s; never answer; refuse the connection;
// close it; 500; forget the node; refuse one resource with a 4xx; advert
// withdrawn and back), the node's changes at random moments, and a stop at
// the end. The machine runs against them at the usual timing (5 s
// heartbeat, 3 s time-out), and one oracle checks every run:
//  1. a store holding the node, with nowhere else holding it, never drops
//     it while one of its registries is listed and carries out every
//     request within 8 s of its arrival, whatever the others do;
//  2. nothing the node wants is deleted, but for the node's record from an
//     earlier life (a 200 to a fresh POST) and on stop;
//  3. while every registry answers at once, from 3 s before a change to an
//     interval after it, the change reaches a store holding the node within
//     the interval;
//  4. once the node could know it (a heartbeat without a 200, a POST of the
//     node that failed), it is never for more than a second neither held
//     by a store nor advertised, but for the wait for its POST's answer;
//  5. no resource is sent more than 4 times, and no registry gets more than
//     6 heartbeats, within an interval (more only for the node's changes);
// and stop sends its first DELETE at once, or once the resource request on
// its way ended, whatever heartbeat is on its way.
//
// A failing seed prints its scenario and what happened. Environment:
// ZIR_REGISTRATION_SCENARIOS=count, ZIR_REGISTRATION_SCENARIO_FIRST=seed.

#include "daemons/nmos/node/registration_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
constexpr std::int64_t kLatency = 2; // of an answer at once

const std::string kNode = "node-1";
const std::string kDevice = "device-1";

// ------------------------------------------------------------------ the scenario

enum class Behaviour { AtOnce, Late, Never, Refuse, Close, Error500, Forget, RefuseOne, AdvertGone };

const char* nameOf(Behaviour b)
{
    switch (b) {
    case Behaviour::AtOnce:
        return "at-once";
    case Behaviour::Late:
        return "late";
    case Behaviour::Never:
        return "never";
    case Behaviour::Refuse:
        return "refuse-connection";
    case Behaviour::Close:
        return "close";
    case Behaviour::Error500:
        return "500";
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
    std::int64_t lateLeast = 0, lateMost = 0; // Late
    std::string refused;                      // RefuseOne: its key ("heartbeat": every heartbeat)
    long refuseStatus = 400;
};

struct Change {
    std::int64_t at = 0;
    RegistryOp op;
};

struct Scenario {
    std::uint64_t seed = 0;
    bool cluster = false;
    std::vector<std::vector<Segment>> timelines; // per registry, best first
    std::vector<Change> changes;
    std::int64_t stopAt = 0;
    std::string label;             // fixed scenarios
    std::vector<bool> earlierLife; // per store: holds the node from an earlier life at the start
    bool daemonTiming = false;     // the request time-out an interval, as the daemon's tests set it

    std::string describe() const
    {
        std::ostringstream out;
        out << (label.empty() ? "seed " + std::to_string(seed) : label) << ": " << timelines.size()
            << (cluster ? " registries of one cluster" : " registries, each its own store") << ", stop at "
            << stopAt / 1000.0 << " s\n";
        for (std::size_t i = 0; i < timelines.size(); ++i) {
            out << "  registry " << i << ":";
            for (const Segment& s : timelines[i]) {
                out << " [" << s.from / 1000.0 << " s " << nameOf(s.behaviour);
                if (s.behaviour == Behaviour::Late) {
                    out << " " << s.lateLeast / 1000.0 << "-" << s.lateMost / 1000.0 << " s";
                }
                if (!s.refused.empty()) {
                    out << " " << s.refused << " " << s.refuseStatus;
                }
                out << "]";
            }
            out << "\n";
        }
        for (std::size_t i = 0; i < earlierLife.size(); ++i) {
            if (earlierLife[i]) {
                out << "  store " << i << " holds the node from an earlier life\n";
            }
        }
        out << "  changes:";
        for (const Change& c : changes) {
            out << " " << c.at / 1000.0 << " s "
                << (c.op.kind == RegistryOp::Kind::Post ? "POST " : "DELETE ") << c.op.type << "/" << c.op.id;
        }
        out << "\n";
        return out.str();
    }
};

RegistryOp postOf(const std::string& type, const std::string& id, const std::string& label,
                  const std::string& parentField = {}, const std::string& parent = {})
{
    RegistryOp op{RegistryOp::Kind::Post, type, id, {{"id", id}, {"label", label}}};
    if (!parentField.empty()) {
        op.data[parentField] = parent;
    }
    return op;
}

std::vector<std::string> senderIDs()
{
    return {"sender-1", "sender-2", "sender-3"};
}

Scenario draw(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const auto uniform = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    Scenario s;
    s.seed = seed;
    const int registries = static_cast<int>(uniform(1, 3));
    s.cluster = registries > 1 && uniform(0, 1) == 1;
    const std::int64_t length = uniform(40, 150) * kSecond;
    s.stopAt = length;
    for (int i = 0; i < registries; ++i) {
        std::vector<Segment> timeline;
        std::int64_t at = 0;
        // Most start answering, so that the node registers somewhere.
        bool first = true;
        while (at < length) {
            Segment seg;
            seg.from = at;
            const auto pick = uniform(0, 99);
            if (first && uniform(0, 2) != 0) {
                seg.behaviour = Behaviour::AtOnce;
            } else if (pick < 30) {
                seg.behaviour = Behaviour::AtOnce;
            } else if (pick < 48) {
                seg.behaviour = Behaviour::Late;
                seg.lateLeast = uniform(0, 10) * kSecond / 2;
                seg.lateMost =
                    std::min<std::int64_t>(10 * kSecond, seg.lateLeast + uniform(0, 10) * kSecond / 2);
            } else if (pick < 58) {
                seg.behaviour = Behaviour::Never;
            } else if (pick < 64) {
                seg.behaviour = Behaviour::Refuse;
            } else if (pick < 70) {
                seg.behaviour = Behaviour::Close;
            } else if (pick < 78) {
                seg.behaviour = Behaviour::Error500;
            } else if (pick < 84) {
                seg.behaviour = Behaviour::Forget;
            } else if (pick < 92) {
                seg.behaviour = Behaviour::RefuseOne;
                const auto ids = senderIDs();
                const auto which = uniform(0, 5);
                seg.refused = which == 0   ? "device/" + kDevice
                              : which == 1 ? "heartbeat"
                                           : "sender/" + ids[uniform(0, 2)];
                seg.refuseStatus = which == 1 && uniform(0, 1) == 0 ? 409 : 400;
            } else {
                seg.behaviour = Behaviour::AdvertGone;
            }
            first = false;
            timeline.push_back(seg);
            at += uniform(1, 40) * kSecond / 2;
        }
        s.timelines.push_back(timeline);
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
            c.op = postOf("device", kDevice, label, "node_id", kNode);
        } else if (what == 1) {
            c.op = postOf("node", kNode, label);
        } else if (what == 2) {
            c.op = {RegistryOp::Kind::Delete, "sender", ids[uniform(0, 2)], {}};
        } else {
            c.op = postOf("sender", ids[uniform(0, 2)], label, "device_id", kDevice);
        }
        s.changes.push_back(c);
    }
    std::sort(s.changes.begin(), s.changes.end(),
              [](const Change& a, const Change& b) { return a.at < b.at; });
    return s;
}

// ------------------------------------------------------------------ the world

struct Record {
    std::string version; // the label it holds
    bool earlierLife = false;
};

struct Store {
    std::map<std::string, Record> records; // by "type/id"
    std::int64_t heard = 0;                // the node's last heartbeat or POST
    std::vector<std::int64_t> drops;       // when garbage collection dropped the node
};

struct Flight {
    RegistrationMachine::Request request;
    std::int64_t sentAt = 0;
    bool answered = false;
};

class World {
public:
    explicit World(const Scenario& s) : s_(s), machine_(kNode, timing(s.daemonTiming))
    {
        const std::size_t stores = s.cluster ? 1 : s.timelines.size();
        stores_.resize(stores);
        for (std::size_t i = 0; i < s.timelines.size(); ++i) {
            urls_.push_back("http://registry" + std::to_string(i) + "/x-nmos/registration/v1.3");
        }
        model_["node/" + kNode] = postOf("node", kNode, "v");
        model_["device/" + kDevice] = postOf("device", kDevice, "v", "node_id", kNode);
        for (const std::string& id : senderIDs()) {
            model_["sender/" + id] = postOf("sender", id, "v", "device_id", kDevice);
        }
        rng_.seed(s.seed * 7919 + 17);
        for (std::size_t i = 0; i < s.earlierLife.size() && i < stores_.size(); ++i) {
            if (s.earlierLife[i]) {
                // The node from an earlier life, with a sender it no longer has.
                stores_[i].records["node/" + kNode] = Record{"earlier", true};
                stores_[i].records["device/" + kDevice] = Record{"earlier", true};
                stores_[i].records["sender/sender-9"] = Record{"earlier", true};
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
        listed_ = listedAt(0);
        machine_.setRegistries(urls(listed_), Ms(0));
        machine_.start(Ms(0));
        drain();
        std::size_t nextChange = 0;
        // Moments the world itself changes: segment boundaries.
        std::set<std::int64_t> boundaries;
        for (const auto& timeline : s_.timelines) {
            for (const Segment& seg : timeline) {
                boundaries.insert(seg.from);
            }
        }
        bool stopped = false;
        // Long enough for the stop's DELETEs at a late registry.
        const std::int64_t end = s_.stopAt + 60 * kSecond;
        for (std::size_t steps = 0; steps < 200000; ++steps) {
            std::int64_t next = end;
            if (const auto wake = machine_.wakeAt()) {
                next = std::min(next, std::max(now_, static_cast<std::int64_t>(wake->count())));
            }
            if (!answers_.empty()) {
                next = std::min(next, answers_.top().at);
            }
            if (nextChange < s_.changes.size()) {
                next = std::min(next, s_.changes[nextChange].at);
            }
            const auto b = boundaries.upper_bound(now_);
            if (b != boundaries.end()) {
                next = std::min(next, *b);
            }
            if (!stopped) {
                next = std::min(next, s_.stopAt);
            }
            next = std::min(next, nextCollection());
            if (nextLook_ < changes_.size()) {
                next = std::min(next, changes_[nextLook_].at + kInterval);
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
            while (!answers_.empty() && answers_.top().at <= now_) {
                const Pending p = answers_.top();
                answers_.pop();
                deliver(p);
            }
            machine_.advance(Ms(now_));
            drain();
            noteHeld();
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
        checkUnheld(v);
        checkBounds(v);
        checkStop(v);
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

private:
    struct Pending {
        std::int64_t at;
        std::uint64_t seq;
        std::uint64_t id;
        RegistrationMachine::Answer answer;
        bool operator<(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    std::vector<std::string> urls(const std::vector<bool>& listed) const
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            if (listed[i]) {
                out.push_back(urls_[i]);
            }
        }
        return out;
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

    std::vector<bool> listedAt(std::int64_t t) const
    {
        std::vector<bool> listed;
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            listed.push_back(segmentAt(i, t).behaviour != Behaviour::AdvertGone);
        }
        return listed;
    }

    Store& storeOf(std::size_t registry) { return stores_[s_.cluster ? 0 : registry]; }
    std::size_t storeIndex(std::size_t registry) const { return s_.cluster ? 0 : registry; }

    void record(const std::string& line)
    {
        if (log_.size() < 4000) {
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
                if (st.records.count("node/" + kNode) > 0) {
                    record("registry " + std::to_string(i) + " forgets the node");
                }
                st.records.clear();
            }
        }
        const auto listed = listedAt(now_);
        if (listed != listed_) {
            listed_ = listed;
            std::string text = "registries listed:";
            for (std::size_t i = 0; i < listed.size(); ++i) {
                text += listed[i] ? " " + std::to_string(i) : "";
            }
            record(text);
            machine_.setRegistries(urls(listed_), Ms(now_));
            drain();
            record("  machine: " + machine_.describe());
        }
    }

    std::int64_t nextCollection() const
    {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (const Store& st : stores_) {
            if (st.records.count("node/" + kNode) > 0) {
                next = std::min(next, st.heard + kCollection + 1);
            }
        }
        return next;
    }

    void collect()
    {
        for (std::size_t i = 0; i < stores_.size(); ++i) {
            Store& st = stores_[i];
            if (st.records.count("node/" + kNode) > 0 && now_ > st.heard + kCollection) {
                st.records.clear();
                st.drops.push_back(now_);
                record("store " + std::to_string(i) + " drops the node (last heard " +
                       std::to_string(st.heard / 1000.0) + " s)");
            }
        }
    }

    void applyChange(const Change& c)
    {
        const std::string key = c.op.type + "/" + c.op.id;
        if (c.op.kind == RegistryOp::Kind::Post) {
            model_[key] = c.op;
        } else {
            model_.erase(key);
        }
        changes_.push_back({now_, key,
                            c.op.kind == RegistryOp::Kind::Post ? c.op.data["label"].get<std::string>() : "",
                            false});
        record("change: " + key +
               (c.op.kind == RegistryOp::Kind::Post ? " " + c.op.data["label"].get<std::string>()
                                                    : " withdrawn"));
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

    void drain()
    {
        for (auto& a : machine_.take()) {
            switch (a.kind) {
            case RegistrationMachine::Action::Kind::Send:
                arrive(a.request);
                break;
            case RegistrationMachine::Action::Kind::Tell:
                record(std::string("told ") + (a.held ? "held (advert withdrawn)" : "not held (advert up)"));
                told_ = a.held;
                tells_.push_back({now_, a.held});
                noteHeld();
                break;
            case RegistrationMachine::Action::Kind::Snapshot: {
                std::vector<RegistryOp> ops;
                for (const char* type : {"node", "device", "sender"}) {
                    for (const auto& [key, op] : model_) {
                        if (op.type == type) {
                            ops.push_back(op);
                        }
                    }
                }
                machine_.snapshot(ops, a.stamp, Ms(now_));
                drain();
                break;
            }
            case RegistrationMachine::Action::Kind::Log:
                record("  log: " + a.text);
                break;
            }
        }
    }

    std::size_t registryOf(const std::string& url) const
    {
        return static_cast<std::size_t>(std::find(urls_.begin(), urls_.end(), url) - urls_.begin());
    }

    bool nodeHeldAnywhere() const
    {
        for (const Store& st : stores_) {
            if (st.records.count("node/" + kNode) > 0) {
                return true;
            }
        }
        return false;
    }

    void arrive(const RegistrationMachine::Request& r)
    {
        const std::size_t reg = registryOf(r.registry);
        Flight f{r, now_, false};
        flights_[r.id] = f;
        const std::string key = r.kind == Kind::Heartbeat ? "heartbeat" : r.op.type + "/" + r.op.id;
        sends_.push_back({now_, reg, key, r.kind, r.id});
        if (stopCalled_ >= 0 && r.kind == Kind::Delete && firstStopDelete_ < 0) {
            firstStopDelete_ = now_;
        }
        if (r.kind == Kind::Post && r.op.type == "node") {
            nodePosts_.push_back({now_, now_ + r.timeout.count()});
        }
        const Segment& seg = segmentAt(reg, now_);
        RegistrationMachine::Answer answer;
        std::int64_t delay = kLatency;
        bool carry = true;
        switch (seg.behaviour) {
        case Behaviour::AtOnce:
        case Behaviour::Forget:
        case Behaviour::AdvertGone:
            break;
        case Behaviour::RefuseOne:
            if (key == seg.refused && r.kind != Kind::Delete) {
                answer.status = seg.refuseStatus;
                carry = false;
            }
            break;
        case Behaviour::Late:
            delay = std::uniform_int_distribution<std::int64_t>(seg.lateLeast, seg.lateMost)(rng_);
            break;
        case Behaviour::Never:
            carry = false;
            delay = -1;
            break;
        case Behaviour::Refuse:
            carry = false;
            answer.reached = false;
            answer.reason = "connection refused";
            break;
        case Behaviour::Close:
            carry = false;
            answer.reached = true;
            answer.reason = "connection closed";
            break;
        case Behaviour::Error500:
            carry = false;
            answer.status = 500;
            break;
        }
        const bool connects = seg.behaviour != Behaviour::Refuse && seg.behaviour != Behaviour::Close &&
                              seg.behaviour != Behaviour::Never;
        if (carry && answer.status == 0 && connects) {
            answer.status = carryOut(reg, r);
        }
        std::string what = r.kind == Kind::Heartbeat
                               ? "HEARTBEAT"
                               : (r.kind == Kind::Post ? "POST " + key : "DELETE " + key);
        record("-> registry " + std::to_string(reg) + " #" + std::to_string(r.id) + " " + what + " (" +
               nameOf(seg.behaviour) + ")" + (answer.status ? " -> " + std::to_string(answer.status) : "") +
               (delay > kLatency ? " in " + std::to_string(delay) + " ms" : ""));
        if (delay < 0) {
            delay = r.limit.count(); // the transfer ends at its limit, unanswered
            answer = {};
            answer.reached = true;
            answer.reason = "no answer";
        } else if (delay > r.limit.count()) {
            delay = r.limit.count();
            answer = {};
            answer.reached = true;
            answer.reason = "no answer";
        }
        answers_.push({now_ + delay, seq_++, r.id, answer});
    }

    long carryOut(std::size_t reg, const RegistrationMachine::Request& r)
    {
        Store& st = storeOf(reg);
        const bool hasNode = st.records.count("node/" + kNode) > 0;
        if (r.kind == Kind::Heartbeat) {
            if (!hasNode) {
                return 404;
            }
            st.heard = now_;
            beats_[storeIndex(reg)].push_back(now_);
            return 200;
        }
        const std::string key = r.op.type + "/" + r.op.id;
        if (r.kind == Kind::Post) {
            // Its parent must be there.
            for (const char* field : {"node_id", "device_id"}) {
                if (r.op.data.contains(field)) {
                    const std::string parent = (std::string(field) == "node_id" ? "node/" : "device/") +
                                               r.op.data[field].get<std::string>();
                    if (st.records.count(parent) == 0) {
                        return 400;
                    }
                }
            }
            const bool had = st.records.count(key) > 0;
            const bool earlier = had && st.records[key].earlierLife && r.op.type == "node";
            st.records[key] = Record{r.op.data["label"].get<std::string>(), earlier};
            if (r.op.type == "node") {
                st.heard = now_;
                beats_[storeIndex(reg)].push_back(now_);
            }
            arrivals_.push_back({now_, storeIndex(reg), key, st.records[key].version});
            return had ? 200 : 201;
        }
        const auto it = st.records.find(key);
        if (it == st.records.end()) {
            return 404;
        }
        deletes_.push_back({now_, storeIndex(reg), key, it->second.earlierLife,
                            model_.count(key) > 0 && !it->second.earlierLife});
        if (r.op.type == "node") {
            st.records.clear();
        } else {
            st.records.erase(it);
            if (r.op.type == "device") {
                for (auto i = st.records.begin(); i != st.records.end();) {
                    i = i->first.rfind("sender/", 0) == 0 ? st.records.erase(i) : std::next(i);
                }
            }
        }
        return 204;
    }

    void deliver(const Pending& p)
    {
        auto it = flights_.find(p.id);
        if (it != flights_.end()) {
            it->second.answered = true;
            const auto& f = it->second;
            const bool inTime = now_ <= f.sentAt + f.request.timeout.count();
            // Late, an answer was judged at its deadline already.
            if (inTime && f.request.kind == Kind::Heartbeat && p.answer.status != 200) {
                evidence(f.sentAt, now_);
            }
            if (inTime && f.request.kind == Kind::Post && f.request.op.type == "node" &&
                p.answer.status != 200 && p.answer.status != 201) {
                evidence(f.sentAt, now_);
            }
        }
        record("<- #" + std::to_string(p.id) + " " +
               (p.answer.status ? std::to_string(p.answer.status) : p.answer.reason));
        answersAt_[p.id] = {now_, p.answer.status};
        if (it != flights_.end() && it->second.request.kind == Kind::Post && p.answer.status > 0) {
            const auto& op = it->second.request.op;
            postAnswers_[op.type + "/" + op.id].push_back({now_, p.answer.status});
        }
        machine_.answered(p.id, p.answer, Ms(now_));
        drain();
    }

    // An outcome of a request sent since the node was last held: what was
    // sent before says nothing of what happened since.
    void evidence(std::int64_t sentAt, std::int64_t t)
    {
        if (unheldSince_ >= 0 && evidenceAt_ < 0 && sentAt >= unheldSince_) {
            evidenceAt_ = t;
        }
    }

    // Whether the node is neither held nor advertised now.
    void noteHeld()
    {
        // Time-outs are evidence too: a heartbeat whose wait ended unanswered.
        for (auto& [id, f] : flights_) {
            if (!f.answered &&
                (f.request.kind == Kind::Heartbeat ||
                 (f.request.kind == Kind::Post && f.request.op.type == "node")) &&
                now_ >= f.sentAt + f.request.timeout.count()) {
                f.answered = true;
                evidence(f.sentAt, f.sentAt + f.request.timeout.count());
            }
        }
        const bool held = nodeHeldAnywhere();
        if (held &&
            (heldLog_.empty() || heldLog_.back().second != std::numeric_limits<std::int64_t>::max())) {
            heldLog_.push_back({now_, std::numeric_limits<std::int64_t>::max()});
        } else if (!held && !heldLog_.empty() &&
                   heldLog_.back().second == std::numeric_limits<std::int64_t>::max()) {
            heldLog_.back().second = now_;
        }
        const bool neither = told_ && !held && stopCalled_ < 0;
        if (neither && unheldSince_ < 0) {
            unheldSince_ = now_;
            evidenceAt_ = -1;
        }
        if (neither && evidenceAt_ >= 0 && now_ > evidenceAt_ + kSecond && !nodePostWaiting(now_)) {
            if (unheld_.empty() || unheld_.back().first != unheldSince_) {
                unheld_.push_back({unheldSince_, now_});
            }
        }
        if (!neither) {
            unheldSince_ = -1;
            evidenceAt_ = -1;
        }
    }

    bool nodePostWaiting(std::int64_t t) const
    {
        for (const auto& [from, to] : nodePosts_) {
            if (from <= t && t <= to + kSecond) {
                return true;
            }
        }
        return false;
    }

    // Rule 1.
    void checkCollections(std::vector<std::string>& v) const
    {
        for (std::size_t si = 0; si < stores_.size(); ++si) {
            for (const std::int64_t drop : stores_[si].drops) {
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
                for (std::size_t r = 0; r < urls_.size(); ++r) {
                    if (storeIndex(r) != si) {
                        continue;
                    }
                    if (goodThroughout(r, from - 8 * kSecond, drop)) {
                        v.push_back("store " + std::to_string(si) + " dropped the node at " +
                                    std::to_string(drop / 1000.0) + " s while registry " + std::to_string(r) +
                                    " carried out every request");
                        break;
                    }
                }
            }
        }
    }

    bool goodThroughout(std::size_t r, std::int64_t from, std::int64_t to) const
    {
        const auto& timeline = s_.timelines[r];
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            const std::int64_t a = timeline[i].from;
            const std::int64_t b =
                i + 1 < timeline.size() ? timeline[i + 1].from : std::numeric_limits<std::int64_t>::max();
            if (b <= from || a > to) {
                continue;
            }
            const Segment& seg = timeline[i];
            const bool good = seg.behaviour == Behaviour::AtOnce ||
                              (seg.behaviour == Behaviour::RefuseOne && seg.refused != "heartbeat") ||
                              (seg.behaviour == Behaviour::Late && seg.lateMost <= 8 * kSecond);
            if (!good) {
                return false;
            }
        }
        return true;
    }

    bool allAtOnce(std::int64_t from, std::int64_t to) const
    {
        for (std::size_t r = 0; r < urls_.size(); ++r) {
            const auto& timeline = s_.timelines[r];
            for (std::size_t i = 0; i < timeline.size(); ++i) {
                const std::int64_t a = timeline[i].from;
                const std::int64_t b =
                    i + 1 < timeline.size() ? timeline[i + 1].from : std::numeric_limits<std::int64_t>::max();
                if (b <= from || a > to) {
                    continue;
                }
                if (timeline[i].behaviour != Behaviour::AtOnce) {
                    return false;
                }
            }
        }
        return true;
    }

    // Rule 2.
    void checkDeletes(std::vector<std::string>& v) const
    {
        for (const auto& d : deletes_) {
            if (stopCalled_ >= 0 && d.at >= stopCalled_) {
                continue;
            }
            if (d.key == "node/" + kNode && d.earlierLife) {
                continue;
            }
            if (!d.wanted) {
                continue; // the node withdrew it
            }
            v.push_back("deleted " + d.key + " at " + std::to_string(d.at / 1000.0) + " s from store " +
                        std::to_string(d.store) + ", which held it from this life");
        }
    }

    struct Made;
    // Whether a store holding the node holds the change by now.
    void look(Made& c)
    {
        for (const Store& st : stores_) {
            if (st.records.count("node/" + kNode) == 0) {
                continue;
            }
            const auto it = st.records.find(c.key);
            if (c.label.empty() ? it == st.records.end()
                                : (it != st.records.end() && it->second.version == c.label)) {
                c.reached = true;
            }
        }
    }

    // Rule 3.
    void checkChanges(std::vector<std::string>& v) const
    {
        for (const auto& c : changes_) {
            if (c.at + kInterval >= s_.stopAt || !allAtOnce(c.at - 3 * kSecond, c.at + kInterval)) {
                continue;
            }
            // Some store held the node when the change was made.
            if (!heldAt(c.at)) {
                continue;
            }
            // A registry that refused a parent with a 4xx is not asked the
            // same again without a change of it (IS-04: not re-attempted
            // without corrective action), and takes no child meanwhile.
            if (parentRefused(c.key, c.at)) {
                continue;
            }
            // A later change of the same resource within the interval
            // replaces it.
            // (Changes are kept in the order they were made, some at one moment.)
            const bool superseded =
                std::any_of(&c + 1, changes_.data() + changes_.size(),
                            [&](const auto& o) { return o.key == c.key && o.at <= c.at + kInterval; });
            if (superseded) {
                continue;
            }
            const bool reached = c.reached;
            if (!reached) {
                v.push_back("change of " + c.key + " at " + std::to_string(c.at / 1000.0) +
                            " s reached no store within an interval though every registry answered at once");
            }
        }
    }

    // Whether the last answer to a POST of a parent of `key` by `t` was a 4xx.
    bool parentRefused(const std::string& key, std::int64_t t) const
    {
        std::vector<std::string> parents;
        if (key.rfind("sender/", 0) == 0) {
            parents = {"device/" + kDevice, "node/" + kNode};
        } else if (key.rfind("device/", 0) == 0) {
            parents = {"node/" + kNode};
        }
        for (const std::string& parent : parents) {
            const auto it = postAnswers_.find(parent);
            if (it == postAnswers_.end()) {
                continue;
            }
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
        return false;
    }

    bool heldAt(std::int64_t t) const
    {
        for (const auto& h : heldLog_) {
            if (h.first <= t && t < h.second) {
                return true;
            }
        }
        return false;
    }

    // Rule 4.
    void checkUnheld(std::vector<std::string>& v) const
    {
        for (const auto& [from, at] : unheld_) {
            v.push_back("neither held nor advertised from " + std::to_string(from / 1000.0) +
                        " s, still at " + std::to_string(at / 1000.0) +
                        " s, more than a second after the node could know");
        }
    }

    // Rule 5: a resource goes to a registry at most 4 times an interval
    // (more only for as many changes the node made around that time), and
    // a registry gets at most 6 heartbeats an interval.
    void checkBounds(std::vector<std::string>& v) const
    {
        std::map<std::pair<std::size_t, std::string>, std::vector<std::int64_t>> by;
        for (const auto& s : sends_) {
            // The DELETE of the node's record from an earlier life (a 200 to
            // a fresh POST) clears another registration than this life's:
            // it is not one more of this one's requests.
            if (s.kind == Kind::Delete && s.key == "node/" + kNode &&
                std::any_of(deletes_.begin(), deletes_.end(),
                            [&](const auto& d) { return d.at == s.at && d.key == s.key && d.earlierLife; })) {
                continue;
            }
            by[{s.registry, s.key}].push_back(s.at);
        }
        for (const auto& [key, times] : by) {
            for (std::size_t i = 0; i < times.size(); ++i) {
                const std::int64_t from = times[i];
                const auto made = key.second == "heartbeat"
                                      ? 0
                                      : std::count_if(changes_.begin(), changes_.end(), [&](const auto& c) {
                                            return c.at >= from - kInterval && c.at < from + kInterval;
                                        });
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
        }
    }

    const Scenario& s_;
    RegistrationMachine machine_;
    std::vector<std::string> urls_;
    std::vector<bool> listed_;
    std::vector<Store> stores_;
    std::map<std::string, RegistryOp> model_;
    std::mt19937_64 rng_;
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::priority_queue<Pending> answers_;
    std::map<std::uint64_t, Flight> flights_;
    bool told_ = false;
    std::int64_t unheldSince_ = -1;
    std::int64_t evidenceAt_ = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> unheld_;
    std::vector<std::pair<std::int64_t, std::int64_t>> nodePosts_;
    std::int64_t stopCalled_ = -1;
    bool stopBusy_ = false;
    std::int64_t firstStopDelete_ = -1;
    bool finished_ = false;
    std::map<std::size_t, std::vector<std::int64_t>> beats_; // per store: the node heard
public:
    struct Send {
        std::int64_t at;
        std::size_t registry;
        std::string key;
        Kind kind;
        std::uint64_t id;
    };
    const std::vector<Send>& sends() const { return sends_; }
    const std::vector<std::pair<std::int64_t, bool>>& tells() const { return tells_; }
    // When each request was answered, and with what (0: none).
    const std::map<std::uint64_t, std::pair<std::int64_t, long>>& answersAt() const { return answersAt_; }

private:
    std::vector<Send> sends_;
    std::vector<std::pair<std::int64_t, bool>> tells_;
    std::map<std::uint64_t, std::pair<std::int64_t, long>> answersAt_;
    std::map<std::string, std::vector<std::pair<std::int64_t, long>>> postAnswers_; // by key: when, what
    struct Arrival {
        std::int64_t at;
        std::size_t store;
        std::string key;
        std::string label;
    };
    std::vector<Arrival> arrivals_;
    struct Delete {
        std::int64_t at;
        std::size_t store;
        std::string key;
        bool earlierLife;
        bool wanted;
    };
    std::vector<Delete> deletes_;
    struct Made {
        std::int64_t at;
        std::string key;
        std::string label; // empty: withdrawn
        bool reached = false;
    };
    std::size_t nextLook_ = 0;
    std::vector<Made> changes_;
    std::vector<std::pair<std::int64_t, std::int64_t>> heldLog_;
    std::vector<std::string> log_;
};

} // namespace

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Runs one scenario; on a violation, fails with its seed, its timeline and
// what happened.
// Violations by the rule they break, over a run of many scenarios.
std::map<std::string, std::uint64_t>& tally()
{
    static std::map<std::string, std::uint64_t> counts;
    return counts;
}

std::string ruleOf(const std::string& violation)
{
    if (violation.rfind("store", 0) == 0) {
        return "1 (a store dropped the node)";
    }
    if (violation.rfind("deleted", 0) == 0) {
        return "2 (a registration deleted)";
    }
    if (violation.rfind("change", 0) == 0) {
        return "3 (a change late)";
    }
    if (violation.rfind("neither", 0) == 0) {
        return "4 (neither held nor advertised)";
    }
    if (violation.find("requests of") != std::string::npos) {
        return "5 (requests unbounded)";
    }
    return "stop";
}

bool judge(const Scenario& s, bool report = true)
{
    World world(s);
    world.run();
    const auto v = world.violations();
    std::set<std::string> rules;
    for (const auto& line : v) {
        rules.insert(ruleOf(line));
    }
    for (const auto& rule : rules) {
        ++tally()[rule];
    }
    if (!v.empty() && report) {
        std::string text;
        for (const auto& line : v) {
            text += "  " + line + "\n";
        }
        ADD_FAILURE() << s.describe() << text << "  what happened:\n" << world.history();
    }
    return v.empty();
}

TEST(RegistrationScenarios, GeneratedRegistriesKeepTheRules)
{
    const std::uint64_t count = envNumber("ZIR_REGISTRATION_SCENARIOS", 3000);
    const std::uint64_t first = envNumber("ZIR_REGISTRATION_SCENARIO_FIRST", 1);
    std::uint64_t failures = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        // The first few failing seeds are told in full; the rest counted.
        if (!judge(draw(seed), failures < 5)) {
            ++failures;
            if (failures > 5) {
                std::printf("failing seed %llu\n", static_cast<unsigned long long>(seed));
            }
        }
    }
    for (const auto& [rule, n] : tally()) {
        std::printf("  rule %s: %llu scenarios\n", rule.c_str(), static_cast<unsigned long long>(n));
    }
    std::printf("%llu scenarios from seed %llu in %.1f s, %llu failing\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                static_cast<unsigned long long>(failures));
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
        s.changes.push_back(
            {at, postOf("sender", "sender-1", "after trouble " + std::to_string(at), "device_id", kDevice)});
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
// the node's POST with a third listed: the advert is back at once.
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

std::string advertBackAtOnce(const World& world)
{
    for (const auto& send : world.sends()) {
        if (send.registry != 1 || send.kind != Kind::Post || send.key != "node/" + kNode) {
            continue;
        }
        const auto answer = world.answersAt().find(send.id);
        if (answer == world.answersAt().end()) {
            return "the node's POST was never answered";
        }
        const std::int64_t failedAt = answer->second.first;
        // Told held before the POST; the advert must be back at its failure.
        bool held = false;
        for (const auto& [at, h] : world.tells()) {
            if (at <= failedAt) {
                held = h;
            }
        }
        if (held) {
            return "the advert stayed withdrawn after the node's POST failed at " +
                   std::to_string(failedAt / 1000.0) + " s";
        }
        return {};
    }
    return "no POST of the node reached the second registry";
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
        {12 * kSecond, postOf("sender", "sender-1", "changed while forgotten", "device_id", kDevice)});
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

// Generated seeds that once broke a rule, each for a cause of its own (the
// scenario and what happened print on failure).
Scenario drawn(std::uint64_t seed, const char* label)
{
    Scenario s = draw(seed);
    s.label = label + std::string(" (seed ") + std::to_string(seed) + ")";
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
            nothing}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Issue, RegistrationRows,
    testing::Values(Row{"HangingAheadOfSlow", hangingAheadOfSlow, nothing},
                    Row{"FailingAheadOfSlow", failingAheadOfSlow, nothing},
                    Row{"SlowClusterRows", slowClusterRows, nothing},
                    Row{"ChangeAfterTrouble", changeAfterTrouble, nothing},
                    Row{"ProbeRefused", probeRefused, noPostAtRefusingProbe},
                    Row{"PostFailsAfterProbe", postFailsAfterProbe, advertBackAtOnce},
                    Row{"StopDuringHeartbeat", stopDuringHeartbeat, nothing},
                    Row{"ForgottenThenRefused", forgottenThenRefused, refusalLoggedOnce}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
