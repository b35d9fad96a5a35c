/*
 * Keeps a model of the devices, senders and receivers that XPC clients register and mirrors it
 * into one NMOS node. A device change is checked against the client's connection, enters the model
 * under serviceLock(), and then queues a task on the configuration queue that applies it to the
 * node and replies. Settings, node and path monitor are worked on from that queue; a settings
 * change stops the node, builds a new one and adds the whole model to it again. Activations travel
 * the other way, from the node through Delegate to the owning client.
 */
#include "daemons/nmos/service/pellory_nmos_daemon_service.h"

#include "daemons/nmos/sdp/sdp.h"
#include "daemons/nmos/service/path_monitor.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/log/log.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace pellory {

using platform::log::Type;

namespace {

const platform::log::Log& log()
{
    return platform::log::defaultLog();
}
void note(const std::string& text)
{
    log().write(Type::Default, text);
}
void error(const std::string& text)
{
    log().write(Type::Error, text);
}
void debug(const std::string& text)
{
    log().write(Type::Debug, text);
}

daemons::DaemonConfig nmosConfig()
{
    daemons::DaemonConfig config;
    config.programName = "PelloryNMOSDaemon";
    config.machServiceName = kNMOSMachServiceName;
    config.serviceClassName = "PelloryNMOSDaemonService";
    config.configurationQueueLabel = "com.pelloryworks.nmos.configuration";
    config.settingsFolder = "Pellory/.PelloryNMOSDaemonService";
    config.version = kNMOSDaemonVersion;
    config.exportedInterface = PelloryNMOSDaemonServiceProtocol();
    config.callbackInterface = PelloryNMOSDaemonClientListener();
    config.terminateOnMainQueue = true;
    config.bindClientIDs = true;
    config.noFolderLine = "No configuration folder URL!";
    return config;
}

// A string argument; nil and other kinds are absent.
std::optional<std::string> text(const xpc::Value& v)
{
    if (!v.is(xpc::Kind::String)) {
        return std::nullopt;
    }
    return v.asString();
}
std::string textOr(const xpc::Value& v, std::string fallback = {})
{
    return text(v).value_or(std::move(fallback));
}
// Yields the lower-case form of a UUID, so that a client may send its IDs in either letter case
// and still meet the model's keys, which are stored in this form. Nothing for nil, another kind or
// empty text.
std::optional<std::string> canonical(const xpc::Value& v)
{
    const auto t = text(v);
    return t ? canonicalID(*t) : std::nullopt;
}
std::optional<std::string> member(const xpc::Dictionary& d, const char* key)
{
    const auto it = d.find(key);
    return it == d.end() ? std::nullopt : text(it->second);
}
std::optional<std::int64_t> integerMember(const xpc::Dictionary& d, const char* key)
{
    const auto it = d.find(key);
    if (it == d.end()) {
        return std::nullopt;
    }
    if (it->second.is(xpc::Kind::Integer)) {
        return it->second.asInteger();
    }
    // A number may arrive as a real. 96.7 becomes 96, since the cast cuts toward zero. The bound
    // of 9e18 lies under the largest int64 (about 9.22e18); without it and the finite test the
    // cast could be undefined.
    if (it->second.is(xpc::Kind::Real) && std::isfinite(it->second.asReal()) && std::fabs(it->second.asReal()) < 9e18) {
        return static_cast<std::int64_t>(it->second.asReal());
    }
    return std::nullopt;
}
const char* yesNo(bool b)
{
    return b ? "YES" : "NO";
}

// Linear search by ID that returns the first match, or -1 when there is none. The comparison is
// exact, so the ID must be in canonical form already; the specs' own IDs are stored that way.
template <typename Spec, typename IdOf>
int indexIn(const std::vector<std::shared_ptr<const Spec>>& list, const std::string& id, IdOf idOf)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (idOf(*list[i]) == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
int indexOfSenderID(const std::string& id, const PelloryNMOSDevice& device)
{
    return indexIn(device.senders, id, [](const nmos::NMOSSenderSpec& s) { return s.senderID(); });
}
int indexOfReceiverID(const std::string& id, const PelloryNMOSDevice& device)
{
    return indexIn(device.receivers, id, [](const nmos::NMOSReceiverSpec& r) { return r.receiverID(); });
}

}  // namespace

// The node holds its delegate weakly; this one holds the service weakly, so
// neither keeps the other alive.
class PelloryNMOSDaemonService::Delegate : public nmos::NMOSNodeDelegate {
public:
    explicit Delegate(std::weak_ptr<PelloryNMOSDaemonService> service) : service_(std::move(service)) {}
    void nmosNodeDidActivateReceiver(nmos::NMOSNode&, const std::string& receiverID, const std::string& sdp) override
    {
        if (auto s = service_.lock()) {
            s->nodeDidActivateReceiver(receiverID, sdp);
        }
    }
    std::optional<std::string> nmosNodeSdpForActivatedSender(nmos::NMOSNode&, const std::string& senderID) override
    {
        if (auto s = service_.lock()) {
            return s->nodeSdpForActivatedSender(senderID);
        }
        return std::nullopt;
    }
    void nmosNodeDidActivateSender(nmos::NMOSNode&, const std::string& senderID, bool masterEnable,
                                   const nlohmann::json& active) override
    {
        if (auto s = service_.lock()) {
            s->nodeDidActivateSender(senderID, masterEnable, active);
        }
    }

private:
    std::weak_ptr<PelloryNMOSDaemonService> service_;
};

// Fills only the options that the caller left empty, so a supplied factory, LAN test or reply
// queue stays in force. Later code uses all three without checking them again.
PelloryNMOSDaemonService::PelloryNMOSDaemonService(Options options)
    : DaemonService(nmosConfig()), options_(std::move(options))
{
    if (!options_.nodeFactory) {
        options_.nodeFactory = [](const NodeParameters& p, std::string* why) {
            return nmos::NMOSNode::initWithHTTPPort(p.httpPort, p.nodeID, p.label, p.description,
                                                    p.registryIPAddress, p.registryPort, p.registryVersion,
                                                    p.advertisedIPAddress, p.hostname, why);
        };
    }
    if (!options_.lanTest) {
        options_.lanTest = [] { return lanInterfacePresent(); };
    }
    if (!options_.replyQueue) {
        options_.replyQueue = &platform::dispatch::mainQueue();
    }
}

PelloryNMOSDaemonService::~PelloryNMOSDaemonService()
{
    // Not reached in a normal run (the process never leaves the main
    // queue); the node and the monitor stop with the object.
    configurationQueue().shutdown();
    // The queue has been shut down above, because its tasks work on the monitor and the node that
    // are released from here on. The monitor goes before the node, since its handler is what asks
    // for a node to be built.
    pathMonitor_.reset();
    if (node_) {
        node_->stop();
        node_.reset();
    }
}

// Needs an owning shared_ptr, so it works only once create() has wrapped the object, not from the
// constructor. Tasks capture the result to keep the service alive until they have run.
std::shared_ptr<PelloryNMOSDaemonService> PelloryNMOSDaemonService::self()
{
    return std::static_pointer_cast<PelloryNMOSDaemonService>(shared_from_this());
}

// The delegate and start() both need the finished shared_ptr: the first keeps a weak reference to
// it, the second reaches self(). The delegate must exist before start(), because start() can queue
// a rebuild that hands it to the node.
std::shared_ptr<PelloryNMOSDaemonService> PelloryNMOSDaemonService::create(Options options)
{
    std::shared_ptr<PelloryNMOSDaemonService> service(new PelloryNMOSDaemonService(std::move(options)));
    service->delegate_ = std::make_shared<Delegate>(service);
    service->start();
    return service;
}

// Loads the stored settings and, when they parse, sets off the first build of the node. With no
// file contents, or with text that does not parse, the daemon comes up with an empty dictionary
// and no node until a client's updateConfiguration brings settings. Nothing is written in that
// case, so a broken file stays as it was until then.
void PelloryNMOSDaemonService::start()
{
    note("PelloryNMOSDaemonService: >>>> LAUNCHING");
    bool loaded = false;
    const xpc::Data bytes = readConfiguration();
    if (bytes.empty()) {
        note("No configuration data found!");
    } else {
        std::string why;
        auto parsed = configurationFromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            &why);
        if (parsed) {
            configurationQueue().sync([&] { configuration_ = std::move(*parsed); });
            loaded = true;
        } else {
            note("Configuration Data is not valid JSON: " + why);
        }
    }
    // From here on configuration_ holds a value, even if an empty dictionary. updateConfiguration,
    // ensureNodeUUID and rebuildNode dereference it without a check and depend on this.
    configurationQueue().sync([&] {
        if (!configuration_) {
            configuration_ = xpc::Dictionary{};
        }
    });
    if (loaded) {
        nodeConfigured_ = true;
        writeConfiguration();
        scheduleNodeRebuildWhenNetworkReady();
    } else {
        note("PelloryNMOSDaemonService: no persisted configuration; deferring node creation until a client "
             "supplies the initial configuration");
    }
}

