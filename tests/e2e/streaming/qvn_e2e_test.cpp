// qvn against the driver host with two simulated cards: opening puts the
// library on the PTP-selected card's clock, closing takes it off; the
// ancillary-data engine sends descriptors through the card's engine on the
// frame grid and hands received entries back through the write-back ring.

#include "streaming/core/api/qvn_api.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/core/time/qvn_time.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr std::uint64_t kNs = 1000000000ull;

std::string hexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

class QvnE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(stack_.selectPtpCard(1, &error)) << error;
        // Card 1 runs 1000 s ahead, so that its clock is told apart.
        stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"offset_ns", 1000 * static_cast<std::int64_t>(kNs)}});
    }
    void TearDown() override { qvn_close(); }

    std::uint64_t cardTai(int card)
    {
        const json reply = stack_.controlOk({{"cmd", "ptp"}, {"card", card}});
        return reply.value("tai_ns", std::uint64_t{0});
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
};

TEST_F(QvnE2e, TaiFollowsTheSelectedCardAndFallsBackAfterClose)
{
    qvn_developer_conf_t dev{};
    dev.tai_offset_ns = 12345;
    qvn_set_developer_conf(&dev);
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    EXPECT_EQ(qvn_open(nullptr), QVN_ERR_ALREADY_OPEN);
    qvn_get_developer_conf(&dev);
    EXPECT_EQ(dev.tai_offset_ns, 0);
    EXPECT_EQ(dev.value, 40000000u);
    ASSERT_EQ(zir_plugin().cards.size(), 2u);
    EXPECT_EQ(zir_plugin().clock_card, 1u);
    EXPECT_EQ(zir_plugin().hps_clients.size(), 2u);

    for (int i = 0; i < 5; ++i) {
        const std::uint64_t before = cardTai(1);
        const std::uint64_t tai = qvn_get_current_tai_ns();
        const std::uint64_t after = cardTai(1);
        EXPECT_LE(before, tai);
        EXPECT_LE(tai, after);
    }
    // The second card's clock is not the library's.
    EXPECT_GT(qvn_get_current_tai_ns(), cardTai(0) + 900 * kNs);

    qvn_ptp_sm_t sm{};
    EXPECT_TRUE(test::eventually([&] { return qvn_get_ptp_sm(&sm) == QVN_SUCCESS; }));

    ASSERT_EQ(qvn_close(), QVN_SUCCESS);
    EXPECT_EQ(qvn_get_current_tai_ns(), 0u);
    EXPECT_EQ(qvn_close(), QVN_ERR_NOT_OPEN);
    EXPECT_EQ(qvn_get_ptp_sm(&sm), QVN_ERR_UNEXPECTED);

    // Opened again, the clock comes back.
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS);
    EXPECT_GT(qvn_get_current_tai_ns(), 0u);
}

TEST_F(QvnE2e, ClockNeverReadsZeroOrGoesBackWhileACardIsOpen)
{
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    const std::uint64_t before = qvn_get_current_tai_ns();
    ASSERT_GT(before, 0u);
    // The card's PTP clock stops: its registers read 0.
    stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"running", false}});
    std::uint64_t last = before;
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t t = qvn_get_current_tai_ns();
        ASSERT_GE(t, last);
        last = t;
    }
    stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"running", true}});
    const std::uint64_t card = cardTai(1);
    EXPECT_TRUE(test::eventually([&] { return qvn_get_current_tai_ns() >= card; }));
}

// Until the card's clock has been read once, the library's clock has no
// card time to give: it reads 0, never the system time, which is another
// time base (card 1 runs 1000 s ahead of it).
TEST_F(QvnE2e, BeforeTheFirstCardReadingTheClockReadsZeroNotTheSystemTime)
{
    stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"running", false}});
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(qvn_get_current_tai_ns(), 0u) << i;
    }
    stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"running", true}});
    const std::uint64_t card = cardTai(1);
    EXPECT_TRUE(test::eventually([&] { return qvn_get_current_tai_ns() >= card; }));
    // From then on only card time, also when a read fails again.
    stack_.controlOk({{"cmd", "ptp"}, {"card", 1}, {"running", false}});
    for (int i = 0; i < 5; ++i) {
        EXPECT_GE(qvn_get_current_tai_ns(), card) << i;
    }
    EXPECT_GT(qvn_get_current_tai_ns(), cardTai(0) + 900 * kNs);
}

