// End-to-end tests of zirDriverClient against the real driver host with two
// simulated cards. Built twice: against the SDK build and against the
// map-token build.
#include "driver-client/zirDriverClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver-client/tests/host_harness.h"
#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using driverclient_test::Child;
using driverclient_test::Host;
using driverclient_test::simControl;
using Json = nlohmann::json;

// The prefix stops before the source line number, which changes whenever the client's code moves.
constexpr const char* kPrefix = "[com.brimlow.zirtal::";

// Nanoseconds since the Unix epoch on the system's UTC clock, the base that the PTP test adds the
// TAI offset to.
std::uint64_t realtimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Every test starts with its own host, two simulated cards and four clients. list_ runs card by
// card, so the index is card * 2 + function: list_[3] is function 1 of card 1. The size is
// asserted in SetUp, which lets the tests index the list without checking it again.
class DriverClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        DRIVERCLIENT_START_HOST(host_, 2);
        list_ = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
        ASSERT_EQ(list_.size(), 4u);
    }

    void TearDown() override
    {
        // The fixture lets go of its clients while the host is still there, so that a client
        // closed here still has its driver to talk to.
        list_.clear();
        host_.reset();
    }

    // Runs the peer program to the end; its first output line.
    std::string runPeer(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{driverclient_test::kPeerProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        auto child = Child::spawn(test::programDir() / driverclient_test::kPeerProgram, argv, &error);
        if (!child) {
            // ADD_FAILURE with a plain return is used because the ASSERT macros work only in
            // functions that return void.
            ADD_FAILURE() << error;
            return {};
        }
        auto line = child->readLine(20s);
        auto status = child->wait(20s);
        // A peer that gave no exit status within the time is turned into -1 and so fails the
        // check, just as a non-zero exit does.
        EXPECT_EQ(status.value_or(-1), 0) << "peer " << args.front();
        return line.value_or("");
    }

    // Hands one transmit descriptor to card 0's ancillary engine that makes
    // the card read `size` bytes at `deviceAddress`; the bytes the card sent
    // (empty when none came within the time).
    std::string cardReads(zirDriverClient& client, std::uint64_t deviceAddress, std::uint32_t size)
    {
        simControl({{"cmd", "anc_tx"}, {"card", 0}});  // drop earlier packets
        std::uint32_t count = 1;
        // The second word holds the low 16 bits of the size from bit 32 up. A size of 256 gives
        // 0x000001000300007A; a size of 65536 or more would lose its upper bits.
        std::uint64_t descriptor[2] = {deviceAddress,
                                       0x7Au | (3ull << 24) | (static_cast<std::uint64_t>(size & 0xFFFF) << 32)};
        EXPECT_EQ(client.set_descriptor_anc(false, count, descriptor), 0);
        std::string data;
        // The card fetches on its own time, so the packet is polled for. The result of the wait is
        // not checked: when nothing arrives, data stays empty, and callers use that to show that
        // an address is no longer reachable.
        test::eventually([&] {
            const Json reply = simControl({{"cmd", "anc_tx"}, {"card", 0}});
            if (!reply.value("ok", false) || reply["packets"].empty()) {
                return false;
            }
            data = reply["packets"][0]["data"].get<std::string>();
            return true;
        });
        return data;
    }

    // The bytes card 0 reads at `deviceAddress` through its IOMMU, as hex;
    // empty when the card's access faults.
    static std::string cardReadsDirect(std::uint64_t deviceAddress, std::uint32_t size)
    {
        const Json reply =
            simControl({{"cmd", "dma_read"}, {"card", 0}, {"address", deviceAddress}, {"length", size}});
        return reply.value("ok", false) ? reply["data"].get<std::string>() : std::string();
    }

    // Members are destroyed in reverse order, so the clients go first, then the host, then the
    // temporary root, which is the order TearDown keeps as well.
    test::TempRoot root_;
    std::unique_ptr<Host> host_;
    zirDriverClient::ClientList list_;
};

// ---- Enumeration and look-ups -------------------------------------------------

