// The card manager against the real SDK and the driver host's simulated
// cards. The manager's timers run on virtual time; the SDK, the driver host
// and the cards' HPS run for real, so waits use real deadlines.

#include "apps/utility/cards/card_json.h"
#include "apps/utility/cards/card_manager.h"

#include "apps/common/virtual_main_thread.h"
#include "apps/utility/cards/tests/card_manager_support.h"
#include "platform/service/service.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>
#include <fstream>
#include <thread>

namespace {

using namespace utility;
using namespace cards_test;
using Level = LogEntry::LogLevel;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sends one command to the simulator. A missing reply or one without a true "ok" is recorded as a
// test failure and gives nothing back; wrap the call in ASSERT_TRUE where the test cannot go on
// without it. A reply that has no "result" is returned whole, so a plain command still yields a
// value.
std::optional<Json> sim(const Json& request)
{
    std::string error;
    auto reply = test::simControl(request, &error);
    if (!reply || !reply->value("ok", false)) {
        ADD_FAILURE() << "simulator: " << request.dump() << " -> " << (reply ? reply->dump() : error);
        return std::nullopt;
    }
    return reply->contains("result") ? (*reply)["result"] : *reply;
}

// Gives each test two simulated cards, an emptied log and its own virtual main thread, alert
// recorder and file picker. Tests call `start` themselves, because some have to write a boot
// configuration or a firmware image before the manager scans for the first time.
class CardManagerScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger is shared by the whole process, so entries left by an earlier test would
        // upset the counts taken with `countLogged`.
        LoggerManager::shared().clear();
        ASSERT_EQ(e2e_setup(2), 0);
        // A failed ASSERT returns from SetUp before this line, and TearDown then leaves out
        // `e2e_teardown`.
        ready_ = true;
    }
    void TearDown() override
    {
        // The manager has to go before the SDK environment it works on. Its posted work is run
        // after the shutdown and before the last reference held here is dropped. A test that never
        // reached `start` has no manager.
        if (manager_) {
            manager_->shutdown(false);
            main_->runPending();
            manager_.reset();
        }
        if (ready_) {
            e2e_teardown();
        }
    }
    void start()
    {
        manager_ = CardManager::create(CardManagerEnvironment{main_, alerts_, picker_});
        // The manager posts its log calls, so they reach the logger only when the pending work
        // runs.
        main_->runPending();
        ASSERT_TRUE(manager_->zirLibOpened());
    }
    // Finds the model card for a simulator position by way of the card's id. Returns null when no
    // model card has that id, so callers assert on the result before they use it.
    BrimlowCardPtr cardAt(int position)
    {
        const std::uint8_t id = e2e_card_id(position);
        for (const auto& card : manager_->globalSettings().cards()) {
            if (card->id() == id) {
                return card;
            }
        }
        return nullptr;
    }
    // Pumps the main thread until `predicate` holds (events come from the
    // SDK's threads in real time).
    bool pumpUntil(const std::function<bool()>& predicate)
    {
        // Only posted work runs here and virtual time stands still, so a change seen through this
        // helper does not come from a timer tick.
        return test::eventually([&] {
            main_->runPending();
            return predicate();
        });
    }
    // Lets virtual time run in 0.5 s steps, with a little real time between
    // steps for the card to get on, until `predicate` holds.
    bool stepUntil(const std::function<bool()>& predicate)
    {
        // Each poll moves the virtual clock by 500 ms and waits about 20 ms of real time. Ten
        // polls thus cover 5 s for the manager's timers while the simulated card gets roughly 200
        // ms.
        return test::eventually(
            [&] {
                main_->advance(500ms);
                return predicate();
            },
            test::kDefaultDeadline, 20ms);
    }
    // After a failed query, which `sim` has already recorded, this is an empty object, and looking
    // up a key in it gives null.
    Json hpsDetail(int card) { return sim(Json{{"cmd", "hps_detail"}, {"card", card}}).value_or(Json::object()); }

    bool ready_ = false;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    std::shared_ptr<CardManager> manager_;
};

