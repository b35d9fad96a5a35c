/*
 * Gives simulated devices an address space over host memory files. Mapping first obtains a host
 * mapping of the whole file, then reserves a window range and records both in one table under its
 * exclusive lock. Accesses look the address up under the shared lock and copy through the recorded
 * host pointer; a failed one drops the lock before it is logged, counted and passed on. Unmapping
 * takes the exclusive lock and remembers the range, so a later fault can say it was freed. A
 * WriteBatch keeps the shared lock across writes, so its thread must release it before entering
 * the table another way.
 */
#include "sim/card/iommu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// How many freed ranges are remembered to tell "freed" from "unmapped".
constexpr std::size_t kFreedHistory = 256;

std::uint64_t systemPageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// Works for any page size, not just powers of two. With 4096, 0 stays 0, 1 becomes 4096 and 4096
// stays put, so a guard of 0 means none and a guard of 1 means one page.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t page)
{
    return (value + page - 1) / page * page;
}

}  // namespace

// One mapping of a whole memory file; the last device mapping of the file
// to go takes it (and its place in files_) with it.
struct Iommu::HostFile {
    HostFile(Iommu& iommu, std::pair<std::uint64_t, std::uint64_t> key, std::uint8_t* data, std::size_t size)
        : iommu(iommu), key(key), data(data), size(size)
    {
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile()
    {
        ::munmap(data, size);
        // The lock is not recursive, so a HostFile must not end on a thread that holds
        // filesMutex_. It may end under mutex_, when unmapRange() erases the last user; hostFile()
        // never takes mutex_ while holding filesMutex_, so the two cannot deadlock.
        std::lock_guard lock(iommu.filesMutex_);
        const auto found = iommu.files_.find(key);
        // The key may by now lead to a newer, larger mapping of the same file. That entry is not
        // expired and has to stay; only a dead one is removed.
        if (found != iommu.files_.end() && found->second.expired()) {
            iommu.files_.erase(found);
        }
    }

    Iommu& iommu;
    const std::pair<std::uint64_t, std::uint64_t> key;
    std::uint8_t* const data;
    const std::size_t size;
};

Iommu::Config Iommu::window32(std::string name, std::uint64_t firstAddress)
{
    Config config;
    config.name = std::move(name);
    config.windowBase = kWindow32Base;
    config.windowEnd = kWindow32End;
    config.firstAddress = firstAddress;
    config.guard = 1;  // rounded to one page
    config.wrap = true;
    return config;
}

Iommu::Iommu() : Iommu(Config{}) {}

Iommu::Iommu(Config config)
    : config_(std::move(config)), page_(systemPageSize()), log_(config_.logSubsystem, "iommu")
{
    // A start outside the window falls back to its base, as the default firstAddress of 0 does.
    // The cursor has to be page-aligned, because reserve() hands out its value as it is and
    // unmapRange() finds mappings by page start.
    std::uint64_t first = config_.firstAddress;
    if (first < config_.windowBase || first >= config_.windowEnd) {
        first = config_.windowBase;
    }
    cursor_ = roundUp(first, page_);
}

Iommu::~Iommu()
{
    // The table is emptied here rather than by member destruction. Members go in reverse order of
    // declaration, so files_ and filesMutex_ would already be gone when the last HostFile
    // destructors use them.
    std::unique_lock lock(mutex_);
    mappings_.clear();
}

// A file is recognised by device and inode, so different descriptors of one file share a mapping.
// `error` must not be null here; mapRange() passes a local string and copies it out only if its
// own caller asked.
std::shared_ptr<const Iommu::HostFile> Iommu::hostFile(int fd, std::uint64_t end, std::string* error)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        *error = std::string("cannot mmap the file: ") + std::strerror(errno);
        return nullptr;
    }
    const std::pair<std::uint64_t, std::uint64_t> key{status.st_dev, status.st_ino};
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    // Let go after the lock: should it be the last reference, its end
    // takes the lock.
    std::shared_ptr<HostFile> known;
    std::lock_guard lock(filesMutex_);
    const auto found = files_.find(key);
    // A mapping made before the file grew can be too short for `end`. A new one then takes its
    // place in files_, while the old one lives on for the device mappings that still point into
    // it.
    if (found != files_.end()) {
        known = found->second.lock();
        if (known && known->size >= end) {
            return known;
        }
    }
    // Past the end of the file there is nothing to map: the access would
    // be a SIGBUS here rather than a fault the device sees.
    if (size < end) {
        *error = "cannot mmap past the end of the file";
        return nullptr;
    }
    // The whole file is mapped, not just the range asked for, so that a later slice of it needs
    // only a pointer offset. The mapping outlives the descriptor, which the caller may close.
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        *error = std::string("cannot mmap the file: ") + std::strerror(errno);
        return nullptr;
    }
    auto file = std::make_shared<HostFile>(*this, key, static_cast<std::uint8_t*>(data),
                                           static_cast<std::size_t>(size));
    // The table holds a weak reference, so it never keeps a file mapped by itself; the device
    // mappings do.
    files_[key] = file;
    return file;
}

