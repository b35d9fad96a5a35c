#pragma once
// An NMOS registry stand-in (on loopback, unless given another address) for
// the registration of one node:
// takes resource POSTs, heartbeats and DELETEs, keeps the latest state of
// every resource, the order of what came (with each resource's label, where
// it has one), every answer's status and when its request came, and when
// each heartbeat came. It can take its time over every resource POST (a
// slow registry), answer every request late and carry it out only then (a
// registry under load, working through its queue) or as it came, hold the
// POSTs of one resource until released, hold every request from some moment
// on without carrying it out or ever answering it (a registry that hangs),
// and answer as scripted: a status for a given method and resource so many
// times or for so long, or a delay.
//
// As registries do, it refuses (400) a resource whose parent it does not
// hold (a device's node, the device of a source, flow, sender or
// receiver, where the resource names one), answers a heartbeat of a node it
// does not hold with 404, drops everything under a node (its devices and
// their sources, flows, senders and receivers) with the node's DELETE and,
// with garbage collection set, drops a node and everything under it once
// no heartbeat (nor POST) of that node came for that long, not counting
// the time this process stood still (test::StallMeter: a node starved of
// the cores is silent through no fault of its own). It may hold
// resources from the start, as a registry that outlived an earlier life of
// the node.
//
// Two stand-ins may share one store (the resources, the garbage
// collection's clocks, the heartbeats and the POSTs it took), as two
// registries of one cluster do: what one takes the other holds. What each
// saw and answered, and its scripts, stay its own. It serves on
// Boost.Beast (test::ThreadedHttpServer), as the project's own servers do.
//
// Thread model: the stand-in's server threads run the handlers; every
// public function may be called from any thread.

#include "platform/base/bounded_json.h"
#include "tests/support/stall_meter.h"
#include "tests/support/threaded_http_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace test {

class NmosRegistryStandIn {
public:
    using Clock = std::chrono::steady_clock;
    using json = nlohmann::json;
    using Request = ThreadedHttpServer::Request;
    using Response = ThreadedHttpServer::Response;

    // What registries of one cluster share.
    struct Store {
        std::mutex mutex;  // guards the store and the state of every stand-in sharing it
        std::map<std::string, json> resources;
        std::chrono::milliseconds garbageAfter{0};
        std::map<std::string, Clock::time_point> lastSign;  // by node ID: its last heartbeat or POST
        // When garbage collection dropped a node: the moment its silence
        // reached garbageAfter, whenever the store came to see it.
        std::vector<Clock::time_point> drops;
        std::vector<Clock::time_point> heartbeats;  // when each heartbeat of a node held was taken, at any
        struct Taken {
            Clock::time_point at;
            std::string key; // "type/id"
            json data;
        };
        std::vector<Taken> taken; // every POST taken, in order, at any
        // What the garbage collection and the silences do not count.
        StallMeter stalls;
    };

    // `store`: the one it shares with another stand-in; none: its own.
    explicit NmosRegistryStandIn(std::string host = "127.0.0.1", std::shared_ptr<Store> store = nullptr)
        : host_(std::move(host)), store_(store ? std::move(store) : std::make_shared<Store>())
    {
        port_ = server_.start(host_);
    }
    // Another registry of this one's cluster, on `host`.
    std::unique_ptr<NmosRegistryStandIn> sibling(const std::string& host = "127.0.0.1")
    {
        return std::make_unique<NmosRegistryStandIn>(host, store_);
    }
    NmosRegistryStandIn(const NmosRegistryStandIn&) = delete;
    NmosRegistryStandIn& operator=(const NmosRegistryStandIn&) = delete;
    // The handlers use the members below the stand-in: stop serving before
    // they go.
    ~NmosRegistryStandIn() { stop(); }

