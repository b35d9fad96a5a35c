/*
 * Answers questions about the host's interfaces from two sources: the getifaddrs list for names,
 * flags and addresses, and entries under /sys/class/net for link type and the wireless and bridge
 * markers. availableInterfaces walks the list, builds one record per name through the other static
 * functions, and works out the display name first because the Ethernet test takes it as input.
 * macAddress and ipv4Address each fetch a list of their own. Nothing is kept between calls, so one
 * record can mix readings taken at slightly different moments.
 */
#include "apps/utility/model/network_interface.h"
#include "platform/base/file_stream.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

namespace brimlow {

namespace {

// Interface-name prefixes of links that are never wired Ethernet ports.
constexpr std::array kNonEthernetPrefixes = {"utun", "tun", "tap", "wg", "ppp", "br", "virbr", "docker",
                                             "sit",  "gre", "ip6", "lo"};
// Looked for anywhere in the display name, whereas the prefixes above must start the interface
// name.
constexpr std::array kWirelessWords = {"Wi-Fi", "AirPort", "WLAN"};

// A text shorter than the prefix gives false: compare clips its range to the text's end, so "e"
// against "en" is simply unequal.
bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// getifaddrs hands out one linked list that must go back whole through freeifaddrs. The names and
// addresses inside die with it, so callers copy out what they return.
struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

// Null when the system call fails. A loop over list.get() then runs zero times, and macAddress
// still goes on to its sysfs fallback.
IfaddrsList interfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return nullptr;
    }
    return IfaddrsList(list);
}

// A name taken from the system is only ever used as one path component.
bool safeName(const std::string& name)
{
    // IFNAMSIZ counts the terminating zero, so on Linux the longest name accepted has 15
    // characters (16 - 1). The slash and dot tests keep the path built in sysfs() below
    // /sys/class/net.
    return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos && name != "." &&
           name != "..";
}

std::filesystem::path sysfs(const std::string& name)
{
    return std::filesystem::path("/sys/class/net") / name;
}

bool sysfsHas(const std::string& name, const char* entry)
{
    std::error_code ec;
    // safeName is tested first, so the path is built only from a checked name. With the error_code
    // overload a failed lookup counts as "not there" and does not throw.
    return safeName(name) && std::filesystem::exists(sysfs(name) / entry, ec);
}

// Gives the first line without its newline, which lets callers compare it with "6" or measure its
// length exactly.
std::optional<std::string> sysfsLine(const std::string& name, const char* entry)
{
    if (!safeName(name)) {
        return std::nullopt;
    }
    platform::base::InputFile in(sysfs(name) / entry);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

bool isWireless(const std::string& name)
{
    return sysfsHas(name, "wireless") || sysfsHas(name, "phy80211");
}

constexpr int kArphrdEther = 1;
constexpr int kArphrdNone = 65534;  // TUN devices

std::optional<int> linkType(const std::string& name)
{
    auto line = sysfsLine(name, "type");
    if (!line) {
        return std::nullopt;
    }
    try {
        // stoi throws for text without a leading number and for one too large for an int; both
        // count as an unknown type.
        return std::stoi(*line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> NetworkInterface::displayName(const std::string& bsdName)
{
    // Tested before the name prefixes, so that a wireless interface whose name begins with "en"
    // shows as "Wi-Fi" and not as Ethernet.
    if (isWireless(bsdName)) {
        return std::string("Wi-Fi");
    }
    if (startsWith(bsdName, "eth")) {
        return "Ethernet" + bsdName.substr(3);
    }
    // "enp3s0" becomes "Ethernetp3s0", as "eth0" becomes "Ethernet0" above.
    if (startsWith(bsdName, "en")) {
        return "Ethernet" + bsdName.substr(2);
    }
    if (startsWith(bsdName, "bridge") || startsWith(bsdName, "br") || sysfsHas(bsdName, "bridge")) {
        return std::string("Bridge");
    }
    // The link type catches tunnels with other names. An empty optional never equals kArphrdNone,
    // so an unknown interface falls through to no name.
    if (startsWith(bsdName, "utun") || startsWith(bsdName, "tun") || startsWith(bsdName, "tap") ||
        startsWith(bsdName, "wg") || linkType(bsdName) == kArphrdNone) {
        return std::string("VPN");
    }
    return std::nullopt;
}

// Names and wireless words can only rule an interface out; they come before the link type because
// tap devices and bridges report the Ethernet type too.
bool NetworkInterface::isEthernetInterface(const std::string& bsdName, const std::string& displayName)
{
    for (const char* prefix : kNonEthernetPrefixes) {
        if (startsWith(bsdName, prefix)) {
            return false;
        }
    }
    for (const char* word : kWirelessWords) {
        if (displayName.find(word) != std::string::npos) {
            return false;
        }
    }
    const auto type = linkType(bsdName);
    if (!type) {
        // Not known to the system (or no sysfs): judge by the name.
        return startsWith(bsdName, "en") || startsWith(bsdName, "eth");
    }
    // Wireless links and bridges can carry any name and still have type 1, hence the two extra
    // sysfs tests.
    return *type == kArphrdEther && !isWireless(bsdName) && !sysfsHas(bsdName, "bridge");
}

std::optional<std::string> NetworkInterface::macAddress(const std::string& bsdName)
{
    auto list = interfaceAddresses();
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so ifa_addr is checked before its
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || bsdName != entry->ifa_name ||
            entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) {
            continue;
        }
        // Six pairs, five colons and the terminating zero: 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                      link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        return std::string(text);
    }
    // No link-level entry (the list may leave it out): the kernel's own
    // record of a 6-byte address.
    if (sysfsLine(bsdName, "addr_len") == std::optional<std::string>("6")) {
        auto address = sysfsLine(bsdName, "address");
        if (address && address->size() == 17) {
            return address;
        }
    }
    return std::nullopt;
}

std::optional<std::string> NetworkInterface::ipv4Address(const std::string& bsdName)
{
    auto list = interfaceAddresses();
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || bsdName != entry->ifa_name ||
            entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char host[NI_MAXHOST];
        // NI_NUMERICHOST asks for the digits themselves, without a name lookup. An address that
        // fails to convert is passed over for the next one.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
            return std::string(host);
        }
    }
    return std::nullopt;
}

std::vector<NetworkInterface> NetworkInterface::availableInterfaces(bool activeOnly, bool ethernetOnly)
{
    std::vector<NetworkInterface> kept;
    auto list = interfaceAddresses();
    if (!list) {
        return kept;
    }
    std::set<std::string> seen;
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        const std::string bsdName = entry->ifa_name;
        // The list has one entry per address, so a name comes up repeatedly; its first entry
        // supplies the flags.
        if (seen.count(bsdName) != 0 || startsWith(bsdName, "lo")) {
            continue;
        }
        seen.insert(bsdName);
        NetworkInterface record;
        record.id = bsdName;
        record.name = displayName(bsdName).value_or(bsdName);
        record.isActive = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        record.isEthernet = isEthernetInterface(bsdName, record.name);
        record.hardwareAddress = macAddress(bsdName);
        record.ipAddress = ipv4Address(bsdName);
        // A false argument means no restriction; with both true, a record must pass both tests.
        if ((!activeOnly || record.isActive) && (!ethernetOnly || record.isEthernet)) {
            kept.push_back(std::move(record));
        }
    }
    // Names compare character by character, so "Ethernet10" sorts before "Ethernet2". Interfaces
    // sharing a name, such as two bridges, keep the system's order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const NetworkInterface& a, const NetworkInterface& b) { return a.name < b.name; });
    return kept;
}

}  // namespace brimlow
