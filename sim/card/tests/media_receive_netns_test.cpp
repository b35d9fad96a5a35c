// A simulated card receiving outside streams on its namespace ports: a
// sender of the test's own (written from RFC 3550, RFC 4175 and the L24
// payload format, apart from the card's packetiser), FFmpeg's L24 sender and
// GStreamer's RFC 4175 payloader. What reaches host memory is compared
// with what was sent, byte for byte: ST 2022-7 legs with skew and loss,
// senders that restart, and packets that arrive in bursts.
// Root only (namespaces); every stream is bounded in packets and time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/media_network.h"
#include "sim/card/tests/media_support.h"
#include "sim/card/tests/namespace_card_test.h"
#include "sim/card/tests/receive_netns_support.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace {

using namespace recvtest;
using namespace mediatest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------- ST 2022-7 merge

struct SkewCase {
    const char* name;
    // In the video test frames are 20 ms apart, so a skew of 10 brings the lagging copy half a
    // frame period later. In the audio test it leaves the lagging leg ten packets behind.
    unsigned skewMs;   // the lagging leg sends each frame this much later
    unsigned lagging;  // that leg; the other loses 5 % of its packets
};

// The parameter sets how late one leg is and which leg that is. The fixture supplies card_ and
// ns_, which the test body uses directly.
class LegSkew : public MediaReceiveNetns, public ::testing::WithParamInterface<SkewCase> {};

// A thread sends 30 frames while the test drains what the card writes. The leading leg drops about
// one packet in twenty and the lagging leg carries them all, so a hole can be filled only by a
// copy that comes skewMs later. The card therefore has to hold a damaged frame open until then,
// and must still write it once.
TEST_P(LegSkew, EveryFrameArrivesOnceAndWholeWhenTheLeadingLegLosesPackets)
{
    const SkewCase c = GetParam();
    programVideo();
    // There are 16 descriptors for 30 frames, which is why the sending is done on a thread of its
    // own while this one drains.
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    // A socket stays in the network namespace it was made in, so the sender thread can use it
    // without entering the namespace itself.
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kFrames = 30;
    constexpr std::uint32_t kTs0 = 0x7FFF0000;  // the timestamp wraps past 2^31 on the way
    std::vector<std::vector<std::uint8_t>> frames;
    for (unsigned i = 0; i < kFrames; ++i) {
        frames.push_back(pattern(kFrame, 100 + i));
    }
    // Frames at 50 per second; each leg sends a frame's packets at once.
    std::thread sender([&] {
        // The fixed seed makes the same packets go missing in each run, so a failure can be
        // repeated.
        std::mt19937 rng(2022);
        // videoPackets takes this by reference and moves it on by one per packet. A frame is 180
        // packets, one per line, and the low 16 bits reach zero after 536 packets, which is at
        // packet 176 of frame 2.
        std::uint32_t seq = 65000;  // the 16-bit sequence number wraps too
        const std::uint32_t address[2] = {ip("192.168.10.2"), ip("192.168.20.2")};
        const std::uint16_t port[2] = {kVideoPort0, kVideoPort1};
        const unsigned leading = 1 - c.lagging;
        // Entries are appended with due times that never go down, because every frame adds the
        // same skew to a growing start time. flushLagged relies on that order and looks only at
        // the front of the list.
        std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> lagged;
        const auto t0 = Clock::now() + 20ms;
        // Sends the held packets due at or before the given time, sleeping until each one's own
        // moment, and then drops them from the list. Packets due later stay for the next call.
        auto flushLagged = [&](Clock::time_point until) {
            std::size_t n = 0;
            for (; n < lagged.size() && lagged[n].first <= until; ++n) {
                std::this_thread::sleep_until(lagged[n].first);
                sendTo(socket.get(), address[c.lagging], port[c.lagging], lagged[n].second);
            }
            lagged.erase(lagged.begin(), lagged.begin() + static_cast<std::ptrdiff_t>(n));
        };
        for (unsigned i = 0; i < kFrames; ++i) {
            const auto at = t0 + i * 20ms;
            // The held packets go out before the sleep, as their moments lie between two frames.
            // With a skew of 10 ms, frame 1 leaves on the leading leg at 20 ms and its copy at 30
            // ms, sent from this call in the round for frame 2 (40 ms).
            flushLagged(at);
            std::this_thread::sleep_until(at);
            for (auto& p : videoPackets(frames[i].data(), seq, kTs0 + i * 1800)) {
                // The draw decides for the leading leg alone. The packet is queued for the other
                // leg either way, and it must be sent here first because the queueing moves its
                // bytes away.
                if (rng() % 100 >= 5) {
                    sendTo(socket.get(), address[leading], port[leading], p);
                }
                lagged.emplace_back(at + std::chrono::milliseconds(c.skewMs), std::move(p));
            }
            // Without skew the copies are due already. Left to the next round they would go out
            // just before the next frame, some 20 ms late.
            if (c.skewMs == 0) {
                flushLagged(at);
            }
        }
        // The last frame has no later round to send its copies. With no upper limit the call
        // empties the list, still keeping each packet's due time.
        flushLagged(Clock::time_point::max());
    });

    std::vector<Frame> got;
    // This ends as soon as 30 frames are in, or after 30 seconds. The bytes are copied out of the
    // host buffer inside the callback, so that they can be compared after the run.
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
        },
        [&] { return got.size() >= kFrames; }, 30s);
    // The thread uses locals of this function by reference and has to be joined before the first
    // ASSERT. A failing ASSERT returns from the test, and destroying a std::thread that is still
    // joinable ends the process.
    sender.join();
    // Anything more (a second copy of a frame) would be there by now.
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back({r.timestamp, r.word0, {}}); },
          [] { return false; }, 1s);

    // Read after the sender has finished and the channel has been drained, so the numbers cover
    // the complete run. They go into the failure messages to show which stage dropped or repeated
    // something.
    const auto k = counters(sim::Essence::Video);
    const std::string seen = "card: packets " + std::to_string(k.packets) + ", leg losses "
                             + std::to_string(k.legs[0].lost) + "/" + std::to_string(k.legs[1].lost) + ", lost "
                             + std::to_string(k.lost) + ", late " + std::to_string(k.late) + ", duplicates "
                             + std::to_string(k.duplicates) + ", resyncs " + std::to_string(k.resyncs);
    // An ASSERT, because the loop below indexes got up to kFrames.
    ASSERT_EQ(got.size(), kFrames) << "frames written: none lost, split or written twice; " << seen;
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(got[i].timestamp, kTs0 + i * 1800) << "frame " << i;
        // The mask keeps bits 0, 1, 2 and 5 of the record's first word. 0x5 is a frame written
        // normally; AStreamThatStopsMidFrameIsWrittenAsLost expects 0x25, the same with bit 5 set.
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i << ": end, lengths valid, not lost; " << seen;
        EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i << " is what was sent";
    }
    // Guards the test itself: had the leading leg dropped nothing, the checks above would pass
    // without any hole having been filled. About 270 of its 5,400 packets should be missing.
    EXPECT_GT(k.legs[1 - c.lagging].lost, 0u) << "the leading leg did lose packets";
    // A number missing on one leg counts there. It counts here only when neither leg brought it,
    // and the lagging leg brings them all.
    EXPECT_EQ(k.lost, 0u);
    // No copy may arrive after the card has given up waiting for it, even with the longest skew of
    // 10 ms.
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.incomplete, 0u);
}

