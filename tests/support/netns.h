#pragma once
// Network namespaces that tests create for themselves, so that outside
// programs (FFmpeg, GStreamer) and the simulated card's namespace ports meet
// on a veth pair and nothing reaches this machine's own networks. Root only.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace test
