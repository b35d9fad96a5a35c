/*
 * Checks the JSON form of cards in both directions: writing against a golden document, reading
 * back, defaults for absent keys, and refusal of wrong types and ranges. `goldenCard` builds by
 * hand the card that the golden document describes, and the round-trip test uses it again. Reading
 * and writing a single card report errors by throwing `CardJsonError`, while writing a list
 * answers with an empty optional.
 */
#include "apps/utility/cards/card_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using namespace utility;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty text, which the JSON parse in the golden test then
// refuses with an exception.
std::string golden()
{
    std::ifstream in(std::string(ZIR_CARDS_TEST_DATA) + "/card_golden.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Must be kept in step with card_golden.json. The input, output and stream counts differ within
// each group, so two swapped fields show up as a mismatch. The first slot sets no firmware type
// and so also covers the default one.
BrimlowCardPtr goldenCard()
{
    auto card = std::make_shared<BrimlowCard>();
    card->setId(3);
    card->setSerialNumber("00000000001a2b3c");
    card->setIsConnected(true);
    card->primaryNetwork()->setIpAddress("192.168.10.2");
    card->secondaryNetwork()->setIpAddress("192.168.20.2");
    card->secondaryNetwork()->setNetmask("255.255.240.0");
    card->secondaryNetwork()->setEnabled(false);
    card->setCurrentTemperature(81.5);
    card->setCriticalTemperature(105.0);
    card->setMaxTemperature(100.0);
    card->setPciLinkLanes(8);
    card->setPciLinkSpeed(PCILinkSpeed::speed8GTs);
    card->ptpStatus()->setStatus(PTPStatus::sync);
    card->ptpStatus()->setCurrentDateTime(721692800.5);
    card->ptpStatus()->setIsUtcTime(true);
    // All 64 bits set, which is 18446744073709551615 in the text checked below; a signed or
    // floating-point conversion would change it.
    card->ptpStatus()->setGrandMasterId(~std::uint64_t(0));
    auto& c = *card->ptpConfiguration();
    c.setAnnounceReceiptTimeout(3);
    c.setDomainNumber(127);
    c.setLogAnnounceInterval(-2);
    c.setLogDelayReqInterval(-3);
    c.setUnicastDelayRequest(true);
    c.setIpTOS({184, 46});
    c.setIpTTL({64, 32});
    auto slot0 = std::make_shared<CardSlotFirmware>();
    slot0->setId("efcc9de83b60453f");
    slot0->setBuildDate("202401311200");
    auto slot1 = std::make_shared<CardSlotFirmware>();
    slot1->setFirmwareType(CardFirmwareType::uncompressed());
    slot1->setId("d94784bf93f6859a");
    slot1->setBuildDate("0000000000000001");
    slot1->setRequiresUpgrade(true);
    card->setSlotContents({slot0, slot1});
    card->setSelectedSlot(1);
    card->setMaximumNumberOfVideoInputs(4);
    card->setMaximumNumberOfVideoOutputs(5);
    card->setMaximumNumberOfAudioInputs(16);
    card->setMaximumNumberOfAudioOutputs(17);
    card->setMaximumNumberOfAncillaryInputs(2);
    card->setMaximumNumberOfAncillaryOutputs(3);
    card->setTxVideoStreamsInUse(1);
    card->setRxVideoStreamsInUse(2);
    card->setTxAudioStreamsInUse(3);
    card->setRxAudioStreamsInUse(4);
    card->setTxVANCStreamsInUse(5);
    card->setRxVANCStreamsInUse(6);
    return card;
}

TEST(CardJson, ACardEqualsItsGoldenDocument)
{
    const OrderedJson expected = OrderedJson::parse(golden());
    const OrderedJson written = cardToJson(*goldenCard());
    // ordered_json compares keys in order, so this checks the key order too.
    EXPECT_EQ(written, expected) << written.dump(2);
    // The comparison above works on parsed values; these searches check that numbers beyond the
    // signed 64-bit range are also written out in full digits.
    const std::string text = written.dump();
    EXPECT_NE(text.find("\"firmware_type\":17279359491067888959"), std::string::npos);
    EXPECT_NE(text.find("\"firmware_type\":15656628587932845466"), std::string::npos);
    EXPECT_NE(text.find("\"grand_master_id\":18446744073709551615"), std::string::npos);
}

TEST(CardJson, ANewCard)
{
    const OrderedJson j = cardToJson(BrimlowCard());
    EXPECT_EQ(j["current_temperature"], 0);
    EXPECT_FALSE(j.contains("pci_link_lanes"));
    EXPECT_FALSE(j.contains("pci_link_speed"));
    EXPECT_EQ(j["ptp_status"].dump(),
              R"({"status":0,"current_date_time":-63114076800,"is_utc_time":false,"grand_master_id":0})");
    EXPECT_EQ(j["ptp_configuration"]["ip_ttl"].dump(), "[0,0]");
    EXPECT_EQ(j["slot_contents"].dump(), "[]");
    EXPECT_EQ(j["firmware_version"], "N/A");
    EXPECT_EQ(j["requires_firmware_upgrade"], false);
}

TEST(CardJson, ReadsBackTheStoredFields)
{
    const auto original = goldenCard();
    // Goes through text, so the reader sees the number types that a parser yields and not those
    // the writer stored.
    const auto back = cardFromJson(Json::parse(cardToJson(*original).dump()));
    EXPECT_EQ(cardToJson(*back), cardToJson(*original));
    // The network's name does not survive the round trip: a network object that is present reads
    // back with an empty name, while an absent one keeps the default "Primary Network", as the
    // next test shows.
    EXPECT_EQ(back->primaryNetwork()->name(), "");
    EXPECT_EQ(back->slotContents()[0]->firmwareType().identifier(), CardFirmwareType::kCompressedProRes);
}

TEST(CardJson, EmptyObjectAndDefaults)
{
    const auto card = cardFromJson(Json::object());
    EXPECT_FALSE(card->currentTemperature());
    EXPECT_FALSE(card->maxTemperature());
    EXPECT_EQ(card->maximumNumberOfAudioOutputs(), 8);
    EXPECT_EQ(card->primaryNetwork()->name(), "Primary Network");
    const auto slot = slotFromJson(Json::object());
    EXPECT_EQ(slot->firmwareType(), CardFirmwareType::compressedProRes());
    // The stored `has_warning` is not taken over: at 80 degrees the card reports a warning
    // although the document says false.
    const auto hot = cardFromJson(Json{{"has_warning", false}, {"current_temperature", 80}});
    EXPECT_TRUE(hot->hasWarning());
    const auto unknown = slotFromJson(Json{{"firmware_type", 0x12}});
    EXPECT_EQ(unknown->firmwareType().kind(), CardFirmwareType::Kind::unknown);
}

TEST(CardJson, RefusesWrongTypesAndRanges)
{
    // Each document breaks one rule. Several sit just past a limit: 256 and -1 for an unsigned
    // 8-bit value, 128 for a signed one. Others have a wrong type, an unlisted value, a network
    // object without all its keys, or an array in place of the card.
    const char* bad[] = {
        R"({"id": 256})",
        R"({"id": -1})",
        R"({"id": "1"})",
        R"({"pci_link_speed": 8})",
        R"({"ptp_status": {"status": 5}})",
        R"({"ptp_configuration": {"log_announce_interval": 128}})",
        R"({"ptp_configuration": {"ip_tos": [256, 0]}})",
        R"({"primary_network": {"ip_address": "1.2.3.4", "netmask": "255.0.0.0"}})",
        R"({"slot_contents": [{"firmware_type": -1}]})",
        R"({"slot_contents": {}})",
        R"({"has_fan": 1})",
        R"([])",
    };
    for (const char* text : bad) {
        EXPECT_THROW(cardFromJson(Json::parse(text)), CardJsonError) << text;
    }
}

TEST(CardJson, ANonFiniteTemperatureFailsTheWholeList)
{
    auto card = std::make_shared<BrimlowCard>();
    // The same card is accepted first, so the failure below can only come from the NaN, which JSON
    // has no number for.
    EXPECT_TRUE(cardsJsonText({card}));
    card->setCurrentTemperature(std::nan(""));
    EXPECT_THROW(cardToJson(*card), CardJsonError);
    // One bad card costs the whole list, even with a good card ahead of it.
    EXPECT_FALSE(cardsJsonText({std::make_shared<BrimlowCard>(), card}));
}

}  // namespace
