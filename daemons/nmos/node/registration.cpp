#include "daemons/nmos/node/registration.h"

#include "platform/base/bounded_json.h"
#include "platform/base/curl_socket.h"
#include "platform/log/log.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>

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

std::string keyOf(const std::string& type, const std::string& id)
{
    return type + "/" + id;
}

// Where a resource stands among its kin: parents before children.
int rankOf(const std::string& type)
{
    static const char* const order[] = {"node", "device", "source", "flow", "sender", "receiver"};
    for (int i = 0; i < 6; ++i) {
        if (type == order[i]) {
            return i;
        }
    }
    return 6;
}

// The resources `data` names as its parents: the registry refuses it while
// they are missing, and they cannot go while it names them.
std::vector<std::string> parentsOf(const nlohmann::json& data)
{
    std::vector<std::string> parents;
    if (!data.is_object()) {
        return parents;
    }
    for (const char* field : {"node_id", "device_id", "source_id", "flow_id"}) {
        const auto it = data.find(field);
        if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            parents.push_back(it->get<std::string>());
        }
    }
    return parents;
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
    // A POST always carries its length, also when empty (a heartbeat), so
    // that the server does not wait for a body.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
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
    : nodeID_(std::move(nodeID)), snapshot_(std::move(snapshot)), timing_(timing)
{
}

RegistrationClient::~RegistrationClient()
{
    stop();
}

void RegistrationClient::setRegistry(const std::string& baseURL)
{
    setRegistries(baseURL.empty() ? std::vector<std::string>{} : std::vector<std::string>{baseURL});
}

void RegistrationClient::setRegistries(std::vector<std::string> ordered)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> listed;
    for (std::string& url : ordered) {
        if (!url.empty() && std::find(listed.begin(), listed.end(), url) == listed.end()) {
            listed.push_back(std::move(url));
        }
    }
    // A registry that left the list and came back is a new one.
    for (auto it = failed_.begin(); it != failed_.end();) {
        it = std::find(listed.begin(), listed.end(), *it) == listed.end() ? failed_.erase(it) : std::next(it);
    }
    registries_ = std::move(listed);
    if (registries_.empty()) {
        rounds_ = 0;
        roundAt_ = {};
        if (!base_.empty()) {
            logLine(platform::log::Type::Default, "no registry left; the node runs peer to peer");
            base_.clear();
            // An advert gone for a moment (its daemon restarted) may come
            // back with the registry still holding the node: it is asked.
            restartLocked(registryChangeLocked());
        }
        setReachableLocked(false);
        return;
    }
    const auto best = std::find_if(registries_.begin(), registries_.end(),
                                   [&](const std::string& url) { return failed_.count(url) == 0; });
    const auto current = std::find(registries_.begin(), registries_.end(), base_);
    if (current == registries_.end()) {
        switchRegistryLocked(best != registries_.end() ? *best : registries_.front());
    } else if (best < current) {
        switchRegistryLocked(*best);
    }
}

void RegistrationClient::setReachabilityListener(std::function<void(bool)> listener)
{
    std::lock_guard lock(mutex_);
    onReachable_ = std::move(listener);
}

void RegistrationClient::switchRegistryLocked(const std::string& to)
{
    if (!base_.empty() && base_ != to) {
        logLine(platform::log::Type::Default, "leaving registry " + base_ + " for " + to);
    }
    base_ = to;
    roundAt_ = {};
    // Any request on its way belongs to the registration that ends here.
    baseChanged_ = false;
    restartLocked(registryChangeLocked());
}

RegistrationClient::Restart RegistrationClient::registryChangeLocked() const
{
    // A node some registry took (or may have taken) in this life asks the
    // next one first whether it holds the node still: registries of one
    // cluster share their records, and registering afresh there would make
    // every resource of the node vanish and come back for every controller.
    return everAccepted_ || nodeMaybeTaken_ ? Restart::Probe : Restart::NewRegistry;
}

