/*
 * Serves a node's connection API: it checks and stages settings for senders and receivers,
 * activates them at once or at a set time, and writes the transport file a sender serves. Reads
 * are answered by connectionApi under mutex_; changes go through connectionChange to stageLocked,
 * which merges the request into the staged settings. An activation, whether from a request or from
 * schedulerLoop, copies staged to active in activateLocked and yields a PendingCall. Those calls
 * are collected under mutex_ and passed to deliver only after it is released, because deliver
 * takes the same mutex and calls the delegate.
 */
#include "daemons/nmos/node/file_versions.h"
#include "daemons/nmos/node/node_impl.h"
#include "daemons/nmos/node/staged_patch.h"

#include "platform/base/bounded_json.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace nmos::detail {

// ------------------------------------------------------------------ staging

namespace {

// The names here decide both which parameters a patch may set and which ones the constraints
// answer lists, so a name added here also needs a fitting value check in checkStagedPatchImpl;
// without one it falls to the IPv4 check there.
const std::set<std::string> kSenderParams{"source_ip", "destination_ip", "source_port", "destination_port",
                                          "rtp_enabled"};
const std::set<std::string> kReceiverParams{"source_ip", "multicast_ip", "interface_ip", "destination_port",
                                            "rtp_enabled"};

bool isAutoOrIPv4(const json& v, bool nullable)
{
    if (v.is_null()) {
        return nullable;
    }
    return v.is_string() && (v.get<std::string>() == "auto" || isValidIPv4Address(v.get<std::string>()));
}

// A port is the string "auto" or an integer from 1 to 65535. Port 0, a fraction such as 5004.0 and
// a number in a string such as "5004" are all refused.
bool isAutoOrPort(const json& v)
{
    if (v.is_string()) {
        return v.get<std::string>() == "auto";
    }
    return v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535;
}

}  // namespace

// Returns the first problem found, or an empty string when the body may be staged. Nothing is
// changed here. stageLocked depends on these checks: it reads modes, times and legs afterwards
// without testing their types again. `legs` is the number of legs already staged, which a patch
// cannot change.
std::string checkStagedPatchImpl(bool sender, const json& body, std::size_t legs)
{
    if (!body.is_object()) {
        return "body must be a JSON object";
    }
    for (const auto& [key, value] : body.items()) {
        if (key == "master_enable") {
            if (!value.is_boolean()) {
                return "master_enable must be a boolean";
            }
        } else if (key == (sender ? "receiver_id" : "sender_id")) {
            // A sender's patch names its receiver and a receiver's patch its sender; the other way
            // round, the key ends up as unknown. Null clears the peer.
            if (!value.is_null() && !(value.is_string() && isValidUUID(value.get<std::string>()))) {
                return key + " must be a UUID or null";
            }
        } else if (key == "activation") {
            if (!value.is_object() || !value.contains("mode")) {
                return "activation must be an object with a mode";
            }
            for (const auto& [k, v] : value.items()) {
                if (k == "mode") {
                    if (!v.is_null() &&
                        !(v.is_string() && (v == "activate_immediate" || v == "activate_scheduled_absolute" ||
                                            v == "activate_scheduled_relative"))) {
                        return "unknown activation mode";
                    }
                } else if (k == "requested_time") {
                    // checked below together with the mode
                } else {
                    return "unknown activation key " + k;
                }
            }
            // The mode is known to be present by now. A missing requested_time becomes null here,
            // so leaving it out and sending null are treated alike.
            const json& mode = value["mode"];
            const json requested = value.value("requested_time", json());
            if (!requested.is_null() && !(requested.is_string() && parseTai(requested.get<std::string>()))) {
                return "requested_time must be <seconds>:<nanoseconds> or null";
            }
            // stageLocked dereferences the parsed time of a scheduled activation without a test,
            // which holds only because a missing or malformed time is refused here. A null mode
            // and an immediate one need no time.
            if (mode.is_string() && mode != "activate_immediate" && !requested.is_string()) {
                return "a scheduled activation needs a requested_time";
            }
        } else if (key == "transport_params") {
            // The array has to cover all legs, even when only one changes: with two legs staged,
            // [{}, {"rtp_enabled": false}] leaves the first alone and switches off the second,
            // while an array of one is refused.
            if (!value.is_array() || value.size() != legs) {
                return "transport_params must be an array of " + std::to_string(legs) + " legs";
            }
            for (const json& leg : value) {
                if (!leg.is_object()) {
                    return "each transport_params leg must be an object";
                }
                for (const auto& [k, v] : leg.items()) {
                    const auto& allowed = sender ? kSenderParams : kReceiverParams;
                    if (!allowed.contains(k)) {
                        return "unsupported transport parameter " + k;
                    }
                    bool ok = true;
                    if (k == "rtp_enabled") {
                        ok = v.is_boolean();
                    } else if (k == "destination_port" || k == "source_port") {
                        ok = isAutoOrPort(v);
                    } else if (k == "source_ip") {
                        // The two kinds differ: a sender may give "auto" or an address but not
                        // null, a receiver null or an address but not "auto". The second half of
                        // the condition takes back the "auto" that isAutoOrIPv4 would accept.
                        ok = isAutoOrIPv4(v, !sender) && !(!sender && v.is_string() && v == "auto");
                    } else if (k == "multicast_ip") {
                        ok = v.is_null() || (v.is_string() && isValidIPv4Address(v.get<std::string>()));
                    } else {
                        // Left for this branch are a sender's destination_ip and a receiver's
                        // interface_ip, both of which take "auto" or an address and refuse null.
                        ok = isAutoOrIPv4(v, false);
                    }
                    if (!ok) {
                        return "bad value for transport parameter " + k;
                    }
                }
            }
        } else if (key == "transport_file" && !sender) {
            if (!value.is_object()) {
                return "transport_file must be an object";
            }
            for (const auto& [k, v] : value.items()) {
                if ((k != "data" && k != "type") || !(v.is_null() || v.is_string())) {
                    return "transport_file holds data and type, each a string or null";
                }
            }
            if (value.contains("data") && value["data"].is_string() &&
                value["data"].get<std::string>().size() > kMaxBody) {
                return "transport file too large";
            }
        } else {
            // A sender's patch with a transport_file is refused here as well, since the branch
            // above takes that key for receivers only.
            return "unknown key " + key;
        }
    }
    return {};
}