// The last case swaps the legs, so that the merge cannot pass by favouring the first leg as the
// one that leads.
INSTANTIATE_TEST_SUITE_P(Cases, LegSkew,
                         ::testing::Values(SkewCase{"Skew0", 0, 1}, SkewCase{"Skew2ms", 2, 1},
                                           SkewCase{"Skew10ms", 10, 1}, SkewCase{"Skew10msPrimaryLags", 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class AudioLegSkew : public MediaReceiveNetns, public ::testing::WithParamInterface<SkewCase> {};

// The same loss and skew as in LegSkew, but with a packet every millisecond instead of a frame's
// packets at once. A hole in the leading leg has to hold back the milliseconds behind it until the
// copy comes, or they would reach the host out of order.
TEST_P(AudioLegSkew, EveryMillisecondArrivesOnceAndInOrderWhenTheLeadingLegLosesPackets)
{
    const SkewCase c = GetParam();
    // The argument is given here because packets go to both audio ports; the tests that send on
    // the first leg alone call this without it.
    programAudio(true);
    auto rx = HostChannel::receiving(*card_, true, 0, kAudioPacket, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kPackets = 240;
    std::thread sender([&] {
        std::mt19937 rng(2110);
        const std::uint32_t address[2] = {ip("192.168.10.2"), ip("192.168.20.2")};
        const std::uint16_t port[2] = {kAudioPort, kAudioPort1};
        const unsigned leading = 1 - c.lagging;
        // Packets leave at the front and join at the back once per millisecond, in order of due
        // time, since each is held for the same skew.
        std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> lagged;
        const auto t0 = Clock::now() + 10ms;
        for (unsigned n = 0; n < kPackets; ++n) {
            const auto at = t0 + n * 1ms;
            // Copies that are due go out before this millisecond's own packet. With a skew of 10,
            // the copy of packet 0 is sent in round 10, just ahead of packet 10 on the leading
            // leg.
            while (!lagged.empty() && lagged.front().first <= at) {
                std::this_thread::sleep_until(lagged.front().first);
                sendTo(socket.get(), address[c.lagging], port[c.lagging], lagged.front().second);
                lagged.pop_front();
            }
            std::this_thread::sleep_until(at);
            // The numbers wrap at the 6th millisecond: with skew, while the
            // leading leg's first packets wait for the lagging leg's.
            auto p = audioPacket(n, static_cast<std::uint16_t>(65530 + n));
            if (rng() % 100 >= 5) {
                sendTo(socket.get(), address[leading], port[leading], p);
            }
            // Without skew the copy leaves at once. Otherwise the packet is moved into the queue,
            // so nothing after this may use p.
            if (c.skewMs == 0) {
                sendTo(socket.get(), address[c.lagging], port[c.lagging], p);
            } else {
                lagged.emplace_back(at + std::chrono::milliseconds(c.skewMs), std::move(p));
            }
        }
        // The loop ends with as many packets queued as the skew has milliseconds. At 10 ms these
        // are 230 to 239, sent here at their own times.
        for (auto& [at, p] : lagged) {
            std::this_thread::sleep_until(at);
            sendTo(socket.get(), address[c.lagging], port[c.lagging], p);
        }
    });
    std::vector<std::vector<std::uint8_t>> got;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [&] { return got.size() >= kPackets; }, 30s);
    sender.join();
    // The predicate never holds, so this listens for the full 200 ms. A millisecond written twice
    // would add an entry to got and fail the count below.
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [] { return false; }, 200ms);

    const auto k = counters(sim::Essence::Audio);
    ASSERT_EQ(got.size(), kPackets) << "milliseconds written; the card lost " << k.lost << ", late " << k.late;
    for (unsigned n = 0; n < kPackets; ++n) {
        // The sequence number given here does not matter: the comparison starts at byte 12, behind
        // the fixed RTP header, and looks at the samples alone. These depend on n, so a
        // millisecond in the wrong place is noticed.
        const auto sent = audioPacket(n, 0);
        EXPECT_TRUE(std::equal(got[n].begin(), got[n].end(), sent.begin() + 12))
            << "millisecond " << n << " holds " << describeAudio(got[n]);
    }
    EXPECT_GT(k.legs[1 - c.lagging].lost, 0u) << "the leading leg did lose packets";
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.late, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioLegSkew,
                         ::testing::Values(SkewCase{"Skew0", 0, 1}, SkewCase{"Skew2ms", 2, 1},
                                           SkewCase{"Skew10ms", 10, 1}, SkewCase{"Skew10msPrimaryLags", 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame 0 shows the card both legs working, so for the hole in frame 1 it has a reason to wait for
// the second leg. When that leg stays silent, the frame must still be written, with what the first
// leg brought.
TEST_F(MediaReceiveNetns, FrameWhoseOtherLegNeverComesIsWrittenOnceTheSkewWindowIsOver)
{
    programVideo();
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 4);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    // Both legs carry frame 0; then the second leg goes silent and the
    // first loses a packet of frame 1, its last frame.
    const auto f0 = pattern(kFrame, 1), f1 = pattern(kFrame, 2);
    // Both calls to videoPackets below advance this one counter, so frame 0 takes numbers 10 to
    // 189 and frame 1 goes on from 190 without a gap of its own.
    std::uint32_t seq = 10;
    const auto p0 = videoPackets(f0.data(), seq, 9000);
    auto p1 = videoPackets(f1.data(), seq, 10800);
    for (const auto& p : p0) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
    }
    // The packet taken out is in the middle, so the frame's last packet still arrives and shows
    // where the frame ends. That makes this a frame with a hole and not a stream that stopped.
    p1.erase(p1.begin() + 7);
    for (const auto& p : p1) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
    }
    std::vector<Record> got;
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back(r); }, [&] { return got.size() >= 2; }, 30s);
    ASSERT_EQ(got.size(), 2u);
    // Frame 0 came whole on both legs, so it sets the standard for what a normal record looks like
    // in this run.
    EXPECT_EQ(got[0].word0 & 0x27u, 0x5u);
    EXPECT_EQ(got[0].written, kFrame);
    EXPECT_EQ(got[1].timestamp, 10800u);
    // The stream goes on (on the first leg): the frame is written with what
    // arrived, not as a lost stream, so the host keeps its channel running.
    EXPECT_EQ(got[1].word0 & 0x27u, 0x5u) << "written, end and lengths valid, not \"stream lost\"";
    // Each packet carries one line of kStride bytes, so one missing packet makes the count exactly
    // one stride short.
    EXPECT_EQ(got[1].written, kFrame - kStride) << "the bytes that arrived";
    EXPECT_EQ(counters(sim::Essence::Video).incomplete, 1u) << "what the window could not recover is counted";
}

