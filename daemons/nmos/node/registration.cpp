#include "daemons/nmos/node/registration.h"

#include "platform/base/curl_socket.h"
#include "platform/log/log.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace nmos::detail {

namespace {

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string pluralOf(const std::string& type)
{
    return type + "s";
}

std::string keyOf(const RegistryOp& op)
{
    return op.type + "/" + op.id;
}

}  // namespace

HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         std::chrono::milliseconds timeout)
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
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, 1L << 20);
    // A POST always carries its length, also when empty (a heartbeat), so
    // that the server does not wait for a body.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
        return response;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.ok = true;
    return response;
}

RegistrationClient::RegistrationClient(std::string nodeID, Snapshot snapshot, Timing timing)
    : nodeID_(std::move(nodeID)), snapshot_(std::move(snapshot)), timing_(timing)
{
}

RegistrationClient::~RegistrationClient()
{
    stop();
}

void RegistrationClient::setRegistry(const std::string& baseURL)
{
    std::lock_guard lock(mutex_);
    if (baseURL == base_) {
        return;
    }
    base_ = baseURL;
    baseChanged_ = true;
    wake_.notify_all();
}

void RegistrationClient::start()
{
    std::lock_guard lock(mutex_);
    if (worker_.joinable()) {
        return;
    }
    stopping_ = false;
    worker_ = std::thread([this] {
        // No failure of the registration ends the process it runs in.
        try {
            run();
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("registration stopped: ") + e.what());
        }
    });
}

void RegistrationClient::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
}

void RegistrationClient::enqueue(RegistryOp op)
{
    std::lock_guard lock(mutex_);
    if (base_.empty()) {
        return;
    }
    // Kept also while a registration runs: its snapshot may predate this.
    std::string key = keyOf(op);
    const auto it = pendingByKey_.find(key);
    if (it != pendingByKey_.end() && it->second->kind == op.kind) {
        // A newer state: in the place of the older, so that a device's
        // creation stays ahead of its senders'.
        *it->second = std::move(op);
    } else {
        // A withdrawal, or a creation after one, goes in the order the node
        // made them: senders withdrawn before their device, a device made
        // again before its senders.
        if (it != pendingByKey_.end()) {
            pending_.erase(it->second);
            pendingByKey_.erase(it);
        }
        pending_.push_back(std::move(op));
        pendingByKey_.emplace(std::move(key), std::prev(pending_.end()));
    }
    wake_.notify_all();
}

std::size_t RegistrationClient::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool RegistrationClient::post(const std::string& base, const RegistryOp& op)
{
    const nlohmann::json body{{"type", op.type}, {"data", op.data}};
    // Text enters the node checked; should any that is not UTF-8 slip
    // through, it is sent with replacement characters rather than throwing.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const HttpResponse r = httpRequest("POST", base + "/resource", text, timing_.requestTimeout);
    if (!r.ok) {
        logLine(platform::log::Type::Error, "registration of " + op.type + " " + op.id + " failed: " + r.error);
        return false;
    }
    if (r.status != 200 && r.status != 201) {
        logLine(platform::log::Type::Error,
                "registry refused " + op.type + " " + op.id + " with HTTP " + std::to_string(r.status));
        return false;
    }
    return true;
}

bool RegistrationClient::remove(const std::string& base, const RegistryOp& op)
{
    const HttpResponse r =
        httpRequest("DELETE", base + "/resource/" + pluralOf(op.type) + "/" + op.id, {}, timing_.requestTimeout);
    // 404: the registry no longer holds it, which is what a delete wants.
    return r.ok && (r.status == 204 || r.status == 200 || r.status == 404);
}

RegistrationClient::Beat RegistrationClient::heartbeat(const std::string& base)
{
    const HttpResponse r = httpRequest("POST", base + "/health/nodes/" + nodeID_, {}, timing_.requestTimeout);
    if (r.ok && r.status == 200) {
        return Beat::Ok;
    }
    if (r.ok && r.status == 404) {
        logLine(platform::log::Type::Default, "registry forgot node " + nodeID_ + "; registering again");
        return Beat::Forgotten;
    }
    logLine(platform::log::Type::Error,
            "heartbeat failed: " + (r.ok ? "HTTP " + std::to_string(r.status) : r.error));
    return Beat::Failed;
}

