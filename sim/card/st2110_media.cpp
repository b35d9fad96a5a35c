/*
 * Turns the host's register accesses into the state that the send and receive sides run on, and
 * reports that state back. An access goes to a DMA channel or to the pipe register file; a
 * register write marks the send or receive configuration stale, and decode() later turns the
 * registers into a PipeConfig per pipe. Locks nest as mutex_, the send pipe locks in order,
 * receiveMutex_, then one receive pipe's lock. Calls that write frames to host memory or talk to
 * the ports come after those locks are released. Once ports are attached, refreshMembership()
 * tells them which destinations and multicast groups the enabled receive pipes want.
 */
#include "sim/card/st2110_media.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "sim/card/iommu.h"
#include "sim/card/ptp_clock.h"

namespace sim {

namespace {

// Units (frames or fields) per second of the integer rate the send control
// words carry.
void rateOf(unsigned rate, std::uint64_t& num, std::uint64_t& den)
{
    // The 1000/1001 rates arrive as their truncated integers, so 29 stands for 30000/1001 (29.97)
    // and 30 falls through to exactly 30/1.
    switch (rate) {
    case 23: num = 24000; den = 1001; return;
    case 29: num = 30000; den = 1001; return;
    case 59: num = 60000; den = 1001; return;
    case 119: num = 120000; den = 1001; return;
    default:
        if (rate >= 1 && rate <= 240) {
            num = rate;
            den = 1;
            return;
        }
        // Zero, or anything above 240, falls back to 59.94, so the caller never gets a zero
        // numerator or denominator.
        num = 60000;
        den = 1001;
    }
}

const char* essenceName(Essence e)
{
    return e == Essence::Video ? "video" : e == Essence::Audio ? "audio" : "anc";
}

}  // namespace

// Creates the DMA channels up front and keeps them for the object's life, so reset() resets them
// in place and references from channelFor() stay valid.
St2110Media::St2110Media(Iommu& iommu, PtpClock& clock, std::string name)
    : iommu_(iommu), clock_(clock), name_(std::move(name))
{
    for (unsigned r = 0; r < 2; ++r) {
        for (unsigned a = 0; a < 2; ++a) {
            for (unsigned n = 0; n < kPipes; ++n) {
                // The index puts send video first, then send audio, receive video and receive
                // audio, kPipes of each: receive audio channel n is at 3 * kPipes + n.
                // channelFor(), channel() and view() compute the same index and must change with
                // it.
                channels_[(r * 2 + a) * kPipes + n] = std::make_unique<DmaChannel>(r == 1, a == 1, n);
            }
        }
    }
}

St2110Media::~St2110Media()
{
    // Engine threads use the pipes, channels and ports, so they have to be stopped before any of
    // these goes away.
    stopEngine();
    // The ports go first: no delivery reaches a media side being destroyed.
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    {
        std::lock_guard lock(portsMutex_);
        ports.swap(ports_);
    }
    // Drops this object's references after portsMutex_ is released, so a port's teardown does not
    // run under that lock.
    ports = {};
}

bool St2110Media::owns(std::uint64_t barOffset)
{
    return DmaChannel::locate(barOffset).has_value() || PipeRegisters::locate(barOffset).has_value();
}

// A read is not always passive: reading a channel's status informs the channel, and reading a
// packet count first brings the register up to date. Offsets that neither a channel nor a pipe
// register claims read as 0.
std::uint32_t St2110Media::read32(std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        const Essence e = at->audio ? Essence::Audio : Essence::Video;
        const auto pipeLock = lockPipe(at->receive, e, at->number);
        DmaChannel& ch = channelFor(at->receive, e, at->number);
        const std::uint32_t value = ch.read32(at->offset);
        // The channel is told of the status read only after the value was taken, so whatever
        // statusRead() changes cannot alter what this read returns.
        if (at->offset == DmaChannel::kStatus) {
            ch.statusRead(iommu_);
        }
        return value;
    }
    if (auto at = PipeRegisters::locate(offset)) {
        using Block = PipeRegisters::Block;
        // Offset 0x50 is the packet count, which the packet paths keep outside the register file
        // because they do not hold mutex_. A send ancillary pipe is left out, and its register is
        // returned as the file has it.
        if (!at->legEnable && at->offset == 0x50
            && (at->block == Block::Video || at->block == Block::Audio || (at->receive && at->block == Block::Anc))) {
            // The essence registers are a window onto one pipe at a time, and the block's register
            // 0x08 selects which. The selector is whatever the host last wrote, hence the range
            // check before it is used as an index.
            const unsigned pipe = regs_.read(PipeRegisters::Location{at->receive, at->block, 0x08, false});
            const Essence e = at->block == Block::Video ? Essence::Video
                              : at->block == Block::Audio ? Essence::Audio
                                                          : Essence::Anc;
            if (pipe < kPipes) {
                const auto pipeLock = lockPipe(at->receive, e, pipe);
                publishPacketCountLocked(at->receive, e, pipe);
            }
        }
        return regs_.read(*at);
    }
    return 0;
}

