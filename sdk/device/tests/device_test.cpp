// The card device: its polls and events over an in-memory register access
// and the simulated HPS REST server, and every forwarded operation.

#include "sdk/device/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/access/RestApiClient.h"
#include "sdk/device/Conversions.h"
#include "sdk/device/tests/fake_access.h"
#include "sim/hps/HpsServer.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace zir::device {
namespace {

using test::FakeAccess;
using test::FakeAccessState;

// One delivered callback. The payload is copied into data, so a test can look at it after the
// callback has returned.
struct Event {
    std::uint8_t card;
    std::uint32_t kind;
    std::vector<std::uint8_t> data;
    void* user;
};

// The callback is a plain function and its user pointer is itself under test, so the target vector
// is reached through this global. It is set only between SetUp and TearDown.
std::vector<Event>* g_events = nullptr;

void recordEvent(std::uint8_t card, zir_event_type_t kind, const void* data, void* user)
{
    // The callback receives no length, so the size follows from the kind: 4 bytes for link, 1 for
    // PTP state, and 140 for anything else, meaning the temperature payload. The temperature test
    // compares that 140 with sizeof(zir_event_temperature_t), so a change of the struct must be
    // followed here.
    std::size_t size = kind == ZIR_EVENT_LINK ? 4 : kind == ZIR_EVENT_PTP_STATE ? 1 : 140;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    g_events->push_back(Event{card, static_cast<std::uint32_t>(kind), {bytes, bytes + size}, user});
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events = &events_;
        std::string error;
        // Port 0 lets the system pick a free port; makeDevice reads the chosen one back through
        // port(), so the server has to be started first.
        ASSERT_TRUE(hps_.start("127.0.0.1", 0, &error)) << error;
        makeDevice(true, true);
    }

    void TearDown() override
    {
        // The card goes first, while the server it talks to and the vector its callbacks write to
        // are still there.
        device_.reset();
        hps_.stop();
        g_events = nullptr;
    }

    // A card with the functions asked for; the REST client is opened.
    void makeDevice(bool withSt2110, bool withEngine)
    {
        // The old card owns the old fakes, so st2110_ and engine_ dangle from here until they are
        // set again. Registers, callbacks and enabled events of the old card do not carry over.
        device_.reset();
        std::vector<std::unique_ptr<access::IDeviceAccess>> accesses;
        st2110_ = nullptr;
        engine_ = nullptr;
        // The engine, function 1, is put in ahead of function 0, so a position in the vector never
        // equals the function number when both are present. The card has to look its accesses up
        // by number.
        if (withEngine) {
            auto engine = std::make_unique<FakeAccess>(1);
            engine_ = engine.get();
            accesses.push_back(std::move(engine));
        }
        if (withSt2110) {
            auto st = std::make_unique<FakeAccess>(0);
            st2110_ = st.get();
            accesses.push_back(std::move(st));
        }
        // Card number 5 is relied on by the tests: it appears in the recorded events and selects
        // the entry in the boot configuration.
        DeviceInfo info{"macOS", 5, {}, "127.0.0.1:" + std::to_string(hps_.port())};
        device_ = std::make_unique<Device>(info, std::move(accesses),
                                           std::make_unique<rest::RestApiClient>(info.hpsAddress));
        ASSERT_TRUE(device_->open());
    }

    void setResponse(std::uint64_t value)
    {
        // Replaces the whole response register. The link bits and the PTP state share it, so a
        // value meant for one also sets the other.
        engine_->with([&](FakeAccessState& s) { s.registers[{0, kHps2HostRsp}] = value; });
    }

    std::vector<Event> takeEvents()
    {
        std::vector<Event> taken;
        // The swap leaves events_ empty, so each call returns just what arrived since the last
        // one. The polls deliver their callbacks before they return, so there is nothing to wait
        // for.
        taken.swap(events_);
        return taken;
    }

    sim::hps::HpsServer hps_;
    std::unique_ptr<Device> device_;
    // Both pointers are borrowed from device_ and are null when the card was made without that
    // function.
    FakeAccess* st2110_ = nullptr;
    FakeAccess* engine_ = nullptr;
    std::vector<Event> events_;
    int userA_ = 0;
    int userB_ = 0;
};

// The payload has two bytes per port, primary first: whether the port changed, then whether it is
// up. A port that did not change reports zero for both, even if its link is up.
TEST_F(DeviceTest, LinkEventsReportEachPortThatChanged)
{
    device_->addCallback(recordEvent, &userA_);
    device_->addCallback(recordEvent, &userB_);
    device_->enableEvent(ZIR_EVENT_LINK);

    setResponse(0);
    ASSERT_TRUE(device_->poll_1sec());
    EXPECT_TRUE(takeEvents().empty());  // down, as before the first poll

    setResponse(kRspPrimaryLink);
    device_->poll_1sec();
    auto events = takeEvents();
    ASSERT_EQ(events.size(), 2u);  // two registrations, in registration order
    EXPECT_EQ(events[0].user, &userA_);
    EXPECT_EQ(events[1].user, &userB_);
    EXPECT_EQ(events[0].card, 5);
    EXPECT_EQ(events[0].kind, static_cast<std::uint32_t>(ZIR_EVENT_LINK));
    // Primary changed and is up; secondary did not change.
    EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{1, 1, 0, 0}));

    // The response is the same as in the last poll, so no event is raised: link events report
    // changes, not states.
    device_->poll_1sec();
    EXPECT_TRUE(takeEvents().empty());

    setResponse(kRspPrimaryLink | kRspSecondaryLink);
    device_->poll_1sec();
    events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    // The primary link is still up but unchanged, so its pair is 0, 0; only the secondary pair is
    // filled.
    EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{0, 0, 1, 1}));

    setResponse(0);
    device_->poll_1sec();
    events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    // Both ports changed and both are down, reported together in one event per registration.
    EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{1, 0, 1, 0}));

    // Takes no argument and drops both registrations, although they were added with different user
    // pointers.
    device_->removeCallback();
    setResponse(kRspPrimaryLink);
    device_->poll_1sec();
    EXPECT_TRUE(takeEvents().empty());
}

