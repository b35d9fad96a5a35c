#pragma once
// Registration of one node with an IS-04 v1.3 Registration API: POST of
// every resource in order (node, devices, sources, flows, senders,
// receivers), a heartbeat every period, a full registration again after a
// 404 heartbeat, POST/DELETE of each later change, DELETE of the resources
// (reverse order) on stop, and a doubling back-off after failures.
//
// Heartbeats come first: once the node is accepted, a heartbeat that is due
// is sent before the next resource, also in the middle of a registration,
// so that no stream of changes nor a slow registry lets the registry time
// the node out. Changes wait coalesced: the registry needs only the latest
// state of each resource, so a resource has at most one change waiting
// (a later POST or DELETE takes the place of the earlier one), and what
// waits is bounded by the number of resources, however fast they change.
//
// Threads: one worker thread of its own; every public function may be
// called from any thread. The snapshot callback is called on the worker
// without any lock of this class held.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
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
    // Deletes what was registered (when registered) and ends the worker.
    void stop();
    // A change to send once registered (a registration that starts later
    // sends the whole snapshot instead). It replaces a change of the same
    // resource (type and ID) still waiting: a POST after a POST in that
    // one's place, so that a device's creation stays ahead of its senders';
    // a DELETE, or a POST after one, at the end.
    void enqueue(RegistryOp op);
    bool registered() const { return registered_.load(); }
    // How many changes wait to be sent: at most one per resource.
    std::size_t pendingCount() const;

private:
    // Interrupted: a stop or another registry came during a registration,
    // after the node's POST.
    enum class Beat { Ok, Forgotten, Failed, Interrupted };
    using Clock = std::chrono::steady_clock;

    void run();
    // `nextHeartbeat` is when the next heartbeat is due once the node is
    // accepted; registerAll beats on that time itself between resources.
    Beat registerAll(const std::string& base, Clock::time_point& nextHeartbeat);
    Beat heartbeat(const std::string& base);
    bool post(const std::string& base, const RegistryOp& op);
    bool remove(const std::string& base, const RegistryOp& op);
    void deleteAll(const std::string& base);

    const std::string nodeID_;
    const Snapshot snapshot_;
    const Timing timing_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string base_;
    bool baseChanged_ = false;
    // The waiting changes in the order they are sent, and each one's place
    // by its resource's key; both hold the same entries.
    std::list<RegistryOp> pending_;
    std::unordered_map<std::string, std::list<RegistryOp>::iterator> pendingByKey_;
    std::atomic<bool> registered_{false};
    std::thread worker_;
};

}  // namespace nmos::detail