void RegistrationClient::registryFailedLocked(const std::string& during)
{
    if (registries_.size() < 2) {
        return;  // nowhere else to go: the rules for one registry hold
    }
    failed_.insert(base_);
    const auto next = std::find_if(registries_.begin(), registries_.end(),
                                   [&](const std::string& url) { return failed_.count(url) == 0; });
    if (next != registries_.end()) {
        logLine(platform::log::Type::Error, "registry " + base_ + " failed (" + during + "); trying the next one");
        switchRegistryLocked(*next);
        return;
    }
    // Every one failed: round again from the best, a little later each time.
    failed_.clear();
    ++rounds_;
    const auto wait = backoffFor(rounds_, timing_.backoffMax);
    logLine(platform::log::Type::Error, "registry " + base_ + " failed (" + during +
                                            "), as did every other; trying them again from the best in " +
                                            std::to_string(wait.count()) + " ms");
    setReachableLocked(false);
    switchRegistryLocked(registries_.front());
    roundAt_ = Clock::now() + wait;
}

void RegistrationClient::setReachableLocked(bool reachable)
{
    reachable_ = reachable;
    if (reachable_ != reachableTold_) {
        poked_ = true;
        work_.notify_all();
    }
}

void RegistrationClient::start()
{
    std::lock_guard lock(mutex_);
    if (worker_.joinable()) {
        return;
    }
    stopping_ = false;
    baseChanged_ = true;  // a start registers afresh
    // No failure of the registration ends the process it runs in.
    const auto guarded = [this](void (RegistrationClient::*body)()) {
        return [this, body] {
            try {
                (this->*body)();
            } catch (const std::exception& e) {
                logLine(platform::log::Type::Error, std::string("registration stopped: ") + e.what());
            }
        };
    };
    worker_ = std::thread(guarded(&RegistrationClient::run));
    beater_ = std::thread(guarded(&RegistrationClient::beat));
}

void RegistrationClient::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.notify_all();
        beats_.notify_all();
    }
    if (beater_.joinable()) {
        beater_.join();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    // With both threads gone no heartbeat follows the node's DELETE.
    std::vector<RegistryOp> ops;
    std::string base;
    {
        std::lock_guard lock(mutex_);
        // A registry asked whether it holds the node may well hold it.
        if ((nodeAccepted_ || probing_) && !baseChanged_ && !base_.empty()) {
            base = base_;
            for (const auto& [key, r] : resources_) {
                if (r.held != Held::No) {
                    ops.push_back({RegistryOp::Kind::Delete, r.type, r.id, {}});
                }
            }
            // Children before their parents.
            std::sort(ops.begin(), ops.end(), [](const RegistryOp& a, const RegistryOp& b) {
                return rankOf(a.type) > rankOf(b.type);
            });
        }
        nodeAccepted_ = false;
        registered_ = false;
        resources_.clear();
    }
    if (!ops.empty()) {
        deleteAll(base, std::move(ops));
    }
}

void RegistrationClient::enqueue(RegistryOp op)
{
    std::lock_guard lock(mutex_);
    if (base_.empty()) {
        return;
    }
    const bool wanted = op.kind == RegistryOp::Kind::Post;
    const std::string key = keyOf(op.type, op.id);
    auto it = resources_.find(key);
    if (it == resources_.end()) {
        if (!wanted) {
            return;  // never sent: nothing to withdraw
        }
        it = resources_.emplace(key, Resource{}).first;
        it->second.type = op.type;
        it->second.id = op.id;
    }
    Resource& r = it->second;
    if (r.wanted == wanted && (!wanted || r.data == op.data)) {
        return;
    }
    const bool wasDue = due(r);
    const bool turned = r.wanted != wanted;
    r.wanted = wanted;
    if (wanted) {
        r.parents = parentsOf(op.data);
        r.data = std::move(op.data);
    }
    r.version = ++versions_;
    if (r.refusedVersion != 0) {
        // The refusal was of the earlier state; this one has not been asked.
        r.refusedVersion = 0;
        r.failures = 0;
        r.retryAt = {};
    }
    if (!due(r)) {
        tidyLocked(key);
        return;
    }
    // An update keeps the place of the state it replaces, so that a device's
    // creation stays ahead of its senders'; a withdrawal, or a creation
    // after one, goes in the order the node made them.
    if (!wasDue || turned) {
        r.since = ++order_;
    }
    poked_ = true;
    work_.notify_all();
}

