#pragma once
// The REST server of one simulated card's HPS.
//
// Serves the HPS REST API below "/api/v1.0" at one bind address and port,
// answering from, and changing, a `SharedHpsState`. Every request is
// recorded (method, path, headers, body) for tests. Faults can be injected:
// the HPS down (connections refused), slow answers, error statuses, bodies
// that are not JSON, keys missing from the reply data, reply data of another
// shape, the connection closed in the middle of a reply, and the data member
// sent as a JSON text.
//
// Thread model: the HTTP listener runs on a thread of its own and answers on
// cpp-httplib's worker pool; every public member may be called from any
// thread. `stop()` (and the destructor) returns promptly even while an
// answer is being delayed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/hps/HpsState.h"

namespace httplib {
class Server;
}

namespace sim::hps {

class AcceptLoop;

// Faults of the HPS. A fault applies to requests whose path (below
// "/api/v1.0") starts with `pathPrefix` (empty: every path); `count` limits
// how many requests it hits (-1: all).
struct Faults {
    bool down = false;                   // listener closed: connections are refused
    std::chrono::milliseconds delay{0};  // wait before answering
    int errorStatus = 0;                 // answer with this HTTP status (e.g. 500)
    bool nonJson = false;                // answer 200 with a body that is not JSON
    bool closeConnection = false;        // close the connection in the middle of the reply
    bool dataAsText = false;             // send "data" as a JSON text holding the document
    std::set<std::string> missingKeys;   // keys removed from the reply data, at any depth
    std::string dataJson;                // non-empty: the reply data is this JSON document
    std::string pathPrefix;
    int count = -1;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // the full request path, "/api/v1.0/..."
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it arrived

    // The first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class HpsServer {
public:
    static constexpr const char* kApiRoot = "/api/v1.0";

    explicit HpsServer(HpsState initial = HpsState::defaults());
    explicit HpsServer(std::shared_ptr<SharedHpsState> shared);
    ~HpsServer();
    HpsServer(const HpsServer&) = delete;
    HpsServer& operator=(const HpsServer&) = delete;

    // Starts serving at `bindAddr` and `port` (0: a free port, see port()).
    // Returns true once connections are accepted; false with a reason when
    // the address cannot be bound (a port another listener holds is never
    // shared) or the listener did not start. A server that runs is moved
    // (stopped, then started at the new place).
    bool start(const std::string& bindAddr, std::uint16_t port, std::string* error = nullptr);
    // Stops serving; the state and the request log stay.
    void stop();
    // The same as start() on a running server: the HPS moves to another
    // address or port (its tunnel address changed).
    bool moveTo(const std::string& bindAddr, std::uint16_t port, std::string* error = nullptr);

    // True while the server is meant to serve (also while it is "down").
    bool started() const;
    std::string address() const;
    std::uint16_t port() const;
    // "http://address:port/api/v1.0"
    std::string baseUrl() const;

    std::shared_ptr<SharedHpsState> shared() const { return shared_; }
    template <class F>
    decltype(auto) withState(F&& f)
    {
        return shared_->with(std::forward<F>(f));
    }
    HpsState snapshot() const { return shared_->snapshot(); }

    // Replaces the faults. Setting or clearing `down` closes or reopens the
    // listener at the same address and port.
    void setFaults(const Faults& faults);
    void clearFaults() { setFaults(Faults{}); }
    Faults faults() const;

    // The request log, oldest first. It holds at most kMaxRecorded requests;
    // when full, the older half is dropped.
    static constexpr std::size_t kMaxRecorded = 20000;
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // Waits until `done(requests)` holds or `timeout` has passed; returns
    // whether it held.
    bool waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                         std::chrono::milliseconds timeout) const;
    // Number of recorded requests with that method and path.
    std::size_t countRequests(const std::string& method, const std::string& path) const;

private:
    struct Reply;

    bool listen(std::string* error);  // mutex_ held
    void closeListener();              // mutex_ held
    void installRoutes(httplib::Server& server);
    void record(const std::string& method, const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body);
    // Takes the fault that applies to this request (counting it down).
    bool takeFault(const std::string& apiPath, Faults& out);
    // Sleeps up to `delay`, returning early when the server stops.
    void delayAnswer(std::chrono::milliseconds delay);

    std::shared_ptr<SharedHpsState> shared_;

    std::mutex control_;        // serialises start, stop and fault changes
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<AcceptLoop> loop_;  // runs server_; declared after it, ends first
    std::string address_;
    std::uint16_t port_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    Faults faults_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace sim::hps
