/*
 * Turns the node's in-memory state into the JSON that controllers and the registry read, and marks
 * when that JSON changes. The builders read the settings, the device, sender and receiver maps and
 * each sender's parsed SDP, filling gaps with defaults. An announce call stamps a new version,
 * builds the resource, queues it for registration and steps the advert's counters; withdraw queues
 * a removal instead, and snapshot lists the whole model at once. snapshot takes mutex_ itself,
 * while the other members expect it to be held. The free functions handle time, UUIDs, interfaces,
 * paths and dictionary values.
 */
#include "daemons/nmos/node/node_impl.h"

#include "daemons/nmos/sdp/sdp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nmos {

using nlohmann::json;

// ------------------------------------------------------------------ checks

std::string canonicalUUID(std::string_view text)
{
    // Only folds case; length and shape are not checked. Text that is no UUID passes through and
    // is left to fail the caller's ID comparison.
    std::string out(text);
    for (char& c : out) {
        // tolower is undefined for negative values other than EOF, and a plain char above 127 can
        // be negative, hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}


namespace detail {

// ------------------------------------------------------------------ helpers

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

std::int64_t taiNowNs()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The cast fixes the unit, since the tick of system_clock differs between standard libraries.
    // The offset is a constant, so it does not follow later leap seconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 37'000'000'000LL;
}

std::string taiText(std::int64_t ns)
{
    // The nanoseconds are not padded with zeros: 5,000,000,001 ns gives "5:1", which parseTai
    // turns back into the same count.
    return std::to_string(ns / 1'000'000'000LL) + ":" + std::to_string(ns % 1'000'000'000LL);
}

std::optional<std::int64_t> parseTai(const std::string& text)
{
    const auto colon = text.find(':');
    // Both sides need at least one digit. Nine digits at most keep the nanoseconds below one
    // second, so "5:1000000000" is refused rather than carried over.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon > 19 ||
        text.size() - colon - 1 > 9) {
        return std::nullopt;
    }
    // Seconds up to those whose nanosecond count still fits an int64.
    constexpr std::int64_t kMaxSeconds = (std::numeric_limits<std::int64_t>::max() - 999'999'999) / 1'000'000'000;
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == colon) {
            continue;
        }
        // Signs, spaces and a second colon all end here, because only the first colon is skipped
        // above.
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        if (i < colon) {
            seconds = seconds * 10 + (text[i] - '0');
            // Tested after each digit, so the value cannot overflow before it is refused: it
            // enters a step at 9223372035 at most and leaves it at 92233720359 at most. The limit
            // also leaves room for the 999999999 ns that may be added at the end.
            if (seconds > kMaxSeconds) {
                return std::nullopt;
            }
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
    // Only dotted IPv4 text parses. Empty text therefore counts as not multicast, and
    // senderResource has to test for it separately.
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return false;
    }
    // Multicast addresses have 1110 as their top four bits. A first octet of 239 is 0xEF and
    // passes, 192 is 0xC0 and does not. The shift needs host byte order, hence ntohl.
    return (ntohl(a.s_addr) >> 28) == 0xE;
}

std::string derivedUUID(const std::string& base, const std::string& tag)
{
    uuid_t ns{};
    // A base that does not parse is replaced by the nil UUID as namespace, so the result then
    // depends on the tag alone.
    if (uuid_parse(base.c_str(), ns) != 0) {
        uuid_clear(ns);
    }
    uuid_t out{};
    uuid_generate_sha1(out, ns, tag.c_str(), tag.size());
    // 36 characters of UUID text and the terminating null.
    char text[37];
    uuid_unparse_lower(out, text);
    return text;
}


std::vector<HostInterface> hostInterfaces()
{
    std::vector<HostInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An entry may come without an address, so the pointer is tested before its family is
        // read. The AF_PACKET entries are the ones that carry the hardware address.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // The format below reads exactly six bytes, so links with a hardware address of another
        // length are left out.
        if (ll->sll_halen != 6) {
            continue;
        }
        // Six pairs of hex digits, five dashes and the terminating null make 18.
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        out.push_back({it->ifa_name, mac});
    }
    freeifaddrs(list);
    // The system promises no order, while bindings() picks interfaces by position; sorting by name
    // keeps the list the same from one call to the next.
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
        // Link-local addresses are passed over, and found stays empty, so the loop goes on to the
        // next entry.
        if (std::string(text).rfind("169.254.", 0) != 0) {
            found = text;
        }
    }
    freeifaddrs(list);
    // With no usable address, or when the list cannot be read, callers still get an address that
    // parses: loopback.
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
    // The whole text must be a number from 1 ms to one hour. "250ms" stops at the 'm' and gives
    // the fallback, and so does a number too large for long, which strtol clamps to a value
    // outside the range.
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

