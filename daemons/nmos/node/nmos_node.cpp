#include "daemons/nmos/node/nmos_node.h"

#include "daemons/nmos/node/dnssd.h"
#include "daemons/nmos/node/node_settings.h"
#include "daemons/nmos/node/registration.h"
#include "daemons/nmos/node/staged_patch.h"
#include "daemons/nmos/sdp/sdp.h"
#include "platform/base/bounded_json.h"
#include "platform/log/log.h"

#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nmos {

using nlohmann::json;

// ------------------------------------------------------------------ checks

std::string canonicalUUID(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

namespace {

// ------------------------------------------------------------------ helpers

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

// TAI nanoseconds: the system clock runs on UTC, 37 leap seconds behind.
std::int64_t taiNowNs()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 37'000'000'000LL;
}

std::string taiText(std::int64_t ns)
{
    return std::to_string(ns / 1'000'000'000LL) + ":" + std::to_string(ns % 1'000'000'000LL);
}

// "<seconds>:<nanoseconds>" as nanoseconds; nullopt when malformed or huge.
std::optional<std::int64_t> parseTai(const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon > 12 ||
        text.size() - colon - 1 > 9) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == colon) {
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        if (i < colon) {
            seconds = seconds * 10 + (text[i] - '0');
        } else {
            nanos = nanos * 10 + (text[i] - '0');
        }
    }
    // The nanosecond part is a count, not a fraction: "5:1" is 5 s + 1 ns.
    return seconds * 1'000'000'000LL + nanos;
}

bool isMulticast(const std::string& address)
{
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return false;
    }
    return (ntohl(a.s_addr) >> 28) == 0xE;
}

// A name-based UUID (SHA-1) under `base`, so that a sender's source and flow
// keep their IDs across node rebuilds.
std::string derivedUUID(const std::string& base, const std::string& tag)
{
    uuid_t ns{};
    if (uuid_parse(base.c_str(), ns) != 0) {
        uuid_clear(ns);
    }
    uuid_t out{};
    uuid_generate_sha1(out, ns, tag.c_str(), tag.size());
    char text[37];
    uuid_unparse_lower(out, text);
    return text;
}

struct HostInterface {
    std::string name;
    std::string mac;  // aa-bb-cc-dd-ee-ff
};

std::vector<HostInterface> hostInterfaces()
{
    std::vector<HostInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) {
            continue;
        }
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        out.push_back({it->ifa_name, mac});
    }
    freeifaddrs(list);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::string firstRoutableIPv4()
{
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) {
        return "127.0.0.1";
    }
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("169.254.", 0) != 0) {
            found = text;
        }
    }
    freeifaddrs(list);
    return found.empty() ? "127.0.0.1" : found;
}

std::chrono::milliseconds envMilliseconds(const char* name, std::chrono::milliseconds fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 3'600'000) {
        return fallback;
    }
    return std::chrono::milliseconds(value);
}

json errorBody(int code, const std::string& error)
{
    return json{{"code", code}, {"error", error}, {"debug", nullptr}};
}

json nullActivation()
{
    return json{{"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
}

// A rational from "30000/1001" or "25".
std::optional<json> rationalOf(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    const auto slash = text.find('/');
    const std::int64_t numerator = sdp::sdpIntegerValue(text.substr(0, slash));
    const std::int64_t denominator = slash == std::string::npos ? 1 : sdp::sdpIntegerValue(text.substr(slash + 1));
    if (numerator <= 0 || denominator <= 0) {
        return std::nullopt;
    }
    return json{{"numerator", numerator}, {"denominator", denominator}};
}

std::string textOf(const sdp::SDPDictionary& d, const char* key, const std::string& fallback = {})
{
    const auto it = d.find(key);
    return it != d.end() && it->second.is(platform::xpc::Kind::String) ? it->second.asString() : fallback;
}

std::int64_t integerOf(const sdp::SDPDictionary& d, const char* key, std::int64_t fallback = 0)
{
    const auto it = d.find(key);
    return it != d.end() && it->second.is(platform::xpc::Kind::Integer) ? it->second.asInteger() : fallback;
}

constexpr std::size_t kMaxBody = 64 * 1024;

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
};

class NodeImpl final : public NMOSNode {
public:
    explicit NodeImpl(Settings settings) : settings_(std::move(settings))
    {
        host_ = settings_.advertised ? *settings_.advertised : firstRoutableIPv4();
        interfaces_ = hostInterfaces();
        nodeVersion_ = nextVersion();
    }

    ~NodeImpl() override { stop(); }

    void setDelegate(std::weak_ptr<NMOSNodeDelegate> delegate) override
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }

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

private:
    // Resource builders; called with mutex_ held.
    std::string nextVersion();
    std::string base() const { return "http://" + host_ + ":" + std::to_string(boundPort_.load()); }
    json nodeResource() const;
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

    // HTTP.
    void installRoutes(httplib::Server& server);
    void handleStagedPatch(bool sender, const std::string& id, const httplib::Request& req, httplib::Response& res);
    // With mutex_ held: makes staged active; returns the delegate call.
    PendingCall activateLocked(bool sender, const std::string& id, const std::string& mode,
                               const json& requestedTime);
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

    std::atomic<int> boundPort_{0};
    std::unique_ptr<httplib::Server> server_;
    std::thread serverThread_;
    std::unique_ptr<detail::RegistrationClient> registration_;
    std::unique_ptr<detail::DnsSd> dnssd_;

    // IS-04 peer-to-peer: each kind's counter (0 to 255, wrapping) changes
    // with every change of a resource of that kind.
    std::map<std::string, unsigned> txtVersions_{{"slf", 0}, {"src", 0}, {"flw", 0},
                                                 {"dvc", 0}, {"snd", 0}, {"rcv", 0}};
    std::vector<std::string> txtRecords() const;
    void bump(std::initializer_list<const char*> kinds);

    std::condition_variable schedulerWake_;
    bool schedulerStop_ = false;
    std::thread scheduler_;
};

