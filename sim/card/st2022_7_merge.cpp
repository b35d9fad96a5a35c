#include "sim/card/st2022_7_merge.h"

#include <cmath>

#include "sim/card/media_time.h"

namespace sim {

namespace {

// Timestamps within this of each other run on one clock's course (about
// 45 s at 90 kHz, 87 s at 48 kHz); further apart, the clock started anew or
// stepped.
constexpr std::uint32_t kNear = 1u << 22;

using media::later;

// RTP timestamp `ts` is `from` or comes up to kNear after it.
bool follows(std::uint32_t from, std::uint32_t ts) { return ts - from < kNear; }

std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::uint32_t magnitude(std::int32_t d)
{
    return d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
}

std::uint32_t roundUpPow2(std::uint64_t v)
{
    std::uint32_t out = 1;
    while (out < v && out < (1u << 30)) {
        out <<= 1;
    }
    return out;
}

// Bit sets of the last `size` numbers (a power of two), by low bits.
bool testBit(const std::vector<std::uint64_t>& bits, std::uint32_t size, std::uint32_t seq)
{
    const std::uint32_t i = seq & (size - 1);
    return (bits[i / 64] >> (i % 64) & 1) != 0;
}

void setBit(std::vector<std::uint64_t>& bits, std::uint32_t size, std::uint32_t seq)
{
    const std::uint32_t i = seq & (size - 1);
    bits[i / 64] |= 1ull << (i % 64);
}

// Forgets the numbers between `highest` and `to` (exclusive): the set moves
// up to `to`.
void advanceBits(std::vector<std::uint64_t>& bits, std::uint32_t size, std::uint32_t highest,
                 std::uint32_t to)
{
    if (to - highest >= size) {
        std::fill(bits.begin(), bits.end(), 0);
        return;
    }
    for (std::uint32_t s = highest + 1; s != to; ++s) {
        const std::uint32_t i = s & (size - 1);
        if (i % 64 == 0 && to - s >= 64) {
            bits[i / 64] = 0;
            s += 63;
            continue;
        }
        bits[i / 64] &= ~(1ull << (i % 64));
    }
}

// The same numbers up to `highest` in a set of `after` numbers.
std::vector<std::uint64_t> narrowBits(const std::vector<std::uint64_t>& bits, std::uint32_t highest,
                                      std::uint32_t before, std::uint32_t after)
{
    std::vector<std::uint64_t> kept(after / 64, 0);
    if (bits.size() == before / 64) {
        for (std::uint32_t back = 0; back < after; ++back) {
            if (testBit(bits, before, highest - back)) {
                setBit(kept, after, highest - back);
            }
        }
    }
    return kept;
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
    previousClockGoesOn_ = false;
    stream_ = 0;
    resyncPending_ = false;
    for (Leg& leg : legs_) {
        // The bit sets' storage stays for the next stream.
        Own own = std::move(leg.own), left = std::move(leg.left);
        leg = Leg{};
        leg.own.bits = std::move(own.bits);
        leg.left.bits = std::move(left.bits);
    }
}

// ------------------------------------------------------------ the window

void St2022_7Merge::Window::start(std::uint32_t size, std::uint32_t seq, std::uint32_t ts, bool taken)
{
    bits.assign(size / 64, 0);
    wordTs.assign(size / 64, 0);
    have = true;
    highest = seq;
    highestTs = ts;
    firstTs = ts;
    floor = taken ? seq : seq + 1;
    floorOn = true;
    begin = seq;
    starter = -1;
    starterFrom = seq;
    if (taken) {
        set(size, seq, ts);
    }
}

void St2022_7Merge::Window::set(std::uint32_t size, std::uint32_t seq, std::uint32_t ts)
{
    const std::uint32_t i = seq & (size - 1);
    if (bits[i / 64] == 0) {
        wordTs[i / 64] = ts;
    }
    bits[i / 64] |= 1ull << (i % 64);
}

St2022_7Merge::Window::Fit St2022_7Merge::Window::fits(std::uint32_t size, std::uint32_t seq,
                                                       std::uint32_t ts) const
{
    if (magnitude(diff(seq, highest)) >= size) {
        return Fit::Unknown;
    }
    // The word of `seq` and its neighbours, leaving out the newest word
    // (it may still hold numbers a window older).
    const std::uint32_t words = size / 64, word = (seq & (size - 1)) / 64, top = (highest & (size - 1)) / 64;
    bool any = false;
    std::uint32_t lo = 0, hi = 0;
    for (const std::uint32_t w : {(word + words - 1) % words, word, (word + 1) % words}) {
        if (w == top || bits[w] == 0) {
            continue;
        }
        const std::uint32_t t = wordTs[w];
        if (!any) {
            lo = hi = t;
            any = true;
        } else {
            lo = follows(t, lo) ? t : lo;
            hi = follows(hi, t) ? t : hi;
        }
    }
    if (!any) {
        return Fit::Unknown;
    }
    return follows(lo, ts) && follows(ts, hi) ? Fit::Fits : Fit::Differs;
}

void St2022_7Merge::Window::narrow(std::uint32_t before, std::uint32_t after)
{
    if (!have || before == after) {
        return;
    }
    std::vector<std::uint32_t> keptTs(after / 64, 0);
    for (std::uint32_t back = 0; back < after; ++back) {
        const std::uint32_t s = highest - back;
        if (testBit(bits, before, s)) {
            keptTs[(s & (after - 1)) / 64] = wordTs[(s & (before - 1)) / 64];
        }
    }
    bits = narrowBits(bits, highest, before, after);
    wordTs = std::move(keptTs);
}

// ------------------------------------------------------------- numbering

std::uint32_t St2022_7Merge::extend(const Packet& p, std::uint32_t reference) const
{
    if (p.extended && highKept_) {
        return p.seq;
    }
    const auto low = static_cast<std::uint16_t>(p.seq);
    return reference + static_cast<std::uint32_t>(static_cast<std::int32_t>(
                           static_cast<std::int16_t>(static_cast<std::uint16_t>(low - static_cast<std::uint16_t>(reference)))));
}

void St2022_7Merge::noticeWidth(const Packet& p, Leg& leg)
{
    bool narrow = false;
    if (!p.extended) {
        narrow = highKept_;
    } else if (highKept_ && leg.haveRaw) {
        // A sender that does not keep the high half: it stays the same
        // while the low half wraps.
        const auto low = static_cast<std::uint16_t>(p.seq), before = static_cast<std::uint16_t>(leg.raw);
        const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(low - before));
        narrow = step > 0 && low < before && (p.seq >> 16) == (leg.raw >> 16);
    }
    if (p.extended) {
        leg.haveRaw = true;
        leg.raw = p.seq;
    }
    if (!narrow) {
        return;
    }
    // The numbers seen so far stay seen in the smaller window.
    const std::uint32_t before = effectiveWindow();
    highKept_ = false;
    const std::uint32_t after = effectiveWindow();
    if (before == after) {
        return;
    }
    current_.narrow(before, after);
    previous_.narrow(before, after);
    for (Leg& l : legs_) {
        l.own.bits = narrowBits(l.own.bits, l.own.highest, before, after);
        l.left.bits = narrowBits(l.left.bits, l.left.highest, before, after);
    }
}

// ---------------------------------------------------------------- taking

St2022_7Merge::Verdict St2022_7Merge::take(Window& w, unsigned leg, std::uint32_t seq, std::uint32_t ts,
                                           Counters& c)
{
    const std::uint32_t size = effectiveWindow();
    const std::int32_t d = diff(seq, w.highest);
    if (d > 0) {
        if (d > 1) {
            c.lost += static_cast<std::uint64_t>(d - 1);
            advanceBits(w.bits, size, w.highest, seq);
        }
        w.set(size, seq, ts);
        w.highest = seq;
        w.highestTs = ts;
        if (w.floorOn && seq - w.floor >= size) {
            w.floorOn = false;  // what lies before the floor is behind the window now
        }
        ++c.packets;
        return Verdict::Accept;
    }
    if (magnitude(d) >= size) {
        ++c.late;
        return Verdict::Late;
    }
    if (testBit(w.bits, size, seq)) {
        ++c.duplicates;
        return Verdict::Duplicate;
    }
    w.set(size, seq, ts);
    if (w.floorOn && diff(seq, w.floor) < 0) {
        // Before the first number taken of the stream: never counted lost.
        // The leg that showed the restart, listening then, did not bring it.
        if (w.starter >= 0 && static_cast<unsigned>(w.starter) != leg && diff(seq, w.starterFrom) < 0) {
            ++c.legLost[static_cast<unsigned>(w.starter)];
        }
        if (diff(seq, w.begin) < 0) {
            w.begin = seq;
        }
    } else if (c.lost > 0) {
        --c.lost;  // a gap filled by the other leg
    }
    ++c.packets;
    return Verdict::Accept;
}

St2022_7Merge::Verdict St2022_7Merge::takeFor(Window* w, unsigned leg, std::uint32_t seq, std::uint32_t ts,
                                              Counters& c)
{
    if (w == nullptr) {
        ++c.late;  // a stream two restarts back
        return Verdict::Late;
    }
    const Verdict v = take(*w, leg, seq, ts, c);
    return w == &previous_ && v == Verdict::Accept ? Verdict::Previous : v;
}

// ------------------------------------------------------ a leg's own count

void St2022_7Merge::noteOwn(unsigned index, std::uint32_t seq, std::uint32_t ts, Counters& c)
{
    Leg& leg = legs_[index];
    Own& own = leg.own;
    const std::uint32_t size = effectiveWindow();
    const std::int32_t d = diff(seq, own.highest);
    if (d > 0) {
        if (d > 1) {
            c.legLost[index] += static_cast<std::uint64_t>(d - 1);
            advanceBits(own.bits, size, own.highest, seq);
        }
        setBit(own.bits, size, seq);
        own.highest = seq;
        leg.highestTs = ts;
        if (own.floorOn && seq - own.floor >= size) {
            own.floorOn = false;
        }
        return;
    }
    if (magnitude(d) < size && !testBit(own.bits, size, seq)) {
        // Late on its own leg: a gap of its own that it filled.
        setBit(own.bits, size, seq);
        if ((!own.floorOn || diff(seq, own.floor) >= 0) && c.legLost[index] > 0) {
            --c.legLost[index];
        }
    }
}

void St2022_7Merge::noteLeft(unsigned index, std::uint32_t seq, Counters& c)
{
    Leg& leg = legs_[index];
    Own& left = leg.left;
    const std::uint32_t size = effectiveWindow();
    const std::int32_t d = diff(seq, left.highest);
    if (!leg.haveLeft || leg.leftStream + 1 != stream_ || d > 0 || magnitude(d) >= size
        || testBit(left.bits, size, seq)) {
        return;
    }
    setBit(left.bits, size, seq);
    if ((!left.floorOn || diff(seq, left.floor) >= 0) && c.legLost[index] > 0) {
        --c.legLost[index];
    }
}

void St2022_7Merge::leave(Leg& leg)
{
    // Only the stream before the current one is still followed.
    leg.tailPending = leg.have && (leg.stream == stream_ || onPrevious(leg));
    leg.haveLeft = leg.tailPending;
    if (leg.tailPending) {
        std::swap(leg.left, leg.own);
        leg.leftStream = leg.stream;
    }
}

void St2022_7Merge::place(unsigned index, std::uint32_t seq, std::uint32_t ts, std::uint32_t from,
                          std::uint32_t stream)
{
    Leg& leg = legs_[index];
    const std::uint32_t size = effectiveWindow();
    leg.have = true;
    leg.stream = stream;
    leg.highestTs = ts;
    leg.probing = false;
    leg.own.highest = seq;
    leg.own.floor = from;
    leg.own.floorOn = true;
    leg.own.bits.assign(size / 64, 0);
    setBit(leg.own.bits, size, seq);
}

void St2022_7Merge::settleTails(Counters& c)
{
    // The stream before ends where either leg brought it to, known once
    // no leg is on it any more: what a leg that left it earlier did not
    // bring of its end, it lost.
    for (const Leg& leg : legs_) {
        if (onPrevious(leg)) {
            return;
        }
    }
    for (unsigned i = 0; i < 2; ++i) {
        Leg& leg = legs_[i];
        if (leg.tailPending && havePrevious_ && leg.leftStream + 1 == stream_) {
            const std::int32_t tail = diff(previous_.highest, leg.left.highest);
            if (tail > 0 && static_cast<std::uint32_t>(tail) < effectiveWindow()) {
                c.legLost[i] += static_cast<std::uint64_t>(tail);
            }
        }
        leg.tailPending = false;
    }
}

// -------------------------------------------------------------- restarts

void St2022_7Merge::restart(unsigned index, std::uint32_t seq, std::uint32_t ts, bool taken, bool clockGoesOn,
                            Counters& c)
{
    Leg& leg = legs_[index];
    const bool listened = leg.have;
    for (Leg& l : legs_) {
        if (l.haveLeft && l.leftStream != stream_) {
            l.haveLeft = l.tailPending = false;  // of the stream that is dropped now
        }
    }
    leave(leg);
    // The current stream becomes the stream before; a leg on the one
    // before it is on no stream followed now.
    std::swap(previous_, current_);
    havePrevious_ = previous_.have;
    previousClockGoesOn_ = clockGoesOn;
    ++stream_;
    current_.start(effectiveWindow(), seq, ts, taken);
    if (listened) {
        current_.starter = static_cast<int>(index);
        current_.starterFrom = seq;
    }
    place(index, seq, ts, seq, stream_);
    resyncPending_ = false;
    ++c.resyncs;
    settleTails(c);
}

St2022_7Merge::Verdict St2022_7Merge::confirm(unsigned prober, unsigned index, std::uint32_t seq,
                                              std::uint32_t ts, Counters& c)
{
    // The restarted stream begins at the packet that raised the doubt.
    const Leg& p = legs_[prober];
    restart(prober, p.pending, p.pendingTs, p.pendingTaken, false, c);
    if (index != prober) {
        leave(legs_[index]);  // the same packet on the other leg
        place(index, seq, ts, seq, stream_);
        settleTails(c);
    } else {
        noteOwn(index, seq, ts, c);  // the next in sequence
    }
    const Verdict v = take(current_, index, seq, ts, c);
    if (v == Verdict::Accept) {
        return Verdict::Resync;
    }
    // The doubt's packet was taken: the next one taken says so.
    resyncPending_ = true;
    return v;
}

St2022_7Merge::Verdict St2022_7Merge::judge(const Packet& p, Counters& c, std::uint32_t& seq)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    const std::uint32_t size = effectiveWindow();
    const std::uint32_t ts = p.timestamp;
    const auto far = [size](std::int32_t d) { return magnitude(d) >= size; };

