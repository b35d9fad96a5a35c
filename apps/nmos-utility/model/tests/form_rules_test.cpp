/*
 * Checks the rules between the daemon's stored configuration and the text a user sees and edits. A
 * form is loaded from a dictionary, judged by isValid(), and turned back into a dictionary of
 * typed changes; trimming and integer parsing are tested first because the form's rules show their
 * effects. The remaining tests cover the host's address list, the status rows, one-line dictionary
 * text and media format labels. Most tests walk a table of inputs and expected results, so a new
 * rule usually means a new row.
 */
#include "apps/nmos-utility/model/form_rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>

namespace {

using namespace pellory;
namespace xpc = platform::xpc;
using State = PelloryNMOSDaemonClientModel::ConnectionState;
using Format = PelloryNMOSDaemonClientModel::MediaFormat;

TEST(FormRules, TrimmingRemovesSpaceSeparatorsAndTabsButNotLineBreaks)
{
    // Blanks inside the text stay, and a line break at an end shields whatever lies behind it. The
    // literal before "Em" is split because E is a hex digit and would otherwise be taken into the
    // \x83 escape.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Camera \t", "Camera"},
        {"\t\t", ""},
        {"", ""},
        {"Cam era", "Cam era"},
        {"Camera\n", "Camera\n"},
        {"\nCamera", "\nCamera"},
        {"\xC2\xA0No-break\xC2\xA0", "No-break"},          // U+00A0
        {"\xE3\x80\x80Ideographic", "Ideographic"},         // U+3000
        {"\xE2\x80\x83" "Em\xE2\x80\xAF", "Em"},             // U+2003, U+202F
        {"\xE2\x80\x8B" "ZeroWidth", "\xE2\x80\x8B" "ZeroWidth"},  // U+200B is no space separator
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // The brackets make leading and trailing blanks visible in a failure message.
        EXPECT_EQ(trimmed(c.in), c.out) << "[" << c.in << "]";
    }
}

TEST(FormRules, IntegersAreAnOptionalSignAndDigitsOnly)
{
    // The parser does not trim, so " 80" gives no value and a caller that tolerates blanks has to
    // trim first. Leading zeros stay decimal, so "007" is 7. At both ends of the 64-bit range the
    // last value that fits is accepted and the next one yields nothing, neither wrapped nor
    // clamped.
    const struct {
        const char* in;
        std::optional<std::int64_t> out;
    } cases[] = {
        {"80", 80},
        {"+80", 80},
        {"-5", -5},
        {"0", 0},
        {"65535", 65535},
        {"007", 7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"80a", std::nullopt},
        {"8.0", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseInteger(c.in), c.out) << "[" << c.in << "]";
    }
}

// Sets only the label and leans on the form's own defaults for the rest, including an HTTP port
// that passes validation.
NodeConfigurationForm validForm()
{
    NodeConfigurationForm form;
    form.nodeLabel = "Node";
    return form;
}

TEST(FormRules, ApplyIsEnabledOnlyForAPortInRangeAndANonBlankLabel)
{
    // Ports must lie in 1 to 65535. The two port fields differ: " 80" is refused as HTTP port,
    // while " 3200 " passes as registry port because that field is trimmed, and a blank registry
    // port counts as not set. A label is trimmed only to decide whether it is blank.
    const struct {
        const char* label;
        const char* httpPort;
        const char* registryPort;
        bool valid;
    } cases[] = {
        {"Node", "8000", "", true},
        {"Node", "+80", "", true},
        {"Node", "65535", "", true},
        {"Node", "1", "", true},
        {"Node", "0", "", false},
        {"Node", "65536", "", false},
        {"Node", "80a", "", false},
        {"Node", " 80", "", false},
        {"Node", "80 ", "", false},
        {"Node", "", "", false},
        {" \t ", "8000", "", false},
        {"  Node  ", "8000", "", true},
        {"Node", "8000", " 3200 ", true},
        {"Node", "8000", "   ", true},
        {"Node", "8000", "0", false},
        {"Node", "8000", "70000", false},
        {"Node", "8000", "32x", false},
    };
    for (const auto& c : cases) {
        // A fresh form for each row keeps one row's values from leaking into the next.
        NodeConfigurationForm form;
        form.nodeLabel = c.label;
        form.httpPort = c.httpPort;
        form.registryPort = c.registryPort;
        EXPECT_EQ(form.isValid(), c.valid) << "[" << c.label << "] [" << c.httpPort << "] [" << c.registryPort << "]";
    }
}