// The steps build on each other: each poll compares with the state left by the step before, so
// their order matters. The state is read above the low byte, so 0x300, 0x400 and 0x500 give three
// different states, while the added 0xC0 in 0x4C0 leaves it at SYNC.
TEST_F(DeviceTest, PtpStateEventsCarryTheDecodedState)
{
    device_->addCallback(recordEvent, nullptr);
    device_->enableEvent(ZIR_EVENT_PTP_STATE);
    struct Step {
        std::uint64_t response;
        int event;  // -1: none
    };
    const std::vector<Step> steps = {
        {0x100, -1},  // initialise: still state 0
        {0x300, ZIR_PTP_STATE_ADJUST},
        {0x400, ZIR_PTP_STATE_SYNC},
        {0x4C0, -1},  // links changed, PTP not; link events are off
        {0x500, ZIR_PTP_STATE_HOLD_OVER},
        {0x800, ZIR_PTP_STATE_INITIALIZE},  // bit 11 alone: undefined state
    };
    for (const Step& step : steps) {
        setResponse(step.response);
        device_->poll_1sec();
        const auto events = takeEvents();
        if (step.event < 0) {
            EXPECT_TRUE(events.empty()) << std::hex << step.response;
        } else {
            ASSERT_EQ(events.size(), 1u) << std::hex << step.response;
            EXPECT_EQ(events[0].kind, static_cast<std::uint32_t>(ZIR_EVENT_PTP_STATE));
            // The payload is a single byte with the decoded state, not the raw register value.
            EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(step.event)}));
            EXPECT_EQ(events[0].user, nullptr);
        }
    }
}

