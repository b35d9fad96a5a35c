#include "sim/card/iommu.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "sim/card/host_memory.h"

namespace sim {

namespace {

const platform::log::Log& iommuLog()
{
    static const platform::log::Log log("com.brimlow.zir.sim", "iommu");
    return log;
}

constexpr std::size_t kFreedHistory = 256;

}  // namespace

Iommu::Iommu(std::string name, std::uint64_t firstAddress) : name_(std::move(name))
{
    const std::uint64_t page = pageSize();
    if (firstAddress < kWindowBase || firstAddress >= kWindowEnd) {
        firstAddress = kWindowBase;
    }
    cursor_ = firstAddress / page * page;
}

Iommu::~Iommu()
{
    std::unique_lock lock(mutex_);
    for (auto& [start, mapping] : mappings_) {
        ::munmap(mapping.pages, mapping.pagesSize);
    }
    mappings_.clear();
}

std::optional<std::uint64_t> Iommu::reserve(std::uint64_t size)
{
    // One free page after every mapping, so that running off the end of a
    // buffer faults instead of reaching the next one.
    const std::uint64_t page = pageSize();
    const std::uint64_t need = size + page;
    auto fits = [&](std::uint64_t start) -> std::optional<std::uint64_t> {
        // The first mapping at or after `start`, and the one before it.
        auto next = mappings_.lower_bound(start);
        if (next != mappings_.begin()) {
            auto prev = std::prev(next);
            std::uint64_t prevEnd = prev->second.deviceStart + prev->second.deviceSize + page;
            if (prevEnd > start) {
                return prevEnd;  // try again after the previous mapping
            }
        }
        if (start + need > kWindowEnd) {
            return std::nullopt;
        }
        if (next != mappings_.end() && next->first < start + need) {
            return next->second.deviceStart + next->second.deviceSize + page;
        }
        return start;
    };
    // Two sweeps at most: from the cursor to the end, then from the start.
    for (int sweep = 0; sweep < 2; ++sweep) {
        std::uint64_t start = sweep == 0 ? cursor_ : kWindowBase;
        while (true) {
            std::optional<std::uint64_t> candidate = fits(start);
            if (!candidate) {
                break;
            }
            if (*candidate == start) {
                cursor_ = start + need;
                if (cursor_ >= kWindowEnd) {
                    cursor_ = kWindowBase;
                }
                return start;
            }
            start = *candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Iommu::map(int fd, std::uint64_t offset, std::uint64_t length,
                                        std::string* error, MapFailure* failure)
{
    auto fail = [&](std::string message, MapFailure kind) -> std::optional<std::uint64_t> {
        if (error != nullptr) {
            *error = std::move(message);
        }
        if (failure != nullptr) {
            *failure = kind;
        }
        return std::nullopt;
    };
    if (failure != nullptr) {
        *failure = MapFailure::None;
    }
    if (length == 0) {
        return fail("length 0", MapFailure::BadArgument);
    }
    if (length > kWindowEnd - kWindowBase) {
        return fail("larger than the device address window", MapFailure::Exhausted);
    }
    const std::uint64_t page = pageSize();
    const std::uint64_t fileStart = offset / page * page;
    const std::uint64_t fileEnd = (offset + length + page - 1) / page * page;
    const std::size_t pagesSize = static_cast<std::size_t>(fileEnd - fileStart);

    void* pages = ::mmap(nullptr, pagesSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(fileStart));
    if (pages == MAP_FAILED) {
        return fail(fmt::format("mmap: {}", std::strerror(errno)), MapFailure::BadArgument);
    }

    std::unique_lock lock(mutex_);
    std::optional<std::uint64_t> start = reserve(pagesSize);
    if (!start) {
        lock.unlock();
        ::munmap(pages, pagesSize);
        return fail("device address window full", MapFailure::Exhausted);
    }
    Mapping mapping;
    mapping.deviceStart = *start;
    mapping.deviceSize = pagesSize;
    mapping.firstByte = *start + (offset - fileStart);
    mapping.length = length;
    mapping.pages = static_cast<std::uint8_t*>(pages);
    mapping.pagesSize = pagesSize;
    mappings_.emplace(*start, mapping);
    // An address handed out again is no longer a freed one.
    std::erase_if(freed_, [&](const auto& range) {
        return range.first < *start + pagesSize && *start < range.second;
    });
    return mapping.firstByte;
}

bool Iommu::unmap(std::uint64_t deviceAddress, std::uint64_t length)
{
    std::unique_lock lock(mutex_);
    const std::uint64_t page = pageSize();
    auto it = mappings_.find(deviceAddress / page * page);
    if (it == mappings_.end() || it->second.firstByte != deviceAddress
        || (length != 0 && length != it->second.length)) {
        return false;
    }
    ::munmap(it->second.pages, it->second.pagesSize);
    freed_.emplace_back(it->second.deviceStart, it->second.deviceStart + it->second.deviceSize);
    if (freed_.size() > kFreedHistory) {
        freed_.pop_front();
    }
    mappings_.erase(it);
    return true;
}

std::uint8_t* Iommu::translate(std::uint64_t address, std::uint64_t length, const char*& reason) const
{
    auto it = mappings_.upper_bound(address);
    if (it != mappings_.begin()) {
        const Mapping& mapping = std::prev(it)->second;
        const std::uint64_t end = mapping.firstByte + mapping.length;
        if (address >= mapping.firstByte && address < end) {
            if (length > end - address) {
                reason = "out of range";
                return nullptr;
            }
            return mapping.pages + (address - mapping.deviceStart);
        }
    }
    reason = "unmapped";
    for (const auto& [start, end] : freed_) {
        if (address >= start && address < end) {
            reason = "freed";
            break;
        }
    }
    return nullptr;
}

void Iommu::recordFault(std::uint64_t address, std::uint64_t length, bool write, const char* who,
                        const char* reason)
{
    Fault fault{address, length, write, who != nullptr ? who : "", reason};
    iommuLog().write(platform::log::Type::Error,
                     fmt::format("{}: IOMMU fault: {} of {} bytes at device address 0x{:x} by {} ({})",
                                 name_, write ? "write" : "read", length, address, fault.who,
                                 reason));
    std::lock_guard lock(faultMutex_);
    ++faultCount_;
    faults_.push_back(std::move(fault));
    if (faults_.size() > kFaultHistory) {
        faults_.pop_front();
    }
}

bool Iommu::read(std::uint64_t deviceAddress, void* destination, std::size_t length, const char* who)
{
    const char* reason = nullptr;
    {
        std::shared_lock lock(mutex_);
        if (std::uint8_t* host = translate(deviceAddress, length, reason)) {
            std::memcpy(destination, host, length);
            return true;
        }
    }
    recordFault(deviceAddress, length, false, who, reason);
    return false;
}

bool Iommu::write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who)
{
    const char* reason = nullptr;
    {
        std::shared_lock lock(mutex_);
        if (std::uint8_t* host = translate(deviceAddress, length, reason)) {
            std::memcpy(host, source, length);
            return true;
        }
    }
    recordFault(deviceAddress, length, true, who, reason);
    return false;
}

bool Iommu::read64(std::uint64_t deviceAddress, std::uint64_t& value, const char* who)
{
    return read(deviceAddress, &value, sizeof value, who);
}

bool Iommu::write64(std::uint64_t deviceAddress, std::uint64_t value, const char* who)
{
    return write(deviceAddress, &value, sizeof value, who);
}

bool Iommu::isMapped(std::uint64_t deviceAddress, std::uint64_t length) const
{
    std::shared_lock lock(mutex_);
    const char* reason = nullptr;
    return translate(deviceAddress, length, reason) != nullptr;
}

std::uint64_t Iommu::faultCount() const
{
    std::lock_guard lock(faultMutex_);
    return faultCount_;
}

std::vector<Iommu::Fault> Iommu::recentFaults() const
{
    std::lock_guard lock(faultMutex_);
    return {faults_.begin(), faults_.end()};
}

std::size_t Iommu::mappingCount() const
{
    std::shared_lock lock(mutex_);
    return mappings_.size();
}

}  // namespace sim
