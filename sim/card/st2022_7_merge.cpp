#include "sim/card/st2022_7_merge.h"

#include <bit>
#include <cmath>

namespace sim {

namespace {

// Timestamps within this of each other (45 s at 90 kHz) run on one clock;
// further apart, the clock started anew or stepped.
constexpr std::uint32_t kNear = 1u << 22;
// How far in time a jump may lie from the stream it joins: far beyond the
// skew the card absorbs (2.9 s at 90 kHz), yet seldom met by a stray.
constexpr std::uint32_t kPlace = 1u << 18;
// How far back in time a packet reordered on its leg may lie (91 ms at
// 90 kHz): a 16-bit number a little behind but much older is a wrap behind.
constexpr std::uint32_t kBackTicks = 1u << 13;
constexpr std::uint32_t kNoStream = 0;
constexpr std::uint32_t kIdMask = ~0u >> 2;
// Units of 2^20 ns (about a millisecond): a 32-bit age wraps after 26 days.
constexpr unsigned kUnitShift = 20;
// A pipe silent this long (units; three days) moves its ways' base on, so
// that no age read after a longer silence wraps.
constexpr std::uint64_t kLongSilence = std::uint64_t{1} << 28;
// The shortest stretch (units) a stream's pace is read over: a unit's
// rounding, and a packet's jitter, say little there.
constexpr std::uint64_t kPaceUnits = 16;
// How far from a number the copies next to it are looked for.
constexpr std::uint32_t kNeighbours = 4;
// Blocks the marks are searched across for one that a loss skipped.
constexpr std::uint32_t kMarkSearch = 8;

// RTP timestamp `ts` is `from` or comes up to kNear after it.
bool follows(std::uint32_t from, std::uint32_t ts) { return ts - from < kNear; }
// `ts` lies in [low, high] on the clock's circle.
bool between(std::uint32_t ts, std::uint32_t low, std::uint32_t high) { return ts - low <= high - low; }
std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
std::uint32_t magnitude(std::int32_t d) { return static_cast<std::uint32_t>(d < 0 ? -std::int64_t{d} : d); }
// Stream ids count restarts in the 30 bits a way's tag has for them.
bool newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>((a - b) << 2) > 0; }
std::uint64_t units(std::uint64_t ns) { return ns >> kUnitShift; }

std::uint32_t roundUpPow2(std::uint64_t v)
{
    return static_cast<std::uint32_t>(std::bit_ceil(std::clamp<std::uint64_t>(v, 1, 1u << 30)));
}

}  // namespace

std::uint32_t St2022_7Merge::windowFor(double packetsPerSecond, std::uint64_t windowNs)
{
    const double packets =
        packetsPerSecond > 0 ? std::ceil(packetsPerSecond * 2.0 * static_cast<double>(windowNs) / 1e9) : 0;
    return std::max(kMinWindow, roundUpPow2(static_cast<std::uint64_t>(packets)));
}

St2022_7Merge::St2022_7Merge(std::uint32_t window, std::uint64_t keepNs)
    : keep_(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(units(keepNs), 1, kLongSilence / 2)))
{
    setWindow(window);
}

void St2022_7Merge::setWindow(std::uint32_t window)
{
    window_ = std::max(kMinWindow, roundUpPow2(window));
    table_.resize(std::min<std::uint32_t>(window_ / 2, kMaxSlots));
    marks_.resize(kMarks);
    blockShift_ = static_cast<unsigned>(std::countr_zero(window_ / (kMarks / 2)));
    reset();
}

void St2022_7Merge::reset()
{
    std::fill(table_.begin(), table_.end(), Slot{});
    std::fill(marks_.begin(), marks_.end(), Mark{});
    sweep_ = 0;
    base_ = 0;
    highKept_ = true;
    streams_ = {};
    current_ = kNoStream;
    clocks_ = 0;
    previousOnOtherClock_ = false;
    previousStream_ = kNoStream;
    preceded_ = kNoStream;
    legs_ = {};
}

bool St2022_7Merge::legOnOtherClock(unsigned leg) const
{
    const Leg& l = legs_[leg & 1];
    const Stream* s = followed(l.stream);
    return l.have && l.stream != current_ && (s == nullptr || s->clock != streams_[current_ % kStreams].clock);
}

void St2022_7Merge::sweepStep(std::uint64_t now)
{
    for (Way& w : table_[sweep_].ways) {
        if (w.tag != 0 && !young(w.at, now)) {
            w = Way{};
        }
    }
    sweep_ = (sweep_ + 1) & static_cast<std::uint32_t>(table_.size() - 1);
}

void St2022_7Merge::mark(const Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now)
{
    const std::uint32_t block = seq >> blockShift_;
    marks_[block % kMarks] = Mark{block, s.id, ts, now};
    sweepStep(now);
}

St2022_7Merge::Passed St2022_7Merge::passed(const Stream& s, std::uint32_t seq) const
{
    // It passed `seq` before it took the first number of a later block; a
    // block that a loss skipped has no mark, the next one does.
    const std::uint32_t top = s.highest >> blockShift_;
    for (std::uint32_t b = (seq >> blockShift_) + 1, k = 0; k < kMarkSearch; ++b, ++k) {
        if (diff(b << blockShift_, top << blockShift_) > 0) {
            return Passed{true, s.highestAt, s.highestTs};
        }
        const Mark& m = marks_[b % kMarks];
        if (m.stream == s.id && m.block == b) {
            return Passed{true, m.at, m.ts};
        }
        if (m.stream == s.id && diff(m.block << blockShift_, b << blockShift_) > 0) {
            return Passed{true, 0, 0};  // its marks went round since: long ago
        }
    }
    return Passed{};
}