std::string NodeImpl::nextVersion()
{
    std::int64_t now = taiNowNs();
    if (now <= lastVersionNs_) {
        now = lastVersionNs_ + 1;
    }
    lastVersionNs_ = now;
    return taiText(now);
}

json NodeImpl::nodeResource() const
{
    json interfaces = json::array();
    for (const auto& i : interfaces_) {
        interfaces.push_back({{"name", i.name}, {"chassis_id", nullptr}, {"port_id", i.mac}});
    }
    const int port = boundPort_.load();
    return json{{"id", settings_.nodeID},
                {"version", nodeVersion_},
                {"label", settings_.label},
                {"description", settings_.description},
                {"tags", json::object()},
                {"href", base() + "/"},
                {"hostname", settings_.hostname},
                {"caps", json::object()},
                {"api",
                 {{"versions", {"v1.3"}},
                  {"endpoints", {{{"host", host_}, {"port", port}, {"protocol", "http"}, {"authorization", false}}}}}},
                {"services", json::array()},
                {"clocks", {{{"name", "clk0"}, {"ref_type", "internal"}}}},
                {"interfaces", interfaces}};
}

json NodeImpl::deviceResource(const std::string& id, const DeviceState& d) const
{
    return json{{"id", id},
                {"version", d.version},
                {"label", d.label},
                {"description", d.description.value_or("")},
                {"tags", json::object()},
                {"type", "urn:x-nmos:device:generic"},
                {"node_id", settings_.nodeID},
                {"senders", d.senders},
                {"receivers", d.receivers},
                {"controls",
                 {{{"href", base() + "/x-nmos/connection/v1.1/"}, {"type", "urn:x-nmos:control:sr-ctrl/v1.1"},
                   {"authorization", false}}}}};
}

// The NMOS group hint "<group>:<role in group>" that lets controllers show a
// device's senders and receivers in their groups.
json groupTags(const std::string& groupLabel, const std::string& role)
{
    json tags = json::object();
    if (!groupLabel.empty()) {
        tags["urn:x-nmos:tag:grouphint/v1.0"] = json::array({groupLabel + ":" + (role.empty() ? "stream" : role)});
    }
    return tags;
}

json NodeImpl::sourceResource(const std::string& id, const SenderState& s) const
{
    const auto& spec = s.spec;
    json source{{"id", derivedUUID(id, "source")},
                {"version", s.sourceVersion},
                {"label", spec.label()},
                {"description", spec.descriptionText().value_or("")},
                {"tags", json::object()},
                {"caps", json::object()},
                {"device_id", s.deviceID},
                {"parents", json::array()},
                {"clock_name", "clk0"}};
    const sdp::SDPDictionary& d = s.sdpDictionary;
    if (spec.format() == sdp::kFormatVideo) {
        source["format"] = "urn:x-nmos:format:video";
        if (auto rate = rationalOf(textOf(d, "videoFrameRate"))) {
            source["grain_rate"] = *rate;
        }
    } else if (spec.format() == sdp::kFormatAudio) {
        source["format"] = "urn:x-nmos:format:audio";
        json channels = json::array();
        const std::int64_t count = std::clamp<std::int64_t>(spec.audioChannels(), 1, 64);
        for (std::int64_t i = 1; i <= count; ++i) {
            channels.push_back({{"label", "Channel " + std::to_string(i)}});
        }
        source["channels"] = channels;
    } else {
        source["format"] = "urn:x-nmos:format:data";
    }
    return source;
}

