/*
 * Allocates a memory file of whole pages, maps it shared and read-write, and ties that mapping to
 * one movable object. create() fills the object only once both the file and the mapping exist, so
 * a failed step returns an empty one. reset() does the unmapping, for the destructor and for move
 * assignment alike.
 */
#include "sim/card/host_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/memory_file.h"

namespace sim {

std::size_t pageSize()
{
    static const std::size_t size = [] {
        long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

HostMemory::~HostMemory()
{
    reset();
}

// The source is left with a null pointer and zero sizes, so its destructor does not unmap pages
// that now belong here.
HostMemory::HostMemory(HostMemory&& other) noexcept
    : fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mappedSize_(std::exchange(other.mappedSize_, 0))
{
}

HostMemory& HostMemory::operator=(HostMemory&& other) noexcept
{
    // Without this check a self-assignment would unmap the very pages it is about to take over.
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mappedSize_ = std::exchange(other.mappedSize_, 0);
    }
    return *this;
}

void HostMemory::reset()
{
    if (data_ != nullptr) {
        ::munmap(data_, mappedSize_);
        data_ = nullptr;
    }
    fd_.reset();
    size_ = 0;
    mappedSize_ = 0;
}

HostMemory HostMemory::create(std::size_t size, const std::string& name, std::string* error)
{
    HostMemory memory;
    // With 4096-byte pages, a size of 5000 maps 8192 bytes. Both figures are kept, because munmap
    // needs the rounded one.
    const std::size_t page = pageSize();
    // A zero-length buffer still gets a page so that it has an address.
    const std::size_t mapped = size == 0 ? page : (size + page - 1) / page * page;

    platform::base::UniqueFd fd = platform::base::createSizedMemoryFile(name.c_str(), mapped);
    if (!fd) {
        if (error != nullptr) {
            *error = std::string("memory file: ") + std::strerror(errno);
        }
        return memory;
    }
    void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        if (error != nullptr) {
            *error = std::string("mmap: ") + std::strerror(errno);
        }
        return memory;
    }
    memory.fd_ = std::move(fd);
    memory.data_ = static_cast<std::uint8_t*>(data);
    memory.size_ = size;
    memory.mappedSize_ = mapped;
    return memory;
}

}  // namespace sim