TEST_F(CardManagerScenario, CardsAppearAndAreRenumbered)
{
    start();
    const auto& cards = manager_->globalSettings().cards();
    ASSERT_EQ(cards.size(), 2u);
    // The stored list is expected in order of serial number and `sortedCards` in order of id. The
    // two need not agree, since an id can change while the serial number stays.
    EXPECT_LT(cards[0]->serialNumber(), cards[1]->serialNumber());
    const auto byId = manager_->sortedCards();
    EXPECT_LT(byId[0]->id(), byId[1]->id());
    for (const auto& card : cards) {
        EXPECT_EQ(card->serialNumber().size(), 16u);
        EXPECT_TRUE(card->isConnected());
        // Exact counts, not mere presence: a card found or added twice during the start would fail
        // here.
        EXPECT_EQ(countLogged("Found card with ID: " + card->serialNumber()), 1);
        EXPECT_EQ(countLogged("Card " + card->serialNumber() + " is new, adding..."), 1);
        EXPECT_TRUE(logged("Successfully registered callback for device " + std::to_string(card->id()), Level::info));
        EXPECT_EQ(card->slotContents().size(), 2u);
        EXPECT_TRUE(card->currentTemperature().has_value());
    }
    // The two timers answer different needs: one looks for cards while there are none or scans
    // fail, the other refreshes the values of known cards.
    EXPECT_FALSE(manager_->hasCardDetectionTimer());
    EXPECT_TRUE(manager_->hasCardsUpdateTimer());
    EXPECT_EQ(manager_->registeredDeviceIds(), (std::set<std::uint8_t>{1, 2}));

    // The card at position 0 is renumbered as a boot program would.
    const BrimlowCardPtr first = cardAt(0);
    ASSERT_TRUE(first);
    ASSERT_EQ(e2e_set_card_index(0, 22, 7), 0);
    ASSERT_EQ(e2e_set_card_index(0, 23, 7), 0);
    // The scan matches cards by serial number. The object held in `first` therefore stays in the
    // model and takes id 7, and the list still has two cards, not three.
    manager_->scanCards();
    main_->runPending();
    EXPECT_EQ(first->id(), 7);
    EXPECT_EQ(cardAt(0), nullptr);  // e2e_card_id still names the old id
    EXPECT_EQ(manager_->globalSettings().cards().size(), 2u);
    EXPECT_EQ(countLogged("Card " + first->serialNumber() + " already exists, updating..."), 1);
    // Every rescan registers the callbacks of the new card objects again.
    EXPECT_EQ(manager_->registeredDeviceIds(), (std::set<std::uint8_t>{1, 7}));
    EXPECT_TRUE(logged("Successfully registered callback for device 7", Level::info));
}

TEST_F(CardManagerScenario, FailingScansAndTheDetectionTimer)
{
    start();
    // One card whose HPS is down is enough to make the scan as a whole fail.
    ASSERT_TRUE(sim(Json{{"cmd", "hps_fault"}, {"card", 0}, {"down", true}}));
    // The counter rises with each failed scan, but the error is published only from the third in a
    // row: after scans 1 and 2 `lastScanError` is still empty, after scan 3 it is set.
    for (int i = 1; i <= 3; ++i) {
        manager_->scanCards();
        EXPECT_EQ(manager_->consecutiveScanErrors(), i);
        EXPECT_EQ(manager_->lastScanError().has_value(), i >= 3);
    }
    main_->runPending();
    EXPECT_EQ(countLogged("zir_scan error: Internal error"), 3);
    // Three failures log one start line, so a timer that is already running is not started again.
    EXPECT_EQ(countLogged("Starting card detection timer - checking every 10 seconds for new cards"), 1);
    EXPECT_EQ(manager_->lastScanError(), "Internal error");
    EXPECT_EQ(manager_->globalSettings().cards().size(), 2u);  // kept as they were
    EXPECT_TRUE(manager_->hasCardDetectionTimer());

    // One full period of the detection timer, whose tick scans and fails for the fourth time.
    main_->advance(10s);
    EXPECT_EQ(manager_->consecutiveScanErrors(), 4);
    // The same command without "down" ends the fault.
    ASSERT_TRUE(sim(Json{{"cmd", "hps_fault"}, {"card", 0}}));
    // Nine seconds after the last tick nothing has run yet, so the counter stays at 4. The tenth
    // second brings the tick, whose successful scan resets the counter, clears the error and stops
    // the timer.
    main_->advance(9s);
    EXPECT_EQ(manager_->consecutiveScanErrors(), 4);
    main_->advance(1s);
    main_->runPending();
    EXPECT_EQ(manager_->consecutiveScanErrors(), 0);
    EXPECT_FALSE(manager_->lastScanError());
    EXPECT_FALSE(manager_->hasCardDetectionTimer());
    EXPECT_EQ(countLogged("Stopping card detection timer - cards found"), 1);
}

TEST_F(CardManagerScenario, CardsVanishWhenTheDriverHostEnds)
{
    start();
    // A copy of the list, not a reference: the scan below empties the model's list, and the serial
    // numbers are still needed for the log checks.
    const auto cards = manager_->globalSettings().cards();
    ASSERT_EQ(cards.size(), 2u);
    // The host was started by hand, not activated: the driver still counts
    // as there, with the version it reports itself.
    EXPECT_FALSE(std::filesystem::exists(platform::service::AppService::systemExtension(
        "com.brimlow.zir.driver.pci").recordPath()));
    EXPECT_EQ(manager_->globalSettings().zirDriverKitPCIVersion(), "2.4.1");
    // The driver host is this test's only child named after the driver.
    pid_t host = 0;
    // Searches the process table for the child. The stat line starts with the process id, the name
    // in parentheses, the state and the parent's id. The kernel keeps at most 15 characters of the
    // name, so only a prefix is compared.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc that are not plain numbers are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        if (parent == ::getpid() && comm.rfind("(com.brimlow", 0) == 0) {
            host = static_cast<pid_t>(std::stoi(pid));
        }
    }
    // Must hold before the kill, since a process id of 0 would send the signal to the test's own
    // process group.
    ASSERT_NE(host, 0);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // Dead once it is a zombie (its owner reaps it at the end).
    ASSERT_TRUE(test::eventually([&] {
        // Opened afresh on each poll to see the current state. A stat file that is gone counts as
        // dead too, in case the process has already been reaped.
        std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        return !stat || state == "Z";
    }));
    manager_->scanCards();
    main_->runPending();
    // Without a driver the SDK finds no card, which is a successful scan.
    EXPECT_EQ(manager_->consecutiveScanErrors(), 0);
    EXPECT_EQ(manager_->globalSettings().zirDriverKitPCIVersion(), "");
    for (const auto& card : cards) {
        EXPECT_EQ(countLogged("Removing card with serial number " + card->serialNumber() + " - no longer detected"), 1);
    }
    EXPECT_TRUE(manager_->globalSettings().cards().empty());
    EXPECT_TRUE(manager_->registeredDeviceIds().empty());
    // An empty result starts the detection timer as failing scans do, although the error counter
    // stays at 0.
    EXPECT_TRUE(manager_->hasCardDetectionTimer());
    EXPECT_EQ(countLogged("Starting card detection timer - checking every 10 seconds for new cards"), 1);
    // Emptied so that the comparison below sees only what the next ten seconds log.
    LoggerManager::shared().clear();
    main_->advance(10s);
    EXPECT_TRUE(manager_->hasCardDetectionTimer());
    EXPECT_EQ(messages(), std::vector<std::string>{});  // the tick scanned and found nothing again
}

}  // namespace

