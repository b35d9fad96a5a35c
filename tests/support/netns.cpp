#include "tests/support/netns.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tests/support/child_process.h"

namespace test {

int runQuietly(const std::vector<std::string>& argv)
{
    SpawnOptions options;
    options.out = Redirect::devNull();
    options.err = Redirect::devNull();
    std::string error;
    auto child = ChildProcess::spawn(argv, options, &error);
    if (!child.started()) {
        return -1;
    }
    const auto status = child.waitFor(std::chrono::seconds(30));
    return status ? exitCodeOf(*status) : -1;
}

bool haveProgram(const std::string& name)
{
    return runQuietly({"sh", "-c", "command -v " + name}) == 0;
}

VethNamespace::VethNamespace(const std::string& prefix, const std::vector<std::string>& vaAddresses,
                             const std::vector<std::string>& vbAddresses, std::uint32_t receiveBufferBytes)
{
    static std::atomic<unsigned> counter{0};
    name_ = prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    ok_ = runQuietly({"ip", "netns", "add", name_}) == 0;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", name_, "link", "set", "lo", "up"},
        {"ip", "-n", name_, "link", "add", "va", "type", "veth", "peer", "name", "vb"},
    };
    for (const auto& address : vaAddresses) {
        steps.push_back({"ip", "-n", name_, "addr", "add", address, "dev", "va"});
    }
    for (const auto& address : vbAddresses) {
        steps.push_back({"ip", "-n", name_, "addr", "add", address, "dev", "vb"});
    }
    steps.push_back({"ip", "-n", name_, "link", "set", "va", "up"});
    steps.push_back({"ip", "-n", name_, "link", "set", "vb", "up"});
    steps.push_back({"ip", "-n", name_, "route", "add", "224.0.0.0/4", "dev", "va"});
    // Receivers that read late keep their packets. The kernel may keep these
    // settings for all namespaces at once; then they stay as they are.
    const std::string bytes = std::to_string(receiveBufferBytes);
    runQuietly(exec({"sysctl", "-qw", "net.core.rmem_default=" + bytes}));
    runQuietly(exec({"sysctl", "-qw", "net.core.rmem_max=" + bytes}));
    for (const auto& step : steps) {
        ok_ = ok_ && runQuietly(step) == 0;
    }
}

VethNamespace::~VethNamespace()
{
    runQuietly({"ip", "netns", "del", name_});
}

std::vector<std::string> VethNamespace::exec(const std::vector<std::string>& argv) const
{
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace test