TEST_F(DeviceTest, MemoryMovesOnlyWhileTheKindIsEnabled)
{
    // Enabled without callbacks: the change is remembered, nothing fires.
    device_->enableEvent(ZIR_EVENT_LINK);
    // This poll takes the link as up with nobody to tell. The callback added afterwards finds no
    // change, so events are not made up for late registrations.
    setResponse(kRspPrimaryLink);
    device_->poll_1sec();
    device_->addCallback(recordEvent, nullptr);
    device_->poll_1sec();
    EXPECT_TRUE(takeEvents().empty());

    // Disabled: the change is not seen; after enabling again it is.
    device_->disableEvent(ZIR_EVENT_LINK);
    device_->disableEvent(ZIR_EVENT_TEMPERATURE);  // never enabled: harmless
    // The link drops while the kind is disabled, so the remembered state stays "up".
    setResponse(0);
    device_->poll_1sec();
    EXPECT_TRUE(takeEvents().empty());
    device_->enableEvent(ZIR_EVENT_LINK);
    device_->enableEvent(static_cast<std::uint32_t>(77));  // accepted, never fires
    EXPECT_TRUE(device_->isEventEnabled(77));
    // The poll now compares the remembered "up" with the register's "down" and reports the change
    // that happened while the kind was off: {1, 0, 0, 0}.
    device_->poll_1sec();
    const auto events = takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{1, 0, 0, 0}));

    // A failed register read skips the poll.
    engine_->with([](FakeAccessState& s) { s.failRegisters = true; });
    // A change that would raise an event if it could be read. The fake still takes the new value;
    // it is the card's read that fails, and the poll returns false.
    setResponse(kRspPrimaryLink);
    EXPECT_FALSE(device_->poll_1sec());
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(DeviceTest, TemperatureEventOnlyForReportedSensorsAtTheirMaximum)
{
    device_->addCallback(recordEvent, nullptr);
    // Not enabled: nothing is asked.
    hps_.clearRequests();
    device_->poll_60sec();
    // Opening the client has already talked to the server, which is why the log was cleared before
    // the poll and the count is made for this one path.
    EXPECT_EQ(hps_.countRequests("GET", "/api/v1.0/hps/hwmon/info"), 0u);

    device_->enableEvent(ZIR_EVENT_TEMPERATURE);
    device_->poll_60sec();
    EXPECT_EQ(hps_.countRequests("GET", "/api/v1.0/hps/hwmon/info"), 1u);
    EXPECT_TRUE(takeEvents().empty());  // all below their maximum

    hps_.withState([](sim::hps::HpsState& s) {
        // Reaching the maximum is enough: input and max are both 85000 here, and the sensor counts
        // as exceeded.
        s.sensors[1].input = s.sensors[1].max;   // board top at its maximum
        // The input has to be compared as a signed number; read as unsigned, -5000 would lie far
        // above the maximum.
        s.sensors[3].input = -5000;              // below zero: not over anything
        s.sensors.erase(s.sensors.begin() + 6);  // QSFP2 not reported
    });
    device_->poll_60sec();
    auto events = takeEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].data.size(), sizeof(zir_event_temperature_t));
    zir_event_temperature_t data;
    // Copied into a real struct because the recorded bytes are a plain byte vector, not an object
    // of that type.
    std::memcpy(&data, events[0].data.data(), sizeof(data));
    for (std::uint32_t i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        EXPECT_EQ(data.sensor[i].sensor, i);
        // One sensor at its maximum raises the event, but the payload still lists all of them,
        // each under its own index and with its own flag.
        EXPECT_EQ(data.sensor[i].exceeded, i == 1 ? 1 : 0) << i;
        EXPECT_EQ(data.sensor[i].reserved[0] | data.sensor[i].reserved[1] | data.sensor[i].reserved[2], 0);
    }
    EXPECT_EQ(data.sensor[1].input, 85000);
    EXPECT_EQ(data.sensor[1].max, 85000);
    EXPECT_EQ(data.sensor[1].critical, 95000);
    EXPECT_EQ(data.sensor[3].input, -5000);
    // A sensor that is not reported is left at zero. Its input of 0 would equal its maximum of 0,
    // so the check must skip it, or every poll would raise an event for it.
    EXPECT_EQ(data.sensor[6].max, 0);

    // Every poll while over the maximum raises the event again.
    device_->poll_60sec();
    EXPECT_EQ(takeEvents().size(), 1u);

    // A reply that is not a sensor list, or no reply: no event.
    sim::hps::Faults faults;
    // Valid JSON of the wrong shape: the request succeeds, and it is the reading of the sensors
    // that finds nothing to use.
    faults.dataJson = R"({"not": "a list"})";
    hps_.setFaults(faults);
    device_->poll_60sec();
    EXPECT_TRUE(takeEvents().empty());
    // Starts from fresh faults, so that the next case tests the missing server alone and not the
    // odd data as well.
    faults = sim::hps::Faults{};
    faults.down = true;
    hps_.setFaults(faults);
    device_->poll_60sec();
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(DeviceTest, TemperaturePollLeavesTheCardLockFreeWhileTheHpsIsSilent)
{
    device_->enableEvent(ZIR_EVENT_TEMPERATURE);
    hps_.clearRequests();
    sim::hps::Faults faults;
    faults.delay = std::chrono::minutes(10);
    // The delay hits the sensor request alone. The prefix is written without the /api/v1.0 that
    // the request log shows in front of it.
    faults.pathPrefix = "/hps/hwmon";
    hps_.setFaults(faults);
    std::atomic<bool> pollDone{false};
    std::thread poll([&] {
        device_->poll_60sec();
        pollDone = true;
    });
    const std::string path = "/api/v1.0/hps/hwmon/info";
    // Waits until the first attempt has reached the server, so the poll is known to be inside its
    // request before the other thread calls the card.
    ASSERT_TRUE(::test::eventually([&] { return hps_.countRequests("GET", path) >= 1; }));
    // The client gives up on each silent attempt after its time-out and tries
    // three times: a call that waited for the poll would only return after
    // the third attempt has reached the HPS.
    std::atomic<bool> returned{false};
    // Taken by the caller thread right after its three calls return. It is true if the poll had
    // not finished and fewer than three attempts had arrived, which shows that the calls did not
    // wait for the poll.
    std::atomic<bool> pollInRequest{false};
    std::thread caller([&] {
        device_->enableEvent(ZIR_EVENT_LINK);
        device_->addCallback(recordEvent, nullptr);
        device_->removeCallback();
        pollInRequest = !pollDone.load() && hps_.countRequests("GET", path) < 3;
        // Set last, so once returned is seen, pollInRequest already has its value.
        returned = true;
    });
    // EXPECT lets the test go on to the joins if this fails; leaving with a running std::thread
    // would end the whole program.
    EXPECT_TRUE(::test::eventually([&] { return returned.load(); }));
    caller.join();
    EXPECT_TRUE(pollInRequest.load());
    // The fault is cleared before the join, so an attempt still to come can be answered without
    // the ten-minute delay.
    hps_.clearFaults();
    poll.join();
    EXPECT_TRUE(device_->isEventEnabled(ZIR_EVENT_LINK));
}

// What a reentrant callback needs, passed through its user pointer: the card to call back into and
// a count of its own calls. The count is a plain int because the test runs the polls on its own
// thread.
struct Reentrant {
    Device* device = nullptr;
    int calls = 0;
};

// Calls the registration calls of its own card, which would deadlock if the
// poll held the card lock around the callbacks.
void reentrantCallback(std::uint8_t, zir_event_type_t kind, const void*, void* user)
{
    auto* state = static_cast<Reentrant*>(user);
    ++state->calls;
    // Disables the kind just delivered. For a temperature event the next line enables it again, so
    // that kind stays on and the last poll of the test still runs its check.
    state->device->disableEvent(static_cast<std::uint32_t>(kind));
    state->device->enableEvent(ZIR_EVENT_TEMPERATURE);
    state->device->removeCallback();
}