namespace {

// ---- Events -------------------------------------------------------------

class CardManagerEvents : public CardManagerScenario {
protected:
    void SetUp() override
    {
        // The hardware monitor is read every 300 ms instead of every minute.
        slowPoll_.emplace("ZIR_SDK_SLOW_POLL_MS", "300");
        CardManagerScenario::SetUp();
    }
    // Empty until SetUp fills it ahead of the base class, so that the variable is in place before
    // `e2e_setup` runs. As a member it outlives TearDown.
    std::optional<test::ScopedEnv> slowPoll_;
};

TEST_F(CardManagerEvents, AnEventRefreshesTheCardOnTheMainThreadAlsoAfterARescan)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    const std::string id = std::to_string(card->id());
    std::vector<std::thread::id> threads;
    // Notes the thread on which each temperature change is announced, to prove further down that
    // the SDK's threads do not touch the model directly.
    const Observation watch = card->observe([&](ChangePhase phase, PropertyName field) {
        if (phase == ChangePhase::didChange && field == "currentTemperature") {
            threads.push_back(std::this_thread::get_id());
        }
    });
    // Nothing refreshes the card on a timer here: only the event can.
    manager_->pauseCardUpdates();
    // The simulator takes thousandths of a degree: 101000 is read back as 101.0.
    ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 0}, {"sensor", 0}, {"input", 101000}}));
    ASSERT_TRUE(pumpUntil([&] { return card->currentTemperature() == 101.0; }));
    EXPECT_TRUE(card->hasWarning());
    EXPECT_TRUE(logged("Received Temperature event", Level::info));
    EXPECT_TRUE(logged("Processing event zir_event_type_t(rawValue: 1) for device " + id + " on main thread", Level::info));
    EXPECT_TRUE(logged("Callback invoked: device=" + id + ", event=zir_event_type_t(rawValue: 1)", Level::info));
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(threads.empty());
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }

    // A rescan replaces the SDK's card objects and their callbacks.
    ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 0}, {"sensor", 0}, {"input", 40000}}));
    // The reading is first brought down to 40.0 by a direct refresh, so the 102.5 awaited below is
    // a new change that needs a working callback after the rescan.
    manager_->scanCards();
    manager_->refreshCardStatus(card->id());
    EXPECT_EQ(card->currentTemperature(), 40.0);
    // Work already posted is run before the log is cleared; otherwise its lines would appear after
    // the clearing and could pass for those of the next event.
    main_->runPending();
    LoggerManager::shared().clear();
    ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 0}, {"sensor", 0}, {"input", 102500}}));
    ASSERT_TRUE(pumpUntil([&] { return card->currentTemperature() == 102.5; }));
    EXPECT_TRUE(logged("Received Temperature event", Level::info));

    // Link and PTP events reach their refreshes too.
    ASSERT_TRUE(sim(Json{{"cmd", "link"}, {"card", 0}, {"port", 1}, {"up", false}}));
    EXPECT_TRUE(pumpUntil([&] { return logged("Received Link event", Level::info); }));
    ASSERT_TRUE(sim(Json{{"cmd", "ptp"}, {"card", 0}, {"state", 3}}));
    EXPECT_TRUE(pumpUntil([&] { return logged("Received PTP event", Level::info); }));
}

TEST_F(CardManagerEvents, NegativeTemperaturesReadSigned)
{
    start();
    const BrimlowCardPtr card = cardAt(1);
    ASSERT_TRUE(card);
    // Thousandths again: -5250 becomes -5.25. The text shows whole degrees, -5 for Celsius and, as
    // -5.25 * 9 / 5 + 32 is 22.55, 23 for Fahrenheit.
    ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 1}, {"sensor", 0}, {"input", -5250}}));
    manager_->refreshCardStatus(card->id());
    EXPECT_EQ(card->currentTemperature(), -5.25);
    EXPECT_EQ(card->temperatureString(), "-5°C / 23°F");
    EXPECT_FALSE(card->hasWarning());
}

