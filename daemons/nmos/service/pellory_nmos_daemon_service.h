#pragma once
// PelloryNMOSDaemonService: the NMOS daemon's service object. It publishes
// the machine as one NMOS node and lets clients describe devices, senders
// and receivers on it over XPC.
//
// What it keeps:
//  - the node configuration (NodeConfiguration), in memory and in
//    Configuration.json; every accepted update rebuilds the node, rewrites
//    the file and is broadcast to every client;
//  - per registered client, an optional identity, held by user and
//    identity together (a second registration of the same user with the
//    same identity evicts the first; another user's under the same
//    identity is a client of its own and evicts nothing; the identity is
//    logged at debug level only), and the devices it created, with their
//    senders and receivers. The model lives in memory only, goes with its
//    client, and is realised again on every new node;
//  - the node, once a configuration exists and the host has a LAN
//    interface (a path monitor waits for one otherwise).
//
// Who may act: peers are checked by the listener (daemon skeleton); a
// client ID is usable only over the connection that registered it, and a
// device only by the client that created it.
//
// Threads: XPC methods run on their connection's queue; the client tables,
// identities and the device model are guarded by the service lock; the
// configuration, the node, realisation and every node call run on the
// configuration queue, in submission order. Sender and receiver specs are
// immutable once made: a change makes a new spec, so a node call on the
// queue never sees a spec being rewritten. The node's delegate calls come
// on the node's threads; they take the service lock only to search the
// model. Replies of transport and activation changes go out from the reply
// queue (the main queue in the daemon).

#include "daemons/common/daemon_service.h"
#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/service/node_configuration.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellory {

class PathMonitor;

// One device of a client, with its senders and receivers in list order.
struct PelloryNMOSDevice {
    std::string clientID;
    std::string label;
    std::optional<std::string> deviceDescription;
    std::string deviceID;
    std::vector<std::shared_ptr<const nmos::NMOSSenderSpec>> senders;
    std::vector<std::shared_ptr<const nmos::NMOSReceiverSpec>> receivers;
};

class PelloryNMOSDaemonService : public daemons::DaemonService {
public:
    using NodeFactory = std::function<std::unique_ptr<nmos::NMOSNode>(const NodeParameters&, std::string* error)>;

    struct Options {
        // Makes the node of a rebuild; default NMOSNode::initWithHTTPPort.
        NodeFactory nodeFactory;
        // The LAN test; default lanInterfacePresent().
        std::function<bool()> lanTest;
        // Where transport and activation replies go out; default the main queue.
        platform::dispatch::SerialQueue* replyQueue = nullptr;
        // Watch the host's paths while no LAN interface exists.
        bool monitorPaths = true;
    };

    // The initialiser: the launch line, the first read of the settings file
    // and, with a stored configuration, the node once a LAN is there.
    static std::shared_ptr<PelloryNMOSDaemonService> create(Options options);
    static std::shared_ptr<PelloryNMOSDaemonService> create() { return create(Options()); }
    ~PelloryNMOSDaemonService() override;