TEST_F(MediaReceiveNetns, OneDamagedFrameCostsOneFrame)
{
    // Frames 0-9 on both legs; frame 4 misses a line on both. The frames
    // after it arrive whole and no frame is written as a lost stream.
    programVideo();
    // Ten frames fit into the 16 descriptors, so here the test can send them all before it starts
    // to drain.
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint32_t seq = 500;
    for (unsigned i = 0; i < 10; ++i) {
        frames.push_back(pattern(kFrame, 700 + i));
        auto packets = videoPackets(frames[i].data(), seq, 4000 + i * 3000);
        if (i == 4) {
            // The packet is taken out before the legs are served, so it is missing on both and no
            // waiting can bring it back.
            packets.erase(packets.begin() + 90);
        }
        for (const auto& p : packets) {
            sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
            sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
        }
        // Spaces the frames out, as all the packets come from this one thread without any other
        // pacing.
        std::this_thread::sleep_for(5ms);
    }
    std::vector<Frame> got;
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
        },
        [&] { return got.size() >= 10; }, 30s);
    ASSERT_EQ(got.size(), 10u);
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].timestamp, 4000 + i * 3000) << i;
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i << ": never \"stream lost\"";
        // The upper 32 bits of the word hold the number of bytes written. They are a full frame
        // for nine of the records and one line less for frame 4.
        EXPECT_EQ(got[i].word0 >> 32, i == 4 ? kFrame - kStride : kFrame) << "frame " << i << ": bytes that arrived";
        // The bytes of frame 4 are not compared, because one of its lines was never sent. Its
        // length above is the check for it.
        if (i != 4) {
            EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i;
        }
    }
    EXPECT_EQ(counters(sim::Essence::Video).incomplete, 1u);
}

// Counterpart of the two tests above: here the end of the frame never comes on either leg. The
// card cannot wait for ever, so it closes the frame by itself and marks the record, while still
// reporting how much arrived.
TEST_F(MediaReceiveNetns, AStreamThatStopsMidFrameIsWrittenAsLost)
{
    programVideo();
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 4);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    const auto f0 = pattern(kFrame, 1), f1 = pattern(kFrame, 2);
    std::uint32_t seq = 10;
    const auto p0 = videoPackets(f0.data(), seq, 9000);
    const auto p1 = videoPackets(f1.data(), seq, 10800);
    for (const auto& p : p0) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
    }
    // Both legs stop half way through frame 1.
    for (std::size_t i = 0; i < p1.size() / 2; ++i) {
        // The first 90 of frame 1's 180 packets go out on both legs. No packet has a hole before
        // it, so the missing half can only be noticed by time passing.
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p1[i]);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p1[i]);
    }
    std::vector<Record> got;
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back(r); }, [&] { return got.size() >= 2; }, 30s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word0 & 0x27u, 0x5u);
    EXPECT_EQ(got[1].timestamp, 10800u);
    // 0x25 is the 0x5 of a normal record with bit 5 set as well. That bit tells the host that the
    // stream ended, as opposed to a frame that is merely incomplete.
    EXPECT_EQ(got[1].word0 & 0x27u, 0x25u) << "\"stream lost\": nothing more came";
    EXPECT_EQ(got[1].written, kFrame / 2) << "with the bytes that arrived";
}

