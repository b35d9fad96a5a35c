// Card streams of the streaming library meeting GStreamer: the media ports
// of a simulated card are UDP sockets in a network namespace the test
// makes, with GStreamer on the other end of a veth pair. A library sender
// is decoded by GStreamer, and RFC 4175 video GStreamer sends is delivered
// by a library receive stream. Root only (namespaces); skipped with the
// reason when root, the namespace or GStreamer is missing. Every stream is
// bounded in frames and time.

#include "tests/e2e/streaming/stream_harness.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using namespace stream_harness;
namespace fs = std::filesystem;

constexpr std::uint32_t kFrameBytes = 1920 * 1080 * 5 / 2;

using test::haveProgram;

// The card's port address 192.168.10.2 on "va", the peer's 192.168.10.1 on
// "vb"; a full frame is 3700 packets, which late readers keep.
std::unique_ptr<test::VethNamespace> makeNamespace()
{
    return std::make_unique<test::VethNamespace>("zirstrm", std::vector<std::string>{"192.168.10.2/24"},
                                                 std::vector<std::string>{"192.168.10.1/24"}, 256u << 20);
}

// Hashes of the whole frames of a raw 10-bit 4:2:2 file.
std::vector<std::uint64_t> frameHashes(const fs::path& file)
{
    std::vector<std::uint64_t> out;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> frame(kFrameBytes);
    while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
        out.push_back(contentHash(frame.data(), frame.size()));
    }
    return out;
}

// A UDP socket of namespace `ns` bound to `port` that reports each
// datagram's TOS and TTL. It shares the port with the card's sending socket
// (both sides of the veth are in the one namespace).
platform::base::UniqueFd peerSocket(const test::VethNamespace& ns, std::uint16_t port)
{
    return test::namespaceUdpSocket(ns, port, [](int fd) {
        const int one = 1;
        const int size = 64 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    });
}

// What the peer learnt of a datagram from its IPv4 and UDP headers, and the
// RFC 4175 extended sequence number (RTP's below, the payload header's
// extension above).
struct Seen {
    std::uint32_t srcIp = 0;
    std::uint16_t srcPort = 0;
    int tos = -1;
    int ttl = -1;
    std::uint32_t extendedSeq = 0;
};

void drainPeer(int fd, std::vector<Seen>& into)
{
    std::vector<std::uint8_t> b(2048);
    while (const auto d = test::receiveDatagram(fd, b)) {
        if (d->size < 14) {
            continue;
        }
        into.push_back({d->srcIp, d->srcPort, d->tos, d->ttl,
                        static_cast<std::uint32_t>(b[12] << 8 | b[13]) << 16 | static_cast<std::uint32_t>(b[2] << 8 | b[3])});
    }
}

