// A process that claims card pipes through the streaming library, for the
// cross-process tests of the card media devices.
//
//   qvn_claim_helper <address> <count> [<group> <port>]
//
// Opens the library, builds <count> receive audio devices on the card
// interface with IPv4 <address> (dotted), prints "pipe <name>" for each,
// and with a group and port also configures and starts the first one (its
// port lock files then held) and prints "started". Then prints "ready" and
// stays until it is signalled. Exit status 2 when a step fails.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/zir/plugin/qvn_media_device.h"

namespace {

std::uint32_t parseAddress(const char* text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) != 1) {
        return 0;
    }
    return ntohl(a.s_addr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s <address> <count> [<group> <port>]\n", argv[0]);
        return 2;
    }
    const std::uint32_t address = parseAddress(argv[1]);
    const int count = std::atoi(argv[2]);
    if (address == 0 || count < 1 || count > 32) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    if (qvn_open(nullptr) != QVN_SUCCESS) {
        std::fprintf(stderr, "qvn_open failed\n");
        return 2;
    }
    system_macOS system;
    std::vector<std::unique_ptr<qvn_media_device_if>> devices;
    for (int i = 0; i < count; ++i) {
        qvn_media_config config;
        config.media_type = 1;
        config.params.audio.value0 = 1000;
        config.params.audio.channels = 2;
        config.split.chunk = 1;
        config.depth = 2;
        auto device = system.create_media_device_rx(address, 0, true, &config);
        if (!device) {
            std::printf("refused\n");
            std::fflush(stdout);
            break;
        }
        std::printf("pipe %s\n", device->name().c_str());
        std::fflush(stdout);
        devices.push_back(std::move(device));
    }
    if (argc == 5 && !devices.empty()) {
        qvn_ip_config ip;
        ip.enabled[0] = 1;
        ip.dst_addr[0] = parseAddress(argv[3]);
        ip.dst_port[0] = static_cast<std::uint16_t>(std::atoi(argv[4]));
        ip.src_port[0] = ip.dst_port[0];
        ip.payload_type = 97;
        if (!devices.front()->ip_config(&ip) || !devices.front()->start()) {
            std::fprintf(stderr, "start failed\n");
            return 2;
        }
        std::printf("started\n");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
