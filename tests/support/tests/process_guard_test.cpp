// A test program that is killed with SIGKILL leaves none of the processes
// it started: not a daemon started through the service supervisor (double
// fork, setsid), not a child of another thread, not a grandchild.

#include "tests/support/process_guard.h"

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path programFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The live processes (zombies have no environment left) whose environment
// holds `tag`, each as "pid command line".
std::vector<std::string> tagged(const std::string& tag)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string environment = readAll(entry.path() / "environ");
        if (environment.find(tag + '\0') == std::string::npos) {
            continue;
        }
        std::string command = readAll(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(name + " " + command);
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(ProcessGuard, AKilledTestProgramLeavesNoProcessBehind)
{
    if (!test::processGuardUnavailable().empty()) {
        GTEST_SKIP() << test::processGuardUnavailable();
    }
    const fs::path supervisor = programFolder() / "zirServiceSupervisor";
    if (!fs::exists(supervisor)) {
        GTEST_SKIP() << "zirServiceSupervisor is not in this build";
    }
    test::TempRoot root;
    const nlohmann::json record = {{"program", "/bin/sleep"},
                                   {"arguments", {"600"}},
                                   {"keepAlive", "always"},
                                   {"state", (root.path() / "state.json").string()},
                                   {"log", (root.path() / "supervisor.log").string()}};
    std::ofstream(root.path() / "record.json") << record.dump();

    // Every process the victim starts inherits this; nothing else has it.
    const std::string tag = "ZIR_GUARD_TAG=" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    const auto equals = tag.find('=');
    auto victim = test::ChildProcess::spawn(
        {(programFolder() / "zir_process_guard_victim").string(), supervisor.string(),
         (root.path() / "record.json").string()},
        {.out = test::Redirect::pipe(), .env = {{tag.substr(0, equals), tag.substr(equals + 1)}}});
    ASSERT_TRUE(victim.started());
    ASSERT_EQ(victim.readLine(60s), "ready");
    // The victim, the supervisor, its daemon, the shell and the shell's child.
    std::vector<std::string> running;
    EXPECT_TRUE(test::eventually([&] {
        running = tagged(tag);
        return running.size() >= 5;
    }, 30s)) << joined(running);
    ASSERT_NE(joined(running).find("zirServiceSupervisor"), std::string::npos) << joined(running);

    // Only the victim's own pid: no group, no destructor of its.
    ::kill(victim.pid(), SIGKILL);
    ASSERT_TRUE(victim.waitFor(30s).has_value());

    std::vector<std::string> left;
    const bool none = test::eventually([&] {
        left = tagged(tag);
        return left.empty();
    }, 30s);
    EXPECT_TRUE(none) << "left behind:\n" << joined(left);
    for (const auto& line : left) {
        ::kill(std::stoi(line), SIGKILL);  // so that a failure leaves nothing either
    }
    // Nor is its cgroup left.
    const fs::path cgroup = fs::path(test::processGuardCgroup()) / ("zir-test-" + std::to_string(victim.pid()));
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(cgroup); }, 30s)) << cgroup;
}

}  // namespace
