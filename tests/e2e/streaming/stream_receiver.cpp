// qvn_stream_receiver: one card receive stream of the streaming library in
// a process of its own, for the cross-process tests and the benchmark.
//
// Opens the library, configures one card receive stream from the command
// line, starts it (the multicast join goes through the card's HPS) and
// reads units into its own buffer: each unit's RTP timestamp, read status,
// content hash and the card time right after the read go to the digest
// file. The ready file appears with the first unit; the run ends when the
// sender's done file names a unit that was read (or nothing more came for
// a while after it appeared), or at the time limit. Summary lines: host CPU
// time over the steady part of the run, the stream's loss and overflow
// counts, and how long stop took.
//
// Exit status: 0 done; 2 bad command line; 3 the library did not open;
// 4 the stream could not be configured or started; 5 a read failed;
// 6 the digest could not be written.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/strm/qvn_strm.h"
#include "tests/e2e/streaming/stream_harness.h"
#include "tests/e2e/streaming/stream_program.h"

namespace {

using namespace stream_harness;
using Clock = std::chrono::steady_clock;

// The last RTP timestamp the sender's done file names.
std::optional<std::uint32_t> lastRtpOf(const std::filesystem::path& done)
{
    std::ifstream in(done);
    std::string word;
    std::uint64_t value = 0;
    if (in >> word >> value && word == "last_rtp" && value <= 0xFFFFFFFFu) {
        return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

int run(const Options& o)
{
    const double period = unitPeriodNs(o);
    std::string digest;
    int status = 0;
    int opened = 0;
    auto stream = openStream("qvn_stream_receiver", o, QVN_IO_RECEIVE, opened);
    if (!stream) {
        return opened;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(o.maxSeconds);
    if (o.mode == Mode::Hold) {
        holdUntilDone(o, deadline);
    } else {
        std::vector<std::uint8_t> buffer(unitBytes(o));
        std::uint64_t units = 0;
        std::optional<std::uint32_t> lastRtp;
        Clock::time_point lastUnit = Clock::now();
        Clock::time_point doneSeen{};
        bool ended = false;
        double cpu0 = 0, cpuUsed = 0, wallUsed = 0;
        Clock::time_point wall0;
        // Long enough for the units still on their way when the done file
        // appeared: the card's buffers and the playout delay.
        const auto quiet = std::chrono::milliseconds(static_cast<long>(40 * period / 1e6) + 200);
        while (!ended && Clock::now() < deadline) {
            if (!o.done.empty() && !lastRtp && std::filesystem::exists(o.done)) {
                lastRtp = lastRtpOf(o.done);
                doneSeen = Clock::now();
            }
            if (lastRtp && Clock::now() - std::max(lastUnit, doneSeen) > quiet) {
                break;  // the rest of the stream is not coming
            }
            qvn_media_size_v1_t size{};
            qvn_media_size_v1_t max{};
            max.size = static_cast<std::uint32_t>(buffer.size());
            try {
                bool first = false;
                stream->read_select(&size, &max, &first);
            } catch (const qvn_exception& e) {
                if (static_cast<std::uint32_t>(e.num()) == QVN_ERR_TIMEOUT) {
                    continue;
                }
                std::fprintf(stderr, "qvn_stream_receiver: read_select: %s\n", codeText(e).c_str());
                status = 5;
                break;
            }
            std::uint32_t rtp = 0;
            qvn_media_v1_t media{};
            media.buffer = buffer.data();
            qvn_read_status_t readStatus{};
            bool overwritten = false;
            try {
                stream->read(&rtp, &media, &size, &max, &readStatus);
            } catch (const qvn_exception& e) {
                if (static_cast<std::uint32_t>(e.num()) != QVN_ERR_SLOT_NOT_FULL) {
                    std::fprintf(stderr, "qvn_stream_receiver: read: %s\n", codeText(e).c_str());
                    status = 5;
                    break;
                }
                // The card wrote the unit again while it was being read:
                // what arrived is no whole unit; reported, and the stream
                // goes on.
                std::fprintf(stderr, "qvn_stream_receiver: unit %llu was overwritten while read: %s\n",
                             static_cast<unsigned long long>(units), codeText(e).c_str());
                overwritten = true;
            }
            Digest d;
            d.tai = qvn_get_current_tai_ns();
            d.number = units;
            d.rtp = rtp;
            d.status = readStatus.received;
            d.missing = readStatus.missing | (overwritten ? kOverwritten : 0);
            if (o.hash) {
                d.hash = contentHash(buffer.data(), std::min<std::size_t>(size.size, buffer.size()));
            }
            digest += formatDigest(d);
            lastUnit = Clock::now();
            if (units == 0 && !o.ready.empty()) {
                writeFileAtomically(o.ready, "ready\n");
            }
            if (units == 60) {
                cpu0 = cpuSeconds();
                wall0 = Clock::now();
            }
            ++units;
            if (units > 60) {
                cpuUsed = cpuSeconds() - cpu0;
                wallUsed = std::chrono::duration<double>(Clock::now() - wall0).count();
            }
            ended = lastRtp && rtp == *lastRtp;
            if (o.framesGiven && units >= o.frames) {
                ended = true;
            }
        }
        digest += formatStat("units", static_cast<double>(units));
        digest += formatStat("period_ns", period);
        digest += cpuStats(cpuUsed, wallUsed);
        digest += formatStat("ended_by_last", ended ? 1 : 0);
    }

    // First-after-restart, lost and overflowed buffers of the card receive
    // capsulation.
    return finishStream("qvn_stream_receiver", o, stream, {{"restarts", 5}, {"lost", 19}, {"overflow", 28}}, digest,
                        status);
}

}  // namespace

int main(int argc, char** argv)
{
    return programMain("qvn_stream_receiver", Role::Receive, argc, argv, run);
}