TEST_F(DriverClient, EnumerationGivesBothFunctionsOfBothCardsWithTheirSiblings)
{
    // The ids alternate because the list holds both functions of card 0 before those of card 1;
    // the loop's i % 2 is therefore the function number.
    const std::uint8_t expectedIds[] = {pf0_st2110_id, pf1_cpeng_id, pf0_st2110_id, pf1_cpeng_id};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list_[i]->get_function_id(), expectedIds[i]);
        EXPECT_NE(list_[i]->get_connection(), 0u);
        EXPECT_EQ(list_[i]->get_register_bar(), 1u);
        const auto& boot = list_[i]->boot_config();
        EXPECT_EQ(boot.function, i % 2);
        EXPECT_EQ(boot.rx_media_id, ZIRUIO_ANC_RX_MEDIA_ID);
        EXPECT_EQ(boot.tx_media_id, ZIRUIO_ANC_TX_MEDIA_ID);
        EXPECT_EQ(boot.rx_ring_id, ZIRUIO_ANC_RX_RING_ID);
        EXPECT_EQ(boot.tx_ring_id, ZIRUIO_ANC_TX_RING_ID);
        // Only function 0 of a card has ancillary ring slots; function 1 reports none, although
        // its ids and slot sizes are filled in the same way.
        EXPECT_EQ(boot.rx_slot_count, i % 2 == 0 ? 2048u : 0u);
        EXPECT_EQ(boot.tx_slot_count, i % 2 == 0 ? 2048u : 0u);
        EXPECT_EQ(boot.slot_size0, 2048u);
        EXPECT_EQ(boot.slot_size1, 2048u);
    }
    // The functions of one card share their bus and slot; the cards do not.
    EXPECT_EQ(list_[0]->boot_config().bus, list_[1]->boot_config().bus);
    EXPECT_EQ(list_[2]->boot_config().bus, list_[3]->boot_config().bus);
    EXPECT_LT(list_[0]->boot_config().bus, list_[2]->boot_config().bus);
    EXPECT_STRNE(list_[0]->boot_config().slot_name, list_[2]->boot_config().slot_name);

    // The count covers the whole list, so each of the two ids is found once per card, and an id
    // that no function has gives 0 and not an error.
    EXPECT_EQ(zirDriverClient::get_pci_function_count(list_, pf0_st2110_id), 2);
    EXPECT_EQ(zirDriverClient::get_pci_function_count(list_, pf1_cpeng_id), 2);
    EXPECT_EQ(zirDriverClient::get_pci_function_count(list_, 99), 0);

    EXPECT_EQ(zirDriverClient::get_class_ptr_iterator(list_, 1, pf1_cpeng_id), list_[3].get());
    EXPECT_EQ(zirDriverClient::get_class_ptr_iterator(list_, 0, pf1_cpeng_id), list_[1].get());
    EXPECT_EQ(zirDriverClient::get_class_sptr_iterator(list_, 1, pf0_st2110_id), list_[2]);

    // expected holds positions in list_. The client found for n and funcId comes first, followed
    // by both functions of its card, so the found client appears twice: n = 1 with pf1_cpeng_id
    // finds client 3 and gives 3, 2, 3.
    struct Case {
        std::uint8_t n;
        std::uint8_t funcId;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {0, pf0_st2110_id, {0, 0, 1}},
        {1, pf0_st2110_id, {2, 2, 3}},
        {0, pf1_cpeng_id, {1, 0, 1}},
        {1, pf1_cpeng_id, {3, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << unsigned(c.n) << " func=" << unsigned(c.funcId));
        const auto siblings = zirDriverClient::get_SiblingDevice(list_, c.n, c.funcId);
        ASSERT_EQ(siblings.size(), c.expected.size());
        for (std::size_t i = 0; i < siblings.size(); ++i) {
            EXPECT_EQ(siblings[i], list_[c.expected[i]]) << "position " << i;
        }
    }

    // With two cards the valid indexes are 0 and 1, so 2, 5 and 7 all miss. The raw and the
    // shared_ptr look-up report a miss under the same get_class_ptr_array name, so the index and
    // function id tell the two messages apart.
    platform::log::Capture capture;
    EXPECT_EQ(zirDriverClient::get_class_ptr_iterator(list_, 2, pf0_st2110_id), nullptr);
    EXPECT_FALSE(zirDriverClient::get_class_sptr_iterator(list_, 7, pf1_cpeng_id));
    EXPECT_TRUE(zirDriverClient::get_SiblingDevice(list_, 5, pf0_st2110_id).empty());
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Fail get_class_ptr_array index=2 func_id=22"));
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Fail get_class_ptr_array index=7 func_id=23"));
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Fail get_SiblingDevice index=5 func_id=22"));
    EXPECT_TRUE(capture.contains(kPrefix));
}

TEST_F(DriverClient, VersionsAndLinkInformation)
{
    // The same three variables take the library's version, 2.3.1, and then the driver's, 2.4.1. As
    // the two differ, the second comparison also shows that the driver's call really wrote its
    // results.
    std::uint16_t major = 0, minor = 0, patch = 0;
    zirDriverClient::get_version(major, minor, patch);
    EXPECT_EQ((std::vector<int>{major, minor, patch}), (std::vector<int>{2, 3, 1}));
    ASSERT_EQ(list_[0]->get_version_dext(major, minor, patch), 0);
    EXPECT_EQ((std::vector<int>{major, minor, patch}), (std::vector<int>{2, 4, 1}));

    // The link belongs to the card and not to one function, so a width set on card 1 has to show
    // through both list_[2] and list_[3].
    ASSERT_TRUE(simControl({{"cmd", "pci_link"}, {"card", 1}, {"width", 4}, {"speed", 2}}).value("ok", false));
    zirDriverClient::pci_link_info link;
    ASSERT_EQ(list_[2]->get_pci_link_info(link), 0);
    EXPECT_EQ(link.width, 4);
    EXPECT_EQ(link.speed, 2);
    ASSERT_EQ(list_[3]->get_pci_link_info(link), 0);
    EXPECT_EQ(link.width, 4);

    zirDriverClient::use_resource counts;
    // The 9 is there to be overwritten: without it, a call that succeeded but filled in nothing
    // would look the same as a true count of zero.
    counts.tx_video = 9;
    ASSERT_EQ(list_[0]->get_use_resource_data(counts), 0);
    EXPECT_EQ(counts.tx_video, 0);
    EXPECT_EQ(counts.rx_anc, 0);
}

TEST_F(DriverClient, ResetReachesTheFunction)
{
    // The counter is read from the simulated card and not through the client, and the test
    // compares it with its earlier value, so resets made before this point do not matter.
    auto resets = [] {
        return simControl({{"cmd", "counters"}, {"card", 1}})["copy_engine"]["resets"].get<std::uint64_t>();
    };
    const std::uint64_t before = resets();
    ASSERT_EQ(list_[3]->reset(0, 0), 0);
    EXPECT_EQ(resets(), before + 1);
}

