// The card send device against the simulated cards of a driver host: the
// device sends from card 0 over the driver host's internal media network;
// what card 1 receives is read with the library's own pipe and DMA classes.
// Covered: frames on their grid with their RTP timestamps, every buffer
// given back exactly once with flags that say whether it was sent, late
// buffers skipped, stop while a caller waits for FIFO space, an engine
// that stops without write-backs, and ancillary packets one at a time.

#include "streaming/zir/device/media_device_zir_tx.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/rest/hpsClient.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/streaming/card_ports.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using u128 = unsigned __int128;

constexpr std::uint64_t kNs = 1000000000ull;
constexpr std::uint32_t kPipeClock = 200000000;
constexpr std::uint32_t kNotSentFlushed = kQvnTxStatusNotSent | kQvnTxStatusFlushed;

// Frame n of a rate begins at ceil(n * den / num) seconds (the grid every
// card shares), in TAI ns.
std::uint64_t unitStart(std::uint64_t n, std::uint64_t num, std::uint64_t den)
{
    return static_cast<std::uint64_t>((static_cast<u128>(n) * den * kNs + num - 1) / num);
}
std::uint64_t unitAtOrAfter(std::uint64_t ns, std::uint64_t num, std::uint64_t den)
{
    std::uint64_t n = static_cast<std::uint64_t>(static_cast<u128>(ns) * num / (static_cast<u128>(den) * kNs));
    while (unitStart(n, num, den) < ns) {
        ++n;
    }
    return n;
}
std::uint32_t ticks(std::uint64_t ns, std::uint64_t rate)
{
    return static_cast<std::uint32_t>(static_cast<u128>(ns) * rate / kNs);
}

std::uint64_t hashOf(const void* data, std::size_t bytes)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = 1469598103934665603ull;
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (; i < bytes; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

void fillFrame(std::uint64_t hostAddress, std::size_t bytes, std::uint64_t frame)
{
    auto* words = reinterpret_cast<std::uint64_t*>(hostAddress);
    for (std::size_t i = 0; i < bytes / 8; ++i) {
        words[i] = (frame << 40) ^ (i * 0x9E3779B97F4A7C15ull);
    }
}

// Indices of the send buffers not queued on the device.
class BufferPool {
public:
    explicit BufferPool(int count)
    {
        for (int i = 0; i < count; ++i) {
            free_.push_back(i);
        }
    }
    // -1 when none came back in time.
    int take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, test::kDefaultDeadline, [this] { return !free_.empty(); })) {
            return -1;
        }
        const int b = free_.front();
        free_.pop_front();
        return b;
    }
    void give(int b)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(b);
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> free_;
};

// What a return callback saw: how often it ran and the last status.
struct Returned {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> status{0};
    std::function<void(qvn_media_buffer*)> callback()
    {
        return [this](qvn_media_buffer* b) {
            status = b->status;
            calls.fetch_add(1);
        };
    }
};

// Return callbacks refer to the test's locals: whatever way a test leaves,
// the device is gone (its buffers given back) before they are.
struct DeviceGuard {
    std::unique_ptr<media_device_zir_tx>& device;
    ~DeviceGuard() { device.reset(); }
};
// The same for one round of a device that lives on: stopped if started.
struct StopGuard {
    media_device_zir_tx* device;
    ~StopGuard()
    {
        qvn_media_device_if_tx::device_info info;
        if (device != nullptr && device->dev_info(info)) {
            device->stop();
        }
    }
};

qvn_media_config videoConfig()
{
    qvn_media_config c;
    c.media_type = 0;
    c.params.video.format = 0;
    c.params.video.interlace = 0;
    c.params.video.frame_rate = QVN_FRAME_RATE_59_94P;
    c.params.video.resolution = QVN_RESOLUTION_1920X1080;
    c.split.divisor = 1;
    c.depth = 0;
    return c;
}

// Stereo, 20 ms per buffer, 1 ms packets.
constexpr std::uint32_t kAudioChunkTicks = 20 * 48;
qvn_media_config audioConfig()
{
    qvn_media_config c;
    c.media_type = 1;
    c.params.audio.value0 = 1000;
    c.params.audio.channels = 2;
    c.split.chunk = 20;
    return c;
}

qvn_media_config ancConfig()
{
    qvn_media_config c;
    c.media_type = 2;
    c.params.anc_frame_rate = QVN_FRAME_RATE_50P;
    return c;
}

class MediaTxE2e : public testing::Test {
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
        }
    }
    void TearDown() override
    {
        device_.reset();
        qvn_close();
    }

    std::shared_ptr<media_device_zir_macOS> card(unsigned i) { return zir_plugin().cards.at(i); }

    // A send device on card 0's first port towards card 1's first port.
    ::testing::AssertionResult makeDevice(const qvn_media_config& config, std::uint16_t port)
    {
        device_ = std::make_unique<media_device_zir_tx>(new qvn_net_device(port_[0]), nullptr);
        if (!device_->init_media_config(&config)) {
            return ::testing::AssertionFailure() << "init_media_config\n" << stack_.hostLog();
        }
        ip_.enabled[0] = 1;
        ip_.dst_addr[0] = port_[1].address;
        ip_.dst_port[0] = port;
        ip_.src_port[0] = port;
        ip_.payload_type = 97;
        if (!device_->ip_config(&ip_)) {
            return ::testing::AssertionFailure() << "ip_config";
        }
        return ::testing::AssertionSuccess();
    }

    json pipeView(unsigned c, const char* direction, const char* essence, unsigned pipe)
    {
        return stack_.controlOk(
            {{"cmd", "media_pipe"}, {"card", c}, {"direction", direction}, {"essence", essence}, {"pipe", pipe}});
    }
    void writebacks(const char* essence, unsigned channel, bool on)
    {
        stack_.controlOk({{"cmd", "dma_fault"},
                          {"card", 0},
                          {"direction", "send"},
                          {"essence", essence},
                          {"channel", channel},
                          {"writebacks", on}});
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
    qvn_net_device port_[2];
    qvn_ip_config ip_;
    std::unique_ptr<media_device_zir_tx> device_;
    qvn_media_buffer_map buffers_;
};