bool St2022_7Merge::stale(const Stream& s, std::uint32_t seq, std::uint64_t now) const
{
    const Passed p = diff(seq, s.highest) > 0 ? Passed{} : passed(s, seq);
    return p.known && !young64(p.at, now);
}

bool St2022_7Merge::numberAt(const Stream& s, const Packet& p, std::uint32_t& seq) const
{
    // Within one clock's course the marks' timestamps rise with their
    // blocks: the frame of `p`'s timestamp lies between the last block that
    // began before it and the first that began after it. (Blocks no leg
    // brought have no mark: the frame may lie anywhere across them.)
    const std::uint32_t course = s.highestTs - s.clockTs, at = p.timestamp - s.clockTs;
    if (course >= kNear || at >= course) {
        return false;
    }
    const std::uint32_t top = s.highest >> blockShift_, first = s.stepped ? s.started : s.begin;
    const std::uint32_t reach = std::min<std::uint32_t>(top - (first >> blockShift_), kMarks - 1);
    // The nearest block `back` or more blocks behind the top with a mark.
    const auto markFrom = [&](std::uint32_t back, std::uint32_t& found) -> const Mark* {
        for (; back <= reach; ++back) {
            if (const Mark* m = markOf(s, top - back)) {
                found = back;
                return m;
            }
        }
        return nullptr;
    };
    // Blocks counted back from the top: [0, low) began at or after it, the
    // marked ones from `low` on before it.
    std::uint32_t low = 0, high = reach + 1;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        std::uint32_t found = 0;
        const Mark* m = markFrom(mid, found);
        if (m == nullptr || m->ts - s.clockTs < at) {
            high = mid;
        } else {
            low = found + 1;
        }
    }
    std::uint32_t found = 0;
    std::uint32_t before = first;
    if (markFrom(low, found) != nullptr) {
        before = (top - found) << blockShift_;
    } else if (top - (first >> blockShift_) > reach) {
        return false;  // the stream began further back than its marks reach
    }
    std::uint32_t after = s.highest + 1;
    for (std::uint32_t back = low; back-- > 0;) {
        const Mark* m = markOf(s, top - back);
        if (m != nullptr && m->ts != p.timestamp) {
            after = (top - back) << blockShift_;
            break;
        }
    }
    seq = given(p) == ~0u ? p.seq : before + ((p.seq - before) & 0xFFFFu);
    return diff(seq, before) >= 0 && diff(seq, after) < 0 && static_cast<std::uint32_t>(after - before) <= 0x10000u;
}

bool St2022_7Merge::lately(const Stream& s, std::uint32_t seq, std::uint64_t now) const
{
    // The stream took the first block after `seq` that it marked within the
    // table's time (across a stretch no leg brought: as far as the marks go).
    const std::uint32_t top = s.highest >> blockShift_;
    for (std::uint32_t b = (seq >> blockShift_) + 1; diff(b << blockShift_, top << blockShift_) <= 0; ++b) {
        if (const Mark* m = markOf(s, b)) {
            return young64(m->at, now);
        }
    }
    return young64(s.highestAt, now);
}

std::uint32_t St2022_7Merge::stamp(const Stream& s, std::uint32_t seq, std::uint64_t now) const
{
    const Passed p = diff(seq, s.highest) < 0 ? passed(s, seq) : Passed{};
    return clock32(p.known && p.at != 0 && p.at < now ? p.at : now);
}

void St2022_7Merge::fold()
{
    for (std::size_t i = k16BitSlots; i < table_.size(); ++i) {
        for (Way& w : table_[i].ways) {
            if (w.tag == 0) {
                continue;
            }
            // Into the first free or the oldest way of its 16-bit slot, if younger.
            auto& ways = table_[i % k16BitSlots].ways;
            Way& into = *std::min_element(ways.begin(), ways.end(), [](const Way& a, const Way& b) {
                return b.tag != 0 && (a.tag == 0 || diff(b.at, a.at) > 0);
            });
            if (into.tag == 0 || diff(w.at, into.at) > 0) {
                into = w;
            }
            w = Way{};
        }
    }
}

std::uint32_t St2022_7Merge::extend(const Packet& p, std::uint32_t reference) const
{
    if (p.extended && highKept_) {
        return p.seq;
    }
    const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(p.seq - reference));
    return reference + static_cast<std::uint32_t>(static_cast<std::int32_t>(step));
}

void St2022_7Merge::noticeWidth(const Packet& p, Leg& leg, std::uint64_t now)
{
    // A sender that keeps no high half leaves it alone while the low half
    // wraps: one number to the next on a leg (a restart elsewhere in the
    // same high half is no wrap), or between the legs: a leg's first packet
    // later than a stream that just began yet behind it, or earlier than the
    // pipe's first stream yet over half a wrap ahead (after an earlier
    // stream, a restart may lie that far back).
    const auto low = static_cast<std::uint16_t>(p.seq), before = static_cast<std::uint16_t>(leg.raw);
    const auto step = static_cast<std::uint16_t>(low - before);
    bool wraps = leg.haveRaw && step > 0 && step <= kMisorder && low < before && (p.seq >> 16) == (leg.raw >> 16);
    if (current_ != kNoStream && !alive(leg, now) && (p.seq >> 16) == (current().highest >> 16)) {
        // A frame holds fewer packets than half a wrap: one of the stream's
        // timestamp further than that from its highest is a wrap away. At the
        // pipe's start, a leg earlier in time yet numbered ahead lags by more
        // than its low half tells.
        const Stream& s = current();
        const bool later = p.timestamp != s.highestTs && p.timestamp - s.highestTs < kPlace;
        const bool earlier = p.timestamp != s.highestTs && s.highestTs - p.timestamp < kPlace;
        wraps = wraps || (later && s.highestTs == s.firstTs && diff(p.seq, s.highest) < 0)
                || (p.timestamp == s.highestTs && magnitude(diff(p.seq, s.highest)) > kMax16Window)
                || (earlier && followed(current_ - 1) == nullptr && diff(p.seq, s.highest) > 0);
    }
    if (highKept_ && (!p.extended || wraps)) {
        highKept_ = false;
        fold();
    }
    if (p.extended) {
        leg.haveRaw = true;
        leg.raw = p.seq;
    }
}

