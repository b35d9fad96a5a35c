/*
 * Runs a real CardManager against a temporary file root, a virtual main thread and recording GUI
 * doubles. Files that creation reads, such as the boot file or the driver's activation record,
 * must be written before make(); firmware images are looked up on each call and can be added
 * later. Log entries arrive through the main thread, so a test calls runPending() before it reads
 * them. The last test checks the free conversion functions and needs no manager.
 */
#include "apps/utility/cards/card_manager.h"

#include "apps/utility/cards/tests/card_manager_support.h"
#include "apps/common/virtual_main_thread.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

namespace {

using namespace utility;
using namespace cards_test;
using Level = LogEntry::LogLevel;

class CardManagerNoCards : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so entries of an earlier test would otherwise
    // break the checks for an empty or exact log.
    void SetUp() override { LoggerManager::shared().clear(); }
    std::shared_ptr<CardManager> make()
    {
        return CardManager::create(CardManagerEnvironment{main_, alerts_, picker_});
    }

    // Members are destroyed in reverse order, so the temporary root outlives the thread and the
    // doubles declared below it.
    test::TempRoot root_;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
};

TEST_F(CardManagerNoCards, WithoutTheBootFileNothingIsOpened)
{
    auto manager = make();
    EXPECT_EQ(manager->globalSettings().zirAPIVersion(), "0.1.1");
    EXPECT_EQ(manager->globalSettings().qvnAPIVersion(), "3.30.8");
    EXPECT_EQ(manager->globalSettings().zirDriverKitPCIVersion(), "");
    // Logging is asynchronous: nothing before the main thread runs.
    EXPECT_TRUE(LoggerManager::shared().entries().empty());
    main_->runPending();
    EXPECT_TRUE(logged("HPS Boot File not found", Level::error));
    EXPECT_FALSE(manager->zirLibOpened());
    EXPECT_TRUE(manager->globalSettings().cards().empty());
    EXPECT_EQ(main_->pendingTimers(), 0u);
    // The manager is the current instance from creation until shutdown. The local pointer keeps
    // the object alive afterwards, so hasShutDown() can still be asked.
    EXPECT_EQ(CardManager::currentInstance(), manager);
    manager->shutdown(true);
    EXPECT_EQ(CardManager::currentInstance(), nullptr);
    EXPECT_TRUE(manager->hasShutDown());
}

TEST_F(CardManagerNoCards, AFailingOpenShowsOneAlert)
{
    // The boot file exists but does not parse, which takes the path of a failed open instead of
    // the quiet path of a missing file.
    root_.write("/Library/Application Support/Brimlow/config/hps_boot.json", "{ not json");
    auto manager = make();
    // The alert is raised during creation, before the main thread runs. ASSERT stops the test
    // here, because the next lines index shown[0].
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "ZIR Library Could not be opened");
    EXPECT_EQ(alerts_->shown[0].informativeText, "Make sure it is properly installed.");
    EXPECT_EQ(alerts_->shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(manager->zirLibOpened());
    EXPECT_EQ(main_->pendingTimers(), 0u);
    // Without this run the count below would be zero even if the message had been queued.
    main_->runPending();
    EXPECT_EQ(countLogged("Starting card values update timer"), 0);
}

TEST_F(CardManagerNoCards, DriverVersionComesFromTheActivationRecord)
{
    root_.write("/var/db/zir/services/com.brimlow.zir.driver.pci.json",
                R"({"label": "com.brimlow.zir.driver.pci", "shortVersion": "1.4.2"})");
    auto manager = make();
    EXPECT_EQ(manager->globalSettings().zirDriverKitPCIVersion(), "1.4.2");
}

TEST_F(CardManagerNoCards, LocalFirmwareImagesOfASlot)
{
    auto manager = make();
    BrimlowCard card;
    auto slot0 = std::make_shared<CardSlotFirmware>();
    slot0->setBuildDate("20240101");
    auto slot1 = std::make_shared<CardSlotFirmware>();
    slot1->setBuildDate("20240101");
    card.setSlotContents({slot0, slot1});
    EXPECT_FALSE(manager->localFirmwareFile(card, 0));  // no folder at all
    const std::string folder = "/Library/Application Support/Brimlow/firmware/";
    // Each of these three files fails slot 0 on one point: the id, the user suffix, or the build,
    // where 20231231 is before the slot's 20240101. None fits slot 1 either.
    root_.write(folder + "d94784bf93f6859a_20250101_user1.bin", "x");  // wrong id for user1
    root_.write(folder + "efcc9de83b60453f_20250101_user2.bin", "x");  // wrong suffix for slot 0
    root_.write(folder + "efcc9de83b60453f_20231231_user1.bin", "x");  // older
    EXPECT_FALSE(manager->localFirmwareFile(card, 0));
    EXPECT_FALSE(manager->localFirmwareFile(card, 1));
    // With no newer image found, the check leaves both the slot and the card unmarked.
    manager->checkSlotFirmware(card, 0);
    EXPECT_FALSE(slot0->requiresUpgrade());
    EXPECT_FALSE(card.hasWarning());
    root_.write(folder + "efcc9de83b60453f_20250101_user1.img", "x");
    const auto file = manager->localFirmwareFile(card, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, root_.fixed(folder + "efcc9de83b60453f_20250101_user1.bin"));
    // Once a newer image is found, the check marks the slot it was asked about and the card takes
    // on a warning, while slot 1 stays as it was.
    manager->checkSlotFirmware(card, 0);
    EXPECT_TRUE(slot0->requiresUpgrade());
    EXPECT_TRUE(card.hasWarning());
    EXPECT_FALSE(slot1->requiresUpgrade());
    // An image with the same build as the slot does not count as newer.
    slot0->setBuildDate("20250101");
    EXPECT_FALSE(manager->localFirmwareFile(card, 0));
    // As text, "user1" sorts after "20250101" because 'u' follows '2', so this file counts as
    // newer.
    root_.write(folder + "efcc9de83b60453f_user1.bin", "x");  // build text "user1"
    EXPECT_TRUE(manager->localFirmwareFile(card, 0));
    // The card has two slots, so index 2 is out of range and gives no file.
    EXPECT_FALSE(manager->localFirmwareFile(card, 2));
}

