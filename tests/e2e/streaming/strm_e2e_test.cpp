// The card video and audio stream end to end in one process: a send stream
// on one simulated card, a receive stream on the other, the frames crossing
// the driver host's media network through the card send and receive
// devices.

#include "streaming/core/strm/qvn_strm.h"

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/rest/hpsClient.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

// Generous: a loaded two-core machine may move the frames slowly.
constexpr auto kDeadline = 120s;
constexpr std::uint32_t kGroup = 0xEF010203;  // 239.1.2.3
constexpr std::uint16_t kPort = 5004;
// How far ahead of now a stream's first unit is stamped. The card starts
// on that unit's time; a card that only gets to the start after the time
// has passed still sends each unit under its own time, late, and shows the
// late start, upon which the send device lets the engine drain and starts
// it afresh. The lead keeps that rare on a loaded machine.
constexpr auto kLead = std::chrono::milliseconds(1500);

std::uint32_t ipOf(const std::string& dotted)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        return 0;
    }
    return a << 24 | b << 16 | c << 8 | d;
}

std::uint32_t codeOf(const qvn_exception& e)
{
    return static_cast<std::uint32_t>(e.num());
}

// Runs `call`; the library's result code (0 for success).
template <class F>
std::uint32_t attempt(F&& call)
{
    try {
        call();
        return 0;
    } catch (const qvn_exception& e) {
        return codeOf(e);
    }
}

qvn_dev_conf_t ordinaryDev()
{
    qvn_dev_conf_t d = {};
    d.queue_flag = 1;
    d.host_conversion = 1;
    d.audio_block_time = 1;
    return d;
}

qvn_media_conf_t video1080p(qvn_video_app_format_t app)
{
    qvn_media_conf_t m = {};
    m.video.rtp.format = 0;
    m.video.rtp.frame_rate = QVN_FRAME_RATE_59_94P;
    m.video.rtp.resolution = QVN_RESOLUTION_1920X1080;
    m.video.app.format = app;
    m.video.app.frame_rate = QVN_FRAME_RATE_59_94P;
    m.video.app.resolution = QVN_RESOLUTION_1920X1080;
    return m;
}

qvn_media_conf_t audio(std::uint8_t channels)
{
    qvn_media_conf_t m = {};
    m.audio.network.value0 = 1000;
    m.audio.network.channels = channels;
    m.audio.app.channels = channels;
    return m;
}

struct Media {
    qvn_media_type_t type;
    qvn_media_conf_t conf;
    std::uint32_t clock;  // RTP clock
    qvn_frame_rate_t rate;
    std::chrono::nanoseconds period;
};

Media video()
{
    return {QVN_MEDIA_VIDEO, video1080p(QVN_APP_FORMAT_10BIT_422_NETWORK), 90000, QVN_FRAME_RATE_59_94P,
            std::chrono::nanoseconds(16683333)};
}

// 8-bit 4:2:2 at both ends: converted to the network format on the
// sending application's thread and back on the receiving side's player;
// 8 bits widen to 10 and narrow back without loss.
Media video8bit()
{
    Media m = video();
    m.conf = video1080p(QVN_APP_FORMAT_8BIT_422);
    return m;
}

Media audio8()
{
    return {QVN_MEDIA_AUDIO, audio(8), 48000, QVN_FRAME_RATE_59_94P, std::chrono::nanoseconds(1000000)};
}

