/*
 * Runs an HTTP server that answers a JSON API from a shared HpsState, logs the requests and can be
 * told to answer wrongly. A request goes from an httplib worker through `serve`, which records it,
 * takes a matching fault, runs the route's handler on the shared state and writes the reply.
 * `control_` is held for a whole start, stop or fault change and is taken before `mutex_`, which
 * guards the address, faults, log and listener. The device state sits apart from these, behind
 * `SharedHpsState::with`, so it stays when the listener is closed and opened again.
 */
#include "sim/hps/HpsServer.h"

#include "sim/hps/AcceptLoop.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "platform/base/bounded_json.h"

namespace sim::hps {

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Compares header names, where case has no meaning. The size test comes first because `std::equal`
// is given no end for `b` and would read past a shorter one.
bool equalsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // `tolower` is undefined for negative values, so a `char` above 0x7F has to pass
               // through `unsigned char` first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The MD5 of `bytes` as 32 lower-case hex digits, or an empty text when OpenSSL refuses to compute
// it.
std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        return {};
    }
    std::string hex;
    // Two digits and the terminating zero. The `%02x` below keeps the leading zero, so the byte
    // 0x0A gives "0a" and the text length stays at two digits per byte.
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Removes every member named in `keys` from `value`, at any depth.
void removeKeys(ordered_json& value, const std::set<std::string>& keys)
{
    // Erasing comes before the walk, so nothing is removed from an object while it is being
    // iterated, and members that are dropped anyway are not descended into. Scalars end the
    // recursion. With `keys` = {"max"}, [{"label": "a", "max": 1}] becomes [{"label": "a"}].
    if (value.is_object()) {
        for (const auto& key : keys) {
            value.erase(key);
        }
        for (auto& [key, member] : value.items()) {
            removeKeys(member, keys);
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            removeKeys(element, keys);
        }
    }
}

