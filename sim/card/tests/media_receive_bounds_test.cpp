// What a sender on the media network can make a receiving card keep. Each
// hostile stream goes through the simulated network into one receive pipe
// of a card that runs in this process, as cards run in the driver host: the
// process's peak resident set grows by no more than kResidentBound while it
// comes, and a good stream on another pipe of the same card reaches host
// memory whole meanwhile.

#include <algorithm>
#include <numeric>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/dma_channel.h"
#include "sim/card/media_network.h"
#include "sim/card/media_time.h"
#include "sim/card/st2110_media.h"
#include "sim/card/tests/host_channel.h"
#include "sim/card/tests/media_support.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitized_build.h"

namespace {

using namespace mediatest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What one hostile stream may add to this process's peak resident set: the
// card's share for the pipes below is a few megabytes (a ProRes unit as long
// as the host's 2 MB buffer, 256 ms of audio, a handful of 144 KB frames,
// the frames a leg 60 ms behind keeps open). Unbounded, the streams below
// take hundreds of megabytes, and more the longer they last.
constexpr std::size_t kResidentBound = 32 * kMiB;
// A sanitizer's allocator keeps what was freed for a while and shadows what
// was touched, so there the resident set says nothing of what the card
// keeps: the bound is checked in plain builds, the rest of each test in all.
constexpr bool kResidentChecked = !test::kSanitizedBuild;

constexpr std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}
constexpr std::uint32_t kSender = address(192, 168, 10, 9);
constexpr std::uint32_t kPortAddress[2] = {address(192, 168, 11, 2), address(192, 168, 21, 2)};

// Bytes of field `field` ("VmRSS", "VmHWM") of /proc/self/status; 0 when
// it is not there.
std::size_t statusBytes(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
        }
    }
    return 0;
}

// How far this process's resident set rose above its size at construction:
// the kernel's peak (reset at construction where /proc/self/clear_refs
// allows it) or, where it cannot be reset, the highest sample taken.
class ResidentGrowth {
public:
    ResidentGrowth()
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        peakReset_ = static_cast<bool>(clear);
        base_ = statusBytes("VmRSS");
        peak_ = base_;
    }
    std::size_t sample()
    {
        peak_ = std::max({peak_, statusBytes("VmRSS"), peakReset_ ? statusBytes("VmHWM") : 0});
        return peak_ - base_;
    }

private:
    bool peakReset_ = false;
    std::size_t base_ = 0;
    std::size_t peak_ = 0;
};

std::string megabytes(std::size_t bytes) { return std::to_string(bytes / kMiB) + " MB"; }

// RFC 3550 fixed header, version 2, no padding, extension or CSRC.
void rtpHeader(std::vector<std::uint8_t>& p, bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts)
{
    p.insert(p.end(), {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
                       static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24),
                       static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
                       static_cast<std::uint8_t>(ts), 0x0B, 0xAD, 0xCA, 0xFE});
}

// RFC 4175: line `line` of a frame `stride` bytes wide, one sample row
// header, the extended sequence number's high half.
void videoLine(std::vector<std::uint8_t>& p, std::uint32_t seq, std::uint32_t ts, bool marker, unsigned line,
               const std::uint8_t* data, std::size_t stride)
{
    p.clear();
    rtpHeader(p, marker, 96, static_cast<std::uint16_t>(seq), ts);
    p.insert(p.end(), {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                       static_cast<std::uint8_t>(stride >> 8), static_cast<std::uint8_t>(stride),
                       static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line), 0, 0});
    p.insert(p.end(), data, data + stride);
}

// A receive DMA channel fed as the library feeds it: `count` buffers of
// `size` bytes, each pushed again once its record was read. The buffers'
// pages are touched on both sides (the host's mapping and the card's)
// before a test measures anything.
struct Channel : HostChannel {
    Channel(sim::Card& c, bool audio, unsigned n, std::size_t bytes, unsigned count, int prores = 0)
        : HostChannel(c, true, audio, n, bytes, count, prores)
    {
        touchBuffers();
        startReceiving();
    }
};

class ReceiveBounds : public ::testing::Test {
protected:
    static constexpr unsigned kHostilePipe = 1;
    static constexpr unsigned kGoodPipe = 7;
    static constexpr std::uint16_t kHostilePort = 5100, kGoodPort = 5200;

    ReceiveBounds()
    {
        card_ = std::make_unique<sim::Card>(sim::defaultCards(1)[0], 0);
        card_->enableForTest();
        media().stopEngine();
        sim::St2110Media::Hooks hooks;
        hooks.portAddress = [](unsigned leg) { return kPortAddress[leg % 2]; };
        hooks.joined = [](unsigned, std::uint32_t) { return true; };
        media().setHooks(hooks);
        media().refreshMembership();
        wire_ = sim::MediaSwitch::shared().attach([](const sim::Datagram&) {});
        wire_->setAddress(kSender);
        out_.srcIp = kSender;
        out_.srcPort = 5000;
    }

    sim::St2110Media& media() { return card_->st2110().media(); }
    sim::St2110Media::PipeCounters counters(sim::Essence e, unsigned pipe) { return media().counters(true, e, pipe); }

    // `payload` from the sender to UDP port `port` of the card's port `leg`
    // (leg 1: `port` + 2), arrived at `arrivalNs` (0: as it is handed over).
    void send(unsigned leg, std::uint16_t port, const std::vector<std::uint8_t>& payload, std::uint64_t arrivalNs = 0)
    {
        out_.dstIp = kPortAddress[leg];
        out_.dstPort = static_cast<std::uint16_t>(port + 2 * leg);
        out_.payload.assign(payload.begin(), payload.end());
        out_.arrivalNs = arrivalNs;
        wire_->send(out_);
    }

    // Receive video pipe `pipe` at `rate` frames a second: `width` x
    // `height` uncompressed, or ProRes; its legs on `port` (and `port` + 2).
    void programVideo(unsigned pipe, bool prores, unsigned width, unsigned height, unsigned rate, std::uint16_t port,
                      bool twoLegs)
    {
        w32(*card_, kReceiveWindow + 0x08, pipe);
        w32(*card_, kReceiveWindow + 0x40, rate << 16 | (prores ? 1u << 13 : 0u));
        if (!prores) {
            w32(*card_, kReceiveWindow + 0x80, width << 16 | height);
            w32(*card_, kReceiveWindow + 0x84, width * 5 / 2 * height);
            w32(*card_, kReceiveWindow + 0x88, width * 5 / 2);
        }
        programReceiveLeg(*card_, pipe, 0, {kPortAddress[0], port});
        if (twoLegs) {
            programReceiveLeg(*card_, pipe | 0x400, 1, {kPortAddress[1], static_cast<std::uint16_t>(port + 2)});
        }
        w32(*card_, kReceiveWindow + 0x08, pipe);
        w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) | 3u);
    }

    // Receive audio pipe `pipe`: `channels` of L24 in 1 ms packets.
    void programAudio(unsigned pipe, unsigned channels, std::uint16_t port, bool twoLegs)
    {
        w32(*card_, kReceiveWindow + 0x408, pipe);
        w32(*card_, kReceiveWindow + 0x440, channels << 8 | 0x300000u);
        programReceiveLeg(*card_, pipe | 0x100, 0, {kPortAddress[0], port});
        if (twoLegs) {
            programReceiveLeg(*card_, pipe | 0x500, 1, {kPortAddress[1], static_cast<std::uint16_t>(port + 2)});
        }
        w32(*card_, kReceiveWindow + 0x408, pipe);
        w32(*card_, kReceiveWindow + 0x440, r32(*card_, kReceiveWindow + 0x440) | 3u);
    }

    // ------------------------------------------- the good video stream

    static constexpr unsigned kGoodWidth = 64, kGoodHeight = 8;
    static constexpr std::size_t kGoodStride = kGoodWidth * 5 / 2;
    static constexpr std::size_t kGoodFrame = kGoodStride * kGoodHeight;

    static std::uint8_t goodByte(unsigned frame, std::size_t at)
    {
        return static_cast<std::uint8_t>(frame * 29 + at * 7 + at / 251);
    }

    // 64x8 frames on the primary leg of video pipe kGoodPipe.
    void startGoodVideo()
    {
        programVideo(kGoodPipe, false, kGoodWidth, kGoodHeight, 59, kGoodPort, false);
        good_ = std::make_unique<Channel>(*card_, false, kGoodPipe, kGoodFrame, 8);
    }
    void sendGoodFrame()
    {
        std::vector<std::uint8_t> frame(kGoodFrame);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = goodByte(goodSent_, i);
        }
        std::vector<std::uint8_t> p;
        for (unsigned line = 0; line < kGoodHeight; ++line) {
            videoLine(p, goodSeq_++, goodSent_ * 1501, line + 1 == kGoodHeight, line, frame.data() + line * kGoodStride,
                      kGoodStride);
            send(0, kGoodPort, p);
        }
        ++goodSent_;
        drainGood();
    }
    void drainGood()
    {
        good_->drain([this](const Channel::Record& r, const std::uint8_t* data) {
            const unsigned frame = goodGot_++;
            EXPECT_EQ(static_cast<std::uint32_t>(r.word1), frame * 1501) << "good frame " << frame << " in order";
            EXPECT_EQ(r.word0 & 0xBFu, 0x5u) << "good frame " << frame << ": end, lengths valid, nothing lost";
            EXPECT_EQ(r.word1 >> 32, kGoodFrame) << "good frame " << frame;
            bool same = true;
            for (std::size_t i = 0; i < kGoodFrame && same; ++i) {
                same = data[i] == goodByte(frame, i);
            }
            EXPECT_TRUE(same) << "good frame " << frame << " is what was sent";
        });
    }
    void expectGoodVideoWhole()
    {
        drainGood();
        EXPECT_GT(goodSent_, 0u);
        EXPECT_EQ(goodGot_, goodSent_) << "every good frame reached host memory";
        const auto k = counters(sim::Essence::Video, kGoodPipe);
        EXPECT_EQ(k.lost, 0u);
        EXPECT_EQ(k.incomplete, 0u);
        EXPECT_EQ(k.excess, 0u);
        EXPECT_EQ(k.noDesc, 0u);
    }

    std::unique_ptr<sim::Card> card_;
    std::unique_ptr<sim::MediaPort> wire_;
    sim::Datagram out_;
    std::unique_ptr<Channel> good_;
    unsigned goodSent_ = 0, goodGot_ = 0;
    std::uint32_t goodSeq_ = 0x12340000;
};

