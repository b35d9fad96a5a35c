// Fuzz target of the node's HTTP requests past the server: any bytes as one
// request ("METHOD target" on the first line, the body after it) into the
// node's router, against a running node with a device, a redundant video
// sender, an audio sender and two receivers. Staged PATCHes go on to be
// merged and activated (immediately or on the schedule), transport files
// rewritten, bulk requests and the Node API's receiver target taken, so
// that what a check lets through meets the code behind it.
//
// The node listens on loopback only and its registry is a refused loopback
// port, so nothing leaves the machine.
#include "daemons/nmos/node/node_impl.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

constexpr const char* kNodeID = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c01";
constexpr const char* kDeviceID = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c02";
// The seeds use these IDs in their paths.
constexpr const char* kVideoSender = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c10";
constexpr const char* kAudioSender = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c11";
constexpr const char* kVideoReceiver = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c20";
constexpr const char* kAudioReceiver = "5f0c1a6e-8d3b-4c7e-9a41-2b6f0d8e1c21";

constexpr const char* kVideoSdp =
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
    "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:127\r\n"
    "a=mediaclk:direct=0\r\n"
    "a=mid:primary\r\n"
    "m=video 50002 RTP/AVP 96\r\n"
    "c=IN IP4 239.200.10.1/64\r\n"
    "a=source-filter: incl IN IP4 239.200.10.1 198.51.100.10\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; TCS=SDR; "
    "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; \r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:127\r\n"
    "a=mediaclk:direct=0\r\n"
    "a=mid:secondary\r\n";

constexpr const char* kAudioSdp =
    "v=0\r\n"
    "o=- 1543226711 1543226711 IN IP4 192.0.2.10\r\n"
    "s=Fuzz audio\r\n"
    "t=0 0\r\n"
    "m=audio 46848 RTP/AVP 102\r\n"
    "c=IN IP4 232.130.55.188/32\r\n"
    "a=source-filter: incl IN IP4 232.130.55.188 192.0.2.10\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:EC-46-70-FF-FE-00-CE-DE:0\r\n"
    "a=rtpmap:102 L24/48000/2\r\n"
    "a=mediaclk:direct=0\r\n"
    "a=ptime:1\r\n";

// Takes every activation; hands out no transport file of its own.
class Delegate : public nmos::NMOSNodeDelegate {
public:
    void nmosNodeDidActivateReceiver(nmos::NMOSNode&, const std::string&, const std::string&) override {}
    std::optional<std::string> nmosNodeSdpForActivatedSender(nmos::NMOSNode&, const std::string&) override
    {
        return std::nullopt;
    }
    void nmosNodeDidActivateSender(nmos::NMOSNode&, const std::string&, bool, const nlohmann::json&) override {}
};

nmos::detail::NodeImpl* node()
{
    static std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    static std::unique_ptr<nmos::NMOSNode> made = [] {
        // Failed registrations retry (and drop their queued changes) often.
        ::setenv("ZIR_NMOS_HEARTBEAT_MS", "100", 1);
        // libcurl (and the TLS library's exit handlers) set up before the
        // node, so that they are torn down after it at exit, not under its
        // registration thread.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::string error;
        auto n = nmos::NMOSNode::initWithHTTPPort(0, kNodeID, "fuzz", "fuzzed node", "127.0.0.1", 1, "v1.3",
                                                  "127.0.0.1", "fuzz", &error);
        if (!n || !n->start()) {
            std::abort();
        }
        n->setDelegate(delegate);
        n->addDeviceWithLabel("device", std::string("fuzzed device"), kDeviceID);
        nmos::NMOSSenderSpec video;
        video.setSenderID(kVideoSender);
        video.setLabel("video");
        video.setFormat(0);
        video.setSdpString(kVideoSdp);
        video.setRedundant(true);
        nmos::NMOSSenderSpec audio;
        audio.setSenderID(kAudioSender);
        audio.setLabel("audio");
        audio.setFormat(1);
        audio.setSdpString(kAudioSdp);
        nmos::NMOSReceiverSpec videoIn;
        videoIn.setReceiverID(kVideoReceiver);
        videoIn.setLabel("video in");
        videoIn.setFormat(0);
        nmos::NMOSReceiverSpec audioIn;
        audioIn.setReceiverID(kAudioReceiver);
        audioIn.setLabel("audio in");
        audioIn.setFormat(1);
        if (!n->addSender(video, kDeviceID, "group") || !n->addSender(audio, kDeviceID, "group") ||
            !n->addReceiver(videoIn, kDeviceID, "group") || !n->addReceiver(audioIn, kDeviceID, "group")) {
            std::abort();
        }
        return n;
    }();
    return static_cast<nmos::detail::NodeImpl*>(made.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = text.find('\n');
    const std::string head = text.substr(0, lineEnd);
    const std::size_t space = head.find(' ');
    if (space == std::string::npos || head.size() > 16 * 1024) {
        return 0;  // no request line; a head the server refuses
    }
    nmos::detail::ApiRequest request;
    request.method = head.substr(0, space);
    request.target = head.substr(space + 1);
    if (lineEnd != std::string::npos) {
        request.body = text.substr(lineEnd + 1);
    }
    if (request.body.size() > nmos::detail::kMaxBody) {
        return 0;  // the server refuses it before the router
    }
    auto answered = std::make_shared<std::promise<nmos::detail::ApiResponse>>();
    std::future<nmos::detail::ApiResponse> answer = answered->get_future();
    node()->route(std::move(request), [answered](nmos::detail::ApiResponse r) { answered->set_value(std::move(r)); });
    // Whatever a client sends, the node answers it, and never with a
    // failure of its own (500).
    const nmos::detail::ApiResponse response = answer.get();
    if (response.status < 200 || response.status > 599 || response.status == 500) {
        __builtin_trap();
    }
    return 0;
}
