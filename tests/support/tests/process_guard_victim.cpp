// A test program that starts processes the ways tests do and then waits to
// be killed: a daemon through the service supervisor (double fork, setsid),
// and from another thread a shell with a child of its own. Prints "ready"
// once all run.
//
// Usage: zir_process_guard_victim SUPERVISOR RECORD

#include "tests/support/child_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zir_process_guard_victim SUPERVISOR RECORD\n");
        return 2;
    }
    // The supervisor's first process ends at once; the supervisor and its
    // daemon live on in a session of their own.
    auto supervisor = test::ChildProcess::spawn({argv[1], "--record", argv[2]});
    const auto status = supervisor.waitFor(std::chrono::seconds(30));
    if (!status || test::exitCodeOf(*status) != 0) {
        std::fprintf(stderr, "zir_process_guard_victim: the supervisor did not start\n");
        return 1;
    }
    // A child of another thread gets no parent-death signal from the test
    // process, and the shell's own child none at all.
    std::thread([] {
        auto shell = test::ChildProcess::spawn({"sh", "-c", "sleep 600 & wait"});
        ::pause();
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