class StreamNetns : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        if (!haveProgram("gst-launch-1.0")) {
            GTEST_SKIP() << "needs gst-launch-1.0 (GStreamer)";
        }
        ns_ = makeNamespace();
        if (!ns_->ok()) {
            GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
        }
        std::string error;
        ASSERT_TRUE(stack_.start(1, &error, {"--media-netns", ns_->name()})) << error;
        ASSERT_TRUE(stack_.selectPtpCard(0, &error)) << error;
    }

    fs::path file(const std::string& name) const { return root_.path() / name; }

    test::ChildProcess spawnProgram(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& errName)
    {
        std::vector<std::string> argv = {(test::programDir() / program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::SpawnOptions options;
        options.out = test::Redirect::pipe();
        options.err = test::Redirect::truncate(file(errName));
        return test::ChildProcess::spawn(argv, options);
    }

    test::ChildProcess spawnTool(const std::vector<std::string>& argv)
    {
        test::SpawnOptions options;
        options.out = test::Redirect::append(file("tools.log"));
        options.err = test::Redirect::append(file("tools.log"));
        return test::ChildProcess::spawn(ns_->exec(argv), options);
    }

    // The card's first port must carry the namespace's address.
    void expectStartedOnNamespaceAddress(test::ChildProcess& program, const std::string& errName)
    {
        const auto line = program.readLine(90s);
        ASSERT_TRUE(line.has_value()) << test::readFile(file(errName));
        const auto w = startedLine(*line);
        ASSERT_TRUE(w.has_value()) << *line;
        ASSERT_EQ((*w)[2], "192.168.10.2") << "the card's first port is not the namespace's address";
    }

    test::TempRoot root_;
    std::unique_ptr<test::VethNamespace> ns_;
    zir_e2e::CardStack stack_;
};

TEST_F(StreamNetns, GstreamerDecodesTheFramesALibrarySenderSends)
{
    const fs::path decoded = file("gst.uyvp");
    auto gst = spawnTool({"gst-launch-1.0", "-q", "-e", "udpsrc", "port=6000", "buffer-size=268435456",
                          "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,"
                          "sampling=YCbCr-4:2:2,depth=(string)10,width=(string)1920,height=(string)1080,"
                          "colorimetry=BT709,payload=96",
                          "!", "rtpvrawdepay", "!", "video/x-raw,format=UYVP", "!", "filesink",
                          "location=" + decoded.string()});
    ASSERT_TRUE(gst.started());

    auto sender = spawnProgram("qvn_stream_sender",
                               {"--role", "send", "--card", "0", "--media", "video", "--format", "0", "--group",
                                "192.168.10.1", "--port", "6000", "--frames", "120", "--patterns", "4", "--seed",
                                "4175", "--digest", file("tx.digest").string(), "--ready", file("ready").string(),
                                "--done", file("done").string(), "--preroll-max", "1200"},
                               "tx.err");
    ASSERT_TRUE(sender.started());
    ASSERT_NO_FATAL_FAILURE(expectStartedOnNamespaceAddress(sender, "tx.err"));
    // GStreamer is ready once it wrote a frame of the preroll.
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(decoded, ec) >= kFrameBytes && !ec;
        },
        60s))
        << test::readFile(file("tools.log")) << test::readFile(file("tx.err"));
    ASSERT_TRUE(writeFileAtomically(file("ready"), "ready\n"));
    const auto status = sender.waitFor(180s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(file("tx.err"));

    std::string error;
    const auto tx = readDigestFile(file("tx.digest"), &error);
    ASSERT_TRUE(tx.has_value()) << error;
    // The card sends in real time; a receiver held up on a busy machine
    // reads its queue later. It gets the time to write what the card sent
    // before it is stopped (frames it lost never come: then the wait ends
    // at its deadline).
    const auto cardSent = static_cast<std::uintmax_t>(
        std::count_if(tx->units.begin(), tx->units.end(), [](const Digest& d) { return d.status == 0; }));
    test::eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(decoded, ec) >= cardSent * kFrameBytes && !ec;
        },
        60s);
    gst.signal(SIGINT);
    ASSERT_TRUE(gst.waitFor(30s).has_value());
    std::set<std::uint64_t> sent;
    for (const Digest& d : tx->units) {
        sent.insert(d.hash);
    }
    ASSERT_EQ(sent.size(), 4u);
    const auto frames = frameHashes(decoded);
    unsigned matched = 0;
    for (std::uint64_t h : frames) {
        matched += sent.count(h) != 0 ? 1 : 0;
    }
    std::printf("GStreamer wrote %zu frames, %u equal to sent frames\n", frames.size(), matched);
    // A frame GStreamer completes from the packets it got is exact; the
    // kernel may drop packets of a few frames on a loaded machine.
    EXPECT_GE(matched, 60u) << "of " << frames.size() << " frames GStreamer decoded\n"
                            << test::readFile(file("tools.log"));
}

