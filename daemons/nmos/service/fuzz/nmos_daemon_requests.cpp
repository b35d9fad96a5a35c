// Fuzz target of what clients hand the NMOS daemon: any bytes as JSON (the
// values of a call's arguments: dictionaries, arrays, text, numbers), taken
// as the daemon's request handlers take them. A dictionary is read as a
// sender and a receiver dictionary, and checked and merged as a
// configuration update; an array's first member is a sender dictionary and
// its second the legs of a transport parameter update; text is parsed as
// SDP; every value is made safe for a property list.
#include "daemons/nmos/sdp/sdp.h"
#include "daemons/nmos/service/node_configuration.h"
#include "daemons/nmos/service/pellory_nmos_daemon_service.h"
#include "platform/base/bounded_json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace xpc = platform::xpc;
using pellory::PelloryNMOSDaemonService;

constexpr const char* kSenderSdp =
    "v=0\r\n"
    "o=- 1443716955 1443716955 IN IP4 192.0.2.10\r\n"
    "s=Fuzz video\r\n"
    "t=0 0\r\n"
    "a=group:DUP primary secondary\r\n"
    "m=video 50000 RTP/AVP 96\r\n"
    "c=IN IP4 239.100.10.1/64\r\n"
    "a=source-filter: incl IN IP4 239.100.10.1 192.0.2.10\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; TCS=SDR; "
    "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; \r\n"
    "a=mid:primary\r\n"
    "m=video 50002 RTP/AVP 96\r\n"
    "c=IN IP4 239.200.10.1/64\r\n"
    "a=source-filter: incl IN IP4 239.200.10.1 198.51.100.10\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=mid:secondary\r\n";

void updateTransport(const nmos::NMOSSenderSpec& spec, const xpc::Array& legs)
{
    std::string bad;
    const auto file = PelloryNMOSDaemonService::transportFileWithParams(spec, legs, &bad);
    if (file) {
        // What the daemon hands the node reads back as SDP.
        (void)nmos::sdp::dictionaryWithSDPString(*file);
    }
}

// updateConfiguration: the check of the changes, then the whole merged set
// as the node would get it.
void updateConfiguration(const xpc::Dictionary& changes)
{
    if (!pellory::validateConfigurationChanges(changes).ok) {
        return;
    }
    xpc::Dictionary next{{"node_label", xpc::Value("Node")}};
    for (const auto& [key, value] : changes) {
        if (value.isNull()) {
            next.erase(key);
        } else {
            next[key] = value;
        }
    }
    pellory::NodeParameters parameters = pellory::nodeParametersFrom(next, "Host");
    if (parameters.nodeID.empty()) {
        parameters.nodeID = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c01";
    }
    (void)pellory::checkNodeParameters(parameters);
    std::string why;
    if (!pellory::configurationFromJSON(pellory::configurationToJSON(next), &why)) {
        __builtin_trap();  // what is stored must read back
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json json = platform::base::parseBoundedJsonOrDiscarded(text);
    if (json.is_discarded()) {
        return 0;
    }
    const xpc::Value value = pellory::fromJSON(json);
    (void)PelloryNMOSDaemonService::plistSafeJSONObject(value);
    if (value.is(xpc::Kind::Dictionary)) {
        const xpc::Dictionary& d = value.asDictionary();
        std::string why;
        if (const auto sender = PelloryNMOSDaemonService::senderSpecFromDictionary(d, &why)) {
            (void)nmos::sdp::dictionaryWithSDPString(sender->sdpString());
        }
        (void)PelloryNMOSDaemonService::receiverSpecFromDictionary(d);
        updateConfiguration(d);
    } else if (value.is(xpc::Kind::Array) && value.asArray().size() >= 2 &&
               value.asArray()[1].is(xpc::Kind::Array)) {
        const xpc::Array& a = value.asArray();
        nmos::NMOSSenderSpec fallback;
        fallback.setSdpString(kSenderSdp);
        std::string why;
        const auto sender = a[0].is(xpc::Kind::Dictionary)
                                ? PelloryNMOSDaemonService::senderSpecFromDictionary(a[0].asDictionary(), &why)
                                : nullptr;
        updateTransport(sender && !sender->sdpString().empty() ? *sender : fallback, a[1].asArray());
    } else if (value.is(xpc::Kind::String)) {
        (void)nmos::sdp::dictionaryWithSDPString(value.asString());
    }
    return 0;
}