// Ties each selector to a method. The handlers hold the service weakly, so the exported object
// does not keep it alive, and a call that comes in after the service has gone does nothing. The
// strings are the names clients call by, so changing one breaks its callers.
void PelloryNMOSDaemonService::addOwnMethods(xpc::ExportedObject& object)
{
    const std::weak_ptr<PelloryNMOSDaemonService> weak = self();
    auto bind = [weak](void (PelloryNMOSDaemonService::*method)(const xpc::CallContext&, xpc::Array, xpc::Reply)) {
        return [weak, method](const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply) {
            if (auto s = weak.lock()) {
                ((*s).*method)(context, std::move(arguments), std::move(reply));
            }
        };
    };
    using S = PelloryNMOSDaemonService;
    object.handle("registerClient:identity:reply:", bind(&S::registerClientWithIdentity));
    object.handle("createDeviceWithLabel:description:deviceID:forClientID:reply:", bind(&S::createDevice));
    object.handle("addSenderFromDictionary:toDeviceID:forClientID:reply:", bind(&S::addSender));
    object.handle("addReceiverFromDictionary:toDeviceID:forClientID:reply:", bind(&S::addReceiver));
    object.handle("removeSenderID:fromDeviceID:forClientID:reply:", bind(&S::removeSender));
    object.handle("removeReceiverID:fromDeviceID:forClientID:reply:", bind(&S::removeReceiver));
    object.handle("removeDeviceID:forClientID:reply:", bind(&S::removeDevice));
    object.handle("updateSenderTransportParams:forSenderID:clientID:reply:", bind(&S::updateSenderTransportParams));
    object.handle("activateSenderID:masterEnable:forClientID:reply:", bind(&S::activateSender));
    object.handle("getConfiguration:", bind(&S::getConfiguration));
    object.handle("updateConfiguration:reply:", bind(&S::updateConfiguration));
    object.handle("parseSDP:reply:", bind(&S::parseSDP));
}

// `configured` tells that settings were loaded or accepted, not that a node is running: at startup
// the flag is set before the first build has finished, and it stays set when a build fails.
xpc::Dictionary PelloryNMOSDaemonService::daemonInfo()
{
    std::lock_guard lock(serviceLock());
    return {{"version", xpc::Value(config().version)}, {"configured", xpc::Value(nodeConfigured_)}};
}