TEST_F(CardManagerEvents, EventsAfterShutdownAreOnlyLogged)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    // The test still holds the manager, so the object lives on, but it is no longer the current
    // instance and has no timers left.
    manager_->shutdown(true);
    EXPECT_EQ(CardManager::currentInstance(), nullptr);
    EXPECT_EQ(main_->pendingTimers(), 0u);
    ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 0}, {"sensor", 0}, {"input", 101000}}));
    // The SDK is still open and goes on delivering events. The callback finds no current manager,
    // logs this line and leaves the card as it was.
    EXPECT_TRUE(pumpUntil([&] { return logged("WARNING: CardManager reference is nil", Level::error); }));
    main_->runPending();
    EXPECT_NE(card->currentTemperature(), 101.0);
    EXPECT_FALSE(logged("Received Temperature event", Level::info));
    // A second shutdown does nothing: the SDK stays open.
    manager_->shutdown(false);
    EXPECT_TRUE(manager_->zirLibOpened());
    zir_version_t version{};
    EXPECT_EQ(zir_get_sw_version(&version), 0u);
    // Dropped here, so TearDown finds no manager to shut down and only takes down the environment.
    manager_.reset();
}

// ---- Apply --------------------------------------------------------------

// Gives each card's ports in the boot configuration their own VLANs: 100
// and 200 plus the card id.
void setBootVlans()
{
    std::ifstream in(e2e_boot_config_path());
    Json document = Json::parse(in);
    // Closed before the same path is opened for writing further down.
    in.close();
    // The device with id 2 gets VLAN 102 on its first port and 202 on its second. Since the
    // numbers differ by card and by port, a mix-up shows in the commands the cards receive.
    for (Json& device : document["devices"]) {
        const int id = device["device_id"].get<int>();
        device["maceth0"]["vlan_id"] = 100 + id;
        device["maceth1"]["vlan_id"] = 200 + id;
    }
    std::ofstream(e2e_boot_config_path()) << document.dump(4) << "\n";
}

TEST_F(CardManagerScenario, ApplySendsTheRecordsToEveryCardAndSavesTheBootFile)
{
    // Has to be done before the apply, which takes the VLANs from this file.
    setBootVlans();
    start();
    const BrimlowCardPtr edited = cardAt(1);
    const BrimlowCardPtr other = cardAt(0);
    ASSERT_TRUE(edited && other);
    // The two ports get different addresses, masks, TOS and TTL values, so swapped ports would
    // show in the record. Only this card is edited; the other one must follow in the shared PTP
    // values.
    edited->primaryNetwork()->setIpAddress("192.168.50.7");
    edited->primaryNetwork()->setNetmask("255.255.255.0");
    edited->secondaryNetwork()->setIpAddress("10.60.0.7");
    edited->secondaryNetwork()->setNetmask("255.255.0.0");
    CardPTPConfiguration& c = *edited->ptpConfiguration();
    c.setAnnounceReceiptTimeout(4);
    c.setDomainNumber(44);
    c.setLogAnnounceInterval(-1);
    c.setLogDelayReqInterval(-4);
    c.setUnicastDelayRequest(true);
    c.setIpTOS({46, 48});
    c.setIpTTL({10, 20});
    // A copy, so that it keeps the old values for the comparison after the apply.
    const std::vector<std::uint8_t> otherTos = other->ptpConfiguration()->ipTOS();
    // Commands may already have been recorded before the apply, so the test counts how many are
    // added.
    const int before0 = static_cast<int>(hpsDetail(0)["reconfig_commands"].size());

    manager_->applyNetworkAndPTPSettings(edited->id());
    main_->runPending();

    // Each card's ports keep the VLANs of the boot configuration.
    const std::string id = std::to_string(edited->id());
    const std::string otherId = std::to_string(other->id());
    const auto vlans = [](const BrimlowCardPtr& card) {
        return std::make_pair(std::to_string(100 + card->id()), std::to_string(200 + card->id()));
    };
    const std::string tun1 = "127.0.0.6";
    const Json commands1 = hpsDetail(1)["reconfig_commands"];
    // Calling `back()` on an empty array is undefined, hence the assertion first.
    ASSERT_FALSE(commands1.empty());
    EXPECT_EQ(commands1.back(), "macethP=192.168.50.7/24," + vlans(edited).first + ",10,46 macethS=10.60.0.7/16," +
                                    vlans(edited).second + ",20,48 macptp=44,-1,4,1,-4 mactun=" + tun1 +
                                    "/30,0,100us ");
    const Json commands0 = hpsDetail(0)["reconfig_commands"];
    // Exactly one more command: the card that was not edited is sent its record once.
    ASSERT_EQ(static_cast<int>(commands0.size()), before0 + 1);
    // The other card keeps its own addresses and VLANs but is sent the edited card's TTL, TOS and
    // PTP values. Its model, checked below, still shows its former TOS.
    EXPECT_EQ(commands0.back(), "macethP=192.168.10.2/24," + vlans(other).first + ",10,46 macethS=192.168.20.2/24," +
                                    vlans(other).second + ",20,48 macptp=44,-1,4,1,-4 mactun=127.0.0.2/30,0,100us ");
    EXPECT_TRUE(logged("Network and PTP configuration applied successfully for card " + id, Level::info));
    EXPECT_TRUE(logged("Applying global PTP settings to card " + otherId, Level::info));
    EXPECT_TRUE(logged("PTP configuration applied to card " + otherId, Level::info));
    // The other card's model takes the shared values at once, not TOS/TTL.
    EXPECT_EQ(other->ptpConfiguration()->domainNumber(), 44);
    EXPECT_EQ(other->ptpConfiguration()->unicastDelayRequest(), true);
    EXPECT_EQ(other->ptpConfiguration()->ipTOS(), otherTos);

    // The PTP values are stored once for the whole file, while addresses and TOS go under the
    // edited card's device entry. The VLAN set before the start must survive the save.
    EXPECT_EQ(e2e_boot_config_has("/ptp/domainNumber", "44"), 1);
    EXPECT_EQ(e2e_boot_config_has("/ptp/logAnnounceInterval", "-1"), 1);
    EXPECT_EQ(e2e_boot_config_has("/ptp/unicast_delay_req", "1"), 1);
    EXPECT_EQ(e2e_boot_config_has("/devices/1/maceth0/ip_addr", "\"192.168.50.7\""), 1);
    EXPECT_EQ(e2e_boot_config_has("/devices/1/maceth1/netmask", "\"255.255.0.0\""), 1);
    EXPECT_EQ(e2e_boot_config_has("/devices/1/maceth0/tos", "46"), 1);
    EXPECT_EQ(e2e_boot_config_has("/devices/1/maceth1/vlan_id", vlans(edited).second.c_str()), 1);
}

