/*
 * Converts between the text and JSON forms used around the card and the SDK's own structures:
 * sensor readings, addresses and netmasks, hex words, the network command string and the stored
 * PTP settings. The functions hold no shared state; each works on its arguments and reports
 * failure through its return value, in some cases with a line on stderr. Monitor text is parsed
 * first and then handed to monitorFromHwmon, which can also be called with a reply that is already
 * decoded. The address helpers feed both the command builder and the update of the card
 * configuration, so both write addresses in the same dotted form.
 */
#include "sdk/device/Conversions.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <sstream>

#include "platform/base/bounded_json.h"
#include "sdk/rest/hpsClient.h"

namespace zir::device {

namespace {

constexpr const char* kNextBootMarker = "[Next Boot Image]";

bool isHexDigit(char c)
{
    // The cast is required: isxdigit is undefined for negative values other than EOF, and a plain
    // char above 0x7F can be negative.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c)
{
    // Expects a character that isHexDigit accepts; others give a meaningless number. Letters of
    // either case work, for example 'B' becomes 'b' - 'a' + 10 = 11.
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

// Maps the sensor labels of a reply to the index used in both temperature and reported. The lookup
// is an exact match, so a label that differs by one character is treated as unknown and its
// reading is skipped.
SystemMonitorData::SystemMonitorData()
    : labels{{"FPGA FABRIC Digital Temperature #5", ZIR_TEMP_FPGA_FABRIC},
             {"Board Top Near FPGA Temperature", ZIR_TEMP_BOARD_TOP},
             {"Board Bottom Near CVL Temperature", ZIR_TEMP_BOARD_BOTTOM},
             {"Board Rear Side Temperature", ZIR_TEMP_BOARD_REAR},
             {"Board Front Side Temperature", ZIR_TEMP_BOARD_FRONT},
             {"QSFP1 Case Temperature", ZIR_TEMP_QSFP1},
             {"QSFP2 Case Temperature", ZIR_TEMP_QSFP2}}
{
}

// If parsing fails, data is left as it was and false is returned. Library exceptions are caught
// first for their own message, and the second handler covers the remaining standard exceptions, so
// neither kind reaches the caller.
bool parse_json_to_struct_cpp(const std::string& text, SystemMonitorData& data)
{
    nlohmann::ordered_json root;
    try {
        root = platform::base::parseBoundedJson<nlohmann::ordered_json>(text);
    } catch (const nlohmann::json::exception& e) {
        std::cerr << "JSON Parsing/Access Error: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        std::cerr << "An unexpected error occurred: " << e.what() << std::endl;
        return false;
    }
    hps_hwmon reply;
    hps_reply::hwmon(root, reply);
    return monitorFromHwmon(reply, data);
}

bool monitorFromHwmon(const hps_hwmon& reply, SystemMonitorData& data)
{
    // Checked before anything is cleared, so a reply that is not a list leaves the previous
    // readings in place.
    if (!reply.is_list) {
        std::cerr << "Error: JSON root is not an array." << std::endl;
        return false;
    }
    // Clears every slot first, so a sensor absent from this reply reads 0 and unreported instead
    // of keeping its value from an earlier call.
    for (std::uint32_t i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        data.temperature[i] = zir_temperature_t{i, 0, 0, 0};
        data.reported[i] = false;
    }
    data.board_power = 0;
    // A missing value reads 0; one beyond 32 bits keeps its low bits.
    auto value = [](const std::optional<std::int64_t>& member) {
        return static_cast<std::int32_t>(member.value_or(0));
    };
    // Entries may come in any order. If a label occurs twice, the later entry overwrites the
    // earlier one.
    for (const hps_hwmon_entry& entry : reply.entries) {
        if (entry.label == "Board Power") {
            data.board_power = value(entry.input);
            continue;
        }
        const auto sensor = data.labels.find(entry.label);
        if (sensor == data.labels.end()) {
            continue;
        }
        zir_temperature_t& record = data.temperature[sensor->second];
        record.input = value(entry.input);
        record.critical = value(entry.critical);
        record.max = value(entry.max);
        // A sensor counts as reported when both input and max are present; a missing critical
        // value just reads 0. This flag is what tells a real reading of 0 from an absent one.
        data.reported[sensor->second] = entry.input.has_value() && entry.max.has_value();
    }
    return true;
}

std::uint8_t ptpStateFromResponse(std::uint64_t response)
{
    // The state sits in bits 8 to 11 and the other bits are ignored: 0x0412 shifted right by 8 and
    // masked gives 4, the synchronized state. Values outside 2 to 5 read as initializing.
    switch ((response >> 8) & 0xF) {
    case 2:
        return ZIR_PTP_STATE_ASYNC;
    case 3:
        return ZIR_PTP_STATE_ADJUST;
    case 4:
        return ZIR_PTP_STATE_SYNC;
    case 5:
        return ZIR_PTP_STATE_HOLD_OVER;
    default:
        return ZIR_PTP_STATE_INITIALIZE;
    }
}

std::uint32_t addressFromText(const std::string& text)
{
    if (text.empty() || std::count(text.begin(), text.end(), '.') != 3) {
        return 0;
    }
    std::istringstream in(text);
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        long octet = 0;
        if (!(in >> octet)) {
            std::cerr << "Error: Failed to read octet." << std::endl;
            return 0;
        }
        if (octet < 0 || octet > 255) {
            std::cerr << "Error: Octet value out of range (0-255)." << std::endl;
            return 0;
        }
        address = (address << 8) | static_cast<std::uint32_t>(octet);
        if (i < 3) {
            char dot = 0;
            if (!in.get(dot) || dot != '.') {
                std::cerr << "Error: Expected dot separator." << std::endl;
                return 0;
            }
        }
    }
    // Anything left after the fourth octet, even a space, rejects the whole address.
    if (in.peek() != std::char_traits<char>::eof()) {
        std::cerr << "Error: Extra characters found after the address." << std::endl;
        return 0;
    }
    return address;
}

std::string textFromAddress(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::uint32_t prefixFromNetmask(const std::string& netmask)
{
    std::uint32_t prefix = 0;
    std::size_t start = 0;
    while (start <= netmask.size()) {
        std::size_t end = netmask.find('.', start);
        if (end == std::string::npos) {
            end = netmask.size();
        }
        // The part's leading decimal number; digits beyond what a byte can
        // hold only matter through their low 8 bits.
        std::uint64_t value = 0;
        std::size_t i = start;
        // The bound on value ends the loop long before ten times the value could overflow 64 bits,
        // however many digits a part has.
        while (i < end && std::isdigit(static_cast<unsigned char>(netmask[i])) != 0 && value < (1ull << 40)) {
            value = value * 10 + static_cast<std::uint64_t>(netmask[i] - '0');
            ++i;
        }
        prefix += static_cast<std::uint32_t>(__builtin_popcountll(value & 0xFF));
        start = end + 1;
    }
    return prefix;
}

std::string netmaskFromPrefix(std::int64_t prefix)
{
    // Both ends are handled apart from the shift. A prefix of 0 would shift a 32-bit value by 32,
    // which is undefined, and one above 32 would make the shift count negative. In between, 23
    // shifts by 9 and gives 255.255.254.0.
    if (prefix <= 0) {
        return "0.0.0.0";
    }
    if (prefix >= 32) {
        return "255.255.255.255";
    }
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return textFromAddress(mask);
}

// Reads the run of hex digits at the start of the text and stops at the first other character. On
// false, value is not changed.
bool leadingHex(const std::string& text, std::uint64_t& value)
{
    std::size_t digits = 0;
    while (digits < text.size() && isHexDigit(text[digits])) {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    std::size_t first = 0;
    // Leading zeros do not count toward the 16-digit limit of a 64-bit value. Stopping one before
    // the end keeps a digit for text made of zeros alone, so "000" gives 0.
    while (first < digits - 1 && text[first] == '0') {
        ++first;
    }
    if (digits - first > 16) {
        return false;
    }
    std::uint64_t result = 0;
    for (std::size_t i = first; i < digits; ++i) {
        result = (result << 4) | static_cast<std::uint64_t>(hexValue(text[i]));
    }
    value = result;
    return true;
}

bool parse_hex_string_with_flag(const std::string& text, std::uint64_t (&value)[2], bool& marked,
                                std::string* error)
{
    auto fail = [&](const char* why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    std::string digits = text;
    const std::string marker = kNextBootMarker;
    marked = false;
    // The marker is looked for before white space is removed because it contains spaces itself. It
    // has to be the very last text, and marked is set even if the digits are refused afterwards.
    if (digits.size() >= marker.size() && digits.compare(digits.size() - marker.size(), marker.size(), marker) == 0) {
        digits.erase(digits.size() - marker.size());
        marked = true;
    }
    digits.erase(std::remove_if(digits.begin(), digits.end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }),
                 digits.end());
    if (digits.size() != 32) {
        return fail("Invalid format: Hex string must be exactly 32 characters long after removing the flag.");
    }
    // The first 16 characters become value[0] and the last 16 value[1]. Both are collected here
    // and copied only at the end, so a failure leaves the caller's array unchanged.
    std::uint64_t halves[2] = {};
    for (int half = 0; half < 2; ++half) {
        const std::string part = digits.substr(static_cast<std::size_t>(half) * 16, 16);
        if (!isHexDigit(part[0])) {
            return fail("Conversion failed: Invalid characters in hex string.");
        }
        if (!leadingHex(part, halves[half])) {
            return fail("Conversion failed: Value out of range.");
        }
    }
    value[0] = halves[0];
    value[1] = halves[1];
    return true;
}

std::string buildReconfigCommand(const zir_net_config_t& net, const zir_ptp_config_t& ptp, std::uint32_t tunnelIp)
{
    auto port = [&](const char* name, int index) {
        const zir_net_port_config_t& p = net.port[index];
        // The VLAN id is cut to 12 bits, 0 to 4095, and is written as 0 when VLAN is switched off,
        // whatever id is stored.
        const unsigned vlan = p.vlan_enable != 0 ? (p.vlan_id & 0xFFFu) : 0u;
        return std::string(name) + textFromAddress(p.ip) + "/" + std::to_string(p.prefix) + "," +
               std::to_string(vlan) + "," + std::to_string(ptp.ttl[index]) + "," + std::to_string(ptp.tos[index]) +
               " ";
    };
    std::string command = port("macethP=", 0) + port("macethS=", 1);
    // The values are positional: domain, announce interval, receipt timeout, unicast flag, delay
    // request interval. Domain 127 with -2, 3, 1 and -3 gives "macptp=127,-2,3,1,-3 ".
    command += "macptp=" + std::to_string(ptp.domain_number) + "," + std::to_string(ptp.log_announce_interval) + "," +
               std::to_string(ptp.announce_receipt_timeout) + "," + std::to_string(ptp.unicast_delay_req) + "," +
               std::to_string(ptp.log_delay_req_interval) + " ";
    command += "mactun=" + textFromAddress(tunnelIp) + "/30,0,100us ";
    return command;
}

double usagePercent(std::uint32_t value, std::uint32_t reference)
{
    // A reference of 0 gives 0 percent instead of a division by zero, which would yield infinity
    // or NaN.
    if (reference == 0) {
        return 0.0;
    }
    return static_cast<double>(value) / static_cast<double>(reference) * 2.0 * 100.0;
}

void applyPtpChange(config::CardConfig& config, std::uint8_t card, const zir_net_config_t& net,
                    const zir_ptp_config_t& ptp)
{
    for (config::DeviceConfig& device : config.devices) {
        if (device.device_id != card) {
            continue;
        }
        // Index 0 is maceth0 and index 1 is maceth1, the same pairing ptpConfigFromCardConfig
        // uses. The stored vlan_id is not touched.
        config::MacEthConfig* ports[2] = {&device.maceth0, &device.maceth1};
        for (int i = 0; i < 2; ++i) {
            ports[i]->ip_addr = textFromAddress(net.port[i].ip);
            ports[i]->netmask = netmaskFromPrefix(static_cast<std::int64_t>(net.port[i].prefix));
            ports[i]->tos = ptp.tos[i];
            ports[i]->ttl = ptp.ttl[i];
        }
    }
    // These settings belong to the whole configuration, not to one device, so they are written
    // even when no device has the given card number.
    config.ptp.announceReceiptTimeout = ptp.announce_receipt_timeout;
    config.ptp.domainNumber = ptp.domain_number;
    config.ptp.unicast_delay_req = ptp.unicast_delay_req;
    config.ptp.logAnnounceInterval = ptp.log_announce_interval;
    config.ptp.logDelayReqInterval = ptp.log_delay_req_interval;
}

void ptpConfigFromCardConfig(const config::CardConfig& config, std::uint8_t card, zir_ptp_config_t& out)
{
    out.announce_receipt_timeout = static_cast<std::uint8_t>(config.ptp.announceReceiptTimeout);
    out.domain_number = static_cast<std::uint8_t>(config.ptp.domainNumber);
    out.log_announce_interval = static_cast<std::int8_t>(config.ptp.logAnnounceInterval);
    out.log_delay_req_interval = static_cast<std::int8_t>(config.ptp.logDelayReqInterval);
    out.unicast_delay_req = config.ptp.unicast_delay_req != 0 ? 1 : 0;
    // Takes tos and ttl from the first device with this id. If there is none, those fields of out
    // keep what the caller put there, so they should be set beforehand.
    for (const config::DeviceConfig& device : config.devices) {
        if (device.device_id != card) {
            continue;
        }
        out.tos[0] = static_cast<std::uint8_t>(device.maceth0.tos);
        out.tos[1] = static_cast<std::uint8_t>(device.maceth1.tos);
        out.ttl[0] = static_cast<std::uint8_t>(device.maceth0.ttl);
        out.ttl[1] = static_cast<std::uint8_t>(device.maceth1.ttl);
        break;
    }
}

// Values come from known, and keys that only source has are added. Known version 2 merged with a
// source of version 1 and a vendor_note gives version 2 plus the vendor_note, at any object depth.
nlohmann::ordered_json mergeKeepingUnknownKeys(const nlohmann::ordered_json& known,
                                               const nlohmann::ordered_json& source)
{
    if (known.is_object() && source.is_object()) {
        nlohmann::ordered_json merged = nlohmann::ordered_json::object();
        for (const auto& [key, value] : known.items()) {
            const auto old = source.find(key);
            merged[key] = old != source.end() ? mergeKeepingUnknownKeys(value, *old) : value;
        }
        // Runs after the known keys, so in the ordered result the extra keys follow them, in the
        // order source had.
        for (const auto& [key, value] : source.items()) {
            if (!known.contains(key)) {
                merged[key] = value;
            }
        }
        return merged;
    }
    if (known.is_array() && source.is_array()) {
        nlohmann::ordered_json merged = nlohmann::ordered_json::array();
        // Elements are paired by position and the length comes from known, so surplus source
        // elements are dropped. The extra keys of an element are kept correctly only if both
        // arrays have the same order.
        for (std::size_t i = 0; i < known.size(); ++i) {
            merged.push_back(i < source.size() ? mergeKeepingUnknownKeys(known[i], source[i]) : known[i]);
        }
        return merged;
    }
    // Plain values and mismatched kinds, such as an object against an array, take the known side
    // whole.
    return known;
}

}  // namespace zir::device