TEST_F(DeviceTest, CallbacksMayCallTheirOwnCardAndRemovingStopsTheDelivery)
{
    Reentrant first{device_.get()};
    Reentrant second{device_.get()};
    device_->addCallback(reentrantCallback, &first);
    device_->addCallback(reentrantCallback, &second);
    device_->enableEvent(ZIR_EVENT_LINK);
    setResponse(kRspPrimaryLink);
    ASSERT_TRUE(device_->poll_1sec());
    EXPECT_EQ(first.calls, 1);
    // The poll must look before each call whether the registration still exists. Working through a
    // copied list without that check would call the second one after its removal.
    EXPECT_EQ(second.calls, 0);  // removed by the first before its turn
    EXPECT_FALSE(device_->isEventEnabled(ZIR_EVENT_LINK));
    EXPECT_TRUE(device_->isEventEnabled(ZIR_EVENT_TEMPERATURE));

    // The same from the temperature poll's delivery.
    device_->addCallback(reentrantCallback, &first);
    hps_.withState([](sim::hps::HpsState& s) { s.sensors[0].input = s.sensors[0].max; });
    ASSERT_TRUE(device_->poll_60sec());
    // The first callback enabled temperature events during the link delivery, so this poll asks
    // for the sensors, finds sensor 0 at its maximum and calls once more.
    EXPECT_EQ(first.calls, 2);
    ASSERT_TRUE(device_->poll_60sec());  // still enabled, but no callback left
    EXPECT_EQ(first.calls, 2);
}

TEST_F(DeviceTest, PtpConfigurationFromTheBootConfigurationUntilOneIsApplied)
{
    config::CardConfig config;
    // 0x105 is 261; the low byte gives domain 5, as fromFile expects.
    config.ptp.domainNumber = 0x105;  // only the low byte is reported
    config.ptp.logAnnounceInterval = -2;
    config.ptp.announceReceiptTimeout = 4;
    // Any value other than zero is reported as 1, so 9 comes out as 1.
    config.ptp.unicast_delay_req = 9;
    config.ptp.logDelayReqInterval = -4;
    config.devices.resize(2);
    // A decoy for card 4, placed first. Its TOS of 1 would show up in the result if the entry were
    // picked by position instead of by device_id.
    config.devices[0].device_id = 4;
    config.devices[0].maceth0.tos = 1;
    config.devices[1].device_id = 5;  // this card
    config.devices[1].maceth0.tos = 184;
    config.devices[1].maceth1.tos = 46;
    config.devices[1].maceth0.ttl = 64;
    config.devices[1].maceth1.ttl = 2;
    zir_ptp_config_t out{};
    ASSERT_EQ(device_->get_ptp_config(config, out), ZIR_OK);
    // In field order: receipt timeout 4, domain 5, announce interval -2, delay request interval
    // -4, unicast flag 1, then TOS and TTL for both ports.
    const zir_ptp_config_t fromFile{4, 5, -2, -4, 1, {184, 46}, {64, 2}};
    EXPECT_EQ(std::memcmp(&out, &fromFile, sizeof(out)), 0);

    zir_net_config_t net{};
    const zir_ptp_config_t applied{3, 127, -3, -3, 0, {10, 20}, {30, 40}};
    ASSERT_EQ(device_->reconfig_net_work(net, applied), ZIR_OK);
    // The same boot configuration is passed again, but the values just applied now win over it.
    ASSERT_EQ(device_->get_ptp_config(config, out), ZIR_OK);
    EXPECT_EQ(std::memcmp(&out, &applied, sizeof(out)), 0);
}

TEST_F(DeviceTest, CardInformationFromRegistersAndTheHpsInterfaces)
{
    st2110_->with([](FakeAccessState& s) {
        s.registers[{0, 0x00}] = 0x20261001;
        s.registers[{0, 0x08}] = 0x01020003;
        s.registers[{0, 0x10}] = 0x00c0ffee00000001;
        s.registers[{0, 0x18}] = 0x21100040;
    });
    // A five-character address, shorter than the 17 characters of a full one, to test how a short
    // text is copied.
    hps_.withState([](sim::hps::HpsState& s) { s.findInterface("maceth1")->hwAddr = "02:00"; });
    // The HPS's list was read when the client opened: open again.
    makeDevice(true, true);
    // makeDevice created new fakes with their own registers, so the values have to be set on the
    // new one.
    st2110_->with([](FakeAccessState& s) {
        s.registers[{0, 0x00}] = 0x20261001;
        s.registers[{0, 0x08}] = 0x01020003;
        s.registers[{0, 0x10}] = 0x00c0ffee00000001;
        s.registers[{0, 0x18}] = 0x21100040;
    });
    zir_card_info_t info;
    // The fill shows which bytes are written: reserved must turn to zero, while the byte after a
    // full address must keep its 0x5A.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(device_->get_card_info(info), ZIR_OK);
    EXPECT_EQ(info.fpga_date, 0x20261001u);
    EXPECT_EQ(info.fpga_version, 0x01020003u);
    EXPECT_EQ(info.chip_id, 0x00c0ffee00000001u);
    EXPECT_EQ(info.design_id, 0x21100040u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.port[0].speed, 100u);
    EXPECT_EQ(info.port[1].speed, 100u);
    const std::string mac0 = hps_.snapshot().findInterface("maceth0")->hwAddr;
    ASSERT_EQ(mac0.size(), 17u);
    // The length is given because 17 characters fill the address without a terminator; reading on
    // to a zero byte would run past the text.
    EXPECT_EQ(std::string(info.port[0].mac_addr, 17), mac0);
    EXPECT_EQ(info.port[0].mac_addr[17], 0x5A);  // no terminator written
    EXPECT_STREQ(info.port[1].mac_addr, "02:00");  // a short text comes with its terminator

    // The same card answered a moment ago; with its registers failing the whole call fails instead
    // of returning part of the information.
    st2110_->with([](FakeAccessState& s) { s.failRegisters = true; });
    EXPECT_EQ(device_->get_card_info(info), ZIR_ERR_INTERNAL);
}