// ------------------------------------------------------- sender restarts

struct RestartCase {
    const char* name;
    std::int32_t jump;   // the new sender's first sequence number minus the old one's last
    bool pipeRestarted;  // the receiver stopped and started its pipe between the two
};

// One leg is used throughout, so no second copy can cover a wrong decision about the new numbers.
class SenderRestart : public MediaReceiveNetns, public ::testing::WithParamInterface<RestartCase> {};

// Eight frames from one sender, then eight from another whose numbers and timestamps start
// elsewhere. The card has to accept the jump as a new start, keeping the first frame after it
// whole, and must not count the distance as lost packets or the lower numbers as duplicates.
TEST_P(SenderRestart, TheNewSendersFramesAllArriveWithoutFalseLoss)
{
    const RestartCase c = GetParam();
    programVideo();
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kEach = 8;
    std::vector<std::vector<std::uint8_t>> frames;
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        frames.push_back(pattern(kFrame, 300 + i));
    }
    std::vector<Frame> got;
    // Both drains append to the same list through this, so the second one waits for the total of
    // both runs.
    auto take = [&](const Record& r, const std::uint8_t* data) {
        got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
    };
    // Carried on by sendRun. After the first run of 8 times 180 packets it stands at 31440, one
    // past the last number sent.
    std::uint32_t seq = 30000;
    // The second value is lower than the first, so the timestamps step back across the restart as
    // well.
    const std::uint32_t ts[2] = {123456, 98765};  // a restarted sender's clock starts anew too
    // Sends eight frames on the first leg. The run picks both the block of frames and the starting
    // timestamp, so run 1 sends frames 8 to 15.
    auto sendRun = [&](unsigned run) {
        for (unsigned i = 0; i < kEach; ++i) {
            for (const auto& p : videoPackets(frames[run * kEach + i].data(), seq, ts[run] + i * 1800)) {
                sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    sendRun(0);
    // Every frame of the first sender is written before the numbers jump. A failure afterwards
    // therefore belongs to the restart and not to frames still on their way.
    drain(rx, take, [&] { return got.size() >= kEach; }, 30s);
    ASSERT_EQ(got.size(), kEach);
    if (c.pipeRestarted) {
        // The host channel stays the same over this; it is the pipe that starts anew.
        restartVideoPipe();
    }
    // One is taken off because seq is already the next number, while the jump counts from the last
    // one sent. For -10000 the new sender starts at 31439 - 10000 = 21439. The sum is done in
    // signed 64 bits so that a negative jump subtracts.
    seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) - 1 + c.jump);
    sendRun(1);
    drain(rx, take, [&] { return got.size() >= 2 * kEach; }, 30s);

    ASSERT_EQ(got.size(), 2 * kEach) << "every frame of both senders";
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        // Dividing by kEach gives the run and the remainder gives the frame within it: frame 9 is
        // frame 1 of the second run, at 98765 + 1800 = 100565.
        EXPECT_EQ(got[i].timestamp, ts[i / kEach] + (i % kEach) * 1800) << "frame " << i;
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i;
        EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i;
    }
    const auto k = counters(sim::Essence::Video);
    EXPECT_EQ(k.lost, 0u) << "a restart is no loss";
    EXPECT_EQ(k.duplicates, 0u);
    // A running pipe has to notice the jump, once. A pipe that was restarted takes the first
    // number it sees as its start, so there is nothing to resynchronise.
    EXPECT_EQ(k.resyncs, c.pipeRestarted ? 0u : 1u);
}

// The old sender ends at 31439 in each case. The new one starts at 21439, 41439, 64207, 31339 and
// 1439; from 64207 the run also passes 65536, so the low 16 bits wrap shortly after that restart.
INSTANTIATE_TEST_SUITE_P(Cases, SenderRestart,
                         ::testing::Values(RestartCase{"FarBelow", -10000, false}, RestartCase{"FarAbove", 10000, false},
                                           RestartCase{"HalfTheNumberSpaceAway", 32768, false},
                                           RestartCase{"JustBelowAfterAPipeRestart", -100, true},
                                           RestartCase{"FarBelowAfterAPipeRestart", -30000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An L24 sender on both legs that restarts behind (or ahead of) its last
// number with its clock going on, as a sender process that was restarted
// does; the second leg a few milliseconds behind the first.
class AudioSenderRestart : public MediaReceiveNetns, public ::testing::WithParamInterface<std::int32_t> {};

// 300 packets from each sender, one a millisecond, on two legs. Around the restart the legs
// disagree: the first already carries new numbers while the second still brings the last five old
// ones. The card must not mix the two series or write a millisecond twice.
TEST_P(AudioSenderRestart, EveryMillisecondOfBothSendersArrivesOnce)
{
    const std::int32_t jump = GetParam();
    programAudio(true);
    auto rx = HostChannel::receiving(*card_, true, 0, kAudioPacket, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    constexpr unsigned kEach = 300;
    // With one packet a millisecond this puts the second leg 5 ms behind.
    constexpr unsigned kLagPackets = 5;
    std::vector<std::vector<std::uint8_t>> got;
    std::thread sender([&] {
        std::deque<std::vector<std::uint8_t>> lagged;
        std::uint32_t seq = 20000;
        const auto t0 = Clock::now() + 10ms;
        for (unsigned n = 0; n < 2 * kEach; ++n) {
            if (n == kEach) {
                // Here the jump counts from the next number, 20300. A jump of -100 gives 20200, so
                // numbers sent 100 ms earlier come again with different samples. A jump of -30000
                // goes below zero, and the cast to 16 bits makes it 55836.
                seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) + jump);
            }
            std::this_thread::sleep_until(t0 + n * 1ms);
            auto p = audioPacket(n, static_cast<std::uint16_t>(seq++));
            sendTo(socket.get(), ip("192.168.10.2"), kAudioPort, p);
            lagged.push_back(std::move(p));
            // A packet leaves the queue once five newer ones stand behind it, so the copy of
            // millisecond n is sent in round n + 5.
            if (lagged.size() > kLagPackets) {
                sendTo(socket.get(), ip("192.168.20.2"), kAudioPort1, lagged.front());
                lagged.pop_front();
            }
        }
        // The five packets left at the end go out together, without pacing.
        for (const auto& p : lagged) {
            sendTo(socket.get(), ip("192.168.20.2"), kAudioPort1, p);
        }
    });
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [&] { return got.size() >= 2 * kEach; }, 30s);
    sender.join();
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [] { return false; }, 300ms);
    const auto k = counters(sim::Essence::Audio);
    const std::string seen = "packets " + std::to_string(k.packets) + ", lost " + std::to_string(k.lost) + ", late "
                             + std::to_string(k.late) + ", duplicates " + std::to_string(k.duplicates)
                             + ", resyncs " + std::to_string(k.resyncs);
    ASSERT_EQ(got.size(), 2 * kEach) << "milliseconds written; " << seen;
    for (unsigned n = 0; n < 2 * kEach; ++n) {
        const auto sent = audioPacket(n, 0);
        EXPECT_TRUE(std::equal(got[n].begin(), got[n].end(), sent.begin() + 12)) << "millisecond " << n;
    }
    EXPECT_EQ(k.resyncs, 1u) << seen;
    // The counters add up to what was sent: 600 packets taken, 599 duplicates and 1 late make the
    // 1,200 of both legs.
    EXPECT_EQ(k.packets, 2 * kEach) << seen;
    // The first leg's copy of the restart's first packet came before the
    // restart was known (its next packet showed it): counted late, and the
    // second leg's copy taken.
    EXPECT_EQ(k.duplicates, 2 * kEach - 1) << seen;
    EXPECT_EQ(k.late, 1u) << seen;
    EXPECT_EQ(k.lost, 0u) << seen;
}