TEST_F(CardManagerScenario, ApplyRefusesTextsThatAreNoAddresses)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    const auto before = hpsDetail(0)["reconfig_commands"].size();
    struct Case {
        const char* ip1;
        const char* mask1;
        const char* ip2;
        const char* mask2;
        const char* message;
    };
    // Each case has one bad field with valid ones before it, in the order port 1 address, port 1
    // mask, port 2 address, port 2 mask. The bad values are an octet above 255, a mask whose set
    // bits are not contiguous, and an address of only three parts.
    const Case cases[] = {
        {"192.168.1.300", "255.255.255.0", "10.0.0.1", "255.0.0.0", "ERROR: Failed to convert Port 1 IP address!"},
        {"192.168.1.3", "255.0.255.0", "10.0.0.1", "255.0.0.0", "ERROR: Failed to convert Port 1 netmask!"},
        {"192.168.1.3", "255.255.0.0", "10.0.0", "255.0.0.0", "ERROR: Failed to convert Port 2 IP address!"},
        {"192.168.1.3", "255.255.0.0", "10.0.0.1", "255.0.255.0", "ERROR: Failed to convert Port 2 netmask!"},
    };
    for (const Case& c : cases) {
        // Leftover work is run and its lines cleared, so the full comparison below sees this case
        // alone.
        main_->runPending();
        LoggerManager::shared().clear();
        card->primaryNetwork()->setIpAddress(c.ip1);
        card->primaryNetwork()->setNetmask(c.mask1);
        card->secondaryNetwork()->setIpAddress(c.ip2);
        card->secondaryNetwork()->setNetmask(c.mask2);
        manager_->applyNetworkAndPTPSettings(card->id());
        main_->runPending();
        // Compares the whole log: the refusal is the single line, and no success line follows it.
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    }
    // Checked once after the four cases: none of them may have sent a record to the card.
    EXPECT_EQ(hpsDetail(0)["reconfig_commands"].size(), before);
}

TEST_F(CardManagerScenario, ApplySendsNothingWhenTheBootConfigurationCannotBeRead)
{
    // Without it the cards' VLANs are unknown: a record would switch them
    // off.
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    const auto before0 = hpsDetail(0)["reconfig_commands"].size();
    const auto before1 = hpsDetail(1)["reconfig_commands"].size();
    // Replaces the file after the start, so the scan is unaffected and only the apply meets the
    // broken text.
    std::ofstream(e2e_boot_config_path()) << "{ not json";
    LoggerManager::shared().clear();
    manager_->applyNetworkAndPTPSettings(card->id());
    main_->runPending();
    const auto all = messages();
    ASSERT_EQ(all.size(), 1u);
    // Only the start of the message is compared, since what follows is the reason for the failure.
    EXPECT_EQ(all[0].rfind("Failed to change the network settings ", 0), 0u) << all[0];
    // Both cards are checked, because a normal apply sends a record to each of them.
    EXPECT_EQ(hpsDetail(0)["reconfig_commands"].size(), before0);
    EXPECT_EQ(hpsDetail(1)["reconfig_commands"].size(), before1);
}

TEST_F(CardManagerScenario, CardJsonOfAScannedCard)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    // Unlike the card built by hand in the JSON tests, this one got its values from a scan alone.
    const OrderedJson j = cardToJson(*card);
    EXPECT_EQ(j["serial_number"], card->serialNumber());
    EXPECT_EQ(j["primary_network"]["ip_address"], "192.168.10.2");
    EXPECT_EQ(j["slot_contents"].size(), 2u);
    EXPECT_EQ(j["slot_contents"][0]["firmware_type"].get<std::uint64_t>(), 0x0123456789abcdefULL);
    const auto text = cardsJsonText(manager_->sortedCards());
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text).size(), 2u);
}

// ---- Firmware -------------------------------------------------------------

