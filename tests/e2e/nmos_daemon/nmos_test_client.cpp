// A program that publishes one device through the NMOS daemon's client
// class, for the end-to-end tests. It describes its device at start (the
// client caches it and replays it on every registration), prints what the
// daemon tells it on standard output, one line each, and takes commands on
// standard input.
//
//   nmos_test_client IDENTITY DEVICE_ID SENDER_ID RECEIVER_ID PORT [AUDIO_SENDER_ID]
//
// With AUDIO_SENDER_ID the device also has an audio sender whose SDP
// dictionary names neither its encoding nor its source.
//
// Output: "connected <client ID>", "disconnected", "receiver <receiver ID>
// <device ID> <SDP dictionary as JSON>", "sender <sender ID> <device ID>
// on|off <active parameters as JSON>", "configuration <JSON>",
// "answer <command> YES|NO", "relabelled <last label>".
// Commands: "activate <sender ID> on|off", "transport <sender ID> <port>",
// "relabel <count> <per second>" (describes the video sender again with the
// labels "Video Out 1" to "Video Out <count>", evenly paced, then says
// "relabelled"; other commands wait meanwhile), "quit" (unregisters, then
// exits 0).

#include "daemons/nmos/client/pellory_nmos_daemon_client.h"
#include "daemons/nmos/service/node_configuration.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

namespace xpc = platform::xpc;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string json(const xpc::Value& v)
{
    return pellory::toJSON(v).dump();
}

class Printer : public pellory::PelloryNMOSDaemonClientDelegate {
public:
    void nmosDaemonClientDidConnect(pellory::PelloryNMOSDaemonClient& c) override { say("connected " + c.clientID()); }
    void nmosDaemonClientDidDisconnect(pellory::PelloryNMOSDaemonClient&) override { say("disconnected"); }
    void nmosDaemonClientReceiverDidActivate(pellory::PelloryNMOSDaemonClient&, const std::string& r,
                                             const std::string& d, const xpc::Dictionary& sdp) override
    {
        say("receiver " + r + " " + d + " " + json(xpc::Value(sdp)));
    }
    void nmosDaemonClientSenderDidActivate(pellory::PelloryNMOSDaemonClient&, const std::string& s,
                                           const std::string& d, bool on,
                                           const std::optional<xpc::Dictionary>& active) override
    {
        say("sender " + s + " " + d + (on ? " on " : " off ") + (active ? json(xpc::Value(*active)) : "null"));
    }
    void nmosDaemonClientConfigurationDidChange(pellory::PelloryNMOSDaemonClient&, const xpc::Dictionary& c) override
    {
        say("configuration " + json(xpc::Value(c)));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: nmos_test_client IDENTITY DEVICE_ID SENDER_ID RECEIVER_ID PORT [AUDIO_SENDER_ID]\n");
        return 2;
    }
    const std::string device = argv[2];
    const std::string sender = argv[3];
    const std::string receiver = argv[4];
    const std::int64_t port = static_cast<std::int64_t>(std::stoll(argv[5]));

    pellory::PelloryNMOSDaemonClient::Options options;
    options.identity = argv[1];
    auto client = pellory::PelloryNMOSDaemonClient::create(options);
    auto printer = std::make_shared<Printer>();
    client->setDelegate(printer);

    const xpc::Dictionary sdp{{"sessionID", xpc::Value("1700000000")},
                              {"sessionVersion", xpc::Value(1)},
                              {"senderName", xpc::Value("Test Out")},
                              {"payloadType", xpc::Value(96)},
                              {"primaryPayloadPortNumber", xpc::Value(port)},
                              {"primaryIPAddress", xpc::Value("239.10.0.1")},
                              {"sourceIPAddress", xpc::Value("192.0.2.10")},
                              {"videoSamplingFormat", xpc::Value("YCbCr-4:2:2")},
                              {"videoBitDepth", xpc::Value(10)},
                              {"videoWidth", xpc::Value(1920)},
                              {"videoHeight", xpc::Value(1080)},
                              {"videoFrameRate", xpc::Value("50")},
                              {"videoColorimetry", xpc::Value("BT709")}};
    client->createDeviceWithID(device, "Test Device", std::string("made by the test"));
    const auto videoSender = [sender, sdp](const std::string& label) {
        return xpc::Dictionary{{"senderID", xpc::Value(sender)},
                               {"label", xpc::Value(label)},
                               {"format", xpc::Value(0)},
                               {"sdpDictionary", xpc::Value(sdp)}};
    };
    client->addSenderFromDictionary(videoSender("Video Out"), device);
    if (argc == 7) {
        const xpc::Dictionary audio{{"sessionID", xpc::Value("1700000001")},
                                    {"sessionVersion", xpc::Value(1)},
                                    {"senderName", xpc::Value("Test Audio")},
                                    {"payloadType", xpc::Value(97)},
                                    {"primaryPayloadPortNumber", xpc::Value(port + 2)},
                                    {"primaryIPAddress", xpc::Value("239.10.0.2")},
                                    {"audioPacketTimeMS", xpc::Value(1)}};
        client->addSenderFromDictionary({{"senderID", xpc::Value(std::string(argv[6]))},
                                         {"label", xpc::Value("Audio Out")},
                                         {"format", xpc::Value(1)},
                                         {"audioChannels", xpc::Value(8)},
                                         {"sdpDictionary", xpc::Value(audio)}},
                                        device);
    }
    client->addReceiverFromDictionary(
        {{"receiverID", xpc::Value(receiver)}, {"label", xpc::Value("Video In")}, {"format", xpc::Value(0)}}, device);

    std::thread input([client, device, videoSender] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command, id, arg;
            words >> command >> id >> arg;
            if (command == "quit") {
                break;
            }
            auto answer = [line](bool ok) { say("answer " + line + (ok ? " YES" : " NO")); };
            if (command == "relabel") {
                const long count = std::stol(id);
                const double perSecond = std::stod(arg);
                const auto start = std::chrono::steady_clock::now();
                std::string label;
                for (long n = 1; n <= count; ++n) {
                    label = "Video Out " + std::to_string(n);
                    client->addSenderFromDictionary(videoSender(label), device);
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(n) / perSecond)));
                }
                say("relabelled " + label);
                continue;
            }
            if (command == "activate") {
                client->activateSenderID(id, arg == "on", answer);
            } else if (command == "transport") {
                client->updateSenderTransportParams(
                    {xpc::Value(xpc::Dictionary{{"destination_port", xpc::Value(static_cast<std::int64_t>(std::stoll(arg)))},
                                                {"destination_ip", xpc::Value("auto")}})},
                    id, answer);
            } else {
                say("unknown command " + line);
            }
        }
        platform::dispatch::mainQueue().async([client] {
            client->applicationWillTerminate();
            say("quit");
            std::fflush(nullptr);
            ::_exit(0);
        });
    });
    input.detach();
    platform::dispatch::dispatchMain();
    return 0;
}
