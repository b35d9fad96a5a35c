// The device manager over an in-memory enumerator and factory: grouping of
// functions into cards, the card and task tables, running polls.

#include "sdk/device/DeviceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sdk/access/RestApiClient.h"
#include "sdk/device/Conversions.h"
#include "sdk/device/DeviceEnumeratorMacOS.h"
#include "sdk/device/tests/fake_access.h"
#include "tests/support/eventually.h"

namespace zir::device {
namespace {

using Record = DeviceEnumeratorMacOS::FunctionRecord;

TEST(SdkDeviceEnumerator, GroupsFunctionsByCardIndex)
{
    // Card 1 lists function 1 first; card 2 has no function 0; two cards
    // carry index 4 and merge.
    const std::vector<Record> functions = {
        {{3, 0, 1}, 1, 0, 0},
        {{3, 0, 0}, 1, 0x7F000002, 8080},
        {{4, 0, 1}, 2, 0x7F000006, 8080},
        {{5, 0, 0}, 4, 0x7F00000A, 80},
        {{5, 0, 1}, 4, 0, 0},
        {{6, 0, 0}, 4, 0x7F00000E, 81},
    };
    // The cards come out as 1, 2 and 4, and each keeps its functions in the order they were
    // listed, so card 1 still shows function 1 before function 0.
    const std::vector<DeviceInfo> cards = DeviceEnumeratorMacOS::group(functions);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].platform, "macOS");
    EXPECT_EQ(cards[0].id, 1);
    EXPECT_EQ(cards[0].functions, (std::vector<PciFunctionAddress>{{3, 0, 1}, {3, 0, 0}}));
    EXPECT_EQ(cards[0].hpsAddress, "127.0.0.2:8080");
    EXPECT_EQ(cards[1].id, 2);
    EXPECT_EQ(cards[1].hpsAddress, "");  // function 0 missing
    EXPECT_EQ(cards[2].id, 4);
    EXPECT_EQ(cards[2].functions.size(), 3u);
    EXPECT_EQ(cards[2].hpsAddress, "127.0.0.14:81");  // the last function 0 seen
}

// Reads through a pointer to the test's own vector, so an edit of that vector shows at the next
// loadDevices. The vector must outlive the enumerator.
class ListEnumerator : public IDeviceEnumerator {
public:
    explicit ListEnumerator(std::vector<DeviceInfo>* list) : list_(list) {}
    std::vector<DeviceInfo> enumerate() override { return *list_; }
    zirDriverClient* getDeviceAccessPtr(std::uint8_t, std::uint8_t) override { return nullptr; }

private:
    std::vector<DeviceInfo>* list_;
};

// Creates in-memory accesses and remembers them.
class FakeFactory : public IDeviceFactory {
public:
    // Ignores the driver client, which is why ListEnumerator can hand out null. The caller owns
    // the access; the pointer kept in created is valid only while that access lives.
    std::unique_ptr<access::IDeviceAccess> createDeviceAccess(zirDriverClient*, std::uint32_t function) override
    {
        auto access = std::make_unique<test::FakeAccess>(function);
        created.push_back(access.get());
        return access;
    }
    std::unique_ptr<rest::IRestApiClient> createRestApiClient(const std::string& address) override
    {
        addresses.push_back(address);
        return std::make_unique<rest::RestApiClient>(address);
    }
    std::vector<test::FakeAccess*> created;
    std::vector<std::string> addresses;
};

// Members are destroyed in reverse order, so manager_ and its enumerator go before list_, which
// the enumerator points into. Keep manager_ declared last.
class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto factory = std::make_unique<FakeFactory>();
        // The plain pointer is taken before the factory moves into the registry, so that tests can
        // still look at what was created.
        factory_ = factory.get();
        registry_.emplace("macOS", std::move(factory));
        list_ = {
            DeviceInfo{"macOS", 3, {{3, 0, 0}, {3, 0, 1}}, "127.0.0.2:8080"},
            DeviceInfo{"macOS", 7, {{4, 0, 0}, {4, 0, 1}}, "127.0.0.6:8080"},
            DeviceInfo{"other", 9, {{5, 0, 0}}, "127.0.0.10:8080"},
        };
        manager_ = std::make_unique<DeviceManager>(registry_, std::make_unique<ListEnumerator>(&list_));
    }

    DeviceFactoryRegistry registry_;
    FakeFactory* factory_ = nullptr;
    std::vector<DeviceInfo> list_;
    std::unique_ptr<DeviceManager> manager_;
};

TEST_F(DeviceManagerTest, LoadCreatesCardsAndTheirTwoPolls)
{
    manager_->loadDevices();
    EXPECT_TRUE(manager_->exists(3));
    EXPECT_TRUE(manager_->exists(7));
    EXPECT_TRUE(manager_->exists(9));  // a platform without a factory: a card without accesses
    EXPECT_FALSE(manager_->exists(4));
    // Cards 3 and 7 have two functions each, which makes four accesses. Card 9 adds none, and no
    // REST address either, since no factory is registered for "other".
    EXPECT_EQ(factory_->created.size(), 4u);
    EXPECT_EQ(factory_->addresses, (std::vector<std::string>{"127.0.0.2:8080", "127.0.0.6:8080"}));
    EXPECT_EQ(manager_->tasksOf(3).size(), 2u);
    EXPECT_EQ(manager_->tasksOf(9).size(), 2u);
    Device* card3 = manager_->getDevice(3);
    ASSERT_NE(card3, nullptr);
    EXPECT_EQ(card3->getId(), 3);
    EXPECT_EQ(manager_->getDeviceShared(3).get(), card3);
    EXPECT_EQ(manager_->getDevice(4), nullptr);
    EXPECT_EQ(manager_->getDeviceShared(4), nullptr);
    zir_card_info_t info{};
    EXPECT_EQ(manager_->getDevice(9)->get_card_info(info), ZIR_ERR_INTERNAL);

    // Again, with card 7 gone: card 3 stays the same object with the same
    // tasks; card 7 goes with its tasks.
    const auto tasks3 = manager_->tasksOf(3);
    // Index 1 is card 7; cards 3 and 9 stay in the list.
    list_.erase(list_.begin() + 1);
    manager_->loadDevices();
    EXPECT_EQ(manager_->getDevice(3), card3);
    EXPECT_EQ(manager_->tasksOf(3), tasks3);
    EXPECT_FALSE(manager_->exists(7));
    EXPECT_TRUE(manager_->tasksOf(7).empty());
    // Still four: the reload keeps the known cards and does not ask the factory for their accesses
    // again.
    EXPECT_EQ(factory_->created.size(), 4u);

    // Card 42 does not exist, so nothing is scheduled and 0 comes back in place of a task id.
    EXPECT_EQ(manager_->scheduleDevicePoll(42, std::chrono::milliseconds(10), &Device::poll_1sec), 0u);
    manager_->cancelTask(123456);  // not recorded: nothing happens
    EXPECT_EQ(manager_->tasksOf(3).size(), 2u);
    manager_->cancelTask(tasks3[0]);
    EXPECT_EQ(manager_->tasksOf(3).size(), 1u);

    manager_->stop();
    // A second stop must be harmless. After stopping, the cards and their task lists are gone.
    manager_->stop();
    EXPECT_FALSE(manager_->exists(3));
    EXPECT_TRUE(manager_->tasksOf(3).empty());
}

// Atomic because the callback counts on a pool thread while the test thread reads.
std::atomic<int> g_linkEvents{0};

void countLink(std::uint8_t, zir_event_type_t kind, const void*, void*)
{
    if (kind == ZIR_EVENT_LINK) {
        ++g_linkEvents;
    }
}