// An out-of-range receive pipe wraps around, while an out-of-range send pipe gets an empty lock,
// as a send ancillary pipe does. Callers that depend on the lock can ask owns_lock().
St2110Media::PipeLock St2110Media::lockPipe(bool receive, Essence e, unsigned pipe) const
{
    PipeLock lock;
    if (receive) {
        // The shared lock comes first, so the configuration cannot change while the pipe's own
        // lock is awaited. PipeLock declares its members in this order, so they are released in
        // reverse, the pipe's lock first.
        lock.receiving = std::shared_lock(receiveMutex_);
        lock.pipe = std::unique_lock(receivePipeMutex_[slot(e, pipe % kPipes)]);
    } else if (e != Essence::Anc && pipe < kPipes) {
        lock.pipe = std::unique_lock(sendMutex_[slot(e, pipe)]);
    }
    return lock;
}

// An empty optional means the register file is already current. Clearing the count after
// publishing keeps a later read from writing an old number over a register the host has since
// changed.
void St2110Media::publishPacketCountLocked(bool receive, Essence e, unsigned pipe)
{
    std::optional<std::uint32_t>& count =
        receive ? receiveCounts_[slot(e, pipe)].unpublished : send_[slot(e, pipe)].unpublishedCount;
    if (count) {
        regs_.setPacketCount(receive, e, pipe, *count);
        count.reset();
    }
}

// Ascending order is the rule for anyone holding several of these locks. The mutexes are not
// recursive, so code inside this scope must not call lockPipe() for a video or audio send pipe.
St2110Media::AllSendPipes::AllSendPipes(St2110Media& media) : media_(media)
{
    for (std::mutex& m : media_.sendMutex_) {
        m.lock();
    }
}

St2110Media::AllSendPipes::~AllSendPipes()
{
    for (auto it = media_.sendMutex_.rbegin(); it != media_.sendMutex_.rend(); ++it) {
        it->unlock();
    }
}

// Each half goes through read32(), so a status or packet-count register has the same side effects
// as in a 32-bit read. read32() takes mutex_ itself, so it must not be held here.
std::uint64_t St2110Media::read64(std::uint64_t offset)
{
    return read32(offset) | static_cast<std::uint64_t>(read32(offset + 4)) << 32;
}

void St2110Media::write32(std::uint64_t offset, std::uint32_t value)
{
    std::unique_lock lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        {
            const Essence e = at->audio ? Essence::Audio : Essence::Video;
            const auto pipeLock = lockPipe(at->receive, e, at->number);
            channelFor(at->receive, e, at->number).write32(at->offset, value);
            // The write may have given the channel descriptors, so units waiting in the card's
            // buffer are offered to it at once, still under the pipe's lock.
            if (at->receive) {
                drainHeldLocked(at->audio, at->number);
            }
        }
        if (at->receive) {
            // Write-outs run with no media lock held. The inner scope has already released the
            // pipe's lock, and mutex_ goes here, so other register accesses are not blocked by a
            // frame being copied.
            lock.unlock();
            // A stop or reset returns once no write-out of the run before
            // is in flight.
            if (at->offset == DmaChannel::kControl) {
                // Write queues are indexed by slot, video pipes first: audio channel 2 is queue
                // kPipes + 2.
                finishWrites((at->audio ? kPipes : 0) + at->number);
            } else {
                flushWrites();
            }
        }
        return;
    }
    if (auto at = PipeRegisters::locate(offset)) {
        // The old value is kept because a pipe start is recognised by bit 0 going from 0 to 1,
        // which the new value alone cannot show.
        const std::uint32_t before = regs_.read(*at);
        regs_.write(*at, value);
        noteProgrammedLocked(*at, before);
        (at->receive ? receiveDirty_ : sendDirty_) = true;
        noteSendProgrammingLocked(*at, value);
    }
}

void St2110Media::noteSendProgrammingLocked(const PipeRegisters::Location& at, std::uint32_t value)
{
    // A send pipe's control written with the pipe off is the pipe being
    // programmed: what it sends next is a new stream.
    using Block = PipeRegisters::Block;
    // Only bit 0 of the written value counts, not a transition: every control write with the bit
    // clear marks a new stream, even when the pipe was off already.
    if (at.receive || at.legEnable || at.offset != 0x40 || (value & 1) != 0
        || (at.block != Block::Video && at.block != Block::Audio)) {
        return;
    }
    const unsigned pipe = regs_.read(PipeRegisters::Location{false, at.block, 0x08, false});
    if (pipe < kPipes) {
        const Essence e = at.block == Block::Video ? Essence::Video : Essence::Audio;
        const auto pipeLock = lockPipe(false, e, pipe);
        // Taken under the pipe's lock, since the engine thread uses this state without mutex_.
        send_[slot(e, pipe)].newStream = true;
    }
}

