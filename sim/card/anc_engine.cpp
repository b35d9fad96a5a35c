/*
 * Models the registers and DMA of a two-direction packet engine. On transmit, a register write
 * puts a descriptor into fifo_ and a job on queue_ drains it in processTransmit(); receive() goes
 * the other way and places a network packet in a host media slot. Both directions report to the
 * host through writeEntry(), which fills a ring entry and advances the write index. mutex_ covers
 * registers, FIFO, history and counters, and is released before the transmit hook or `raise` is
 * called.
 */
#include "sim/card/anc_engine.h"

#include <fmt/format.h>

#include "platform/dispatch/dispatch.h"
#include "sim/card/iommu.h"

namespace sim {

namespace {

constexpr std::uint64_t kControl = 0x00;
constexpr std::uint64_t kStatus = 0x04;
constexpr std::uint64_t kDescriptor0 = 0x08;
constexpr std::uint64_t kDescriptor1 = 0x10;
constexpr std::uint64_t kRing = 0x18;
constexpr std::uint64_t kMedia = 0x20;

constexpr std::uint32_t kStatusRunning = 1u << 0;
constexpr std::uint32_t kStatusReady = 1u << 1;

// With setHigh(), lets a 64-bit register be written as two 32-bit halves, each leaving the other
// half as it was.
std::uint64_t setLow(std::uint64_t word, std::uint32_t value)
{
    return (word & 0xFFFFFFFF00000000ULL) | value;
}

std::uint64_t setHigh(std::uint64_t word, std::uint32_t value)
{
    return (word & 0xFFFFFFFFULL) | static_cast<std::uint64_t>(value) << 32;
}

}  // namespace

// Both hooks must be callable: they are invoked without a check, unlike the optional transmit
// hook.
AncEngine::AncEngine(Iommu& iommu, platform::dispatch::SerialQueue& queue, Hooks hooks)
    : iommu_(iommu), queue_(queue), hooks_(std::move(hooks))
{
}

AncEngine::~AncEngine() = default;

bool AncEngine::owns(std::uint64_t offset)
{
    // Each block is half-open: offset 0x27 from its base still belongs to it, 0x28 does not.
    return (offset >= kTxBase && offset < kTxBase + kBlockSize)
           || (offset >= kRxBase && offset < kRxBase + kBlockSize);
}

AncEngine::Direction& AncEngine::direction(std::uint64_t offset)
{
    // Compares with kRxBase alone, so it relies on an offset that owns() accepts.
    return offset >= kRxBase ? rx_ : tx_;
}

std::uint32_t AncEngine::status(const Direction& d, bool tx) const
{
    // Index 5 on a running direction with room gives 0x00050003: the index in the upper half,
    // ready and running in the lowest two bits.
    std::uint32_t value = (d.writeIndex & 0xFFFF) << 16;
    if (d.running()) {
        value |= kStatusRunning;
        // Only transmit can be running but not ready, since receive descriptors are never queued.
        if (!tx || fifo_.size() < kFifoDepth) {
            value |= kStatusReady;
        }
    }
    return value;
}

std::uint32_t AncEngine::read32(std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    return read32Locked(offset);
}

// Exists apart from read32() because mutex_ is not recursive and read64() already holds it when it
// reads two halves.
std::uint32_t AncEngine::read32Locked(std::uint64_t offset) const
{
    const bool tx = offset < kRxBase;
    const Direction& d = offset >= kRxBase ? rx_ : tx_;
    const std::uint64_t reg = offset - (tx ? kTxBase : kRxBase);
    switch (reg) {
    case kControl:
        return d.control;
    case kStatus:
        return status(d, tx);
    case kDescriptor0:
        return static_cast<std::uint32_t>(d.descriptor0);
    case kDescriptor0 + 4:
        return static_cast<std::uint32_t>(d.descriptor0 >> 32);
    case kDescriptor1:
        return static_cast<std::uint32_t>(d.descriptor1);
    case kDescriptor1 + 4:
        return static_cast<std::uint32_t>(d.descriptor1 >> 32);
    case kRing:
        return static_cast<std::uint32_t>(d.ring);
    case kRing + 4:
        return static_cast<std::uint32_t>(d.ring >> 32);
    case kMedia:
        return static_cast<std::uint32_t>(d.media);
    case kMedia + 4:
        return static_cast<std::uint32_t>(d.media >> 32);
    default:
        return 0;
    }
}

std::uint64_t AncEngine::read64(std::uint64_t offset)
{
    // Every register pair reads as one unit, so the write index and the
    // control value come from the same instant.
    std::lock_guard lock(mutex_);
    const bool tx = offset < kRxBase;
    const Direction& d = direction(offset);
    const std::uint64_t reg = offset - (tx ? kTxBase : kRxBase);
    switch (reg) {
    case kControl:
        // With index 5 and control 0xB09 on a direction that is ready this reads
        // 0x0005000300000B09.
        return static_cast<std::uint64_t>(status(d, tx)) << 32 | d.control;
    case kDescriptor0:
        return d.descriptor0;
    case kDescriptor1:
        return d.descriptor1;
    case kRing:
        return d.ring;
    case kMedia:
        return d.media;
    default:
        // A pair that straddles two registers reads as its two halves.
        return read32Locked(offset) | static_cast<std::uint64_t>(read32Locked(offset + 4)) << 32;
    }
}

void AncEngine::write32(std::uint64_t offset, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    const bool tx = offset < kRxBase;
    Direction& d = direction(offset);
    switch (offset - (tx ? kTxBase : kRxBase)) {
    case kControl:
        setControl(d, tx, value);
        break;
    case kDescriptor0:
        d.descriptor0 = setLow(d.descriptor0, value);
        break;
    case kDescriptor0 + 4:
        d.descriptor0 = setHigh(d.descriptor0, value);
        break;
    case kDescriptor1:
        d.descriptor1 = setLow(d.descriptor1, value);
        break;
    case kDescriptor1 + 4:
        d.descriptor1 = setHigh(d.descriptor1, value);
        // The upper half triggers the hand-over, so the first word and this register's lower half
        // must be written before it.
        handOver(d, tx);
        break;
    case kRing:
        d.ring = setLow(d.ring, value);
        break;
    case kRing + 4:
        d.ring = setHigh(d.ring, value);
        break;
    case kMedia:
        d.media = setLow(d.media, value);
        break;
    case kMedia + 4:
        d.media = setHigh(d.media, value);
        break;
    default:
        break;  // status is read-only
    }
}

void AncEngine::write64(std::uint64_t offset, std::uint64_t value)
{
    std::unique_lock lock(mutex_);
    const bool tx = offset < kRxBase;
    Direction& d = direction(offset);
    switch (offset - (tx ? kTxBase : kRxBase)) {
    case kControl:
        // The control register is 32 bits; the upper half is the read-only
        // status.
        setControl(d, tx, static_cast<std::uint32_t>(value));
        break;
    case kDescriptor0:
        d.descriptor0 = value;
        break;
    case kDescriptor1:
        d.descriptor1 = value;
        handOver(d, tx);
        break;
    case kRing:
        d.ring = value;
        break;
    case kMedia:
        d.media = value;
        break;
    default:
        // write32() takes mutex_ itself, so it must be free here; another access can therefore
        // come between the two halves. A write at 0x14, for example, first hands over the
        // descriptor and then sets the lower half of the ring address.
        lock.unlock();
        write32(offset, static_cast<std::uint32_t>(value));
        write32(offset + 4, static_cast<std::uint32_t>(value >> 32));
        break;
    }
}

void AncEngine::setControl(Direction& d, bool tx, std::uint32_t value)
{
    d.control = value;
    // Reset keeps the ring, media and descriptor registers and the counters. Clearing bit 0 alone
    // stops the direction but leaves the index and the FIFO as they are.
    if ((value & 2u) != 0) {
        d.writeIndex = 0;
        if (tx) {
            fifo_.clear();
        }
    }
}

void AncEngine::handOver(Direction& d, bool tx)
{
    if (!tx) {
        ++counters_.rxDescriptors;
        return;
    }
    if (!d.running() || fifo_.size() >= kFifoDepth) {
        // A driver that waits for the ready bit never gets here.
        ++counters_.txRefused;
        return;
    }
    fifo_.emplace_back(d.descriptor0, d.descriptor1);
    ++counters_.txDescriptors;
    // One job serves all descriptors that arrive before it runs. The job holds a bare `this`, so
    // the engine must stay alive until it has run.
    if (!drainQueued_) {
        drainQueued_ = true;
        queue_.async([this] { processTransmit(); });
    }
}

// Needs mutex_ held. Entries are 16 bytes, so index 3 lands 48 bytes into the ring, and after
// index 2047 the next is 0. On a fault the index stays put and the next entry uses the same place.
bool AncEngine::writeEntry(Direction& d, std::uint64_t first, std::uint64_t second, const char* who)
{
    const std::uint64_t entry[2] = {first, second};
    if (!iommu_.write(d.ring + static_cast<std::uint64_t>(d.writeIndex) * 16, entry, sizeof entry, who)) {
        ++counters_.dmaFaults;
        return false;
    }
    d.writeIndex = (d.writeIndex + 1) % kSlots;
    return true;
}

void AncEngine::processTransmit()
{
    std::vector<AncPacket> sent;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock that covers the whole loop: a descriptor handed over earlier
        // is drained here, and a later one finds the flag false and queues a new job.
        drainQueued_ = false;
        while (!fifo_.empty()) {
            auto [address, control] = fifo_.front();
            fifo_.pop_front();
            // Asked for each descriptor with mutex_ held, so this hook must not call back into the
            // engine. With bus mastering off the descriptor is dropped without a ring entry.
            if (!hooks_.busMaster()) {
                ++counters_.dmaBlocked;
                continue;
            }
            AncPacket packet;
            // A second word of 0x0000004003000007 means id 7, pipe 3 and size 64; the first word
            // of its ring entry is then 0x0000000703000000.
            packet.id = static_cast<std::uint16_t>(control & 0xFFFF);
            packet.pipe = static_cast<std::uint8_t>(control >> 24);
            const std::size_t size = static_cast<std::size_t>((control >> 32) & 0xFFFF);
            packet.bytes.resize(size);
            if (size != 0 && !iommu_.read(address, packet.bytes.data(), size, "anc tx packet")) {
                // The packet is not sent, but the descriptor is retired so
                // that the host gets its id back.
                ++counters_.dmaFaults;
                packet.bytes.clear();
            }
            const std::uint64_t first = static_cast<std::uint64_t>(packet.pipe) << 24
                                        | static_cast<std::uint64_t>(packet.id) << 32;
            if (!writeEntry(tx_, first, size, "anc tx write-back")) {
                continue;
            }
            ++counters_.txPackets;
            // The history gets a copy because `sent` takes the packet itself for use outside the
            // lock.
            transmitted_.push_back(packet);
            if (transmitted_.size() > kTransmitHistory) {
                transmitted_.pop_front();
            }
            sent.push_back(std::move(packet));
        }
    }
    // No ring entry was written, so there is nothing to interrupt the host for.
    if (sent.empty()) {
        return;
    }
    // mutex_ is free by now, so the hook may call engine methods that lock it, such as receive().
    if (transmitHook_) {
        for (const AncPacket& packet : sent) {
            transmitHook_(packet);
        }
    }
    // One interrupt covers the whole batch, sent after its entries are in the ring.
    hooks_.raise(kTxVector);
}