json NodeImpl::flowResource(const std::string& id, const SenderState& s) const
{
    const auto& spec = s.spec;
    const sdp::SDPDictionary& d = s.sdpDictionary;
    json flow{{"id", derivedUUID(id, "flow")},
              {"version", s.flowVersion},
              {"label", spec.label()},
              {"description", spec.descriptionText().value_or("")},
              {"tags", json::object()},
              {"source_id", derivedUUID(id, "source")},
              {"device_id", s.deviceID},
              {"parents", json::array()}};
    if (spec.format() == sdp::kFormatVideo) {
        const std::string encoding = textOf(d, "videoEncoding", "raw");
        const std::int64_t width = std::max<std::int64_t>(integerOf(d, "videoWidth"), 0);
        const std::int64_t height = std::max<std::int64_t>(integerOf(d, "videoHeight"), 0);
        flow["format"] = "urn:x-nmos:format:video";
        flow["frame_width"] = width;
        flow["frame_height"] = height;
        std::string colorspace = textOf(d, "videoColorimetry", "BT709");
        if (colorspace.empty() || colorspace.find_first_of(" \t") != std::string::npos) {
            colorspace = "BT709";
        }
        flow["colorspace"] = colorspace;
        std::string tcs = spec.transferCharacteristic().value_or(textOf(d, "videoTCS", "SDR"));
        if (tcs.empty() || tcs.find_first_of(" \t") != std::string::npos) {
            tcs = "SDR";
        }
        flow["transfer_characteristic"] = tcs;
        flow["interlace_mode"] = integerOf(d, "videoInterlaced") != 0 ? "interlaced_tff" : "progressive";
        if (auto rate = rationalOf(textOf(d, "videoFrameRate"))) {
            flow["grain_rate"] = *rate;
        }
        if (encoding == "raw") {
            flow["media_type"] = "video/raw";
            const std::string sampling = textOf(d, "videoSamplingFormat", "YCbCr-4:2:2");
            const std::int64_t depth = std::max<std::int64_t>(integerOf(d, "videoBitDepth", 10), 1);
            std::int64_t chromaWidth = width;
            std::int64_t chromaHeight = height;
            if (sampling.find("4:2:2") != std::string::npos) {
                chromaWidth = width / 2;
            } else if (sampling.find("4:2:0") != std::string::npos) {
                chromaWidth = width / 2;
                chromaHeight = height / 2;
            }
            json components = json::array();
            if (sampling.rfind("RGB", 0) == 0) {
                for (const char* name : {"R", "G", "B"}) {
                    components.push_back({{"name", name}, {"width", width}, {"height", height}, {"bit_depth", depth}});
                }
            } else {
                components.push_back({{"name", "Y"}, {"width", width}, {"height", height}, {"bit_depth", depth}});
                for (const char* name : {"Cb", "Cr"}) {
                    components.push_back(
                        {{"name", name}, {"width", chromaWidth}, {"height", chromaHeight}, {"bit_depth", depth}});
                }
            }
            flow["components"] = components;
        } else {
            std::string subtype = encoding;
            if (subtype.find_first_of(" \t/") != std::string::npos || subtype.empty()) {
                subtype = "jxsv";
            }
            flow["media_type"] = "video/" + subtype;
        }
    } else if (spec.format() == sdp::kFormatAudio) {
        // "L24/48000/2": encoding, sample rate, channels.
        const std::string description = textOf(d, "audioFormatDescription", "L24/48000");
        const auto first = description.find('/');
        std::string encoding = description.substr(0, first);
        if (encoding.empty() || encoding.find_first_of(" \t") != std::string::npos) {
            encoding = "L24";
        }
        std::int64_t rate = first == std::string::npos ? 48000 : sdp::sdpIntegerValue(description.substr(first + 1));
        if (rate <= 0) {
            rate = 48000;
        }
        std::int64_t depth = encoding.size() > 1 && encoding[0] == 'L' ? sdp::sdpIntegerValue(encoding.substr(1)) : 24;
        if (depth <= 0) {
            depth = 24;
        }
        flow["format"] = "urn:x-nmos:format:audio";
        flow["media_type"] = "audio/" + encoding;
        flow["sample_rate"] = {{"numerator", rate}};
        flow["bit_depth"] = depth;
    } else {
        flow["format"] = "urn:x-nmos:format:data";
        flow["media_type"] = "video/smpte291";
        if (auto rate = rationalOf(textOf(d, "ancFramerate"))) {
            flow["grain_rate"] = *rate;
        }
    }
    return flow;
}

bool NodeImpl::senderRedundant(const SenderState& s) const
{
    if (s.spec.redundant()) {
        return *s.spec.redundant();
    }
    return !textOf(s.sdpDictionary, "secondaryIPAddress").empty();
}

json NodeImpl::bindings(bool redundant) const
{
    json out = json::array();
    const std::size_t wanted = redundant ? 2 : 1;
    for (std::size_t i = 0; i < wanted && i < interfaces_.size(); ++i) {
        out.push_back(interfaces_[i].name);
    }
    return out;
}

json NodeImpl::senderResource(const std::string& id, const SenderState& s) const
{
    const std::string destination = textOf(s.sdpDictionary, "primaryIPAddress");
    const json& active = s.connection.active;
    return json{{"id", id},
                {"version", s.version},
                {"label", s.spec.label()},
                {"description", s.spec.descriptionText().value_or("")},
                {"tags", groupTags(s.groupLabel, s.spec.label())},
                {"caps", json::object()},
                {"flow_id", derivedUUID(id, "flow")},
                {"transport", isMulticast(destination) || destination.empty() ? "urn:x-nmos:transport:rtp.mcast"
                                                                             : "urn:x-nmos:transport:rtp.ucast"},
                {"device_id", s.deviceID},
                {"manifest_href", base() + "/x-nmos/connection/v1.1/single/senders/" + id + "/transportfile"},
                {"interface_bindings", bindings(senderRedundant(s))},
                {"subscription", {{"receiver_id", active.value("receiver_id", json())},
                                  {"active", active.value("master_enable", false)}}}};
}