    if (!current_.have) {
        seq = extend(p, static_cast<std::uint16_t>(p.seq));
        current_.start(size, seq, ts, true);
        place(index, seq, ts, seq, stream_);
        ++c.packets;
        return Verdict::Accept;
    }

    if (!leg.have) {
        // A leg's first packet: on the current stream, unless it jumps
        // past the window ahead of it (one that begins further back than
        // the window is late), or fits the stream before and not this one.
        seq = extend(p, current_.highest);
        const std::int32_t d = diff(seq, current_.highest);
        if (far(d) && d > 0) {
            const bool goOn = follows(current_.highestTs, ts);
            restart(index, seq, ts, true, goOn, c);
            ++c.packets;
            return goOn ? Verdict::Restart : Verdict::Resync;
        }
        if (havePrevious_) {
            const bool fitsCurrent =
                !far(d) && (d > 0 ? follows(current_.highestTs, ts) : follows(ts, current_.highestTs));
            const std::uint32_t seqP = extend(p, previous_.highest);
            const std::int32_t dP = diff(seqP, previous_.highest);
            const bool before = previousClockGoesOn_ ? later(current_.firstTs, ts) : !fitsCurrent;
            if (before && dP <= 0 && !far(dP) && follows(ts, previous_.highestTs)) {
                seq = seqP;
                place(index, seqP, ts, seqP, stream_ - 1);
                return takeFor(&previous_, index, seqP, ts, c);
            }
        }
        place(index, seq, ts, seq, stream_);
        return take(current_, index, seq, ts, c);
    }

