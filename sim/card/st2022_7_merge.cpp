#include "sim/card/st2022_7_merge.h"

#include <cmath>

#include "sim/card/media_time.h"

namespace sim {

namespace {

using media::later;

// How far behind a restarted stream's first timestamp a packet may be and
// still be taken for the stream before it (about 45 s at 90 kHz); beyond,
// timestamps have moved on too far to tell.
constexpr std::uint32_t kPreviousSpan = 1u << 22;

std::uint32_t roundUpPow2(std::uint64_t v)
{
    std::uint32_t out = 1;
    while (out < v && out < (1u << 30)) {
        out <<= 1;
    }
    return out;
}

}  // namespace

std::uint32_t St2022_7Merge::windowFor(double packetsPerSecond, std::uint64_t windowNs)
{
    if (!(packetsPerSecond > 0)) {
        return kMinWindow;
    }
    const double packets = std::ceil(packetsPerSecond * 2.0 * static_cast<double>(windowNs) / 1e9);
    return std::max(kMinWindow, roundUpPow2(static_cast<std::uint64_t>(packets)));
}

St2022_7Merge::St2022_7Merge(std::uint32_t window) { setWindow(window); }

void St2022_7Merge::setWindow(std::uint32_t window)
{
    window_ = std::max(kMinWindow, roundUpPow2(window));
    reset();
}

void St2022_7Merge::reset()
{
    highKept_ = true;
    current_.have = false;
    previous_.have = false;
    havePrevious_ = false;
    legs_ = {};
}

void St2022_7Merge::Window::start(std::uint32_t size, std::uint32_t seq, std::uint32_t ts)
{
    bits.assign(size / 64, 0);
    have = true;
    highest = seq;
    highestTs = ts;
    set(size, seq);
}

bool St2022_7Merge::Window::test(std::uint32_t size, std::uint32_t seq) const
{
    const std::uint32_t i = seq & (size - 1);
    return (bits[i / 64] >> (i % 64) & 1) != 0;
}

void St2022_7Merge::Window::set(std::uint32_t size, std::uint32_t seq)
{
    const std::uint32_t i = seq & (size - 1);
    bits[i / 64] |= 1ull << (i % 64);
}

void St2022_7Merge::Window::clearRange(std::uint32_t size, std::uint32_t from, std::uint32_t to)
{
    for (std::uint32_t s = from; s != to; ++s) {
        const std::uint32_t i = s & (size - 1);
        if (i % 64 == 0 && to - s >= 64) {
            bits[i / 64] = 0;
            s += 63;
            continue;
        }
        bits[i / 64] &= ~(1ull << (i % 64));
    }
}

std::uint32_t St2022_7Merge::extend(const Packet& p, std::uint32_t reference) const
{
    if (p.extended && highKept_) {
        return p.seq;
    }
    const auto low = static_cast<std::uint16_t>(p.seq);
    return reference + static_cast<std::uint32_t>(static_cast<std::int32_t>(
                           static_cast<std::int16_t>(static_cast<std::uint16_t>(low - static_cast<std::uint16_t>(reference)))));
}

St2022_7Merge::Verdict St2022_7Merge::take(Window& w, std::uint32_t seq, std::uint32_t ts, Counters& c)
{
    const std::uint32_t size = effectiveWindow();
    const auto d = static_cast<std::int32_t>(seq - w.highest);
    if (d > 0) {
        if (d > 1) {
            c.lost += static_cast<std::uint64_t>(d - 1);
        }
        if (static_cast<std::uint32_t>(d) >= size) {
            std::fill(w.bits.begin(), w.bits.end(), 0);
        } else {
            w.clearRange(size, w.highest + 1, seq);
        }
        w.set(size, seq);
        w.highest = seq;
        w.highestTs = ts;
        ++c.packets;
        return Verdict::Accept;
    }
    if (static_cast<std::uint32_t>(-static_cast<std::int64_t>(d)) >= size) {
        ++c.late;
        return Verdict::Late;
    }
    if (w.test(size, seq)) {
        ++c.duplicates;
        return Verdict::Duplicate;
    }
    w.set(size, seq);
    if (c.lost > 0) {
        --c.lost;  // a gap filled by the other leg
    }
    ++c.packets;
    return Verdict::Accept;
}

void St2022_7Merge::restart(const Packet& p, std::uint32_t seq, bool timestampsGoOn)
{
    if (timestampsGoOn) {
        std::swap(previous_, current_);
        havePrevious_ = previous_.have;
        startTs_ = p.timestamp;
    } else {
        havePrevious_ = false;
    }
    current_.start(effectiveWindow(), seq, p.timestamp);
    // Both legs' positions belong to the sender before: each leg takes a
    // new one with its first packet of the new sender.
    legs_ = {};
    Leg& leg = legs_[p.leg];
    leg.have = true;
    leg.highest = seq;
    leg.haveRaw = p.extended;
    leg.raw = p.seq;
}

St2022_7Merge::Verdict St2022_7Merge::offer(const Packet& p, Counters& c, std::uint32_t* extended)
{
    Leg& leg = legs_[p.leg & 1];
    // A sender that does not keep the high half: it stays the same while
    // the low half wraps.
    if (p.extended && highKept_ && leg.haveRaw) {
        const auto low = static_cast<std::uint16_t>(p.seq), before = static_cast<std::uint16_t>(leg.raw);
        const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(low - before));
        if (step > 0 && low < before && (p.seq >> 16) == (leg.raw >> 16)) {
            // The numbers seen so far stay seen in the smaller window.
            const std::uint32_t before = window_;
            highKept_ = false;
            if (current_.have && effectiveWindow() != before) {
                Window w;
                w.start(effectiveWindow(), current_.highest, current_.highestTs);
                for (std::uint32_t back = 1; back < effectiveWindow(); ++back) {
                    if (current_.test(before, current_.highest - back)) {
                        w.set(effectiveWindow(), current_.highest - back);
                    }
                }
                current_ = std::move(w);
            }
            havePrevious_ = false;
        }
    }
    if (p.extended) {
        leg.haveRaw = true;
        leg.raw = p.seq;
    }