// ---- Device configuration -----------------------------------------------------------

TEST_F(DriverClient, DeviceConfigurationSetInOneProcessIsReadByAnother)
{
    // Written by another process on card 1's ST 2110 function.
    EXPECT_EQ(runPeer({"set-conf", "2", "1", "0x0A000001", "0x0A000002", "0x7F000006", "70000", "1"}), "SET 0");

    // A client made before keeps its copy until it refreshes; one made now
    // reads the driver's record.
    EXPECT_EQ(list_[2]->device_config().ptp_selected, 0);
    ASSERT_EQ(list_[2]->refresh_device_conf(), 0);
    // The refreshed old client and a newly made one have to agree. Both records are copied into
    // the braced list, so the temporary client list behind the second one may go away. The port
    // follows from 70000 - 65536 = 4464.
    for (const auto& conf : {list_[2]->device_config(),
                             zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME).at(2)->device_config()}) {
        EXPECT_EQ(conf.card_index, 1);
        EXPECT_EQ(conf.maceth0, 0x0A000001u);
        EXPECT_EQ(conf.maceth1, 0x0A000002u);
        EXPECT_EQ(conf.hps_ip, 0x7F000006u);
        EXPECT_EQ(conf.hps_port, 4464u) << "70000 keeps its low 16 bits";
        EXPECT_EQ(conf.ptp_selected, 1);
    }
    // The other functions are untouched.
    zirDriverClient::device_conf other;
    // The preset value shows that the read replaced the field; a zero left over from construction
    // would prove nothing.
    other.maceth0 = 0xDEAD;
    ASSERT_EQ(list_[3]->get_device_conf(other), 0);
    EXPECT_EQ(other.maceth0, 0u);

    // And the other way round.
    zirDriverClient::device_conf mine;
    mine.card_index = 0;
    mine.maceth0 = 0xC0A80001;
    mine.maceth1 = 0xC0A80101;
    mine.hps_ip = 0x7F000002;
    mine.hps_port = 8080;
    ASSERT_EQ(list_[0]->set_device_conf(mine), 0);
    EXPECT_EQ(list_[0]->device_config().maceth0, 0u) << "set_device_conf leaves the own copy alone";
    // The peer prints its numbers in decimal: 0xC0A80001 is 3232235521, 0xC0A80101 is 3232235777
    // and 0x7F000002 is 2130706434.
    EXPECT_EQ(runPeer({"get-conf", "0"}),
              "CONF card=0 m0=3232235521 m1=3232235777 hps=2130706434 port=8080 ptp=0");

    // Look-ups over a fresh list with card indexes and addresses.
    ASSERT_EQ(list_[0]->refresh_device_conf(), 0);
    // Copying card 1's record to its second function gives list_[3] the card index 1 that the
    // look-ups below ask for. The refresh after the set is needed because set_device_conf does not
    // update the client's own copy.
    zirDriverClient::device_conf card1Copy = list_[2]->device_config();
    card1Copy.ptp_selected = 0;
    ASSERT_EQ(list_[3]->set_device_conf(card1Copy), 0);
    ASSERT_EQ(list_[3]->refresh_device_conf(), 0);
    ASSERT_EQ(list_[1]->refresh_device_conf(), 0);
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByPciId(list_, 1, 0), list_[2].get());
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByPciId(list_, 1, 1), list_[3].get());
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByPciId_FuncId(list_, 1, pf1_cpeng_id), list_[3].get());
    EXPECT_EQ(zirDriverClient::get_class_sptr_ByPciId_FuncId(list_, 0, pf0_st2110_id), list_[0]);
    // One matching address is enough; 65535 matches none of the records set here. list_[3] now
    // carries the same 0x7F000006 as list_[2], so this also shows that the earlier client in the
    // list wins. The next look-up finds list_[0] by its maceth1.
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByIp(list_, 65535, 65535, 0x7F000006), list_[2].get());
    EXPECT_EQ(zirDriverClient::get_class_sptr_ByIp(list_, 65535, 0xC0A80101, 65535), list_[0]);

    platform::log::Capture capture;
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByPciId(list_, 7, 0), nullptr);
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByPciId_FuncId(list_, 7, pf0_st2110_id), nullptr);
    EXPECT_FALSE(zirDriverClient::get_class_sptr_ByPciId_FuncId(list_, 7, pf1_cpeng_id));
    EXPECT_EQ(zirDriverClient::get_class_ptr_ByIp(list_, 1, 2, 3), nullptr);
    EXPECT_FALSE(zirDriverClient::get_class_sptr_ByIp(list_, 1, 2, 3));
    // Each look-up logs its own name along with the values it was given. The address look-ups
    // print theirs as eight hexadecimal digits, so 1, 2 and 3 appear with leading zeros.
    EXPECT_TRUE(capture.contains("Fail get_class_ptr_ByPciId device_id=7 funcNumber=0"));
    EXPECT_TRUE(capture.contains("Fail get_class_ptr_ByPciId_FuncId device_id=7 func_id=22"));
    EXPECT_TRUE(capture.contains("Fail get_class_sptr_ByPciId_FuncId device_id=7 func_id=23"));
    EXPECT_TRUE(capture.contains("Fail get_class_ptr_ByIp ip[0]=00000001 ip[1]=00000002 tun=00000003"));
    EXPECT_TRUE(capture.contains("Fail get_class_sptr_ByIp ip[0]=00000001 ip[1]=00000002 tun=00000003"));
}