// A multipart/form-data body in its wire form: each part with its
// disposition and content type, then the closing delimiter.
std::string multipartWireForm(const std::string& contentType,
                              const std::vector<httplib::MultipartFormData>& parts)
{
    // The boundary is whatever follows "boundary=" up to the next semicolon or the end:
    // "multipart/form-data; boundary=abc; x=y" gives "abc". The rebuilt body then opens each part
    // with "--abc" and ends with "--abc--".
    std::string boundary;
    const std::string marker = "boundary=";
    if (auto at = contentType.find(marker); at != std::string::npos) {
        boundary = contentType.substr(at + marker.size());
        if (auto semi = boundary.find(';'); semi != std::string::npos) {
            boundary.resize(semi);
        }
    }
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        // File name and content type are written only when the part has them, so a plain form
        // field gets just its `name`.
        if (!part.filename.empty()) {
            body += "; filename=\"" + part.filename + "\"";
        }
        body += "\r\n";
        if (!part.content_type.empty()) {
            body += "Content-Type: " + part.content_type + "\r\n";
        }
        body += "\r\n" + part.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// Builds {"interfaces": [...]} in the order of the state's list. `ordered_json` keeps members in
// the order they are written here, where plain `nlohmann::json` would sort them by name.
ordered_json interfacesJson(const HpsState& state)
{
    // An explicit array, because a default-constructed value would stay null, not [], when there
    // are no interfaces.
    ordered_json list = ordered_json::array();
    for (const auto& entry : state.interfaces) {
        list.push_back(ordered_json{{"if_name", entry.name},
                                    {"ip_addr", entry.ipAddr},
                                    {"netmask", entry.netmask},
                                    {"hw_addr", entry.hwAddr}});
    }
    return ordered_json{{"interfaces", std::move(list)}};
}

// Maps the flat PtpMasterData fields to the nested wire layout: clock quality and parent port
// identity become objects of their own. The key spellings, including the mix of camel case and
// underscores, are what clients read, so they must not be evened out.
ordered_json masterJson(const PtpMasterData& m)
{
    return ordered_json{
        {"currentUtcOffset", m.currentUtcOffset},
        {"currentUtcOffsetValid", m.currentUtcOffsetValid},
        {"eth_num", m.ethNum},
        {"grandmasterClockQuality",
         {{"clockAccuracy", m.clockAccuracy},
          {"clockClass", m.clockClass},
          {"offsetScaledLogVariance", m.offsetScaledLogVariance}}},
        {"grandmasterIdentity", m.grandmasterIdentity},
        {"grandmasterPriority1", m.grandmasterPriority1},
        {"grandmasterPriority2", m.grandmasterPriority2},
        {"leap59", m.leap59},
        {"leap61", m.leap61},
        {"logMinDelayReqInterval", m.logMinDelayReqInterval},
        {"logSyncInterval", m.logSyncInterval},
        {"parentIpAddr", m.parentIpAddr},
        {"parentPortIdentity",
         {{"clockIdentity", m.parentClockIdentity}, {"portNumber", m.parentPortNumber}}},
        {"stepsRemoved", m.stepsRemoved},
        {"timeSource", m.timeSource},
        {"two_step_mode", m.twoStepMode},
    };
}

// Same scheme as `masterJson`: flat fields in, with the daylight saving, frame rate and time
// address members grouped into nested objects.
ordered_json managementJson(const PtpManagementData& m)
{
    return ordered_json{
        {"currentLocalOffset", m.currentLocalOffset},
        {"daylightSaving",
         {{"curr_dst", m.currDst},
          {"dst_at_next_discontinuity", m.dstAtNextDiscontinuity},
          {"dst_at_prev_jam_event", m.dstAtPrevJamEvent}}},
        {"defaultSystemFrameRate",
         {{"denominator", m.frameRateDenominator}, {"numerator", m.frameRateNumerator}}},
        {"jumpSeconds", m.jumpSeconds},
        {"leapSecondJump", m.leapSecondJump},
        {"masterLockingStatus", m.masterLockingStatus},
        {"previousJamLocalOffset", m.previousJamLocalOffset},
        {"timeAddressFlags", {{"color_frame", m.colorFrame}, {"drop_frame", m.dropFrame}}},
        {"timeOfNextJam", m.timeOfNextJam},
        {"timeOfNextJump", m.timeOfNextJump},
        {"timeOfPreviousJam", m.timeOfPreviousJam},
    };
}

// Gives a bare array, which becomes the value of "data" itself, unlike `interfacesJson`, which
// wraps its list in a named member.
ordered_json hwmonJson(const HpsState& state)
{
    ordered_json list = ordered_json::array();
    for (const auto& sensor : state.sensors) {
        // This one sensor is reported without "max" and "critical", so a client can't count on
        // those two members in every entry. The match is on the exact label text.
        if (sensor.label == "Board Power") {
            list.push_back(ordered_json{{"label", sensor.label}, {"input", sensor.input}});
        } else {
            list.push_back(ordered_json{{"label", sensor.label},
                                        {"input", sensor.input},
                                        {"max", sensor.max},
                                        {"critical", sensor.critical}});
        }
    }
    return list;
}

// An IGMP leg of a join or leave body; false when it is malformed.
bool parseLeg(const ordered_json& leg, IgmpJoin& out)
{
    // All four members must be present with the right type, even where the text is empty: a leg
    // without "ssm_source_addr" is malformed, one with "" is accepted. A pid written as 12.0 is a
    // floating-point number to the parser and fails. `out` is written only after all checks have
    // passed.
    if (!leg.is_object() || !leg.contains("pid") || !leg["pid"].is_number_integer()) {
        return false;
    }
    for (const char* key : {"dst_ip_addr", "if_name", "ssm_source_addr"}) {
        if (!leg.contains(key) || !leg[key].is_string()) {
            return false;
        }
    }
    out.pid = leg["pid"].get<int>();
    out.dstIpAddr = leg["dst_ip_addr"].get<std::string>();
    out.ifName = leg["if_name"].get<std::string>();
    out.ssmSourceAddr = leg["ssm_source_addr"].get<std::string>();
    return true;
}

}  // namespace

// What a route answers: a JSON document (usually {"data": ...}) or raw bytes.
struct HpsServer::Reply {
    // `raw` decides which half counts: when false, `json` is dumped as the body and `text` is
    // ignored; when true, `text` is sent unchanged. `status` and `contentType` apply to both.
    int status = 200;
    ordered_json json;
    bool raw = false;
    std::string text;
    std::string contentType = "application/json";

    // Wraps a result as {"data": value}. The double braces matter: nlohmann turns a list made up
    // of [text, value] pairs into an object. `data("OK")` is the plain success answer, {"data":
    // "OK"}.
    static Reply data(ordered_json value)
    {
        Reply reply;
        reply.json = ordered_json{{"data", std::move(value)}};
        return reply;
    }
    // Has no "data" member, and that is how `serve` knows to leave refusals alone when it applies
    // the faults that alter data.
    static Reply error(int status, const std::string& message)
    {
        Reply reply;
        reply.status = status;
        reply.json = ordered_json{{"error", message}};
        return reply;
    }
};

