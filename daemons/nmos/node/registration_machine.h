#pragma once
// What the registration of one node with IS-04 v1.3 Registration APIs
// decides, apart from doing it: which registry, what goes there and when,
// what an answer or a time-out means, and when the node's own advert comes
// and goes. It does no I/O and reads no clock: every event comes in with
// its time (an answer, a time-out found by advance(), a resource changed or
// withdrawn, the list of registries changed, start, stop), and what it
// decides comes out as actions in order (a request to send, the advert to
// withdraw or restore, a snapshot to take) and the time it next wants
// advance(). RegistrationClient runs it against libcurl and threads; the
// tests run it in virtual time.
//
// The rules, each applied in one place below:
//
// Resources. The machine keeps, per resource, the state the node wants (its
// latest data, or withdrawn) beside what the registry confirmed it holds,
// and sends whatever differs, one request at a time, in turns: the resource
// that waited longest goes first, one just sent goes behind every other
// that waits. A child's POST waits for its parent's while the registry
// never confirmed the parent; a child's DELETE goes before its parent's. A
// failed request is a difference still there: a 5xx or no answer is retried
// for that resource alone with a doubling back-off; a 4xx is that resource's refusal, retried with a longer
// back-off, the rest staying registered; a withdrawal counts once the
// registry confirms it (a 404 too). A new state of a resource ends the
// back-off of the one it replaces (refused or failed). A resource has one
// state waiting at most.
//
// Heartbeats come first. From the node's acceptance on they go an interval
// apart to the registry that last held the node (its home), whether or not
// the last one was answered, whatever the other requests meet, each on a
// connection of its own and waiting for its answer up to an interval. With
// one registry, a failed heartbeat is followed by the next half an interval
// after it (and after the last one sent). A registry that takes the node,
// late or by a probe, hears the next heartbeat within an interval of the
// request it took. While a probe that stands for the heartbeat waits for
// its answer, a heartbeat owed (an interval after the last on schedule)
// goes to the best other registry not asked already, not quiet and not
// failed lately, as a side probe. Only a 404 says the registry forgot the
// node, which registers it afresh (one sent before a POST of the node that
// was taken says nothing); a heartbeat answered after failed ones ends
// every back-off of what waits.
//
// Failover by heartbeat. With more registries, a 5xx, no answer in time or
// a connection refused or closed, to a heartbeat or any request of the
// registry in use, a heartbeat answered anything but 200 or 404, or a
// refusal of the node itself, marks that registry failed and moves on to
// the best one listed that did not fail lately and is not quiet. A node
// some registry took (or may have taken) asks there first with a heartbeat,
// the probe, while its heartbeats go on to its home: a 200 says the node
// and what it registered are still held (the registry becomes its home); a
// 404 registers the node afresh there (one sent before a POST of the node
// was taken says nothing: the registry is asked again); anything else fails
// that registry too, and registers nothing there. When the registry left
// gave no answer in time, every other listed one is probed at once as well,
// each on a connection of its own, so that a registry of the cluster that
// answers hears from the node before the cluster drops it. A registry whose
// request went unanswered is quiet (tried after the others) for an
// interval, then two; any answer ends that. When every registry failed, the
// round starts again from the best that is not quiet; what is sent afresh
// waits longer each round, and so does the round's probe while the home
// answers its heartbeats (it failed other requests), otherwise (a home
// failing, or none) it goes with the next heartbeat at the latest. The wait
// ends as soon as a registry answers and holds the node: a probe's 200, the
// home answering in time again after failing heartbeats, or a registry's
// late 200 to a heartbeat (or 201 to the node's POST) while none in use
// holds the node.
//
// Fresh registration. Each fresh registration of the node at a registry
// (its first there, or after a 404) expects a 201. A 200 says the registry
// holds the node from before with whatever children it had then: the node
// deletes itself there and registers afresh. The one exception is a 200
// after a POST of the node went out unanswered in the same registration, or
// was still on its way when it began: that POST may have been taken, and
// nothing is deleted. A 201 to a POST of a node the registry held says it
// had lost the node: everything under it goes again. A child refused (a
// registry refuses one whose parent it lacks) gets its parent sent once
// more.
//
// The advert. The node is told held (its advert withdrawn) once a registry
// took it, or just before its POST to a registry that answered its
// heartbeat; told not held when no registry is listed, when the registry in
// use fails, when its home fails a heartbeat or answers 404 while another
// is asked, when any registry answers a heartbeat anything but 200 while
// none in use holds the node, when the only registry failed a heartbeat, and at once
// when the node's POST fails or is refused.
//
// Stop: heartbeats on their way are left; once the resource request on its
// way (if any) ended, every resource the registry in use may hold is
// deleted there, children first, until one fails.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nmos::detail {