json NodeImpl::receiverResource(const std::string& id, const ReceiverState& r) const
{
    json receiver{{"id", id},
                  {"version", r.version},
                  {"label", r.spec.label()},
                  {"description", r.spec.descriptionText().value_or("")},
                  {"tags", groupTags(r.groupLabel, r.spec.label())},
                  {"device_id", r.deviceID},
                  {"transport", "urn:x-nmos:transport:rtp"},
                  {"interface_bindings", bindings(false)},
                  {"subscription", {{"sender_id", r.connection.active.value("sender_id", json())},
                                    {"active", r.connection.active.value("master_enable", false)}}}};
    if (r.spec.format() == sdp::kFormatVideo) {
        receiver["format"] = "urn:x-nmos:format:video";
        receiver["caps"] = {{"media_types", {"video/raw", "video/jxsv"}}};
    } else if (r.spec.format() == sdp::kFormatAudio) {
        receiver["format"] = "urn:x-nmos:format:audio";
        receiver["caps"] = {{"media_types", {"audio/L24", "audio/L16"}}};
    } else {
        receiver["format"] = "urn:x-nmos:format:data";
        receiver["caps"] = {{"media_types", {"video/smpte291"}}};
    }
    return receiver;
}

json NodeImpl::senderParamsFromSdp(const SenderState& s, bool resolved) const
{
    const sdp::SDPDictionary& d = s.sdpDictionary;
    const auto leg = [&](const char* source, const char* destination, const char* port) {
        const std::string src = textOf(d, source);
        const std::string dst = textOf(d, destination);
        const std::int64_t p = integerOf(d, port);
        json out{{"source_ip", isValidIPv4Address(src) ? json(src) : json(resolved ? host_ : "auto")},
                 {"destination_ip", isValidIPv4Address(dst) ? json(dst) : json(resolved ? "0.0.0.0" : "auto")},
                 {"source_port", resolved ? json(5004) : json("auto")},
                 {"destination_port", p > 0 && p < 65536 ? json(p) : (resolved ? json(5004) : json("auto"))},
                 {"rtp_enabled", true}};
        return out;
    };
    json params = json::array({leg("sourceIPAddress", "primaryIPAddress", "primaryPayloadPortNumber")});
    if (senderRedundant(s)) {
        params.push_back(leg("secondarySourceIPAddress", "secondaryIPAddress", "secondaryPayloadPortNumber"));
    }
    return params;
}

json NodeImpl::receiverDefaultParams() const
{
    return json::array({{{"source_ip", nullptr},
                         {"multicast_ip", nullptr},
                         {"interface_ip", "auto"},
                         {"destination_port", "auto"},
                         {"rtp_enabled", true}}});
}

std::vector<std::string> NodeImpl::txtRecords() const
{
    std::vector<std::string> txt{"api_proto=http", "api_ver=v1.3", "api_auth=false"};
    for (const char* kind : {"slf", "src", "flw", "dvc", "snd", "rcv"}) {
        txt.push_back(std::string("ver_") + kind + "=" + std::to_string(txtVersions_.at(kind)));
    }
    return txt;
}

void NodeImpl::bump(std::initializer_list<const char*> kinds)
{
    for (const char* kind : kinds) {
        txtVersions_[kind] = (txtVersions_[kind] + 1) % 256;
    }
    if (dnssd_) {
        dnssd_->updateTxt(txtRecords());
    }
}

void NodeImpl::post(const std::string& type, const std::string& id, json data)
{
    if (registration_) {
        registration_->enqueue({detail::RegistryOp::Kind::Post, type, id, std::move(data)});
    }
}

void NodeImpl::withdraw(const std::string& type, const std::string& id)
{
    static const std::map<std::string, const char*> kinds{{"source", "src"}, {"flow", "flw"}, {"device", "dvc"},
                                                          {"sender", "snd"}, {"receiver", "rcv"}};
    if (const auto it = kinds.find(type); it != kinds.end()) {
        bump({it->second});
    }
    if (registration_) {
        registration_->enqueue({detail::RegistryOp::Kind::Delete, type, id, {}});
    }
}

void NodeImpl::announceDevice(const std::string& id)
{
    DeviceState& d = devices_.at(id);
    d.version = nextVersion();
    post("device", id, deviceResource(id, d));
    bump({"dvc"});
}

void NodeImpl::announceSender(const std::string& id, bool withSourceAndFlow)
{
    SenderState& s = senders_.at(id);
    if (withSourceAndFlow) {
        s.sourceVersion = nextVersion();
        s.flowVersion = nextVersion();
        post("source", derivedUUID(id, "source"), sourceResource(id, s));
        post("flow", derivedUUID(id, "flow"), flowResource(id, s));
    }
    s.version = nextVersion();
    post("sender", id, senderResource(id, s));
    if (withSourceAndFlow) {
        bump({"src", "flw", "snd"});
    } else {
        bump({"snd"});
    }
}

void NodeImpl::announceReceiver(const std::string& id)
{
    ReceiverState& r = receivers_.at(id);
    r.version = nextVersion();
    post("receiver", id, receiverResource(id, r));
    bump({"rcv"});
}

