#pragma once
// Helpers of the driver's end-to-end tests: the real driver host program as
// a child process, scripted client processes (driver_e2e_peer), the
// simulator's control socket, and record <-> hex conversions.
//
// Every helper uses the installation root of the calling test (ZIR_ROOT, set
// by test::TempRoot before anything is started). Not thread-safe; one test
// thread drives them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver-client/ziruio.h"
#include "platform/iokit/iokit.h"
#include "tests/e2e/driver/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace driver_e2e {

// Lower-case hex of a record's bytes, and back (see hex.h).
template <class T> std::string hexOf(const T& record)
{
    return toHex(&record, sizeof(T));
}
template <class T> T recordOf(const std::string& text)
{
    T record{};
    const std::vector<std::uint8_t> bytes = fromHex(text);
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return record;
}

// The driver host program, started with `args` and the test's ZIR_ROOT.
// Its standard error goes to <root>/host.log.
class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess() = default; // SIGKILL if still running
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool start(const std::vector<std::string>& args);
    // Starts later hosts with this descriptor limit, soft and hard (none:
    // the test's own).
    void limitDescriptors(std::optional<std::size_t> limit) { descriptorLimit_ = limit; }
    // Waits until matching lists `services` functions. False on timeout or
    // when the process ended.
    bool waitReady(std::size_t services, std::chrono::milliseconds timeout = test::kHostStartDeadline);
    // Sends `signal` and waits up to `timeout` for the exit; the wait status
    // or nothing on timeout. `elapsed` gets the time from signal to exit.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                            std::chrono::milliseconds* elapsed = nullptr);
    // Waits for the exit without a signal.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // -1 once it has ended.
    pid_t pid() const { return running_ ? host_.pid() : -1; }
    std::string log() const;

private:
    std::optional<int> reaped(std::optional<int> status);

    test::DriverHost host_;
    bool running_ = false;
    std::optional<std::size_t> descriptorLimit_;
};

// Runs the host program to its end (for option errors); returns the exit
// status (or -1) and its standard error.
int runHostToEnd(const std::vector<std::string>& args, std::string* output);

// One driver_e2e_peer process.
class Peer {
public:
    Peer() = default;
    ~Peer() = default; // SIGKILL if still running
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool start();
    // Sends one command line; returns its answer line (empty on timeout or
    // when the peer ended).
    std::string command(const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void kill(int signal);
    // Asks the peer to exit and reaps it.
    void exit();

    // -1 once it has ended.
    pid_t pid() const { return process_.started() && !process_.reaped() ? process_.pid() : -1; }

    // Conveniences over command().
    std::uint32_t open(unsigned serviceIndex, std::uint32_t type); // 0 on failure
    // Status of a call; `output` gets its bytes.
    std::uint32_t call(std::uint32_t connection, std::uint32_t selector, const std::string& inputHex,
                       std::size_t outputCapacity, std::string* output = nullptr);
    std::uint32_t clientOpen(std::uint32_t connection); // selector 24 with the peer's pid
    // Names a memory with ConfigCopy, then maps it: its address in the peer
    // (`size` gets its length), 0 on failure.
    std::uint64_t mapNamed(std::uint32_t connection, const ziruio_config_copy& naming,
                           std::uint64_t* size = nullptr);
    std::uint32_t registerInterrupts(std::uint32_t connection, bool read = true);
    std::size_t completionCount();
    std::size_t waitCompletions(std::size_t count, std::chrono::milliseconds timeout);
    struct Completion {
        std::uint32_t status = 0;
        std::vector<std::uint64_t> args;
    };
    std::vector<Completion> completions();

private:
    test::ChildProcess process_;
};

// The process id the peer reports of itself.
std::uint64_t peerPid(Peer& peer);

// A buffer-creation record.
ziruio_buffer_malloc_info_t buffer(std::uint32_t id, std::uint32_t size, std::uint32_t depth);

// Fixture: its own root and the host program simulating two cards, which
// must end with exit status 0 (sanitizer builds report their findings
// through it).
class DriverHostTest : public ::testing::Test {
protected:
    // `extraHostArgs` follow "--simulate 2" on the host's command line.
    explicit DriverHostTest(std::vector<std::string> extraHostArgs = {});

    void SetUp() override;
    void TearDown() override;

    // A started peer with an open connection to service `index` (ClientOpen
    // done); the connection.
    std::uint32_t openPeer(Peer& peer, unsigned index, std::uint32_t type);

    // What the host's start line says clients may hold; nothing when the
    // line does not come.
    std::optional<test::DriverHostBounds> hostBounds();

    test::TempRoot root_;
    HostProcess host_;

private:
    std::vector<std::string> hostArgs_;
};

// One request to the simulator's control socket; the reply (with "ok").
nlohmann::json simctl(const nlohmann::json& request);

// An in-process connection of the test itself (closed when destroyed).
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens service `index` (bus order) with `type`; the status.
    std::uint32_t open(unsigned index, std::uint32_t type);
    void close();
    platform::iokit::ConnectionHandle handle() const { return handle_; }

    std::uint32_t call(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                       std::size_t outputSize, std::size_t* received = nullptr);
    template <class In> std::uint32_t callIn(std::uint32_t selector, const In& input)
    {
        return call(selector, &input, sizeof(In), nullptr, 0);
    }
    template <class Out> std::uint32_t callOut(std::uint32_t selector, Out* output)
    {
        return call(selector, nullptr, 0, output, sizeof(Out));
    }
    template <class In, class Out>
    std::uint32_t callInOut(std::uint32_t selector, const In& input, Out* output)
    {
        return call(selector, &input, sizeof(In), output, sizeof(Out));
    }
    std::uint32_t clientOpen(); // selector 24 with this process's pid

private:
    platform::iokit::ConnectionHandle handle_ = 0;
};

// Services of the running host in bus order.
std::vector<platform::iokit::ServiceInfo> services();

using test::eventually;

} // namespace driver_e2e