std::optional<xpc::Data> PelloryNMOSDaemonService::bytesToWrite()
{
    if (!configuration_) {
        return std::nullopt;
    }
    try {
        return xpc::dataOf(configurationToJSON(*configuration_));
    } catch (const std::exception& e) {
        // The file keeps its last good contents; the configuration in
        // memory stays in force.
        note(std::string("Cannot create data from JSON configuration: ") + e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- clients

void PelloryNMOSDaemonService::registerClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    registerWith(context, arguments.at(0), std::nullopt, std::move(reply));
}

void PelloryNMOSDaemonService::registerClientWithIdentity(const xpc::CallContext& context, xpc::Array arguments,
                                                          xpc::Reply reply)
{
    registerWith(context, arguments.at(0), text(arguments.at(1)), std::move(reply));
}

// Registers the client through enterClient, which calls back into the two lambdas here: one picks
// the old client to replace, the other gets the new ID and stores the identity. Both use this
// method's locals by reference, so they are usable only until enterClient returns. An empty ID
// back means refusal, with the reason in `refused`.
void PelloryNMOSDaemonService::registerWith(const xpc::CallContext& context, const xpc::Value& endpoint,
                                            const std::optional<std::string>& identity, xpc::Reply reply)
{
    if (!endpoint.is(xpc::Kind::Endpoint)) {
        note("[DEBUG][DEVICE] registerClient: called with nil endpoint — rejected");
        reply({xpc::Value("")});
        return;
    }
    // An empty identity counts as none. Otherwise clients of one user that sent empty text would
    // replace one another, since they would match on it.
    const bool hasIdentity = identity && !identity->empty();
    // An identity is its user's: a registration replaces the stale client
    // of the same user and identity, and never meets another user's, so
    // whoever learns an identity can neither remove its holder's client
    // nor keep it out by registering first. Whether it may come is decided,
    // with the limits, before anything is removed.
    std::string stale;
    uid_t registeringUser = 0;
    const auto admit = [&](uid_t user) {
        Admission admission;
        registeringUser = user;
        if (!hasIdentity) {
            return admission;
        }
        // Both the identity and the user must match. If user 501 holds "studio" and user 502
        // registers "studio", nothing is replaced; if user 501 registers it again, the older
        // client's ID goes into `replaces`.
        for (const auto& [id, held] : clientIdentities_) {
            if (held == *identity && clientUserLocked(id) == user) {
                admission.replaces = id;
                break;
            }
        }
        stale = admission.replaces;
        return admission;
    };
    // An identity names a client to whoever reads the log: written only
    // where debug messages are asked for.
    std::string refused;
    const std::string clientID = enterClient(
        context, endpoint.asEndpoint(),
        [&](const std::string& id) {
            if (!stale.empty()) {
                note("[DEBUG][DEVICE] registerClient: evicting stale clientID=" + stale +
                     " with the same user and identity");
            }
            note("[DEBUG][DEVICE] registerClient: assigning clientID=" + id +
                 " identity=" + (hasIdentity ? std::string("(given)") : std::string("(none)")));
            if (hasIdentity) {
                debug("[DEBUG][DEVICE] registerClient: clientID=" + id + " user=" + std::to_string(registeringUser) +
                      " identity=" + *identity);
                clientIdentities_[id] = *identity;
            }
        },
        &refused, admit);
    if (clientID.empty()) {
        error("[DEBUG][DEVICE] registerClient: refused — " + refused);
        replyRefused(reply, refused);
        return;
    }
    note("[DEBUG][DEVICE] registerClient: client registered successfully clientID=" + clientID);
    reply({xpc::Value(clientID)});
}

// A client can be removed this way only over the connection it was registered on. The reply
// carries no result, so the caller gets it in the same form whether a client was removed, the ID
// was empty or the connection did not match.
void PelloryNMOSDaemonService::unregisterClient(const xpc::CallContext& context, xpc::Array arguments,
                                                xpc::Reply reply)
{
    const std::string clientID = textOr(arguments.at(0));
    if (!clientID.empty()) {
        note("[DEBUG][DEVICE] unregisterClient: explicit unregister for clientID=" + clientID);
        if (!clientBoundTo(clientID, context.connection)) {
            error("[DEBUG][DEVICE] unregisterClient: clientID=" + clientID +
                  " is not registered over this connection — nothing removed");
        } else if (auto connection = removeClient(clientID, "unregistered")) {
            connection->invalidate();
        }
        note("[DEBUG][DEVICE] unregisterClient: done for clientID=" + clientID);
    }
    reply();
}

// The callback connection is already invalid here, so removing the client is enough;
// callbackFailed, whose connection may still be open, also has to invalidate it.
void PelloryNMOSDaemonService::callbackInvalidated(const std::string& clientID)
{
    note("[DEBUG][DEVICE] invalidationHandler: XPC connection invalidated for clientID=" + clientID +
         " — removing client and its devices");
    removeClient(clientID, "callback connection invalidated");
    note("[DEBUG][DEVICE] invalidationHandler: done for clientID=" + clientID);
}

void PelloryNMOSDaemonService::callbackFailed(const std::string& clientID, const xpc::Error& failure)
{
    note("[DEBUG][DEVICE] proxyErrorHandler: callback channel broken for clientID=" + clientID +
         " error=" + failure.describe() + " — removing client and its devices");
    if (auto gone = removeClient(clientID, "callback delivery failed: " + failure.describe())) {
        gone->invalidate();
    }
}

// Drops the identity together with the devices, so a later registration with the same identity is
// not matched against a client that has gone. Works on clientIdentities_ and devices_ without
// locking, so the caller must hold serviceLock().
void PelloryNMOSDaemonService::clientLeftLocked(const std::string& clientID)
{
    clientIdentities_.erase(clientID);
    removeDevicesForClientIDLocked(clientID);
}

// Gate for the methods that act in a client's name: the ID must be registered over the very
// connection the call came in on, so knowing another client's ID is not enough. An empty ID is
// refused without a log line.
bool PelloryNMOSDaemonService::clientMayAct(const xpc::CallContext& context, const std::string& clientID,
                                            const char* method)
{
    if (clientID.empty()) {
        return false;
    }
    if (clientBoundTo(clientID, context.connection)) {
        return true;
    }
    error(std::string("PelloryNMOSDaemonService: ") + method + " refused: clientID=" + clientID +
          " is not registered over this connection");
    return false;
}

// Takes the client's devices out of the model at once and leaves the node's side to a queued task.
// Expects serviceLock() to be held. The task is queued while the lock is still held, so a
// createDevice that takes over one of the freed IDs queues its own node work after this removal.
void PelloryNMOSDaemonService::removeDevicesForClientIDLocked(const std::string& clientID)
{
    if (clientID.empty()) {
        return;
    }
    note("[DEBUG][DEVICE] removeDevicesForClientID: clientID=" + clientID +
         " totalDevicesInModel=" + std::to_string(devices_.size()));
    // The IDs are gathered first because erasing from the map inside the loop would invalidate the
    // iterator the loop stands on. The task needs the list too, as the model no longer has it.
    std::vector<std::string> owned;
    for (const auto& [id, device] : devices_) {
        if (device.clientID == clientID) {
            owned.push_back(id);
        }
    }
    if (owned.empty()) {
        note("[DEBUG][DEVICE] removeDevicesForClientID: no devices found for clientID=" + clientID);
        return;
    }
    note("[DEBUG][DEVICE] removeDevicesForClientID: found " + std::to_string(owned.size()) +
         " device(s) for clientID=" + clientID + ", removing from model");
    for (const auto& id : owned) {
        note("[DEBUG][DEVICE] removeDevicesForClientID: removing deviceID=" + id + " from model");
        devices_.erase(id);
    }
    configurationQueue().async([s = self(), owned] {
        for (const auto& id : owned) {
            // Only IDs that the current node is recorded as holding lead to a removal. A rebuild
            // empties this set, so a device that left the model before the new node was filled is
            // skipped.
            if (s->realizedDeviceIDs_.erase(id) > 0) {
                note("[DEBUG][DEVICE] removeDevicesForClientID: removing deviceID=" + id + " from node");
                if (s->node_) {
                    s->node_->removeDevice(id);
                }
            }
        }
    });
}

// ---------------------------------------------------------------- devices

std::string PelloryNMOSDaemonService::groupLabel(const std::optional<std::string>& specLabel,
                                                 const std::string& deviceLabel) const
{
    // An empty label counts as missing: a spec labelled "" on the device "Camera 1" is grouped as
    // "Camera 1".
    if (specLabel && !specLabel->empty()) {
        return *specLabel;
    }
    return deviceLabel;
}

// Adds a device or, if the same client already holds the ID, changes its label and description.
// The model is changed first and the node later on the queue, and the reply tells what became of
// the node's part. After a false for want of a node the model still holds the device, so the next
// successful rebuild offers it to the new node.
void PelloryNMOSDaemonService::createDevice(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const std::optional<std::string> label = text(arguments.at(0));
    const std::optional<std::string> description = text(arguments.at(1));
    const std::string passedID = textOr(arguments.at(2));
    const std::string clientID = textOr(arguments.at(3));
    const auto deviceID = canonicalID(passedID);
    note("[DEBUG][DEVICE] createDevice: label=" + label.value_or("(null)") + " deviceID=" + passedID +
         " clientID=" + clientID);
    // canonicalID gives nothing only for empty text, so this refuses a missing or empty ID, while
    // an ID that is not a UUID passes unchanged.
    if (!deviceID || clientID.empty()) {
        error("[DEBUG][DEVICE] createDevice: invalid deviceID or empty clientID — rejected");
        reply({xpc::Value(false)});
        return;
    }
    if (!clientMayAct(context, clientID, "createDevice")) {
        error("[DEBUG][DEVICE] createDevice: unknown clientID=" + clientID + " — rejected");
        error("PelloryNMOSDaemonService: createDevice for unknown client " + clientID);
        reply({xpc::Value(false)});
        return;
    }
    bool existing = false;
    std::uint64_t entered = 0;
    {
        std::lock_guard lock(serviceLock());
        // Taken under the same lock as the change to the model. If realizeDeviceID copies the
        // device after this point it draws a higher number, which tells the queued task that the
        // device went to the node with the rebuild.
        entered = realizations_;
        auto it = devices_.find(*deviceID);
        if (it != devices_.end()) {
            if (it->second.clientID != clientID) {
                error("[DEBUG][DEVICE] createDevice: deviceID=" + passedID + " already owned by live clientID=" +
                      it->second.clientID + " — rejected");
                error("PelloryNMOSDaemonService: device " + passedID + " already owned by a live client");
                reply({xpc::Value(false)});
                return;
            }
            it->second.label = label.value_or("");
            it->second.deviceDescription = description;
            existing = true;
            note("[DEBUG][DEVICE] createDevice: accepted (update), updating label/description for deviceID=" +
                 *deviceID);
        } else {
            PelloryNMOSDevice device;
            device.clientID = clientID;
            device.label = label.value_or("");
            device.deviceDescription = description;
            device.deviceID = *deviceID;
            devices_.emplace(*deviceID, std::move(device));
            note("[DEBUG][DEVICE] createDevice: accepted (new), adding device to node for deviceID=" + *deviceID);
        }
    }
    configurationQueue().async([s = self(), reply, existing, entered, id = *deviceID, label = label.value_or(""),
                                description] {
        // False when there is no node or the node does not know the ID. The new label stays in the
        // model all the same and goes out with the next rebuild.
        if (existing) {
            const bool ok = s->node_ && s->node_->updateDeviceWithID(id, label, description);
            note("[DEBUG][DEVICE] createDevice: updateDeviceWithID " + std::string(ok ? "succeeded" : "not found") +
                 " for deviceID=" + id);
            reply({xpc::Value(ok)});
            return;
        }
        if (!s->node_) {
            error("[DEBUG][DEVICE] createDevice: node is nil, cannot add deviceID=" + id);
            reply({xpc::Value(false)});
            return;
        }
        // A rebuild may have run between the change to the model and this task, and it goes
        // through the whole model. Adding here as well would offer the node the same ID twice.
        // With `entered` at 4 and the device realised as number 5, the task only replies.
        if (s->realizedSince(id, entered)) {
            note("[DEBUG][DEVICE] createDevice: deviceID=" + id + " was realised with the node already");
            reply({xpc::Value(true)});
            return;
        }
        if (s->node_->addDeviceWithLabel(label, description, id)) {
            // Recorded so that a later removal knows the node holds this device: removeDevice and
            // the clean-up after a client leaves turn to the node only for IDs in this set.
            s->realizedDeviceIDs_.insert(id);
            note("[DEBUG][DEVICE] createDevice: node addDevice succeeded for deviceID=" + id);
            reply({xpc::Value(true)});
        } else {
            error("[DEBUG][DEVICE] createDevice: node addDevice FAILED for deviceID=" + id);
            reply({xpc::Value(false)});
        }
    });
}

// Builds a complete spec or returns null with the reason in `why`. Absent members take defaults,
// among them an empty label, format 0 and two audio channels. Without an sdpDictionary no
// transport file text is set here, and updateSenderTransportParams refuses a sender whose text is
// empty.
std::shared_ptr<const nmos::NMOSSenderSpec> PelloryNMOSDaemonService::senderSpecFromDictionary(
    const xpc::Dictionary& d, std::string* why)
{
    const auto rawID = member(d, "senderID");
    const auto id = rawID ? canonicalID(*rawID) : std::nullopt;
    if (!id) {
        *why = "no senderID";
        return nullptr;
    }
    auto spec = std::make_shared<nmos::NMOSSenderSpec>();
    spec->setSenderID(*id);
    spec->setLabel(member(d, "label").value_or(""));
    spec->setDescriptionText(member(d, "description"));
    spec->setGroupLabel(member(d, "groupLabel"));
    spec->setFormat(integerMember(d, "format").value_or(0));
    spec->setAudioChannels(integerMember(d, "audioChannels").value_or(2));
    const auto sdp = d.find("sdpDictionary");
    if (sdp != d.end() && sdp->second.is(xpc::Kind::Dictionary)) {
        const auto& dictionary = sdp->second.asDictionary();
        // A value with a line break would add lines of the caller's own to
        // the transport file controllers receive.
        if (const auto bad = nmos::sdp::sdpDictionaryUnsafeKey(dictionary)) {
            *why = "sdpDictionary value of \"" + *bad + "\" holds a line break or control character";
            return nullptr;
        }
        // Audio names its encoding in an rtpmap line, which a dynamic
        // payload type cannot go without: one not given is the linear PCM
        // the node describes the flow with.
        nmos::sdp::SDPDictionary toWrite = dictionary;
        const auto encoding = member(dictionary, "audioFormatDescription");
        if (spec->format() == nmos::sdp::kFormatAudio && (!encoding || encoding->empty())) {
            // The channel count is held to 1 to 64 for this line only; the spec keeps what was
            // passed. No count gives L24/48000/2, a count of 0 gives L24/48000/1 and a count of
            // 128 gives L24/48000/64.
            toWrite["audioFormatDescription"] =
                xpc::Value("L24/48000/" + std::to_string(std::clamp<std::int64_t>(spec->audioChannels(), 1, 64)));
        }
        spec->setSdpString(nmos::sdp::sdpStringWithDictionary(toWrite, spec->format()));
        const auto tcs = member(dictionary, "videoTCS");
        if (tcs && !tcs->empty()) {
            spec->setTransferCharacteristic(tcs);
        }
        const auto secondary = member(dictionary, "secondaryIPAddress");
        spec->setRedundant(secondary && !secondary->empty());
    }
    return spec;
}

// Same rules as for a sender, with no transport file and no reason text: null means that the
// receiver ID was missing, empty or not a string.
std::shared_ptr<const nmos::NMOSReceiverSpec> PelloryNMOSDaemonService::receiverSpecFromDictionary(
    const xpc::Dictionary& d)
{
    const auto rawID = member(d, "receiverID");
    const auto id = rawID ? canonicalID(*rawID) : std::nullopt;
    if (!id) {
        return nullptr;
    }
    auto spec = std::make_shared<nmos::NMOSReceiverSpec>();
    spec->setReceiverID(*id);
    spec->setLabel(member(d, "label").value_or(""));
    spec->setDescriptionText(member(d, "description"));
    spec->setGroupLabel(member(d, "groupLabel"));
    spec->setFormat(integerMember(d, "format").value_or(0));
    return spec;
}

// Adds a sender to a device the client owns, or replaces the one with the same ID. A bad spec, an
// unknown or foreign device and a wrong connection all end in the same refusal. Specs are shared
// and const, so the queued task can use this one without the lock while the model moves on to
// another.
void PelloryNMOSDaemonService::addSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const std::string passedID = textOr(arguments.at(1));
    const std::string clientID = textOr(arguments.at(2));
    const auto deviceID = canonicalID(passedID);
    std::string why;
    std::shared_ptr<const nmos::NMOSSenderSpec> spec;
    if (arguments.at(0).is(xpc::Kind::Dictionary)) {
        spec = senderSpecFromDictionary(arguments[0].asDictionary(), &why);
    }
    if (!why.empty()) {
        error("PelloryNMOSDaemonService: addSender: " + why);
    }
    bool existing = false;
    std::string group;
    bool accepted = false;
    std::uint64_t entered = 0;
    if (deviceID && spec && clientMayAct(context, clientID, "addSender")) {
        std::lock_guard lock(serviceLock());
        entered = realizations_;
        auto it = devices_.find(*deviceID);
        if (it != devices_.end() && it->second.clientID == clientID) {
            auto& senders = it->second.senders;
            const int index = indexOfSenderID(spec->senderID(), it->second);
            existing = index >= 0;
            if (existing) {
                // The slot is overwritten rather than erased and appended, so the sender keeps its
                // place in the order in which realizeDeviceID adds senders.
                senders[static_cast<std::size_t>(index)] = spec;
            } else {
                senders.push_back(spec);
            }
            // Worked out under the lock because it may fall back to the device's label, which
            // another call can change.
            group = groupLabel(spec->groupLabel(), it->second.label);
            accepted = true;
        }
    }
    if (!accepted) {
        error("PelloryNMOSDaemonService: addSender rejected for device " + passedID);
        reply({xpc::Value(false)});
        return;
    }
    note(existing ? "[DEBUG][DEVICE] addSender: accepted (update), updating sender IS-04/IS-05 in place for senderID=" +
                        spec->senderID()
                  : "[DEBUG][DEVICE] addSender: accepted (new), adding sender to node for senderID=" + spec->senderID());
    configurationQueue().async([s = self(), reply, existing, entered, spec, group, id = *deviceID] {
        if (!s->node_) {
            error("[DEBUG][DEVICE] addSender: node is nil, cannot add senderID=" + spec->senderID());
            reply({xpc::Value(false)});
            return;
        }
        if (existing) {
            s->node_->updateSenderWithID(spec->senderID(), spec->label(), group, spec->format());
            s->node_->updateTransportFile(spec->sdpString(), spec->senderID());
            reply({xpc::Value(true)});
            return;
        }
        // The ID asked about is the device's: realizeDeviceID copies the senders along with their
        // device, so a device realised after `entered` had this sender in its copy.
        if (s->realizedSince(id, entered)) {
            reply({xpc::Value(true)});  // realised with its device
            return;
        }
        const bool ok = s->node_->addSender(*spec, id, group);
        if (!ok) {
            error("PelloryNMOSDaemonService: failed to add sender " + spec->senderID() + " to device " + id);
        }
        reply({xpc::Value(ok)});
    });
}

// Follows addSender step by step, except that there is no transport file to hand over and a bad
// spec gets no separate reason in the log.
void PelloryNMOSDaemonService::addReceiver(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const std::string passedID = textOr(arguments.at(1));
    const std::string clientID = textOr(arguments.at(2));
    const auto deviceID = canonicalID(passedID);
    std::shared_ptr<const nmos::NMOSReceiverSpec> spec;
    if (arguments.at(0).is(xpc::Kind::Dictionary)) {
        spec = receiverSpecFromDictionary(arguments[0].asDictionary());
    }
    bool existing = false;
    std::string group;
    bool accepted = false;
    std::uint64_t entered = 0;
    if (deviceID && spec && clientMayAct(context, clientID, "addReceiver")) {
        std::lock_guard lock(serviceLock());
        entered = realizations_;
        auto it = devices_.find(*deviceID);
        if (it != devices_.end() && it->second.clientID == clientID) {
            auto& receivers = it->second.receivers;
            const int index = indexOfReceiverID(spec->receiverID(), it->second);
            existing = index >= 0;
            if (existing) {
                receivers[static_cast<std::size_t>(index)] = spec;
            } else {
                receivers.push_back(spec);
            }
            group = groupLabel(spec->groupLabel(), it->second.label);
            accepted = true;
        }
    }
    if (!accepted) {
        error("PelloryNMOSDaemonService: addReceiver rejected for device " + passedID);
        reply({xpc::Value(false)});
        return;
    }
    note("[DEBUG][DEVICE] addReceiver: accepted (" + std::string(existing ? "update" : "new") +
         "), receiverID=" + spec->receiverID());
    configurationQueue().async([s = self(), reply, existing, entered, spec, group, id = *deviceID] {
        if (!s->node_) {
            error("[DEBUG][DEVICE] addReceiver: node is nil, cannot add receiverID=" + spec->receiverID());
            reply({xpc::Value(false)});
            return;
        }
        if (existing) {
            s->node_->updateReceiverWithID(spec->receiverID(), spec->label(), group, spec->format());
            reply({xpc::Value(true)});
            return;
        }
        if (s->realizedSince(id, entered)) {
            reply({xpc::Value(true)});  // realised with its device
            return;
        }
        const bool ok = s->node_->addReceiver(*spec, id, group);
        if (!ok) {
            error("PelloryNMOSDaemonService: failed to add receiver " + spec->receiverID() + " to device " + id);
        }
        reply({xpc::Value(ok)});
    });
}

// Takes the sender out of the model, then out of the node. False from the first half means that
// nothing was changed; false from the queued half means that the node did not remove it, or that
// there is no node, while the model has already let it go.
void PelloryNMOSDaemonService::removeSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const auto senderID = canonical(arguments.at(0));
    const auto deviceID = canonical(arguments.at(1));
    const std::string clientID = textOr(arguments.at(2));
    bool removed = false;
    if (senderID && deviceID && clientMayAct(context, clientID, "removeSender")) {
        std::lock_guard lock(serviceLock());
        auto it = devices_.find(*deviceID);
        if (it != devices_.end() && it->second.clientID == clientID) {
            const int index = indexOfSenderID(*senderID, it->second);
            if (index >= 0) {
                it->second.senders.erase(it->second.senders.begin() + index);
                removed = true;
            }
        }
    }
    if (!removed) {
        reply({xpc::Value(false)});
        return;
    }
    note("[DEBUG][DEVICE] removeSender: removing senderID=" + *senderID + " from deviceID=" + *deviceID);
    configurationQueue().async([s = self(), reply, senderID = *senderID, deviceID = *deviceID] {
        const bool ok = s->node_ && s->node_->removeSenderWithID(senderID, deviceID);
        note("[DEBUG][DEVICE] removeSender: removeSenderWithID returned " + std::string(yesNo(ok)) +
             " for senderID=" + senderID);
        reply({xpc::Value(ok)});
    });
}

