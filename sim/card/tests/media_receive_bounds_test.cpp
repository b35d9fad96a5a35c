// What a sender on the media network can make a receiving card keep. Each
// hostile stream goes through the simulated network into one receive pipe
// of a card that runs in this process, as cards run in the driver host: the
// process's peak resident set grows by no more than kResidentBound while it
// comes, and a good stream on another pipe of the same card reaches host
// memory whole meanwhile.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace
