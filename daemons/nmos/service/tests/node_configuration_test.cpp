/*
 * Runs the node daemon's configuration functions against tables of inputs and expected results.
 * Proposed changes go to validateConfigurationChanges, whose result carries ok, a log message, the
 * offending key and a reason. nodeParametersFrom takes the other approach: it puts defaults in
 * place of values it can't use, and checkNodeParameters then judges the finished set. The
 * remaining tests cover hostnames derived from labels, ID canonicalisation and the JSON round trip
 * of the settings. No state is shared between tests, so they can run in any order.
 */
#include "daemons/nmos/service/node_configuration.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace pellory;
using xpc::Value;

// A null value means "delete this key", which is accepted for the registry keys and advertised_ip
// but refused for node_label, http_port and node_uuid. Ports must be numbers from 1 to 65535:
// 65535 passes, 0 and 65536 fail, and the text "8000" fails although it reads as a valid port. A
// double such as 3210.0 is accepted. One unknown key refuses the whole update, even beside a good
// node_label.
TEST(NodeConfiguration, UpdatesAreCheckedKeyByKey)
{
    const struct {
        const char* name;
        xpc::Dictionary changes;
        bool ok;
        const char* message;  // the daemon's own line, "" for none
    } cases[] = {
        {"label", {{"node_label", Value("Studio A")}}, true, ""},
        {"null deletes registry_ip", {{"registry_ip", Value()}}, true, ""},
        {"null deletes registry_port", {{"registry_port", Value()}}, true, ""},
        {"null deletes registry_version", {{"registry_version", Value()}}, true, ""},
        {"null deletes advertised_ip", {{"advertised_ip", Value()}}, true, ""},
        {"null label", {{"node_label", Value()}}, false, ""},
        {"null http_port", {{"http_port", Value()}}, false, "PelloryNMOSDaemonService: http port is invalid http_port"},
        {"null node_uuid", {{"node_uuid", Value()}}, false, ""},
        {"port 0", {{"http_port", Value(0)}}, false, ""},
        {"port 65536", {{"http_port", Value(65536)}}, false, ""},
        {"port 65535", {{"http_port", Value(65535)}}, true, ""},
        {"port as text", {{"http_port", Value("8000")}}, false, "PelloryNMOSDaemonService: http port is invalid http_port"},
        {"registry port as text", {{"registry_port", Value("3200")}}, false,
         "PelloryNMOSDaemonService: registry port is invalid registry_port"},
        {"registry port 70000", {{"registry_port", Value(70000)}}, false, ""},
        {"real port", {{"registry_port", Value(3210.0)}}, true, ""},
        {"unknown key beside good ones", {{"node_label", Value("x")}, {"colour", Value("red")}}, false,
         "PelloryNMOSDaemonService: rejecting unknown configuration key colour"},
        {"registry address", {{"registry_ip", Value("127.0.0.1")}}, true, ""},
        {"registry host name", {{"registry_ip", Value("registry.local")}}, false, ""},
        {"registry address with a path", {{"registry_ip", Value("127.0.0.1/../x")}}, false, ""},
        {"advertised address", {{"advertised_ip", Value("10.0.0.300")}}, false, ""},
        {"empty address", {{"advertised_ip", Value("")}}, true, ""},
        {"version", {{"registry_version", Value("v1.3")}}, true, ""},
        {"version garbage", {{"registry_version", Value("1.3; rm")}}, false, ""},
        {"node id", {{"node_uuid", Value("0A1B2C3D-0000-4000-8000-00000000000F")}}, true, ""},
        {"empty node id", {{"node_uuid", Value("")}}, true, ""},
        {"node id not a uuid", {{"node_uuid", Value("node-1")}}, false, ""},
        {"label number", {{"node_label", Value(3)}}, false, ""},
    };
    for (const auto& c : cases) {
        const auto r = validateConfigurationChanges(c.changes);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        // Compared in full, so rewording one of the daemon's lines breaks this test, as does a
        // line appearing where the case expects none.
        EXPECT_EQ(r.message, c.message) << c.name;
        // Every refusal needs a reason in why, including those that have no message of their own.
        if (!c.ok) {
            EXPECT_FALSE(r.why.empty()) << c.name;
        }
    }
}

// The node's own limits, checked before an update is accepted: the key
// and the reason come back for the log.
TEST(NodeConfiguration, UpdatesTheNodeWouldRefuseAreRefusedWithKeyAndReason)
{
    // 63 characters is the longest label DNS allows, so this value sits on the limit and one more
    // letter crosses it. The case with blanks also comes to 64 (40 + 1 + 23), because the blank
    // turns into a hyphen and still counts.
    const std::string longest(63, 'a');
    const struct {
        const char* name;
        xpc::Dictionary changes;
        const char* reason;  // "" when accepted
    } cases[] = {
        {"version v1.2", {{"registry_version", Value("v1.2")}}, "v1.3"},
        {"version v2.0", {{"registry_version", Value("v2.0")}}, "v1.3"},
        {"nil UUID", {{"node_uuid", Value("00000000-0000-0000-0000-000000000000")}}, "RFC 4122"},
        {"UUID version 0", {{"node_uuid", Value("0a1b2c3d-0000-0000-8000-00000000000f")}}, "RFC 4122"},
        {"UUID variant c", {{"node_uuid", Value("0a1b2c3d-0000-4000-c000-00000000000f")}}, "RFC 4122"},
        {"label of 63 letters", {{"node_label", Value(longest)}}, ""},
        {"label of 64 letters", {{"node_label", Value(longest + "b")}}, "DNS label"},
        {"label of 64 with blanks", {{"node_label", Value(std::string(40, 'a') + " " + std::string(23, 'b'))}},
         "DNS label"},
        {"label not UTF-8", {{"node_label", Value("Studio \xFF\xFE")}}, "UTF-8"},
        {"description not UTF-8", {{"node_description", Value("\xC0\xAF")}}, "UTF-8"},
        {"registry address not UTF-8", {{"registry_ip", Value("\xED\xA0\x80")}}, "UTF-8"},
    };
    for (const auto& c : cases) {
        const auto r = validateConfigurationChanges(c.changes);
        if (*c.reason == '\0') {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.why;
            continue;
        }
        EXPECT_FALSE(r.ok) << c.name;
        // Each refused case holds a single key, so the first entry is the offending one. A case
        // with several keys would need its expected key spelled out.
        EXPECT_EQ(r.key, c.changes.begin()->first) << c.name;
        // The reason is only searched for as a fragment, which leaves the rest of the wording free
        // to change.
        EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.name << ": " << r.why;
    }
}