void PelloryNMOSDaemonService::removeReceiver(const xpc::CallContext& context, xpc::Array arguments,
                                              xpc::Reply reply)
{
    const auto receiverID = canonical(arguments.at(0));
    const auto deviceID = canonical(arguments.at(1));
    const std::string clientID = textOr(arguments.at(2));
    bool removed = false;
    if (receiverID && deviceID && clientMayAct(context, clientID, "removeReceiver")) {
        std::lock_guard lock(serviceLock());
        auto it = devices_.find(*deviceID);
        if (it != devices_.end() && it->second.clientID == clientID) {
            const int index = indexOfReceiverID(*receiverID, it->second);
            if (index >= 0) {
                it->second.receivers.erase(it->second.receivers.begin() + index);
                removed = true;
            }
        }
    }
    if (!removed) {
        reply({xpc::Value(false)});
        return;
    }
    note("[DEBUG][DEVICE] removeReceiver: removing receiverID=" + *receiverID + " from deviceID=" + *deviceID);
    configurationQueue().async([s = self(), reply, receiverID = *receiverID, deviceID = *deviceID] {
        const bool ok = s->node_ && s->node_->removeReceiverWithID(receiverID, deviceID);
        note("[DEBUG][DEVICE] removeReceiver: removeReceiverWithID returned " + std::string(yesNo(ok)) +
             " for receiverID=" + receiverID);
        reply({xpc::Value(ok)});
    });
}

