#include "sim/card/st2022_7_merge.h"

#include <cmath>

namespace sim {

namespace {

// Timestamps within this of each other run on one clock's course (about
// 45 s at 90 kHz, 87 s at 48 kHz); further apart, the clock started anew or
// stepped.
constexpr std::uint32_t kNear = 1u << 22;
// How far from a packet the merge looks for the numbers next to it.
constexpr std::uint32_t kNeighbours = 4;
constexpr std::uint32_t kNoStream = 0;
constexpr std::uint32_t kIdMask = ~0u >> 2;

// RTP timestamp `ts` is `from` or comes up to kNear after it.
bool follows(std::uint32_t from, std::uint32_t ts) { return ts - from < kNear; }

std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::uint32_t magnitude(std::int32_t d)
{
    return d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
}

// Stream ids count restarts in the 30 bits a way's tag has for them.
bool newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>((a - b) << 2) > 0; }

std::uint64_t units(std::uint64_t ns) { return ns >> 10; }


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

St2022_7Merge::St2022_7Merge(std::uint32_t window, std::uint64_t keepNs)
    : keep_(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(units(keepNs), 1, kSweepUnits)))
{
    setWindow(window);
}

void St2022_7Merge::setWindow(std::uint32_t window)
{
    window_ = std::max(kMinWindow, roundUpPow2(window));
    // Indexed by the low 16 bits at most, so that a sender found to keep
    // only those finds the copies taken before.
    table_.resize(std::min<std::uint32_t>(window_ / 2, kMaxSlots));
    marks_.resize(kMarks);
    blockShift_ = 0;
    while ((window_ >> blockShift_) > kMarks / 2) {
        ++blockShift_;
    }
    reset();
}

void St2022_7Merge::reset()
{
    std::fill(table_.begin(), table_.end(), Slot{});
    std::fill(marks_.begin(), marks_.end(), Mark{});
    swept_ = 0;
    highKept_ = true;
    streams_ = {};
    current_ = kNoStream;
    clocks_ = 0;
    previousOnOtherClock_ = false;
    legs_ = {};
    leader_ = -1;
}

bool St2022_7Merge::legOnOtherClock(unsigned leg) const
{
    const Leg& l = legs_[leg & 1];
    if (!l.have || l.stream == current_) {
        return false;
    }
    const Stream* s = followed(l.stream);
    return s == nullptr || s->clock != streams_[current_ % kStreams].clock;
}

const St2022_7Merge::Stream* St2022_7Merge::followed(std::uint32_t id) const
{
    const Stream& s = streams_[id % kStreams];
    return id != kNoStream && s.id == id ? &s : nullptr;
}

// ----------------------------------------------------------------- time

void St2022_7Merge::age(std::uint64_t now)
{
    swept_ = now;
    const std::uint64_t heard = std::max(legs_[0].at, legs_[1].at);
    if (heard == 0) {
        return;  // nothing taken yet
    }
    if (now > heard + keep_) {
        // Silent longer than the table holds: every way is old.
        std::fill(table_.begin(), table_.end(), Slot{});
        return;
    }
    for (Slot& slot : table_) {
        for (Way& w : slot.ways) {
            if (w.tag != 0 && !young(w.at, now)) {
                w = Way{};
            }
        }
    }
}

void St2022_7Merge::mark(std::uint32_t seq, std::uint32_t before, std::uint32_t ts, std::uint64_t now)
{
    const std::uint32_t block = seq >> blockShift_;
    if (block != before >> blockShift_ && now != 0) {
        marks_[block % kMarks] = Mark{block, ts, now};
        if (sweepDue(now)) {
            age(now);
        }
    }
}

std::uint32_t St2022_7Merge::stamp(const Stream& s, std::uint32_t seq, std::uint64_t now) const
{
    if (s.id == current_ && diff(seq, s.highest) < 0) {
        if (const Mark* m = markOf(seq >> blockShift_); m != nullptr && m->at < now) {
            return static_cast<std::uint32_t>(m->at);
        }
    }
    return static_cast<std::uint32_t>(now);
}