// The pipe and DMA register windows of a card record reach that card's
// registers through the driver host, in both directions.
TEST_F(QvnE2e, CardRegisterWindowsReachTheCard)
{
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    ASSERT_EQ(zir_plugin().cards.size(), 2u);
    const auto pipes = zir_plugin().cards[1]->pipe_window();
    const auto dma = zir_plugin().cards[1]->dma_window();
    ASSERT_TRUE(pipes && dma);

    // Select register of the send video block (BAR 0x20008) and the transfer
    // size of send DMA channel 2 (BAR 0x2000000 + 2 * 0x100 + 0x10).
    pipes->write32(0x08, 0x5);
    dma->write32(2 * 0x100 + 0x10, 0x4F1A00);
    auto read = [this](std::uint64_t offset) {
        return stack_.controlOk({{"cmd", "read"}, {"card", 1}, {"bar", 1}, {"offset", offset}, {"width", 32}})
            .value("value", std::uint64_t{0});
    };
    EXPECT_EQ(read(0x20008), 0x5u);
    EXPECT_EQ(read(0x2000210), 0x4F1A00u);
    stack_.controlOk({{"cmd", "write"}, {"card", 1}, {"bar", 1}, {"offset", 0x2000210}, {"value", 0x1234}, {"width", 32}});
    EXPECT_EQ(dma->read32(2 * 0x100 + 0x10), 0x1234u);
    // Card 0 is another card.
    EXPECT_NE(zir_plugin().cards[0]->dma_window()->read32(2 * 0x100 + 0x10), 0x1234u);
}

TEST_F(QvnE2e, LockDirectoryIsPrivate)
{
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    const std::string dir = zir_plugin().cards.at(0)->lock_dir;
    ASSERT_FALSE(dir.empty());
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.rfind(root_.path().string(), 0), 0u);
}

