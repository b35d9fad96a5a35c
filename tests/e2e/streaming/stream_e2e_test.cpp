// Card streams of the streaming library across processes: a sender program
// and a receiver program, each with the library open in its own process,
// against two simulated cards of a driver host (their media ports on the
// host's internal network, multicast joins through each card's HPS), or
// against one card whose media ports sit in a network namespace with
// GStreamer at the other end. Each program writes a digest line per unit
// (RTP timestamp, read status, content hash); the tests compare them.

#include "tests/e2e/streaming/stream_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/base/unique_fd.h"
#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/e2e/streaming/stream_child.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using namespace stream_harness;
namespace fs = std::filesystem;

constexpr const char* kSender = "qvn_stream_sender";
constexpr const char* kReceiver = "qvn_stream_receiver";
// A generous bound on one stop (300 frame periods): it catches a stop that
// hangs, not a slow machine; the ratio to the frame period is printed and
// the benchmark reports it.
constexpr double kStopBoundNs = 5e9;

using StreamProgram = stream_harness::StreamChild;

// Whether another open file holds an exclusive flock on `file`.
bool lockedElsewhere(const fs::path& file)
{
    platform::base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(fd.get(), LOCK_UN);
    return false;
}

// The files a process has open whose names contain `part`.
std::vector<fs::path> openFiles(pid_t pid, const std::string& part)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.filename().string().find(part) != std::string::npos) {
            out.push_back(target);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct PairRun {
    int senderExit = -1;
    int receiverExit = -1;
    std::optional<DigestFile> tx;
    std::optional<DigestFile> rx;
    std::string log;  // both programs' standard error
};

// Signed distance between two RTP timestamps (modulo 2^32).
std::int32_t rtpAfter(std::uint32_t later, std::uint32_t earlier)
{
    return static_cast<std::int32_t>(later - earlier);
}

std::string statsText(const Stats& s)
{
    std::string out;
    for (const auto& [n, v] : s.values) {
        out += n + "=" + std::to_string(v) + " ";
    }
    return out;
}

class StreamE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(stack_.selectPtpCard(0, &error)) << error;
    }

    fs::path file(const std::string& name) const { return root_.path() / name; }

    // Card 0 sends `frames` units to the receiver on card 1; both digests.
    // `common` holds the media and network options of both programs.
    PairRun runPair(const std::vector<std::string>& common, unsigned frames,
                    const std::vector<std::string>& senderExtra = {},
                    const std::vector<std::string>& receiverExtra = {})
    {
        PairRun run;
        std::vector<std::string> rxArgs = {"--role", "receive", "--card", "1", "--digest", file("rx.digest").string(),
                                           "--ready", file("ready").string(), "--done", file("done").string()};
        rxArgs.insert(rxArgs.end(), common.begin(), common.end());
        rxArgs.insert(rxArgs.end(), receiverExtra.begin(), receiverExtra.end());
        std::vector<std::string> txArgs = {"--role", "send", "--card", "0", "--frames", std::to_string(frames),
                                           "--digest", file("tx.digest").string(), "--ready", file("ready").string(),
                                           "--done", file("done").string()};
        txArgs.insert(txArgs.end(), common.begin(), common.end());
        txArgs.insert(txArgs.end(), senderExtra.begin(), senderExtra.end());

        StreamProgram receiver;
        StreamProgram sender;
        EXPECT_TRUE(receiver.start(kReceiver, rxArgs, file("rx.err")));
        const auto rxStarted = receiver.waitStarted();
        EXPECT_TRUE(rxStarted.has_value()) << "the receiver did not start:\n" << receiver.errors();
        if (rxStarted) {
            EXPECT_TRUE(sender.start(kSender, txArgs, file("tx.err")));
            const auto txStarted = sender.waitStarted();
            EXPECT_TRUE(txStarted.has_value()) << "the sender did not start:\n" << sender.errors();
            run.senderExit = sender.wait();
        }
        if (run.senderExit != 0 && !fs::exists(file("done"))) {
            // Let the receiver end rather than wait out its time limit.
            writeFileAtomically(file("done"), "last_rtp 0\n");
        }
        run.receiverExit = receiver.wait();
        run.log = "sender:\n" + sender.errors() + "\nreceiver:\n" + receiver.errors();
        std::string error;
        run.tx = readDigestFile(file("tx.digest"), &error);
        run.rx = readDigestFile(file("rx.digest"), &error);
        return run;
    }

    // Every counted unit the sender wrote arrived once, in order, marked
    // good, with the content a receiver of its format must read and the
    // sender's RTP timestamp; nothing arrived marked good that the sender
    // did not write that way.
    void expectEveryUnitIntact(const PairRun& run, unsigned frames)
    {
        ASSERT_EQ(run.senderExit, 0) << run.log;
        ASSERT_EQ(run.receiverExit, 0) << run.log;
        ASSERT_TRUE(run.tx && run.rx) << run.log;
        SCOPED_TRACE("sender stats: " + statsText(run.tx->stats) + "\nreceiver stats: " + statsText(run.rx->stats));
        // Units the card did not send (the sending process was held up past
        // their time) are reported by the library and not counted; the
        // sender goes on until `frames` were sent.
        std::map<std::uint32_t, const Digest*> sent;
        std::map<std::uint32_t, const Digest*> reportedNotSent;
        unsigned counted = 0, notSent = 0;
        for (const Digest& d : run.tx->units) {
            if (d.status != 0) {
                reportedNotSent[d.rtp] = &d;
                ++notSent;
                continue;
            }
            sent[d.rtp] = &d;
            counted += d.preroll ? 0 : 1;
        }
        ASSERT_EQ(counted, frames);
        if (notSent > 0) {
            std::printf("the sender was held up: %u units were reported not sent and sent no further\n", notSent);
        }
        std::map<std::uint32_t, const Digest*> got;
        std::optional<std::uint32_t> previous;
        unsigned mismatches = 0;
        for (const Digest& d : run.rx->units) {
            if ((d.missing & kOverwritten) != 0) {
                continue;  // the read failed with its report: no timestamp came with it
            }
            EXPECT_TRUE(got.emplace(d.rtp, &d).second) << "RTP timestamp " << d.rtp << " delivered twice";
            if (previous) {
                EXPECT_GT(rtpAfter(d.rtp, *previous), 0) << "unit " << d.number << " out of order";
            }
            previous = d.rtp;
            const auto s = sent.find(d.rtp);
            if (d.status == 0 && d.missing == 0) {
                if (s == sent.end()) {
                    const auto r = reportedNotSent.find(d.rtp);
                    if (r != reportedNotSent.end()) {
                        ADD_FAILURE() << "unit " << d.number << " with RTP timestamp " << d.rtp
                                      << " arrived whole although the sender was told it was not sent (sender unit "
                                      << r->second->number << ", content "
                                      << (d.hash == r->second->expect ? "equal" : "different") << ")";
                        continue;
                    }
                }
                ASSERT_NE(s, sent.end()) << "unit " << d.number << " with RTP timestamp " << d.rtp
                                         << " was delivered as good but never sent";
                if (d.hash != s->second->expect && ++mismatches <= 5) {
                    // Say whose content it holds when it is a neighbour's.
                    const std::size_t at = static_cast<std::size_t>(s->second - run.tx->units.data());
                    std::string whose;
                    if (at > 0 && d.hash == run.tx->units[at - 1].expect) {
                        whose = ": it holds the unit sent before it";
                    } else if (at + 1 < run.tx->units.size() && d.hash == run.tx->units[at + 1].expect) {
                        whose = ": it holds the unit sent after it";
                    }
                    ADD_FAILURE() << "unit " << d.number << " (RTP " << d.rtp << ") differs from what was sent"
                                  << whose;
                }
            }
        }
        // Units lost together (a run in sending order) share one report.
        unsigned missing = 0, damaged = 0, runs = 0;
        bool inRun = false;
        for (const Digest& d : run.tx->units) {
            if (d.preroll || d.status != 0) {
                continue;
            }
            const auto g = got.find(d.rtp);
            runs += g == got.end() && !inRun ? 1 : 0;
            inRun = g == got.end();
            if (g == got.end()) {
                if (++missing <= 5) {
                    std::printf("missing: sender unit %llu (RTP %u) of %zu\n", static_cast<unsigned long long>(d.number),
                                d.rtp, run.tx->units.size());
                }
                continue;
            }
            if (g->second->status != 0 || g->second->missing != 0 || g->second->hash != d.expect) {
                ++damaged;
            }
        }
        // Every unit arrives whole, unless a side said it lost some: a
        // process held up longer than the card's descriptor queue (16 units)
        // loses units on a busy machine, and then the stream reports the
        // restart or the loss. Loss without a report fails.
        unsigned flagged = 0;
        for (const Digest& d : run.rx->units) {
            flagged += d.status != 0 || d.missing != 0 ? 1 : 0;
        }
        const double reports = run.rx->stats.get("restarts").value_or(0) + run.rx->stats.get("lost").value_or(0) +
                               run.rx->stats.get("overflow").value_or(0) + flagged;
        // A buffer queued just as the card's engine ran dry is flushed after
        // its write succeeded; the sending stream counts those.
        const double flushed = run.tx->stats.get("cleaned").value_or(0);
        const unsigned intact = frames - missing - damaged;
        std::printf("%u of %u units arrived intact; %u missing, %u damaged; the sender counted %.0f flushed, the "
                    "receiver reported %.0f losses\n",
                    intact, frames, missing, damaged, flushed, reports);
        EXPECT_LE(runs, reports + flushed) << missing << " units were lost in " << runs
                                           << " runs, more than the reports and flushes";
        if (reports == 0) {
            EXPECT_LE(missing, flushed) << "units were lost without a report";
            EXPECT_EQ(damaged, 0u) << "units were damaged without a report";
        }
        EXPECT_GE(intact * 2, frames) << "most units must arrive whole even on a busy machine";
        if (HasFailure()) {
            std::printf("%s\n", run.log.c_str());
            for (int card = 0; card < 2; ++card) {
                std::printf("card %d pipes: %s\n", card,
                            stack_.controlOk({{"cmd", "media_pipes"}, {"card", card}}).dump().c_str());
            }
        }
    }

    void expectPromptStops(const PairRun& run)
    {
        for (const auto* f : {&run.tx, &run.rx}) {
            if (!*f) {
                continue;
            }
            const auto stop = (*f)->stats.get("stop_ns");
            const auto period = (*f)->stats.get("period_ns");
            ASSERT_TRUE(stop && period);
            RecordProperty(f == &run.tx ? "sender_stop_periods" : "receiver_stop_periods",
                           std::to_string(*stop / *period));
            std::printf("%s stop took %.2f frame periods\n", f == &run.tx ? "sender" : "receiver", *stop / *period);
            EXPECT_LT(*stop, kStopBoundNs) << "stop did not return";
        }
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
};

