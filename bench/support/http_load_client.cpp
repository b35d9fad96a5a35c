/*
 * Speaks just enough HTTP/1.1 over loopback sockets to time a local server. Requests are plain
 * strings and can be sent in two ways: KeptAliveConnection finds the end of an answer from
 * Content-Length and leaves the connection open, while fetchOnce reads until the peer closes. Both
 * wait in poll before each recv, so a silent server ends the fetch after kReadTimeoutMs.
 */
#include "bench/support/http_load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace bench {

using platform::base::UniqueFd;

namespace {

constexpr int kReadTimeoutMs = 10000;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

UniqueFd connectLoopback(std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto peer = loopback(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return {};
    }
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::uint16_t freeLoopbackPort()
{
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free port; getsockname then writes the choice back into the
    // same struct.
    auto local = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

std::string getRequest(const std::string& target, bool close)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

long KeptAliveConnection::fetch(const std::string& request)
{
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return -1;
    }
    // Bytes left from the previous answer are dropped here, so requests must not be pipelined on
    // one connection.
    buffer_.clear();
    char chunk[65536];
    for (;;) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = buffer_.find("Content-Length: ");
            // A match beyond the blank line lies in the body and does not count as a header.
            if (at == std::string::npos || at > end) {
                return -1;
            }
            const std::size_t length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
            // The 4 skips the blank line: with end at 100 and a length of 500, the answer is whole
            // at 604 bytes.
            if (buffer_.size() >= end + 4 + length) {
                return buffer_.compare(0, 12, "HTTP/1.1 200") == 0 ? static_cast<long>(length) : -1;
            }
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) {
            return -1;
        }
        const auto got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            return -1;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string fetchOnce(std::uint16_t port, const std::string& request)
{
    const auto fd = connectLoopback(port);
    if (!fd) {
        return {};
    }
    std::string answer;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[16384];
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, kReadTimeoutMs) <= 0) {
                answer.clear();
                break;
            }
            const auto got = ::recv(fd.get(), chunk, sizeof chunk, 0);
            // The peer's close is the normal end, so the request should carry Connection: close;
            // on a connection left open the wait would time out and discard the answer.
            if (got <= 0) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    return answer;
}

std::size_t bodySize(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? 0 : answer.size() - end - 4;
}

Percentiles percentiles(std::vector<double>& samples)
{
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    // With 200 sorted samples these are indexes 100, 198 and 199; with 100 or fewer, p99 is the
    // same sample as the maximum.
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
            samples.back()};
}

}  // namespace bench
