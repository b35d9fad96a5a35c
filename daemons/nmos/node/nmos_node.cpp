/*
 * Keeps the model of devices, senders and receivers, answers the HTTP APIs over it and runs the
 * node's life cycle. The operations change the maps under mutex_ and announce or withdraw the
 * affected resources before letting go of it. HTTP requests enter through route(), which answers
 * reads directly and queues Connection API changes for one worker thread. start() brings up the
 * server, worker, scheduler, registration and, with no registry configured, DNS-SD; stop() takes
 * them down in an order that lets callbacks and queued answers finish while the objects they use
 * still exist. initWithHTTPPort() checks the settings before any node is built.
 */
#include "daemons/nmos/node/nmos_node.h"

#include "daemons/nmos/node/descriptor_budget.h"
#include "daemons/nmos/node/node_impl.h"
#include "daemons/nmos/node/node_settings.h"
#include "daemons/nmos/node/staged_patch.h"

#include <algorithm>
#include <thread>

namespace nmos {

namespace detail {

namespace {
// The I/O threads whose descriptors the budget's reserve holds.
constexpr unsigned kMaxHttpThreads = 4;
// How long a registering node waits for its advert's withdrawal: the
// daemon takes one in about a millisecond.
constexpr std::chrono::milliseconds kAdvertWithdrawalWait{250};
// The registration's stop (see start()).
constexpr std::chrono::milliseconds kStopBudget{1000};
// Caps one request of the stop within the 1000 ms budget above; start() lowers it further when the
// ordinary request timeout is shorter.
constexpr std::chrono::milliseconds kStopRequestTimeout{750};
}  // namespace

// The address and interface list are read once, here. host_ is the advertised address when one is
// set, otherwise the host's first routable IPv4 address, and addReceiver() later puts it into a
// new receiver's active parameters.
NodeImpl::NodeImpl(Settings settings) : settings_(std::move(settings))
{
    host_ = settings_.advertised ? *settings_.advertised : firstRoutableIPv4();
    interfaces_ = hostInterfaces();
    nodeVersion_ = nextVersion();
}

void NodeImpl::setDelegate(std::weak_ptr<NMOSNodeDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// ------------------------------------------------------------------ operations

std::optional<std::string> NodeImpl::addDeviceWithLabel(const std::string& label,
                                                        const std::optional<std::string>& description,
                                                        const std::string& deviceID)
{
    // The check comes before canonicalUUID() because the canonical text becomes the map key and
    // the ID returned to the caller.
    if (!isValidUUID(deviceID)) {
        logLine(platform::log::Type::Error, "refused device ID that is no UUID");
        return std::nullopt;
    }
    const std::string id = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    // An ID already present is no error: operator[] finds the existing entry, so label and
    // description are replaced while its lists of senders and receivers stay. Senders and
    // receivers, by contrast, refuse a duplicate.
    DeviceState& d = devices_[id];
    d.label = label;
    d.description = description;
    announceDevice(id);
    return id;
}

bool NodeImpl::updateDeviceWithID(const std::string& deviceID, const std::string& label,
                                  const std::optional<std::string>& description)
{
    const std::string id = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) {
        return false;
    }
    it->second.label = label;
    it->second.description = description;
    announceDevice(id);
    return true;
}

// Withdraws what hangs on the device before the device itself. The loops walk lists stored inside
// the device entry, so that entry may be erased only after them; erasing from receivers_ and
// senders_ does not disturb the lists.
bool NodeImpl::removeDevice(const std::string& deviceID)
{
    const std::string id = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) {
        return false;
    }
    for (const std::string& r : it->second.receivers) {
        receivers_.erase(r);
        withdraw("receiver", r);
    }
    for (const std::string& s : it->second.senders) {
        senders_.erase(s);
        withdraw("sender", s);
        // Flow and source IDs are not stored: they are derived from the sender's ID, so the same
        // call gives here the IDs to withdraw. The sender goes first, as it refers to the flow and
        // the flow to the source.
        withdraw("flow", derivedUUID(s, "flow"));
        withdraw("source", derivedUUID(s, "source"));
    }
    devices_.erase(it);
    withdraw("device", id);
    schedulerWake_.notify_all();
    return true;
}

bool NodeImpl::addSender(const NMOSSenderSpec& spec, const std::string& deviceID, const std::string& groupLabel)
{
    if (!isValidUUID(spec.senderID())) {
        return false;
    }
    const std::string id = canonicalUUID(spec.senderID());
    const std::string device = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto dev = devices_.find(device);
    // Senders and receivers share one ID space, so an ID in use by either kind is refused. The
    // test must precede senders_[id], which would create the entry, or hand back the existing one
    // to be overwritten.
    if (dev == devices_.end() || senders_.contains(id) || receivers_.contains(id)) {
        return false;
    }
    SenderState& s = senders_[id];
    s.spec = spec;
    // The copy takes the canonical ID, so that an upper-case ID from the caller cannot differ from
    // the map key.
    s.spec.setSenderID(id);
    // Parsed before the two senderParamsFromSdp() calls below, which are given this state. Their
    // flag is false for the staged parameters and true for the active ones.
    s.sdpDictionary = sdp::dictionaryWithSDPString(s.spec.sdpString());
    s.deviceID = device;
    s.groupLabel = groupLabel;
    s.connection.staged = {{"receiver_id", nullptr},
                           {"master_enable", false},
                           {"activation", nullActivation()},
                           {"transport_params", senderParamsFromSdp(s, false)}};
    s.connection.active = {{"receiver_id", nullptr},
                           {"master_enable", false},
                           {"activation", nullActivation()},
                           {"transport_params", senderParamsFromSdp(s, true)}};
    // The device's list is extended before announceDevice() runs, and it is this list that
    // removeDevice() later walks to find the sender.
    dev->second.senders.push_back(id);
    announceSender(id, true);
    announceDevice(device);
    return true;
}

// Follows addSender(): the ID must be free among both kinds and the device must exist, or nothing
// changes. A new receiver starts disabled, with no sender and no transport file.
bool NodeImpl::addReceiver(const NMOSReceiverSpec& spec, const std::string& deviceID, const std::string& groupLabel)
{
    if (!isValidUUID(spec.receiverID())) {
        return false;
    }
    const std::string id = canonicalUUID(spec.receiverID());
    const std::string device = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto dev = devices_.find(device);
    if (dev == devices_.end() || senders_.contains(id) || receivers_.contains(id)) {
        return false;
    }
    ReceiverState& r = receivers_[id];
    r.spec = spec;
    r.spec.setReceiverID(id);
    r.deviceID = device;
    r.groupLabel = groupLabel;
    const json none{{"data", nullptr}, {"type", nullptr}};
    r.connection.staged = {{"sender_id", nullptr},
                           {"master_enable", false},
                           {"activation", nullActivation()},
                           {"transport_file", none},
                           {"transport_params", receiverDefaultParams()}};
    // Staged parameters keep the plain defaults, while the active ones start with a concrete
    // interface address and port in their first leg. That is why the defaults are built a second
    // time rather than shared.
    json activeParams = receiverDefaultParams();
    activeParams[0]["interface_ip"] = host_;
    activeParams[0]["destination_port"] = 5004;
    r.connection.active = {{"sender_id", nullptr},
                           {"master_enable", false},
                           {"activation", nullActivation()},
                           {"transport_file", none},
                           {"transport_params", activeParams}};
    dev->second.receivers.push_back(id);
    announceReceiver(id);
    announceDevice(device);
    return true;
}

// The caller must name the owning device too: a sender held by another device is left alone and
// the result is false. Both IDs are canonicalised first, so letter case does not matter.
bool NodeImpl::removeSenderWithID(const std::string& senderID, const std::string& deviceID)
{
    const std::string id = canonicalUUID(senderID);
    const std::string device = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto it = senders_.find(id);
    if (it == senders_.end() || it->second.deviceID != device) {
        return false;
    }
    senders_.erase(it);
    // at() finds the device because addSender() only attaches to an existing one and
    // removeDevice() erases its senders along with it. Code that breaks this pairing would make
    // at() throw.
    auto& list = devices_.at(device).senders;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    withdraw("sender", id);
    withdraw("flow", derivedUUID(id, "flow"));
    withdraw("source", derivedUUID(id, "source"));
    announceDevice(device);
    return true;
}

// The ownership rule is that of removeSenderWithID(), but a receiver has no flow or source of its
// own to withdraw. The device is announced again after its list has shrunk.
bool NodeImpl::removeReceiverWithID(const std::string& receiverID, const std::string& deviceID)
{
    const std::string id = canonicalUUID(receiverID);
    const std::string device = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(id);
    if (it == receivers_.end() || it->second.deviceID != device) {
        return false;
    }
    receivers_.erase(it);
    auto& list = devices_.at(device).receivers;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    withdraw("receiver", id);
    announceDevice(device);
    return true;
}

// Changes only label, format and group label; the transport file, connection state and owning
// device stay as they are. The group label lives beside the spec, not in the spec's own field.
bool NodeImpl::updateSenderWithID(const std::string& senderID, const std::string& label,
                                  const std::string& groupLabel, std::int64_t format)
{
    const std::string id = canonicalUUID(senderID);
    std::lock_guard lock(mutex_);
    const auto it = senders_.find(id);
    if (it == senders_.end()) {
        return false;
    }
    it->second.spec.setLabel(label);
    it->second.spec.setFormat(format);
    it->second.groupLabel = groupLabel;
    announceSender(id, true);
    return true;
}

bool NodeImpl::updateReceiverWithID(const std::string& receiverID, const std::string& label,
                                    const std::string& groupLabel, std::int64_t format)
{
    const std::string id = canonicalUUID(receiverID);
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(id);
    if (it == receivers_.end()) {
        return false;
    }
    it->second.spec.setLabel(label);
    it->second.spec.setFormat(format);
    it->second.groupLabel = groupLabel;
    announceReceiver(id);
    return true;
}

// Refused while the node is not running, even for a known sender; before start() the file comes
// with the spec given to addSender(). Text, parsed dictionary and active parameters are replaced
// under one lock, so a holder of mutex_ never sees them out of step. Staged parameters are left as
// they were.
bool NodeImpl::updateTransportFile(const std::string& sdpText, const std::string& senderID)
{
    const std::string id = canonicalUUID(senderID);
    std::lock_guard lock(mutex_);
    const auto it = senders_.find(id);
    if (!running_ || it == senders_.end()) {
        return false;
    }
    it->second.spec.setSdpString(sdpText);
    it->second.sdpDictionary = sdp::dictionaryWithSDPString(sdpText);
    it->second.connection.active["transport_params"] = senderParamsFromSdp(it->second, true);
    announceSender(id, true);
    return true;
}

// Records an immediate activation made by the daemon itself, so the delegate is not called from
// here. Like updateTransportFile(), it is refused while the node is not running.
bool NodeImpl::activateSender(const std::string& senderID, bool masterEnable)
{
    const std::string id = canonicalUUID(senderID);
    std::lock_guard lock(mutex_);
    const auto it = senders_.find(id);
    if (!running_ || it == senders_.end()) {
        return false;
    }
    json& active = it->second.connection.active;
    active["master_enable"] = masterEnable;
    // An immediate activation has no requested time, hence the null; the activation time is the
    // present moment in TAI.
    active["activation"] = {{"mode", "activate_immediate"},
                            {"requested_time", nullptr},
                            {"activation_time", taiText(taiNowNs())}};
    // The staged value follows the active one; otherwise the staged resource would still show the
    // old master_enable after this activation.
    it->second.connection.staged["master_enable"] = masterEnable;
    // The flag is false here because only the connection state changed; the callers that alter the
    // sender's description or transport file pass true.
    announceSender(id, false);
    return true;
}

// ------------------------------------------------------------------ HTTP

namespace {

// Answers a browser's CORS preflight, which may be cached for 3600 s, an hour. The allowed origin
// is not set here, since start() gives it to the server as a common header.
ApiResponse preflight()
{
    ApiResponse r;
    r.status = 200;
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, PUT, POST, PATCH, HEAD, OPTIONS, DELETE");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Accept");
    r.headers.emplace_back("Access-Control-Max-Age", "3600");
    return r;
}

}  // namespace

