/*
 * Tests how sim::CardDescription values come about and how a card starts from one. Descriptions
 * are built from defaults, from JSON text by parseCards, or from a command argument by
 * cardsFromArgument, and the last test passes parsed ones to sim::Card. Both parsing functions
 * yield an empty result on failure and put the reason in the caller's error string, so a success
 * is asserted before the result is dereferenced.
 */
#include "sim/card/description.h"

#include <gtest/gtest.h>

#include "sim/card/simulator.h"
#include "tests/support/temp_root.h"

namespace {

TEST(DescriptionTest, DefaultCardsDifferInChipIdAndBus)
{
    auto cards = sim::defaultCards(4);
    ASSERT_EQ(cards.size(), 4u);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Starting at i + 1 compares each pair once, six pairs for four cards, and never a card
        // with itself. parseCards refuses a repeated bus or chip id, so the defaults must not
        // collide either.
        for (std::size_t j = i + 1; j < cards.size(); ++j) {
            EXPECT_NE(cards[i].chipId, cards[j].chipId);
            EXPECT_NE(cards[i].bus, cards[j].bus);
        }
        EXPECT_TRUE(cards[i].primaryLinkUp);
        EXPECT_TRUE(cards[i].ptpRunning);
        // A card locked to PTP has a frame pulse.
        EXPECT_TRUE(cards[i].framePulseGenerator);
    }
}

TEST(DescriptionTest, ReadsEveryMember)
{
    // Numbers appear here both bare and as strings, in decimal or with 0x, and each form must give
    // the same kind of value.
    const std::string text = R"({"cards": [
        {"chip_id": "0xabc", "design_id": 7, "fpga_date": "0x20250101", "fpga_version": "12",
         "bus": 9, "pci_link": {"width": 4, "speed": 2}, "links": [false, true],
         "ptp": {"offset_ns": "-1500000000", "running": false, "state": 5},
         "hps2host_rsp": "0x15", "capabilities": 0, "frame_pulse_generator": false,
         "registers": [{"function": 22, "bar": 1, "offset": "0x21430", "value": 1000},
                       {"function": "0x17", "bar": 0, "offset": 256, "value": "0x100000000"}]},
        {"chip_id": 18446744073709551615}
    ]})";
    std::string error;
    auto cards = sim::parseCards(text, &error);
    ASSERT_TRUE(cards) << error;
    ASSERT_EQ(cards->size(), 2u);
    const sim::CardDescription& a = (*cards)[0];
    EXPECT_EQ(a.chipId, 0xABCu);
    EXPECT_EQ(a.designId, 7u);
    EXPECT_EQ(a.fpgaDate, 0x20250101u);
    EXPECT_EQ(a.fpgaVersion, 12u);
    EXPECT_EQ(a.bus, 9);
    EXPECT_EQ(a.linkWidth, 4);
    EXPECT_EQ(a.linkSpeed, 2);
    // The order in "links" matters: the first entry is the primary link, the second the secondary.
    EXPECT_FALSE(a.primaryLinkUp);
    EXPECT_TRUE(a.secondaryLinkUp);
    EXPECT_EQ(a.ptpOffsetNs, -1500000000);
    EXPECT_FALSE(a.ptpRunning);
    EXPECT_EQ(a.ptpState, 5);
    EXPECT_EQ(a.hps2hostRsp, 0x15u);
    EXPECT_EQ(a.capabilities, 0u);
    EXPECT_FALSE(a.framePulseGenerator);
    ASSERT_EQ(a.registers.size(), 2u);
    EXPECT_EQ(a.registers[0].offset, 0x21430u);
    // The input names no access width. 1000 fits in 32 bits and is not wide, while 0x100000000 is
    // the first value that needs a 33rd bit.
    EXPECT_FALSE(a.registers[0].wide);
    EXPECT_EQ(a.registers[1].deviceId, 0x17);
    EXPECT_TRUE(a.registers[1].wide);
    const sim::CardDescription& b = (*cards)[1];
    // 2^64 - 1 written as a bare number must arrive exact; passing through a double would round it
    // to 2^64.
    EXPECT_EQ(b.chipId, UINT64_MAX);
    // A card without "bus" gets the default of its position.
    EXPECT_EQ(b.bus, sim::defaultCards(2)[1].bus);
}

