// The driver host killed (SIGKILL, as a crash ends it) under a running card
// stream: the sender and the receiver programs, each with the library open
// in its own process on one of two simulated cards, must both end with the
// loss reported (an error code from the library, a log line naming the lost
// driver, the receiver's loss counter), and once a new host runs and its
// cards are up again a new pair of streams must run on it.

#include "tests/e2e/streaming/stream_harness.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/strm/qvn_strm.h"
#include "tests/e2e/streaming/stream_program.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/e2e/streaming/stream_child.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using namespace stream_harness;
namespace fs = std::filesystem;

using StreamProgram = stream_harness::StreamChild;

class DriverLoss : public testing::Test {
protected:
    void SetUp() override { startCards(); }

    void startCards()
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(stack_.selectPtpCard(0, &error)) << error;
    }

    fs::path file(const std::string& name) const { return root_.path() / name; }

    // Video from card 0 to card 1; `tag` keeps the files of each run apart.
    std::vector<std::string> args(const std::string& role, const std::string& tag, const std::string& group,
                                  unsigned frames, unsigned maxSeconds) const
    {
        return {"--role", role, "--card", role == "send" ? "0" : "1", "--media", "video", "--format",
                std::to_string(QVN_APP_FORMAT_10BIT_422_NETWORK), "--group", group, "--port", "5004",
                "--frames", std::to_string(frames), "--max-seconds", std::to_string(maxSeconds),
                "--digest", file(tag + "-" + role + ".digest").string(), "--ready", file(tag + "-ready").string(),
                "--done", file(tag + "-done").string(), "--log-stderr"};
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
};

TEST_F(DriverLoss, KilledHostEndsBothStreamsWithTheLossReportedAndTheNextHostCarriesNewOnes)
{
    // Longer than the test waits for anything but the end of a hang: a
    // program that only ends at its own deadline has missed the loss.
    constexpr unsigned kStreamSeconds = 100;
    StreamProgram receiver;
    StreamProgram sender;
    ASSERT_TRUE(receiver.start("qvn_stream_receiver", args("receive", "lost", "239.19.4.1", 100000, kStreamSeconds),
                               file("lost-rx.err")));
    ASSERT_TRUE(receiver.waitStarted()) << receiver.errors();
    ASSERT_TRUE(sender.start("qvn_stream_sender", args("send", "lost", "239.19.4.1", 100000, kStreamSeconds),
                             file("lost-tx.err")));
    ASSERT_TRUE(sender.waitStarted()) << sender.errors();
    // Mid-stream: the receiver has read units (its ready file appears with
    // the first one) and the sender goes on writing.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(file("lost-ready")); }, 60s))
        << "no unit arrived\nsender:\n" << sender.errors() << "\nreceiver:\n" << receiver.errors();

    ASSERT_TRUE(stack_.killHost());

    const int senderExit = sender.wait(60s);
    const int receiverExit = receiver.wait(60s);
    const std::string log = "sender:\n" + sender.errors() + "\nreceiver:\n" + receiver.errors();
    // 5: a unit could not be written / a read failed; -1 would be a program
    // still blocked long after the loss.
    EXPECT_EQ(senderExit, 5) << log;
    EXPECT_EQ(receiverExit, 5) << log;
    // The library's error code for a failed device, and the log line that
    // names the lost driver, on both sides.
    EXPECT_NE(sender.errors().find("write: 0xb1001500"), std::string::npos) << log;
    EXPECT_NE(receiver.errors().find("read_select: 0xb1001500"), std::string::npos) << log;
    for (const std::string& side : {sender.errors(), receiver.errors()}) {
        EXPECT_NE(side.find("lost the driver zirPCIService of card"), std::string::npos) << log;
    }
    std::string error;
    const auto rx = readDigestFile(file("lost-receive.digest"), &error);
    ASSERT_TRUE(rx) << error << "\n" << log;
    EXPECT_GE(rx->stats.get("lost").value_or(0), 1.0) << "the receiver's counters do not show the loss";
    const auto tx = readDigestFile(file("lost-send.digest"), &error);
    ASSERT_TRUE(tx) << error << "\n" << log;

    // A new host with its cards up: new streams run on it.
    startCards();
    constexpr unsigned kFrames = 120;
    StreamProgram receiver2;
    StreamProgram sender2;
    ASSERT_TRUE(receiver2.start("qvn_stream_receiver", args("receive", "again", "239.19.4.2", kFrames, 90),
                                file("again-rx.err")));
    ASSERT_TRUE(receiver2.waitStarted()) << receiver2.errors();
    ASSERT_TRUE(sender2.start("qvn_stream_sender", args("send", "again", "239.19.4.2", kFrames, 90),
                              file("again-tx.err")));
    ASSERT_TRUE(sender2.waitStarted()) << sender2.errors();
    const int sender2Exit = sender2.wait();
    const int receiver2Exit = receiver2.wait();
    const std::string log2 = "sender:\n" + sender2.errors() + "\nreceiver:\n" + receiver2.errors();
    EXPECT_EQ(sender2Exit, 0) << log2;
    EXPECT_EQ(receiver2Exit, 0) << log2;
    const auto rx2 = readDigestFile(file("again-receive.digest"), &error);
    ASSERT_TRUE(rx2) << error;
    EXPECT_GE(rx2->stats.get("units").value_or(0), kFrames / 2.0) << "the stream on the new host carried nothing";
}

