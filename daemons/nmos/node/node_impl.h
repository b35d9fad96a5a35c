#pragma once
// The node's insides, shared by its parts: the resource model
// (node_resources.cpp), the operations and life cycle (nmos_node.cpp), the
// IS-04 Node API (node_api.cpp) and the IS-05 Connection API
// (connection_api.cpp), served by http_server.cpp.
//
// One model, one lock: `mutex_` guards every resource, connection and
// counter below. Resource builders and `...Locked` functions are called
// with it held; HTTP handlers take it for the time of one answer. Delegate
// calls are made without it (see deliver()).

#include "daemons/nmos/node/dnssd.h"
#include "daemons/nmos/node/http_server.h"
#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/node/registration.h"
#include "daemons/nmos/sdp/sdp.h"
#include "platform/log/log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nmos::detail {

using nlohmann::json;

// ------------------------------------------------------------------ helpers

void logLine(platform::log::Type type, const std::string& message);

// TAI nanoseconds now: the system clock runs on UTC, 37 leap seconds behind.
std::int64_t taiNowNs();
std::string taiText(std::int64_t ns);
// "<seconds>:<nanoseconds>" as nanoseconds; nullopt when malformed or when
// it does not fit the nanosecond count.
std::optional<std::int64_t> parseTai(const std::string& text);

bool isMulticast(const std::string& address);
// A name-based UUID (SHA-1) under `base`, so that a sender's source and flow
// keep their IDs across node rebuilds.
std::string derivedUUID(const std::string& base, const std::string& tag);
std::chrono::milliseconds envMilliseconds(const char* name, std::chrono::milliseconds fallback);

json errorBody(int code, const std::string& error);
json nullActivation();
std::string textOf(const sdp::SDPDictionary& d, const char* key, const std::string& fallback = {});
std::int64_t integerOf(const sdp::SDPDictionary& d, const char* key, std::int64_t fallback = 0);

constexpr std::size_t kMaxBody = 64 * 1024;

// See checkStagedPatch (staged_patch.h).
std::string checkStagedPatchImpl(bool sender, const json& body, std::size_t legs);

struct HostInterface {
    std::string name;
    std::string mac;  // aa-bb-cc-dd-ee-ff
};
std::vector<HostInterface> hostInterfaces();
std::string firstRoutableIPv4();

// The answer of a JSON body.
ApiResponse jsonResponse(const json& body, int status = 200);
ApiResponse errorResponse(int status, const std::string& error);

// A request path split at '/' without its query; empty segments (a trailing
// or doubled slash) are dropped.
std::vector<std::string_view> pathSegments(std::string_view target);

// ------------------------------------------------------------------ model

struct Connection {
    json staged;
    json active;
    std::optional<std::int64_t> scheduledAtNs;  // TAI
};

struct DeviceState {
    std::string label;
    std::optional<std::string> description;
    std::string version;
    std::vector<std::string> senders;
    std::vector<std::string> receivers;
};

struct SenderState {
    NMOSSenderSpec spec;  // the node's own copy
    sdp::SDPDictionary sdpDictionary;  // spec.sdpString() read once per change
    std::string deviceID;
    std::string groupLabel;
    std::string version;
    std::string sourceVersion;
    std::string flowVersion;
    Connection connection;
};

struct ReceiverState {
    NMOSReceiverSpec spec;
    std::string deviceID;
    std::string groupLabel;
    std::string version;
    Connection connection;
};

struct Settings {
    int httpPort = 0;
    std::string nodeID;
    std::string label;
    std::string description;
    std::string registryURL;  // empty: none configured
    std::optional<std::string> advertised;
    std::string hostname;
};

// One delegate call, made after the model lock is released.
struct PendingCall {
    enum class Kind { Receiver, Sender } kind;
    std::string id;
    std::string sdp;
    bool masterEnable = false;
    json active;
    json requestedLegs;  // a sender's staged legs, "auto" unresolved
};

// The outcome of one staged PATCH: status and body, as a single request
// or one item of a bulk request answers it.
struct StageResult {
    int status = 200;
    json body;
};

class NodeImpl final : public NMOSNode {
public:
    explicit NodeImpl(Settings settings);
    ~NodeImpl() override { stop(); }

    void setDelegate(std::weak_ptr<NMOSNodeDelegate> delegate) override;
    bool start() override;
    void stop() override;

    std::optional<std::string> addDeviceWithLabel(const std::string& label, const std::optional<std::string>& description,
                                                  const std::string& deviceID) override;
    bool updateDeviceWithID(const std::string& deviceID, const std::string& label,
                            const std::optional<std::string>& description) override;
    bool removeDevice(const std::string& deviceID) override;
    bool addSender(const NMOSSenderSpec& spec, const std::string& deviceID, const std::string& groupLabel) override;
    bool addReceiver(const NMOSReceiverSpec& spec, const std::string& deviceID, const std::string& groupLabel) override;
    bool removeSenderWithID(const std::string& senderID, const std::string& deviceID) override;
    bool removeReceiverWithID(const std::string& receiverID, const std::string& deviceID) override;
    bool updateSenderWithID(const std::string& senderID, const std::string& label, const std::string& groupLabel,
                            std::int64_t format) override;
    bool updateReceiverWithID(const std::string& receiverID, const std::string& label, const std::string& groupLabel,
                              std::int64_t format) override;
    bool updateTransportFile(const std::string& sdp, const std::string& senderID) override;
    bool activateSender(const std::string& senderID, bool masterEnable) override;

