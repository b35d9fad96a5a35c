#pragma once
// Which descriptors of a running process a program it starts would inherit:
// those above standard error without close-on-exec (the O_CLOEXEC bit of
// the "flags:" line of /proc/PID/fdinfo/N). A process of ours holds none.
// And how many it holds.
//
// Thread model: any thread; reads /proc only.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/eventually.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace test {

// One line per inheritable descriptor, "N -> what it is" (the /proc/PID/fd
// link), so empty when there is none; "cannot read ..." when the process
// cannot be inspected. A descriptor closed during the scan is skipped.
inline std::string inheritableDescriptors(pid_t pid)
{
    namespace fs = std::filesystem;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string found;
    std::error_code ec;
    fs::directory_iterator it(proc / "fdinfo", ec);
    if (ec) {
        return "cannot read " + (proc / "fdinfo").string() + ": " + ec.message() + "\n";
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename();
        if (std::stoi(name) <= STDERR_FILENO) {
            continue;
        }
        std::ifstream info(entry.path());
        std::string key;
        std::string flags;
        while (info >> key && key != "flags:") {
        }
        if (!(info >> flags)) {
            continue;  // closed meanwhile
        }
        if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
            std::error_code linkError;
            found += name + " -> " + fs::read_symlink(proc / "fd" / name, linkError).string() + "\n";
        }
    }
    return found;
}

// inheritableDescriptors once it is empty, polled until `deadline`: what a
// library holds only while it works (libcurl's wake-up socket pair during
// a request, which no option reaches) passes, a descriptor held on stays
// and is returned.
inline std::string inheritableDescriptorsHeld(pid_t pid,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    std::string found;
    eventually([&] {
        found = inheritableDescriptors(pid);
        return found.empty();
    }, deadline, std::chrono::milliseconds(20));
    return found;
}

// How many descriptors process `pid` holds now.
inline std::size_t descriptorsOf(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace test