class StrmE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(stack_.selectPtpCard(0, &error)) << error;
        ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
        ASSERT_EQ(zir_plugin().hps_clients.size(), 2u);
        for (unsigned card = 0; card < 2; ++card) {
            std::vector<inteface_info> list;
            ASSERT_EQ(zir_plugin().hps_clients[card]->get_interface_info(list), 0);
            for (const inteface_info& i : list) {
                if (i.if_name == "maceth0") {
                    address_[card] = ipOf(i.ip_addr);
                }
            }
            ASSERT_NE(address_[card], 0u) << "card " << card << " has no maceth0 address";
        }
    }
    void TearDown() override
    {
        tx_.reset();
        rx_.reset();
        qvn_close();
    }

    qvn_ip_conf_v1_t ipConf(bool receive) const
    {
        qvn_ip_conf_v1_t ip = {};
        ip.enabled[0] = 1;
        ip.dst_addr[0] = kGroup;
        ip.src_addr[0] = address_[0];
        const std::uint16_t ports[4] = {kPort, 0, kPort, 0};
        std::memcpy(ip.ports, ports, sizeof ports);
        ip.payload_type[0] = 96;
        if (receive) {
            ip.local_addr[0] = address_[1];
        }
        return ip;
    }

    std::unique_ptr<qvn_strm> make(qvn_io_type_t io, const Media& m, std::uint32_t buffers)
    {
        auto s = std::make_unique<qvn_strm>(qvn_manager_factory_instance(), io, m.type, QVN_MEMORY_HOST, false,
                                            ordinaryDev());
        const qvn_allocation_t alloc = {{buffers, buffers, 0, buffers}};
        s->set_sys_conf(nullptr, &alloc);
        s->set_media_conf(m.conf);
        s->set_ip_conf(ipConf(io == QVN_IO_RECEIVE));
        return s;
    }

    void openReceive(const Media& m, std::uint32_t buffers)
    {
        ASSERT_EQ(attempt([&] { rx_ = make(QVN_IO_RECEIVE, m, buffers); }), 0u) << stack_.hostLog();
        ASSERT_EQ(attempt([&] { rx_->start(); }), 0u);
        rx_->enable_select(true);
    }

    void openSend(const Media& m, std::uint32_t buffers)
    {
        ASSERT_EQ(attempt([&] { tx_ = make(QVN_IO_SEND, m, buffers); }), 0u) << stack_.hostLog();
        ASSERT_EQ(attempt([&] { tx_->start(); }), 0u);
        tx_->enable_select(true);
    }

    // Both streams configured and started, receiver first.
    void open(const Media& m, std::uint32_t buffers)
    {
        ASSERT_NO_FATAL_FAILURE(openReceive(m, buffers));
        ASSERT_NO_FATAL_FAILURE(openSend(m, buffers));
    }

    // The card sends on the media's time grid (frame boundaries, whole
    // milliseconds of audio) and stamps what it sends from there, so units
    // carry grid times: the RTP time of unit `i` after the first grid
    // point following TAI time `t0`.
    static std::uint32_t unitRtp(const Media& m, std::uint64_t t0, std::uint32_t i)
    {
        if (m.type == QVN_MEDIA_VIDEO) {
            return qvn_conv_tai_to_rtptime(qvn_calc_next_video_alignment_point(t0, m.rate, i), m.clock);
        }
        return qvn_conv_tai_to_rtptime(qvn_calc_next_audio_alignment_point(t0, 0), m.clock) + 48u * i;
    }

    static std::uint64_t taiAhead(std::chrono::milliseconds lead)
    {
        return qvn_get_current_tai_ns() + static_cast<std::uint64_t>(lead.count()) * 1000000;
    }

    // RTP time of the first grid point `lead` ahead of now.
    std::uint32_t rtpAhead(const Media& m, std::chrono::milliseconds lead) const
    {
        return unitRtp(m, taiAhead(lead), 0);
    }

    // Writes one unit, waiting for room; the write's result code.
    std::uint32_t writeUnit(const Media& m, const std::vector<std::uint8_t>& data, std::uint32_t rtp)
    {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const std::uint32_t r = attempt([&] { tx_->write_select(nullptr, nullptr); });
            if (r == 0) {
                break;
            }
            if (r != QVN_ERR_TIMEOUT || std::chrono::steady_clock::now() > end) {
                return r;
            }
        }
        qvn_time_info_t t = {};
        t.ptp_time = qvn_conv_rtptime_to_tai(rtp, m.clock);
        t.rtp_timestamp = rtp;
        qvn_media_v1_t media = {};
        media.buffer = const_cast<std::uint8_t*>(data.data());
        qvn_media_size_v1_t size = {};
        size.size = static_cast<std::uint32_t>(data.size());
        return attempt([&] { tx_->write(&t, &media, &size); });
    }

    // Sends `data` on grid slot `slot` after TAI time `t0`. The card skips
    // a unit it cannot send on time (the first after the engine ran dry
    // always: the pipe is reset for it), and the write says so; the unit
    // then goes again on a grid started afresh ahead of now, as an
    // application resynchronises. The RTP time the unit went with; 0 with
    // *failure set when it could not be sent.
    std::uint32_t sendUnit(const Media& m, const std::vector<std::uint8_t>& data, std::uint64_t& t0,
                           std::uint32_t& slot, std::uint32_t* failure)
    {
        for (int tries = 0; tries < 8; ++tries) {
            const std::uint32_t rtp = unitRtp(m, t0, slot++);
            const std::uint32_t r = writeUnit(m, data, rtp);
            if (r == 0) {
                return rtp;
            }
            if (r != QVN_ERR_TIMEOUT) {
                *failure = r;
                return 0;
            }
            t0 = taiAhead(kLead);
            slot = 0;
        }
        *failure = QVN_ERR_TIMEOUT;
        return 0;
    }

    // Waits for one unit; its select's result code.
    std::uint32_t selectUnit(std::chrono::steady_clock::time_point end)
    {
        for (;;) {
            const std::uint32_t r = attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); });
            if (r != QVN_ERR_TIMEOUT || std::chrono::steady_clock::now() > end) {
                return r;
            }
        }
    }

    std::uint32_t statusWord(qvn_strm& s, std::size_t offset)
    {
        qvn_status_t st;
        s.get_status(st, false);
        std::uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&st) + offset, sizeof v);
        return v;
    }

    // The group join reaches the card's ports a moment after the HPS took
    // it, and units sent before that are not received at all: sends
    // numbered-out units until one arrives, then drains what follows.
    // Returns the next RTP time to use.
    std::uint32_t prime(const Media& m)
    {
        const std::uint32_t unit = qvn_strm_unit_size(m.type, m.conf, ordinaryDev());
        std::vector<std::uint8_t> probe(unit, 0);
        const std::size_t marker = kProbe;
        std::memcpy(probe.data(), &marker, sizeof marker);
        std::vector<std::uint8_t> into(unit);
        std::uint32_t rtp = 0;
        bool arrived = false;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!arrived && std::chrono::steady_clock::now() < end) {
            rtp = rtpAhead(m, 50ms);
            const std::uint32_t w = writeUnit(m, probe, rtp);
            EXPECT_TRUE(w == 0 || w == QVN_ERR_TIMEOUT) << std::hex << w;
            arrived = test::eventually(
                [&] { return attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }) == 0; }, 200ms, 1ms);
        }
        EXPECT_TRUE(arrived) << stack_.hostLog();
        // Drain until the line is quiet.
        while (attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }) == 0) {
            qvn_media_v1_t media = {};
            media.buffer = into.data();
            EXPECT_EQ(attempt([&] { rx_->read(nullptr, &media, nullptr, nullptr, nullptr); }), 0u);
            std::size_t number = 0;
            std::memcpy(&number, into.data(), sizeof number);
            EXPECT_EQ(number, kProbe);
        }
        return rtpAhead(m, kLead);
    }

    static constexpr std::size_t kProbe = ~std::size_t{0};

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
    std::uint32_t address_[2] = {0, 0};
    std::unique_ptr<qvn_strm> tx_;
    std::unique_ptr<qvn_strm> rx_;
};