TEST_F(DeviceManagerTest, PollsRunOnThePoolAndStopWithTheManager)
{
    // Set before loadDevices, which already records both polls of each card. The fast poll gets 20
    // ms so that the test need not wait a full second.
    manager_->setPollPeriods(std::chrono::milliseconds(20), std::chrono::milliseconds(60000));
    manager_->loadDevices();
    test::FakeAccess* engine = nullptr;
    // Accesses are created in list order, so the first one with function number 1 belongs to card
    // 3, the card the callback is added to below.
    for (test::FakeAccess* access : factory_->created) {
        if (access->getFunctionNumber() == 1) {
            engine = access;
            break;
        }
    }
    ASSERT_NE(engine, nullptr);
    // This share keeps the card, and with it the fake engine it owns, alive after the manager is
    // gone; the register change after the reset depends on it.
    std::shared_ptr<Device> card = manager_->getDeviceShared(3);
    card->addCallback(countLink, nullptr);
    card->enableEvent(ZIR_EVENT_LINK);
    engine->with([](test::FakeAccessState& s) { s.registers[{0, kHps2HostRsp}] = kRspPrimaryLink; });
    g_linkEvents = 0;
    manager_->start();
    EXPECT_TRUE(::test::eventually([] { return g_linkEvents.load() >= 1; }));
    // The link came up once, and polls that find it unchanged add nothing.
    EXPECT_EQ(g_linkEvents.load(), 1);
    manager_.reset();  // stops scheduler and pool; the card outlives it here
    // Dropping the link is a change that a surviving poll would report: at 20 ms it would have
    // about five chances during the 100 ms sleep.
    engine->with([](test::FakeAccessState& s) { s.registers[{0, kHps2HostRsp}] = 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_linkEvents.load(), 1);
}

// The accepted values include both ends, 1 and 3600000. The whole text must be digits, so a sign,
// a space, a unit or a fraction gives the fallback, as does a number too large for 64 bits.
TEST(SdkDeviceManagerSetting, PollPeriodSettingTakesWholeMillisecondsInRange)
{
    using std::chrono::milliseconds;
    const milliseconds fallback(60000);
    struct Case {
        const char* text;
        milliseconds expected;
    };
    const Case cases[] = {
        {nullptr, fallback},         {"2000", milliseconds(2000)}, {"1", milliseconds(1)},
        {"3600000", milliseconds(3600000)}, {"3600001", fallback},  {"0", fallback},
        {"-5", fallback},            {"", fallback},               {"20ms", fallback},
        {" 20", fallback},           {"2.5", fallback},            {"99999999999999999999999", fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceManager::pollPeriodSetting(c.text, fallback), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST_F(DeviceManagerTest, PeriodsComeFromTheEnvironmentWhenTheManagerIsMade)
{
    // The manager from SetUp shows the defaults, which requires that neither variable is set in
    // the environment the tests run in.
    EXPECT_EQ(manager_->fastPollPeriod(), std::chrono::milliseconds(1000));
    EXPECT_EQ(manager_->slowPollPeriod(), std::chrono::milliseconds(60000));
    ASSERT_EQ(setenv(DeviceManager::kSlowPollSetting, "1500", 1), 0);
    ASSERT_EQ(setenv(DeviceManager::kFastPollSetting, "not a number", 1), 0);
    DeviceManager shortened(registry_, std::make_unique<ListEnumerator>(&list_));
    // The periods were read in the constructor, so the variables can go before the checks.
    // Removing them here also keeps them from managers made by later tests.
    unsetenv(DeviceManager::kSlowPollSetting);
    unsetenv(DeviceManager::kFastPollSetting);
    EXPECT_EQ(shortened.slowPollPeriod(), std::chrono::milliseconds(1500));
    EXPECT_EQ(shortened.fastPollPeriod(), std::chrono::milliseconds(1000)) << "a bad setting keeps the default";
}

}  // namespace
}  // namespace zir::device