void St2110Media::write64(std::uint64_t offset, std::uint64_t value)
{
    std::unique_lock lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        {
            const Essence e = at->audio ? Essence::Audio : Essence::Video;
            const auto pipeLock = lockPipe(at->receive, e, at->number);
            channelFor(at->receive, e, at->number).write64(at->offset, value);
            if (at->receive) {
                drainHeldLocked(at->audio, at->number);
            }
        }
        if (at->receive) {
            lock.unlock();
            if (at->offset == DmaChannel::kPush) {
                // The two low bits of a pushed value are not part of the buffer address:
                // 0x12340003 wires 0x12340000. This runs after mutex_ is released.
                iommu_.wire(value & ~std::uint64_t{3});  // the buffer a frame is written into next
            }
            flushWrites();  // a pushed descriptor takes what waited for one
        }
        return;
    }
    if (auto at = PipeRegisters::locate(offset)) {
        // The register file holds 32-bit words, so the value is split: low half at the offset,
        // high half four bytes on. Each half gets the full start and programming checks, since
        // either may be a control word. A high half that no register claims is dropped.
        const std::uint32_t before = regs_.read(*at);
        regs_.write(*at, static_cast<std::uint32_t>(value));
        noteProgrammedLocked(*at, before);
        noteSendProgrammingLocked(*at, static_cast<std::uint32_t>(value));
        if (auto high = PipeRegisters::locate(offset + 4)) {
            const std::uint32_t highBefore = regs_.read(*high);
            regs_.write(*high, static_cast<std::uint32_t>(value >> 32));
            noteProgrammedLocked(*high, highBefore);
            noteSendProgrammingLocked(*high, static_cast<std::uint32_t>(value >> 32));
        }
        (at->receive ? receiveDirty_ : sendDirty_) = true;
    }
}

void St2110Media::noteProgrammedLocked(const PipeRegisters::Location& at, std::uint32_t before)
{
    using Block = PipeRegisters::Block;
    // Only a receive pipe's control word at 0x40 can start a stream; leg-enable and IP block
    // writes are picked up later, when rebuildReceive() compares configurations.
    if (!at.receive || at.legEnable || at.offset != 0x40
        || (at.block != Block::Video && at.block != Block::Audio && at.block != Block::Anc)) {
        return;
    }
    // A pipe that starts (again, as the library's restart does by clearing
    // and setting the bit between two looks of the engine) begins a new
    // stream: nothing of the one before may pass for a duplicate.
    const std::uint32_t after = regs_.read(at);
    // With control going 0x100, 0x101 this fires once; writing 0x101 again does not, so a running
    // stream keeps its state when other bits are rewritten.
    if ((before & 1) == 0 && (after & 1) != 0) {
        const std::uint32_t pipe = regs_.read(PipeRegisters::Location{true, at.block, 0x08, false});
        if (pipe < kPipes) {
            const Essence e = at.block == Block::Video ? Essence::Video
                              : at.block == Block::Audio ? Essence::Audio
                                                         : Essence::Anc;
            // Taken alone, not shared, so no delivery is inside the pipe's state while it is
            // cleared. The caller holds mutex_ but no pipe lock, as the lock order demands.
            const std::lock_guard receiving(receiveMutex_);
            clearReceiveLocked(slot(e, pipe));
        }
    }
}

// Clears registers, channels and stream state, while the accumulated packet counters and the
// injected leg faults survive.
void St2110Media::reset()
{
    {
        std::lock_guard lock(mutex_);
        // With mutex_, all send pipe locks and the receive lock held, no engine or delivery can
        // see some of the state reset and the rest not.
        const AllSendPipes sending(*this);
        const std::lock_guard receiving(receiveMutex_);
        regs_.reset();
        for (auto& ch : channels_) {
            ch->reset();
        }
        send_ = {};
        receive_ = {};
        // A count left here would be written into the freshly cleared register 0x50 by the next
        // read.
        for (ReceiveCounts& counts : receiveCounts_) {
            counts.unpublished.reset();
        }
        {
            std::lock_guard delayed(delayedMutex_);
            delayed_.clear();
        }
        // The decoded configurations still describe the old registers; marking both sides stale
        // makes the next refresh decode the cleared ones, which also empties the listening tables.
        sendDirty_ = true;
        receiveDirty_ = true;
    }
    // Write-outs in flight end (without their records) before the reset
    // returns.
    finishWrites();
}

void St2110Media::setHooks(Hooks hooks)
{
    std::lock_guard lock(mutex_);
    {
        const std::lock_guard receiving(receiveMutex_);
        // Copied before hooks is moved from below. Deliveries hold only the receive lock, so they
        // need their own copy of this hook under it.
        ancReceive_ = hooks.ancReceive;
    }
    hooks_ = std::move(hooks);
}

