// The card SDK's conversions: texts of the HPS, register bits, the
// reconfiguration command and the boot configuration updates.

#include "sdk/device/Conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zir::device {
namespace {

// The state number is the hex digit just above the low byte: 0xFFFF04D5 has 4 there, which is
// SYNC, whatever the low byte and the upper half hold. Numbers without a state of their own read
// as INITIALIZE.
TEST(SdkConversions, PtpStateDecodesTheStateNumber)
{
    struct Case {
        std::uint64_t response;
        std::uint8_t state;
    };
    const std::vector<Case> cases = {
        {0x000, ZIR_PTP_STATE_INITIALIZE},  // not started
        {0x100, ZIR_PTP_STATE_INITIALIZE},  // initialise
        {0x200, ZIR_PTP_STATE_ASYNC},
        {0x300, ZIR_PTP_STATE_ADJUST},      // bits 8 and 9: not "initialise"
        {0x400, ZIR_PTP_STATE_SYNC},
        {0x500, ZIR_PTP_STATE_HOLD_OVER},   // bits 8 and 10: not "initialise"
        {0x600, ZIR_PTP_STATE_INITIALIZE},  // undefined numbers
        {0xF00, ZIR_PTP_STATE_INITIALIZE},
        {0xFFFF04D5, ZIR_PTP_STATE_SYNC},   // counter, links and boot bits around it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ptpStateFromResponse(c.response), c.state) << std::hex << c.response;
    }
}

TEST(SdkConversions, AddressTexts)
{
    struct Case {
        const char* text;
        std::uint32_t address;
    };
    const std::vector<Case> cases = {
        {"192.168.10.2", 0xC0A80A02}, {"0.0.0.0", 0},      {"255.255.255.255", 0xFFFFFFFF},
        {"10.0.0.256", 0},            {"10.0.0", 0},       {"", 0},
        {"10.0.0.1x", 0},             {"a.b.c.d", 0},      {"10..0.1", 0},
        {"1.2.3.4.", 0},              {"-1.0.0.1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addressFromText(c.text), c.address) << c.text;
    }
    EXPECT_EQ(textFromAddress(0xC0A80A02), "192.168.10.2");
    EXPECT_EQ(textFromAddress(0), "0.0.0.0");
}

// The exact texts are pinned, newline included. Each capture is read back before the next begins,
// because GoogleTest allows one stderr capture at a time.
TEST(SdkConversions, AddressMessagesGoToStandardError)
{
    testing::internal::CaptureStderr();
    addressFromText("10.0.0.256");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Octet value out of range (0-255).\n");
    testing::internal::CaptureStderr();
    // Too few octets is the quiet failure: the address is still refused, as AddressTexts shows,
    // but nothing is printed.
    addressFromText("10.0.0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    addressFromText("10.0.0.1x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Extra characters found after the address.\n");
    testing::internal::CaptureStderr();
    addressFromText("10.x.0.1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to read octet.\n");
}

TEST(SdkConversions, NetmaskPrefixes)
{
    struct Case {
        const char* netmask;
        std::uint32_t prefix;
    };
    const std::vector<Case> cases = {
        {"255.255.255.0", 24}, {"255.255.252.0", 22}, {"", 0},          {"0.0.0.0", 0},
        {"255.255.255.255", 32}, {"255.0.255.0", 16}, {"255.x.255.0", 16}, {"256.0.0.0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prefixFromNetmask(c.netmask), c.prefix) << c.netmask;
    }
    // Prefixes outside 0 to 32 are clamped: -3 acts as 0 and 40 as 32. Prefix 0 deserves its own
    // check because shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(netmaskFromPrefix(-3), "0.0.0.0");
    EXPECT_EQ(netmaskFromPrefix(0), "0.0.0.0");
    EXPECT_EQ(netmaskFromPrefix(22), "255.255.252.0");
    EXPECT_EQ(netmaskFromPrefix(32), "255.255.255.255");
    EXPECT_EQ(netmaskFromPrefix(40), "255.255.255.255");
}

TEST(SdkConversions, FirmwareMd5Texts)
{
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t high;
        std::uint64_t low;
        bool marked;
        std::string error;
    };
    // The first 16 digits become value[0] and the last 16 value[1]. Upper case in the second half
    // checks that both letter cases are read.
    const std::string digits = "0123456789abcdefFEDCBA9876543210";
    // Blanks and the boot image flag do not count towards the length, so the spaced text still has
    // 32 digits. The text starting with x also has 32 characters and fails only at conversion,
    // with the other message.
    const std::vector<Case> cases = {
        {digits, true, 0x0123456789abcdefull, 0xfedcba9876543210ull, false, ""},
        {digits + "[Next Boot Image]", true, 0x0123456789abcdefull, 0xfedcba9876543210ull, true, ""},
        {"0123 4567 89ab cdef\tfedc ba98 7654 3210 [Next Boot Image]", true, 0x0123456789abcdefull,
         0xfedcba9876543210ull, true, ""},
        {"", false, 0, 0, false,
         "Invalid format: Hex string must be exactly 32 characters long after removing the flag."},
        {digits + "0", false, 0, 0, false,
         "Invalid format: Hex string must be exactly 32 characters long after removing the flag."},
        {"x123456789abcdef0123456789abcdef", false, 0, 0, false,
         "Conversion failed: Invalid characters in hex string."},
        // Leading digits only, as a number reader would take them.
        {"12zzzzzzzzzzzzzz0000000000000001", true, 0x12, 1, false, ""},
    };
    for (const Case& c : cases) {
        // The 7s are sentinels: a refused text must leave value[0] as the caller had it.
        std::uint64_t value[2] = {7, 7};
        bool marked = false;
        std::string error;
        EXPECT_EQ(parse_hex_string_with_flag(c.text, value, marked, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value[0], c.high) << c.text;
            EXPECT_EQ(value[1], c.low) << c.text;
            EXPECT_EQ(marked, c.marked) << c.text;
        } else {
            EXPECT_EQ(error, c.error) << c.text;
            EXPECT_EQ(value[0], 7u) << c.text;
        }
    }
}

TEST(SdkConversions, LeadingHexOfIdentities)
{
    std::uint64_t value = 0;
    EXPECT_TRUE(leadingHex("001122fffe334455", value));
    EXPECT_EQ(value, 0x001122fffe334455ull);
    // Reading stops at the first character that is not a hex digit, so "00:11" yields 0 with true;
    // true means at least one digit was read.
    EXPECT_TRUE(leadingHex("00:11", value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(leadingHex("", value));
    EXPECT_FALSE(leadingHex("zz", value));
    // Eighteen digits need 72 bits; the text is refused, not cut to 64.
    EXPECT_FALSE(leadingHex("1122334455667788aa", value));  // more than 64 bits
}

TEST(SdkConversions, HardwareMonitorReply)
{
    // The entries to be skipped sit between valid ones, so the checks also show that an unknown
    // label, a missing label or a bare number does not end the walk.
    const std::string reply = R"([
        {"label": "FPGA FABRIC Digital Temperature #5", "input": 61000, "max": 95000, "critical": 100000},
        {"label": "Board Power", "input": 45000},
        {"label": "QSFP1 Case Temperature", "input": 40000.5, "max": 70000, "critical": 75000},
        {"label": "unknown sensor", "input": 1, "max": 2},
        {"input": 5},
        42,
        {"label": "Board Rear Side Temperature", "input": -5000, "max": 85000, "critical": 90000},
        {"label": "FPGA FABRIC Digital Temperature #5", "input": 62000, "max": 95000, "critical": 100000}
    ])";
    SystemMonitorData data;
    ASSERT_TRUE(parse_json_to_struct_cpp(reply, data));
    EXPECT_EQ(data.board_power, 45000);
    EXPECT_EQ(data.temperature[ZIR_TEMP_FPGA_FABRIC].input, 62000);  // the later entry wins
    EXPECT_EQ(data.temperature[ZIR_TEMP_FPGA_FABRIC].max, 95000);
    EXPECT_EQ(data.temperature[ZIR_TEMP_FPGA_FABRIC].critical, 100000);
    EXPECT_TRUE(data.reported[ZIR_TEMP_FPGA_FABRIC]);
    // A fraction is not an integer.
    EXPECT_EQ(data.temperature[ZIR_TEMP_QSFP1].input, 0);
    EXPECT_FALSE(data.reported[ZIR_TEMP_QSFP1]);
    EXPECT_EQ(data.temperature[ZIR_TEMP_BOARD_REAR].input, -5000);
    // Not in the reply: {sensor, 0, 0, 0}.
    const zir_temperature_t& qsfp2 = data.temperature[ZIR_TEMP_QSFP2];
    EXPECT_EQ(qsfp2.sensor, static_cast<std::uint32_t>(ZIR_TEMP_QSFP2));
    EXPECT_EQ(qsfp2.input, 0);
    EXPECT_EQ(qsfp2.max, 0);
    EXPECT_FALSE(data.reported[ZIR_TEMP_QSFP2]);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse_json_to_struct_cpp("{\"label\": 1}", data));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: JSON root is not an array.\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse_json_to_struct_cpp("[", data));
    // rfind with start 0 can match only at the beginning, so this is a starts-with test; the rest
    // of the message is left open.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("JSON Parsing/Access Error: ", 0), 0u);
    // Nested too deep to be copied safely: refused before any value exists.
    testing::internal::CaptureStderr();
    // The brackets balance, so the text is valid JSON and its depth is the only ground for
    // refusal.
    EXPECT_FALSE(parse_json_to_struct_cpp(std::string(100, '[') + std::string(100, ']'), data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nested deeper than"), std::string::npos);
}

zir_net_config_t netConfig()
{
    zir_net_config_t net{};
    net.port[0].ip = 0xC0A80A05;
    net.port[0].prefix = 24;
    net.port[0].vlan_enable = 1;
    // 0x1064 exceeds the 12 bits of a VLAN id; the command keeps the low 12, 0x064, and prints
    // 100. Port 1 has id 100 but VLAN disabled, and prints 0.
    net.port[0].vlan_id = 0x1064;
    net.port[1].ip = 0xC0A81405;
    net.port[1].prefix = 22;
    net.port[1].vlan_enable = 0;
    net.port[1].vlan_id = 100;
    return net;
}

zir_ptp_config_t ptpConfig()
{
    zir_ptp_config_t ptp{};
    ptp.announce_receipt_timeout = 3;
    ptp.domain_number = 127;
    // 0xFF as a signed byte is -1, and the command must print -1, not 255.
    ptp.log_announce_interval = static_cast<std::int8_t>(0xFF);
    ptp.log_delay_req_interval = -3;
    ptp.unicast_delay_req = 1;
    ptp.tos[0] = 184;
    ptp.tos[1] = 46;
    ptp.ttl[0] = 64;
    ptp.ttl[1] = 1;
    return ptp;
}

TEST(SdkConversions, ReconfigurationCommand)
{
    // Each maceth part reads address/prefix, VLAN, TTL, TOS; macptp reads domain, announce
    // interval, receipt timeout, unicast flag, delay request interval. The tunnel address
    // 0x7F000006 is 127.0.0.6. The blank at the end is part of the text compared.
    EXPECT_EQ(buildReconfigCommand(netConfig(), ptpConfig(), 0x7F000006),
              "macethP=192.168.10.5/24,100,64,184 macethS=192.168.20.5/22,0,1,46 macptp=127,-1,3,1,-3 "
              "mactun=127.0.0.6/30,0,100us ");
}

TEST(SdkConversions, UsageRatios)
{
    // The ratio carries a factor of two: 2 * 100 * 250 / 1000 = 50.
    EXPECT_DOUBLE_EQ(usagePercent(250, 1000), 50.0);
    EXPECT_DOUBLE_EQ(usagePercent(0, 1000), 0.0);
    // A card without capacity reports no usage rather than inf or NaN.
    EXPECT_DOUBLE_EQ(usagePercent(5, 0), 0.0);
    EXPECT_DOUBLE_EQ(usagePercent(0, 0), 0.0);
    // The product far exceeds 32 bits, so it must not be formed in 32-bit arithmetic.
    EXPECT_DOUBLE_EQ(usagePercent(0xFFFFFFFF, 1), 2.0 * 100.0 * 4294967295.0);
}

TEST(SdkConversions, PtpChangeUpdatesTheBootConfiguration)
{
    config::CardConfig config;
    config.devices.resize(3);
    config.devices[0].device_id = 1;
    config.devices[1].device_id = 2;
    config.devices[2].device_id = 1;
    config.devices[1].maceth0.ip_addr = "1.1.1.1";
    config.devices[0].maceth0.vlan_id = 77;
    // The 1 is a device_id, not an index: it matches entries 0 and 2, and both have to change
    // while entry 1 stays.
    applyPtpChange(config, 1, netConfig(), ptpConfig());
    for (int i : {0, 2}) {
        const config::DeviceConfig& device = config.devices[static_cast<std::size_t>(i)];
        EXPECT_EQ(device.maceth0.ip_addr, "192.168.10.5");
        EXPECT_EQ(device.maceth0.netmask, "255.255.255.0");
        EXPECT_EQ(device.maceth1.ip_addr, "192.168.20.5");
        EXPECT_EQ(device.maceth1.netmask, "255.255.252.0");
        EXPECT_EQ(device.maceth0.tos, 184);
        EXPECT_EQ(device.maceth1.tos, 46);
        EXPECT_EQ(device.maceth0.ttl, 64);
        EXPECT_EQ(device.maceth1.ttl, 1);
    }
    EXPECT_EQ(config.devices[0].maceth0.vlan_id, 77);  // not the command's business
    EXPECT_EQ(config.devices[1].maceth0.ip_addr, "1.1.1.1");
    EXPECT_EQ(config.ptp.logAnnounceInterval, -1);
    EXPECT_EQ(config.ptp.logDelayReqInterval, -3);
    EXPECT_EQ(config.ptp.domainNumber, 127);
    EXPECT_EQ(config.ptp.unicast_delay_req, 1);

    // No entry of the card: the shared PTP values change all the same.
    zir_ptp_config_t other = ptpConfig();
    other.domain_number = 5;
    applyPtpChange(config, 9, netConfig(), other);
    EXPECT_EQ(config.ptp.domainNumber, 5);

    zir_ptp_config_t read{};
    // The filler 0xEE proves that the entry's 0 is really written, not left over from
    // initialisation.
    read.tos[0] = 0xEE;
    ptpConfigFromCardConfig(config, 2, read);
    EXPECT_EQ(read.domain_number, 5);
    EXPECT_EQ(read.log_announce_interval, -1);
    EXPECT_EQ(read.unicast_delay_req, 1);
    EXPECT_EQ(read.tos[0], 0);  // card 2's entry has 0
    zir_ptp_config_t none{};
    none.ttl[1] = 0xEE;
    ptpConfigFromCardConfig(config, 42, none);
    EXPECT_EQ(none.ttl[1], 0xEE);  // no entry: the ports keep the caller's bytes
}

TEST(SdkConversions, MergeKeepsUnknownKeysAndTheKnownOrder)
{
    const auto known = nlohmann::ordered_json::parse(
        R"({"version": 3, "ptp": {"a": 1}, "devices": [{"device_id": 0, "x": 2}, {"device_id": 1}]})");
    const auto source = nlohmann::ordered_json::parse(
        R"({"itb_path": "p", "devices": [{"rp_filter": 2, "x": 9, "device_id": 0}], "ptp": {"b": 5, "a": 0},
            "version": 1})");
    // On a clash the known value wins: version stays 3, a stays 1 and x stays 2. Keys found only
    // in source are appended after the known ones at their level, as b, rp_filter and itb_path
    // show.
    const auto merged = mergeKeepingUnknownKeys(known, source);
    // ordered_json keeps insertion order, so comparing the dumped text checks the key order as
    // well as the values.
    EXPECT_EQ(merged.dump(),
              R"({"version":3,"ptp":{"a":1,"b":5},"devices":[{"device_id":0,"x":2,"rp_filter":2},{"device_id":1}],)"
              R"("itb_path":"p"})");
    // A null source adds nothing and leaves known as it was.
    EXPECT_EQ(mergeKeepingUnknownKeys(known, nlohmann::ordered_json()).dump(), known.dump());
}

}  // namespace
}  // namespace zir::device