    // Registration and the protocol's own methods (XPC handlers).
    void registerClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply) override;
    void unregisterClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply) override;
    void registerClientWithIdentity(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void createDevice(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void addSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void addReceiver(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void removeSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void removeReceiver(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void removeDevice(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void updateSenderTransportParams(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void activateSender(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void getConfiguration(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void updateConfiguration(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void parseSDP(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);

    // The node's delegate (any thread).
    void nodeDidActivateReceiver(const std::string& receiverID, const std::string& sdp);
    std::optional<std::string> nodeSdpForActivatedSender(const std::string& senderID);
    void nodeDidActivateSender(const std::string& senderID, bool masterEnable, const nlohmann::json& active);

    // SenderDictionary / ReceiverDictionary to specs; nothing (with `why`)
    // when the dictionary has no ID or its SDP values would break lines.
    static std::shared_ptr<const nmos::NMOSSenderSpec> senderSpecFromDictionary(const xpc::Dictionary& d,
                                                                               std::string* why);
    static std::shared_ptr<const nmos::NMOSReceiverSpec> receiverSpecFromDictionary(const xpc::Dictionary& d);
    // Null values left out at every level; a null top level stays null.
    static xpc::Value plistSafeJSONObject(const xpc::Value& value);
    // The transport file of `spec` with a client's transport parameters
    // (`legs`: a dictionary per leg of destination_ip, destination_port and
    // source_ip, "auto" keeping the file's value) and the session version
    // moved on; nothing, with the key in `unsafeKey`, when a value would
    // break the file's lines.
    static std::optional<std::string> transportFileWithParams(const nmos::NMOSSenderSpec& spec, const xpc::Array& legs,
                                                              std::string* unsafeKey);

    // The process's controlled end (SIGTERM, SIGINT): after what the
    // configuration queue holds, the node stops as an unregistration (what
    // the registry holds of it deleted, its adverts withdrawn), the path
    // monitor with it, and no node is built any more. True once that is
    // done within `most`; false when the time ran out first (it goes on).
    bool stopForExit(std::chrono::milliseconds most);

    // For tests and the process: state as it is now.
    bool nodeConfigured();
    xpc::Dictionary configurationSnapshot();
    bool hasNode();
    nmos::NMOSNode* nodeForTesting();  // only on the configuration queue
    std::set<std::string> realizedDeviceIDsSnapshot();
    std::map<std::string, PelloryNMOSDevice> devicesSnapshot();
    std::map<std::string, std::string> identitiesSnapshot();
    bool waitingForLan();

protected:
    void addOwnMethods(xpc::ExportedObject& object) override;
    xpc::Dictionary daemonInfo() override;
    std::optional<xpc::Data> bytesToWrite() override;
    void callbackInvalidated(const std::string& clientID) override;
    void callbackFailed(const std::string& clientID, const xpc::Error& error) override;
    void clientLeftLocked(const std::string& clientID) override;

private:
    class Delegate;
    explicit PelloryNMOSDaemonService(Options options);
    void start();
    void registerWith(const xpc::CallContext& context, const xpc::Value& endpoint,
                      const std::optional<std::string>& identity, xpc::Reply reply);
    bool clientMayAct(const xpc::CallContext& context, const std::string& clientID, const char* method);
    void scheduleNodeRebuildWhenNetworkReady();
    void rebuildNode();
    void ensureNodeUUID();
    void broadcastConfigurationChanged();
    bool realizeDeviceID(const std::string& deviceID);
    void realizeAllDevices();
    void removeDevicesForClientIDLocked(const std::string& clientID);
    std::string groupLabel(const std::optional<std::string>& specLabel, const std::string& deviceLabel) const;
    void replyLater(xpc::Reply reply, bool value);
    std::shared_ptr<PelloryNMOSDaemonService> self();

    Options options_;
    std::shared_ptr<Delegate> delegate_;
    // Under the service lock.
    bool nodeConfigured_ = false;
    std::map<std::string, std::string> clientIdentities_;
    std::map<std::string, PelloryNMOSDevice> devices_;
    // A node (re)build realises what the model holds when it gets there, so
    // an entry made before that is in the node already when its call's own
    // step on the configuration queue comes: that step must not add it
    // again. Each realisation of a device takes a number (under the service
    // lock); a call notes the last number when it enters the model.
    std::uint64_t realizations_ = 0;
    std::map<std::string, std::uint64_t> realizedAs_;
    bool realizedSince(const std::string& deviceID, std::uint64_t entered);
    // On the configuration queue.
    std::set<std::string> realizedDeviceIDs_;
    std::optional<xpc::Dictionary> configuration_;
    std::unique_ptr<nmos::NMOSNode> node_;
    std::unique_ptr<PathMonitor> pathMonitor_;
    bool exiting_ = false;
};

}  // namespace pellory