namespace {

// A rational from "30000/1001" or "25".
std::optional<json> rationalOf(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    const auto slash = text.find('/');
    // Without a slash, substr takes the whole text and the denominator is 1: "25" gives 25/1,
    // "30000/1001" gives 30000/1001. A zero or negative part gives nullopt, and the callers then
    // leave grain_rate out.
    const std::int64_t numerator = sdp::sdpIntegerValue(text.substr(0, slash));
    const std::int64_t denominator = slash == std::string::npos ? 1 : sdp::sdpIntegerValue(text.substr(slash + 1));
    if (numerator <= 0 || denominator <= 0) {
        return std::nullopt;
    }
    return json{{"numerator", numerator}, {"denominator", denominator}};
}

}  // namespace

std::string textOf(const sdp::SDPDictionary& d, const char* key, const std::string& fallback)
{
    const auto it = d.find(key);
    // The fallback serves for a missing key or a value of another kind. A string that is present
    // but empty is returned as it is, so callers that cannot use an empty one test again.
    return it != d.end() && it->second.is(platform::xpc::Kind::String) ? it->second.asString() : fallback;
}

std::int64_t integerOf(const sdp::SDPDictionary& d, const char* key, std::int64_t fallback)
{
    const auto it = d.find(key);
    return it != d.end() && it->second.is(platform::xpc::Kind::Integer) ? it->second.asInteger() : fallback;
}

ApiResponse jsonResponse(const json& body, int status)
{
    ApiResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body.dump();
    return r;
}

ApiResponse errorResponse(int status, const std::string& error)
{
    // The same number goes into the HTTP status and the body's "code", so the two cannot disagree.
    return jsonResponse(errorBody(status, error), status);
}

std::vector<std::string_view> pathSegments(std::string_view target)
{
    // The segments are views into the caller's text, which must outlive them.
    // "/x-nmos/node/v1.3/senders/?a=1" gives four: x-nmos, node, v1.3 and senders.
    target = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string_view> out;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto segment = target.substr(0, slash);
        if (!segment.empty()) {
            out.push_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        target.remove_prefix(slash + 1);
    }
    return out;
}

// ------------------------------------------------------------------ resources

std::string NodeImpl::nextVersion()
{
    std::int64_t now = taiNowNs();
    // Versions must rise strictly, even when the clock is set back or two calls fall on the same
    // nanosecond. With a last version of 100 and a clock at 90, the next one is 101.
    if (now <= lastVersionNs_) {
        now = lastVersionNs_ + 1;
    }
    lastVersionNs_ = now;
    // Every change of an IS-04 resource takes a new version: the Node
    // API's cached answers are stale from here.
    ++generation_;
    return taiText(now);
}

json NodeImpl::nodeResource() const
{
    json interfaces = json::array();
    for (const auto& i : interfaces_) {
        interfaces.push_back({{"name", i.name}, {"chassis_id", nullptr}, {"port_id", i.mac}});
    }
    const int port = boundPort_.load();
    // The version is read and not renewed: this builder also runs for plain GET requests, which
    // must not look like a change.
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
                {"clocks", json::array({clockResource()})},
                {"interfaces", interfaces}};
}