std::vector<std::vector<std::uint8_t>> randomUnits(std::size_t count, std::uint32_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<std::uint8_t>> units(count, std::vector<std::uint8_t>(size));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::uint32_t k = 0; k + 4 <= size; k += 4) {
            const std::uint32_t w = rng();
            std::memcpy(units[i].data() + k, &w, 4);
        }
        std::memcpy(units[i].data(), &i, sizeof i);  // the unit's number in front
    }
    return units;
}

struct RoundTripCase {
    const char* what;
    Media (*media)();
    std::size_t units;
    // Card buffers each way: enough that the sender stays ahead of the
    // engine through the device's return latency.
    std::uint32_t buffers;
};

class StrmRoundTrip : public StrmE2e, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(StrmRoundTrip, UnitsArriveWhole_InOrder_WithTheirRtpTimestamps)
{
    const RoundTripCase& c = GetParam();
    const Media m = c.media();
    ASSERT_NO_FATAL_FAILURE(open(m, c.buffers));
    const std::uint32_t unit = qvn_strm_unit_size(m.type, m.conf, ordinaryDev());
    const auto units = randomUnits(c.units, unit, 19);

    prime(m);
    std::uint64_t t0 = taiAhead(kLead);
    std::vector<std::uint32_t> sentRtp(c.units, 0);
    std::uint32_t sendFailure = 0;
    std::thread sender([&] {
        std::uint32_t slot = 0;
        for (std::size_t i = 0; i < c.units && sendFailure == 0; ++i) {
            sentRtp[i] = sendUnit(m, units[i], t0, slot, &sendFailure);
        }
    });
    // A failed assertion below leaves the test early: switching the send
    // selection off ends the sender's wait so that it can be joined.
    struct Joiner {
        std::thread& t;
        qvn_strm& tx;
        ~Joiner()
        {
            if (t.joinable()) {
                tx.enable_select(false);
                t.join();
            }
        }
    } joiner{sender, *tx_};

