#pragma once
// Host memory that a simulated card can reach: an anonymous memory file
// (memfd) and one shared mapping of it in this process.
//
// The file descriptor is what travels: the simulated IOMMU maps it again for
// the card, and a transport can hand it to another process, which maps the
// same pages. Freeing the host side therefore never pulls pages from under a
// mapping that someone else still holds.
//
// Move-only. Not thread-safe as an object; the bytes it maps are shared by
// design and carry no lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/unique_fd.h"

namespace sim {

class HostMemory {
public:
    HostMemory() = default;
    ~HostMemory();
    HostMemory(HostMemory&& other) noexcept;
    HostMemory& operator=(HostMemory&& other) noexcept;
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;

    // A zero-filled memory file of `size` bytes (rounded up to whole pages for
    // the file; `size()` reports what was asked), mapped read-write. On
    // failure the result is empty and `error` says why.
    static HostMemory create(std::size_t size, const std::string& name, std::string* error = nullptr);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void reset();

    platform::base::UniqueFd fd_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mappedSize_ = 0;
};

// Size of a page of this machine, in bytes.
std::size_t pageSize();

}  // namespace sim