std::size_t RegistrationClient::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(resources_.begin(), resources_.end(), [](const auto& entry) {
        const Resource& r = entry.second;
        return due(r) && !(r.sending && r.sendingVersion == r.version) && r.refusedVersion != r.version;
    }));
}

bool RegistrationClient::inSync(const Resource& r)
{
    return r.wanted ? r.held == Held::Yes && r.heldVersion == r.version : r.held == Held::No;
}

bool RegistrationClient::due(const Resource& r)
{
    return !inSync(r);
}

bool RegistrationClient::isNode(const Resource& r) const
{
    return r.type == "node" && r.id == nodeID_;
}

std::chrono::milliseconds RegistrationClient::backoffFor(unsigned failures, std::chrono::milliseconds most) const
{
    if (failures == 0) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds wait = timing_.backoffFirst;
    for (unsigned i = 1; i < failures && wait < most; ++i) {
        wait *= 2;
    }
    return std::min(wait, most);
}

void RegistrationClient::tidyLocked(const std::string& key)
{
    const auto it = resources_.find(key);
    if (it != resources_.end() && !it->second.wanted && it->second.held == Held::No && !it->second.sending) {
        resources_.erase(it);
    }
}

void RegistrationClient::restartLocked(Restart why)
{
    ++generation_;
    nodeAccepted_ = false;
    registered_ = false;
    needSnapshot_ = true;
    staleDeleted_ = false;
    nodePostUnanswered_ = false;
    registryAnswered_ = why == Restart::Forgotten;
    poked_ = true;
    beatTrouble_.clear();
    probing_ = why == Restart::Probe;
    probeAt_ = {};
    if (probing_) {
        // Until the registry says otherwise it holds what the node's last
        // one confirmed; what was refused there is asked afresh here.
        for (auto& [key, r] : resources_) {
            r.refusedVersion = 0;
            r.refusal.clear();
            r.failures = 0;
            r.retryAt = {};
        }
        work_.notify_all();
        beats_.notify_all();
        return;
    }
    for (auto it = resources_.begin(); it != resources_.end();) {
        Resource& r = it->second;
        // A registry that forgot the node, or another one, holds none of its
        // resources.
        r.held = Held::No;
        r.confirmed = false;
        // A new registration sends every resource once more, at once.
        r.refusedVersion = 0;
        r.refusal.clear();
        r.failures = 0;
        r.retryAt = {};
        if (!r.wanted && !r.sending) {
            it = resources_.erase(it);
        } else {
            ++it;
        }
    }
    work_.notify_all();
    beats_.notify_all();
}

void RegistrationClient::registryAnswersAgainLocked()
{
    // The back-off spared a registry in trouble; one that answers in time
    // again gets what waited at once, not after a back-off grown while it
    // could not answer. Refusals keep theirs: they were answers.
    bool any = false;
    for (auto& [key, r] : resources_) {
        if (r.failures > 0 && r.refusedVersion == 0) {
            r.failures = 0;
            r.retryAt = {};
            any = any || due(r);
        }
    }
    if (any) {
        poked_ = true;
        work_.notify_all();
    }
}