std::optional<std::uint64_t> Iommu::reserve(std::uint64_t size)
{
    // Guard space after every mapping, so that running off the end of a
    // buffer faults instead of reaching the next one.
    const std::uint64_t guard = roundUp(config_.guard, page_);
    const std::uint64_t need = size + guard;
    const std::uint64_t base = roundUp(config_.windowBase, page_);
    // Answers with `start` itself when `need` bytes are free there, with a later address to try
    // when a mapping is in the way, or with nothing when the window ends first.
    auto fits = [&](std::uint64_t start) -> std::optional<std::uint64_t> {
        // The first mapping at or after `start`, and the one before it.
        auto next = mappings_.lower_bound(start);
        if (next != mappings_.begin()) {
            auto prev = std::prev(next);
            const std::uint64_t prevEnd = prev->second.deviceStart + prev->second.deviceSize + guard;
            if (prevEnd > start) {
                return prevEnd;  // try again after the previous mapping
            }
        }
        // `start` is compared first so that the subtraction cannot wrap below zero. The guard
        // counts towards `need`, so it too has to fit inside the window.
        if (start > config_.windowEnd || need > config_.windowEnd - start) {
            return std::nullopt;
        }
        // A 0x2000-byte mapping at 0x10000000 with a 0x1000 guard turns a start of 0x10000000 into
        // 0x10003000.
        if (next != mappings_.end() && next->first < start + need) {
            return next->second.deviceStart + next->second.deviceSize + guard;
        }
        return start;
    };
    // Two sweeps at most: from the cursor to the end, then (when wrapping)
    // from the start of the window.
    const int sweeps = config_.wrap ? 2 : 1;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        // Only a window that does not wrap sets this flag, and nothing clears it. Its single sweep
        // is then skipped, so each later reservation fails even if ranges have been freed.
        if (sweep == 0 && exhausted_) {
            continue;
        }
        std::uint64_t start = sweep == 0 ? cursor_ : base;
        // Each new candidate lies past the end of a mapping that was in the way, so `start`
        // strictly grows and the loop ends.
        while (true) {
            std::optional<std::uint64_t> candidate = fits(start);
            if (!candidate) {
                break;
            }
            if (*candidate == start) {
                // With one guard page, a 0x1000-byte range at 0x10000000 moves the cursor to
                // 0x10002000, which keeps the guard page unused.
                cursor_ = start + need;
                if (cursor_ >= config_.windowEnd) {
                    if (config_.wrap) {
                        cursor_ = base;
                    } else {
                        exhausted_ = true;
                    }
                }
                return start;
            }
            start = *candidate;
        }
    }
    return std::nullopt;
}

