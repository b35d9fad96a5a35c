// A process that registers streams with the driver for one card's ST 2110
// function, as a streaming-library user does, and keeps them until its
// standard input ends.
//
//   sdk_e2e_stream_peer CARD_ID SPEC     SPEC: "tx:E:N,rx:E:N,..."
//
// Prints "ready" once every stream is registered, or the failure.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "driver-client/zirDriverClient.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CARD_ID SPEC\n", argv[0]);
        return 2;
    }
    const int card = std::atoi(argv[1]);
    zirDriverClient::ClientList clients = zirDriverClient::enumerateDevices("zirPCIService");
    zirDriverClient* st2110 = zirDriverClient::get_class_ptr_ByPciId(clients, static_cast<std::uint8_t>(card), 0);
    // With interrupts, as a streaming process opens: the driver keeps
    // streams only for processes in its interrupt registry.
    if (st2110 == nullptr || st2110->open(true) != 0) {
        std::printf("no ST 2110 function of card %d\n", card);
        return 1;
    }
    std::stringstream items(argv[2]);
    std::string item;
    while (std::getline(items, item, ',')) {
        char direction[3] = {};
        unsigned essence = 0;
        unsigned number = 0;
        if (std::sscanf(item.c_str(), "%2[rtx]:%u:%u", direction, &essence, &number) != 3) {
            std::printf("bad item %s\n", item.c_str());
            return 2;
        }
        const bool rx = std::string(direction) == "rx";
        const int status = st2110->register_process_data(rx, static_cast<std::uint8_t>(essence),
                                                         static_cast<std::uint16_t>(number), 0);
        if (status != 0) {
            std::printf("register %s failed: 0x%x\n", item.c_str(), static_cast<unsigned>(status));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    st2110->close();
    return 0;
}