namespace {

// Resolves "auto" values of the legs for the active endpoint to what it
// uses by default (`defaults`, one object per leg): a sender's addresses
// and ports are those of its transport file.
json resolveLegs(json legs, const json& defaults)
{
    for (std::size_t i = 0; i < legs.size(); ++i) {
        for (auto& [k, v] : legs[i].items()) {
            // A value stays "auto" when its leg has no entry in `defaults` or the entry lacks that
            // key. Values set explicitly are left as they are.
            if (v.is_string() && v == "auto" && i < defaults.size() && defaults[i].contains(k)) {
                v = defaults[i][k];
            }
        }
    }
    return legs;
}

}  // namespace

// Makes the staged settings active and returns what the delegate has to be told. The caller holds
// mutex_, has made sure that the id exists (`at` throws otherwise), and passes the result to
// deliver once the mutex is released.
PendingCall NodeImpl::activateLocked(bool sender, const std::string& id, const std::string& mode,
                                     const json& requestedTime)
{
    Connection& c = sender ? senders_.at(id).connection : receivers_.at(id).connection;
    // A copy, so that resolving "auto" below changes the active settings only. The staged ones
    // keep "auto" and are resolved afresh by the next activation.
    json active = c.staged;
    json defaults = json::array();
    if (sender) {
        defaults = senderParamsFromSdp(senders_.at(id), true);
    } else {
        for (std::size_t i = 0; i < active["transport_params"].size(); ++i) {
            // Only these two receiver parameters have a default: a leg staged with
            // destination_port "auto" becomes active with 5004, and one with interface_ip "auto"
            // with host_.
            defaults.push_back({{"interface_ip", host_}, {"destination_port", 5004}});
        }
    }
    // Kept unresolved for a sender, because deliver may have to resolve the same legs again from a
    // transport file that the delegate supplies.
    const json requestedLegs = active["transport_params"];
    active["transport_params"] = resolveLegs(requestedLegs, defaults);
    active["activation"] = {{"mode", mode}, {"requested_time", requestedTime}, {"activation_time", taiText(taiNowNs())}};
    c.active = active;
    // The activation is used up. Were scheduledAtNs left set, schedulerLoop would find the same
    // activation due on each pass, and stageLocked would go on answering 423.
    c.staged["activation"] = nullActivation();
    c.scheduledAtNs.reset();
    PendingCall call;
    call.id = id;
    call.masterEnable = active.value("master_enable", false);
    call.active = active;
    if (sender) {
        call.kind = PendingCall::Kind::Sender;
        call.requestedLegs = requestedLegs;
        announceSender(id, false);
    } else {
        call.kind = PendingCall::Kind::Receiver;
        const json& file = active["transport_file"];
        // A receiver activated without file data is reported with an empty text.
        call.sdp = file.contains("data") && file["data"].is_string() ? file["data"].get<std::string>() : "";
        announceReceiver(id);
    }
    return call;
}

