#include "apps/utility/model/ip_address_field.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using brimlow::IPAddressTextField;

// One step of a user or the page, and what the field shows afterwards.
struct Step {
    enum Kind { key, paste, focus, blur, page } kind;
    std::string value;  // the key's characters, the pasted draft or the page's value
    std::string draft;
    std::string text;
    std::string lastGood;
};

void run(const char* label, const std::string& initial, const std::vector<Step>& steps)
{
    std::string pageValue = initial;
    int pageWrites = 0;
    IPAddressTextField field("IP Address", {[&] { return pageValue; }, [&](std::string v) {
                                                ++pageWrites;
                                                pageValue = std::move(v);
                                            }});
    EXPECT_EQ(field.draft(), initial) << label;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.kind) {
        case Step::key:
            field.editDraft(field.draft() + s.value);
            break;
        case Step::paste:
            field.editDraft(s.value);
            break;
        case Step::focus:
            field.setFocused(true);
            break;
        case Step::blur:
            field.setFocused(false);
            break;
        case Step::page:
            field.pageSetsText(s.value);
            break;
        }
        EXPECT_EQ(field.draft(), s.draft) << label << " step " << i;
        EXPECT_EQ(pageValue, s.text) << label << " step " << i;
        EXPECT_EQ(field.lastGoodDraft(), s.lastGood) << label << " step " << i;
    }
}

using K = Step;