struct RegistryOp {
    enum class Kind { Post, Delete };
    Kind kind = Kind::Post;
    std::string type; // singular: node, device, source, flow, sender, receiver
    std::string id;
    nlohmann::json data; // for Post
};

struct RegistrationTiming {
    std::chrono::milliseconds heartbeat{5000};
    // Back-off of a request, per resource: the first wait, and the longest
    // after failures (5xx, no answer) and after refusals (4xx). The node's
    // own POST waits no longer than `heartbeat` after a failure.
    std::chrono::milliseconds backoffFirst{1000};
    std::chrono::milliseconds backoffMax{30000};
    std::chrono::milliseconds refusalBackoffMax{60000};
    // Of each request; the node's POST's is no longer than `heartbeat`, and
    // a heartbeat waits for its answer a whole `heartbeat`.
    std::chrono::milliseconds requestTimeout{3000};
    // How long a stop deletes resource by resource; past it only the
    // node's own DELETE goes (a registry drops everything under a node
    // deleted).
    std::chrono::milliseconds stopBudget{4000};
};

class RegistrationMachine {
public:
    using Ms = std::chrono::milliseconds; // since any fixed moment

    struct Request {
        enum class Kind { Heartbeat, Post, Delete };
        std::uint64_t id = 0;
        Kind kind = Kind::Heartbeat;
        std::string registry; // base URL
        RegistryOp op;        // Post, Delete
        Ms timeout{0};        // the machine's own wait for the answer
        // How long the transfer may run: past `timeout` only to learn
        // whether the registry answers at all.
        Ms limit{0};
    };
    struct Answer {
        long status = 0;      // 0: none came
        bool reached = false; // without one: the request went out
        std::string reason;   // of a failure, for the log
    };
    struct Action {
        enum class Kind { Send, Tell, Snapshot, Log };
        Kind kind = Kind::Send;
        Request request;         // Send
        bool held = false;       // Tell: a registry holds the node (its advert goes)
        std::uint64_t stamp = 0; // Snapshot: pass back to snapshot()
        bool error = false;      // Log
        std::string text;        // Log
    };

    RegistrationMachine(std::string nodeID, RegistrationTiming timing);

    void start(Ms now);
    void stop(Ms now);
    // Stopped and nothing of the stop left to send.
    bool finished() const { return stopping_ && stopDone_; }
    void setRegistries(std::vector<std::string> ordered, Ms now);
    void change(RegistryOp op, Ms now);
    // The node's resources as asked by a Snapshot action.
    void snapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp, Ms now);
    void answered(std::uint64_t id, const Answer& answer, Ms now);
    // Time-outs and timers up to `now`.
    void advance(Ms now);
    // When advance() is next wanted; nullopt: only on an event.
    std::optional<Ms> wakeAt() const;
    std::vector<Action> take();

    bool registered() const { return registered_; }
    std::size_t pendingCount() const;
    // In a line, for a test's account of what happened.
    std::string describe() const;

