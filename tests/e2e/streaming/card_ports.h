#pragma once
// The two simulated cards as the streaming library's end-to-end tests use
// them: the driver host started with both cards, card 0 the PTP clock, the
// library opened on them, and each card's media ports as its HPS reports
// them. Not thread-safe: the test's thread only.

#include "streaming/core/api/qvn_api.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/timesync/card_stack.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvn_e2e {

// 0 for text that is not a dotted IPv4 address.
inline std::uint32_t ipOf(const std::string& dotted)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255) {
        return 0;
    }
    return a << 24 | b << 16 | c << 8 | d;
}

struct CardPort {
    std::uint32_t address = 0;
    std::string name;
    std::array<std::uint8_t, 6> mac{};
};

// Starts `stack` with two cards and opens the library on them; false with
// `*error` when a step fails.
inline bool openTwoCards(zir_e2e::CardStack& stack, std::string* error)
{
    if (!stack.start(2, error) || !stack.selectPtpCard(0, error)) {
        return false;
    }
    if (qvn_open(nullptr) != QVN_SUCCESS) {
        *error = "qvn_open failed: " + stack.hostLog();
        return false;
    }
    if (zir_plugin().cards.size() != 2 || zir_plugin().hps_clients.size() != 2) {
        *error = "the library did not find both cards and their HPS";
        return false;
    }
    return true;
}

// The port `name` ("maceth0", "maceth1") of `card`, as its HPS reports it;
// an address of 0 when the HPS does not list it.
inline CardPort cardPort(unsigned card, const std::string& name)
{
    CardPort port;
    std::vector<inteface_info> list;
    if (card >= zir_plugin().hps_clients.size() || zir_plugin().hps_clients[card]->get_interface_info(list) != 0) {
        return port;
    }
    for (const inteface_info& i : list) {
        if (i.if_name != name) {
            continue;
        }
        port.address = ipOf(i.ip_addr);
        port.name = i.if_name;
        unsigned m[6] = {};
        if (std::sscanf(i.hw_addr.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
            for (int k = 0; k < 6; ++k) {
                port.mac[k] = static_cast<std::uint8_t>(m[k]);
            }
        }
    }
    return port;
}

}  // namespace qvn_e2e
