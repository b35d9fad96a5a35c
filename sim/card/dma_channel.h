#pragma once
// One DMA channel of the ST 2110 function's media side: a descriptor FIFO
// the host pushes buffer addresses into, and a write-back ring in host
// memory into which the card writes one record per finished descriptor.
//
// Register block (BAR 1, 0x2000000 + channel x 0x100 + 0x8000 for receive +
// 0x2000 for audio):
//   0x00  32  control: bit 0 enable, bit 1 FIFO reset (a rising edge
//             rewinds the write-back index; it drops the queued descriptors
//             of an enabled channel, and of a send channel that has run
//             since the last reset: what a stopped receive channel or a
//             fresh send channel holds was queued for its start), bit 2
//             stop request (the
//             engine stops whatever bit 0 says, queued descriptors are dropped
//             and the write-back index rewinds), bit 4 timed start (send),
//             bit 5 JPEG XS (receive), bits 8-11 frame divisor, bit 12 and
//             bit 16 ProRes with one or two buffers per descriptor
//   0x04  32  status: bit 0 running, bit 1 descriptor FIFO ran empty
//             (receive: a frame found no descriptor; latched until the
//             engine starts again), bit 3 the timed start found its
//             time already past (send: the first descriptor still goes
//             out under the start time, late), bits 16-31 FIFO depth
//   0x08  64  descriptor push: buffer address | first-of-frame (bit 0) |
//             last-of-frame (bit 1); with two buffers per descriptor, two
//             pushes make one descriptor
//   0x10  32  bytes per descriptor
//   0x14  32  records in the write-back ring
//   0x18  64  device address of the write-back ring
//   0x2c  32  send start time (RTP timestamp of the first descriptor)
//   0x40  32  send, ProRes: byte count of the buffer pushed just before
//
// Write-back record (16 bytes, 24 on a receive channel with two buffers per
// descriptor), little-endian 64-bit words: word 0 bit 0 end, bit 1 abort,
// bit 2 lengths valid, bit 3 "No-Desc", bit 4 out of bounds, bit 5 stream
// lost, bit 7 frame longer than the buffer, bit 23 not-written marker (the
// card writes 0), bits 32-63 frame length of buffer 0; word 1 bits 0-31
// RTP timestamp, bits 32-63 bytes written to buffer 0; word 2 the same
// pair for buffer 1. The card writes everything after the first 32-bit
// word first and that word last, so a record whose bit 23 reads 0 is whole.
//
// A send channel whose FIFO runs dry while it runs writes a "No-Desc"
// record (abort and "No-Desc", end clear) at its current write-back index
// without advancing it and stops by itself. A receive channel that has no
// descriptor for a finished frame drops the frame and shows FIFO empty.
//
// Faults for tests: `stall` freezes the engine (no descriptor is taken and a
// stop request is not honoured until the stall ends); `writebacks off`
// consumes descriptors without writing their records; `hold dry` keeps a
// send engine that has run out of descriptors running, with the record of
// the descriptor it finished last and its "No-Desc" record kept back.
// Released, a waiting engine runs dry right after the host's next status
// read, which still says running: a descriptor the host pushes next lands
// in a stopped FIFO, as a push does that races the engine running dry.
//
// Not thread-safe: the media side's mutex guards every channel.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace sim {

class Iommu;

class DmaChannel {
public:
    static constexpr std::uint64_t kWindow = 0x2000000;
    static constexpr std::uint64_t kStride = 0x100;
    static constexpr std::uint64_t kReceiveOffset = 0x8000;
    static constexpr std::uint64_t kAudioOffset = 0x2000;
    static constexpr unsigned kChannels = 16;  // per direction and bank
    static constexpr std::uint16_t kFifoDepth = 16;

    static constexpr std::uint64_t kControl = 0x00;
    static constexpr std::uint64_t kStatus = 0x04;
    static constexpr std::uint64_t kPush = 0x08;
    static constexpr std::uint64_t kTransferSize = 0x10;
    static constexpr std::uint64_t kRingRecords = 0x14;
    static constexpr std::uint64_t kRingAddress = 0x18;
    static constexpr std::uint64_t kStartTime = 0x2c;
    static constexpr std::uint64_t kByteCount = 0x40;

    static constexpr std::uint32_t kEnable = 1u << 0;
    static constexpr std::uint32_t kFifoReset = 1u << 1;
    static constexpr std::uint32_t kStopRequest = 1u << 2;
    static constexpr std::uint32_t kTimedStart = 1u << 4;

    static constexpr std::uint64_t kWbEnd = 1u << 0;
    static constexpr std::uint64_t kWbAbort = 1u << 1;
    static constexpr std::uint64_t kWbLengthsValid = 1u << 2;
    static constexpr std::uint64_t kWbNoDesc = 1u << 3;
    static constexpr std::uint64_t kWbLost = 1u << 5;
    static constexpr std::uint64_t kWbTooLong = 1u << 7;