class CardManagerFirmware : public CardManagerScenario {
protected:
    // A newer image for slot 0 than the simulated cards carry.
    std::filesystem::path writeImage(const std::string& build = "9999")
    {
        const std::string folder = "/Library/Application Support/Brimlow/firmware/";
        // The file name is made of the firmware id, the build and a user suffix. The tests of the
        // upgrade path write the file before `start`, so that the first scan already finds it and
        // marks slot 0 for an upgrade.
        const std::filesystem::path file = std::filesystem::path(e2e_root()) /
                                           ("Library/Application Support/Brimlow/firmware/efcc9de83b60453f_" + build +
                                            "_user1.bin");
        std::filesystem::create_directories(file.parent_path());
        // The build text is appended to the filler, so images of different builds also differ in
        // content.
        std::ofstream(file) << std::string(4096, 'z') << build;
        return file;
    }
    // Steps virtual time, which drives the upload timer, until an alert is there. An alert left
    // over from earlier satisfies it at once, so clear `shown` before waiting a second time.
    bool waitForAlert()
    {
        return stepUntil([&] { return !alerts_->shown.empty(); });
    }
};

TEST_F(CardManagerFirmware, AnUpgradeRunsToCompletion)
{
    writeImage();
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->slotContents()[0]->requiresUpgrade());
    EXPECT_TRUE(card->hasWarning());
    manager_->upgradeFirmware(card->id(), 0);
    EXPECT_TRUE(manager_->isUploadingFirmware());
    EXPECT_EQ(manager_->uploadingCardId(), card->id());
    EXPECT_TRUE(manager_->hasUploadTimer());
    // One upload at a time: the other card is not written.
    manager_->upgradeFirmware(cardAt(1)->id(), 0);
    main_->runPending();
    EXPECT_TRUE(logged("A firmware upload is already in progress", Level::error));
    EXPECT_FALSE(hpsDetail(1)["firmware"]["writing"].get<bool>());

    // The upload timer runs on virtual time and the card writes in real time, so the wait has to
    // move both forward.
    ASSERT_TRUE(waitForAlert());
    // One alert only: finishing the upload also ends its timer, so later ticks do not repeat the
    // message.
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].style, AlertStyle::Warning);
    EXPECT_EQ(alerts_->shown[0].message, "Restart Required");
    EXPECT_EQ(alerts_->shown[0].informativeText,
              "The firmware has been successfully installed.\nPlease restart your Mac for the change to take effect.");
    EXPECT_FALSE(manager_->isUploadingFirmware());
    EXPECT_FALSE(manager_->uploadingCardId());
    EXPECT_FALSE(manager_->hasUploadTimer());
    // Asks the card itself, as the manager's own state does not prove that the image arrived.
    EXPECT_EQ(hpsDetail(0)["firmware"]["writes_done"], 1);
    EXPECT_TRUE(logged("Downloading firmware: efcc9de83b60453f_9999_user1.bin", Level::info));
}

TEST_F(CardManagerFirmware, AnAbandonedWriteIsAnError)
{
    writeImage();
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    manager_->upgradeFirmware(card->id(), 0);
    ASSERT_TRUE(manager_->isUploadingFirmware());
    // The card gives the write up and reports idle again.
    httplib::Client hps("127.0.0.2", e2e_hps_port(0));
    const auto reply = hps.Patch("/api/v1.0/hps/firmware/control", R"({"start": false, "md5hush": ""})", "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    // An idle card alone does not count as success: the write was given up, so the manager has to
    // report an error and not ask for a restart.
    ASSERT_TRUE(waitForAlert());
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].style, AlertStyle::Critical);
    EXPECT_EQ(alerts_->shown[0].message, "Upload Error");
    EXPECT_EQ(alerts_->shown[0].informativeText,
              "An error occurred while uploading: The card did not keep the written image");
    EXPECT_FALSE(manager_->isUploadingFirmware());
    EXPECT_EQ(hpsDetail(0)["firmware"]["writes_done"], 0);
}

TEST_F(CardManagerFirmware, AFailingStatusQueryIsAnError)
{
    writeImage();
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    manager_->upgradeFirmware(card->id(), 0);
    ASSERT_TRUE(manager_->isUploadingFirmware());
    // The fault is limited to the status path and set after the upload has begun, so the start
    // succeeds and the checks that follow fail.
    ASSERT_TRUE(sim(Json{{"cmd", "hps_fault"}, {"card", 0}, {"error_status", 500}, {"path", "/hps/firmware/status"}}));
    ASSERT_TRUE(waitForAlert());
    main_->runPending();
    // The first failed check ends the upload, so there is one alert and not one for each further
    // tick.
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "Upload Error");
    EXPECT_EQ(alerts_->shown[0].informativeText, "An error occurred while uploading: Network error");
    EXPECT_TRUE(logged("Error checking upload status: Network error", Level::error));
    EXPECT_FALSE(manager_->isUploadingFirmware());
    EXPECT_FALSE(manager_->uploadingCardId());
}

TEST_F(CardManagerFirmware, TheUploadFollowsTheCardThroughARenumbering)
{
    writeImage();
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    manager_->upgradeFirmware(card->id(), 0);
    ASSERT_TRUE(manager_->isUploadingFirmware());
    ASSERT_EQ(e2e_set_card_index(0, 22, 9), 0);
    ASSERT_EQ(e2e_set_card_index(0, 23, 9), 0);
    // The scan gives the existing card object its new id while the upload is under way.
    manager_->scanCards();
    EXPECT_EQ(card->id(), 9);
    // After one more step the upload must be known under id 9; further checks under the old id
    // would ask for a card that is gone.
    main_->advance(500ms);
    EXPECT_EQ(manager_->uploadingCardId(), 9);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alerts_->shown[0].message, "Restart Required");
}