    int boundHTTPPort() const override { return boundPort_.load(); }
    bool registered() const override { return registration_ && registration_->registered(); }
    // Told of each request of the registration as it goes (see
    // RegistrationClient::setSendListener). Set before start.
    void setRegistrationSendListener(RegistrationClient::SendListener listener)
    {
        sendListener_ = std::move(listener);
    }

    // HTTP (nmos_node.cpp): every request enters here, on an I/O thread
    // (and, for the fuzz target of the node's requests, straight from it).
    void route(ApiRequest&& request, Responder respond);

private:
    // Resource builders (node_resources.cpp); called with mutex_ held.
    std::string nextVersion();
    std::string base() const { return "http://" + host_ + ":" + std::to_string(boundPort_.load()); }
    json nodeResource() const;
    json clockResource() const;
    json deviceResource(const std::string& id, const DeviceState& d) const;
    json sourceResource(const std::string& id, const SenderState& s) const;
    json flowResource(const std::string& id, const SenderState& s) const;
    json senderResource(const std::string& id, const SenderState& s) const;
    json receiverResource(const std::string& id, const ReceiverState& r) const;
    json bindings(bool redundant) const;
    bool senderRedundant(const SenderState& s) const;
    json senderParamsFromSdp(const SenderState& s, bool resolved) const;
    json receiverDefaultParams() const;
    std::vector<detail::RegistryOp> snapshot();
    void announceDevice(const std::string& id);
    void announceSender(const std::string& id, bool withSourceAndFlow);
    void announceReceiver(const std::string& id);
    void post(const std::string& type, const std::string& id, json data);
    void withdraw(const std::string& type, const std::string& id);
    std::vector<std::string> txtRecords() const;
    void bump(std::initializer_list<const char*> kinds);
    // The transport file of a sender as its active parameters make it,
    // under its session version (file_versions.h).
    std::string activeTransportFile(const SenderState& s) const;

    // Runs `work` on the control worker (for requests that change state and
    // may call the delegate); false when the node is stopping.
    bool onWorker(std::function<void()> work);
    void workerLoop();

    // Node API (node_api.cpp).
    ApiResponse nodeApi(const std::vector<std::string_view>& path, const ApiRequest& request);

    // Connection API (connection_api.cpp).
    // nullopt when the request changes state and must go to the worker.
    std::optional<ApiResponse> connectionApi(const std::vector<std::string_view>& path, const ApiRequest& request);
    ApiResponse connectionChange(const std::vector<std::string_view>& path, const ApiRequest& request);
    ApiResponse stagedPatch(bool sender, const std::string& id, const std::string& body);
    ApiResponse bulkPost(bool sender, const std::string& body);
    // With mutex_ held: applies a checked PATCH body; may add delegate calls.
    StageResult stageLocked(bool sender, const std::string& id, const json& body, std::vector<PendingCall>& calls);
    // With mutex_ held: makes staged active; returns the delegate call.
    PendingCall activateLocked(bool sender, const std::string& id, const std::string& mode, const json& requestedTime);
    void deliver(const std::vector<PendingCall>& calls);
    void schedulerLoop();

    Settings settings_;
    std::string host_;
    std::vector<HostInterface> interfaces_;

    mutable std::mutex mutex_;
    std::weak_ptr<NMOSNodeDelegate> delegate_;
    std::string nodeVersion_;
    std::int64_t lastVersionNs_ = 0;
    std::map<std::string, DeviceState> devices_;
    std::map<std::string, SenderState> senders_;
    std::map<std::string, ReceiverState> receivers_;
    bool running_ = false;

    // The Node API's collection answers, built once per generation of the
    // resources (see nextVersion) and shared by the I/O threads.
    struct CachedAnswer {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> body;
    };
    std::atomic<std::uint64_t> generation_{1};
    std::mutex cacheMutex_;
    std::map<std::string, CachedAnswer, std::less<>> cache_;

    // IS-04 peer-to-peer: each kind's counter (0 to 255, wrapping) changes
    // with every change of a resource of that kind.
    std::map<std::string, unsigned> txtVersions_{{"slf", 0}, {"src", 0}, {"flw", 0},
                                                 {"dvc", 0}, {"snd", 0}, {"rcv", 0}};

    std::atomic<int> boundPort_{0};
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<detail::RegistrationClient> registration_;
    RegistrationClient::SendListener sendListener_;
    std::unique_ptr<detail::DnsSd> dnssd_;
    // DNS-SD hands registries on only until the node stops: the stop's
    // DELETEs go to the registry the node was on.
    std::mutex discoveryMutex_;
    bool discoveryOpen_ = false;  // under discoveryMutex_
    bool advertised_ = true;  // the node runs peer to peer: no registry holds it (under mutex_)
    // Hands the advert each change in the order decided, outside mutex_
    // (the advert logs each, and a slow log must not hold up the Node
    // API). Taken before mutex_, never under it.
    std::mutex advertMutex_;

    std::condition_variable schedulerWake_;
    bool schedulerStop_ = false;
    std::thread scheduler_;

    // The control worker: state changes from HTTP, one at a time, off the
    // I/O threads (the delegate may take its time).
    std::mutex workMutex_;
    std::condition_variable workWake_;
    std::deque<std::function<void()>> work_;
    bool workStop_ = true;
    std::thread worker_;
};

}  // namespace nmos::detail