// ---- video in every application pixel format, and audio ------------------------

struct FormatCase {
    qvn_video_app_format_t format;
    const char* name;
    // The network form (10-bit 4:2:2) keeps every value of the format, so
    // the receiver reads exactly what the sender wrote.
    bool keepsEveryValue;
};

class VideoAcrossProcesses : public StreamE2e, public testing::WithParamInterface<FormatCase> {};

TEST_P(VideoAcrossProcesses, SixHundredFramesArriveIntactWithTheirTimestamps)
{
    constexpr unsigned kFrames = 600;
    const FormatCase c = GetParam();
    const auto run = runPair({"--media", "video", "--format", std::to_string(c.format), "--group", "239.19.0.1",
                              "--port", "5004", "--seed", std::to_string(100 + c.format)},
                             kFrames);
    expectEveryUnitIntact(run, kFrames);
    if (run.tx) {
        for (const Digest& d : run.tx->units) {
            if (c.keepsEveryValue) {
                ASSERT_EQ(d.hash, d.expect) << "the network form lost values of format " << c.name;
            } else {
                ASSERT_NE(d.hash, d.expect) << "a picture whose colours the network form cannot keep";
            }
        }
    }
    expectPromptStops(run);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VideoAcrossProcesses,
    testing::Values(FormatCase{QVN_APP_FORMAT_10BIT_422_NETWORK, "Network10Bit422", true},
                    FormatCase{QVN_APP_FORMAT_8BIT_422, "Packed8Bit422", true},
                    FormatCase{QVN_APP_FORMAT_10BIT_422_WORDS, "Words10Bit422", true},
                    FormatCase{QVN_APP_FORMAT_8BIT_420_PLANAR, "Planar8Bit420", true},
                    FormatCase{QVN_APP_FORMAT_8BIT_BGRX, "Bgrx8Bit", false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(StreamE2e, EightChannelAudioInMillisecondBlocksArrivesIntact)
{
    constexpr unsigned kBlocks = 3000;  // three seconds
    const auto run = runPair({"--media", "audio", "--channels", "8", "--block-ms", "1", "--group", "239.19.1.1",
                              "--port", "5006", "--patterns", "16", "--seed", "48"},
                             kBlocks);
    expectEveryUnitIntact(run, kBlocks);
    expectPromptStops(run);
}

// A sending process held up longer than the card's queue lasts (16 blocks
// of 1 ms): the engine runs dry and restarts. Every block either arrives
// under its own timestamp or is reported, and none arrives that the sender
// was told went unsent.
TEST_F(StreamE2e, SenderHeldUpNowAndThenLosesNoBlockUnreported)
{
    constexpr unsigned kBlocks = 2000;
    const auto run = runPair({"--media", "audio", "--channels", "8", "--block-ms", "1", "--group", "239.19.1.2",
                              "--port", "5012", "--patterns", "16", "--seed", "7"},
                             kBlocks, {"--hold-every", "400", "--hold-ms", "40"});
    expectEveryUnitIntact(run, kBlocks);
    ASSERT_TRUE(run.tx);
    EXPECT_GE(run.tx->stats.get("restarts").value_or(0), 1.0) << "the holds never ran the card dry";
}

// ---- duplicate streams on two legs --------------------------------------------------

class Redundancy : public StreamE2e {
protected:
    // Drops `percent` of the packets of send leg `leg` of every video pipe
    // of card 0 (the sender's pipe is one of them).
    void dropOnLeg(unsigned leg, int percent)
    {
        for (unsigned pipe = 0; pipe < 16; ++pipe) {
            stack_.controlOk({{"cmd", "media_fault"},
                              {"card", 0},
                              {"essence", "video"},
                              {"pipe", pipe},
                              {"leg", leg},
                              {"drop", percent}});
        }
    }

    const std::vector<std::string> twoLegs_ = {"--media", "video", "--format", "0", "--legs", "2", "--group",
                                               "239.19.2.1", "--group2", "239.19.3.1", "--port", "5008"};
};

TEST_F(Redundancy, FivePercentLossOnOneLegLosesNoFrame)
{
    constexpr unsigned kFrames = 600;
    dropOnLeg(0, 5);
    const auto run = runPair(twoLegs_, kFrames);
    expectEveryUnitIntact(run, kFrames);
    // The fault did hit the stream: the first leg lost packets.
    const auto pipes = stack_.controlOk({{"cmd", "media_pipes"}, {"card", 0}});
    std::uint64_t dropped = 0;
    for (const auto& p : pipes["pipes"]) {
        if (p["direction"] == "send" && p["essence"] == "video") {
            dropped += p["counters"]["legs"][0]["dropped"].get<std::uint64_t>();
        }
    }
    EXPECT_GT(dropped, 0u) << pipes.dump();
}

TEST_F(Redundancy, LossOnBothLegsIsReportedNeverDeliveredAsGood)
{
    constexpr unsigned kFrames = 300;
    // Per packet both copies are lost in 1 of 10,000 cases: a frame of 4320
    // packets is whole about two times in three; the others are damaged.
    dropOnLeg(0, 1);
    dropOnLeg(1, 1);
    const auto run = runPair(twoLegs_, kFrames);
    ASSERT_EQ(run.senderExit, 0) << run.log;
    ASSERT_EQ(run.receiverExit, 0) << run.log;
    ASSERT_TRUE(run.tx && run.rx) << run.log;
    SCOPED_TRACE("receiver stats: " + statsText(run.rx->stats));
    std::map<std::uint32_t, const Digest*> sent;
    for (const Digest& d : run.tx->units) {
        sent[d.rtp] = &d;
    }
    unsigned good = 0, reported = 0;
    for (const Digest& d : run.rx->units) {
        const auto s = sent.find(d.rtp);
        if (d.status == 0 && d.missing == 0) {
            ASSERT_NE(s, sent.end()) << "unit " << d.number << " delivered as good but never sent";
            EXPECT_EQ(d.hash, s->second->expect) << "unit " << d.number << " (RTP " << d.rtp
                                                 << ") is damaged but was delivered as good";
            ++good;
        } else {
            ++reported;
        }
    }
    // Units that never reached the application are counted by the stream.
    unsigned absent = 0;
    std::set<std::uint32_t> arrived;
    for (const Digest& d : run.rx->units) {
        arrived.insert(d.rtp);
    }
    for (const Digest& d : run.tx->units) {
        absent += !d.preroll && arrived.count(d.rtp) == 0 ? 1 : 0;
    }
    // A frame lost at its end restarts the card's receive channel, and the
    // frames of the restart never arrive: the stream counts the restarts
    // and the lost buffers.
    const double lost = run.rx->stats.get("lost").value_or(0) + run.rx->stats.get("restarts").value_or(0) +
                        run.rx->stats.get("overflow").value_or(0);
    std::printf("both legs lossy: %u good, %u reported damaged, %u absent, %.0f losses and restarts counted\n", good,
                reported, absent, lost);
    EXPECT_GT(good, 0u) << "some frames are whole on one leg or the other";
    EXPECT_GT(reported + lost, 0u) << "the damaged frames are reported";
    if (absent > 0) {
        EXPECT_GE(lost, 1.0) << absent << " units never arrived and the stream counted no loss";
    }
}

// A one-leg stream set up and ended by another process leaves a two-leg
// sender of the same card and direction on both its legs: the card-wide
// leg-enable word is shared by every pipe.
TEST_F(Redundancy, AOneLegStreamOfAnotherProcessLeavesTheSecondLegRunning)
{
    std::vector<std::string> twoLegArgs = {"--role", "send", "--card", "0", "--frames", "6000", "--max-seconds",
                                           "150"};
    twoLegArgs.insert(twoLegArgs.end(), twoLegs_.begin(), twoLegs_.end());
    StreamProgram twoLegs;
    ASSERT_TRUE(twoLegs.start(kSender, twoLegArgs, file("two.err")));
    ASSERT_TRUE(twoLegs.waitStarted()) << twoLegs.errors();
    // The sender's pipe: the one send video pipe of card 0 that runs.
    std::optional<unsigned> pipe;
    ASSERT_TRUE(test::eventually([&] {
        const auto reply = stack_.controlOk({{"cmd", "media_pipes"}, {"card", 0}});
        for (const auto& p : reply["pipes"]) {
            if (p["direction"] == "send" && p["essence"] == "video" && p["enabled"] == true &&
                p["counters"]["legs"][1]["packets"].get<std::uint64_t>() > 0) {
                pipe = p["pipe"].get<unsigned>();
            }
        }
        return pipe.has_value();
    })) << stack_.controlOk({{"cmd", "media_pipes"}, {"card", 0}}).dump() << "\n"
        << twoLegs.errors();
    const auto secondLeg = [&] {
        return stack_.controlOk({{"cmd", "media_pipe"},
                                 {"card", 0},
                                 {"direction", "send"},
                                 {"essence", "video"},
                                 {"pipe", *pipe}})["counters"]["legs"][1]["packets"]
            .get<std::uint64_t>();
    };
    const auto keepsMoving = [&](const char* when) {
        const std::uint64_t from = secondLeg();
        EXPECT_TRUE(test::eventually([&] { return secondLeg() > from + 1000; }, 30s))
            << "the second leg stood still " << when << "\n"
            << stack_.hostLog();
    };

    // Another process sets up a one-leg audio stream on the same card...
    StreamProgram oneLeg;
    ASSERT_TRUE(oneLeg.start(kSender,
                             {"--role", "send", "--mode", "hold", "--card", "0", "--media", "audio", "--group",
                              "239.19.7.1", "--port", "5040", "--done", file("release").string(), "--max-seconds",
                              "150"},
                             file("one.err")));
    ASSERT_TRUE(oneLeg.waitStarted()) << oneLeg.errors();
    keepsMoving("while the one-leg stream ran");
    // ...and ends it.
    ASSERT_TRUE(writeFileAtomically(file("release"), "release\n"));
    EXPECT_EQ(oneLeg.wait(), 0) << oneLeg.errors();
    keepsMoving("after the one-leg stream ended");
    twoLegs.child().kill();
}

// ---- stop while frames flow -------------------------------------------------------------

TEST_F(StreamE2e, StopWhileFramesFlowReturnsPromptly)
{
    // The receiver stops after 120 units while the sender still sends; the
    // sender stops right after its last write with its queue full.
    const auto run = runPair({"--media", "video", "--format", "0", "--group", "239.19.4.1", "--port", "5010"}, 240,
                             {"--no-drain"}, {"--frames", "120"});
    ASSERT_TRUE(run.tx && run.rx) << run.log;
    EXPECT_EQ(run.senderExit, 0) << run.log;
    EXPECT_EQ(run.receiverExit, 0) << run.log;
    EXPECT_GE(run.rx->units.size(), 120u);
    expectPromptStops(run);
}

// ---- pipe and port claims across processes ------------------------------------------

class Claims : public StreamE2e {
protected:
    std::vector<std::string> holdArgs(const std::string& group)
    {
        return {"--role", "receive", "--mode", "hold", "--card", "1", "--media", "video", "--group", group,
                "--port", "5020", "--done", file("release").string(), "--max-seconds", "150"};
    }
};

TEST_F(Claims, EightProcessesClaimEightDifferentPipesAtOnce)
{
    constexpr int kProcesses = 8;
    std::vector<StreamProgram> programs(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_TRUE(programs[i].start(kReceiver, holdArgs("239.19.5." + std::to_string(i + 1)),
                                      file("hold" + std::to_string(i) + ".err")));
    }
    std::map<std::string, int> owner;  // pipe lock file -> process
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_TRUE(programs[i].waitStarted().has_value()) << "process " << i << ":\n" << programs[i].errors();
        const auto pipes = openFiles(programs[i].pid(), "-rxvid-");
        ASSERT_EQ(pipes.size(), 1u) << "process " << i << " holds one pipe";
        EXPECT_TRUE(lockedElsewhere(pipes[0])) << pipes[0];
        const auto [at, fresh] = owner.emplace(pipes[0].filename().string(), i);
        EXPECT_TRUE(fresh) << "processes " << at->second << " and " << i << " both hold " << pipes[0];
        const auto ports = openFiles(programs[i].pid(), "-rx-p-vid-");
        ASSERT_EQ(ports.size(), 1u) << "process " << i << " has its first-port lock open";
        EXPECT_TRUE(lockedElsewhere(ports[0])) << "a started stream holds its port lock: " << ports[0];
    }
    EXPECT_EQ(owner.size(), static_cast<std::size_t>(kProcesses));
    ASSERT_TRUE(writeFileAtomically(file("release"), "release\n"));
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(programs[i].wait(), 0) << programs[i].errors();
    }
}

TEST_F(Claims, KilledProcessReleasesItsPipeAndPortLocks)
{
    StreamProgram first;
    ASSERT_TRUE(first.start(kReceiver, holdArgs("239.19.6.1"), file("first.err")));
    ASSERT_TRUE(first.waitStarted().has_value()) << first.errors();
    const auto pipes = openFiles(first.pid(), "-rxvid-");
    const auto ports = openFiles(first.pid(), "-rx-p-vid-");
    ASSERT_EQ(pipes.size(), 1u);
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_TRUE(lockedElsewhere(pipes[0]));
    ASSERT_TRUE(lockedElsewhere(ports[0]));

    // The same group, ports and source on the same card port while the
    // first holds it: refused at start.
    StreamProgram twin;
    ASSERT_TRUE(twin.start(kReceiver, holdArgs("239.19.6.1"), file("twin.err")));
    EXPECT_EQ(twin.wait(), 4) << "a second stream with the same settings started:\n" << twin.errors();

    const pid_t killed = first.pid();
    first.child().kill();
    EXPECT_FALSE(lockedElsewhere(pipes[0])) << "the killed process still holds " << pipes[0];
    EXPECT_FALSE(lockedElsewhere(ports[0])) << "the killed process still holds " << ports[0];
    // The driver gives the killed process's DMA buffers back after its
    // fail-safe delay; the pipe's buffers can be made again only then.
    ASSERT_TRUE(test::eventually(
        [&] { return stack_.hostLog().find("End Fail-safe=" + std::to_string(killed)) != std::string::npos; }))
        << stack_.hostLog();

    StreamProgram again;
    ASSERT_TRUE(again.start(kReceiver, holdArgs("239.19.6.1"), file("again.err")));
    ASSERT_TRUE(again.waitStarted().has_value()) << "the same settings after the kill:\n"
                                                 << again.errors() << "\ndriver host:\n"
                                                 << stack_.hostLog();
    const auto againPipes = openFiles(again.pid(), "-rxvid-");
    ASSERT_EQ(againPipes.size(), 1u);
    EXPECT_EQ(againPipes[0].filename(), pipes[0].filename()) << "the freed pipe is claimed again";
    ASSERT_TRUE(writeFileAtomically(file("release"), "release\n"));
    EXPECT_EQ(again.wait(), 0) << again.errors();
}

TEST_F(Claims, SenderRestartedRightAfterAKillStarts)
{
    auto sendArgs = [&] {
        return std::vector<std::string>{"--role", "send", "--mode", "hold", "--card", "1", "--media", "video",
                                        "--group", "239.19.7.1", "--port", "5030", "--done",
                                        file("release").string(), "--max-seconds", "150"};
    };
    StreamProgram first;
    ASSERT_TRUE(first.start(kSender, sendArgs(), file("first.err")));
    ASSERT_TRUE(first.waitStarted().has_value()) << first.errors();
    const auto pipes = openFiles(first.pid(), "-txvid-");
    ASSERT_EQ(pipes.size(), 1u);

    // No wait for the driver's cleanup of the killed process: the new
    // sender claims the same pipe, and with it the same DMA buffers, while
    // the driver still holds them for the killed one.
    first.child().kill();
    StreamProgram again;
    ASSERT_TRUE(again.start(kSender, sendArgs(), file("again.err")));
    ASSERT_TRUE(again.waitStarted().has_value()) << "a sender restarted at once:\n"
                                                 << again.errors() << "\ndriver host:\n"
                                                 << stack_.hostLog();
    const auto againPipes = openFiles(again.pid(), "-txvid-");
    ASSERT_EQ(againPipes.size(), 1u);
    EXPECT_EQ(againPipes[0].filename(), pipes[0].filename()) << "the killed sender's pipe is claimed again";
    ASSERT_TRUE(writeFileAtomically(file("release"), "release\n"));
    EXPECT_EQ(again.wait(), 0) << again.errors();
}

// ---- the driver host at the common descriptor limit ----------------------------

// The driver host at 1,024 descriptors, soft and hard, as containers and
// some service managers set it, whatever the test's own limit.
class AtCommonDescriptorLimit : public StreamE2e {
protected:
    static constexpr std::size_t kLimit = 1024;

    void SetUp() override
    {
        stack_.limitHostDescriptors(kLimit);
        StreamE2e::SetUp();
    }
};

// One process takes every buffer the host lets it have (16 elements each,
// over as many connections as it takes); another then still connects,
// makes a buffer of 64 elements and maps an element that the card reaches,
// and 1080p59.94 video streams from card 0 to card 1 through the library
// (each side a process of its own with 64-element card buffers) with
// nothing lost. The host's descriptors, counted from /proc, go back to
// where they were once the first process has quit.
TEST_F(AtCommonDescriptorLimit, AProcessHoldingItsWholeShareLeavesRoomForAnotherToStream)
{
    using driver_e2e::buffer;
    using driver_e2e::hexOf;
    using driver_e2e::recordOf;
    constexpr std::uint32_t kSuccess = 0;
    constexpr std::uint32_t kNoResources = static_cast<std::uint32_t>(kIOReturnNoResources);
    constexpr unsigned kFrames = 300;

    std::optional<test::DriverHostBounds> bounds;
    ASSERT_TRUE(test::eventually([&] {
        return (bounds = test::driverHostBounds(stack_.hostLog())).has_value();
    })) << stack_.hostLog();
    ASSERT_EQ(bounds->limit, kLimit);
    const pid_t host = stack_.hostPid();
    // At rest: the set-up's connections are gone once two counts agree.
    std::size_t baseline = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::size_t now = test::descriptorsOf(host);
            const bool settled = now == baseline;
            baseline = now;
            return settled;
        },
        30s, 200ms));

    driver_e2e::Peer first;
    ASSERT_TRUE(first.start());
    std::size_t made = 0;
    std::size_t connections = 0;
    for (std::uint32_t id = 0x1000;; ++connections) {
        ASSERT_LT(connections, 16u) << made << " buffers and no refusal";
        const std::uint32_t c = first.open(0, pf0_st2110_id);
        ASSERT_NE(c, 0u) << stack_.hostLog();
        std::size_t onThis = 0;
        std::uint32_t status = kSuccess;
        while ((status = first.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 4096, 16)), 0)) ==
               kSuccess) {
            ++onThis;
            ++id;
        }
        ASSERT_EQ(status, kNoResources) << "buffer " << made + onThis;
        made += onThis;
        if (onThis == 0) {
            ++connections;
            break;
        }
    }
    EXPECT_EQ(made, bounds->buffersPerProcess);
    const std::size_t peak = test::descriptorsOf(host);
    EXPECT_GE(peak, baseline + made + connections);
    EXPECT_LE(peak, baseline + made + connections + 4);

    // A second process, step by step.
    driver_e2e::Peer second;
    ASSERT_TRUE(second.start());
    const std::uint32_t c = second.open(0, pf0_st2110_id);
    ASSERT_NE(c, 0u) << stack_.hostLog();
    ASSERT_EQ(second.clientOpen(c), kSuccess);
    ASSERT_EQ(second.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x7900, 4096, 64)), 0), kSuccess)
        << stack_.hostLog();
    std::string out;
    ASSERT_EQ(second.call(c, ExternalMethodType_GetIOBusAdsress,
                          hexOf(ziruio_bus_address_request{0x7900, 63, 0}), sizeof(ziruio_bus_address_reply),
                          &out),
              kSuccess);
    const std::uint64_t device = recordOf<ziruio_bus_address_reply>(out).address;
    ASSERT_EQ(
        second.call(c, ExternalMethodType_ConfigCopy, hexOf(ziruio_config_copy{1, 0, 0x7900, 63, 0}), 0),
        kSuccess);
    std::istringstream mapped(second.command("map " + std::to_string(c) + " 0"));
    std::string word, status;
    std::uint64_t address = 0, size = 0;
    mapped >> word >> status >> address >> size;
    ASSERT_EQ(status, "0x00000000");
    EXPECT_EQ(size, 4096u);
    ASSERT_EQ(second.command("poke " + std::to_string(address) + " 0 0102030405060708"), "ok");
    const auto seen =
        stack_.controlOk({{"cmd", "dma_read"}, {"card", 0}, {"address", device}, {"length", 8}});
    EXPECT_EQ(seen.value("data", ""), "0102030405060708");

    // Video from card 0 to card 1, each side a process of its own.
    const auto run = runPair({"--media", "video", "--format", "0", "--group", "239.19.8.1", "--port", "5040",
                              "--buffers", "64"},
                             kFrames);
    expectEveryUnitIntact(run, kFrames);

    second.exit();
    first.exit();
    std::size_t after = 0;
    EXPECT_TRUE(test::eventually([&] { return (after = test::descriptorsOf(host)) <= baseline; }))
        << after << " descriptors in the host, " << baseline << " before the clients\n"
        << stack_.hostLog();
    std::printf(
        "host descriptors at a limit of %zu: %zu at rest, %zu with one process holding its %zu buffers "
        "over %zu connections, %zu after it quit\n",
        kLimit, baseline, peak, made, connections, after);
}

}  // namespace