// Card 1's end: a receive pipe and its DMA channel, drained on a thread of
// its own; what arrived is kept by RTP timestamp.
class Receiver {
public:
    struct Frame {
        std::uint64_t hash = 0;
        std::uint32_t bytes = 0;
        std::uint64_t flags = 0;
    };

    Receiver(std::shared_ptr<media_device_zir_macOS> card, unsigned pipe, const qvn_media_config& config,
             const qvn_ip_config& ip, const qvn_net_device& port, std::uint32_t frameBytes)
        : card_(std::move(card)), frameBytes_(frameBytes)
    {
        pipe_ = std::make_unique<n6k_st2110>(pipe, true, &config, kPipeClock, card_->pipe_window());
        const qvn_net_device* devices[2] = {&port, &port};
        ok_ = pipe_->pipe() == static_cast<std::int16_t>(pipe) && pipe_->ip_config(&ip, devices, false) &&
              pipe_->start();
        auto& client = *card_->client;
        zirDriverClient::dextBuffer buffers, ring;
        ok_ = ok_ && client.allocate_buffer(0x4700, frameBytes, kBuffers) == 0 &&
              client.get_buffer(0x4700, buffers) == 0 && buffers.elements.size() == kBuffers &&
              client.allocate_buffer(0x4701, 4096, 1) == 0 && client.get_buffer(0x4701, ring) == 0 &&
              ring.elements.size() == 1;
        if (!ok_) {
            return;
        }
        elements_ = buffers.elements;
        dma_ = std::make_unique<n6k_dma>(pipe, true, false, card_->dma_window(),
                                         n6k_dma::memory_info{ring.elements[0].user_address,
                                                              ring.elements[0].device_address,
                                                              ring.elements[0].size},
                                         0);
        ok_ = dma_->ready();
        if (!ok_) {
            return;
        }
        dma_->set_transfer_size(frameBytes);
        dma_->set_frame_divisor(1);
        for (std::size_t b = 0; b < elements_.size(); ++b) {
            unsigned long address = elements_[b].device_address;
            index_[address] = b;
            ok_ = ok_ && (dma_->set(&address) & 0xFF) == 0;
        }
        ok_ = ok_ && dma_->start(true);
        if (ok_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Receiver()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (dma_ && dma_->running()) {
            dma_->stop(false);
        }
        if (pipe_) {
            pipe_->stop();
        }
        card_->free(0x4700);
        card_->free(0x4701);
    }
    bool ok() const { return ok_; }
    bool overran() const { return overran_.load(); }
    std::map<std::uint32_t, Frame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    static constexpr std::uint32_t kBuffers = 16;

    void run()
    {
        while (!done_) {
            n6k_wait_data rec;
            const std::uint64_t r = dma_->wait(&rec, 1);
            if ((r & n6k_dma::kWaitNone) != 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            Frame f;
            f.flags = r & 0xFFFF;
            f.bytes = rec.frame0;
            const auto it = index_.find(rec.addr0);
            if (it != index_.end()) {
                f.hash = hashOf(reinterpret_cast<const void*>(elements_[it->second].user_address),
                                std::min(rec.frame0, frameBytes_));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_[static_cast<std::uint32_t>(r >> 32)] = f;
            }
            unsigned long address = rec.addr0;
            if ((dma_->set(&address) & 0xFF) != 0) {
                // This side fell behind the card (a frame found no buffer):
                // the channel takes no buffer until it is restarted, and
                // what the card dropped meanwhile is not the sender's doing.
                overran_ = true;
                return;
            }
        }
    }

    std::shared_ptr<media_device_zir_macOS> card_;
    std::uint32_t frameBytes_ = 0;
    std::unique_ptr<n6k_st2110> pipe_;
    std::unique_ptr<n6k_dma> dma_;
    std::vector<zirDriverClient::buffer_info> elements_;
    std::map<std::uint64_t, std::size_t> index_;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> overran_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::uint32_t, Frame> frames_;  // guarded by mutex_
};

// 1080p59.94 frames from card 0 reach card 1 on the frame grid, each with
// the RTP timestamp it was queued with and its own bytes; every buffer
// comes back once, and only frames that were not sent say so.
TEST_F(MediaTxE2e, VideoFramesArriveWithTheirTimestampsAndEveryBufferComesBack)
{
    constexpr int kFrames = 24;
    constexpr int kBuffers = 8;
    const qvn_media_config config = videoConfig();
    ASSERT_TRUE(makeDevice(config, 5006));
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(device_->buffer_bytes());
    ASSERT_EQ(frameBytes, 1920u * 1080u * 5u / 2u);
    ASSERT_TRUE(device_->alloc_device_buffers(kBuffers, buffers_));
    ASSERT_EQ(buffers_.size(), static_cast<std::size_t>(kBuffers));
    ASSERT_GE(buffers_.at(0).size, frameBytes);

    Receiver receiver(card(1), static_cast<unsigned>(device_->pipe_index()), config, ip_, port_[1], frameBytes);
    ASSERT_TRUE(receiver.ok()) << stack_.hostLog();
    ASSERT_TRUE(device_->start()) << stack_.hostLog();

    struct Sent {
        qvn_media_buffer record;
        Returned returned;
        std::uint64_t hash = 0;
    };
    std::vector<Sent> sent(kFrames);
    BufferPool pool(kBuffers);
    DeviceGuard guard{device_};
    const std::uint64_t n0 = unitAtOrAfter(qvn_get_current_tai_ns() + 500000000ull, 60000, 1001);
    for (int f = 0; f < kFrames; ++f) {
        const int b = pool.take();
        ASSERT_GE(b, 0) << "no buffer came back";
        const qvn_media_buffer& element = buffers_.at(static_cast<std::int8_t>(b));
        fillFrame(element.host_addr, frameBytes, static_cast<std::uint64_t>(f));
        sent[f].hash = hashOf(reinterpret_cast<const void*>(element.host_addr), frameBytes);
        sent[f].record = element;
        sent[f].record.size = frameBytes;
        sent[f].record.send_time = unitStart(n0 + f, 60000, 1001);
        sent[f].record.timestamp = ticks(sent[f].record.send_time, 90000);
        auto note = sent[f].returned.callback();
        ASSERT_TRUE(device_->set_buf(&sent[f].record, [note, &pool, b](qvn_media_buffer* p) {
            note(p);
            pool.give(b);
        })) << "frame " << f;
    }
    ASSERT_TRUE(test::eventually([&] {
        for (const Sent& s : sent) {
            if (s.returned.calls == 0) {
                return false;
            }
        }
        return true;
    })) << stack_.hostLog();

    EXPECT_EQ(sent[0].returned.status.load(), kQvnTxStatusFirstStart);
    std::set<std::uint32_t> good;
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(sent[f].returned.calls.load(), 1) << "frame " << f;
        if ((sent[f].returned.status & kQvnTxStatusNotSent) == 0) {
            good.insert(sent[f].record.timestamp);
        }
    }
    ASSERT_FALSE(good.empty());
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(device_->dev_info(info));
    EXPECT_EQ(info.sent, good.size());
    EXPECT_EQ(info.sent + info.skipped + info.flushed_after_error, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(info.descriptor_index, static_cast<std::uint64_t>(kFrames));

    // What the device says it sent is what card 1 got, byte for byte, with
    // the timestamp it was queued with; what it says it did not send never
    // arrived. (A receiving side that fell behind the card on a loaded
    // machine lost frames of its own: then only what arrived is compared.)
    ASSERT_TRUE(test::eventually([&] {
        if (receiver.overran()) {
            return true;
        }
        const auto frames = receiver.frames();
        for (std::uint32_t ts : good) {
            if (frames.count(ts) == 0) {
                return false;
            }
        }
        return true;
    })) << pipeView(1, "receive", "video", static_cast<unsigned>(device_->pipe_index())).dump() << "\n"
        << [&] {
               std::string text = "sent:";
               for (std::uint32_t ts : good) {
                   text += " " + std::to_string(ts);
               }
               text += "\nreceived:";
               for (const auto& [ts, frame] : receiver.frames()) {
                   text += " " + std::to_string(ts) + "/" + std::to_string(frame.flags);
               }
               return text;
           }();
    const auto frames = receiver.frames();
    for (int f = 0; f < kFrames; ++f) {
        const auto it = frames.find(sent[f].record.timestamp);
        if (good.count(sent[f].record.timestamp) != 0) {
            if (receiver.overran() && it == frames.end()) {
                continue;
            }
            ASSERT_NE(it, frames.end());
            EXPECT_EQ(it->second.bytes, frameBytes) << "frame " << f;
            EXPECT_EQ(it->second.hash, sent[f].hash) << "frame " << f;
            EXPECT_EQ(it->second.flags & 0xFF, n6k_dma::kWaitEnd | n6k_dma::kWaitLengthsValid) << "frame " << f;
        } else {
            EXPECT_EQ(it, frames.end()) << "frame " << f << " was reported as not sent";
        }
    }
    EXPECT_FALSE(frames.empty());
    EXPECT_TRUE(device_->stop());
    EXPECT_FALSE(device_->dev_info(info));
}

// Buffers that would start the engine too late are skipped: set_buf takes
// them, gives them back before it returns, and flags them as not sent; a
// buffer in time starts the engine and comes back as sent.
TEST_F(MediaTxE2e, LateBuffersAreSkippedAndFlaggedNotSent)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> offsets;  // presentation time from now, ns; 0: none
        std::vector<std::uint32_t> statuses;
    };
    constexpr std::int64_t kAhead = 300000000;
    const std::vector<Case> cases = {
        {"no presentation time", {0}, {kQvnTxStatusNotSent}},
        {"presentation time gone by", {-10000000}, {kQvnTxStatusNotSent}},
        {"inside the lateness margin", {50000}, {kQvnTxStatusNotSent}},
        {"none, then none again", {0, 0}, {kQvnTxStatusNotSent, kQvnTxStatusNotSent}},
        {"gone by, then in time", {-10000000, kAhead}, {kQvnTxStatusNotSent, kQvnTxStatusFirstStart}},
        {"in time", {kAhead}, {kQvnTxStatusFirstStart}},
    };
    ASSERT_TRUE(makeDevice(audioConfig(), 5010));
    ASSERT_TRUE(device_->alloc_device_buffers(2, buffers_));
    ASSERT_EQ(buffers_.size(), 2u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(device_->start()) << stack_.hostLog();
        std::vector<qvn_media_buffer> records(c.offsets.size(), buffers_.at(0));
        std::vector<Returned> returned(c.offsets.size());
        StopGuard guard{device_.get()};
        std::uint64_t skipped = 0;
        const std::uint64_t now = qvn_get_current_tai_ns();
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            const std::uint64_t at = now + static_cast<std::uint64_t>(c.offsets[i]) + i * 20000000ull;
            records[i].send_time = c.offsets[i] == 0 ? 0 : at;
            records[i].timestamp = ticks(now + i * 20000000ull, 48000);
            records[i].status = 0xFFFF;
            ASSERT_TRUE(device_->set_buf(&records[i], returned[i].callback()));
            if ((c.statuses[i] & kQvnTxStatusNotSent) != 0) {
                // Given back before set_buf returned, flagged as not sent.
                EXPECT_EQ(returned[i].calls.load(), 1);
                EXPECT_EQ(records[i].status, c.statuses[i]);
                ++skipped;
            }
        }
        ASSERT_TRUE(test::eventually([&] {
            for (const Returned& r : returned) {
                if (r.calls == 0) {
                    return false;
                }
            }
            return true;
        })) << stack_.hostLog();
        for (std::size_t i = 0; i < returned.size(); ++i) {
            EXPECT_EQ(returned[i].calls.load(), 1) << i;
            EXPECT_EQ(returned[i].status.load(), c.statuses[i]) << i;
        }
        qvn_media_device_if_tx::device_info info;
        ASSERT_TRUE(device_->dev_info(info));
        EXPECT_EQ(info.skipped, skipped);
        EXPECT_TRUE(device_->stop());
    }
}