// Unlike removeSender this answers true once the model has let the device go, even if the node
// never had it. A device that was never realised is to be expected while there is no node, so it
// is not treated as a failure.
void PelloryNMOSDaemonService::removeDevice(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const std::string passedID = textOr(arguments.at(0));
    const std::string clientID = textOr(arguments.at(1));
    const auto deviceID = canonicalID(passedID);
    note("[DEBUG][DEVICE] removeDeviceID: deviceID=" + passedID + " clientID=" + clientID);
    if (!clientMayAct(context, clientID, "removeDevice")) {
        reply({xpc::Value(false)});
        return;
    }
    {
        std::lock_guard lock(serviceLock());
        // An empty ID has no canonical form and is sent down the not-found path, so past this
        // block *deviceID holds a value.
        auto it = deviceID ? devices_.find(*deviceID) : devices_.end();
        if (it == devices_.end()) {
            error("[DEBUG][DEVICE] removeDeviceID: deviceID=" + passedID + " not found in model — rejected");
            reply({xpc::Value(false)});
            return;
        }
        if (it->second.clientID != clientID) {
            error("[DEBUG][DEVICE] removeDeviceID: deviceID=" + passedID + " owned by clientID=" +
                  it->second.clientID + ", not " + clientID + " — rejected");
            reply({xpc::Value(false)});
            return;
        }
        devices_.erase(it);
    }
    note("[DEBUG][DEVICE] removeDeviceID: removed from model, removing from node for deviceID=" + *deviceID);
    configurationQueue().async([s = self(), reply, id = *deviceID] {
        if (s->realizedDeviceIDs_.erase(id) > 0) {
            if (s->node_) {
                s->node_->removeDevice(id);
            }
            note("[DEBUG][DEVICE] removeDeviceID: node removeDevice done for deviceID=" + id);
        } else {
            note("[DEBUG][DEVICE] removeDeviceID: deviceID=" + id + " was not realized — nothing to remove from node");
        }
        reply({xpc::Value(true)});
    });
}

// Sends the reply from the reply queue, the main queue unless the options name another, and not
// from the configuration queue task that calls it.
void PelloryNMOSDaemonService::replyLater(xpc::Reply reply, bool value)
{
    options_.replyQueue->async([reply, value] { reply({xpc::Value(value)}); });
}

// Makes new transport file text from the sender's present text with the legs' values laid over it.
// legs[0] goes to the primary fields and legs[1] to the secondary ones; further legs are ignored.
// The spec itself is not changed: the caller stores the result.
std::optional<std::string> PelloryNMOSDaemonService::transportFileWithParams(const nmos::NMOSSenderSpec& spec,
                                                                            const xpc::Array& legs,
                                                                            std::string* unsafeKey)
{
    nmos::sdp::SDPDictionary sdp = nmos::sdp::dictionaryWithSDPString(spec.sdpString());
    static const char* const keys[2][3] = {
        {"primaryIPAddress", "primaryPayloadPortNumber", "sourceIPAddress"},
        {"secondaryIPAddress", "secondaryPayloadPortNumber", "secondarySourceIPAddress"},
    };
    static const char* const params[3] = {"destination_ip", "destination_port", "source_ip"};
    for (std::size_t leg = 0; leg < 2 && leg < legs.size(); ++leg) {
        if (!legs[leg].is(xpc::Kind::Dictionary)) {
            continue;
        }
        const auto& values = legs[leg].asDictionary();
        for (int k = 0; k < 3; ++k) {
            const auto it = values.find(params[k]);
            if (it == values.end() || it->second == xpc::Value("auto")) {
                continue;
            }
            sdp[keys[leg][k]] = it->second;
        }
    }
    // A version that cannot go up any further (or never was a valid
    // one) starts again at 1 rather than overflowing.
    const auto version = sdp.find("sessionVersion");
    // 7 becomes 8; a missing version, -3, a value that is no integer and INT64_MAX give 1. Readers
    // of SDP take a raised version as the sign that the description has changed.
    std::int64_t next = 1;
    if (version != sdp.end() && version->second.is(xpc::Kind::Integer) && version->second.asInteger() >= 0 &&
        version->second.asInteger() < INT64_MAX) {
        next = version->second.asInteger() + 1;
    }
    sdp["sessionVersion"] = xpc::Value(next);
    // Checked after the merge, so that it covers the legs' values as well as those read back from
    // the old text.
    if (const auto bad = nmos::sdp::sdpDictionaryUnsafeKey(sdp)) {
        *unsafeKey = *bad;
        return std::nullopt;
    }
    return nmos::sdp::sdpStringWithDictionary(sdp, spec.format());
}