    // A copy for the stream before a restart (its timestamps are behind the
    // new sender's first).
    if (havePrevious_ && later(startTs_, p.timestamp) && startTs_ - p.timestamp < kPreviousSpan) {
        const std::uint32_t seq = extend(p, previous_.highest);
        if (extended != nullptr) {
            *extended = seq;
        }
        const Verdict v = take(previous_, seq, p.timestamp, c);
        return v == Verdict::Accept ? Verdict::Previous : v;
    }

    const std::uint32_t size = effectiveWindow();
    if (!current_.have) {
        const std::uint32_t seq = extend(p, leg.have ? leg.highest : static_cast<std::uint16_t>(p.seq));
        if (extended != nullptr) {
            *extended = seq;
        }
        current_.start(size, seq, p.timestamp);
        leg.have = true;
        leg.highest = seq;
        leg.probing = false;
        ++c.packets;
        return Verdict::Accept;
    }

    const std::uint32_t seq = extend(p, current_.highest);
    if (extended != nullptr) {
        *extended = seq;
    }
    const auto d = static_cast<std::int32_t>(seq - current_.highest);
    const auto far = [size](std::int32_t diff) {
        return static_cast<std::uint32_t>(diff < 0 ? -static_cast<std::int64_t>(diff) : diff) >= size;
    };
    const bool tsOn = !later(current_.highestTs, p.timestamp) && p.timestamp - current_.highestTs < kPreviousSpan;
    // A number the merged stream has passed, with a timestamp ahead of it:
    // a sender that restarted behind its last number.
    if (d <= 0 && later(p.timestamp, current_.highestTs) && tsOn) {
        ++c.resyncs;
        ++c.packets;
        restart(p, seq, true);
        return Verdict::Restart;
    }
    const std::int32_t own = leg.have ? static_cast<std::int32_t>(seq - leg.highest) : 0;
    // A jump past the window on the merged stream and on this leg's own
    // sequence alike; a leg that merely lags keeps its own sequence (and
    // one that begins further back than the window is late).
    if (far(d) && (leg.have ? far(own) : d > 0)) {
        ++c.resyncs;
        ++c.packets;
        const bool goOn = tsOn && d > 0;
        restart(p, seq, goOn);
        return goOn ? Verdict::Restart : Verdict::Resync;
    }
    // This leg's own sequence went back by more than reordering explains:
    // a restart once the next packet follows in sequence.
    if (leg.have && own < -static_cast<std::int32_t>(kMisorder)) {
        if (leg.probing && seq == leg.probe) {
            ++c.resyncs;
            ++c.packets;
            restart(p, seq, false);
            return Verdict::Resync;
        }
        leg.probing = true;
        leg.probe = seq + 1;
    } else {
        leg.probing = false;
    }

    if (!leg.have) {
        leg.have = true;
        leg.highest = seq;
    } else if (own > 0) {
        if (own > 1) {
            c.legLost[p.leg & 1] += static_cast<std::uint64_t>(own - 1);
        }
        leg.highest = seq;
    }
    const Verdict v = take(current_, seq, p.timestamp, c);
    if (havePrevious_ && later(current_.highestTs, startTs_) && current_.highestTs - startTs_ >= kPreviousSpan) {
        havePrevious_ = false;  // long enough: the stream before has nothing more to come
    }
    return v;
}

}  // namespace sim
