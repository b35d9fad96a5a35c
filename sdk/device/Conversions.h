#pragma once
// Conversions of the card SDK between card and HPS values and the C API's
// records: address and netmask texts, the PTP state of the HPS-to-host
// response register, the hardware-monitor reply, the firmware MD5 texts,
// the network reconfiguration command, usage ratios and the boot
// configuration updates of a PTP change.
//
// Thread model: free functions without shared state; reentrant. The text
// parsers write their diagnostics to the standard error.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/api/zir_api.h"
#include "sdk/config/CardConfig.h"

struct hps_hwmon;

namespace zir::device {

// The HPS-to-host response register (BAR 0 of the copy-engine function).
inline constexpr std::uint64_t kHps2HostRsp = 0x140;
inline constexpr std::uint64_t kRspPrimaryLink = 1u << 6;
inline constexpr std::uint64_t kRspSecondaryLink = 1u << 7;

// The hardware monitor's view of a card: the seven temperature sensors in
// sensor order, the board power and the label of each sensor.
struct SystemMonitorData {
    SystemMonitorData();

    std::array<zir_temperature_t, ZIR_TEMP_SENSOR_COUNT> temperature{};
    std::int32_t board_power = 0;  // milliwatts
    // Whether the reply carried the sensor with integer "input" and "max";
    // a sensor that was not reported never counts as over its maximum.
    std::array<bool, ZIR_TEMP_SENSOR_COUNT> reported{};
    std::map<std::string, zir_temperature_sensor_t> labels;
};

// Fills `data` from the hardware monitor reply (a JSON array of
// {"label", "input", "max", "critical"} entries). false, with a message on
// the standard error, when the text is not JSON or not an array.
bool parse_json_to_struct_cpp(const std::string& text, SystemMonitorData& data);

// Fills `data` from the hardware monitor's typed reply, as
// parse_json_to_struct_cpp does from its text; false, with the same message
// on the standard error, when the reply was not an array.
bool monitorFromHwmon(const hps_hwmon& reply, SystemMonitorData& data);

// PTP state of a response register value: bits 8-11 hold the HPS's state
// number (0 not started, 1 initialise, 2 async, 3 adjust, 4 sync, 5 hold
// over), reported as ZIR_PTP_STATE_* (0 and 1 give 0, 2 gives 1, ..., 5
// gives 4; an undefined number gives 0).
std::uint8_t ptpStateFromResponse(std::uint64_t response);

// Dotted-decimal text to an address (first octet most significant); 0 for a
// text that is not four octets (diagnostics on the standard error).
std::uint32_t addressFromText(const std::string& text);
// Dotted text of an address, first octet from the most significant byte.
std::string textFromAddress(std::uint32_t address);
// Prefix length of a netmask text: the set bits among the low 8 bits of each
// "."-separated part's leading decimal number (a part without one counts 0).
std::uint32_t prefixFromNetmask(const std::string& netmask);
// Netmask text of a prefix length (0 or less: 0.0.0.0, 32 or more: all ones).
std::string netmaskFromPrefix(std::int64_t prefix);

// Reads a firmware image's MD5 text: an optional "[Next Boot Image]" ending
// (sets `marked`), white space ignored, exactly 32 hexadecimal digits. false
// with the reason in `error` otherwise.
bool parse_hex_string_with_flag(const std::string& text, std::uint64_t (&value)[2], bool& marked,
                                std::string* error);

// The leading hexadecimal digits of `text` as a number; false when it does
// not start with one or the value does not fit 64 bits.
bool leadingHex(const std::string& text, std::uint64_t& value);

// The network reconfiguration command of a PTP change, each item followed by
// one blank: "macethP=ip/prefix,vlan,ttl,tos macethS=... macptp=domain,
// announce interval,receipt timeout,unicast,delay-req interval mactun=
// tunnel/30,0,100us ".
std::string buildReconfigCommand(const zir_net_config_t& net, const zir_ptp_config_t& ptp, std::uint32_t tunnelIp);

// `value / reference * 2 * 100` in percent; 0 when the reference is 0 (the
// card reports no capacity).
double usagePercent(std::uint32_t value, std::uint32_t reference);

// Records a PTP change in the boot configuration: the ports of every device
// entry of `card` and the shared PTP values (these even when no entry
// matched).
void applyPtpChange(config::CardConfig& config, std::uint8_t card, const zir_net_config_t& net,
                    const zir_ptp_config_t& ptp);

// The PTP values of the boot configuration as a record (ports from the first
// entry of `card`); fields without a source keep `out`'s contents.
void ptpConfigFromCardConfig(const config::CardConfig& config, std::uint8_t card, zir_ptp_config_t& out);

// The document to write for `known` (the SDK's keys, in their order and with
// their values) keeping every key of `source` the SDK does not hold: objects
// are merged key by key, array elements by position.
nlohmann::ordered_json mergeKeepingUnknownKeys(const nlohmann::ordered_json& known,
                                               const nlohmann::ordered_json& source);

}  // namespace zir::device
