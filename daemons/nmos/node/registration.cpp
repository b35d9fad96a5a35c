#include "daemons/nmos/node/registration.h"

#include "platform/base/bounded_json.h"
#include "platform/base/curl_socket.h"
#include "platform/log/log.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace nmos::detail {

namespace {

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

// Where an answer's body goes: up to kMaxAnswerBody bytes, never holding
// more. libcurl bounds a body only by its announced length, so chunks or an
// answer ended by closing would otherwise grow without end until the
// time-out.
struct AnswerBody {
    std::string* text;
    bool cut = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<AnswerBody*>(user);
    std::string& text = *sink->text;
    const std::size_t n = size * count;
    const std::size_t room = kMaxAnswerBody - text.size();
    const std::size_t taken = std::min(n, room);
    if (text.size() + taken > text.capacity()) {
        // Growth by doubling stops at the bound (a string's own reserve
        // would double past it).
        std::string grown;
        grown.reserve(std::min(std::max(text.size() + taken, 2 * text.capacity()), kMaxAnswerBody));
        grown.append(text);
        text.swap(grown);
    }
    text.append(data, taken);
    if (taken < n) {
        sink->cut = true;
        return 0;  // ends the transfer
    }
    return n;
}

std::string pluralOf(const std::string& type)
{
    return type + "s";
}

// Registry text for a log line: printable, and short.
std::string loggable(const std::string& text)
{
    constexpr std::size_t kMost = 200;
    std::string out;
    for (const char c : text.substr(0, kMost)) {
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return text.size() > kMost ? out + "..." : out;
}

// "HTTP 400: <error> (<debug>)", with what the registry's error body says.
std::string reasonOf(const HttpResponse& r)
{
    std::string reason = "HTTP " + std::to_string(r.status);
    const nlohmann::json body = platform::base::parseBoundedJsonOrDiscarded(r.body);
    if (!body.is_object()) {
        return reason;
    }
    const auto text = [&](const char* field) {
        const auto it = body.find(field);
        return it != body.end() && it->is_string() ? loggable(it->get<std::string>()) : std::string();
    };
    const std::string error = text("error");
    const std::string debug = text("debug");
    if (!error.empty()) {
        reason += ": " + error;
    }
    if (!debug.empty()) {
        reason += " (" + debug + ")";
    }
    return reason;
}

}  // namespace

namespace {

int cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

} // namespace

HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         std::chrono::milliseconds timeout, const std::atomic<bool>* cancel)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpResponse response;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        response.error = "curl_easy_init failed";
        return response;
    }
    struct curl_slist* headers = nullptr;
    // A type only for a body there is: a heartbeat carries none (and a
    // bodiless POST would otherwise be sent as a form).
    headers = curl_slist_append(headers, body.empty() ? "Content-Type:" : "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, platform::base::openCloseOnExecSocket);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // Only plain HTTP to the one registry: no redirects elsewhere.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // A POST always carries its length, also when empty (a heartbeat), so
    // that the server does not wait for a body.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (cancel != nullptr) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    AnswerBody sink{&response.body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    // A body cut at the bound still came with its status: the answer counts.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
        response.error = curl_easy_strerror(rc);
        // Only a request whose bytes went out can have been carried out.
        long sent = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
        response.reached = sent > 0;
        return response;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.cut = sink.cut;
    response.ok = true;
    return response;
}

namespace {

// After a fault of the machine or of the node's snapshot, the driver waits
// this long before going on: a fault that repeats neither spins nor floods
// the log.
constexpr std::chrono::milliseconds kFaultPause{1000};
// What a stop waits past its budget and two DELETEs' time-outs (the DELETE
// on its way at the budget, then the node's own), for the node's DELETE to
// be answered: at most this, and no more than half a DELETE's time-out (a
// stop that must be quick has short ones).
constexpr std::chrono::milliseconds kStopSlack{1000};

// What the exception being handled says; call only in a handler.
std::string currentFailure()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

void writeLines(const std::vector<std::pair<bool, std::string>>& lines)
{
    for (const auto& [error, text] : lines) {
        logLine(error ? platform::log::Type::Error : platform::log::Type::Default, text);
    }
}

std::string describeRequest(const RegistrationMachine::Request& request)
{
    using Kind = RegistrationMachine::Request::Kind;
    switch (request.kind) {
    case Kind::Heartbeat:
        return "heartbeat";
    case Kind::Post:
        return "POST " + request.op.type + "/" + request.op.id;
    case Kind::Delete:
        return "DELETE " + request.op.type + "/" + request.op.id;
    }
    return "request";
}

}  // namespace