void St2110Media::attach(MediaSwitch& network)
{
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    for (unsigned leg = 0; leg < 2; ++leg) {
        // The callback captures this object, so ports have to be gone before it is destroyed; the
        // destructor sees to that.
        ports[leg] = network.attach([this, leg](const Datagram& d) { deliver(leg, d); });
    }
    {
        std::lock_guard lock(portsMutex_);
        ports_ = ports;
    }
    // Runs once ports_ is set, since that is what it configures, and outside portsMutex_, which it
    // takes itself.
    refreshMembership();
}

// Both ports open or neither is used: if the second fails, the first is dropped with the local
// array, ports_ stays as it was and refreshMembership() is not called.
bool St2110Media::attachNamespace(const std::string& netns, std::string* error)
{
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    // The two ports share their receiving threads: a stream's two legs are
    // read together.
    const std::shared_ptr<NamespaceReceiver> receiver = makeNamespaceReceiver();
    for (unsigned leg = 0; leg < 2; ++leg) {
        ports[leg] = openNamespacePort(
            netns, [this, leg](std::span<const DatagramView> batch) { deliver(leg, batch); }, error, receiver);
        if (!ports[leg]) {
            return false;
        }
    }
    {
        std::lock_guard lock(portsMutex_);
        ports_ = ports;
    }
    refreshMembership();
    return true;
}

// Does no range check, so the pipe must be below kPipes. Ancillary pipes have no channel, and
// passing that essence would select a video one.
DmaChannel& St2110Media::channelFor(bool receive, Essence e, unsigned pipe)
{
    return *channels_[((receive ? 2 : 0) + (e == Essence::Audio ? 1 : 0)) * kPipes + pipe];
}

const DmaChannel& St2110Media::channel(bool receive, bool audio, unsigned number) const
{
    return *channels_[((receive ? 2 : 0) + (audio ? 1 : 0)) * kPipes + (number % kPipes)];
}