// ------------------------------------------------------------------ ProRes

TEST_F(ReceiveBounds, AProResUnitThatNeverEndsKeepsNoMoreThanTheHostsBuffer)
{
    // One timestamp, no marker, nothing later: the unit stays open while
    // the sender goes on. It keeps what the host's 2 MB buffer takes; the
    // rest is counted, and the write-back, once the unit ends, gives the
    // whole length, marked longer than the buffer.
    constexpr std::size_t kBuffer = 2 * kMiB, kPiece = 1448, kPackets = 128 * kMiB / kPiece;
    programVideo(kHostilePipe, true, 0, 0, 59, kHostilePort, false);
    Channel hostile(*card_, false, kHostilePipe, kBuffer, 2, 1);
    startGoodVideo();

    ResidentGrowth resident;
    std::vector<std::uint8_t> p;
    std::size_t sent = 0;
    std::uint64_t packets = 0;
    while (packets < kPackets) {
        p.clear();
        rtpHeader(p, packets + 1 == kPackets, 98, static_cast<std::uint16_t>(packets + 1), 9000);
        for (std::size_t i = 0; i < kPiece; ++i) {
            p.push_back(static_cast<std::uint8_t>((sent + i) * 7 + (sent + i) / 4099));
        }
        send(0, kHostilePort, p);
        sent += kPiece;
        ++packets;
        if (packets % 4096 == 0) {
            sendGoodFrame();
            if (kResidentChecked && resident.sample() > kResidentBound) {
                break;  // unbounded: no need to go on
            }
        }
    }
    const std::size_t growth = resident.sample();
    if (kResidentChecked) {
        EXPECT_LE(growth, kResidentBound) << "grew by " << megabytes(growth) << " after " << megabytes(sent)
                                          << " of one unit";
    }
    ASSERT_EQ(packets, kPackets);

    const auto record = hostile.next();
    ASSERT_TRUE(record.has_value()) << "the unit is written back once its marker came";
    EXPECT_NE(record->word0 & sim::DmaChannel::kWbTooLong, 0u) << "longer than the buffer";
    EXPECT_EQ(record->word0 >> 32, sent) << "the frame's whole length";
    EXPECT_EQ(record->word1 >> 32, kBuffer) << "the buffer is full";
    bool same = true;
    for (std::size_t i = 0; i < kBuffer && same; ++i) {
        same = hostile.data(record->buffer)[i] == static_cast<std::uint8_t>(i * 7 + i / 4099);
    }
    EXPECT_TRUE(same) << "the buffer holds the unit's first bytes";
    EXPECT_EQ(counters(sim::Essence::Video, kHostilePipe).excess, packets - kBuffer / kPiece)
        << "every packet not kept whole";
    expectGoodVideoWhole();
}

// ------------------------------------------------------------------- audio

struct AudioCase {
    const char* name;
    unsigned channels;
    std::size_t packetBytes;  // payload
    bool tooLarge;            // for the format: dropped
};

class AudioBound : public ReceiveBounds, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioBound, PacketsThatWaitForAGapKeepNoMoreThanTheCardsBuffer)
{
    // The primary leg brings every other number; the second leg repeats
    // the stream's first packet now and then, so that it is heard from and
    // may still bring each missing one: the card keeps the packets after
    // each gap waiting for it. Packets larger than the format allows are
    // not taken at all; those the format allows wait up to the card's
    // buffer (256 ms of the format), not up to 4,096 of them.
    const AudioCase c = GetParam();
    constexpr unsigned kPackets = 8192;
    programAudio(kHostilePipe, c.channels, kHostilePort, true);
    Channel hostile(*card_, true, kHostilePipe, c.channels * 3 * 48, 16);

    // A good stream on audio pipe kGoodPipe: 2 channels, 1 ms packets,
    // four to a buffer.
    constexpr std::size_t kGoodPacket = 2 * 3 * 48, kGoodBuffer = 4 * kGoodPacket;
    programAudio(kGoodPipe, 2, kGoodPort, false);
    Channel good(*card_, true, kGoodPipe, kGoodBuffer, 8);
    const auto goodByteAt = [](std::size_t at) { return static_cast<std::uint8_t>(at * 11 + at / 257); };
    std::uint32_t goodSent = 0;
    std::size_t goodChecked = 0;
    bool goodSame = true;
    const auto drainGood = [&] {
        good.drain([&](const Channel::Record& r, const std::uint8_t* data) {
            EXPECT_EQ(r.word0 & 0xBFu, 0x5u);
            for (std::size_t i = 0; i < kGoodBuffer; ++i) {
                goodSame = goodSame && data[i] == goodByteAt(goodChecked + i);
            }
            goodChecked += kGoodBuffer;
        });
    };
    std::vector<std::uint8_t> p;
    const auto sendGood = [&] {
        p.clear();
        rtpHeader(p, false, 97, static_cast<std::uint16_t>(goodSent), goodSent * 48);
        for (std::size_t i = 0; i < kGoodPacket; ++i) {
            p.push_back(goodByteAt(goodSent * kGoodPacket + i));
        }
        send(0, kGoodPort, p);
        ++goodSent;
        drainGood();
    };