void RegistrationClient::applySnapshotLocked(const std::vector<RegistryOp>& ops, std::uint64_t stamp)
{
    std::unordered_map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const RegistryOp& op = ops[i];
        if (op.kind != RegistryOp::Kind::Post) {
            continue;
        }
        const std::string key = keyOf(op.type, op.id);
        place.emplace(key, i);
        auto it = resources_.find(key);
        if (it != resources_.end() && it->second.version > stamp) {
            continue;  // changed after the snapshot began: that change is the newer
        }
        if (it == resources_.end()) {
            it = resources_.emplace(key, Resource{}).first;
            it->second.type = op.type;
            it->second.id = op.id;
        }
        Resource& r = it->second;
        if (!r.wanted || r.data != op.data) {
            r.wanted = true;
            r.data = op.data;
            r.parents = parentsOf(r.data);
            r.version = ++versions_;
        }
    }
    // What the node no longer has goes, unless it came back since.
    for (auto& [key, r] : resources_) {
        if (r.wanted && place.count(key) == 0 && r.version <= stamp) {
            r.wanted = false;
            r.version = ++versions_;
        }
    }
    // The registration goes in the snapshot's order, withdrawals after it.
    std::vector<std::pair<std::size_t, Resource*>> waiting;
    for (auto& [key, r] : resources_) {
        if (due(r)) {
            const auto at = place.find(key);
            waiting.emplace_back(at == place.end() ? ops.size() : at->second, &r);
        }
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->since < b.second->since;
    });
    for (auto& [at, r] : waiting) {
        r->since = ++order_;
    }
    for (auto it = resources_.begin(); it != resources_.end();) {
        if (!it->second.wanted && it->second.held == Held::No && !it->second.sending) {
            it = resources_.erase(it);
        } else {
            ++it;
        }
    }
}

RegistrationClient::Resource* RegistrationClient::pickLocked(Clock::time_point now, Clock::time_point* wakeAt)
{
    if (probing_) {
        return nullptr;  // the probe's answer says what the registry needs
    }
    // IDs whose POST waits and that the registry may not hold at all: their
    // children would be refused.
    std::unordered_set<std::string> unconfirmed;
    std::unordered_set<std::string> namedByWithdrawn;  // IDs a waiting withdrawal names
    std::vector<Resource*> waiting;
    for (auto& [key, r] : resources_) {
        if (!due(r)) {
            continue;
        }
        if (r.wanted && !r.confirmed) {
            unconfirmed.insert(r.id);
        }
        if (r.sending) {
            continue;
        }
        if (!r.wanted) {
            namedByWithdrawn.insert(r.parents.begin(), r.parents.end());
        }
        waiting.push_back(&r);
    }
    std::sort(waiting.begin(), waiting.end(), [](const Resource* a, const Resource* b) { return a->since < b->since; });
    for (Resource* r : waiting) {
        // Nothing of the node goes before the node itself is accepted.
        if (!nodeAccepted_ && !isNode(*r)) {
            continue;
        }
        // Every registry failed a moment ago: what is sent afresh waits out
        // the round's back-off (heartbeats do not; they keep the node).
        if (roundAt_ > now) {
            *wakeAt = std::min(*wakeAt, roundAt_);
            continue;
        }
        if (r->retryAt > now) {
            *wakeAt = std::min(*wakeAt, r->retryAt);
            continue;
        }
        if (r->wanted) {
            // Once the registry holds a state of the parent, its next state
            // need not go first: the child is taken either way.
            const bool parentMissing = std::any_of(r->parents.begin(), r->parents.end(), [&](const std::string& p) {
                return p != r->id && unconfirmed.count(p) > 0;
            });
            if (parentMissing) {
                continue;
            }
        } else if (namedByWithdrawn.count(r->id) > 0) {
            continue;  // its children go first
        }
        return r;
    }
    return nullptr;
}