// Reads the registers of one pipe and both its legs into plain values, changing nothing. The
// caller holds mutex_, so the result is one consistent set. The bit layouts differ between send
// and receive, so each direction has its own branch.
St2110Media::PipeConfig St2110Media::decode(bool receive, Essence e, unsigned pipe) const
{
    using Block = PipeRegisters::Block;
    PipeConfig c;
    c.essence = e;
    c.pipe = pipe;
    const Block block = PipeRegisters::essenceBlock(e);
    const std::uint32_t control = regs_.get(receive, block, pipe, 0x40);
    c.enabled = (control & 1) != 0;
    if (!receive) {
        // Bits 16 to 22: 0x00600000 gives payload type 96. A receive pipe has one payload type per
        // leg instead, read further down.
        c.payloadType = static_cast<std::uint8_t>((regs_.get(false, block, pipe, 0x54) >> 16) & 0x7F);
        c.ssrc = regs_.get(false, block, pipe, 0x58);
    }
    if (e == Essence::Video) {
        // Width is in the high half and height in the low half: 0x07800438 is 1920 by 1080.
        const std::uint32_t geometry = regs_.get(receive, block, pipe, 0x80);
        c.width = geometry >> 16;
        c.height = geometry & 0xFFFF;
        if (receive) {
            c.receiveRate = (control >> 16) & 0xFF;
            c.interlaced = (control & (1u << 8)) != 0;
            c.jpegxs = (control & (1u << 12)) != 0;
            c.prores = (control & (1u << 13)) != 0;
        } else {
            c.prores = (control & (1u << 21)) != 0;
            c.jpegxs = (control & (1u << 20)) != 0;
            const unsigned field = (control >> 8) & 0x7FF;
            // For uncompressed video the field counts 5-byte pixel groups, so 252 means 1260
            // bytes; for the compressed formats it is the byte count itself.
            c.payload = c.prores || c.jpegxs ? field : field * 5;
            c.lineAligned = (control & 0x80) == 0;
            const std::uint32_t rate = regs_.get(false, block, pipe, 0x90);
            c.interlaced = (rate & (1u << 15)) != 0;
            rateOf(rate & 0xFFF, c.rateNum, c.rateDen);
            c.trOffsetTicks = regs_.get(false, block, pipe, 0x84) & 0xFFFFF;
            const std::uint32_t interval = regs_.get(false, block, pipe, 0x88);
            // Bit 31 says whether an interval is programmed: 0x80000C08 gives 3080 ticks. Zero
            // tells the pacing to spread the packets over the frame.
            c.packetIntervalTicks = (interval & 0x80000000u) != 0 ? interval & 0xFFFF : 0;
        }
    } else if (e == Essence::Audio) {
        c.channels = (control >> 8) & 0x7F;
        c.shortPackets = ((control >> 17) & 3) == 3;
        c.bytesPerSample = (control & 0x8000) != 0 ? 2 : 3;
    }
    const std::uint32_t legEnable = regs_.legEnable(receive);
    for (unsigned leg = 0; leg < 2; ++leg) {
        const std::uint32_t sel = PipeRegisters::ipSelect(e, pipe, leg);
        LegConfig& l = c.legs[leg];
        // One word enables both legs, bit 0 for the first and bit 16 for the second. A leg runs
        // only if its own control bit is set too.
        const bool inUse = (legEnable & (leg == 0 ? 1u : 0x10000u)) != 0;
        if (receive) {
            const std::uint32_t ctl = regs_.get(true, Block::Ip, sel, 0x40);
            l.enabled = inUse && (ctl & 1) != 0;
            // The match bits stay at their register positions, 1 to 6, so code testing them uses
            // the register's masks.
            l.match = ctl & 0x7E;
            l.srcIp = regs_.get(true, Block::Ip, sel, 0x80);
            l.dstIp = regs_.get(true, Block::Ip, sel, 0x90);
            const std::uint32_t ports = regs_.get(true, Block::Ip, sel, 0xA0);
            // Both UDP ports share a word, source high: 0x4E204E22 is source 20000, destination
            // 20002.
            l.srcPort = static_cast<std::uint16_t>(ports >> 16);
            l.dstPort = static_cast<std::uint16_t>(ports);
            l.payloadType = static_cast<std::uint8_t>(regs_.get(true, Block::Ip, sel, 0xA4) & 0x7F);
            l.vlan = static_cast<std::uint16_t>(regs_.get(true, Block::Ip, sel, 0xA8) & 0xFFF);
        } else {
            const std::uint32_t ctl = regs_.get(false, Block::Ip, sel, 0x80);
            l.enabled = inUse && (ctl & 1) != 0;
            l.srcIp = regs_.get(false, Block::Ip, sel, 0x5C);
            l.dstIp = regs_.get(false, Block::Ip, sel, 0x60);
            const std::uint32_t ports = regs_.get(false, Block::Ip, sel, 0x78);
            l.srcPort = static_cast<std::uint16_t>(ports >> 16);
            l.dstPort = static_cast<std::uint16_t>(ports);
            // 0xFFFF means untagged. It cannot be confused with a real tag, as a VLAN id is masked
            // to 12 bits.
            l.vlan = (ctl & 2) != 0 ? static_cast<std::uint16_t>(regs_.get(false, Block::Ip, sel, 0x84) & 0xFFF)
                                    : 0xFFFF;
            // The TTL is the top byte. A register never programmed would give 0, which is replaced
            // by 64.
            const std::uint32_t ttl = regs_.get(false, Block::Ip, sel, 0x58) >> 24;
            l.ttl = static_cast<std::uint8_t>(ttl == 0 ? 64 : ttl);
        }
    }
    return c;
}

// Only enabled, uncompressed video pipes use fixed-size staging buffers; the rest want none.
std::size_t St2110Media::stagingsWanted(const PipeConfig& cfg, const ReceiveState& st)
{
    if (!cfg.enabled || cfg.essence != Essence::Video || cfg.prores || cfg.jpegxs) {
        return 0;
    }
    // The min() keeps the unsigned subtraction from wrapping: 2 spares leave 4 to make, and 8
    // spares leave 0.
    return kSpareStagings - std::min(kSpareStagings, st.spare.size());
}

// For 1920 by 1080 a line is 4800 bytes and a frame 5,184,000; interlaced, a unit is one field of
// 540 lines, 2,592,000 bytes.
std::size_t St2110Media::stagingBytes(const PipeConfig& cfg)
{
    const std::size_t stride = static_cast<std::size_t>(cfg.width) * 5 / 2;
    return stride * (cfg.interlaced ? cfg.height / 2 : cfg.height);
}

void St2110Media::rebuildSendLocked()
{
    // Returning early matters because the rebuild takes every send pipe's lock, which would make
    // the engines wait for nothing.
    if (!sendDirty_) {
        return;
    }
    const AllSendPipes sending(*this);
    sendDirty_ = false;
    for (unsigned e = 0; e < 3; ++e) {
        for (unsigned p = 0; p < kPipes; ++p) {
            sendConfigs_[slot(static_cast<Essence>(e), p)] = decode(false, static_cast<Essence>(e), p);
        }
    }
}

void St2110Media::refreshReceive(bool makeStagings)
{
    // A cheap look without a lock; rebuildReceive() checks again under mutex_. Callers hold no
    // media lock, since the rebuild takes mutex_ and the receive lock.
    if (receiveDirty_) {
        rebuildReceive();
    }
    if (makeStagings) {
        makeSpareStagings();
    }
}

