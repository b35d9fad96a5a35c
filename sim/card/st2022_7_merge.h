#pragma once
// The ST 2022-7 merge of one receive pipe: which copy of a packet, from
// either leg, goes on to the frame or audio assembler, and what the legs
// and the merged stream lost.
//
// - Sequence numbers are taken as 32 bits where the sender gives them
//   (RFC 4175's extended sequence number), else extended from their low 16
//   bits. A sender that leaves the high half unchanged across a wrap of the
//   low half is noticed and extended from 16 bits from then on.
// - The window of numbers the merge remembers is sized by time for the
//   stream's packet rate (`windowFor`), so a leg that lags the other by up
//   to the skew the card absorbs still fills what the other lost. A copy
//   already taken is a duplicate; a number behind the window is late.
//
// Streams. A sender that restarts is a second stream to the card, whose
// numbers may overlap the first's; the merge keeps the stream before beside
// the current one, each with its own window, and knows which of the two each
// leg is on. A leg stays on its stream while its own numbers go on: a step
// ahead (a gap: its loss) with timestamps that follow, or with any
// timestamps for a step of up to kMisorder (a clock that stepped, a
// grandmaster change), or a step back within kMisorder (reordering) that is
// not ahead in time. So the lagging leg's packets of the stream before a
// restart are judged against that stream's window, whatever the leading
// leg brought since, and a clock step with the numbers going on is no
// restart at all. A leg's first packet (a receiver that starts while one
// leg lags) is of the stream before when it fits there and not the
// current one.
//
// A leg whose own numbers do not go on, in this order:
// - a leg still on the stream before joins the current one once its packet
//   fits there (a number inside the window, a timestamp that agrees);
// - a packet of the stream before, reordered behind a leg's first packet of
//   the new one, is taken for the stream before;
// - a leg that comes back after a silence joins where the stream is;
// - otherwise the sender restarted, seen first on this leg: at once when
//   its number is behind and its timestamp ahead (timestamps go on:
//   `Restart`); when its timestamp is further than about 45 s from the
//   leg's last either way (timestamps start anew: `Resync`); when it jumps
//   past the window on this leg and the merged stream alike; when it steps
//   back with a timestamp a little back that differs from the one the
//   stream had at that number (a packet reordered on its leg agrees with
//   it and is taken as such). Where the stream had nothing there to
//   compare, the step waits for confirmation by the next packet in
//   sequence on this leg or the same packet on the other (RFC 3550's
//   probation). Meanwhile the packet that raised the doubt is judged as
//   the reordered packet it may be, except that while the other leg has
//   yet to bring its number it is a duplicate: that leg's copy is the one
//   taken, whichever stream it turns out to be of. Once confirmed, the new
//   stream begins at that packet, taken if it was.
//
// Counting. `packets` counts each number once per stream; `duplicates`
// counts every further copy, also a copy of the stream before that the
// lagging leg brings after the restart; `late` counts copies too old for
// their stream's window or of a stream two restarts back. `lost` counts
// numbers inside a stream that no leg brought (so far: a copy that fills
// one takes it back), never the distance between two streams' numbers, and
// nothing before the first number the merge took of a stream. A leg's lost
// counter counts the numbers of its streams that it did not bring while it
// listened (so far: a late packet of its own takes one back): gaps in its
// own sequence, and at a restart the numbers of the stream before after
// its last one and those of the new stream before its first, as far as
// either leg shows where those streams ended and began. A number neither
// leg brought at the seam of two streams cannot be told and is not
// counted.
//
// No sockets, registers or locks: the owner serialises calls.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class St2022_7Merge {
public:
    // Counted into by `offer`; the owner keeps them across resets.
    struct Counters {
        std::array<std::uint64_t, 2> legLost{};  // numbers each leg did not bring
        std::uint64_t packets = 0;     // packets taken (each number once per stream)
        std::uint64_t lost = 0;        // numbers no leg brought (so far)
        std::uint64_t duplicates = 0;  // further copies of a number taken
        std::uint64_t late = 0;        // too old for the window, or of a stream no longer followed
        std::uint64_t resyncs = 0;     // sender restarts followed
    };
    struct Packet {
        unsigned leg = 0;
        std::uint32_t seq = 0;   // low 16 bits, or all 32 with `extended`
        bool extended = false;   // `seq` carries RFC 4175's high half
        std::uint32_t timestamp = 0;
    };
    enum class Verdict {
        Accept,     // the first copy of its number: take it
        Duplicate,  // a copy already taken
        Late,       // too old to tell, or of a stream no longer followed
        Resync,     // the first packet taken of a restarted sender whose timestamps start anew
                    // (the next one taken, when the packet that confirmed it was a copy)
        Restart,    // the first packet of a restarted sender whose timestamps go on
        Previous,   // a first copy for the stream before a restart
    };

    static constexpr std::uint32_t kMinWindow = 4096;
    // The most a 16-bit number can be extended across.
    static constexpr std::uint32_t kMax16Window = 32768;
    // Steps on one leg's own sequence that reordering (back) or a loss
    // across a clock step (ahead) explains.
    static constexpr std::uint32_t kMisorder = 64;

    // A window (a power of two, at least kMinWindow) that holds `windowNs`
    // of a stream of `packetsPerSecond`, twice over.
    static std::uint32_t windowFor(double packetsPerSecond, std::uint64_t windowNs);

    St2022_7Merge() : St2022_7Merge(kMinWindow) {}
    explicit St2022_7Merge(std::uint32_t window);

    // A new window size; forgets the stream.
    void setWindow(std::uint32_t window);
    std::uint32_t window() const { return window_; }
    // Forgets the stream (a pipe that starts again); keeps the window size.
    void reset();

    // Judges one packet; `extended` receives its 32-bit number (in the
    // numbering of the stream it was judged for).
    Verdict offer(const Packet& p, Counters& counters, std::uint32_t* extended = nullptr);

    // Leg `leg` brought a number of the current stream (a leg still on the
    // stream before a restart has not).
    bool legHave(unsigned leg) const { return legs_[leg & 1].have && legs_[leg & 1].stream == stream_; }
    // The highest number leg `leg` brought (extended), valid with legHave.
    std::uint32_t legHighest(unsigned leg) const { return legs_[leg & 1].own.highest; }
    // The stream before the current one ran on a clock of its own (the
    // restart's timestamps started anew): a `Previous` packet's timestamp
    // says nothing of the current stream's.
    bool previousOnOtherClock() const { return havePrevious_ && !previousClockGoesOn_; }
    // Leg `leg` is still on a stream before a restart whose timestamps
    // started anew: its timestamps say nothing of the current stream's.
    bool legOnOtherClock(unsigned leg) const
    {
        const Leg& l = legs_[leg & 1];
        return l.have && l.stream != stream_ && !(onPrevious(l) && previousClockGoesOn_);
    }
    bool have() const { return current_.have; }
    std::uint32_t highest() const { return current_.highest; }