// Gives each request one answer, at once or later from the worker. OPTIONS is answered before the
// path is looked at, so a preflight succeeds for any path.
void NodeImpl::route(ApiRequest&& request, Responder respond)
{
    if (request.method == "OPTIONS") {
        respond(preflight());
        return;
    }
    const std::vector<std::string_view> path = pathSegments(request.target);
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (path.empty() || (path.size() == 1 && path[0] == "x-nmos")) {
        if (!read) {
            ApiResponse r = errorResponse(405, "method not allowed");
            r.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
            respond(std::move(r));
        } else {
            // The two index levels: the root lists "x-nmos/", and "x-nmos" lists the two APIs
            // below it. Another name under "x-nmos" falls through to the 404 at the end.
            respond(jsonResponse(path.empty() ? json::array({"x-nmos/"}) : json::array({"node/", "connection/"})));
        }
        return;
    }
    if (path.size() >= 2 && path[0] == "x-nmos" && path[1] == "node") {
        respond(nodeApi(path, request));
        return;
    }
    if (path.size() >= 2 && path[0] == "x-nmos" && path[1] == "connection") {
        // connectionApi() returns a response when it can answer on this thread; an empty result
        // marks a change that has to go to the worker.
        if (auto response = connectionApi(path, request)) {
            respond(std::move(*response));
            return;
        }
        // A change: on the worker, which may wait for the delegate. The
        // path's views point into the request, which moves along.
        auto shared = std::make_shared<ApiRequest>(std::move(request));
        // The closure holds a copy of respond, so the original is still usable for the 503 below
        // when the queue refuses the work. The shared pointer keeps the request alive and the
        // closure copyable, as std::function requires.
        const bool queued = onWorker([this, shared, respond] {
            // Split again from the moved request: the views in the outer `path` pointed into the
            // old one and must not be used here.
            const auto segments = pathSegments(shared->target);
            ApiResponse response;
            try {
                response = connectionChange(segments, *shared);
            } catch (const std::exception& e) {
                // An exception leaving the worker's thread function would end the process, so it
                // becomes a 500 and the worker goes on to the next change.
                logLine(platform::log::Type::Error, std::string("request failed: ") + e.what());
                response = errorResponse(500, "internal error");
            }
            respond(std::move(response));
        });
        if (!queued) {
            respond(errorResponse(503, "the node is stopping"));
        }
        return;
    }
    respond(errorResponse(404, "no such path"));
}

