#pragma once
// Simulated cards as the command-line programs find them after boot: the
// driver host with N simulated cards, each card's HPS running with its REST
// server on loopback, the driver's device configuration of both functions
// written as the boot program writes it, and hps_boot.json in place. The
// programs under test (zirLogger, zirSystemTimeSync) then run as real
// child processes against it.
//
// Used by the time-sync and the logger end-to-end tests. Everything lives
// below the calling test's ZIR_ROOT (set by test::TempRoot first). Not
// thread-safe: one test thread drives it.

#include "tests/e2e/driver/driver_e2e_support.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace zir_e2e {

class CardStack {
public:
    // Starts the host with `cards` cards (and `extraArgs` on its command
    // line), runs their HPS and configures the driver. False with `*error`
    // when any step fails.
    bool start(unsigned cards, std::string* error, const std::vector<std::string>& extraArgs = {});
    // Starts later hosts with this descriptor limit, soft and hard.
    void limitHostDescriptors(std::optional<std::size_t> limit) { host_.limitDescriptors(limit); }

    // Marks `card` (or none, with -1) as the PTP-selected card in the
    // driver's device configuration, as the card control program does.
    bool selectPtpCard(int card, std::string* error);

    // One request to the simulator's control socket; the reply (with "ok").
    nlohmann::json control(const nlohmann::json& request);
    // Same, failing the calling test unless the reply says ok.
    nlohmann::json controlOk(const nlohmann::json& request);

    std::string hostLog() const { return host_.log(); }
    // The driver host's process id; -1 once it has ended.
    pid_t hostPid() const { return host_.pid(); }
    unsigned cards() const { return cards_; }

    // Stops the HPS of `card` (its REST API stops answering).
    bool stopHps(unsigned card, std::string* error);

    // Kills the driver host with SIGKILL, as a crash would end it, and reaps
    // it. start() brings up a new host afterwards.
    bool killHost();

private:
    bool writeDeviceConf(unsigned card, bool selected, std::string* error);

    driver_e2e::HostProcess host_;
    unsigned cards_ = 0;
    std::vector<std::uint16_t> hpsPorts_;
};

// A program of the build folder run as a child process with the test's
// environment; its standard output and standard error go to files below
// ZIR_ROOT.
class Program {
public:
    struct Options {
        // Drop CAP_SYS_TIME from every capability set (bounding set
        // included) before the program starts, so that nothing it does can
        // set the machine's clock, whatever its code says.
        bool withoutTimeCapability = true;
    };

    Program() = default;
    ~Program() = default; // SIGKILL if still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool start(const std::string& name, const std::vector<std::string>& args, Options options);
    bool start(const std::string& name, const std::vector<std::string>& args) { return start(name, args, Options{}); }
    // The wait status once it has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::optional<int> stop(int signal = SIGTERM);
    bool running();

    pid_t pid() const { return process_.pid(); }
    std::string out() const;
    std::string err() const;
    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;

    // Polls until `predicate(out(), err())` holds, or `timeout` passes or
    // the program ends (then one last look).
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate(out(), err())) {
                return true;
            }
            if (!running()) {
                break;
            }
            ::usleep(20000);
        }
        return predicate(out(), err());
    }

private:
    test::ChildProcess process_;
    std::filesystem::path outFile_;
    std::filesystem::path errFile_;
};

// Runs a program to its end (at most `timeout`): exit status (-1 when it
// did not exit normally), standard output and standard error.
struct RunResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};
RunResult runToEnd(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The effective, permitted and bounding capability masks of a process, from
// /proc/<pid>/status; nothing when it cannot be read.
struct Capabilities {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t bounding = 0;
};
std::optional<Capabilities> capabilitiesOf(pid_t pid);

std::vector<std::string> splitLines(const std::string& text);

// The lines of `text` that contain `part`.
std::size_t linesContaining(const std::string& text, const std::string& part);

// Whether a system log daemon listens on /dev/log. Without one the log
// copies its messages to standard error, which the programs' verbose echo
// must not double.
bool systemLogListens();

} // namespace zir_e2e