bool St2022_7Merge::stale(const Packet& p, std::uint64_t now) const
{
    const Stream* cur = followed(current_);
    if (cur == nullptr || now <= keep_ || !follows(p.timestamp, cur->highestTs)) {
        return false;
    }
    // Each number it may be behind the stream (a 16-bit number: each wrap
    // back as far as the marks go), where the stream passed it and had its
    // timestamp.
    const bool full = given(p) == ~0u;
    const std::uint32_t reach = (kMarks - 1) << blockShift_;
    std::uint32_t n = extend(p, cur->highest);
    if (diff(n, cur->highest) >= 0) {
        if (full) {
            return false;
        }
        n -= 0x10000;
    }
    for (; diff(cur->highest, n) > 0 && static_cast<std::uint32_t>(diff(cur->highest, n)) < reach; n -= 0x10000) {
        const std::uint32_t block = n >> blockShift_;
        const Mark* after = markOf(block + 1);
        const Mark* at = markOf(block);
        if (after != nullptr && at != nullptr && after->at + keep_ < now && follows(at->ts, p.timestamp)
            && follows(p.timestamp, after->ts)) {
            return true;
        }
        if (full) {
            break;
        }
    }
    return false;
}

void St2022_7Merge::fold()
{
    for (std::size_t i = k16BitSlots; i < table_.size(); ++i) {
        for (Way& w : table_[i].ways) {
            if (w.tag == 0) {
                continue;
            }
            // Into the free or oldest way of its 16-bit slot, if younger.
            Way* into = &table_[i % k16BitSlots].ways[0];
            for (Way& t : table_[i % k16BitSlots].ways) {
                if (t.tag == 0) {
                    into = &t;
                    break;
                }
                into = diff(into->at, t.at) > 0 ? &t : into;
            }
            if (into->tag == 0 || diff(w.at, into->at) > 0) {
                *into = w;
            }
            w = Way{};
        }
    }
}

// ------------------------------------------------------------- numbering

std::uint32_t St2022_7Merge::extend(const Packet& p, std::uint32_t reference) const
{
    if (p.extended && highKept_) {
        return p.seq;
    }
    const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(p.seq - reference));
    return reference + static_cast<std::uint32_t>(static_cast<std::int32_t>(step));
}

void St2022_7Merge::noticeWidth(const Packet& p, Leg& leg)
{
    if (!p.extended) {
        if (highKept_) {
            highKept_ = false;
            fold();
        }
        return;
    }
    if (highKept_ && leg.haveRaw) {
        // A sender that does not keep the high half: it stays the same
        // while the low half wraps, one number to the next (a restart
        // elsewhere in the same high half is no wrap).
        const auto low = static_cast<std::uint16_t>(p.seq), before = static_cast<std::uint16_t>(leg.raw);
        const auto step = static_cast<std::uint16_t>(low - before);
        if (step > 0 && step <= kMisorder && low < before && (p.seq >> 16) == (leg.raw >> 16)) {
            highKept_ = false;
            fold();
        }
    }
    leg.haveRaw = true;
    leg.raw = p.seq;
}

// -------------------------------------------------------------- judging

bool St2022_7Merge::fits(const Stream& s, const Packet& p, bool aheadOnly, std::uint32_t from,
                         std::uint32_t& seq) const
{
    // Past its highest, or between its beginning and its highest.
    const std::uint32_t n = extend(p, from);
    const std::int32_t d = diff(n, s.highest);
    const bool ok = d > 0 ? static_cast<std::uint32_t>(d) < span() && follows(s.highestTs, p.timestamp)
                          : !aheadOnly && diff(n, s.begin) > -static_cast<std::int32_t>(span())
                                && follows(s.firstTs, p.timestamp) && follows(p.timestamp, s.highestTs);
    if (ok) {
        seq = n;
    }
    return ok;
}