// ---- Opening and closing ---------------------------------------------------------

TEST_F(DriverClient, ClosedClientRefusesEveryCall)
{
    // The client is opened first, so that the refusals below come from its being closed and not
    // from its never having been opened.
    auto client = list_[1];
    ASSERT_EQ(client->open(false), 0);
    ASSERT_EQ(client->close(), 0);
    EXPECT_EQ(client->get_connection(), 0u);
    EXPECT_EQ(client->close(), -1);

    platform::log::Capture capture;
    std::uint32_t value = 0;
    std::uint64_t value64 = 0;
    zirDriverClient::device_conf conf;
    conf.maceth0 = 42;
    EXPECT_EQ(client->read_pci32(1, 0, &value), -1);
    EXPECT_EQ(client->read_pci64(1, 0, &value64), -1);
    EXPECT_EQ(client->write_pci32(1, 0x20000, 1), -1);
    EXPECT_EQ(client->get_device_conf(conf), -1);
    EXPECT_EQ(conf.maceth0, 42u) << "a failed read leaves the record alone";
    EXPECT_EQ(client->set_device_conf(conf), -1);
    EXPECT_EQ(client->get_ptp_epoch_time(&value64), -1);
    EXPECT_EQ(client->allocate_buffer(0x10, 4096, 1), -1);
    EXPECT_EQ(client->map_pci(1, &value64, &value64), -1);
    // Closing is final for the object: open is refused like the other calls and does not bring the
    // connection back.
    EXPECT_EQ(client->open(false), -1);
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Not Initialized"));
}

// ---- Registers and time -------------------------------------------------------------

TEST_F(DriverClient, RegisterAccessReachesTheCard)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    {
        platform::log::Capture capture;
        // A null result pointer is refused with -1 and a log line. The text is matched letter for
        // letter as the client writes it, so its spelling has to change in both places or in
        // neither.
        EXPECT_EQ(client.read_pci32(1, 0xC, nullptr), -1);
        EXPECT_EQ(client.read_pci64(1, 0xC, nullptr), -1);
        EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Bad Arugment"));
    }
    std::uint32_t capability = 0;
    ASSERT_EQ(client.read_pci32(1, 0xC, &capability), 0);
    // The simulator reads the register from the card's side, which gives a second view that does
    // not pass through the client. is_hpq_anc_enable has to follow bit 29 of this same word.
    const Json cardView = simControl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", 0xC}});
    EXPECT_EQ(capability, cardView["value"].get<std::uint64_t>());
    EXPECT_EQ(client.is_hpq_anc_enable(), (capability & (1u << 29)) != 0);

    std::uint32_t value = 7;
    // Offset 6 is not a multiple of 4. This refusal arrives as an IOKit code and not as -1, and it
    // also sets the result to 0, which the preset 7 makes visible. A failed get_device_conf, in
    // contrast, leaves its record alone.
    EXPECT_EQ(client.read_pci32(1, 6, &value), kIOReturnBadArgument);
    EXPECT_EQ(value, 0u);

    // Scratch space of BAR 1 in both widths, checked from the card's side.
    ASSERT_EQ(client.write_pci64(1, 0x30000, 0x1122334455667788ull), 0);
    Json read64 = simControl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", 0x30000}, {"width", 64}});
    EXPECT_EQ(read64["value"].get<std::uint64_t>(), 0x1122334455667788ull);
    std::uint64_t back64 = 0;
    ASSERT_EQ(client.read_pci64(1, 0x30000, &back64), 0);
    EXPECT_EQ(back64, 0x1122334455667788ull);
    ASSERT_EQ(client.write_pci32(1, 0x30010, 0xCAFEF00Du), 0);
    std::uint32_t back32 = 0;
    ASSERT_EQ(client.read_pci32(1, 0x30010, &back32), 0);
    EXPECT_EQ(back32, 0xCAFEF00Du);
    // Card 1 is another card.
    ASSERT_EQ(list_[2]->read_pci32(1, 0x30010, &back32), 0);
    // The offset is the one just written on card 0, so finding the value here would mean that both
    // clients reach the same card.
    EXPECT_NE(back32, 0xCAFEF00Du);

    // The mapped BAR reaches the same registers through the accessor.
    std::uint64_t address = 0, size = 0;
    ASSERT_EQ(client.map_pci(1, &address, &size), 0);
    // 0x4000000 is 64 MiB, the least the mapped BAR has to span.
    EXPECT_GE(size, 0x4000000u);
    // The accessor is looked up by address alone, without a client. That is why the same call has
    // to give an invalid accessor once the address has been unmapped at the end of the test.
    platform::iokit::MappedBar bar = zirDriverClient::register_accessor(address);
    ASSERT_TRUE(bar.valid());
    EXPECT_EQ(bar.read32(0xC), capability);
    EXPECT_EQ(bar.read64(0x30000), 0x1122334455667788ull);
    bar.write32(0x30020, 0x5A5A0001u);
    ASSERT_EQ(client.read_pci32(1, 0x30020, &back32), 0);
    EXPECT_EQ(back32, 0x5A5A0001u);
    EXPECT_EQ(client.unmap(address), 0);
    EXPECT_FALSE(zirDriverClient::register_accessor(address).valid());
}

