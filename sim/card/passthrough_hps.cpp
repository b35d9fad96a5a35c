#include "sim/card/passthrough_hps.h"

#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/slot_memory.h"
#include "passthrough/tun/tun_device_class.h"
#include "platform/tun/tun.h"
#include "sim/card/slot_memory_region.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

using PassThrough::kFamilyHeaderSize;
using PassThrough::kSlotDataSize;
using PassThrough::kSlotSize;
using PassThrough::SlotBell;
using PassThrough::SlotWakeBlock;
namespace Slot = PassThrough::Slot;
using Clock = std::chrono::steady_clock;

// How long a side keeps polling without sleeping after its last work: a
// packet stream then never waits for a wake-up, an idle end sleeps.
constexpr std::chrono::microseconds kBusyPoll{10};
// Bytes of the host's in region before its out region begins.
constexpr std::uint64_t kInRegionRoom = PassThrough::kOutRegionOffset - PassThrough::kInRegionOffset;

std::uint64_t loadWord(const unsigned char* at)
{
    return le64toh(std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<unsigned char*>(at)))
                       .load(std::memory_order_acquire));
}

void storeWord(unsigned char* at, std::uint64_t value)
{
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(at)).store(htole64(value),
                                                                               std::memory_order_release);
}

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

std::string systemText(const char* call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error);
}

// Runs `work` on a thread of its own that has joined the network namespace
// at `path` (this process's own when empty): sockets and interfaces made
// there belong to that namespace. Rethrows what `work` throws.
template <class F>
void inNetworkNamespace(const std::string& path, F&& work)
{
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (!path.empty()) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    throw std::runtime_error(systemText(("open(" + path + ")").c_str(), errno));
                }
                struct statfs info {};
                if (::fstatfs(fd, &info) != 0 || info.f_type != NSFS_MAGIC) {
                    ::close(fd);
                    throw std::runtime_error("\"" + path + "\" is not a namespace file");
                }
                if (::setns(fd, CLONE_NEWNET) != 0) {
                    const int error = errno;
                    ::close(fd);
                    throw std::runtime_error(systemText("setns(network)", error));
                }
                ::close(fd);
            }
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