// The non-blocking calls are refused without touching the retry flag.
TEST_F(MediaTxE2e, NonBlockingCallsAreRefused)
{
    ASSERT_TRUE(makeDevice(audioConfig(), 5012));
    ASSERT_TRUE(device_->start());
    qvn_media_buffer record;
    bool retry = true;
    EXPECT_FALSE(device_->set_buf(&record, retry));
    EXPECT_TRUE(retry);
    retry = false;
    EXPECT_FALSE(device_->set_buf(&record, retry));
    EXPECT_FALSE(retry);
    EXPECT_FALSE(device_->is_put(&record));
    std::uint8_t* packet = nullptr;
    bool busy = false;
    EXPECT_FALSE(device_->get_rtp_buf(&packet, busy));
    EXPECT_FALSE(device_->commit_rtp(8, 0, nullptr));
    // Refusals of the blocking call: no buffer, no callback.
    EXPECT_FALSE(device_->set_buf(nullptr, [](qvn_media_buffer*) {}));
    EXPECT_FALSE(device_->set_buf(&record, std::function<void(qvn_media_buffer*)>()));
    EXPECT_TRUE(device_->stop());
    EXPECT_FALSE(device_->stop());
    Returned r;
    EXPECT_FALSE(device_->set_buf(&record, r.callback()));
    EXPECT_EQ(r.calls.load(), 0);
}

