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
// - A sender that restarted is followed (a resync that resets both legs):
//   a packet whose number is behind the merged stream but whose timestamp
//   is ahead of it; a leg whose own numbers went back by more than
//   reordering explains, confirmed by the next packet in sequence on that
//   leg (RFC 3550's probation); or a jump past the window on the merged
//   stream and the leg alike. After a restart whose timestamps go on, the
//   stream before keeps its own window, so that a lagging leg still
//   completes what was open; its late copies never pass for the new
//   sender's packets.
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
        std::array<std::uint64_t, 2> legLost{};  // gaps in each leg's own sequence
        std::uint64_t packets = 0;     // packets taken (each number once)
        std::uint64_t lost = 0;        // numbers no leg brought (so far)
        std::uint64_t duplicates = 0;  // second copies of a number taken
        std::uint64_t late = 0;        // too old for the window, or of a stream before a restart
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
        Late,       // too old to tell, or of the stream before a restart
        Resync,     // the first packet of a restarted sender whose timestamps start anew
        Restart,    // the first packet of a restarted sender whose timestamps go on
        Previous,   // a first copy for the stream before a restart (timestamps went on)
    };

    static constexpr std::uint32_t kMinWindow = 4096;
    // The most a 16-bit number can be extended across.
    static constexpr std::uint32_t kMax16Window = 32768;
    // Backward steps on one leg's own sequence that reordering explains.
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

    // Judges one packet; `extended` receives its 32-bit number.
    Verdict offer(const Packet& p, Counters& counters, std::uint32_t* extended = nullptr);

    bool legHave(unsigned leg) const { return legs_[leg].have; }
    // The highest number leg `leg` brought (extended), valid with legHave.
    std::uint32_t legHighest(unsigned leg) const { return legs_[leg].highest; }
    bool have() const { return current_.have; }
    std::uint32_t highest() const { return current_.highest; }

private:
    // The numbers seen of one stream, the last `window` of them.
    struct Window {
        bool have = false;
        std::uint32_t highest = 0;
        std::uint32_t highestTs = 0;
        std::vector<std::uint64_t> bits;
        void start(std::uint32_t size, std::uint32_t seq, std::uint32_t ts);
        bool test(std::uint32_t size, std::uint32_t seq) const;
        void set(std::uint32_t size, std::uint32_t seq);
        void clearRange(std::uint32_t size, std::uint32_t from, std::uint32_t to);  // [from, to)
    };
    struct Leg {
        bool have = false;
        std::uint32_t highest = 0;
        bool haveRaw = false;
        std::uint32_t raw = 0;  // the last number as the sender gave it, for the high-half check
        bool probing = false;   // went back; the next in sequence confirms a restart
        std::uint32_t probe = 0;
    };

    std::uint32_t extend(const Packet& p, std::uint32_t reference) const;
    std::uint32_t effectiveWindow() const { return highKept_ ? window_ : std::min(window_, kMax16Window); }
    void restart(const Packet& p, std::uint32_t seq, bool timestampsGoOn);
    Verdict take(Window& w, std::uint32_t seq, std::uint32_t ts, Counters& c);

    std::uint32_t window_ = kMinWindow;
    bool highKept_ = true;  // senders' high halves are trusted until one is seen unchanged over a wrap
    Window current_;
    Window previous_;          // the stream before a restart whose timestamps went on
    bool havePrevious_ = false;
    std::uint32_t startTs_ = 0;  // the restarted stream's first timestamp
    std::array<Leg, 2> legs_{};
};

}  // namespace sim