// Tells the delegate about activations, in the order they were made. It must be called without
// mutex_, which it locks itself for short stretches; the delegate's methods run with the mutex
// free.
void NodeImpl::deliver(const std::vector<PendingCall>& calls)
{
    std::shared_ptr<NMOSNodeDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The strong reference keeps the delegate alive through the whole loop. If there is none,
        // the calls are dropped; the activations themselves have already taken effect.
        delegate = delegate_.lock();
    }
    if (!delegate) {
        return;
    }
    for (const PendingCall& call : calls) {
        // The try block is inside the loop, so a delegate that throws on one activation is logged
        // and still hears of the following ones.
        try {
            if (call.kind == PendingCall::Kind::Receiver) {
                delegate->nmosNodeDidActivateReceiver(*this, call.id, call.sdp);
            } else {
                json active = call.active;
                // The delegate may answer an activation with a new transport file. The sender is
                // looked up again because it may have been removed while the mutex was free, and a
                // text equal to the present one changes nothing.
                if (auto sdpText = delegate->nmosNodeSdpForActivatedSender(*this, call.id)) {
                    std::lock_guard lock(mutex_);
                    const auto it = senders_.find(call.id);
                    if (it != senders_.end() && it->second.spec.sdpString() != *sdpText) {
                        SenderState& s = it->second;
                        s.spec.setSdpString(*sdpText);
                        s.sdpDictionary = sdp::dictionaryWithSDPString(*sdpText);
                        // What "auto" stands for comes from the file the
                        // sender now sends with.
                        active["transport_params"] =
                            resolveLegs(call.requestedLegs, senderParamsFromSdp(s, true));
                        // Stored in the connection as well as in the local copy, so that the
                        // active endpoint shows the same values the delegate receives below.
                        s.connection.active["transport_params"] = active["transport_params"];
                        announceSender(call.id, true);
                    }
                }
                delegate->nmosNodeDidActivateSender(*this, call.id, call.masterEnable, active);
            }
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("activation delegate failed: ") + e.what());
        }
    }
}

