#pragma once
// Network namespaces that tests create for themselves, so that outside
// programs (FFmpeg, GStreamer) and the simulated card's namespace ports meet
// on a veth pair and nothing reaches this machine's own networks. Root only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace test {

// Runs `argv` with its output dropped: its exit code, or -1 when it did not
// start or did not end within 30 s.
int runQuietly(const std::vector<std::string>& argv);

// True when `name` is a program on the PATH.
bool haveProgram(const std::string& name);

// A namespace of its own holding one veth pair, "va" and "vb", both up,
// with multicast routed out of "va"; deleted with the object.
class VethNamespace {
public:
    // `prefix` plus this process's id and a counter names it; the addresses
    // ("a.b.c.d/len") go on "va" and "vb"; received datagrams queue up to
    // `receiveBufferBytes` per socket where the kernel keeps that setting
    // per namespace.
    VethNamespace(const std::string& prefix, const std::vector<std::string>& vaAddresses,
                  const std::vector<std::string>& vbAddresses, std::uint32_t receiveBufferBytes);
    ~VethNamespace();
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    // False when a step of the set-up failed (no namespaces or veth here).
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // `argv` run inside the namespace.
    std::vector<std::string> exec(const std::vector<std::string>& argv) const;

private:
    std::string name_;
    bool ok_ = false;
};

// Runs `work` on a thread of its own that entered the network namespace of
// `ns`, and waits for it; false (work not run) when it could not enter.
bool runInNamespace(const VethNamespace& ns, const std::function<void()>& work);

// A UDP socket of namespace `ns`: `configure` runs on it first (options
// that must precede the bind), then it is bound to `port` on any address
// unless `port` is empty. Empty on failure.
platform::base::UniqueFd namespaceUdpSocket(const VethNamespace& ns, std::optional<std::uint16_t> port,
                                            const std::function<void(int fd)>& configure = {});

// What the namespace's UDP sockets bound to local port `port` dropped for
// want of room (the "drops" column of its /proc/net/udp).
std::uint64_t udpDrops(const VethNamespace& ns, std::uint16_t port);

// What a receiving socket learnt of one datagram: its sender, and the TOS,
// TTL and kernel arrival time where the socket asked for them (IP_RECVTOS,
// IP_RECVTTL, SO_TIMESTAMPNS); -1 or 0 where it did not.
struct Datagram {
    std::size_t size = 0;
    std::uint32_t srcIp = 0;
    std::uint16_t srcPort = 0;
    int tos = -1;
    int ttl = -1;
    std::uint64_t arrivalNs = 0;
};

// The next queued datagram of `fd`, its bytes in `buffer` (cut to the
// buffer's size), without waiting; empty when none is queued.
std::optional<Datagram> receiveDatagram(int fd, std::vector<std::uint8_t>& buffer);

}  // namespace test
