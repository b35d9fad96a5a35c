/*
 * Decodes offsets in the send and receive windows into a register location, then reads or writes
 * that location in sparse per-pipe register files. locate comes first: read and write act on the
 * Location it returns. For an indexed block, the last value written to its select register picks
 * the file that later accesses reach. Values live in one ordered map keyed by direction, block,
 * select and offset, where a missing key means 0.
 */
#include "sim/card/pipe_registers.h"

namespace sim {

namespace {

constexpr std::uint64_t kSelect = 0x08;
constexpr std::uint64_t kPipeCount = 0x04;
constexpr std::uint64_t kCodecReset = 0x14;
constexpr std::uint64_t kCodecStatus = 0x1038;
constexpr std::uint64_t kCodecMaxBpp = 0x1F04;

}  // namespace

// BAR offset 0x30450 is in the receive window at 0x450, which gives the audio block and offset
// 0x50. An empty result leaves the offset to the caller.
std::optional<PipeRegisters::Location> PipeRegisters::locate(std::uint64_t barOffset)
{
    Location at;
    std::uint64_t rel = 0;
    if (barOffset >= kSendWindow && barOffset < kSendWindow + 0x10000) {
        rel = barOffset - kSendWindow;
    } else if (barOffset >= kReceiveWindow && barOffset < kReceiveWindow + 0x10000) {
        rel = barOffset - kReceiveWindow;
        at.receive = true;
    } else {
        return std::nullopt;
    }
    const std::uint64_t ip = at.receive ? kReceiveIp : kSendIp;
    const std::uint64_t legEnable = at.receive ? kReceiveLegEnable : kSendLegEnable;
    if (rel < 0x0C00) {
        at.block = rel < kAudio ? Block::Video : rel < kAnc ? Block::Audio : Block::Anc;
        at.offset = rel % 0x400;
        if (at.offset == kPipeCount) {
            return std::nullopt;  // capacity word: plain storage of the function
        }
        return at;
    }
    // Receive only: in the send window the same offsets, from 0x0C00, belong to the IP block
    // tested next.
    if (at.receive && rel < kReceiveIp) {
        at.block = Block::Hitless;
        at.offset = rel - kHitless;
        return at;
    }
    if (rel >= ip && rel < legEnable) {
        at.block = Block::Ip;
        at.offset = rel - ip;
        return at;
    }
    // Just one word of this block is claimed, at 0x1408 for send and 0x1808 for receive.
    if (rel == legEnable + kSelect) {
        at.legEnable = true;
        return at;
    }
    if (rel >= kCodec && rel < kCodec + kCodecSize) {
        at.block = Block::Codec;
        at.offset = rel - kCodec;
        return at;
    }
    return std::nullopt;  // the rest of the leg-enable block: plain storage
}

std::uint32_t PipeRegisters::read(const Location& at) const
{
    const int dir = at.receive ? 1 : 0;
    // Must come first: such a location keeps the default block and offset, which would otherwise
    // address register 0 of the video block.
    if (at.legEnable) {
        return legEnable_[dir];
    }
    const auto block = static_cast<std::size_t>(at.block);
    if (at.offset == kSelect) {
        return select_[dir][block];
    }
    if (at.block == Block::Codec) {
        if (at.offset == kCodecMaxBpp) {
            return maxBitsPerPixel_[dir];
        }
        if (at.offset == kCodecStatus) {
            // The ready bit is added on reading, so every pipe's codec reads as ready without a
            // stored entry.
            return get(at.receive, at.block, select_[dir][block], at.offset) | 2u;
        }
    }
    return get(at.receive, at.block, select_[dir][block], at.offset);
}

void PipeRegisters::write(const Location& at, std::uint32_t value)
{
    const int dir = at.receive ? 1 : 0;
    if (at.legEnable) {
        legEnable_[dir] = value;
        return;
    }
    const auto block = static_cast<std::size_t>(at.block);
    if (at.offset == kSelect) {
        select_[dir][block] = value;
        return;
    }
    if (at.block == Block::Codec) {
        if (at.offset == kCodecMaxBpp) {
            maxBitsPerPixel_[dir] = value;
            return;
        }
        if (at.offset == kCodecReset) {
            // The reset bits are pulses; the codec is ready at once.
            return;
        }
        if (at.offset == kCodecStatus) {
            // Keeps the computed ready bit out of storage, so file() lists only what was really
            // written.
            value &= ~2u;
        }
    }
    // Only bus writes are stopped here; setPacketCount stores through set() and passes this check
    // by.
    if ((at.block == Block::Video || at.block == Block::Audio || at.block == Block::Anc) && at.offset == 0x50) {
        return;  // the card counts
    }
    set(at.receive, at.block, select_[dir][block], at.offset, value);
}

std::uint32_t PipeRegisters::get(bool receive, Block block, std::uint32_t select, std::uint64_t offset) const
{
    const auto it = regs_.find(key(receive, block, select, offset));
    return it == regs_.end() ? 0 : it->second;
}

void PipeRegisters::set(bool receive, Block block, std::uint32_t select, std::uint64_t offset, std::uint32_t value)
{
    // Dropping zeros keeps the map small and file() limited to non-zero registers.
    if (value == 0) {
        regs_.erase(key(receive, block, select, offset));
    } else {
        regs_[key(receive, block, select, offset)] = value;
    }
}

// The offset fills the low 24 bits of the key, so one file is a contiguous key range and a single
// ordered scan collects it.
std::map<std::uint64_t, std::uint32_t> PipeRegisters::file(bool receive, Block block, std::uint32_t select) const
{
    std::map<std::uint64_t, std::uint32_t> out;
    const Key from = key(receive, block, select, 0);
    const Key to = key(receive, block, select, 0xFFFFFF);
    for (auto it = regs_.lower_bound(from); it != regs_.end() && it->first <= to; ++it) {
        out[it->first & 0xFFFFFF] = it->second;
    }
    return out;
}

// Addresses the pipe directly, leaving the host's select register as it was.
void PipeRegisters::setPacketCount(bool receive, Essence essence, unsigned pipe, std::uint32_t count)
{
    set(receive, essenceBlock(essence), pipe, 0x50, count);
}

// Every block selects file 0 again and packet counts go with the other registers. maxBitsPerPixel_
// is not touched and keeps its value.
void PipeRegisters::reset()
{
    select_ = {};
    legEnable_ = {};
    regs_.clear();
}

}  // namespace sim