    std::vector<std::uint8_t> into(unit);
    std::vector<std::uint32_t> gotRtp;
    std::vector<std::size_t> gotIndex;
    // A unit queued just as the card's engine ran dry (the sending thread
    // held up on a busy machine) is flushed after its write succeeded; the
    // send stream counts it, and it never comes.
    const auto flushed = [&] { return statusWord(*tx_, 40); };
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (gotIndex.size() + flushed() < c.units) {
        const std::uint32_t r = attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); });
        if (r == QVN_ERR_TIMEOUT && std::chrono::steady_clock::now() < end) {
            continue;
        }
        ASSERT_EQ(r, 0u) << std::hex << r << std::dec << " after " << gotIndex.size() << " units, send result "
                         << std::hex << sendFailure << std::dec << ", flushed " << flushed();
        std::uint32_t rtp = 0;
        qvn_media_v1_t media = {};
        media.buffer = into.data();
        qvn_media_size_v1_t size = {};
        qvn_read_status_t status = {};
        ASSERT_EQ(attempt([&] { rx_->read(&rtp, &media, &size, nullptr, &status); }), 0u)
            << "unit " << gotIndex.size() << " completed " << statusWord(*rx_, 24) << " consumed "
            << statusWord(*rx_, 28) << " lost " << statusWord(*rx_, 76) << " overflow " << statusWord(*rx_, 112);
        ASSERT_EQ(size.size, unit);
        EXPECT_EQ(status.missing, 0u) << "unit " << gotIndex.size() << " reported incomplete";
        std::size_t index = 0;
        std::memcpy(&index, into.data(), sizeof index);
        if (index == kProbe) {
            // A probe of the priming still on its way when the drain found
            // the line quiet (a slow machine, a sanitizer build).
            continue;
        }
        ASSERT_LT(index, c.units);
        EXPECT_TRUE(std::memcmp(into.data(), units[index].data(), unit) == 0) << "unit " << index << " differs";
        gotIndex.push_back(index);
        gotRtp.push_back(rtp);
    }
    sender.join();
    ASSERT_EQ(sendFailure, 0u) << std::hex << sendFailure;
    EXPECT_LE(c.units - gotIndex.size(), flushed()) << "units went missing without a report";
    for (std::size_t i = 0; i < gotIndex.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(gotIndex[i], gotIndex[i - 1]) << "unit " << i << " out of order";
        }
        EXPECT_EQ(gotRtp[i], sentRtp[gotIndex[i]]) << "unit " << i;
    }

    // Stop is reported, not bounded: a loaded machine may be slow. The ratio
    // to the unit period is what the benchmarks watch.
    const auto stopAt = std::chrono::steady_clock::now();
    rx_->stop();
    const auto stopped = std::chrono::steady_clock::now() - stopAt;
    tx_->stop();
    RecordProperty("receive_stop_in_periods",
                   std::to_string(static_cast<double>(stopped.count()) / static_cast<double>(m.period.count())));
    // Nothing more is handed out, and nothing waits past its time.
    EXPECT_NE(attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Media, StrmRoundTrip,
                         testing::Values(RoundTripCase{"video1080p", &video, 6, 8},
                                         RoundTripCase{"video1080p8bit422", &video8bit, 4, 8},
                                         RoundTripCase{"audio8ch1ms", &audio8, 48, 64}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.what; });

TEST_F(StrmE2e, AUnitTheCardDoesNotSendFailsItsWriteAndIsCounted)
{
    const Media m = audio8();
    ASSERT_NO_FATAL_FAILURE(open(m, 4));
    const std::uint32_t unit = qvn_strm_unit_size(m.type, m.conf, ordinaryDev());
    const auto units = randomUnits(2, unit, 7);

    prime(m);
    qvn_status_t st;
    tx_->get_status(st, true);
    // One second in the past, and the first after the engine ran dry: the
    // card will not send it.
    const std::uint32_t late = qvn_conv_tai_to_rtptime(qvn_get_current_tai_ns() - 1000000000ull, m.clock);
    EXPECT_EQ(writeUnit(m, units[0], late), QVN_ERR_TIMEOUT);
    // Send status bytes 36-39: buffers the card skipped.
    EXPECT_EQ(statusWord(*tx_, 36), 1u);

    // The stream goes on: a unit on time is sent and arrives.
    const std::uint32_t onTime = rtpAhead(m, kLead);
    ASSERT_EQ(writeUnit(m, units[1], onTime), 0u);
    ASSERT_EQ(selectUnit(std::chrono::steady_clock::now() + kDeadline), 0u);
    std::vector<std::uint8_t> into(unit);
    qvn_media_v1_t media = {};
    media.buffer = into.data();
    std::uint32_t rtp = 0;
    ASSERT_EQ(attempt([&] { rx_->read(&rtp, &media, nullptr, nullptr, nullptr); }), 0u);
    EXPECT_EQ(rtp, onTime);
    EXPECT_EQ(std::memcmp(into.data(), units[1].data(), unit), 0);
}

