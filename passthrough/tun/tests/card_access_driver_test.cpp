// The program's card access through the driver: the simulated card behind
// the real driver host, found by its tunnel address, its slot memory mapped
// from BAR 1 and shared with the card.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>

#include "driver-client/tests/host_harness.h"
#include "driver-client/zirDriverClient.h"
#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/tests/test_support.h"
#include "tests/support/temp_root.h"

namespace {

using namespace PassThrough;

constexpr std::uint32_t kTunnel = 0xC0A8F002;  // 192.168.240.2

// Gives the card's ST 2110 function the tunnel address, as the boot program does.
void setTunnelAddress(std::uint32_t address)
{
    const auto clients = zirDriverClient::enumerateDevices("zirPCIService");
    for (const auto& client : clients) {
        if (client && client->boot_config().function == 0) {
            zirDriverClient::device_conf conf = client->device_config();
            conf.hps_ip = address;
            ASSERT_EQ(client->set_device_conf(conf), 0);
            return;
        }
    }
    FAIL() << "no ST 2110 function";
}

std::uint64_t cardWord(std::uint64_t offset)
{
    const nlohmann::json reply = driverclient_test::simControl(
        {{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", offset}, {"width", 64}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("value", std::uint64_t{0});
}

void setCardWord(std::uint64_t offset, std::uint64_t value)
{
    const nlohmann::json reply = driverclient_test::simControl(
        {{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", offset}, {"value", value}, {"width", 64}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
}

TEST(PassthroughCardAccess, WithoutADriverThereAreNoDevices)
{
    test::TempRoot root;
    const auto access = MakeDriverCardAccess();
    const CCardAccessResult result = access->Open(kTunnel);
    EXPECT_EQ(result.error, ECardAccessError::NoDevices);
    EXPECT_EQ(result.memory, nullptr);
}

TEST(PassthroughCardAccess, FindsTheCardByTunnelAddressOnly)
{
    test::TempRoot root;
    std::unique_ptr<driverclient_test::Host> host;
    DRIVERCLIENT_START_HOST(host, 1);
    setTunnelAddress(kTunnel);
    const auto access = MakeDriverCardAccess();

    struct Case {
        std::uint32_t address;
        ECardAccessError expected;
    };
    const Case cases[] = {
        {kTunnel, ECardAccessError::None},
        {kTunnel + 4, ECardAccessError::NoMatch},  // another card's tunnel
        {0, ECardAccessError::NoMatch},             // matches functions without a tunnel address
        {0xC0A80A02, ECardAccessError::NoMatch},    // the card's maceth0 address is no tunnel address
    };
    for (const Case& c : cases) {
        const CCardAccessResult result = access->Open(c.address);
        EXPECT_EQ(result.error, c.expected) << std::hex << c.address;
        EXPECT_EQ(result.memory != nullptr, c.expected == ECardAccessError::None) << std::hex << c.address;
    }
}

TEST(PassthroughCardAccess, SlotMemoryIsSharedWithTheCardAndRegistersAreNotBytes)
{
    test::TempRoot root;
    std::unique_ptr<driverclient_test::Host> host;
    DRIVERCLIENT_START_HOST(host, 1);
    setTunnelAddress(kTunnel);
    CCardAccessResult opened = MakeDriverCardAccess()->Open(kTunnel);
    ASSERT_EQ(opened.error, ECardAccessError::None) << opened.detail;
    CSlotMemory& memory = *opened.memory;

    // Host writes, the card sees; the card writes, the host sees, in words
    // and in the mapped bytes.
    ASSERT_EQ(memory.Write64(kOutRegionOffset + 1520 + 8, 0x1122334455667788ull), 0);
    EXPECT_EQ(cardWord(kOutRegionOffset + 1520 + 8), 0x1122334455667788ull);
    setCardWord(kInRegionOffset + 16, 0x0200000045000054ull);
    std::uint64_t word = 0;
    ASSERT_EQ(memory.Read64(kInRegionOffset + 16, &word), 0);
    EXPECT_EQ(word, 0x0200000045000054ull);
    unsigned char* bytes = memory.At(kInRegionOffset + 16, 8);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, &word, 8), 0);

    // A whole slot of either region is reachable as bytes; register space
    // (the PTP command register) and ranges beyond BAR 1 are not.
    EXPECT_NE(memory.At(kOutRegionOffset + 9 * 1520, 1520), nullptr);
    EXPECT_EQ(memory.At(0x10040, 8), nullptr);
    EXPECT_EQ(memory.At(kInRegionOffset - 8, 16), nullptr);
    EXPECT_EQ(memory.At(0x4000000 - 8, 16), nullptr);
    // Register words still go through the driver.
    ASSERT_EQ(memory.Read64(0x10040, &word), 0);
}

unsigned long packetSize(int direction, unsigned k)
{
    std::mt19937 random(k * 2 + static_cast<unsigned>(direction));
    return 1 + random() % kMaxPacketSize;
}

unsigned char packetByte(int direction, unsigned k, unsigned long i)
{
    return static_cast<unsigned char>((k * 31 + i * 7 + static_cast<unsigned>(direction) * 101) & 0xFF);
}

void produce(CPacketQueueDevice& device, int direction, unsigned count)
{
    for (unsigned k = 0; k < count; ++k) {
        auto slot = device.GetEmptySlot();
        auto& cardSlot = dynamic_cast<CSlot&>(*slot);
        unsigned long long* raw = cardSlot.GetRaw();
        auto* data = reinterpret_cast<unsigned char*>(raw + 1);
        const unsigned long size = packetSize(direction, k);
        const std::uint32_t family = htonl(AF_INET);
        std::memcpy(data, &family, 4);
        for (unsigned long i = 0; i < size; ++i) {
            data[4 + i] = packetByte(direction, k, i);
        }
        std::atomic_ref<unsigned long long>(*raw).store(size + 4, std::memory_order_relaxed);
        cardSlot.FinishWriting(size);
    }
}

unsigned consume(CPacketQueueDevice& device, int direction, unsigned count)
{
    unsigned good = 0;
    for (unsigned k = 0; k < count; ++k) {
        auto slot = device.GetFilledSlot();
        auto& cardSlot = dynamic_cast<CSlot&>(*slot);
        const unsigned char* data = reinterpret_cast<unsigned char*>(cardSlot.GetRaw() + 1) + 4;
        const unsigned long size = cardSlot.FinishReading();
        bool same = size == packetSize(direction, k);
        for (unsigned long i = 0; same && i < size; ++i) {
            same = data[i] == packetByte(direction, k, i);
        }
        good += same ? 1 : 0;
    }
    return good;
}

// Two mappings of the card's BAR 1 through two driver clients, one playing
// the host, one the card: what one writes into the shared memfd the other
// reads, in order and byte-exact.
TEST(PassthroughCardAccess, HostAndHpsQueuesOverTwoDriverMappingsExchangePackets)
{
    test::TempRoot root;
    std::unique_ptr<driverclient_test::Host> host;
    DRIVERCLIENT_START_HOST(host, 1);
    setTunnelAddress(kTunnel);
    tun_test::MessageCapture capture;
    const auto access = MakeDriverCardAccess();
    auto hostQueue = std::make_shared<CPacketQueueDevice>("", 0, 15200, 15200, false, 0, "192.168.240.2", *access);
    auto hpsQueue = std::make_shared<CPacketQueueDevice>("", 0, 15200, 15200, true, 0, "192.168.240.2", *access);
    ASSERT_TRUE(hostQueue->HasSlotMemory()) << hostQueue->open_error();
    ASSERT_TRUE(hpsQueue->HasSlotMemory()) << hpsQueue->open_error();
    hpsQueue->Activate();
    hostQueue->Activate();

    constexpr unsigned kPackets = 20000;
    auto hostOut = std::async(std::launch::async, [&] { produce(*hostQueue, 0, kPackets); });
    auto hpsOut = std::async(std::launch::async, [&] { produce(*hpsQueue, 1, kPackets); });
    auto hpsIn = std::async(std::launch::async, [&] { return consume(*hpsQueue, 0, kPackets); });
    auto hostIn = std::async(std::launch::async, [&] { return consume(*hostQueue, 1, kPackets); });
    hostOut.get();
    hpsOut.get();
    EXPECT_EQ(hpsIn.get(), kPackets);
    EXPECT_EQ(hostIn.get(), kPackets);
    EXPECT_EQ(capture.count(Error, ""), 0);
    hostQueue->Deactivate();
    hpsQueue->Deactivate();
}

}  // namespace
