#pragma once
// The ST 2022-7 merge of one receive pipe: which copy of a packet, from
// either leg, goes on to the frame or audio assembler, and what the legs
// and the merged stream lost.
//
// Taken once. A copy is the same packet on both legs: the same number (as
// the sender wrote it, 16 or 32 bits) and the same RTP timestamp. The merge
// remembers the copies it took in a table indexed by the number's low bits,
// a few ways a slot, each with the time the stream was at its number (its
// arrival; for a packet behind the stream, a fill-in of the other leg's
// loss, when the stream passed there, so that it is given up before copies
// whose twins may still come); a copy whose identity is there is a
// duplicate, whatever stream the merge thinks either leg is on. A way older
// than `keepNs` is free again: that is the skew the card absorbs, twice
// over. The table is sized by the rate to hold that long at every rate the
// card accepts, and its ages cannot wrap however long a pipe sits idle. So
// a sender's restart costs no clearing (a constant amount of work, whatever
// the window): the stream before's copies stay answerable until they age
// out. A packet whose identity aged out of the table is late: one whose
// number and timestamp lie behind the current stream, where the stream was
// longer ago than the table holds (a leg lagging past the budget, a stale
// copy), is late on either leg and never taken for a restart (a sender that
// restarts with numbers going back has timestamps that go on or start
// anew). (A unit of more than 65,536 packets under one timestamp with
// 16-bit numbers repeats identities: a repeat that its leg's own numbers say
// lies a wrap on is no copy.)
//
// Streams, for the counters and the extended number only. A sender that
// restarts is a new stream; the merge follows the last kStreams of them,
// each with the range of numbers taken. A packet that is not a copy belongs
// to, in this order:
// - its leg's stream, while the leg's own numbers go on: a step ahead (its
//   loss) with timestamps that follow, or with any timestamps for a step of
//   up to kMisorder (a clock that stepped), or a step back within kMisorder
//   that is not ahead in time (reordering);
// - the stream of its neighbours: a number next to it taken with the same
//   timestamp, or between two whose timestamps hold its own;
// - a stream since the leg's (a restart the other leg showed, whose first
//   packets it lost) or, for a leg's first packet, any stream followed, whose
//   numbers and timestamps it fits, else the current one (a 16-bit number
//   later in time than the stream lies ahead of it, up to a wrap: a leg
//   that joins the leading one late);
// - otherwise a restart this leg shows first: `Restart` when its timestamp
//   goes on from the stream's, `Resync` when it does not. Where the other
//   leg goes on with the current stream and this leg is not known to lead
//   it, the packet is held instead: taken for the stream to come (`Previous`
//   of another clock, which the owner keeps out of the current stream's
//   frames and audio), and the current stream goes on. The restart begins
//   there once either leg's next packet goes on from it; a stray, or a leg
//   whose numbers never go on from each other, leaves the stream untouched.
// A copy tells which stream its leg is on. A leg that lost the end of a
// stream and the start of the next may see its own numbers go on across the
// restart before the other leg shows it: it is carried onto the new stream
// once the other leg shows the restart with the timestamp it already has, or
// finds, going on in its own numbers, copies this leg took for the stream
// before.
//
// Counting. `packets` counts the packets taken, `duplicates` the further
// copies, `late` the packets older than the table holds or of a stream no
// longer followed. `lost` counts the numbers inside a stream's range that no
// leg brought (so far: one that comes takes it back), never the distance
// between two streams. A leg's lost counter counts, from its first packet on,
// the numbers of every stream it reached or passed that it did not bring:
// gaps of its own, the end of a stream it left and the start of one it
// joined, as far as either leg shows where they end and begin (so far: what
// it brings later takes one back). A number neither leg brought at the seam
// of two streams cannot be told and is not counted.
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
        std::uint64_t late = 0;        // older than the table holds, or of a stream no longer followed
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
        Late,      // older than the table holds, or of a stream no longer followed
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
    // Streams followed at once: the current one and those before it.
    static constexpr std::uint32_t kStreams = 4;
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
    // that follow, and how far behind a stream a packet is late; the table
    // holds half as many slots (twice the copies `window` numbers bring), up
    // to kMaxSlots.
    explicit St2022_7Merge(std::uint32_t window, std::uint64_t keepNs = kDefaultKeepNs);

    // A new window size; forgets the stream.
    void setWindow(std::uint32_t window);
    std::uint32_t window() const { return window_; }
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
    // Leg `leg` is on a stream before a restart whose timestamps started
    // anew (or one no longer followed): its timestamps say nothing of the
    // current stream's.
    bool legOnOtherClock(unsigned leg) const;
    bool have() const { return current_ != 0; }
    std::uint32_t highest() const { return have() ? streams_[current_ % kStreams].highest : 0; }