TEST_F(CardManagerFirmware, LoadNewWritesTheChosenFileAndRestoresTheSlot)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    const std::filesystem::path file = writeImage("20300101");
    // Opening the panel does not block. The scripted picker only keeps the request and the two
    // callbacks, and the test then plays the user by calling them.
    manager_->loadNewFirmware(card->id(), 1);
    ASSERT_EQ(picker_->opened, 1);
    EXPECT_EQ(picker_->request.title, "Select Firmware File");
    EXPECT_EQ(picker_->request.message, "Choose a .bin firmware file to upload");
    EXPECT_EQ(manager_->openPanelFilterString(), "slot_1");
    // Slots count from 0 and the file suffixes from 1, so for slot 1 the panel offers names ending
    // in _user2 and greys out _user1.
    EXPECT_TRUE(picker_->shouldEnable("/x/abc_user2.bin", false));
    EXPECT_FALSE(picker_->shouldEnable("/x/abc_user1.bin", false));
    // The state before the write, kept to compare both slots and the next boot slot afterwards.
    const Json before = hpsDetail(0)["firmware"];
    const int nextBoot = before["next_boot"].get<int>();
    // Hands over the file directly, so the filter tested above has no say in it. The filter text
    // must be gone as soon as the choice is made.
    picker_->completion(file);
    EXPECT_FALSE(manager_->openPanelFilterString());
    main_->runPending();
    EXPECT_TRUE(logged("Selected firmware file: " + file.string(), Level::info));
    EXPECT_TRUE(logged("Firmware upload started...", Level::info));
    EXPECT_TRUE(manager_->isUploadingFirmware());
    // The chosen slot is selected for the write, then the one it booted
    // from again, then a rescan.
    const std::string id = std::to_string(card->id());
    EXPECT_EQ(countLogged("Selecting new slot for card: " + id + ", slot: 1"), 1);
    // One line for each slot holds only if the card was set to boot from a slot other than 1;
    // otherwise both counts would find the same two lines.
    EXPECT_EQ(countLogged("Selecting new slot for card: " + id + ", slot: " + std::to_string(nextBoot)), 1);
    EXPECT_EQ(countLogged("Card " + card->serialNumber() + " already exists, updating..."), 1);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alerts_->shown[0].message, "Restart Required");
    // The image went into the chosen slot only, and the card boots from
    // where it booted before.
    const Json after = hpsDetail(0)["firmware"];
    EXPECT_EQ(after["slots"][0], before["slots"][0]);
    EXPECT_NE(after["slots"][1], before["slots"][1]);
    EXPECT_EQ(after["next_boot"], nextBoot);

    // The alert of the finished upload is removed, so the last check covers the cancelled
    // selection alone.
    alerts_->shown.clear();
    manager_->loadNewFirmware(card->id(), 0);
    // An empty result stands for a cancelled panel: it is logged, the filter text is cleared and
    // no alert appears.
    picker_->completion(std::nullopt);
    main_->runPending();
    EXPECT_TRUE(logged("Firmware file selection cancelled", Level::info));
    EXPECT_FALSE(manager_->openPanelFilterString());
    EXPECT_TRUE(alerts_->shown.empty());
}

TEST_F(CardManagerScenario, SelectingASlotAsksForARestart)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    manager_->selectSlotAndNotify(card->id(), 1);
    // The card takes the new boot slot at once, while the model still shows the old one until a
    // scan reads it back.
    EXPECT_EQ(hpsDetail(0)["firmware"]["next_boot"], 1);
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "Restart Required");
    EXPECT_EQ(alerts_->shown[0].informativeText, "Please restart your Mac for the change to take effect.");
    EXPECT_EQ(card->selectedSlot(), 0);  // until the next scan
    main_->runPending();
    // This path logs the line twice for one selection, unlike loading a firmware file, which logs
    // it once for each slot.
    EXPECT_EQ(countLogged("Selecting new slot for card: " + std::to_string(card->id()) + ", slot: 1"), 2);
    EXPECT_TRUE(logged("Slot successfully selected", Level::info));
    alerts_->shown.clear();
    // The simulated cards have slots 0 and 1, so slot 2 is refused and there is no request to
    // restart.
    manager_->selectSlotAndNotify(card->id(), 2);
    EXPECT_TRUE(alerts_->shown.empty());
}

}  // namespace

namespace {

// ---- The values timer, stream counts, result codes -------------------------

TEST_F(CardManagerScenario, TheValuesTimerRefreshesEveryFiveSecondsUnlessPaused)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    ASSERT_TRUE(manager_->hasCardsUpdateTimer());
    // A failed ASSERT in here leaves only the lambda, so the test itself carries on with the old
    // reading.
    auto setTemperature = [&](int millidegrees) {
        ASSERT_TRUE(sim(Json{{"cmd", "temperature"}, {"card", 0}, {"sensor", 0}, {"input", millidegrees}}));
    };
    setTemperature(33000);
    // Stops 100 ms short of the period to show that nothing is read early; the next step completes
    // the 5 s and brings the refresh.
    main_->advance(4900ms);
    EXPECT_NE(card->currentTemperature(), 33.0);
    main_->advance(100ms);
    EXPECT_EQ(card->currentTemperature(), 33.0);