// The clock the senders' transport files name (ts-refclk): PTP, traceable
// to TAI when they say "traceable", or the grandmaster one of them names.
// The ID of a traceable clock is not in the files; its placeholder is zero.
// The daemon hears nothing of the card's PTP state, so it never claims a
// lock it cannot know of.
json NodeImpl::clockResource() const
{
    std::string gmid;
    // The map is ordered by sender ID, so when several senders name a grandmaster, the same one
    // wins each time.
    for (const auto& [id, s] : senders_) {
        std::string named = canonicalUUID(textOf(s.sdpDictionary, "grandmasterClockID"));
        std::replace(named.begin(), named.end(), ':', '-');
        // Eight pairs of hex digits and seven dashes make 23 characters, with a dash at positions
        // 2, 5, 8 and so on up to 20. Colons were turned into dashes above, so both spellings
        // pass; a word such as "traceable" already fails on its length.
        bool wellFormed = named.size() == 23;
        for (std::size_t at = 0; wellFormed && at < named.size(); ++at) {
            const char c = named[at];
            wellFormed = at % 3 == 2 ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (wellFormed) {
            gmid = named;
            break;
        }
    }
    // The name must stay equal to the clock_name in sourceResource, which refers to this clock by
    // it.
    return json{{"name", "clk0"},
                {"ref_type", "ptp"},
                {"traceable", gmid.empty()},
                {"version", "IEEE1588-2008"},
                {"gmid", gmid.empty() ? "00-00-00-00-00-00-00-00" : gmid},
                {"locked", false}};
}

json NodeImpl::deviceResource(const std::string& id, const DeviceState& d) const
{
    // The version comes from the stored state, so it has to be stamped before this is called, as
    // announceDevice does. The control link is built from base() on each call and so carries the
    // port bound at that moment.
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

namespace {

// The NMOS group hint "<group>:<role in group>" that lets controllers show a
// device's senders and receivers in their groups.
json groupTags(const std::string& groupLabel, const std::string& role)
{
    json tags = json::object();
    if (!groupLabel.empty()) {
        // An empty role would leave the hint ending in a colon, so "stream" stands in: group "Cam
        // 1" without a role gives "Cam 1:stream". Without a group there is no hint at all.
        tags["urn:x-nmos:tag:grouphint/v1.0"] = json::array({groupLabel + ":" + (role.empty() ? "stream" : role)});
    }
    return tags;
}

}  // namespace

json NodeImpl::sourceResource(const std::string& id, const SenderState& s) const
{
    const auto& spec = s.spec;
    // The id passed in is the sender's. The source's own is derived from it, and flowResource
    // derives the same value for source_id, so the two agree without being stored.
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
        // At least one channel is listed and at most 64: a count of 0 gives 1, a count of 100
        // gives 64.
        const std::int64_t count = std::clamp<std::int64_t>(spec.audioChannels(), 1, 64);
        for (std::int64_t i = 1; i <= count; ++i) {
            channels.push_back({{"label", "Channel " + std::to_string(i)}});
        }
        source["channels"] = channels;
    } else {
        source["format"] = "urn:x-nmos:format:data";
        // The source runs at the rate of its flow.
        if (auto rate = rationalOf(textOf(d, "ancFramerate"))) {
            source["grain_rate"] = *rate;
        }
    }
    return source;
}

json NodeImpl::flowResource(const std::string& id, const SenderState& s) const
{
    const auto& spec = s.spec;
    const sdp::SDPDictionary& d = s.sdpDictionary;
    // senderResource repeats this derivation for its flow_id, so the "flow" tag must be the same
    // in both places, as it must in nodeApi, announceSender and snapshot.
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
        // textOf falls back only when the key is missing or not a string, so an empty value, or
        // one with blanks in it, is caught here.
        if (colorspace.empty() || colorspace.find_first_of(" \t") != std::string::npos) {
            colorspace = "BT709";
        }
        flow["colorspace"] = colorspace;
        // A value set in the spec takes precedence over the one in the SDP. Either is then put
        // through the same test as the colorspace.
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
            // The chroma planes start at full size and shrink with the sampling: 1920x1080 gives
            // 960x1080 for 4:2:2 and 960x540 for 4:2:0, and any other sampling keeps 1920x1080.
            std::int64_t chromaWidth = width;
            std::int64_t chromaHeight = height;
            if (sampling.find("4:2:2") != std::string::npos) {
                chromaWidth = width / 2;
            } else if (sampling.find("4:2:0") != std::string::npos) {
                chromaWidth = width / 2;
                chromaHeight = height / 2;
            }
            json components = json::array();
            // RGB has no subsampled planes, so all three components take the full frame size and
            // the chroma size is not used.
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
            // The encoding becomes the second half of a media type, so a blank or a slash in it
            // would break the type, and an empty one would leave it unfinished.
            if (subtype.find_first_of(" \t/") != std::string::npos || subtype.empty()) {
                subtype = "jxsv";
            }
            flow["media_type"] = "video/" + subtype;
        }
    } else if (spec.format() == sdp::kFormatAudio) {
        // "L24/48000/2": encoding, sample rate, channels.
        const std::string description = textOf(d, "audioFormatDescription", "L24/48000");
        // If there is no slash, the whole text is the encoding and the rate is taken as 48000.
        const auto first = description.find('/');
        std::string encoding = description.substr(0, first);
        if (encoding.empty() || encoding.find_first_of(" \t") != std::string::npos) {
            encoding = "L24";
        }
        std::int64_t rate = first == std::string::npos ? 48000 : sdp::sdpIntegerValue(description.substr(first + 1));
        if (rate <= 0) {
            rate = 48000;
        }
        // The sample depth is read from the encoding's name: "L16" gives 16. A name that does not
        // begin with L, or a number that is not positive, gives 24.
        std::int64_t depth = encoding.size() > 1 && encoding[0] == 'L' ? sdp::sdpIntegerValue(encoding.substr(1)) : 24;
        if (depth <= 0) {
            depth = 24;
        }
        flow["format"] = "urn:x-nmos:format:audio";
        flow["media_type"] = "audio/" + encoding;
        flow["sample_rate"] = {{"numerator", rate}};
        flow["bit_depth"] = depth;
    } else {
        // This branch takes every format that is neither video nor audio, as the last branches of
        // sourceResource and receiverResource do.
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
    // redundant() is optional: a value set there decides, even when it is false, and only without
    // one does a secondary address in the SDP count.
    if (s.spec.redundant()) {
        return *s.spec.redundant();
    }
    return !textOf(s.sdpDictionary, "secondaryIPAddress").empty();
}