TEST_F(StrmE2e, AUnitHeldWhileTheCardOverwroteItIsNotGood)
{
    const Media m = audio8();
    constexpr std::uint32_t kRing = 4;
    ASSERT_NO_FATAL_FAILURE(open(m, kRing));
    const std::uint32_t unit = qvn_strm_unit_size(m.type, m.conf, ordinaryDev());
    const auto units = randomUnits(3 * kRing, unit, 11);
    prime(m);
    std::uint64_t t0 = taiAhead(kLead);
    std::uint32_t slot = 0;
    std::uint32_t failure = 0;
    const std::uint32_t rtp0 = sendUnit(m, units[0], t0, slot, &failure);
    ASSERT_EQ(failure, 0u) << std::hex << failure;
    qvn_status_t st;
    rx_->get_status(st, true);

    // The reader takes the first unit and keeps it.
    ASSERT_EQ(selectUnit(std::chrono::steady_clock::now() + kDeadline), 0u);
    std::uint32_t rtp = 0;
    qvn_media_v1_t media = {};
    qvn_media_size_v1_t size = {};
    qvn_read_status_t status = {};
    ASSERT_EQ(attempt([&] { rx_->get_read_ptr(&rtp, &media, &size, &status); }), 0u);
    EXPECT_EQ(status.missing, 0u);
    EXPECT_EQ(rtp, rtp0);

    // More than a ring's worth arrives behind it.
    for (std::size_t i = 1; i < units.size(); ++i) {
        sendUnit(m, units[i], t0, slot, &failure);
        ASSERT_EQ(failure, 0u) << std::hex << failure << " unit " << i;
    }
    // Receive status bytes 24-27: units the card completed.
    ASSERT_TRUE(test::eventually([&] { return statusWord(*rx_, 24) >= kRing + 1; }, kDeadline))
        << statusWord(*rx_, 24);

    EXPECT_EQ(attempt([&] { rx_->free_read_ptr(); }), QVN_ERR_SLOT_NOT_FULL);
    // Receive status bytes 112-115: overflowed or overwritten units.
    EXPECT_GE(statusWord(*rx_, 112), 1u);

    // What is read next was handed out with the ring full: never good.
    ASSERT_EQ(selectUnit(std::chrono::steady_clock::now() + kDeadline), 0u);
    std::vector<std::uint8_t> into(unit);
    media.buffer = into.data();
    const std::uint32_t r = attempt([&] { rx_->read(&rtp, &media, &size, nullptr, &status); });
    EXPECT_TRUE(r == QVN_ERR_SLOT_NOT_FULL || status.missing != 0)
        << std::hex << r << " missing " << status.missing;
}

// A sender stopped with units still coming back from the card and
// configured again: the configuration (which may replace the send device)
// and the device's return thread both reach the stream's accounting, and
// the stream sends on afterwards.
TEST_F(StrmE2e, ASendStreamConfiguredAgainWhileUnitsComeBackSendsOn)
{
    const Media m = audio8();
    ASSERT_NO_FATAL_FAILURE(open(m, 4));
    const std::uint32_t unit = qvn_strm_unit_size(m.type, m.conf, ordinaryDev());
    const auto units = randomUnits(2, unit, 13);
    prime(m);
    std::uint64_t t0 = taiAhead(kLead);
    std::uint32_t slot = 0;
    std::uint32_t failure = 0;
    for (int i = 0; i < 3; ++i) {
        sendUnit(m, units[0], t0, slot, &failure);
        ASSERT_EQ(failure, 0u) << std::hex << failure;
    }
    tx_->stop();
    ASSERT_EQ(attempt([&] { tx_->set_ip_conf(ipConf(false)); }), 0u);
    ASSERT_EQ(attempt([&] { tx_->start(); }), 0u);
    tx_->enable_select(true);

    t0 = taiAhead(kLead);
    slot = 0;
    const std::uint32_t sent = sendUnit(m, units[1], t0, slot, &failure);
    ASSERT_EQ(failure, 0u) << std::hex << failure;
    // Whatever of the first run arrived comes first; the new unit follows.
    std::vector<std::uint8_t> into(unit);
    std::size_t number = 0;
    std::uint32_t rtp = 0;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (number != 1 && selectUnit(end) == 0) {
        qvn_media_v1_t media = {};
        media.buffer = into.data();
        ASSERT_EQ(attempt([&] { rx_->read(&rtp, &media, nullptr, nullptr, nullptr); }), 0u);
        std::memcpy(&number, into.data(), sizeof number);
    }
    ASSERT_EQ(number, 1u) << stack_.hostLog();
    EXPECT_EQ(rtp, sent);
    EXPECT_EQ(std::memcmp(into.data(), units[1].data(), unit), 0);
}

