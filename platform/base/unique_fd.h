// API: ready
#pragma once
// A move-only owner of one file descriptor. Thread model: like an int; one
// owner at a time.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes now and reports the outcome: 0, or the errno of a failing
    // close() (some file systems report a late write error only there). The
    // descriptor is given up either way: Linux has released it, so it is
    // never closed twice. Empty: 0.
    int close()
    {
        const int old = std::exchange(fd_, -1);
        return old < 0 || ::close(old) == 0 ? 0 : errno;
    }

    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1)
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

private:
    int fd_ = -1;
};

// For descriptors opened by a library that cannot ask for close-on-exec
// itself (Asio's sockets): set it at once after the open. False on failure.
inline bool setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace platform::base