TEST_F(CardManagerNoCards, OpenPanelFilter)
{
    auto manager = make();
    // Until a filter string is set, a firmware file is refused.
    EXPECT_FALSE(manager->shouldEnableFirmwareURL("/f/abc_user2.bin", false));
    // The slot number counts from 0 and the file suffix from 1, so slot_1 accepts _user2.bin and
    // slot_0 accepts _user1.bin. The extension is compared with case, so .BIN fails.
    manager->setOpenPanelFilterString("slot_1");
    EXPECT_TRUE(manager->shouldEnableFirmwareURL("/f/abc_user2.bin", false));
    EXPECT_FALSE(manager->shouldEnableFirmwareURL("/f/abc_user1.bin", false));
    EXPECT_FALSE(manager->shouldEnableFirmwareURL("/f/abc_user2.img", false));
    EXPECT_FALSE(manager->shouldEnableFirmwareURL("/f/abc_user2.BIN", false));
    // With true as the second argument the path is enabled whatever its name.
    EXPECT_TRUE(manager->shouldEnableFirmwareURL("/f/anything", true));
    manager->setOpenPanelFilterString("slot_0");
    EXPECT_TRUE(manager->shouldEnableFirmwareURL("/f/abc_user1.bin", false));
    // A slot_ prefix without a number still enables this file, whereas a string without the prefix
    // refuses it.
    manager->setOpenPanelFilterString("slot_x");
    EXPECT_TRUE(manager->shouldEnableFirmwareURL("/f/abc_user2.bin", false));
    manager->setOpenPanelFilterString("other");
    EXPECT_FALSE(manager->shouldEnableFirmwareURL("/f/abc_user2.bin", false));
}

TEST_F(CardManagerNoCards, OperationsOnUnknownCardsDoNothing)
{
    auto manager = make();
    // Creation queues its own log entry for the missing boot file. It has to be delivered before
    // the clear, or it would show up in the checks below.
    main_->runPending();
    LoggerManager::shared().clear();
    manager->refreshCardStatus(9);
    manager->refreshMediaNetwork(9);
    manager->refreshPTPConfiguration(9);
    manager->applyNetworkAndPTPSettings(9);
    EXPECT_FALSE(manager->hasActiveStreams(9));
    EXPECT_FALSE(manager->writeFirmware(9, "/x.bin", 0));
    main_->runPending();
    EXPECT_TRUE(messages().empty());
    // Unlike the calls above, which ignore an unknown id silently, this one logs exactly one
    // message.
    manager->upgradeFirmware(9, 0);
    main_->runPending();
    EXPECT_EQ(messages(), std::vector<std::string>{"Card not found"});
}

TEST(Conversions, ReadingsOfTheSdk)
{
    struct Temperature {
        std::int32_t millidegrees;
        double celsius;
    };
    // 500 gives 0.5, which an integer division by 1000 would turn into 0, and the negative reading
    // keeps its sign and fraction.
    for (const Temperature& t : {Temperature{500, 0.5}, Temperature{52000, 52.0}, Temperature{-15250, -15.25}}) {
        EXPECT_DOUBLE_EQ(celsiusFromMillidegrees(t.millidegrees), t.celsius) << t.millidegrees;
    }
    struct Mask {
        std::uint32_t prefix;
        const char* text;
    };
    const std::uint32_t fffffc00InMemory = 0x00FCFFFF;  // bytes FF FF FC 00 on a little-endian host
    // Values from 0 to 32 are read as prefix lengths, so 20 gives 255.255.240.0. The last case is
    // too large for a prefix and is read as a mask already laid out in memory.
    for (const Mask& m : {Mask{0, "0.0.0.0"}, Mask{20, "255.255.240.0"}, Mask{24, "255.255.255.0"},
                          Mask{32, "255.255.255.255"}, Mask{fffffc00InMemory, "255.255.252.0"}}) {
        EXPECT_EQ(netmaskText(m.prefix), m.text) << m.prefix;
    }
    // The input is in nanoseconds: 1700000037 s less the 37 s offset is 1700000000 s, and moving
    // the epoch from 1970 to 2001 takes off 978307200 s, leaving 721692800. With 0 as the second
    // argument the offset is not subtracted.
    const PtpDate utc = ptpDateFromTai(1700000037000000000ULL, 1, 37);
    EXPECT_DOUBLE_EQ(utc.date, 1700000000.0 - 978307200.0);
    EXPECT_TRUE(utc.isUtc);
    const PtpDate tai = ptpDateFromTai(1700000037000000000ULL, 0, 37);
    EXPECT_DOUBLE_EQ(tai.date, 1700000037.0 - 978307200.0);
    EXPECT_FALSE(tai.isUtc);
    EXPECT_FALSE(ptpDateFromTai(1700000037000000000ULL, 2, 37).isUtc);
    // The text carries the type and the raw value, not the enumerator's name.
    EXPECT_EQ(eventKindText(ZIR_EVENT_PTP_STATE), "zir_event_type_t(rawValue: 2)");
}

}  // namespace