RegistrationClient::Beat RegistrationClient::registerAll(const std::string& base, Clock::time_point& nextHeartbeat)
{
    {
        // Changes queued before the snapshot are in it; later ones stay queued.
        std::lock_guard lock(mutex_);
        pending_.clear();
        pendingByKey_.clear();
    }
    const std::vector<RegistryOp> all = snapshot_();
    bool nodeAccepted = false;
    for (const RegistryOp& op : all) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || baseChanged_) {
                return nodeAccepted ? Beat::Interrupted : Beat::Failed;
            }
        }
        // The registry times the node from its POST on: a long registration
        // through a slow registry beats in between.
        if (nodeAccepted && Clock::now() >= nextHeartbeat) {
            const Beat beat = heartbeat(base);
            if (beat != Beat::Ok) {
                return beat;
            }
            nextHeartbeat = Clock::now() + timing_.heartbeat;
        }
        if (!post(base, op)) {
            return Beat::Failed;
        }
        if (op.type == "node") {
            nodeAccepted = true;
            nextHeartbeat = Clock::now() + timing_.heartbeat;
        }
    }
    logLine(platform::log::Type::Default, "registered node " + nodeID_ + " with " + base);
    return Beat::Ok;
}

void RegistrationClient::deleteAll(const std::string& base)
{
    std::vector<RegistryOp> all = snapshot_();
    std::reverse(all.begin(), all.end());
    for (const RegistryOp& op : all) {
        if (!remove(base, op)) {
            // The registry is gone; its garbage collection removes the rest.
            logLine(platform::log::Type::Error, "could not delete " + op.type + " " + op.id + " from the registry");
            return;
        }
    }
}

void RegistrationClient::run()
{
    std::chrono::milliseconds backoff = timing_.backoffFirst;
    auto nextHeartbeat = Clock::now();
    bool interrupted = false;  // a registration stopped after the node's POST
    std::unique_lock lock(mutex_);
    const auto backOff = [&] {
        wake_.wait_for(lock, backoff, [&] { return stopping_ || baseChanged_; });
        backoff = std::min(backoff * 2, timing_.backoffMax);
    };
    while (!stopping_) {
        if (baseChanged_) {
            baseChanged_ = false;
            registered_ = false;
            backoff = timing_.backoffFirst;
        }
        const std::string base = base_;
        if (base.empty()) {
            wake_.wait(lock, [&] { return stopping_ || baseChanged_; });
            continue;
        }
        if (!registered_) {
            lock.unlock();
            const Beat beat = registerAll(base, nextHeartbeat);
            lock.lock();
            if (beat == Beat::Ok && !baseChanged_) {
                registered_ = true;
                backoff = timing_.backoffFirst;
            } else if (beat == Beat::Failed) {
                backOff();
            }
            // Forgotten: the registry answered, so register again at once.
            // Interrupted by a stop or another registry: after a stop, what
            // was posted is deleted below.
            interrupted = beat == Beat::Interrupted;
            continue;
        }
        // A heartbeat that is due goes before any change waiting.
        if (Clock::now() >= nextHeartbeat) {
            lock.unlock();
            const Beat beat = heartbeat(base);
            lock.lock();
            if (beat == Beat::Ok) {
                nextHeartbeat = Clock::now() + timing_.heartbeat;
            } else {
                registered_ = false;
                if (beat == Beat::Failed) {
                    backOff();
                }
            }
            continue;
        }
        if (!pending_.empty()) {
            RegistryOp op = std::move(pending_.front());
            pendingByKey_.erase(keyOf(op));
            pending_.pop_front();
            lock.unlock();
            const bool ok = op.kind == RegistryOp::Kind::Post ? post(base, op) : remove(base, op);
            lock.lock();
            if (!ok) {
                // Start over with the whole node; the snapshot carries the change.
                registered_ = false;
                backOff();
            }
            continue;
        }
        wake_.wait_until(lock, nextHeartbeat, [&] { return stopping_ || baseChanged_ || !pending_.empty(); });
    }
    const bool wasRegistered = registered_.exchange(false);
    const std::string base = base_;
    lock.unlock();
    if ((wasRegistered || interrupted) && !base.empty()) {
        deleteAll(base);
    }
}

}  // namespace nmos::detail