// Rewrites the transport file of one of the client's senders. The new text is stored in the model
// before the node gets it, so a rebuild in between already uses it. An empty list of legs is
// refused.
void PelloryNMOSDaemonService::updateSenderTransportParams(const xpc::CallContext& context, xpc::Array arguments,
                                                           xpc::Reply reply)
{
    const auto senderID = canonical(arguments.at(1));
    const std::string clientID = textOr(arguments.at(2));
    if (!senderID || !arguments.at(0).is(xpc::Kind::Array) || arguments[0].asArray().empty() ||
        !clientMayAct(context, clientID, "updateSenderTransportParams")) {
        reply({xpc::Value(false)});
        return;
    }
    const xpc::Array& legs = arguments[0].asArray();
    std::string written;
    {
        std::lock_guard lock(serviceLock());
        // Points into a vector inside devices_, so it is valid only as long as this lock is held;
        // the text that the queued task needs is copied out into `written`.
        std::shared_ptr<const nmos::NMOSSenderSpec>* slot = nullptr;
        for (auto& [id, device] : devices_) {
            if (device.clientID != clientID) {
                continue;
            }
            const int index = indexOfSenderID(*senderID, device);
            if (index >= 0) {
                slot = &device.senders[static_cast<std::size_t>(index)];
                break;
            }
        }
        if (!slot || (*slot)->sdpString().empty()) {
            reply({xpc::Value(false)});
            return;
        }
        std::string bad;
        const auto file = transportFileWithParams(**slot, legs, &bad);
        if (!file) {
            error("PelloryNMOSDaemonService: updateSenderTransportParams refused for sender " + *senderID +
                  ": the value of \"" + bad + "\" holds a line break or control character");
            reply({xpc::Value(false)});
            return;
        }
        written = *file;
        // The stored spec may be in use outside the lock, by a queued addSender or in
        // realizeDeviceID's copy. A changed copy takes its place, and those holders keep the old
        // one intact.
        auto updated = std::make_shared<nmos::NMOSSenderSpec>(**slot);
        updated->setSdpString(written);
        *slot = std::move(updated);
    }
    configurationQueue().async([s = self(), reply, written, id = *senderID] {
        // Without a node nothing was handed on: the stored text reaches the
        // next node, and the caller learns that none has it yet.
        const bool handed = s->node_ != nullptr;
        if (handed) {
            s->node_->updateTransportFile(written, id);
        }
        s->replyLater(reply, handed);
    });
}

// Looks the sender up in the model and leaves the activation to the node. True means that the node
// was asked, not that the sender is active; an activation the node reports comes back through
// nodeDidActivateSender, which tells the client.
void PelloryNMOSDaemonService::activateSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const auto senderID = canonical(arguments.at(0));
    const bool masterEnable = arguments.at(1).asBool();
    const std::string clientID = textOr(arguments.at(2));
    if (!senderID || clientID.empty() || !clientMayAct(context, clientID, "activateSender")) {
        reply({xpc::Value(false)});
        return;
    }
    bool found = false;
    {
        std::lock_guard lock(serviceLock());
        for (const auto& [id, device] : devices_) {
            if (device.clientID == clientID && indexOfSenderID(*senderID, device) >= 0) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        error("PelloryNMOSDaemonService activateSenderID: sender " + *senderID + " not found for client " + clientID);
        reply({xpc::Value(false)});
        return;
    }
    configurationQueue().async([s = self(), reply, masterEnable, id = *senderID] {
        const bool handed = s->node_ != nullptr;
        if (handed) {
            s->node_->activateSender(id, masterEnable);
        }
        s->replyLater(reply, handed);
    });
}

// ---------------------------------------------------------------- realisation

bool PelloryNMOSDaemonService::realizedSince(const std::string& deviceID, std::uint64_t entered)
{
    // True if the device was taken from the model for the node after `entered` was read. Equal
    // numbers mean no: a device realised as 5, removed and created again with `entered` at 5 still
    // has to be added. Entries left by removed devices do not mislead, as the numbers only go up.
    std::lock_guard lock(serviceLock());
    const auto it = realizedAs_.find(deviceID);
    return it != realizedAs_.end() && it->second > entered;
}

// Puts one device with its senders and receivers on the node, from a copy made under the lock. The
// node is called with the lock free, because its callbacks into this service take the same lock. A
// device that has left the model counts as success. A sender or receiver that the node refuses is
// logged and does not undo the device.
bool PelloryNMOSDaemonService::realizeDeviceID(const std::string& deviceID)
{
    std::string label;
    std::optional<std::string> description;
    std::vector<std::shared_ptr<const nmos::NMOSSenderSpec>> senders;
    std::vector<std::shared_ptr<const nmos::NMOSReceiverSpec>> receivers;
    {
        std::lock_guard lock(serviceLock());
        const auto it = devices_.find(deviceID);
        if (it == devices_.end()) {
            note("[DEBUG][DEVICE] realizeDeviceID: deviceID=" + deviceID +
                 " not in model — teardown complete (nothing to add)");
            return true;
        }
        label = it->second.label;
        description = it->second.deviceDescription;
        senders = it->second.senders;
        receivers = it->second.receivers;
        // Numbered in the same locked block as the copy: whatever entered the model earlier is in
        // the copy, whatever comes later reads a number at least this high and adds itself.
        // Without a node no number is drawn, as nothing will be added.
        if (node_) {
            realizedAs_[deviceID] = ++realizations_;
        }
    }
    if (!node_) {
        error("[DEBUG][DEVICE] realizeDeviceID: deviceID=" + deviceID + " label=" + label +
              " — node is nil, cannot add");
        return false;
    }
    note("[DEBUG][DEVICE] realizeDeviceID: adding deviceID=" + deviceID + " label=" + label +
         " senders=" + std::to_string(senders.size()) + " receivers=" + std::to_string(receivers.size()));
    const auto assigned = node_->addDeviceWithLabel(label, description, deviceID);
    if (!assigned) {
        error("[DEBUG][DEVICE] realizeDeviceID: node addDevice FAILED for deviceID=" + deviceID);
        error("PelloryNMOSDaemonService: failed to add device " + deviceID + " to node");
        return false;
    }
    note("[DEBUG][DEVICE] realizeDeviceID: node addDevice succeeded for deviceID=" + deviceID +
         " assignedID=" + *assigned);
    for (const auto& sender : senders) {
        if (!node_->addSender(*sender, deviceID, groupLabel(sender->groupLabel(), label))) {
            error("PelloryNMOSDaemonService: failed to add sender " + sender->senderID() + " to device " + deviceID);
        }
    }
    for (const auto& receiver : receivers) {
        if (!node_->addReceiver(*receiver, deviceID, groupLabel(receiver->groupLabel(), label))) {
            error("PelloryNMOSDaemonService: failed to add receiver " + receiver->receiverID() + " to device " +
                  deviceID);
        }
    }
    realizedDeviceIDs_.insert(deviceID);
    return true;
}