    Window* own = leg.stream == stream_ ? &current_ : onPrevious(leg) ? &previous_ : nullptr;
    seq = extend(p, leg.own.highest);
    const std::int32_t step = diff(seq, leg.own.highest);
    const bool tsFollows = follows(leg.highestTs, ts);
    const bool tsAhead = tsFollows && ts != leg.highestTs;
    const bool tsBack = !tsFollows && follows(ts, leg.highestTs);
    const bool tsAnew = !tsFollows && !tsBack;
    const auto goOnOwn = [&]() {
        leg.probing = false;
        noteOwn(index, seq, ts, c);
        return takeFor(own, index, seq, ts, c);
    };

    // The leg's own numbers go on: whatever the other leg brought since,
    // its packet belongs to the stream the leg is on.
    const bool goesOn = step <= 0 ? magnitude(step) < kMisorder && !tsAhead
                                  : static_cast<std::uint32_t>(step) <= kMisorder
                                        || (static_cast<std::uint32_t>(step) < size && tsFollows);
    if (goesOn) {
        return goOnOwn();
    }

    const std::uint32_t seqC = extend(p, current_.highest);
    const std::int32_t dC = diff(seqC, current_.highest);
    const bool fitsCurrent =
        !far(dC) && (dC > 0 ? follows(current_.highestTs, ts) : follows(ts, current_.highestTs));
    if (leg.stream != stream_) {
        if (fitsCurrent) {
            // The leg reached the restart the other leg showed. What it
            // did not bring of the new stream's beginning, it lost.
            std::uint32_t from = seqC;
            if (current_.floorOn) {
                const std::int32_t head = diff(seqC, current_.begin);
                if (head > 0 && static_cast<std::uint32_t>(head) < size) {
                    c.legLost[index] += static_cast<std::uint64_t>(head);
                    from = current_.begin;
                }
            }
            leave(leg);
            place(index, seqC, ts, from, stream_);
            settleTails(c);
            seq = seqC;
            return take(current_, index, seqC, ts, c);
        }
    } else {
        if (havePrevious_) {
            // A packet of the stream before, reordered behind this leg's
            // first of the new one.
            const std::uint32_t seqP = extend(p, previous_.highest);
            const std::int32_t dP = diff(seqP, previous_.highest);
            if (dP <= 0 && !far(dP) && follows(ts, previous_.highestTs)) {
                seq = seqP;
                noteLeft(index, seqP, c);
                return takeFor(&previous_, index, seqP, ts, c);
            }
        }
        if (fitsCurrent && !tsBack && diff(seqC, leg.own.highest) > 0) {
            // Back after a silence: the leg's numbers and timestamps moved
            // on while the other leg carried the stream.
            leg.probing = false;
            noteOwn(index, seqC, ts, c);
            seq = seqC;
            return take(current_, index, seqC, ts, c);
        }
    }