    ResidentGrowth resident;
    const std::uint16_t first = 40000;
    std::vector<std::uint8_t> packet;
    const auto hostilePacket = [&](std::uint16_t seq) {
        packet.clear();
        rtpHeader(packet, false, 97, seq, seq * 48u);
        packet.resize(12 + c.packetBytes, static_cast<std::uint8_t>(seq));
        return packet;
    };
    send(0, kHostilePort, hostilePacket(first));
    const std::uint64_t framesOfTheFirst = counters(sim::Essence::Audio, kHostilePipe).frames;
    unsigned sent = 1;
    for (unsigned k = 1; k <= kPackets; ++k) {
        send(0, kHostilePort, hostilePacket(static_cast<std::uint16_t>(first + 2 * k)));
        ++sent;
        if (k % 256 == 1) {
            send(1, kHostilePort, hostilePacket(first));
            ++sent;
        }
        if (k == 64 && !c.tooLarge) {
            // 2.3 MB, twice the card's buffer, in far less than the skew
            // window: what waited went out when the buffer was full.
            EXPECT_GT(counters(sim::Essence::Audio, kHostilePipe).frames, framesOfTheFirst);
        }
        if (k % 64 == 0) {
            sendGood();
            if (kResidentChecked && resident.sample() > kResidentBound) {
                break;  // unbounded: no need to go on
            }
        }
    }
    const std::size_t growth = resident.sample();
    if (kResidentChecked) {
        EXPECT_LE(growth, kResidentBound) << "grew by " << megabytes(growth) << " after " << sent << " packets of "
                                          << c.packetBytes << " bytes";
    }
    EXPECT_EQ(counters(sim::Essence::Audio, kHostilePipe).excess, c.tooLarge ? sent : 0u);
    drainGood();
    EXPECT_EQ(goodChecked, goodSent / 4 * kGoodBuffer) << "every good millisecond reached host memory";
    EXPECT_TRUE(goodSame) << "in order and unchanged";
    EXPECT_EQ(counters(sim::Essence::Audio, kGoodPipe).excess, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, AudioBound,
    ::testing::Values(
        // 8 channels allow 1 ms x 8 = 9,216 bytes.
        AudioCase{"LargerThanTheFormatAllows", 8, 65000, true},
        // 32 channels allow 36,864 bytes: 4,096 of them are 151 MB.
        AudioCase{"AsLargeAsTheFormatAllows", 32, 32 * 3 * 48 * 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SkewedAudio {
    const char* name;
    bool restart;  // at the sender's 200th millisecond, new numbers, the timestamps going on
    std::uint16_t firstSeq;  // the sender's first number
};

void PrintTo(const SkewedAudio& c, std::ostream* out) { *out << c.name; }

class SkewedAudioStart : public ReceiveBounds, public ::testing::WithParamInterface<SkewedAudio> {};

TEST_P(SkewedAudioStart, EveryMillisecondFromTheLaggingLegsFirstGoesOutOnceAndInOrder)
{
    // The second leg lags 60 ms. The card starts listening while the first
    // leg brings the sender's 230th millisecond and the second its 171st:
    // the first leg's packet comes first. Every millisecond the second leg
    // brings before it reaches host memory too, once and in order, before
    // the rest. Where the sender restarted in between (its 200th), the run
    // before is the second leg's alone: its first packet only shows it.
    // Where the numbers wrap while the first leg's packets wait for the
    // second to catch up, those before the wrap still go out before those
    // after it.
    const SkewedAudio c = GetParam();
    constexpr unsigned kPackets = 400, kRestart = 200, kLeading = 230, kLagging = 171;
    static_assert(kLagging < kRestart && kRestart < kLeading);
    constexpr std::uint64_t kMsNs = 1'000'000, kLagNs = 60 * kMsNs + 300'000;
    constexpr std::size_t kPacket = 2 * 3 * 48, kBuffer = 4 * kPacket;
    programAudio(kHostilePipe, 2, kHostilePort, true);
    Channel rx(*card_, true, kHostilePipe, kBuffer, 16);
    std::vector<unsigned> got;
    const auto drain = [&] {
        rx.drain([&](const Channel::Record&, const std::uint8_t* data) {
            for (std::size_t at = 0; at < kBuffer; at += kPacket) {
                got.push_back(data[at] | unsigned{data[at + 1]} << 8);
            }
        });
    };
    struct Arrival {
        std::uint64_t at;
        unsigned leg, packet;
    };
    std::vector<Arrival> arrivals;
    for (unsigned i = 0; i < kPackets; ++i) {
        if (i >= kLeading) {
            arrivals.push_back({i * kMsNs, 0, i});
        }
        if (i >= kLagging) {
            arrivals.push_back({i * kMsNs + kLagNs, 1, i});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    std::vector<std::uint8_t> p;
    const std::uint64_t base = sim::media::steadyNs() + kMsNs - arrivals.front().at;
    for (const Arrival& a : arrivals) {
        while (sim::media::steadyNs() < base + a.at) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const unsigned i = a.packet;
        p.clear();
        rtpHeader(p, false, 97,
                  static_cast<std::uint16_t>(!c.restart || i < kRestart ? c.firstSeq + i : 30000 + i - kRestart),
                  0x10000000u + i * 48);
        for (std::size_t k = 0; k < kPacket; ++k) {
            p.push_back(k == 0 ? static_cast<std::uint8_t>(i) : k == 1 ? static_cast<std::uint8_t>(i >> 8)
                                                                       : static_cast<std::uint8_t>(i * 7 + k));
        }
        send(a.leg, kHostilePort, p, base + a.at);
        drain();
    }
    EXPECT_TRUE(test::eventually(
        [&] {
            drain();
            return !got.empty() && got.back() + 4 >= kPackets;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5)))
        << "milliseconds written back: " << got.size();
    const auto k = counters(sim::Essence::Audio, kHostilePipe);
    EXPECT_EQ(k.resyncs, c.restart ? 1u : 0u);
    EXPECT_EQ(k.late, c.restart ? 1u : 0u) << "the packet that showed the run before, before its next confirmed it";
    std::vector<unsigned> want(got.size());
    std::iota(want.begin(), want.end(), c.restart ? kLagging + 1 : kLagging);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Runs, SkewedAudioStart,
                         ::testing::Values(SkewedAudio{"OneRun", false, 1000},
                                           SkewedAudio{"JoinedAfterARestart", true, 1000},
                                           // The first leg's 240th millisecond is number 0.
                                           SkewedAudio{"NumbersWrapWhileTheFirstLegWaits", false, 65296}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AudioRestart {
    const char* name;
    // The restarted sender's first number, as a step from the last number
    // before the restart (16-bit, wrapping).
    std::int32_t step;
};

void PrintTo(const AudioRestart& c, std::ostream* out) { *out << c.name; }

class OneLegAudioRestart : public ReceiveBounds, public ::testing::WithParamInterface<AudioRestart> {};

TEST_P(OneLegAudioRestart, EveryMillisecondAfterTheRestartGoesOutOnceAndInOrder)
{
    // One leg; the sender restarts at its 300th millisecond with new
    // numbers, its timestamps going on. Wherever the new numbers begin,
    // every millisecond reaches host memory once and in order: the packet
    // that showed the restart too, also where the numbers land where the
    // stream before could still reach (behind its first), and so it
    // waited for the next one to confirm it.
    const AudioRestart c = GetParam();
    constexpr unsigned kPackets = 400, kRestart = 300;
    constexpr std::uint16_t kFirstSeq = 20000;
    constexpr std::uint64_t kMsNs = 1'000'000;
    constexpr std::size_t kPacket = 2 * 3 * 48;
    programAudio(kHostilePipe, 2, kHostilePort, false);
    Channel rx(*card_, true, kHostilePipe, kPacket, 16);
    std::vector<unsigned> got;
    unsigned flaggedLost = 0;
    const auto drain = [&] {
        rx.drain([&](const Channel::Record& r, const std::uint8_t* data) {
            flaggedLost += (r.word0 & sim::DmaChannel::kWbLost) != 0 ? 1 : 0;
            got.push_back(data[0] | unsigned{data[1]} << 8);
        });
    };
    const std::uint16_t restartSeq =
        static_cast<std::uint16_t>(kFirstSeq + (kRestart - 1) + static_cast<std::uint32_t>(c.step));
    std::vector<std::uint8_t> p;
    const std::uint64_t base = sim::media::steadyNs() + kMsNs;
    for (unsigned i = 0; i < kPackets; ++i) {
        while (sim::media::steadyNs() < base + i * kMsNs) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        p.clear();
        rtpHeader(p, false, 97,
                  static_cast<std::uint16_t>(i < kRestart ? kFirstSeq + i : restartSeq + (i - kRestart)),
                  0x10000000u + i * 48);
        for (std::size_t k = 0; k < kPacket; ++k) {
            p.push_back(k == 0 ? static_cast<std::uint8_t>(i) : k == 1 ? static_cast<std::uint8_t>(i >> 8)
                                                                       : static_cast<std::uint8_t>(i * 7 + k));
        }
        send(0, kHostilePort, p, base + i * kMsNs);
        drain();
    }
    EXPECT_TRUE(test::eventually(
        [&] {
            drain();
            return !got.empty() && got.back() + 1 >= kPackets;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5)))
        << "milliseconds written back: " << got.size();
    const auto k = counters(sim::Essence::Audio, kHostilePipe);
    EXPECT_EQ(k.resyncs, 1u);
    std::vector<unsigned> want(kPackets);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(got, want) << "late " << k.late << ", lost " << k.lost;
    EXPECT_EQ(flaggedLost, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OneLegAudioRestart,
    ::testing::Values(AudioRestart{"FarAhead", 20000},
                      // Behind the last number by more than the window, yet
                      // less than a window behind the stream's first.
                      AudioRestart{"BehindTheFirstWithinTheWindow", -4200},
                      AudioRestart{"JustBehindTheWindowOfTheLast", -4097},
                      AudioRestart{"FarBehind", -20000}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- video

TEST_F(ReceiveBounds, AFloodOfNewTimestampsWritesBackNoMoreFramesThanTheFormatCarries)
{
    // Every packet a new timestamp: each would be a frame of its own,
    // written back to the host. The pipe's format is 59.94 frames a second;
    // it writes back at most twice that, with two seconds of it at once.
    constexpr unsigned kWidth = 320, kHeight = 180, kFlood = 6000;
    constexpr std::size_t kStride = kWidth * 5 / 2;
    programVideo(kHostilePipe, false, kWidth, kHeight, 59, kHostilePort, false);
    Channel hostile(*card_, false, kHostilePipe, kStride * kHeight, 16);
    startGoodVideo();
    const double rate = 60000.0 / 1001;
    const auto mostBy = [rate](Clock::duration elapsed) {
        return 2 * rate * (2 + std::chrono::duration<double>(elapsed).count());
    };

    ResidentGrowth resident;
    const std::vector<std::uint8_t> line(kStride, 0x5A);
    std::vector<std::uint8_t> p;
    const auto t0 = Clock::now();
    auto writtenBack = [&] {
        const auto k = counters(sim::Essence::Video, kHostilePipe);
        return k.frames + k.noDesc;
    };
    unsigned sent = 0;
    for (; sent < kFlood; ++sent) {
        videoLine(p, 0x10000 + sent, 0x70000000 + sent, false, 0, line.data(), kStride);
        send(0, kHostilePort, p);
        if (sent % 16 == 15) {
            hostile.drain();
            if (sent % 256 == 255) {
                sendGoodFrame();
                resident.sample();
            }
            if (static_cast<double>(writtenBack()) > mostBy(Clock::now() - t0)) {
                ++sent;
                break;  // past the bound already
            }
        }
    }
    const double most = mostBy(Clock::now() - t0);
    const auto written = writtenBack();
    EXPECT_LE(static_cast<double>(written), most) << "frames written back (or found no descriptor) after " << sent
                                                  << " packets of new timestamps";
    EXPECT_GE(static_cast<double>(counters(sim::Essence::Video, kHostilePipe).excess), kFlood - most)
        << "packets of a frame past the rate are counted";
    const std::size_t growth = resident.sample();
    if (kResidentChecked) {
        EXPECT_LE(growth, kResidentBound) << "grew by " << megabytes(growth);
    }
    expectGoodVideoWhole();
}

// ------------------------------------------------ ProRes with a lagging leg

TEST_F(ReceiveBounds, AProResStreamWhoseLegLagsBySixtyMillisecondsArrivesWhole)
{
    // 119.88 frames a second of 1,000 packets each: 119,880 packets a
    // second, and 7,193 of them in the 60 ms the second leg lags. The first
    // leg loses every frame's last packet, which only the lagging leg
    // brings. That leg's port is read late (its datagrams carry the time
    // they reached it, 800 ms before the card takes them), so the skew
    // window waits on that port rather than on this test's pace; while it
    // lags at the start, the leg repeats its first packet, so that the card
    // keeps hearing from it.
    constexpr std::size_t kPiece = 1448;
    constexpr unsigned kPerFrame = 1000, kFrames = 8, kTotal = kFrames * kPerFrame;
    constexpr unsigned kLag = 7193;  // 60 ms
    constexpr std::size_t kFrameBytes = kPerFrame * kPiece;
    constexpr std::uint64_t kReadLateNs = 800'000'000;
    programVideo(kHostilePipe, true, 0, 0, 119, kHostilePort, true);
    Channel rx(*card_, false, kHostilePipe, 1536 * 1024, 8, 1);
    startGoodVideo();

    std::vector<std::vector<std::uint8_t>> frames(kFrames, std::vector<std::uint8_t>(kFrameBytes));
    for (unsigned f = 0; f < kFrames; ++f) {
        for (std::size_t i = 0; i < kFrameBytes; ++i) {
            frames[f][i] = static_cast<std::uint8_t>(f * 13 + i * 3 + i / 509);
        }
    }
    std::vector<Channel::Record> got;
    std::vector<bool> same;
    const auto drain = [&] {
        rx.drain([&](const Channel::Record& r, const std::uint8_t* data) {
            const auto f = static_cast<unsigned>(got.size());
            got.push_back(r);
            same.push_back(f < kFrames && std::memcmp(data, frames[f].data(), kFrameBytes) == 0);
        });
    };

    ResidentGrowth resident;
    std::vector<std::uint8_t> p;
    const auto packet = [&](unsigned i) -> const std::vector<std::uint8_t>& {
        const unsigned frame = i / kPerFrame, piece = i % kPerFrame;
        p.clear();
        rtpHeader(p, piece + 1 == kPerFrame, 98, static_cast<std::uint16_t>(60000 + i), 0x7FFFF000u + frame * 751);
        const std::uint8_t* bytes = frames[frame].data() + piece * kPiece;
        p.insert(p.end(), bytes, bytes + kPiece);
        return p;
    };
    const auto lagging = [&](unsigned i) { send(1, kHostilePort, packet(i), sim::media::steadyNs() - kReadLateNs); };
    unsigned repeats = 0;
    for (unsigned i = 0; i < kTotal + kLag; ++i) {
        if (i < kTotal && i % kPerFrame + 1 != kPerFrame) {
            send(0, kHostilePort, packet(i));
        }
        if (i >= kLag) {
            lagging(i - kLag);
        } else if (i % 256 == 0) {
            lagging(0);
            ++repeats;
        }
        if (i % kPerFrame == 0) {
            drain();
            sendGoodFrame();
            resident.sample();
        }
    }
    drain();
    const std::size_t growth = resident.sample();

    // The last frame waits for the first leg, which never passes it.
    ASSERT_EQ(got.size(), kFrames - 1) << "frames written back";
    for (unsigned f = 0; f + 1 < kFrames; ++f) {
        EXPECT_EQ(static_cast<std::uint32_t>(got[f].word1), 0x7FFFF000u + f * 751) << "frame " << f;
        EXPECT_EQ(got[f].word0 >> 32, kFrameBytes) << "frame " << f << ": its last packet came from the lagging leg";
        EXPECT_EQ(got[f].word0 & 0xBFu, 0x5u) << "frame " << f;
        EXPECT_TRUE(same[f]) << "frame " << f << " is what was sent";
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    EXPECT_EQ(k.lost, 0u) << "the lagging leg filled every gap";
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.legs[0].lost, kFrames - 1) << "the last frame's shows once the leg goes on";
    EXPECT_EQ(k.legs[1].lost, 0u);
    EXPECT_EQ(k.duplicates, kTotal - kFrames + repeats);
    if (kResidentChecked) {
        EXPECT_LE(growth, kResidentBound) << "grew by " << megabytes(growth);
    }
    expectGoodVideoWhole();
}

// Lines of 64x180 frames at 59.94 (a line a packet) on both legs of the
// hostile pipe. The datagrams carry the times they reached the ports; each
// is sent once that time has come.
class TwoLegLines : public ReceiveBounds {
protected:
    static constexpr unsigned kWidth = 64, kHeight = 180;
    static constexpr std::size_t kStride = kWidth * 5 / 2, kFrameBytes = kStride * kHeight;
    static constexpr std::uint64_t kFrameNs = 1'001'000'000 / 60;

    struct Arrival {
        std::uint64_t at;
        unsigned leg;
        unsigned frame, line;
    };
    struct Written {
        std::uint64_t word0, word1;
        bool same;  // the bytes of the frame its timestamp names
    };

    static std::uint8_t byte(unsigned frame, std::size_t at)
    {
        return static_cast<std::uint8_t>(frame * 31 + at * 5 + at / 157);
    }
    // From frame `restartFrame_` on (0: never), the sender restarted: its
    // timestamps and numbers begin anew.
    static constexpr std::uint32_t kRestartTimestamp = 0x70000000u;
    unsigned restartFrame_ = 0;
    bool restartStampsGoOn_ = false;  // only the numbers begin anew
    // Lines (packets) a frame: 180, or as many as a 2160p59.94 frame has
    // packets, for the rate of a stream whose 16-bit numbers wrap within the
    // skew.
    unsigned height_ = kHeight;
    // How far behind its timeline the sender got: the datagrams carry the
    // times the timeline gives, while the card judges a leg's silence (a
    // second) and its skew by its own clock.
    std::uint64_t sendLagNs_ = 0;
    static constexpr std::uint64_t kMostSendLagNs = 400'000'000;
    std::size_t frameBytes() const { return kStride * height_; }

    std::uint32_t timestamp(unsigned frame) const
    {
        return restartFrame_ != 0 && frame >= restartFrame_ && !restartStampsGoOn_
                   ? kRestartTimestamp + (frame - restartFrame_) * 1501
                   : 0x20000000u + frame * 1501;
    }
    unsigned frameOf(std::uint32_t ts) const
    {
        return restartFrame_ != 0 && ts >= kRestartTimestamp && !restartStampsGoOn_
                   ? restartFrame_ + (ts - kRestartTimestamp) / 1501
                   : (ts - 0x20000000u) / 1501;
    }
    std::uint32_t number(unsigned frame, unsigned line) const
    {
        return restartFrame_ != 0 && frame >= restartFrame_ ? 0x40000000u + (frame - restartFrame_) * height_ + line
                                                            : 0x00FFFF00u + frame * height_ + line;
    }
    std::uint64_t sentAt(unsigned frame, unsigned line) const { return frame * kFrameNs + line * kFrameNs / height_; }

    // Plays `arrivals` and returns what was written back once `frames`
    // were, or the wait ended. `high`: the high half of the sequence number
    // the sender leaves unchanged (none: it keeps RFC 4175's high half).
    std::vector<Written> play(std::vector<Arrival> arrivals, unsigned frames,
                              std::optional<std::uint16_t> high = std::nullopt)
    {
        programVideo(kHostilePipe, false, kWidth, height_, 59, kHostilePort, true);
        Channel rx(*card_, false, kHostilePipe, frameBytes(), 8);
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        std::vector<Written> got;
        const auto drain = [&] {
            rx.drain([&](const Channel::Record& r, const std::uint8_t* data) {
                const unsigned f = frameOf(static_cast<std::uint32_t>(r.word1));
                bool same = true;
                for (std::size_t i = 0; i < frameBytes() && same; ++i) {
                    same = data[i] == byte(f, i);
                }
                got.push_back({r.word0, r.word1, same});
            });
        };
        std::vector<std::uint8_t> p, line(kStride);
        const std::uint64_t base = sim::media::steadyNs() + 1'000'000 - arrivals.front().at;
        for (std::size_t k = 0; k < arrivals.size(); ++k) {
            const Arrival& a = arrivals[k];
            while (sim::media::steadyNs() < base + a.at) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            for (std::size_t i = 0; i < kStride; ++i) {
                line[i] = byte(a.frame, a.line * kStride + i);
            }
            const std::uint32_t seq = number(a.frame, a.line);
            videoLine(p, high ? std::uint32_t{*high} << 16 | (seq & 0xFFFF) : seq, timestamp(a.frame),
                      a.line + 1 == height_, a.line, line.data(), kStride);
            send(a.leg, kHostilePort, p, base + a.at);
            sendLagNs_ = std::max(sendLagNs_, sim::media::steadyNs() - (base + a.at));
            if (k % 64 == 0) {
                drain();
            }
        }
        EXPECT_TRUE(test::eventually(
            [&] {
                drain();
                return got.size() >= frames;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5)))
            << "frames written back: " << got.size();
        return got;
    }

    // Stamps far in the past tell of arrivals the card's ports had already
    // read past: the timeline was not played, and what the card made of it
    // says nothing of the merge.
    bool fellBehind() const { return sendLagNs_ > kMostSendLagNs; }
    std::string behind() const
    {
        return "the sender fell " + std::to_string(sendLagNs_ / 1'000'000)
               + " ms behind its timeline: the machine is too busy for the stream's rate";
    }

    // Frames `first` to `first` + `count` - 1 were written back whole, in order.
    void expectWhole(const std::vector<Written>& got, unsigned first, unsigned count)
    {
        ASSERT_EQ(got.size(), count);
        for (unsigned f = 0; f < count; ++f) {
            EXPECT_EQ(static_cast<std::uint32_t>(got[f].word1), timestamp(first + f)) << "frame " << f << " in order";
            EXPECT_EQ(got[f].word0 & 0xBFu, 0x5u) << "frame " << f << ": end, lengths valid, nothing lost";
            EXPECT_TRUE(got[f].same) << "frame " << f << " is what was sent";
        }
    }
};

TEST_F(TwoLegLines, ALegThatLagsPastTheBudgetAndComesBackLeavesTheOtherLegsFramesWhole)
{
    // The second leg lags 8 ms, then 250 ms for a quarter of a second (a
    // path change: more than the 200 ms the card holds copies for), then
    // 8 ms again. Its copies meanwhile are late: counted, never taken. The
    // first leg brings every packet, and every frame reaches host memory
    // whole and in order.
    constexpr unsigned kFrames = 45, kStepFrame = 10, kBackFrame = 25;
    std::vector<Arrival> arrivals;
    unsigned lateCopies = 0;
    for (unsigned f = 0; f < kFrames; ++f) {
        const std::uint64_t lagNs = f >= kStepFrame && f < kBackFrame ? 250'000'000 : 8'000'000;
        lateCopies += lagNs > 200'000'000 ? kHeight : 0;
        for (unsigned line = 0; line < kHeight; ++line) {
            arrivals.push_back({sentAt(f, line), 0, f, line});
            arrivals.push_back({sentAt(f, line) + lagNs, 1, f, line});
        }
    }
    const auto got = play(arrivals, kFrames);
    if (fellBehind()) {
        GTEST_SKIP() << behind();
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    expectWhole(got, 0, kFrames);
    EXPECT_EQ(k.packets, kFrames * kHeight);
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.resyncs, 0u);
    EXPECT_EQ(k.late, lateCopies) << "the copies the second leg brought past the budget";
    EXPECT_EQ(k.duplicates, kFrames * kHeight - lateCopies);
    EXPECT_EQ(k.legs[0].lost, 0u);
    EXPECT_EQ(k.legs[1].lost, lateCopies) << "it did not bring them in time";
}

TEST_F(TwoLegLines, ALegBehindTheBudgetFromItsFirstPacketLeavesTheOtherLegsFramesWhole)
{
    // The second leg is 250 ms behind from its first packet on, past the
    // 200 ms the card holds copies for, beside a first leg that brings
    // every packet: its packets are counted late and start no stream of
    // their own. (What it brings after the first leg ended is not sent:
    // alone, no receiver could tell it late.)
    constexpr unsigned kFrames = 40;
    constexpr std::uint64_t kLagNs = 250'000'000;
    std::vector<Arrival> arrivals;
    unsigned lateCopies = 0;
    const std::uint64_t end = sentAt(kFrames - 1, kHeight - 1);
    for (unsigned f = 0; f < kFrames; ++f) {
        for (unsigned line = 0; line < kHeight; ++line) {
            arrivals.push_back({sentAt(f, line), 0, f, line});
            if (sentAt(f, line) + kLagNs < end) {
                arrivals.push_back({sentAt(f, line) + kLagNs, 1, f, line});
                ++lateCopies;
            }
        }
    }
    const auto got = play(arrivals, kFrames);
    if (fellBehind()) {
        GTEST_SKIP() << behind();
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    expectWhole(got, 0, kFrames);
    EXPECT_EQ(k.resyncs, 0u);
    EXPECT_EQ(k.packets, kFrames * kHeight);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.late, lateCopies) << "every packet of the second leg";
}

TEST_F(TwoLegLines, ARestartWithNewTimestampsWritesTheOldRunsLastFrameWholeFromTheLaggingLeg)
{
    // The sender restarts at frame 10 with new timestamps and numbers; the
    // second leg lags 50 ms. The first leg lost 2 % of frame 9's lines, its
    // last: the second leg brings them after the first leg showed the
    // restart. Frame 9 waits for them and goes out whole before frame 10.
    constexpr unsigned kFrames = 20;
    restartFrame_ = 10;
    std::vector<Arrival> arrivals;
    for (unsigned f = 0; f < kFrames; ++f) {
        for (unsigned line = 0; line < kHeight; ++line) {
            if (f != restartFrame_ - 1 || line < 170 || line > 173) {
                arrivals.push_back({sentAt(f, line), 0, f, line});
            }
            arrivals.push_back({sentAt(f, line) + 50'000'000, 1, f, line});
        }
    }
    const auto got = play(arrivals, kFrames);
    if (fellBehind()) {
        GTEST_SKIP() << behind();
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    SCOPED_TRACE("late " + std::to_string(k.late) + ", incomplete " + std::to_string(k.incomplete));
    expectWhole(got, 0, kFrames);
    EXPECT_EQ(k.resyncs, 1u);
    EXPECT_EQ(k.late, 1u) << "only the first leg's copy that showed the restart, before its next confirmed it";
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.packets, kFrames * kHeight);
}

TEST_F(TwoLegLines, APipeThatJoinsAfterARestartWritesTheRunBeforeItFromTheLaggingLeg)
{
    // The sender restarts at frame 10 with new numbers, its timestamps going
    // on; the second leg lags three frames. The card starts listening after
    // the restart on the first leg (frame 11), while the second leg still
    // brings the run before it (from frame 7's last line): the first leg's
    // packet comes first. The run before is older in time, not a restart
    // of its own: frames 8 and 9 are written whole, then 10 (the second
    // leg's alone) and the rest, in order. Only the second leg's first
    // packet, which showed that run, is lost to it.
    constexpr unsigned kFrames = 20;
    restartFrame_ = 10;
    restartStampsGoOn_ = true;
    const std::uint64_t lagNs = 3 * kFrameNs + 1'000'000;
    std::vector<Arrival> arrivals;
    for (unsigned f = 7; f < kFrames; ++f) {
        for (unsigned line = f == 7 ? kHeight - 1 : 0; line < kHeight; ++line) {
            if (f >= 11) {
                arrivals.push_back({sentAt(f, line), 0, f, line});
            }
            arrivals.push_back({sentAt(f, line) + lagNs, 1, f, line});
        }
    }
    const auto got = play(arrivals, kFrames - 8);
    if (fellBehind()) {
        GTEST_SKIP() << behind();
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    SCOPED_TRACE("late " + std::to_string(k.late) + ", incomplete " + std::to_string(k.incomplete));
    expectWhole(got, 8, kFrames - 8);
    EXPECT_EQ(k.resyncs, 1u) << "the restart between the two runs";
    EXPECT_EQ(k.late, 1u) << "the second leg's first packet, before its next confirmed it";
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.packets, (kFrames - 8) * kHeight);
}

struct Skew {
    const char* name;
    std::optional<std::uint16_t> high;  // the high half the sender leaves unchanged (none: it keeps it)
    unsigned height;                    // packets a frame
    unsigned frames;
};

void PrintTo(const Skew& skew, std::ostream* out) { *out << skew.name; }

class SkewedStart : public TwoLegLines, public ::testing::WithParamInterface<Skew> {};

TEST_P(SkewedStart, EveryFrameIsWrittenWholeWithoutAResync)
{
    // Both legs join a running sender at about the same moment, the second
    // 50 ms behind the first: the first leg's first packet comes first, and
    // the second's first packets are three frames older than it (at the
    // rate of 2160p59.94, over 50,000 numbers: more than half a wrap of 16
    // bits). Every frame from the second leg's first on reaches host memory
    // whole and in order; no restart is seen.
    constexpr std::uint64_t kSkewNs = 50'000'000;
    height_ = GetParam().height;
    const unsigned kFirst = 20, kFrames = GetParam().frames;  // the second leg's first frame, and how many follow
    const std::uint64_t joined = sentAt(kFirst, 0) + kSkewNs;
    std::vector<Arrival> arrivals;
    unsigned both = 0;
    for (unsigned f = kFirst; f < kFirst + kFrames; ++f) {
        for (unsigned line = 0; line < height_; ++line) {
            if (sentAt(f, line) + 1'000 >= joined) {
                arrivals.push_back({sentAt(f, line), 0, f, line});  // from just before the second leg's first
                ++both;
            }
            arrivals.push_back({sentAt(f, line) + kSkewNs + 2'000, 1, f, line});
        }
    }
    const auto got = play(arrivals, kFrames, GetParam().high);
    if (fellBehind()) {
        GTEST_SKIP() << behind();
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    SCOPED_TRACE("packets " + std::to_string(k.packets) + ", duplicates " + std::to_string(k.duplicates) + ", late "
                 + std::to_string(k.late) + ", resyncs " + std::to_string(k.resyncs) + ", lost " + std::to_string(k.lost)
                 + ", incomplete " + std::to_string(k.incomplete));
    expectWhole(got, kFirst, kFrames);
    EXPECT_EQ(k.resyncs, 0u);
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.packets, kFrames * height_);
    EXPECT_EQ(k.duplicates, both)        << "every packet the first leg brought, the second brought too";
}

INSTANTIATE_TEST_SUITE_P(Numbers, SkewedStart,
                         ::testing::Values(Skew{"HighHalf", std::nullopt, 180, 20},
                                           Skew{"SixteenBit", 0x00FF, 180, 20},
                                           Skew{"UhdRateHighHalfZero", 0, 17280, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------- ProRes pieces a lagging leg fills in

// A ProRes stream on both legs of the hostile pipe, 59.94 frames a second of
// about 130 pieces each, the second leg `lag` pieces behind the first (30
// pieces are about 4 ms); `lost(leg, frame, piece)` says which pieces a leg
// loses. The lagging leg's datagrams reached its port 500 ms before the card
// takes them, so that the skew window waits on that port rather than on the
// pace of this test. Each frame has a length of its own, no multiple of the
// pieces.
class ProResPieces : public ReceiveBounds {
protected:
    static constexpr std::size_t kPiece = 1400;
    static constexpr unsigned kFrames = 8;
    static constexpr std::uint32_t kFirstTimestamp = 0x30000000;
    static constexpr std::uint64_t kReadLateNs = 500'000'000;

    struct Received {
        Channel::Record record;
        std::vector<std::uint8_t> bytes;  // the buffer, as long as the frame sent into it
    };

    ProResPieces()
    {
        for (unsigned f = 0; f < kFrames; ++f) {
            frames_.emplace_back(180'000 + f * 7'919 + (f % 3) * 333);
            for (std::size_t i = 0; i < frames_[f].size(); ++i) {
                frames_[f][i] = static_cast<std::uint8_t>(f * 31 + i * 7 + i / 1021);
            }
        }
    }

    static unsigned pieces(const std::vector<std::uint8_t>& frame)
    {
        return static_cast<unsigned>((frame.size() + kPiece - 1) / kPiece);
    }
    static std::uint32_t timestamp(unsigned frame) { return kFirstTimestamp + frame * 1501; }

    std::vector<Received> stream(unsigned lag, const std::function<bool(unsigned, unsigned, unsigned)>& lost)
    {
        programVideo(kHostilePipe, true, 0, 0, 59, kHostilePort, true);
        Channel rx(*card_, false, kHostilePipe, 256 * 1024, 16, 1);
        struct Piece {
            unsigned frame, piece;
        };
        std::vector<Piece> order;
        for (unsigned f = 0; f < kFrames; ++f) {
            for (unsigned i = 0; i < pieces(frames_[f]); ++i) {
                order.push_back({f, i});
            }
        }
        std::vector<std::uint8_t> p;
        const auto send = [&](unsigned leg, std::size_t k) {
            const auto [f, i] = order[k];
            if (lost(leg, f, i)) {
                return;
            }
            const std::size_t from = i * kPiece, n = std::min(kPiece, frames_[f].size() - from);
            p.clear();
            rtpHeader(p, i + 1 == pieces(frames_[f]), 98, static_cast<std::uint16_t>(65000 + k), timestamp(f));
            p.insert(p.end(), frames_[f].data() + from, frames_[f].data() + from + n);
            ReceiveBounds::send(leg, kHostilePort, p, leg == 1 ? sim::media::steadyNs() - kReadLateNs : 0);
        };
        std::vector<Received> got;
        const auto drain = [&] {
            rx.drain([&](const Channel::Record& r, const std::uint8_t* data) {
                const std::size_t n = got.size() < kFrames ? frames_[got.size()].size() : 0;
                got.push_back({r, std::vector<std::uint8_t>(data, data + n)});
            });
        };
        // The lagging leg is heard from before the stream is under way.
        send(0, 0);
        send(1, 0);
        for (std::size_t k = 1; k < order.size() + lag; ++k) {
            if (k < order.size()) {
                send(0, k);
            }
            if (k >= lag) {
                send(1, k - lag);
            }
            if (k % 64 == 0) {
                drain();
            }
        }
        drain();
        return got;
    }

    std::vector<std::vector<std::uint8_t>> frames_;
};

struct FillCase {
    const char* name;
    unsigned lag;  // pieces
    bool (*lost)(unsigned frame, unsigned piece, unsigned pieces);  // by the leading leg
};

class ProResFill : public ProResPieces, public ::testing::WithParamInterface<FillCase> {};

TEST_P(ProResFill, EveryFrameIsReadBackWholeWithItsLength)
{
    // The leading leg loses pieces inside frames; the lagging leg brings
    // them after pieces that follow them in the frame: each lands in its
    // place.
    const FillCase c = GetParam();
    const auto got = stream(c.lag, [&](unsigned leg, unsigned f, unsigned i) {
        return leg == 0 && c.lost(f, i, pieces(frames_[f]));
    });
    ASSERT_EQ(got.size(), kFrames) << "frames written back";
    std::uint64_t lostByTheLeadingLeg = 0;
    for (unsigned f = 0; f < kFrames; ++f) {
        for (unsigned i = 0; i < pieces(frames_[f]); ++i) {
            lostByTheLeadingLeg += c.lost(f, i, pieces(frames_[f])) ? 1 : 0;
        }
        const auto& r = got[f].record;
        EXPECT_EQ(static_cast<std::uint32_t>(r.word1), timestamp(f)) << "frame " << f;
        EXPECT_EQ(r.word0 & 0xBFu, 0x5u) << "frame " << f << ": end, lengths valid, nothing lost";
        EXPECT_EQ(r.word0 >> 32, frames_[f].size()) << "frame " << f << ": its length";
        EXPECT_EQ(r.word1 >> 32, frames_[f].size()) << "frame " << f << ": bytes written";
        EXPECT_TRUE(got[f].bytes == frames_[f]) << "frame " << f << " is what was sent";
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    EXPECT_EQ(k.legs[0].lost, lostByTheLeadingLeg);
    EXPECT_EQ(k.lost, 0u) << "the lagging leg filled every gap";
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.excess, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, ProResFill,
    ::testing::Values(
        FillCase{"OnePieceInTheMiddleLagOf4ms", 30, [](unsigned, unsigned i, unsigned n) { return i == n / 2; }},
        // (The stream's first piece is the leading leg's first: no loss.)
        FillCase{"TheFirstPieceLagOf4ms", 30, [](unsigned f, unsigned i, unsigned) { return f > 0 && i == 0; }},
        // Twenty pieces in a row, the lagging leg more than a frame behind.
        FillCase{"ABurstLagOf30ms", 240, [](unsigned, unsigned i, unsigned) { return i >= 40 && i < 60; }},
        FillCase{"EveryThirdPieceOfOddFramesLagOf8ms", 60,
                 [](unsigned f, unsigned i, unsigned) { return f % 2 == 1 && i % 3 == 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct GapCase {
    const char* name;
    unsigned piece;  // of frame kDamaged, lost on both legs; ~0u: its last
};

class ProResGap : public ProResPieces, public ::testing::WithParamInterface<GapCase> {};

TEST_P(ProResGap, AFrameMissingAPieceOnEveryLegIsNotReadBackAsWhole)
{
    // Neither leg brings one piece of frame 3: its record's frame length is
    // not the bytes written (as an uncompressed frame that misses packets
    // shows it), what came lies in its order, and the frames around it are
    // whole.
    constexpr unsigned kDamaged = 3;
    const GapCase c = GetParam();
    const unsigned missing = c.piece == ~0u ? pieces(frames_[kDamaged]) - 1 : c.piece;
    const auto got = stream(30, [&](unsigned, unsigned f, unsigned i) { return f == kDamaged && i == missing; });
    ASSERT_EQ(got.size(), kFrames) << "frames written back";
    for (unsigned f = 0; f < kFrames; ++f) {
        const auto& r = got[f].record;
        EXPECT_EQ(static_cast<std::uint32_t>(r.word1), timestamp(f)) << "frame " << f;
        if (f != kDamaged) {
            EXPECT_EQ(r.word0 & 0xBFu, 0x5u) << "frame " << f;
            EXPECT_EQ(r.word0 >> 32, frames_[f].size()) << "frame " << f;
            EXPECT_EQ(r.word1 >> 32, frames_[f].size()) << "frame " << f;
            EXPECT_TRUE(got[f].bytes == frames_[f]) << "frame " << f << " is what was sent";
            continue;
        }
        const std::size_t gapAt = missing * kPiece;
        const std::size_t gapBytes = std::min(kPiece, frames_[f].size() - gapAt);
        EXPECT_EQ(r.word0 & 0x27u, 0x5u) << "end, lengths valid, the stream goes on";
        EXPECT_EQ(r.word1 >> 32, frames_[f].size() - gapBytes) << "bytes written: those that came";
        EXPECT_GT(r.word0 >> 32, r.word1 >> 32) << "the frame length says more than came";
        EXPECT_EQ(std::memcmp(got[f].bytes.data(), frames_[f].data(), gapAt), 0) << "what came before the gap";
        const std::size_t after = frames_[f].size() - gapAt - gapBytes;
        EXPECT_EQ(std::memcmp(got[f].bytes.data() + gapAt, frames_[f].data() + gapAt + gapBytes, after), 0)
            << "what came after it, next";
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    EXPECT_EQ(k.lost, 1u);
    EXPECT_EQ(k.incomplete, 1u);
    EXPECT_EQ(k.late, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ProResGap,
                         ::testing::Values(GapCase{"InTheMiddle", 70}, GapCase{"TheFirst", 0},
                                           GapCase{"TheLastWithTheMarker", ~0u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveBounds, AProResUnitWhosePiecesComeOutOfOrderKeepsABoundedRecordOfThem)
{
    // One unit of 4,096 ten-byte pieces: the first 32 and the last 32 in
    // order, each run of 32 numbers between them last first, so that every
    // piece there begins a run of its own. The unit keeps a record of as
    // many runs as its 64 KB buffer holds pieces of 1,000 bytes (65); the
    // pieces past them are counted as excess, and the unit, missing them,
    // is written back as incomplete.
    constexpr std::size_t kBuffer = 64 * 1024, kPiece = 10, kRuns = kBuffer / 1000;
    constexpr unsigned kPieces = 4096, kBlock = 32;
    constexpr std::size_t kKept = kBlock + (kRuns - 1);  // one run, then a run a piece
    programVideo(kHostilePipe, true, 0, 0, 59, kHostilePort, false);
    Channel hostile(*card_, false, kHostilePipe, kBuffer, 2, 1);
    std::vector<std::uint8_t> p;
    std::size_t mostBytes = 0;
    for (unsigned k = 0; k < kPieces; ++k) {
        const bool inOrder = k < kBlock || k >= kPieces - kBlock;
        const unsigned piece = inOrder ? k : k / kBlock * kBlock + (kBlock - 1 - k % kBlock);
        p.clear();
        rtpHeader(p, piece + 1 == kPieces, 98, static_cast<std::uint16_t>(piece), 7000);
        p.resize(12 + kPiece, static_cast<std::uint8_t>(piece));
        send(0, kHostilePort, p);
        mostBytes = std::max(mostBytes, media().view(true, sim::Essence::Video, kHostilePipe).openBytes);
    }
    // The buffer, and a few kilobytes of record (a record of every piece
    // would be 128 KB).
    EXPECT_LE(mostBytes, kBuffer + 8192);
    EXPECT_EQ(counters(sim::Essence::Video, kHostilePipe).excess, kPieces - kKept)
        << "the pieces past the runs the unit keeps";
    const auto record = hostile.next();
    ASSERT_TRUE(record.has_value()) << "the unit is written back";
    EXPECT_EQ(record->word1 >> 32, kKept * kPiece) << "bytes written: the pieces kept";
    EXPECT_GT(record->word0 >> 32, record->word1 >> 32) << "the frame length says more than came";
    EXPECT_EQ(counters(sim::Essence::Video, kHostilePipe).incomplete, 1u);
}

// ------------------------------------ a sender's clock that keeps going back

// A receive pipe of 59.94 units a second keeps open at once no more units
// than a leg 100 ms behind spans (six), and the one each leg is in.
constexpr std::size_t kOpenUnitsMost = 8;

struct BackCase {
    const char* name;
    bool prores;  // one-piece ProRes frames, else one-line packets of 320x180 frames
    // The timestamp of packet `k`.
    std::uint32_t (*timestamp)(unsigned k);
};

class ClockGoingBack : public ReceiveBounds, public ::testing::WithParamInterface<BackCase> {};

TEST_P(ClockGoingBack, APipeKeepsNoMoreOpenThanTheSkewWindowSpansAndClosesTheRest)
{
    // No packet's timestamp is later than those before it, so no leg ever
    // passes a unit. The pipe keeps the bound open, in units and in bytes;
    // the units before them go out, in the sender's order, each as what it
    // is: a one-piece ProRes frame whole, a frame of one line incomplete.
    const BackCase c = GetParam();
    constexpr unsigned kWidth = 320, kHeight = 180, kPackets = 200;
    constexpr std::size_t kStride = kWidth * 5 / 2, kUnitBytes = kStride * kHeight, kProResBuffer = 4096;
    programVideo(kHostilePipe, c.prores, kWidth, kHeight, 59, kHostilePort, false);
    Channel hostile(*card_, false, kHostilePipe, c.prores ? kProResBuffer : kUnitBytes, 16, c.prores ? 1 : 0);
    const auto piece = [](unsigned k) {
        std::vector<std::uint8_t> bytes(900 + k % 7 * 61);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(k * 17 + i * 5);
        }
        return bytes;
    };
    std::vector<std::uint32_t> timestamps;
    unsigned same = 0;
    const auto drain = [&] {
        hostile.drain([&](const Channel::Record& r, const std::uint8_t* data) {
            const auto k = static_cast<unsigned>(timestamps.size());
            timestamps.push_back(static_cast<std::uint32_t>(r.word1));
            if (c.prores) {
                const auto bytes = piece(k);
                same += r.word0 >> 32 == bytes.size() && std::memcmp(data, bytes.data(), bytes.size()) == 0 ? 1 : 0;
            }
        });
    };
    std::size_t mostUnits = 0, mostBytes = 0;
    std::vector<std::uint8_t> p;
    const std::vector<std::uint8_t> line(kStride, 0x3C);
    for (unsigned k = 0; k < kPackets; ++k) {
        if (c.prores) {
            p.clear();
            rtpHeader(p, true, 98, static_cast<std::uint16_t>(100 + k), c.timestamp(k));
            const auto bytes = piece(k);
            p.insert(p.end(), bytes.begin(), bytes.end());
        } else {
            videoLine(p, 0x20000 + k, c.timestamp(k), false, k % kHeight, line.data(), kStride);
        }
        send(0, kHostilePort, p);
        drain();
        const auto v = media().view(true, sim::Essence::Video, kHostilePipe);
        mostUnits = std::max(mostUnits, v.openUnits);
        mostBytes = std::max(mostBytes, v.openBytes);
    }
    EXPECT_LE(mostUnits, kOpenUnitsMost) << "units open at once";
    // (A ProRes unit keeps the host's buffer, and a record of its pieces.)
    EXPECT_LE(mostBytes, kOpenUnitsMost * (c.prores ? kProResBuffer + 2048 : kUnitBytes)) << "bytes they kept";
    ASSERT_GE(timestamps.size(), kPackets - kOpenUnitsMost) << "units written back";
    for (unsigned k = 0; k < timestamps.size(); ++k) {
        EXPECT_EQ(timestamps[k], c.timestamp(k)) << "unit " << k << " in the sender's order";
    }
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    if (c.prores) {
        EXPECT_EQ(same, timestamps.size()) << "one-piece frames are whole";
        EXPECT_EQ(k.incomplete, 0u);
    } else {
        EXPECT_EQ(k.incomplete, timestamps.size()) << "one line of each frame came";
    }
    EXPECT_EQ(k.excess, 0u);
    EXPECT_EQ(k.late, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ClockGoingBack,
    ::testing::Values(
        BackCase{"ProResFramesEachAFrameBack", true, [](unsigned k) { return 0x40000000u - k * 1501; }},
        BackCase{"PacketsEachAFrameBack", false, [](unsigned k) { return 0x40000000u - k * 1501; }},
        // The timestamp flips between two clocks a quarter turn apart with
        // every packet, each going back: a packet on the clock ahead is
        // later than those on the other, never than the first unit's.
        BackCase{"FlipsBetweenTwoClocksEveryPacket", false,
                 [](unsigned k) { return (k % 2 == 0 ? 0x40000000u : 0u) - k / 2 * 1501; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveBounds, UnitsNoLegPassesCloseOnceTheSkewWindowWentByAfterTheSenderWentOn)
{
    // Three one-line units, each a frame further back, then only copies of
    // the first unit's packet: the leg is heard from all along, but passes
    // nothing. The two units the sender went on from close once the skew
    // window (100 ms) went by, not when the leg falls silent (a second) or
    // when enough units opened after them; the last stays open.
    constexpr unsigned kWidth = 320, kHeight = 180;
    constexpr std::size_t kStride = kWidth * 5 / 2;
    programVideo(kHostilePipe, false, kWidth, kHeight, 59, kHostilePort, false);
    Channel hostile(*card_, false, kHostilePipe, kStride * kHeight, 4);
    const std::vector<std::uint8_t> line(kStride, 0x77);
    const auto timestamp = [](unsigned k) { return 0x50000000u - k * 1501; };
    std::vector<std::uint8_t> p;
    for (unsigned k = 0; k < 3; ++k) {
        videoLine(p, 0x30000 + k, timestamp(k), false, 0, line.data(), kStride);
        send(0, kHostilePort, p);
    }
    std::vector<std::uint32_t> written;
    videoLine(p, 0x30000, timestamp(0), false, 0, line.data(), kStride);
    const auto start = Clock::now();
    std::chrono::steady_clock::duration silent{};
    auto heard = start;
    EXPECT_TRUE(test::eventually(
        [&] {
            send(0, kHostilePort, p);
            const auto now = Clock::now();
            silent = std::max(silent, now - heard);
            heard = now;
            hostile.drain([&](const Channel::Record& r, const std::uint8_t*) {
                written.push_back(static_cast<std::uint32_t>(r.word1));
            });
            return written.size() >= 2;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "units written back: " << written.size();
    if (silent >= std::chrono::milliseconds(900)) {
        GTEST_SKIP() << "the leg went unheard for " << silent / std::chrono::milliseconds(1)
                     << " ms: it passed for silent";
    }
    EXPECT_EQ(written, (std::vector<std::uint32_t>{timestamp(0), timestamp(1)})) << "in the sender's order";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100)) << "not before the skew window";
    EXPECT_EQ(media().view(true, sim::Essence::Video, kHostilePipe).openUnits, 1u) << "the last unit";
    const auto k = counters(sim::Essence::Video, kHostilePipe);
    EXPECT_EQ(k.incomplete, 2u) << "one line of each came";
}

}  // namespace
