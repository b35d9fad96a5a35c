#pragma once
// Registration of one node with an IS-04 v1.3 Registration API: POST of
// every resource, parents before children (node, devices, sources, flows,
// senders, receivers), a heartbeat every period, POST/DELETE of each later
// change, and DELETE of the resources, children first, on stop.
//
// The client keeps, per resource, the state the node wants (its latest
// data, or withdrawn) beside what the registry confirmed it holds, and its
// worker sends whatever differs, in turns: the resource that waited longest
// goes first, and one just sent goes behind every other that waits, so a
// resource that changes faster than the registry answers takes one turn in
// each round, not all of them. A child's POST waits for its parent's only
// while the registry never confirmed the parent (it refuses a child whose
// parent it lacks); a child's DELETE goes before its parent's. So a
// request that fails is only a difference still there:
//  - a 5xx or no answer is retried for that resource alone, with a
//    doubling back-off; every other resource goes on meanwhile (but for
//    a child whose POST names it, while that was never confirmed);
//  - a 4xx is that resource's refusal, logged once per reason and retried
//    with a longer back-off (a conflict resolves, a registry restarts, and
//    nothing of the node need change for that); its next change goes in
//    its turn; the rest stays registered;
//  - a withdrawal counts once the registry confirms it (a 404 too), so none
//    is lost, whatever failed before or after it.
// The node's own POST follows the same rules, but while it fails without a
// refusal it goes again at least once a heartbeat interval: a registry that
// took it unanswered times the node from it and must hear from it in time.
//
// Heartbeats come first: they run on a thread of their own, on their
// interval from the node's acceptance on, whatever the registry answers or
// fails to answer and whatever the resource requests meet. A heartbeat
// waits for its answer up to an interval (a registry slow to answer still
// keeps the node), so the next one, wherever it goes, goes within an
// interval of it. With one registry, a heartbeat that gets no answer in
// time, a 5xx or anything but 200 or 404 is sent again half an interval
// after it (or as soon as it ended, when later), and the node stays
// registered: the registry may well have heard it. Only a 404 says the
// registry forgot the node, which registers it afresh. A heartbeat
// answered after failed ones says the registry answers again: every
// request waiting out a failure's back-off goes at once. A resource has one
// state waiting at most (a later change takes the place of the earlier
// one), so what waits is bounded by the number of resources, however fast
// they change.
//
// Registries come as a list, best first. With one, the rules above keep
// the node there through any trouble. With more, a 5xx, no answer in time
// or a connection refused or closed by the registry in use, to a heartbeat
// or to any request, a heartbeat answered with anything but 200 or 404, or
// a refusal of the node itself, moves the node to the next one that has not
// failed. A node that no registry took yet in this life registers there.
// One that was taken asks first with a heartbeat: registries of one
// cluster share their records, so a 200 says the node and what it
// registered are still held (only what the registry never confirmed goes);
// a 404 (or any other answer) registers the node and every resource
// afresh. When every one failed, it goes round them again from the best,
// and what it sends afresh (the node's POST, a resource's request) waits
// longer each round until a registry kept the node for a heartbeat
// interval; it never gives up. That wait never holds a heartbeat back: the
// first request at the next registry, a heartbeat, goes an interval after
// the last one at the latest, so failover never leaves the registries
// without a word from the node past their garbage collection. A registry
// stays marked failed until it leaves the list (an advert withdrawn and
// made anew clears it) or a whole round failed.
//
// Every fresh registration of the node at a registry (its first there, or
// one after the registry answered a heartbeat 404) expects a 201. A 200
// says the registry holds the node from before, with whatever children it
// had then: the node deletes itself there (the registry drops those
// children with it) and registers afresh. The one exception is a 200 after
// the same registration's POST of the node went out unanswered: that POST
// may have been taken, and nothing is deleted. A heartbeat answered 200 at
// a registry the node moves to sends neither.
//
// Threads: a worker and a heartbeat thread of its own; every public
// function may be called from any thread. The snapshot and reachability
// callbacks are called on the worker without any lock of this class held.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nmos::detail {

struct HttpResponse {
    bool ok = false;  // a response arrived
    long status = 0;
    std::string body;  // at most kMaxAnswerBody bytes
    bool cut = false;  // the body went on past kMaxAnswerBody and was not read further
    std::string error;
    // Without an answer: the request went out (the peer may have carried it
    // out), unlike one whose connection was refused.
    bool reached = false;
};