IOReturn Iommu::mapRange(const std::optional<PciAddress>& owner, int fd, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t* deviceAddress, std::string* error)
{
    auto fail = [&](std::string message, IOReturn status) {
        if (error != nullptr) {
            *error = std::move(message);
        }
        return status;
    };
    if (length == 0) {
        return fail("length 0", kIOReturnBadArgument);
    }
    // Turned away before the file is touched, since no reservation of this length could succeed.
    if (length > config_.windowEnd - config_.windowBase) {
        return fail("larger than the device address window", kIOReturnNoResources);
    }
    // The range is widened to whole pages. With 4096-byte pages, offset 0x1234 and length 0x100
    // give fileStart 0x1000 and fileEnd 0x2000, and the address returned is 0x234 bytes into the
    // reserved page.
    const std::uint64_t fileStart = offset / page_ * page_;
    const std::uint64_t fileEnd = roundUp(offset + length, page_);
    const std::size_t pagesSize = static_cast<std::size_t>(fileEnd - fileStart);

    // The file is mapped before mutex_ is taken, so a slow mmap does not hold up device accesses,
    // and filesMutex_ is free again by then.
    std::string why;
    std::shared_ptr<const HostFile> file = hostFile(fd, fileEnd, &why);
    if (!file) {
        return fail(std::move(why), kIOReturnNoMemory);
    }

    std::unique_lock lock(mutex_);
    const std::optional<std::uint64_t> start = reserve(pagesSize);
    if (!start) {
        // Unlocked before returning: `file` may be the last reference, and its end unmaps the
        // file.
        lock.unlock();
        return fail("device address window full", kIOReturnNoResources);
    }
    Mapping mapping;
    mapping.owner = owner;
    mapping.deviceStart = *start;
    mapping.deviceSize = pagesSize;
    mapping.firstByte = *start + (offset - fileStart);
    mapping.length = length;
    mapping.pages = file->data + fileStart;
    mapping.pagesSize = pagesSize;
    mapping.file = std::move(file);
    mappings_.emplace(*start, mapping);
    // An address handed out again is no longer a freed one.
    std::erase_if(freed_, [&](const auto& range) { return range.first < *start + pagesSize && *start < range.second; });
    *deviceAddress = mapping.firstByte;
    return kIOReturnSuccess;
}

IOReturn Iommu::unmapRange(const std::optional<PciAddress>& owner, std::uint64_t deviceAddress, std::uint64_t length)
{
    std::unique_lock lock(mutex_);
    // The returned address always lies in the first page of its mapping, so rounding down gives
    // the key. An address further inside that page finds the entry too, and the firstByte
    // comparison rejects it.
    auto it = mappings_.find(deviceAddress / page_ * page_);
    if (it == mappings_.end() || it->second.firstByte != deviceAddress
        || (length != 0 && length != it->second.length)
        || (owner && it->second.owner && *it->second.owner != *owner)) {
        return kIOReturnNotFound;
    }
    // Whole pages are remembered, without the guard. The oldest range is forgotten beyond
    // kFreedHistory, and a stale access to it is then reported as "unmapped".
    freed_.emplace_back(it->second.deviceStart, it->second.deviceStart + it->second.deviceSize);
    if (freed_.size() > kFreedHistory) {
        freed_.pop_front();
    }
    mappings_.erase(it);
    return kIOReturnSuccess;
}

// Reserved ranges do not overlap, so only the last mapping starting at or before `address` can
// hold it. holds() then excludes the guard and the page bytes the host did not ask for. The
// pointer is good only while mutex_ stays held.
const Iommu::Mapping* Iommu::mappingAt(std::uint64_t address) const
{
    auto it = mappings_.upper_bound(address);
    if (it == mappings_.begin()) {
        return nullptr;
    }
    const Mapping& mapping = std::prev(it)->second;
    return mapping.holds(address) ? &mapping : nullptr;
}