json NodeImpl::bindings(bool redundant) const
{
    json out = json::array();
    const std::size_t wanted = redundant ? 2 : 1;
    // Stops at the end of the list, so a host with a single interface yields one name even for a
    // redundant sender, and a host with none yields an empty array.
    for (std::size_t i = 0; i < wanted && i < interfaces_.size(); ++i) {
        out.push_back(interfaces_[i].name);
    }
    return out;
}

namespace {

// A parked (master_enable false) sender or receiver is inactive and names
// no peer; a sender names its receiver only when it sends unicast to it:
// to the destination it was activated with, whatever address its file was
// first written for.
json senderSubscription(const json& active, std::string_view transport)
{
    // The value() calls throw on anything but a JSON object, so an active connection must already
    // be one when it gets here.
    const bool enabled = active.value("master_enable", false);
    const json receiver = active.value("receiver_id", json());
    bool unicast = transport == "urn:x-nmos:transport:rtp.ucast";
    // The key is looked for before it is read, because operator[] on a const json object has no
    // defined result for a missing key.
    const json* legs = active.is_object() && active.contains("transport_params") ? &active["transport_params"] : nullptr;
    if (legs && legs->is_array() && !legs->empty() && (*legs)[0].is_object()) {
        // Only the first leg decides, which senderParamsFromSdp fills from the primary address. An
        // empty destination or "auto" names no address, so the verdict drawn from the transport
        // stands.
        const auto destination = (*legs)[0].find("destination_ip");
        if (destination != (*legs)[0].end() && destination->is_string() && !destination->get<std::string>().empty() &&
            destination->get<std::string>() != "auto") {
            // This can overturn the transport either way: a sender whose file has a multicast
            // address but which was activated towards a unicast one does name its receiver.
            unicast = !isMulticast(destination->get<std::string>());
        }
    }
    return json{{"receiver_id", enabled && unicast ? receiver : json()}, {"active", enabled}};
}

json receiverSubscription(const json& active)
{
    const bool enabled = active.value("master_enable", false);
    return json{{"sender_id", enabled ? active.value("sender_id", json()) : json()}, {"active", enabled}};
}

}  // namespace

