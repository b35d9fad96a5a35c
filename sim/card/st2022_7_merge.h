#pragma once
// The ST 2022-7 merge of one receive pipe: which copy of a packet, from
// either leg, goes on to the frame or audio assembler, and what the legs
// and the merged stream lost.
//
// Taken once. A copy is the same packet on both legs: the same number (16
// or 32 bits, as the sender writes it) and the same RTP timestamp. The
// copies taken sit in a table indexed by the number's low bits, a few ways
// a slot, each with the time the stream was at its number (for a fill-in
// of the other leg's loss, when the stream passed there: it goes before
// copies whose twins may still come). Any later copy is a duplicate,
// whatever stream either leg is on. A way older than `keepNs` (the skew
// the card absorbs, twice over) is free again; a sender's restart clears
// nothing, the old copies stay answerable until they age out.
//
// Any other packet is judged in one order:
// 1. By its leg's own numbers. A leg keeps its run (last number and
//    timestamp) and the run it left last. A packet that goes on from one (a
//    step ahead within the window with timestamps that follow, any step up
//    to kMisorder, a small step back not ahead in time) is of its stream:
//    taken, or late where the stream passed it longer ago than the table
//    holds. A leg whose numbers go on from an earlier stream into the
//    current one missed the restart's start: it is carried there.
// 2. By the streams followed. A packet that breaks its leg's run joins a
//    stream, with timestamps that agree, where that stream was within the
//    table's time, ahead of it, or behind its first while it began lately:
//    a pipe that starts with skew, a leg back from an outage, a leg that
//    missed a restart's first packets.
// 3. By its own leg again. A jump that joins nothing waits, not taken, for
//    the next packet of either leg to go on from it or for the other leg
//    to bring the same jump: the sender restarted there. Strays, stale
//    copies and legs of random or repeated identities never confirm, and
//    change nothing. Where the other leg brought nothing for as long as the
//    table holds, a jump far from the stream is a restart at once.
// So a restart costs at most the packet that showed it, and only where one
// leg alone carried it.
//
// `lost` counts the numbers inside a stream's range that no leg brought; a
// leg's `legLost`, from its first packet on, the numbers of every stream it
// reached or passed that it did not bring (its gaps, the end of a stream it
// left, the start of one it joined), as far as either leg shows them. Both
// count so far: a number brought later is taken back. Neither counts the
// distance between two streams, nor a number at their seam that no leg
// brought: that cannot be told.
//
// No sockets, registers or locks: the owner serialises calls.

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

class St2022_7Merge {
public:
    // Counted into by `offer`; the owner keeps them across resets.
    struct Counters {
        std::array<std::uint64_t, 2> legLost{};  // numbers each leg did not bring
        std::uint64_t packets = 0;     // packets taken
        std::uint64_t lost = 0;        // numbers no leg brought (so far)
        std::uint64_t duplicates = 0;  // further copies of a packet taken
        std::uint64_t late = 0;        // not taken: too old, of a stream no longer followed, or a stray
        std::uint64_t resyncs = 0;     // sender restarts followed
    };
    struct Packet {
        unsigned leg = 0;
        std::uint32_t seq = 0;   // low 16 bits, or all 32 with `extended`
        bool extended = false;   // `seq` carries RFC 4175's high half
        std::uint32_t timestamp = 0;
        std::uint64_t arrivalNs = 0;  // when it reached the port (any steady clock)
    };
    enum class Verdict {
        Accept,    // the first copy, of the current stream: take it
        Duplicate, // a copy already taken
        Late,      // not taken: older than the table holds, of a stream no longer followed, or a stray
        Resync,    // the first packet of a restarted sender whose timestamps start anew
        Restart,   // the first packet of a restarted sender whose timestamps go on
        Previous,  // a first copy of a stream before the current one
    };

