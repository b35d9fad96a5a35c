// PelloryNMOSDaemon: the NMOS daemon, started by the service manager.

#include "daemons/nmos/service/pellory_nmos_daemon_service.h"

#include "platform/log/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// The service manager stops the daemon with SIGTERM and kills it 5 s
// later: whatever the node's stop meets (a registry that hangs, a stuck
// Avahi daemon), the process ends before that, with what is left of the
// stop given up.
constexpr std::chrono::milliseconds kStopWithin{3500};

// Waits for SIGTERM or SIGINT (blocked in every thread, so they come only
// here), stops the node as an unregistration and ends the process with
// status 0. Running on a thread of its own, it may do anything a thread
// may; nothing runs in a signal handler.
void stopOnSignal(sigset_t signals, std::shared_ptr<pellory::PelloryNMOSDaemonService> service)
{
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    const auto& log = platform::log::defaultLog();
    const std::string name = received == SIGTERM ? "SIGTERM" : "SIGINT";
    log.write(platform::log::Type::Default, "PelloryNMOSDaemon: " + name + ", stopping the node");
    const auto started = std::chrono::steady_clock::now();
    const bool stopped = service->stopForExit(kStopWithin);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (stopped) {
        log.write(platform::log::Type::Default,
                  "PelloryNMOSDaemon: node stopped in " + std::to_string(took.count()) + " ms; exiting");
    } else {
        log.write(platform::log::Type::Error, "PelloryNMOSDaemon: node not stopped within " +
                                                  std::to_string(kStopWithin.count()) + " ms; exiting all the same");
    }
    // As terminateDaemonWithReply: does: the other threads are not unwound.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    // The descriptor limit is raised and shared out by the skeleton: the
    // IPC listener's and the client table's parts there, the node's HTTP
    // part from the same limit when it starts.
    daemons::DaemonOptions options;
    std::string error;
    if (!daemons::parseDaemonOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "PelloryNMOSDaemon: %s\n", error.c_str());
        return 2;
    }
    // Blocked before any thread starts, so that every thread inherits the
    // mask and one that comes while the service starts waits for it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); rc != 0) {
        std::fprintf(stderr, "PelloryNMOSDaemon: cannot block SIGTERM and SIGINT (%d)\n", rc);
        return 1;
    }
    return daemons::runDaemon(options, [stops] {
        auto service = pellory::PelloryNMOSDaemonService::create();
        std::thread(stopOnSignal, stops, service).detach();
        return service;
    });
}