// Returns the first match in recorded order. An absent header and one with an empty value both
// give an empty text; `hasHeader` tells them apart.
std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (equalsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& entry) { return equalsNoCase(entry.first, name); });
}

// Wraps the given state in a holder of this server's own; the other constructor takes a holder
// that further owners may use as well.
HpsServer::HpsServer(HpsState initial)
    : shared_(std::make_shared<SharedHpsState>(std::move(initial)))
{
}

HpsServer::HpsServer(std::shared_ptr<SharedHpsState> shared) : shared_(std::move(shared))
{
    // A null pointer gets a fresh default state, so the routes can use `shared_` without testing
    // it.
    if (!shared_) {
        shared_ = std::make_shared<SharedHpsState>();
    }
}

// The routes capture `this`, so the accept loop and its workers have to be finished before any
// member is destroyed.
HpsServer::~HpsServer()
{
    stop();
}

// Also serves as a restart: a running listener is closed first, and address and port are stored
// before `listen` reads them. On failure `started_` goes back to false, so clearing a "down" fault
// later does not try this address again.
bool HpsServer::start(const std::string& bindAddr, std::uint16_t port, std::string* error)
{
    // `closeListener` gives up `mutex_` for a while. Without `control_`, a second start, stop or
    // fault change could slip into that gap and open or close a listener halfway through this one.
    std::lock_guard control(control_);
    std::unique_lock lock(mutex_);
    closeListener();
    address_ = bindAddr;
    port_ = port;
    started_ = true;
    if (faults_.down) {
        // Serving resumes at this place once the fault is cleared; a port
        // of 0 is chosen then.
        return true;
    }
    if (!listen(error)) {
        started_ = false;
        return false;
    }
    return true;
}

bool HpsServer::moveTo(const std::string& bindAddr, std::uint16_t port, std::string* error)
{
    return start(bindAddr, port, error);
}

// `started_` is cleared as well as the listener closed, so clearing a "down" fault after a stop
// does not bring the server back. Calling it again, or before any start, does nothing more.
void HpsServer::stop()
{
    std::lock_guard control(control_);
    std::unique_lock lock(mutex_);
    started_ = false;
    closeListener();
}

bool HpsServer::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

std::string HpsServer::address() const
{
    std::lock_guard lock(mutex_);
    return address_;
}

// The port actually bound, also when `start` was given 0. While a "down" fault holds back the
// first bind of such a start, this is still 0.
std::uint16_t HpsServer::port() const
{
    std::lock_guard lock(mutex_);
    return port_;
}

std::string HpsServer::baseUrl() const
{
    std::lock_guard lock(mutex_);
    return "http://" + address_ + ":" + std::to_string(port_) + kApiRoot;
}

// Opens a listener at `address_` and `port_`; the caller holds `control_` and `mutex_`. The new
// server and loop stay in locals until both work, so a failure leaves the members as they were.
// The locals are destroyed in reverse order, which ends the loop before the server it refers to.
bool HpsServer::listen(std::string* error)
{
    auto server = std::make_unique<httplib::Server>();
    // Routes go in before the accept loop starts, so the first connection already finds the full
    // table. A request that arrives at once waits in `record` until the caller lets go of
    // `mutex_`.
    installRoutes(*server);
    // Clients open a connection per request; a short keep-alive lets a
    // stop finish quickly.
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(5);
    server->set_write_timeout(5);

    const std::uint16_t bound = bindExclusive(*server, address_, port_, error);
    if (bound == 0) {
        return false;
    }
    auto loop = std::make_unique<AcceptLoop>(*server);
    if (!loop->start()) {
        if (error != nullptr) {
            *error = "the listener at " + address_ + ":" + std::to_string(bound) + " did not start";
        }
        return false;
    }
    // Keeps the real port in place of a requested 0. If 0 led to 40123, closing and reopening
    // through a "down" fault binds 40123 again, and clients keep their base URL.
    port_ = bound;
    stopping_ = false;
    server_ = std::move(server);
    loop_ = std::move(loop);
    return true;
}

