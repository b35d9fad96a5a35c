#pragma once
// Test harness of the driver-client tests: the real driver host with
// simulated cards as a child process, the simulator's control socket, peer
// processes, and resource counts of this process.
//
// Thread model: use from the test's main thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/driver_host.h"

namespace driverclient_test {

// The driver host's program name (a sibling of the test program).
inline constexpr const char* kHostProgram = test::kDriverHostProgram;
// The peer program of the cross-process tests.
inline constexpr const char* kPeerProgram = "driverclient_peer";

// A child process with its standard output on a pipe.
class Child {
public:
    // Starts `program` with `args` (argv[0] included), inheriting the
    // environment. Null with `error` set on failure.
    static std::unique_ptr<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        std::string* error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return process_.pid(); }
    // The next line of its output (without the newline), or nothing when the
    // time passes or the output ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) { return process_.readLine(timeout); }
    // Waits for the exit; its status (exit code, or 128 + signal), or
    // nothing when the time passes (or it was already reaped).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after `grace`; reaps it.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    Child() = default;
    test::ChildProcess process_;
};

// The driver host with `cards` simulated cards, started with the current
// ZIR_ROOT (the test's TempRoot). `start` waits for its service socket and
// its control socket.
class Host {
public:
    static std::filesystem::path programPath() { return test::driverHostPath(); }
    static bool programExists() { return test::driverHostBuilt(); }
    static std::unique_ptr<Host> start(int cards, std::string* error);
    ~Host();

    void stop();
    pid_t pid() const { return host_.started() ? host_.pid() : -1; }

private:
    Host() = default;
    test::DriverHost host_;
};

// One request to the simulator's control socket; the reply object. Throws
// std::runtime_error when the socket cannot be reached or the reply is not
// JSON.
nlohmann::json simControl(const nlohmann::json& request);

// Open descriptors and threads of this process.
int countOpenFds();
int countThreads();

}  // namespace driverclient_test

// Skips the test unless the driver host program is built; otherwise starts
// it with `cards` simulated cards into `host` (fails the test when it does
// not come up).
#define DRIVERCLIENT_START_HOST(host, cards)                                                          \
    do {                                                                                              \
        if (!::driverclient_test::Host::programExists()) {                                           \
            GTEST_SKIP() << "the driver host " << ::driverclient_test::Host::programPath()            \
                         << " is not built";                                                          \
        }                                                                                             \
        std::string hostError_;                                                                       \
        host = ::driverclient_test::Host::start((cards), &hostError_);                                \
        ASSERT_TRUE(host) << hostError_;                                                              \
    } while (0)