// Only the IDs are copied here, since realizeDeviceID takes the lock for itself. A device removed
// in the meantime is found missing there and passed over.
void PelloryNMOSDaemonService::realizeAllDevices()
{
    std::vector<std::string> ids;
    {
        std::lock_guard lock(serviceLock());
        for (const auto& [id, device] : devices_) {
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) {
        realizeDeviceID(id);
    }
}

// ---------------------------------------------------------------- activation

void PelloryNMOSDaemonService::nodeDidActivateReceiver(const std::string& receiverID, const std::string& sdp)
{
    // The empty case must be sorted out first: canonicalID gives nothing for empty text, and *id
    // is read without a test below. The sender callbacks begin the same way for the same reason.
    if (receiverID.empty()) {
        return;
    }
    const auto id = canonicalID(receiverID);
    std::optional<xpc::RemoteProxy> proxy;
    std::string deviceID;
    {
        std::lock_guard lock(serviceLock());
        for (const auto& [devID, device] : devices_) {
            if (indexOfReceiverID(*id, device) >= 0) {
                // The proxy is fetched under the lock but called after it is released, so the lock
                // is not held during the call to the client.
                proxy = clientProxy(device.clientID);
                deviceID = devID;
                break;
            }
        }
    }
    if (!proxy) {
        error("PelloryNMOSDaemonService: no client registered for activated receiver " + receiverID);
        return;
    }
    const nmos::sdp::SDPDictionary parsed = nmos::sdp::dictionaryWithSDPString(sdp);
    note("PelloryNMOSDaemonService: receiver " + receiverID + " activated; parsed SDP: " +
         xpc::Value(parsed).describe());
    proxy->call("receiverDidActivateWithID:deviceID:sdpDictionary:",
                {xpc::Value(receiverID), xpc::Value(deviceID), xpc::Value(parsed)});
}

// Answers from the model under serviceLock() alone and does not wait for the configuration queue.
// A task on that queue may be inside the node's activateSender when the node asks, and waiting for
// the queue then could never end.
std::optional<std::string> PelloryNMOSDaemonService::nodeSdpForActivatedSender(const std::string& senderID)
{
    if (senderID.empty()) {
        return std::nullopt;
    }
    const auto id = canonicalID(senderID);
    std::lock_guard lock(serviceLock());
    for (const auto& [devID, device] : devices_) {
        const int index = indexOfSenderID(*id, device);
        if (index >= 0) {
            const std::string& sdp = device.senders[static_cast<std::size_t>(index)]->sdpString();
            if (sdp.empty()) {
                return std::nullopt;
            }
            return sdp;
        }
    }
    return std::nullopt;
}

// Property lists have no null, so null entries are left out at every depth: {"a": null, "b": [1,
// null]} becomes {"b": [1]}. Later items of an array move up when one is dropped. A dictionary
// that loses all its entries stays as an empty one, so a list of dictionaries keeps its positions.
// Null at the top is returned as it is.
xpc::Value PelloryNMOSDaemonService::plistSafeJSONObject(const xpc::Value& value)
{
    if (value.is(xpc::Kind::Dictionary)) {
        xpc::Dictionary out;
        for (const auto& [k, v] : value.asDictionary()) {
            xpc::Value safe = plistSafeJSONObject(v);
            if (!safe.isNull()) {
                out[k] = std::move(safe);
            }
        }
        return xpc::Value(std::move(out));
    }
    if (value.is(xpc::Kind::Array)) {
        xpc::Array out;
        for (const auto& item : value.asArray()) {
            xpc::Value safe = plistSafeJSONObject(item);
            if (!safe.isNull()) {
                out.push_back(std::move(safe));
            }
        }
        return xpc::Value(std::move(out));
    }
    return value;
}

// The counterpart of nodeDidActivateReceiver for senders, with the same lookup by canonical ID and
// the same call outside the lock. Active parameters that do not form a dictionary are replaced by
// null before they go to the client.
void PelloryNMOSDaemonService::nodeDidActivateSender(const std::string& senderID, bool masterEnable,
                                                     const nlohmann::json& active)
{
    if (senderID.empty()) {
        return;
    }
    const auto id = canonicalID(senderID);
    std::optional<xpc::RemoteProxy> proxy;
    std::string deviceID;
    {
        std::lock_guard lock(serviceLock());
        for (const auto& [devID, device] : devices_) {
            if (indexOfSenderID(*id, device) >= 0) {
                proxy = clientProxy(device.clientID);
                deviceID = devID;
                break;
            }
        }
    }
    if (!proxy) {
        error("PelloryNMOSDaemonService: no client registered for activated sender " + senderID);
        return;
    }
    xpc::Value safe = plistSafeJSONObject(fromJSON(active));
    if (!safe.is(xpc::Kind::Dictionary)) {
        safe = xpc::Value();
    }
    note("PelloryNMOSDaemonService: sender " + senderID + " activated; master_enable=" + yesNo(masterEnable) +
         " active=" + safe.describe());
    proxy->call("senderDidActivateWithID:deviceID:masterEnable:activeParameters:",
                {xpc::Value(senderID), xpc::Value(deviceID), xpc::Value(masterEnable), safe});
}

// ---------------------------------------------------------------- configuration

void PelloryNMOSDaemonService::getConfiguration(const xpc::CallContext&, xpc::Array, xpc::Reply reply)
{
    if (!reply.wanted()) {
        return;
    }
    // Read on the queue, so a call that follows an already queued update gets the settings as that
    // update left them.
    configurationQueue().async(
        [s = self(), reply] { reply({xpc::Value(s->configuration_.value_or(xpc::Dictionary{}))}); });
}

// Checks twice: first each entry on its own, before anything is queued, then the merged settings
// on the configuration queue. Nothing is stored until both have passed. True means that the
// settings were taken; whether the node built from them has started is told only in the log.
void PelloryNMOSDaemonService::updateConfiguration(const xpc::CallContext&, xpc::Array arguments, xpc::Reply reply)
{
    if (!arguments.at(0).is(xpc::Kind::Dictionary) || arguments[0].asDictionary().empty()) {
        reply({xpc::Value(false)});
        return;
    }
    const xpc::Dictionary changes = arguments[0].asDictionary();
    const ValidationResult checked = validateConfigurationChanges(changes);
    if (!checked.ok) {
        if (!checked.message.empty()) {
            error(checked.message);
        }
        error("PelloryNMOSDaemonService: configuration update refused: " + checked.key + ": " + checked.why);
        reply({xpc::Value(false)});
        return;
    }
    configurationQueue().async([s = self(), reply, changes] {
        // Merged on the queue rather than earlier, so that two updates in quick succession build
        // on each other and the second does not put back what the first changed. A null takes the
        // key out, which brings back its default; keys not named in the update stay as they are.
        xpc::Dictionary next = *s->configuration_;
        bool affectsNode = false;
        for (const auto& [key, value] : changes) {
            if (value.isNull()) {
                next.erase(key);
            } else {
                next[key] = value;
            }
            affectsNode = affectsNode || keyAffectsNode(key);
        }
        // The whole set as the node would get it: an update that would
        // leave the daemon without a node is refused, and the running node
        // stays. A missing node ID is made at the rebuild.
        NodeParameters parameters = nodeParametersFrom(next, defaultNodeLabel());
        // This ID serves the check only and is then thrown away; ensureNodeUUID makes the one that
        // is stored.
        if (parameters.nodeID.empty()) {
            parameters.nodeID = newLowerCaseUUID();
        }
        if (const auto refused = checkNodeParameters(parameters)) {
            error("PelloryNMOSDaemonService: configuration update refused: " + refused->key + ": " + refused->why);
            reply({xpc::Value(false)});
            return;
        }
        // Past the last refusal. The rebuild comes before the write and the broadcast because it
        // may add a node_uuid, which the clients are then told of with the rest.
        s->configuration_ = std::move(next);
        if (affectsNode) {
            s->rebuildNode();
        }
        {
            std::lock_guard lock(s->serviceLock());
            s->nodeConfigured_ = true;
        }
        s->writeConfiguration();
        s->broadcastConfigurationChanged();
        reply({xpc::Value(true)});
    });
}

// Works through a snapshot of the connections, so later changes to the set of clients do not
// disturb the loop. The error handler is empty: a client that cannot be reached is not removed
// from here.
void PelloryNMOSDaemonService::broadcastConfigurationChanged()
{
    const xpc::Dictionary copy = configuration_.value_or(xpc::Dictionary{});
    for (const auto& [id, connection] : callbackConnectionsSnapshot()) {
        connection->remoteObjectProxy([](const xpc::Error&) {}).call("configurationDidChange:", {xpc::Value(copy)});
    }
}

// Touches no state of the service, so it needs neither the lock nor the queue. An argument that is
// not a string gives an empty dictionary, so the reply has the same type in both cases.
void PelloryNMOSDaemonService::parseSDP(const xpc::CallContext&, xpc::Array arguments, xpc::Reply reply)
{
    if (!reply.wanted()) {
        return;
    }
    if (!arguments.at(0).is(xpc::Kind::String)) {
        reply({xpc::Value(xpc::Dictionary{})});
        return;
    }
    reply({xpc::Value(nmos::sdp::dictionaryWithSDPString(arguments[0].asString()))});
}

// ---------------------------------------------------------------- node life

void PelloryNMOSDaemonService::ensureNodeUUID()
{
    // Gives the settings a node ID if they have none and writes them at once, so that the node can
    // come back with the same ID after a restart. An empty text or a value of another kind counts
    // as none.
    const auto it = configuration_->find("node_uuid");
    if (it != configuration_->end() && it->second.is(xpc::Kind::String) && !it->second.asString().empty()) {
        return;
    }
    const std::string id = newLowerCaseUUID();
    (*configuration_)["node_uuid"] = xpc::Value(id);
    note("PelloryNMOSDaemonService: generated node UUID " + id);
    writeConfiguration();
}

// Queues the build at once if the LAN test passes, else waits for that with a PathMonitor. Without
// monitorPaths nothing is watched, and the node is first built when a client updates the
// configuration.
void PelloryNMOSDaemonService::scheduleNodeRebuildWhenNetworkReady()
{
    if (options_.lanTest()) {
        configurationQueue().async([s = self()] { s->rebuildNode(); });
        return;
    }
    note("PelloryNMOSDaemonService: no LAN interface at startup; deferring NMOS node until network is ready");
    if (!options_.monitorPaths) {
        return;
    }
    const std::weak_ptr<PelloryNMOSDaemonService> weak = self();
    // A unique_ptr cannot be copied, so it travels to the queue inside a shared_ptr, from which
    // the task moves it out. The handler holds the service weakly because the service will own the
    // monitor.
    auto monitor = std::make_shared<std::unique_ptr<PathMonitor>>(std::make_unique<PathMonitor>([weak](bool satisfied) {
        auto s = weak.lock();
        // A satisfied path may be a link without an IPv4 address, which is not enough for the
        // default LAN test, so that test is made again on a satisfied report.
        if (!s || !satisfied || !s->options_.lanTest()) {
            return;
        }
        note("PelloryNMOSDaemonService: LAN interface is up; building NMOS node now");
        s->configurationQueue().async([s] {
            // Several reports may each have queued a build before the first one runs; those that
            // find a node stop here.
            if (s->node_) {
                return;
            }
            if (s->pathMonitor_) {
                // Runs on the queue and waits for the monitor's thread to end. That works because
                // the handler only posts to the queue and does not wait for it.
                s->pathMonitor_->cancel();
                s->pathMonitor_.reset();
            }
            s->rebuildNode();
        });
    }));
    PathMonitor* raw = monitor->get();
    // Handed over before the monitor is started, so this task is in the queue ahead of a build
    // that the first report asks for, and that build finds the monitor to cancel.
    configurationQueue().async([s = self(), monitor] { s->pathMonitor_ = std::move(*monitor); });
    std::string why;
    if (!raw->start(&why)) {
        error("PelloryNMOSDaemonService: cannot watch the network paths: " + why);
    }
}

// Stops the monitor and the node on the configuration queue and waits up to `most` for that. False
// means the task could not be queued or was not done in time. It must not be called from a task of
// that queue, which would hold up the very work it waits for.
bool PelloryNMOSDaemonService::stopForExit(std::chrono::milliseconds most)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Shared with the task, because after a timeout this method returns while the task may still
    // have to run and would otherwise write to a dead stack frame.
    auto done = std::make_shared<Done>();
    const bool queued = configurationQueue().async([s = self(), done] {
        // Set first, so that rebuilds queued behind this task return without making another node.
        s->exiting_ = true;
        if (s->pathMonitor_) {
            s->pathMonitor_->cancel();
            s->pathMonitor_.reset();
        }
        if (s->node_) {
            s->node_->stop();
            s->node_.reset();
        }
        s->realizedDeviceIDs_.clear();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    if (!queued) {
        return false;
    }
    std::unique_lock lock(done->mutex);
    // The predicate covers a task that finished before the wait began as well as spurious
    // wake-ups.
    return done->changed.wait_for(lock, most, [&] { return done->done; });
}

// Replaces the node with one made from the current settings and fills it from the model. Runs on
// the configuration queue. If the build fails there is no node afterwards, since the old one is
// gone by then; the model is untouched, and the next successful rebuild offers its devices to the
// new node.
void PelloryNMOSDaemonService::rebuildNode()
{
    if (exiting_) {
        return;  // the process is ending: a node built now would never unregister
    }
    if (pathMonitor_) {
        pathMonitor_->cancel();
        pathMonitor_.reset();
    }
    // The old node is stopped before the new one starts, since both want the same HTTP port unless
    // the setting has changed, and the second could not bind it.
    if (node_) {
        node_->stop();
        node_.reset();
    }
    // The new node begins empty, so none of the recorded IDs holds for it; realizeDeviceID enters
    // them again one by one.
    realizedDeviceIDs_.clear();
    ensureNodeUUID();
    const NodeParameters p = nodeParametersFrom(*configuration_, defaultNodeLabel());
    std::string why;
    auto node = options_.nodeFactory(p, &why);
    if (node) {
        // Set before start(), so that the delegate is in place once the node begins its work.
        node->setDelegate(delegate_);
        if (!node->start()) {
            why = "the node's HTTP port " + std::to_string(p.httpPort) + " cannot be bound";
            node->stop();
            node.reset();
        }
    }
    if (!node) {
        error("PelloryNMOSDaemonService: failed creating node during rebuild" + (why.empty() ? "" : ": " + why));
        return;
    }
    // Kept only after a successful start, and before realizeAllDevices, which adds the devices
    // through node_.
    node_ = std::move(node);
    realizeAllDevices();
    note("PelloryNMOSDaemonService: node (re)built label=" + p.label + " port=" + std::to_string(p.httpPort));
}

// ---------------------------------------------------------------- state

bool PelloryNMOSDaemonService::nodeConfigured()
{
    std::lock_guard lock(serviceLock());
    return nodeConfigured_;
}

// Reads on the configuration queue, where the settings are changed, so the copy is from between
// two tasks and not from the middle of one. hasNode, realizedDeviceIDsSnapshot and waitingForLan
// read their state the same way.
xpc::Dictionary PelloryNMOSDaemonService::configurationSnapshot()
{
    xpc::Dictionary copy;
    configurationQueue().sync([&] { copy = configuration_.value_or(xpc::Dictionary{}); });
    return copy;
}

bool PelloryNMOSDaemonService::hasNode()
{
    bool has = false;
    configurationQueue().sync([&] { has = node_ != nullptr; });
    return has;
}

nmos::NMOSNode* PelloryNMOSDaemonService::nodeForTesting()
{
    return node_.get();
}

std::set<std::string> PelloryNMOSDaemonService::realizedDeviceIDsSnapshot()
{
    std::set<std::string> copy;
    configurationQueue().sync([&] { copy = realizedDeviceIDs_; });
    return copy;
}

// The copy shares its specs with the model. They are const and get replaced rather than altered,
// so the copy stays as it was.
std::map<std::string, PelloryNMOSDevice> PelloryNMOSDaemonService::devicesSnapshot()
{
    std::lock_guard lock(serviceLock());
    return devices_;
}

std::map<std::string, std::string> PelloryNMOSDaemonService::identitiesSnapshot()
{
    std::lock_guard lock(serviceLock());
    return clientIdentities_;
}

bool PelloryNMOSDaemonService::waitingForLan()
{
    bool waiting = false;
    configurationQueue().sync([&] { waiting = pathMonitor_ != nullptr; });
    return waiting;
}

}  // namespace pellory
