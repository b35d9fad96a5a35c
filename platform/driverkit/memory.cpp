/*
 * Implements the driver's memory objects and the messages that report completions to clients.
 * Buffers are page-rounded slices of a shared memfd, and DmaCommand passes that descriptor and
 * offset to the backend's IOMMU, holding the buffer until the mapping is completed. DeviceMemory
 * stands for one BAR; the MemoryMap it creates reaches plain ranges through a pointer and sends
 * the other accesses to the backend as register reads and writes. CompletionAction is separate: it
 * sends a status and arguments over a socket without waiting.
 */
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/base/memory_file.h"
#include "platform/driverkit/driverkit.h"
#include "platform/iokit/transport.h"
#include "platform/log/log.h"

namespace platform::driverkit {

namespace {

constexpr std::uint64_t kPageSize = 4096;

// Ids count up from 1 and are shared by all kinds of descriptor. The counter is atomic because
// descriptors may be created on several threads at once.
std::atomic<std::uint64_t> gNextMemoryId{1};

const platform::log::Log& log()
{
    static const platform::log::Log instance("zir.driverkit", "memory");
    return instance;
}

std::uint64_t roundUpPage(std::uint64_t value)
{
    return (value + kPageSize - 1) & ~(kPageSize - 1);
}

// True only if one range holds the whole access. An 8-byte access at 4092 against a range of 0 to
// 4096 is not plain, because its last four bytes fall outside. Callers have already bounded
// `offset` by the BAR size.
bool plainAt(const std::vector<PlainRange>& plain, std::uint64_t offset, std::uint64_t width)
{
    for (const PlainRange& range : plain) {
        if (offset >= range.barOffset && offset + width <= range.barOffset + range.length) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// MemoryDescriptor

MemoryDescriptor::MemoryDescriptor() : id_(gNextMemoryId.fetch_add(1)) {}
MemoryDescriptor::~MemoryDescriptor() = default;

// Default for descriptors without registers; DeviceMemory has its own version that goes to the
// backend.
IOReturn MemoryDescriptor::registerRead(std::uint64_t, std::uint8_t, std::uint64_t*)
{
    return kIOReturnUnsupported;
}

IOReturn MemoryDescriptor::registerWrite(std::uint64_t, std::uint8_t, std::uint64_t)
{
    return kIOReturnUnsupported;
}

// ---------------------------------------------------------------------------
// BufferMemoryDescriptor

// The memfd behind one or more buffers and its mapping in the driver.
struct BufferMemoryDescriptor::File {
    // Every slice holds this object through a shared_ptr, so the mapping and the descriptor last
    // until the last slice is gone. Copying is disabled because two owners would unmap the same
    // pages twice.
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        if (data != nullptr) {
            ::munmap(data, size);
        }
    }

    platform::base::UniqueFd fd;
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;  // bytes, page-rounded
    // Shared by every descriptor on this file: marking one as freed shows on all its elements and
    // on the copies made by heldBy().
    mutable std::atomic<bool> freed{false};
};

kern_return_t
BufferMemoryDescriptor::CreateElements(std::uint64_t options, std::uint64_t capacity, std::uint32_t count,
                                       std::shared_ptr<const void> lease,
                                       std::vector<std::shared_ptr<BufferMemoryDescriptor>>* out)
{
    // Only direction bits are accepted in `options`; any other bit is refused rather than ignored.
    if (out == nullptr || capacity == 0 || count == 0 || (options & ~kMemoryDirectionInOut) != 0) {
        return kIOReturnBadArgument;
    }
    constexpr std::uint64_t kMaxCapacity = 1ull << 32;
    // The file holds the elements with their page rounding: a bound far
    // past any buffer the driver allows, which keeps the size from
    // overflowing.
    constexpr std::uint64_t kMaxFile = 1ull << 36;
    // Each element starts on its own page, so it can be mapped alone. With a capacity of 5000 and
    // a count of 3, the stride is 8192, the file is 24576 bytes and the offsets are 0, 8192 and
    // 16384.
    const std::uint64_t stride = roundUpPage(capacity);
    // Dividing the limit by `count` avoids multiplying before the bound is known. At the largest
    // capacity, 4 GiB, 16 elements fit and 17 are refused. A capacity near the top of the range
    // could wrap in the rounding, but the first test refuses it anyway.
    if (capacity > kMaxCapacity || stride > kMaxFile / count) {
        return kIOReturnNoMemory;
    }
    auto file = std::make_shared<File>();
    file->size = stride * count;
    // Clients get the descriptor: its size is sealed, so none can pull the
    // pages from under the host's mapping and the card's.
    file->fd = platform::base::createSizedMemoryFile("zir-dma-buffer", file->size);
    if (!file->fd) {
        return kIOReturnNoMemory;
    }
    // One mapping covers all elements; data() adds each element's offset to it. MAP_SHARED makes
    // the driver's writes visible to others who map the same descriptor.
    void* data = ::mmap(nullptr, file->size, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd.get(), 0);
    if (data == MAP_FAILED) {
        return kIOReturnNoMemory;
    }
    file->data = static_cast<std::uint8_t*>(data);
    std::vector<std::shared_ptr<BufferMemoryDescriptor>> elements;
    try {
        elements.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::shared_ptr<BufferMemoryDescriptor> memory(new BufferMemoryDescriptor);
            memory->file_ = file;
            memory->offset_ = stride * i;
            memory->capacity_ = capacity;
            memory->length_ = capacity;
            // Never looked into: holding the pointer keeps whatever it owns alive as long as this
            // descriptor.
            memory->lease_ = lease;
            elements.push_back(std::move(memory));
        }
    } catch (const std::bad_alloc&) {
        // Elements built so far are released with the vector, and the file goes with them. `out`
        // is written only on success.
        return kIOReturnNoMemory;
    }
    *out = std::move(elements);
    return kIOReturnSuccess;
}

kern_return_t BufferMemoryDescriptor::Create(std::uint64_t options, std::uint64_t capacity,
                                             std::uint64_t alignment,
                                             std::shared_ptr<BufferMemoryDescriptor>* out)
{
    // Zero means no demand. Otherwise the alignment must be a power of two up to a page, which the
    // start of a fresh mapping already satisfies, so the value is not needed after this check.
    if (out == nullptr || (alignment != 0 && ((alignment & (alignment - 1)) != 0 || alignment > kPageSize))) {
        return kIOReturnBadArgument;
    }
    std::vector<std::shared_ptr<BufferMemoryDescriptor>> one;
    const kern_return_t status = CreateElements(options, capacity, 1, nullptr, &one);
    if (status == kIOReturnSuccess) {
        *out = std::move(one.front());
    }
    return status;
}

BufferMemoryDescriptor::~BufferMemoryDescriptor() = default;

std::shared_ptr<BufferMemoryDescriptor>
BufferMemoryDescriptor::heldBy(std::shared_ptr<const void> lease) const
{
    // Keeps the same id and the same bytes, so both objects name one buffer. The length is a
    // snapshot: a later SetLength on either one does not change the other, while the freed mark
    // stays common to both.
    std::shared_ptr<BufferMemoryDescriptor> memory(new BufferMemoryDescriptor(id()));
    memory->file_ = file_;
    memory->offset_ = offset_;
    memory->capacity_ = capacity_;
    memory->length_ = length_.load();
    memory->lease_ = std::move(lease);
    return memory;
}

void BufferMemoryDescriptor::markFreed() const
{
    file_->freed = true;
}

bool BufferMemoryDescriptor::freed() const
{
    return file_->freed;
}

std::uint8_t* BufferMemoryDescriptor::data() const
{
    return file_->data + offset_;
}

int BufferMemoryDescriptor::memoryFd() const
{
    return file_->fd.get();
}

kern_return_t BufferMemoryDescriptor::SetLength(std::uint64_t length)
{
    // Only the length in use changes; the pages stay as allocated, so the length can later grow
    // again up to the capacity.
    if (length > capacity_) {
        return kIOReturnBadArgument;
    }
    length_ = length;
    return kIOReturnSuccess;
}

kern_return_t BufferMemoryDescriptor::GetAddressRange(AddressSegment* range) const
{
    if (range == nullptr) {
        return kIOReturnBadArgument;
    }
    // This is an address in the driver's own process, not one the device can use; device addresses
    // come from DmaCommand.
    range->address = reinterpret_cast<std::uint64_t>(data());
    range->length = length_;
    return kIOReturnSuccess;
}

std::uint64_t BufferMemoryDescriptor::getLength() const
{
    return length_;
}

std::vector<PlainRange> BufferMemoryDescriptor::plainRanges() const
{
    // Clients map the length in use, page-rounded: never more than the
    // slice, so a mapping of one element does not reach the next.
    return {PlainRange{0, roundUpPage(std::max<std::uint64_t>(length_, 1)), offset_}};
}

// ---------------------------------------------------------------------------
// DeviceMemory and MemoryMap

DeviceMemory::~DeviceMemory() = default;

std::uint64_t DeviceMemory::getLength() const
{
    return info_.size;
}

int DeviceMemory::memoryFd() const
{
    // Works as a pair with plainRanges(): unless the BAR has both a descriptor and plain ranges,
    // the one reports -1 and the other an empty list.
    return info_.plain.empty() ? -1 : info_.memoryFd;
}

std::vector<PlainRange> DeviceMemory::plainRanges() const
{
    return info_.memoryFd >= 0 ? info_.plain : std::vector<PlainRange>{};
}

IOReturn DeviceMemory::registerRead(std::uint64_t offset, std::uint8_t width, std::uint64_t* value)
{
    // `offset` is compared with the size before the subtraction, so a huge offset cannot wrap past
    // the check. In a 4096-byte BAR, a 4-byte read at 4092 is the last one that passes.
    if (value == nullptr || (width != 1 && width != 2 && width != 4 && width != 8) || offset % width != 0 ||
        offset >= info_.size || info_.size - offset < width) {
        return kIOReturnBadArgument;
    }
    return backend_->barRead(address_, bar_, offset, width, value);
}

IOReturn DeviceMemory::registerWrite(std::uint64_t offset, std::uint8_t width, std::uint64_t value)
{
    if ((width != 1 && width != 2 && width != 4 && width != 8) || offset % width != 0 || offset >= info_.size ||
        info_.size - offset < width) {
        return kIOReturnBadArgument;
    }
    return backend_->barWrite(address_, bar_, offset, width, value);
}

kern_return_t DeviceMemory::CreateMapping(std::shared_ptr<MemoryMap>* map)
{
    if (map == nullptr) {
        return kIOReturnBadArgument;
    }
    // Reserves address space for the whole BAR without access rights, then lays the plain ranges
    // over it. Register bytes stay inaccessible, so using a raw pointer on them crashes instead of
    // skipping the device's side effects. A BAR of size 0 fails here, since mmap refuses an empty
    // length.
    const std::uint64_t reserved = roundUpPage(info_.size);
    void* base = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return kIOReturnNoMemory;
    }
    const std::vector<PlainRange> plain = plainRanges();
    for (const PlainRange& range : plain) {
        // MAP_FIXED silently replaces whatever is mapped at its target, so a range must end inside
        // the reservation. On failure, one munmap of the reservation also removes the ranges
        // already laid over it.
        if (range.barOffset + range.length > reserved ||
            ::mmap(static_cast<std::uint8_t*>(base) + range.barOffset, range.length, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, info_.memoryFd, static_cast<off_t>(range.fdOffset)) == MAP_FAILED) {
            ::munmap(base, reserved);
            return kIOReturnNoMemory;
        }
    }
    std::shared_ptr<MemoryMap> created(new MemoryMap);
    // The map keeps the DeviceMemory alive, since register accesses go through it.
    created->memory_ = shared_from_this();
    created->address_ = reinterpret_cast<std::uint64_t>(base);
    created->length_ = info_.size;
    created->plain_ = plain;
    *map = std::move(created);
    return kIOReturnSuccess;
}

MemoryMap::~MemoryMap()
{
    // Rounds the length in the same way as CreateMapping, so the whole reservation is released,
    // overlaid ranges included.
    if (address_ != 0) {
        ::munmap(reinterpret_cast<void*>(address_), roundUpPage(length_));
    }
}

namespace {

template <class T>
IOReturn mapRead(const MemoryMap& map, const std::vector<PlainRange>& plain, DeviceMemory& memory,
                 std::uint64_t offset, T* value)
{
    // Checked here for both paths, because the plain path goes straight to a pointer and would
    // otherwise have no bound.
    if (value == nullptr || offset % sizeof(T) != 0 || offset >= map.GetLength() ||
        map.GetLength() - offset < sizeof(T)) {
        return kIOReturnBadArgument;
    }
    // Plain memory is read with one volatile access of the exact width; everything else takes the
    // slower way through the backend, which applies the device's side effects.
    if (plainAt(plain, offset, sizeof(T))) {
        *value = *reinterpret_cast<const volatile T*>(map.GetAddress() + offset);
        return kIOReturnSuccess;
    }
    // The backend always returns 64 bits, so the result is narrowed to T. On failure `*value` is
    // left untouched.
    std::uint64_t wide = 0;
    const IOReturn status = memory.registerRead(offset, sizeof(T), &wide);
    if (status == kIOReturnSuccess) {
        *value = static_cast<T>(wide);
    }
    return status;
}

template <class T>
IOReturn mapWrite(const MemoryMap& map, const std::vector<PlainRange>& plain, DeviceMemory& memory,
                  std::uint64_t offset, T value)
{
    if (offset % sizeof(T) != 0 || offset >= map.GetLength() || map.GetLength() - offset < sizeof(T)) {
        return kIOReturnBadArgument;
    }
    if (plainAt(plain, offset, sizeof(T))) {
        *reinterpret_cast<volatile T*>(map.GetAddress() + offset) = value;
        return kIOReturnSuccess;
    }
    return memory.registerWrite(offset, sizeof(T), value);
}

}  // namespace

IOReturn MemoryMap::tryRead32(std::uint64_t offset, std::uint32_t* value) const
{
    return mapRead(*this, plain_, *memory_, offset, value);
}

IOReturn MemoryMap::tryRead64(std::uint64_t offset, std::uint64_t* value) const
{
    return mapRead(*this, plain_, *memory_, offset, value);
}

IOReturn MemoryMap::tryWrite32(std::uint64_t offset, std::uint32_t value) const
{
    return mapWrite(*this, plain_, *memory_, offset, value);
}

IOReturn MemoryMap::tryWrite64(std::uint64_t offset, std::uint64_t value) const
{
    return mapWrite(*this, plain_, *memory_, offset, value);
}

std::uint32_t MemoryMap::read32(std::uint64_t offset) const
{
    std::uint32_t value = 0;
    // A failed read gives all ones, as a PCI read does when no device answers. A register may
    // really hold that value, so callers that must tell the two apart use tryRead32.
    return tryRead32(offset, &value) == kIOReturnSuccess ? value : 0xFFFFFFFFu;
}

std::uint64_t MemoryMap::read64(std::uint64_t offset) const
{
    std::uint64_t value = 0;
    return tryRead64(offset, &value) == kIOReturnSuccess ? value : ~0ull;
}

void MemoryMap::write32(std::uint64_t offset, std::uint32_t value) const
{
    (void)tryWrite32(offset, value);
}

void MemoryMap::write64(std::uint64_t offset, std::uint64_t value) const
{
    (void)tryWrite64(offset, value);
}

// ---------------------------------------------------------------------------
// DmaCommand

kern_return_t DmaCommand::create(const std::shared_ptr<PciDevice>& device, const DmaSpecification& spec,
                                 std::shared_ptr<DmaCommand>* out)
{
    if (!device || out == nullptr || spec.maxAddressBits < 32) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<DmaCommand> command(new DmaCommand);
    command->device_ = device;
    *out = std::move(command);
    return kIOReturnSuccess;
}

DmaCommand::~DmaCommand()
{
    // Removes a mapping that was never completed, so the device does not keep an address for a
    // buffer this command no longer holds.
    if (prepared_) {
        (void)completeDma();
    }
}

kern_return_t DmaCommand::prepareForDma(std::uint64_t, const std::shared_ptr<BufferMemoryDescriptor>& memory,
                                        std::uint64_t offset, std::uint64_t length, std::uint64_t* flags,
                                        std::uint32_t* segmentCount, DmaSegment* segments)
{
    if (!memory || segmentCount == nullptr || segments == nullptr || *segmentCount < 1) {
        return kIOReturnBadArgument;
    }
    const std::uint64_t total = memory->getLength();
    // A length of 0 means the rest of the buffer from `offset`. If nothing is left it stays 0 and
    // is refused below.
    if (length == 0) {
        length = offset < total ? total - offset : 0;
    }
    if (length == 0 || offset > total || total - offset < length) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mutex_);
    // One command holds one mapping at a time. The lock is kept across the backend call, so two
    // threads cannot both find the command free and map twice.
    if (prepared_) {
        return kIOReturnBusy;
    }
    std::uint64_t address = 0;
    // The IOMMU maps whole pages: map from the page holding `offset` and add
    // the remainder back.
    const std::uint64_t pageOffset = offset & ~(kPageSize - 1);
    const IOReturn status =
        device_->backend().iommuMap(device_->address(), memory->memoryFd(), memory->fileOffset() + pageOffset,
                                    length + (offset - pageOffset), &address);
    if (status != kIOReturnSuccess) {
        log().write(platform::log::Type::Error, "IOMMU refused a mapping for " + toString(device_->address()));
        return status;
    }
    // Holds the buffer, and so its pages, until completeDma() has removed the mapping.
    memory_ = memory;
    segment_ = {address + (offset - pageOffset), length};
    segment_.address = address + (offset - pageOffset);
    // The mapping's own start and length are kept apart from the segment, because iommuUnmap must
    // be given what iommuMap was given, not the address shifted for the device.
    mappedBase_ = address;
    mappedLength_ = length + (offset - pageOffset);
    prepared_ = true;
    // The device sees one contiguous range, so a single segment is enough whatever the size.
    segments[0] = segment_;
    *segmentCount = 1;
    if (flags != nullptr) {
        *flags = 0;
    }
    return kIOReturnSuccess;
}