    static constexpr std::uint32_t kMinWindow = 4096;
    // The most a 16-bit number can be extended across.
    static constexpr std::uint32_t kMax16Window = 32768;
    // Steps on one leg's own sequence that reordering (back) or a loss
    // across a clock step (ahead) explains.
    static constexpr std::uint32_t kMisorder = 64;
    // Streams followed at once: the current one and those before it (a
    // leg that lags by the budget behind a sender restarting every few
    // frames).
    static constexpr std::uint32_t kStreams = 8;
    // Copies remembered per slot of the table: as many numbers that share
    // their low bits as arrive within `keepNs` (16-bit numbers wrap every
    // 63 ms at 2160p59.94), and streams that overlap after restarts.
    static constexpr std::uint32_t kWays = 4;
    static constexpr std::uint64_t kDefaultKeepNs = 200'000'000;
    // Enough for the window of 5.2 M packets a second (5,520 x 3,120 at
    // 120 frames): 32 MB.
    static constexpr std::uint32_t kMaxSlots = 1u << 19;
    // Slots a sender that gives 16-bit numbers reaches.
    static constexpr std::uint32_t k16BitSlots = 65536;

    // A window (a power of two, at least kMinWindow) that holds `windowNs`
    // of a stream of `packetsPerSecond`, twice over.
    static std::uint32_t windowFor(double packetsPerSecond, std::uint64_t windowNs);

    St2022_7Merge() : St2022_7Merge(kMinWindow) {}
    // `window` numbers: how far a leg's own numbers may step with timestamps
    // that follow, and how far from a stream a jump may join it; the table
    // holds half as many slots (twice the copies `window` numbers bring), up
    // to kMaxSlots.
    explicit St2022_7Merge(std::uint32_t window, std::uint64_t keepNs = kDefaultKeepNs);

    // A new window size; forgets the stream.
    void setWindow(std::uint32_t window);
    std::uint32_t window() const { return window_; }
    // Bytes it holds: itself, its table and its marks.
    std::size_t bytes() const
    {
        return sizeof(*this) + table_.capacity() * sizeof(Slot) + marks_.capacity() * sizeof(Mark);
    }
    // Forgets the stream (a pipe that starts again); keeps the window size.
    void reset();

    // Judges one packet; `extended` receives its 32-bit number (in the
    // numbering of the stream it was judged for).
    Verdict offer(const Packet& p, Counters& counters, std::uint32_t* extended = nullptr);