RegistrationClient::RegistrationClient(std::string nodeID, Snapshot snapshot, Timing timing)
    : nodeID_(std::move(nodeID)), snapshot_(std::move(snapshot)), timing_(timing), epoch_(Clock::now()),
      machine_(nodeID_, timing)
{
}

RegistrationClient::~RegistrationClient()
{
    stop();
}

RegistrationMachine::Ms RegistrationClient::now() const
{
    return std::chrono::duration_cast<RegistrationMachine::Ms>(Clock::now() - epoch_);
}

template <typename Event>
void RegistrationClient::feed(const char* what, Event&& event)
{
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        try {
            event();
        } catch (...) {
            failure = currentFailure();
        }
        poked_ = true;
        wake_.notify_all();
    }
    if (!failure.empty()) {
        logLine(platform::log::Type::Error, std::string("registration failed to take in ") + what + ": " + failure);
    }
}

void RegistrationClient::setRegistry(const std::string& baseURL)
{
    setRegistries(baseURL.empty() ? std::vector<std::string>{} : std::vector<std::string>{baseURL});
}

void RegistrationClient::setRegistries(std::vector<std::string> ordered)
{
    feed("the list of registries", [&] { machine_.setRegistries(std::move(ordered), now()); });
}

void RegistrationClient::setReachabilityListener(std::function<void(bool)> listener)
{
    std::lock_guard lock(mutex_);
    onReachable_ = std::move(listener);
}

void RegistrationClient::setSendListener(SendListener listener)
{
    std::lock_guard lock(mutex_);
    onSend_ = std::move(listener);
}

void RegistrationClient::start()
{
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (started_ || stopping_) {
            return;
        }
        started_ = true;
        try {
            machine_.start(now());
        } catch (...) {
            failure = currentFailure();
        }
        // Neither thread ends on a fault: each logs it and goes on (see
        // drive() and tell()); these only keep one that slipped through
        // from ending the process.
        teller_ = std::thread([this] {
            try {
                tell();
            } catch (...) {
                logLine(platform::log::Type::Error, "registration stopped telling: " + currentFailure());
            }
        });
        driver_ = std::thread([this] {
            // Named, so that its waits for a core can be told from the
            // HTTP server's (and seen in ps and top).
            pthread_setname_np(pthread_self(), kDriverThreadName);
            try {
                drive();
            } catch (...) {
                logLine(platform::log::Type::Error, "registration stopped: " + currentFailure());
            }
        });
    }
    if (!failure.empty()) {
        logLine(platform::log::Type::Error, "registration failed to take in the start: " + failure);
    }
}

void RegistrationClient::stop()
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return;
    }
    stopping_ = true;
    std::string failure;
    try {
        machine_.stop(now());
    } catch (...) {
        failure = currentFailure();
    }
    poked_ = true;
    // A heartbeat on its way holds nothing back: its transfer ends.
    for (auto& [id, flight] : requests_) {
        if (flight.beat) {
            flight.cancel->store(true);
        }
    }
    wake_.notify_all();
    // The machine deletes resource by resource for its budget, then the
    // node alone (the registry drops what is under it): the DELETE on its
    // way at the budget and then the node's each have a request's time-out,
    // and a little more, and then nothing is waited for.
    const auto started = Clock::now();
    const auto deadline = started + timing_.stopBudget + timing_.stopRequestTimeout * 2 +
                          std::min(kStopSlack, timing_.stopRequestTimeout / 2);
    if (!failure.empty()) {
        lock.unlock();
        logLine(platform::log::Type::Error, "registration failed to take in the stop: " + failure);
        lock.lock();
    }
    const bool ended = wake_.wait_until(lock, deadline, [&] { return driverDone_ || !driver_.joinable(); });
    std::string left;
    if (!ended) {
        abandoned_ = true;
        for (auto& [id, flight] : requests_) {
            flight.cancel->store(true);
            if (!flight.beat) {
                left += (left.empty() ? "" : ", ") + flight.what;
            }
        }
        for (const auto& [telling, request] : held_) {
            left += (left.empty() ? "" : ", ") + describeRequest(request) + " (unsent)";
        }
        wake_.notify_all();
    }
    lock.unlock();
    if (!ended) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        logLine(platform::log::Type::Error, "stop of the registration ended after " + std::to_string(took.count()) +
                                                " ms with its DELETEs unfinished" +
                                                (left.empty() ? std::string() : "; cancelled: " + left));
    }
    if (driver_.joinable()) {
        driver_.join();
    }
    lock.lock();
    driverDone_ = true;
    wake_.notify_all();
    lock.unlock();
    if (teller_.joinable()) {
        teller_.join();
    }
    // What is still on its way is of no use any more: the stop is done, or
    // gave up.
    std::map<std::uint64_t, Flight> rest;
    lock.lock();
    for (auto& [id, flight] : requests_) {
        flight.cancel->store(true);
    }
    rest.swap(requests_);
    held_.clear();
    lock.unlock();
    for (auto& [id, flight] : rest) {
        flight.thread.join();
    }
}