void HpsServer::closeListener()
{
    // Callers hold `mutex_` through a unique_lock: the workers need that
    // mutex to finish their answers, so it is released while joining.
    if (!server_) {
        return;
    }
    // Set and announced before the join, so a worker sitting in `delayAnswer` wakes at once.
    // Otherwise the join would last as long as the longest injected delay.
    stopping_ = true;
    changed_.notify_all();
    // Moved out while the mutex is still held, so whoever takes it during the join sees no
    // listener.
    std::unique_ptr<httplib::Server> server = std::move(server_);
    std::unique_ptr<AcceptLoop> loop = std::move(loop_);
    mutex_.unlock();
    // The loop holds a reference to the server and stops it in its destructor, so it must go
    // first.
    loop.reset();
    server.reset();
    // The caller's `unique_lock` still counts itself as owner and will unlock on its way out, so
    // the mutex must be held again on return. The workers have ended by now, so resetting
    // `stopping_` cannot hide the stop from any of them.
    mutex_.lock();
    stopping_ = false;
}

// Replaces the whole fault set, its count included. Only a change of `down` touches the listener:
// setting it closes the port, clearing it reopens the port if the server is still meant to run.
// Requests already past `takeFault` go on with the copy they took.
void HpsServer::setFaults(const Faults& faults)
{
    std::lock_guard control(control_);
    std::unique_lock lock(mutex_);
    bool wasDown = faults_.down;
    faults_ = faults;
    if (faults.down && !wasDown) {
        closeListener();
    } else if (!faults.down && wasDown && started_ && !server_) {
        listen(nullptr);
    }
}

Faults HpsServer::faults() const
{
    std::lock_guard lock(mutex_);
    return faults_;
}