kern_return_t DmaCommand::completeDma(std::uint64_t)
{
    std::lock_guard lock(mutex_);
    if (!prepared_) {
        return kIOReturnNotReady;
    }
    // Unmaps before the buffer is released, so the device loses its address while the memory is
    // still held. The command is cleared even if the backend reports an error, and the caller gets
    // that status.
    const IOReturn status = device_->backend().iommuUnmap(device_->address(), mappedBase_, mappedLength_);
    prepared_ = false;
    memory_.reset();
    segment_ = {};
    return status;
}

bool DmaCommand::isPrepared() const
{
    std::lock_guard lock(mutex_);
    return prepared_;
}

// ---------------------------------------------------------------------------
// CompletionAction

CompletionAction::~CompletionAction() = default;

IOReturn CompletionAction::send(IOReturn status, const std::uint64_t* args, std::uint32_t count)
{
    // Bounds the copy into the fixed argument array below. A null `args` is fine when there is
    // nothing to copy.
    if (count > platform::iokit::wire::kMaxArgs || (count > 0 && args == nullptr)) {
        return kIOReturnBadArgument;
    }
    // The whole structure is sent whatever `count` is, so it starts initialised instead of
    // carrying leftover stack bytes in the unused arguments.
    platform::iokit::wire::Completion completion{};
    completion.token = token_;
    completion.status = status;
    completion.count = count;
    if (count > 0) {
        std::memcpy(completion.args, args, count * sizeof(std::uint64_t));
    }
    // Never wait for a client: a full queue means it does not read.
    const int error = platform::iokit::wire::send(fd_.get(), platform::iokit::wire::Kind::Completion, 0,
                                                  {{&completion, sizeof(completion)}}, -1, MSG_DONTWAIT);
    if (error == 0) {
        return kIOReturnSuccess;
    }
    // These errors mean the queue or its buffers are full: this completion is lost, but later ones
    // may get through. Other errors are returned as kIOReturnNotOpen and are not counted as drops.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
        // fetch_add returns the old count, so adding 1 gives each dropping thread its own number,
        // and each logged step is reported once.
        const std::uint64_t dropped = dropped_.fetch_add(1) + 1;
        // Log the first drop and then every 1000th, so a stuck client cannot
        // flood the log.
        if (dropped == 1 || dropped % 1000 == 0) {
            log().write(platform::log::Type::Error,
                        "completion dropped: process " + std::to_string(peer_.pid) +
                            " does not read its completions (" + std::to_string(dropped) + " dropped)");
        }
        return kIOReturnOverrun;
    }
    return kIOReturnNotOpen;
}

std::uint64_t CompletionAction::dropped() const
{
    return dropped_;
}

}  // namespace platform::driverkit
