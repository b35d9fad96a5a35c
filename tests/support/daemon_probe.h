#pragma once
// What the tests of a daemon and of its clients ask on their own, beside
// the code under test: a loopback port for the daemon to serve on, a call
// in the wire form for raw peers, and whether the daemon answers a ping
// over its named service.
// Thread model: any thread; nothing is shared between calls.

#include "platform/xpc/xpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

// A loopback TCP port nobody listens on now (0 when none could be had).
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// A call of `selector` without arguments and with a reply, as one whole
// frame of the wire form: what a raw peer sends to be counted as a client
// that has spoken.
inline std::vector<unsigned char> callFrame(const std::string& selector)
{
    platform::xpc::Message call;
    call.type = platform::xpc::MessageType::Call;
    call.id = 1;
    call.selector = selector;
    const auto frame = platform::xpc::encodeFrame(call);
    return {frame.bytes.begin(), frame.bytes.end()};
}

// True when the daemon serving `machServiceName` answers "ping:" with true
// within a few seconds, over a connection of its own.
inline bool daemonAnswersPing(const std::string& machServiceName, platform::xpc::Interface remote)
{
    auto c = platform::xpc::Connection::toService(machServiceName);
    c->setRemoteInterface(std::move(remote));
    c->resume();
    const auto r = platform::xpc::callAndWait(c, "ping:", {}, std::chrono::seconds(5));
    c->invalidate();
    return r.values && r.values->size() == 1 && r.values->at(0) == platform::xpc::Value(true);
}

}  // namespace test