TEST_F(DeviceTest, CardStatus)
{
    st2110_->with([](FakeAccessState& s) {
        // The PCI link values come from the ST 2110 function, while temperatures and power come
        // from the HPS. One status call needs both sources.
        s.linkSpeed = 3;
        s.linkWidth = 8;
    });
    zir_card_status_t status{};
    ASSERT_EQ(device_->get_card_status(status), ZIR_OK);
    EXPECT_EQ(status.temperature[0].input, 52000);
    EXPECT_EQ(status.temperature[0].max, 100000);
    EXPECT_EQ(status.temperature[6].critical, 80000);
    EXPECT_EQ(status.temperature[6].sensor, 6u);
    EXPECT_EQ(status.board_power, 24500);
    EXPECT_EQ(status.pci_link_width, 8);
    EXPECT_EQ(status.pci_link_speed, 3u);

    // The sensors can still be read, but a failed link query fails the whole status.
    st2110_->with([](FakeAccessState& s) { s.failLink = true; });
    EXPECT_EQ(device_->get_card_status(status), ZIR_ERR_INTERNAL);

    sim::hps::Faults faults;
    faults.nonJson = true;
    hps_.setFaults(faults);
    // failLink is still set, so this result also shows that a network error from the HPS takes
    // precedence over the failed link query.
    EXPECT_EQ(device_->get_card_status(status), ZIR_ERR_NETWORK);  // the client refuses a non-JSON reply
    faults = sim::hps::Faults{};
    // Here the reply is valid JSON and passes the client, but a bare number holds no sensors,
    // which is an internal error and not a network one.
    faults.dataJson = "42";
    hps_.setFaults(faults);
    EXPECT_EQ(device_->get_card_status(status), ZIR_ERR_INTERNAL);
    faults = sim::hps::Faults{};
    faults.down = true;
    hps_.setFaults(faults);
    EXPECT_EQ(device_->get_card_status(status), ZIR_ERR_NETWORK);
}

TEST_F(DeviceTest, MediaNetworkConfiguration)
{
    hps_.withState([](sim::hps::HpsState& s) { s.findInterface("maceth1")->netmask = "255.255.252.0"; });
    zir_net_config_t net{};
    // Set beforehand because the call fills in address and prefix but must leave the caller's VLAN
    // fields alone.
    net.port[0].vlan_id = 33;
    net.port[0].vlan_enable = 1;
    ASSERT_EQ(device_->get_media_net_config(net), ZIR_OK);
    // The address is a number with the first octet on top: 0xC0A80A02 is 192.168.10.2.
    EXPECT_EQ(net.port[0].ip, 0xC0A80A02u);
    EXPECT_EQ(net.port[0].prefix, 24u);
    EXPECT_EQ(net.port[1].ip, 0xC0A81402u);
    EXPECT_EQ(net.port[1].prefix, 22u);
    EXPECT_EQ(net.port[0].vlan_id, 33);  // VLAN fields untouched
    EXPECT_EQ(net.port[0].vlan_enable, 1);

    sim::hps::Faults faults;
    faults.down = true;
    hps_.setFaults(faults);
    EXPECT_EQ(device_->get_media_net_config(net), ZIR_ERR_NETWORK);
}

TEST_F(DeviceTest, NetworkStatus)
{
    setResponse(kRspPrimaryLink);
    st2110_->with([](FakeAccessState& s) {
        // The capacity the transmit counts are set against. A count of 250 reads as 50.0 and 500
        // as 100.0, twice the plain ratio, so one port is full at half of the 1000.
        s.registers[{1, 0x21430}] = 1000;
        s.registers[{1, 0x21460}] = 250;
        s.registers[{1, 0x214A0}] = 500;
        // With a capacity of zero the usage has to come out as 0.0; dividing the 7 below by it
        // would give infinity.
        s.registers[{1, 0x31830}] = 0;  // no receive capacity reported
        s.registers[{1, 0x31860}] = 7;
    });
    zir_net_status_t status;
    // Filled with ones so that the zeros expected below, such as link_up of port 1, must really
    // have been written.
    std::memset(&status, 1, sizeof(status));
    ASSERT_EQ(device_->get_net_status(status), ZIR_OK);
    EXPECT_EQ(status.port[0].link_up, 1);
    EXPECT_EQ(status.port[1].link_up, 0);
    EXPECT_DOUBLE_EQ(status.port[0].tx_usage, 50.0);
    EXPECT_DOUBLE_EQ(status.port[1].tx_usage, 100.0);
    EXPECT_DOUBLE_EQ(status.port[0].rx_usage, 0.0);
    EXPECT_DOUBLE_EQ(status.port[1].rx_usage, 0.0);

    // The link state comes from the copy engine's response register, so its failure fails the call
    // even though the counters are readable.
    engine_->with([](FakeAccessState& s) { s.failRegisters = true; });
    EXPECT_EQ(device_->get_net_status(status), ZIR_ERR_INTERNAL);
}