void RegistrationClient::enqueue(RegistryOp op)
{
    feed("a change", [&] { machine_.change(std::move(op), now()); });
}

bool RegistrationClient::registered() const
{
    std::lock_guard lock(mutex_);
    return machine_.registered();
}

std::size_t RegistrationClient::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return machine_.pendingCount();
}

void RegistrationClient::reapLocked(std::vector<std::thread>& out)
{
    for (const std::uint64_t id : ended_) {
        const auto it = requests_.find(id);
        if (it != requests_.end()) {
            out.push_back(std::move(it->second.thread));
            requests_.erase(it);
        }
    }
    ended_.clear();
}

void RegistrationClient::drive()
{
    std::unique_lock lock(mutex_);
    Lines lines;
    // Whatever the machine throws is logged and driving goes on, after a
    // pause.
    bool faulted = false;
    const auto fault = [&](const char* what) {
        lines.emplace_back(true, std::string(what) + currentFailure());
        faulted = true;
    };
    for (;;) {
        if (abandoned_) {
            break;
        }
        faulted = false;
        std::vector<RegistrationMachine::Action> actions;
        if (snapshotAgain_) {
            RegistrationMachine::Action again;
            again.kind = RegistrationMachine::Action::Kind::Snapshot;
            again.stamp = *snapshotAgain_;
            snapshotAgain_.reset();
            if (!stopping_) {
                actions.push_back(std::move(again));
            }
        }
        try {
            machine_.advance(now());
            std::vector<RegistrationMachine::Action> taken = machine_.take();
            std::move(taken.begin(), taken.end(), std::back_inserter(actions));
        } catch (...) {
            fault("registration failed: ");
        }
        for (RegistrationMachine::Action& action : actions) {
            faulted = !carryOutLocked(action, lock, lines) || faulted;
        }
        std::optional<RegistrationMachine::Ms> at;
        bool over = false;
        if (actions.empty() && !faulted) {
            try {
                over = stopping_ && machine_.finished() && held_.empty();
                at = machine_.wakeAt();
            } catch (...) {
                fault("registration failed: ");
            }
        }
        if (!lines.empty()) {
            Lines out;
            out.swap(lines);
            lock.unlock();
            writeLines(out);
            lock.lock();
        }
        if (faulted) {
            wake_.wait_for(lock, kFaultPause, [&] { return abandoned_; });
            continue;
        }
        if (!actions.empty()) {
            continue;
        }
        std::vector<std::thread> done;
        reapLocked(done);
        if (!done.empty()) {
            lock.unlock();
            for (std::thread& t : done) {
                t.join();
            }
            lock.lock();
            continue;
        }
        if (over) {
            break;
        }
        const auto woken = [&] { return poked_ || abandoned_ || !ended_.empty() || (at && now() >= *at); };
        if (at) {
            wake_.wait_until(lock, epoch_ + *at + std::chrono::milliseconds(1), woken);
        } else {
            wake_.wait(lock, woken);
        }
        poked_ = false;
    }
    driverDone_ = true;
    wake_.notify_all();
}

bool RegistrationClient::carryOutLocked(RegistrationMachine::Action& action, std::unique_lock<std::mutex>& lock,
                                        Lines& lines)
{
    using Kind = RegistrationMachine::Action::Kind;
    try {
        switch (action.kind) {
        case Kind::Log:
            lines.emplace_back(action.error, std::move(action.text));
            return true;
        case Kind::Tell:
            // Told on a thread of its own (the advert's calls may take
            // their time), in order; nothing but heartbeats goes before
            // the listener returned.
            tells_.push_back(action.held);
            ++tellsQueued_;
            wake_.notify_all();
            return true;
        case Kind::Snapshot: {
            std::vector<RegistryOp> ops;
            lock.unlock();
            try {
                ops = snapshot_();
            } catch (...) {
                lock.lock();
                snapshotAgain_ = action.stamp;
                lines.emplace_back(true, "the node's snapshot failed: " + currentFailure());
                return false;
            }
            lock.lock();
            machine_.snapshot(ops, action.stamp, now());
            return true;
        }
        case Kind::Send: {
            const bool beat = action.request.kind == RegistrationMachine::Request::Kind::Heartbeat;
            if (beat && stopping_) {
                return true;
            }
            if (!beat && tellsDone_ < tellsQueued_) {
                held_.push_back({tellsQueued_, std::move(action.request)});
                return true;
            }
            launchLocked(std::move(action.request));
            return true;
        }
        }
    } catch (...) {
        // A request that did not go is the machine's to time out and send
        // again.
        if (action.kind == Kind::Snapshot) {
            snapshotAgain_ = action.stamp;
        }
        lines.emplace_back(true, "registration failed to carry out what it decided: " + currentFailure());
        return false;
    }
    return true;
}

