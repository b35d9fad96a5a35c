// The streaming library's FPGA pipe and DMA classes against the simulated
// cards of a driver host: pipes programmed with n6k_st2110, buffers moved
// with n6k_dma through the cards' register windows, packets carried by the
// driver host's internal media network from one card to the other.

#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/rest/hpsClient.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/streaming/card_ports.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kPipeClock = 200000000;

class MediaE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(qvn_e2e::openTwoCards(stack_, &error)) << error;
        for (unsigned card = 0; card < 2; ++card) {
            const qvn_e2e::CardPort port = qvn_e2e::cardPort(card, "maceth0");
            ASSERT_NE(port.address, 0u) << "card " << card << " has no maceth0 address";
            port_[card].address = port.address;
            port_[card].name = port.name;
            std::copy(port.mac.begin(), port.mac.end(), port_[card].mac);
        }
        n6k_dma::set_hw_poll_timeout(1s);
    }
    void TearDown() override
    {
        n6k_dma::set_hw_poll_timeout(1s);
        qvn_close();
    }

    std::shared_ptr<media_device_zir_macOS> card(unsigned i) { return zir_plugin().cards.at(i); }

    // `depth` mapped elements of `size` bytes the card reaches by their
    // device addresses.
    std::vector<zirDriverClient::buffer_info> allocate(unsigned cardIndex, std::uint32_t id, std::uint32_t size,
                                                       std::uint32_t depth)
    {
        auto& client = *card(cardIndex)->client;
        EXPECT_EQ(client.allocate_buffer(id, size, depth), 0);
        zirDriverClient::dextBuffer buffer;
        EXPECT_EQ(client.get_buffer(id, buffer), 0);
        EXPECT_EQ(buffer.elements.size(), depth);
        return buffer.elements;
    }

    n6k_dma::memory_info ring(unsigned cardIndex, std::uint32_t id)
    {
        const auto e = allocate(cardIndex, id, 4096, 1);
        if (e.empty()) {
            return {};
        }
        return {e[0].user_address, e[0].device_address, e[0].size};
    }

    std::uint64_t cardTai(unsigned c)
    {
        return stack_.controlOk({{"cmd", "ptp"}, {"card", c}}).value("tai_ns", std::uint64_t{0});
    }

    // A send pipe on card 0 and a receive pipe on card 1, both pipe `pipe`
    // of `config` (which must outlive them), joined by one leg aimed at
    // `destination` (card 1's address or a group), configured and started.
    struct PipePair {
        std::unique_ptr<n6k_st2110> tx;
        std::unique_ptr<n6k_st2110> rx;
    };
    void startPipePair(PipePair& pair, const qvn_media_config& config, unsigned pipe, std::uint32_t destination,
                       std::uint16_t port, std::uint8_t payloadType)
    {
        pair.tx = std::make_unique<n6k_st2110>(pipe, false, &config, kPipeClock, card(0)->pipe_window());
        pair.rx = std::make_unique<n6k_st2110>(pipe, true, &config, kPipeClock, card(1)->pipe_window());
        ASSERT_EQ(pair.tx->pipe(), static_cast<std::int16_t>(pipe));
        ASSERT_EQ(pair.rx->pipe(), static_cast<std::int16_t>(pipe));
        qvn_ip_config ip;
        ip.enabled[0] = 1;
        ip.dst_addr[0] = destination;
        ip.dst_port[0] = port;
        ip.src_port[0] = port;
        ip.payload_type = payloadType;
        const qvn_net_device* txDevices[2] = {&port_[0], &port_[0]};
        const qvn_net_device* rxDevices[2] = {&port_[1], &port_[1]};
        ASSERT_TRUE(pair.tx->ip_config(&ip, txDevices, false));
        ASSERT_TRUE(pair.rx->ip_config(&ip, rxDevices, false));
        ASSERT_TRUE(pair.rx->start());
        ASSERT_TRUE(pair.tx->start());
    }

    json pipeView(unsigned c, const char* direction, const char* essence, unsigned pipe)
    {
        return stack_.controlOk(
            {{"cmd", "media_pipe"}, {"card", c}, {"direction", direction}, {"essence", essence}, {"pipe", pipe}});
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
    qvn_net_device port_[2];
};