void RegistrationClient::settleLocked(Resource& r, RegistryOp::Kind kind, std::uint64_t version, Outcome outcome,
                                      const std::string& reason, Clock::time_point sentAt)
{
    const bool post = kind == RegistryOp::Kind::Post;
    const std::string what = r.type + " " + r.id;
    switch (outcome) {
    case Outcome::Done:
        r.failures = 0;
        r.retryAt = {};
        r.refusedVersion = 0;
        if (!r.refusal.empty()) {
            logLine(platform::log::Type::Default, "registry took " + std::string(post ? "" : "the withdrawal of ") + what);
            r.refusal.clear();
        }
        if (!post) {
            r.held = Held::No;
            r.confirmed = false;
            break;
        }
        if (r.held != Held::Yes) {
            // Children refused while it was missing may be taken now.
            for (auto& [key, child] : resources_) {
                if (child.refusedVersion != 0 &&
                    std::find(child.parents.begin(), child.parents.end(), r.id) != child.parents.end()) {
                    child.refusedVersion = 0;
                    child.failures = 0;
                    child.retryAt = {};
                    if (due(child)) {
                        poked_ = true;
                    }
                }
            }
        }
        r.held = Held::Yes;
        r.heldVersion = version;
        r.confirmed = true;
        if (isNode(r) && !nodeAccepted_) {
            nodeAccepted_ = true;
            everAccepted_ = true;
            heldSince_ = sentAt;
            // The registry times the node from its POST on.
            nextBeat_ = sentAt + timing_.heartbeat;
            beats_.notify_all();
            failed_.erase(base_);
            setReachableLocked(true);
        }
        break;
    case Outcome::Refused: {
        // The registry's word on this state for now: a conflict resolves, a
        // registry restarts, so it is asked again, ever less often.
        r.refusedVersion = version;
        ++r.failures;
        const auto wait = backoffFor(r.failures, timing_.refusalBackoffMax);
        r.retryAt = Clock::now() + wait;
        if (reason != r.refusal) {
            logLine(platform::log::Type::Error, "registry refused " + std::string(post ? "" : "the withdrawal of ") +
                                                    what + " with " + reason + "; retried with back-off");
            r.refusal = reason;
        }
        break;
    }
    case Outcome::Failed: {
        // A request without an answer may have been carried out.
        if (r.held == Held::Yes || post) {
            r.held = Held::Maybe;
        }
        if (!post) {
            r.confirmed = false;
        }
        r.refusedVersion = 0;
        ++r.failures;
        auto retryAt = Clock::now() + backoffFor(r.failures, timing_.backoffMax);
        if (post && isNode(r)) {
            // A registry that took it unanswered expects a sign within its
            // expiry: the node's POST is one.
            retryAt = std::min(retryAt, sentAt + timing_.heartbeat);
        }
        r.retryAt = retryAt;
        logLine(platform::log::Type::Error,
                std::string(post ? "registration of " : "withdrawal of ") + what + " failed: " + reason + "; again in " +
                    std::to_string(std::max<long long>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - Clock::now()).count())) +
                    " ms");
        break;
    }
    }
}

RegistrationClient::Outcome RegistrationClient::post(const std::string& base, const RegistryOp& op,
                                                     std::chrono::milliseconds timeout, std::string* reason,
                                                     long* status, bool* reached)
{
    const nlohmann::json body{{"type", op.type}, {"data", op.data}};
    // Text enters the node checked; should any that is not UTF-8 slip
    // through, it is sent with replacement characters rather than throwing.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const HttpResponse r = httpRequest("POST", base + "/resource", text, timeout);
    if (!r.ok) {
        *reason = r.error;
        if (reached) {
            *reached = r.reached;
        }
        return Outcome::Failed;
    }
    if (status) {
        *status = r.status;
    }
    if (r.status == 200 || r.status == 201) {
        return Outcome::Done;
    }
    *reason = reasonOf(r);
    return r.status >= 400 && r.status < 500 ? Outcome::Refused : Outcome::Failed;
}

RegistrationClient::Outcome RegistrationClient::remove(const std::string& base, const RegistryOp& op,
                                                       std::string* reason)
{
    const HttpResponse r =
        httpRequest("DELETE", base + "/resource/" + pluralOf(op.type) + "/" + op.id, {}, timing_.requestTimeout);
    if (!r.ok) {
        *reason = r.error;
        return Outcome::Failed;
    }
    // 404: the registry no longer holds it, which is what a delete wants.
    if (r.status == 200 || r.status == 204 || r.status == 404) {
        return Outcome::Done;
    }
    *reason = reasonOf(r);
    return r.status >= 400 && r.status < 500 ? Outcome::Refused : Outcome::Failed;
}