TEST_F(DriverClient, PtpTimeIsTaiOfTheCard)
{
    // TAI runs 37 seconds ahead of UTC, and the card may be off by 2 seconds either way. A reading
    // therefore has to lie between start + 35 s and end + 39 s.
    constexpr std::uint64_t kTaiOffset = 37'000'000'000ull;
    constexpr std::uint64_t kSlack = 2'000'000'000ull;
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    const std::uint64_t start = realtimeNs();
    std::uint64_t ptp = 0;
    ASSERT_EQ(client.get_ptp_epoch_time(&ptp), 0);
    const std::uint64_t end = realtimeNs();
    // The slack is added on the left and not subtracted on the right, which keeps the unsigned
    // arithmetic from going below zero.
    EXPECT_GE(ptp + kSlack, start + kTaiOffset);
    EXPECT_LE(ptp, end + kTaiOffset + kSlack);
    EXPECT_EQ(client.get_ptp_epoch_time(nullptr), -1);

    std::uint64_t before = 0, after = 0, latched = 0;
    // The card's time is latched between two readings of the system clock, so it is checked
    // against that pair and not against a clock read by the test.
    ASSERT_EQ(client.get_ptp_epoch_time_and_system_time(before, after, latched), 0);
    EXPECT_LE(before, after);
    EXPECT_EQ(before % 1000, 0u) << "system times have microsecond resolution";
    EXPECT_GE(latched + kSlack, before + kTaiOffset);
    EXPECT_LE(latched, after + kTaiOffset + kSlack);
}

// ---- DMA buffers ---------------------------------------------------------------------------

TEST_F(DriverClient, AllocatedBufferIsSeenByTheCardAndFreeingUnmapsIt)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    constexpr std::uint32_t kId = 0x4200;
    ASSERT_EQ(client.allocate_buffer(kId, 4096, 4), 0);
    zirDriverClient::dextBuffer buffer;
    ASSERT_EQ(client.get_buffer(kId, buffer), 0);
    ASSERT_EQ(buffer.id, kId);
    ASSERT_EQ(buffer.elements.size(), 4u);
    for (const auto& element : buffer.elements) {
        EXPECT_NE(element.device_address, 0u);
        EXPECT_EQ(element.size, 4096u);
        EXPECT_TRUE(isAddressValid(element.user_address));
    }
    // Two elements with one device address would make the card's reads below land in the same
    // memory.
    EXPECT_NE(buffer.elements[0].device_address, buffer.elements[1].device_address);

    // A pattern written through the process's mapping is what the card
    // reads at the element's device address.
    const auto& element = buffer.elements[2];
    auto* bytes = reinterpret_cast<std::uint8_t*>(element.user_address);
    std::string expected;
    for (std::uint32_t i = 0; i < 256; ++i) {
        // As 7 is odd, the 256 values are all different: 03, 0a, 11 and so on, with i = 37
        // wrapping to 06. A read that is shifted or repeats a part therefore cannot match.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
        expected += hex;
    }
    EXPECT_EQ(cardReadsDirect(element.device_address, 256), expected);
    // Every element is its own memory: a pattern per element, read back at
    // each element's device address.
    for (std::size_t e = 0; e < buffer.elements.size(); ++e) {
        *reinterpret_cast<std::uint32_t*>(buffer.elements[e].user_address + 4092) = 0xB0000000u | e;
    }
    // All tags are written before the first is read back, so elements that shared memory would
    // show the last tag. Offset 4092 is the last word of a 4096-byte element and stays clear of
    // the 256-byte pattern. Element 3 holds 0xB0000003, which the card returns as 030000b0.
    for (std::size_t e = 0; e < buffer.elements.size(); ++e) {
        char tail[9];
        const std::uint32_t v = 0xB0000000u | static_cast<std::uint32_t>(e);
        // Little-endian bytes of the 32-bit tag.
        std::snprintf(tail, sizeof(tail), "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
        EXPECT_EQ(cardReadsDirect(buffer.elements[e].device_address + 4092, 4), tail) << "element " << e;
    }
    // And through a real engine: the ancillary transmitter fetches the
    // packet from the element.
    zirDriverClient::anc_control start{0, 2, 0};
    // The transmitter is started before cardReads hands it a descriptor; otherwise an empty answer
    // could not be told from a fetch that failed.
    ASSERT_EQ(client.control_anc(start), 0);
    EXPECT_EQ(cardReads(client, element.device_address, 256), expected);

    // Freeing unmaps the elements and takes the device addresses away.
    const std::uint64_t faultsBefore = simControl({{"cmd", "iommu"}, {"card", 0}})["faults"].get<std::uint64_t>();
    ASSERT_EQ(client.free_buffer(kId), 0);
    EXPECT_EQ(client.get_buffer(kId, buffer), -1);
    // The failed get_buffer leaves the earlier copy in buffer, so the old user and device
    // addresses are still at hand for the checks that follow.
    for (const auto& freed : buffer.elements) {
        EXPECT_FALSE(isAddressValid(freed.user_address)) << std::hex << freed.user_address;
    }
    // No packet is expected, so this call takes the full time of its polling before it returns the
    // empty string.
    EXPECT_EQ(cardReads(client, element.device_address, 256), "");
    EXPECT_EQ(cardReadsDirect(element.device_address, 256), "") << "the freed address still reaches memory";
    // The fault counter ties the empty answers to refused accesses; an engine that had merely
    // stopped would not raise it.
    EXPECT_GT(simControl({{"cmd", "iommu"}, {"card", 0}})["faults"].get<std::uint64_t>(), faultsBefore);
    EXPECT_EQ(client.free_buffer(kId), -1);
}