TEST_F(StreamNetns, GstreamerRfc4175VideoIsDeliveredIntactByALibraryReceiver)
{
    auto receiver = spawnProgram("qvn_stream_receiver",
                                 {"--role", "receive", "--card", "0", "--media", "video", "--format", "0", "--group",
                                  "192.168.10.2", "--port", "5030", "--digest", file("rx.digest").string(), "--done",
                                  file("done").string(), "--max-seconds", "150"},
                                 "rx.err");
    ASSERT_TRUE(receiver.started());
    ASSERT_NO_FATAL_FAILURE(expectStartedOnNamespaceAddress(receiver, "rx.err"));

    // Two frames a second: the receive pipe takes whole frames at any rate,
    // and the simulated card reads its port sockets every few milliseconds
    // when idle, so a full-rate stream would overrun the socket's queue.
    const fs::path sentFile = file("sent.uyvp");
    auto gst = spawnTool({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=20", "pattern=snow", "!",
                          "video/x-raw,width=1920,height=1080,framerate=2/1", "!", "videoconvert", "!",
                          "video/x-raw,format=UYVP", "!", "tee", "name=t", "t.", "!", "queue", "!", "rtpvrawpay",
                          "pt=96", "!", "udpsink", "host=192.168.10.2", "port=5030", "sync=true", "t.", "!", "queue",
                          "!", "filesink", "location=" + sentFile.string()});
    ASSERT_TRUE(gst.started());
    const auto gstStatus = gst.waitFor(120s);
    ASSERT_TRUE(gstStatus.has_value());
    EXPECT_EQ(test::exitCodeOf(*gstStatus), 0) << test::readFile(file("tools.log"));
    ASSERT_TRUE(writeFileAtomically(file("done"), "last_rtp 0\n"));
    const auto status = receiver.waitFor(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(file("rx.err"));

    const auto sentHashes = frameHashes(sentFile);
    ASSERT_EQ(sentHashes.size(), 20u);
    const std::set<std::uint64_t> sent(sentHashes.begin(), sentHashes.end());
    std::string error;
    const auto rx = readDigestFile(file("rx.digest"), &error);
    ASSERT_TRUE(rx.has_value()) << error;
    unsigned good = 0;
    for (const Digest& d : rx->units) {
        if (d.status == 0 && d.missing == 0) {
            EXPECT_EQ(sent.count(d.hash), 1u) << "unit " << d.number << " was delivered as good but is no sent frame";
            ++good;
        }
    }
    std::printf("the library delivered %zu frames, %u of them marked good\n", rx->units.size(), good);
    // GStreamer sends each frame's 3700 packets in one burst, and the
    // namespace's socket queue may overflow on a busy machine: a frame that
    // lost packets is reported, never delivered as good (checked above);
    // some must come through whole.
    EXPECT_GE(good, 3u) << "frames GStreamer sent arrive whole\n"
                         << stack_.control({{"cmd", "media_pipes"}, {"card", 0}}).dump() << "\n"
                         << test::readFile(file("rx.err")) << test::readFile(file("tools.log"));
}

TEST_F(StreamNetns, FfmpegL24AudioIsDeliveredWholeByALibraryReceiver)
{
    if (!haveProgram("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    // The receiver's ring holds 100 units (the harness's default). Units of
    // 8 ms (a power of two, as the card wants) make that 800 ms of audio:
    // a reader a busy machine holds up for a few hundred milliseconds still
    // takes each unit before the card writes its buffer again. With 1 ms
    // units it had 100 ms, which a loaded machine overran, and the library
    // rightly marked the units it handed out after the card had begun to
    // overwrite them.
    constexpr unsigned kChannels = 8, kSeconds = 3, kBlockMs = 8;
    constexpr std::size_t kUnit = kChannels * 48 * 3 * kBlockMs;  // 8 ms of L24
    auto receiver = spawnProgram("qvn_stream_receiver",
                                 {"--role", "receive", "--card", "0", "--media", "audio", "--channels",
                                  std::to_string(kChannels), "--block-ms", std::to_string(kBlockMs), "--group",
                                  "192.168.10.2", "--port",
                                  "5040", "--digest", file("rx.digest").string(), "--done", file("done").string(),
                                  "--max-seconds", "150"},
                                 "rx.err");
    ASSERT_TRUE(receiver.started());
    ASSERT_NO_FATAL_FAILURE(expectStartedOnNamespaceAddress(receiver, "rx.err"));

    // FFmpeg sends each 1024-sample frame of its source (21 ms) as one
    // burst of packets, in real time; the same samples go to a file. Each
    // channel is a tone whose pitch rises, so that no unit repeats an
    // earlier one: a steady tone repeated itself every 100 ms, and a unit
    // the card had overwritten with the one a ring later read as intact.
    std::string exprs;
    for (unsigned c = 0; c < kChannels; ++c) {
        exprs += (c == 0 ? "" : "|") + std::string("0.5*sin(2*PI*(") + std::to_string(110 * (c + 1)) +
                 "+40*t)*t)";
    }
    const fs::path sentFile = file("sent.s24be");
    auto ffmpeg = spawnTool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "aevalsrc=exprs=" + exprs + ":s=48000:d=" + std::to_string(kSeconds), "-map", "0",
                             "-c:a", "pcm_s24be", "-f", "rtp", "rtp://192.168.10.2:5040", "-map", "0", "-c:a",
                             "pcm_s24be", "-f", "s24be", sentFile.string()});
    ASSERT_TRUE(ffmpeg.started());
    const auto ffmpegStatus = ffmpeg.waitFor(120s);
    ASSERT_TRUE(ffmpegStatus.has_value());
    ASSERT_EQ(test::exitCodeOf(*ffmpegStatus), 0) << test::readFile(file("tools.log"));
    ASSERT_TRUE(writeFileAtomically(file("done"), "last_rtp 0\n"));
    const auto status = receiver.waitFor(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(file("rx.err"));

    std::ifstream in(sentFile, std::ios::binary);
    const std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sent.size(), std::size_t{48000} * kSeconds * kChannels * 3);
    std::string error;
    const auto rx = readDigestFile(file("rx.digest"), &error);
    ASSERT_TRUE(rx.has_value()) << error;
    // Every unit FFmpeg sent, in order, each marked good.
    const std::size_t units = sent.size() / kUnit;
    ASSERT_EQ(rx->units.size(), units) << test::readFile(file("rx.err"))
                                       << stack_.control({{"cmd", "media_pipes"}, {"card", 0}}).dump();
    unsigned good = 0;
    for (const Digest& d : rx->units) {
        const bool intact = d.hash == contentHash(sent.data() + d.number * kUnit, kUnit);
        good += intact && d.missing == 0 ? 1 : 0;
        EXPECT_TRUE(intact) << "unit " << d.number << " holds the samples FFmpeg sent for it";
    }
    EXPECT_EQ(good, units);
    EXPECT_EQ(rx->stats.get("restarts").value_or(-1), 0) << "the receive stream never restarted";
}

TEST_F(StreamNetns, ALibrarySenderLeavesFromItsSourcePortWithTheBootDscpAndARandomFirstSequenceNumber)
{
    // The peer listens before the stream starts, so that it sees its first
    // packet.
    auto peer = peerSocket(*ns_, 6040);
    ASSERT_TRUE(peer.valid());
    auto sender = spawnProgram("qvn_stream_sender",
                               {"--role", "send", "--card", "0", "--media", "video", "--format", "0", "--group",
                                "192.168.10.1", "--port", "6040", "--frames", "20", "--patterns", "2", "--seed",
                                "3550", "--digest", file("tx.digest").string(), "--ready", file("ready").string(),
                                "--done", file("done").string(), "--preroll-max", "1200"},
                               "tx.err");
    ASSERT_TRUE(sender.started());
    ASSERT_NO_FATAL_FAILURE(expectStartedOnNamespaceAddress(sender, "tx.err"));
    ASSERT_TRUE(writeFileAtomically(file("ready"), "ready\n"));
    std::vector<Seen> seen;
    std::optional<int> status;
    while (!status) {
        pollfd p{peer.get(), POLLIN, 0};
        ::poll(&p, 1, 10);
        drainPeer(peer.get(), seen);
        if (const auto s = sender.waitFor(0ms)) {
            status = *s;
        }
    }
    drainPeer(peer.get(), seen);
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(file("tx.err"));
    ASSERT_FALSE(seen.empty());
    // The library sends from its destination port (the stream's source
    // port); the boot configuration gives the ports the TOS 184 (DSCP 46,
    // expedited forwarding); the library programs a TTL of 64.
    for (const Seen& s : seen) {
        ASSERT_EQ(s.srcIp, 0xC0A80A02u) << "from the card's port address";
        ASSERT_EQ(s.srcPort, 6040) << "from the programmed source port";
        ASSERT_EQ(s.tos, 184) << "DSCP 46";
        ASSERT_EQ(s.ttl, 64);
    }
    // A counter started at power-on would begin at 0; a random start is 0
    // only once in 2^32.
    EXPECT_NE(seen.front().extendedSeq, 0u) << "the stream starts at a random sequence number";
}

}  // namespace