void St2110Media::rebuildReceive()
{
    // Only when the registers changed does a port's thread wait for
    // register access; never for a send pipe.
    std::lock_guard lock(mutex_);
    std::lock_guard receiving(receiveMutex_);
    // Another thread may have done the rebuild while this one waited for the locks.
    if (!receiveDirty_) {
        return;
    }
    receiveDirty_ = false;
    for (unsigned e = 0; e < 3; ++e) {
        for (unsigned p = 0; p < kPipes; ++p) {
            const std::size_t i = slot(static_cast<Essence>(e), p);
            PipeConfig next = decode(true, static_cast<Essence>(e), p);
            // A receive pipe programmed anew takes a new stream.
            if (!(next == receiveConfigs_[i])) {
                // Only pipes whose decoded values differ lose their stream state, so programming
                // one pipe leaves the others' streams running.
                clearReceiveLocked(i);
                // Only notes the need. Allocating here would hold both locks, and so stop
                // deliveries, for as long as the buffers take to make.
                if (stagingsWanted(next, receive_[i]) > 0) {
                    stagingsDue_ = true;
                }
                receiveConfigs_[i] = std::move(next);
            }
        }
    }
    // Rebuilt in full under the exclusive receive lock, so deliveries that share the lock see
    // these tables match the configurations.
    for (unsigned leg = 0; leg < 2; ++leg) {
        for (unsigned e = 0; e < 3; ++e) {
            std::vector<unsigned>& pipes = listening_[leg][e];
            pipes.clear();
            for (unsigned p = 0; p < kPipes; ++p) {
                const PipeConfig& cfg = receiveConfigs_[slot(static_cast<Essence>(e), p)];
                if (cfg.enabled && cfg.legs[leg].enabled) {
                    pipes.push_back(p);
                }
            }
        }
    }
}

void St2110Media::makeSpareStagings()
{
    // Video pipes programmed anew get their spare stagings before their
    // stream comes: a buffer made (and its pages touched) at a frame's
    // first packet would hold the card's other pipes and the other leg for
    // milliseconds. Made with no lock held and never on a port's receiving
    // thread, since a pipe's half a dozen frames take a tenth of a second
    // while the other pipes' streams go on.
    if (!stagingsDue_.load(std::memory_order_relaxed) || !stagingsDue_.exchange(false)) {
        // The plain load spares the usual case a write to the shared flag; the exchange then lets
        // one thread claim the work. A pipe programmed after that sets the flag again and gets its
        // own pass.
        return;
    }
    struct Stagings {
        std::size_t slot = 0;
        std::size_t bytes = 0;
        std::size_t count = 0;
    };
    std::vector<Stagings> wanted;
    {
        const std::lock_guard receiving(receiveMutex_);
        for (unsigned p = 0; p < kPipes; ++p) {
            const std::size_t i = slot(Essence::Video, p);
            if (const std::size_t count = stagingsWanted(receiveConfigs_[i], receive_[i]); count > 0) {
                wanted.push_back({i, stagingBytes(receiveConfigs_[i]), count});
            }
        }
    }
    for (const Stagings& w : wanted) {
        // resize() zero-fills the buffers, which touches their pages here, before the lock is
        // retaken.
        std::vector<std::vector<std::uint8_t>> made(w.count);
        for (auto& buffer : made) {
            buffer.resize(w.bytes);
        }
        // Kept if the pipe still stages frames of that size.
        const std::lock_guard receiving(receiveMutex_);
        ReceiveState& st = receive_[w.slot];
        for (auto& buffer : made) {
            // Checked for each buffer because the pipe may have been reprogrammed or regained
            // spares while no lock was held. Buffers that no longer fit are freed; a new
            // configuration that wants some has set stagingsDue_ again.
            if (stagingsWanted(receiveConfigs_[w.slot], st) == 0 || stagingBytes(receiveConfigs_[w.slot]) != w.bytes) {
                break;
            }
            st.spare.push_back(std::move(buffer));
        }
    }
}

// ------------------------------------------------------------ membership