    // Stops serving, as a registry whose process is gone: nothing listens
    // on its port any more; what it recorded stays readable.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        release();
        server_.stop();
    }

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    std::string base() const
    {
        return "http://" + host_ + ":" + std::to_string(port_) + "/x-nmos/registration/v1.3";
    }

    // Holds `data` under `key` ("type/id") from the start, as registered in
    // an earlier life of the node; nothing is recorded as having come.
    void preload(const std::string& key, json data)
    {
        std::lock_guard lock(mutex_);
        resources_[key] = std::move(data);
    }

    // What `method` ("POST", "DELETE" or "HEARTBEAT") of `key` ("type/id";
    // the node ID for a heartbeat; empty for any) meets, the next `times`
    // times: an answer with `status` (and an IS-04 error body with `error`),
    // or, with status 0, the usual answer after `delay`. A later script
    // goes after the earlier ones that still apply.
    static constexpr std::size_t kAlways = static_cast<std::size_t>(-1);
    void script(const std::string& method, const std::string& key, int status, std::size_t times,
                const std::string& error = "refused by the test")
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back({method, key, status, {}, times, error, Clock::time_point::max()});
    }
    // The same, for every such request that comes within `period` from now.
    void scriptFor(const std::string& method, const std::string& key, int status, std::chrono::milliseconds period,
                   const std::string& error = "refused by the test")
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back({method, key, status, {}, kAlways, error, Clock::now() + period});
    }
    // Ends every script of `method` still applying: such requests meet the
    // usual answer again.
    void unscript(const std::string& method)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(scripts_, [&](const Script& s) { return s.method == method; });
    }
    void delay(const std::string& method, const std::string& key, std::chrono::milliseconds delay, std::size_t times)
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back({method, key, 0, delay, times, {}, Clock::time_point::max()});
    }
    // When a late request takes effect: as it is answered (a registry
    // working through a queue, as loaded ones do), or as it comes (and only
    // its answer is late).
    enum class CarryOut { WhenAnswered, OnArrival };
    // Every request (POST, DELETE, heartbeat) that comes from now on,
    // scripted or not, is answered a time drawn evenly from [least, most]
    // after it came, and carried out as `carryOut` says; zero: at once
    // again. A request keeps what it drew as it came, whatever is set later;
    // one whose client stopped waiting is carried out all the same, as a
    // queueing registry does not notice; one whose time comes after stop()
    // is never carried out.
    void setAnswerDelay(std::chrono::milliseconds least, std::chrono::milliseconds most,
                        CarryOut carryOut = CarryOut::WhenAnswered)
    {
        std::lock_guard lock(mutex_);
        answerDelay_ = {least, std::max(least, most)};
        carryOut_ = carryOut;
    }
    // Drops a node and everything under it once nothing of the node
    // (heartbeat or POST) came for `after`; zero: never. Shared by the
    // cluster.
    void setGarbageCollection(std::chrono::milliseconds after)
    {
        std::lock_guard lock(mutex_);
        store_->garbageAfter = after;
    }
    // From now on every request that comes is held: neither carried out
    // nor answered, until stop() (a registry that hangs). What it saw before
    // stays as it was.
    void holdEveryRequest()
    {
        std::lock_guard lock(mutex_);
        holdingAll_ = true;
    }
    // When each request came that holdEveryRequest() held.
    std::vector<Clock::time_point> heldArrivals()
    {
        std::lock_guard lock(mutex_);
        return heldArrivals_;
    }
    // When each request came (held, refused, answered or still waiting)
    // that starts with `prefix` as "METHOD key" ("POST node/<id>", "DELETE
    // type/id", "HEARTBEAT <node id>"), in order.
    std::vector<Clock::time_point> came(const std::string& prefix)
    {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> out;
        for (const auto& [what, at] : came_) {
            if (what.rfind(prefix, 0) == 0) {
                out.push_back(at);
            }
        }
        return out;
    }
    // When the cluster (this registry or any sharing its store) first took
    // a POST of `key` ("type/id") whose data `accepts`, at `from` or later;
    // nothing: not yet.
    template <typename Accepts>
    std::optional<Clock::time_point> takenAt(const std::string& key, Clock::time_point from,
                                             Accepts&& accepts)
    {
        std::lock_guard lock(mutex_);
        for (const auto& t : store_->taken) {
            if (t.at >= from && t.key == key && accepts(t.data)) {
                return t.at;
            }
        }
        return std::nullopt;
    }
    // How often garbage collection dropped the node.
    std::size_t nodeDrops() { return nodeDropTimes().size(); }
    // When it did, in order.
    std::vector<Clock::time_point> nodeDropTimes()
    {
        std::lock_guard lock(mutex_);
        collectGarbageLocked();
        return store_->drops;
    }
    // Forgets the node and every resource, as a registry that restarted.
    void forgetAll()
    {
        std::lock_guard lock(mutex_);
        resources_.clear();
    }
    // Every POST, DELETE and heartbeat answered, as "METHOD key status" (the
    // node ID for a heartbeat; only heartbeats not answered 200), in order.
    std::vector<std::string> answers()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& a : answers_) {
            out.push_back(a.text);
        }
        return out;
    }
    // When each request came whose answer starts with `prefix` (e.g.
    // "POST sender/<id> " for every answer to that sender's POSTs).
    std::vector<Clock::time_point> arrivals(const std::string& prefix)
    {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> out;
        for (const auto& a : answers_) {
            if (a.text.rfind(prefix, 0) == 0) {
                out.push_back(a.at);
            }
        }
        // An answer held back is recorded after later ones.
        std::sort(out.begin(), out.end());
        return out;
    }
    // How many answers are "METHOD key status".
    std::size_t answered(const std::string& method, const std::string& key, int status)
    {
        const std::string answer = method + " " + key + " " + std::to_string(status);
        const auto all = answers();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), answer));
    }
    // Every resource held, by "type/id".
    std::map<std::string, json> resources()
    {
        std::lock_guard lock(mutex_);
        collectGarbageLocked();
        return resources_;
    }

    void setPostDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard lock(mutex_);
        postDelay_ = delay;
    }
    // Holds every POST of `key` ("type/id") until release().
    void hold(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        held_ = key;
        sawHeld_ = false;
    }
    // A POST of the held resource came and waits.
    bool holding()
    {
        std::lock_guard lock(mutex_);
        return sawHeld_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }

    bool has(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        collectGarbageLocked();
        return resources_.count(key) > 0;
    }
    // What is registered under `key` ("type/id"), or null.
    json resource(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        collectGarbageLocked();
        const auto it = resources_.find(key);
        return it == resources_.end() ? json() : it->second;
    }
    // The label the registry holds for `key`, or "" when it holds none.
    std::string labelOf(const std::string& key)
    {
        const json r = resource(key);
        return r.is_object() ? r.value("label", std::string()) : std::string();
    }
    // "POST type/id", "HEARTBEAT node-id" or "DELETE type/id" came.
    bool saw(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // The POSTs ("POST type/id label") and DELETEs in the order they came.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex_);
        return labelled_;
    }
    void clearRequests()
    {
        std::lock_guard lock(mutex_);
        labelled_.clear();
    }
    std::size_t posts()
    {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // When each heartbeat was taken: as it came, unless carried out late.
    std::vector<Clock::time_point> heartbeats()
    {
        std::lock_guard lock(mutex_);
        return heartbeats_;
    }
    // When each heartbeat was taken by the cluster, at this registry or any
    // sharing its store, in order.
    std::vector<Clock::time_point> storeHeartbeats()
    {
        std::lock_guard lock(mutex_);
        return store_->heartbeats;
    }
    // The longest time in [from, to] in which no heartbeat came, counted
    // from the last one before `from`: in real time, as a registry
    // elsewhere would see it.
    std::chrono::milliseconds longestHeartbeatGap(Clock::time_point from, Clock::time_point to)
    {
        return longestGap(heartbeats(), from, to);
    }
    // The same, for the heartbeats the cluster took.
    std::chrono::milliseconds longestStoreHeartbeatGap(Clock::time_point from, Clock::time_point to)
    {
        return longestGap(storeHeartbeats(), from, to);
    }
    // The longest silence of the node in [from, to] as the cluster's
    // garbage collection judges it: the time without a heartbeat taken,
    // less what this process stood still in it.
    std::chrono::milliseconds longestStoreHeartbeatSilence(Clock::time_point from, Clock::time_point to)
    {
        return longestGap(storeHeartbeats(), from, to, &store_->stalls);
    }
    // What the garbage collection does not count: when the process stood
    // still.
    const StallMeter& stalls() const { return store_->stalls; }
    // The time the process stood still in [from, to].
    std::chrono::milliseconds stalledWithin(Clock::time_point from, Clock::time_point to) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(store_->stalls.lostWithin(from, to));
    }
    static std::chrono::milliseconds longestGap(const std::vector<Clock::time_point>& beats, Clock::time_point from,
                                                Clock::time_point to, const StallMeter* stalls = nullptr)
    {
        const auto span = [&](Clock::time_point a, Clock::time_point b) {
            return stalls ? (b - a) - stalls->lostWithin(a, b) : b - a;
        };
        auto last = from;
        for (const auto& t : beats) {
            if (t <= from) {
                last = t;
            }
        }
        Clock::duration longest{};
        for (const auto& t : beats) {
            if (t > from && t <= to) {
                longest = std::max(longest, span(last, t));
                last = t;
            }
        }
        longest = std::max(longest, span(last, to));
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }
    // When the last node POST was taken (the epoch: none yet).
    Clock::time_point nodeAccepted()
    {
        std::lock_guard lock(mutex_);
        return nodeAccepted_;
    }

