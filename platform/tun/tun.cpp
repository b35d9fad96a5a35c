/*
 * Creates a TUN interface, configures it with ioctls and moves packets between it and buffers that
 * carry a 4-byte family header. The constructor attaches to an interface and makes the eventfd;
 * configure() then sets the addresses and brings the interface up, which has to happen before
 * traffic can flow. readPacket() polls the device and the eventfd together, which is how wake()
 * reaches a blocked reader. Failing system calls throw std::system_error with their errno, except
 * in writePacket(), close() and wake().
 */
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::tun {

namespace {

// Reads errno, so it must come right after the failing call; anything in between could overwrite
// the value.
[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// An AF_INET datagram socket for interface ioctls; closed on scope exit.
class IoctlSocket {
public:
    IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (!fd_) {
            throwErrno("socket(AF_INET)");
        }
    }
    int fd() const { return fd_.get(); }

private:
    platform::base::UniqueFd fd_;
};

// Serves the local address, the peer and the netmask alike, because ifreq keeps the three in one
// union; `request` decides which is set. Copying at most IFNAMSIZ - 1 characters into a zeroed
// ifreq leaves the name terminated.
void setAddress(int sock, const std::string& name, unsigned long request, in_addr address,
                const char* what)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (::ioctl(sock, request, &ifr) < 0) {
        throwErrno(what);
    }
}

}  // namespace

TunDevice::TunDevice(const std::string& requested_name, const std::string& clone_path)
{
    // A longer name would be cut by the strncpy below and make an interface under another name.
    if (requested_name.size() >= IFNAMSIZ) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "TUN interface name");
    }
    // Non-blocking, so that a read after a stale poll result returns EAGAIN instead of blocking
    // where wake() cannot reach it.
    fd_.reset(::open(clone_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) {
        throwErrno("open()");
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, requested_name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_.get(), TUNSETIFF, &ifr) < 0) {
        throwErrno("ioctl(TUNSETIFF)");
    }
    // The kernel writes the name it chose back into ifr, which matters when the request was empty.
    name_ = ifr.ifr_name;
    wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_) {
        throwErrno("eventfd");
    }
}

// The wake-up event closes before the interface (members in reverse order).
TunDevice::~TunDevice() = default;

void TunDevice::configure(in_addr local, in_addr peer, in_addr netmask, int mtu_bytes)
{
    IoctlSocket sock;
    // Linux keeps the peer and the netmask with the address entry, so the local address has to be
    // set first.
    setAddress(sock.fd(), name_, SIOCSIFADDR, local, "ioctl(SIOCSIFADDR)");
    setAddress(sock.fd(), name_, SIOCSIFDSTADDR, peer, "ioctl(SIOCSIFDSTADDR)");
    setAddress(sock.fd(), name_, SIOCSIFNETMASK, netmask, "ioctl(SIOCSIFNETMASK)");

    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu_bytes;
    if (::ioctl(sock.fd(), SIOCSIFMTU, &ifr) < 0) {
        throwErrno("ioctl(SIOCSIFMTU)");
    }
    // ifr_flags shares its storage with ifr_mtu, so the structure is cleared and named anew. The
    // flags are then read, extended and written back, which keeps those already set.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock.fd(), SIOCGIFFLAGS, &ifr) < 0) {
        throwErrno("ioctl(SIOCGIFFLAGS)");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
    if (::ioctl(sock.fd(), SIOCSIFFLAGS, &ifr) < 0) {
        throwErrno("ioctl(SIOCSIFFLAGS)");
    }
}

ReadResult TunDevice::readPacket(void* buffer, std::size_t capacity, std::size_t& length)
{
    length = 0;
    // At least one packet byte must fit; this also keeps the unsigned subtraction for `room` from
    // wrapping.
    if (capacity <= kFamilyHeaderSize) {
        throw std::system_error(EINVAL, std::generic_category(), "TUN read buffer");
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("poll()");
        }
        // Looked at before the device, so a stop wins over waiting packets. The eventfd is not
        // read, which keeps it readable for later calls.
        if ((fds[1].revents & POLLIN) != 0) {
            return ReadResult::Woken;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        // Whatever does not fit the caller's room lands in the overflow area,
        // so that a packet too long for it is seen as such instead of
        // arriving cut.
        const std::size_t room = capacity - kFamilyHeaderSize;
        // With capacity 1504 the room is 1500: a 1600-byte packet puts 100 bytes in overflow_, and
        // the caller gets Truncated with length 1604, more than its buffer holds. The family
        // header is then left unwritten.
        iovec iov[2] = {{bytes + kFamilyHeaderSize, room}, {overflow_.data(), overflow_.size()}};
        const ssize_t n = ::readv(fd_.get(), iov, 2);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            throwErrno("read()");
        }
        if (n == 0) {
            return ReadResult::Closed;
        }
        length = static_cast<std::size_t>(n) + kFamilyHeaderSize;
        if (static_cast<std::size_t>(n) > room) {
            return ReadResult::Truncated;
        }
        // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6. Whatever is
        // not 6 gets the IPv4 family.
        const unsigned version = bytes[kFamilyHeaderSize] >> 4;
        const std::uint32_t family = htonl(version == 6 ? AF_INET6 : kFamilyInet);
        std::memcpy(bytes, &family, sizeof family);
        return ReadResult::Packet;
    }
}

long TunDevice::writePacket(const void* buffer, std::size_t length)
{
    if (length < kFamilyHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (;;) {
        // A 37-byte buffer sends 33 bytes and returns 37. The descriptor is non-blocking, so a
        // device that cannot take the packet now gives -1 with EAGAIN.
        const ssize_t n = ::write(fd_.get(), bytes + kFamilyHeaderSize, length - kFamilyHeaderSize);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        return static_cast<long>(n) + static_cast<long>(kFamilyHeaderSize);
    }
}

int TunDevice::close()
{
    return fd_.close();
}

void TunDevice::wake()
{
    const std::uint64_t one = 1;
    // The counter only needs to be non-zero; a full counter is as good.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

// Octets are decimal with up to three digits, so "010" is 10 and not octal 8. `out` is written
// only on success.
bool parseIPv4(const std::string& text, in_addr& out)
{
    unsigned octets[4] = {0, 0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reading on to a fourth digit lets "0004" fail by its length, and the limit keeps `value`
        // at 9999 or below, so it cannot overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        octets[i] = value;
    }
    if (pos != text.size()) {
        return false;
    }
    const std::uint32_t host = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
    out.s_addr = htonl(host);
    return true;
}

}  // namespace platform::tun