// The test name carries the distance without its sign, since a minus is not allowed in a test
// name: -100 becomes Back100.
INSTANTIATE_TEST_SUITE_P(Jumps, AudioSenderRestart, ::testing::Values(-100, -3000, -5000, -30000),
                         [](const auto& info) { return "Back" + std::to_string(-info.param); });

// A leg that goes silent for 6,000 packets while the other brings them all:
// nothing is lost, the silent leg's loss is counted, and no copy is taken
// for anything but a duplicate.
TEST_F(MediaReceiveNetns, AnOutageOfSixThousandPacketsIsCountedOnItsLeg)
{
    programVideo();
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    constexpr unsigned kFrames = 100;  // 18,000 packets
    // Counted in packets, not frames. The outage starts at packet 140 of frame 27 and ends after
    // packet 19 of frame 61, so the leg both leaves and returns in the middle of a frame.
    constexpr std::uint32_t kOutageFrom = 5000, kOutage = 6000;
    std::vector<Frame> got;
    std::thread sender([&] {
        std::uint32_t seq = 0x12340000;
        // Counts packets from zero over all frames, apart from seq, so that the limits of the
        // outage do not depend on the first sequence number.
        std::uint32_t n = 0;
        const auto t0 = Clock::now() + 10ms;
        for (unsigned i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(t0 + i * 4ms);
            const auto frame = pattern(kFrame, 900 + i);
            for (const auto& p : videoPackets(frame.data(), seq, 7000 + i * 1500)) {
                sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
                // The first leg gets each packet regardless. During the outage, about 33 frames or
                // 130 ms, it is the only source.
                if (n < kOutageFrom || n >= kOutageFrom + kOutage) {
                    sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
                }
                ++n;
            }
        }
    });
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
        },
        [&] { return got.size() >= kFrames; }, 30s);
    sender.join();
    const auto k = counters(sim::Essence::Video);
    ASSERT_EQ(got.size(), kFrames) << "frames without a descriptor " << k.noDesc << ", incomplete " << k.incomplete
                                   << ", late packets " << k.late << ", lost " << k.lost;
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i;
        // The frame is made again from its seed instead of being kept, which saves holding a
        // second set of 100 frames.
        EXPECT_TRUE(got[i].bytes == pattern(kFrame, 900 + i)) << "frame " << i;
    }
    EXPECT_EQ(k.legs[0].lost, 0u);
    // Must match exactly. When the leg comes back, the card has to count the entire gap of 6,000
    // and not treat the distance as a restart.
    EXPECT_EQ(k.legs[1].lost, kOutage);
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.packets, kFrames * kHeight) << "each number once";
    // 18,000 packets were sent twice except for the 6,000 of the outage, which leaves 12,000
    // second copies.
    EXPECT_EQ(k.duplicates, kFrames * kHeight - kOutage);
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.resyncs, 0u);
}

// ------------------------------------------------------------ audio bursts

class AudioBurst : public MediaReceiveNetns, public ::testing::WithParamInterface<unsigned> {};