    // Leg `leg` brought a number of the current stream.
    bool legHave(unsigned leg) const { return legs_[leg & 1].have && legs_[leg & 1].stream == current_; }
    // The highest number leg `leg` brought (extended), valid with legHave.
    std::uint32_t legHighest(unsigned leg) const { return legs_[leg & 1].highest; }
    // The stream of the last `Previous` packet ran on another clock than the
    // current one (a restart since started its timestamps anew).
    bool previousOnOtherClock() const { return previousOnOtherClock_; }
    // The current stream, and the stream of the last `Previous` packet: ids
    // that change with every restart (0: none).
    std::uint32_t stream() const { return current_; }
    std::uint32_t previousStream() const { return previousStream_; }
    // The stream of the last `Previous` packet is one the pipe met after the
    // stream it began with (it joined after a restart, a leg still before it).
    bool previousPrecedes() const { return previousStream_ != 0 && previousStream_ == preceded_; }
    // The stream of leg `leg`'s run (0: none yet).
    std::uint32_t legStream(unsigned leg) const { return legs_[leg & 1].have ? legs_[leg & 1].stream : 0; }
    // Leg `leg` is on a stream before a restart whose timestamps started
    // anew (or one no longer followed): its timestamps say nothing of the
    // current stream's.
    bool legOnOtherClock(unsigned leg) const;
    bool have() const { return current_ != 0; }
    // The current stream's first number (extended), valid with have().
    std::uint32_t first() const { return have() ? streams_[current_ % kStreams].begin : 0; }
    // The timestamp of the packet it began with (valid with have()).
    std::uint32_t firstTimestamp() const { return have() ? streams_[current_ % kStreams].firstTs : 0; }
    std::uint32_t highest() const { return have() ? streams_[current_ % kStreams].highest : 0; }

private:
    // A copy taken: its identity (its extended number, as far as the sender
    // gives it, and its timestamp), when the stream was at its number (units
    // from `base_`, read only as an age) and, in `tag`, its stream's id over
    // the bits of the legs that brought it (0: free).
    struct Way {
        std::uint32_t number;
        std::uint32_t ts;
        std::uint32_t at;
        std::uint32_t tag;
    };
    struct alignas(64) Slot {
        std::array<Way, kWays> ways{};
    };
    // (What the next packet of a leg touches first, a cache line each.)
    struct alignas(64) Stream {
        std::uint32_t id = 0;       // 0: none
        std::uint32_t highest = 0;  // the highest number in its range
        std::uint32_t highestTs = 0;
        std::uint32_t steps = 0;      // how often its timestamp stepped at its highest
        std::uint64_t highestAt = 0;  // when it took its highest (units)
        std::uint32_t begin = 0;      // the lowest number in its range
        std::uint32_t started = 0;    // the number it began with, or its clock last stepped at (not
                                      // the numbers a lagging leg brought behind it)
        std::uint32_t firstTs = 0;    // the timestamp it began with
        std::uint32_t clockTs = 0;    // the timestamp at `started`, when (units) it got there: its clock
        std::uint64_t clockAt = 0;    // and pace count from there
        std::uint32_t clock = 0;      // shared by streams whose timestamps go on from each other
        std::uint64_t began = 0;      // when (units)
        bool stepped = false;         // its clock stepped at `started`: its marks before are of another clock
        bool shown = false;           // the jump it began with, not taken: in its range, never counted lost
        std::uint32_t shownAt = 0;
    };
    struct Jump {
        std::uint32_t seq;  // as the sender gave it
        std::uint32_t ts;
        // A packet of its leg's run came since: only the other leg confirms
        // it (a foreign sender interleaved with ours goes on after ours).
        bool crossed;
        // Back in time from the current stream, shown by a leg that had no
        // run lately (a leg that joins).
        bool joins;
        std::uint64_t at;  // when it came (units)
    };
    struct Leg {
        bool have = false;
        std::uint32_t stream = 0;   // the stream of its run
        std::uint32_t highest = 0;  // its run: the highest number it brought there
        std::uint32_t highestTs = 0;
        std::uint32_t first = 0;    // the stream of its first packet, and that packet's number:
        std::uint32_t from = 0;     // nothing before it there is its loss
        std::uint64_t at = 0;       // when its last packet came (units)
        std::uint32_t raw = 0;      // its last number as the sender gave it, for the high-half check
        bool haveRaw = false;
        // The run it left by a step ahead or for another stream: a leg whose
        // delay fell, or that is behind a restart, brings both for a while.
        bool priorHave = false;
        std::uint32_t priorStream = 0;
        std::uint32_t priorHighest = 0;
        std::uint32_t priorTs = 0;
        std::uint64_t priorAt = 0;
        // Its last packets that broke its run and joined nothing, newest first
        // (two: a stray between a restart's first packets does not hide it).
        unsigned jumps = 0;
        std::array<Jump, 2> jump{};
    };

    static constexpr unsigned kTagShift = 2;
    // Units a leg that goes on with a stream may be silent (audio: a packet a unit).
    static constexpr std::uint64_t kCarries = 4;
    // Units a jump may come before the packet of its run it overtook.
    static constexpr std::uint64_t kOvertaken = 2;
    // Where the stream was when: per block of a window's numbers, over two
    // windows, the time and timestamp of the first number it took past its
    // highest there (for stale copies, jumps that join it, and fill-ins).
    static constexpr std::uint32_t kMarks = 2048;
    struct Mark {
        std::uint32_t block = 0;
        std::uint32_t stream = 0;  // 0: none
        std::uint32_t ts = 0;
        std::uint64_t at = 0;  // units
    };
    // When a stream passed a number behind its highest, at the latest, and its timestamp then.
    struct Passed {
        bool known = false;    // false: the marks no longer tell
        std::uint64_t at = 0;  // units; 0: longer ago than the marks reach
        std::uint32_t ts = 0;
    };
    // A packet's slot, the way holding its identity (or null), the way it would take (free, else oldest).
    struct Found {
        Slot* slot;
        Way* hit;
        unsigned free;
    };

