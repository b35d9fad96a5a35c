#pragma once
// The NMOS node the NMOS daemon publishes: an AMWA IS-04 v1.3 Node API
// (self, devices, sources, flows, senders, receivers, with the node's clocks
// and interfaces), registration with a registry (each resource POSTed in
// order, a heartbeat every 5 s, registration again after a 404, deletion on
// stop, back-off after failures), DNS-SD advertisement through Avahi when no
// registry is configured, and an AMWA IS-05 v1.1 Connection API for each
// sender and receiver (constraints, staged, active, transport file,
// immediate and scheduled activation).
//
// Who does what: the daemon creates a node with initWithHTTPPort, sets its
// delegate, starts it, describes devices, senders and receivers, and stops
// it before dropping it. Controllers reach the node over HTTP; an IS-05
// activation is reported to the delegate.
//
// Threads: the operations below are meant to be called from one serial
// queue (the daemon's configuration queue) but are safe from any thread;
// the node keeps its own copies of every spec it is given (later changes to
// the caller's object never reach the node). Delegate calls come from the
// node's control worker (changes made over HTTP, one at a time) or its
// activation timer thread, never while a node lock is held, so the
// delegate may call back into the node.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nmos {

// A sender as the daemon describes it. Format: 0 video, 1 audio,
// 2 ancillary data (other values are kept and published as data).
class NMOSSenderSpec {
public:
    void setSenderID(std::string value) { senderID_ = std::move(value); }
    void setLabel(std::string value) { label_ = std::move(value); }
    void setDescriptionText(std::optional<std::string> value) { descriptionText_ = std::move(value); }
    void setGroupLabel(std::optional<std::string> value) { groupLabel_ = std::move(value); }
    void setFormat(std::int64_t value) { format_ = value; }
    void setAudioChannels(std::int64_t value) { audioChannels_ = value; }
    void setSdpString(std::string value) { sdpString_ = std::move(value); }
    void setTransferCharacteristic(std::optional<std::string> value) { transferCharacteristic_ = std::move(value); }
    void setRedundant(std::optional<bool> value) { redundant_ = value; }

    const std::string& senderID() const { return senderID_; }
    const std::string& label() const { return label_; }
    const std::optional<std::string>& descriptionText() const { return descriptionText_; }
    const std::optional<std::string>& groupLabel() const { return groupLabel_; }
    std::int64_t format() const { return format_; }
    std::int64_t audioChannels() const { return audioChannels_; }
    const std::string& sdpString() const { return sdpString_; }
    const std::optional<std::string>& transferCharacteristic() const { return transferCharacteristic_; }
    const std::optional<bool>& redundant() const { return redundant_; }

private:
    std::string senderID_;
    std::string label_;
    std::optional<std::string> descriptionText_;
    std::optional<std::string> groupLabel_;
    std::int64_t format_ = 0;
    std::int64_t audioChannels_ = 2;
    std::string sdpString_;
    std::optional<std::string> transferCharacteristic_;
    std::optional<bool> redundant_;
};

class NMOSReceiverSpec {
public:
    void setReceiverID(std::string value) { receiverID_ = std::move(value); }
    void setLabel(std::string value) { label_ = std::move(value); }
    void setDescriptionText(std::optional<std::string> value) { descriptionText_ = std::move(value); }
    void setGroupLabel(std::optional<std::string> value) { groupLabel_ = std::move(value); }
    void setFormat(std::int64_t value) { format_ = value; }

    const std::string& receiverID() const { return receiverID_; }
    const std::string& label() const { return label_; }
    const std::optional<std::string>& descriptionText() const { return descriptionText_; }
    const std::optional<std::string>& groupLabel() const { return groupLabel_; }
    std::int64_t format() const { return format_; }

private:
    std::string receiverID_;
    std::string label_;
    std::optional<std::string> descriptionText_;
    std::optional<std::string> groupLabel_;
    std::int64_t format_ = 0;
};

class NMOSNode;

// Implemented by the daemon. Called on the node's threads (see above).
class NMOSNodeDelegate {
public:
    virtual ~NMOSNodeDelegate() = default;
    // An IS-05 activation of a receiver took effect; `sdp` is the transport
    // file the controller staged (empty when it staged none).
    virtual void nmosNodeDidActivateReceiver(NMOSNode& node, const std::string& receiverID,
                                             const std::string& sdp) = 0;
    // The transport file of a sender that is being activated; nullopt keeps
    // the file the node holds.
    virtual std::optional<std::string> nmosNodeSdpForActivatedSender(NMOSNode& node,
                                                                     const std::string& senderID) = 0;
    // An IS-05 activation of a sender took effect; `activeParameters` is the
    // sender's active resource as the Connection API now serves it (a JSON
    // object with "master_enable", "activation", "transport_params", ...).
    virtual void nmosNodeDidActivateSender(NMOSNode& node, const std::string& senderID, bool masterEnable,
                                           const nlohmann::json& activeParameters) = 0;
};

