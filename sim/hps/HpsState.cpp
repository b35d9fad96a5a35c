/*
 * Builds the start-up state of a simulated HPS and changes it through reconfiguration commands and
 * finished firmware writes. A command is cut into words and fields by small parsers that report
 * failure through their return value. The results are collected in optionals and copied into the
 * state only once the whole text has been accepted. The same address check backs the netmask
 * conversion. Nothing here locks, so a caller working on a shared state must already hold its
 * mutex.
 */
#include "sim/hps/HpsState.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace sim::hps {

namespace {

// Index 1 and port 0 give 02:5a:49:52:01:00. The leading 02 marks a locally administered address,
// and the masks keep each number to two hex digits so that the text fits the buffer with its NUL.
std::string macOf(int index, int port)
{
    char text[18];
    std::snprintf(text, sizeof(text), "02:5a:49:52:%02x:%02x", index & 0xff, port & 0xff);
    return text;
}

// Strict decimal integer: an optional minus sign and digits, nothing else.
bool parseInt(std::string_view text, int& out)
{
    if (text.empty()) {
        return false;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars stops at the first character it cannot use, so "184;reboot" yields 184 with `end`
    // short of `last` and is refused. A number too large for int comes back as an error code.
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last;
}

// The parts are views into `text`, which has to outlive them. There is at least one part: an empty
// text gives one empty part, and "1,,2" gives three with an empty one in the middle, so empty
// fields count too.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool inRange(int value, int low, int high)
{
    return value >= low && value <= high;
}

// "a.b.c.d/p": the address and the prefix.
bool parseAddressPrefix(std::string_view text, std::string& address, int& prefix)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    address = std::string(text.substr(0, slash));
    // An empty prefix or a second slash fails in parseInt. The outputs may already be written when
    // this returns false, so callers drop them then.
    return isIpv4(address) && parseInt(text.substr(slash + 1), prefix) && inRange(prefix, 0, 32);
}

// One checked macethP or macethS value, held until the rest of the command has been parsed.
struct PortItem {
    std::string address;
    int prefix = 0;
    int vlan = 0;
    int ttl = 0;
    int tos = 0;
};

bool parsePort(std::string_view value, PortItem& item, std::string& why)
{
    auto fields = split(value, ',');
    if (fields.size() != 4) {
        why = "expected address/prefix,vlan,ttl,tos";
        return false;
    }
    if (!parseAddressPrefix(fields[0], item.address, item.prefix)) {
        why = "bad address/prefix";
        return false;
    }
    if (!parseInt(fields[1], item.vlan) || !inRange(item.vlan, 0, 4095)) {
        why = "bad vlan";
        return false;
    }
    if (!parseInt(fields[2], item.ttl) || !inRange(item.ttl, 0, 255)) {
        why = "bad ttl";
        return false;
    }
    if (!parseInt(fields[3], item.tos) || !inRange(item.tos, 0, 255)) {
        why = "bad tos";
        return false;
    }
    return true;
}

bool parsePtp(std::string_view value, PtpSettings& ptp, std::string& why)
{
    auto fields = split(value, ',');
    int v[5];
    if (fields.size() != 5) {
        why = "expected domain,announce interval,announce timeout,unicast,delay-request interval";
        return false;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (!parseInt(fields[i], v[i])) {
            why = "not a number";
            return false;
        }
    }
    // The two log intervals may be negative, within a signed octet. `ptp` is written only after
    // this check, so a refused item leaves it untouched.
    if (!inRange(v[0], 0, 255) || !inRange(v[1], -128, 127) || !inRange(v[2], 0, 255) ||
        !inRange(v[3], 0, 1) || !inRange(v[4], -128, 127)) {
        why = "value out of range";
        return false;
    }
    ptp.domainNumber = v[0];
    ptp.logAnnounceInterval = v[1];
    ptp.announceReceiptTimeout = v[2];
    ptp.unicastDelayReq = v[3];
    ptp.logDelayReqInterval = v[4];
    return true;
}

void applyPort(HpsState& state, const std::string& name, const PortItem& item)
{
    Interface* port = state.findInterface(name);
    if (port == nullptr) {
        // An unknown name becomes a new entry without a MAC address. Growing the vector may move
        // it, so the pointer is taken afterwards, and interface pointers obtained earlier no
        // longer hold.
        state.interfaces.push_back(Interface{name, "", "", "", 0, 64, 0});
        port = &state.interfaces.back();
    }
    port->ipAddr = item.address;
    port->netmask = netmaskOfPrefix(item.prefix);
    port->vlanId = item.vlan;
    port->ttl = item.ttl;
    port->tos = item.tos;
}

}  // namespace

HpsState HpsState::defaults(int index)
{
    HpsState state;
    char chip[24];
    std::snprintf(chip, sizeof(chip), "0x%x", 0x1a2b3c00 + index);
    state.chipId = chip;
    state.interfaces = {
        Interface{"maceth0", "192.168." + std::to_string(10 + index) + ".2", "255.255.255.0",
                  macOf(index, 0), 0, 64, 184},
        Interface{"maceth1", "192.168." + std::to_string(20 + index) + ".2", "255.255.255.0",
                  macOf(index, 1), 0, 64, 184},
    };
    state.tunnelAddr = "127.0.0." + std::to_string(4 * index + 2);
    state.firmware.slotMd5 = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
    state.firmware.nextBoot = 0;
    state.sensors = {
        {"FPGA FABRIC Digital Temperature #5", 52000, 100000, 105000},
        {"Board Top Near FPGA Temperature", 45000, 85000, 95000},
        {"Board Bottom Near CVL Temperature", 44000, 85000, 95000},
        {"Board Rear Side Temperature", 39000, 85000, 95000},
        {"Board Front Side Temperature", 37000, 85000, 95000},
        {"QSFP1 Case Temperature", 41000, 75000, 80000},
        {"QSFP2 Case Temperature", 42000, 75000, 80000},
        {"Board Power", 24500, 0, 0},
    };
    state.logText = "hps: boot complete\nhps: ptp4l started\n";
    return state;
}