void St2110Media::refreshMembership()
{
    // Per port: the destination ports of its enabled receive legs, with the
    // groups of those the HPS was asked to join, source-specific where the
    // leg names a source. A group no enabled pipe uses any more is left.
    // One refresh at a time, from reading the pipes to applying what they
    // want: the joins thread's refresh, read before a pipe stopped, must not
    // apply its stale memberships after a later one left the group.
    std::lock_guard refreshing(membershipMutex_);
    std::array<std::set<std::uint32_t>, 2> groups;
    std::array<std::map<std::uint16_t, ReceivePort>, 2> wanted;
    std::array<std::vector<std::pair<std::uint16_t, Membership>>, 2> candidates;
    Hooks hooks;
    {
        // The hooks are copied so that they are called further down with no media lock held, which
        // leaves them free to take locks of their own.
        std::lock_guard lock(mutex_);
        hooks = hooks_;
    }
    refreshReceive();
    {
        std::shared_lock receiving(receiveMutex_);
        for (unsigned e = 0; e < 3; ++e) {
            for (unsigned p = 0; p < kPipes; ++p) {
                const PipeConfig& cfg = receiveConfigs_[slot(static_cast<Essence>(e), p)];
                if (!cfg.enabled) {
                    continue;
                }
                for (unsigned leg = 0; leg < 2; ++leg) {
                    const LegConfig& l = cfg.legs[leg];
                    if (!l.enabled) {
                        continue;
                    }
                    // The first pipe on a port names its stream.
                    const auto stream = static_cast<unsigned>(slot(static_cast<Essence>(e), p));
                    // The port is wanted whatever the destination address, so unicast streams are
                    // received too. Multicast groups are only candidates until the joined hook
                    // confirms them.
                    wanted[leg].try_emplace(l.dstPort, ReceivePort{{}, stream});
                    if (isMulticast(l.dstIp)) {
                        candidates[leg].push_back({l.dstPort, Membership{l.dstIp, l.srcIp}});
                    }
                }
            }
        }
    }
    std::array<std::uint8_t, 2> dscp{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        // DSCP is the upper six bits of the TOS byte: the default 184 gives 46.
        dscp[leg] = static_cast<std::uint8_t>((hooks.portTos ? hooks.portTos(leg) : 184) >> 2);
        for (const auto& [port, m] : candidates[leg]) {
            if (hooks.joined && hooks.joined(leg, m.group)) {
                // Both containers are sets, so two pipes on the same group and source ask for it
                // once.
                wanted[leg][port].memberships.insert(m);
                groups[leg].insert(m.group);
            }
        }
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        portDscp_[leg] = dscp[leg];
    }
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    {
        std::lock_guard lock(portsMutex_);
        ports = ports_;
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        // Before the ports are attached there is nothing to configure; attaching calls this
        // function again.
        if (!ports[leg]) {
            continue;
        }
        ports[leg]->setAddress(hooks.portAddress ? hooks.portAddress(leg) : 0);
        ports[leg]->receiveOn(wanted[leg]);
        ports[leg]->setGroups(groups[leg]);
    }
}

// ------------------------------------------------------------- inspection

St2110Media::PipeCounters St2110Media::counters(bool receive, Essence essence, unsigned pipe) const
{
    // A send ancillary pipe's counters are mutex_'s; the others' their
    // pipe's lock's.
    std::unique_lock<std::mutex> lock;
    if (!receive && essence == Essence::Anc) {
        lock = std::unique_lock(mutex_);
    }
    const auto pipeLock = lockPipe(receive, essence, pipe % kPipes);
    return countersLocked(key(receive, essence, pipe % kPipes));
}

St2110Media::PipeCounters St2110Media::countersLocked(Key k) const
{
    // Splits a key from key(): send pipes come first, receive pipes from 3 * kPipes on, and the
    // remainder is the pipe's slot.
    const bool receive = k >= 3 * kPipes;
    PipeCounters c = receive ? receiveCounts_[k % (3 * kPipes)].pipe : sendCounters_[k];
    if (receive) {
        // What the receive merge counted.
        const St2022_7Merge::Counters& m = receiveCounts_[k % (3 * kPipes)].merge;
        for (unsigned leg = 0; leg < 2; ++leg) {
            c.legs[leg].lost += m.legLost[leg];
        }
        c.packets += m.packets;
        c.lost += m.lost;
        c.duplicates += m.duplicates;
        c.late += m.late;
        c.resyncs += m.resyncs;
    }
    return c;
}

void St2110Media::setLegFault(Essence essence, unsigned pipe, unsigned leg, const LegFault& fault)
{
    std::lock_guard lock(mutex_);
    // Engines look up faults while holding just their pipe's lock, so the map may change only with
    // all of those locks held.
    const AllSendPipes sending(*this);
    const auto k = std::make_pair(key(false, essence, pipe % kPipes), leg % 2);
    // A fault that does nothing is removed rather than stored, so passing a default LegFault
    // switches a leg's fault off.
    if (fault.dropPercent <= 0 && !fault.reorder && fault.delayUs == 0 && !fault.duplicate) {
        faults_.erase(k);
    } else {
        faults_[k] = fault;
    }
}

void St2110Media::setChannelFault(bool receive, bool audio, unsigned channel, std::optional<bool> stall,
                                  std::optional<bool> writebacks, std::optional<bool> holdDry)
{
    std::lock_guard lock(mutex_);
    const Essence e = audio ? Essence::Audio : Essence::Video;
    const auto pipeLock = lockPipe(receive, e, channel % kPipes);
    DmaChannel& ch = channelFor(receive, e, channel % kPipes);
    // Each setting left empty keeps its present value, so one fault can be changed without knowing
    // the others.
    if (stall) {
        ch.setStalled(*stall);
    }
    if (writebacks) {
        ch.setWritebacks(*writebacks);
    }
    if (holdDry) {
        ch.setHoldDry(*holdDry);
    }
}

