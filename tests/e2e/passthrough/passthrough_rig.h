#pragma once
// The pass-through end to end: two network namespaces made for the test, the
// driver host with one simulated card, the card's HPS end relaying its slot
// memory to a TUN interface in the card namespace (with the HPS REST API
// served there), and `_zir_tun` in the host namespace.
//
//   host namespace: _zir_tun's TUN 10.77.0.1 <-> peer 10.77.0.2
//        | slot memory in BAR 1 of the card's ST 2110 function
//   card namespace: the HPS end's TUN 10.77.0.2 <-> peer 10.77.0.1,
//                   the HPS REST server at 10.77.0.2:kRestPort
//
// Namespaces are held by child processes of the test and go away with them;
// addresses and interface names are private to them, so tests run in
// parallel with the same addresses.
//
// Thread model: use from the test's main thread; `Netns::run` runs a
// function on a thread of its own inside the namespace.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/unique_fd.h"
#include "tests/support/child_process.h"

namespace driverclient_test {
class Host;
}
namespace test {
class TempRoot;
}

namespace passthrough_e2e {

inline constexpr const char* kHostAddress = "10.77.0.1";
inline constexpr const char* kCardAddress = "10.77.0.2";
inline constexpr std::uint16_t kRestPort = 8080;

// Why this machine cannot run the tests (not root, no TUN clone device, no
// network namespaces), or nothing when it can.
std::optional<std::string> missingPrivileges();

// A network namespace of its own, with its loopback up.
class Netns {
public:
    static std::unique_ptr<Netns> create(std::string* error);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // "/proc/<holder>/ns/net".
    const std::string& path() const { return path_; }
    // Runs `work` on a thread that joined the namespace; returns once it
    // returned. Throws what `work` throws, or std::runtime_error when the
    // namespace cannot be joined.
    void run(const std::function<void()>& work) const;

private:
    Netns() = default;
    pid_t holder_ = -1;
    platform::base::UniqueFd fd_;
    std::string path_;
};

// A program run in a namespace, its output (both streams) in a log file.
class Process {
public:
    static std::unique_ptr<Process> spawn(const Netns* netns, const std::filesystem::path& program,
                                          const std::vector<std::string>& args, const std::filesystem::path& log,
                                          std::string* error);
    ~Process() = default;  // SIGKILL and reap when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return process_.pid(); }
    void signal(int number);
    // Exit status (exit code, or 128 + signal), or nothing when `timeout` passed.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string output() const;

private:
    Process() = default;
    test::ChildProcess process_;
    std::filesystem::path log_;
};

// Runs a program to its end (bounded by `timeout`, then killed); its status
// and output.
struct RunResult {
    std::optional<int> status;
    std::string output;
};
RunResult runToEnd(const Netns* netns, const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& log, std::chrono::milliseconds timeout);

// Ping statistics of "ping -q" output.
struct PingStats {
    int transmitted = -1;
    int received = -1;
    double avgMs = -1;  // round trip, milliseconds
};
PingStats parsePing(const std::string& output);

// SHA-256 of bytes, lower-case hex.
std::string sha256Hex(const std::vector<unsigned char>& bytes);

// Bytes moved through one TCP connection from `from` to a sink in `to`
// listening at `address`:`port`: the sink echoes everything back. Returns
// the SHA-256 of what was sent, of what the far end received and of what
// came back, and the time the round trip took.
struct TransferResult {
    std::string sent;
    std::string receivedFar;
    std::string echoed;
    std::size_t bytes = 0;
    double seconds = 0;
    std::string error;  // empty when every step worked
};
TransferResult echoTransfer(const Netns& from, const Netns& to, const std::string& address, std::uint16_t port,
                            std::size_t bytes, std::chrono::seconds timeout);

// The whole set-up. `start` fails the calling test (returns null with the
// reason) when a step fails.
class Rig {
public:
    struct Options {
        long long hostSleepUs = 10000;  // _zir_tun's -pktq_sleep_us
        bool serveRest = true;
    };

    static std::unique_ptr<Rig> start(const test::TempRoot& root, const Options& options, std::string* error);
    ~Rig();

    Netns& hostNs() { return *hostNs_; }
    Netns& cardNs() { return *cardNs_; }
    Process& tun() { return *tun_; }

    // Starts _zir_tun again (after `stopTun`), with another sleep.
    bool restartTun(long long sleepUs, std::string* error);
    // SIGTERM to _zir_tun; its exit status and the time it took to end.
    std::optional<int> stopTun(std::chrono::milliseconds* took);
    // Starts or stops the card's HPS end through the simulator's control.
    nlohmann::json startCardEnd(std::string* error);
    nlohmann::json stopCardEnd();
    // The card end's state and packet counts (passthrough_status).
    nlohmann::json cardEndStatus();
    // Waits until a ping crosses the tunnel.
    bool waitForPath(std::chrono::seconds timeout);
    // One BAR 1 word of the card's ST 2110 function (simulator control).
    std::optional<std::uint64_t> readBar1(std::uint64_t offset);

    std::filesystem::path logDir() const { return logs_; }

private:
    Rig() = default;
    bool startTun(long long sleepUs, std::string* error);

    Options options_;
    std::filesystem::path logs_;
    std::unique_ptr<driverclient_test::Host> host_;
    std::unique_ptr<Netns> hostNs_;
    std::unique_ptr<Netns> cardNs_;
    std::unique_ptr<Process> tun_;
    int tunRuns_ = 0;
};

// Skips the calling test when the machine cannot run it or the programs are
// not built; otherwise starts `rig` (fails the test when it does not come up).
#define PASSTHROUGH_START_RIG(rig, root, options)                                 \
    do {                                                                          \
        if (auto missing_ = ::passthrough_e2e::missingPrivileges()) {              \
            GTEST_SKIP() << *missing_;                                            \
        }                                                                         \
        std::string rigError_;                                                    \
        rig = ::passthrough_e2e::Rig::start((root), (options), &rigError_);        \
        if (!rig && rigError_.rfind("skip: ", 0) == 0) {                          \
            GTEST_SKIP() << rigError_.substr(6);                                  \
        }                                                                         \
        ASSERT_TRUE(rig) << rigError_;                                            \
    } while (0)

}  // namespace passthrough_e2e
