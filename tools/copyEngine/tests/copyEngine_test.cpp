// copyEngine: boot-configuration reading, record choice, boot-argument text
// and block, buffer sizes, the chunked copy, the handshake and the
// write-back, against a register port that behaves like the copy engine.
#include "tools/copyEngine/copyEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/copyEngine/tests/engine_fixture.h"

namespace {

using cpeng_test::FakeEngineScope;
using cpeng_test::LogCapture;
using cpeng_test::TempDir;
using ordered_json = nlohmann::ordered_json;

// Register addresses are computed from this base, for example kBar + 0x140 for the response
// register. With the fake engine in place it is only a number; no memory has to be mapped there.
constexpr std::uint64_t kBar = 0x7f0000000000ull;

// One element of "devices" with an empty chip_id, which makes it free for set_config_chip_id to
// claim. The device_id of 0 is a placeholder that bootFile overwrites with the element's index.
ordered_json device(const std::string& eth0, const std::string& eth1)
{
    return ordered_json{{"device_id", 0},
                        {"chip_id", ""},
                        {"maceth0", {{"ip_addr", eth0}, {"netmask", "255.255.255.0"}, {"tos", 184}, {"ttl", 64},
                                     {"vlan_id", 100}}},
                        {"maceth1", {{"ip_addr", eth1}, {"netmask", "255.255.255.0"}, {"tos", 184}, {"ttl", 64},
                                     {"vlan_id", 200}}}};
}

// A complete file that the reader accepts for 1 to 64 devices; tests spoil or extend single keys
// of the result. The "mactun" object carries only an address and a port, so a tunnel prefix or TTL
// seen in a record was supplied by the reader.
ordered_json bootFile(const std::string& tunnel, int devices)
{
    ordered_json root;
    root["version"] = 3;
    root["ptp"] = {{"announceReceiptTimeout", 3}, {"domainNumber", 127}, {"logAnnounceInterval", -3},
                   {"logDelayReqInterval", -3}, {"unicast_delay_req", 0}};
    root["devices"] = ordered_json::array();
    for (int i = 0; i < devices; ++i) {
        ordered_json entry = device("192.168." + std::to_string(10 + i) + ".2", "192.168." + std::to_string(20 + i) + ".2");
        entry["device_id"] = i;
        root["devices"].push_back(entry);
    }
    root["mactun"] = {{"ip_addr", tunnel}, {"server_port", 8080}};
    return root;
}

// Gives each test its own folder and a log capture that is already active when the test body
// starts. Messages of the engine are checked through the capture, because most refusals only
// return -1.
class CopyEngineTest : public ::testing::Test {
protected:
    // Writes with an indent of 4, the form update_config also produces. Both writers use the same
    // file name, so a second call in one test replaces the first file and returns the same path.
    std::string write(const ordered_json& root)
    {
        const std::string path = dir_.file("hps_boot.json").string();
        cpeng_test::writeAll(path, root.dump(4));
        return path;
    }
    // Takes the text as it is, for content that is not valid JSON or that must not be indented
    // yet.
    std::string writeText(const std::string& text)
    {
        const std::string path = dir_.file("hps_boot.json").string();
        cpeng_test::writeAll(path, text);
        return path;
    }

    TempDir dir_;
    LogCapture log_;
};

// ---- free functions -----------------------------------------------------------

TEST(CopyEngineAddresses, LocalAddressTest)
{
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"127.0.0.1", true},     {"10.1.2.3", true},      {"172.31.0.1", true},  {"192.168.0.10", true},
        {"172.16.0.1", true},    {"172.32.0.1", false},   {"172.15.0.1", false}, {"127.0.0.2", false},
        {"0.0.0.0", false},      {"8.8.8.8", false},      {"DHCP", false},       {"192.168.0.256", false},
        {"192.168.0", false},    {"192.168.0.1.5", false}, {"1921.168.0.1", false}, {" 10.0.0.1", false},
        {"192.169.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidLocalAddress(c.address), c.valid) << c.address;
    }
}

TEST(CopyEngineAddresses, InterfaceObjectReadsAddressNetmaskAndNumbers)
{
    struct Case {
        const char* address;
        const char* netmask;
        const char* expectedAddress;
        int prefix;
    };
    const Case cases[] = {
        {"192.168.0.10", "255.255.255.0", "192.168.0.10", 24},
        {"DHCP", "255.0.255.0", "0.0.0.0", 16},
        {"8.8.8.8", "255.255.254.0", "0.0.0.0", 23},
        {"10.0.0.1", "255.255.255.252", "10.0.0.1", 30},
    };
    for (const Case& c : cases) {
        const ordered_json parent = {
            {"maceth0", {{"ip_addr", c.address}, {"netmask", c.netmask}, {"ttl", 64}, {"tos", 184}, {"vlan_id", 4095},
                         {"server_port", 8443}}}};
        hps_if_t item;
        json_parse_if(parent, "maceth0", item);
        EXPECT_EQ(item.ip_addr, c.expectedAddress);
        EXPECT_EQ(item.netmask, c.prefix) << c.netmask;
        EXPECT_EQ(item.ttl, 64);
        EXPECT_EQ(item.tos, 184);
        EXPECT_EQ(item.vlan_id, 4095);
        EXPECT_EQ(item.server_port, 8443);
    }
    // The marker address shows that a value which is not an object, and a key that is absent, both
    // return without touching the output.
    hps_if_t untouched;
    untouched.ip_addr = "keep";
    json_parse_if(ordered_json{{"maceth0", "text"}}, "maceth0", untouched);
    json_parse_if(ordered_json{{"other", {{"ip_addr", "10.0.0.1"}}}}, "maceth0", untouched);
    EXPECT_EQ(untouched.ip_addr, "keep");
    // The file name is passed here because it becomes the end of the message; the offending value
    // is quoted as JSON text, with its double quotes.
    try {
        json_parse_if(ordered_json{{"m", {{"netmask", "255.x.0.0"}}}}, "m", untouched, "/etc/boot.json");
        FAIL() << "a netmask with a letter was read";
    } catch (const BootConfigError& e) {
        EXPECT_STREQ(e.what(), "Error during JSON deserialization: value of key 'netmask' (\"255.x.0.0\") is not a "
                               "dotted netmask in /etc/boot.json");
    }
}