TEST(IPAddressTextField, KeystrokeTable)
{
    run("typing 10.0.0.1", "", {
        {K::focus, "", "", "", ""},
        {K::key, "1", "1", "1", "1"},
        {K::key, "0", "10", "10", "10"},
        {K::key, ".", "10.", "10.", "10."},
        {K::key, "0", "10.0", "10.0", "10.0"},
        {K::key, ".", "10.0.", "10.0.", "10.0."},
        {K::key, "0", "10.0.0", "10.0.0", "10.0.0"},
        {K::key, ".", "10.0.0.", "10.0.0.", "10.0.0."},
        {K::key, "1", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
        {K::blur, "", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
    });
    run("letters, spaces and double dots", "", {
        {K::focus, "", "", "", ""},
        {K::key, "1", "1", "1", "1"},
        {K::key, "a", "1", "1", "1"},
        {K::key, " ", "1", "1", "1"},
        {K::key, ".", "1.", "1.", "1."},
        {K::key, ".", "1.", "1.", "1."},
        {K::key, "\xC3\xA9", "1.", "1.", "1."},  // a letter outside ASCII
    });
    run("refusals go back to the last acceptable draft", "", {
        {K::focus, "", "", "", ""},
        {K::paste, "192", "192", "192", "192"},
        {K::key, "1", "192", "192", "192"},          // a fourth digit
        {K::paste, "256", "192", "192", "192"},      // above 255
        {K::paste, "1.2.3.4", "1.2.3.4", "1.2.3.4", "1.2.3.4"},
        {K::key, ".", "1.2.3.4", "1.2.3.4", "1.2.3.4"},   // a fifth piece
        {K::paste, "100.100.100.10", "100.100.100.10", "100.100.100.10", "100.100.100.10"},
        {K::key, "0", "100.100.100.100", "100.100.100.100", "100.100.100.100"},
        {K::key, "0", "100.100.100.100", "100.100.100.100", "100.100.100.100"},  // a 16th character
        {K::paste, ".1", "100.100.100.100", "100.100.100.100", "100.100.100.100"},  // a leading dot
        {K::paste, "1\xD9\xA3", "100.100.100.100", "100.100.100.100", "100.100.100.100"},  // an Arabic-Indic digit
    });
    run("leaving an incomplete address", "", {
        {K::focus, "", "", "", ""},
        {K::paste, "192.168.", "192.168.", "192.168.", "192.168."},
        {K::blur, "", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
    });
    run("leaving a complete address", "10.0.0.9", {
        {K::focus, "", "10.0.0.9", "10.0.0.9", "10.0.0.9"},
        {K::paste, "192.168.1.20", "192.168.1.20", "192.168.1.20", "192.168.1.20"},
        {K::blur, "", "192.168.1.20", "192.168.1.20", "192.168.1.20"},
    });
    run("the page's value is ignored while typing", "1.1.1.1", {
        {K::focus, "", "1.1.1.1", "1.1.1.1", "1.1.1.1"},
        {K::paste, "10.2", "10.2", "10.2", "10.2"},
        {K::page, "10.1.1.1", "10.2", "10.1.1.1", "10.2"},
        {K::paste, "10.2.2.2", "10.2.2.2", "10.2.2.2", "10.2.2.2"},
        {K::page, "10.1.1.1", "10.2.2.2", "10.1.1.1", "10.2.2.2"},
        {K::blur, "", "10.2.2.2", "10.2.2.2", "10.2.2.2"},
    });
    run("an incomplete draft falls back to a valid page value", "1.1.1.1", {
        {K::focus, "", "1.1.1.1", "1.1.1.1", "1.1.1.1"},
        {K::paste, "10.", "10.", "10.", "10."},
        {K::page, "10.1.1.1", "10.", "10.1.1.1", "10."},
        {K::blur, "", "10.1.1.1", "10.1.1.1", "10.1.1.1"},
    });
    run("the page sets letters while unfocused", "1.2.3.4", {
        {K::page, "abc", "", "", ""},
    });
    run("the page sets a valid address while unfocused", "", {
        {K::page, "10.9.9.9", "10.9.9.9", "10.9.9.9", "10.9.9.9"},
    });
}

TEST(IPAddressTextField, Checks)
{
    const struct {
        const char* text;
        bool prefix;
        bool valid;
    } cases[] = {
        {"", true, false},
        {"1", true, false},
        {"1.", true, false},
        {"1..", false, false},
        {".1", false, false},
        {"255.255.255.255", true, true},
        {"255.255.255.256", false, false},
        {"1.2.3.4.", false, false},
        {"1.2.3.4.5", false, false},
        {"0001", false, false},
        {"-0.0.0.0", true, true},
        {"-1.0.0.0", false, false},
        {"+1.2.3.4", true, true},
        {"1234567890123456", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPAddressTextField::isAcceptableIPv4Prefix(c.text), c.prefix) << c.text;
        EXPECT_EQ(IPAddressTextField::isValidIPv4(c.text), c.valid) << c.text;
    }
    EXPECT_EQ(IPAddressTextField::sanitizeIPv4Input("a1..2 ...3\xFF"), "1.2.3");
    EXPECT_EQ(IPAddressTextField::sanitizeIPv4Input("\xD9\xA3\xC2\xBD"), "\xD9\xA3\xC2\xBD");  // digit, fraction
}

TEST(ParseIPv4, HostAndNetworkByteOrder)
{
    EXPECT_EQ(brimlow::parseIPv4(" 10.0.0.1\n", false), 0x0A000001u);
    EXPECT_EQ(brimlow::parseIPv4("192.168.1.10", false), 0xC0A8010Au);
    const auto network = brimlow::parseIPv4("192.168.1.10", true);
    ASSERT_TRUE(network);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&*network);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}), (std::vector<int>{192, 168, 1, 10}));
    EXPECT_EQ(brimlow::parseIPv4("+10.0.0.1", false), 0x0A000001u);
    EXPECT_EQ(brimlow::parseIPv4("010.0.0.1", false), 0x0A000001u);
    EXPECT_EQ(brimlow::parseIPv4("-00.0.0.1", false), 1u);
    for (const char* bad : {"10.0.0", "10.0.0.1.5", "10..0.1", "10.0.0.256", "", "a.b.c.d", "10.0.0.-1",
                            "10.0.0.99999999999999999999", "1 0.0.0.1"}) {
        EXPECT_EQ(brimlow::parseIPv4(bad, false), std::nullopt) << bad;
    }
}

TEST(NetmaskPrefixLength, ContiguousMasksOnly)
{
    const struct {
        const char* text;
        std::optional<int> prefix;
    } cases[] = {
        {"255.255.255.128", 25}, {"255.0.255.0", std::nullopt}, {"0.0.0.0", 0}, {"255.255.255.0", 24},
        {"255.255.255.255", 32}, {"128.0.0.0", 1}, {"0.0.0.255", std::nullopt}, {"255.255.255", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brimlow::netmaskPrefixLength(c.text), c.prefix) << c.text;
    }
}

}  // namespace