RegistrationClient::Beat RegistrationClient::heartbeat(const std::string& base, std::string* reason)
{
    // A whole interval, however short the other requests' time-outs: a
    // registry slow to answer keeps the node, and the next heartbeat (there
    // or at the next registry) still goes within the interval.
    const HttpResponse r = httpRequest("POST", base + "/health/nodes/" + nodeID_, {}, timing_.heartbeat);
    if (r.ok && r.status == 200) {
        return Beat::Ok;
    }
    if (r.ok && r.status == 404) {
        return Beat::Forgotten;
    }
    *reason = r.ok ? reasonOf(r) : r.error;
    return !r.ok || r.status >= 500 ? Beat::Failed : Beat::Unexpected;
}

void RegistrationClient::deleteAll(const std::string& base, std::vector<RegistryOp> ops)
{
    for (const RegistryOp& op : ops) {
        std::string reason;
        if (remove(base, op, &reason) == Outcome::Failed) {
            // The registry is gone; its garbage collection removes the rest.
            logLine(platform::log::Type::Error,
                    "could not delete " + op.type + " " + op.id + " from the registry: " + reason);
            return;
        }
    }
}

void RegistrationClient::beat()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if ((!nodeAccepted_ && !probing_) || base_.empty()) {
            beats_.wait(lock, [&] { return stopping_ || ((nodeAccepted_ || probing_) && !base_.empty()); });
            continue;
        }
        const std::uint64_t generation = generation_;
        const bool probe = probing_;
        // A probe after a round in which every registry failed waits out the
        // round's back-off, but never past an interval after the last
        // heartbeat: the cluster may hold the node still, and drops it
        // unless it hears from it.
        const auto dueAt =
            probe ? std::max(probeAt_, std::min(roundAt_, lastBeatAt_ + timing_.heartbeat)) : nextBeat_;
        if (Clock::now() < dueAt) {
            beats_.wait_until(lock, dueAt, [&] { return stopping_ || generation_ != generation; });
            continue;
        }
        const std::string base = base_;
        const auto sentAt = Clock::now();
        lastBeatAt_ = sentAt;
        lock.unlock();
        std::string reason;
        const Beat result = heartbeat(base, &reason);
        lock.lock();
        if (stopping_ || generation_ != generation) {
            continue;  // a registration that began meanwhile times itself
        }
        if (probe) {
            probedLocked(result, reason, sentAt);
            continue;
        }
        switch (result) {
        case Beat::Ok:
            nextBeat_ = sentAt + timing_.heartbeat;
            // This registry kept the node for an interval since it took it
            // and since the last round's back-off ended (heartbeats go on
            // during that wait; a registry that fails what follows it did
            // not keep the node): rounds in which every registry failed
            // start again from the shortest wait.
            if (sentAt >= std::max(heldSince_, roundAt_) + timing_.heartbeat) {
                rounds_ = 0;
            }
            setReachableLocked(true);
            if (!beatTrouble_.empty()) {
                logLine(platform::log::Type::Default, "registry answers heartbeats again");
                beatTrouble_.clear();
                registryAnswersAgainLocked();
            }
            break;
        case Beat::Failed:
        case Beat::Unexpected:
            // A refusal of the heartbeat (401, 403 or 409 say this node is
            // not welcome there as it asks) is no better than no answer:
            // repeated, it would be refused again forever.
            if (registries_.size() > 1) {
                registryFailedLocked("heartbeat: " + reason);
                break;
            }
            setReachableLocked(false);
            // The registry may well have heard it (an answer late, a
            // connection lost after the request): the node stays
            // registered and the next heartbeat comes sooner than usual, so
            // one lost heartbeat costs the registry's expiry half an interval.
            nextBeat_ = sentAt + timing_.heartbeat / 2;
            if (reason != beatTrouble_) {
                logLine(platform::log::Type::Error, "heartbeat failed: " + reason + "; heartbeats go on");
                beatTrouble_ = reason;
            }
            break;
        case Beat::Forgotten:
            logLine(platform::log::Type::Default, "registry forgot node " + nodeID_ + "; registering again");
            restartLocked(Restart::Forgotten);
            break;
        }
    }
}