TEST(CopyEngineAddresses, OctetFunctions)
{
    EXPECT_EQ(replaceFourthOctet("192.168.100.0", 2), "192.168.100.2");
    EXPECT_EQ(replaceFourthOctet("192.168.100.77", 254), "192.168.100.254");
    // Returns the exception text so that each refusal fits on one line below. Only
    // std::invalid_argument is caught; another exception type leaves the lambda and fails the
    // test, so the type is checked along with the text.
    auto message = [](auto f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([] { replaceFourthOctet("192.168.100.0", 256); }), "newValue must be between 0 and 255");
    EXPECT_EQ(message([] { replaceFourthOctet("192.168.100.0", -1); }), "newValue must be between 0 and 255");
    EXPECT_EQ(message([] { replaceFourthOctet("192.168.100", 2); }), "Invalid IPv4 address format");
    EXPECT_EQ(incrementLastOctet("192.168.10.2"), "192.168.10.3");
    EXPECT_EQ(incrementLastOctet("0.0.0.0"), "0.0.0.1");
    EXPECT_EQ(message([] { incrementLastOctet("192.168.10.255"); }), "Last octet cannot be incremented beyond 255");
    EXPECT_EQ(message([] { incrementLastOctet("192.168.300.1"); }), "Invalid IP address: out of range");
    EXPECT_EQ(message([] { incrementLastOctet("192.168.1"); }), "Invalid IP address format");
    EXPECT_EQ(formatChipId(0xABC), "0xabc");
    // Leading zeros are dropped, so this 64-bit id with a zero top byte comes out with 14 digits.
    // set_config_chip_id compares records with text of this form, which makes the exact spelling
    // matter.
    EXPECT_EQ(formatChipId(0x00c0ffee00000001ull), "0xc0ffee00000001");
}

