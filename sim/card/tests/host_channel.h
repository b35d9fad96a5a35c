#pragma once
// The host's side of one of the card's DMA channels, kept as the library
// keeps it: a ring of write-back records, buffers pushed into the channel's
// FIFO, and the records read back in the ring's order, each naming the
// buffer of the descriptor it ends.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/tests/media_support.h"

namespace mediatest {

class HostChannel {
public:
    struct Record {
        unsigned buffer = 0;  // kNoBuffer for a record that took no descriptor
        std::uint64_t word0 = 0, word1 = 0;
        // Word 1's halves: the timestamp, and the bytes written into the
        // buffer (receive).
        std::uint32_t timestamp = 0;
        std::uint32_t written = 0;
    };
    static constexpr unsigned kNoBuffer = ~0u;
    static constexpr unsigned kRingRecords = 32;

    // Channel `number` with `count` buffers of `bytes` bytes; `prores`: the
    // ProRes mode (1: a buffer a descriptor; 2: two, with 24-byte records).
    // The ring and the transfer size programmed, nothing pushed, stopped.
    HostChannel(sim::Card& c, bool receive, bool audio, unsigned number, std::size_t bytes, unsigned count,
                int prores = 0)
        : card(c), base(channelBase(receive, audio, number)), ring(c, 4096), buffers(c, bytes * count), size_(bytes),
          count_(count), recordBytes_(prores == 2 ? 24 : 16),
          control_((audio ? 0 : 1u << 8) | (prores == 1 ? 0x1000u : 0) | (prores == 2 ? 0x11000u : 0))
    {
        clearRing();
        w32(card, base, 4);  // stop request
        w64(card, base + 0x18, ring.device);
        w32(card, base + 0x14, kRingRecords);
        w32(card, base + 0x10, static_cast<std::uint32_t>(bytes));
    }

    // A receive channel started with every buffer pushed.
    static HostChannel receiving(sim::Card& card, bool audio, unsigned number, std::size_t bytes, unsigned count,
                                 int prores = 0)
    {
        HostChannel channel(card, true, audio, number, bytes, count, prores);
        channel.startReceiving();
        return channel;
    }

    std::uint64_t address(unsigned i) const { return buffers.device + i * size_; }
    std::uint8_t* data(unsigned i) const { return buffers.memory.data() + i * size_; }
    unsigned bufferCount() const { return count_; }

    // Zeroes every buffer through the host's mapping and the card's, so
    // that neither side faults a page in later.
    void touchBuffers()
    {
        std::memset(buffers.memory.data(), 0, size_ * count_);
        const std::vector<std::uint8_t> zeros(size_ * count_);
        EXPECT_TRUE(card.iommu().write(buffers.device, zeros.data(), zeros.size(), "test"));
    }

    void push(unsigned i)
    {
        w64(card, base + 0x08, address(i) | 3);
        pushed_.push_back(i);
    }
    // Every buffer pushed, then started.
    void startReceiving()
    {
        for (unsigned i = 0; i < count_; ++i) {
            push(i);
        }
        startReceive();
    }
    // FIFO reset, then running. The ring is read on from where it stood:
    // for a channel's first run.
    void startReceive()
    {
        resetFifo();
        w32(card, base, control_);
        w32(card, base, control_ | 1);
    }
    // As startReceive, the first descriptor due at `startTime` (ticks of
    // the essence's clock).
    void startSend(std::uint32_t startTime)
    {
        resetFifo();
        w32(card, base, control_);
        timedStart(startTime);
    }

    // A send channel started again as the library restarts one that ran
    // dry: the FIFO reset before buffers 0 .. n - 1 are pushed (each given
    // to `fill` first), so none of what raced the stop goes out, then a
    // timed start at `startTime()`, asked once the buffers are in: filling
    // them takes nothing off its lead. The card writes its ring from the
    // first record again, and the host reads it from there.
    void restartSend(const std::function<std::uint32_t()>& startTime, unsigned n,
                     const std::function<void(unsigned)>& fill = {})
    {
        clearRing();
        resetFifo();
        for (unsigned i = 0; i < n; ++i) {
            if (fill) {
                fill(i);
            }
            push(i);
        }
        timedStart(startTime());
    }

    // The next record, once the card wrote it; its place in the ring is
    // marked not written again. A "No-Desc" record took no descriptor and
    // leaves the card's place in the ring where it was: the next record
    // comes in the same place.
    std::optional<Record> next()
    {
        const unsigned at = read_ % kRingRecords;
        const auto w = writtenRecord(ring.memory.data() + at * recordBytes_);
        if (!w) {
            return std::nullopt;
        }
        resetRecord(at);
        Record r{kNoBuffer, (*w)[0], (*w)[1], static_cast<std::uint32_t>((*w)[1]),
                 static_cast<std::uint32_t>((*w)[1] >> 32)};
        if ((r.word0 & (1u << 3)) == 0) {
            ++read_;
            if (!pushed_.empty()) {
                r.buffer = pushed_.front();
                pushed_.pop_front();
            }
        }
        return r;
    }
    // Hands every written record to `take` with its buffer and pushes the
    // buffer again; how many there were.
    unsigned drain(const std::function<void(const Record&, const std::uint8_t*)>& take = {})
    {
        unsigned n = 0;
        while (const auto r = next()) {
            if (r->buffer != kNoBuffer) {
                if (take) {
                    take(*r, data(r->buffer));
                }
                push(r->buffer);
            }
            ++n;
        }
        return n;
    }
    // The status's FIFO-empty bit: a unit found no descriptor.
    bool fifoRanEmpty() { return (r32(card, base + 0x04) & 2u) != 0; }

    sim::Card& card;
    const std::uint64_t base;
    Dma ring;
    Dma buffers;

private:
    void resetFifo()
    {
        w32(card, base, 2);
        w32(card, base, 0);
    }
    void timedStart(std::uint32_t startTime)
    {
        w32(card, base + 0x2c, startTime);
        w32(card, base, control_ | 0x10);
        w32(card, base, control_ | 0x11);
    }
    // Every record marked not written, read from the first, nothing pushed.
    void clearRing()
    {
        for (unsigned i = 0; i < kRingRecords; ++i) {
            resetRecord(i);
        }
        read_ = 0;
        pushed_.clear();
    }
    void resetRecord(unsigned i)
    {
        // The host's not-written mark, and the last word's bit that stays
        // set until the card writes the record.
        const std::uint32_t pattern[6] = {0x00800000, 0, 0, 1, 0, 1};
        std::memcpy(ring.memory.data() + i * recordBytes_, pattern, recordBytes_);
    }

    std::size_t size_;
    unsigned count_;
    unsigned recordBytes_;
    std::uint32_t control_;
    std::uint32_t read_ = 0;  // records read
    std::deque<unsigned> pushed_;  // buffers whose records are still to come, in FIFO order
};

}  // namespace mediatest