bool St2022_7Merge::goesOn(const Packet& p, std::uint32_t highest, std::uint32_t ts, std::uint64_t at,
                           std::uint64_t now, std::uint32_t& seq) const
{
    // A small step ahead goes on whatever its timestamp (a clock that
    // stepped); after a silence longer than the table holds, only a step
    // ahead with timestamps that follow does: anything else is a restart.
    const bool recent = young64(at, now);
    seq = extend(p, highest);
    const std::int32_t step = diff(seq, highest);
    return step <= 0 ? recent && magnitude(step) < kMisorder && ts - p.timestamp < kBackTicks
                     : (recent && static_cast<std::uint32_t>(step) <= kMisorder)
                           || (static_cast<std::uint32_t>(step) < span() && follows(ts, p.timestamp));
}

void St2022_7Merge::pace(const Stream& s, std::uint64_t& numbers, std::uint64_t& ran) const
{
    // Over the blocks it took one after another up to its highest: where a
    // leg joined ahead of the numbers the stream had, or no leg brought a
    // stretch, its marks break off (they tell when it got there, not how
    // fast). Where the leading leg fell silent, the stream waited for the
    // other to catch up: the fastest stretch of a few frames is its pace.
    numbers = ran = 0;
    const std::uint32_t top = s.highest >> blockShift_;
    const std::uint32_t reach = std::min<std::uint32_t>(top - (s.started >> blockShift_), kMarks - 1);
    for (std::uint32_t back = 1; back <= reach; ++back) {
        const Mark* m = markOf(s, top - back);
        if (m == nullptr) {
            break;
        }
        const std::uint64_t n = s.highest - ((top - back) << blockShift_), r = s.highestAt - m->at;
        if (r >= kPaceUnits && (ran == 0 || n * ran > numbers * r)) {
            numbers = n;
            ran = r;
        }
    }
}

bool St2022_7Merge::timely(const Packet& p, const Leg& leg, std::uint64_t now, std::uint32_t& seq) const
{
    // Of a leg on the current stream (else the other leg showed a restart
    // meanwhile) silent for a few units (else a unit's rounding would take a
    // jump for the time it took). 16-bit numbers would find a random restart
    // within reach too often: only while the other leg goes on with the
    // stream behind it, which shows a restart there within the budget.
    const Stream* s = followed(leg.stream);
    const Leg& other = legs_[1 - (p.leg & 1)];
    if (s == nullptr || leg.stream != current_ || now - leg.at < 4
        || (given(p) != ~0u && !carries(other, now))) {
        return false;
    }
    // The stream's pace in numbers a unit of arrival time, over long enough
    // a stretch that a unit's rounding says little.
    std::uint64_t numbers = 0, ran = 0;
    pace(*s, numbers, ran);
    seq = extend(p, leg.highest);
    const std::int32_t step = diff(seq, leg.highest);
    if (ran == 0 || step <= static_cast<std::int32_t>(kMisorder) || static_cast<std::uint32_t>(step) >= span()
        || (given(p) != ~0u && diff(other.highest, seq) >= 0)) {
        return false;
    }
    const std::uint64_t expected = (now - leg.at) * numbers / ran, perUnit = numbers / ran + 1;
    const std::uint64_t off = expected > static_cast<std::uint64_t>(step) ? expected - step : step - expected;
    return off <= expected / (given(p) == ~0u ? 4 : 16) + 2 * perUnit + kMisorder;
}

bool St2022_7Merge::wrapped(const Packet& p, const Leg& leg, std::uint32_t seq) const
{
    // Later than the current stream's highest yet numbered behind it, or in
    // its unit yet half a wrap behind: a leg back from an outage longer than
    // its 16-bit numbers tell. (It is placed where the stream is.) Not where
    // the stream's clock stepped past the leg's: the leg is behind the step.
    const Stream* s = followed(current_);
    return given(p) != ~0u && s != nullptr && follows(s->highestTs, p.timestamp)
           && follows(leg.highestTs, s->highestTs)
           && diff(seq, s->highest) < (p.timestamp == s->highestTs ? -static_cast<std::int32_t>(kMax16Window) : 0);
}