private:
    struct Script {
        std::string method;
        std::string key;  // empty: any
        int status = 0;   // 0: answer as usual after `delay`
        std::chrono::milliseconds delay{};
        std::size_t times = 0;
        std::string error;
        Clock::time_point until;  // for requests that come before
    };
    struct Answer {
        std::string text;
        Clock::time_point at;  // when its request came
    };
    // A request as the registry reads it. `status` non-zero: answered so,
    // nothing carried out.
    struct Asked {
        int status = 0;
        std::string method;  // "POST", "HEARTBEAT" or "DELETE"
        std::string type;    // of the resource
        std::string id;      // of the resource (of the node, for a heartbeat)
        json data;           // a POST's resource
        std::string key() const { return method == "HEARTBEAT" ? id : type + "/" + id; }
    };
    // When a request is carried out and answered.
    struct Turn {
        std::chrono::milliseconds delay{0};
        CarryOut carryOut = CarryOut::WhenAnswered;
    };

    static Asked readRequest(const Request& req)
    {
        static const std::string kBase = "/x-nmos/registration/v1.3/";
        const std::string path = req.target.substr(0, req.target.find('?'));
        const std::string rest = path.rfind(kBase, 0) == 0 ? path.substr(kBase.size()) : std::string();
        if (req.method == "POST" && rest == "resource") {
            json body = platform::base::parseBoundedJsonOrDiscarded(req.body);
            if (!body.is_object() || !body.contains("type") || !body["type"].is_string() ||
                !body.contains("data") || !body["data"].is_object() || !body["data"].contains("id") ||
                !body["data"]["id"].is_string()) {
                return {.status = 400};
            }
            const std::string id = body["data"]["id"].get<std::string>();
            return {.method = "POST",
                    .type = body["type"].get<std::string>(),
                    .id = id,
                    .data = std::move(body["data"])};
        }
        if (req.method == "POST" && rest.rfind("health/nodes/", 0) == 0 &&
            rest.find('/', 13) == std::string::npos && rest.size() > 13) {
            return {.method = "HEARTBEAT", .id = rest.substr(13)};
        }
        if (req.method == "DELETE" && rest.rfind("resource/", 0) == 0) {
            // resource/<type>s/<id>
            const std::string tail = rest.substr(9);
            const auto slash = tail.find('/');
            if (slash != std::string::npos && slash >= 2 && tail[slash - 1] == 's' &&
                slash + 1 < tail.size() && tail.find('/', slash + 1) == std::string::npos) {
                return {.method = "DELETE", .type = tail.substr(0, slash - 1), .id = tail.substr(slash + 1)};
            }
        }
        return {.status = 404};
    }

    // Takes a request as it comes: records it and draws its delay, under
    // the one lock, so that a setting made once the test saw the request
    // (or its effect) does not reach it. Nothing: held until stop(), as
    // holdEveryRequest() says.
    std::optional<Turn> take(const Asked& asked, Clock::time_point arrived)
    {
        std::unique_lock lock(mutex_);
        if (asked.status == 0) {
            came_.push_back({asked.method + " " + asked.key(), arrived});
        }
        if (holdingAll_) {
            heldArrivals_.push_back(arrived);
            changed_.wait(lock, [&] { return closing_; });
            return std::nullopt;
        }
        const auto [least, most] = answerDelay_;
        Turn turn{.carryOut = carryOut_};
        if (most.count() > 0) {
            turn.delay = std::chrono::milliseconds(
                std::uniform_int_distribution<long long>(least.count(), most.count())(random_));
        }
        return turn;
    }

    // Waits until `until` (false), or until the stand-in stops (true).
    bool stopsBefore(Clock::time_point until)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return closing_; });
    }

    static std::string errorBody(int status, const std::string& error)
    {
        return json{{"code", status}, {"error", error}, {"debug", nullptr}}.dump();
    }

    // Answers `res` when a script says so (true); a delay is waited here
    // and the request then goes on as usual (false).
    bool answerAsScriptedLocked(const std::string& method, const std::string& key, std::unique_lock<std::mutex>& lock,
                                Response& res, Clock::time_point arrived)
    {
        const auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
            return s.times > 0 && arrived < s.until && s.method == method && (s.key.empty() || s.key == key);
        });
        if (it == scripts_.end()) {
            return false;
        }
        if (it->times != kAlways) {
            --it->times;
        }
        if (it->status == 0) {
            const auto delay = it->delay;
            changed_.wait_for(lock, delay, [&] { return closing_; });
            return false;
        }
        refuseLocked(method, key, it->status, it->error, res, arrived);
        return true;
    }

    void refuseLocked(const std::string& method, const std::string& key, int status, const std::string& error,
                      Response& res, Clock::time_point arrived)
    {
        answers_.push_back({method + " " + key + " " + std::to_string(status), arrived});
        res.status = status;
        res.body = errorBody(status, error);
    }

    // The parent a resource names and the registry does not hold
    // ("device/<id>"), or "".
    std::string missingParentLocked(const std::string& type, const json& data) const
    {
        const char* field = type == "device" ? "node_id" : type == "node" ? nullptr : "device_id";
        if (field == nullptr || !data.contains(field) || !data[field].is_string()) {
            return {};
        }
        const std::string parent = std::string(type == "device" ? "node/" : "device/") + data[field].get<std::string>();
        return resources_.count(parent) ? std::string() : parent;
    }

    // A node's DELETE takes its devices and what names them along.
    void dropChildrenLocked(const std::string& nodeID)
    {
        const auto names = [](const json& data, const char* field, const std::string& id) {
            return data.is_object() && data.contains(field) && data[field].is_string() &&
                   data[field].get<std::string>() == id;
        };
        std::vector<std::string> devices;
        for (auto it = resources_.begin(); it != resources_.end();) {
            if (it->first.rfind("device/", 0) == 0 && names(it->second, "node_id", nodeID)) {
                devices.push_back(it->first.substr(7));
                it = resources_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = resources_.begin(); it != resources_.end();) {
            const bool orphan = std::any_of(devices.begin(), devices.end(), [&](const std::string& device) {
                return names(it->second, "device_id", device);
            });
            it = orphan ? resources_.erase(it) : std::next(it);
        }
    }

    void collectGarbageLocked()
    {
        Store& store = *store_;
        if (store.garbageAfter.count() == 0) {
            return;
        }
        const auto now = Clock::now();
        for (auto it = store.lastSign.begin(); it != store.lastSign.end();) {
            const auto stood = store.stalls.lostWithin(it->second, now);
            if (now - it->second - stood <= store.garbageAfter) {
                ++it;
                continue;
            }
            if (resources_.erase("node/" + it->first) > 0) {
                dropChildrenLocked(it->first);
                store.drops.push_back(std::min(now, it->second + store.garbageAfter + stood));
            }
            it = store.lastSign.erase(it);
        }
    }

    Response route(const Request& req)
    {
        const auto arrived = Clock::now();
        const Asked asked = readRequest(req);
        const auto turn = take(asked, arrived);
        Response res;
        if (!turn) {
            res.status = 503;  // only as it stops: the client stopped waiting long before
            return res;
        }
        if (turn->carryOut == CarryOut::WhenAnswered && turn->delay.count() > 0 &&
            stopsBefore(arrived + turn->delay)) {
            res.status = 503;  // its process gone, nothing of it is carried out
            return res;
        }
        if (asked.status != 0) {
            res.status = asked.status;
        } else if (asked.method == "POST") {
            postResource(asked, res, arrived);
        } else if (asked.method == "HEARTBEAT") {
            heartbeat(asked.id, res, arrived);
        } else {
            deleteResource(asked.type, asked.id, res, arrived);
        }
        if (turn->carryOut == CarryOut::OnArrival && turn->delay.count() > 0) {
            stopsBefore(Clock::now() + turn->delay);
        }
        return res;
    }

    void postResource(const Asked& asked, Response& res, Clock::time_point arrived)
    {
        const std::string& type = asked.type;
        const json& data = asked.data;
        const std::string key = asked.key();
        std::unique_lock lock(mutex_);
        collectGarbageLocked();
        if (answerAsScriptedLocked("POST", key, lock, res, arrived)) {
            return;
        }
        if (const std::string missing = missingParentLocked(type, data); !missing.empty()) {
            refuseLocked("POST", key, 400, missing + " is not registered", res, arrived);
            return;
        }
        if (key == held_) {
            sawHeld_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return held_.empty(); });
        }
        const auto delay = postDelay_;
        lock.unlock();
        std::this_thread::sleep_for(delay);  // the slow registry
        lock.lock();
        const bool fresh = resources_.count(key) == 0;
        resources_[key] = data;
        events_.push_back("POST " + key);
        labelled_.push_back("POST " + key + " " + data.value("label", std::string()));
        ++posts_;
        store_->taken.push_back({Clock::now(), key, data});
        if (type == "node") {
            nodeAccepted_ = Clock::now();
            store_->lastSign[asked.id] = nodeAccepted_;
        }
        res.status = fresh ? 201 : 200;
        answers_.push_back({"POST " + key + " " + std::to_string(res.status), arrived});
        res.body = data.dump();
    }

    void heartbeat(const std::string& node, Response& res, Clock::time_point arrived)
    {
        std::unique_lock lock(mutex_);
        collectGarbageLocked();
        if (answerAsScriptedLocked("HEARTBEAT", node, lock, res, arrived)) {
            return;
        }
        events_.push_back("HEARTBEAT " + node);
        if (resources_.count("node/" + node) == 0) {
            answers_.push_back({"HEARTBEAT " + node + " 404", arrived});
            res.status = 404;
            res.body = errorBody(404, "node not registered");
            return;
        }
        heartbeats_.push_back(Clock::now());
        store_->heartbeats.push_back(heartbeats_.back());
        store_->lastSign[node] = heartbeats_.back();
        res.status = 200;
        res.body = R"({"health": "0"})";
    }

    void deleteResource(const std::string& type, const std::string& id, Response& res, Clock::time_point arrived)
    {
        const std::string key = type + "/" + id;
        std::unique_lock lock(mutex_);
        collectGarbageLocked();
        if (answerAsScriptedLocked("DELETE", key, lock, res, arrived)) {
            return;
        }
        events_.push_back("DELETE " + key);
        labelled_.push_back("DELETE " + key);
        res.status = resources_.erase(key) ? 204 : 404;
        if (type == "node") {
            dropChildrenLocked(id);
        }
        answers_.push_back({"DELETE " + key + " " + std::to_string(res.status), arrived});
    }

    const std::string host_;
    const std::shared_ptr<Store> store_;
    std::mutex& mutex_ = store_->mutex;
    std::map<std::string, json>& resources_ = store_->resources;
    std::condition_variable changed_;
    std::chrono::milliseconds postDelay_{0};
    std::string held_;
    bool sawHeld_ = false;
    std::vector<std::string> events_;
    std::vector<std::string> labelled_;
    std::vector<Clock::time_point> heartbeats_;
    Clock::time_point nodeAccepted_{};
    std::size_t posts_ = 0;
    bool closing_ = false;
    std::vector<Script> scripts_;
    std::vector<Answer> answers_;
    bool holdingAll_ = false;
    std::vector<Clock::time_point> heldArrivals_;
    std::pair<std::chrono::milliseconds, std::chrono::milliseconds> answerDelay_{};
    CarryOut carryOut_ = CarryOut::WhenAnswered;
    std::vector<std::pair<std::string, Clock::time_point>> came_;  // "METHOD key", when it came
    std::mt19937 random_{20240611};
    // Last: it serves (on the members above) from the constructor on, and
    // stops first.
    ThreadedHttpServer server_{[this](const Request& req) { return route(req); }};
    int port_ = 0;
};

}  // namespace test