// Refuses work once stop() has set workStop_. From then on the queue only shrinks, which lets
// workerLoop() reach its end.
bool NodeImpl::onWorker(std::function<void()> work)
{
    std::lock_guard lock(workMutex_);
    if (workStop_) {
        return false;
    }
    work_.push_back(std::move(work));
    workWake_.notify_one();
    return true;
}

// Runs changes one at a time in the order they were queued. A stop does not cut the queue short:
// the wait also ends on workStop_, but the loop returns only when nothing is left.
void NodeImpl::workerLoop()
{
    std::unique_lock lock(workMutex_);
    for (;;) {
        workWake_.wait(lock, [this] { return workStop_ || !work_.empty(); });
        if (work_.empty()) {
            return;  // stopping, and all queued work done
        }
        auto work = std::move(work_.front());
        work_.pop_front();
        // Unlocked while the work runs, so that HTTP threads can queue more changes during a slow
        // one.
        lock.unlock();
        work();
        work = nullptr;  // its responder (and connection) goes here, not under the lock
        lock.lock();
    }
}

// Binds the port before it starts the worker, scheduler or registration, so a failed bind returns
// false with none of them to undo and running_ still false. Calling it on a running node returns
// true and changes nothing. A DNS-SD failure is only logged, because the node still serves HTTP
// without it.
bool NodeImpl::start()
{
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            return true;
        }
    }
    HttpServer::Limits limits;
    limits.idleTimeout = envMilliseconds("ZIR_NMOS_HTTP_IDLE_MS", limits.idleTimeout);
    // Scales with the idle time, so setting that to 1000 ms gives a body 2000 ms.
    limits.bodyTimeout = 2 * limits.idleTimeout;
    // Controllers get the HTTP share of the process's descriptors, the
    // daemon's IPC and the node's own outgoing work theirs: a flood of
    // controllers never stops a heartbeat.
    const DescriptorBudget budget = processDescriptorBudget();
    limits.maxConnections = budget.httpConnections;
    limits.maxClosing = budget.httpClosing;
    // ZIR_NMOS_HTTP_MAX_CONNECTIONS (a count, read with the same bounds as
    // a time) lowers the cap for tests; it never raises it past the share.
    limits.maxConnections = std::min(
        limits.maxConnections,
        static_cast<std::size_t>(
            envMilliseconds("ZIR_NMOS_HTTP_MAX_CONNECTIONS", std::chrono::milliseconds(limits.maxConnections))
                .count()));
    limits.maxBodyBytes = kMaxBody;
    // Every answer may be read by a page of any origin (IS-04 and IS-05 ask
    // for CORS on all of them).
    limits.commonHeaders = {{"Access-Control-Allow-Origin", "*"}};
    // Answers are built in microseconds; a few threads serve many
    // controllers without letting the node take the machine. (The budget's
    // reserve holds the descriptors of four.) ZIR_NMOS_HTTP_THREADS (1 to 4)
    // sets the number, e.g. to one, as a machine with fewer than four
    // hardware threads gets, where that thread accepts and serves alike.
    limits.threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxHttpThreads);
    limits.threads = static_cast<unsigned>(std::clamp<long long>(
        envMilliseconds("ZIR_NMOS_HTTP_THREADS", std::chrono::milliseconds(limits.threads)).count(), 1,
        kMaxHttpThreads));
    auto server = std::make_unique<HttpServer>(
        [this](ApiRequest&& request, Responder respond) { route(std::move(request), std::move(respond)); }, limits);
    std::string error;
    bool bound = false;
    // Without an advertised address this attempt is skipped and `bound` stays false, which leads
    // straight to listening on all interfaces.
    if (settings_.advertised) {
        bound = server->start(*settings_.advertised, settings_.httpPort, &error);
    }
    if (!bound) {
        // The advertised address need not be one of this host's (NAT).
        bound = server->start("0.0.0.0", settings_.httpPort, &error);
    }
    if (!bound) {
        logLine(platform::log::Type::Error,
                "cannot listen on port " + std::to_string(settings_.httpPort) + ": " + error);
        return false;
    }
    // Asked of the server, because a configured port of 0 lets the system choose; the DNS-SD
    // advert below needs the real number.
    const int port = server->port();
    boundPort_ = port;
    {
        std::lock_guard lock(workMutex_);
        // An earlier stop() leaves this flag true. It must be cleared before the thread starts, or
        // the new worker would find an empty queue and return at once.
        workStop_ = false;
    }
    worker_ = std::thread([this] { workerLoop(); });
    server_ = std::move(server);
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        schedulerStop_ = false;
        nodeVersion_ = nextVersion();
    }
    scheduler_ = std::thread([this] { schedulerLoop(); });

    detail::RegistrationClient::Timing timing;
    // The other times are capped by the heartbeat, so a short one speeds up the whole cycle. At
    // 100 ms the back-offs are at most 100, 600 and 1200 ms; the request timeout's cap never falls
    // below 500 ms, leaving a registry time to answer.
    timing.heartbeat = envMilliseconds("ZIR_NMOS_HEARTBEAT_MS", timing.heartbeat);
    timing.backoffFirst = std::min(timing.backoffFirst, timing.heartbeat);
    timing.backoffMax = std::min(timing.backoffMax, timing.heartbeat * 6);
    timing.refusalBackoffMax = std::min(timing.refusalBackoffMax, timing.heartbeat * 12);
    timing.requestTimeout = std::min(timing.requestTimeout, std::max(timing.heartbeat, std::chrono::milliseconds(500)));
    // A service manager kills the daemon 5 s after its SIGTERM: the stop's
    // DELETEs (a second resource by resource, then the node's alone, each
    // waiting at most 750 ms) end well before, a registry that hangs
    // included.
    timing.stopBudget = kStopBudget;
    timing.stopRequestTimeout = std::min(kStopRequestTimeout, timing.requestTimeout);
    registration_ = std::make_unique<detail::RegistrationClient>(
        settings_.nodeID, [this] { return snapshot(); }, timing);
    if (sendListener_) {
        registration_->setSendListener(sendListener_);
    }
    // A node that a registry holds is found there; one that none holds is
    // found by its own advert.
    registration_->setReachabilityListener([this](bool reachable) {
        // Held from recording advertised_ until DnsSd has been told, so that this listener and the
        // end of start() cannot interleave and apply an older value last. Both take it before
        // mutex_; keep that order, or they can deadlock.
        std::unique_lock advert(advertMutex_);
        detail::DnsSd* dnssd = nullptr;
        {
            std::lock_guard lock(mutex_);
            advertised_ = !reachable;
            // Null when a registry is configured, when discovery is not up yet or once stop() has
            // taken the object. Then only the flag is recorded, and start() applies it if DNS-SD
            // comes up later.
            dnssd = dnssd_.get();
        }
        if (dnssd) {
            dnssd->setAdvertised(!reachable);
        }
        // Released before the wait, so start() is not held up for as long as 250 ms.
        advert.unlock();
        // A node about to register withdraws its advert before its POST
        // goes: a controller that learns of it from the registry at once
        // must not find it still peer to peer. Bounded, so that a stuck
        // Avahi daemon holds the registration up only this long. `dnssd`
        // outlives this call: the node stops its registration before it.
        if (reachable && dnssd) {
            dnssd->waitForAdvert(kAdvertWithdrawalWait);
        }
    });
    registration_->start();
    if (!settings_.registryURL.empty()) {
        registration_->setRegistry(settings_.registryURL);
    } else {
        std::vector<std::string> txt;
        {
            std::lock_guard lock(mutex_);
            txt = txtRecords();
        }
        auto dnssd = std::make_unique<detail::DnsSd>(
            settings_.hostname, port, txt,
            [this](std::vector<std::string> urls) {
                // Held across the hand-over, so stop() cannot close discovery while a list of
                // registries is on its way into registration_. Lists that arrive after closing are
                // dropped.
                std::lock_guard lock(discoveryMutex_);
                if (discoveryOpen_) {
                    registration_->setRegistries(std::move(urls));
                }
            });
        {
            std::lock_guard lock(discoveryMutex_);
            // Opened before dnssd->start(), since registries may be reported as soon as browsing
            // begins and would otherwise be dropped.
            discoveryOpen_ = true;
        }
        std::string error;
        if (dnssd->start(&error)) {
            std::lock_guard advert(advertMutex_);
            bool advertised = true;
            detail::DnsSd* started = nullptr;
            {
                std::lock_guard lock(mutex_);
                dnssd_ = std::move(dnssd);
                // The records were built before dnssd_ was set, and the model may have changed
                // since. They are built again under the same lock that makes dnssd_ visible, so no
                // change falls in between.
                dnssd_->updateTxt(txtRecords());
                advertised = advertised_;
                started = dnssd_.get();
            }
            // The registration is already running and may have reached a registry before dnssd_
            // existed; this applies what the listener recorded meanwhile.
            started->setAdvertised(advertised);
        } else {
            logLine(platform::log::Type::Default, "no DNS-SD advertisement: " + error);
        }
    }
    logLine(platform::log::Type::Default, "node " + settings_.nodeID + " listening on port " + std::to_string(port));
    return true;
}