json NodeImpl::senderResource(const std::string& id, const SenderState& s) const
{
    const std::string destination = textOf(s.sdpDictionary, "primaryIPAddress");
    const json& active = s.connection.active;
    // A sender without a destination is listed as multicast. Empty text needs its own test because
    // isMulticast answers false for it.
    const char* transport = isMulticast(destination) || destination.empty() ? "urn:x-nmos:transport:rtp.mcast"
                                                                              : "urn:x-nmos:transport:rtp.ucast";
    return json{{"id", id},
                {"version", s.version},
                {"label", s.spec.label()},
                {"description", s.spec.descriptionText().value_or("")},
                {"tags", groupTags(s.groupLabel, s.spec.label())},
                {"caps", json::object()},
                {"flow_id", derivedUUID(id, "flow")},
                {"transport", transport},
                {"device_id", s.deviceID},
                {"manifest_href", base() + "/x-nmos/connection/v1.1/single/senders/" + id + "/transportfile"},
                {"interface_bindings", bindings(senderRedundant(s))},
                {"subscription", senderSubscription(active, transport)}};
}

json NodeImpl::receiverResource(const std::string& id, const ReceiverState& r) const
{
    // The transport is the general RTP one, without the .mcast or .ucast that senders carry. One
    // interface is bound, in line with the single leg of receiverDefaultParams.
    json receiver{{"id", id},
                  {"version", r.version},
                  {"label", r.spec.label()},
                  {"description", r.spec.descriptionText().value_or("")},
                  {"tags", groupTags(r.groupLabel, r.spec.label())},
                  {"device_id", r.deviceID},
                  {"transport", "urn:x-nmos:transport:rtp"},
                  {"interface_bindings", bindings(false)},
                  {"subscription", receiverSubscription(r.connection.active)}};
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
    // The primary leg must come first, since senderSubscription reads the destination from index
    // 0.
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
        // at() fits a const method, where operator[] cannot be used, and throws for a kind that is
        // not in txtVersions_, so a new kind has to be added there as well as to this list.
        txt.push_back(std::string("ver_") + kind + "=" + std::to_string(txtVersions_.at(kind)));
    }
    return txt;
}

void NodeImpl::bump(std::initializer_list<const char*> kinds)
{
    for (const char* kind : kinds) {
        // Wraps from 255 to 0, so a reader can tell that a counter differs but not which value is
        // newer.
        txtVersions_[kind] = (txtVersions_[kind] + 1) % 256;
    }
    // The counters move even without an advert, and the full set of records is sent each time.
    // Passing several kinds in one call therefore costs a single update.
    if (dnssd_) {
        dnssd_->updateTxt(txtRecords());
    }
}

void NodeImpl::post(const std::string& type, const std::string& id, json data)
{
    // Without a registration client the resource is dropped here; snapshot can rebuild it from the
    // model later.
    if (registration_) {
        registration_->enqueue({detail::RegistryOp::Kind::Post, type, id, std::move(data)});
    }
}

void NodeImpl::withdraw(const std::string& type, const std::string& id)
{
    ++generation_;  // a resource goes: the cached collections are stale
    // Maps the resource types used towards the registry to the short names of the TXT counters. A
    // type that is not listed moves no counter, but its removal is still queued below.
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
    // at() throws for an unknown ID, so the entry must be in the map before it is announced; the
    // same holds for senders and receivers.
    DeviceState& d = devices_.at(id);
    // The version is stamped before the resource is built, because the builder copies it from the
    // state.
    d.version = nextVersion();
    post("device", id, deviceResource(id, d));
    bump({"dvc"});
}

void NodeImpl::announceSender(const std::string& id, bool withSourceAndFlow)
{
    SenderState& s = senders_.at(id);
    // False leaves the source and flow with their old versions, for changes that touch the sender
    // alone.
    if (withSourceAndFlow) {
        s.sourceVersion = nextVersion();
        s.flowVersion = nextVersion();
        // Posted in the order of reference: the flow names its source and the sender names its
        // flow, and a registry expects the resource referred to before the one that refers to it.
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
    // Unlike the other members here, this one locks for itself. The mutex is not recursive, so a
    // caller that already holds it would deadlock.
    std::lock_guard lock(mutex_);
    using Op = detail::RegistryOp;
    // The order follows the references: the node, then devices, which name it, then sources, flows
    // and senders, and last receivers. Nothing is stamped on the way, so each entry repeats the
    // version it already has.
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


}  // namespace detail

}  // namespace nmos
