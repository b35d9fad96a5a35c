#pragma once
// The client side of the HTTP benches: loopback connections with Nagle off,
// a kept-alive connection that reads one answer per request, a one-shot
// fetch on a connection of its own, and the percentiles of the samples.
// Thread model: each object belongs to one thread; the free functions are
// safe from any thread.

#include "platform/base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; empty on failure.
platform::base::UniqueFd connectLoopback(std::uint16_t port);

// A loopback TCP port that was free a moment ago (bound, read, released).
std::uint16_t freeLoopbackPort();

// "GET target HTTP/1.1" with a Host header; `close` asks the server to
// close the connection after the answer.
std::string getRequest(const std::string& target, bool close = false);

// A kept-alive connection: one request, then its whole answer.
class KeptAliveConnection {
public:
    explicit KeptAliveConnection(std::uint16_t port) : fd_(connectLoopback(port)) {}

    bool ok() const { return fd_.valid(); }
    // The body's size (from Content-Length), or -1 on failure (not 200,
    // closed, 10 s without data).
    long fetch(const std::string& request);

private:
    platform::base::UniqueFd fd_;
    std::string buffer_;
};

// One request on a new connection, read until the server closes it; the
// whole answer, or empty on failure (no connection, 10 s without data).
std::string fetchOnce(std::uint16_t port, const std::string& request);

// The size of the body after the header of a whole answer; 0 without one.
std::size_t bodySize(const std::string& answer);

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Of samples in any order (sorts them); all zero when there are none.
Percentiles percentiles(std::vector<double>& samples);

}  // namespace bench