bool St2022_7Merge::reaches(const Stream& s, const Packet& p, std::uint64_t now, bool within, std::uint32_t& seq) const
{
    // A 16-bit number is read near the stream's highest, near its first (a
    // leg lagging it by over half a wrap) and, earlier in time than its
    // first, up to a wrap behind it (a leg lagging the one that began it).
    const bool earlier = given(p) != ~0u && p.timestamp != s.firstTs && s.firstTs - p.timestamp < kPlace;
    const std::uint32_t nearFirst = extend(p, s.begin);
    const std::array<std::uint32_t, 3> readings{extend(p, s.highest), nearFirst,
                                                earlier ? s.begin - ((s.begin - p.seq) & 0xFFFFu) : nearFirst};
    const Leg& leg = legs_[p.leg & 1];
    const bool fresh = !leg.have || !young64(leg.at, now);
    // Its pace, unless it was silent for about as long as its timestamps
    // moved since (a sender that paused): that says nothing of its numbers.
    const std::uint32_t ticks = s.highestTs - s.clockTs, numbers = ahead(s);
    const std::uint64_t ran = s.highestAt - s.clockAt, moved = p.timestamp - s.highestTs;
    const bool rate = ran != 0 && ticks != 0 && ticks < kNear;
    const bool silent = rate && 2 * (now - s.highestAt) * ticks >= moved * ran;
    const bool paced = s.steps >= 2 && ticks != 0 && ticks < kNear && !silent;
    for (unsigned k = 0; k < readings.size(); ++k) {
        std::uint32_t n = readings[k];
        if ((k != 0 && n == readings[k - 1]) || (s.id != current_ && diff(n, s.begin) >= 0 && !within)) {
            continue;  // read before; or a stream a restart ended, which goes on no further
        }
        bool ok = false;
        if (p.timestamp != s.highestTs && p.timestamp - s.highestTs < kPlace) {
            // Later in time than its highest: ahead of it (a leg that leads
            // the one carrying it), as far as its timestamp says at the
            // stream's pace over a few frames. A leg's first 16-bit number may lie a wrap on,
            // unless after a silence (a leg with a run of its own that jumps
            // back with a later timestamp shows a restart).
            if (given(p) != ~0u && fresh && !silent) {
                n = s.highest + ((p.seq - s.highest) & 0xFFFFu);
            } else if (given(p) != ~0u && ticks != 0 && ticks < kNear && s.steps >= 2
                       && diff(n, s.highest) < -static_cast<std::int32_t>(kMisorder)
                       && now - leg.at > kCarries && !carries(legs_[1 - (p.leg & 1)], now)) {
                // Numbered far behind the stream yet later in time, where no
                // leg carried it lately: a stretch both legs lost, a wrap on,
                // where its pace puts it closely (a restart may go back).
                const std::uint32_t on = s.highest + ((p.seq - s.highest) & 0xFFFFu);
                const std::uint64_t expected = moved * numbers / ticks, forward = on - s.highest;
                const std::uint64_t off = expected > forward ? expected - forward : forward - expected;
                n = off <= expected / 16 + kMisorder ? on : n;
            }
            const std::int32_t ahead = diff(n, s.highest);
            const auto forward = static_cast<std::uint64_t>(std::max(ahead, 0));
            const std::uint64_t expected = paced ? moved * numbers / ticks : forward;
            const std::uint64_t off = expected > forward ? expected - forward : forward - expected;
            ok = !within && ahead > 0 && static_cast<std::uint32_t>(ahead) < window_
                 && (given(p) == ~0u || off <= expected / 2 + kMax16Window / 16);
        } else if (diff(n, s.highest) > 0) {
            // Ahead of it in the unit it is in.
            ok = !within && p.timestamp == s.highestTs && static_cast<std::uint32_t>(diff(n, s.highest)) < span();
        } else if (diff(n, s.begin) >= 0) {
            // Where it was lately, between the timestamps of the copies taken
            // next to it or of the marks (young copies tell it was there
            // lately where a later stream took over its marks).
            const Passed at = passed(s, n);
            const std::uint32_t block = n >> blockShift_;
            const Mark* before = markOf(s, block - 1);
            before = before != nullptr ? before : markOf(s, block);
            std::uint32_t low = before != nullptr ? before->ts : s.firstTs, high = at.known ? at.ts : s.highestTs;
            const bool beside = neighbours(s, n, now, low, high);
            ok = within && (at.known ? young64(at.at, now) : beside) && diff(high, low) >= 0
                 && between(p.timestamp, low, high);
        } else {
            // Behind its first while it began lately: a leg that lags the one
            // that began it by less than the table holds, as far as the clock
            // rate tells yet (behind an earlier stream, only a leg not on it yet).
            const std::uint32_t behind = s.firstTs - p.timestamp;
            const std::uint64_t lag = (now - s.began) + (rate ? std::uint64_t{behind} * ran / ticks : 0);
            ok = !within && static_cast<std::uint32_t>(diff(s.begin, n)) < window_
                 && behind < (rate ? kPlace : 2 * kBackTicks) && lag < keep_
                 && (s.id == current_ || !leg.have || newer(s.id, leg.stream));
        }
        if (ok) {
            seq = n;
            return true;
        }
    }
    return false;
}

bool St2022_7Merge::neighbours(const Stream& s, std::uint32_t n, std::uint64_t now, std::uint32_t& low,
                               std::uint32_t& high) const
{
    bool found = false;
    for (unsigned side = 0; side < 2; ++side) {
        for (std::uint32_t k = 1; k <= kNeighbours; ++k) {
            const std::uint32_t m = side == 0 ? n - k : n + k;
            const Slot& slot = table_[m & (table_.size() - 1)];
            const auto it = std::find_if(slot.ways.begin(), slot.ways.end(), [&](const Way& w) {
                return w.tag != 0 && w.number == m && (w.tag >> kTagShift) == s.id && young(w.at, now);
            });
            if (it != slot.ways.end()) {
                (side == 0 ? low : high) = it->ts;
                found = true;
                break;
            }
        }
    }
    return found;
}

bool St2022_7Merge::near(const Stream& s, const Packet& p) const
{
    const std::uint32_t n = extend(p, s.highest);
    const auto reach = static_cast<std::int32_t>(span());
    return diff(n, s.begin) > -reach && diff(n, s.highest) < reach
           && between(p.timestamp, s.clockTs - kPlace, s.highestTs + kPlace);
}