TEST(OfsCpeng, TableAndRegisterFields)
{
    FakeEngineScope fake;
    const auto table = ofs_cpeng_init(kBar);
    ASSERT_TRUE(table);
    // The offsets are not evenly spaced: they jump from 0x020 at index 4 to 0x100 at index 5, and
    // the last steps are 4 bytes (0x150, 0x154, 0x158). An index times 8 would therefore give
    // wrong addresses from index 5 on.
    EXPECT_EQ(table->reg[0], kBar);
    EXPECT_EQ(table->reg[5], kBar + 0x100);
    EXPECT_EQ(table->reg[6], kBar + 0x108);
    EXPECT_EQ(table->reg[13], kBar + 0x140);
    EXPECT_EQ(table->reg[16], kBar + 0x154);
    EXPECT_EQ(table->reg[17], kBar + 0x158);

    // status 2, write response 3, stream completion 5, FIFO 1 status 1, FIFO 2 status 2
    fake.engine->status = 2 | (3u << 2) | (5u << 4) | (1u << 7) | (2u << 9);
    // The packed status is 0x4DE. Each of the five neighbouring fields is non-zero, so a wrong
    // shift or a mask that is too wide would bring in bits of the next field and change the
    // result.
    EXPECT_EQ(ofs_cpeng_dma_status(*table), 2u);
    EXPECT_TRUE(ofs_cpeng_dma_status_success(*table));
    EXPECT_FALSE(ofs_cpeng_dma_status_idle(*table));
    EXPECT_FALSE(ofs_cpeng_dma_status_error(*table));
    EXPECT_EQ(ofs_cpeng_ce_acelite_bresp_sts(*table), 3u);
    EXPECT_EQ(ofs_cpeng_ce_axist_cpl_sts(*table), 5u);
    EXPECT_EQ(ofs_cpeng_ce_fifo1_status(*table), 1u);
    EXPECT_EQ(ofs_cpeng_ce_fifo2_status(*table), 2u);
    fake.engine->response = 0x1234'04D9;  // SSBL 1, kernel 2, HPS ready
    EXPECT_EQ(ofs_cpeng_hps_ssbl_verify(*table), 1u);
    EXPECT_EQ(ofs_cpeng_hps_kernel_verify(*table), 2u);
    EXPECT_EQ(ofs_cpeng_hps2host_rsp(*table), 0x1234'04D9u);
    // The upper half-word 0x1234 is the counter and bits 8-11 hold 4, so both helpers must cut off
    // what lies below and above their field.
    EXPECT_EQ(cpeng::rspCountUp(0x1234'04D9), 0x1234u);
    EXPECT_EQ(cpeng::rspPtpState(0x1234'04D9), 4u);

    // The registers start with other bits set so that a plain write, instead of a
    // read-modify-write, would show: 0xF0 must become 0xF1, and 0x100 below must become 0x101.
    fake.engine->regs[cpeng::CE_DATA_REQ_LIMIT] = 0xF0;
    ofs_cpeng_set_data_req_limit(*table, 1);
    EXPECT_EQ(fake.engine->regs[cpeng::CE_DATA_REQ_LIMIT], 0xF1u);
    fake.engine->regs[cpeng::CE_SOFT_RESET] = 0x100;
    ofs_cpeng_ce_soft_reset(*table);
    EXPECT_EQ(fake.engine->regs[cpeng::CE_SOFT_RESET], 0x101u);
    ofs_cpeng_image_complete(*table);
    EXPECT_EQ(fake.engine->imgXfr, (std::vector<std::uint64_t>{1}));
}

TEST(OfsCpeng, ResponseConditions)
{
    struct Case {
        std::uint64_t value;
        bool running;
        bool image;
        bool config;
        bool ready;
        bool ptp;
    };
    // "Running" compares the whole low nibble with 5, while the others test single bits. So 0x5C5
    // is running but, with bit 4 clear, neither configured nor ready; 0x1B passes the image test
    // but not the ready test, as bit 2 is clear. PTP lock is bit 10 alone: states 4 and 5 have it,
    // state 3 (0x3D5) does not.
    const Case cases[] = {
        {0x00, false, false, false, false, false}, {0x13, false, true, true, false, false},
        {0x15, true, false, true, true, false},    {0x11, false, false, true, false, false},
        {0x4D5, true, false, true, true, true},    {0x5C5, true, false, false, false, true},
        {0x3D5, true, false, true, true, false},   {0x1B, false, true, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpeng::rspAlreadyRunning(c.value), c.running) << std::hex << c.value;
        EXPECT_EQ(cpeng::rspImageAccepted(c.value), c.image) << std::hex << c.value;
        EXPECT_EQ(cpeng::rspConfigAccepted(c.value), c.config) << std::hex << c.value;
        EXPECT_EQ(cpeng::rspHpsReady(c.value), c.ready) << std::hex << c.value;
        EXPECT_EQ(cpeng::rspPtpLocked(c.value), c.ptp) << std::hex << c.value;
    }
}

// ---- reading the boot configuration ------------------------------------------------

TEST_F(CopyEngineTest, TunnelOctetsFollowTheElementIndex)
{
    copyEngine engine;
    ASSERT_EQ(engine.open_config(write(bootFile("192.168.100.0", 64))), 0);
    ASSERT_EQ(engine.configs().size(), 64u);
    // Element i gets fourth octet 4 * i + 2, one address in each /30 network: 2, 6, 10 and, for
    // the last element 63, 254. A 65th element would need 258, which no octet can hold.
    const char* expected[] = {"192.168.100.2", "192.168.100.6", "192.168.100.10"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(engine.configs()[static_cast<std::size_t>(i)].mactun.ip_addr, expected[i]);
        // The prefix of 30 and the TTL of 64 are not in the file; the reader fills them in for the
        // tunnel.
        EXPECT_EQ(engine.configs()[static_cast<std::size_t>(i)].mactun.netmask, 30);
        EXPECT_EQ(engine.configs()[static_cast<std::size_t>(i)].mactun.ttl, 64);
        EXPECT_EQ(engine.configs()[static_cast<std::size_t>(i)].mactun.server_port, 8080);
    }
    EXPECT_EQ(engine.configs()[63].mactun.ip_addr, "192.168.100.254");

    copyEngine tooMany;
    const std::string path = write(bootFile("192.168.100.0", 65));
    // Too many devices raises an exception, unlike the missing or empty keys of the next test,
    // which log a message and return -1.
    try {
        tooMany.open_config(path);
        FAIL() << "65 devices were read";
    } catch (const BootConfigError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error during JSON deserialization: key 'devices' in " + path + ": 65 devices, at most 64");
    }
}

TEST_F(CopyEngineTest, RefusalsOfTheReaderAndTheirMessages)
{
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    // Each variant starts from a valid one-device file and breaks a single thing, so the message
    // expected for it can only come from that change.
    ordered_json noPtp = bootFile("127.0.0.1", 1);
    noPtp.erase("ptp");
    ordered_json noDevices = bootFile("127.0.0.1", 1);
    noDevices.erase("devices");
    ordered_json noTunnel = bootFile("127.0.0.1", 1);
    noTunnel.erase("mactun");
    ordered_json tunnelText = bootFile("127.0.0.1", 1);
    tunnelText["mactun"] = "127.0.0.1";
    ordered_json tunnelNoAddress = bootFile("127.0.0.1", 1);
    tunnelNoAddress["mactun"].erase("ip_addr");
    ordered_json emptyArray = bootFile("127.0.0.1", 0);
    ordered_json nullDevices = bootFile("127.0.0.1", 1);
    nullDevices["devices"] = nullptr;
    ordered_json emptyObject = bootFile("127.0.0.1", 1);
    emptyObject["devices"] = ordered_json::object();
    // A root that is an array lacks all three keys and is reported through "mactun". An empty
    // array, null and an empty object under "devices" count as the same case, an empty list, and
    // not as a missing key or a wrong type.
    const Case cases[] = {
        {"public tunnel", bootFile("8.8.8.8", 1).dump(), "Invalid IP address mactun=8.8.8.8\n"},
        {"tunnel DHCP", bootFile("DHCP", 1).dump(), "Invalid IP address mactun=DHCP\n"},
        {"tunnel is text", tunnelText.dump(), "Invalid JSON Format mactun\n"},
        {"tunnel without address", tunnelNoAddress.dump(), "Invalid JSON Format mactun\n"},
        {"no tunnel", noTunnel.dump(), "Not found key: mactun\n"},
        {"root is an array", "[1, 2]", "Not found key: mactun\n"},
        {"no ptp", noPtp.dump(), "Not found key: ptp\n"},
        {"no devices", noDevices.dump(), "Not found key: devices\n"},
        {"empty devices", emptyArray.dump(), "Devices data is empty\n"},
        {"null devices", nullDevices.dump(), "Devices data is empty\n"},
        {"empty device object", emptyObject.dump(), "Devices data is empty\n"},
    };
    for (const Case& c : cases) {
        // A capture of its own per case keeps a message logged for an earlier case from satisfying
        // this one.
        LogCapture log;
        copyEngine engine;
        EXPECT_EQ(engine.open_config(writeText(c.content)), -1) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << ::testing::PrintToString(log.messages());
        // A refused file leaves no records behind, so a caller that ignored the -1 would not find
        // half-read ones.
        EXPECT_TRUE(engine.configs().empty()) << c.name;
    }
    LogCapture log;
    copyEngine engine;
    EXPECT_EQ(engine.open_config(""), -1);
    EXPECT_TRUE(log.contains("Input JSON File Length=0"));
    EXPECT_EQ(engine.open_config(dir_.file("missing.json").string()), -1);
    EXPECT_TRUE(log.contains("Fail open JSON=" + dir_.file("missing.json").string()));
    // The form with a firmware path checks the two lengths before it opens anything: a.json is not
    // created in this test, yet the message is about lengths and not about a failed open.
    bool flag = false;
    EXPECT_EQ(engine.open_config(dir_.file("a.json").string(), "", flag), -1);
    EXPECT_TRUE(log.contains("Input json_length=" + std::to_string(dir_.file("a.json").string().size())
                             + " itb_length=0"));
}

TEST_F(CopyEngineTest, ReaderExceptionsForWhatItCannotRead)
{
    copyEngine engine;
    const std::string path = writeText("{ not json");
    try {
        engine.open_config(path);
        FAIL() << "text that is not JSON was read";
    } catch (const BootConfigError& e) {
        // Only the start is compared, through rfind at position 0, because the rest of the text
        // comes from the JSON library and describes the parse position.
        EXPECT_EQ(std::string(e.what()).rfind("Error: JSON parsing failed in " + path + " - [json.exception.parse_error", 0),
                  0u)
            << e.what();
    }
    ordered_json wrongType = bootFile("127.0.0.1", 1);
    wrongType["devices"][0]["device_id"] = "zero";
    // write() puts this file at the same path as the malformed one above, which is why the message
    // below can be checked against the earlier path. The same engine is used again after its first
    // exception.
    try {
        engine.open_config(write(wrongType));
        FAIL() << "a text device_id was read";
    } catch (const BootConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Error during JSON deserialization: key 'device_id' in " + path
                                             + ": [json.exception.type_error.302] type must be number, but is string");
    }
}

TEST_F(CopyEngineTest, RecordFieldsDefaultsAndPtpTemplate)
{
    // Removes some keys and adds others to show what a record holds in both cases: a missing
    // domainNumber becomes 0, a missing device_id becomes -1, and rp_filter and igmp_version stay
    // -1 in the element without them. The file's key for the latter is "force_igmp_version", while
    // the boot text calls it "igmp_version".
    ordered_json root = bootFile("10.0.0.0", 2);
    root["ptp"].erase("domainNumber");
    root["devices"][0].erase("device_id");
    root["devices"][0]["rp_filter"] = 2;
    root["devices"][0]["force_igmp_version"] = 3;
    root["devices"][1]["chip_id"] = "0xabc";
    root["devices"][1]["maceth0"]["ip_addr"] = "DHCP";
    copyEngine engine;
    ASSERT_EQ(engine.open_config(write(root)), 0);
    const device_config& first = engine.configs()[0];
    EXPECT_EQ(first.device_id, -1);
    EXPECT_EQ(first.chip_id, "");
    EXPECT_EQ(first.domainNumber, 0);
    EXPECT_EQ(first.logAnnounceInterval, -3);
    EXPECT_EQ(first.announceReceiptTimeout, 3);
    EXPECT_EQ(first.logDelayReqInterval, -3);
    EXPECT_EQ(first.rp_filter, 2);
    EXPECT_EQ(first.igmp_version, 3);
    EXPECT_EQ(first.maceth0.vlan_id, 100);
    EXPECT_EQ(first.maceth1.vlan_id, 200);
    const device_config& second = engine.configs()[1];
    EXPECT_EQ(second.device_id, 1);
    EXPECT_EQ(second.chip_id, "0xabc");
    EXPECT_EQ(second.maceth0.ip_addr, "0.0.0.0");
    EXPECT_EQ(second.rp_filter, -1);
    EXPECT_EQ(second.igmp_version, -1);
    // The second element gets 4 * 1 + 2 = 6 in the fourth octet, in place of the 0 in the file.
    EXPECT_EQ(second.mactun.ip_addr, "10.0.0.6");
    // c_str() ends the comparison at the closing NUL, so the literal can do without it. The port
    // items list address/prefix, VLAN, TTL and TOS; "macptp" lists domain, announce interval,
    // receipt timeout, unicast flag and delay-request interval, hence 0,-3,3,0,-3.
    EXPECT_EQ(std::string(first.bootarg.c_str()),
              "macethP=192.168.10.2/24,100,64,184 macethS=192.168.20.2/24,200,64,184 macptp=0,-3,3,0,-3 "
              "mactun=10.0.0.2/30,0,100us rp_filter=2 igmp_version=3 ");
}

// ---- record choice -----------------------------------------------------------------

TEST_F(CopyEngineTest, ChipIdChoosesTheRecordByText)
{
    struct Case {
        const char* name;
        std::vector<std::string> chipIds;  // per element
        int expectedIndex;                 // -1: no record
        std::string expectedChip;
    };
    // The comparison is on text, against "0xabc" for chip 0xABC. "0xABC" and "0x0abc" name the
    // same number but do not match, and being non-empty they are not free either, so the third
    // case ends without a record. The last case shows that all elements are searched for a match
    // before a free one is taken.
    const Case cases[] = {
        {"lower-case text matches", {"0x1", "0xabc"}, 1, "0xabc"},
        {"leading zeros do not match, free element is taken", {"0x0ABC", ""}, 1, "0xabc"},
        {"upper-case does not match, no free element", {"0xABC", "0x0abc"}, -1, ""},
        {"first free element is claimed", {"", ""}, 0, "0xabc"},
        {"match wins over an earlier free element", {"", "0xabc"}, 1, "0xabc"},
    };
    for (const Case& c : cases) {
        ordered_json root = bootFile("127.0.0.1", static_cast<int>(c.chipIds.size()));
        for (std::size_t i = 0; i < c.chipIds.size(); ++i) {
            root["devices"][i]["chip_id"] = c.chipIds[i];
        }
        LogCapture log;
        copyEngine engine;
        ASSERT_EQ(engine.open_config(write(root)), 0);
        const int result = engine.set_config_chip_id(0xABC);
        if (c.expectedIndex < 0) {
            EXPECT_EQ(result, -1) << c.name;
            // A failed search leaves no current record, so current() must not be used until a
            // record has been added.
            EXPECT_FALSE(engine.has_current()) << c.name;
            continue;
        }
        ASSERT_EQ(result, 0) << c.name;
        EXPECT_EQ(&engine.current(), &engine.configs()[static_cast<std::size_t>(c.expectedIndex)]) << c.name;
        EXPECT_EQ(engine.current().chip_id, c.expectedChip) << c.name;
        // The log tells the two outcomes apart: "Load" for an element that already carried the id,
        // "Set" for a free one just claimed. The log writes the id with 16 upper-case digits,
        // unlike the text stored in the record.
        const bool loaded = c.chipIds[static_cast<std::size_t>(c.expectedIndex)] == "0xabc";
        EXPECT_TRUE(log.contains(std::string(loaded ? "Load" : "Set") + " config(0000000000000ABC)")) << c.name;
    }
}

TEST_F(CopyEngineTest, NewRecordForACardWithoutOne)
{
    ordered_json root = bootFile("192.168.100.0", 2);
    root["devices"][0]["chip_id"] = "0x1";
    root["devices"][0]["device_id"] = 0;
    root["devices"][1]["chip_id"] = "0x2";
    root["devices"][1]["device_id"] = 2;
    copyEngine engine;
    ASSERT_EQ(engine.open_config(write(root)), 0);
    ASSERT_EQ(engine.set_config_chip_id(0x3), -1);
    // This is a copy on purpose of the call below: add_config_chip_id takes its base by reference
    // and appends to the same vector, whose growth can move the elements a reference would point
    // to.
    const device_config base = engine.configs().back();
    LogCapture log;
    ASSERT_EQ(engine.add_config_chip_id(0x3, base), 0);
    ASSERT_EQ(engine.configs().size(), 3u);
    // A reference into the vector, good only until another record is appended; that is why nothing
    // reads it after the second add below.
    const device_config& added = engine.current();
    EXPECT_EQ(&added, &engine.configs()[2]);
    EXPECT_EQ(added.chip_id, "0x3");
    EXPECT_EQ(added.device_id, 1);  // 0 and 2 are taken
    EXPECT_EQ(added.maceth0.ip_addr, "192.168.11.3");
    EXPECT_EQ(added.maceth1.ip_addr, "192.168.21.3");
    EXPECT_EQ(added.mactun.ip_addr, "192.168.100.10");
    EXPECT_NE(added.bootarg.find("macethP=192.168.11.3/24"), std::string::npos);
    EXPECT_NE(added.bootarg.find("mactun=192.168.100.10/30"), std::string::npos);
    EXPECT_TRUE(log.contains("Add config(0000000000000003)"));

    // A base at .255 cannot be incremented: the caller gets the exception.
    device_config full = engine.configs().back();
    full.maceth0.ip_addr = "192.168.11.255";
    EXPECT_THROW(engine.add_config_chip_id(0x4, full), std::invalid_argument);
}

// ---- boot-argument text and block ------------------------------------------------

device_config workedExample()
{
    // The braces fill hps_if_t in declaration order: address, prefix, VLAN, TTL, TOS, server port.
    // Reordering that struct's members would silently change these values. rp_filter and
    // igmp_version keep their default of -1, so the text leaves them out unless a case sets them.
    device_config record;
    record.maceth0 = {"192.168.10.2", 24, 100, 64, 184, 0};
    record.maceth1 = {"192.168.20.2", 24, 200, 64, 184, 0};
    record.domainNumber = 127;
    record.logAnnounceInterval = -3;
    record.announceReceiptTimeout = 3;
    record.unicast_delay_req = 0;
    record.logDelayReqInterval = -3;
    record.mactun = {"192.168.100.2", 30, 0, 64, 0, 8080};
    return record;
}

TEST(CopyEngineBootArgs, TextOfTheWorkedExampleAndVariants)
{
    struct Case {
        const char* name;
        bool tunnelZero;
        std::int32_t rpFilter;
        std::int32_t igmp;
        std::string text;
    };
    const std::string ports = "macethP=192.168.10.2/24,100,64,184 macethS=192.168.20.2/24,200,64,184 "
                              "macptp=127,-3,3,0,-3 ";
    // An rp_filter of 0 is a real setting and is written; only -1 means absent. Each item ends in
    // a space, the last one too, and the tunnel's server port 8080 does not appear in the text.
    const Case cases[] = {
        {"worked example", false, -1, -1, ports + "mactun=192.168.100.2/30,0,100us "},
        {"tunnel zero", true, -1, -1, ports + "mactun=0.0.0.0/30,0,100us "},
        {"rp_filter", false, 0, -1, ports + "mactun=192.168.100.2/30,0,100us rp_filter=0 "},
        {"both", false, 2, 3, ports + "mactun=192.168.100.2/30,0,100us rp_filter=2 igmp_version=3 "},
    };
    for (const Case& c : cases) {
        copyEngine engine;
        engine.set_tunnel_zero(c.tunnelZero);
        device_config record = workedExample();
        record.rp_filter = c.rpFilter;
        record.igmp_version = c.igmp;
        engine.dma_config_create(record);
        // The NUL is appended as a one-character string because it belongs to the stored text and
        // counts in its size. "Tunnel zero" changes only the text, which the next check confirms
        // on the record.
        EXPECT_EQ(record.bootarg, c.text + std::string(1, '\0')) << c.name;
        EXPECT_EQ(record.mactun.ip_addr, "192.168.100.2") << c.name;  // the record keeps its address
    }
    copyEngine engine;
    device_config record = workedExample();
    engine.dma_config_create(record);
    // The two port items take 35 characters each, the PTP item 21 and the tunnel item 32, which
    // makes 123; the NUL is the 124th.
    EXPECT_EQ(record.bootarg.size(), 124u);
    EXPECT_EQ(record.bootarg.back(), '\0');
}

TEST(CopyEngineBootArgs, BlockBytesOfTheWorkedExample)
{
    copyEngine engine;
    device_config record = workedExample();
    engine.dma_config_create(record);
    // 124 rounds up to 128, plus 32 gives L = 160, and the closing 32 bytes make 192.
    ASSERT_EQ(copyEngine::bootArgBlockSize(record.bootarg.size()), 192u);
    // The buffer is larger than the block and filled with 0xEE, so bytes the writer skips can be
    // told from bytes it writes, both in the gaps and behind the block.
    std::vector<std::uint8_t> block(256, 0xEE);
    copyEngine::write_bootarg_block(record.bootarg, block.data());
    EXPECT_EQ(std::string(block.begin(), block.begin() + 27), "ZIRTAL_BOOTARG_ENV_MAGIC_BG");
    EXPECT_EQ(block[27], 0xEE);  // not written
    // L = 160 fits in one byte, so little-endian order puts it first with three zero bytes after
    // it. The same four bytes are expected at 28 and again at 160 + 28 = 188.
    const std::vector<std::uint8_t> length160 = {160, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 28, block.begin() + 32), length160);
    EXPECT_EQ(std::string(block.begin() + 32, block.begin() + 32 + 124), record.bootarg);
    for (std::size_t i = 32 + 124; i < 160; ++i) {
        EXPECT_EQ(block[i], 0xEE) << i;  // between the text and the closing magic
    }
    EXPECT_EQ(std::string(block.begin() + 160, block.begin() + 187), "ZIRTAL_BOOTARG_ENV_MAGIC_ED");
    EXPECT_EQ(block[187], 0xEE);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 188, block.begin() + 192), length160);
    EXPECT_EQ(block[192], 0xEE);  // past the block

    // Lengths at and around a multiple of 32.
    struct Size {
        std::uint64_t length;
        std::uint64_t block;
    };
    // A length that is already a multiple of 32 is not rounded further: 32 gives 32 + 32 + 32 =
    // 96, the same as 1, while 33 rounds to 64 and gives 128. Likewise 128 gives 192 and 129 gives
    // 224.
    for (const Size s : {Size{1, 96}, Size{32, 96}, Size{33, 128}, Size{124, 192}, Size{128, 192}, Size{129, 224}}) {
        EXPECT_EQ(copyEngine::bootArgBlockSize(s.length), s.block) << s.length;
    }
}

// ---- registers, sizes, the copy and the handshake -----------------------------------

class CopyEngineRegisters : public CopyEngineTest {
protected:
    // Leaves an engine with both files open and the first record claimed for chip 0x1, but with no
    // registers mapped; tests that need them call set_pci_address themselves. The firmware is 5000
    // bytes without the header magic, so the whole file counts as the ITB.
    void SetUp() override
    {
        firmware_ = dir_.file("hps.hfw").string();
        cpeng_test::writeAll(firmware_, std::string(5000, 'I'));
        engine_.emplace();
        bool zero = false;
        // Opening the firmware reports on standard output; the capture keeps that out of the
        // test's own output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(engine_->open_config(write(bootFile("127.0.0.1", 2)), firmware_, zero), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(engine_->set_config_chip_id(0x1), 0);
    }

    // Declared before the engine, so it exists before a table asks for a port and is destroyed
    // only after the engine is gone.
    FakeEngineScope fake_;
    std::string firmware_;
    std::optional<copyEngine> engine_;
};

TEST_F(CopyEngineRegisters, OperationsNeedTheMapping)
{
    copyEngine& engine = *engine_;
    // Without a mapping the answer is true, not false, so a caller that boots only cards not yet
    // running does not go on to one it cannot reach.
    EXPECT_TRUE(engine.is_already_run());
    EXPECT_EQ(engine.cpeng_get_rsp_shdw(), 0u);
    EXPECT_EQ(engine.cpeng_get_transfer_size(), 0u);
    EXPECT_EQ(engine.dma_start(), -1);
    // The block has a non-zero size, so the refusal comes from the chunk size, which is 0 without
    // a table, and not from an empty block.
    EXPECT_EQ(engine.dma_execute(0, write_block_t{1, 2, 3}), -1);
    EXPECT_TRUE(log_.contains("Mapping is required first using set_pci_address()"));
    EXPECT_TRUE(log_.contains("DMA transfer size is zero"));
    EXPECT_TRUE(fake_.engine->writes.empty());
}

TEST_F(CopyEngineRegisters, BufferSizesFollowTheChunk)
{
    copyEngine& engine = *engine_;
    ASSERT_NE(engine.set_pci_address(kBar), nullptr);
    struct Case {
        std::uint64_t limit;
        std::uint64_t image;
        std::uint64_t config;
    };
    // ITB 5000 bytes; boot text of 120 bytes -> block 192.
    const Case cases[] = {{0, 5056, 192}, {1, 5120, 256}, {2, 5120, 512}, {3, 5120, 1024}};
    for (const Case& c : cases) {
        // The extra bits 0xF0 must have no influence, as only bits 0-1 choose the chunk.
        fake_.engine->regs[cpeng::CE_DATA_REQ_LIMIT] = 0xF0 | c.limit;
        std::uint64_t image = 0;
        std::uint64_t config = 0;
        engine.get_memory_size(image, config);
        EXPECT_EQ(image, c.image) << c.limit;
        EXPECT_EQ(config, c.config) << c.limit;
    }
    EXPECT_EQ(engine.current().bootarg.size(), 120u);
}

TEST_F(CopyEngineRegisters, ChunkedCopyWithTheWhole64BitSource)
{
    copyEngine& engine = *engine_;
    ASSERT_NE(engine.set_pci_address(kBar), nullptr);
    fake_.engine->regs[cpeng::CE_DATA_REQ_LIMIT] = 3;
    // A pattern in the upper half of the destination register shows whether writing the lower half
    // keeps it.
    fake_.engine->regs[cpeng::CE_DST_ADDR] = 0xAAAA'0000'0000'0000ull;
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> sizes;
    };
    // With chunks of 1024 bytes, 5000 is four full ones and a rest of 904. 4096 divides evenly and
    // must not cause an extra empty transfer, and 100 is less than one chunk, so the rest is the
    // only transfer.
    const Case cases[] = {
        {5000, {1024, 1024, 1024, 1024, 904}},
        {4096, {1024, 1024, 1024, 1024}},
        {100, {100}},
    };
    // The source needs more than 32 bits: cut to its lower half it would become 0x23456000, and
    // the comparison of sources below would fail.
    const std::uint64_t source = 0x1'2345'6000ull;  // above 4 GiB
    for (const Case& c : cases) {
        fake_.engine->transfers.clear();
        ASSERT_EQ(engine.dma_execute(0x2000000, write_block_t{0, source, c.size}), 0) << c.size;
        ASSERT_EQ(fake_.engine->transfers.size(), c.sizes.size()) << c.size;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            const auto& t = fake_.engine->transfers[k];
            EXPECT_EQ(t.source, source + k * 1024) << c.size << " #" << k;
            // Destination and size: bits 0-31 written, 32-63 kept.
            EXPECT_EQ(t.destination, 0xAAAA'0000'0000'0000ull | (0x2000000 + k * 1024)) << c.size << " #" << k;
            // Only the lower half is compared because the size register, like the destination,
            // keeps its upper 32 bits.
            EXPECT_EQ(t.size & 0xFFFFFFFF, c.sizes[k]) << c.size << " #" << k;
        }
    }
    EXPECT_TRUE(log_.contains("DMA Execute size=5000 count=4"));
    EXPECT_TRUE(log_.contains("DMA Execute remainder=904"));
    // An empty block is an error, not a copy with nothing to do.
    EXPECT_EQ(engine.dma_execute(0, write_block_t{0, source, 0}), -1);
    EXPECT_TRUE(log_.contains("Block size is zero"));

    // A failing transfer ends the copy.
    fake_.engine->transfers.clear();
    fake_.engine->failAfter = 2;
    EXPECT_EQ(engine.dma_execute(0x2000000, write_block_t{0, source, 5000}), -1);
    // Two transfers succeed, the third fails and the remaining two of the five are not started.
    EXPECT_EQ(fake_.engine->transfers.size(), 3u);
    EXPECT_TRUE(log_.contains("SIGINT=0 CE_DMA_STS=3"));
}

