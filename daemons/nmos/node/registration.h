#pragma once
// Registration of one node with an IS-04 v1.3 Registration API: POST of
// every resource, parents before children (node, devices, sources, flows,
// senders, receivers), a heartbeat every period, POST/DELETE of each later
// change, and DELETE of the resources, children first, on stop.
//
// The client keeps, per resource, the state the node wants (its latest
// data, or withdrawn) beside what the registry confirmed it holds, and its
// worker sends whatever differs, oldest difference first, a parent's POST
// before any child's that names it and a child's DELETE before its
// parent's. So a request that fails is only a difference still there:
//  - a 5xx or no answer is retried for that resource alone, with a
//    doubling back-off; every other resource goes on meanwhile (but for
//    a child whose POST names it, which waits for it);
//  - a 4xx is that resource's error: logged with the registry's reason and
//    not sent again unchanged (its next change is, and so is the resource
//    when a new registration starts); the rest stays registered;
//  - a withdrawal counts once the registry confirms it (a 404 too), so none
//    is lost, whatever failed before or after it.
// Only a heartbeat that fails or is answered 404 makes the node register
// again (after a back-off when it failed).
//
// Heartbeats come first: they run on a thread of their own, on their
// interval from the node's acceptance on, whatever the resource requests
// meet (a slow registry, time-outs, back-off, a stream of changes), so that
// the registry never times the node out while it answers heartbeats. A
// resource has one state waiting at most (a later change takes the place of
// the earlier one), so what waits is bounded by the number of resources,
// however fast they change.
//
// Threads: a worker and a heartbeat thread of its own; every public
// function may be called from any thread. The snapshot callback is called
// on the worker without any lock of this class held.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nmos::detail {

struct HttpResponse {
    bool ok = false;  // a response arrived
    long status = 0;
    std::string body;
    std::string error;
};

// One request through libcurl; `body` empty sends none. Bounded in time.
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
        // Back-off of a request that failed, per resource, and of a new
        // registration after a failed heartbeat.
        std::chrono::milliseconds backoffFirst{1000};
        std::chrono::milliseconds backoffMax{30000};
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
    void start();
    // Deletes what was registered (when registered) and ends the threads.
    void stop();
    // A change to send (a registration that starts later sends the whole
    // snapshot as well). It replaces a state of the same resource (type and
    // ID) still waiting; an update keeps that one's place, a withdrawal, or
    // a creation after one, goes after what waits. A withdrawal of a
    // resource never sent sends nothing.
    void enqueue(RegistryOp op);
    // The node is accepted and every resource was sent once since the
    // registration started.
    bool registered() const { return registered_.load(); }
    // How many resources wait to be sent (not counting one on its way, nor
    // one whose state the registry refused): at most one per resource.
    std::size_t pendingCount() const;

private:
    using Clock = std::chrono::steady_clock;
    // What the registry holds of a resource, as far as it confirmed.
    enum class Held { No, Yes, Maybe };
    enum class Outcome { Done, Refused, Failed };
    // Why a registration starts again.
    enum class Restart { NewRegistry, Forgotten, HeartbeatFailed };

    struct Resource {
        std::string type;
        std::string id;
        bool wanted = false;
        nlohmann::json data;               // the latest state (the last one, once withdrawn)
        std::vector<std::string> parents;  // the IDs `data` names
        std::uint64_t version = 0;         // of `wanted` and `data`
        Held held = Held::No;
        std::uint64_t heldVersion = 0;     // what the registry holds, when Yes
        bool refused = false;              // `refusedVersion` got a 4xx
        std::uint64_t refusedVersion = 0;
        std::string refusal;               // the reason last logged
        bool sending = false;
        std::uint64_t sendingVersion = 0;
        std::uint64_t since = 0;           // place among the resources that wait
        unsigned failures = 0;
        Clock::time_point retryAt{};
    };

    void run();
    void beat();
    Outcome post(const std::string& base, const RegistryOp& op, std::string* reason);
    Outcome remove(const std::string& base, const RegistryOp& op, std::string* reason);
    enum class Beat { Ok, Forgotten, Failed };
    Beat heartbeat(const std::string& base);
    void deleteAll(const std::string& base, std::vector<RegistryOp> ops);

    // Under mutex_.
    static bool inSync(const Resource& r);
    static bool due(const Resource& r);
    bool isNode(const Resource& r) const;
    void restartLocked(Restart why);
    void applySnapshotLocked(const std::vector<RegistryOp>& ops, std::uint64_t stamp);
    Resource* pickLocked(Clock::time_point now, Clock::time_point* wakeAt);
    void settleLocked(Resource& r, RegistryOp::Kind kind, std::uint64_t version, Outcome outcome,
                      const std::string& reason, Clock::time_point sentAt);
    void tidyLocked(const std::string& key);
    std::chrono::milliseconds backoffFor(unsigned failures) const;

    const std::string nodeID_;
    const Snapshot snapshot_;
    const Timing timing_;

    mutable std::mutex mutex_;
    std::condition_variable work_;   // the worker's
    std::condition_variable beats_;  // the heartbeat thread's
    bool stopping_ = false;
    std::string base_;
    bool baseChanged_ = false;
    bool poked_ = false;  // something for the worker to look at
    // Each start of a registration; a request's result from an earlier one
    // is stale.
    std::uint64_t generation_ = 0;
    bool needSnapshot_ = false;
    bool nodeAccepted_ = false;
    Clock::time_point nextBeat_{};
    unsigned registrationFailures_ = 0;  // failed heartbeats since one went through
    Clock::time_point registerAt_{};      // the node's POST after a failed heartbeat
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
