#pragma once
// What a send pipe of the media side keeps between two runs of its engine
// (st2110_send.cpp): the descriptor being sent, its packet plan and
// sequence numbers, and the batch of packets on their way to the ports.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/card/dma_channel.h"
#include "sim/card/media_network.h"

namespace sim::media {

struct Segment {
    std::uint16_t line = 0;
    std::uint16_t pixelOffset = 0;
    std::uint16_t length = 0;  // bytes
    std::uint32_t bufferOffset = 0;
};
struct PacketPlan {
    std::uint32_t firstSegment = 0;
    std::uint16_t segments = 0;
};
struct Outgoing {
    unsigned leg = 0;
    std::uint64_t due = 0;
    Datagram datagram;
};
struct SendState {
    bool started = false;
    bool waiting = false;  // timed start not reached yet
    std::uint64_t startNs = 0;
    std::optional<DmaChannel::Descriptor> current;
    std::vector<std::uint8_t> data;
    std::uint64_t dataAddress = 0;  // of the descriptor's buffer
    std::size_t dataRead = 0;       // bytes of `data` read from it so far
    std::uint64_t unitStartNs = 0;  // frame/field (video) or first packet (audio) time
    std::uint32_t unitIndex = 0;    // descriptor index in its unit
    std::uint32_t packet = 0;       // next packet of the descriptor
    std::uint32_t packets = 0;      // packets of the descriptor
    std::uint32_t firstPacket = 0;  // of the descriptor, in its unit
    std::uint64_t nextDue = 0;      // the next descriptor's time
    std::uint64_t descriptorNs = 0; // the time the current descriptor's packets span
    std::uint32_t seq = 0;          // extended sequence number
    std::uint32_t startSeq = 0;     // `seq` at the last new stream's start
    std::uint32_t wireSeq = 0;      // `seq` after the last packet a stream sent
    bool newStream = true;          // programmed since it last started
    bool firstSent = false;         // a descriptor began since the start
    std::uint64_t field = 0;        // unit number on the grid
    std::vector<Segment> segments;  // plan of one unit
    std::vector<PacketPlan> plan;
    std::uint64_t planKey = 0;
    std::array<std::optional<Outgoing>, 2> held;  // reorder fault
    std::vector<std::uint8_t> rtp;  // the packet being built, reused
    // The packet count (essence register 0x50) not yet in the register
    // file: the engine has no access to it, a read brings it up to date.
    std::optional<std::uint32_t> unpublishedCount;
};

// Outgoing packets whose buffers are used again batch after batch, so
// that sending allocates nothing once the first batches have run.
class OutBatch {
public:
    // The next slot, its payload empty with its capacity kept.
    Outgoing& add()
    {
        if (size_ == items_.size()) {
            items_.emplace_back();
        }
        Outgoing& o = items_[size_++];
        o.datagram.payload.clear();
        return o;
    }
    void push(Outgoing&& o) { add() = std::move(o); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    const Outgoing* begin() const { return items_.data(); }
    const Outgoing* end() const { return items_.data() + size_; }

private:
    std::vector<Outgoing> items_;
    std::size_t size_ = 0;
};

}  // namespace sim::media