TEST(NodeConfiguration, TheWholeSetIsCheckedAsTheNodeGetsIt)
{
    // Starts from a set that passes and then alters registryVersion alone, so the refusal below
    // can come from nothing else.
    NodeParameters p = nodeParametersFrom({{"node_uuid", Value("0a1b2c3d-0000-4000-8000-00000000000f")},
                                           {"registry_ip", Value("10.0.0.1")}, {"registry_version", Value("v1.3")}},
                                          "host-a");
    EXPECT_EQ(checkNodeParameters(p), std::nullopt);
    p.registryVersion = "v1.2";  // e.g. stored by an older daemon
    const auto refused = checkNodeParameters(p);
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->key, "registry_version");
    EXPECT_NE(refused->why.find("v1.3"), std::string::npos) << refused->why;
}

// Letters are lower-cased, each run of other characters becomes one hyphen, and hyphens at the
// ends are dropped. In " Studio A / Rack 3 " the blank, slash and blank together give one hyphen.
// Non-ASCII bytes count as other characters, and a label with nothing left falls back to
// nmos-node.
TEST(NodeConfiguration, HostnamesFollowTheLabel)
{
    const struct {
        const char* label;
        const char* hostname;
    } cases[] = {
        {" Studio A / Rack 3 ", "studio-a-rack-3"},
        {"Mac Pro (2)", "mac-pro-2"},
        {"---", "nmos-node"},
        {"", "nmos-node"},
        {"\xc3\xa9\xc3\xa8", "nmos-node"},
        {"Caf\xc3\xa9 1", "caf-1"},
        {"abc", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostnameFromLabel(c.label), c.hostname) << c.label;
    }
}

// Only IDs in UUID form are lower-cased; other text such as "Sender-One" keeps its case.
TEST(NodeConfiguration, IDsAreCanonicalised)
{
    EXPECT_EQ(canonicalID("0A1B2C3D-AAAA-4BBB-8CCC-DDDDDDDDDDDD"), "0a1b2c3d-aaaa-4bbb-8ccc-dddddddddddd");
    EXPECT_EQ(canonicalID("Sender-One"), "Sender-One");
    EXPECT_EQ(canonicalID(""), std::nullopt);
    // regex_match must cover the whole string. The fixed 4 and the [89ab] pin the version and
    // variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(newLowerCaseUUID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

// The text "9000" is not parsed as a port, so the default 8000 applies. With no node_label given,
// the host name passed as second argument supplies both label and hostname.
TEST(NodeConfiguration, MissingOrMistypedKeysGiveTheDefaults)
{
    const NodeParameters p = nodeParametersFrom(
        {{"http_port", Value("9000")}, {"registry_ip", Value("")}, {"registry_version", Value("v1.3")}}, "host-a");
    EXPECT_EQ(p.httpPort, 8000);
    EXPECT_EQ(p.registryPort, 3200);
    EXPECT_EQ(p.label, "host-a");
    EXPECT_EQ(p.hostname, "host-a");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.registryIPAddress, std::nullopt);
    EXPECT_EQ(p.registryVersion, std::optional<std::string>("v1.3"));
    EXPECT_EQ(p.advertisedIPAddress, std::nullopt);
    EXPECT_EQ(nodeParametersFrom({}, "").label, "Mac Node");
    EXPECT_EQ(nodeParametersFrom({{"http_port", Value(8123.0)}}, "").httpPort, 8123);
}

// Keys the validator would reject as unknown, here extra and ratio, must survive the round trip
// with their value types intact, including the nested array.
TEST(NodeConfiguration, TheSettingsFileKeepsEveryKey)
{
    const xpc::Dictionary config{{"node_label", Value("A")}, {"http_port", Value(8080)},
                                 {"extra", Value(xpc::Array{Value(1), Value(true)})}, {"ratio", Value(0.5)}};
    std::string why;
    const auto back = configurationFromJSON(configurationToJSON(config), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(*back, config);
    // Well-formed JSON is not enough, as the top level has to be an object. The next two inputs
    // are a truncated object and arrays nested 200 deep.
    EXPECT_FALSE(configurationFromJSON("[1]", &why));
    EXPECT_FALSE(configurationFromJSON("{\"a\":", &why));
    EXPECT_FALSE(configurationFromJSON(std::string(200, '[') + std::string(200, ']'), &why));
}

}  // namespace