// With the FIFO full of buffers due seconds from now, a further set_buf
// waits; stop makes it return false, and every queued buffer comes back
// through its callback flagged as flushed, not sent.
TEST_F(MediaTxE2e, StopReleasesAWaitingCallerAndGivesEveryQueuedBufferBack)
{
    ASSERT_TRUE(makeDevice(audioConfig(), 5014));
    ASSERT_TRUE(device_->alloc_device_buffers(1, buffers_));
    ASSERT_TRUE(device_->start());
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(device_->dev_info(info));
    const std::size_t depth = info.fifo_depth;
    ASSERT_GT(depth, 1u);

    std::vector<qvn_media_buffer> records(depth + 1, buffers_.at(0));
    std::vector<Returned> returned(depth + 1);
    Returned again;
    qvn_media_buffer record = buffers_.at(0);
    DeviceGuard guard{device_};
    const std::uint64_t t0 = qvn_get_current_tai_ns() + 5 * kNs;
    for (std::size_t i = 0; i <= depth; ++i) {
        records[i].send_time = t0 + i * 20000000ull;
        records[i].timestamp = ticks(t0, 48000) + static_cast<std::uint32_t>(i) * kAudioChunkTicks;
    }
    for (std::size_t i = 0; i < depth; ++i) {
        ASSERT_TRUE(device_->set_buf(&records[i], returned[i].callback())) << i;
    }
    std::atomic<bool> entered{false};
    auto waiting = std::async(std::launch::async, [&] {
        entered = true;
        return device_->set_buf(&records[depth], returned[depth].callback());
    });
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    EXPECT_TRUE(device_->stop());
    ASSERT_EQ(waiting.wait_for(test::kDefaultDeadline), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(returned[depth].calls.load(), 0);
    for (std::size_t i = 0; i < depth; ++i) {
        EXPECT_EQ(returned[i].calls.load(), 1) << i;
        const std::uint32_t expected = kNotSentFlushed | (i == 0 ? kQvnTxStatusFirstStart : 0u);
        EXPECT_EQ(returned[i].status.load(), expected) << i;
    }
    const json view = pipeView(0, "send", "audio", static_cast<unsigned>(device_->pipe_index()));
    EXPECT_EQ(view["dma"]["running"], 0) << view.dump();

    // Started again, the device sends as new.
    ASSERT_TRUE(device_->start());
    record.send_time = qvn_get_current_tai_ns() + 300000000ull;
    record.timestamp = ticks(record.send_time, 48000);
    ASSERT_TRUE(device_->set_buf(&record, again.callback()));
    ASSERT_TRUE(test::eventually([&] { return again.calls.load() == 1; })) << stack_.hostLog();
    EXPECT_EQ(again.status.load(), kQvnTxStatusFirstStart);
    EXPECT_TRUE(device_->stop());
}

// An engine that sends and stops without writing any write-back record
// (the card's write-backs are off): the worker first sees it running and
// waits, then finds it stopped and gives every buffer back flagged as not
// sent; the next buffer restarts the engine.
TEST_F(MediaTxE2e, EngineThatStopsWithoutWriteBacksGivesItsBuffersBack)
{
    ASSERT_TRUE(makeDevice(audioConfig(), 5016));
    ASSERT_TRUE(device_->alloc_device_buffers(1, buffers_));
    const auto channel = static_cast<unsigned>(device_->pipe_index());
    writebacks("audio", channel, false);
    ASSERT_TRUE(device_->start());

    constexpr int kCount = 3;
    std::vector<qvn_media_buffer> records(kCount, buffers_.at(0));
    std::vector<Returned> returned(kCount);
    Returned next;
    qvn_media_buffer record = buffers_.at(0);
    DeviceGuard guard{device_};
    // The engine waits for its start time past the worker's first stall
    // check, so that check finds it running.
    const std::uint64_t t0 = qvn_get_current_tai_ns() + 2 * kNs;
    for (int i = 0; i < kCount; ++i) {
        records[i].send_time = t0 + static_cast<std::uint64_t>(i) * 20000000ull;
        records[i].timestamp = ticks(t0, 48000) + static_cast<std::uint32_t>(i) * kAudioChunkTicks;
        ASSERT_TRUE(device_->set_buf(&records[i], returned[i].callback()));
    }
    ASSERT_TRUE(test::eventually([&] {
        for (const Returned& r : returned) {
            if (r.calls == 0) {
                return false;
            }
        }
        return true;
    })) << stack_.hostLog();
    const json view = pipeView(0, "send", "audio", channel);
    EXPECT_EQ(view["dma"]["taken"], kCount) << view.dump();
    EXPECT_EQ(view["dma"]["records"], 0) << view.dump();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(returned[i].calls.load(), 1) << i;
        EXPECT_EQ(returned[i].status.load() & kNotSentFlushed, kNotSentFlushed) << i;
    }

    writebacks("audio", channel, true);
    record.send_time = qvn_get_current_tai_ns() + 300000000ull;
    record.timestamp = ticks(record.send_time, 48000);
    ASSERT_TRUE(device_->set_buf(&record, next.callback()));
    ASSERT_TRUE(test::eventually([&] { return next.calls.load() == 1; })) << stack_.hostLog();
    EXPECT_EQ(next.status.load(), kQvnTxStatusRestart);
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(device_->dev_info(info));
    EXPECT_EQ(info.sent, 1u);
    EXPECT_EQ(info.starts, 2u);  // the first start and the restart
    EXPECT_TRUE(device_->stop());
}