    // A restart this leg shows first, or a packet astray.
    const unsigned otherIndex = 1 - index;
    const Leg& other = legs_[otherIndex];
    if (other.probing && other.have && other.stream == leg.stream && other.pending == seq
        && other.pendingTs == ts) {
        return confirm(otherIndex, index, seq, ts, c);  // the other leg's doubt, on this leg too
    }
    if (step <= 0 && tsAhead) {
        restart(index, seq, ts, true, true, c);  // behind, its timestamps going on
        ++c.packets;
        return Verdict::Restart;
    }
    if (tsAnew) {
        restart(index, seq, ts, true, false, c);
        ++c.packets;
        return Verdict::Resync;
    }
    if (far(step) && far(dC)) {
        const bool goOn = dC > 0 && follows(current_.highestTs, ts);
        restart(index, seq, ts, true, goOn, c);
        ++c.packets;
        return goOn ? Verdict::Restart : Verdict::Resync;
    }
    if (step < 0) {
        // Behind, its timestamp a little back: a packet reordered on its
        // leg has the timestamp the stream had at its number.
        if (leg.probing && seq == leg.pending + 1) {
            return confirm(index, index, seq, ts, c);
        }
        const Window::Fit fit = own != nullptr ? own->fits(size, seq, ts) : Window::Fit::Unknown;
        if (fit == Window::Fit::Fits) {
            noteOwn(index, seq, ts, c);
            return takeFor(own, index, seq, ts, c);
        }
        if (fit == Window::Fit::Differs) {
            restart(index, seq, ts, true, false, c);
            ++c.packets;
            return Verdict::Resync;
        }
        // Nothing there to compare: a restart once the next packet follows
        // it on this leg or the same comes on the other. Meanwhile it is
        // judged as the packet reordered on its leg it may be; while the
        // other leg has yet to bring its number, that leg's copy is the
        // one taken, whichever stream it turns out to be of.
        leg.probing = true;
        leg.pending = seq;
        leg.pendingTs = ts;
        if (own != nullptr && !far(diff(seq, own->highest)) && !testBit(own->bits, size, seq) && other.have
            && other.stream == leg.stream && diff(other.own.highest, seq) < 0) {
            ++c.duplicates;
            leg.pendingTaken = false;
            return Verdict::Duplicate;
        }
        const Verdict v = takeFor(own, index, seq, ts, c);
        leg.pendingTaken = v == Verdict::Accept || v == Verdict::Previous;
        return v;
    }
    // Ahead, its timestamp a little back (a clock step with a loss): the
    // leg's numbers going on.
    return goOnOwn();
}