St2022_7Merge::Stream* St2022_7Merge::place(const Packet& p, std::uint64_t now, std::uint32_t& seq)
{
    // Where a stream was lately, newest first (a restart a little behind the
    // last numbers overlaps the stream before), before where another may
    // reach: ahead of a stream or behind its first, the nearest in time.
    Stream* best = nullptr;
    std::uint32_t nearest = ~0u;
    for (std::uint32_t back = 0; back < kStreams; ++back) {
        Stream* s = followed(current_ - back);
        std::uint32_t n = 0;
        if (s != nullptr && reaches(*s, p, now, true, seq)) {
            return s;
        }
        const std::uint32_t away = s == nullptr ? ~0u
                                                : std::min(magnitude(diff(p.timestamp, s->highestTs)),
                                                           magnitude(diff(s->firstTs, p.timestamp)));
        if (away < nearest && reaches(*s, p, now, false, n)) {
            best = s;
            seq = n;
            nearest = away;
        }
    }
    return best;
}

const St2022_7Merge::Jump* St2022_7Merge::confirms(const Packet& p, const Leg& leg, bool own) const
{
    // The next number, or one reordered around it, on the same clock. On its
    // own leg, an older jump only on the stream's clock (a restart whose
    // timestamps go on, with a stray between its first packets): two foreign
    // senders alternating would confirm each other.
    const std::uint32_t mask = given(p);
    const Stream* s = followed(current_);
    for (unsigned k = 0; k < leg.jumps; ++k) {
        const Jump& j = leg.jump[k];
        const std::uint32_t ahead = (p.seq - j.seq) & mask, behind = (j.seq - p.seq) & mask;
        if ((!own || !j.crossed)
            && (k == 0 || !own || (s != nullptr && between(j.ts, s->highestTs - kPlace, s->highestTs + kPlace)))
            && ((ahead >= 1 && ahead <= kMisorder && follows(j.ts, p.timestamp))
                || (behind >= 1 && behind <= kMisorder && j.ts - p.timestamp < kBackTicks))) {
            return &j;
        }
    }
    return nullptr;
}

St2022_7Merge::Stream* St2022_7Merge::precede(const Packet& p, const Jump& j, std::uint64_t now, Counters& c)
{
    // Only before the pipe's first stream, while it began lately (a leg lags
    // by no more than the table holds), from a jump earlier in time than its
    // first packet: a restart whose timestamps go on.
    Stream& cur = current();
    const std::uint32_t id = (current_ - 1) & kIdMask;
    // How far the leg lags the one that began the stream: the time between
    // their first packets and the time between their timestamps, as far as
    // the stream's pace tells it yet.
    const std::uint32_t behind = cur.firstTs - j.ts, ticks = cur.highestTs - cur.clockTs;
    const std::uint64_t ran = cur.highestAt - cur.clockAt;
    const bool rate = ran != 0 && ticks != 0 && ticks < kNear;
    const std::uint64_t lag = (j.at - cur.began) + (rate ? std::uint64_t{behind} * ran / ticks : 0);
    if (id == kNoStream || streams_[id % kStreams].id != kNoStream || cur.stepped || behind == 0
        || behind >= (rate ? kPlace : 2 * kBackTicks) || lag >= keep_) {
        return nullptr;
    }
    Packet jump = p;
    jump.seq = j.seq;
    const std::uint32_t seq = extend(jump, cur.begin);
    Stream& s = streams_[id % kStreams];
    s = Stream{.id = id, .highest = seq, .highestTs = j.ts, .highestAt = now, .begin = seq, .started = seq,
               .firstTs = j.ts, .clockTs = j.ts, .clockAt = now, .clock = cur.clock, .began = now, .shown = true,
               .shownAt = seq};
    ++c.resyncs;
    Leg& leg = legs_[p.leg & 1];
    leg.jumps = 0;
    follow(p.leg & 1, s, seq, j.ts, c);
    preceded_ = id;
    return &s;
}

St2022_7Merge::Stream& St2022_7Merge::restart(std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Verdict& v,
                                               Counters& c)
{
    const bool first = current_ == kNoStream;
    const bool clockGoesOn = !first && follows(current().highestTs, ts);
    v = first ? Verdict::Accept : clockGoesOn ? Verdict::Restart : Verdict::Resync;
    c.resyncs += first ? 0 : 1;
    const std::uint32_t clock = clockGoesOn ? current().clock : ++clocks_;
    // (The pipe's first stream leaves an id before it free.)
    current_ = first ? 2 : std::max(1u, (current_ + 1) & kIdMask);
    Stream& s = current();
    s = Stream{.id = current_, .highest = seq, .highestTs = ts, .highestAt = now, .begin = seq, .started = seq,
               .firstTs = ts, .clockTs = ts, .clockAt = now, .clock = clock, .began = now};
    mark(s, seq, ts, now);
    return s;
}

void St2022_7Merge::widen(Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Counters& c)
{
    const std::int32_t up = diff(seq, s.highest), down = up > 0 ? 0 : diff(s.begin, seq);
    if (up > 0) {
        if (!follows(s.highestTs, ts) && !follows(ts, s.highestTs)) [[unlikely]] {
            restep(s, seq, ts, now);
        }
        c.lost += static_cast<std::uint64_t>(up - 1);
        if (s.id == current_ && (seq >> blockShift_) != (s.highest >> blockShift_)) {
            mark(s, seq, ts, now);
        }
        s.highest = seq;
        s.steps += ts != s.highestTs ? 1 : 0;
        s.highestTs = ts;
        s.highestAt = now;
    } else if (down > 0) {
        c.lost += static_cast<std::uint64_t>(down - 1);
        s.begin = seq;
    } else if (s.shown && seq == s.shownAt) {
        s.shown = false;  // the jump it began with, brought by the other leg: never counted lost
    } else if (c.lost > 0) {
        --c.lost;  // a gap filled
    }
    // A leg that left the stream did not bring its new end, nor did a leg
    // on it or past it that listened before it began its new beginning.
    for (unsigned i = 0; i < 2; ++i) {
        const Leg& l = legs_[i];
        if (l.have && up > 0 && newer(l.stream, s.id) && !newer(l.first, s.id)) {
            c.legLost[i] += static_cast<std::uint64_t>(up);
        } else if (l.have && down > 0 && !newer(s.id, l.stream) && newer(s.id, l.first)) {
            c.legLost[i] += static_cast<std::uint64_t>(down);
        }
    }
}

