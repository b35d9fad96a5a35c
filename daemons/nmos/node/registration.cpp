#include "daemons/nmos/node/registration.h"

#include "platform/base/bounded_json.h"
#include "platform/base/curl_socket.h"
#include "platform/log/log.h"

#include <curl/curl.h>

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

RegistrationClient::RegistrationClient(std::string nodeID, Snapshot snapshot, Timing timing)
    : nodeID_(std::move(nodeID)), snapshot_(std::move(snapshot)), epoch_(Clock::now()),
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

void RegistrationClient::setRegistry(const std::string& baseURL)
{
    setRegistries(baseURL.empty() ? std::vector<std::string>{} : std::vector<std::string>{baseURL});
}

void RegistrationClient::setRegistries(std::vector<std::string> ordered)
{
    std::lock_guard lock(mutex_);
    machine_.setRegistries(std::move(ordered), now());
    poked_ = true;
    wake_.notify_all();
}

void RegistrationClient::setReachabilityListener(std::function<void(bool)> listener)
{
    std::lock_guard lock(mutex_);
    onReachable_ = std::move(listener);
}

void RegistrationClient::start()
{
    std::lock_guard lock(mutex_);
    if (started_) {
        return;
    }
    started_ = true;
    machine_.start(now());
    teller_ = std::thread([this] {
        try {
            tell();
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("registration stopped telling: ") + e.what());
        }
    });
    driver_ = std::thread([this] {
        // No failure of the registration ends the process it runs in.
        try {
            drive();
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("registration stopped: ") + e.what());
        }
    });
}

void RegistrationClient::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        machine_.stop(now());
        poked_ = true;
        // A heartbeat on its way holds nothing back: its transfer ends.
        for (auto& [id, cancel] : beats_) {
            cancel->store(true);
        }
        wake_.notify_all();
    }
    if (driver_.joinable()) {
        driver_.join();
    }
    {
        std::lock_guard lock(mutex_);
        driverDone_ = true;
        wake_.notify_all();
    }
    if (teller_.joinable()) {
        teller_.join();
    }
    std::map<std::uint64_t, std::thread> rest;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, cancel] : beats_) {
            cancel->store(true);
        }
        rest.swap(requests_);
    }
    for (auto& [id, thread] : rest) {
        thread.join();
    }
}

void RegistrationClient::enqueue(RegistryOp op)
{
    std::lock_guard lock(mutex_);
    machine_.change(std::move(op), now());
    poked_ = true;
    wake_.notify_all();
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
            out.push_back(std::move(it->second));
            requests_.erase(it);
        }
        beats_.erase(id);
    }
    ended_.clear();
}

void RegistrationClient::drive()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        machine_.advance(now());
        std::vector<RegistrationMachine::Action> actions = machine_.take();
        if (actions.empty()) {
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
            if (stopping_ && machine_.finished() && held_.empty()) {
                driverDone_ = true;
                wake_.notify_all();
                return;
            }
            const auto at = machine_.wakeAt();
            const auto woken = [&] { return poked_ || !ended_.empty() || (at && now() >= *at); };
            if (at) {
                wake_.wait_until(lock, epoch_ + *at + std::chrono::milliseconds(1), woken);
            } else {
                wake_.wait(lock, woken);
            }
            poked_ = false;
            continue;
        }
        for (RegistrationMachine::Action& action : actions) {
            switch (action.kind) {
            case RegistrationMachine::Action::Kind::Log:
                logLine(action.error ? platform::log::Type::Error : platform::log::Type::Default,
                        action.text);
                break;
            case RegistrationMachine::Action::Kind::Tell:
                // Told on a thread of its own (the advert's calls may take
                // their time), in order; nothing but heartbeats goes before
                // the listener returned.
                tells_.push_back(action.held);
                ++tellsQueued_;
                wake_.notify_all();
                break;
            case RegistrationMachine::Action::Kind::Snapshot: {
                lock.unlock();
                const std::vector<RegistryOp> ops = snapshot_();
                lock.lock();
                machine_.snapshot(ops, action.stamp, now());
                break;
            }
            case RegistrationMachine::Action::Kind::Send: {
                auto cancel = std::make_shared<std::atomic<bool>>(false);
                const std::uint64_t id = action.request.id;
                if (action.request.kind == RegistrationMachine::Request::Kind::Heartbeat) {
                    if (stopping_) {
                        break;
                    }
                    beats_.emplace(id, cancel);
                }
                if (action.request.kind != RegistrationMachine::Request::Kind::Heartbeat &&
                    tellsDone_ < tellsQueued_) {
                    held_.push_back({tellsQueued_, std::move(action.request)});
                    break;
                }
                launchLocked(std::move(action.request), cancel);
                break;
            }
            }
        }
    }
}

void RegistrationClient::launchLocked(RegistrationMachine::Request request,
                                      std::shared_ptr<std::atomic<bool>> cancel)
{
    const std::uint64_t id = request.id;
    requests_.emplace(id, std::thread([this, request = std::move(request), cancel]() mutable {
                          perform(std::move(request), cancel);
                      }));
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
        if (onReachable_) {
            const auto listener = onReachable_;
            lock.unlock();
            listener(held);
            lock.lock();
        }
        ++tellsDone_;
        // What waited for this telling goes.
        while (!held_.empty() && held_.front().first <= tellsDone_) {
            launchLocked(std::move(held_.front().second), std::make_shared<std::atomic<bool>>(false));
            held_.pop_front();
        }
        wake_.notify_all();
    }
}

void RegistrationClient::perform(RegistrationMachine::Request request,
                                 std::shared_ptr<std::atomic<bool>> cancel)
{
    using Kind = RegistrationMachine::Request::Kind;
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
    std::lock_guard lock(mutex_);
    machine_.answered(request.id, answer, now());
    ended_.push_back(request.id);
    wake_.notify_all();
}

}  // namespace nmos::detail