St2022_7Merge::Stream* St2022_7Merge::byNeighbours(const Packet& p, std::uint64_t now, std::uint32_t& seq)
{
    // The copies taken nearest below and above its number, the youngest
    // where a number came more than once.
    const Way* near[2] = {nullptr, nullptr};
    const std::uint32_t given = this->given(p);
    const std::uint32_t mask = static_cast<std::uint32_t>(table_.size() - 1);
    for (unsigned side = 0; side < 2; ++side) {
        for (std::uint32_t k = 1; k <= kNeighbours && near[side] == nullptr; ++k) {
            const std::uint32_t n = (side == 0 ? p.seq - k : p.seq + k) & given;
            for (const Way& w : table_[n & mask].ways) {
                if (w.tag != 0 && (w.number & given) == n && young(w.at, now)
                    && (near[side] == nullptr || diff(w.at, near[side]->at) > 0)) {
                    near[side] = &w;
                }
            }
        }
    }
    // Of the same frame as a neighbour, or between two of one stream.
    const Way* by = near[0] != nullptr && near[0]->ts == p.timestamp   ? near[0]
                    : near[1] != nullptr && near[1]->ts == p.timestamp ? near[1]
                    : near[0] != nullptr && near[1] != nullptr && (near[0]->tag >> 2) == (near[1]->tag >> 2)
                            && follows(near[0]->ts, p.timestamp) && follows(p.timestamp, near[1]->ts)
                        ? near[0]
                        : nullptr;
    if (by == nullptr) {
        return nullptr;
    }
    Stream* s = followed(by->tag >> 2);
    if (s != nullptr) {
        seq = extend(p, by->number);
    }
    return s;
}

St2022_7Merge::Stream* St2022_7Merge::judge(const Packet& p, const Leg& leg, std::uint64_t now, std::uint32_t& seq)
{
    if (Stream* s = byNeighbours(p, now, seq)) {
        return s;
    }
    Stream& current = streams_[current_ % kStreams];
    if (!leg.have) {
        // A leg's first packet: of the newest stream it fits.
        for (std::uint32_t back = 0; back < kStreams; ++back) {
            Stream* s = followed(current_ - back);
            if (s != nullptr && fits(*s, p, false, s->highest, seq)) {
                return s;
            }
        }
        // A 16-bit number later in time than the stream is ahead of it
        // (a leg that joins the leading one late), up to a wrap.
        seq = extend(p, current.highest);
        const bool later = follows(current.highestTs, p.timestamp) && p.timestamp != current.highestTs;
        if (given(p) != ~0u && later && diff(seq, current.highest) < 0) {
            seq += 0x10000;
            return &current;
        }
        return nullptr;
    }
    // A restart the other leg showed, whose first packets this leg lost.
    for (std::uint32_t back = kStreams; back-- > 0;) {
        Stream* s = followed(current_ - back);
        if (s != nullptr && newer(s->id, leg.stream)
            && fits(*s, p, false, young(leg, now) ? s->begin : s->highest, seq)) {
            return s;
        }
    }
    // Back after a silence: its numbers and timestamps moved on while the
    // other leg carried the stream.
    if (leg.stream == current_ && fits(current, p, true, current.highest, seq)) {
        return &current;
    }
    return nullptr;
}

St2022_7Merge::Stream& St2022_7Merge::restart(std::uint32_t seq, std::uint32_t ts, bool clockGoesOn,
                                               std::uint32_t before, std::uint64_t now)
{
    // Nothing sized by the window is touched: the copies of the streams
    // before stay in the table until they age out.
    const std::uint32_t clock = clockGoesOn ? streams_[current_ % kStreams].clock : ++clocks_;
    current_ = (current_ + 1) & kIdMask;
    if (current_ == kNoStream) {
        current_ = 1;
    }
    Stream& s = streams_[current_ % kStreams];
    s = Stream{current_, seq, seq, ts, ts, clock, before};
    mark(seq, ~seq, ts, now);
    return s;
}