void RegistrationClient::probedLocked(Beat result, const std::string& reason, Clock::time_point sentAt)
{
    switch (result) {
    case Beat::Ok:
        // The registry (or its cluster) holds the node and what it took
        // before: only what it never confirmed goes, and heartbeats go on
        // from here.
        logLine(platform::log::Type::Default,
                "registry " + base_ + " holds node " + nodeID_ + " already; heartbeats go on there");
        probing_ = false;
        nodeAccepted_ = true;
        everAccepted_ = true;
        heldSince_ = sentAt;
        nextBeat_ = sentAt + timing_.heartbeat;
        failed_.erase(base_);
        setReachableLocked(true);
        poked_ = true;
        work_.notify_all();
        break;
    case Beat::Forgotten:
    case Beat::Unexpected:
        logLine(platform::log::Type::Default, "registry " + base_ + " does not hold node " + nodeID_ + " (" +
                                                  (result == Beat::Forgotten ? std::string("HTTP 404") : reason) +
                                                  "); registering it there");
        restartLocked(Restart::Forgotten);
        break;
    case Beat::Failed:
        if (registries_.size() > 1) {
            registryFailedLocked("heartbeat: " + reason);
            break;
        }
        // The only registry: no other holds the node meanwhile, and it is
        // asked again soon, as a failed heartbeat would be.
        setReachableLocked(false);
        probeAt_ = sentAt + timing_.heartbeat / 2;
        if (reason != beatTrouble_) {
            logLine(platform::log::Type::Error, "heartbeat failed: " + reason + "; heartbeats go on");
            beatTrouble_ = reason;
        }
        break;
    }
}