// Stages one request and returns its status and answer; the caller holds mutex_. The refusals come
// in a fixed order: 404 for an unknown id, 400 for a bad body, 423 while a schedule is pending,
// and 400 for a time that overflows. An immediate activation is added to `calls`, which the caller
// delivers after unlocking.
StageResult NodeImpl::stageLocked(bool sender, const std::string& id, const json& body,
                                  std::vector<PendingCall>& calls)
{
    Connection* c = nullptr;
    if (sender) {
        const auto it = senders_.find(id);
        c = it == senders_.end() ? nullptr : &it->second.connection;
    } else {
        const auto it = receivers_.find(id);
        c = it == receivers_.end() ? nullptr : &it->second.connection;
    }
    if (!c) {
        return {404, errorBody(404, std::string(sender ? "sender" : "receiver") + " not found")};
    }
    const std::string problem = checkStagedPatchImpl(sender, body, c->staged["transport_params"].size());
    if (!problem.empty()) {
        return {400, errorBody(400, problem)};
    }
    // Only a body that consists of nothing but an activation with a null mode counts as a
    // cancellation. With a schedule pending, {"activation": {"mode": null}, "master_enable":
    // false} is refused with 423, because it would also change settings.
    const bool cancelOnly = body.size() == 1 && body.contains("activation") && body["activation"]["mode"].is_null();
    if (c->scheduledAtNs && !cancelOnly) {
        return {423, errorBody(423, "a scheduled activation is pending; cancel it first")};
    }
    // The time of a scheduled activation, settled before anything is staged.
    std::optional<std::int64_t> scheduledAt;
    if (body.contains("activation") && body["activation"]["mode"].is_string() &&
        body["activation"]["mode"] != "activate_immediate") {
        const json& activation = body["activation"];
        // An absolute time is used as given, a relative one is added to the present TAI time:
        // "5:0" comes due 5,000,000,000 ns from now. The sum is checked for overflow, since a
        // wrapped one would lie in the past and be due at once.
        const std::int64_t t = *parseTai(activation["requested_time"].get<std::string>());
        std::int64_t at = t;
        if (activation["mode"] == "activate_scheduled_relative" && __builtin_add_overflow(taiNowNs(), t, &at)) {
            return {400, errorBody(400, "requested_time is too far ahead")};
        }
        scheduledAt = at;
    }
    // No refusal follows from here on, so a refused request leaves the staged settings exactly as
    // they were.
    json& staged = c->staged;
    for (const auto& [key, value] : body.items()) {
        if (key == "transport_params") {
            for (std::size_t i = 0; i < value.size(); ++i) {
                for (const auto& [k, v] : value[i].items()) {
                    // Merged key by key: a parameter the request leaves out keeps its staged
                    // value.
                    staged["transport_params"][i][k] = v;
                }
            }
        } else if (key == "transport_file") {
            for (const auto& [k, v] : value.items()) {
                staged["transport_file"][k] = v;
            }
            // Parameters the file names, unless this request sets them itself.
            const json& file = staged["transport_file"];
            if (file["data"].is_string()) {
                const auto d = sdp::dictionaryWithSDPString(file["data"].get<std::string>());
                // The file's values go into the first leg only; further legs change only through
                // transport_params.
                json& leg = staged["transport_params"][0];
                const json* given = body.contains("transport_params") ? &body["transport_params"][0] : nullptr;
                const auto set = [&](const char* k, json v) {
                    // A parameter the request gives wins over the file, even when it is null. With
                    // port 6000 in the file and destination_port 5010 in the request, 5010 stays
                    // staged whichever of the two keys is handled first.
                    if (!given || !given->contains(k)) {
                        leg[k] = std::move(v);
                    }
                };
                const std::string dst = textOf(d, "primaryIPAddress");
                const std::string src = textOf(d, "sourceIPAddress");
                const std::int64_t port = integerOf(d, "primaryPayloadPortNumber");
                // A unicast destination sets multicast_ip to null, so a group staged earlier does
                // not linger. A destination that is no valid IPv4 address leaves the staged value
                // alone, and the source and port below are treated the same way.
                if (isValidIPv4Address(dst)) {
                    set("multicast_ip", isMulticast(dst) ? json(dst) : json(nullptr));
                }
                if (isValidIPv4Address(src)) {
                    set("source_ip", src);
                }
                if (port > 0 && port < 65536) {
                    set("destination_port", port);
                }
            }
        } else if (key != "activation") {
            // The activation is left out here and handled below, once all other settings are
            // staged, so that an activation in the same request takes them along.
            staged[key] = value;
        }
    }
    if (!body.contains("activation")) {
        return {200, staged};
    }
    const json& activation = body["activation"];
    // A null mode drops a pending schedule. Without one it does no harm and still answers 200.
    if (activation["mode"].is_null()) {
        c->scheduledAtNs.reset();
        staged["activation"] = nullActivation();
        return {200, staged};
    }
    const std::string mode = activation["mode"].get<std::string>();
    if (mode == "activate_immediate") {
        calls.push_back(activateLocked(sender, id, mode, nullptr));
        // activateLocked has just reset the staged activation to null, so the answer starts from
        // the staged settings and gets the mode and the actual activation time put back in. Only
        // the answer shows them; the staged endpoint shows null again.
        json response = c->staged;
        response["activation"] = {{"mode", mode},
                                  {"requested_time", nullptr},
                                  {"activation_time", c->active["activation"]["activation_time"]}};
        return {200, response};
    }
    // From here the settings wait for schedulerLoop. activation_time holds the absolute time even
    // when the request gave a relative one, while requested_time repeats what was asked for.
    c->scheduledAtNs = scheduledAt;
    staged["activation"] = {
        {"mode", mode}, {"requested_time", activation["requested_time"]}, {"activation_time", taiText(*scheduledAt)}};
    // The scheduler may be asleep with no deadline, or until a later activation than this one, so
    // it has to look at the schedules again.
    schedulerWake_.notify_all();
    return {202, staged};
}

// The body is parsed before mutex_ is taken. The answer is settled before delivery, so a transport
// file that the delegate supplies during delivery does not show in it.
ApiResponse NodeImpl::stagedPatch(bool sender, const std::string& id, const std::string& text)
{
    const json body = platform::base::parseBoundedJsonOrDiscarded(text);
    if (body.is_discarded()) {
        return errorResponse(400, "request body is not valid JSON");
    }
    std::vector<PendingCall> calls;
    StageResult result;
    {
        std::lock_guard lock(mutex_);
        result = stageLocked(sender, id, body, calls);
    }
    deliver(calls);
    return jsonResponse(result.body, result.status);
}

