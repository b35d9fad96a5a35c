#pragma once
// NetworkInterface: the host's network interfaces with a readable name,
// their MAC and IPv4 addresses, whether each is up and whether it is a
// wired Ethernet port. Every call asks the system afresh (getifaddrs and
// /sys/class/net); failures degrade to an empty list or nothing.
//
// Linux names stand in for the platform's own: a wireless interface shows
// as "Wi-Fi", "en…"/"eth…" as "Ethernet" and the rest of the name, a
// bridge as "Bridge", a tunnel ("tun", "tap", "wg", "utun") as "VPN".
//
// Thread model: pure functions of the system's state; any thread.

#include <optional>
#include <string>
#include <vector>

namespace brimlow {

struct NetworkInterface {
    std::string id;    // the interface name, e.g. enp3s0
    std::string name;  // display name, or the interface name
    std::optional<std::string> hardwareAddress;
    std::optional<std::string> ipAddress;
    bool isActive = false;  // IFF_UP and IFF_RUNNING
    bool isEthernet = false;

    // Every interface but loopback, once each, sorted by `name`.
    static std::vector<NetworkInterface> availableInterfaces(bool activeOnly, bool ethernetOnly);
    static std::optional<std::string> displayName(const std::string& bsdName);
    static bool isEthernetInterface(const std::string& bsdName, const std::string& displayName);
    // Six bytes as lower-case hexadecimal pairs joined by ":".
    static std::optional<std::string> macAddress(const std::string& bsdName);
    // The first IPv4 address in dotted form.
    static std::optional<std::string> ipv4Address(const std::string& bsdName);
};

}  // namespace brimlow