// An audio pipe of two channels with 125-microsecond packets: one L24
// packet per send descriptor, one packet per receive descriptor.
constexpr std::uint32_t kAudioPacket = 2 * 6 * 3;

qvn_media_config audioConfig()
{
    qvn_media_config c;
    c.media_type = 1;
    c.params.audio.value0 = 125;
    c.params.audio.channels = 2;
    c.split.chunk = 1;
    return c;
}

TEST_F(MediaE2e, TenThousandRandomDescriptorsCrossTheCardsOnceEachInOrder)
{
    constexpr int kCount = 10000;
    constexpr unsigned kPipe = 2;
    constexpr std::uint16_t kPort = 5004;

    // Card 0 sends to card 1's port address.
    const qvn_media_config config = audioConfig();
    PipePair pipes;
    ASSERT_NO_FATAL_FAILURE(startPipePair(pipes, config, kPipe, port_[1].address, kPort, 97));

    auto txBuffers = allocate(0, 0x4400, 4096, 32);
    auto rxBuffers = allocate(1, 0x4500, 4096, 32);
    ASSERT_EQ(txBuffers.size(), 32u);
    ASSERT_EQ(rxBuffers.size(), 32u);
    n6k_dma send(kPipe, false, true, card(0)->dma_window(), ring(0, 0x4401), 0);
    n6k_dma receive(kPipe, true, true, card(1)->dma_window(), ring(1, 0x4501), 0);
    ASSERT_TRUE(send.ready());
    ASSERT_TRUE(receive.ready());
    send.set_transfer_size(kAudioPacket);
    receive.set_transfer_size(kAudioPacket);
    const std::uint32_t depth = send.fifo_depth();
    ASSERT_GT(depth, 1u);
    ASSERT_LE(depth, 32u);

    // Random payloads, the descriptor's number in front.
    std::mt19937 rng(18);
    std::vector<std::vector<std::uint8_t>> payload(kCount);
    for (int i = 0; i < kCount; ++i) {
        payload[i].resize(kAudioPacket);
        for (auto& b : payload[i]) {
            b = static_cast<std::uint8_t>(rng());
        }
        std::memcpy(payload[i].data(), &i, sizeof i);
    }

    // Receive buffers: every one queued before the start.
    std::map<std::uint64_t, std::size_t> rxIndex;
    auto queueAllReceive = [&] {
        for (std::size_t b = 0; b < depth; ++b) {
            unsigned long address = rxBuffers[b].device_address;
            rxIndex[address] = b;
            ASSERT_EQ(receive.set(&address) & 0xFF, 0u) << b;
        }
        ASSERT_TRUE(receive.start(true));
    };
    queueAllReceive();
    ASSERT_TRUE(send.start(true));

    std::deque<int> pending;  // numbers still to send, in order
    for (int i = 0; i < kCount; ++i) {
        pending.push_back(i);
    }
    std::deque<std::pair<int, std::size_t>> inFlight;  // pushed on the send side: number, buffer
    std::vector<std::size_t> freeTx;
    for (std::size_t b = 0; b < txBuffers.size(); ++b) {
        freeTx.push_back(b);
    }
    std::vector<int> arrivals(kCount, 0);
    std::vector<int> arrivalOrder;
    std::size_t sentDone = 0;  // send records consumed, over the whole run
    int restarts = 0, stops = 0, noDesc = 0;
    bool paused = false, pausedOnce = false;

    auto startTime = [&] {
        // 48 kHz ticks of the cards' time a little ahead.
        return static_cast<std::uint32_t>(
            static_cast<unsigned __int128>(qvn_get_current_tai_ns() + 2000000) * 48000 / 1000000000);
    };
    auto drainReceive = [&] {
        for (;;) {
            n6k_wait_data rec;
            const std::uint64_t r = receive.wait(&rec, 1);
            if ((r & n6k_dma::kWaitNone) != 0) {
                return;
            }
            ASSERT_EQ(r & 0xFF & ~std::uint64_t{n6k_dma::kWaitEnd | n6k_dma::kWaitLengthsValid}, 0u)
                << std::hex << r;
            ASSERT_EQ(rec.valid0, kAudioPacket);
            ASSERT_EQ(rec.frame0, kAudioPacket);
            ASSERT_TRUE(rxIndex.count(rec.addr0)) << std::hex << rec.addr0;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(rxBuffers[rxIndex[rec.addr0]].user_address);
            int number = -1;
            std::memcpy(&number, bytes, sizeof number);
            ASSERT_GE(number, 0);
            ASSERT_LT(number, kCount);
            ASSERT_TRUE(std::equal(payload[number].begin(), payload[number].end(), bytes)) << number;
            ++arrivals[number];
            arrivalOrder.push_back(number);
            unsigned long address = rec.addr0;
            ASSERT_EQ(receive.set(&address) & 0xFF, 0u) << "the receive FIFO never ran dry";
        }
    };
    // The engine dropped what it had queued: send those again, in order.
    auto requeueInFlight = [&] {
        while (!inFlight.empty()) {
            pending.push_front(inFlight.back().first);
            freeTx.push_back(inFlight.back().second);
            inFlight.pop_back();
        }
    };
    auto drainSend = [&] {
        for (;;) {
            n6k_wait_data rec;
            const std::uint64_t r = send.wait(&rec, 1);
            if ((r & n6k_dma::kWaitNone) != 0) {
                return;
            }
            if ((r & n6k_dma::kWaitNoDesc) != 0) {
                // Ran dry: nothing of ours was consumed by this record. The
                // records before it were all taken, so what is still on the
                // way was pushed as the engine stopped: it waits in the FIFO
                // for the restart to drop it. For the last descriptors of a
                // run no later set would say so.
                ++noDesc;
                requeueInFlight();
                continue;
            }
            ASSERT_FALSE(inFlight.empty()) << std::hex << r << std::dec << " s " << send.submitted() << " d "
                                           << send.done() << " arrived " << arrivalOrder.size() << " restarts "
                                           << restarts << " stops " << stops << " no-desc " << noDesc;
            ASSERT_EQ(rec.addr0, txBuffers[inFlight.front().second].device_address);
            freeTx.push_back(inFlight.front().second);
            inFlight.pop_front();
            ++sentDone;
        }
    };
    // What a run that waits in vain ends with: the first number that never
    // came, and how far the run got.
    auto missing = [&] {
        const auto first = std::find(arrivals.begin(), arrivals.end(), 0);
        return "descriptor " + std::to_string(first - arrivals.begin()) + " never arrived; "
               + std::to_string(arrivalOrder.size()) + " of " + std::to_string(kCount) + " came (restarts "
               + std::to_string(restarts) + ", stops " + std::to_string(stops) + ", no-desc "
               + std::to_string(noDesc) + (paused ? ", waiting for the send engine to run dry" : "") + ")";
    };
    // The deadline runs from the last record that came: it bounds a wait
    // for a record that never comes, not the run's pace on a loaded machine.
    std::size_t progressAt = 0;
    auto progressTime = std::chrono::steady_clock::now();

    while (arrivalOrder.size() < static_cast<std::size_t>(kCount)) {
        drainReceive();
        drainSend();
        if (HasFatalFailure()) {
            return;
        }
        const std::size_t got = arrivalOrder.size();
        if (got != progressAt) {
            progressAt = got;
            progressTime = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressTime > test::kDefaultDeadline) {
            FAIL() << "no record for " << test::kDefaultDeadline.count() << " ms: " << missing();
        }
        if (stops == 0 && got >= 3000 && !inFlight.empty()) {
            // Stop with descriptors queued: the card drops them; whatever it
            // finished before the stop reaches card 1.
            ASSERT_TRUE(send.stop(false));
            ++stops;
            const json view = pipeView(0, "send", "audio", kPipe);
            const std::uint64_t finished = view["counters"]["frames"].get<std::uint64_t>();
            ASSERT_TRUE(test::eventually([&] {
                drainReceive();
                return arrivalOrder.size() >= finished;
            })) << "the card sent " << finished << " before the stop: " << missing();
            while (!inFlight.empty() && arrivals[inFlight.front().first] > 0) {
                freeTx.push_back(inFlight.front().second);
                inFlight.pop_front();
                ++sentDone;
            }
            ASSERT_EQ(sentDone, arrivalOrder.size()) << pipeView(1, "receive", "audio", kPipe).dump();
            requeueInFlight();
            // The receive channel stops and starts again with every buffer.
            ASSERT_TRUE(receive.stop(false));
            queueAllReceive();
            ASSERT_TRUE(send.start(true));
            continue;
        }
        if (!pausedOnce && got >= 6000) {
            // Let the send engine run dry: it reports "No-Desc" and stops;
            // the next set restarts it behind a FIFO reset.
            paused = true;
            pausedOnce = true;
        }
        if (paused) {
            if (send.is_hw_running()) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            paused = false;
        }
        // Never more on the way than card 1 has empty buffers for: the
        // library counts a buffer the card filled as queued until its record
        // is consumed, and so are the packets it holds.
        const std::size_t rxQueued = receive.submitted() - receive.done();
        bool pushed = false;
        while (!pending.empty() && !freeTx.empty() && inFlight.size() < depth &&
               inFlight.size() + (sentDone - arrivalOrder.size()) < rxQueued) {
            const int number = pending.front();
            const std::size_t b = freeTx.back();
            freeTx.pop_back();  // before any drain below frees others
            std::memcpy(reinterpret_cast<void*>(txBuffers[b].user_address), payload[number].data(), kAudioPacket);
            n6k_set_buf req;
            req.addr0 = txBuffers[b].device_address;
            req.size0 = kAudioPacket;
            std::uint64_t r = send.set(startTime(), false, &req);
            if ((r & 0xFF) == n6k_dma::kSetStopped || (r & 0xFF) == n6k_dma::kSetNotRunning) {
                // The engine stopped (it ran dry, or was stopped): what it
                // finished has its records; what is left was never taken.
                const bool stoppedByItself = (r & 0xFF) == n6k_dma::kSetStopped;
                drainSend();
                // (A "No-Desc" record the drain found put what was on the
                // way back in front of this number.)
                if (stoppedByItself || !inFlight.empty() || pending.front() != number) {
                    freeTx.push_back(b);
                    requeueInFlight();
                    break;  // the next set, with nothing on the way, restarts it
                }
                r = send.set(startTime(), true, &req);
                if ((r & 0xFF) == n6k_dma::kSetStopped) {
                    // The drain took the first record since the start: the
                    // stop is reported once more before the restart.
                    r = send.set(startTime(), true, &req);
                }
                ++restarts;
            }
            const std::uint64_t flags = r & 0xFF;
            ASSERT_TRUE(flags == 0 || flags == n6k_dma::kSetStarted) << std::hex << r;
            pending.pop_front();
            inFlight.emplace_back(number, b);
            pushed = true;
        }
        if (!pushed && got == arrivalOrder.size()) {
            // Nothing moves before the card's next packet time.
            std::this_thread::sleep_for(100us);
        }
    }
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(pausedOnce);
    EXPECT_GE(restarts, 1);
    EXPECT_GE(noDesc, 1);
    for (int i = 0; i < kCount; ++i) {
        if (arrivals[i] != 1) {
            std::string around;
            for (std::size_t k = 0; k < arrivalOrder.size(); ++k) {
                if (arrivalOrder[k] >= i - 3 && arrivalOrder[k] <= i + 3) {
                    around += std::to_string(k) + ":" + std::to_string(arrivalOrder[k]) + " ";
                }
            }
            FAIL() << "descriptor " << i << " arrived " << arrivals[i] << " times; around it: " << around;
        }
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(arrivalOrder[i], i) << "in order";
    }
    EXPECT_EQ(receive.errors(), 0u);
    EXPECT_TRUE(send.stop(false));
    EXPECT_TRUE(receive.stop(false));
    const json rxView = pipeView(1, "receive", "audio", kPipe);
    EXPECT_EQ(rxView["counters"]["no_desc"], 0) << rxView.dump();
    EXPECT_EQ(rxView["counters"]["lost"], 0) << rxView.dump();
}

