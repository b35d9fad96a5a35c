#pragma once
// The simulated IOMMU of one card: the only way the card reaches host
// memory.
//
// The host maps a range of a memory file (memfd) and gets a device address
// (a 32-bit bus address, page-granular, as the card's DMA engines carry
// 32-bit address registers). The card then reads and writes host memory only
// by device address. An access that does not fall wholly inside one live
// mapping (never mapped, already unmapped, or running past the end) is a
// fault: it is counted, logged and kept in a short history, and it is never
// performed. Device addresses are handed out round-robin over the window, so
// a freed address stays unmapped for as long as possible and a stale address
// faults instead of reaching a newer buffer.
//
// Thread-safe. An access holds the table shared while it copies, so an unmap
// waits for accesses in flight and never frees pages under a copy.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace sim {

class Iommu {
public:
    // Device addresses lie in [kWindowBase, kWindowEnd).
    static constexpr std::uint64_t kWindowBase = 0x10000000;
    static constexpr std::uint64_t kWindowEnd = 0xF0000000;

    struct Fault {
        std::uint64_t address = 0;  // device address of the access
        std::uint64_t length = 0;   // bytes
        bool write = false;
        std::string who;            // the engine that tried it
        std::string reason;         // "unmapped", "freed", "out of range"
    };

    // `name` appears in log lines; `firstAddress` spreads the addresses of
    // several cards apart (it is rounded to a page and kept in the window).
    explicit Iommu(std::string name, std::uint64_t firstAddress = kWindowBase);
    ~Iommu();
    Iommu(const Iommu&) = delete;
    Iommu& operator=(const Iommu&) = delete;

    enum class MapFailure { None, BadArgument, Exhausted };

    // Maps `length` bytes of the memory file `fd` starting at byte `offset`
    // (any alignment). The fd is only used during the call (the IOMMU keeps
    // its own mapping of the pages). Returns the device address of byte
    // `offset`, or nothing with `error` and `failure` set: BadArgument for
    // length 0 or a file that cannot be mapped, Exhausted when the window
    // has no room.
    std::optional<std::uint64_t> map(int fd, std::uint64_t offset, std::uint64_t length,
                                     std::string* error = nullptr, MapFailure* failure = nullptr);

    // Removes the mapping that starts at `deviceAddress` (the value `map`
    // returned). A non-zero `length` must equal the mapped length. False
    // when there is no such mapping.
    bool unmap(std::uint64_t deviceAddress, std::uint64_t length = 0);

    // Card accesses. `who` names the engine for the fault report. False (and
    // a fault) when the range is not inside one live mapping.
    bool read(std::uint64_t deviceAddress, void* destination, std::size_t length, const char* who);
    bool write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who);
    bool read64(std::uint64_t deviceAddress, std::uint64_t& value, const char* who);
    bool write64(std::uint64_t deviceAddress, std::uint64_t value, const char* who);

    // True when [deviceAddress, deviceAddress + length) lies in one mapping.
    bool isMapped(std::uint64_t deviceAddress, std::uint64_t length = 1) const;

    std::uint64_t faultCount() const;
    // The most recent faults, oldest first (at most kFaultHistory).
    std::vector<Fault> recentFaults() const;
    std::size_t mappingCount() const;

    static constexpr std::size_t kFaultHistory = 64;

private:
    struct Mapping {
        std::uint64_t deviceStart = 0;  // page-aligned device address of the first mapped page
        std::uint64_t deviceSize = 0;   // bytes reserved in the window (whole pages)
        std::uint64_t firstByte = 0;    // device address returned by map
        std::uint64_t length = 0;       // bytes the host asked for
        std::uint8_t* pages = nullptr;  // our own mapping of those pages
        std::size_t pagesSize = 0;
    };

    // Caller holds mutex_ (shared or exclusive). Returns the host pointer of
    // the range or nullptr with `reason` set.
    std::uint8_t* translate(std::uint64_t address, std::uint64_t length, const char*& reason) const;
    void recordFault(std::uint64_t address, std::uint64_t length, bool write, const char* who,
                     const char* reason);
    std::optional<std::uint64_t> reserve(std::uint64_t size);

    const std::string name_;
    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, Mapping> mappings_;  // by deviceStart; guarded by mutex_
    std::uint64_t cursor_;                       // next address to try; guarded by mutex_
    std::deque<std::pair<std::uint64_t, std::uint64_t>> freed_;  // recent [start, end); mutex_

    mutable std::mutex faultMutex_;
    std::uint64_t faultCount_ = 0;   // guarded by faultMutex_
    std::deque<Fault> faults_;       // guarded by faultMutex_
};

}  // namespace sim