Interface* HpsState::findInterface(const std::string& name)
{
    for (auto& entry : interfaces) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

const Interface* HpsState::findInterface(const std::string& name) const
{
    // The other overload only reads the list, and the result goes out as a pointer to const again.
    return const_cast<HpsState*>(this)->findInterface(name);
}

void HpsState::settleFirmware(std::chrono::steady_clock::time_point now)
{
    // No timer ends a write; it ends at the first call made at or after `busyUntil`. Clearing
    // `writing` makes later calls do nothing, so each write is counted once.
    if (firmware.writing && now >= firmware.busyUntil) {
        firmware.writing = false;
        // The mask keeps the index inside the two-slot array whatever `targetSlot` holds.
        firmware.slotMd5[firmware.targetSlot & 1] = firmware.uploadMd5;
        ++firmware.writesDone;
    }
}

std::string netmaskOfPrefix(int prefix)
{
    if (prefix <= 0) {
        return "0.0.0.0";
    }
    // For 23 the shift leaves 0x1ff, whose complement 0xfffffe00 reads 255.255.254.0. 32 is
    // handled apart because shifting a 32-bit value by its full width is undefined.
    std::uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
           std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

bool isIpv4(const std::string& text)
{
    auto parts = split(text, '.');
    if (parts.size() != 4) {
        return false;
    }
    for (auto part : parts) {
        int value = 0;
        // The sign is refused here because "-0" would parse as 0 and pass the range check.
        if (part.empty() || part.size() > 3 || part[0] == '-' || !parseInt(part, value) ||
            !inRange(value, 0, 255)) {
            return false;
        }
    }
    return true;
}

int prefixOfNetmask(const std::string& netmask)
{
    if (!isIpv4(netmask)) {
        return -1;
    }
    int bits = 0;
    for (auto part : split(netmask, '.')) {
        int value = 0;
        parseInt(part, value);
        bits += __builtin_popcount(static_cast<unsigned>(value));
    }
    return bits;
}

bool applyReconfig(HpsState& state, const std::string& command, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };

    // The boot programs send the boot-argument text with its final NUL.
    std::string text = command;
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    if (text.find('\0') != std::string::npos) {
        return fail("NUL inside the command");
    }

    // Holding places for the checked items. An absent item stays empty and leaves its setting
    // alone; one given twice takes the later value.
    std::optional<PortItem> primary;
    std::optional<PortItem> secondary;
    std::optional<PtpSettings> ptp;
    std::optional<std::pair<std::string, int>> tunnel;
    std::optional<int> rpFilter;
    std::optional<int> igmpVersion;
    int items = 0;

    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos) {
            return fail("item without '=': " + word);
        }
        std::string key = word.substr(0, eq);
        // A view into `word`, good only until the next word is read, so whatever is kept has to be
        // copied out.
        std::string_view value = std::string_view(word).substr(eq + 1);
        std::string why;
        ++items;
        if (key == "macethP" || key == "macethS") {
            PortItem item;
            if (!parsePort(value, item, why)) {
                return fail(key + ": " + why);
            }
            (key == "macethP" ? primary : secondary) = item;
        } else if (key == "macptp") {
            PtpSettings settings;
            if (!parsePtp(value, settings, why)) {
                return fail(key + ": " + why);
            }
            ptp = settings;
        } else if (key == "mactun") {
            // "address/prefix,0,100us": the two trailing constants are not
            // settings of ours.
            auto fields = split(value, ',');
            std::string address;
            int prefix = 0;
            // split returns at least one part, so the first field exists even for "mactun="; being
            // empty, it then fails the address check.
            if (!parseAddressPrefix(fields[0], address, prefix)) {
                return fail("mactun: bad address/prefix");
            }
            tunnel = std::make_pair(address, prefix);
        } else if (key == "rp_filter" || key == "igmp_version") {
            int number = 0;
            if (!parseInt(value, number)) {
                return fail(key + ": not a number");
            }
            (key == "rp_filter" ? rpFilter : igmpVersion) = number;
        } else {
            return fail("unknown item: " + key);
        }
    }
    // A command of blanks alone ends up here as well.
    if (items == 0) {
        return fail("empty command");
    }

    // No check follows from here on, which is why a command takes effect whole or not at all.
    if (primary) {
        applyPort(state, "maceth0", *primary);
    }
    if (secondary) {
        applyPort(state, "maceth1", *secondary);
    }
    if (ptp) {
        state.ptp = *ptp;
    }
    if (tunnel) {
        state.tunnelAddr = tunnel->first;
        state.tunnelPrefix = tunnel->second;
    }
    if (rpFilter) {
        state.rpFilter = rpFilter;
    }
    if (igmpVersion) {
        state.igmpVersion = igmpVersion;
    }
    // Kept as received, including any trailing NULs that were cut from `text`.
    state.reconfigCommands.push_back(command);
    return true;
}

}  // namespace sim::hps