void St2022_7Merge::carry(unsigned index, Stream& to, Counters& c)
{
    Leg& l = legs_[index];
    Stream* was = followed(l.stream);
    if (was == nullptr || to.id != ((was->id + 1) & kIdMask) || diff(l.highest, to.before) <= 0) {
        return;
    }
    // Its own numbers went on from the one stream into the other: what it
    // counted lost between them was the end of the one; the other's
    // beginning up to that number it lost too.
    c.legLost[index] += static_cast<std::uint64_t>(std::max(0, diff(to.before, to.begin) + 1));
    // The leg that showed the restart left the stream before at its end:
    // what this leg brought past that was no end it lost.
    std::uint64_t& shower = c.legLost[1 - index];
    const auto over = static_cast<std::uint64_t>(std::max(0, diff(was->highest, to.before)));
    if (legs_[1 - index].stream == to.id) {
        shower -= std::min(shower, over);
    }
    was->highest = to.before;
    l.stream = to.id;
    if (diff(l.highest, to.highest) > 0) {
        to.highest = l.highest;
        to.highestTs = l.highestTs;
    }
}

// ------------------------------------------------------------- counting

void St2022_7Merge::widen(Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Counters& c)
{
    const std::int32_t up = diff(seq, s.highest), down = diff(s.begin, seq);
    if (up > 0) {
        c.lost += static_cast<std::uint64_t>(up - 1);
        if (s.id == current_) {
            mark(seq, s.highest, ts, now);
        }
        s.highest = seq;
        s.highestTs = ts;
        // A leg that left the stream did not bring its new end.
        for (unsigned i = 0; i < 2; ++i) {
            const Leg& l = legs_[i];
            if (l.have && newer(l.stream, s.id) && !newer(l.first, s.id)) {
                c.legLost[i] += static_cast<std::uint64_t>(up);
            }
        }
    } else if (down > 0) {
        c.lost += static_cast<std::uint64_t>(down - 1);
        s.begin = seq;
        // Nor did a leg on it or past it that listened before it began.
        for (unsigned i = 0; i < 2; ++i) {
            const Leg& l = legs_[i];
            if (l.have && !newer(s.id, l.stream) && newer(s.id, l.first)) {
                c.legLost[i] += static_cast<std::uint64_t>(down);
            }
        }
    } else if (c.lost > 0) {
        --c.lost;  // a gap filled
    }
}

void St2022_7Merge::follow(unsigned index, const Stream& s, std::uint32_t seq, std::uint32_t ts, bool fresh,
                           Counters& c)
{
    Leg& l = legs_[index];
    std::uint64_t& lost = c.legLost[index];
    if (!l.have) {
        l.have = true;
        l.stream = l.first = s.id;
        l.highest = l.from = seq;
        l.highestTs = ts;
        return;
    }
    if (l.stream == s.id) {
        const std::int32_t d = diff(seq, l.highest);
        if (d > 0) {
            lost += static_cast<std::uint64_t>(d - 1);
            l.highest = seq;
            l.highestTs = ts;
        } else if (fresh && l.first == s.id && diff(seq, l.from) < 0) {
            lost += static_cast<std::uint64_t>(l.from - seq - 1);  // before its first: it lost only those between
            l.from = seq;
        } else if (fresh && lost > 0) {
            --lost;
        }
        return;
    }
    if (newer(s.id, l.stream)) {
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
        l.stream = s.id;
        l.highest = seq;
        l.highestTs = ts;
        return;
    }
    // A packet of a stream it left: counted lost when it left.
    if (fresh && !newer(l.first, s.id) && lost > 0) {
        --lost;
    }
}

// ---------------------------------------------------------------- offer