void St2022_7Merge::carry(unsigned index, Stream& was, Stream& to, std::uint32_t from, Counters& c)
{
    Leg& l = legs_[index];
    if (l.stream != was.id || diff(l.highest, from) < 0) {
        return;
    }
    // What it brought from `from` on is of `to`: it lost `to`'s beginning up
    // to there, and the other leg did not lose what `was` seemed to go on with.
    c.legLost[index] += static_cast<std::uint64_t>(std::max(0, diff(from, to.begin)));
    std::uint64_t& other = c.legLost[1 - index];
    other -= std::min<std::uint64_t>(other, static_cast<std::uint64_t>(std::max(0, diff(was.highest, from) + 1)));
    was.highest = from - 1;
    l.stream = to.id;
    if (diff(l.highest, to.highest) > 0) {
        to.highest = l.highest;
        to.highestTs = l.highestTs;
    }
}

void St2022_7Merge::follow(unsigned index, const Stream& s, std::uint32_t seq, std::uint32_t ts, Counters& c)
{
    Leg& l = legs_[index];
    std::uint64_t& lost = c.legLost[index];
    const std::int32_t d = diff(seq, l.highest);
    if (!l.have) {
        l.have = true;
        l.stream = l.first = s.id;
        l.from = seq;
    } else if (l.stream == s.id && d > 0) {
        if (static_cast<std::uint32_t>(d) > kMisorder) {
            leave(l);
        }
        lost += static_cast<std::uint64_t>(d - 1);
    } else if (newer(s.id, l.stream)) {
        // On to a later stream: the end of its own and the beginning of
        // this one, and any it missed whole, it did not bring.
        if (const Stream* was = followed(l.stream); was != nullptr && diff(was->highest, l.highest) > 0) {
            lost += static_cast<std::uint64_t>(diff(was->highest, l.highest));
        }
        for (const Stream& between : streams_) {
            if (between.id != kNoStream && newer(between.id, l.stream) && newer(s.id, between.id)) {
                lost += static_cast<std::uint64_t>(between.highest - between.begin) + 1;
            }
        }
        lost += static_cast<std::uint64_t>(seq - s.begin);
        leave(l);
        l.stream = s.id;
    } else {
        // Behind its run or of a stream it left: one counted lost comes after
        // all; before its first, it lost only those between.
        if (l.stream == s.id && l.first == s.id && diff(seq, l.from) < 0) {
            lost += static_cast<std::uint64_t>(l.from - seq - 1);
            l.from = seq;
        } else if (lost > 0 && (l.stream == s.id || !newer(l.first, s.id))) {
            --lost;
        }
        return;
    }
    l.highest = seq;
    l.highestTs = ts;
}

[[gnu::always_inline]] inline St2022_7Merge::Found St2022_7Merge::lookup(const Packet& p, const Leg& leg,
                                                                         std::uint64_t now)
{
    const std::uint32_t given = this->given(p);
    const std::size_t mask = table_.size() - 1;
    Found f{&table_[p.seq & given & mask], nullptr, 0};
    // The leg's next packets' slots, untouched for as long as the table holds.
    __builtin_prefetch(&table_[(p.seq + 4) & given & mask], 1);
    // Else the way it takes: a free one, else the one longest there
    // (which one turns with every packet: chosen without branches).
    std::uint32_t oldest = 0;
    const std::uint32_t now32 = clock32(now);
    for (unsigned k = 0; k < kWays; ++k) {
        Way& w = f.slot->ways[k];
        if (w.ts == p.timestamp && ((w.number ^ p.seq) & given) == 0 && w.tag != 0) {
            f.hit = &w;
            f.free = k;  // where it is taken again, should it have aged
            break;
        }
        const std::uint32_t age = w.tag == 0 ? ~0u : static_cast<std::uint32_t>(std::max(0, diff(now32, w.at)));
        const bool older = age > oldest;
        oldest = older ? age : oldest;
        f.free = older ? k : f.free;
    }
    if (f.hit != nullptr && given != ~0u && leg.have && (f.hit->tag >> kTagShift) == leg.stream
        && (f.hit->tag & 1u << (p.leg & 1)) != 0 && leg.highestTs == p.timestamp && young64(leg.at, now)
        && extend(p, leg.highest) != f.hit->number) {
        // The same 16-bit number and timestamp a wrap later on the leg's
        // own course (a unit of more than 65,536 packets): another packet.
        // (A copy the other leg brought is the same packet: a leg that
        // joined behind its stream's first may read its numbers a wrap off
        // until it meets the other leg's.)
        f.hit = nullptr;
    }
    return f;
}