    const Stream* followed(std::uint32_t id) const
    {
        return id != 0 && streams_[id % kStreams].id == id ? &streams_[id % kStreams] : nullptr;
    }
    Stream* followed(std::uint32_t id) { return const_cast<Stream*>(std::as_const(*this).followed(id)); }
    Stream& current() { return streams_[current_ % kStreams]; }
    // Numbers the stream went on by since it began, at the pace of its leading leg.
    static std::uint32_t ahead(const Stream& s)
    {
        return static_cast<std::int32_t>(s.highest - s.started) > 0 ? s.highest - s.started : 0;
    }
    std::uint32_t span() const { return highKept_ ? window_ : std::min(window_, kMax16Window); }
    std::uint32_t clock32(std::uint64_t t) const { return static_cast<std::uint32_t>(t - base_); }
    // A copy taken at `at` is still held at `now` (the other leg may bring earlier arrivals).
    bool young(std::uint32_t at, std::uint64_t now) const
    {
        return static_cast<std::int32_t>(clock32(now) - at) < static_cast<std::int32_t>(keep_);
    }
    bool young64(std::uint64_t at, std::uint64_t now) const { return static_cast<std::int64_t>(now - at) < keep_; }
    bool alive(const Leg& leg, std::uint64_t now) const { return leg.have && young64(leg.at, now); }
    // `leg` goes on with the current stream, a packet every few units.
    bool carries(const Leg& leg, std::uint64_t now) const
    {
        return leg.have && leg.stream == current_ && now - leg.at <= kCarries;
    }
    std::uint32_t given(const Packet& p) const { return p.extended && highKept_ ? ~0u : 0xFFFFu; }
    std::uint32_t extend(const Packet& p, std::uint32_t reference) const;
    void noticeWidth(const Packet& p, Leg& leg, std::uint64_t now);
    // The copies taken move to the slots 16-bit numbers reach.
    void fold();
    // Frees the aged ways of the next slot, once a block of the stream and
    // once a packet off the fast path: no age wraps, no packet pays for more.
    void sweepStep(std::uint64_t now);
    void mark(const Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now);
    const Mark* markOf(const Stream& s, std::uint32_t block) const
    {
        const Mark& m = marks_[block % kMarks];
        return m.stream == s.id && m.block == block ? &m : nullptr;
    }
    Passed passed(const Stream& s, std::uint32_t seq) const;
    // `seq` lies behind stream `s` where it was longer ago than the table holds.
    bool stale(const Stream& s, std::uint32_t seq, std::uint64_t now) const;
    // Stream `s` passed `seq` within the table's time.
    bool lately(const Stream& s, std::uint32_t seq, std::uint64_t now) const;
    // The number `p` has where stream `s` was when its timestamp was `p`'s,
    // as far as the marks reach back (false: they do not tell, or no number
    // there fits `p`'s).
    bool numberAt(const Stream& s, const Packet& p, std::uint32_t& seq) const;
    // When stream `s` was at `seq`, for a copy taken at `now`: no later.
    std::uint32_t stamp(const Stream& s, std::uint32_t seq, std::uint64_t now) const;
    Found lookup(const Packet& p, const Leg& leg, std::uint64_t now);
    // Every packet but the next of a leg on the current stream.
    [[gnu::noinline]] Verdict offerSlowly(const Packet& p, Found f, std::uint64_t now, Counters& c,
                                          std::uint32_t* extended);
    Verdict takeCopy(const Packet& p, Way& hit, std::uint64_t now, Counters& c, std::uint32_t* extended);
    // `p` goes on from a run at `highest` and `ts`, last brought at `at`; `seq`: its number there.
    bool goesOn(const Packet& p, std::uint32_t highest, std::uint32_t ts, std::uint64_t at, std::uint64_t now,
                std::uint32_t& seq) const;
    bool wrapped(const Packet& p, const Leg& leg, std::uint32_t seq) const;
    // `p` steps ahead of its leg's run by as many numbers as the stream
    // sends in the time its leg was silent: the numbers went on, whatever
    // the timestamps did (a clock that stepped while the leg was out).
    bool timely(const Packet& p, const Leg& leg, std::uint64_t now, std::uint32_t& seq) const;
    // How many numbers stream `s` went on by lately, and in how many units.
    void pace(const Stream& s, std::uint64_t& numbers, std::uint64_t& ran) const;
    Stream* place(const Packet& p, std::uint64_t now, std::uint32_t& seq);
    // `p` lies where `s` was lately (`within`), or ahead of it or behind its first; `seq`: its number.
    bool reaches(const Stream& s, const Packet& p, std::uint64_t now, bool within, std::uint32_t& seq) const;
    // The timestamps of the copies of `s` taken next below and above `n` (false: none).
    bool neighbours(const Stream& s, std::uint32_t n, std::uint64_t now, std::uint32_t& low, std::uint32_t& high) const;
    // `p` lies near stream `s` in numbers and time, however long ago.
    bool near(const Stream& s, const Packet& p) const;
    // The jump of `leg` that `p` goes on from (null: none); `own`: `p`'s leg.
    const Jump* confirms(const Packet& p, const Leg& leg, bool own) const;
    // The stream before the pipe's first, begun by the jump `j` that `p`
    // confirms (null: `j` is no such stream's).
    Stream* precede(const Packet& p, const Jump& j, std::uint64_t now, Counters& c);
    // A new stream beginning at `seq` (not yet taken).
    Stream& restart(std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Verdict& v, Counters& c);
    // Takes `p` as `seq` of `s` (`begins`: the packet `s` began with).
    Verdict take(const Packet& p, Found f, Stream& s, std::uint32_t seq, std::uint64_t now, Counters& c,
                 std::uint32_t* extended, Verdict v, bool begins = false);
    // Not taken: its leg goes on past it.
    static Verdict late(Leg& leg, std::uint64_t now, Counters& c)
    {
        leg.at = now;
        leg.jumps = 0;
        ++c.late;
        return Verdict::Late;
    }
    // Stream `s` goes on at `seq` with its clock stepped: what its timestamps
    // and pace tell counts from there.
    [[gnu::noinline]] static void restep(Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now)
    {
        s.started = seq;
        s.clockTs = ts;
        s.clockAt = now;
        s.highestTs = ts;
        s.steps = 0;
        s.stepped = true;
    }
    // Stream `s` took `seq`: its range, `lost`, and the count of every leg past it or on it.
    void widen(Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Counters& c);
    // Leg `index` went on from `was` into `to` at `from`, across a restart it did not see.
    void carry(unsigned index, Stream& was, Stream& to, std::uint32_t from, Counters& c);
    // Its run becomes its prior run.
    static void leave(Leg& l)
    {
        l.priorHave = true;
        l.priorStream = l.stream;
        l.priorHighest = l.highest;
        l.priorTs = l.highestTs;
        l.priorAt = l.at;
    }
    // A packet of leg `l`'s run was taken or was a copy: one that takes the
    // run on ends its jumps (but for one just before it: a restart's first
    // packet that overtook the run's last), one behind it leaves them to the
    // other leg.
    [[gnu::noinline]] static void settle(Leg& l, bool on, std::uint64_t now)
    {
        unsigned kept = 0;
        for (unsigned k = 0; k < l.jumps; ++k) {
            if (!on || now - l.jump[k].at <= kOvertaken) {
                l.jump[kept] = l.jump[k];
                l.jump[kept++].crossed = true;
            }
        }
        l.jumps = kept;
    }
    // Leg `index` brought `seq` of stream `s`, a copy it had not brought before.
    void follow(unsigned index, const Stream& s, std::uint32_t seq, std::uint32_t ts, Counters& c);

    std::uint32_t window_ = kMinWindow;
    std::uint32_t keep_ = 0;  // keepNs in units
    std::vector<Slot> table_;
    std::uint32_t sweep_ = 0;  // the next slot the sweep frees
    std::uint64_t base_ = 0;   // what a way's `at` counts from
    std::vector<Mark> marks_;
    unsigned blockShift_ = 0;
    bool highKept_ = true;  // 32-bit numbers, until a sender gives 16 or leaves the high half unchanged over a wrap
    std::array<Stream, kStreams> streams_{};
    std::uint32_t current_ = 0;  // the current stream's id (0: none yet)
    std::uint32_t clocks_ = 0;
    bool previousOnOtherClock_ = false;
    std::uint32_t previousStream_ = 0;
    std::uint32_t preceded_ = 0;  // the stream found before the pipe's first (0: none)
    std::array<Leg, 2> legs_{};
};

}  // namespace sim
