// zirServiceSupervisor: keeps one registered daemon running where no
// service manager of the system does. Started by AppService::registerService
// with the registration record; it detaches (new session), starts the
// daemon, records both pids, restarts the daemon as the record's KeepAlive
// says (no faster than its throttle interval), and on SIGTERM stops the
// daemon (SIGTERM, SIGKILL after 5 s) and ends. The daemon gets SIGTERM
// should the supervisor die first, so that no daemon outlives it.
//
// Usage: zirServiceSupervisor --record <registration record>

#include "platform/service/service.h"
#include "platform/base/descriptor_limit.h"
#include "platform/base/file_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace platform::service;
using Clock = std::chrono::steady_clock;

using Record = SupervisorRecord;

bool readRecord(const char* path, Record& r)
{
    platform::base::InputFile in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto record = parseSupervisorRecord(text.str());
    if (!record) {
        return false;
    }
    r = std::move(*record);
    return true;
}

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Waits for a signal of the set, at most `limit`; 0 on time-out.
int waitSignal(std::chrono::milliseconds limit)
{
    const sigset_t set = handledSignals();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (;;) {
        const int sig = ::sigtimedwait(&set, nullptr, &timeout);
        if (sig >= 0) {
            return sig;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

pid_t startDaemon(const Record& r, pid_t supervisor)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.program.c_str()));
    for (const auto& a : r.arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != supervisor) {
            ::_exit(1);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stopAndExit(const Record& r, pid_t daemon)
{
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(daemon, &status, WNOHANG) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                ::kill(daemon, SIGKILL);
                ::waitpid(daemon, &status, 0);
                break;
            }
            waitSignal(std::min(left, std::chrono::milliseconds(100)));
        }
    }
    ::unlink(r.state.c_str());
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    if (argc != 3 || std::strcmp(argv[1], "--record") != 0) {
        std::fprintf(stderr, "usage: zirServiceSupervisor --record <registration record>\n");
        return 2;
    }
    Record record;
    if (!readRecord(argv[2], record)) {
        std::fprintf(stderr, "zirServiceSupervisor: unreadable record %s\n", argv[2]);
        return 1;
    }
    // Detach: the registering process reaps the first child at once; the
    // supervisor lives on in a session of its own.
    const pid_t first = ::fork();
    if (first < 0) {
        return 1;
    }
    if (first > 0) {
        return 0;
    }
    ::setsid();
    // Whatever the registering process left open is not ours to keep alive.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    const sigset_t set = handledSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(record.log).parent_path(), ec);
        const int log = ::open(record.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
    }

    SupervisorState state;
    state.supervisor = ::getpid();
    state.supervisorStart = processStartTime(state.supervisor).value_or(0);
    for (;;) {
        const pid_t daemon = startDaemon(record, state.supervisor);
        const auto started = Clock::now();
        state.daemon = daemon > 0 ? daemon : 0;
        state.daemonStart = daemon > 0 ? processStartTime(daemon).value_or(0) : 0;
        writeSupervisorState(record.state, state);

        int status = 0;
        bool ended = daemon <= 0;
        while (!ended) {
            const int sig = waitSignal(std::chrono::hours(1));
            if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
                stopAndExit(record, daemon);
            }
            ended = ::waitpid(daemon, &status, WNOHANG) == daemon;
        }
        const bool clean = daemon > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const bool hopeless =
            daemon > 0 && WIFEXITED(status) &&
            std::find(record.noRestartExitCodes.begin(), record.noRestartExitCodes.end(), WEXITSTATUS(status)) !=
                record.noRestartExitCodes.end();
        const bool restart =
            !hopeless && (record.keepAlive == "always" || (record.keepAlive == "onFailure" && !clean));
        std::fprintf(stderr, "zirServiceSupervisor: %s ended (%s %d)%s\n", record.program.c_str(),
                     WIFSIGNALED(status) ? "signal" : "status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
                     restart ? "" : ", not restarted");
        state.daemon = 0;
        state.daemonStart = 0;
        state.stopped = !restart;
        state.exitStatus = status;
        writeSupervisorState(record.state, state);

        if (!restart) {
            // Registered, not running: wait to be stopped.
            for (;;) {
                const int sig = waitSignal(std::chrono::hours(1));
                if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
                    stopAndExit(record, 0);
                }
            }
        }
        // No faster than the throttle interval, still answering SIGTERM.
        for (auto now = Clock::now(); now - started < record.throttle; now = Clock::now()) {
            const int sig =
                waitSignal(std::chrono::duration_cast<std::chrono::milliseconds>(record.throttle - (now - started)));
            if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
                stopAndExit(record, 0);
            }
        }
        ++state.restarts;
    }
}