TEST(DescriptionTest, RefusesBadDescriptionsWithAMessage)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // Each message is a fragment looked up in the error. Duplicates are found by value, not
    // spelling: 5 and "0x5" clash. "42" is valid JSON but has the wrong shape.
    const Case cases[] = {
        {"{", "not valid JSON"},
        {R"({"cards": []})", "1 to 64"},
        {R"({"cards": [{"chip": 1}]})", "unknown member \"chip\""},
        {R"({"cards": [{"bus": 3}, {"bus": 3}]})", "bus 3 is used twice"},
        {R"({"cards": [{"chip_id": 5}, {"chip_id": "0x5"}]})", "used twice"},
        {R"({"cards": [{"bus": 300}]})", "cards[0].bus"},
        {R"({"cards": [{"chip_id": "12z"}]})", "not a number"},
        {R"({"cards": [{"chip_id": -1}]})", "negative"},
        {R"({"cards": [{"links": [true]}]})", "links"},
        {R"({"cards": [{"ptp": {"running": 1}}]})", "true or false"},
        {R"({"cards": [{"registers": [{"offset": 2, "value": 1}]}]})", "multiple of 4"},
        {R"({"cards": [{"registers": [{"function": 24, "offset": 0, "value": 1}]}]})", "function"},
        {R"({"other": 1})", "unknown member"},
        {"42", "must be an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(sim::parseCards(c.text, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(DescriptionTest, ArgumentIsACountOrAFile)
{
    test::TempRoot root;
    std::string error;
    auto two = sim::cardsFromArgument("2", &error);
    ASSERT_TRUE(two) << error;
    EXPECT_EQ(two->size(), 2u);
    // Just below and above the range, then digits too large for 64 bits, which must still be
    // refused as a count.
    for (const char* bad : {"0", "65", "99999999999999999999999"}) {
        EXPECT_FALSE(sim::cardsFromArgument(bad, &error)) << bad;
        EXPECT_NE(error.find("1 to 64"), std::string::npos);
    }
    auto file = root.write("/cards.json", R"([{"chip_id": "0x77"}])");
    auto fromFile = sim::cardsFromArgument(file.string(), &error);
    ASSERT_TRUE(fromFile) << error;
    EXPECT_EQ((*fromFile)[0].chipId, 0x77u);
    EXPECT_FALSE(sim::cardsFromArgument((root.path() / "missing.json").string(), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(DescriptionTest, RegisterPresetsAreInPlaceAtStart)
{
    std::string error;
    // The second value has both 32-bit halves set, 1 above 2, so losing or swapping a half would
    // show in the 64-bit read.
    auto cards = sim::parseCards(R"([{"registers": [
        {"function": 22, "bar": 1, "offset": "0x21430", "value": 1000},
        {"function": 23, "bar": 0, "offset": "0x100", "value": "0x100000002"}]}])",
                                 &error);
    ASSERT_TRUE(cards) << error;
    sim::Card card((*cards)[0], 0);
    card.enableForTest();
    std::uint32_t v32 = 0;
    std::uint64_t v64 = 0;
    ASSERT_TRUE(card.st2110().read32(1, 0x21430, v32));
    EXPECT_EQ(v32, 1000u);
    ASSERT_TRUE(card.copyEngine().read64(0, 0x100, v64));
    EXPECT_EQ(v64, 0x100000002u);
    // The presets left the command register as it was.
    sim::Card fresh((*cards)[0], 1);
    // Starts at 1 so that a read that stored nothing could not pass for a zero register.
    std::uint32_t command = 1;
    ASSERT_TRUE(fresh.st2110().configRead(sim::kConfigCommand, 2, command));
    EXPECT_EQ(command, 0u);
}

}  // namespace