std::vector<detail::RegistryOp> NodeImpl::snapshot()
{
    std::lock_guard lock(mutex_);
    using Op = detail::RegistryOp;
    std::vector<Op> ops{{Op::Kind::Post, "node", settings_.nodeID, nodeResource()}};
    for (const auto& [id, d] : devices_) {
        ops.push_back({Op::Kind::Post, "device", id, deviceResource(id, d)});
    }
    for (const auto& [id, s] : senders_) {
        ops.push_back({Op::Kind::Post, "source", derivedUUID(id, "source"), sourceResource(id, s)});
    }
    for (const auto& [id, s] : senders_) {
        ops.push_back({Op::Kind::Post, "flow", derivedUUID(id, "flow"), flowResource(id, s)});
    }
    for (const auto& [id, s] : senders_) {
        ops.push_back({Op::Kind::Post, "sender", id, senderResource(id, s)});
    }
    for (const auto& [id, r] : receivers_) {
        ops.push_back({Op::Kind::Post, "receiver", id, receiverResource(id, r)});
    }
    return ops;
}

// ------------------------------------------------------------------ operations

std::optional<std::string> NodeImpl::addDeviceWithLabel(const std::string& label,
                                                        const std::optional<std::string>& description,
                                                        const std::string& deviceID)
{
    if (!isValidUUID(deviceID)) {
        logLine(platform::log::Type::Error, "refused device ID that is no UUID");
        return std::nullopt;
    }
    const std::string id = canonicalUUID(deviceID);
    std::lock_guard lock(mutex_);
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
    if (dev == devices_.end() || senders_.contains(id) || receivers_.contains(id)) {
        return false;
    }
    SenderState& s = senders_[id];
    s.spec = spec;
    s.spec.setSenderID(id);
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
    dev->second.senders.push_back(id);
    announceSender(id, true);
    announceDevice(device);
    return true;
}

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
    auto& list = devices_.at(device).senders;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    withdraw("sender", id);
    withdraw("flow", derivedUUID(id, "flow"));
    withdraw("source", derivedUUID(id, "source"));
    announceDevice(device);
    return true;
}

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
    active["activation"] = {{"mode", "activate_immediate"},
                            {"requested_time", nullptr},
                            {"activation_time", taiText(taiNowNs())}};
    it->second.connection.staged["master_enable"] = masterEnable;
    announceSender(id, false);
    return true;
}

// ------------------------------------------------------------------ IS-05

namespace {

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

bool isAutoOrPort(const json& v)
{
    if (v.is_string()) {
        return v.get<std::string>() == "auto";
    }
    return v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535;
}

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
            const json& mode = value["mode"];
            const json requested = value.value("requested_time", json());
            if (!requested.is_null() && !(requested.is_string() && parseTai(requested.get<std::string>()))) {
                return "requested_time must be <seconds>:<nanoseconds> or null";
            }
            if (mode.is_string() && mode != "activate_immediate" && !requested.is_string()) {
                return "a scheduled activation needs a requested_time";
            }
        } else if (key == "transport_params") {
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
                        ok = isAutoOrIPv4(v, !sender) && !(!sender && v.is_string() && v == "auto");
                    } else if (k == "multicast_ip") {
                        ok = v.is_null() || (v.is_string() && isValidIPv4Address(v.get<std::string>()));
                    } else {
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
            return "unknown key " + key;
        }
    }
    return {};
}

// Resolves "auto" values of the legs for the active endpoint.
json resolveLegs(json legs, bool sender, const std::string& host)
{
    for (json& leg : legs) {
        for (auto& [k, v] : leg.items()) {
            if (!(v.is_string() && v == "auto")) {
                continue;
            }
            if (k == "destination_port" || k == "source_port") {
                v = 5004;
            } else if (k == "destination_ip") {
                v = "0.0.0.0";
            } else {
                v = host;
            }
        }
        (void)sender;
    }
    return legs;
}

}  // namespace

PendingCall NodeImpl::activateLocked(bool sender, const std::string& id, const std::string& mode,
                                     const json& requestedTime)
{
    Connection& c = sender ? senders_.at(id).connection : receivers_.at(id).connection;
    json active = c.staged;
    active["transport_params"] = resolveLegs(active["transport_params"], sender, host_);
    active["activation"] = {{"mode", mode}, {"requested_time", requestedTime}, {"activation_time", taiText(taiNowNs())}};
    c.active = active;
    c.staged["activation"] = nullActivation();
    c.scheduledAtNs.reset();
    PendingCall call;
    call.id = id;
    call.masterEnable = active.value("master_enable", false);
    call.active = active;
    if (sender) {
        call.kind = PendingCall::Kind::Sender;
        announceSender(id, false);
    } else {
        call.kind = PendingCall::Kind::Receiver;
        const json& file = active["transport_file"];
        call.sdp = file.contains("data") && file["data"].is_string() ? file["data"].get<std::string>() : "";
        announceReceiver(id);
    }
    return call;
}

