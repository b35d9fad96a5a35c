#pragma once
// Registration of one node with an IS-04 v1.3 Registration API: POST of
// every resource in order (node, devices, sources, flows, senders,
// receivers), a heartbeat every period, a full registration again after a
// 404 heartbeat, POST/DELETE of each later change, DELETE of the resources
// (reverse order) on stop, and a doubling back-off after failures.
//
// Threads: one worker thread of its own; every public function may be
// called from any thread. The snapshot callback is called on the worker
// without any lock of this class held.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // sends the whole snapshot instead).
    void enqueue(RegistryOp op);
    bool registered() const { return registered_.load(); }

private:
    void run();
    bool registerAll(const std::string& base);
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
    std::deque<RegistryOp> pending_;
    std::atomic<bool> registered_{false};
    std::thread worker_;
};

}  // namespace nmos::detail