[[gnu::always_inline]] inline St2022_7Merge::Found St2022_7Merge::lookup(const Packet& p, const Leg& leg, std::uint64_t now)
{
    const std::uint32_t given = this->given(p);
    const std::size_t mask = table_.size() - 1;
    Found f{&table_[p.seq & given & mask], nullptr, 0};
    // The leg's next packets' slots, which have not been touched for as
    // long as the table holds.
    __builtin_prefetch(&table_[(p.seq + 4) & given & mask], 1);
    // Else the way it takes: a free one, else the one longest there
    // (which one turns with every packet: chosen without branches).
    std::uint32_t oldest = 0;
    const auto now32 = static_cast<std::uint32_t>(now);
    for (unsigned k = 0; k < kWays; ++k) {
        Way& w = f.slot->ways[k];
        if (w.ts == p.timestamp && ((w.number ^ p.seq) & given) == 0 && w.tag != 0) {
            f.hit = &w;
            break;
        }
        const std::uint32_t age = w.tag == 0 ? ~0u : static_cast<std::uint32_t>(std::max(0, diff(now32, w.at)));
        const bool older = age > oldest;
        oldest = older ? age : oldest;
        f.free = older ? k : f.free;
    }
    if (f.hit != nullptr && given != ~0u && leg.have && (f.hit->tag >> 2) == leg.stream && young(leg, now)
        && extend(p, leg.highest) != f.hit->number) {
        // The same 16-bit number and timestamp a wrap later on the leg's
        // own course (a unit of more than 65,536 packets): another packet.
        f.free = static_cast<unsigned>(f.hit - f.slot->ways.data());
        f.hit = nullptr;
    }
    return f;
}

St2022_7Merge::Verdict St2022_7Merge::takeCopy(const Packet& p, Way& hit, Counters& c, std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    const Leg& leg = legs_[index];
    const bool fresh = (hit.tag & (1u << index)) == 0;
    if (fresh && (hit.tag & (2u >> index)) != 0) {
        leader_ = static_cast<int>(1 - index);
    }
    hit.tag |= 1u << index;
    std::uint32_t seq = hit.number;
    const Stream* s = followed(hit.tag >> 2);
    if (s != nullptr && leg.have && newer(leg.stream, s->id)) {
        // Taken for a stream before the leg's, where the leg's own
        // numbers go on: the other leg went on across a restart it did
        // not see. The copy is of the leg's stream.
        const std::uint32_t n = extend(p, leg.highest);
        Stream* mine = followed(leg.stream);
        if (mine != nullptr && diff(n, leg.highest) > 0 && magnitude(diff(n, leg.highest)) <= kMisorder) {
            if (legs_[1 - index].have && legs_[1 - index].stream == s->id) {
                carry(1 - index, *mine, c);
            }
            s = mine;
            seq = n;
            hit.tag = mine->id << 2 | (hit.tag & 3);
        }
    }
    if (s != nullptr && fresh) {
        follow(index, *s, seq, p.timestamp, true, c);
    }
    if (extended != nullptr) {
        *extended = seq;
    }
    ++c.duplicates;
    return Verdict::Duplicate;
}

St2022_7Merge::Stream* St2022_7Merge::streamOf(const Packet& p, std::uint64_t now, std::uint32_t& seq, bool& late)
{
    const Leg& leg = legs_[p.leg & 1];
    Stream* s = nullptr;
    if (leg.have && young(leg, now)) {
        seq = extend(p, leg.highest);
        const std::int32_t step = diff(seq, leg.highest);
        const bool tsFollows = follows(leg.highestTs, p.timestamp);
        const bool goesOn = step <= 0 ? magnitude(step) < kMisorder && !(tsFollows && p.timestamp != leg.highestTs)
                                      : static_cast<std::uint32_t>(step) <= kMisorder
                                            || (static_cast<std::uint32_t>(step) < span() && tsFollows);
        if (step != 1 && leg.stream != current_) {
            // Its neighbours tell, where the leg's numbers may have gone on
            // into a restart it did not see the start of.
            std::uint32_t there = 0;
            Stream* by = byNeighbours(p, now, there);
            if (by != nullptr && newer(by->id, leg.stream)) {
                s = by;
                seq = there;
            }
        }
        if (s == nullptr && goesOn) {
            s = followed(leg.stream);
            late = s == nullptr;  // of a stream no longer followed
            return s;
        }
    }
    if (s == nullptr && current_ != kNoStream) {
        s = judge(p, leg, now, seq);
    }
    return s;
}