std::uint8_t* Iommu::translate(const std::optional<PciAddress>& function, std::uint64_t address,
                               std::uint64_t length, const char*& reason) const
{
    if (const Mapping* mapping = mappingAt(address)) {
        // Ownership matters only when both sides name a function: a device-wide access may use any
        // mapping, and any function may use a mapping without an owner.
        if (function && mapping->owner && *mapping->owner != *function) {
            reason = "other function";
            return nullptr;
        }
        // Compares with the bytes left from `address` on, so a huge length cannot overflow a sum.
        // For 0x100 bytes at 0x10000000, an access at 0x100000F0 may take at most 0x10.
        if (length > mapping->firstByte + mapping->length - address) {
            reason = "out of range";
            return nullptr;
        }
        return mapping->pages + (address - mapping->deviceStart);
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

void Iommu::recordFault(Fault fault)
{
    // snprintf cuts a long name or `who` to fit, so only the log line is shortened; the stored
    // fault keeps the full strings.
    char text[256];
    std::snprintf(text, sizeof(text), "%s%sIOMMU fault: %s of %llu bytes at device address 0x%llx by %s (%s)",
                  config_.name.c_str(), config_.name.empty() ? "" : ": ", fault.write ? "write" : "read",
                  static_cast<unsigned long long>(fault.length), static_cast<unsigned long long>(fault.deviceAddress),
                  fault.who.c_str(), fault.reason.c_str());
    log_.write(platform::log::Type::Error, text);
    // The handler is copied under the lock and called after it, so it may itself read the fault
    // history or replace the handler.
    FaultHandler handler;
    {
        std::lock_guard lock(faultMutex_);
        ++faultCount_;
        faults_.push_back(fault);
        if (faults_.size() > kFaultHistory) {
            faults_.pop_front();
        }
        handler = handler_;
    }
    if (handler) {
        handler(fault);
    }
}

bool Iommu::access(const std::optional<PciAddress>& function, std::uint64_t deviceAddress, void* hostData,
                   std::size_t length, bool write, const char* who)
{
    // Stays as the reason when hostData is null, in which case the table is not consulted at all.
    // The reasons are string literals, so they outlive the lock.
    const char* reason = "no buffer";
    if (hostData != nullptr) {
        std::shared_lock lock(mutex_);
        if (std::uint8_t* host = translate(function, deviceAddress, length, reason)) {
            if (write) {
                std::memcpy(host, hostData, length);
            } else {
                std::memcpy(hostData, host, length);
            }
            return true;
        }
    }
    Fault fault;
    fault.deviceAddress = deviceAddress;
    fault.length = length;
    fault.write = write;
    fault.function = function;
    if (who != nullptr) {
        fault.who = who;
    } else if (function) {
        fault.who = toString(*function);
    }
    fault.reason = reason;
    recordFault(std::move(fault));
    return false;
}

// --- per function -------------------------------------------------------

IOReturn Iommu::map(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                    std::uint64_t* deviceAddress)
{
    if (fd < 0 || deviceAddress == nullptr || fdOffset % page_ != 0) {
        return kIOReturnBadArgument;
    }
    return mapRange(function, fd, fdOffset, length, deviceAddress, nullptr);
}

IOReturn Iommu::unmap(const PciAddress& function, std::uint64_t deviceAddress, std::uint64_t length)
{
    // unmapRange() takes a zero length as "any length", which this interface does not allow, so
    // zero is refused first.
    if (length == 0) {
        return kIOReturnNotFound;
    }
    return unmapRange(function, deviceAddress, length);
}

IOReturn Iommu::read(const PciAddress& function, std::uint64_t deviceAddress, void* data, std::size_t length)
{
    return access(function, deviceAddress, data, length, false, nullptr) ? kIOReturnSuccess : kIOReturnNotPermitted;
}

IOReturn Iommu::write(const PciAddress& function, std::uint64_t deviceAddress, const void* data, std::size_t length)
{
    // The copy only reads `data`; access() takes one pointer for both directions.
    return access(function, deviceAddress, const_cast<void*>(data), length, true, nullptr) ? kIOReturnSuccess
                                                                                              : kIOReturnNotPermitted;
}

// --- device wide --------------------------------------------------------

std::optional<std::uint64_t> Iommu::map(int fd, std::uint64_t offset, std::uint64_t length, std::string* error,
                                        MapFailure* failure)
{
    std::uint64_t address = 0;
    const IOReturn status = mapRange(std::nullopt, fd, offset, length, &address, error);
    // A file that cannot be mapped comes back as kIOReturnNoMemory and is reported as BadArgument;
    // only a lack of window space counts as Exhausted.
    if (failure != nullptr) {
        *failure = status == kIOReturnSuccess      ? MapFailure::None
                   : status == kIOReturnNoResources ? MapFailure::Exhausted
                                                    : MapFailure::BadArgument;
    }
    if (status != kIOReturnSuccess) {
        return std::nullopt;
    }
    return address;
}

bool Iommu::unmap(std::uint64_t deviceAddress, std::uint64_t length)
{
    return unmapRange(std::nullopt, deviceAddress, length) == kIOReturnSuccess;
}

bool Iommu::read(std::uint64_t deviceAddress, void* destination, std::size_t length, const char* who)
{
    return access(std::nullopt, deviceAddress, destination, length, false, who != nullptr ? who : "");
}

bool Iommu::write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who)
{
    return access(std::nullopt, deviceAddress, const_cast<void*>(source), length, true, who != nullptr ? who : "");
}

namespace {

// Copies `n` bytes with stores that go around the caches where the machine
// has them (see WriteBatch). Those fill whole cache lines: the ends of a
// copy share their lines with the packets next to it, and go through the
// cache, so that no line is written to memory in pieces. False when every
// store was an ordinary one.
bool copyUncached(std::uint8_t* to, const std::uint8_t* from, std::size_t n)
{
#if defined(__SSE2__)
    constexpr std::size_t kLine = 64;
    // Bytes up to the next line boundary. A destination ending in 0x10 gives 48, and the outer
    // mask turns the 64 of an aligned one into 0.
    const std::size_t head = (kLine - (reinterpret_cast<std::uintptr_t>(to) & (kLine - 1))) & (kLine - 1);
    // Without one whole line after the head there is nothing to stream, and false tells the caller
    // that no fence is needed.
    if (n < head + kLine) {
        std::memcpy(to, from, n);
        return false;
    }
    std::memcpy(to, from, head);
    to += head;
    from += head;
    n -= head;
    // The destination is now line-aligned, as the streaming stores require; the source may have
    // any alignment, hence the unaligned loads. With a head of 48, 1500 bytes leave 1452: 22 lines
    // here and a tail of 44 bytes.
    for (; n >= kLine; n -= kLine, to += kLine, from += kLine) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    std::memcpy(to, from, n);
    return true;
#else
    std::memcpy(to, from, n);
    return false;
#endif
}

}  // namespace

bool Iommu::WriteBatch::write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who)
{
    // A mapping remembered from an earlier hold may have been erased since, so the search starts
    // afresh with each new hold.
    if (!lock_.owns_lock()) {
        lock_.lock();
        mapping_ = nullptr;
    }
    if (source != nullptr) {
        if (mapping_ == nullptr || !mapping_->holds(deviceAddress)) {
            mapping_ = iommu_.mappingAt(deviceAddress);
        }
        if (mapping_ != nullptr && length <= mapping_->firstByte + mapping_->length - deviceAddress) {
            std::uint8_t* host = mapping_->pages + (deviceAddress - mapping_->deviceStart);
            // The copy stands on the left of || so that it runs even when unordered_ is already
            // true; swapped, the data would be silently skipped.
            unordered_ = copyUncached(host, static_cast<const std::uint8_t*>(source), length) || unordered_;
            return true;
        }
    }
    // The fault is reported (and its handler runs) with the lock let go.
    release();
    // Looks the address up again under a new hold of the lock, so the write can still succeed if a
    // mapping appeared in between. The next batch write takes the lock again.
    return iommu_.write(deviceAddress, source, length, who);
}

