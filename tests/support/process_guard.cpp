#include "tests/support/process_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

namespace {

std::string& reason()
{
    static std::string text = "the process guard was not set up";
    return text;
}

std::string& cgroupDir()
{
    static std::string dir;
    return dir;
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Where the cgroup v2 hierarchy is mounted, or empty.
std::string cgroup2Mount()
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, device, root, mountPoint, type;
        head >> id >> parent >> device >> root >> mountPoint;
        tail >> type;
        if (type == "cgroup2" && root == "/") {
            return mountPoint;
        }
    }
    return {};
}

// This process's cgroup v2 path ("0::/path"), or empty.
std::string ownCgroup()
{
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

bool writeText(const std::string& file, const std::string& text)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// SIGKILL to every process of the cgroup until none is left (for kernels
// without cgroup.kill; a process that forks meanwhile is found next round).
void killEach(const std::string& dir)
{
    for (int round = 0; round < 1000; ++round) {
        std::ifstream procs(dir + "/cgroup.procs");
        bool any = false;
        for (pid_t pid = 0; procs >> pid;) {
            any = true;
            ::kill(pid, SIGKILL);
        }
        if (!any) {
            return;
        }
        ::usleep(10000);
    }
}

// Removes the cgroup and those below it (a test program this one started
// and that was killed with it leaves its own), each once the kernel has
// taken the last process out of it.
void removeTree(const std::string& dir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_directory(ec)) {
            removeTree(entry.path());
        }
    }
    for (int attempt = 0; attempt < 3000 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++attempt) {
        ::usleep(10000);
    }
}

// The guardian: waits for the test program to end, then ends everything in
// its cgroup and removes it. Never returns.
[[noreturn]] void guard(int pidfd, const std::string& dir)
{
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        ::signal(number, SIG_IGN);
    }
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    if (!writeText(dir + "/cgroup.kill", "1")) {
        killEach(dir);
    }
    removeTree(dir);
    ::_exit(0);
}

void setUp()
{
    const std::string mount = cgroup2Mount();
    const std::string own = ownCgroup();
    if (mount.empty() || own.empty()) {
        reason() = "no cgroup v2 hierarchy to keep the test's processes in";
        return;
    }
    const std::string dir =
        mount + (own == "/" ? std::string() : own) + "/zir-test-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) {
        reason() = systemError("cannot make the cgroup " + dir);
        return;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) {
        reason() = systemError("pidfd_open");
        ::rmdir(dir.c_str());
        return;
    }
    const pid_t guardian = ::fork();
    if (guardian < 0) {
        reason() = systemError("fork");
        ::close(pidfd);
        ::rmdir(dir.c_str());
        return;
    }
    if (guardian == 0) {
        // Out of the terminal's process group, so that a ^C stops the test
        // but not the one who cleans up after it; holding nothing of it,
        // not even its output, whose end whoever runs the test waits for.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::prctl(PR_SET_NAME, "zir-test-guard");
        if (::chdir("/") != 0) {
            // Stays where it was; it writes no file there.
        }
        if (pidfd > 3) {
            ::close_range(3, static_cast<unsigned>(pidfd - 1), 0);
        }
        ::close_range(static_cast<unsigned>(pidfd + 1), ~0U, 0);
        guard(pidfd, dir);
    }
    ::close(pidfd);
    if (!writeText(dir + "/cgroup.procs", std::to_string(::getpid()))) {
        reason() = systemError("cannot enter the cgroup " + dir);
        ::kill(guardian, SIGKILL);
        ::waitpid(guardian, nullptr, 0);
        ::rmdir(dir.c_str());
        return;
    }
    reason().clear();
    cgroupDir() = dir;
}

// Before main and before any test starts a thread or a process.
__attribute__((constructor)) void setUpProcessGuard()
{
    setUp();
}

}  // namespace

const std::string& processGuardUnavailable()
{
    return reason();
}

const std::string& processGuardCgroup()
{
    return cgroupDir();
}

}  // namespace test
