#pragma once
// What a receive pipe of the media side keeps (st2110_receive.cpp): the
// merge of its legs, the units being assembled, what waits in the card's
// receive buffer and what is on its way to host memory.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/card/dma_channel.h"
#include "sim/card/st2022_7_merge.h"

namespace sim::media {

// A video frame (or field, or ProRes frame) being received.
struct OpenUnit {
    std::uint32_t timestamp = 0;
    bool ended = false;  // of the stream a restart ended (ReceiveState::ended)
    std::optional<std::uint32_t> highestSeq;  // of the first copies it took
    std::vector<std::uint8_t> staging;  // empty while written straight into host memory
    std::size_t size = 0;               // bytes of an uncompressed unit
    std::size_t filled = 0;
    // A unit written straight into the host's buffers: the descriptors
    // taken for its parts when it opened, in the channel's order, of the
    // channel's run `run`; `failed` once a write was refused.
    std::vector<DmaChannel::Descriptor> direct;
    std::uint64_t run = 0;
    bool failed = false;
    bool marker = false;
    std::vector<std::size_t> partFilled;  // bytes that arrived, per descriptor of the unit
    std::array<bool, 2> passed{};  // the leg sent a later frame or this one's marker
    // Steady time the first leg passed it, or a unit opened after it; 0
    // while neither happened.
    std::uint64_t passedAt = 0;
    // A ProRes unit's pieces, as runs of consecutive numbers whose bytes lie
    // one after another in `staging`, in the order the runs began: a piece
    // numbered after the last run's last piece extends that run (a stream in
    // order is one run, appended to); any other piece begins a run. The
    // runs are laid out in number order when the unit is written out.
    struct Run {
        std::uint32_t first = 0;  // number of its first piece
        std::uint32_t count = 0;  // pieces
        std::size_t at = 0;       // where its bytes begin in `staging`
        std::size_t length = 0;   // bytes its pieces carried
        std::size_t kept = 0;     // of them, in `staging`: the rest found the host's buffer full
    };
    std::vector<Run> runs;
    std::optional<std::uint32_t> endSeq;  // number of the piece that carried the marker
    std::size_t largestPiece = 0;
};
// A finished unit's bytes, shared by its descriptors (one per part of
// a frame) until the last is written out.
using Bytes = std::shared_ptr<std::vector<std::uint8_t>>;
struct UnitBytes {
    Bytes buffer;
    std::size_t offset = 0;
    std::size_t length = 0;
    const std::uint8_t* data() const { return buffer->data() + offset; }
    // Of `length`, the bytes the buffer holds: a ProRes unit longer than
    // the host's buffer keeps only what fits. (No buffer: the bytes went
    // straight into host memory, all of them.)
    std::size_t stored() const
    {
        return buffer ? std::min(length, buffer->size() - std::min(offset, buffer->size())) : length;
    }
};
// A finished unit that waits in the card's receive buffer.
struct HeldUnit {
    UnitBytes bytes;
    std::uint32_t timestamp = 0;
    bool lost = false;
    std::size_t arrived = 0;  // bytes that came from the network
};
// A unit on its way to host memory. Its descriptor, and so its place
// in the write-back ring, is taken under the receive lock; the copy runs
// once the lock is let go, so that writing out a frame of megabytes
// holds up neither the card's other pipes, nor a sending card that
// delivers to this one, nor register access (a thread that is
// preempted while it copies would hold them all for its time slice).
// The record follows the copy, in the channel's order.
struct WriteOut {
    unsigned channel = 0;  // index into channels_
    std::uint64_t run = 0;  // the channel's run the descriptor belongs to
    UnitBytes bytes;
    std::uint64_t address[2] = {0, 0};
    std::size_t length[2] = {0, 0};
    std::uint64_t words[3] = {0, 0, 0};  // the record once the copy succeeded
    std::uint32_t timestamp = 0;
    // Where the buffer goes back for the next unit, once written.
    std::vector<std::vector<std::uint8_t>>* spare = nullptr;
};
struct WriteQueue {
    // Held by the thread that writes the queue's units out, from taking
    // them to writing their records, so that records keep their order.
    std::mutex order;
    std::deque<WriteOut> units;         // guarded by its pipe's lock
    std::atomic<std::size_t> count{0};  // units queued, read without the lock
};
// Audio packets that wait for their turn, by extended sequence number, in
// the order the numbers go on. The numbers are 32-bit and wrap, and a
// 16-bit sender's are extended from 0: one whose first number is above
// 32,767 wraps within its first half a wrap. So they are kept by their
// distance from a point half the number space before the first that came
// while none waited (and moved on with the earliest, where some always
// wait): a wrap among those that wait leaves them in the sender's order.
// Those that wait lie within the merge's window of one another, far less
// than half the space.
class WaitingAudio {
public:
    struct Packet {
        std::vector<std::uint8_t> payload;
        std::uint32_t timestamp = 0;
    };
    bool empty() const { return byPlace_.empty(); }
    std::size_t size() const { return byPlace_.size(); }
    // False where `seq` waits already.
    bool add(std::uint32_t seq, Packet packet)
    {
        if (byPlace_.empty()) {
            anchor_ = seq - kHalf;
        }
        return byPlace_.emplace(seq - anchor_, std::move(packet)).second;
    }
    // The earliest number that waits, and its packet (not empty).
    std::uint32_t firstSeq() const { return byPlace_.begin()->first + anchor_; }
    Packet& first() { return byPlace_.begin()->second; }
    void dropFirst()
    {
        byPlace_.erase(byPlace_.begin());
        if (!byPlace_.empty()) {
            const std::int64_t drift = std::int64_t{byPlace_.begin()->first} - kHalf;
            if (drift >= kHalf / 2 || -drift >= kHalf / 2) {
                rebase();  // once every 2^30 numbers, at most
            }
        }
    }
    void clear() { byPlace_.clear(); }

private:
    static constexpr std::uint32_t kHalf = 1u << 31;
    // The point half the space behind the earliest that waits again.
    void rebase()
    {
        const std::uint32_t by = byPlace_.begin()->first - kHalf;
        std::map<std::uint32_t, Packet> moved;
        for (auto& [place, packet] : byPlace_) {
            moved.emplace_hint(moved.end(), place - by, std::move(packet));
        }
        byPlace_ = std::move(moved);
        anchor_ += by;
    }

