/*
 * Carries out 4- and 8-byte accesses on a client memory mapping. The public methods funnel into
 * the readAt and writeAt templates, which validate the offset, then either touch the shared memory
 * under the mapping's shared lock or pass the access to forwardAccess. The constructor looks the
 * mapping up once, so copies of an accessor share one Mapping record.
 */
#include "platform/iokit/mapped_bar.h"

#include <mutex>

#include "platform/iokit/iokit_internal.h"

namespace platform::iokit {

namespace {

// The width must not be zero; callers pass 4 or 8. Testing offset < length first keeps the
// subtraction from wrapping, which offset + width could do. With length 0x1000, offset 0xFFC
// passes for width 4 (4 bytes left) but fails for width 8, since 0xFFC % 8 is 4.
bool inside(const detail::Mapping& mapping, std::uint64_t offset, std::uint8_t width)
{
    return offset % width == 0 && offset < mapping.length && mapping.length - offset >= width;
}

template <class T>
IOReturn readAt(const std::shared_ptr<detail::Mapping>& mapping, std::uint64_t offset, T* value)
{
    if (!mapping) {
        return kIOReturnNotOpen;
    }
    if (value == nullptr || !inside(*mapping, offset, sizeof(T))) {
        return kIOReturnBadArgument;
    }
    {
        std::shared_lock lock(mapping->mutex);
        if (!mapping->mapped) {
            return kIOReturnNotOpen;
        }
        if (mapping->plainAt(offset, sizeof(T))) {
            *value = *reinterpret_cast<const volatile T*>(mapping->address + offset);
            return kIOReturnSuccess;
        }
    }
    // The shared lock is already released, so unmapping need not wait for the forwarded request.
    // `*value` is written only on success.
    std::uint64_t wide = 0;
    const IOReturn status = forwardAccess(*mapping, offset, sizeof(T), false, &wide);
    if (status == kIOReturnSuccess) {
        *value = static_cast<T>(wide);
    }
    return status;
}

template <class T>
IOReturn writeAt(const std::shared_ptr<detail::Mapping>& mapping, std::uint64_t offset, T value)
{
    if (!mapping) {
        return kIOReturnNotOpen;
    }
    if (!inside(*mapping, offset, sizeof(T))) {
        return kIOReturnBadArgument;
    }
    {
        std::shared_lock lock(mapping->mutex);
        if (!mapping->mapped) {
            return kIOReturnNotOpen;
        }
        if (mapping->plainAt(offset, sizeof(T))) {
            *reinterpret_cast<volatile T*>(mapping->address + offset) = value;
            return kIOReturnSuccess;
        }
    }
    // Zero-extended to 64 bits; the width argument tells how many bytes count.
    std::uint64_t wide = value;
    return forwardAccess(*mapping, offset, sizeof(T), true, &wide);
}

}  // namespace

MappedBar::MappedBar(std::uint64_t address) : mapping_(findMapping(address)) {}

bool MappedBar::valid() const
{
    if (!mapping_) {
        return false;
    }
    std::shared_lock lock(mapping_->mutex);
    // Only a snapshot: the mapping can be removed once the lock is released, so callers still need
    // the status of each access.
    return mapping_->mapped;
}

std::uint64_t MappedBar::address() const
{
    return mapping_ ? mapping_->address : 0;
}

std::uint64_t MappedBar::size() const
{
    return mapping_ ? mapping_->length : 0;
}

bool MappedBar::isPlain(std::uint64_t offset, std::uint8_t width) const
{
    return mapping_ && mapping_->plainAt(offset, width);
}

IOReturn MappedBar::tryRead32(std::uint64_t offset, std::uint32_t* value) const
{
    return readAt(mapping_, offset, value);
}

IOReturn MappedBar::tryRead64(std::uint64_t offset, std::uint64_t* value) const
{
    return readAt(mapping_, offset, value);
}

IOReturn MappedBar::tryWrite32(std::uint64_t offset, std::uint32_t value) const
{
    return writeAt(mapping_, offset, value);
}

IOReturn MappedBar::tryWrite64(std::uint64_t offset, std::uint64_t value) const
{
    return writeAt(mapping_, offset, value);
}

std::uint32_t MappedBar::read32(std::uint64_t offset) const
{
    std::uint32_t value = 0;
    // A register that really holds 0xFFFFFFFF looks the same as a failure here; tryRead32 tells
    // them apart.
    return tryRead32(offset, &value) == kIOReturnSuccess ? value : 0xFFFFFFFFu;
}

std::uint64_t MappedBar::read64(std::uint64_t offset) const
{
    std::uint64_t value = 0;
    return tryRead64(offset, &value) == kIOReturnSuccess ? value : ~0ull;
}

void MappedBar::write32(std::uint64_t offset, std::uint32_t value) const
{
    (void)tryWrite32(offset, value);
}

void MappedBar::write64(std::uint64_t offset, std::uint64_t value) const
{
    (void)tryWrite64(offset, value);
}

}  // namespace platform::iokit