    manager_->pauseCardUpdates();
    setTemperature(34000);
    // Long enough for two ticks, neither of which may change the card while updates are paused.
    main_->advance(10s);
    EXPECT_EQ(card->currentTemperature(), 33.0);
    // With false, resuming reads nothing at once; the new value arrives one full period later.
    manager_->resumeCardUpdates(false);
    EXPECT_EQ(card->currentTemperature(), 33.0);
    main_->advance(5s);
    EXPECT_EQ(card->currentTemperature(), 34.0);
    setTemperature(35000);
    manager_->pauseCardUpdates();
    // With true, the card is read during the call itself, without virtual time moving.
    manager_->resumeCardUpdates(true);
    EXPECT_EQ(card->currentTemperature(), 35.0);
    main_->runPending();
    EXPECT_EQ(countLogged("Card updates paused"), 2);
    EXPECT_EQ(countLogged("Card updates resumed"), 2);
}

TEST_F(CardManagerScenario, StreamsInUseMakeACardBusyExceptAncillaryOnes)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    EXPECT_FALSE(manager_->hasActiveStreams(card->id()));
    // As the counts below show, type 2 in the peer's text is an ancillary stream and type 0 a
    // video stream. One ancillary stream each way leaves the card free, while a single video
    // stream makes it busy.
    ASSERT_EQ(e2e_start_stream_peer(0, "tx:2:0,rx:2:1"), 0);
    // The counts reach the model through this refresh; time does not move in this test, so the
    // update timer does not tick.
    manager_->refreshCardStatus(card->id());
    EXPECT_EQ(card->txVANCStreamsInUse(), 1);
    EXPECT_EQ(card->rxVANCStreamsInUse(), 1);
    EXPECT_FALSE(manager_->hasActiveStreams(card->id()));
    // The first peer is stopped so that the next refresh sees the video stream alone.
    e2e_stop_stream_peer();
    ASSERT_EQ(e2e_start_stream_peer(0, "rx:0:0"), 0);
    manager_->refreshCardStatus(card->id());
    EXPECT_EQ(card->rxVideoStreamsInUse(), 1);
    EXPECT_TRUE(manager_->hasActiveStreams(card->id()));
    e2e_stop_stream_peer();
}

TEST_F(CardManagerScenario, CodesWithoutACaseAreFailuresToo)
{
    start();
    // A card the SDK does not know: every call answers 0xC1000400.
    auto ghost = std::make_shared<BrimlowCard>();
    ghost->setId(42);
    ghost->setSerialNumber("ffffffffffffffff");
    manager_->addCard(ghost);
    main_->runPending();
    LoggerManager::shared().clear();
    manager_->refreshCardStatus(42);
    main_->runPending();
    // A code without a text of its own is logged in hexadecimal. The stream query still runs after
    // the status query has failed, which is why both lines are expected.
    EXPECT_TRUE(logged("ERROR: Failed to get card status for card 42: Unknown error 0xC1000400", Level::error));
    EXPECT_TRUE(logged("ERROR: Failed to get TX stream status for card 42: Unknown error 0xC1000400", Level::error));
    EXPECT_EQ(ghost->currentTemperature(), 0.0);
    LoggerManager::shared().clear();
    manager_->applyNetworkAndPTPSettings(42);
    main_->runPending();
    // The whole log is compared, so neither a success line nor a line about the two real cards may
    // follow the failure.
    EXPECT_EQ(messages(), std::vector<std::string>{"Failed to change the network settings Unknown error 0xC1000400"});
    // The next scan drops it.
    manager_->scanCards();
    main_->runPending();
    EXPECT_TRUE(logged("Removing card with serial number ffffffffffffffff - no longer detected", Level::info));
    EXPECT_EQ(manager_->globalSettings().cards().size(), 2u);
}

}  // namespace

namespace {

TEST_F(CardManagerFirmware, AnImageThatCannotBeReadIsNotWritten)
{
    start();
    const BrimlowCardPtr card = cardAt(0);
    ASSERT_TRUE(card);
    const std::filesystem::path missing = std::filesystem::path(e2e_root()) / "missing_user1.bin";
    // True although the file does not exist: the request itself is accepted, and the read failure
    // shows in the log and in the idle upload state. A slot that does not exist gives false, as
    // checked below.
    EXPECT_TRUE(manager_->writeFirmware(card->id(), missing, 0));
    main_->runPending();
    EXPECT_FALSE(manager_->isUploadingFirmware());
    EXPECT_FALSE(manager_->hasUploadTimer());
    EXPECT_TRUE(logged("Cannot read the firmware file " + missing.string(), Level::error));
    EXPECT_FALSE(hpsDetail(0)["firmware"]["writing"].get<bool>());
    EXPECT_FALSE(manager_->writeFirmware(card->id(), missing, 2));  // no such slot
    // Time for upload ticks to run if a timer had been left behind; none may raise an alert.
    main_->advance(5s);
    EXPECT_TRUE(alerts_->shown.empty());
}

}  // namespace
