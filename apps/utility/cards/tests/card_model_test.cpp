/*
 * Checks the values and display texts of the card model, and when its setters notify observers.
 * Display texts are computed from the current fields, so each text has to be observable through
 * the fields it reads, including those of nested slot and PTP objects. Setters compare the new
 * value with the old one to decide whether to notify, and what counts as equal differs between
 * properties. The last tests cover address parsing and the mapping of return codes to texts.
 */
#include "apps/utility/cards/card_model.h"

#include "apps/utility/cards/zir_return_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace utility;

// A default card has no slots, so the firmware texts fall back to N/A, while the temperature
// starts at 0 and not as absent. The PTP time starts about 2000 years before the 2001 reference
// date.
TEST(BrimlowCard, ANewCardReadsAsUnknown)
{
    BrimlowCard card;
    EXPECT_EQ(card.name(), "ZIRTAL ()");
    EXPECT_EQ(card.temperatureString(), "0°C / 32°F");
    EXPECT_EQ(card.pciLinkDescription(), "N/A");
    EXPECT_EQ(card.pciLinkColor(), BrimlowCard::LinkColor::secondaryLabel);
    EXPECT_EQ(card.firmwareTypeDescription(), "N/A");
    EXPECT_EQ(card.firmwareVersion(), "N/A");
    EXPECT_FALSE(card.requiresFirmwareUpgrade());
    EXPECT_FALSE(card.hasWarning());
    EXPECT_EQ(card.primaryNetwork()->name(), "Primary Network");
    EXPECT_EQ(card.secondaryNetwork()->netmask(), "255.255.255.0");
    EXPECT_EQ(card.ptpConfiguration()->ipTOS(), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(card.ptpStatus()->currentDateTime(), -63114076800.0);
}

TEST(BrimlowCard, TheTemperatureWarningLatches)
{
    BrimlowCard card;
    card.setCurrentTemperature(30.0);
    // A maximum of 95 raises no warning by itself; the current temperature does.
    card.setMaxTemperature(95.0);
    EXPECT_FALSE(card.hasWarning());
    card.setCurrentTemperature(79.9);
    EXPECT_FALSE(card.hasWarning());
    // The limit is inclusive: 79.9 stays quiet and 80.0 sets the warning. Cooling to 20.0
    // afterwards does not clear it.
    card.setCurrentTemperature(80.0);
    EXPECT_TRUE(card.hasWarning());
    card.setCurrentTemperature(20.0);
    EXPECT_TRUE(card.hasWarning());
    BrimlowCard absent;
    // An absent reading differs from zero: it shows N/A and sets no warning.
    absent.setCurrentTemperature(std::nullopt);
    EXPECT_EQ(absent.temperatureString(), "N/A");
    EXPECT_FALSE(absent.hasWarning());
    BrimlowCard cold;
    // -12.4 °C is 9.68 °F, so both numbers are rounded to the nearest whole degree.
    cold.setCurrentTemperature(-12.4);
    EXPECT_EQ(cold.temperatureString(), "-12°C / 10°F");
}

TEST(BrimlowCard, LinkTextsAndColours)
{
    struct Case {
        PCILinkSpeed speed;
        int lanes;
        const char* text;
        BrimlowCard::LinkColor color;
    };
    // Gen4 at x16 and Gen5 at x8 are green. Gen3 is orange at x16 and x8 but red at x4, and an
    // unknown speed is red even with 16 lanes.
    const Case cases[] = {
        {PCILinkSpeed::speed16GTs, 16, "PCIe Gen4 x16", BrimlowCard::LinkColor::green},
        {PCILinkSpeed::speed32GTs, 8, "PCIe Gen5 x8", BrimlowCard::LinkColor::green},
        {PCILinkSpeed::speed8GTs, 16, "PCIe Gen3 x16", BrimlowCard::LinkColor::orange},
        {PCILinkSpeed::speed8GTs, 8, "PCIe Gen3 x8", BrimlowCard::LinkColor::orange},
        {PCILinkSpeed::speed8GTs, 4, "PCIe Gen3 x4", BrimlowCard::LinkColor::red},
        {PCILinkSpeed::speedUnknown, 16, "PCIe Gen? x16", BrimlowCard::LinkColor::red},
    };
    for (const Case& c : cases) {
        BrimlowCard card;
        card.setPciLinkSpeed(c.speed);
        card.setPciLinkLanes(c.lanes);
        EXPECT_EQ(card.pciLinkDescription(), c.text);
        EXPECT_EQ(card.pciLinkColor(), c.color) << c.text;
    }
}

TEST(BrimlowCard, SlotTexts)
{
    BrimlowCard card;
    auto slot = std::make_shared<CardSlotFirmware>();
    // Twelve digits are split after the eighth, giving 20240131.1200. The unlisted type 0x1234 is
    // shown as hex padded to 16 digits.
    slot->setBuildDate("202401311200");
    slot->setFirmwareType(CardFirmwareType(0x1234));
    card.setSlotContents({slot});
    EXPECT_EQ(card.firmwareVersion(), "20240131.1200");
    EXPECT_EQ(card.firmwareTypeDescription(), "Unknown (0x0000000000001234)");
    // The card shares the slot object, so this change shows through it. A build date without a
    // time part gives an empty version, not N/A.
    slot->setBuildDate("20240131");
    EXPECT_EQ(card.firmwareVersion(), "");
    // The card holds one slot, so both index 1 and index -1 are out of range. Each must give N/A
    // instead of reading outside the list.
    card.setSelectedSlot(1);
    EXPECT_EQ(card.firmwareVersion(), "N/A");
    card.setSelectedSlot(-1);
    EXPECT_EQ(card.firmwareTypeDescription(), "N/A");
    EXPECT_EQ(CardFirmwareType(CardFirmwareType::kUncompressed).description(), "Uncompressed");
    EXPECT_EQ(CardFirmwareType().description(), "Compressed ProRes");
}

TEST(CardPTPStatus, Texts)
{
    CardPTPStatus status;
    EXPECT_EQ(status.grandMasterIdString(), "N/A");
    // The 64-bit id is printed as eight bytes, highest first, and small values such as 1 keep
    // their leading zeros.
    status.setGrandMasterId(0x001B21FFFE123456ULL);
    EXPECT_EQ(status.grandMasterIdString(), "00:1B:21:FF:FE:12:34:56");
    status.setGrandMasterId(1);
    EXPECT_EQ(status.grandMasterIdString(), "00:00:00:00:00:00:00:01");
    status.setCurrentDateTime(1700000000.0 - kReferenceDateFrom1970);
    EXPECT_EQ(status.currentDateTimeString(), "2023-11-14 22:13:20 (TAI)");
    // The flag changes the label alone; the stored time is not shifted, so the digits stay the
    // same.
    status.setIsUtcTime(true);
    EXPECT_EQ(status.currentDateTimeString(), "2023-11-14 22:13:20 (UTC)");
}

// Every display text a card page draws tells its view when a value it was
// made from changes, or the page would show a stale value for ever.
TEST(DisplayTexts, RedrawWhenAValueTheyShowChanges)
{
    // Here text reads one display value and change alters one field behind it. A new display text
    // needs a case for each field it depends on.
    struct Case {
        const char* name;
        std::function<std::string(const BrimlowCard&)> text;
        std::function<void(BrimlowCard&)> change;
    };
    const Case cases[] = {
        {"PTP time", [](const BrimlowCard& c) { return c.ptpStatus()->currentDateTimeString(); },
         [](BrimlowCard& c) { c.ptpStatus()->setCurrentDateTime(1700000001.0 - kReferenceDateFrom1970); }},
        {"PTP time base", [](const BrimlowCard& c) { return c.ptpStatus()->currentDateTimeString(); },
         [](BrimlowCard& c) { c.ptpStatus()->setIsUtcTime(true); }},
        {"grandmaster", [](const BrimlowCard& c) { return c.ptpStatus()->grandMasterIdString(); },
         [](BrimlowCard& c) { c.ptpStatus()->setGrandMasterId(0x001B21FFFE123456ULL); }},
        {"name, fan", [](const BrimlowCard& c) { return c.name(); }, [](BrimlowCard& c) { c.setHasFan(true); }},
        {"name, serial", [](const BrimlowCard& c) { return c.name(); },
         [](BrimlowCard& c) { c.setSerialNumber("B1"); }},
        {"temperature", [](const BrimlowCard& c) { return c.temperatureString(); },
         [](BrimlowCard& c) { c.setCurrentTemperature(51.0); }},
        {"PCIe link", [](const BrimlowCard& c) { return c.pciLinkDescription(); },
         [](BrimlowCard& c) { c.setPciLinkLanes(4); }},
        {"PCIe link colour", [](const BrimlowCard& c) { return std::to_string(static_cast<int>(c.pciLinkColor())); },
         [](BrimlowCard& c) { c.setPciLinkSpeed(PCILinkSpeed(1)); }},
        {"firmware version, slot", [](const BrimlowCard& c) { return c.firmwareVersion(); },
         [](BrimlowCard& c) { c.setSelectedSlot(1); }},
        {"firmware version, build", [](const BrimlowCard& c) { return c.firmwareVersion(); },
         [](BrimlowCard& c) { c.slotContents()[0]->setBuildDate("202501311200"); }},
        {"firmware type, slot", [](const BrimlowCard& c) { return c.firmwareTypeDescription(); },
         [](BrimlowCard& c) { c.setSelectedSlot(1); }},
        {"upgrade", [](const BrimlowCard& c) { return std::to_string(c.requiresFirmwareUpgrade()); },
         [](BrimlowCard& c) { c.slotContents()[1]->setRequiresUpgrade(true); }},
    };
    // Each case gets a new card, so no change carries over to the next. The starting values are
    // picked so that every change shows: lanes go from 8 to 4, for example, and the two slots
    // differ in build and type.
    for (const Case& c : cases) {
        BrimlowCard card;
        card.setPciLinkLanes(8);
        card.setPciLinkSpeed(PCILinkSpeed(4));
        auto first = std::make_shared<CardSlotFirmware>();
        first->setBuildDate("202401311200");
        auto second = std::make_shared<CardSlotFirmware>();
        second->setFirmwareType(CardFirmwareType(CardFirmwareType::kUncompressed));
        card.setSlotContents({first, second});
        bool told = false;
        std::string shown;
        // The first function runs the text once and records the fields it reads; the second is
        // called when one of them changes. The watch stays in scope until after the change.
        const auto watch = apps::common::withObservationTracking([&] { shown = c.text(card); }, [&] { told = true; });
        c.change(card);
        EXPECT_TRUE(told) << c.name;
        // A notification alone proves little if the text stays the same, so the case must also
        // produce a different text.
        EXPECT_NE(c.text(card), shown) << c.name << ": the change must show";
    }
}

TEST(GlobalSettings, EqualCardListsAreStoredSilently)
{
    GlobalSettings settings;
    int told = 0;
    const Observation watch = settings.observe([&](ChangePhase phase, PropertyName field) {
        // The comparison adds 1 for each didChange of the card list and 0 for other phases and
        // fields.
        told += phase == ChangePhase::didChange && field == "cards";
    });
    auto a = std::make_shared<BrimlowCard>();
    a->setId(1);
    a->setSerialNumber("00000000000000ab");
    settings.setCards({a});
    EXPECT_EQ(told, 1);
    auto b = std::make_shared<BrimlowCard>();
    b->setId(1);
    b->setSerialNumber("00000000000000ab");
    // Temperature is not part of card equality, so a list holding b equals the one holding a and
    // is stored without notice.
    b->setCurrentTemperature(55.0);
    settings.setCards({b});
    EXPECT_EQ(told, 1);
    // Silent does not mean skipped: the new pointer replaces the old one.
    EXPECT_EQ(settings.cards().front(), b);
    // The fan flag is part of the equality. The stored b now has a fan and a does not, so setting
    // a again is reported.
    b->setHasFan(true);
    settings.setCards({a});
    EXPECT_EQ(told, 2);
}

TEST(Observable, SettersTellOnlyOfChanges)
{
    BrimlowCard card;
    std::vector<std::string> fields;
    const Observation watch = card.observe([&](ChangePhase phase, PropertyName field) {
        if (phase == ChangePhase::didChange) {
            fields.emplace_back(field);
        }
    });
    // Slot 0 is already selected by default, so this call reports nothing, and the next one is the
    // first to be recorded.
    card.setSelectedSlot(0);
    card.setSelectedSlot(1);
    // Slot lists are not compared: setting an empty list over an empty one is reported both times.
    card.setSlotContents({});
    card.setSlotContents({});
    // Name and online state differ from the default network but take no part in the comparison.
    // The setter stays silent and still stores the new object.
    auto network = NetworkSettings::initWithName("other name");
    network->setOnline(true);
    card.setPrimaryNetwork(network);  // same address, netmask and flag: silent
    EXPECT_EQ(card.primaryNetwork(), network);
    network = NetworkSettings::initWithName("x");
    network->setIpAddress("10.0.0.1");
    card.setPrimaryNetwork(network);
    // PTP status is compared by identity, so a fresh object with equal contents is reported.
    card.setPtpStatus(std::make_shared<CardPTPStatus>());  // another object: told
    EXPECT_EQ(fields, (std::vector<std::string>{"selectedSlot", "slotContents", "slotContents", "primaryNetwork",
                                                "ptpStatus"}));
}

TEST(Conversions, AddressesAndNetmasks)
{
    EXPECT_EQ(ipv4String(0xC0A80A01, false), "192.168.10.1");
    EXPECT_EQ(ipv4String(0xC0A80A01, true), "1.10.168.192");
    // Surrounding spaces and line ends are ignored.
    EXPECT_EQ(parseIPv4(" 192.168.1.30\n", false), 0xC0A8011Eu);
    EXPECT_EQ(parseIPv4("192.168.1.30", true), 0x1E01A8C0u);
    // These cover a part above 255, too few and too many parts, an empty part, letters, empty text
    // and a negative part.
    for (const char* bad : {"192.168.1.300", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "", "1.2.3.-4"}) {
        EXPECT_FALSE(parseIPv4(bad, false)) << bad;
    }
    EXPECT_EQ(netmaskPrefixLength("255.255.240.0"), 20);
    EXPECT_EQ(netmaskPrefixLength("0.0.0.0"), 0);
    EXPECT_EQ(netmaskPrefixLength("255.255.255.255"), 32);
    EXPECT_FALSE(netmaskPrefixLength("255.0.255.0"));
}

TEST(ZIRReturnCode, CasesAndTexts)
{
    EXPECT_EQ(zirReturnCode(0), ZIRReturnCode::success);
    EXPECT_EQ(text(ZIRReturnCode::success), "Success");
    EXPECT_EQ(zirReturnCode(0xC1000A00), ZIRReturnCode::networkErr);
    EXPECT_EQ(text(ZIRReturnCode::networkErr), "Network error");
    EXPECT_EQ(zirReturnCode(0xC1001B00), ZIRReturnCode::timeout);
    EXPECT_EQ(zirReturnCode(0xC1001900), ZIRReturnCode::invalidAddr);
    // Codes are matched exactly: 0xC1000A01 is one above the network error, and 0xC1001A00 lies
    // between two listed codes, yet neither is mapped.
    for (std::uint32_t unlisted : {0xC1000400u, 1u, 0xC1001A00u, 0xC1000A01u}) {
        EXPECT_FALSE(zirReturnCode(unlisted)) << unlisted;
    }
    EXPECT_TRUE(ZirResult{0}.ok());
    EXPECT_FALSE(ZirResult{0xC1000400}.ok());
    // An unlisted code still counts as a failure, and its number is kept in the text so that it
    // can be traced.
    EXPECT_EQ(ZirResult{0xC1000400}.text(), "Unknown error 0xC1000400");
    EXPECT_EQ(ZirResult{0xC1000D00}.text(), "Internal error");
}

}  // namespace
