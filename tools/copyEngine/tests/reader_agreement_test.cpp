// hps_boot.json read by the boot tools' reader (copyEngine) and by the SDK's
// reader (CardConfig) from the same documents: both accept and refuse the
// same values, and the tools' reader refuses what does not fit its fields
// instead of wrapping it, naming the key, the value and the file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/config/CardConfig.h"
#include "tools/copyEngine/copyEngine.h"
#include "tools/copyEngine/tests/engine_fixture.h"

namespace {

using cpeng_test::TempDir;
using ordered_json = nlohmann::ordered_json;

// A document with every key both readers know.
ordered_json fullDocument()
{
    auto port = [](const char* address, int vlan) {
        return ordered_json{{"ip_addr", address}, {"netmask", "255.255.255.0"}, {"tos", 184}, {"ttl", 64},
                            {"vlan_id", vlan}};
    };
    ordered_json root;
    root["version"] = 3;
    root["ptp"] = {{"announceReceiptTimeout", 3}, {"domainNumber", 127}, {"logAnnounceInterval", -3},
                   {"logDelayReqInterval", -3}, {"unicast_delay_req", 0}};
    // array() is spelled out because the JSON library turns a brace list of string and value pairs
    // into an object.
    root["devices"] = ordered_json::array(
        {{{"device_id", 0}, {"chip_id", ""}, {"maceth0", port("192.168.10.2", 100)},
          {"maceth1", port("192.168.20.2", 200)}}});
    root["mactun"] = {{"ip_addr", "127.0.0.1"}, {"server_port", 8080}};
    return root;
}

// `error` stays empty when the document was accepted.
struct Outcome {
    bool accepted = false;
    std::string error;
};

// The tools' reader refuses either by a nonzero return with last_error() or by an exception; both
// end up in `error`. The caller owns the engine, so it can look at the parsed configs afterwards.
Outcome readWithTools(const std::string& path, copyEngine& engine)
{
    Outcome outcome;
    try {
        outcome.accepted = engine.open_config(path) == 0;
        if (!outcome.accepted) {
            outcome.error = engine.last_error();
        }
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// Here an exception is the only form of refusal, so reaching the line after the load means the
// document was accepted.
Outcome readWithSdk(const std::string& path)
{
    Outcome outcome;
    try {
        zir::config::CardConfig::load_from_file(path);
        outcome.accepted = true;
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

class ReaderAgreement : public ::testing::Test {
protected:
    // Uses the same path each time and replaces the file. Both readers thus see one document, and
    // error texts can be compared with one path.
    std::string write(const std::string& text)
    {
        const std::string path = dir_.file("hps_boot.json").string();
        cpeng_test::writeAll(path, text);
        return path;
    }

    TempDir dir_;
    cpeng_test::LogCapture log_;
};

// Each case changes one value of the full document, so a refusal can be traced to that value. Both
// readers then load the same file.
TEST_F(ReaderAgreement, BothReadersAcceptAndRefuseTheSameValues)
{
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        bool accepted;
        int ttl;  // maceth0 ttl as both read it, when accepted
    };
    // The return type is written out because a lambda would otherwise return a copy, and the
    // changes would be lost.
    auto at = [](ordered_json& root) -> ordered_json& { return root["devices"][0]["maceth0"]; };
    // The out-of-range numbers sit just past the 32-bit limits: 4294967296 is 2^32 and would wrap
    // to 0, -2147483649 is one below the smallest signed value, and 2147483648 one above the
    // largest. Booleans and fractions are converted (true to 1, 63.9 to 63), but text and null are
    // never taken as numbers.
    const Case cases[] = {
        {"as written", [](ordered_json&) {}, true, 64},
        {"boolean as 1", [&](ordered_json& r) { at(r)["ttl"] = true; }, true, 1},
        {"fraction cut toward zero", [&](ordered_json& r) { at(r)["ttl"] = 63.9; }, true, 63},
        {"number as text", [&](ordered_json& r) { at(r)["ttl"] = "64"; }, false, 0},
        {"null number", [&](ordered_json& r) { at(r)["tos"] = nullptr; }, false, 0},
        {"port beyond 32 bits", [](ordered_json& r) { r["mactun"]["server_port"] = 4294967296ull; }, false, 0},
        {"negative beyond 32 bits", [](ordered_json& r) { r["ptp"]["domainNumber"] = -2147483649ll; }, false, 0},
        {"huge fraction", [](ordered_json& r) { r["devices"][0]["device_id"] = 1e300; }, false, 0},
        {"version beyond 32 bits", [](ordered_json& r) { r["version"] = 2147483648ull; }, false, 0},
        {"devices an object", [](ordered_json& r) { r["devices"] = {{"a", r["devices"][0]}}; }, false, 0},
        {"device not an object", [](ordered_json& r) { r["devices"] = {5}; }, false, 0},
        {"port not an object", [](ordered_json& r) { r["devices"][0]["maceth1"] = "eth1"; }, false, 0},
        {"ptp not an object", [](ordered_json& r) { r["ptp"] = 1; }, false, 0},
        {"address a number", [&](ordered_json& r) { at(r)["ip_addr"] = 1; }, false, 0},
        {"chip id a number", [](ordered_json& r) { r["devices"][0]["chip_id"] = 7; }, false, 0},
    };
    for (const Case& c : cases) {
        ordered_json root = fullDocument();
        c.change(root);
        const std::string path = write(root.dump());
        copyEngine engine;
        const Outcome tools = readWithTools(path, engine);
        const Outcome sdk = readWithSdk(path);
        EXPECT_EQ(tools.accepted, c.accepted) << c.name << ": " << tools.error;
        EXPECT_EQ(sdk.accepted, c.accepted) << c.name << ": " << sdk.error;
        // Values are compared only after the tools' reader accepted, since at(0) throws when there
        // is no config.
        if (c.accepted && tools.accepted) {
            EXPECT_EQ(engine.configs().at(0).maceth0.ttl, c.ttl) << c.name;
            EXPECT_EQ(zir::config::CardConfig::load_from_file(path).devices.at(0).maceth0.ttl, c.ttl) << c.name;
        }
        if (!c.accepted) {
            EXPECT_NE(tools.error.find(path), std::string::npos) << c.name << ": " << tools.error;
        }
    }
}

// These numbers fit in 32 bits or in a double but not in their field. Wrapped, a ttl of 300 would
// become 300 - 256 = 44, a port of 70000 would become 70000 - 65536 = 4464, and the intervals 128
// and -129 would turn into -128 and 127.
TEST_F(ReaderAgreement, NumbersBeyondAStoredFieldAreRefusedNotWrapped)
{
    struct Case {
        std::function<void(ordered_json&)> change;
        std::string message;  // besides the file
        bool sdkReadsKey = true;  // the SDK's reader drops rp_filter unread
    };
    // The messages are matched as substrings, so a case may give only the start of the text. For
    // device_id the lower bound is -1, which is why -2 is the first value refused below it.
    const Case cases[] = {
        {[](ordered_json& r) { r["devices"][0]["maceth0"]["ttl"] = 300; },
         "Error during JSON deserialization: value of key 'ttl' (300) is out of the 8-bit unsigned integer range"},
        {[](ordered_json& r) { r["mactun"]["server_port"] = 70000; },
         "value of key 'server_port' (70000) is out of the 16-bit unsigned integer range"},
        {[](ordered_json& r) { r["devices"][0]["device_id"] = 300; },
         "value of key 'device_id' (300) is out of the card index (-1 to 255) range"},
        {[](ordered_json& r) { r["devices"][0]["device_id"] = -2; }, "value of key 'device_id' (-2) is out of"},
        {[](ordered_json& r) { r["devices"][0]["maceth1"]["tos"] = 1e300; },
         "value of key 'tos' (1e+300) is out of the 8-bit unsigned integer range"},
        {[](ordered_json& r) { r["devices"][0]["maceth1"]["vlan_id"] = 65536; },
         "value of key 'vlan_id' (65536) is out of the 16-bit unsigned integer range"},
        {[](ordered_json& r) { r["ptp"]["logAnnounceInterval"] = 128; },
         "value of key 'logAnnounceInterval' (128) is out of the 8-bit signed integer range"},
        {[](ordered_json& r) { r["ptp"]["logDelayReqInterval"] = -129; },
         "value of key 'logDelayReqInterval' (-129) is out of the 8-bit signed integer range"},
        {[](ordered_json& r) { r["ptp"]["domainNumber"] = -1; },
         "value of key 'domainNumber' (-1) is out of the 8-bit unsigned integer range"},
        {[](ordered_json& r) { r["devices"][0]["rp_filter"] = 2147483648ull; },
         "value of key 'rp_filter' (2147483648) is out of the 32-bit signed integer range", false},
    };
    for (const Case& c : cases) {
        ordered_json root = fullDocument();
        c.change(root);
        const std::string path = write(root.dump());
        copyEngine engine;
        const Outcome tools = readWithTools(path, engine);
        EXPECT_FALSE(tools.accepted) << c.message;
        EXPECT_NE(tools.error.find(c.message), std::string::npos) << tools.error;
        EXPECT_NE(tools.error.find(" in " + path), std::string::npos) << tools.error;
        // A key the SDK's reader skips cannot make it fail, so only the tools' result counts for
        // that case.
        if (c.sdkReadsKey) {
            const Outcome sdk = readWithSdk(path);
            EXPECT_FALSE(sdk.accepted) << c.message;
            EXPECT_NE(sdk.error.find(c.message), std::string::npos) << sdk.error;
            EXPECT_NE(sdk.error.find(" in " + path), std::string::npos) << sdk.error;
        }
    }
    // The edges of each field still fit.
    ordered_json edges = fullDocument();
    // Each value is the last one its field holds: 255 for 8 bits, 65535 for 16 bits and -128 for
    // signed 8 bits. A range check that is off by one would fail here.
    edges["devices"][0]["maceth0"]["ttl"] = 255;
    edges["devices"][0]["device_id"] = 255;
    edges["mactun"]["server_port"] = 65535;
    edges["ptp"]["logAnnounceInterval"] = -128;
    copyEngine engine;
    ASSERT_EQ(engine.open_config(write(edges.dump())), 0) << engine.last_error();
    EXPECT_EQ(engine.configs()[0].maceth0.ttl, 255);
    EXPECT_EQ(engine.configs()[0].device_id, 255);
    EXPECT_EQ(engine.configs()[0].mactun.server_port, 65535);
    EXPECT_EQ(engine.configs()[0].logAnnounceInterval, -128);
    // Writes the same document again to the same path, so the SDK's reader must arrive at the
    // values just checked.
    const auto sdk = zir::config::CardConfig::load_from_file(write(edges.dump()));
    EXPECT_EQ(sdk.devices.at(0).maceth0.ttl, 255);
    EXPECT_EQ(sdk.devices.at(0).device_id, 255);
    EXPECT_EQ(sdk.mactun.server_port, 65535);
    EXPECT_EQ(sdk.ptp.logAnnounceInterval, -128);
}

// Each message of the tools' reader must contain the path and all `parts`, so a user can find the
// faulty entry without a debugger.
TEST_F(ReaderAgreement, EveryReaderFailureNamesTheFileAndTheKey)
{
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    };
    ordered_json badNetmask = fullDocument();
    badNetmask["devices"][0]["maceth1"]["netmask"] = "255.x.0.0";
    ordered_json hugeNetmask = fullDocument();
    // This octet is a number, but too large for a 32-bit integer, so it fails in the conversion
    // itself. The text "255.x.0.0" fails because one part has no digits.
    hugeNetmask["devices"][0]["maceth0"]["netmask"] = "99999999999.0.0.0";
    ordered_json textPort = fullDocument();
    textPort["mactun"]["server_port"] = "8080";
    ordered_json itbNumber = fullDocument();
    itbNumber["itb_path"] = 3;
    // 200 opening brackets and nothing else. The message must name the nesting and not the missing
    // end, so the depth limit has to strike before the text runs out.
    std::string deep(200, '[');
    // 1e400 is beyond the range of a double, so the parser itself fails and no key can be named.
    // That differs from 1e300, which parses and is refused later by the range check of its key.
    const Case cases[] = {
        {badNetmask.dump(), {"key 'netmask'", "\"255.x.0.0\"", "is not a dotted netmask"}},
        {hugeNetmask.dump(), {"key 'netmask'", "99999999999.0.0.0"}},
        {textPort.dump(), {"key 'server_port'", "type must be number, but is string"}},
        {itbNumber.dump(), {"key 'itb_path'", "type must be string"}},
        {"{ \"devices\": ", {"JSON parsing failed"}},
        {"{\"mactun\": {\"server_port\": 1e400}}", {"JSON parsing failed"}},
        {deep, {"JSON parsing failed", "nested deeper"}},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.text);
        copyEngine engine;
        const Outcome tools = readWithTools(path, engine);
        EXPECT_FALSE(tools.accepted);
        EXPECT_NE(tools.error.find(path), std::string::npos) << tools.error;
        for (const std::string& part : c.parts) {
            EXPECT_NE(tools.error.find(part), std::string::npos) << part << " in: " << tools.error;
        }
        // The bare text of a failed std::stoi says nothing about key or file, so it must not reach
        // the user.
        EXPECT_EQ(tools.error.find("ERR: stoi"), std::string::npos);
    }
}

}  // namespace