void RegistrationClient::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (baseChanged_) {
            baseChanged_ = false;
            restartLocked(Restart::NewRegistry);
        }
        if (reachable_ != reachableTold_) {
            reachableTold_ = reachable_;
            if (onReachable_) {
                const bool reachable = reachable_;
                lock.unlock();
                onReachable_(reachable);
                lock.lock();
            }
            continue;
        }
        if (base_.empty()) {
            work_.wait(lock, [&] {
                return stopping_ || baseChanged_ || !base_.empty() || reachable_ != reachableTold_;
            });
            continue;
        }
        if (needSnapshot_) {
            needSnapshot_ = false;
            const std::uint64_t generation = generation_;
            // Changes made after this are newer than the snapshot.
            const std::uint64_t stamp = versions_;
            lock.unlock();
            const std::vector<RegistryOp> ops = snapshot_();
            lock.lock();
            if (generation == generation_) {
                applySnapshotLocked(ops, stamp);
            }
            continue;
        }
        poked_ = false;
        auto wakeAt = Clock::time_point::max();
        Resource* next = pickLocked(Clock::now(), &wakeAt);
        if (next == nullptr) {
            if (nodeAccepted_ && !registered_) {
                registered_ = true;
                logLine(platform::log::Type::Default, "registered node " + nodeID_ + " with " + base_);
            }
            const auto woken = [&] { return stopping_ || baseChanged_ || needSnapshot_ || poked_; };
            if (wakeAt == Clock::time_point::max()) {
                work_.wait(lock, woken);
            } else {
                work_.wait_until(lock, wakeAt, woken);
            }
            continue;
        }
        const std::string key = keyOf(next->type, next->id);
        const RegistryOp op{next->wanted ? RegistryOp::Kind::Post : RegistryOp::Kind::Delete, next->type, next->id,
                            next->wanted ? next->data : nlohmann::json()};
        const std::uint64_t version = next->version;
        const std::uint64_t generation = generation_;
        const std::string base = base_;
        // The node's POST ends within an interval, so that it goes again in
        // time should it fail.
        const bool nodePost = isNode(*next) && op.kind == RegistryOp::Kind::Post;
        const auto timeout = isNode(*next) ? std::min(timing_.requestTimeout, timing_.heartbeat) : timing_.requestTimeout;
        // Every fresh registration of the node at a registry (the first
        // there, or one after it forgot the node) expects a 201: a 200 says
        // the registry holds an earlier record of the node, with whatever
        // children it had then. But for a 200 after this registration's own
        // POST of the node went out unanswered: that POST may have been
        // taken, and the 200 is its doing. Once accepted, a 200 is an
        // update's.
        const bool mayBeStale = nodePost && !nodeAccepted_ && !staleDeleted_ && !nodePostUnanswered_;
        if (nodePost && registryAnswered_ && !reachable_) {
            // The node registers at a registry that is there: it leaves peer
            // to peer first, so that a controller the registry tells of it
            // finds no advert of it still out (the listener is told at the
            // top of the loop, before the POST is picked again).
            setReachableLocked(true);
            continue;
        }
        next->sending = true;
        next->sendingVersion = version;
        lock.unlock();
        const auto sentAt = Clock::now();
        std::string reason;
        long status = 0;
        bool reached = false;
        Outcome outcome = op.kind == RegistryOp::Kind::Post ? post(base, op, timeout, &reason, &status, &reached)
                                                            : remove(base, op, &reason);
        const bool stale = mayBeStale && outcome == Outcome::Done && status == 200;
        if (stale) {
            outcome = remove(base, {RegistryOp::Kind::Delete, op.type, op.id, {}}, &reason);
        }
        lock.lock();
        // A resource on its way is never dropped meanwhile.
        Resource& r = resources_.at(key);
        r.sending = false;
        if (generation == generation_ && nodePost && outcome == Outcome::Failed && reached) {
            nodeMaybeTaken_ = true;
            nodePostUnanswered_ = true;
        }
        if (generation != generation_) {
            // A registration that began meanwhile sends its own.
        } else if (outcome == Outcome::Failed && registries_.size() > 1) {
            // After a stale node's 200 it was the DELETE that failed.
            const bool posting = op.kind == RegistryOp::Kind::Post && !stale;
            registryFailedLocked((posting ? "registration of " : "withdrawal of ") + op.type + " " + op.id + ": " +
                                 reason);
        } else if (stale && outcome == Outcome::Done) {
            // The registry held the node from an earlier life, and with it
            // whatever children it had then: they went with it, and the
            // node registers afresh, at once.
            staleDeleted_ = true;
            logLine(platform::log::Type::Default,
                    "registry held node " + nodeID_ + " from an earlier life; deleted it there to register afresh");
            r.held = Held::No;
            r.confirmed = false;
            r.retryAt = {};
        } else {
            if (stale && outcome == Outcome::Refused) {
                // The registry keeps the node as it holds it: so be it.
                staleDeleted_ = true;
                outcome = Outcome::Done;
            }
            const bool nodeRefused = nodePost && outcome == Outcome::Refused && !nodeAccepted_;
            settleLocked(r, op.kind, version, outcome, reason, sentAt);
            // Its turn is over: a state still to send waits behind every
            // other resource that waits.
            if (due(r)) {
                r.since = ++order_;
            }
            if ((nodePost && outcome == Outcome::Failed) || nodeRefused) {
                // No registry holds the node now: it is found by its own
                // advert meanwhile, until a registry takes it (the advert
                // does not come and go with every try).
                setReachableLocked(false);
                registryAnswered_ = false;
            }
            if (nodeRefused && registries_.size() > 1) {
                // Another listed registry may take what this one refuses.
                registryFailedLocked("refused node " + nodeID_ + ": " + reason);
            }
        }
        tidyLocked(key);
    }
}

}  // namespace nmos::detail