TEST_F(StrmE2e, AReceiveSelectWithNothingSentTimesOutAndSelectionOffEndsIt)
{
    const Media m = video();
    ASSERT_NO_FATAL_FAILURE(openReceive(m, 4));
    EXPECT_EQ(attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }), QVN_ERR_TIMEOUT);
    qvn_ip_conf_v1_t ip = {};
    rx_->get_ip_conf(ip);
    EXPECT_EQ(ip.playout_delay_ms, 40u) << "a playout delay of 0 becomes 40 ms";
    rx_->enable_select(false);
    EXPECT_EQ(attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }), QVN_ERR_SELECT_ENDED);
    // Stopped: nothing waits, nothing is handed out.
    rx_->enable_select(true);
    rx_->stop();
    EXPECT_EQ(attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }), QVN_ERR_NOT_STARTED);
    qvn_media_v1_t media = {};
    EXPECT_EQ(attempt([&] { rx_->get_read_ptr(nullptr, &media, nullptr, nullptr); }), QVN_ERR_NOT_STARTED);
    // And starts again.
    ASSERT_EQ(attempt([&] { rx_->start(); }), 0u);
    EXPECT_EQ(attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }), QVN_ERR_TIMEOUT);
}

TEST_F(StrmE2e, ASendSelectWithSelectionOffEndsAtOnce)
{
    const Media m = audio8();
    ASSERT_NO_FATAL_FAILURE(openSend(m, 4));
    EXPECT_EQ(attempt([&] { tx_->write_select(nullptr, nullptr); }), 0u) << "every buffer is free after a start";
    tx_->enable_select(false);
    EXPECT_EQ(attempt([&] { tx_->write_select(nullptr, nullptr); }), QVN_ERR_SELECT_ENDED);
}

// A sender made of the card's own pipe and DMA channel on card 0, without
// a send device: the receive stream is tested on its own with it.
class RawVideoSender {
public:
    static constexpr std::uint32_t kFrame = 1920 * 1080 * 5 / 2;
    static constexpr unsigned kPipe = 3;
    static constexpr std::uint32_t kPipeClock = 200000000;

    bool open(const std::shared_ptr<media_device_zir_macOS>& card, const qvn_net_device& port, unsigned frames)
    {
        config_.media_type = 0;
        config_.params.video.format = 0;
        config_.params.video.frame_rate = QVN_FRAME_RATE_59_94P;
        config_.params.video.resolution = QVN_RESOLUTION_1920X1080;
        config_.split.divisor = 1;
        pipe_ = std::make_unique<n6k_st2110>(kPipe, false, &config_, kPipeClock, card->pipe_window());
        qvn_ip_config ip;
        ip.enabled[0] = 1;
        ip.dst_addr[0] = kGroup;
        ip.dst_port[0] = kPort;
        ip.src_port[0] = kPort;
        ip.payload_type = 96;
        const qvn_net_device* legs[2] = {&port, &port};
        if (!pipe_->ip_config(&ip, legs, false) || !pipe_->start()) {
            return false;
        }
        auto& client = *card->client;
        if (client.allocate_buffer(0x4800, kFrame, frames) != 0 || client.allocate_buffer(0x4801, 4096, 1) != 0) {
            return false;
        }
        zirDriverClient::dextBuffer frameBuffer;
        zirDriverClient::dextBuffer ringBuffer;
        if (client.get_buffer(0x4800, frameBuffer) != 0 || client.get_buffer(0x4801, ringBuffer) != 0 ||
            frameBuffer.elements.size() != frames || ringBuffer.elements.empty()) {
            return false;
        }
        frames_ = frameBuffer.elements;
        const auto& r = ringBuffer.elements[0];
        dma_ = std::make_unique<n6k_dma>(kPipe, false, false, card->dma_window(),
                                         n6k_dma::memory_info{r.user_address, r.device_address, r.size}, 0);
        if (!dma_->ready()) {
            return false;
        }
        dma_->set_transfer_size(kFrame);
        dma_->set_frame_divisor(1);
        return dma_->start(true);
    }

    std::uint8_t* frame(unsigned i) { return reinterpret_cast<std::uint8_t*>(frames_.at(i).user_address); }