// An engine that runs dry and stops without a record of it (the last
// frame's write-back was written, the record of running dry was not): the
// next frame comes with a timestamp jump, so it waits for the queue to
// drain, and must not wait for ever. It is skipped as the engine's reset,
// flagged as not sent, and the frame after it restarts the engine.
TEST_F(MediaTxE2e, EngineThatRunsDryWithoutARecordDoesNotBlockTheNextFrame)
{
    // The cards' ProRes capability (a feature flag of their capacity words).
    for (std::uint64_t word : {0x20004u, 0x30004u}) {
        const auto v = stack_.controlOk({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", word}, {"width", 32}})
                           .value("value", std::uint64_t{0});
        stack_.controlOk(
            {{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", word}, {"value", v | (1u << 26)}, {"width", 32}});
    }
    // One-byte ProRes frames at 50p: one packet early in the frame period,
    // so the engine runs dry most of a period after the frame's write-back.
    qvn_media_config config;
    config.media_type = 0;
    config.params.video.format = 4;
    config.params.video.frame_rate = QVN_FRAME_RATE_50P;
    config.params.video.resolution = QVN_RESOLUTION_1920X1080;
    config.params.video.max_unit_size = 65536;
    config.split.divisor = 1;
    ASSERT_TRUE(makeDevice(config, 5020));
    ASSERT_EQ(device_->prores_streams(), 1);
    ASSERT_TRUE(device_->alloc_device_buffers(2, buffers_));
    const auto channel = static_cast<unsigned>(device_->pipe_index());
    auto dma = [&] { return pipeView(0, "send", "video", channel)["dma"]; };

    // Turns the write-backs off from the return callback of the frame, as
    // early as the host can know the frame has left.
    std::atomic<bool> probe{false};
    bool silent = false;
    qvn_media_buffer first = buffers_.at(0);
    Returned firstReturned, nextReturned, afterReturned;
    qvn_media_buffer next = buffers_.at(1);
    qvn_media_buffer after = buffers_.at(1);
    DeviceGuard guard{device_};
    for (int attempt = 0; attempt < 10 && !silent; ++attempt) {
        ASSERT_TRUE(device_->start());
        const json before = dma();
        first = buffers_.at(0);
        first.size = 1;
        first.send_time = unitStart(unitAtOrAfter(qvn_get_current_tai_ns() + 200000000ull, 50, 1), 50, 1);
        first.timestamp = ticks(first.send_time, 90000);
        firstReturned.calls = 0;
        probe = true;
        auto note = firstReturned.callback();
        ASSERT_TRUE(device_->set_buf(&first, [&, note](qvn_media_buffer* p) {
            if (probe.exchange(false) && (p->status & kQvnTxStatusNotSent) == 0) {
                writebacks("video", channel, false);
            }
            note(p);
        }));
        ASSERT_TRUE(test::eventually([&] { return firstReturned.calls.load() == 1; })) << stack_.hostLog();
        ASSERT_EQ(firstReturned.status.load() & kQvnTxStatusNotSent, 0u);
        ASSERT_TRUE(test::eventually([&] { return dma()["no_desc"] > before["no_desc"]; }));
        silent = dma()["records"] == before["records"].get<std::uint64_t>() + 1;
        writebacks("video", channel, true);
        if (!silent) {
            ASSERT_TRUE(device_->stop());
        }
    }
    if (!silent) {
        GTEST_SKIP() << "the write-backs could not be turned off between the frame and the engine running dry";
    }

    next.size = 1;
    next.send_time = qvn_get_current_tai_ns() + 300000000ull;
    next.timestamp = first.timestamp + 7 * 1800 + 77;  // off the frame grid: a jump
    auto queued = std::async(std::launch::async, [&] { return device_->set_buf(&next, nextReturned.callback()); });
    if (queued.wait_for(test::kDefaultDeadline) != std::future_status::ready) {
        device_->stop();
        queued.wait();
        FAIL() << "set_buf waited for ever on an engine that had drained";
    }
    EXPECT_TRUE(queued.get());
    EXPECT_EQ(nextReturned.calls.load(), 1);
    EXPECT_EQ(nextReturned.status.load(), kQvnTxStatusNotSent);

    after = next;
    after.send_time = next.send_time + 20000000ull;
    after.timestamp = next.timestamp + 1800;
    ASSERT_TRUE(device_->set_buf(&after, afterReturned.callback()));
    ASSERT_TRUE(test::eventually([&] { return afterReturned.calls.load() == 1; })) << stack_.hostLog();
    EXPECT_EQ(afterReturned.status.load(), kQvnTxStatusRestart);
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(device_->dev_info(info));
    EXPECT_EQ(info.sent, 2u);
    EXPECT_EQ(info.skipped, 1u);
    EXPECT_TRUE(device_->stop());
}

// The last frame an application queues before it pauses, as the engine
// runs dry: the device reads the engine running and the engine runs dry
// right after (the card's hold_dry fault places it there), so the frame
// lands in a stopped FIFO and is never taken. It comes back flagged as not
// sent with the engine's "No-Desc" record, before the worker's stall check
// (c_stall_threshold empty polls) would have forced it out, and the frame
// before it comes back sent. After the pause the stream goes on: the next
// frame is skipped as the restart's reset and the one after it restarts the
// engine; the restart drops the frame that raced.
TEST_F(MediaTxE2e, FrameQueuedAsTheEngineRunsDryComesBackNotSentWithItsRecord)
{
    const qvn_media_config config = videoConfig();
    ASSERT_TRUE(makeDevice(config, 5024));
    const auto frameBytes = static_cast<std::uint32_t>(device_->buffer_bytes());
    ASSERT_TRUE(device_->alloc_device_buffers(2, buffers_));
    ASSERT_EQ(buffers_.size(), 2u);
    const auto channel = static_cast<unsigned>(device_->pipe_index());
    auto dma = [&] { return pipeView(0, "send", "video", channel)["dma"]; };
    auto holdDry = [&](bool on) {
        stack_.controlOk({{"cmd", "dma_fault"},
                          {"card", 0},
                          {"direction", "send"},
                          {"essence", "video"},
                          {"channel", channel},
                          {"hold_dry", on}});
    };
    auto frameAt = [&](int buffer, std::uint64_t n) {
        qvn_media_buffer record = buffers_.at(static_cast<std::int8_t>(buffer));
        record.size = frameBytes;
        record.send_time = unitStart(n, 60000, 1001);
        record.timestamp = ticks(record.send_time, 90000);
        return record;
    };
    DeviceGuard guard{device_};

    // The device's own status read must be the first after the release; a
    // stall check of the worker's that reads it first (once every
    // c_stall_threshold polls) spoils the round, which is then run again.
    std::deque<Returned> returned;
    qvn_media_buffer last, raced;
    std::uint64_t pollsBefore = 0;
    std::atomic<std::uint64_t> pollsAtReturn{0};
    bool placed = false;
    for (int attempt = 0; attempt < 5 && !placed; ++attempt) {
        holdDry(true);
        ASSERT_TRUE(device_->start()) << stack_.hostLog();
        const std::uint64_t noDescBefore = dma()["no_desc"].get<std::uint64_t>();
        returned.clear();
        returned.resize(2);
        const std::uint64_t n0 = unitAtOrAfter(qvn_get_current_tai_ns() + 200000000ull, 60000, 1001);
        last = frameAt(0, n0);
        ASSERT_TRUE(device_->set_buf(&last, returned[0].callback()));
        // The engine sent it and ran out: it waits, held, with the frame's
        // record kept back.
        ASSERT_TRUE(test::eventually([&] { return dma()["dry_due"] == 1; }))
            << dma().dump() << stack_.hostLog();
        EXPECT_EQ(returned[0].calls.load(), 0);
        holdDry(false);
        raced = frameAt(1, n0 + 1);
        pollsBefore = device_->worker_polls();
        auto note = returned[1].callback();
        ASSERT_TRUE(device_->set_buf(&raced, [&, note](qvn_media_buffer* p) {
            pollsAtReturn = device_->worker_polls();
            note(p);
        }));
        const json view = dma();
        placed = view["queued"] == 1 && view["running"] == 0 && view["no_desc"] == noDescBefore + 1;
        if (!placed) {
            ASSERT_TRUE(test::eventually([&] { return returned[0].calls == 1 && returned[1].calls == 1; }))
                << stack_.hostLog();
            ASSERT_TRUE(device_->stop());
        }
    }
    ASSERT_TRUE(placed) << "the worker read the engine's status first in every round";

    ASSERT_TRUE(test::eventually([&] { return returned[0].calls == 1 && returned[1].calls == 1; }))
        << dma().dump() << stack_.hostLog();
    EXPECT_EQ(returned[0].status.load(), kQvnTxStatusFirstStart) << "the frame before it was sent";
    EXPECT_EQ(returned[1].status.load(), kNotSentFlushed);
    EXPECT_LT(pollsAtReturn.load() - pollsBefore, std::uint64_t{media_device_zir_tx::c_stall_threshold})
        << "given back by the stall check, not with the engine's record";
    EXPECT_EQ(returned[0].calls.load(), 1);
    EXPECT_EQ(returned[1].calls.load(), 1);

    // The application goes on after its pause.
    Returned reset, restart;
    const std::uint64_t n1 = unitAtOrAfter(qvn_get_current_tai_ns() + 500000000ull, 60000, 1001);
    qvn_media_buffer next = frameAt(0, n1);
    qvn_media_buffer after = frameAt(1, n1 + 1);
    ASSERT_TRUE(device_->set_buf(&next, reset.callback()));
    EXPECT_EQ(reset.calls.load(), 1);
    EXPECT_EQ(reset.status.load(), kQvnTxStatusNotSent);
    ASSERT_TRUE(device_->set_buf(&after, restart.callback()));
    ASSERT_TRUE(test::eventually([&] { return restart.calls.load() == 1; })) << stack_.hostLog();
    EXPECT_EQ(restart.status.load(), kQvnTxStatusRestart);
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(device_->dev_info(info));
    EXPECT_EQ(info.sent, 2u);
    EXPECT_EQ(info.skipped, 2u);
    EXPECT_EQ(info.starts, 2u);
    const json view = dma();
    EXPECT_EQ(view["dropped"], 1) << "the restart drops the frame that raced, never taken: " << view.dump();
    EXPECT_EQ(view["queued"], 0) << view.dump();
    EXPECT_TRUE(device_->stop());
}

// The plug-in's device factory makes the send device for a send stream and
// runs its configuration.
TEST_F(MediaTxE2e, PluginMakesAConfiguredSendDevice)
{
    qvn_media_config config = audioConfig();
    std::unique_ptr<qvn_media_device_if> made(
        plugin_new_media_device_zir(new qvn_net_device(port_[0]), nullptr, QVN_IO_SEND, &config));
    ASSERT_NE(made, nullptr) << stack_.hostLog();
    auto* tx = dynamic_cast<media_device_zir_tx*>(made.get());
    ASSERT_NE(tx, nullptr);
    EXPECT_GE(tx->pipe_index(), 0);
    EXPECT_NE(tx->name().find("-txaud-"), std::string::npos) << tx->name();
    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = port_[1].address;
    ip.dst_port[0] = 5024;
    ip.src_port[0] = 5024;
    ip.payload_type = 97;
    ASSERT_TRUE(tx->ip_config(&ip));
    EXPECT_TRUE(tx->start());
    EXPECT_TRUE(tx->stop());
}

// Closing the library under a started send device stops it: every queued
// buffer comes back flagged as flushed, not sent, and the device refuses
// further buffers.
TEST_F(MediaTxE2e, ClosingTheLibraryGivesQueuedBuffersBack)
{
    ASSERT_TRUE(makeDevice(audioConfig(), 5022));
    ASSERT_TRUE(device_->alloc_device_buffers(1, buffers_));
    constexpr int kCount = 4;
    std::vector<qvn_media_buffer> records(kCount, buffers_.at(0));
    std::vector<Returned> returned(kCount);
    Returned late;
    qvn_media_buffer after = buffers_.at(0);
    DeviceGuard guard{device_};
    ASSERT_TRUE(device_->start());
    const std::uint64_t t0 = qvn_get_current_tai_ns() + 5 * kNs;
    for (int i = 0; i < kCount; ++i) {
        records[i].send_time = t0 + static_cast<std::uint64_t>(i) * 20000000ull;
        records[i].timestamp = ticks(t0, 48000) + static_cast<std::uint32_t>(i) * kAudioChunkTicks;
        ASSERT_TRUE(device_->set_buf(&records[i], returned[i].callback()));
    }
    qvn_close();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(returned[i].calls.load(), 1) << i;
        EXPECT_EQ(returned[i].status.load() & kNotSentFlushed, kNotSentFlushed) << i;
    }
    after.send_time = t0;
    EXPECT_FALSE(device_->set_buf(&after, late.callback()));
    EXPECT_EQ(late.calls.load(), 0);
    EXPECT_FALSE(device_->start());
}

// Ancillary packets go one by one through the card's ancillary-data
// engine: each packet slot of this pipe in turn, wrapping after the pipe's
// share of descriptor ids, each packet leaving with its own bytes.
TEST_F(MediaTxE2e, AncillaryPacketsLeaveOneByOneThroughTheirSlots)
{
    ASSERT_TRUE(makeDevice(ancConfig(), 5018));
    ASSERT_TRUE(device_->per_packet());
    ASSERT_TRUE(device_->start());
    stack_.controlOk({{"cmd", "framepulse"}, {"card", 0}, {"generator", true}});
    const std::uint32_t perPipe = card(0)->client->boot_config().tx_slot_count >> 5;
    ASSERT_GT(perPipe, 2u);
    const std::uint32_t base = perPipe * static_cast<std::uint32_t>(device_->pipe_index());
    const unsigned count = perPipe + 2;  // wraps once
    constexpr std::uint64_t kLead = 500000000;  // ns

    // A slot already written into is never lent twice while queued.
    std::map<std::uint32_t, std::string> expected;  // id -> bytes
    auto hex = [](const std::vector<std::uint8_t>& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (std::uint8_t b : bytes) {
            text.push_back(digits[b >> 4]);
            text.push_back(digits[b & 15]);
        }
        return text;
    };
    json sentPackets = json::array();
    auto collect = [&] {
        const json reply = stack_.controlOk({{"cmd", "anc_tx"}, {"card", 0}});
        for (const json& p : reply["packets"]) {
            sentPackets.push_back(p);
        }
    };
    std::vector<std::string> order;
    for (unsigned k = 0; k < count; ++k) {
        if (k == perPipe) {
            // The first round must have left before its slots are reused.
            ASSERT_TRUE(test::eventually([&] {
                collect();
                return sentPackets.size() >= perPipe;
            })) << stack_.hostLog();
        }
        std::uint8_t* packet = nullptr;
        bool busy = false;
        ASSERT_TRUE(test::eventually([&] { return device_->get_rtp_buf(&packet, busy); })) << k;
        ASSERT_NE(packet, nullptr);
        const std::vector<std::uint8_t> bytes = {0x80, 0x64, static_cast<std::uint8_t>(k >> 8),
                                                 static_cast<std::uint8_t>(k), 0xA0, 0xB1, 0xC2,
                                                 static_cast<std::uint8_t>(k * 7)};
        std::memcpy(packet, bytes.data(), bytes.size());
        order.push_back(hex(bytes));
        // Far enough ahead that a test thread stalled by a loaded machine
        // between reading the clock and committing still commits in time:
        // a packet whose frame period has passed is dropped, not sent late.
        const std::uint64_t due = qvn_get_current_tai_ns() + kLead;
        ASSERT_TRUE(device_->commit_rtp(static_cast<std::uint16_t>(bytes.size()), due, nullptr)) << k;
    }
    ASSERT_TRUE(test::eventually([&] {
        collect();
        return sentPackets.size() >= count;
    })) << stack_.hostLog();
    ASSERT_EQ(sentPackets.size(), count) << sentPackets.dump();
    for (unsigned k = 0; k < count; ++k) {
        EXPECT_EQ(sentPackets[k]["pipe"], device_->pipe_index()) << k;
        EXPECT_EQ(sentPackets[k]["id"], base + k % perPipe) << k;
        EXPECT_EQ(sentPackets[k]["data"], order[k]) << k;
    }
    // More than a slot holds is refused: the card would read the next slot.
    std::uint8_t* packet = nullptr;
    bool busy = false;
    ASSERT_TRUE(test::eventually([&] { return device_->get_rtp_buf(&packet, busy); }));
    EXPECT_FALSE(device_->commit_rtp(static_cast<std::uint16_t>(card(0)->client->boot_config().slot_size0 + 1),
                                     qvn_get_current_tai_ns() + kLead, nullptr));
    EXPECT_FALSE(device_->commit_rtp(0, qvn_get_current_tai_ns(), nullptr));
    // Frames are not the ancillary device's business.
    Returned r;
    qvn_media_buffer record;
    EXPECT_FALSE(device_->set_buf(&record, r.callback()));
    qvn_media_device_if_tx::device_info info;
    EXPECT_FALSE(device_->dev_info(info));
    stack_.controlOk({{"cmd", "framepulse"}, {"card", 0}, {"generator", false}});
    EXPECT_TRUE(device_->stop());
}

// A started send device with nothing queued has no write-back to wait for:
// its worker sleeps instead of polling the channel, the next buffer wakes
// it, it sleeps again once the engine has run dry, and a stop ends it at
// once.
TEST_F(MediaTxE2e, IdleWorkerSleepsUntilABufferIsQueued)
{
    ASSERT_TRUE(makeDevice(videoConfig(), 5030));
    ASSERT_TRUE(device_->alloc_device_buffers(2, buffers_));
    DeviceGuard guard{device_};
    // Far longer than the channel's 2 ms poll period: a polling worker
    // would be seen many times over.
    constexpr auto kWindow = 200ms;
    auto pollsAcross = [&] {
        const std::uint64_t before = device_->worker_polls();
        std::this_thread::sleep_for(kWindow);
        return device_->worker_polls() - before;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(device_->start()) << stack_.hostLog();
        ASSERT_TRUE(test::eventually([&] { return device_->worker_parked(); }));
        EXPECT_EQ(pollsAcross(), 0u);
        EXPECT_TRUE(device_->worker_parked());

        qvn_media_buffer record = buffers_.at(0);
        record.size = static_cast<std::uint32_t>(device_->buffer_bytes());
        record.send_time = unitStart(unitAtOrAfter(qvn_get_current_tai_ns() + 300000000ull, 60000, 1001), 60000, 1001);
        record.timestamp = ticks(record.send_time, 90000);
        Returned returned;
        ASSERT_TRUE(device_->set_buf(&record, returned.callback()));
        ASSERT_TRUE(test::eventually([&] { return returned.calls.load() == 1; })) << stack_.hostLog();
        EXPECT_EQ(returned.status.load(), kQvnTxStatusFirstStart);
        EXPECT_GT(device_->worker_polls(), 0u);

        // The engine runs dry after the frame and says so; then nothing is
        // left to wait for.
        ASSERT_TRUE(test::eventually([&] { return device_->worker_parked(); })) << stack_.hostLog();
        EXPECT_EQ(pollsAcross(), 0u);
        qvn_media_device_if_tx::device_info info;
        ASSERT_TRUE(device_->dev_info(info));
        EXPECT_EQ(info.sent, 1u);
        EXPECT_EQ(info.skipped, 0u);
        EXPECT_TRUE(device_->stop());
        EXPECT_FALSE(device_->worker_parked());
    }
}


// A stop that cannot go on at once — here it waits for the device while a
// set_buf hands a skipped buffer back through a callback that is held —
// finds nothing to collect once its cleaning pass is done: the worker
// sleeps instead of polling the channel over and over, the stop still ends
// it, and the held buffer comes back once.
TEST_F(MediaTxE2e, WorkerSleepsThroughAStopHeldOpenAfterItsCleaningPass)
{
    ASSERT_TRUE(makeDevice(videoConfig(), 5032));
    ASSERT_TRUE(device_->alloc_device_buffers(1, buffers_));
    // No presentation time: skipped, and handed back before set_buf returns.
    qvn_media_buffer record = buffers_.at(0);
    record.size = static_cast<std::uint32_t>(device_->buffer_bytes());
    record.send_time = 0;
    record.timestamp = 0;
    Returned skipped, again;
    std::mutex heldMutex;
    std::condition_variable heldCv;
    bool release = false;
    std::atomic<bool> entered{false};
    auto releaseCallback = [&] {
        std::lock_guard<std::mutex> lock(heldMutex);
        release = true;
        heldCv.notify_all();
    };
    DeviceGuard guard{device_};
    std::future<bool> setting, stopping;
    // However the test leaves, the callback is let go before the futures
    // wait for their threads.
    struct Release {
        std::function<void()> go;
        ~Release() { go(); }
    } releaseOnExit{releaseCallback};

    ASSERT_TRUE(device_->start()) << stack_.hostLog();
    ASSERT_TRUE(test::eventually([&] { return device_->worker_parked(); }));
    const std::uint64_t pollsBeforeStop = device_->worker_polls();
    auto note = skipped.callback();
    setting = std::async(std::launch::async, [&, note] {
        return device_->set_buf(&record, [&, note](qvn_media_buffer* p) {
            entered = true;
            std::unique_lock<std::mutex> lock(heldMutex);
            heldCv.wait(lock, [&] { return release; });
            note(p);
        });
    });
    ASSERT_TRUE(test::eventually([&] { return entered.load(); })) << stack_.hostLog();
    stopping = std::async(std::launch::async, [&] { return device_->stop(); });
    qvn_media_device_if_tx::device_info info;
    ASSERT_TRUE(test::eventually([&] { return !device_->dev_info(info); })) << "the stop did not begin";

    // The stop's own pass, then sleep.
    ASSERT_TRUE(test::eventually(
        [&] { return device_->worker_polls() > pollsBeforeStop && device_->worker_parked(); }))
        << "polls during the held stop: " << device_->worker_polls() - pollsBeforeStop << "\n"
        << stack_.hostLog();
    const std::uint64_t pollsParked = device_->worker_polls();
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the stop was not held open";

    releaseCallback();
    ASSERT_EQ(setting.wait_for(test::kDefaultDeadline), std::future_status::ready);
    EXPECT_TRUE(setting.get());
    ASSERT_EQ(stopping.wait_for(test::kDefaultDeadline), std::future_status::ready) << stack_.hostLog();
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(device_->worker_polls(), pollsParked) << "the worker polled again after it slept";
    EXPECT_FALSE(device_->worker_parked());
    EXPECT_EQ(skipped.calls.load(), 1);
    EXPECT_EQ(skipped.status.load(), kQvnTxStatusNotSent);

    // Started again, the device sends as new.
    record.send_time = unitStart(unitAtOrAfter(qvn_get_current_tai_ns() + 300000000ull, 60000, 1001), 60000, 1001);
    record.timestamp = ticks(record.send_time, 90000);
    ASSERT_TRUE(device_->start()) << stack_.hostLog();
    ASSERT_TRUE(device_->set_buf(&record, again.callback()));
    ASSERT_TRUE(test::eventually([&] { return again.calls.load() == 1; })) << stack_.hostLog();
    EXPECT_EQ(again.status.load(), kQvnTxStatusFirstStart);
    EXPECT_TRUE(device_->stop());
}

}  // namespace