class NMOSNode {
public:
    // A node for the given settings, or nullptr when one is not acceptable:
    // the node ID must be a UUID; the HTTP port 0 to 65535 (0 picks a free
    // one, see boundHTTPPort); a registry address, when given, a dotted IPv4
    // address with a registry port of 1 to 65535; a registry version, when
    // given, "v1.3"; an advertised address, when given, a dotted IPv4
    // address; the hostname a DNS label (letters, digits, "-"). `error`,
    // when given, receives the reason of a refusal.
    static std::unique_ptr<NMOSNode> initWithHTTPPort(
        std::int32_t httpPort, const std::string& nodeID, const std::string& label, const std::string& description,
        const std::optional<std::string>& registryIPAddress, std::int32_t registryPort,
        const std::optional<std::string>& registryVersion, const std::optional<std::string>& advertisedIPAddress,
        const std::string& hostname, std::string* error = nullptr);

    virtual ~NMOSNode() = default;
    NMOSNode(const NMOSNode&) = delete;
    NMOSNode& operator=(const NMOSNode&) = delete;

    // Held without ownership; calls stop once the delegate is gone.
    virtual void setDelegate(std::weak_ptr<NMOSNodeDelegate> delegate) = 0;
    // Opens the HTTP APIs and begins registration (or advertisement).
    // False when the HTTP port cannot be bound.
    virtual bool start() = 0;
    // Deletes the node's registration, withdraws its advertisement and
    // closes the HTTP APIs. Always called before the node is dropped (the
    // destructor stops it too). Idempotent.
    virtual void stop() = 0;

    // The assigned device ID (the canonical form of `deviceID`), or nullopt
    // when the ID is no UUID.
    virtual std::optional<std::string> addDeviceWithLabel(const std::string& label,
                                                           const std::optional<std::string>& description,
                                                           const std::string& deviceID) = 0;
    virtual bool updateDeviceWithID(const std::string& deviceID, const std::string& label,
                                    const std::optional<std::string>& description) = 0;
    // Removes the device with its senders and receivers.
    virtual bool removeDevice(const std::string& deviceID) = 0;

    // The node keeps its own copy of the sender or receiver description.
    // False for an unknown device, an ID that is no UUID, or an ID already
    // in use.
    virtual bool addSender(const NMOSSenderSpec& spec, const std::string& deviceID, const std::string& groupLabel) = 0;
    virtual bool addReceiver(const NMOSReceiverSpec& spec, const std::string& deviceID,
                             const std::string& groupLabel) = 0;
    virtual bool removeSenderWithID(const std::string& senderID, const std::string& deviceID) = 0;
    virtual bool removeReceiverWithID(const std::string& receiverID, const std::string& deviceID) = 0;
    // False for an ID the node does not hold.
    virtual bool updateSenderWithID(const std::string& senderID, const std::string& label,
                                    const std::string& groupLabel, std::int64_t format) = 0;
    virtual bool updateReceiverWithID(const std::string& receiverID, const std::string& label,
                                      const std::string& groupLabel, std::int64_t format) = 0;

    // Replaces the sender's transport file (its IS-05 transport file and the
    // transport parameters derived from it).
    virtual bool updateTransportFile(const std::string& sdp, const std::string& senderID) = 0;
    // Sets the sender's active master_enable as an immediate activation does.
    virtual bool activateSender(const std::string& senderID, bool masterEnable) = 0;

    // The port the HTTP APIs listen on once started (the requested one, or
    // the one picked for 0); 0 before start.
    virtual int boundHTTPPort() const = 0;
    // Whether the registry accepted the node and heartbeats go on.
    virtual bool registered() const = 0;

protected:
    NMOSNode() = default;
};

// Checks of the settings a node accepts, for callers that refuse
// configuration updates before a node is built.
// A UUID in any case, of RFC 4122 versions 1 to 5 with the standard variant
// (the form every NMOS ID must have).
bool isValidUUID(std::string_view text);
// A dotted-quad IPv4 address, each part 0 to 255 without leading zeros.
bool isValidIPv4Address(std::string_view text);
// The lower-case form of a UUID in any case.
std::string canonicalUUID(std::string_view text);

}  // namespace nmos