// Hands out a copy, so the caller can look through it while workers add to the log.
std::vector<RecordedRequest> HpsServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void HpsServer::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Returns the predicate's last result, thus false after a timeout. `done` is run with `mutex_`
// held, at the start and after each wake-up, and should judge only by the list it is given, not by
// calling back into this server.
bool HpsServer::waitForRequests(
    const std::function<bool(const std::vector<RecordedRequest>&)>& done,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

// The path has to match in full and with the API root, since the log stores it as requested. Fault
// prefixes differ in this: they are compared without the root.
std::size_t HpsServer::countRequests(const std::string& method, const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        requests_.begin(), requests_.end(),
        [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

void HpsServer::record(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body)
{
    std::lock_guard lock(mutex_);
    // A card simulator runs for days with clients renewing every 2 s: keep
    // the newer half when the log is full.
    if (requests_.size() >= kMaxRecorded) {
        requests_.erase(requests_.begin(), requests_.begin() + kMaxRecorded / 2);
    }
    requests_.push_back(RecordedRequest{method, path, headers, body, Clock::now()});
    // Wakes `waitForRequests`. It shares the condition variable with `delayAnswer`, so each waiter
    // needs its own predicate to tell the two events apart.
    changed_.notify_all();
}

// Decides whether this request gets the fault and uses up one count if so. With a count of 2, the
// first two matching requests are hit and later ones are answered normally; a count below zero is
// not decremented and doesn't run out. Test and decrement share one lock, so parallel requests
// can't take the same count.
bool HpsServer::takeFault(const std::string& apiPath, Faults& out)
{
    std::lock_guard lock(mutex_);
    const Faults& f = faults_;
    // `down` is left out here, since it acts on the listener and not on single answers.
    bool any = f.delay.count() > 0 || f.errorStatus != 0 || f.nonJson || f.closeConnection ||
               f.dataAsText || !f.missingKeys.empty() || !f.dataJson.empty();
    // `rfind(prefix, 0) == 0` means "starts with"; an empty prefix therefore matches every path.
    if (!any || f.count == 0 || apiPath.rfind(f.pathPrefix, 0) != 0) {
        return false;
    }
    if (faults_.count > 0) {
        --faults_.count;
    }
    out = f;
    return true;
}

void HpsServer::delayAnswer(std::chrono::milliseconds delay)
{
    // Waiting on the condition variable releases `mutex_`, so other requests go on being served
    // during the delay, and `closeListener` can cut it short.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void HpsServer::installRoutes(httplib::Server& server)
{
    using Request = httplib::Request;
    using Response = httplib::Response;
    using Route = std::function<Reply(const Request&, const std::string& body)>;

    // Every route runs through here: record, inject faults, answer.
    auto serve = [this](const Request& req, Response& res, const std::string& body,
                        const Route& route) {
        // Recording comes before any fault or delay, so a request shows up in the log even if its
        // answer is late, broken or never sent. It also means `waitForRequests` may return before
        // the client has its reply.
        std::vector<std::pair<std::string, std::string>> headers(req.headers.begin(),
                                                                 req.headers.end());
        record(req.method, req.path, headers, body);
        // Handlers and fault prefixes are written without the API root, so it is cut off here; a
        // path outside the root is kept whole.
        std::string apiPath = req.path.rfind(kApiRoot, 0) == 0
                                  ? req.path.substr(std::char_traits<char>::length(kApiRoot))
                                  : req.path;
        Faults fault;
        bool faulty = takeFault(apiPath, fault);
        // The delay combines with the other faults. Among the rest the first one set wins: closed
        // connection, then error status, then non-JSON text. These three return before the route
        // runs, so the request changes no device state.
        if (faulty && fault.delay.count() > 0) {
            delayAnswer(fault.delay);
        }
        if (faulty && fault.closeConnection) {
            // The provider fails on its first call, so httplib abandons the chunked body and the
            // client sees the connection end in mid-answer.
            res.set_chunked_content_provider(
                "application/json", [](std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (faulty && fault.errorStatus != 0) {
            res.status = fault.errorStatus;
            res.set_content(ordered_json{{"error", "injected fault"}}.dump(), "application/json");
            return;
        }
        if (faulty && fault.nonJson) {
            res.status = 200;
            res.set_content("<html><body>HPS busy</body></html>", "text/html");
            return;
        }

        Reply reply;
        // A handler that throws becomes a 500 reply with the exception's text.
        try {
            reply = route(req, body);
        } catch (const std::exception& e) {
            reply = Reply::error(500, e.what());
        }
        res.status = reply.status;
        if (reply.raw) {
            res.set_content(reply.text, reply.contentType);
            return;
        }
        // Here the route has already run, so its changes to the state stand and only the reply is
        // altered. The order counts: replacement data goes in first, the missing keys are then
        // removed from it too, and turning it into text comes last, because a text has no members
        // left to remove.
        if (faulty && reply.json.is_object() && reply.json.contains("data")) {
            if (!fault.dataJson.empty()) {
                reply.json["data"] = platform::base::parseBoundedJsonOrDiscarded<ordered_json>(fault.dataJson);
            }
            removeKeys(reply.json["data"], fault.missingKeys);
            if (fault.dataAsText) {
                reply.json["data"] = reply.json["data"].dump();
            }
        }
        res.set_content(reply.json.dump(), reply.contentType);
    };

    // False for text that is not JSON or goes beyond the parser's bounds. Handlers must still
    // check the type and members of `out`.
    auto parseBody = [](const std::string& body, ordered_json& out) {
        // Bounded: handlers copy and compare what they parse.
        out = platform::base::parseBoundedJsonOrDiscarded<ordered_json>(body);
        return !out.is_discarded();
    };

    // The helpers use `server` by reference only while this function runs, but each handler keeps
    // its own copy of `serve` and `route`, which outlive the locals here. `path` is a regular
    // expression to httplib, and the "/alive" routes make use of that.
    auto get = [&server, serve](const std::string& path, Route route) {
        server.Get(std::string(kApiRoot) + path, [serve, route](const Request& req, Response& res) {
            serve(req, res, req.body, route);
        });
    };
    auto post = [&server, serve](const std::string& path, Route route) {
        server.Post(std::string(kApiRoot) + path, [serve, route](const Request& req, Response& res) {
            serve(req, res, req.body, route);
        });
    };
    auto patch = [&server, serve](const std::string& path, Route route) {
        server.Patch(std::string(kApiRoot) + path, [serve, route](const Request& req, Response& res) {
            serve(req, res, req.body, route);
        });
    };
    auto del = [&server, serve](const std::string& path, Route route) {
        server.Delete(std::string(kApiRoot) + path, [serve, route](const Request& req, Response& res) {
            serve(req, res, req.body, route);
        });
    };

    // Network interfaces.
    get("/hps/info/networks", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) { return interfacesJson(s); }));
    });

    // IGMP joins and leaves: {"settings": [leg, leg]}; a leg without a
    // group address is unused.
    auto igmpLegs = [parseBody](const std::string& body, std::vector<IgmpJoin>& legs,
                                std::string& why) {
        // One malformed leg refuses the whole body, and unused legs must be well formed too. Two
        // legs of which the second has "dst_ip_addr": "" yield one entry; an empty "settings"
        // array is valid and yields none.
        ordered_json doc;
        if (!parseBody(body, doc) || !doc.is_object() || !doc.contains("settings") ||
            !doc["settings"].is_array()) {
            why = "expected {\"settings\": [...]}";
            return false;
        }
        for (const auto& leg : doc["settings"]) {
            IgmpJoin join;
            if (!parseLeg(leg, join)) {
                why = "malformed leg";
                return false;
            }
            if (!join.dstIpAddr.empty()) {
                legs.push_back(join);
            }
        }
        return true;
    };
    post("/hps/control/igmp", [this, igmpLegs](const Request&, const std::string& body) {
        std::vector<IgmpJoin> legs;
        std::string why;
        if (!igmpLegs(body, legs, why)) {
            return Reply::error(400, why);
        }
        return shared_->with([&](HpsState& s) {
            // All legs are checked before the first is added, so a refused request leaves the join
            // list as it was.
            for (const auto& leg : legs) {
                if (!isIpv4(leg.dstIpAddr) || s.findInterface(leg.ifName) == nullptr) {
                    return Reply::error(400, "bad group or interface: " + leg.dstIpAddr + " " +
                                                 leg.ifName);
                }
            }
            for (const auto& leg : legs) {
                // A join is identified by pid, group and interface. Repeating one adds no second
                // entry, and the entry keeps the source address it was first given.
                bool known = std::any_of(s.igmpJoins.begin(), s.igmpJoins.end(), [&](const IgmpJoin& j) {
                    return j.pid == leg.pid && j.dstIpAddr == leg.dstIpAddr && j.ifName == leg.ifName;
                });
                if (!known) {
                    s.igmpJoins.push_back(leg);
                }
            }
            return Reply::data("OK");
        });
    });
    del("/hps/control/igmp", [this, igmpLegs](const Request&, const std::string& body) {
        std::vector<IgmpJoin> legs;
        std::string why;
        if (!igmpLegs(body, legs, why)) {
            return Reply::error(400, why);
        }
        shared_->with([&](HpsState& s) {
            for (const auto& leg : legs) {
                // Uses the same three fields as the join. Leaving a group that was not joined
                // removes nothing and is still answered "OK", so a client may repeat a leave.
                std::erase_if(s.igmpJoins, [&](const IgmpJoin& j) {
                    return j.pid == leg.pid && j.dstIpAddr == leg.dstIpAddr && j.ifName == leg.ifName;
                });
            }
        });
        return Reply::data("OK");
    });
    get("/hps/control/igmp", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) {
            ordered_json list = ordered_json::array();
            for (const auto& j : s.igmpJoins) {
                list.push_back(ordered_json{{"pid", j.pid},
                                            {"dst_ip_addr", j.dstIpAddr},
                                            {"if_name", j.ifName},
                                            {"ssm_source_addr", j.ssmSourceAddr}});
            }
            return ordered_json{{"list", std::move(list)}};
        }));
    });

    // Firmware. cpp-httplib hands a multipart body over part by part; the
    // request log gets it back in its wire form (parts in order, each with
    // its disposition and content type) so that tests can compare bytes.
    server.Post(std::string(kApiRoot) + "/hps/firmware/upload",
                [this, serve](const Request& req, Response& res,
                              const httplib::ContentReader& reader) {
                    std::vector<httplib::MultipartFormData> parts;
                    std::string body;
                    if (req.is_multipart_form_data()) {
                        reader(
                            [&](const httplib::MultipartFormData& part) {
                                parts.push_back(part);
                                return true;
                            },
                            [&](const char* data, std::size_t size) {
                                // httplib announces a part's header first and then delivers its
                                // content in chunks, so the data belongs to the part added last.
                                parts.back().content.append(data, size);
                                return true;
                            });
                        body = multipartWireForm(req.get_header_value("Content-Type"), parts);
                    } else {
                        // A body that is not multipart is only recorded. `parts` stays empty, so
                        // the route below answers 400.
                        reader([&](const char* data, std::size_t size) {
                            body.append(data, size);
                            return true;
                        });
                    }
                    // The route holds `parts` by reference, which works because `serve` runs it
                    // before returning and does not keep it.
                    serve(req, res, body, [this, &parts](const Request&, const std::string&) {
                        auto file = std::find_if(parts.begin(), parts.end(), [](const auto& part) {
                            return part.name == "file";
                        });
                        if (file == parts.end()) {
                            return Reply::error(400, "no part named \"file\"");
                        }
                        // Hashed before entering `with`, so a large image doesn't lengthen the
                        // access to the shared state.
                        std::string md5 = md5Hex(file->content);
                        return shared_->with([&](HpsState& s) {
                            // The firmware routes all pass the current time to `settleFirmware`
                            // before they read or change firmware state, so that their answers
                            // don't rest on a write status from an earlier request.
                            s.settleFirmware(Clock::now());
                            if (s.firmware.writing) {
                                return Reply::error(409, "write in progress");
                            }
                            // The state keeps name, checksum and size of the upload, not the image
                            // itself. A later upload replaces these.
                            s.firmware.uploaded = true;
                            s.firmware.uploadName = file->filename;
                            s.firmware.uploadMd5 = md5;
                            s.firmware.uploadSize = file->content.size();
                            return Reply::data("OK");
                        });
                    });
                });
    patch("/hps/firmware/control", [this, parseBody](const Request&, const std::string& body) {
        ordered_json doc;
        if (!parseBody(body, doc) || !doc.is_object() || !doc.contains("start") ||
            !doc["start"].is_boolean() || !doc.contains("md5hush") || !doc["md5hush"].is_string()) {
            return Reply::error(400, "expected {\"start\": bool, \"md5hush\": text}");
        }
        bool start = doc["start"].get<bool>();
        std::string md5 = doc["md5hush"].get<std::string>();
        return shared_->with([&](HpsState& s) {
            auto now = Clock::now();
            s.settleFirmware(now);
            auto& fw = s.firmware;
            // "start": false ends a running write and succeeds when none runs. The body still
            // needs an "md5hush" text, since the check above applies to both cases.
            if (!start) {
                fw.writing = false;
                return Reply::data("OK");
            }
            if (fw.writing) {
                return Reply::error(409, "write in progress");
            }
            if (!fw.uploaded) {
                return Reply::error(409, "no image uploaded");
            }
            // The checksum sent by the client is stored as given; this handler doesn't compare it
            // with that of the upload.
            fw.lastStartMd5 = md5;
            fw.writing = true;
            // The image lands in the slot selected when the write starts; the
            // host may select its boot slot again while the write runs.
            fw.targetSlot = fw.nextBoot & 1;
            // No data is copied: the write is only a span of time, counted from the same `now`
            // that the state was settled with.
            fw.busyUntil = now + fw.writeDuration;
            return Reply::data("OK");
        });
    });
    get("/hps/firmware/status", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) {
            s.settleFirmware(Clock::now());
            return s.firmware.writing ? s.firmware.busyText : std::string("idle");
        }));
    });
    get("/hps/firmware/info", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) {
            s.settleFirmware(Clock::now());
            const auto& fw = s.firmware;
            // The mark is glued straight onto the checksum of the boot slot. With checksums "aa"
            // and "bb" and `nextBoot` 1, the answer is "User1": "aa" and "User2": "bb[Next Boot
            // Image]". Slot 0 is User1.
            const std::string mark = "[Next Boot Image]";
            return ordered_json{{"User1", fw.slotMd5[0] + (fw.nextBoot == 0 ? mark : "")},
                                {"User2", fw.slotMd5[1] + (fw.nextBoot == 1 ? mark : "")}};
        }));
    });
    patch("/hps/firmware/switch", [this, parseBody](const Request&, const std::string& body) {
        ordered_json doc;
        if (!parseBody(body, doc) || !doc.is_object() || !doc.contains("image") ||
            !doc["image"].is_number_integer()) {
            return Reply::error(400, "expected {\"image\": number}");
        }
        // Read as 64 bits and checked before narrowing; as an `int`, 4294967296 would turn into 0
        // and pass as a valid slot.
        auto image = doc["image"].get<std::int64_t>();
        if (image != 0 && image != 1) {
            return Reply::error(400, "no such image");
        }
        return shared_->with([&](HpsState& s) {
            s.settleFirmware(Clock::now());
            // Allowed during a write as well, which goes on into the `targetSlot` fixed at its
            // start.
            s.firmware.nextBoot = static_cast<int>(image);
            return Reply::data("OK");
        });
    });

    // Client registration.
    auto alive = [this](const Request& req, bool renewal) {
        int pid = 0;
        try {
            // The route pattern lets only digits through, but `stoi` still throws when they exceed
            // an `int`, as 99999999999 does; that is answered 400.
            pid = std::stoi(req.matches[1].str());
        } catch (const std::exception&) {
            return Reply::error(400, "bad process id");
        }
        shared_->with([&](HpsState& s) {
            auto& client = s.alive[pid];
            // POST counts as a registration, PATCH as a renewal. A renewal needs no earlier
            // registration: it is counted and answered "OK" all the same.
            ++(renewal ? client.renewals : client.registrations);
            client.lastSeen = Clock::now();
        });
        return Reply::data("OK");
    };
    post("/alive/(\\d+)", [alive](const Request& req, const std::string&) { return alive(req, false); });
    patch("/alive/(\\d+)", [alive](const Request& req, const std::string&) { return alive(req, true); });

    // Hardware monitor, packet capture, log.
    get("/hps/hwmon/info", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) { return hwmonJson(s); }));
    });
    post("/hps/control/tcpdump", [this, parseBody](const Request&, const std::string& body) {
        ordered_json doc;
        if (!parseBody(body, doc) || !doc.is_object() || !doc.contains("if_name") ||
            !doc["if_name"].is_string() || !doc.contains("second") ||
            !doc["second"].is_number_unsigned()) {
            return Reply::error(400, "expected {\"if_name\": text, \"second\": number}");
        }
        TcpdumpSession session{doc["if_name"].get<std::string>(), doc["second"].get<unsigned>()};
        return shared_->with([&](HpsState& s) {
            if (s.findInterface(session.ifName) == nullptr) {
                return Reply::error(400, "no such interface");
            }
            // 1 to 3600 seconds are accepted; 0 and 3601 are refused. A negative number has failed
            // the unsigned check above already. An accepted capture is just noted in the state,
            // and nothing is captured.
            if (session.seconds == 0 || session.seconds > 3600) {
                return Reply::error(400, "capture time out of range");
            }
            s.tcpdumps.push_back(session);
            return Reply::data("OK");
        });
    });
    get("/hps/download/log", [this](const Request&, const std::string&) {
        // Sent as plain text without the {"data": ...} wrapper, so the faults that alter data
        // don't reach it; delay, error status and the others that act earlier do.
        Reply reply;
        reply.raw = true;
        reply.text = shared_->with([](HpsState& s) { return s.logText; });
        reply.contentType = "text/plain";
        return reply;
    });

    // PTP.
    get("/hps/ptp/master", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) { return masterJson(s.master); }));
    });
    get("/hps/ptp/management", [this](const Request&, const std::string&) {
        return Reply::data(shared_->with([](HpsState& s) { return managementJson(s.management); }));
    });

    // Network reconfiguration.
    post("/hps/control/network/reconfig", [this, parseBody](const Request&, const std::string& body) {
        ordered_json doc;
        if (!parseBody(body, doc) || !doc.is_object() || !doc.contains("reconfig_cmd") ||
            !doc["reconfig_cmd"].is_string()) {
            return Reply::error(400, "expected {\"reconfig_cmd\": text}");
        }
        std::string command = doc["reconfig_cmd"].get<std::string>();
        std::string why;
        // `why` is filled inside the callback and used after it: the reason for a refusal goes to
        // the client as the text of the 400 answer.
        bool ok = shared_->with([&](HpsState& s) { return applyReconfig(s, command, &why); });
        return ok ? Reply::data("OK") : Reply::error(400, why);
    });

    // Anything else is recorded and answered 404.
    auto notFound = [](const Request&, const std::string&) { return Reply::error(404, "not found"); };
    // httplib takes the first pattern that matches, in order of registration, so these catch-alls
    // must stay behind the real routes or they would hide them. Going through `serve`, unknown
    // paths are subject to faults as well. PUT has no other route and thus ends here.
    server.Get(".*", [serve, notFound](const Request& req, Response& res) { serve(req, res, req.body, notFound); });
    server.Post(".*", [serve, notFound](const Request& req, Response& res) { serve(req, res, req.body, notFound); });
    server.Patch(".*", [serve, notFound](const Request& req, Response& res) { serve(req, res, req.body, notFound); });
    server.Delete(".*", [serve, notFound](const Request& req, Response& res) { serve(req, res, req.body, notFound); });
    server.Put(".*", [serve, notFound](const Request& req, Response& res) { serve(req, res, req.body, notFound); });
}

}  // namespace sim::hps