// Each item is staged as a PATCH of its own would be, in order; the answer
// holds the status each would have had. Activations are delivered after
// all items are staged.
ApiResponse NodeImpl::bulkPost(bool sender, const std::string& text)
{
    const json body = platform::base::parseBoundedJsonOrDiscarded(text);
    if (body.is_discarded()) {
        return errorResponse(400, "request body is not valid JSON");
    }
    // A malformed list is refused as a whole before any item is staged. After this check a failing
    // item only gets its own code and the following ones are still staged.
    if (const std::string problem = checkBulkBody(body); !problem.empty()) {
        return errorResponse(400, problem);
    }
    json answer = json::array();
    std::vector<PendingCall> calls;
    {
        std::lock_guard lock(mutex_);
        // The mutex is held across all items, so no other change comes between them. Items with
        // the same id act on each other in order: if the first schedules an activation, a second
        // that sets master_enable gets 423.
        for (const json& item : body) {
            const std::string id = item["id"].get<std::string>();
            const StageResult result = stageLocked(sender, id, item["params"], calls);
            json entry{{"id", id}, {"code", result.status}};
            if (result.status >= 400) {
                entry["error"] = result.body.value("error", std::string("refused"));
                entry["debug"] = nullptr;
            }
            answer.push_back(std::move(entry));
        }
    }
    deliver(calls);
    return jsonResponse(answer);
}
// Carries out scheduled activations until schedulerStop_ is set. It holds mutex_ except while it
// waits or delivers. Each pass goes over all connections, collects those that are due and notes
// the earliest time still ahead.
void NodeImpl::schedulerLoop()
{
    std::unique_lock lock(mutex_);
    while (!schedulerStop_) {
        std::optional<std::int64_t> earliest;
        std::vector<std::pair<bool, std::string>> due;
        const std::int64_t now = taiNowNs();
        const auto consider = [&](bool sender, const std::string& id, const Connection& c) {
            if (!c.scheduledAtNs) {
                return;
            }
            // A time already past counts as due, so an absolute activation staged too late takes
            // place on the next pass.
            if (*c.scheduledAtNs <= now) {
                due.emplace_back(sender, id);
            } else if (!earliest || *c.scheduledAtNs < *earliest) {
                earliest = c.scheduledAtNs;
            }
        };
        for (const auto& [id, s] : senders_) {
            consider(true, id, s.connection);
        }
        for (const auto& [id, r] : receivers_) {
            consider(false, id, r.connection);
        }
        if (!due.empty()) {
            std::vector<PendingCall> calls;
            for (const auto& [sender, id] : due) {
                Connection& c = sender ? senders_.at(id).connection : receivers_.at(id).connection;
                // Copied out first, because activateLocked resets the staged activation while the
                // mode and time are still needed for the active one.
                const json staged = c.staged["activation"];
                calls.push_back(activateLocked(sender, id, staged.value("mode", std::string("activate_scheduled_absolute")),
                                               staged.value("requested_time", json())));
            }
            // deliver locks mutex_ itself, so holding it here would deadlock.
            lock.unlock();
            deliver(calls);
            lock.lock();
            // While the mutex was free, schedules may have been added or cancelled and
            // schedulerStop_ set, so `earliest` is out of date and the pass starts over instead of
            // waiting on it.
            continue;
        }
        if (earliest) {
            // A wait lasts one second at most, after which the time is read again: an activation
            // 2.5 s ahead is waited for in steps of about 1, 1 and 0.5 s. Waking early is
            // harmless, as the pass just computes the wait anew.
            const auto wait = std::chrono::nanoseconds(*earliest - now);
            schedulerWake_.wait_for(lock, std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1)));
        } else {
            // With nothing scheduled there is no deadline, so whoever sets schedulerStop_ has to
            // notify schedulerWake_ too, or the loop never sees it.
            schedulerWake_.wait(lock);
        }
    }
}

// Checks the form of the list only and returns an empty string when it is good; the params
// themselves are checked item by item in stageLocked. An empty array passes.
std::string checkBulkBody(const json& body)
{
    if (!body.is_array()) {
        return "body must be a JSON array";
    }
    for (const json& item : body) {
        if (!item.is_object() || item.size() != 2 || !item.contains("id") || !item.contains("params")) {
            return "each item must be an object with exactly id and params";
        }
        const json& id = item["id"];
        // bulkPost looks the id up as written, so it must already be in the canonical form. In a
        // single request the id comes from the path and is converted instead.
        if (!id.is_string() || !isValidUUID(id.get<std::string>()) || canonicalUUID(id.get<std::string>()) != id) {
            return "each id must be a lower-case UUID";
        }
        if (!item["params"].is_object()) {
            return "each params must be an object";
        }
    }
    return {};
}

// ------------------------------------------------------------------ transport file

