#pragma once
// Support of the card tools' end-to-end tests: the driver host with two
// simulated cards in the test's own installation root, the tools as child
// processes (output and exit status), a boot configuration file whose
// tunnel network is 127.0.0.1 and a free HPS port, and the simulator's
// control socket.
//
// Thread model: one test thread drives everything.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace tools_e2e {

struct Result {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string out;
    std::string err;
};

// A tool run as a child process with its output in files of the root.
class Tool {
public:
    // Starts `program` (a built program's name) with `args`; `beforeExec`
    // (async-signal-safe calls only) runs in the child before the program.
    Tool(const std::string& program, const std::vector<std::string>& args,
         std::function<bool()> beforeExec = {});
    ~Tool() = default;  // SIGKILL if still running
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return process_.started() && !process_.reaped(); }
    pid_t pid() const { return process_.pid(); }
    void signal(int number);
    // Waits for the end; kills the child when `timeout` passes.
    Result wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string outSoFar() const;
    std::string errSoFar() const;

private:
    test::ChildProcess process_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Runs a tool to its end.
Result run(const std::string& program, const std::vector<std::string>& args,
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The firmware image the build makes for the simulated card.
std::filesystem::path builtFirmware();

// A TCP port free on every local address at the time of the call.
std::uint16_t freePort();

// The boot configuration with two devices (192.168.10.2/20.2 and
// 192.168.11.2/21.2), tunnel network 127.0.0.1 and `port`.
nlohmann::ordered_json defaultBootFile(std::uint16_t port);

// The exact boot-argument text of device `i` of defaultBootFile, NUL included.
std::string bootText(int i, const std::string& tunnel);

// One control request; fails the test (and returns the reply) when "ok" is not true.
nlohmann::json simctl(const nlohmann::json& request);

// Fixture: its own root, the host with two cards, both HPS ports set to a
// free port, the default boot configuration written.
class ToolsE2E : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path bootFilePath() const;
    void writeBootFile(const nlohmann::ordered_json& root) const;
    std::string readBootFile() const;
    // zirCardBoot to its end; fails the test unless it exits 0.
    Result bootCards(const std::vector<std::string>& args = {});

    test::TempRoot root_;
    driver_e2e::HostProcess host_;
    std::uint16_t port_ = 0;
};

}  // namespace tools_e2e