    std::uint32_t anchor_ = 0;
    std::map<std::uint32_t, Packet> byPlace_;  // by number less anchor_
};

// On cache lines of its own: threads that read different pipes' streams
// write their pipes' states with every datagram.
struct alignas(64) ReceiveState {
    St2022_7Merge merge;
    bool sized = false;  // the merge's window is sized for the pipe's rate
    std::array<std::uint64_t, 2> legSeenAt{};  // steady time of each leg's last packet
    // Per leg: the steady time up to which its port delivered what reached
    // the pipe's socket, where the port says so (namespace ports do).
    std::array<std::uint64_t, 2> horizon{};
    std::uint64_t firstAt = 0;                 // steady time of the stream's first packet
    // Per leg: the timestamp of its first packet of the stream, and whether
    // it has since come as far as the other leg's first. A leg that began
    // behind the other (both joined a running sender, one with more delay)
    // brings units the other never had: until it catches up, a unit the
    // other leg made whole waits for it to pass, so that those go out first.
    std::array<std::optional<std::uint32_t>, 2> legFirst;
    std::array<bool, 2> caughtUp{};
    std::deque<OpenUnit> units;  // oldest first; those of the ended stream before the rest
    // The merge's stream of the last packet, and the stream a restart whose
    // timestamps (audio: numbers) began anew ended, while a leg that lags
    // may still bring its last units (audio: packets): they go out first,
    // once every leg that carries the stream passed the restart or the skew
    // window did (0: none waits).
    std::uint32_t stream = 0;
    std::uint32_t ended = 0;
    std::uint64_t endedAt = 0;  // steady time of that restart
    // Audio: the run before the pipe's first stream (it joined after a
    // restart, a leg still before it) was met and waits as an ended one.
    bool precededSeen = false;
    std::optional<std::uint32_t> endedLastWritten;  // video: timestamp of its last unit written out
    std::optional<std::uint32_t> lastWritten;  // timestamp of the last unit written out
    // The merged stream's highest number when it was: a first copy beyond
    // it is no late part of what was written, whatever its timestamp.
    std::optional<std::uint32_t> lastWrittenSeq;
    // ProRes: the number after the marked piece of the last unit written
    // out, where it had one: the next unit's first piece, unless that unit's
    // first pieces came on no leg.
    std::optional<std::uint32_t> proresNext;
    // Audio packets wait here only while one before them is missing and
    // another leg may still bring it.
    WaitingAudio pending;
    std::size_t pendingBytes = 0;  // payload bytes of `pending`
    std::optional<std::uint32_t> nextSeq;  // the next audio packet to write out
    // Audio of the ended stream, as `pending` and `nextSeq` are of the
    // current one.
    WaitingAudio endedPending;
    std::optional<std::uint32_t> endedNextSeq;
    // Audio: each leg's last packets the merge did not take. A restart's
    // first packet whose numbers land where the stream before could still
    // reach waits, not taken, for the next one to confirm it: the stream
    // then begins with it, and it goes out from here.
    struct NotTaken {
        std::uint16_t seq = 0;  // as the sender gave it
        std::uint32_t timestamp = 0;
        std::vector<std::uint8_t> payload;
    };
    static constexpr std::size_t kNotTakenKept = 2;  // as many as the merge keeps jumps of a leg
    std::array<std::deque<NotTaken>, 2> notTaken;
    std::uint64_t gapAt = 0;               // steady time that packet was first found missing
    std::vector<std::uint8_t> audio;  // one transfer being filled
    std::size_t audioFill = 0;
    std::uint32_t audioTimestamp = 0;
    std::deque<HeldUnit> held;
    std::size_t heldBytes = 0;
    std::vector<std::vector<std::uint8_t>> spare;  // staging buffers of written units
    // Video: the units the pipe may still open (see kUnitRateMargin),
    // and the steady time they were last counted up to (0: not yet).
    double unitCredit = 0;
    std::uint64_t creditAt = 0;
};

}  // namespace sim::media