void Iommu::WriteBatch::release()
{
#if defined(__SSE2__)
    // Streaming stores are weakly ordered. The fence comes before the unlock, so they are ordered
    // ahead of whatever this thread stores next, the unlock included.
    if (unordered_) {
        _mm_sfence();
        unordered_ = false;
    }
#endif
    // The remembered pointer must go with the lock, since an unmap may erase its mapping from here
    // on. Calling release() twice does nothing more.
    if (lock_.owns_lock()) {
        lock_.unlock();
        mapping_ = nullptr;
    }
}

bool Iommu::read64(std::uint64_t deviceAddress, std::uint64_t& value, const char* who)
{
    return read(deviceAddress, &value, sizeof value, who);
}

bool Iommu::write64(std::uint64_t deviceAddress, std::uint64_t value, const char* who)
{
    return write(deviceAddress, &value, sizeof value, who);
}

bool Iommu::wire(std::uint64_t deviceAddress)
{
    // Held shared while the pages come in, so that an unmap waits for it.
    std::shared_lock lock(mutex_);
    // Searched by whole pages rather than with mappingAt(), so an address in the unasked part of
    // the first or last page counts as well.
    auto it = mappings_.upper_bound(deviceAddress);
    if (it == mappings_.begin()) {
        return false;
    }
    const Mapping& mapping = std::prev(it)->second;
    if (deviceAddress < mapping.deviceStart || deviceAddress >= mapping.deviceStart + mapping.pagesSize) {
        return false;
    }
    // The exchange lets one caller do the work. Another arriving meanwhile returns true at once,
    // possibly before the pages are in.
    if (!mapping.wired->exchange(true)) {
        // Best effort: a kernel without it faults the pages in as they are
        // written.
        ::madvise(mapping.pages, mapping.pagesSize, MADV_POPULATE_WRITE);
        // And each page written once through this mapping, with its value
        // kept (the host may be writing it too): where the machine is a
        // virtual one that shadows its guests' page tables, a page's first
        // write through a new mapping costs tens of microseconds more, which
        // a stream's first frames would pay, thousands of pages at once,
        // while the other streams wait behind them.
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // One byte per page is enough: 2 MiB in 4096-byte pages takes 512 steps. The OR with zero
        // is atomic, so a concurrent host write to that byte is not lost as it could be with a
        // separate load and store.
        for (std::size_t at = 0; at < mapping.pagesSize; at += page) {
            __atomic_fetch_or(mapping.pages + at, std::uint8_t{0}, __ATOMIC_RELAXED);
        }
    }
    return true;
}