struct Written {
    std::uint32_t failure = 0;  // the library's code of the write that failed, or 0
    unsigned units = 0;         // units the library took to send
};

// Writes `count` units on the frame grid, ahead of the card's time. Units
// the card reports late are passed over; the first write that fails
// otherwise ends it.
Written writeUnits(qvn_strm& stream, const Options& o, unsigned count)
{
    Written result;
    constexpr std::uint64_t kLead = 150'000'000;
    std::vector<std::uint8_t> unit(unitBytes(o));
    fillPattern(unit, o, 0);
    std::uint64_t n = gridIndexAtOrAfter(o, qvn_get_current_tai_ns() + kLead);
    for (unsigned i = 0; i < count; ++i, ++n) {
        try {
            stream.write_select(nullptr, nullptr);
            qvn_time_info_t time{};
            time.ptp_time = gridTime(o, n);
            time.rtp_timestamp = rtpTicks(time.ptp_time, rtpClock(o));
            qvn_media_v1_t media{};
            media.buffer = unit.data();
            stream.write(&time, &media, nullptr);
            ++result.units;
        } catch (const qvn_exception& e) {
            const auto code = static_cast<std::uint32_t>(e.num());
            if (code != QVN_ERR_TIMEOUT) {
                result.failure = code;
                return result;
            }
            n = std::max(n, gridIndexAtOrAfter(o, qvn_get_current_tai_ns() + kLead));
        }
    }
    return result;
}

// The library in this process: a send stream whose host is killed fails its
// writes; stopped and started again once a new host runs, the same stream
// object sends again (its device is built anew on the cards the library
// opens again through the new host).
TEST_F(DriverLoss, StreamStartedAgainAfterTheLossSendsThroughTheNextHost)
{
    std::string error;
    const auto options = parseOptions({"--role", "send", "--card", "0", "--media", "video", "--format",
                                       std::to_string(QVN_APP_FORMAT_10BIT_422_NETWORK), "--group", "239.19.4.3",
                                       "--port", "5004"},
                                      &error);
    ASSERT_TRUE(options) << error;
    platform::log::Capture log;
    int exitStatus = 0;
    auto stream = openStream("driver_loss_e2e_test", *options, QVN_IO_SEND, exitStatus);
    ASSERT_TRUE(stream) << "exit status " << exitStatus;
    const Written first = writeUnits(*stream, *options, 30);
    EXPECT_EQ(first.failure, 0u);

    ASSERT_TRUE(stack_.killHost());
    EXPECT_EQ(writeUnits(*stream, *options, 600).failure, QVN_ERR_DEVICE_FAILED);
    EXPECT_TRUE(log.contains("lost the driver zirPCIService of card"));
    EXPECT_NO_THROW(stream->stop());

    startCards();
    EXPECT_NO_THROW(stream->start());
    const Written again = writeUnits(*stream, *options, 60);
    EXPECT_EQ(again.failure, 0u);
    // Most of them: a card that took nothing would report every unit late.
    EXPECT_GE(again.units, 30u);
    EXPECT_TRUE(log.contains("opening them again"));
    EXPECT_NO_THROW(stream->stop());
    stream.reset();
    qvn_close();
}

}  // namespace