void RegistrationClient::launchLocked(RegistrationMachine::Request request)
{
    if (abandoned_) {
        return;
    }
    const std::uint64_t id = request.id;
    Flight flight;
    flight.cancel = std::make_shared<std::atomic<bool>>(false);
    flight.beat = request.kind == RegistrationMachine::Request::Kind::Heartbeat;
    flight.what = describeRequest(request);
    flight.thread = std::thread([this, request = std::move(request), cancel = flight.cancel,
                                 launched = Clock::now()]() mutable {
        pthread_setname_np(pthread_self(), kRequestThreadName);
        perform(std::move(request), cancel, launched);
    });
    requests_.emplace(id, std::move(flight));
}

void RegistrationClient::tell()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !tells_.empty() || (stopping_ && driverDone_); });
        if (tells_.empty()) {
            return;
        }
        const bool held = tells_.front();
        tells_.pop_front();
        Lines lines;
        if (onReachable_) {
            const auto listener = onReachable_;
            lock.unlock();
            // A listener that throws has still been told: what waits for
            // it goes.
            try {
                listener(held);
            } catch (...) {
                lines.emplace_back(true, "the reachability listener failed: " + currentFailure());
            }
            lock.lock();
        }
        ++tellsDone_;
        // What waited for this telling goes.
        while (!held_.empty() && held_.front().first <= tellsDone_) {
            try {
                launchLocked(std::move(held_.front().second));
            } catch (...) {
                lines.emplace_back(true, "registration failed to send a request: " + currentFailure());
            }
            held_.pop_front();
        }
        wake_.notify_all();
        if (!lines.empty()) {
            lock.unlock();
            writeLines(lines);
            lock.lock();
        }
    }
}

void RegistrationClient::perform(RegistrationMachine::Request request,
                                 std::shared_ptr<std::atomic<bool>> cancel, Clock::time_point launched)
{
    using Kind = RegistrationMachine::Request::Kind;
    // Set before start, so read without the lock. What it throws holds
    // back no request.
    if (onSend_) {
        try {
            const std::string resource =
                request.kind == Kind::Heartbeat ? std::string() : request.op.type + "/" + request.op.id;
            onSend_(request.kind, request.registry, resource, launched);
        } catch (...) {
        }
    }
    HttpResponse r;
    try {
        switch (request.kind) {
        case Kind::Heartbeat:
            r = httpRequest("POST", request.registry + "/health/nodes/" + nodeID_, {}, request.limit,
                            cancel.get());
            break;
        case Kind::Post: {
            const nlohmann::json body{{"type", request.op.type}, {"data", request.op.data}};
            // Text enters the node checked; should any that is not UTF-8 slip
            // through, it is sent with replacement characters rather than
            // throwing.
            const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            r = httpRequest("POST", request.registry + "/resource", text, request.limit, cancel.get());
            break;
        }
        case Kind::Delete:
            r = httpRequest("DELETE",
                            request.registry + "/resource/" + pluralOf(request.op.type) + "/" + request.op.id,
                            {}, request.limit, cancel.get());
            break;
        }
    } catch (const std::exception& e) {
        r = HttpResponse{};
        r.error = e.what();
    }
    RegistrationMachine::Answer answer;
    if (r.ok) {
        answer.status = r.status;
        if (r.status < 200 || r.status >= 300) {
            answer.reason = reasonOf(r);
        }
    } else {
        answer.reached = r.reached;
        answer.reason = r.error;
    }
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        try {
            machine_.answered(request.id, answer, now());
        } catch (...) {
            failure = currentFailure();
        }
        ended_.push_back(request.id);
        wake_.notify_all();
    }
    if (!failure.empty()) {
        logLine(platform::log::Type::Error, "registration failed to take in an answer: " + failure);
    }
}

}  // namespace nmos::detail
