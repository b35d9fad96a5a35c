#include "sim/card/passthrough_hps.h"

#include "passthrough/std/errors.h"
#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/tun_device_class.h"
#include "sim/card/slot_memory_region.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace sim {

namespace {

// The card's BAR 1 slot window as the packet queue reaches it.
class RegionSlotMemory : public PassThrough::CSlotMemory {
public:
    explicit RegionSlotMemory(std::shared_ptr<SlotMemoryRegion> region) : region_(std::move(region)) {}

    int Read64(std::uint64_t barOffset, std::uint64_t* value) override
    {
        if (value == nullptr || !region_->read(barOffset, 8, *value)) {
            return -EFAULT;
        }
        return 0;
    }
    int Write64(std::uint64_t barOffset, std::uint64_t value) override
    {
        return region_->write(barOffset, 8, value) ? 0 : -EFAULT;
    }
    unsigned char* At(std::uint64_t barOffset, std::uint64_t bytes) override
    {
        if (!SlotMemoryRegion::contains(barOffset, bytes)) {
            return nullptr;
        }
        return region_->base() + (barOffset - SlotMemoryRegion::kBarOffset);
    }

private:
    std::shared_ptr<SlotMemoryRegion> region_;
};

class RegionCardAccess : public PassThrough::CCardAccess {
public:
    explicit RegionCardAccess(std::shared_ptr<SlotMemoryRegion> region) : region_(std::move(region)) {}
    PassThrough::CCardAccessResult Open(std::uint32_t) override
    {
        PassThrough::CCardAccessResult result;
        result.memory = std::make_unique<RegionSlotMemory>(region_);
        return result;
    }

private:
    std::shared_ptr<SlotMemoryRegion> region_;
};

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
    RegionCardAccess access(region_);
    queue_ = std::make_shared<PassThrough::CPacketQueueDevice>("", settings_.memOffset, settings_.inMemSize,
                                                               settings_.outMemSize, true, settings_.sleepUs,
                                                               settings_.address, access);
    if (!queue_->HasSlotMemory()) {
        const std::string why = queue_->open_error();
        queue_.reset();
        throw std::runtime_error(why);
    }
    try {
        inNetworkNamespace(settings_.netns, [&] {
            tun_ = std::make_shared<PassThrough::CTUN_Device>("", settings_.tunName, settings_.address, "", 0, true);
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
    tunName_ = tun_->tun_name.get(false);
    tun_->Activate();
    queue_->Activate();
    relaysRunning_ = 2;
    tunToSlotsThread_ = std::thread([this] { relay(true); });
    slotsToTunThread_ = std::thread([this] { relay(false); });
}

PassThroughHps::~PassThroughHps()
{
    stop();
}

void PassThroughHps::relay(bool toSlots)
{
    try {
        while (!quit_.load(std::memory_order_acquire)) {
            if (toSlots) {
                std::shared_ptr<PassThrough::CSlotBase> slot = queue_->GetEmptySlot();
                tun_->FillSlot(slot.get());
                fromTun_.fetch_add(1);
            } else {
                std::shared_ptr<PassThrough::CSlotBase> slot = queue_->GetFilledSlot();
                tun_->SetSlotData(*slot);
                toTun_.fetch_add(1);
            }
        }
    } catch (ENonErrorException) {
        // An orderly stop.
    } catch (const std::exception& e) {
        std::lock_guard lock(errorMutex_);
        lastError_ = expstr(e);
    } catch (...) {
        std::lock_guard lock(errorMutex_);
        lastError_ = "unknown exception";
    }
    relaysRunning_.fetch_sub(1);
}

void PassThroughHps::stop()
{
    std::lock_guard lock(stopMutex_);
    quit_.store(true, std::memory_order_release);
    if (server_) {
        server_->stop();
    }
    // Waits of the relays end with the orderly stop once the devices are
    // deactivated, whatever the host does meanwhile.
    if (queue_) {
        queue_->Deactivate();
    }
    if (tun_) {
        tun_->Deactivate();
    }
    if (tunToSlotsThread_.joinable()) {
        tunToSlotsThread_.join();
    }
    if (slotsToTunThread_.joinable()) {
        slotsToTunThread_.join();
    }
    server_.reset();
    queue_.reset();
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