TEST_F(DeviceTest, PtpStatus)
{
    // The state comes from the copy engine, the time from the ST 2110 function and the grandmaster
    // from the HPS, so one call needs all three.
    setResponse(0x400);
    st2110_->with([](FakeAccessState& s) { s.ptpNs = 1'700'000'037'000'000'123ull; });
    zir_ptp_status_t status{};
    ASSERT_EQ(device_->get_ptp_status(status), ZIR_OK);
    EXPECT_EQ(status.state, ZIR_PTP_STATE_SYNC);
    EXPECT_EQ(status.ptp_time, 1'700'000'037'000'000'123ull);
    EXPECT_EQ(status.utc_offset_valid, 1);
    EXPECT_EQ(status.utc_offset, 37);
    // The identity arrives as text and is returned as one 64-bit number made from its hex digits.
    EXPECT_EQ(status.grandmaster_id, 0x001122fffe334455ull);

    // "gm" cannot be read as a hex identity. The reply itself arrived, so this is an internal
    // error, unlike the server being down below.
    hps_.withState([](sim::hps::HpsState& s) { s.master.grandmasterIdentity = "gm"; });
    EXPECT_EQ(device_->get_ptp_status(status), ZIR_ERR_INTERNAL);
    sim::hps::Faults faults;
    faults.down = true;
    hps_.setFaults(faults);
    EXPECT_EQ(device_->get_ptp_status(status), ZIR_ERR_NETWORK);
}

TEST_F(DeviceTest, ReconfigurationSendsTheCommandAndKeepsThePtpBytes)
{
    // The command's mactun part takes its address from the driver, not from the caller: 0x7F000002
    // becomes 127.0.0.2.
    st2110_->with([](FakeAccessState& s) { s.tunIp = 0x7F000002; });
    zir_net_config_t net{};
    net.port[0].ip = 0xC0A80A05;
    net.port[0].prefix = 24;
    net.port[1].ip = 0xC0A81405;
    net.port[1].prefix = 24;
    zir_ptp_config_t ptp{3, 127, -3, -3, 0, {184, 184}, {64, 64}};
    // Empty until a reconfiguration has succeeded; that is how get_ptp_config knows to use the
    // boot configuration.
    EXPECT_FALSE(device_->get_applied_ptp_config().has_value());
    ASSERT_EQ(device_->reconfig_net_work(net, ptp), ZIR_OK);
    const auto commands = hps_.snapshot().reconfigCommands;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "macethP=192.168.10.5/24,0,64,184 macethS=192.168.20.5/24,0,64,184 "
                           "macptp=127,-3,3,0,-3 mactun=127.0.0.2/30,0,100us ");
    const auto applied = device_->get_applied_ptp_config();
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(std::memcmp(&*applied, &ptp, sizeof(ptp)), 0);

    sim::hps::Faults faults;
    faults.errorStatus = 500;
    hps_.setFaults(faults);
    zir_ptp_config_t other = ptp;
    other.domain_number = 1;
    EXPECT_EQ(device_->reconfig_net_work(net, other), ZIR_ERR_NETWORK);
    // A refused command must not replace the stored configuration: the domain is still 127, not
    // the 1 that was just sent.
    EXPECT_EQ(device_->get_applied_ptp_config()->domain_number, 127);
}

TEST_F(DeviceTest, FlashWriteGoesBusyThenIdle)
{
    ::test::TempRoot root;
    const auto image = root.write("/fw/image.rpd", std::string(4096, 'x'));
    // A write that cannot end on its own while it is looked at, however slow
    // the machine; the test then moves its end to now.
    hps_.withState([](sim::hps::HpsState& s) { s.firmware.writeDuration = std::chrono::hours(1); });
    // Starts at a value that is neither expected state, so the call must have written the result.
    zir_flash_status_t status = 7;
    ASSERT_EQ(device_->get_flash_write_status(status), ZIR_OK);
    EXPECT_EQ(status, ZIR_FLASH_IDLE);
    // The upload returns success once the write has started and been seen busy; it does not wait
    // for the write to end, which here would take an hour.
    ASSERT_EQ(device_->upload_image(image.c_str()), ZIR_OK);
    ASSERT_EQ(device_->get_flash_write_status(status), ZIR_OK);
    EXPECT_EQ(status, ZIR_FLASH_BUSY);
    // A second write while busy is refused, before the path is looked at.
    EXPECT_EQ(device_->upload_image(nullptr), ZIR_ERR_INVALID_OPERATION);
    EXPECT_EQ(device_->upload_image(image.c_str()), ZIR_ERR_INVALID_OPERATION);
    // Ends the simulated write now, so the next status read finds the flash idle.
    hps_.withState([](sim::hps::HpsState& s) { s.firmware.busyUntil = std::chrono::steady_clock::now(); });
    ASSERT_EQ(device_->get_flash_write_status(status), ZIR_OK);
    EXPECT_EQ(status, ZIR_FLASH_IDLE);
    // The two refused uploads never reached the server as writes: just the first one is counted.
    EXPECT_EQ(hps_.snapshot().firmware.writesDone, 1);
    // The same null path gave ZIR_ERR_INVALID_OPERATION while busy; with the flash idle the path
    // is checked and reported.
    EXPECT_EQ(device_->upload_image(nullptr), ZIR_ERR_NULL);
}

TEST_F(DeviceTest, FlashWriteFailuresAreReported)
{
    ::test::TempRoot root;
    const auto image = root.write("/fw/image.rpd", "data");
    // The HPS takes the write but finishes before it is ever seen busy.
    hps_.withState([](sim::hps::HpsState& s) { s.firmware.writeDuration = std::chrono::milliseconds(0); });
    // After sending the image the upload waits to see the busy state. A write of zero length never
    // shows it, so the wait runs out.
    EXPECT_EQ(device_->upload_image(image.c_str()), ZIR_ERR_TIMEOUT);
    // The upload fails.
    EXPECT_EQ(device_->upload_image((root.path() / "missing").c_str()), ZIR_ERR_NETWORK);
    // The status reads fail after the start.
    hps_.withState([](sim::hps::HpsState& s) { s.firmware.writeDuration = std::chrono::milliseconds(1500); });
    sim::hps::Faults faults;
    // Limits the error to status reads; requests to other paths, such as the image upload, are
    // still answered normally.
    faults.pathPrefix = "/hps/firmware/status";
    faults.errorStatus = 500;
    hps_.setFaults(faults);
    zir_flash_status_t status = 0;
    EXPECT_EQ(device_->get_flash_write_status(status), ZIR_ERR_NETWORK);
    EXPECT_EQ(device_->upload_image(image.c_str()), ZIR_ERR_NETWORK);
}

TEST_F(DeviceTest, FlashSlotsAndConfiguration)
{
    zir_flash_config_t config{};
    ASSERT_EQ(device_->get_flash_config(config), ZIR_OK);
    // The 32 hex digits of an MD5 are returned as two 64-bit words.
    EXPECT_EQ(config.user1_md5[0], 0x0123456789abcdefull);
    EXPECT_EQ(config.user1_md5[1], 0x0123456789abcdefull);
    EXPECT_EQ(config.user2_md5[0], 0xfedcba9876543210ull);
    EXPECT_EQ(config.next_boot, 0u);

    // The slots are 0 and 1. Anything else is refused before a request is sent, as the count of
    // zero PATCH requests confirms.
    EXPECT_EQ(device_->select_flash_slot(2), ZIR_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device_->select_flash_slot(-1), ZIR_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hps_.countRequests("PATCH", "/api/v1.0/hps/firmware/switch"), 0u);
    ASSERT_EQ(device_->select_flash_slot(1), ZIR_OK);
    EXPECT_EQ(hps_.snapshot().firmware.nextBoot, 1);
    ASSERT_EQ(device_->get_flash_config(config), ZIR_OK);
    EXPECT_EQ(config.next_boot, 1u);

    hps_.withState([](sim::hps::HpsState& s) { s.firmware.nextBoot = 5; });
    ASSERT_EQ(device_->get_flash_config(config), ZIR_OK);
    // 0 and 1 are passed on as they are; the 5 reported by the HPS comes out as 2, so callers see
    // no other value outside the two slots.
    EXPECT_EQ(config.next_boot, 2u);

    // An MD5 that cannot be read as a number for one slot fails the whole call, even though the
    // other slot is fine.
    hps_.withState([](sim::hps::HpsState& s) { s.firmware.slotMd5[1].clear(); });
    EXPECT_EQ(device_->get_flash_config(config), ZIR_ERR_INTERNAL);
    sim::hps::Faults faults;
    faults.down = true;
    hps_.setFaults(faults);
    EXPECT_EQ(device_->get_flash_config(config), ZIR_ERR_NETWORK);
    // Slot 0 is valid, so the error can come only from the request.
    EXPECT_EQ(device_->select_flash_slot(0), ZIR_ERR_NETWORK);
}