St2022_7Merge::Verdict St2022_7Merge::takeCopy(const Packet& p, Way& hit, std::uint64_t now, Counters& c,
                                               std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    const bool fresh = (hit.tag & (1u << index)) == 0;
    hit.tag |= 1u << index;
    Stream* s = followed(hit.tag >> kTagShift);
    Stream* mine = leg.have ? followed(leg.stream) : nullptr;
    const std::uint32_t n = extend(p, leg.highest);
    if (s != nullptr && mine != nullptr && newer(mine->id, s->id) && n - leg.highest - 1 < kMisorder) {
        // Taken for a stream before this leg's, where its own numbers go on:
        // the other leg crossed a restart unseen. The copy is of this leg's.
        carry(1 - index, *s, *mine, n, c);
        hit.tag = mine->id << kTagShift | (hit.tag & 3u);
        hit.number = n;
        s = mine;
    }
    // A copy tells which stream its leg is on.
    const bool on = !leg.have || (s != nullptr && (leg.stream != s->id || diff(hit.number, leg.highest) > 0));
    if (s != nullptr && fresh) {
        follow(index, *s, hit.number, p.timestamp, c);
    }
    settle(leg, on, now);
    leg.at = now;
    if (extended != nullptr) {
        *extended = hit.number;
    }
    ++c.duplicates;
    return Verdict::Duplicate;
}

St2022_7Merge::Verdict St2022_7Merge::take(const Packet& p, Found f, Stream& s, std::uint32_t seq, std::uint64_t now,
                                           Counters& c, std::uint32_t* extended, Verdict v, bool begins)
{
    const unsigned index = p.leg & 1;
    if (s.id != current_) {
        v = Verdict::Previous;
        previousOnOtherClock_ = s.clock != current().clock;
        previousStream_ = s.id;
    }
    if (!begins) {
        widen(s, seq, p.timestamp, now, c);
    }
    f.slot->ways[f.free] = Way{seq, p.timestamp, stamp(s, seq, now), s.id << kTagShift | 1u << index};
    ++c.packets;
    Leg& leg = legs_[index];
    const bool on = !leg.have || leg.stream != s.id || diff(seq, leg.highest) > 0;
    follow(index, s, seq, p.timestamp, c);
    leg.at = now;
    settle(leg, on, now);
    if (extended != nullptr) {
        *extended = seq;
    }
    return v;
}

St2022_7Merge::Verdict St2022_7Merge::offer(const Packet& p, Counters& c, std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    const std::uint64_t now = units(p.arrivalNs);
    const std::uint32_t legBit = 1u << index;

    Found f = lookup(p, leg, now);
    if (leg.have && leg.stream == current_ && young64(leg.at, now) && ((p.seq - leg.highest - 1) & given(p)) == 0
        && p.extended == highKept_ && (highKept_ || follows(leg.highestTs, p.timestamp))) {
        // Nearly every packet: the next number of a leg on the current
        // stream, as its next or as a copy of the other leg's. (Nothing for
        // noticeWidth: no low half wraps alone. A 16-bit number is the next
        // only with a timestamp that goes on: else it may be a wrap behind.)
        Stream& cur = current();
        const std::uint32_t seq = leg.highest + 1;
        const bool copy = f.hit != nullptr && young(f.hit->at, now);
        if (copy ? (f.hit->tag >> kTagShift) == current_ && (f.hit->tag & legBit) == 0 : seq - cur.highest == 1) {
            if (copy) {
                f.hit->tag |= legBit;
                ++c.duplicates;
            } else {
                if ((seq & ((1u << blockShift_) - 1)) == 0) [[unlikely]] {
                    mark(cur, seq, p.timestamp, now);
                }
                if (p.timestamp != cur.highestTs) {
                    if (p.timestamp - cur.highestTs + kNear >= 2 * kNear) [[unlikely]] {
                        restep(cur, seq, p.timestamp, now);
                    }
                    ++cur.steps;
                }
                cur.highest = seq;
                cur.highestTs = p.timestamp;
                cur.highestAt = now;
                f.slot->ways[f.free] = Way{seq, p.timestamp, clock32(now), current_ << kTagShift | legBit};
                ++c.packets;
            }
            leg.raw = p.seq;
            leg.highest = seq;
            leg.highestTs = p.timestamp;
            leg.at = now;
            if (leg.jumps != 0) [[unlikely]] {
                settle(leg, true, now);
            }
            if (extended != nullptr) {
                *extended = seq;
            }
            return copy ? Verdict::Duplicate : Verdict::Accept;
        }
    }
    return offerSlowly(p, f, now, c, extended);
}

