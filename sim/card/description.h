#pragma once
// What a simulated card looks like when it is created: identity, PCI
// location and link, port links, PTP clock, response register and any
// register presets. `--simulate N` gives N default cards; a JSON file can set
// every field per card.
//
// JSON form (every member optional; numbers may be JSON integers or texts
// "0x..." / decimal, since 64-bit ids do not survive every JSON tool):
//   { "cards": [ {
//       "chip_id": "0x...", "design_id": ..., "fpga_date": ..., "fpga_version": ...,
//       "bus": 3,                                   PCI bus of both functions
//       "slot_name": "Slot-1",                      slot the card sits in ("" for none)
//       "tunnelled": false, "tunnel_guid": "0x..",  behind a Thunderbolt tunnel
//       "pci_link": { "width": 8, "speed": 3 },     negotiated width (lanes), speed code
//       "links": [ true, true ],                    primary, secondary port link up
//       "ptp": { "offset_ns": 0, "running": true, "state": 4 },
//       "hps2host_rsp": 0,                          the response register's other bits
//                                                   (boot status, counter); link and PTP
//                                                   state bits come from "links" and "ptp"
//       "capabilities": ...,                        BAR 1 capability word (offset 0x0C)
//       "frame_pulse_generator": false,             raise frame pulses on the PTP grid
//       "registers": [ { "function": 22, "bar": 1, "offset": "0x21430", "value": 1000 } ]
//   } ] }
// A top-level array is read as the "cards" array. Unknown members are
// refused, so that a misspelt key does not silently give a default.
//
// Plain data; no threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Device ids of the two functions of every card.
inline constexpr std::uint16_t kSt2110DeviceId = 0x16;
inline constexpr std::uint16_t kCopyEngineDeviceId = 0x17;
// The simulated card's PCI vendor id (the driver matches on device ids).
inline constexpr std::uint16_t kVendorId = 0x1F3A;

// Capability word bits (BAR 1 offset 0x0C of the ST 2110 function).
inline constexpr std::uint32_t kCapabilityNewTai = 1u << 26;
inline constexpr std::uint32_t kCapabilityAncEngine = 1u << 29;

struct RegisterPreset {
    std::uint16_t deviceId = kSt2110DeviceId;  // which function
    std::uint32_t bar = 0;
    std::uint64_t offset = 0;
    std::uint64_t value = 0;
    bool wide = false;  // a 64-bit value (a value above 32 bits is always wide)
};

struct CardDescription {
    std::uint64_t chipId = 0;
    std::uint64_t designId = 0x0000000021100040;
    std::uint64_t fpgaDate = 0x0000000020261001;   // yyyymmdd in hex digits
    std::uint64_t fpgaVersion = 0x0000000001020003;
    std::uint8_t bus = 0;
    std::string slotName;        // empty: the slot has no name property
    bool tunnelled = false;
    std::optional<std::uint64_t> tunnelGuid;
    std::uint8_t linkWidth = 8;   // lanes
    std::uint8_t linkSpeed = 3;   // PCIe speed code: 1 2.5, 2 5, 3 8, 4 16 GT/s
    bool primaryLinkUp = true;
    bool secondaryLinkUp = true;
    std::int64_t ptpOffsetNs = 0;  // added to realtime + 37 s
    bool ptpRunning = true;
    std::uint8_t ptpState = 4;     // 0..15, bits 8-11 of the response register
    std::uint64_t hps2hostRsp = 0;  // other bits of the response register
    std::uint32_t capabilities = kCapabilityNewTai | kCapabilityAncEngine;
    // A card whose PTP clock runs has a frame pulse: the generator runs
    // unless the description turns it off (it pulses only while the clock
    // runs).
    bool framePulseGenerator = true;
    // Network namespace whose UDP sockets become the card's media ports;
    // empty: the driver host's simulated network.
    std::string mediaNetns;
    std::vector<RegisterPreset> registers;
};

// `count` default cards: card i on bus 3 + i in slot "Slot-<i+1>" with chip
// id 0x00c0ffee00000000 + i + 1, both links up, PTP running in sync.
std::vector<CardDescription> defaultCards(unsigned count);

// Reads a card list from JSON text. On failure returns nothing and sets
// `error` to a message naming the card and member at fault.
std::optional<std::vector<CardDescription>> parseCards(const std::string& jsonText, std::string* error);

// The same from a file.
std::optional<std::vector<CardDescription>> loadCards(const std::string& path, std::string* error);

// Parses "0x1f", "31" or a JSON-style integer text into 64 bits; false when
// the text is not a number or does not fit.
bool parseNumber(const std::string& text, std::uint64_t& value);

}  // namespace sim