bool AncEngine::receive(std::uint8_t pipe, bool secondQueue, std::span<const std::uint8_t> packet,
                        std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    };
    {
        std::lock_guard lock(mutex_);
        if (!rx_.running()) {
            return fail("the receive direction is not running");
        }
        if (rx_.ring == 0 || rx_.media == 0) {
            return fail("the receive direction has no ring or media buffer");
        }
        if (packet.size() > kSlotSize) {
            return fail(fmt::format("packet of {} bytes is larger than a slot ({})", packet.size(), kSlotSize));
        }
        if (!hooks_.busMaster()) {
            ++counters_.dmaBlocked;
            return fail("bus mastering is off");
        }
        // Read before writeEntry() advances the index, so that the media slot and the ring entry
        // share one number; slot 3 starts at media + 6144.
        const std::uint32_t slot = rx_.writeIndex;
        // The data goes in before the ring entry that announces it. An empty packet skips this
        // write but still gets an entry, with size 0.
        if (!packet.empty()
            && !iommu_.write(rx_.media + static_cast<std::uint64_t>(slot) * kSlotSize, packet.data(),
                             packet.size(), "anc rx packet")) {
            ++counters_.dmaFaults;
            return fail("IOMMU fault on the receive media buffer");
        }
        // Pipe 2 in slot 5 from the second queue gives 0x0000000502800000.
        const std::uint64_t first = (secondQueue ? 1ULL << 23 : 0) | static_cast<std::uint64_t>(pipe) << 24
                                    | static_cast<std::uint64_t>(slot) << 32;
        if (!writeEntry(rx_, first, packet.size(), "anc rx write-back")) {
            return fail("IOMMU fault on the receive write-back ring");
        }
        ++counters_.rxPackets;
    }
    hooks_.raise(kRxVector);
    return true;
}

void AncEngine::setTransmitHook(std::function<void(const AncPacket&)> hook)
{
    transmitHook_ = std::move(hook);
}

std::vector<AncPacket> AncEngine::takeTransmitted()
{
    std::lock_guard lock(mutex_);
    std::vector<AncPacket> result(std::make_move_iterator(transmitted_.begin()),
                                  std::make_move_iterator(transmitted_.end()));
    transmitted_.clear();
    return result;
}

void AncEngine::drain()
{
    // Jobs on a serial queue run in order, so this empty one returns only after the transmit jobs
    // queued before it.
    queue_.sync([] {});
}

AncEngine::Counters AncEngine::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace sim
