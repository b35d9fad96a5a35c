// API: ready
#pragma once
// A simulated IOMMU: the device side reaches host memory only through device
// addresses that the host mapped.
//
// map() maps a memfd range into this process and gives it a device address
// inside a configurable window. read()/write() perform a device access; an
// access that is not wholly inside one live mapping (never mapped, already
// unmapped, running past the end, or owned by another PCI function) is a
// fault: it is counted, logged (category "iommu"), kept in a short history,
// handed to the fault handler and never performed.
//
// Two ways in, over the same table:
// - per function (the PCI backend seam, see PciBackend::iommuMap): a mapping
//   belongs to the function that made it and only that function may use or
//   remove it; results are IOReturn codes.
// - device wide (a simulated card whose functions share one IOMMU): any
//   engine of the device may use any mapping; `who` names the engine in the
//   fault report.
//
// Every device mapping of one memory file shares one mapping of the whole
// file in this process, however many ranges of it the device sees.
//
// Addresses are handed out from a cursor that only moves forward, with
// unmapped guard space after each mapping, so a freed address stays unmapped
// for as long as possible and a stale address faults instead of reaching a
// newer buffer. At the end of the window the cursor either wraps round to
// freed space (`Config::wrap`) or the window is exhausted.
//
// Thread model: thread-safe. An access holds the table shared while it
// copies, so an unmap waits for accesses in flight and never frees pages
// under a copy; a racing access either completes on the old memory or faults.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/driverkit/pci_backend.h"
#include "platform/iokit/io_return.h"
#include "platform/log/log.h"

namespace sim {

using platform::driverkit::PciAddress;

class Iommu {
    struct Mapping;
    struct HostFile;

public:
    // The 32-bit bus window of a card whose DMA engines carry 32-bit address
    // registers: device addresses lie in [kWindow32Base, kWindow32End).
    static constexpr std::uint64_t kWindow32Base = 0x10000000;
    static constexpr std::uint64_t kWindow32End = 0xF0000000;

    struct Config {
        std::string name;                           // prefixes log lines when not empty
        std::string logSubsystem = "zir.driverkit";
        std::uint64_t windowBase = 0x1'0000'0000ull;    // first usable device address
        std::uint64_t windowEnd = 0x1'0000'0000'0000ull;  // one past the last
        std::uint64_t firstAddress = 0;  // where the cursor starts (page-rounded; windowBase if outside)
        std::uint64_t guard = 0x10000;   // bytes of unmapped space after each mapping (page-rounded)
        bool wrap = false;               // reuse freed space once the cursor reaches windowEnd
    };
    // The card configuration: 32-bit window, one guard page, wrapping round.
    static Config window32(std::string name, std::uint64_t firstAddress = kWindow32Base);

    struct Fault {
        std::uint64_t deviceAddress = 0;  // device address of the access
        std::uint64_t length = 0;         // bytes
        bool write = false;
        std::optional<PciAddress> function;  // set for per-function accesses
        std::string who;                     // the engine (or function) that tried it
        std::string reason;                  // "unmapped", "freed", "out of range", "other function"
    };
    using FaultHandler = std::function<void(const Fault&)>;

    static constexpr std::size_t kFaultHistory = 64;

    Iommu();  // the default Config
    explicit Iommu(Config config);
    ~Iommu();
    Iommu(const Iommu&) = delete;
    Iommu& operator=(const Iommu&) = delete;

    // --- per function ---------------------------------------------------
    // See PciBackend::iommuMap / iommuUnmap. `length` > 0 and `fdOffset`
    // page-aligned (kIOReturnBadArgument otherwise); kIOReturnNoMemory when
    // the memfd cannot be mapped, kIOReturnNoResources when the window is
    // full. Unmap with an unknown address, another function's mapping or a
    // length that differs from the mapping's: kIOReturnNotFound.
    IOReturn map(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                 std::uint64_t* deviceAddress);
    IOReturn unmap(const PciAddress& function, std::uint64_t deviceAddress, std::uint64_t length);

    // Device accesses of `length` bytes. A fault returns kIOReturnNotPermitted.
    IOReturn read(const PciAddress& function, std::uint64_t deviceAddress, void* data, std::size_t length);
    IOReturn write(const PciAddress& function, std::uint64_t deviceAddress, const void* data,
                   std::size_t length);

    // --- device wide ----------------------------------------------------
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
    // returned), whoever made it. A non-zero `length` must equal the mapped
    // length. False when there is no such mapping.
    bool unmap(std::uint64_t deviceAddress, std::uint64_t length = 0);

    // Device accesses. `who` names the engine for the fault report. False
    // (and a fault) when the range is not inside one live mapping.
    bool read(std::uint64_t deviceAddress, void* destination, std::size_t length, const char* who);
    bool write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who);
    bool read64(std::uint64_t deviceAddress, std::uint64_t& value, const char* who);
    bool write64(std::uint64_t deviceAddress, std::uint64_t value, const char* who);