St2022_7Merge::Leg* St2022_7Merge::heldBefore(const Packet& p)
{
    for (Leg& l : legs_) {
        const std::uint32_t step = (extend(p, l.heldSeq) - l.heldSeq) & given(p);
        if (l.held && step >= 1 && step <= kMisorder && follows(l.heldTs, p.timestamp)) {
            return &l;
        }
    }
    return nullptr;
}

bool St2022_7Merge::restartShown(const Packet& p, std::uint64_t now)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    const Leg& other = legs_[1 - index];
    if (current_ == kNoStream || leader_ == static_cast<int>(index) || !other.have || other.stream != current_
        || !young(other, now) || (leg.held && heldBefore(p) == &leg)) {
        return true;
    }
    leg.held = true;
    leg.heldSeq = p.seq;
    leg.heldTs = p.timestamp;
    return false;
}

St2022_7Merge::Stream& St2022_7Merge::restartAt(const Packet& p, std::uint64_t now, std::uint32_t& seq, Verdict& v,
                                                 Counters& c)
{
    const unsigned index = p.leg & 1;
    const Leg& leg = legs_[index];
    const bool first = current_ == kNoStream;
    const bool clockGoesOn = !first && follows(streams_[current_ % kStreams].highestTs, p.timestamp);
    // The other leg went on with this timestamp already: its numbers went
    // on across the restart.
    const Leg& other = legs_[1 - index];
    const bool otherOn = !first && leg.have && leg.stream == current_ && other.have && other.stream == current_
                         && other.highestTs == p.timestamp;
    if (!first) {
        seq = extend(p, leg.have ? leg.highest : streams_[current_ % kStreams].highest);
        ++c.resyncs;
        v = clockGoesOn ? Verdict::Restart : Verdict::Resync;
    } else {
        seq = extend(p, static_cast<std::uint16_t>(p.seq));
    }
    Stream& s = restart(seq, p.timestamp, clockGoesOn, leg.highest, now);
    if (otherOn) {
        carry(1 - index, s, c);
    }
    return s;
}