TEST_F(QvnE2e, AncDescriptorsLeaveOnTheFrameGrid)
{
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    auto card = zir_plugin().cards.at(1);
    zir_anc_macOS_base& anc = *card->anc;
    constexpr std::uint8_t kPipe = 5;
    ASSERT_EQ(anc.create_pipe_instance(kPipe, false, QVN_FRAME_RATE_50P, nullptr), 0);
    ASSERT_EQ(anc.start_pipe(kPipe, false), 0);
    ASSERT_EQ(card->client->register_process_data(false, 2, kPipe,
                                                  zir_anc_macOS_base::get_bit_positon_epcpls(QVN_FRAME_RATE_50P)),
              0);
    stack_.controlOk({{"cmd", "framepulse"}, {"card", 1}, {"generator", true}});
    const auto media = card->client->get_anc_buffer(zirDriverClient::anc_tx_media);
    const std::uint32_t slot = card->client->boot_config().slot_size0;
    ASSERT_NE(media.user_address, 0u);

    // One packet due 1 s ahead on the 50p grid, one already late.
    const std::uint64_t due = qvn_calc_next_video_alignment_point(qvn_get_current_tai_ns() + kNs, QVN_FRAME_RATE_50P, 0);
    const std::vector<std::uint8_t> packet = {0x80, 0x64, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    const std::uint16_t id = 3;
    std::memcpy(reinterpret_cast<void*>(media.user_address + id * slot), packet.data(), packet.size());
    ASSERT_EQ(anc.wait_descriptor_space(kPipe, id), 0);
    ASSERT_EQ(anc.push_descriptor(kPipe, id, media.device_address + id * slot, packet.size(), due + 1000), 0);
    ASSERT_EQ(anc.push_descriptor(kPipe, 4, media.device_address + 4 * slot, 8, qvn_get_current_tai_ns() - kNs), 0);

    // Nothing leaves while the card's time is more than two frame periods
    // before the packet's time.
    json sent = json::array();
    while (qvn_get_current_tai_ns() + 3 * 20000000 < due) {
        const json reply = stack_.controlOk({{"cmd", "anc_tx"}, {"card", 1}});
        for (const json& p : reply["packets"]) {
            sent.push_back(p);
        }
        ASSERT_TRUE(sent.empty()) << sent.dump();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(test::eventually([&] {
        const json reply = stack_.controlOk({{"cmd", "anc_tx"}, {"card", 1}});
        for (const json& p : reply["packets"]) {
            sent.push_back(p);
        }
        return !sent.empty();
    })) << stack_.hostLog();
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    EXPECT_EQ(sent[0]["pipe"], kPipe);
    EXPECT_EQ(sent[0]["id"], id);
    EXPECT_EQ(sent[0]["data"], hexOf(packet));
    // The write-back retires it; the late one was expired and is free too.
    // (One wait gives up after 300 ms: on a loaded machine the write-back
    // may come later.)
    EXPECT_TRUE(test::eventually([&] { return anc.wait_descriptor_space(kPipe, id) == 0; }));
    EXPECT_TRUE(test::eventually([&] { return anc.wait_descriptor_space(kPipe, 4) == 0; }));
    stack_.controlOk({{"cmd", "framepulse"}, {"card", 1}, {"generator", false}});
    EXPECT_EQ(card->client->unregister_process_data(false, 2, kPipe), 0);
    EXPECT_EQ(anc.delete_pipe_instance(kPipe, false), 0);
}

TEST_F(QvnE2e, ReceivedAncEntriesComeBackThroughTheRingPastItsEnd)
{
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    auto card = zir_plugin().cards.at(0);
    zir_anc_macOS_base& anc = *card->anc;
    const auto media = card->client->get_anc_buffer(zirDriverClient::anc_rx_media);
    const std::uint32_t slot = card->client->boot_config().slot_size0;
    const std::uint32_t ring = card->client->boot_config().rx_slot_count;
    ASSERT_GT(ring, 0u);
    std::mutex m;
    std::vector<std::pair<int, int>> got;
    std::vector<std::uint8_t> lastBytes;
    constexpr std::uint8_t kPipe = 9;
    ASSERT_EQ(anc.create_pipe_instance(kPipe, true, QVN_FRAME_RATE_50P,
                                       [&](std::uint8_t flag, std::uint16_t id) {
                                           std::lock_guard<std::mutex> hold(m);
                                           got.emplace_back(flag, id);
                                           const auto* p = reinterpret_cast<const std::uint8_t*>(media.user_address +
                                                                                                  id * slot);
                                           lastBytes.assign(p, p + 4);
                                           return true;
                                       }),
              0);
    ASSERT_EQ(anc.start_pipe(kPipe, true), 0);
    const std::uint32_t total = ring + 20;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::vector<std::uint8_t> data = {0x80, 0x64, static_cast<std::uint8_t>(i >> 8),
                                                static_cast<std::uint8_t>(i)};
        stack_.controlOk({{"cmd", "anc_rx"}, {"card", 0}, {"pipe", kPipe}, {"queue", i % 2}, {"data", hexOf(data)}});
        // The ring is not outrun: the next packet comes once this one is in.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard<std::mutex> hold(m);
            return got.size() == i + 1;
        })) << i;
        std::lock_guard<std::mutex> hold(m);
        ASSERT_EQ(got.back().first, static_cast<int>(i % 2));
        ASSERT_EQ(got.back().second, static_cast<int>(i % ring));
        ASSERT_EQ(lastBytes, data) << i;
    }
    EXPECT_EQ(anc.stop_pipe(kPipe, true), 0);
}

// A card without the one-access TAI register: the clock is latched and read
// from three registers, one reader at a time.
TEST(QvnE2eLegacyClock, LatchedTaiFollowsTheCard)
{
    test::TempRoot root;
    const auto file = root.path() / "cards.json";
    std::ofstream(file) << R"({"cards": [{"capabilities": 536870912}]})";  // ANC engine only
    test::DriverHost host;
    std::string error;
    ASSERT_TRUE(host.launch({"--cards", file.string()}, &error)) << error;
    ASSERT_TRUE(host.waitReady(std::chrono::seconds(60), &error)) << error;
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << host.log();
    ASSERT_FALSE(zir_plugin().cards.at(0)->new_tai_registers);
    auto cardTai = [&] {
        const auto reply = host.control({{"cmd", "ptp"}, {"card", 0}});
        return reply ? reply->value("tai_ns", std::uint64_t{0}) : 0;
    };
    std::vector<std::thread> readers;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            for (int i = 0; i < 200; ++i) {
                const std::uint64_t now = qvn_get_current_tai_ns();
                if (now < last || now == 0) {
                    ++backwards;
                }
                last = now;
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t before = cardTai();
        const std::uint64_t tai = qvn_get_current_tai_ns();
        const std::uint64_t after = cardTai();
        EXPECT_LE(before, tai);
        EXPECT_LE(tai, after);
    }
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(qvn_close(), QVN_SUCCESS);
}

}  // namespace