TEST(FormRules, TheChangeDictionaryCarriesTheSixKeysWithNullForBlankOptionalFields)
{
    auto form = validForm();
    // The label keeps its surrounding blanks in the result, whereas the registry address and port
    // lose theirs. Ports leave as integers: "+8080" becomes 8080 and " 3200 " becomes 3200.
    form.nodeLabel = "  Studio A  ";
    form.nodeDescription = "";
    form.httpPort = "+8080";
    form.registryIP = "  reg.local ";
    form.registryPort = " 3200 ";
    form.advertisedIP = "10.1.2.3";
    const auto changes = form.changeDictionary();
    ASSERT_TRUE(changes);
    // Comparing whole dictionaries also catches an extra key, not just a missing or wrong one.
    EXPECT_EQ(*changes, (xpc::Dictionary{{"node_label", xpc::Value("  Studio A  ")},
                                          {"node_description", xpc::Value("")},
                                          {"http_port", xpc::Value(std::int64_t{8080})},
                                          {"advertised_ip", xpc::Value("10.1.2.3")},
                                          {"registry_ip", xpc::Value("reg.local")},
                                          {"registry_port", xpc::Value(std::int64_t{3200})}}));

    // Continues with the same form, so the label and HTTP port set above still keep it valid.
    form.registryIP = " \t";
    form.registryPort = "";
    form.advertisedIP = "";
    const auto blank = form.changeDictionary();
    ASSERT_TRUE(blank);
    // A blank optional field must be present with a null value; leaving the key out is not the
    // same. The presence check comes first so that at() is reached only for an existing key.
    for (const char* key : {"registry_ip", "registry_port", "advertised_ip"}) {
        ASSERT_TRUE(blank->count(key)) << key;
        EXPECT_TRUE(blank->at(key).isNull()) << key;
    }
    EXPECT_FALSE(blank->count("node_uuid"));
    EXPECT_FALSE(blank->count("registry_version"));

    // The registry address is not checked for the shape of an IP address, so a plain word passes
    // as it is.
    form.registryIP = "abc";
    EXPECT_EQ(form.changeDictionary()->at("registry_ip"), xpc::Value("abc"));
    // An HTTP port that does not parse yields no dictionary at all, not one with that key left
    // out.
    form.httpPort = "80a";
    EXPECT_FALSE(form.changeDictionary());
}

TEST(FormRules, LoadingAnEmptyConfigurationKeepsTheDefaultsAndTakesTheHostsName)
{
    NodeConfigurationForm form;
    form.load({}, "studio-host", {"192.0.2.10"});
    EXPECT_EQ(form.nodeLabel, "studio-host");
    EXPECT_EQ(form.nodeDescription, "Pellory NMOS Node");
    EXPECT_EQ(form.httpPort, "8000");
    EXPECT_EQ(form.registryIP, "");
    EXPECT_EQ(form.registryPort, "");
    EXPECT_EQ(form.advertisedIP, "");
    EXPECT_EQ(form.availableIPs, std::vector<std::string>{"192.0.2.10"});
    EXPECT_TRUE(form.isValid());

    // With neither a stored label nor a host name, a fixed name fills the label.
    NodeConfigurationForm nameless;
    nameless.load({}, "", {});
    EXPECT_EQ(nameless.nodeLabel, "Mac Node");
}

TEST(FormRules, LoadingTakesEachKeyOfTheExpectedKindOnly)
{
    // A port may be stored as an integer or as a floating-point number: 3210.0 loads as the text
    // "3210". An empty stored description is kept, unlike an empty label.
    const xpc::Dictionary stored{{"node_label", xpc::Value("")},
                                 {"node_description", xpc::Value("")},
                                 {"http_port", xpc::Value(std::int64_t{8080})},
                                 {"registry_port", xpc::Value(3210.0)},
                                 {"registry_ip", xpc::Value("10.0.0.9")},
                                 {"advertised_ip", xpc::Value("203.0.113.7")}};
    NodeConfigurationForm form;
    form.load(stored, "host", {"192.0.2.10", "198.51.100.4"});
    EXPECT_EQ(form.nodeLabel, "host");  // an empty stored label is replaced
    EXPECT_EQ(form.nodeDescription, "");
    EXPECT_EQ(form.httpPort, "8080");
    EXPECT_EQ(form.registryPort, "3210");
    EXPECT_EQ(form.registryIP, "10.0.0.9");
    // A stored address no interface has now is listed after them and chosen.
    EXPECT_EQ(form.availableIPs, (std::vector<std::string>{"192.0.2.10", "198.51.100.4", "203.0.113.7"}));
    EXPECT_EQ(form.advertisedIP, "203.0.113.7");

    // Values of another kind are passed over and the default stays: the string "8080" leaves the
    // port at "8000". The advertised address is valid here and already among the host's addresses,
    // so it must not be added again.
    const xpc::Dictionary wrongKinds{{"node_label", xpc::Value(std::int64_t{5})},
                                     {"node_description", xpc::Value(true)},
                                     {"http_port", xpc::Value("8080")},
                                     {"registry_ip", xpc::Value()},
                                     {"advertised_ip", xpc::Value("192.0.2.10")}};
    NodeConfigurationForm other;
    other.load(wrongKinds, "host", {"192.0.2.10"});
    EXPECT_EQ(other.nodeLabel, "host");
    EXPECT_EQ(other.nodeDescription, "Pellory NMOS Node");
    EXPECT_EQ(other.httpPort, "8000");
    EXPECT_EQ(other.registryIP, "");
    EXPECT_EQ(other.availableIPs, std::vector<std::string>{"192.0.2.10"});  // listed once
    EXPECT_EQ(other.advertisedIP, "192.0.2.10");
}