St2022_7Merge::Verdict St2022_7Merge::offer(const Packet& p, Counters& c, std::uint32_t* extended)
{
    const unsigned index = p.leg & 1;
    Leg& leg = legs_[index];
    const std::uint64_t now = units(p.arrivalNs);
    const std::uint32_t legBit = 1u << index;

    Found f = lookup(p, leg, now);
    std::uint32_t seq = 0;
    if (leg.have && leg.stream == current_ && young(leg, now) && ((p.seq - leg.highest - 1) & given(p)) == 0
        && p.extended == highKept_ && (highKept_ || follows(leg.highestTs, p.timestamp))) {
        // (No wrap of the low half without the high half either: nothing
        // for noticeWidth. A 16-bit number is the next one only with a
        // timestamp that goes on: else it may be one a wrap behind.)
        leg.raw = p.seq;
        // Nearly every packet: the next number of a leg on the current
        // stream. What follows is what the rest comes to for it.
        Stream& cur = streams_[current_ % kStreams];
        seq = leg.highest + 1;
        const std::int32_t d = diff(seq, cur.highest);
        const bool copy = f.hit != nullptr && young(f.hit->at, now);
        if (copy ? (f.hit->tag >> 2) == current_ && (f.hit->tag & legBit) == 0
                 : d == 1 || (d <= 0 && d > -static_cast<std::int32_t>(window_) && f.hit == nullptr
                              && diff(seq, cur.begin) >= 0)) {
            if (copy) {
                f.hit->tag |= legBit;
                leader_ = static_cast<int>(1 - index);
                ++c.duplicates;
            } else {
                std::uint32_t at = static_cast<std::uint32_t>(now);
                if (d == 1) {
                    if ((seq & ((1u << blockShift_) - 1)) == 0) [[unlikely]] {
                        mark(seq, cur.highest, p.timestamp, now);
                    }
                    cur.highest = seq;
                    cur.highestTs = p.timestamp;
                } else {
                    at = stamp(cur, seq, now);  // a fill-in: as old as its place in the stream
                    if (c.lost > 0) {
                        --c.lost;
                    }
                }
                f.slot->ways[f.free] = Way{seq, p.timestamp, at, current_ << 2 | legBit};
                ++c.packets;
            }
            leg.highest = seq;
            leg.highestTs = p.timestamp;
            leg.at = now;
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
    const std::uint32_t legBit = 1u << index;
    std::uint32_t seq = 0;
    const std::uint32_t given = this->given(p);
    noticeWidth(p, leg);
    if (sweepDue(now)) {
        age(now);
        f = lookup(p, leg, now);
    } else if (this->given(p) != given) {
        f = lookup(p, leg, now);  // its copies moved to the slots 16 bits reach
    }
    if (f.hit != nullptr && young(f.hit->at, now)) {
        const Verdict v = takeCopy(p, *f.hit, c, extended);
        leg.at = now;
        return v;
    }
    // Not a copy: late, or of which stream.
    bool late = stale(p, now);
    Stream* s = late ? nullptr : streamOf(p, now, seq, late);
    Verdict v = Verdict::Accept;
    if (!late && s == nullptr && !restartShown(p, now)) {
        // Shown by this leg alone while the other goes on with the stream
        // (a stray, or the start of a restart): taken for the stream to
        // come, which the current one is not yet; the owner keeps it out
        // of the current stream's frames and audio.
        std::uint32_t next = (current_ + 1) & kIdMask;
        next = next == kNoStream ? 1 : next;
        seq = extend(p, leg.have ? leg.highest : streams_[current_ % kStreams].highest);
        *(f.hit != nullptr ? f.hit : &f.slot->ways[f.free]) =
            Way{seq, p.timestamp, static_cast<std::uint32_t>(now), next << 2 | legBit};
        ++c.packets;
        previousOnOtherClock_ = true;
        if (extended != nullptr) {
            *extended = seq;
        }
        return Verdict::Previous;
    }
    bool begins = false;  // it begins a stream
    if (!late && s == nullptr) {
        if (Leg* h = heldBefore(p); h != nullptr) {
            // The restart a leg showed first, held: it began there.
            h->held = false;
            Packet first = p;
            first.leg = static_cast<unsigned>(h - legs_.data());
            first.seq = h->heldSeq;
            first.timestamp = h->heldTs;
            std::uint32_t at = 0;
            Stream& begun = restartAt(first, now, at, v, c);
            follow(first.leg, begun, at, first.timestamp, true, c);
            s = streamOf(p, now, seq, late);
        }
        if (!late && s == nullptr) {
            s = &restartAt(p, now, seq, v, c);
            begins = true;
        }
    }
    if (!late && !begins) {
        // Its copy may have aged out of the table: a packet as far behind
        // its stream as the window, or whose identity is still there (the
        // copy taken long ago), is late.
        const std::int32_t d = diff(seq, s->highest);
        late = d <= -static_cast<std::int32_t>(window_) || (f.hit != nullptr && d <= 0);
        if (!late) {
            widen(*s, seq, p.timestamp, now, c);
            if (s->id != current_) {
                v = Verdict::Previous;
                previousOnOtherClock_ = s->clock != streams_[current_ % kStreams].clock;
            }
        }
    }
    if (late) {
        ++c.late;
        return Verdict::Late;
    }
    *(f.hit != nullptr ? f.hit : &f.slot->ways[f.free]) = Way{seq, p.timestamp, stamp(*s, seq, now), s->id << 2 | legBit};
    ++c.packets;
    follow(index, *s, seq, p.timestamp, true, c);
    leg.at = now;
    if (extended != nullptr) {
        *extended = seq;
    }
    return v;
}

}  // namespace sim