void NodeImpl::deliver(const std::vector<PendingCall>& calls)
{
    std::shared_ptr<NMOSNodeDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) {
        return;
    }
    for (const PendingCall& call : calls) {
        try {
            if (call.kind == PendingCall::Kind::Receiver) {
                delegate->nmosNodeDidActivateReceiver(*this, call.id, call.sdp);
            } else {
                if (auto sdpText = delegate->nmosNodeSdpForActivatedSender(*this, call.id)) {
                    std::lock_guard lock(mutex_);
                    const auto it = senders_.find(call.id);
                    if (it != senders_.end() && it->second.spec.sdpString() != *sdpText) {
                        it->second.spec.setSdpString(*sdpText);
                        it->second.sdpDictionary = sdp::dictionaryWithSDPString(*sdpText);
                        announceSender(call.id, true);
                    }
                }
                delegate->nmosNodeDidActivateSender(*this, call.id, call.masterEnable, call.active);
            }
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("activation delegate failed: ") + e.what());
        }
    }
}

void NodeImpl::handleStagedPatch(bool sender, const std::string& rawID, const httplib::Request& req,
                                 httplib::Response& res)
{
    const auto reply = [&](int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    if (req.body.size() > kMaxBody) {
        reply(413, errorBody(413, "request body too large"));
        return;
    }
    const json body = platform::base::parseBoundedJsonOrDiscarded(req.body);
    if (body.is_discarded()) {
        reply(400, errorBody(400, "request body is not valid JSON"));
        return;
    }
    const std::string id = rawID;
    std::vector<PendingCall> calls;
    {
        std::unique_lock lock(mutex_);
        Connection* c = nullptr;
        std::size_t legs = 1;
        if (sender) {
            const auto it = senders_.find(id);
            if (it != senders_.end()) {
                c = &it->second.connection;
                legs = c->staged["transport_params"].size();
            }
        } else {
            const auto it = receivers_.find(id);
            if (it != receivers_.end()) {
                c = &it->second.connection;
                legs = c->staged["transport_params"].size();
            }
        }
        if (!c) {
            reply(404, errorBody(404, std::string(sender ? "sender" : "receiver") + " not found"));
            return;
        }
        const std::string problem = checkStagedPatchImpl(sender, body, legs);
        if (!problem.empty()) {
            reply(400, errorBody(400, problem));
            return;
        }
        const bool cancelOnly = body.size() == 1 && body.contains("activation") && body["activation"]["mode"].is_null();
        if (c->scheduledAtNs && !cancelOnly) {
            reply(423, errorBody(423, "a scheduled activation is pending; cancel it first"));
            return;
        }
        json& staged = c->staged;
        for (const auto& [key, value] : body.items()) {
            if (key == "transport_params") {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    for (const auto& [k, v] : value[i].items()) {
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
                    json& leg = staged["transport_params"][0];
                    const json* given =
                        body.contains("transport_params") ? &body["transport_params"][0] : nullptr;
                    const auto set = [&](const char* k, json v) {
                        if (!given || !given->contains(k)) {
                            leg[k] = std::move(v);
                        }
                    };
                    const std::string dst = textOf(d, "primaryIPAddress");
                    const std::string src = textOf(d, "sourceIPAddress");
                    const std::int64_t port = integerOf(d, "primaryPayloadPortNumber");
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
                staged[key] = value;
            }
        }
        json response;
        int status = 200;
        if (body.contains("activation")) {
            const json& activation = body["activation"];
            const json requested = activation.value("requested_time", json());
            if (activation["mode"].is_null()) {
                c->scheduledAtNs.reset();
                staged["activation"] = nullActivation();
                response = staged;
            } else {
                const std::string mode = activation["mode"].get<std::string>();
                if (mode == "activate_immediate") {
                    calls.push_back(activateLocked(sender, id, mode, nullptr));
                    response = c->staged;
                    response["activation"] = {{"mode", mode},
                                              {"requested_time", nullptr},
                                              {"activation_time", c->active["activation"]["activation_time"]}};
                } else {
                    if (!requested.is_string()) {
                        reply(400, errorBody(400, "a scheduled activation needs a requested_time"));
                        return;
                    }
                    const std::int64_t t = *parseTai(requested.get<std::string>());
                    const std::int64_t at = mode == "activate_scheduled_absolute" ? t : taiNowNs() + t;
                    c->scheduledAtNs = at;
                    staged["activation"] = {{"mode", mode}, {"requested_time", requested}, {"activation_time", taiText(at)}};
                    response = staged;
                    status = 202;
                    schedulerWake_.notify_all();
                }
            }
        } else {
            response = staged;
        }
        reply(status, response);
    }
    deliver(calls);
}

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
                const json staged = c.staged["activation"];
                calls.push_back(activateLocked(sender, id, staged.value("mode", std::string("activate_scheduled_absolute")),
                                               staged.value("requested_time", json())));
            }
            lock.unlock();
            deliver(calls);
            lock.lock();
            continue;
        }
        if (earliest) {
            const auto wait = std::chrono::nanoseconds(*earliest - now);
            schedulerWake_.wait_for(lock, std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1)));
        } else {
            schedulerWake_.wait(lock);
        }
    }
}

// ------------------------------------------------------------------ HTTP routes