// The average stays at one packet a millisecond while the packets come in groups. Bursts of 20, 21
// and 32 bring more at once than the 16 descriptors can take, and the card must then hold the rest
// until the host has given descriptors back.
TEST_P(AudioBurst, EveryMillisecondArrivesInOrderWhenPacketsComeInBursts)
{
    const unsigned burst = GetParam();
    programAudio();
    // 1 ms per descriptor, 16 of them: as many as the FIFO holds.
    auto rx = HostChannel::receiving(*card_, true, 0, kAudioPacket, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kPackets = 192;
    std::thread sender([&] {
        const auto t0 = Clock::now() + 10ms;
        for (unsigned n = 0; n < kPackets; n += burst) {
            std::this_thread::sleep_until(t0 + n * 1ms);
            // The limit matters for bursts that do not divide 192: with 20 the last burst has 12
            // packets, with 21 it has 3.
            for (unsigned i = n; i < std::min(kPackets, n + burst); ++i) {
                sendTo(socket.get(), ip("192.168.10.2"), kAudioPort, audioPacket(i, static_cast<std::uint16_t>(40000 + i)));
            }
        }
    });
    std::vector<std::vector<std::uint8_t>> got;
    // drain reports through this whether the host ever let the FIFO run empty. If it did, missing
    // milliseconds could be blamed on the test's own draining.
    bool fifoEmpty = false;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [&] { return got.size() >= kPackets; }, 30s, &fifoEmpty);
    sender.join();

    EXPECT_FALSE(fifoEmpty);
    EXPECT_EQ(counters(sim::Essence::Audio).noDesc, 0u);
    ASSERT_EQ(got.size(), kPackets);
    for (unsigned n = 0; n < kPackets; ++n) {
        const auto sent = audioPacket(n, 0);
        // Stops at the first wrong millisecond, because one that is missing or repeated shifts all
        // those behind it.
        ASSERT_TRUE(std::equal(got[n].begin(), got[n].end(), sent.begin() + 12)) << "millisecond " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, AudioBurst, ::testing::Values(1u, 4u, 16u, 20u, 21u, 32u));

// ------------------------------------------------------ receive moderation

// How often the card's port threads went to sleep so far: the sum of their
// voluntary context switches.
std::uint64_t portThreadSleeps()
{
    std::uint64_t sleeps = 0;
    // Linux lists each thread of the process here, and the card's threads run inside the test
    // process. A thread's count disappears with it, so two readings can be compared only while the
    // same threads are running.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "sim-port-rx") {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The text has to stand at the start of the line. The same file has a
            // nonvoluntary_ctxt_switches line that contains these words too, and those switches
            // are not sleeps.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                sleeps += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return sleeps;
}

TEST_F(MediaReceiveNetns, APortUnderASteadyStreamIsNotWokenForEveryDatagram)
{
    // A datagram every 10 us for a tenth of a second, as a stream's
    // packets come. A port thread woken by each would sleep about as many
    // times as datagrams came; one that reads its sockets at an interval
    // sleeps a few hundred times.
    programAudio();
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    // The same packet is sent every time. The leg's counter takes in repeated numbers too, so it
    // can tell how many datagrams were read.
    const auto packet = audioPacket(0, 1);
    // The first datagram brings the port out of its idle wait.
    sendTo(socket.get(), ip("192.168.10.2"), kAudioPort, packet);
    // Waiting until the datagram is counted keeps the wake-up from the idle state out of the
    // measurement that starts below.
    ASSERT_TRUE(test::eventually([&] { return counters(sim::Essence::Audio).legs[0].packets == 1; }));

    constexpr unsigned kDatagrams = 10000;
    const std::uint64_t before = portThreadSleeps();
    const auto start = Clock::now();
    for (unsigned n = 0; n < kDatagrams; ++n) {
        const auto due = start + n * 10us;
        // Spins instead of sleeping, because a sleep this short would overshoot and let the
        // datagrams bunch up. The due times are counted from the start, so one late datagram does
        // not delay those after it.
        while (Clock::now() < due) {
        }
        sendTo(socket.get(), ip("192.168.10.2"), kAudioPort, packet);
    }
    // The sleeps are read once all 10,000 datagrams and the first one have been counted, so the
    // port's work on the last ones is included.
    ASSERT_TRUE(test::eventually(
        [&] { return counters(sim::Essence::Audio).legs[0].packets == kDatagrams + 1; }));
    const std::uint64_t sleeps = portThreadSleeps() - before;
    // The bound follows the pace the machine allowed: a loaded one sends
    // the datagrams over a longer time, and an interval then passes more
    // often between them. At most one sleep in 200 us (the port reads every
    // 250 us), where a thread woken by each datagram sleeps every 10 us.
    const auto elapsed = Clock::now() - start;
    // For a run of exactly 100 ms this allows 500 + 100 = 600 sleeps. A thread reading every 250
    // us needs about 400, one woken by each datagram about 10,000.
    const std::uint64_t allowed = static_cast<std::uint64_t>(elapsed / 200us) + 100;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_LT(sleeps, allowed) << "the port threads slept " << sleeps << " times for " << kDatagrams
                               << " datagrams in " << ms << " ms";
}

// The card's threads reading its ports: how many there are.
unsigned portThreads()
{
    unsigned n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A thread that ended since it was listed leaves the name empty and is not counted.
        n += name == "sim-port-rx" ? 1 : 0;
    }
    return n;
}