TEST_F(DriverClient, AllocatedBuffersAreResidentBeforeTheirFirstFrame)
{
    // DMA buffers are wired: a frame written into a fresh buffer must not
    // fault its pages in one by one on the stream's clock. Every page of
    // each buffer is present in this process's page table (the kernel's
    // pagemap, bit 63) before anything was written into it.
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    constexpr std::uint32_t kId = 0x4250;
    // A frame is 1920 * 1080 * 5 / 2 = 5,184,000 bytes. With pages of 4096 bytes that is 1265.6
    // pages, which the rounding below turns into 1266.
    constexpr std::uint32_t kFrame = 1920 * 1080 * 5 / 2;
    constexpr std::uint32_t kDepth = 3;
    ASSERT_EQ(client.allocate_buffer(kId, kFrame, kDepth), 0);
    zirDriverClient::dextBuffer buffer;
    ASSERT_EQ(client.get_buffer(kId, buffer), 0);
    ASSERT_EQ(buffer.elements.size(), kDepth);
    const platform::base::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pagemap.valid()) << std::strerror(errno);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t pages = (kFrame + page - 1) / page;
    for (std::size_t e = 0; e < buffer.elements.size(); ++e) {
        std::vector<std::uint64_t> entries(pages);
        // pagemap holds one 8-byte entry per virtual page, in address order. With 4096-byte pages,
        // address 0x10000 is page 16 and its entry starts at byte 128. Reading the entries does
        // not touch the pages themselves, so the check cannot bring them in.
        const auto at = static_cast<off_t>(buffer.elements[e].user_address / page * sizeof(std::uint64_t));
        ASSERT_EQ(::pread(pagemap.get(), entries.data(), entries.size() * sizeof(std::uint64_t), at),
                  static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t)))
            << std::strerror(errno);
        // Only the top bit is counted. The test has not written to the buffer yet, so a page that
        // was left to be faulted in on first use would be missing from the count.
        const auto present = std::count_if(entries.begin(), entries.end(),
                                           [](std::uint64_t entry) { return (entry >> 63) != 0; });
        EXPECT_EQ(static_cast<std::uint64_t>(present), pages) << "element " << e;
    }
    // And the memory is still what the card sees.
    const auto& last = buffer.elements.back();
    std::memset(reinterpret_cast<std::uint8_t*>(last.user_address), 0x42, kFrame);
    // The last four bytes of the frame are read, so the device mapping has to reach the end of the
    // element and not just its first page.
    EXPECT_EQ(cardReadsDirect(last.device_address + kFrame - 4, 4), "42424242");
    ASSERT_EQ(client.free_buffer(kId), 0);
}

TEST_F(DriverClient, AllocationRefusalsLeaveNothingBehind)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    ASSERT_EQ(client.allocate_buffer(0x4300, 4096, 1), 0);
    {
        platform::log::Capture capture;
        // The id is still taken. The driver's code E00002D5, which is kIOReturnBusy, appears only
        // in the log, while the caller gets a plain -1.
        EXPECT_EQ(client.allocate_buffer(0x4300, 4096, 1), -1);
        EXPECT_TRUE(capture.contains("LIBZIRTALDEV: fail iomalloc=E00002D5 elm_size=4096 buffer_depth=1"));
    }
    // Depth 0: a record without elements.
    ASSERT_EQ(client.allocate_buffer(0x4301, 4096, 0), 0);
    zirDriverClient::dextBuffer empty;
    ASSERT_EQ(client.get_buffer(0x4301, empty), 0);
    EXPECT_TRUE(empty.elements.empty());

    // A naming left pending by someone else makes the element step fail
    // after the driver created the buffer: the buffer must be freed again.
    const ziruio_config_copy stray{1, 1, 0, 0, 0};
    ASSERT_EQ(platform::iokit::connectCallStructMethod(client.get_connection(), ExternalMethodType_ConfigCopy, &stray,
                                                       sizeof(stray), nullptr, nullptr),
              0);
    // Here the creation succeeds and the element step fails, and that step's code comes back
    // unchanged, unlike the -1 for a refused creation above.
    EXPECT_EQ(client.allocate_buffer(0x4302, 4096, 2), kIOReturnBusy);
    EXPECT_EQ(client.get_buffer(0x4302, empty), -1);
    // Consume the stray naming, then the id is free in the driver again.
    std::uint64_t address = 0, size = 0;
    ASSERT_EQ(platform::iokit::connectMapMemory(client.get_connection(), 0, platform::iokit::kMapAnywhere, &address,
                                                &size),
              0);
    // iomalloc asks the driver directly, without the client's buffer records. get_buffer above
    // shows that no record is left, and only this call shows that the driver has let go of the id
    // too.
    ASSERT_EQ(client.iomalloc(0x4302, 4096, 2), 0) << "the failed allocation left the driver's buffer behind";
    EXPECT_EQ(client.iofree(0x4302), 0);

    // reset_buffer frees every buffer in the driver; the records stay.
    ASSERT_EQ(client.reset_buffer(), 0);
    EXPECT_EQ(client.get_buffer(0x4300, empty), 0);
    // The driver accepts the id again although the client still has its record for it, so the
    // reset reached the driver and left the records alone.
    EXPECT_EQ(client.iomalloc(0x4300, 4096, 1), 0);
}