private:
    // Which of the last `size` numbers up to `highest` were seen (a power
    // of two of bits, indexed by the number's low bits).
    using Bits = std::vector<std::uint64_t>;
    // The numbers seen of one stream, the last `window` of them.
    struct Window {
        bool have = false;
        std::uint32_t highest = 0;
        std::uint32_t highestTs = 0;
        std::uint32_t firstTs = 0;  // of the packet it began at
        // Numbers before `floor` were never counted lost (the merge had
        // not seen the stream yet); `floorOn` until they fall behind.
        std::uint32_t floor = 0;
        bool floorOn = false;
        std::uint32_t begin = 0;   // the lowest number known of the stream
        int starter = -1;          // the leg that showed the restart, while it listened before
        std::uint32_t starterFrom = 0;  // its first number of the stream
        Bits bits;
        // The timestamp of the first number set in each word of `bits`
        // since it was last empty: what the stream's clock said there.
        std::vector<std::uint32_t> wordTs;
        enum class Fit { Unknown, Fits, Differs };
        // Begins at `seq`, taken or (a packet that raised a doubt) not.
        void start(std::uint32_t size, std::uint32_t seq, std::uint32_t ts, bool taken);
        void set(std::uint32_t size, std::uint32_t seq, std::uint32_t ts);
        // Whether timestamp `ts` agrees with what the stream had around
        // number `seq` (Unknown where it had nothing there).
        Fit fits(std::uint32_t size, std::uint32_t seq, std::uint32_t ts) const;
        void narrow(std::uint32_t before, std::uint32_t after);
    };
    // One leg's own numbers on one stream.
    struct Own {
        std::uint32_t highest = 0;
        // Numbers before `floor` were never counted as this leg's loss.
        std::uint32_t floor = 0;
        bool floorOn = false;
        Bits bits;
    };
    struct Leg {
        bool have = false;
        std::uint32_t stream = 0;     // which stream it is on (see stream_)
        Own own;                      // its numbers there
        std::uint32_t highestTs = 0;  // the timestamp of its highest number
        bool haveRaw = false;
        std::uint32_t raw = 0;        // the last number as the sender gave it, for the high-half check
        // A step back that may be a restart: the packet and whether it was taken.
        bool probing = false;
        std::uint32_t pending = 0;
        std::uint32_t pendingTs = 0;
        bool pendingTaken = false;
        // Its numbers on the stream it left (`left.highest` where it left
        // it); while that is the stream before the current one, what
        // follows there is counted as its loss once no leg is on it.
        Own left;
        std::uint32_t leftStream = 0;
        bool haveLeft = false;
        bool tailPending = false;
    };

    std::uint32_t extend(const Packet& p, std::uint32_t reference) const;
    std::uint32_t effectiveWindow() const { return highKept_ ? window_ : std::min(window_, kMax16Window); }
    void noticeWidth(const Packet& p, Leg& leg);
    Verdict judge(const Packet& p, Counters& c, std::uint32_t& seq);
    Verdict take(Window& w, unsigned leg, std::uint32_t seq, std::uint32_t ts, Counters& c);
    Verdict takeFor(Window* w, unsigned leg, std::uint32_t seq, std::uint32_t ts, Counters& c);
    // Leg `leg` brought `seq` of the stream it is on, or of the one it left.
    void noteOwn(unsigned leg, std::uint32_t seq, std::uint32_t ts, Counters& c);
    void noteLeft(unsigned leg, std::uint32_t seq, Counters& c);
    // Leg `leg` is on stream `stream` from `seq` on; it counts as lost
    // what it did not bring from `from` on.
    void place(unsigned leg, std::uint32_t seq, std::uint32_t ts, std::uint32_t from, std::uint32_t stream);
    void leave(Leg& leg);
    void restart(unsigned leg, std::uint32_t seq, std::uint32_t ts, bool taken, bool clockGoesOn,
                 Counters& c);
    Verdict confirm(unsigned prober, unsigned leg, std::uint32_t seq, std::uint32_t ts, Counters& c);
    void settleTails(Counters& c);
    bool onPrevious(const Leg& leg) const { return havePrevious_ && leg.have && leg.stream + 1 == stream_; }

    std::uint32_t window_ = kMinWindow;
    // 32-bit numbers, until a sender gives 16 or leaves the high half
    // unchanged over a wrap.
    bool highKept_ = true;
    Window current_;
    Window previous_;            // the stream before the last restart
    bool havePrevious_ = false;
    bool previousClockGoesOn_ = false;  // the current stream's timestamps go on from the one before
    std::uint32_t stream_ = 0;   // counts restarts: the current stream's number
    // A confirmed restart whose first packet was a copy: the next one taken
    // says so.
    bool resyncPending_ = false;
    std::array<Leg, 2> legs_{};
};

}  // namespace sim