void NodeImpl::installRoutes(httplib::Server& server)
{
    const auto sendJson = [](httplib::Response& res, const json& body, int status = 200) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    const std::string uuid = "([0-9a-fA-F-]{36})";

    server.Get(R"(/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"x-nmos/"}));
    });
    server.Get(R"(/x-nmos/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"node/", "connection/"}));
    });
    server.Get(R"(/x-nmos/node/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"v1.3/"}));
    });
    server.Get(R"(/x-nmos/node/v1\.3/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"}));
    });
    server.Get(R"(/x-nmos/node/v1\.3/self/?)", [this, sendJson](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, nodeResource());
    });

    // Collections and single resources of the Node API.
    const auto collection = [this](const std::string& kind) {
        json out = json::array();
        if (kind == "devices") {
            for (const auto& [id, d] : devices_) {
                out.push_back(deviceResource(id, d));
            }
        } else if (kind == "sources") {
            for (const auto& [id, s] : senders_) {
                out.push_back(sourceResource(id, s));
            }
        } else if (kind == "flows") {
            for (const auto& [id, s] : senders_) {
                out.push_back(flowResource(id, s));
            }
        } else if (kind == "senders") {
            for (const auto& [id, s] : senders_) {
                out.push_back(senderResource(id, s));
            }
        } else if (kind == "receivers") {
            for (const auto& [id, r] : receivers_) {
                out.push_back(receiverResource(id, r));
            }
        }
        return out;
    };
    server.Get(R"(/x-nmos/node/v1\.3/(devices|sources|flows|senders|receivers)/?)",
               [this, sendJson, collection](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   sendJson(res, collection(req.matches[1]));
               });
    server.Get(R"(/x-nmos/node/v1\.3/(devices|sources|flows|senders|receivers)/)" + uuid + "/?",
               [this, sendJson, collection](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   const std::string id = canonicalUUID(std::string(req.matches[2]));
                   for (const json& item : collection(req.matches[1])) {
                       if (item["id"] == id) {
                           sendJson(res, item);
                           return;
                       }
                   }
                   sendJson(res, errorBody(404, "resource not found"), 404);
               });

    // Connection API.
    server.Get(R"(/x-nmos/connection/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"v1.1/"}));
    });
    server.Get(R"(/x-nmos/connection/v1\.1/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"bulk/", "single/"}));
    });
    server.Get(R"(/x-nmos/connection/v1\.1/single/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"senders/", "receivers/"}));
    });
    server.Get(R"(/x-nmos/connection/v1\.1/bulk/?)", [sendJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, json::array({"senders/", "receivers/"}));
    });
    server.Post(R"(/x-nmos/connection/v1\.1/bulk/(senders|receivers)/?)",
                [sendJson](const httplib::Request&, httplib::Response& res) {
                    sendJson(res, errorBody(501, "bulk changes are not offered; use the single endpoints"), 501);
                });
    server.Get(R"(/x-nmos/connection/v1\.1/single/(senders|receivers)/?)",
               [this, sendJson](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   json out = json::array();
                   if (req.matches[1] == "senders") {
                       for (const auto& [id, s] : senders_) {
                           out.push_back(id + "/");
                       }
                   } else {
                       for (const auto& [id, r] : receivers_) {
                           out.push_back(id + "/");
                       }
                   }
                   sendJson(res, out);
               });
    server.Get(R"(/x-nmos/connection/v1\.1/single/(senders|receivers)/)" + uuid + "/?",
               [this, sendJson](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   const bool sender = req.matches[1] == "senders";
                   const std::string id = canonicalUUID(std::string(req.matches[2]));
                   if (sender ? !senders_.contains(id) : !receivers_.contains(id)) {
                       sendJson(res, errorBody(404, "not found"), 404);
                       return;
                   }
                   json out = json::array({"constraints/", "staged/", "active/", "transporttype/"});
                   if (sender) {
                       out.push_back("transportfile/");
                   }
                   sendJson(res, out);
               });
    server.Get(R"(/x-nmos/connection/v1\.1/single/(senders|receivers)/)" + uuid +
                   R"(/(constraints|staged|active|transporttype)/?)",
               [this, sendJson](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   const bool sender = req.matches[1] == "senders";
                   const std::string id = canonicalUUID(std::string(req.matches[2]));
                   const std::string what = req.matches[3];
                   const Connection* c = nullptr;
                   if (sender) {
                       const auto it = senders_.find(id);
                       c = it == senders_.end() ? nullptr : &it->second.connection;
                   } else {
                       const auto it = receivers_.find(id);
                       c = it == receivers_.end() ? nullptr : &it->second.connection;
                   }
                   if (!c) {
                       sendJson(res, errorBody(404, "not found"), 404);
                       return;
                   }
                   if (what == "staged") {
                       sendJson(res, c->staged);
                   } else if (what == "active") {
                       sendJson(res, c->active);
                   } else if (what == "transporttype") {
                       sendJson(res, "urn:x-nmos:transport:rtp");
                   } else {
                       // Every supported parameter has an entry; an empty
                       // one leaves it to the schema's own limits.
                       json leg = json::object();
                       for (const std::string& name : sender ? kSenderParams : kReceiverParams) {
                           leg[name] = json::object();
                       }
                       json legs = json::array();
                       for (std::size_t i = 0; i < c->staged["transport_params"].size(); ++i) {
                           legs.push_back(leg);
                       }
                       sendJson(res, legs);
                   }
               });
    server.Get(R"(/x-nmos/connection/v1\.1/single/senders/)" + uuid + "/transportfile/?",
               [this, sendJson](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   const auto it = senders_.find(canonicalUUID(std::string(req.matches[1])));
                   if (it == senders_.end() || it->second.spec.sdpString().empty()) {
                       sendJson(res, errorBody(404, "no transport file"), 404);
                       return;
                   }
                   res.set_content(it->second.spec.sdpString(), "application/sdp");
               });
    server.Patch(R"(/x-nmos/connection/v1\.1/single/(senders|receivers)/)" + uuid + "/staged/?",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     handleStagedPatch(req.matches[1] == "senders", canonicalUUID(std::string(req.matches[2])), req,
                                       res);
                 });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const int code = res.status >= 400 ? res.status : 500;
            res.set_content(errorBody(code, code == 404 ? "no such path" : "request failed").dump(),
                            "application/json");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(errorBody(500, "internal error").dump(), "application/json");
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
    });
}