St2022_7Merge::Verdict St2022_7Merge::offerSlowly(const Packet& p, Found f, std::uint64_t now, Counters& c,
                                                  std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    Leg& other = legs_[1 - index];
    const std::uint32_t given = this->given(p);
    noticeWidth(p, leg, now);
    if (const std::uint64_t heard = std::max(leg.at, other.at); heard != 0 && now > heard + kLongSilence) {
        base_ += now - heard - kLongSilence;
        f = lookup(p, leg, now);
    } else if (this->given(p) != given) {
        f = lookup(p, leg, now);  // its copies moved to the slots 16 bits reach
    }
    sweepStep(now);
    if (f.hit != nullptr && young(f.hit->at, now)) {
        return takeCopy(p, *f.hit, now, c, extended);
    }

    // Its leg's own numbers first.
    std::uint32_t seq = 0;
    if (leg.have && leg.stream != current_ && current_ != kNoStream
        && (reaches(current(), p, now, true, seq)
            || (p.timestamp == current().highestTs && reaches(current(), p, now, false, seq)))) {
        // A leg behind a restart whose numbers went on into the new stream
        // (where it is, or in its unit) before it brought a copy: what it
        // brought since the other leg left its stream was of the new one.
        std::uint32_t on = 0;
        if (Stream* was = followed(leg.stream); was != nullptr && other.priorHave && other.priorStream == was->id
            && newer(other.stream, was->id) && goesOn(p, leg.highest, leg.highestTs, leg.at, now, on)) {
            carry(index, *was, current(), other.priorHighest + 1, c);
        }
        return take(p, f, current(), seq, now, c, extended, Verdict::Accept);
    }
    // (A packet whose timestamp goes on from the run its leg left, not from
    // its run, is of the one it left, whatever its 16-bit number reads as.)
    std::uint32_t before = 0;
    const bool ofPrior = leg.priorHave && !follows(leg.highestTs, p.timestamp) && follows(leg.priorTs, p.timestamp)
                         && goesOn(p, leg.priorHighest, leg.priorTs, leg.priorAt, now, before);
    if (leg.have && !ofPrior
        && (goesOn(p, leg.highest, leg.highestTs, leg.at, now, seq) || timely(p, leg, now, seq))
        && !(leg.stream == current_ && wrapped(p, leg, seq))) {
        Stream* s = followed(leg.stream);
        // (Its last packet again, aged out of the table, is no new one.)
        if (s == nullptr || stale(*s, seq, now) || (seq == leg.highest && p.timestamp == leg.highestTs)) {
            if (const std::int32_t d = diff(seq, leg.highest); d > 0) {
                c.legLost[index] += static_cast<std::uint64_t>(d);  // this one and any it skipped
                leg.highest = seq;
                leg.highestTs = p.timestamp;
            }
            return late(leg, now, c);
        }
        return take(p, f, *s, seq, now, c, extended, Verdict::Accept);
    }
    // A jump: placed by a stream followed (the other leg's), else confirmed
    // by a packet that goes on from it on either leg, or by the other leg.
    const std::uint32_t reference = leg.have ? leg.highest : current().highest;
    // A sender's restart reaches both legs: a leg that joins with a jump
    // back in time, where no stream followed lately reaches, while the other
    // leg goes on with the stream, confirms nothing by its own packets: it
    // lags past the budget (a sender that replays shows it on the other leg
    // too).
    const Jump* ownJump = confirms(p, leg, true);
    if (ownJump != nullptr && ownJump->joins && carries(other, now)) {
        if (Stream* before = precede(p, *ownJump, now, c)) {
            // Just before the stream the pipe began with, in time: the
            // sender's run before its restart, on a leg that lags.
            return take(p, f, *before, extend(p, before->begin), now, c, extended, Verdict::Accept);
        }
        ownJump = nullptr;
    }
    const Jump* otherJump = ownJump == nullptr ? confirms(p, other, false) : nullptr;
    const bool bothShow = std::any_of(other.jump.begin(), other.jump.begin() + other.jumps, [&](const Jump& j) {
        return ((j.seq ^ p.seq) & this->given(p)) == 0 && j.ts == p.timestamp;
    });
    if (Stream* s = place(p, now, seq)) {
        return take(p, f, *s, seq, now, c, extended, Verdict::Accept);
    }
    if (Stream* s = followed(current_);
        s != nullptr && !alive(leg, now) && numberAt(*s, p, seq) && lately(*s, seq, now)) {
        // A leg that joins where its timestamp puts it on the stream, lately:
        // in a stretch no leg brought (the other leg was out).
        return take(p, f, *s, seq, now, c, extended, Verdict::Accept);
    }
    Stream* prior = followed(leg.priorStream);
    if (leg.priorHave && !(p.timestamp != leg.highestTs && follows(leg.highestTs, p.timestamp))
        && follows(leg.priorTs, p.timestamp) && goesOn(p, leg.priorHighest, leg.priorTs, leg.priorAt, now, seq)
        && magnitude(diff(seq, leg.priorHighest)) <= kMisorder
        && (leg.priorStream == leg.stream || prior == nullptr || diff(seq, prior->highest) <= 0
            || (leg.stream == current_ && current().highest - current().begin < kMisorder))) {
        // On the run it left, on its clock and no later in time than its
        // run (or overtaken by a restart's first packets): the leg goes on
        // with both for a while.
        if (diff(seq, leg.priorHighest) > 0) {
            leg.priorHighest = seq;
            leg.priorTs = p.timestamp;
        }
        leg.priorAt = now;
        if (prior == nullptr || stale(*prior, seq, now)) {
            return late(leg, now, c);
        }
        return take(p, f, *prior, seq, now, c, extended, Verdict::Accept);
    }
    Verdict v = Verdict::Accept;
    if (const Jump* shown = ownJump != nullptr ? ownJump : otherJump) {
        // The sender restarted at the jump: it is in the new stream's
        // range, not taken; this packet is the first taken.
        const unsigned showed = ownJump != nullptr ? index : 1 - index;
        Packet jump = p;
        jump.seq = shown->seq;
        const std::uint32_t at = extend(jump, reference), ts = shown->ts;
        legs_[showed].jumps = 0;
        Stream& s = restart(at, ts, now, v, c);
        s.shown = true;
        s.shownAt = at;
        follow(showed, s, at, ts, c);
        return take(p, f, s, extend(p, at), now, c, extended, v);
    }
    if (bothShow || current_ == kNoStream || (!alive(other, now) && !near(current(), p))) {
        // Both legs show it, or no other leg goes on with a stream it
        // could be a stray of: the sender restarted here.
        seq = extend(p, reference);
        Stream& s = restart(seq, p.timestamp, now, v, c);
        if (bothShow) {
            follow(1 - index, s, seq, p.timestamp, c);
            other.jumps = 0;
        }
        return take(p, f, s, seq, now, c, extended, v, true);
    }
    // Waits for its leg's next packet, not taken.
    leg.jump[1] = leg.jump[0];
    const bool back = current_ != kNoStream && current().highestTs - p.timestamp - 1 < kPlace;
    leg.jump[0] = Jump{p.seq, p.timestamp, false,
                       back && (!alive(leg, now) || (leg.jumps > 0 && leg.jump[1].joins)), now};
    leg.jumps = std::min(leg.jumps + 1, 2u);
    if (leg.have) {
        leg.at = now;
    }
    ++c.late;
    return Verdict::Late;
}

}  // namespace sim