namespace {

// A copy of `line` with its `index`th space-separated field (from 0)
// replaced by `value`.
std::string withField(std::string_view line, std::size_t index, const std::string& value)
{
    std::string out;
    std::size_t field = 0;
    std::size_t start = 0;
    // For index 1 and "6000", "m=video 5004 RTP/AVP 96" becomes "m=video 6000 RTP/AVP 96". The
    // `<=` keeps an empty last field, so a trailing space survives, and an index past the last
    // field returns the line unchanged.
    while (start <= line.size()) {
        const auto space = line.find(' ', start);
        const auto end = space == std::string_view::npos ? line.size() : space;
        if (field > 0) {
            out += ' ';
        }
        out += field == index ? value : std::string(line.substr(start, end - start));
        ++field;
        if (space == std::string_view::npos) {
            break;
        }
        start = space + 1;
    }
    return out;
}

std::string usableAddress(const json& leg, const char* key)
{
    const json& v = leg.contains(key) ? leg[key] : json();
    if (!v.is_string() || !isValidIPv4Address(v.get<std::string>()) || v == "0.0.0.0") {
        return {};
    }
    return v.get<std::string>();
}

}  // namespace

// Renders the file twice: once with the version fixed at 0, so that a version number never counts
// as a change of content, and once with the version found for that content. The caller holds
// mutex_, since the sender's state is read throughout.
std::string NodeImpl::activeTransportFile(const SenderState& s) const
{
    const std::string& written = s.spec.sdpString();
    const json& legs = s.connection.active["transport_params"];
    // The content alone tells a changed file: the version the daemon wrote
    // goes up where nothing else changed, and starts again from its
    // client's value after a restart, so the node serves its own.
    const std::uint64_t version = TransportFileVersions::ofThisProcess().versionOf(
        s.spec.senderID(), transportFileWithLegs(written, legs, 0));
    return transportFileWithLegs(written, legs, version);
}