// The most of an answer's body that is read, whatever its framing (a
// length, chunks, or the end of the connection).
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

// One request through libcurl; `body` empty sends none. Bounded in time,
// and the answer's body in size: past kMaxAnswerBody the transfer ends, the
// status still counts.
HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         std::chrono::milliseconds timeout);

struct RegistryOp {
    enum class Kind { Post, Delete };
    Kind kind = Kind::Post;
    std::string type;  // singular: node, device, source, flow, sender, receiver
    std::string id;
    nlohmann::json data;  // for Post
};

class RegistrationClient {
public:
    struct Timing {
        std::chrono::milliseconds heartbeat{5000};
        // Back-off of a request, per resource: the first wait, and the
        // longest after failures (5xx, no answer) and after refusals (4xx).
        // The node's own POST waits no longer than `heartbeat` after a
        // failure.
        std::chrono::milliseconds backoffFirst{1000};
        std::chrono::milliseconds backoffMax{30000};
        std::chrono::milliseconds refusalBackoffMax{60000};
        // Of each request; the node's POST's is no longer than `heartbeat`,
        // and a heartbeat waits for its answer a whole `heartbeat`.
        std::chrono::milliseconds requestTimeout{3000};
    };
    // Every resource of the node as POSTs, in registration order.
    using Snapshot = std::function<std::vector<RegistryOp>()>;

    RegistrationClient(std::string nodeID, Snapshot snapshot, Timing timing);
    ~RegistrationClient();
    RegistrationClient(const RegistrationClient&) = delete;
    RegistrationClient& operator=(const RegistrationClient&) = delete;

    // "http://a.b.c.d:port/x-nmos/registration/v1.3" or empty for none yet;
    // a change starts a fresh registration there.
    void setRegistry(const std::string& baseURL);
    // Registries in the order they are to be tried, best first. The one in
    // use stays while it is listed, unless a better one that has not failed
    // is; empty: none.
    void setRegistries(std::vector<std::string> ordered);
    // Told true once a registry accepted the node, or before the node's
    // POST to a registry that answered its heartbeat without holding it
    // (the node leaves peer to peer before it registers, so that whoever
    // hears of it at the registry finds no advert of it still out); false
    // when the node has none to hold it: none known, or every one failed
    // since one last answered (with a single registry: it fails to answer
    // the node). A node without a registry runs peer to peer. Set before
    // start; each change is told once, in order, on the worker, which
    // waits for the listener before it sends anything further.
    void setReachabilityListener(std::function<void(bool)> listener);
    void start();
    // Deletes what was registered (when registered) and ends the threads.
    void stop();
    // A change to send (a registration that starts later sends the whole
    // snapshot as well). It replaces a state of the same resource (type and
    // ID) still waiting; an update keeps that one's place, a withdrawal, or
    // a creation after one, goes after what waits. A withdrawal of a
    // resource never sent sends nothing. A state that follows a refused one
    // does not wait out the refusal's back-off.
    void enqueue(RegistryOp op);
    // The node is accepted and every resource was sent once since the
    // registration started.
    bool registered() const { return registered_.load(); }
    // How many resources wait to be sent (not counting one on its way, nor
    // one waiting out the back-off of a refusal): at most one per resource.
    std::size_t pendingCount() const;

private:
    using Clock = std::chrono::steady_clock;
    // What the registry holds of a resource, as far as it confirmed.
    enum class Held { No, Yes, Maybe };
    enum class Outcome { Done, Refused, Failed };
    // Why a registration starts again: a registry the node registers with
    // (or, Probe, first asks whether it holds the node), or one that forgot it.
    enum class Restart { NewRegistry, Probe, Forgotten };

    struct Resource {
        std::string type;
        std::string id;
        bool wanted = false;
        nlohmann::json data;               // the latest state (the last one, once withdrawn)
        std::vector<std::string> parents;  // the IDs `data` names
        std::uint64_t version = 0;         // of `wanted` and `data`
        Held held = Held::No;
        std::uint64_t heldVersion = 0;     // what the registry holds, when Yes
        // The registry confirmed a state of it in this registration, and no
        // withdrawal went since: it holds some state of it, so a child may go.
        bool confirmed = false;
        std::uint64_t refusedVersion = 0;  // the state last refused (4xx) and not taken since; 0: none
        std::string refusal;               // the reason last logged
        bool sending = false;
        std::uint64_t sendingVersion = 0;
        std::uint64_t since = 0;           // place among the resources that wait
        unsigned failures = 0;             // requests in a row that failed or were refused
        Clock::time_point retryAt{};
    };