TEST(FormRules, TheHostsAddressesAreIPv4WithoutLoopbackEachOnce)
{
    // The result depends on the machine running the test. With no address to report the list is
    // empty and the loop checks nothing, so the test still passes.
    const auto addresses = hostIPv4Addresses();
    for (const auto& a : addresses) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), a), 1) << a;
    }
}

TEST(FormRules, StatusRowsFollowTheConnectionState)
{
    using S = StatusSymbol;
    using T = StatusTint;
    EXPECT_EQ(daemonStatusRow(State::connecting), (StatusRow{S::questionmark, T::secondary, "Connecting\u2026"}));
    EXPECT_EQ(daemonStatusRow(State::connected), (StatusRow{S::checkmark, T::green, "Connected"}));
    EXPECT_EQ(daemonStatusRow(State::notConnected), (StatusRow{S::xmark, T::red, "Disconnected"}));

    // The configured flag matters only while connected; in the other two states both of its values
    // give the same row. `connected` agrees with `state` in each row, so the table fixes nothing
    // for a disagreement between them.
    const struct {
        State state;
        bool connected;
        bool configured;
        StatusRow row;
    } cases[] = {
        {State::connecting, false, true, {S::questionmark, T::secondary, "Connecting\u2026"}},
        {State::connecting, false, false, {S::questionmark, T::secondary, "Connecting\u2026"}},
        {State::connected, true, true, {S::checkmark, T::green, "Node configured and running"}},
        {State::connected, true, false, {S::xmark, T::red, "Daemon installed but not configured"}},
        {State::notConnected, false, true, {S::xmark, T::red, "Not connected"}},
        {State::notConnected, false, false, {S::xmark, T::red, "Not connected"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nodeStatusRow(c.state, c.connected, c.configured), c.row) << c.row.text;
    }
    // The ellipsis is the single character U+2026.
    EXPECT_EQ(daemonStatusRow(State::connecting).text, "Connecting\xE2\x80\xA6");
}

TEST(FormRules, ADictionaryIsWrittenOnOneLineWithEveryKeyAndValue)
{
    // Keys come out sorted: senderName is given first, yet port is written first. Strings are
    // quoted with quotes and control characters escaped, so byte 1 becomes the four characters
    // \x01, while numbers, true and null stand bare and arrays use parentheses. Keys are escaped
    // like values.
    const struct {
        xpc::Dictionary in;
        const char* out;
    } cases[] = {
        {{}, "{}"},
        {{{"senderName", xpc::Value("Cam")}, {"port", xpc::Value(std::int64_t{5004})}},
         "{ \"port\" = 5004; \"senderName\" = \"Cam\" }"},
        {{{"raw", xpc::Value("v=0\r\ns=\"x\"\t\x01")}}, "{ \"raw\" = \"v=0\\r\\ns=\\\"x\\\"\\t\\x01\" }"},
        {{{"a\nb", xpc::Value(true)}, {"list", xpc::Value(xpc::Array{xpc::Value("x"), xpc::Value()})}},
         "{ \"a\\nb\" = true; \"list\" = (\"x\", null) }"},
    };
    for (const auto& c : cases) {
        const std::string line = oneLineText(c.in);
        EXPECT_EQ(line, c.out);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(FormRules, MediaFormatsShowTheirStandardsPart)
{
    const std::pair<Format, const char*> cases[] = {
        {Format::video, "Video (-20/22)"}, {Format::audio, "Audio (-30)"},
        {Format::vanc, "ANC (-40)"},       {Format::data, "Data (-41)"}};
    for (const auto& [format, label] : cases) {
        EXPECT_EQ(displayLabel(format), label);
    }
}

}  // namespace