// Writes the active legs into a transport file. The text is split into lines, each line is
// rewritten and put into the block of its media description, and missing source filters are added
// when the blocks are joined. Media description i takes leg i; one without a leg keeps its
// addresses and port. Without `sessionVersion` the origin line stays as written.
std::string transportFileWithLegs(const std::string& file, const json& legs,
                                  std::optional<std::uint64_t> sessionVersion)
{
    std::vector<std::string> lines;
    // Each line keeps its line ending, and a last line without one stays without, so the parts
    // that are not rewritten come out byte for byte.
    for (std::size_t start = 0; start < file.size();) {
        auto end = file.find('\n', start);
        end = end == std::string::npos ? file.size() : end + 1;
        lines.push_back(file.substr(start, end - start));
        start = end;
    }
    bool mediaConnection = false;  // connection lines in the media descriptions
    bool inMedia = false;
    for (const std::string& line : lines) {
        inMedia = inMedia || line.rfind("m=", 0) == 0;
        mediaConnection = mediaConnection || (inMedia && line.rfind("c=", 0) == 0);
    }
    const bool useLegs = legs.is_array() && !legs.empty();
    // A media description as written: its lines, its destination (its own
    // connection line's, else the session's) and whether it filters.
    struct Block {
        std::vector<std::string> lines;
        std::string destination;
        bool filtered = false;
        std::string eol = "\r\n";
    };
    std::vector<Block> blocks(1);  // [0]: the session level
    std::string sessionDestination;
    const auto addressOf = [](const std::string& connection) {
        // "c=IN IP4 <address>[/ttl]"
        const auto third = connection.find(' ', connection.find(' ') + 1);
        // For "c=IN IP4 A/32" the result is "A". With fewer than two spaces there is no address; a
        // line with none at all also ends here, because npos + 1 wraps to 0 and the second search
        // finds nothing either.
        if (third == std::string::npos) {
            return std::string();
        }
        std::string address = connection.substr(third + 1);
        address = address.substr(0, address.find('/'));
        return address;
    };
    int block = -1;
    for (const std::string& raw : lines) {
        std::string eol;
        std::string line = raw;
        // The line ending is taken off and kept aside; otherwise replacing the last field would
        // swallow it, and a "\r" would count as part of an address.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            eol.insert(eol.begin(), line.back());
            line.pop_back();
        }
        if (line.rfind("m=", 0) == 0) {
            ++block;
            blocks.emplace_back();
            // A media description starts out with the session's destination, which its own
            // connection line replaces further down.
            blocks.back().destination = sessionDestination;
        }
        const std::size_t legIndex = block < 0 ? 0 : static_cast<std::size_t>(block);
        // Session-level lines take the first leg, but only if no media description has a
        // connection line of its own. With such lines present, the session's addresses are left as
        // written and the media descriptions are rewritten instead.
        const bool applies = useLegs && legIndex < legs.size() && (block >= 0 || !mediaConnection);
        if (applies) {
            const json& leg = legs[legIndex];
            const std::string destination = usableAddress(leg, "destination_ip");
            const std::string source = usableAddress(leg, "source_ip");
            // A port that is still "auto" is not a number and leaves the file's port in place.
            if (line.rfind("m=", 0) == 0 && leg.contains("destination_port") && leg["destination_port"].is_number_integer()) {
                line = withField(line, 1, std::to_string(leg["destination_port"].get<std::int64_t>()));
            } else if (line.rfind("c=", 0) == 0 && !destination.empty()) {
                // IPv4 multicast carries a TTL (RFC 4566), unicast none.
                std::string ttl;
                const auto slash = line.find('/');
                // A multicast destination keeps the suffix the line had, such as "/32", and gets
                // "/64" if it had none. A unicast one loses the suffix, even if the old address
                // was multicast.
                if (isMulticast(destination)) {
                    ttl = slash == std::string::npos ? "/64" : line.substr(slash);
                }
                line = withField(line, 2, destination + ttl);
            } else if (line.rfind("a=source-filter:", 0) == 0) {
                // "a=source-filter: incl IN IP4 <destination> <source>"
                const bool spaced = line.size() > 16 && line[16] == ' ';
                // Some files put a space after the colon, which makes "a=source-filter:" a field
                // of its own: the destination is then field 4 and the source field 5. Without the
                // space they are fields 3 and 4.
                const std::size_t first = spaced ? 4 : 3;
                if (!destination.empty()) {
                    line = withField(line, first, destination);
                }
                if (!source.empty()) {
                    line = withField(line, first + 1, source);
                }
            }
        }
        if (line.rfind("o=", 0) == 0 && sessionVersion) {
            // "o=<username> <sess-id> <sess-version> ..."
            std::vector<std::string_view> fields;
            const std::string_view view(line);
            std::size_t at = 0;
            // Splits off the first three fields only. An origin line with fewer, or with an empty
            // version, is left alone. The views point into `line`, so they must not be used once
            // it is assigned below.
            while (fields.size() < 3 && at <= view.size()) {
                const auto space = view.find(' ', at);
                fields.push_back(view.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
                at = space == std::string_view::npos ? view.size() + 1 : space + 1;
            }
            if (fields.size() == 3 && !fields[2].empty()) {
                line = withField(line, 2, std::to_string(*sessionVersion));
            }
        }
        Block& current = blocks.back();
        // Read after the rewriting above, so the destination noted here, and used for an added
        // source filter, is the one the finished file names.
        if (line.rfind("c=", 0) == 0) {
            if (block < 0) {
                sessionDestination = addressOf(line);
            } else {
                current.destination = addressOf(line);
            }
        }
        current.filtered = current.filtered || line.rfind("a=source-filter:", 0) == 0;
        if (!eol.empty()) {
            current.eol = eol;
        }
        current.lines.push_back(line + eol);
    }
    std::string out;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        Block& current = blocks[b];
        // For the session block this wraps round to a huge number, which is why the condition
        // below tests `b > 0` before using it.
        const std::size_t legIndex = b - 1;
        if (b > 0 && useLegs && legIndex < legs.size() && !current.filtered && isMulticast(current.destination)) {
            // A multicast stream is joined by its source too (RFC 4570):
            // the sender's own, before the description's attributes.
            const std::string source = usableAddress(legs[legIndex], "source_ip");
            if (!source.empty()) {
                auto at = std::find_if(current.lines.begin(), current.lines.end(),
                                       [](const std::string& l) { return l.rfind("a=", 0) == 0; });
                current.lines.insert(at, "a=source-filter: incl IN IP4 " + current.destination + " " + source +
                                             current.eol);
            }
        }
        for (const std::string& line : current.lines) {
            out += line;
        }
    }
    return out;
}

// ------------------------------------------------------------------ routes

