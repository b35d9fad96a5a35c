/*
 * Turns host register accesses on one media channel into engine state: queued descriptors, a run
 * flag and a position in the write-back ring. Host writes arrive through write32 and write64, and
 * changes of the control register start, pause, stop or rewind the channel. The card's side takes
 * descriptors, writes their records through the IOMMU, and calls underrun when a send channel has
 * none left. Stops and resets rewind the ring position and raise run_ with it, so the two have to
 * change together.
 */
#include "sim/card/dma_channel.h"

#include <cstring>

#include <fmt/format.h>

#include "sim/card/iommu.h"

namespace sim {

// Peels the offset apart from the largest step down, keeping the remainder each time. For
// 0x200A308 the window leaves 0xA308, so receive; then 0x2308, so audio; then 0x308, which is
// channel 3, register 0x08.
std::optional<DmaChannel::Location> DmaChannel::locate(std::uint64_t barOffset)
{
    if (barOffset < kWindow || barOffset >= kWindow + kReceiveOffset * 2) {
        return std::nullopt;
    }
    std::uint64_t rel = barOffset - kWindow;
    Location at;
    at.receive = rel >= kReceiveOffset;
    rel %= kReceiveOffset;
    if (rel >= kAudioOffset * 2) {
        return std::nullopt;
    }
    at.audio = rel >= kAudioOffset;
    rel %= kAudioOffset;
    at.number = static_cast<unsigned>(rel / kStride);
    // Sixteen blocks fill only 0x1000 of the 0x2000 between banks, so numbers 16 to 31 fall into a
    // gap.
    if (at.number >= kChannels) {
        return std::nullopt;
    }
    at.offset = rel % kStride;
    return at;
}

// Inverse of locate for numbers below kChannels: receive, audio, 3 gives 0x200A300. The number is
// not checked here.
std::uint64_t DmaChannel::blockBase(bool receive, bool audio, unsigned number)
{
    return kWindow + number * kStride + (receive ? kReceiveOffset : 0) + (audio ? kAudioOffset : 0);
}

DmaChannel::DmaChannel(bool receive, bool audio, unsigned number)
    : receive_(receive), audio_(audio), number_(number)
{
}

// The middle letter follows the control register, so a video channel's name can change while it
// lives: Tv00 becomes Tp00 once a ProRes bit is set.
std::string DmaChannel::name() const
{
    return fmt::format("{}{}{:02}", receive_ ? 'R' : 'T', audio_ ? 'a' : (proresMode() > 0 ? 'p' : 'v'), number_);
}

unsigned DmaChannel::frameDivisor() const
{
    // Control 0x301 gives 3 on a video channel. A field of 0 counts as 1, so the result is never
    // zero.
    const unsigned k = (control_ >> 8) & 0xF;
    return audio_ || k == 0 ? 1 : k;
}

int DmaChannel::proresMode() const
{
    // Tested first, so bit 16 wins when bit 12 is set as well.
    if ((control_ & 0x10000u) != 0) {
        return 2;
    }
    return (control_ & 0x1000u) != 0 ? 1 : 0;
}

std::uint32_t DmaChannel::read32(std::uint64_t offset) const
{
    switch (offset) {
    case kControl:
        return control_;
    case kStatus:
        // The upper half is the constant depth, not the fill level: a running channel with no
        // flags reads 0x00100001.
        return (running_ ? 1u : 0u) | (receive_ && fifoEmpty_ ? 2u : 0u) | (!receive_ && oldTimestamp_ ? 8u : 0u)
               | static_cast<std::uint32_t>(kFifoDepth) << 16;
    case kTransferSize:
        return transferSize_;
    case kRingRecords:
        return ringRecords_;
    case kRingAddress:
        return static_cast<std::uint32_t>(ringAddress_);
    case kRingAddress + 4:
        return static_cast<std::uint32_t>(ringAddress_ >> 32);
    case kStartTime:
        return startTime_;
    default:
        return 0;
    }
}

std::uint64_t DmaChannel::read64(std::uint64_t offset) const
{
    return read32(offset) | static_cast<std::uint64_t>(read32(offset + 4)) << 32;
}

void DmaChannel::write32(std::uint64_t offset, std::uint32_t value)
{
    switch (offset) {
    case kControl:
        setControl(value);
        return;
    case kTransferSize:
        transferSize_ = value;
        return;
    case kRingRecords:
        ringRecords_ = value;
        return;
    case kRingAddress:
        ringAddress_ = (ringAddress_ & ~0xFFFFFFFFull) | value;
        return;
    case kRingAddress + 4:
        ringAddress_ = (ringAddress_ & 0xFFFFFFFFull) | static_cast<std::uint64_t>(value) << 32;
        return;
    case kStartTime:
        startTime_ = value;
        return;
    case kByteCount:
        // Belongs to the buffer pushed just before.
        if (partial_) {
            partial_->bytes[0] = value;
        } else if (!fifo_.empty()) {
            Descriptor& last = fifo_.back();
            // In two-buffer mode a descriptor enters the FIFO only with its second push, so a
            // count that arrives now is for buffer 1.
            last.bytes[proresMode() >= 2 ? 1 : 0] = value;
        }
        return;
    case kPush:
    case kPush + 4:
        // A push is one 64-bit store; its halves alone mean nothing.
        return;
    default:
        return;
    }
}

void DmaChannel::write64(std::uint64_t offset, std::uint64_t value)
{
    // Other registers split into two 32-bit writes, low half first, so one store at 0x18 sets the
    // whole ring address.
    if (offset != kPush) {
        write32(offset, static_cast<std::uint32_t>(value));
        write32(offset + 4, static_cast<std::uint32_t>(value >> 32));
        return;
    }
    ++counters_.pushed;
    // The two low bits carry flags: 0x1003 means address 0x1000, first and last.
    const std::uint64_t address = value & ~3ull;
    if (proresMode() >= 2 && !partial_) {
        Descriptor d;
        d.address[0] = address;
        d.first = (value & 1) != 0;
        d.last = (value & 2) != 0;
        partial_ = d;
        return;
    }
    Descriptor d;
    if (partial_) {
        d = *partial_;
        partial_.reset();
        // Only the address comes from the second push; the flags were taken from the first.
        d.address[1] = address;
    } else {
        d.address[0] = address;
        d.first = (value & 1) != 0;
        d.last = (value & 2) != 0;
    }
    // Tested after partial_ is used up, so a two-buffer descriptor is dropped as a pair and the
    // next push starts a new one.
    if (fifo_.size() >= kFifoDepth) {
        ++counters_.overflow;
        return;
    }
    // A push does not clear the ran-empty flag: the host reads it before
    // it pushes, and a frame dropped in between would go unreported.
    fifo_.push_back(d);
}

void DmaChannel::setControl(std::uint32_t value)
{
    const std::uint32_t old = control_;
    control_ = value;
    if ((value & kFifoReset) != 0 && (old & kFifoReset) == 0) {
        wbIndex_ = 0;
        ++run_;
        partial_.reset();
        heldRecord_.reset();  // the run it belonged to is over
        dryDue_ = false;
        // A receive channel's host queues its buffers before the start that
        // pulses this bit, so they stay. A send channel that has run is
        // restarted by pulsing it before its first new descriptor, so what
        // is still queued from the run before (a push that raced the engine
        // running dry) goes.
        if ((old & kEnable) != 0 || (!receive_ && ranSinceReset_)) {
            counters_.dropped += fifo_.size();
            fifo_.clear();
        }
        ranSinceReset_ = false;
    }
    // A stop wins over enable in the same write. A stalled engine only notes it, and setStalled
    // carries it out later.
    if ((value & kStopRequest) != 0) {
        if (stalled_) {
            stopPending_ = true;
        } else {
            stopEngine();
        }
        return;
    }
    // Looks at running_, not at an edge of bit 0, so an engine that stopped by itself can be
    // enabled again. Writing 3 does not start it, because the reset bit must be clear.
    if ((value & kEnable) != 0 && (value & kFifoReset) == 0 && !running_) {
        running_ = true;
        ranSinceReset_ = true;
        oldTimestamp_ = false;
        fifoEmpty_ = false;
        startRequest_ = !receive_;
    } else if ((value & kEnable) == 0 && running_ && !stalled_) {
        // Cleared enable without a stop request: the engine pauses where it is.
        running_ = false;
    }
}

// Leaves ranSinceReset_ set, so descriptors pushed to a send channel between this stop and the
// next FIFO reset are dropped by that reset.
void DmaChannel::stopEngine()
{
    running_ = false;
    startRequest_ = false;
    stopPending_ = false;
    dryDue_ = false;
    heldRecord_.reset();
    counters_.dropped += fifo_.size();
    fifo_.clear();
    partial_.reset();
    wbIndex_ = 0;
    ++run_;
}

bool DmaChannel::takeStartRequest()
{
    const bool r = startRequest_;
    startRequest_ = false;
    return r;
}

std::optional<DmaChannel::Descriptor> DmaChannel::take()
{
    // An empty result also covers a stopped or stalled engine, so it does not by itself mean that
    // the FIFO ran dry.
    if (!active() || fifo_.empty()) {
        return std::nullopt;
    }
    Descriptor d = fifo_.front();
    fifo_.pop_front();
    ++counters_.taken;
    dryDue_ = false;
    return d;
}

void DmaChannel::giveBack(const Descriptor& d)
{
    // There is no depth check: if the host has refilled the FIFO meanwhile, it holds more than
    // kFifoDepth for a while.
    fifo_.push_front(d);
    --counters_.taken;
}

bool DmaChannel::writeRecord(Iommu& iommu, std::uint64_t word0, std::uint64_t word1, std::uint64_t word2,
                             bool advance)
{
    // A record kept back goes first: the ring keeps the engine's order.
    if (heldRecord_) {
        const std::array<std::uint64_t, 3> held = *heldRecord_;
        heldRecord_.reset();
        writeRecordNow(iommu, held[0], held[1], held[2], true);
    }
    // The "No-Desc" record comes with advance false, so it is not held back itself.
    if (dryHold_ != DryHold::off && !receive_ && advance && writebacks_ && fifo_.empty()) {
        // Nothing queued behind it: the engine may be about to run dry, and
        // this record comes with that.
        heldRecord_ = std::array<std::uint64_t, 3>{word0, word1, word2};
        // True means accepted here; the record reaches the ring with the next writeRecord call,
        // unless a stop or reset discards it first.
        return true;
    }
    return writeRecordNow(iommu, word0, word1, word2, advance);
}

bool DmaChannel::writeRecordNow(Iommu& iommu, std::uint64_t word0, std::uint64_t word1, std::uint64_t word2,
                                bool advance)
{
    if (!writebacks_) {
        // The index moves as if the record had been written, which leaves a gap in the ring for
        // the host to find.
        if (advance) {
            wbIndex_ = ringRecords_ == 0 ? 0 : (wbIndex_ + 1) % ringRecords_;
        }
        return true;
    }
    if (ringRecords_ == 0 || ringAddress_ == 0) {
        ++counters_.recordFaults;
        return false;
    }
    const std::uint32_t size = recordSize();
    std::uint8_t bytes[24];
    const std::uint64_t words[3] = {word0 & ~(1ull << 23), word1, word2};
    std::memcpy(bytes, words, size);
    // With 16-byte records index 2 lies at ring + 32, with 24-byte ones at ring + 48.
    const std::uint64_t at = ringAddress_ + static_cast<std::uint64_t>(wbIndex_) * size;
    const char* who = "media dma write-back";
    // Everything but the first 32-bit word, then that word: a reader that
    // sees bit 23 clear sees the whole record.
    const bool ok = iommu.write(at + 4, bytes + 4, size - 4, who) && iommu.write(at, bytes, 4, who);
    // A failed first write skips the second, so the word with bit 23 stays untouched. The index
    // stays too, and the next record uses the same slot.
    if (!ok) {
        ++counters_.recordFaults;
        return false;
    }
    ++counters_.records;
    if (advance) {
        wbIndex_ = (wbIndex_ + 1) % ringRecords_;
    }
    return true;
}

bool DmaChannel::underrun(Iommu& iommu)
{
    if (dryHold_ != DryHold::off) {
        dryDue_ = true;
        return false;
    }
    dryDue_ = false;
    ++counters_.noDesc;
    // Word 0 is 0x0A. Going through writeRecord puts a record held back earlier into the ring
    // ahead of this one.
    writeRecord(iommu, kWbAbort | kWbNoDesc, 0, 0, false);
    running_ = false;
    control_ &= ~kEnable;
    return true;
}

void DmaChannel::statusRead(Iommu& iommu)
{
    if (dryHold_ != DryHold::release || !dryDue_ || !active()) {
        return;
    }
    // Must come before underrun, which would otherwise see the hold and keep waiting.
    dryHold_ = DryHold::off;
    underrun(iommu);
}

void DmaChannel::setHoldDry(bool hold)
{
    if (hold) {
        dryHold_ = DryHold::hold;
    } else {
        // An engine that is not waiting has nothing to release, so the fault ends at once; a
        // record still held goes out ahead of the next one.
        dryHold_ = dryDue_ ? DryHold::release : DryHold::off;
    }
}

void DmaChannel::setStalled(bool stalled)
{
    stalled_ = stalled;
    if (!stalled_ && stopPending_) {
        stopEngine();
    }
}

// The stall, the write-back switch and the counters survive. run_ counts on instead of returning
// to 0, so an old run number cannot match a new run.
void DmaChannel::reset()
{
    control_ = 0;
    transferSize_ = 0;
    ringRecords_ = 0;
    ringAddress_ = 0;
    startTime_ = 0;
    running_ = false;
    ranSinceReset_ = false;
    startRequest_ = false;
    stopPending_ = false;
    fifoEmpty_ = false;
    oldTimestamp_ = false;
    dryHold_ = DryHold::off;
    dryDue_ = false;
    heldRecord_.reset();
    wbIndex_ = 0;
    ++run_;
    fifo_.clear();
    partial_.reset();
}

}  // namespace sim