TEST_F(DriverClient, FreeBufferPassesOnTheDriversRefusal)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    ASSERT_EQ(client.allocate_buffer(0x4400, 4096, 2), 0);
    ASSERT_EQ(client.allocate_buffer(0x4401, 4096, 1), 0);
    // Stopping the host makes the driver's part of the free fail, while the client's records and
    // mappings still exist in this process.
    host_->stop();
    const int status = client.free_buffer(0x4400);
    EXPECT_NE(status, 0) << "the free cannot have succeeded with the driver gone";
    zirDriverClient::dextBuffer kept;
    ASSERT_EQ(client.get_buffer(0x4400, kept), 0) << "the record stays for a retry";
    // The elements are already gone from the record when the driver refuses, so a retry has only
    // the driver's buffer left to free.
    EXPECT_TRUE(kept.elements.empty());
    // Without an id the call covers all buffers, and it too has to report that the driver could
    // not be reached.
    EXPECT_NE(client.free_buffer(), 0);
}

// ---- Mappings ----------------------------------------------------------------------------------

TEST_F(DriverClient, BarRemapAndUnmapKeepTheirTokens)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    std::uint64_t first = 0, size = 0;
    ASSERT_EQ(client.map_pci(1, &first, &size), 0);
    zirDriverClient::map_rec_t record;
    ASSERT_TRUE(client.get_map_record(first, record));
    EXPECT_EQ(record.is_bar, 1u);
    EXPECT_EQ(record.bar, 1u);
    const std::uint32_t token = record.token;
    // The test is built for both variants of the client: one gives every mapping a token other
    // than zero, the other leaves the field at 0. The later comparison of tokens holds in both.
    if constexpr (zirDriverClient::kMapTokenBuild) {
        EXPECT_NE(token, 0u);
    } else {
        EXPECT_EQ(token, 0u);
    }
    ASSERT_EQ(client.unmap(first), 0) << "the driver host refused to unmap the BAR";
    EXPECT_FALSE(client.get_map_record(first, record));
    EXPECT_FALSE(zirDriverClient::register_accessor(first).valid());

    std::uint64_t second = 0;
    ASSERT_EQ(client.map_pci(1, &second, &size), 0);
    ASSERT_TRUE(client.get_map_record(second, record));
    EXPECT_EQ(record.token, token) << "the same BAR maps with the same token";
    std::uint32_t capability = 0;
    ASSERT_EQ(client.read_pci32(1, 0xC, &capability), 0);
    // Reading through the second mapping shows that it reaches the card's registers again and is
    // not just a new record.
    EXPECT_EQ(zirDriverClient::register_accessor(second).read32(0xC), capability);

    // An element mapped later, then the BAR unmapped: the unmapping names the
    // BAR again, so it removes the BAR and leaves the element.
    ASSERT_EQ(client.allocate_buffer(0x4500, 4096, 1), 0);
    zirDriverClient::dextBuffer buffer;
    ASSERT_EQ(client.get_buffer(0x4500, buffer), 0);
    ASSERT_EQ(client.unmap(second), 0);
    EXPECT_FALSE(zirDriverClient::register_accessor(second).valid());
    EXPECT_TRUE(zirDriverClient::register_accessor(buffer.elements[0].user_address).valid());
}

TEST_F(DriverClient, UnmapRemovesTheMappingItNames)
{
    // Whatever was named last, an unmapping removes the mapping at its
    // address: element 0 goes while the BAR and element 1, mapped after
    // it, stay.
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    ASSERT_EQ(client.allocate_buffer(0x4510, 4096, 2), 0);
    zirDriverClient::dextBuffer buffer;
    ASSERT_EQ(client.get_buffer(0x4510, buffer), 0);
    std::uint64_t bar = 0, size = 0;
    // The BAR is mapped last on purpose, so that the most recent naming is not the element that
    // the next line unmaps.
    ASSERT_EQ(client.map_pci(0, &bar, &size), 0);
    EXPECT_EQ(client.unmap(buffer.elements[0].user_address), 0);
    EXPECT_FALSE(isAddressValid(buffer.elements[0].user_address));
    EXPECT_TRUE(isAddressValid(buffer.elements[1].user_address));
    EXPECT_TRUE(zirDriverClient::register_accessor(bar).valid());
    // The remaining element still is the buffer's memory.
    *reinterpret_cast<std::uint32_t*>(buffer.elements[1].user_address) = 0x600DF00Du;
    // The card returns bytes in memory order, so the little-endian word 0x600DF00D reads as 0d f0
    // 0d 60.
    EXPECT_EQ(cardReadsDirect(buffer.elements[1].device_address, 4), "0df00d60");

    platform::log::Capture capture;
    // An address without a record is refused and logged in hexadecimal without a prefix.
    EXPECT_NE(client.unmap(0x1000), 0);
    EXPECT_TRUE(capture.contains("LIBZIRTALDEV: unmap: no mapping record for addr=1000"));
}

TEST_F(DriverClient, MapTokensWrapToOne)
{
    auto& client = *list_[1];
    // A token belongs to its key: a new key takes the next number, and a known key gets back the
    // number it already has.
    const std::uint32_t a = client.alloc_map_token(0x1);
    EXPECT_EQ(client.alloc_map_token(0x2), a + 1);
    EXPECT_EQ(client.alloc_map_token(0x1), a) << "tokens are never forgotten";
    client.set_next_map_token(0xFFFFFFFFu);
    // This key shares its low half with 0x1 but gets a token of its own, so all 64 bits of a key
    // count. The counter was set to its largest value, so the next new key wraps; it gets 1,
    // because 0 is skipped.
    EXPECT_EQ(client.alloc_map_token(0xFFFFFFFF00000001ull), 0xFFFFFFFFu);
    EXPECT_EQ(client.alloc_map_token(0xFFFFFFFF00000002ull), 1u);
    EXPECT_EQ(client.alloc_map_token(0xFFFFFFFF00000001ull), 0xFFFFFFFFu);
}

TEST_F(DriverClient, ConcurrentMappingsNeverSeeEachOthersMemory)
{
    auto client = list_[0];
    ASSERT_EQ(client->open(false), 0);
    constexpr std::uint32_t kId = 0x4600;
    constexpr std::uint32_t kDepth = 8;
    ASSERT_EQ(client->allocate_buffer(kId, 4096, kDepth), 0);
    zirDriverClient::dextBuffer buffer;
    ASSERT_EQ(client->get_buffer(kId, buffer), 0);
    // Each element gets a tag with its own index, so a thread that was handed another element's
    // memory can tell from the first word.
    for (std::uint32_t i = 0; i < kDepth; ++i) {
        *reinterpret_cast<volatile std::uint32_t*>(buffer.elements[i].user_address) = 0xA5000000u | i;
    }
    std::atomic<int> wrongMemory{0};
    std::atomic<int> failures{0};
    std::atomic<int> addressFailures{0};
    // Mapping an element means naming it and then mapping what was named. If two threads mixed
    // these steps, one would get the other's element. The four threads start at elements 0, 2, 4
    // and 6 and move on one per round, so their indexes keep changing: first = 6 in round 5 uses
    // (6 + 5) % 8 = 3.
    auto mapper = [&](std::uint32_t first) {
        for (int round = 0; round < 150; ++round) {
            const std::uint32_t index = (first + static_cast<std::uint32_t>(round)) % kDepth;
            std::uint64_t address = 0, size = 0;
            if (client->map_iomemory(kId, index, &address, &size) != 0) {
                ++failures;
                // Without a mapping there is no address to read or unmap, so the round ends here
                // and counts as one failure.
                continue;
            }
            if (*reinterpret_cast<volatile std::uint32_t*>(address) != (0xA5000000u | index)) {
                ++wrongMemory;
            }
            if (client->unmap(address) != 0) {
                ++failures;
            }
        }
    };
    // Address queries name an element as well, so they run beside the mappings to show that
    // neither disturbs the other's naming.
    auto prober = [&] {
        for (int round = 0; round < 300; ++round) {
            std::uint64_t device = 0;
            if (client->get_iobus_address(kId, static_cast<std::uint32_t>(round) % kDepth, &device) != 0) {
                ++addressFailures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back(mapper, t * 2);
    }
    threads.emplace_back(prober);
    for (auto& thread : threads) {
        // The counters are compared and the buffer is freed only after all threads have ended,
        // since they use its elements until then.
        thread.join();
    }
    EXPECT_EQ(wrongMemory.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(addressFailures.load(), 0) << "an address query ran into another thread's naming";
    EXPECT_EQ(client->free_buffer(kId), 0);
}

// ---- Ancillary engine -------------------------------------------------------------------------

TEST_F(DriverClient, AncillaryDescriptorsAndControl)
{
    auto& client = *list_[0];
    ASSERT_EQ(client.open(false), 0);
    // A descriptor is two 64-bit words, so the array holds 255 of them, enough for the refused
    // call as well as for the accepted one.
    std::vector<std::uint64_t> descriptors(2 * 255, 0);
    {
        platform::log::Capture capture;
        std::uint32_t count = 255;
        // The limit of 255 is itself refused, as the message with max=255 and now=255 shows; 254
        // is the largest count that passes.
        EXPECT_EQ(client.set_descriptor_anc(true, count, descriptors.data()), -1);
        EXPECT_TRUE(capture.contains("LIBZIRTALDEV: Over size max=255 now=255"));
    }
    zirDriverClient::anc_control startRx{1, 2, 0};
    ASSERT_EQ(client.control_anc(startRx), 0);
    const std::uint64_t before =
        simControl({{"cmd", "counters"}, {"card", 0}})["anc"]["rx_descriptors"].get<std::uint64_t>();
    std::uint32_t count = 254;
    EXPECT_EQ(client.set_descriptor_anc(true, count, descriptors.data()), 0);
    const std::uint64_t after =
        simControl({{"cmd", "counters"}, {"card", 0}})["anc"]["rx_descriptors"].get<std::uint64_t>();
    // The card's own counter has to rise by the full 254, so a call that returned 0 after handing
    // over only some of the descriptors would be noticed.
    EXPECT_EQ(after - before, 254u);

    zirDriverClient::anc_control resetTx{0, 0, 5};
    ASSERT_EQ(client.control_anc(resetTx), 0);
    // The 99 makes sure that the zero checked below was written by the call.
    std::uint64_t tx = 99, rx = 99;
    ASSERT_EQ(client.get_anc_info(&tx, &rx), 0);
    EXPECT_EQ(tx, 0u);
    // Null pointers are accepted here, unlike in the register reads, so a caller may leave out a
    // value it does not need.
    EXPECT_EQ(client.get_anc_info(nullptr, nullptr), 0);
}

}  // namespace