TEST_F(DeviceTest, StreamStatusMergesCapacityAndDriverCounts)
{
    st2110_->with([](FakeAccessState& s) {
        // The video register holds flags and a count: 0x110 has bit 8 set, but the low byte 0x10
        // gives 16 streams, and bits 25 and 26 come out as separate flags.
        s.registers[{1, 0x20004}] = (1u << 25) | (1u << 26) | 0x110;  // low byte 16
        s.registers[{1, 0x20404}] = 0x20;
        s.registers[{1, 0x20804}] = 0x08;
        s.registers[{1, 0x30004}] = 0x04;
        s.registers[{1, 0x30404}] = 0x10;
        s.registers[{1, 0x30804}] = 0x02;
        // The driver's counts are indexed by stream type: 0 is video, 1 audio and 2 ancillary, for
        // transmit and receive alike.
        s.useTx[0] = 2;
        s.useTx[1] = 3;
        s.useTx[2] = 1;
        s.useRx[0] = 4;
    });
    zir_tx_stream_status_t tx{};
    ASSERT_EQ(device_->get_tx_stream_status(tx), ZIR_OK);
    EXPECT_EQ(tx.video_max, 16);
    EXPECT_EQ(tx.flag25, 1);
    EXPECT_EQ(tx.flag26, 1);
    EXPECT_EQ(tx.audio_max, 0x20);
    EXPECT_EQ(tx.anc_max, 8);
    EXPECT_EQ(tx.video_in_use, 2);
    EXPECT_EQ(tx.audio_in_use, 3);
    EXPECT_EQ(tx.anc_in_use, 1);
    zir_rx_stream_status_t rx{};
    ASSERT_EQ(device_->get_rx_stream_status(rx), ZIR_OK);
    EXPECT_EQ(rx.video_max, 4);
    // The receive flags come from the receive register, where bit 25 is clear, and not from the
    // transmit one set above.
    EXPECT_EQ(rx.flag25, 0);
    EXPECT_EQ(rx.audio_max, 0x10);
    EXPECT_EQ(rx.anc_max, 2);
    EXPECT_EQ(rx.video_in_use, 4);

    // The capacity registers can still be read; a failure of the driver's counts alone fails both
    // calls.
    st2110_->with([](FakeAccessState& s) { s.failUse = true; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(device_->get_tx_stream_status(tx), ZIR_ERR_INTERNAL);
    // Library code keeps the standard output to its program.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device_->get_rx_stream_status(rx), ZIR_ERR_INTERNAL);
}

TEST_F(DeviceTest, CardWithoutOneOfItsFunctions)
{
    // Only the ST 2110 function: everything that needs the copy engine fails
    // at once instead of searching for it.
    makeDevice(true, false);
    // Callback and event are in place, so the missing copy engine is the one reason why the poll
    // fails.
    device_->addCallback(recordEvent, nullptr);
    device_->enableEvent(ZIR_EVENT_LINK);
    EXPECT_FALSE(device_->poll_1sec());
    zir_net_status_t net{};
    EXPECT_EQ(device_->get_net_status(net), ZIR_ERR_INTERNAL);
    zir_ptp_status_t ptp{};
    EXPECT_EQ(device_->get_ptp_status(ptp), ZIR_ERR_INTERNAL);

    // A new card with the copy engine alone. The calls below need function 0: for its registers,
    // its clock, its stream counts or its PTP selection.
    makeDevice(false, true);
    zir_card_info_t info{};
    EXPECT_EQ(device_->get_card_info(info), ZIR_ERR_INTERNAL);
    std::uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(device_->get_epoch_and_2point(a, b, c), ZIR_ERR_INTERNAL);
    zir_tx_stream_status_t tx{};
    EXPECT_EQ(device_->get_tx_stream_status(tx), ZIR_ERR_INTERNAL);
    std::uint8_t flag = 0;
    EXPECT_EQ(device_->selected_ptp_card(flag), ZIR_ERR_INTERNAL);
    // Neither card delivered anything; the failed poll raised no event.
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(DeviceTest, EpochPairPassesTheDriverResultOn)
{
    st2110_->with([](FakeAccessState& s) { s.ptpNs = 99; });
    std::uint64_t before = 0, after = 0, ptp = 0;
    ASSERT_EQ(device_->get_epoch_and_2point(before, after, ptp), ZIR_OK);
    // The test sets just ptpNs; 1 and 3 are the fake's own values for the two epoch readings. They
    // differ, so swapped arguments would be noticed.
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(after, 3u);
    EXPECT_EQ(ptp, 99u);
    st2110_->with([](FakeAccessState& s) { s.failRegisters = true; });
    // The driver's code reaches the caller unchanged. A missing function, by contrast, gives
    // ZIR_ERR_INTERNAL from the same call.
    EXPECT_EQ(device_->get_epoch_and_2point(before, after, ptp), 0xE00002BCu);
}

TEST(SdkRestApiClient, OpensOnAddressAndPort)
{
    sim::hps::HpsServer hps;
    ASSERT_TRUE(hps.start("127.0.0.1", 0));
    rest::RestApiClient client("127.0.0.1:" + std::to_string(hps.port()));
    EXPECT_EQ(client.close(), 0);  // never opened: fine
    ASSERT_EQ(client.open(), 0);
    // The address is split at the colon, and the port is not part of what is returned.
    EXPECT_EQ(client.get_address(), "127.0.0.1");
    // Opening also reads the HPS's interface list, so later changes on the server are seen only
    // after another open.
    EXPECT_EQ(client.interface_list.size(), 2u);

    // The capture begins before the client is made, so the message is caught whether the
    // constructor or open writes it.
    testing::internal::CaptureStderr();
    rest::RestApiClient empty("");
    EXPECT_EQ(empty.open(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Colon ':' not found in string.\n");
    EXPECT_EQ(rest::split_ip_port("10.0.0.2:8080"), (std::pair<std::string, std::string>{"10.0.0.2", "8080"}));
    // The text has a colon and splits well, but "http" is not a port number, so open still fails.
    rest::RestApiClient noPort("127.0.0.1:http");
    EXPECT_EQ(noPort.open(), -1);
    hps.stop();
    rest::RestApiClient down("127.0.0.1:" + std::to_string(hps.port()));
    // The address is well formed, but the server has been stopped: open reports an unreachable HPS
    // with the same -1 as a bad address.
    EXPECT_EQ(down.open(), -1);
}

}  // namespace
}  // namespace zir::device
