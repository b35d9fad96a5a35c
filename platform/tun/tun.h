#pragma once
// A Linux TUN network interface (/dev/net/tun, IFF_TUN | IFF_NO_PI) in the
// place of a utun interface.
//
// The kernel hands over bare IP packets; the 4-byte protocol-family header
// that the pass-through's slot format carries is made here on read and
// stripped here on write. Addresses, MTU and flags are set with ioctl on an
// AF_INET datagram socket, never through a shell.
//
// A read can be cut short by `wake()` from any thread, so a reader never
// waits for traffic past a stop.
//
// Thread model: `readPacket` and `writePacket` may run on two different
// threads at once (one reader, one writer); `wake` from any thread;
// configuration and destruction from the owning thread while neither runs.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::tun {

// Size of the family header in front of each packet (network byte order).
constexpr std::size_t kFamilyHeaderSize = 4;

// Family value written in the header of an IPv4 packet. IPv6 packets carry
// AF_INET6 of this platform.
constexpr std::uint32_t kFamilyInet = AF_INET;

// Result of one read.
enum class ReadResult {
    Packet,     // a packet was read; `length` holds header + packet bytes
    Truncated,  // the packet did not fit the caller's buffer; `length` = its full size + header
    Woken,      // wake() was called; nothing read
    Closed,     // end of file on the device
};

class TunDevice {
public:
    // Opens a new TUN interface through the clone device `clone_path`.
    // `requested_name` may be empty (the kernel picks the next free "tunN")
    // and is at most 15 characters. Throws std::system_error with the
    // failing call's name on failure.
    explicit TunDevice(const std::string& requested_name, const std::string& clone_path = "/dev/net/tun");
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // The name the kernel gave the interface.
    const std::string& name() const { return name_; }

    // Point-to-point set-up: local address, peer address, netmask (all in
    // network byte order), MTU in bytes, then the interface up. Throws
    // std::system_error naming the ioctl that failed.
    void configure(in_addr local, in_addr peer, in_addr netmask, int mtu_bytes);

    // Waits for one packet (or wake()). On Packet, `buffer` holds the 4-byte
    // family header (network order) followed by the packet and `length` their
    // total size in bytes. Throws std::system_error on a failing poll/read.
    ReadResult readPacket(void* buffer, std::size_t capacity, std::size_t& length);

    // Writes one packet given with its 4-byte family header (the header is
    // not sent). Returns the number of bytes taken, header included, or -1
    // with errno set.
    long writePacket(const void* buffer, std::size_t length);

    // Makes a waiting (and every later) readPacket return Woken.
    void wake();

    // Closes the interface's descriptor now (the interface goes away with
    // it). Returns 0, or the errno of a failing close(); the descriptor is
    // given up either way, and a second call returns 0. Not while a read or
    // write runs.
    int close();

    // File descriptor of the interface (for tests that poll it).
    int fd() const { return fd_.get(); }

private:
    platform::base::UniqueFd fd_;
    platform::base::UniqueFd wake_fd_;  // eventfd, readable once wake() was called
    std::vector<unsigned char> overflow_ = std::vector<unsigned char>(65536);  // reader only
    std::string name_;
};

// Reads "a.b.c.d" (four decimal octets 0..255, nothing else) into `out`
// (network byte order). False when the text is not exactly that.
bool parseIPv4(const std::string& text, in_addr& out);

}  // namespace platform::tun