private:
    enum class Held { No, Yes, Maybe };
    enum class Outcome { Done, Refused, Failed };
    // The registry in use: registering afresh, asked by a probe, or holding
    // the node.
    enum class At { None, Fresh, Probing, Held };

    struct Resource {
        std::string type;
        std::string id;
        bool wanted = false;
        nlohmann::json data;
        std::vector<std::string> parents;
        std::uint64_t version = 0;
        Held held = Held::No;
        std::uint64_t heldVersion = 0;
        bool confirmed = false;
        bool recheck = false; // sent again for a child refused: its children keep their back-off
        std::uint64_t refusedVersion = 0;
        std::string refusal;
        std::string refusedBy; // the registry that refused it
        bool sending = false;
        std::uint64_t sendingVersion = 0;
        std::uint64_t since = 0;
        unsigned failures = 0;
        Ms retryAt{0};
    };
    struct Flight {
        std::uint64_t id = 0;
        Request::Kind kind = Request::Kind::Heartbeat; // send() sets it
        std::string registry;
        std::string key; // resources
        std::uint64_t version = 0;
        std::uint64_t generation = 0;
        Ms sentAt{0};
        Ms deadline{0};
        Ms limit{0};
        bool probe = false;
        bool side = false;    // a probe of a registry not (yet) in use
        bool expired = false; // its deadline passed: judged failed
        bool stale = false;   // a 200 to a fresh POST: the DELETE that follows
        bool stopDelete = false;
    };
    struct Quiet {
        unsigned times = 0; // requests in a row left without any answer
        Ms until{0};
    };

    void log(bool error, std::string text);
    void send(Request::Kind kind, const std::string& registry, RegistryOp op, Ms timeout, Ms limit,
              Flight flight);
    void tell(bool held);
    void pump(Ms now);
    void pumpResources(Ms now);
    void pumpStop(Ms now);
    void expireDue(Ms now);
    void expire(std::uint64_t id, Ms now);
    void onBeat(const Flight& f, const Answer& a, Ms now);
    void onProbe(const Flight& f, const Answer& a, Ms now);
    void onResource(Flight f, Answer a, Ms now);
    void lateAnswer(const Flight& f, const Answer& a, Ms now);
    bool quiet(const std::string& registry, Ms now) const;
    // Failed within the last two intervals (time for its store to drop the
    // node).
    bool failedLately(const std::string& registry, Ms now) const;
    // A heartbeat to `registry`, not (yet) the one in use, on a connection
    // of its own.
    void sideProbe(const std::string& registry, Ms now);
    void restart(At at, bool answered, Ms now);
    At freshOrProbe() const;
    void switchTo(const std::string& to, Ms now);
    void failed(const std::string& during, bool byBeat, Ms now);
    void holds(Ms sentAt, Ms now);
    void answersAgain();
    void applySnapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp);
    Resource* pick(Ms now, Ms* wakeAt);
    void settle(Resource& r, RegistryOp::Kind kind, std::uint64_t version, Outcome outcome,
                const std::string& reason, Ms sentAt, Ms now, long status);
    void tidy(const std::string& key);
    bool isNode(const Resource& r) const;
    static bool inSync(const Resource& r);
    Ms backoffFor(unsigned failures, Ms most) const;
    std::string beatTarget() const;
    bool inFlightTo(const std::string& registry) const;

    const std::string nodeID_;
    const RegistrationTiming timing_;

    bool started_ = false;
    bool stopping_ = false;
    bool stopDone_ = false;
    std::vector<RegistryOp> stopOps_; // the DELETEs of the stop still to send
    std::string stopAt_;

    std::vector<std::string> registries_;
    std::unordered_set<std::string> failed_;
    std::map<std::string, Quiet> quiet_;
    std::map<std::string, Ms> failedAt_;
    std::map<std::string, bool> failedByBeat_; // what it failed last: a heartbeat, or another request
    bool homeAnswers_ = false;                 // the home answers heartbeats while the round waits
    unsigned rounds_ = 0;
    Ms roundAt_{0}; // what is sent afresh not before
    bool roundWait_ = false;
    std::string cur_;
    At at_ = At::None;
    std::string home_; // where heartbeats go while cur_ does not hold the node
    Ms heldSince_{0};
    Ms nodeTakenAt_{-1}; // when the last POST of the node that was taken went
    Ms nextBeat_{0};
    Ms lastBeatAt_{-1000000}; // the last heartbeat sent on schedule
    bool beatFailing_ = false;
    std::string beatTrouble_;
    std::uint64_t probeID_ = 0; // the probe on its way; 0: none
    Ms probeAt_{0};             // the next probe not before
    bool registryAnswered_ = false;
    bool everAccepted_ = false;
    bool nodeMaybeTaken_ = false;
    bool staleDeleted_ = false;
    bool nodePostUnanswered_ = false;
    bool held_ = false;        // as last decided
    std::optional<bool> told_; // as last told
    bool registered_ = false;
    std::uint64_t generation_ = 0;
    bool snapshotAsked_ = false;
    std::uint64_t snapshotToken_ = 0;
    std::uint64_t snapshotVersions_ = 0;
    Ms resourceWake_ = Ms::max();
    bool needSnapshot_ = false;
    std::uint64_t resourceFlight_ = 0; // the resource request on its way; 0: none
    std::uint64_t nextID_ = 0;
    std::uint64_t versions_ = 0;
    std::uint64_t order_ = 0;
    std::unordered_map<std::string, Resource> resources_;
    std::map<std::uint64_t, Flight> flights_;
    std::vector<Action> actions_;
};

} // namespace nmos::detail