namespace {

const char* const kReadOnly = "GET, HEAD, OPTIONS";

// Adds the Allow header, so the client learns which methods the path does take.
ApiResponse methodNotAllowed(const char* allowed)
{
    ApiResponse r = errorResponse(405, "method not allowed");
    r.headers.emplace_back("Allow", allowed);
    return r;
}

bool isRead(const ApiRequest& request)
{
    return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

// Answers a request, or returns nullopt for the two that change something: a POST to a bulk path
// and a PATCH of a staged endpoint. The caller then passes the same path and request to
// connectionChange. `path` must hold at least its first two elements, as path[2] is read as soon
// as the size is not 2.
std::optional<ApiResponse> NodeImpl::connectionApi(const std::vector<std::string_view>& path,
                                                    const ApiRequest& request)
{
    // path: x-nmos connection v1.1 ...
    const std::size_t n = path.size();
    if (n == 2) {
        return isRead(request) ? jsonResponse(json::array({"v1.1/"})) : methodNotAllowed(kReadOnly);
    }
    if (path[2] != "v1.1") {
        return errorResponse(404, "no such API version");
    }
    if (n == 3) {
        return isRead(request) ? jsonResponse(json::array({"bulk/", "single/"})) : methodNotAllowed(kReadOnly);
    }
    const std::string_view area = path[3];
    if (area != "bulk" && area != "single") {
        return errorResponse(404, "no such path");
    }
    if (n == 4) {
        return isRead(request) ? jsonResponse(json::array({"senders/", "receivers/"})) : methodNotAllowed(kReadOnly);
    }
    const std::string_view kind = path[4];
    if (kind != "senders" && kind != "receivers") {
        return errorResponse(404, "no such path");
    }
    const bool sender = kind == "senders";
    if (area == "bulk") {
        if (n != 5) {
            return errorResponse(404, "no such path");
        }
        if (request.method != "POST") {
            return methodNotAllowed("POST, OPTIONS");
        }
        return std::nullopt;
    }
    if (n == 5) {
        if (!isRead(request)) {
            return methodNotAllowed(kReadOnly);
        }
        std::lock_guard lock(mutex_);
        json out = json::array();
        if (sender) {
            for (const auto& [id, s] : senders_) {
                out.push_back(id + "/");
            }
        } else {
            for (const auto& [id, r] : receivers_) {
                out.push_back(id + "/");
            }
        }
        return jsonResponse(out);
    }
    // Converted to the form the maps are keyed by, so an id in upper case finds its sender or
    // receiver too.
    const std::string id = canonicalUUID(path[5]);
    if (n > 7) {
        return errorResponse(404, "no such path");
    }
    const std::string_view what = n == 7 ? path[6] : std::string_view();
    const bool known = what.empty() || what == "constraints" || what == "staged" || what == "active" ||
                       what == "transporttype" || (sender && what == "transportfile");
    if (!known) {
        return errorResponse(404, "no such path");
    }
    // Handed on without looking the id up; stageLocked answers 404 for an unknown one. Looking
    // here would prove nothing, since the mutex is released in between.
    if (what == "staged" && request.method == "PATCH") {
        return std::nullopt;
    }
    if (!isRead(request)) {
        return methodNotAllowed(what == "staged" ? "GET, HEAD, PATCH, OPTIONS" : kReadOnly);
    }
    // Held until the answer is built, because `s` and `c` point into the maps and a removal would
    // leave them dangling.
    std::lock_guard lock(mutex_);
    const SenderState* s = nullptr;
    const Connection* c = nullptr;
    if (sender) {
        const auto it = senders_.find(id);
        s = it == senders_.end() ? nullptr : &it->second;
        c = s ? &s->connection : nullptr;
    } else {
        const auto it = receivers_.find(id);
        c = it == receivers_.end() ? nullptr : &it->second.connection;
    }
    if (!c) {
        return errorResponse(404, std::string(sender ? "sender" : "receiver") + " not found");
    }
    if (what.empty()) {
        json out = json::array({"constraints/", "staged/", "active/", "transporttype/"});
        if (sender) {
            out.push_back("transportfile/");
        }
        return jsonResponse(out);
    }
    if (what == "staged") {
        return jsonResponse(c->staged);
    }
    if (what == "active") {
        return jsonResponse(c->active);
    }
    if (what == "transporttype") {
        return jsonResponse("urn:x-nmos:transport:rtp");
    }
    if (what == "transportfile") {
        // A sender without a file still lists "transportfile/" among its endpoints; asking for it
        // gives 404.
        if (s->spec.sdpString().empty()) {
            return errorResponse(404, "no transport file");
        }
        ApiResponse r;
        r.contentType = "application/sdp";
        r.body = activeTransportFile(*s);
        return r;
    }
    // Every supported parameter has an entry; an empty one leaves it to the
    // schema's own limits.
    json leg = json::object();
    for (const std::string& name : sender ? kSenderParams : kReceiverParams) {
        leg[name] = json::object();
    }
    json legs = json::array();
    // Only "constraints" is left at this point, as other names were answered or refused above. The
    // answer has as many legs as are staged, all with the same entries.
    for (std::size_t i = 0; i < c->staged["transport_params"].size(); ++i) {
        legs.push_back(leg);
    }
    return jsonResponse(legs);
}

// Only for requests that connectionApi answered with nullopt: path[4], and path[5] for a single
// one, are read without checking the length. mutex_ must be free, since the methods called here
// lock it and then run the delegate.
ApiResponse NodeImpl::connectionChange(const std::vector<std::string_view>& path, const ApiRequest& request)
{
    const bool sender = path[4] == "senders";
    if (path[3] == "bulk") {
        return bulkPost(sender, request.body);
    }
    return stagedPatch(sender, canonicalUUID(path[5]), request.body);
}

}  // namespace nmos::detail
