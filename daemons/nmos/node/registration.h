#pragma once
// Registration of one node with IS-04 v1.3 Registration APIs: a thin shell
// that runs RegistrationMachine (registration_machine.h, where every rule
// of what is sent where and when is stated, next to the code applying it)
// against libcurl, a thread per request on its way (a heartbeat has a
// connection of its own, whatever else waits for an answer) and a driver
// thread that feeds the machine its answers, time-outs and timers and
// carries out what it decides, in order, but for the reachability listener
// (the advert's calls may take their time): it is told on a teller thread,
// and only heartbeats go before it returned.
//
// Threads: every public function may be called from any thread. The
// snapshot callback is called on the driver, the reachability listener on
// the teller, each without any lock of this class held, and so are log
// lines written. What either callback throws is logged, and the
// registration goes on: a snapshot is asked again after a pause.

#include "daemons/nmos/node/registration_machine.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// `cancel`, when given and set, ends the transfer (within about a second)
// as one without an answer.
HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);

class RegistrationClient {
public:
    using Timing = RegistrationTiming;
    // The names its threads go by: the one that decides and times the
    // requests, and the one each request runs on.
    static constexpr const char* kDriverThreadName = "NMOSRegDriver";
    static constexpr const char* kRequestThreadName = "NMOSRegRequest";
    // Every resource of the node as POSTs, in registration order.
    using Snapshot = std::function<std::vector<RegistryOp>()>;

    RegistrationClient(std::string nodeID, Snapshot snapshot, Timing timing);
    ~RegistrationClient();
    RegistrationClient(const RegistrationClient&) = delete;
    RegistrationClient& operator=(const RegistrationClient&) = delete;

    // "http://a.b.c.d:port/x-nmos/registration/v1.3" or empty for none yet.
    void setRegistry(const std::string& baseURL);
    // Registries in the order they are to be tried, best first; empty: none.
    void setRegistries(std::vector<std::string> ordered);
    // Told true when a registry holds the node (its own advert goes), false
    // when none does (it runs peer to peer). Set before start; each change
    // is told once, in order.
    void setReachabilityListener(std::function<void(bool)> listener);
    // Told of each request as it goes, with its kind, the registry it goes
    // to (its base URL), the resource ("type/id"; empty for a heartbeat)
    // and when the driver sent it on its way (the node's own pace, whatever
    // the registry and the network make of it), on the request's thread,
    // before it is sent. Set before start.
    using SendListener =
        std::function<void(RegistrationMachine::Request::Kind, const std::string& registry,
                           const std::string& resource, std::chrono::steady_clock::time_point)>;
    void setSendListener(SendListener listener);
    void start();
    // Deletes what was registered (when registered) and ends the threads;
    // heartbeats on their way are not waited for. Bounded: past the
    // timing's stopBudget, two of its stopRequestTimeout and a little more,
    // what is still on its way is cancelled (and logged).
    void stop();
    // A change to send (a registration that starts later sends the whole
    // snapshot as well).
    void enqueue(RegistryOp op);
    // The node is accepted and every resource was sent once since the
    // registration started.
    bool registered() const;
    // How many resources wait to be sent (not counting one on its way, nor
    // one waiting out the back-off of a refusal): at most one per resource.
    std::size_t pendingCount() const;

private:
    using Clock = std::chrono::steady_clock;
    // Log lines, each with whether it tells of an error, in order: written
    // once no lock of this class is held (the node calls in under its own
    // lock, which its Node API waits for, and a system log may be slow).
    using Lines = std::vector<std::pair<bool, std::string>>;

    // A request on its way, on a thread of its own.
    struct Flight {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel; // ends its transfer
        bool beat = false;
        std::string what; // for the log of a stop cut short
    };

    RegistrationMachine::Ms now() const;
    void drive();
    // False when the action failed (logged in `lines`).
    bool carryOutLocked(RegistrationMachine::Action& action, std::unique_lock<std::mutex>& lock, Lines& lines);
    void perform(RegistrationMachine::Request request, std::shared_ptr<std::atomic<bool>> cancel,
                 Clock::time_point launched);
    void reapLocked(std::vector<std::thread>& out);
    void launchLocked(RegistrationMachine::Request request);
    void tell();
    // Calls the machine with an event, logging (unlocked) what it throws.
    template <typename Event>
    void feed(const char* what, Event&& event);

    const std::string nodeID_;
    const Snapshot snapshot_;
    const Timing timing_;
    const Clock::time_point epoch_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    RegistrationMachine machine_;
    std::function<void(bool)> onReachable_;
    SendListener onSend_;
    bool started_ = false;
    bool stopping_ = false;
    // The stop ran out of time: nothing more goes, what is on its way is
    // cancelled.
    bool abandoned_ = false;
    std::map<std::uint64_t, Flight> requests_;
    std::vector<std::uint64_t> ended_; // requests whose thread is over
    bool poked_ = false;               // an event for the driver
    // A snapshot the node failed to give, asked again after a pause.
    std::optional<std::uint64_t> snapshotAgain_;
    // The listener's tellings in order, on the teller thread; requests
    // (other than heartbeats) that came after a telling wait for it.
    std::deque<bool> tells_;
    std::uint64_t tellsQueued_ = 0;
    std::uint64_t tellsDone_ = 0;
    std::deque<std::pair<std::uint64_t, RegistrationMachine::Request>> held_;
    bool driverDone_ = false;
    std::thread driver_;
    std::thread teller_;
};

}  // namespace nmos::detail
