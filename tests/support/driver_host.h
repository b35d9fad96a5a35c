#pragma once
// The driver host program (com.brimlow.zir.driver.pci, beside the test
// program) as a child of a test, in the test's current ZIR_ROOT: started
// with simulated cards or any command line, ready once its service socket
// ($ZIR_ROOT/run/zir/zirPCIService.sock) and the simulator's control socket
// (zirSim.sock) accept connections, stopped with a signal. Its standard
// output and standard error go to a log file below the root, which failure
// messages quote.
//
// Thread model: one thread owns a DriverHost; `simControl` may be called
// from any thread (one connection per call).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace test {

inline constexpr const char* kDriverHostProgram = "com.brimlow.zir.driver.pci";

// How long a test waits for a started host to serve. The host needs some
// 50 ms of processor time to get there, but on two cores shared with busy
// loops it waits its turn for most of its start: it has been seen to take
// over 15 s from launch to listening, while the wait noticed the sockets
// within one poll of their appearing. The deadline bounds a hang; it does
// not measure the start.
inline constexpr std::chrono::milliseconds kHostStartDeadline{60000};

std::filesystem::path driverHostPath();
bool driverHostBuilt();
std::filesystem::path serviceSocketPath();
std::filesystem::path simControlSocketPath();

// One request line to the simulator's control socket of the current root;
// its reply line parsed (a refused command is a reply with "ok" false).
// Nothing, with `error` set, when the socket cannot be reached, no reply
// comes within `timeout` or it is not JSON. The default is the tests'
// generous deadline: a command that starts a server (an HPS set running)
// can take over 10 s on a loaded machine, and a test waits for what it
// asked for rather than judging how fast the simulator answered.
std::optional<nlohmann::json> simControl(const nlohmann::json& request, std::string* error = nullptr,
                                         std::chrono::milliseconds timeout = kDefaultDeadline);

struct DriverHostOptions {
    // Where standard output goes; standard error always goes to the log.
    Redirect out = Redirect::append({});  // an empty file name: the log
    // Default: <root>/host.log, appended to.
    std::filesystem::path log;
    // The host's descriptor limit, soft and hard, as a container or a
    // service manager sets it; none: the test's own.
    std::optional<std::size_t> descriptorLimit;
};

// What the host's start line says clients may hold of its descriptors
// ("descriptor limit N: ..."), at the limit it runs with.
struct DriverHostBounds {
    std::size_t limit = 0;
    std::size_t reserve = 0;               // kept for the host and new clients
    std::size_t connections = 0;           // served at once
    std::size_t buffers = 0;               // DMA buffers of every process and the cards
    std::size_t buffersPerProcess = 0;     // over every card
    std::size_t buffersPerConnection = 0;
    std::size_t buffersOfCards = 0;        // held by the cards themselves at start
    std::size_t elementsPerProcess = 0;    // on each function
    std::size_t elementsPerConnection = 0;
};
// The bounds of the host whose log is `log`; nothing before its start line.
std::optional<DriverHostBounds> driverHostBounds(const std::string& log);

class DriverHost {
public:
    DriverHost() = default;
    ~DriverHost() = default;  // SIGKILL if still running
    DriverHost(DriverHost&&) = default;
    DriverHost& operator=(DriverHost&&) = default;

    // Starts the host with `args` (after the program name) without waiting.
    bool launch(const std::vector<std::string>& args, std::string* error = nullptr, DriverHostOptions options = {});
    // Waits until both sockets accept connections; false with `error` (the
    // log quoted) when the host ends or `timeout` passes.
    bool waitReady(std::chrono::milliseconds timeout = kHostStartDeadline, std::string* error = nullptr);
    // launch("--simulate <cards>" + extraArgs) and waitReady.
    bool start(int cards, const std::vector<std::string>& extraArgs = {}, std::string* error = nullptr,
               std::chrono::milliseconds timeout = kHostStartDeadline, DriverHostOptions options = {});

    // simControl against this host's root.
    std::optional<nlohmann::json> control(const nlohmann::json& request, std::string* error = nullptr);

    // Sends `signal`, waits up to `timeout`; the wait status or nothing.
    std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    bool started() const { return process_.started(); }
    pid_t pid() const { return process_.pid(); }
    ChildProcess& process() { return process_; }
    const std::filesystem::path& logFile() const { return log_; }
    std::string log() const;

private:
    ChildProcess process_;
    std::filesystem::path log_;
};

}  // namespace test
