// API: ready
#pragma once
// A memory file (memfd) of a fixed size, for memory a process maps and hands
// to others by its descriptor. Whoever holds the descriptor could otherwise
// shrink the file under every mapping of it (the next access there is a
// SIGBUS in whichever process makes it) or grow it without bound, so the
// size is sealed once set; the content stays writable.
//
// Thread model: a free function; the descriptor is the caller's.

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/unique_fd.h"

namespace platform::base {

// A close-on-exec memory file of `size` bytes (zero-filled), sealed against
// shrinking, growing and further seals. Invalid with errno set on failure.
inline UniqueFd createSizedMemoryFile(const char* name, std::uint64_t size)
{
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        return fd;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

}  // namespace platform::base