    // Device writes of one engine in a row under one hold of the mappings'
    // lock, for an engine that writes many small pieces (a receive pipe's
    // packets): an unmap waits for the batch. The lock is taken at the
    // first write; a write that faults lets it go while the fault is
    // reported, and so does `release` (before any other access to the
    // IOMMU on the same thread).
    //
    // The writes bypass the writing core's caches, as a device's do: a
    // stream's payloads written through them would evict the engine's own
    // state with every packet, and read every line of a cold frame buffer
    // from memory first. They are ordered before anything the thread
    // writes after `release` (the record that hands the buffer over).
    class WriteBatch {
    public:
        explicit WriteBatch(Iommu& iommu) : iommu_(iommu), lock_(iommu.mutex_, std::defer_lock) {}
        ~WriteBatch() { release(); }
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        bool write(std::uint64_t deviceAddress, const void* source, std::size_t length, const char* who);
        void release();

    private:
        Iommu& iommu_;
        std::shared_lock<std::shared_mutex> lock_;
        // The mapping the last write went to, while the lock is held: a
        // pipe writes a frame's packets into one buffer.
        const Mapping* mapping_ = nullptr;
        bool unordered_ = false;  // writes not yet ordered before later stores
    };

    // True when [deviceAddress, deviceAddress + length) lies in one mapping.
    bool isMapped(std::uint64_t deviceAddress, std::uint64_t length = 1) const;
    // Faults in, once, the pages of the mapping that holds `deviceAddress`
    // (a buffer an engine is about to write), as a host wires the memory it
    // hands a device: the first transfer into a buffer would otherwise pay
    // a page fault per page, tens of milliseconds for a video frame on a
    // virtual machine, in the middle of a stream. Mappings never written
    // are never faulted in, nor the rest of a wired mapping's memory file
    // (a buffer's other elements). False when nothing is mapped there.
    bool wire(std::uint64_t deviceAddress);

    // --- both -----------------------------------------------------------
    // Called (on the accessing thread, no lock held) for every fault.
    void setFaultHandler(FaultHandler handler);
    std::uint64_t faultCount() const;
    // The most recent faults, oldest first (at most kFaultHistory).
    std::vector<Fault> recentFaults() const;
    std::size_t mappingCount() const;
    // Bytes of the window, and of the unmapped room after each mapping:
    // a mapping of n pages takes n pages and the guard.
    std::uint64_t windowSize() const;
    std::uint64_t guardSize() const;

private:
    struct Mapping {
        std::optional<PciAddress> owner;  // nullopt: made device wide, usable by any function
        std::uint64_t deviceStart = 0;    // page-aligned device address of the first mapped page
        std::uint64_t deviceSize = 0;     // bytes reserved in the window (whole pages)
        std::uint64_t firstByte = 0;      // device address returned by map
        std::uint64_t length = 0;         // bytes the host asked for
        std::uint8_t* pages = nullptr;    // those pages, inside `file`'s mapping
        std::size_t pagesSize = 0;
        std::shared_ptr<const HostFile> file;
        std::shared_ptr<std::atomic<bool>> wired = std::make_shared<std::atomic<bool>>(false);
        // Whether device address `address` is one the host asked for.
        bool holds(std::uint64_t address) const { return address >= firstByte && address - firstByte < length; }
    };

    // This process's one mapping of the memory file `fd`, covering at
    // least its first `end` bytes: shared by every device mapping of the
    // file, since a buffer's elements are slices of one file and a mapping
    // each would soon exhaust the process's mappings. Null with `error`.
    std::shared_ptr<const HostFile> hostFile(int fd, std::uint64_t end, std::string* error);
    IOReturn mapRange(const std::optional<PciAddress>& owner, int fd, std::uint64_t offset, std::uint64_t length,
                      std::uint64_t* deviceAddress, std::string* error);
    IOReturn unmapRange(const std::optional<PciAddress>& owner, std::uint64_t deviceAddress,
                        std::uint64_t length);
    bool access(const std::optional<PciAddress>& function, std::uint64_t deviceAddress, void* hostData,
                std::size_t length, bool write, const char* who);
    // The live mapping that holds `address`, if any. Under mutex_.
    const Mapping* mappingAt(std::uint64_t address) const;
    // Caller holds mutex_ (shared or exclusive). Returns the host pointer of
    // the range or nullptr with `reason` set.
    std::uint8_t* translate(const std::optional<PciAddress>& function, std::uint64_t address,
                            std::uint64_t length, const char*& reason) const;
    void recordFault(Fault fault);
    std::optional<std::uint64_t> reserve(std::uint64_t size);  // caller holds mutex_ exclusive

    const Config config_;
    const std::uint64_t page_;
    const platform::log::Log log_;
    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, Mapping> mappings_;  // by deviceStart; guarded by mutex_
    std::uint64_t cursor_;                       // next address to try; guarded by mutex_
    bool exhausted_ = false;                     // cursor ran off a non-wrapping window; mutex_
    std::deque<std::pair<std::uint64_t, std::uint64_t>> freed_;  // recent [start, end); mutex_

    // The files mapped here, by device and inode (a live mapping keeps its
    // file, so a number is not reused while its entry lives). Taken before
    // mutex_ is, never under it except where a HostFile goes.
    std::mutex filesMutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<HostFile>> files_;  // filesMutex_

    mutable std::mutex faultMutex_;
    std::uint64_t faultCount_ = 0;  // guarded by faultMutex_
    std::deque<Fault> faults_;      // guarded by faultMutex_
    FaultHandler handler_;          // guarded by faultMutex_
};

}  // namespace sim