    void run();
    void beat();
    Outcome post(const std::string& base, const RegistryOp& op, std::chrono::milliseconds timeout,
                 std::string* reason, long* status = nullptr, bool* reached = nullptr);
    Outcome remove(const std::string& base, const RegistryOp& op, std::string* reason);
    // Failed: no answer in time, or a 5xx; Unexpected: any other answer.
    enum class Beat { Ok, Forgotten, Failed, Unexpected };
    Beat heartbeat(const std::string& base, std::string* reason);
    // The answer to the heartbeat that asked a registry whether it holds
    // the node.
    void probedLocked(Beat result, const std::string& reason, Clock::time_point sentAt);
    void deleteAll(const std::string& base, std::vector<RegistryOp> ops);

    // Under mutex_.
    static bool inSync(const Resource& r);
    static bool due(const Resource& r);
    bool isNode(const Resource& r) const;
    void restartLocked(Restart why);
    // How a registration starts at another registry (or none).
    Restart registryChangeLocked() const;
    void registryAnswersAgainLocked();
    // The registry in use failed to answer; `during` says what it failed.
    void registryFailedLocked(const std::string& during);
    void switchRegistryLocked(const std::string& to);
    void setReachableLocked(bool reachable);
    void applySnapshotLocked(const std::vector<RegistryOp>& ops, std::uint64_t stamp);
    Resource* pickLocked(Clock::time_point now, Clock::time_point* wakeAt);
    void settleLocked(Resource& r, RegistryOp::Kind kind, std::uint64_t version, Outcome outcome,
                      const std::string& reason, Clock::time_point sentAt);
    void tidyLocked(const std::string& key);
    std::chrono::milliseconds backoffFor(unsigned failures, std::chrono::milliseconds most) const;

    const std::string nodeID_;
    const Snapshot snapshot_;
    const Timing timing_;

    mutable std::mutex mutex_;
    std::condition_variable work_;   // the worker's
    std::condition_variable beats_;  // the heartbeat thread's
    bool stopping_ = false;
    std::string base_;
    bool baseChanged_ = false;
    std::vector<std::string> registries_;  // best first; base_ is one of them, or they are none
    // Registries that failed and were left since; cleared by a round in
    // which all failed, or for one, by its leaving the list.
    std::unordered_set<std::string> failed_;
    // Rounds in which every registry failed, since one last kept the node
    // for a heartbeat interval.
    unsigned rounds_ = 0;
    Clock::time_point roundAt_{};   // the node's next POST or probe not before, after such a round
    bool staleDeleted_ = false;     // this registration deleted a node the registry held from before
    // A POST of the node in this registration went out and was not answered.
    bool nodePostUnanswered_ = false;
    // The registry in use answered this registration's heartbeat: it is
    // there, and lacks the node.
    bool registryAnswered_ = false;
    bool everAccepted_ = false;     // a registry took the node in this life
    bool nodeMaybeTaken_ = false;   // a POST of the node in this life went out and was not answered
    Clock::time_point lastBeatAt_{};  // when the last heartbeat went, to any registry
    Clock::time_point heldSince_{};   // when the registry in use took the node (or said it holds it)
    // The registry in use is asked by a heartbeat whether it holds the node;
    // nothing else goes to it meanwhile.
    bool probing_ = false;
    Clock::time_point probeAt_{};   // the probe not before (it failed at the only registry)
    bool reachable_ = false;
    bool reachableTold_ = false;
    std::function<void(bool)> onReachable_;
    bool poked_ = false;  // something for the worker to look at
    // Each start of a registration; a request's result from an earlier one
    // is stale.
    std::uint64_t generation_ = 0;
    bool needSnapshot_ = false;
    bool nodeAccepted_ = false;
    Clock::time_point nextBeat_{};
    std::string beatTrouble_;  // why the last heartbeat failed, as logged; empty: it went through
    std::uint64_t versions_ = 0;
    std::uint64_t order_ = 0;
    // By "type/id": the resources the node has and those withdrawn that the
    // registry may still hold.
    std::unordered_map<std::string, Resource> resources_;
    std::atomic<bool> registered_{false};
    std::thread worker_;
    std::thread beater_;
};

}  // namespace nmos::detail