// Runs the same check as a real access but drops the reason and records no fault. A zero length
// still needs the address itself to be mapped.
bool Iommu::isMapped(std::uint64_t deviceAddress, std::uint64_t length) const
{
    std::shared_lock lock(mutex_);
    const char* reason = nullptr;
    return translate(std::nullopt, deviceAddress, length, reason) != nullptr;
}

// --- both ---------------------------------------------------------------

void Iommu::setFaultHandler(FaultHandler handler)
{
    // A fault that has already copied the old handler may still call it after this returns.
    std::lock_guard lock(faultMutex_);
    handler_ = std::move(handler);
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

std::uint64_t Iommu::windowSize() const
{
    // Rounded as in reserve(), so bytes before the first whole page are not counted. With
    // 4096-byte pages, a base of 1 and an end of 0x3000 give 0x2000. A base rounded past the end
    // gives 0 instead of a wrapped difference.
    const std::uint64_t base = roundUp(config_.windowBase, page_);
    return config_.windowEnd > base ? config_.windowEnd - base : 0;
}

std::uint64_t Iommu::guardSize() const
{
    return roundUp(config_.guard, page_);
}

std::size_t Iommu::mappingCount() const
{
    std::shared_lock lock(mutex_);
    return mappings_.size();
}

}  // namespace sim