PassThroughHps::PassThroughHps(std::shared_ptr<SlotMemoryRegion> region, const PassThroughHpsSettings& settings,
                               std::shared_ptr<hps::SharedHpsState> state, unsigned cardIndex)
    : settings_(settings), region_(std::move(region))
{
    if (!region_) {
        throw std::invalid_argument("no slot memory");
    }
    if (!settings_.netns.empty() && settings_.netns.front() != '/') {
        throw std::invalid_argument("the namespace must be given by an absolute path");
    }
    std::uint32_t tunnel = 0;
    if (!PassThrough::parse_tunnel_address(settings_.address, tunnel) || tunnel == 0) {
        throw std::invalid_argument("Invalid tunnel address \"" + settings_.address + "\"");
    }
    // The card's end of the /30: local address = the tunnel address.
    PassThrough::CTunnelAddresses addresses = PassThrough::tunnel_addresses(settings_.address);
    std::swap(addresses.host, addresses.peer);

    // Both regions as the host lays them out: the in region (produced here)
    // at the region's start, the out region (consumed here) 16 KiB later,
    // both moved by the memory offset.
    if (settings_.memOffset % 8 != 0) {
        throw std::invalid_argument("the memory offset " + std::to_string(settings_.memOffset)
                                    + " is not a multiple of 8");
    }
    if (settings_.inMemSize < kSlotSize || settings_.outMemSize < kSlotSize) {
        throw std::invalid_argument("the in and out regions (" + std::to_string(settings_.inMemSize) + " and "
                                    + std::to_string(settings_.outMemSize) + " bytes) must hold a slot of "
                                    + std::to_string(kSlotSize) + " bytes each");
    }
    toHost_.count = settings_.inMemSize / kSlotSize;
    fromHost_.count = settings_.outMemSize / kSlotSize;
    if (toHost_.count * kSlotSize > kInRegionRoom
        || settings_.memOffset + kInRegionRoom + fromHost_.count * kSlotSize > SlotMemoryRegion::kSize) {
        throw std::invalid_argument("the slots do not fit the slot memory (offset " + std::to_string(settings_.memOffset)
                                    + ", in " + std::to_string(settings_.inMemSize) + ", out "
                                    + std::to_string(settings_.outMemSize) + " bytes)");
    }
    toHost_.first = region_->base() + settings_.memOffset;
    fromHost_.first = region_->base() + kInRegionRoom + settings_.memOffset;
    // The wake block is published only where no slot of this layout lies.
    const std::uint64_t wakeAt = PassThrough::kSlotWakeOffset - SlotMemoryRegion::kBarOffset;
    const auto clear = [wakeAt](std::uint64_t begin, std::uint64_t bytes) {
        return wakeAt >= begin + bytes || begin >= wakeAt + sizeof(SlotWakeBlock);
    };
    if (clear(settings_.memOffset, toHost_.count * kSlotSize)
        && clear(kInRegionRoom + settings_.memOffset, fromHost_.count * kSlotSize)) {
        wakeBlock_ = region_->base() + wakeAt;
    }

    try {
        inNetworkNamespace(settings_.netns, [&] {
            try {
                tun_ = std::make_unique<platform::tun::TunDevice>(settings_.tunName);
                tun_->configure(addresses.host, addresses.peer, addresses.netmask, PassThrough::kTunMtu);
            } catch (const std::system_error& e) {
                throw std::runtime_error(std::string("TUN interface: ") + e.what());
            }
            if (settings_.restPort >= 0) {
                auto server = state ? std::make_unique<hps::HpsServer>(state)
                                    : std::make_unique<hps::HpsServer>(hps::HpsState::defaults(static_cast<int>(cardIndex)));
                std::string error;
                const std::string bare = settings_.address.substr(0, settings_.address.find('/'));
                if (!server->start(bare, static_cast<std::uint16_t>(settings_.restPort), &error)) {
                    throw std::runtime_error(error);
                }
                server_ = std::move(server);
            }
        });
    } catch (...) {
        stop();
        throw;
    }
    tunName_ = tun_->name();

    // Every slot this end produces into is free before it consumes anything.
    for (std::uint64_t k = 0; k < toHost_.count; ++k) {
        storeWord(toHost_.first + k * kSlotSize, Slot::Blank);
    }
    if (wakeBlock_ != nullptr) {
        auto* wake = reinterpret_cast<SlotWakeBlock*>(wakeBlock_);
        for (SlotBell* bell : {&wake->out_filled, &wake->out_freed, &wake->in_filled, &wake->in_freed}) {
            std::atomic_ref<std::uint32_t>(bell->waiting).store(0);
        }
        std::atomic_ref<std::uint64_t>(wake->magic).store(PassThrough::kSlotWakeMagic, std::memory_order_release);
        published_ = true;
    }
    relaysRunning_ = 2;
    tunToSlotsThread_ = std::thread([this] { relay(true); });
    slotsToTunThread_ = std::thread([this] { relay(false); });
}

PassThroughHps::~PassThroughHps()
{
    stop();
}

unsigned char* PassThroughHps::Ring::at() const
{
    return first + cursor * kSlotSize;
}

void PassThroughHps::relay(bool toSlots)
{
    // The card's HPS has a processor of its own; on the host's processors
    // the relays stand for it at the priority of the host's pass-through,
    // so that neither end waits for the other's scheduling. Without the
    // right to raise it, the default priority serves as well, more slowly.
    [[maybe_unused]] const int raised = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20);
    try {
        if (toSlots) {
            tunToSlots();
        } else {
            slotsToTun();
        }
    } catch (const std::exception& e) {
        failRelay(e.what());
    } catch (...) {
        failRelay("unknown exception");
    }
    relaysRunning_.fetch_sub(1);
}

void PassThroughHps::failRelay(const std::string& why)
{
    std::lock_guard lock(errorMutex_);
    if (lastError_.empty()) {
        lastError_ = why;
    }
}

template <class Ready>
void PassThroughHps::waitForSlot(bool filled, Clock::time_point idleSince, Ready ready)
{
    if (settings_.sleepUs < 1 || Clock::now() - idleSince < kBusyPoll) {
        cpuRelax();
        return;
    }
    const auto readyOrStopping = [&] { return quit_.load(std::memory_order_acquire) || ready(); };
    if (wakeBlock_ == nullptr) {
        // A plain poll pause that stop() cuts short.
        PassThrough::SleepOnSlotBell(stopBell_, settings_.sleepUs, readyOrStopping);
        return;
    }
    auto* wake = reinterpret_cast<SlotWakeBlock*>(wakeBlock_);
    PassThrough::SleepOnSlotBell(filled ? wake->out_filled : wake->in_freed, settings_.sleepUs, readyOrStopping);
}

void PassThroughHps::ringHost(bool filled)
{
    if (published_) {
        auto* wake = reinterpret_cast<SlotWakeBlock*>(wakeBlock_);
        PassThrough::RingSlotBell(filled ? wake->in_filled : wake->out_freed);
    }
}

