#pragma once
// Descriptors a hostile client may hand the driver host where it expects
// the client library's wake port: a loopback TCP socket whose close lingers,
// a pipe, a regular file, a memory file.
//
// Thread model: plain functions; the caller owns what they return.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace driver_e2e {

// A loopback TCP connection whose sending end has a full send queue and
// SO_LINGER of `lingerSeconds`: the last close of `sender` waits that long
// for a peer that never reads, unless `receiver` is closed first (which
// resets the connection and ends the wait).
struct LingeringSocket {
    platform::base::UniqueFd sender;
    platform::base::UniqueFd receiver;
};

inline bool makeLingeringSocket(LingeringSocket* out, int lingerSeconds = 600)
{
    using platform::base::UniqueFd;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return false;
    }
    // Small buffers: the queue fills after a few writes.
    const int small = 4096;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    UniqueFd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sender) {
        return false;
    }
    ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    UniqueFd receiver(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!receiver) {
        return false;
    }
    const std::vector<char> chunk(65536, 'x');
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
        full = ::send(sender.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
    }
    const linger hold{1, lingerSeconds};
    if (!full || ::setsockopt(sender.get(), SOL_SOCKET, SO_LINGER, &hold, sizeof(hold)) != 0) {
        return false;
    }
    out->sender = std::move(sender);
    out->receiver = std::move(receiver);
    return true;
}

// A descriptor of `kind` ("tcp", "pipe", "file", "memfd"), invalid for an
// unknown kind or a failure. What must stay open for it to stay what it is
// (the TCP connection's other end) goes to `keep`.
inline platform::base::UniqueFd foreignDescriptor(const std::string& kind,
                                                  std::vector<platform::base::UniqueFd>* keep)
{
    using platform::base::UniqueFd;
    if (kind == "tcp") {
        LingeringSocket socket;
        if (!makeLingeringSocket(&socket)) {
            return {};
        }
        keep->push_back(std::move(socket.receiver));
        return std::move(socket.sender);
    }
    if (kind == "pipe") {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        keep->emplace_back(ends[1]);
        return UniqueFd(ends[0]);
    }
    if (kind == "file") {
        std::string path = "/tmp/driver_e2e_port_XXXXXX";
        UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
        if (file) {
            ::unlink(path.c_str());
        }
        return file;
    }
    if (kind == "memfd") {
        return UniqueFd(::memfd_create("driver_e2e_port", MFD_CLOEXEC));
    }
    return {};
}

} // namespace driver_e2e