// The streams of a card that falls behind are spread over more threads,
// and given back to one when it keeps up again: two streams, each leg
// losing packets the other brings 10 ms later, read by one thread, then
// two, then one again. Every frame of both arrives once and whole.
TEST_F(MediaReceiveNetns, StreamsMovedBetweenReadingThreadsLoseNothing)
{
    // The ports are indexed by leg. Both streams go to the same two addresses, so the port is what
    // tells them apart.
    struct Stream {
        unsigned pipe;
        std::uint16_t port[2];
    };
    const Stream streams[2] = {{0, {kVideoPort0, kVideoPort1}}, {1, {5034, 5036}}};
    for (const Stream& st : streams) {
        programVideoPipe(st.pipe, st.port[0], st.port[1]);
    }
    auto rx0 = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    auto rx1 = HostChannel::receiving(*card_, false, 1, kFrame, 16);
    // Lets the draining loop reach the two channels by stream number.
    HostChannel* receivers[2] = {&rx0, &rx1};
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    // Takes the forced load off on every way out of the test, a failed ASSERT included. The
    // setting is made without naming a card, so it would otherwise stay in force for the tests
    // that follow.
    struct Restore {
        ~Restore() { sim::detail::setReceiveLoadForTest(std::nullopt); }
    } restore;

    constexpr unsigned kFrames = 45;
    std::vector<std::vector<std::uint8_t>> frames;
    for (unsigned i = 0; i < kFrames; ++i) {
        frames.push_back(pattern(kFrame, 300 + i));
    }
    // Tells the draining loop how far the sender has got, so that the moves between threads happen
    // in the middle of the streams.
    std::atomic<unsigned> sent{0};
    std::thread sender([&] {
        std::mt19937 rng(7);
        // One counter per stream, indexed by the pipe. The second starts above 65535, so its
        // numbers need more than 16 bits from the first packet on.
        std::uint32_t seq[2] = {1000, 90000};
        const std::uint32_t address[2] = {ip("192.168.10.2"), ip("192.168.20.2")};
        // One list serves both streams and both legs, as the lagging leg changes from frame to
        // frame. Each entry therefore carries its own address and port next to its due time.
        std::vector<std::tuple<Clock::time_point, std::uint32_t, std::uint16_t, std::vector<std::uint8_t>>> lagged;
        const auto t0 = Clock::now() + 20ms;
        for (unsigned i = 0; i < kFrames; ++i) {
            const auto at = t0 + i * 20ms;
            std::this_thread::sleep_until(at);
            std::size_t n = 0;
            // Held copies go out before any packet of the new frame. They are in order of due
            // time, so the first one not yet due ends the loop.
            for (; n < lagged.size() && std::get<0>(lagged[n]) <= at; ++n) {
                sendTo(socket.get(), std::get<1>(lagged[n]), std::get<2>(lagged[n]), std::get<3>(lagged[n]));
            }
            lagged.erase(lagged.begin(), lagged.begin() + static_cast<std::ptrdiff_t>(n));
            for (const Stream& st : streams) {
                // The legs take turns at leading, each losing packets.
                const unsigned leading = i % 2;
                // Both streams send the same pictures, under different numbers and with different
                // packets missing.
                for (auto& p : videoPackets(frames[i].data(), seq[st.pipe], 0x1000 + i * 1800)) {
                    if (rng() % 100 >= 5) {
                        sendTo(socket.get(), address[leading], st.port[leading], p);
                    }
                    lagged.emplace_back(at + 10ms, address[1 - leading], st.port[1 - leading], std::move(p));
                }
            }
            // Set when both streams' leading packets of the frame have been sent.
            sent = i + 1;
        }
        std::this_thread::sleep_for(10ms);
        for (auto& [when, address, port, p] : lagged) {
            sendTo(socket.get(), address, port, p);
        }
    });

    std::vector<Frame> got[2];
    bool spilled = false, calmed = false;
    const auto end = Clock::now() + 30s;
    // Draining and switching the load share this loop, as both belong to the host's side. The time
    // limit ends it when a frame is lost for good, and the counts below then report it.
    while ((got[0].size() < kFrames || got[1].size() < kFrames) && Clock::now() < end) {
        for (unsigned s = 0; s < 2; ++s) {
            receivers[s]->drain([&](const Record& r, const std::uint8_t* data) {
                got[s].push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
            });
        }
        // Frames are still coming at this point, 12 of 45 sent, so the streams are moved with
        // copies outstanding. The flag makes the switch happen once.
        if (!spilled && sent >= 12) {
            spilled = true;
            sim::detail::setReceiveLoadForTest(true);
            // Nothing is drained during this wait. The 16 descriptors of each channel cover 16
            // times 20 ms, or 320 ms of frames. It is an EXPECT because the sender thread is still
            // to be joined.
            EXPECT_TRUE(test::eventually([] { return portThreads() >= 2; })) << "the streams went to another thread";
        }
        // Sixteen frames after the first switch, which gives the streams time on two threads, and
        // with 17 frames left to cross the way back.
        if (!calmed && sent >= 28) {
            calmed = true;
            sim::detail::setReceiveLoadForTest(false);
        }
        std::this_thread::sleep_for(2ms);
    }
    sender.join();
    sim::detail::setReceiveLoadForTest(std::nullopt);
    // Had either switch not happened, complete frames would say nothing about moving streams.
    EXPECT_TRUE(spilled && calmed);
    for (unsigned s = 0; s < 2; ++s) {
        const auto k = counters(sim::Essence::Video, s);
        ASSERT_EQ(got[s].size(), kFrames) << "stream " << s << ": lost " << k.lost << ", late " << k.late;
        for (unsigned i = 0; i < kFrames; ++i) {
            EXPECT_EQ(got[s][i].timestamp, 0x1000 + i * 1800) << "stream " << s << " frame " << i;
            EXPECT_TRUE(got[s][i].bytes == frames[i]) << "stream " << s << " frame " << i << " is what was sent";
        }
        EXPECT_EQ(k.lost, 0u) << "stream " << s;
        EXPECT_EQ(k.late, 0u) << "stream " << s;
        EXPECT_EQ(k.incomplete, 0u) << "stream " << s;
        // The legs take turns at leading and only the leading one drops packets, so the loss is
        // spread over both and is checked as a sum.
        EXPECT_GT(k.legs[0].lost + k.legs[1].lost, 0u) << "stream " << s << ": the legs did lose packets";
    }
}