void PassThroughHps::slotsToTun()
{
    Ring& ring = fromHost_;
    Clock::time_point idleSince = Clock::now();
    while (!quit_.load(std::memory_order_acquire)) {
        unsigned char* slot = ring.at();
        const std::uint64_t status = loadWord(slot);
        if (status == Slot::Filled) {
            storeWord(slot, Slot::Reading);
            ring.advance();
            const std::uint64_t length = loadWord(slot + 8);
            if (length > kFamilyHeaderSize && length <= kSlotDataSize) {
                const long n = tun_->writePacket(slot + 16, length);
                const int error = errno;
                storeWord(slot, Slot::Blank);
                ringHost(false);
                if (n != static_cast<long>(length)) {
                    throw std::runtime_error(n < 0 ? std::string("write() failed: ") + std::strerror(error)
                                                   : "write() took " + std::to_string(n) + " of "
                                                         + std::to_string(length) + " bytes");
                }
                toTun_.fetch_add(1);
            } else {
                // No packet (a read problem on the host) or a length no slot
                // can hold: freed without reading past the slot.
                storeWord(slot, Slot::Blank);
                ringHost(false);
            }
            idleSince = Clock::now();
            continue;
        }
        if (status > Slot::Reading) {
            // Not a status: reset, and look at the same slot again.
            storeWord(slot, Slot::Blank);
            continue;
        }
        waitForSlot(true, idleSince, [slot] { return loadWord(slot) == Slot::Filled; });
    }
}

void PassThroughHps::tunToSlots()
{
    Ring& ring = toHost_;
    Clock::time_point idleSince = Clock::now();
    while (!quit_.load(std::memory_order_acquire)) {
        unsigned char* slot = ring.at();
        if (loadWord(slot) != Slot::Blank) {
            // The host has not taken this slot yet.
            waitForSlot(false, idleSince, [slot] { return loadWord(slot) == Slot::Blank; });
            continue;
        }
        storeWord(slot, Slot::Writing);
        ring.advance();
        // The packet is read straight into the slot; one too long for it is
        // dropped and the next one read into the same slot.
        std::size_t length = 0;
        platform::tun::ReadResult result = platform::tun::ReadResult::Truncated;
        try {
            while (result == platform::tun::ReadResult::Truncated) {
                result = tun_->readPacket(slot + 16, kSlotDataSize, length);
            }
        } catch (...) {
            storeWord(slot, Slot::Blank);
            throw;
        }
        if (result != platform::tun::ReadResult::Packet) {
            storeWord(slot, Slot::Blank);
            if (result == platform::tun::ReadResult::Closed) {
                throw std::runtime_error("read() returned 0 (EOF?)");
            }
            return;  // woken by stop
        }
        // Whole words, as the host writes them: the bytes after the packet
        // up to the next multiple of 8 are zero.
        const std::size_t padded = (length + 7) & ~std::size_t{7};
        std::memset(slot + 16 + length, 0, padded - length);
        storeWord(slot + 8, length);
        storeWord(slot, Slot::Filled);
        ringHost(true);
        fromTun_.fetch_add(1);
        idleSince = Clock::now();
    }
}

void PassThroughHps::stop()
{
    std::lock_guard lock(stopMutex_);
    quit_.store(true, std::memory_order_release);
    if (server_) {
        server_->stop();
    }
    // Every wait of the relays ends now, whatever the host does meanwhile.
    PassThrough::WakeSlotBell(stopBell_);
    if (published_) {
        auto* wake = reinterpret_cast<SlotWakeBlock*>(wakeBlock_);
        PassThrough::WakeSlotBell(wake->out_filled);
        PassThrough::WakeSlotBell(wake->in_freed);
    }
    if (tun_) {
        tun_->wake();
    }
    if (tunToSlotsThread_.joinable()) {
        tunToSlotsThread_.join();
    }
    if (slotsToTunThread_.joinable()) {
        slotsToTunThread_.join();
    }
    if (published_) {
        // The host stops ringing a card end that is gone.
        std::atomic_ref<std::uint64_t>(reinterpret_cast<SlotWakeBlock*>(wakeBlock_)->magic)
            .store(0, std::memory_order_release);
        published_ = false;
    }
    server_.reset();
    tun_.reset();
}

std::string PassThroughHps::tunName() const
{
    return tunName_;
}

std::uint16_t PassThroughHps::restPort() const
{
    return server_ ? server_->port() : 0;
}

bool PassThroughHps::running() const
{
    return relaysRunning_.load() == 2;
}

std::string PassThroughHps::lastError() const
{
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

}  // namespace sim