    // Sends frame `i` on the frame boundary of RTP time `rtp` and waits
    // until the card took it.
    bool send(unsigned i, std::uint32_t rtp)
    {
        n6k_set_buf req;
        req.addr0 = frames_.at(i).device_address;
        req.size0 = kFrame;
        std::uint64_t r = dma_->set(rtp, false, &req);
        if ((r & 0xFF) == n6k_dma::kSetStopped) {
            r = dma_->set(rtp, false, &req);
        }
        if ((r & 0xFF) == n6k_dma::kSetNotRunning) {
            r = dma_->set(rtp, true, &req);
        }
        if ((r & 0xFF) != n6k_dma::kSetStarted && (r & 0xFF) != 0) {
            return false;
        }
        return test::eventually(
            [&] {
                n6k_wait_data rec;
                const std::uint64_t w = dma_->wait(&rec, 1);
                return (w & n6k_dma::kWaitNone) == 0 && (w & n6k_dma::kWaitNoDesc) == 0;
            },
            kDeadline);
    }

    void close()
    {
        if (dma_) {
            dma_->stop(false);
            dma_.reset();
        }
        if (pipe_) {
            pipe_->stop();
            pipe_.reset();
        }
    }
    ~RawVideoSender() { close(); }

private:
    qvn_media_config config_;
    std::unique_ptr<n6k_st2110> pipe_;
    std::unique_ptr<n6k_dma> dma_;
    std::vector<zirDriverClient::buffer_info> frames_;
};

class StrmReceiveE2e : public StrmE2e {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StrmE2e::SetUp());
        std::vector<inteface_info> list;
        ASSERT_EQ(zir_plugin().hps_clients[0]->get_interface_info(list), 0);
        for (const inteface_info& i : list) {
            if (i.if_name == "maceth0") {
                port_.address = ipOf(i.ip_addr);
                port_.name = i.if_name;
                unsigned mac[6] = {};
                if (std::sscanf(i.hw_addr.c_str(), "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                                &mac[5]) == 6) {
                    for (int k = 0; k < 6; ++k) {
                        port_.mac[k] = static_cast<std::uint8_t>(mac[k]);
                    }
                }
            }
        }
        std::mt19937 rng(1080);
        ASSERT_TRUE(sender_.open(zir_plugin().cards.at(0), port_, kFrames)) << stack_.hostLog();
        for (unsigned f = 0; f < kFrames; ++f) {
            auto* p = sender_.frame(f);
            for (std::uint32_t k = 0; k + 4 <= RawVideoSender::kFrame; k += 4) {
                const std::uint32_t w = rng();
                std::memcpy(p + k, &w, 4);
            }
            std::memcpy(p, &f, sizeof f);
        }
        ASSERT_NO_FATAL_FAILURE(openReceive(receiveMedia(), kRing));
        // Frame 0 probes until the group join has reached the ports.
        bool arrived = false;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!arrived && std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(sender_.send(0, nextRtp()));
            arrived = test::eventually(
                [&] { return attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }) == 0; }, 200ms, 1ms);
        }
        ASSERT_TRUE(arrived) << stack_.hostLog();
        std::vector<std::uint8_t> into(RawVideoSender::kFrame);
        while (attempt([&] { rx_->read_select(nullptr, nullptr, nullptr); }) == 0) {
            qvn_media_v1_t media = {};
            media.buffer = into.data();
            ASSERT_EQ(attempt([&] { rx_->read(nullptr, &media, nullptr, nullptr, nullptr); }), 0u);
        }
    }

    void TearDown() override
    {
        rx_.reset();
        sender_.close();
        StrmE2e::TearDown();
    }

    virtual Media receiveMedia() const { return video(); }

    // Reads the unit sent for RTP time `rtp`, passing over probes of the
    // set-up still on their way; the read's result code. The card pipe
    // sends on the frame boundary of the time it was given, late when it
    // got to the start after that time, so the unit carries that time.
    std::uint32_t readAt(std::uint32_t rtp, std::vector<std::uint8_t>& into, qvn_media_size_v1_t* size,
                         qvn_read_status_t* status = nullptr, qvn_media_v1_t* media = nullptr)
    {
        qvn_media_v1_t local = {};
        qvn_media_v1_t& m = media != nullptr ? *media : local;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const std::uint32_t r = selectUnit(end);
            if (r != 0) {
                return r;
            }
            m.buffer = into.data();
            std::uint32_t got = 0;
            const std::uint32_t rr = attempt([&] { rx_->read(&got, &m, size, nullptr, status); });
            const auto late = static_cast<std::int32_t>(got - rtp);
            if (rr != 0 || (late >= 0 && late <= 1502)) {
                return rr;
            }
            // Only what came before may be passed over.
            if (late > 0) {
                ADD_FAILURE() << "unit " << got << " came in place of " << rtp;
                return QVN_ERR_UNEXPECTED;
            }
        }
    }

    std::uint32_t nextRtp()
    {
        rtp_ = rtpAhead(video(), 20ms);
        return rtp_;
    }


    static constexpr unsigned kFrames = 8;
    static constexpr std::uint32_t kRing = 4;
    qvn_net_device port_;
    RawVideoSender sender_;
    std::uint32_t rtp_ = 0;
};

