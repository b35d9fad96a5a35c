// qvn_stream_sender: one card send stream of the streaming library in a
// process of its own, for the cross-process tests and the benchmark.
//
// Opens the library, configures one card stream from the command line
// (1080p59.94 video in an application pixel format, or audio), and writes
// units on the 59.94 Hz frame grid (or the audio block grid) of the card's
// clock: first preroll units until the receiver's ready file exists, then
// the counted units. Every unit's number, RTP timestamp and content hash
// (and the hash a receiver of the same format must read) go to the digest
// file; when the last unit has left the card the done file gets its RTP
// timestamp. Summary lines: host CPU time over the steady part of the run,
// the stream's skip and restart counts, and how long stop took.
//
// Exit status: 0 done; 2 bad command line; 3 the library did not open;
// 4 the stream could not be configured or started; 5 a unit could not be
// written; 6 the digest could not be written.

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

int run(const Options& o)
{
    // The pictures (or sounds) and what a receiver must read of each.
    std::vector<std::vector<std::uint8_t>> units(o.patterns);
    std::vector<std::uint64_t> hashes(o.patterns), expected(o.patterns);
    for (unsigned i = 0; i < o.patterns; ++i) {
        fillPattern(units[i], o, i);
        hashes[i] = contentHash(units[i].data(), units[i].size());
        const auto back = networkRoundTrip(units[i], o);
        expected[i] = contentHash(back.data(), back.size());
    }

    const double period = unitPeriodNs(o);
    const std::uint32_t clock = rtpClock(o);
    std::string digest;
    int status = 0;
    int opened = 0;
    auto stream = openStream("qvn_stream_sender", o, QVN_IO_SEND, opened);
    if (!stream) {
        return opened;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(o.maxSeconds);
    if (o.mode == Mode::Hold) {
        holdUntilDone(o, deadline);
    } else {
        // Far enough ahead that the first unit reaches the card before its
        // time, whatever the machine is doing meanwhile.
        const std::uint64_t lead = o.media == Media::Audio ? 50'000'000 : 150'000'000;
        const std::uint64_t n0 = gridIndexAtOrAfter(o, qvn_get_current_tai_ns() + lead);
        std::uint64_t n = n0;
        unsigned counted = 0;
        unsigned preroll = 0;
        unsigned notSent = 0;
        std::uint64_t lastTime = 0;
        std::uint32_t lastRtp = 0;
        double cpu0 = 0;
        Clock::time_point wall0;
        const unsigned steadyFrom = o.frames > 120 ? 60 : 0;
        double cpuUsed = 0, wallUsed = 0;
        while (counted < o.frames) {
            const bool isPreroll =
                !o.ready.empty() && preroll < o.prerollMax && !std::filesystem::exists(o.ready);
            bool room = false;
            while (!room) {
                if (Clock::now() >= deadline) {
                    std::fprintf(stderr, "qvn_stream_sender: no room for unit %u before the time limit\n", counted);
                    status = 5;
                    break;
                }
                try {
                    bool first = false;
                    stream->write_select(nullptr, &first);
                    room = true;
                } catch (const qvn_exception& e) {
                    if (static_cast<std::uint32_t>(e.num()) != QVN_ERR_TIMEOUT) {
                        std::fprintf(stderr, "qvn_stream_sender: write_select: %s\n", codeText(e).c_str());
                        status = 5;
                        break;
                    }
                }
            }
            if (!room) {
                break;
            }
            const unsigned index = static_cast<unsigned>((n - n0) % o.patterns);
            qvn_time_info_t time{};
            time.ptp_time = gridTime(o, n);
            time.rtp_timestamp = rtpTicks(time.ptp_time, clock);
            qvn_media_v1_t media{};
            media.buffer = units[index].data();
            std::uint32_t skipped = 0;
            try {
                stream->write(&time, &media, nullptr);
            } catch (const qvn_exception& e) {
                if (static_cast<std::uint32_t>(e.num()) != QVN_ERR_TIMEOUT) {
                    std::fprintf(stderr, "qvn_stream_sender: write: %s\n", codeText(e).c_str());
                    status = 5;
                    break;
                }
                // The card did not send it (too late, or the engine had
                // stopped): reported, and the stream goes on.
                std::fprintf(stderr, "qvn_stream_sender: unit %llu (RTP %u) was not sent: %s\n",
                             static_cast<unsigned long long>(n - n0), time.rtp_timestamp, codeText(e).c_str());
                skipped = 1;
            }
            Digest d;
            d.status = skipped;
            d.number = n - n0;
            d.rtp = time.rtp_timestamp;
            d.hash = hashes[index];
            d.expect = expected[index];
            d.tai = qvn_get_current_tai_ns();
            d.preroll = isPreroll;
            digest += formatDigest(d);
            lastTime = time.ptp_time;
            lastRtp = time.rtp_timestamp;
            ++n;
            if (skipped != 0 && qvn_get_current_tai_ns() + period > static_cast<double>(gridTime(o, n))) {
                // Held up past the units' times: go on from the present, as
                // a live source would, instead of offering late units.
                n = std::max(n, gridIndexAtOrAfter(o, qvn_get_current_tai_ns() + lead));
            }
            if (isPreroll) {
                ++preroll;
                continue;
            }
            if (skipped != 0) {
                // Reported by the library; only units it sent are counted.
                ++notSent;
                continue;
            }
            if (counted == steadyFrom) {
                cpu0 = cpuSeconds();
                wall0 = Clock::now();
            }
            ++counted;
            if (o.holdEvery != 0 && counted % o.holdEvery == 0 && counted < o.frames) {
                std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
            }
            if (counted == o.frames) {
                cpuUsed = cpuSeconds() - cpu0;
                wallUsed = std::chrono::duration<double>(Clock::now() - wall0).count();
            }
        }
        // The last unit has left the card once the card gave every buffer
        // back (its write-back) and its period is over.
        auto outstanding = [&] {
            qvn_status_t st{};
            try {
                stream->get_status(st, false);
            } catch (const qvn_exception&) {
                return 0u;
            }
            return st.values[3];  // the card buffers not yet given back
        };
        while (o.drain && status == 0 && counted > 0 && Clock::now() < deadline &&
               (outstanding() != 0 || qvn_get_current_tai_ns() < lastTime + static_cast<std::uint64_t>(2 * period))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        digest += formatStat("units", counted);
        digest += formatStat("preroll", preroll);
        digest += formatStat("not_sent", notSent);
        digest += formatStat("period_ns", period);
        digest += cpuStats(cpuUsed, wallUsed);
        if (!o.done.empty() && counted > 0) {
            writeFileAtomically(o.done, "last_rtp " + std::to_string(lastRtp) + "\n");
        }
    }

    // Restarts, skipped and cleaned buffers of the card send capsulation.
    return finishStream("qvn_stream_sender", o, stream, {{"restarts", 0}, {"skipped", 9}, {"cleaned", 10}}, digest,
                        status);
}

}  // namespace

int main(int argc, char** argv)
{
    return programMain("qvn_stream_sender", Role::Send, argc, argv, run);
}