TEST_F(MediaReceiveNetns, FfmpegL24SenderArrivesWhole)
{
    if (!test::haveProgram("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    programAudio();
    auto rx = HostChannel::receiving(*card_, true, 0, kAudioPacket, 16);
    // FFmpeg sends each 1536-sample frame of its source (32 ms) as one
    // burst of packets; the same samples go to a file.
    const auto sentFile = root_.path() / "sent.s24be";
    test::SpawnOptions quiet;
    // Both outputs go to one log, which is printed when the program fails.
    quiet.out = test::Redirect::append(root_.path() / "ffmpeg.log");
    quiet.err = test::Redirect::append(root_.path() / "ffmpeg.log");
    std::string exprs;
    for (unsigned c = 0; c < kAudioChannels; ++c) {
        // Channel c gets a sine of (c + 1) times 110 Hz: 110 for the first, 220 for the second. As
        // no two are alike, swapped channels show up in the comparison.
        exprs += (c == 0 ? "" : "|") + std::string("0.5*sin(") + std::to_string(2 * (c + 1)) + "*PI*110*t)";
    }
    // One source feeds two outputs with the same sample format: the RTP stream to the card and a
    // plain file to compare with. The -re option holds the source to real time, so the card gets
    // one second of audio in about one second.
    auto ffmpeg = test::ChildProcess::spawn(
        ns_->exec({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "aevalsrc=exprs=" + exprs + ":s=48000:n=1536:d=1", "-map", "0", "-c:a", "pcm_s24be", "-f", "rtp",
                   "rtp://192.168.10.2:" + std::to_string(kAudioPort), "-map", "0", "-c:a", "pcm_s24be", "-f",
                   "s24be", sentFile.string()}),
        quiet);
    ASSERT_TRUE(ffmpeg.started());
    std::vector<std::uint8_t> got;
    bool fifoEmpty = false;
    // The number of packets is not used as the end here; draining goes on until FFmpeg has exited.
    // One second is 1,000 descriptors' worth, so the 16 have to be refilled all the while.
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.insert(got.end(), data, data + kAudioPacket); },
        [&] { return ffmpeg.reaped() || ffmpeg.waitFor(0ms).has_value(); }, 60s, &fifoEmpty);
    const auto status = ffmpeg.waitFor(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(test::exitCodeOf(*status), 0) << test::readFile(root_.path() / "ffmpeg.log");
    std::ifstream in(sentFile, std::ios::binary);
    const std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One second of 48,000 samples at 3 bytes per channel. This makes sure the reference file is
    // complete before anything is compared with it.
    ASSERT_EQ(sent.size(), 48000u * kAudioChannels * 3);
    // The last packets may still be on their way.
    const std::size_t whole = sent.size() / kAudioPacket;
    // Adds to what the first drain collected, so the condition is on the total number of bytes.
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.insert(got.end(), data, data + kAudioPacket); },
        [&] { return got.size() >= whole * kAudioPacket; }, 10s, &fifoEmpty);

    EXPECT_FALSE(fifoEmpty);
    EXPECT_EQ(counters(sim::Essence::Audio).noDesc, 0u);
    ASSERT_EQ(got.size(), whole * kAudioPacket) << "every millisecond FFmpeg sent";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the samples, in order";
}

// ------------------------------------------------------------ video bursts

TEST_F(MediaReceiveNetns, GstreamerFramesSentAsBurstsAllArrive)
{
    if (!test::haveProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "needs gst-launch-1.0";
    }
    // 1080p at 5 frames per second: each frame's 3,700 packets leave at once.
    constexpr unsigned kW = 1920, kH = 1080, kFrames = 12;
    // In this format two pixels take 5 bytes: a line has 4,800 bytes and a frame 5,184,000.
    constexpr std::size_t kBytes = std::size_t{kW} * 5 / 2 * kH;
    programVideo(kW, kH);
    // Four descriptors for twelve frames, so they must be handed back while GStreamer is still
    // sending.
    auto rx = HostChannel::receiving(*card_, false, 0, kBytes, 4);
    const auto sentFile = root_.path() / "sent.uyvp";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "gst.log");
    quiet.err = test::Redirect::append(root_.path() / "gst.log");
    // The tee gives the same buffers to the payloader and to the file. Snow is random, so frames
    // that are swapped or repeated do not compare equal, and sync=true keeps the sender to five
    // frames a second.
    auto gst = test::ChildProcess::spawn(
        ns_->exec({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames), "pattern=snow",
                   "!", "video/x-raw,width=1920,height=1080,framerate=5/1", "!", "videoconvert", "!",
                   "video/x-raw,format=UYVP", "!", "tee", "name=t", "t.", "!", "queue", "!", "rtpvrawpay", "pt=96",
                   "!", "udpsink", "host=192.168.10.2", "port=" + std::to_string(kVideoPort0), "sync=true", "t.",
                   "!", "queue", "!", "filesink", "location=" + sentFile.string()}),
        quiet);
    ASSERT_TRUE(gst.started());
    std::vector<Frame> got;
    auto take = [&](const Record& r, const std::uint8_t* data) {
        got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kBytes)});
    };
    // Also ends when the program has exited, so that a pipeline that fails to start does not use
    // up the full 60 seconds.
    drain(rx, take, [&] { return got.size() >= kFrames || gst.reaped() || gst.waitFor(0ms).has_value(); }, 60s);
    const auto status = gst.waitFor(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(test::exitCodeOf(*status), 0) << test::readFile(root_.path() / "gst.log");
    // The last frame may still be on its way.
    drain(rx, take, [&] { return got.size() >= kFrames; }, 10s);

    std::ifstream in(sentFile, std::ios::binary);
    const std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked before the comparison, which reads the file's bytes at the offset of each frame.
    ASSERT_EQ(sent.size(), kFrames * kBytes);
    const auto k = counters(sim::Essence::Video);
    ASSERT_EQ(got.size(), kFrames) << "frames written; the card took " << k.packets << " packets, lost " << k.lost;
    EXPECT_EQ(k.lost, 0u) << "packets, of " << k.packets << " the card took";
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i;
        // Frame i starts i whole frames into the file: frame 2 at byte 10,368,000.
        EXPECT_TRUE(std::equal(got[i].bytes.begin(), got[i].bytes.end(),
                               sent.begin() + static_cast<std::ptrdiff_t>(i * kBytes)))
            << "frame " << i << " is what GStreamer sent";
    }
}

}  // namespace