bool NodeImpl::start()
{
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            return true;
        }
    }
    auto server = std::make_unique<httplib::Server>();
    server->set_payload_max_length(kMaxBody);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    installRoutes(*server);
    std::string bindHost = "0.0.0.0";
    if (settings_.advertised) {
        bindHost = *settings_.advertised;
    }
    int port = settings_.httpPort;
    bool bound = false;
    if (port == 0) {
        port = server->bind_to_any_port(bindHost);
        bound = port > 0;
        if (!bound && bindHost != "0.0.0.0") {
            bindHost = "0.0.0.0";
            port = server->bind_to_any_port(bindHost);
            bound = port > 0;
        }
    } else {
        bound = server->bind_to_port(bindHost, port);
        if (!bound && bindHost != "0.0.0.0") {
            // The advertised address need not be one of this host's (NAT).
            bindHost = "0.0.0.0";
            bound = server->bind_to_port(bindHost, port);
        }
    }
    if (!bound) {
        logLine(platform::log::Type::Error, "cannot listen on port " + std::to_string(settings_.httpPort));
        return false;
    }
    boundPort_ = port;
    server_ = std::move(server);
    auto listenEnded = std::make_shared<std::atomic<bool>>(false);
    serverThread_ = std::thread([this, listenEnded] {
        server_->listen_after_bind();
        *listenEnded = true;
    });
    // The server's stop only ends a server that is already listening: a
    // stop that came before the thread got there would be lost, and the
    // join in stop() would wait for ever.
    while (!server_->is_running() && !*listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        schedulerStop_ = false;
        nodeVersion_ = nextVersion();
    }
    scheduler_ = std::thread([this] { schedulerLoop(); });

    detail::RegistrationClient::Timing timing;
    timing.heartbeat = envMilliseconds("ZIR_NMOS_HEARTBEAT_MS", timing.heartbeat);
    timing.backoffFirst = std::min(timing.backoffFirst, timing.heartbeat);
    timing.backoffMax = std::min(timing.backoffMax, timing.heartbeat * 6);
    timing.requestTimeout = std::min(timing.requestTimeout, std::max(timing.heartbeat, std::chrono::milliseconds(500)));
    registration_ = std::make_unique<detail::RegistrationClient>(
        settings_.nodeID, [this] { return snapshot(); }, timing);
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
            settings_.hostname, port, txt, [this](const std::string& url) { registration_->setRegistry(url); });
        std::string error;
        if (dnssd->start(&error)) {
            std::lock_guard lock(mutex_);
            dnssd_ = std::move(dnssd);
            dnssd_->updateTxt(txtRecords());
        } else {
            logLine(platform::log::Type::Default, "no DNS-SD advertisement: " + error);
        }
    }
    logLine(platform::log::Type::Default, "node " + settings_.nodeID + " listening on port " + std::to_string(port));
    return true;
}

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
        dnssd = std::move(dnssd_);
    }
    if (dnssd) {
        dnssd->stop();
    }
    if (registration_) {
        registration_->stop();
    }
    if (scheduler_.joinable()) {
        scheduler_.join();
    }
    if (server_) {
        server_->stop();
    }
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
    registration_.reset();
    server_.reset();
}

}  // namespace

std::string detail::checkStagedPatch(bool sender, const json& body, std::size_t legs)
{
    return checkStagedPatchImpl(sender, body, legs);
}

std::unique_ptr<NMOSNode> NMOSNode::initWithHTTPPort(std::int32_t httpPort, const std::string& nodeID,
                                                     const std::string& label, const std::string& description,
                                                     const std::optional<std::string>& registryIPAddress,
                                                     std::int32_t registryPort,
                                                     const std::optional<std::string>& registryVersion,
                                                     const std::optional<std::string>& advertisedIPAddress,
                                                     const std::string& hostname, std::string* error)
{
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
    Settings settings;
    settings.httpPort = httpPort;
    settings.nodeID = canonicalUUID(nodeID);
    settings.label = label;
    settings.description = description;
    if (registryIPAddress) {
        settings.registryURL =
            "http://" + *registryIPAddress + ":" + std::to_string(registryPort) + "/x-nmos/registration/v1.3";
    }
    settings.advertised = advertisedIPAddress;
    settings.hostname = hostname;
    return std::make_unique<NodeImpl>(std::move(settings));
}

}  // namespace nmos