St2022_7Merge::Verdict St2022_7Merge::offer(const Packet& p, Counters& c, std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    if (p.extended && highKept_ && leg.have && leg.haveRaw && leg.stream == stream_ && current_.have
        && !havePrevious_ && !resyncPending_ && p.seq == leg.raw + 1 && p.seq == leg.own.highest + 1) {
        // Nearly every packet: a leg on the only stream brings the number
        // after its last. What follows is what the whole judgement below
        // comes to for it, without the questions it asks of a restart.
        leg.raw = p.seq;
        leg.probing = false;
        noteOwn(index, p.seq, p.timestamp, c);
        if (extended != nullptr) {
            *extended = p.seq;
        }
        return take(current_, index, p.seq, p.timestamp, c);
    }
    noticeWidth(p, leg);
    std::uint32_t seq = 0;
    Verdict v = judge(p, c, seq);
    if (extended != nullptr) {
        *extended = seq;
    }
    if (v == Verdict::Accept && resyncPending_) {
        resyncPending_ = false;
        v = Verdict::Resync;
    }
    // The stream before is kept while a leg is on it, and for a window's
    // worth of the new one (a packet of it reordered on a leg).
    if (havePrevious_ && !current_.floorOn && !onPrevious(legs_[0]) && !onPrevious(legs_[1])) {
        havePrevious_ = false;
    }
    return v;
}

}  // namespace sim
