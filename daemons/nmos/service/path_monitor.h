#pragma once
// Whether the host has a LAN interface, and a monitor that reports every
// change of the host's links, addresses and routes (rtnetlink), standing in
// for the system's network path monitor.
//
// Thread model: lanInterfacePresent() is thread-safe. A PathMonitor runs
// its handler on a thread of its own, one update at a time; cancel() (also
// from the destructor) returns once the handler has stopped for good, and
// must not be called from inside the handler.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellory {

// One entry of the host's interface address list.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;  // IFF_*
    int family = AF_UNSPEC;
    std::uint32_t ipv4 = 0;  // host byte order, for AF_INET
};

// The LAN test: some IPv4 address on an interface that is up, not a
// loopback, and outside 169.254.0.0/16.
bool lanTestPasses(const std::vector<InterfaceAddress>& addresses);
// The host's list (getifaddrs); nothing when it cannot be had.
std::optional<std::vector<InterfaceAddress>> hostInterfaceAddresses();
// The LAN test on the host's list; a list that cannot be had is no LAN.
bool lanInterfacePresent();

class PathMonitor {
public:
    // `satisfied`: some interface other than a loopback is up and running.
    using Handler = std::function<void(bool satisfied)>;
    explicit PathMonitor(Handler handler);
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Subscribes to link, address and route changes and reports the current
    // state once at once; false with `error` when the socket cannot be had.
    bool start(std::string* error = nullptr);
    void cancel();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace pellory