// The first caller clears running_ under the lock and does the work; later calls return at once.
// The stops and joins below run with no node lock held, because the callbacks and threads they
// wait for take those locks themselves.
void NodeImpl::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
        schedulerStop_ = true;
        schedulerWake_.notify_all();
    }
    std::unique_ptr<detail::DnsSd> dnssd;
    {
        std::lock_guard lock(mutex_);
        // Taken out of the member first, so that a reachability change during the stop finds null
        // and does not advertise the node again.
        dnssd = std::move(dnssd_);
    }
    // The registry hears of the node's going before DNS-SD is torn down:
    // a stuck Avahi daemon may hold that up until the service manager
    // gives up on the daemon.
    {
        std::lock_guard lock(discoveryMutex_);
        // Taking the lock waits for a hand-over in progress; afterwards no discovery result
        // touches registration_, which is stopped next and destroyed at the end.
        discoveryOpen_ = false;
    }
    if (registration_) {
        registration_->stop();
    }
    if (dnssd) {
        dnssd->stop();
    }
    if (scheduler_.joinable()) {
        scheduler_.join();
    }
    // Queued changes finish (and answer) before the server, whose
    // connections their answers hold, goes.
    {
        std::lock_guard lock(workMutex_);
        workStop_ = true;
        workWake_.notify_all();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    if (server_) {
        server_->stop();
    }
    registration_.reset();
    server_.reset();
}

}  // namespace detail

