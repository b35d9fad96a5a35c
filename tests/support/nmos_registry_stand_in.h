#pragma once
// An NMOS registry stand-in on loopback for the node's registration: takes
// resource POSTs, heartbeats and DELETEs, keeps the latest state of every
// resource, the order of what came (with each resource's label, where it
// has one) and when each heartbeat came. It can take its time over every
// resource POST (a slow registry) and hold the POSTs of one resource until
// released.
//
// Thread model: the stand-in's server threads run the handlers; every
// public function may be called from any thread.

#include "platform/base/bounded_json.h"
#include "tests/support/http_stand_in.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class NmosRegistryStandIn {
public:
    using Clock = std::chrono::steady_clock;
    using json = nlohmann::json;

    NmosRegistryStandIn()
    {
        server_.Post(R"(/x-nmos/registration/v1\.3/resource)", [this](const httplib::Request& req,
                                                                       httplib::Response& res) {
            const json body = platform::base::parseBoundedJsonOrDiscarded(req.body);
            if (!body.is_object() || !body.contains("type") || !body["type"].is_string() || !body.contains("data")
                || !body["data"].is_object() || !body["data"].contains("id") || !body["data"]["id"].is_string()) {
                res.status = 400;
                return;
            }
            const std::string type = body["type"].get<std::string>();
            const std::string key = type + "/" + body["data"]["id"].get<std::string>();
            std::unique_lock lock(mutex_);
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
            resources_[key] = body["data"];
            events_.push_back("POST " + key);
            labelled_.push_back("POST " + key + " " + body["data"].value("label", std::string()));
            ++posts_;
            if (type == "node") {
                nodeAccepted_ = Clock::now();
            }
            res.status = fresh ? 201 : 200;
            res.set_content(body["data"].dump(), "application/json");
        });
        server_.Post(R"(/x-nmos/registration/v1\.3/health/nodes/([^/]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mutex_);
                         events_.push_back("HEARTBEAT " + req.matches[1].str());
                         heartbeats_.push_back(Clock::now());
                         res.status = 200;
                         res.set_content(R"({"health": "0"})", "application/json");
                     });
        server_.Delete(R"(/x-nmos/registration/v1\.3/resource/([a-z]+)s/([^/]+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           const std::string key = req.matches[1].str() + "/" + req.matches[2].str();
                           std::lock_guard lock(mutex_);
                           events_.push_back("DELETE " + key);
                           labelled_.push_back("DELETE " + key);
                           res.status = resources_.erase(key) ? 204 : 404;
                       });
        port_ = standIn_.start("127.0.0.1");
    }
    NmosRegistryStandIn(const NmosRegistryStandIn&) = delete;
    NmosRegistryStandIn& operator=(const NmosRegistryStandIn&) = delete;
    // The handlers use the members below the stand-in: stop serving before
    // they go.
    ~NmosRegistryStandIn()
    {
        release();
        standIn_.stop();
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x-nmos/registration/v1.3"; }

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
        return resources_.count(key) > 0;
    }
    // What is registered under `key` ("type/id"), or null.
    json resource(const std::string& key)
    {
        std::lock_guard lock(mutex_);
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
    // When each heartbeat came.
    std::vector<Clock::time_point> heartbeats()
    {
        std::lock_guard lock(mutex_);
        return heartbeats_;
    }
    // The longest time in [from, to] in which no heartbeat came, counted
    // from the last one before `from`.
    std::chrono::milliseconds longestHeartbeatGap(Clock::time_point from, Clock::time_point to)
    {
        const std::vector<Clock::time_point> beats = heartbeats();
        auto last = from;
        for (const auto& t : beats) {
            if (t <= from) {
                last = t;
            }
        }
        Clock::duration longest{};
        for (const auto& t : beats) {
            if (t > from && t <= to) {
                longest = std::max(longest, t - last);
                last = t;
            }
        }
        longest = std::max(longest, to - last);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }
    // When the last node POST was taken (the epoch: none yet).
    Clock::time_point nodeAccepted()
    {
        std::lock_guard lock(mutex_);
        return nodeAccepted_;
    }

private:
    HttpStandIn standIn_;
    httplib::Server& server_ = standIn_.server();
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::milliseconds postDelay_{0};
    std::string held_;
    bool sawHeld_ = false;
    std::map<std::string, json> resources_;
    std::vector<std::string> events_;
    std::vector<std::string> labelled_;
    std::vector<Clock::time_point> heartbeats_;
    Clock::time_point nodeAccepted_{};
    std::size_t posts_ = 0;
};

}  // namespace test