St2110Media::PipeView St2110Media::view(bool receive, Essence essence, unsigned pipe) const
{
    std::lock_guard lock(mutex_);
    const auto pipeLock = lockPipe(receive, essence, pipe);
    PipeView v;
    v.receive = receive;
    v.essence = essence;
    v.pipe = pipe;
    const auto block = PipeRegisters::essenceBlock(essence);
    v.essenceRegisters = regs_.file(receive, block, pipe);
    // A count not yet published is shown in the copy only; being const, this leaves the register
    // file for read32() to update. A send ancillary pipe holds no pipe lock here, so its register
    // is shown as stored.
    if (pipeLock.owns_lock()) {
        const auto& count = receive ? receiveCounts_[slot(essence, pipe)].unpublished
                                    : send_[slot(essence, pipe)].unpublishedCount;
        if (count) {
            v.essenceRegisters[0x50] = *count;
        }
    }
    v.enabled = (regs_.get(receive, block, pipe, 0x40) & 1) != 0;
    for (unsigned leg = 0; leg < 2; ++leg) {
        v.legRegisters[leg] = regs_.file(receive, PipeRegisters::Block::Ip, PipeRegisters::ipSelect(essence, pipe, leg));
    }
    if (essence != Essence::Anc) {
        const DmaChannel& ch = *channels_[((receive ? 2 : 0) + (essence == Essence::Audio ? 1 : 0)) * kPipes + pipe];
        v.channel = {{"control", ch.control()},
                     {"running", ch.running() ? 1u : 0u},
                     {"stalled", ch.stalled() ? 1u : 0u},
                     {"writebacks", ch.writebacks() ? 1u : 0u},
                     {"hold_dry", ch.holdDry() ? 1u : 0u},
                     {"dry_due", ch.dryDue() ? 1u : 0u},
                     {"queued", ch.queued()},
                     {"transfer_size", ch.transferSize()},
                     {"writeback_index", ch.writebackIndex()},
                     {"pushed", ch.counters().pushed},
                     {"taken", ch.counters().taken},
                     {"records", ch.counters().records},
                     {"no_desc", ch.counters().noDesc},
                     {"overflow", ch.counters().overflow},
                     {"dropped", ch.counters().dropped}};
    }
    v.counters = countersLocked(key(receive, essence, pipe));
    if (receive && essence == Essence::Video && pipeLock.owns_lock()) {
        for (const OpenUnit& unit : receive_[slot(essence, pipe % kPipes)].units) {
            ++v.openUnits;
            // Uses capacity rather than size, since the figure is the memory a unit ties up, not
            // the bytes that arrived.
            v.openBytes += unit.staging.capacity() + unit.runs.capacity() * sizeof(OpenUnit::Run);
        }
    }
    return v;
}

std::vector<St2110Media::PipeView> St2110Media::pipes() const
{
    std::vector<PipeView> out;
    for (int r = 0; r < 2; ++r) {
        for (unsigned e = 0; e < 3; ++e) {
            for (unsigned p = 0; p < kPipes; ++p) {
                PipeView v = view(r == 1, static_cast<Essence>(e), p);
                // A pipe is listed when its essence block or either leg has register contents,
                // enabled or not. Each view takes the locks anew, so the pipes are not all sampled
                // at one moment.
                if (!v.essenceRegisters.empty() || !v.legRegisters[0].empty() || !v.legRegisters[1].empty()) {
                    out.push_back(std::move(v));
                }
            }
        }
    }
    return out;
}

std::string St2110Media::describe(bool receive, Essence essence, unsigned pipe) const
{
    // Everything printed comes from this one view, so the registers and counters in the text
    // belong to the same moment.
    const PipeView v = view(receive, essence, pipe);
    std::string s = fmt::format("{} {} pipe {}: {}\n", receive ? "receive" : "send", essenceName(essence), pipe,
                                v.enabled ? "enabled" : "disabled");
    for (const auto& [offset, value] : v.essenceRegisters) {
        s += fmt::format("  0x{:02x} = 0x{:08x}\n", offset, value);
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        s += fmt::format("  leg {}: packets {} lost {} dropped {}\n", leg, v.counters.legs[leg].packets,
                         v.counters.legs[leg].lost, v.counters.legs[leg].dropped);
    }
    if (!receive) {
        s += fmt::format("  late {}\n", v.counters.late);
    } else {
        s += fmt::format("  late {} excess {}\n", v.counters.late, v.counters.excess);
    }
    return s;
}

}  // namespace sim