TEST_F(StrmReceiveE2e, FramesArriveWholeOnTheirFrameBoundaries)
{
    std::vector<std::uint8_t> into(RawVideoSender::kFrame);
    for (unsigned f = 1; f < 4; ++f) {
        const std::uint32_t rtp = nextRtp();
        ASSERT_TRUE(sender_.send(f, rtp)) << f;
        qvn_media_size_v1_t size = {};
        qvn_read_status_t status = {};
        qvn_media_v1_t media = {};
        ASSERT_EQ(readAt(rtp, into, &size, &status, &media), 0u) << f;
        EXPECT_EQ(size.size, RawVideoSender::kFrame);
        EXPECT_EQ(status.missing, 0u) << f;
        EXPECT_EQ(media.interlace, 0u);
        EXPECT_EQ(std::memcmp(into.data(), sender_.frame(f), RawVideoSender::kFrame), 0) << "frame " << f;
    }
}

TEST_F(StrmReceiveE2e, AFrameHeldWhileTheRingWrappedFailsItsReturn)
{
    ASSERT_TRUE(sender_.send(1, nextRtp()));
    ASSERT_EQ(selectUnit(std::chrono::steady_clock::now() + kDeadline), 0u);
    qvn_media_v1_t media = {};
    qvn_media_size_v1_t size = {};
    qvn_read_status_t status = {};
    ASSERT_EQ(attempt([&] { rx_->get_read_ptr(nullptr, &media, &size, &status); }), 0u);
    EXPECT_EQ(status.missing, 0u);
    EXPECT_EQ(std::memcmp(media.buffer, sender_.frame(1), RawVideoSender::kFrame), 0);
    qvn_status_t st;
    rx_->get_status(st, true);

    // A ring's worth and more arrives while the reader holds frame 1.
    for (unsigned f = 2; f < 2 + kRing + 1; ++f) {
        ASSERT_TRUE(sender_.send(f, nextRtp())) << f;
    }
    ASSERT_TRUE(test::eventually([&] { return statusWord(*rx_, 24) >= kRing + 1; }, kDeadline))
        << statusWord(*rx_, 24);
    EXPECT_EQ(attempt([&] { rx_->free_read_ptr(); }), QVN_ERR_SLOT_NOT_FULL);
    EXPECT_GE(statusWord(*rx_, 112), 1u) << "counted as overwritten";

    // The next one was handed out with the ring full: never good.
    ASSERT_EQ(selectUnit(std::chrono::steady_clock::now() + kDeadline), 0u);
    ASSERT_EQ(attempt([&] { rx_->get_read_ptr(nullptr, &media, &size, &status); }), 0u);
    EXPECT_NE(status.missing, 0u);
    attempt([&] { rx_->free_read_ptr(); });
}

class StrmReceiveConvertE2e : public StrmReceiveE2e {
protected:
    Media receiveMedia() const override
    {
        Media m = video();
        m.conf = video1080p(QVN_APP_FORMAT_8BIT_422);
        return m;
    }
};

TEST_F(StrmReceiveConvertE2e, FramesAreConvertedToTheApplicationFormat)
{
    // Mid-grey in 10-bit 4:2:2 network order: every sample 0x200, so each
    // 5-byte group of two pixels is 80 20 08 02 00.
    std::uint8_t* frame = sender_.frame(kFrames - 1);
    static constexpr std::uint8_t kGroup5[5] = {0x80, 0x20, 0x08, 0x02, 0x00};
    for (std::uint32_t k = 0; k < RawVideoSender::kFrame; k += 5) {
        std::memcpy(frame + k, kGroup5, 5);
    }
    const std::uint32_t unit = qvn_strm_unit_size(QVN_MEDIA_VIDEO, receiveMedia().conf, ordinaryDev());
    ASSERT_EQ(unit, 1920u * 1080u * 2u);
    ASSERT_EQ(rx_->settings().players.size(), 1u) << "the conversion runs as a player";

    const std::uint32_t rtp = nextRtp();
    ASSERT_TRUE(sender_.send(kFrames - 1, rtp));
    std::vector<std::uint8_t> into(unit, 0);
    qvn_media_size_v1_t size = {};
    ASSERT_EQ(readAt(rtp, into, &size), 0u);
    EXPECT_EQ(size.size, unit);
    // 8-bit mid-grey: every byte 0x80.
    std::size_t wrong = 0;
    for (std::uint8_t b : into) {
        wrong += b != 0x80 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