private:
    // A copy taken: its extended number and timestamp (its identity, with
    // the number as far as the sender gives it), when the stream was at its
    // number (in units of 1,024 ns: its arrival, or for a packet behind the
    // stream, such as a fill-in of the other leg's loss, when the stream
    // passed there) and, in `tag`, its stream's id shifted by two over the
    // legs that brought it (0: free). `at` is read only as an age below
    // 2^31 units: the table is swept of old ways every 2^30 units and
    // cleared after a silence longer than it holds.
    struct Way {
        std::uint32_t number;
        std::uint32_t ts;
        std::uint32_t at;
        std::uint32_t tag;
    };
    struct alignas(64) Slot {
        std::array<Way, kWays> ways{};
    };
    struct Stream {
        std::uint32_t id = 0;  // 0: none
        std::uint32_t begin = 0;    // the lowest number taken
        std::uint32_t highest = 0;  // the highest
        std::uint32_t firstTs = 0;  // the timestamp it began with
        std::uint32_t highestTs = 0;
        std::uint32_t clock = 0;    // streams whose timestamps go on from each other share it
        std::uint32_t before = 0;   // where the leg that showed it left the stream before
    };
    struct Leg {
        bool have = false;
        std::uint32_t stream = 0;   // the stream it is on
        std::uint32_t highest = 0;  // its highest number there
        std::uint32_t highestTs = 0;
        std::uint32_t first = 0;    // the stream of its first packet, and that packet's number:
        std::uint32_t from = 0;     // nothing before it there is its loss
        std::uint64_t at = 0;       // when its last packet came (units)
        std::uint32_t raw = 0;      // its last number as the sender gave it, for the high-half check
        bool haveRaw = false;
        // A packet that fitted no stream followed, which only this leg
        // showed while the other went on with the current stream: the
        // start of a restart once this leg's next packet goes on from it.
        bool held = false;
        std::uint32_t heldSeq = 0;
        std::uint32_t heldTs = 0;
    };

    static constexpr unsigned kTagShift = 2;
    // Where the numbers taken were when: the time and timestamp of the
    // first number taken past the highest in each of kMarks / 2 blocks of
    // a window's numbers, for two windows. It tells a late copy (its number
    // and timestamp where the stream was longer ago than the table holds)
    // from a restart, and a fill-in's time from its arrival.
    static constexpr std::uint32_t kMarks = 2048;
    struct Mark {
        std::uint32_t block = 0;
        std::uint32_t ts = 0;
        std::uint64_t at = 0;  // units; 0: none
    };

    const Stream* followed(std::uint32_t id) const;
    Stream* followed(std::uint32_t id) { return const_cast<Stream*>(std::as_const(*this).followed(id)); }
    std::uint32_t span() const { return highKept_ ? window_ : std::min(window_, kMax16Window); }
    // A copy that arrived at `at` is still held at `now` (a leg read after
    // the other may bring earlier arrivals).
    bool young(std::uint32_t at, std::uint64_t now) const
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - at) < static_cast<std::int32_t>(keep_);
    }
    bool young(const Leg& leg, std::uint64_t now) const
    {
        return static_cast<std::int64_t>(now - leg.at) < static_cast<std::int64_t>(keep_);
    }
    // Every kSweepUnits (as the stream goes on, and at the first packet
    // after a silence at least that long): frees the ways older than the
    // table holds, so that the ages of those left cannot wrap; all of them
    // after a silence longer than that.
    static constexpr std::uint64_t kSweepUnits = std::uint64_t{1} << 30;
    void age(std::uint64_t now);
    bool sweepDue(std::uint64_t now) const
    {
        return static_cast<std::int64_t>(now - swept_) >= static_cast<std::int64_t>(kSweepUnits);
    }
    void mark(std::uint32_t seq, std::uint32_t before, std::uint32_t ts, std::uint64_t now);
    const Mark* markOf(std::uint32_t block) const
    {
        const Mark& m = marks_[block % kMarks];
        return m.at != 0 && m.block == block ? &m : nullptr;
    }
    // When stream `s` was at `seq`, for a copy taken at `now`: no later.
    std::uint32_t stamp(const Stream& s, std::uint32_t seq, std::uint64_t now) const;
    // Its number and timestamp lie behind the current stream, where the
    // stream was longer ago than the table holds.
    bool stale(const Packet& p, std::uint64_t now) const;
    // The way holding a packet's identity in its slot, or null; `free`
    // receives the way it would take: a free one, else the oldest.
    struct Found {
        Slot* slot;
        Way* hit;
        unsigned free;
    };
    Found lookup(const Packet& p, const Leg& leg, std::uint64_t now);
    // Steps of `offer` past its fast path (every packet but the next of a
    // leg on the current stream): a copy of one taken, the stream of a
    // packet that is not (null: a restart), and the restart.
    [[gnu::noinline]] Verdict offerSlowly(const Packet& p, Found f, std::uint64_t now, Counters& c,
                                          std::uint32_t* extended);
    Verdict takeCopy(const Packet& p, Way& hit, Counters& c, std::uint32_t* extended);
    Stream* streamOf(const Packet& p, std::uint64_t now, std::uint32_t& seq, bool& late);
    // A packet that fits no stream followed ends the current one where no
    // other leg goes on with it, or this leg leads the other, or it goes on
    // from the one its leg showed before, held.
    bool restartShown(const Packet& p, std::uint64_t now);
    // The leg holding a packet that `p` goes on from, or null.
    Leg* heldBefore(const Packet& p);
    Stream& restartAt(const Packet& p, std::uint64_t now, std::uint32_t& seq, Verdict& v, Counters& c);
    // A sender found to give 16-bit numbers: the copies taken move to the
    // slots those reach.
    void fold();
    // The bits of a number the sender gives.
    std::uint32_t given(const Packet& p) const { return p.extended && highKept_ ? ~0u : 0xFFFFu; }
    std::uint32_t extend(const Packet& p, std::uint32_t reference) const;
    void noticeWidth(const Packet& p, Leg& leg);
    // The stream of a packet that is not a copy, or null for a restart;
    // `seq` receives its extended number.
    Stream* judge(const Packet& p, const Leg& leg, std::uint64_t now, std::uint32_t& seq);
    Stream* byNeighbours(const Packet& p, std::uint64_t now, std::uint32_t& seq);
    // Its number (from `from`) and timestamp fit stream `s` (`aheadOnly`:
    // past its highest).
    bool fits(const Stream& s, const Packet& p, bool aheadOnly, std::uint32_t from, std::uint32_t& seq) const;
    Stream& restart(std::uint32_t seq, std::uint32_t ts, bool clockGoesOn, std::uint32_t before, std::uint64_t now);
    // Leg `index`, on the stream before `to`, went on into `to` across the
    // restart: it moves there, having lost the end of the one and the
    // beginning of the other.
    void carry(unsigned index, Stream& to, Counters& c);
    // Stream `s` took `seq`: its range and `lost`, and the count of every
    // leg past it or on it.
    void widen(Stream& s, std::uint32_t seq, std::uint32_t ts, std::uint64_t now, Counters& c);
    // Leg `index` brought `seq` of stream `s`; `fresh` when it had not
    // brought that copy before.
    void follow(unsigned index, const Stream& s, std::uint32_t seq, std::uint32_t ts, bool fresh, Counters& c);

    std::uint32_t window_ = kMinWindow;
    std::uint32_t keep_ = 0;  // keepNs in the units of Way::at
    std::vector<Slot> table_;
    std::uint64_t swept_ = 0;   // when the table was last swept
    std::vector<Mark> marks_;
    unsigned blockShift_ = 0;
    // 32-bit numbers, until a sender gives 16 or leaves the high half
    // unchanged over a wrap.
    bool highKept_ = true;
    std::array<Stream, kStreams> streams_{};
    std::uint32_t current_ = 0;  // the current stream's id (0: none yet)
    std::uint32_t clocks_ = 0;
    bool previousOnOtherClock_ = false;
    std::array<Leg, 2> legs_{};
    // The leg whose copies the other brought later (-1: not known yet).
    int leader_ = -1;
};

}  // namespace sim