// A 1080p59.94 send pipe on card 0 and a receive pipe on card 1, joined to
// the group through card 1's HPS: frames pushed through the send channel
// land intact in card 1's buffers, and the card shows the programmed pipe.
TEST_F(MediaE2e, VideoFramesCrossTheInternalNetworkThroughAMulticastGroup)
{
    constexpr unsigned kPipe = 1;
    constexpr std::uint32_t kGroup = 0xEF120001;  // 239.18.0.1
    constexpr std::uint16_t kPort = 5006;
    constexpr std::uint32_t kFrame = 1920 * 1080 * 5 / 2;
    constexpr int kFrames = 3;

    hps_igmp join;
    join.legs[0].dst_ip_addr = "239.18.0.1";
    join.legs[0].if_name = "maceth0";
    ASSERT_EQ(zir_plugin().hps_clients[1]->igmp_join(join), 0);

    qvn_media_config config;
    config.media_type = 0;
    config.params.video.format = 0;
    config.params.video.interlace = 0;
    config.params.video.frame_rate = QVN_FRAME_RATE_59_94P;
    config.params.video.resolution = QVN_RESOLUTION_1920X1080;
    config.split.divisor = 1;
    config.depth = 4;
    PipePair pipes;
    ASSERT_NO_FATAL_FAILURE(startPipePair(pipes, config, kPipe, kGroup, kPort, 96));
    n6k_st2110& tx = *pipes.tx;
    n6k_st2110& rx = *pipes.rx;

    // What the card shows is what was programmed.
    const json view = pipeView(0, "send", "video", kPipe);
    EXPECT_EQ(view["enabled"], true) << view.dump();
    EXPECT_EQ(view["registers"]["0x94"], "0x800010e0") << view.dump();  // 4320 packets per frame
    EXPECT_EQ(view["registers"]["0x88"], "0x80000304") << view.dump();  // packet interval 772
    EXPECT_EQ(view["registers"]["0x84"], "0x8001f22f") << view.dump();  // TR offset 127535
    EXPECT_EQ(view["registers"]["0x80"], "0x7800438") << view.dump();   // 1920 x 1080
    EXPECT_EQ(view["legs"][0]["0x60"], "0xef120001") << view.dump();
    EXPECT_EQ(view["legs"][0]["0x78"], "0x138e138e") << view.dump();
    // 01:00:5e:12:00:01
    EXPECT_EQ(view["legs"][0]["0x40"], "0x100") << view.dump();
    EXPECT_EQ(view["legs"][0]["0x44"], "0x5e120001") << view.dump();

    auto txBuffers = allocate(0, 0x4600, kFrame, kFrames);
    auto rxBuffers = allocate(1, 0x4700, kFrame, 4);
    ASSERT_EQ(txBuffers.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(rxBuffers.size(), 4u);
    n6k_dma send(kPipe, false, false, card(0)->dma_window(), ring(0, 0x4601), 0);
    n6k_dma receive(kPipe, true, false, card(1)->dma_window(), ring(1, 0x4701), 0);
    ASSERT_TRUE(send.ready());
    ASSERT_TRUE(receive.ready());
    send.set_transfer_size(kFrame);
    send.set_frame_divisor(1);
    receive.set_transfer_size(kFrame);
    receive.set_frame_divisor(1);

    std::mt19937 rng(1080);
    for (auto& b : txBuffers) {
        auto* p = reinterpret_cast<std::uint32_t*>(b.user_address);
        for (std::uint32_t i = 0; i < kFrame / 4; ++i) {
            p[i] = static_cast<std::uint32_t>(rng());
        }
    }
    std::map<std::uint64_t, std::size_t> rxIndex;
    for (std::size_t b = 0; b < rxBuffers.size(); ++b) {
        unsigned long address = rxBuffers[b].device_address;
        rxIndex[address] = b;
        ASSERT_EQ(receive.set(&address) & 0xFF, 0u);
    }
    ASSERT_TRUE(receive.start(true));
    ASSERT_TRUE(send.start(true));

    auto framesEqual = [&](std::size_t tx, std::size_t rxb) {
        return std::memcmp(reinterpret_cast<const void*>(txBuffers[tx].user_address),
                           reinterpret_cast<const void*>(rxBuffers[rxb].user_address), kFrame) == 0;
    };
    // Sends frame `f` and waits for what card 1 makes of it: true when it
    // arrived whole and equal.
    auto sendAndReceive = [&](std::size_t f) {
        n6k_set_buf req;
        req.addr0 = txBuffers[f].device_address;
        req.size0 = kFrame;
        const auto start = static_cast<std::uint32_t>(
            static_cast<unsigned __int128>(qvn_get_current_tai_ns() + 20000000) * 90000 / 1000000000);
        std::uint64_t r = send.set(start, false, &req);
        if ((r & 0xFF) == n6k_dma::kSetStopped) {
            r = send.set(start, false, &req);
        }
        if ((r & 0xFF) == n6k_dma::kSetNotRunning) {
            r = send.set(start, true, &req);
        }
        EXPECT_TRUE((r & 0xFF) == n6k_dma::kSetStarted || (r & 0xFF) == 0) << std::hex << r;
        bool sent = false;
        EXPECT_TRUE(test::eventually([&] {
            n6k_wait_data rec;
            const std::uint64_t w = send.wait(&rec, 1);
            if ((w & n6k_dma::kWaitNone) == 0 && (w & n6k_dma::kWaitNoDesc) == 0) {
                EXPECT_EQ(rec.addr0, req.addr0);
                sent = true;
            }
            return sent;
        })) << stack_.hostLog();
        n6k_wait_data rec;
        std::uint64_t w = n6k_dma::kWaitNone;
        // A sent frame reaches card 1 or is counted lost there. A card shows
        // a send done once it has read the buffer, with the last packets
        // still on their way: the tail of a probe frame can come after the
        // probe was drained (on a slow machine), under a timestamp before
        // this frame's start, and is passed over.
        EXPECT_TRUE(test::eventually([&] {
            w = receive.wait(&rec, 1);
            if ((w & n6k_dma::kWaitNone) != 0) {
                return false;
            }
            if (static_cast<std::int32_t>(static_cast<std::uint32_t>(w >> 32) - start) < 0) {
                unsigned long address = rec.addr0;
                EXPECT_EQ(receive.set(&address) & 0xFF, 0u);
                return false;
            }
            return true;
        }));
        if ((w & n6k_dma::kWaitNone) != 0) {
            return false;
        }
        const bool whole = (w & 0xFF) == (n6k_dma::kWaitEnd | n6k_dma::kWaitLengthsValid) &&
                           rec.valid0 == kFrame && rec.frame0 == kFrame && rxIndex.count(rec.addr0) &&
                           framesEqual(f, rxIndex[rec.addr0]);
        unsigned long address = rec.addr0;
        EXPECT_EQ(receive.set(&address) & 0xFF, 0u);
        return whole;
    };

    // The group join reaches the card's ports a moment after the HPS took
    // it: frames sent before that are not received at all, so the first
    // frame goes again until one arrives.
    ASSERT_TRUE(test::eventually([&] {
        const json rxv = pipeView(1, "receive", "video", kPipe);
        if (rxv["counters"]["packets"].get<std::uint64_t>() > 0) {
            return true;
        }
        n6k_set_buf req;
        req.addr0 = txBuffers[0].device_address;
        req.size0 = kFrame;
        const auto start = static_cast<std::uint32_t>(
            static_cast<unsigned __int128>(qvn_get_current_tai_ns() + 20000000) * 90000 / 1000000000);
        if (!send.is_hw_running()) {
            std::uint64_t r = send.set(start, false, &req);
            if ((r & 0xFF) != 0 && (r & 0xFF) != n6k_dma::kSetStarted) {
                send.set(start, true, &req);
            }
        }
        n6k_wait_data rec;
        send.wait(&rec, 1);
        return false;
    })) << stack_.hostLog();
    // Whatever the probe left behind is consumed: the send engine runs dry
    // after it, and card 1 wrote one record per frame it completed.
    ASSERT_TRUE(test::eventually([&] {
        n6k_wait_data rec;
        send.wait(&rec, 1);
        return !send.is_hw_running();
    }));
    ASSERT_TRUE(test::eventually([&] {
        n6k_wait_data rec;
        while ((receive.wait(&rec, 1) & n6k_dma::kWaitNone) == 0) {
            unsigned long address = rec.addr0;
            receive.set(&address);
        }
        const json rxv = pipeView(1, "receive", "video", kPipe);
        return rxv["counters"]["frames"].get<std::uint64_t>() == receive.done();
    }));

    for (int f = 0; f < kFrames; ++f) {
        EXPECT_TRUE(sendAndReceive(static_cast<std::size_t>(f))) << "frame " << f << "\n" << stack_.hostLog();
    }
    const json rxv = pipeView(1, "receive", "video", kPipe);
    EXPECT_EQ(rxv["counters"]["lost"], 0) << rxv.dump();
    EXPECT_EQ(rxv["legs"][0]["0x90"], "0xef120001") << rxv.dump();
    EXPECT_TRUE(send.stop(false));
    EXPECT_TRUE(receive.stop(false));
    EXPECT_TRUE(tx.stop());
    EXPECT_TRUE(rx.stop());
}

// A channel the card keeps running after a stop request: stop gives up
// after the poll time and says so; released, the engine stops.
TEST_F(MediaE2e, StopOfAStalledChannelTimesOut)
{
    constexpr unsigned kChannel = 5;
    auto buffers = allocate(0, 0x4800, 4096, 2);
    ASSERT_EQ(buffers.size(), 2u);
    n6k_dma receive(kChannel, true, true, card(0)->dma_window(), ring(0, 0x4801), 0);
    ASSERT_TRUE(receive.ready());
    receive.set_transfer_size(kAudioPacket);
    for (auto& b : buffers) {
        unsigned long address = b.device_address;
        ASSERT_EQ(receive.set(&address) & 0xFF, 0u);
    }
    ASSERT_TRUE(receive.start(true));
    ASSERT_TRUE(receive.is_hw_running());
    stack_.controlOk({{"cmd", "dma_fault"},
                      {"card", 0},
                      {"direction", "receive"},
                      {"essence", "audio"},
                      {"channel", kChannel},
                      {"stall", true}});

    n6k_dma::set_hw_poll_timeout(200ms);
    EXPECT_FALSE(receive.stop(false));
    EXPECT_EQ(receive.last_error(), QVN_ERR_TIMEOUT);
    EXPECT_FALSE(receive.running());
    EXPECT_TRUE(receive.is_hw_running());

    stack_.controlOk({{"cmd", "dma_fault"},
                      {"card", 0},
                      {"direction", "receive"},
                      {"essence", "audio"},
                      {"channel", kChannel},
                      {"stall", false}});
    EXPECT_TRUE(test::eventually([&] { return !receive.is_hw_running(); }));

    // Not stalled, the same channel starts and stops in time.
    for (auto& b : buffers) {
        unsigned long address = b.device_address;
        ASSERT_EQ(receive.set(&address) & 0xFF, 0u);
    }
    ASSERT_TRUE(receive.start(true));
    EXPECT_TRUE(receive.stop(false));
    EXPECT_FALSE(receive.is_hw_running());
}

// ProRes frames of odd sizes (one of a single byte) from card 0 to card 1:
// each comes back from the receive channel with its own length and bytes.
TEST_F(MediaE2e, OddSizedProResFramesAreReadBackWithTheirLengths)
{
    constexpr unsigned kPipe = 3;
    constexpr std::uint32_t kMax = 65536;
    constexpr std::uint16_t kPort = 5008;
    constexpr int kBatch = 6;
    constexpr int kFrames = 5 * kBatch;
    // The cards' ProRes capability (a feature flag of their capacity words).
    for (unsigned c = 0; c < 2; ++c) {
        for (std::uint64_t word : {0x20004u, 0x30004u}) {
            const auto v = stack_.controlOk({{"cmd", "read"}, {"card", c}, {"bar", 1}, {"offset", word}, {"width", 32}})
                               .value("value", std::uint64_t{0});
            stack_.controlOk({{"cmd", "write"},
                              {"card", c},
                              {"bar", 1},
                              {"offset", word},
                              {"value", v | (1u << 26)},
                              {"width", 32}});
        }
    }
    qvn_media_config config;
    config.media_type = 0;
    config.params.video.format = 4;
    config.params.video.frame_rate = QVN_FRAME_RATE_120P;
    config.params.video.resolution = QVN_RESOLUTION_1920X1080;
    config.params.video.max_unit_size = kMax;
    config.split.divisor = 1;
    config.depth = 8;
    PipePair pipes;
    ASSERT_NO_FATAL_FAILURE(startPipePair(pipes, config, kPipe, port_[1].address, kPort, 98));
    n6k_st2110& tx = *pipes.tx;
    ASSERT_EQ(tx.prores_mode(), 1);

    auto txBuffers = allocate(0, 0x4900, kMax, kBatch);
    auto rxBuffers = allocate(1, 0x4A00, kMax, 8);
    ASSERT_EQ(txBuffers.size(), static_cast<std::size_t>(kBatch));
    ASSERT_EQ(rxBuffers.size(), 8u);
    n6k_dma send(kPipe, false, false, card(0)->dma_window(), ring(0, 0x4901), 1);
    n6k_dma receive(kPipe, true, false, card(1)->dma_window(), ring(1, 0x4A01), 1);
    ASSERT_TRUE(send.ready());
    ASSERT_TRUE(receive.ready());
    send.set_transfer_size(kMax);
    receive.set_transfer_size(kMax);
    std::map<std::uint64_t, std::size_t> rxIndex;
    for (std::size_t b = 0; b < rxBuffers.size(); ++b) {
        unsigned long address = rxBuffers[b].device_address;
        rxIndex[address] = b;
        ASSERT_EQ(receive.set(&address) & 0xFF, 0u);
    }
    ASSERT_TRUE(receive.start(true));
    ASSERT_TRUE(send.start(true));

    std::mt19937 rng(4175);
    std::vector<std::vector<std::uint8_t>> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        // Odd sizes; a single byte in the middle of the second batch.
        const std::uint32_t size = f == kBatch + 2 ? 1u : (static_cast<std::uint32_t>(rng()) % (kMax / 2)) | 1u;
        frames[f].resize(size);
        for (auto& b : frames[f]) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    for (int first = 0; first < kFrames; first += kBatch) {
        // The engine ran dry after the previous batch: the first set
        // restarts it.
        for (int i = 0; i < kBatch; ++i) {
            const auto& frame = frames[first + i];
            std::memcpy(reinterpret_cast<void*>(txBuffers[i].user_address), frame.data(), frame.size());
            n6k_set_buf req;
            req.addr0 = txBuffers[i].device_address;
            req.size0 = static_cast<std::uint32_t>(frame.size());
            const auto start = static_cast<std::uint32_t>(
                static_cast<unsigned __int128>(qvn_get_current_tai_ns() + 20000000) * 90000 / 1000000000);
            std::uint64_t r = send.set(start, false, &req);
            if ((r & 0xFF) == n6k_dma::kSetStopped) {
                r = send.set(start, false, &req);
            }
            if ((r & 0xFF) == n6k_dma::kSetNotRunning) {
                r = send.set(start, true, &req);
            }
            ASSERT_TRUE((r & 0xFF) == 0 || (r & 0xFF) == n6k_dma::kSetStarted) << std::hex << r;
        }
        for (int i = 0; i < kBatch; ++i) {
            const auto& frame = frames[first + i];
            n6k_wait_data rec;
            std::uint64_t w = n6k_dma::kWaitNone;
            ASSERT_TRUE(test::eventually([&] {
                n6k_wait_data sent;
                send.wait(&sent, 1);
                w = receive.wait(&rec, 1);
                return (w & n6k_dma::kWaitNone) == 0;
            })) << "frame " << first + i << " of " << frame.size() << " bytes\n"
                << pipeView(1, "receive", "video", kPipe).dump() << stack_.hostLog();
            EXPECT_EQ(w & 0xFF, n6k_dma::kWaitEnd | n6k_dma::kWaitLengthsValid) << std::hex << w;
            EXPECT_EQ(rec.valid0, frame.size());
            EXPECT_EQ(rec.frame0, frame.size());
            ASSERT_TRUE(rxIndex.count(rec.addr0));
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(rxBuffers[rxIndex[rec.addr0]].user_address),
                                  frame.data(), frame.size()),
                      0)
                << "frame " << first + i;
            unsigned long address = rec.addr0;
            ASSERT_EQ(receive.set(&address) & 0xFF, 0u);
        }
        ASSERT_TRUE(test::eventually([&] {
            n6k_wait_data sent;
            send.wait(&sent, 1);
            return !send.is_hw_running();
        }));
    }
    EXPECT_EQ(receive.errors(), 0u);
    EXPECT_TRUE(send.stop(false));
    EXPECT_TRUE(receive.stop(false));
}

}  // namespace