TEST_F(CopyEngineRegisters, RefusedWhenTheKernelIsVerified)
{
    copyEngine& engine = *engine_;
    ASSERT_NE(engine.set_pci_address(kBar), nullptr);
    struct Case {
        std::uint64_t response;
        std::string out;
        std::string log;
    };
    // In the last two values the low nibble is 4: kernel verify is 1 but SSBL verify is 0, which
    // is not the running state 5 yet still bars a copy. The link and PTP bits in 0x4C4 make no
    // difference. Standard output shows the value short and in lower case, the log with 16
    // upper-case digits.
    const Case cases[] = {{0x15, "Already run\n", "Already run"},
                          {0x4, "Fail status=0x4\n", "Fail status=0x0000000000000004"},
                          {0x4C4, "Fail status=0x4c4\n", "Fail status=0x00000000000004C4"}};
    for (const Case& c : cases) {
        fake_.engine->response = c.response;
        testing::internal::CaptureStdout();
        EXPECT_EQ(engine.dma_execute(0x2000000, write_block_t{0, 0x1000, 64}), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
        EXPECT_TRUE(fake_.engine->transfers.empty());
    }
    fake_.engine->response = 0x15;
    EXPECT_TRUE(engine.is_already_run());
    // 0x13 has low nibble 3, the state in which the image was accepted, so the card does not count
    // as running.
    fake_.engine->response = 0x13;
    EXPECT_FALSE(engine.is_already_run());
}

TEST_F(CopyEngineRegisters, BootFillsBuffersAndRunsTheHandshake)
{
    copyEngine& engine = *engine_;
    ASSERT_NE(engine.set_pci_address(kBar), nullptr);
    fake_.engine->regs[cpeng::CE_DATA_REQ_LIMIT] = 3;
    // The sizes match what get_memory_size gives for chunks of 1024 bytes: 5120 for the 5000-byte
    // ITB and 1024 for the 192-byte block.
    std::vector<std::uint8_t> imageBuffer(5120, 0);
    std::vector<std::uint8_t> configBuffer(1024, 0);
    // The host address is the real buffer that copy_start fills. The bus address is just a number
    // that ends up in the source register, which is how the test recognises the configuration
    // transfer later.
    write_block_t image{reinterpret_cast<std::uint64_t>(imageBuffer.data()), 0x10000000, 0};
    write_block_t config{reinterpret_cast<std::uint64_t>(configBuffer.data()), 0x20000000, 0};
    // Fills in the two zero sizes, which has to happen before set_memory_info hands the blocks to
    // the engine, since copy_start checks them.
    engine.get_memory_size(image.size, config.size);
    engine.set_memory_info(image, config);
    ASSERT_FALSE(engine.is_already_run());
    ASSERT_EQ(engine.copy_start(), 0);
    EXPECT_EQ(std::string(imageBuffer.begin(), imageBuffer.begin() + 5000), std::string(5000, 'I'));
    // The ITB ends at byte 4999; the padding up to the chunk boundary still holds the buffer's
    // initial 0.
    EXPECT_EQ(imageBuffer[5000], 0);
    EXPECT_EQ(std::string(configBuffer.begin(), configBuffer.begin() + 27), "ZIRTAL_BOOTARG_ENV_MAGIC_BG");
    const std::string& text = engine.current().bootarg;
    EXPECT_EQ(std::string(configBuffer.begin() + 32, configBuffer.begin() + 32 + static_cast<long>(text.size())), text);

    ASSERT_EQ(engine.dma_start(), 0);
    EXPECT_TRUE(engine.current().boot_done);
    // The order is the handshake itself: 1 says the image is complete, 0 clears that once it has
    // been answered, and 7 says the boot arguments are complete.
    EXPECT_EQ(fake_.engine->imgXfr, (std::vector<std::uint64_t>{1, 0, 7}));
    // 5 image transfers (5120 bytes), then one of the 1024-byte configuration buffer.
    ASSERT_EQ(fake_.engine->transfers.size(), 6u);
    EXPECT_EQ(fake_.engine->transfers[0].destination, cpeng::kBootImageAddress);
    EXPECT_EQ(fake_.engine->transfers[5].destination, cpeng::kBootConfigAddress);
    EXPECT_EQ(fake_.engine->transfers[5].source, 0x20000000u);
    for (const char* line : {"DMA boot image", "DMA IMG_XFR to 1", "DMA boot config", "DMA IMG_XFR to 7"}) {
        EXPECT_TRUE(log_.contains(line)) << line;
    }
    EXPECT_TRUE(cpeng::rspHpsReady(engine.cpeng_get_rsp_shdw()));
}

TEST_F(CopyEngineRegisters, CopyStartRefusesMissingPieces)
{
    copyEngine& engine = *engine_;
    ASSERT_NE(engine.set_pci_address(kBar), nullptr);
    // No buffers have been handed over yet, so there is nothing to copy into.
    EXPECT_EQ(engine.copy_start(), -1);  // no image block
    // 64 bytes hold neither the 5000-byte ITB nor the 192-byte block. The sizes have to be checked
    // before anything is written, or the copy would run past this vector.
    std::vector<std::uint8_t> small(64);
    write_block_t image{reinterpret_cast<std::uint64_t>(small.data()), 1, 64};
    write_block_t config{reinterpret_cast<std::uint64_t>(small.data()), 2, 64};
    engine.set_memory_info(image, config);
    EXPECT_EQ(engine.copy_start(), -1);  // buffers smaller than the ITB and the block
}

// ---- write-back -----------------------------------------------------------------

TEST_F(CopyEngineTest, WriteBackOfTwoBootedCardsAndAnUnmatchedOne)
{
    copyEngine engine;
    ordered_json root = bootFile("127.0.0.1", 2);
    // The additions mark what the write-back must leave alone: a key inside an element, a
    // top-level object, and the key order of an "hps_access" that already exists with outdated
    // values.
    root["devices"][0]["custom"] = "kept";
    root["devices"][1]["hps_access"] = {{"port", 1}, {"ip_addr", "old"}};
    root["extra"] = {{"a", 1}};
    const std::string path = write(root);
    ASSERT_EQ(engine.open_config(path), 0);
    // Card 0x10 takes element 0, card 0x11 element 1, card 0x12 gets a new record.
    for (std::uint64_t chip : {0x10ull, 0x11ull}) {
        ASSERT_EQ(engine.set_config_chip_id(chip), 0);
        // Set by hand, as no card is booted here; dma_start does this in a real run, and
        // update_config writes back only records that carry it.
        engine.current().boot_done = true;
    }
    // Both elements are taken by now, so the third card finds neither a match nor a free one and
    // needs a record of its own, copied from the last.
    ASSERT_EQ(engine.set_config_chip_id(0x12), -1);
    const device_config base = engine.configs().back();
    ASSERT_EQ(engine.add_config_chip_id(0x12, base), 0);
    engine.current().boot_done = true;
    ASSERT_EQ(engine.update_config(path), 0);

    const std::string text = cpeng_test::readAll(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');  // no line end after the closing brace
    const ordered_json out = ordered_json::parse(text);
    // Parsing the file and dumping it again must give the same bytes, which fixes the indent of 4
    // as well as the content.
    EXPECT_EQ(text, out.dump(4));
    ASSERT_EQ(out["devices"].size(), 3u);
    const ordered_json& first = out["devices"][0];
    EXPECT_EQ(first["chip_id"], "0x10");
    EXPECT_EQ(first["device_id"], 0);
    EXPECT_EQ(first["custom"], "kept");
    EXPECT_EQ(first["hps_access"], (ordered_json{{"ip_addr", "127.0.0.2"}, {"port", 8080},
                                                 {"ifnames", {"maceth0", "maceth1"}}}));
    // Keys already present keep their place.
    const ordered_json& second = out["devices"][1];
    // "port" was first in the old object and stays first, though the values were replaced.
    EXPECT_EQ(second["hps_access"].begin().key(), "port");
    EXPECT_EQ(second["hps_access"]["ip_addr"], "127.0.0.6");
    EXPECT_EQ(second["hps_access"]["ifnames"], (ordered_json{"maceth2", "maceth3"}));
    const ordered_json& added = out["devices"][2];
    EXPECT_EQ(added["chip_id"], "0x12");
    EXPECT_EQ(added["device_id"], 2);
    EXPECT_EQ(added["maceth0"]["ip_addr"], "192.168.11.3");
    EXPECT_EQ(added["maceth1"]["ip_addr"], "192.168.21.3");
    EXPECT_EQ(added["maceth0"]["vlan_id"], 100);  // copied from the last element
    EXPECT_EQ(added["hps_access"]["ip_addr"], "127.0.0.10");
    EXPECT_EQ(added["hps_access"]["ifnames"], (ordered_json{"maceth4", "maceth5"}));
    EXPECT_EQ(out["extra"], root["extra"]);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) {
        keys.push_back(it.key());
    }
    // ordered_json keeps the order of the text, so this compares the order in the file and shows
    // that "extra" was not moved or dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "ptp", "devices", "mactun", "extra"}));
    // No temporary file is left beside it.
    std::size_t files = 0;
    // The file is replaced atomically through a temporary one whose name starts with a dot and the
    // target's name; the count catches one left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        files += entry.path().filename().string().rfind(".hps_boot.json", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
}

TEST_F(CopyEngineTest, WriteBackWithoutBootedCardsOnlyReindents)
{
    // Written without indentation, so the comparison below can only hold if update_config rewrote
    // the file even though no record was booted.
    const std::string path = writeText(bootFile("127.0.0.1", 1).dump());
    copyEngine engine;
    ASSERT_EQ(engine.open_config(path), 0);
    ASSERT_EQ(engine.update_config(path), 0);
    EXPECT_EQ(cpeng_test::readAll(path), bootFile("127.0.0.1", 1).dump(4));
    // The write-back reads the file first to keep its other keys, so a missing file is a failure
    // and not a reason to create one.
    EXPECT_EQ(engine.update_config(dir_.file("missing.json").string()), -1);
    EXPECT_TRUE(log_.contains("Fail open JSON=" + dir_.file("missing.json").string()));
}

}  // namespace