    // Where a channel's block is; nothing for an offset outside every block.
    struct Location {
        bool receive = false;
        bool audio = false;
        unsigned number = 0;
        std::uint64_t offset = 0;  // inside the block
    };
    static std::optional<Location> locate(std::uint64_t barOffset);
    static std::uint64_t blockBase(bool receive, bool audio, unsigned number);

    DmaChannel(bool receive, bool audio, unsigned number);

    std::uint32_t read32(std::uint64_t offset) const;
    std::uint64_t read64(std::uint64_t offset) const;
    void write32(std::uint64_t offset, std::uint32_t value);
    void write64(std::uint64_t offset, std::uint64_t value);

    struct Descriptor {
        std::uint64_t address[2] = {0, 0};
        std::uint32_t bytes[2] = {0, 0};  // send, ProRes: what the host wrote to 0x40
        bool first = false;
        bool last = false;
    };

    // --- the card's side ------------------------------------------------
    bool receive() const { return receive_; }
    bool audio() const { return audio_; }
    unsigned number() const { return number_; }
    std::string name() const;
    bool running() const { return running_; }
    bool stalled() const { return stalled_; }
    // Running, not stalled, and (send) past the timed start's enable.
    bool active() const { return running_ && !stalled_; }
    std::uint32_t control() const { return control_; }
    std::uint32_t transferSize() const { return transferSize_; }
    unsigned frameDivisor() const;
    int proresMode() const;  // 0, 1 or 2
    std::uint32_t startTime() const { return startTime_; }
    // True once, after the host enabled a send channel with a timed start.
    bool takeStartRequest();
    std::size_t queued() const { return fifo_.size(); }

    // The next descriptor, taken out of the FIFO; nothing when empty.
    std::optional<Descriptor> take();
    // Puts a descriptor taken in this run back at the head of the FIFO (the
    // last taken first): the card found no use for it after all.
    void giveBack(const Descriptor& d);
    // Writes a record at the write-back index and advances it (unless
    // `advance` is false). False when the ring is not set up or the IOMMU
    // refused the access.
    bool writeRecord(Iommu& iommu, std::uint64_t word0, std::uint64_t word1, std::uint64_t word2, bool advance);
    // A send channel ran dry: "No-Desc" record, then it stops by itself.
    // False when the `hold dry` fault keeps it running instead.
    bool underrun(Iommu& iommu);
    // After each status read of the host: a released hold runs dry now.
    void statusRead(Iommu& iommu);
    void setFifoEmpty(bool empty) { fifoEmpty_ = empty; }
    void setOldTimestamp(bool old) { oldTimestamp_ = old; }

    // Faults.
    void setStalled(bool stalled);
    void setWritebacks(bool on) { writebacks_ = on; }
    bool writebacks() const { return writebacks_; }
    // True holds the engine's running dry; false lets an engine that waits
    // to run dry do so after the next status read, and ends the fault.
    void setHoldDry(bool hold);
    bool holdDry() const { return dryHold_ != DryHold::off; }
    // The engine ran out of descriptors and waits, held, to run dry.
    bool dryDue() const { return dryDue_; }

    struct Counters {
        std::uint64_t pushed = 0;
        std::uint64_t taken = 0;
        std::uint64_t records = 0;
        std::uint64_t noDesc = 0;
        std::uint64_t overflow = 0;   // pushes into a full FIFO (dropped)
        std::uint64_t dropped = 0;    // queued descriptors dropped by a reset or stop
        std::uint64_t recordFaults = 0;
    };
    const Counters& counters() const { return counters_; }
    std::uint32_t writebackIndex() const { return wbIndex_; }
    // Moves on whenever the write-back index rewinds (FIFO reset, stop,
    // reset): a record meant for an earlier run must not be written into
    // the ring of a later one.
    std::uint64_t run() const { return run_; }

    // Function-level reset.
    void reset();

private:
    enum class DryHold { off, hold, release };

    bool writeRecordNow(Iommu& iommu, std::uint64_t word0, std::uint64_t word1, std::uint64_t word2,
                        bool advance);
    void setControl(std::uint32_t value);
    void stopEngine();
    std::uint32_t recordSize() const { return receive_ && proresMode() >= 2 ? 24 : 16; }

    const bool receive_;
    const bool audio_;
    const unsigned number_;
    std::uint32_t control_ = 0;
    std::uint32_t transferSize_ = 0;
    std::uint32_t ringRecords_ = 0;
    std::uint64_t ringAddress_ = 0;
    std::uint32_t startTime_ = 0;
    bool running_ = false;
    bool ranSinceReset_ = false;  // enabled since the last FIFO reset
    bool startRequest_ = false;
    bool stopPending_ = false;
    bool stalled_ = false;
    bool writebacks_ = true;
    bool fifoEmpty_ = false;
    bool oldTimestamp_ = false;
    DryHold dryHold_ = DryHold::off;
    bool dryDue_ = false;
    std::optional<std::array<std::uint64_t, 3>> heldRecord_;  // words of a record kept back
    std::uint32_t wbIndex_ = 0;
    std::uint64_t run_ = 0;
    std::deque<Descriptor> fifo_;
    std::optional<Descriptor> partial_;  // first half of a two-buffer descriptor
    Counters counters_;
};

}  // namespace sim