std::string detail::checkStagedPatch(bool sender, const nlohmann::json& body, std::size_t legs)
{
    return detail::checkStagedPatchImpl(sender, body, legs);
}

std::unique_ptr<NMOSNode> NMOSNode::initWithHTTPPort(std::int32_t httpPort, const std::string& nodeID,
                                                     const std::string& label, const std::string& description,
                                                     const std::optional<std::string>& registryIPAddress,
                                                     std::int32_t registryPort,
                                                     const std::optional<std::string>& registryVersion,
                                                     const std::optional<std::string>& advertisedIPAddress,
                                                     const std::string& hostname, std::string* error)
{
    using detail::logLine;
    // Logs the reason, copies it to the caller's string when there is one, and returns the null
    // node, so a refusal is a single return statement.
    const auto refuse = [&](const std::string& reason) -> std::unique_ptr<NMOSNode> {
        logLine(platform::log::Type::Error, "refused node settings: " + reason);
        if (error) {
            *error = reason;
        }
        return nullptr;
    };
    if (const auto problem = checkNodeSettings({httpPort, nodeID, label, description, registryIPAddress, registryPort,
                                                registryVersion, advertisedIPAddress, hostname})) {
        return refuse(problem->key + ": " + problem->reason);
    }
    detail::Settings settings;
    settings.httpPort = httpPort;
    settings.nodeID = canonicalUUID(nodeID);
    settings.label = label;
    settings.description = description;
    if (registryIPAddress) {
        // The version in the path is fixed; registryVersion is checked above but not used here.
        // With no registry address the URL stays empty, which start() takes as the sign to use
        // DNS-SD instead.
        settings.registryURL =
            "http://" + *registryIPAddress + ":" + std::to_string(registryPort) + "/x-nmos/registration/v1.3";
    }
    settings.advertised = advertisedIPAddress;
    settings.hostname = hostname;
    // The node is only constructed here; no port is opened and no thread started until start().
    return std::make_unique<detail::NodeImpl>(std::move(settings));
}


}  // namespace nmos
