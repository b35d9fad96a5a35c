#include "driver-client/tests/host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/iokit/iokit.h"
#include "platform/paths/paths.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace driverclient_test {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::filesystem::path controlSocketPath()
{
    return platform::paths::runDir() / "zirSim.sock";
}

bool canConnect(const std::filesystem::path& path, int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// ---- Child --------------------------------------------------------------------

std::unique_ptr<Child> Child::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::string* error)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        *error = "spawn " + program.string() + ": " + std::strerror(rc);
        return nullptr;
    }
    std::unique_ptr<Child> child(new Child);
    child->pid_ = pid;
    child->out_ = pipeFds[0];
    return child;
}

Child::~Child()
{
    stop(std::chrono::seconds(2));
    if (out_ >= 0) {
        ::close(out_);
    }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (out_ < 0) {
            return std::nullopt;
        }
        pollfd waitFor{out_, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[512];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    if (reaped_) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            return 128 + WTERMSIG(status);
        }
        if (done < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::stop(std::chrono::milliseconds grace)
{
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (wait(grace)) {
        return;
    }
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
}

// ---- Host ---------------------------------------------------------------------

std::filesystem::path Host::programPath()
{
    return test::programDir() / kHostProgram;
}

bool Host::programExists()
{
    return ::access(programPath().c_str(), X_OK) == 0;
}

std::unique_ptr<Host> Host::start(int cards, std::string* error)
{
    std::unique_ptr<Host> host(new Host);
    host->child_ = Child::spawn(programPath(), {kHostProgram, "--simulate", std::to_string(cards)}, error);
    if (!host->child_) {
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::filesystem::path service = platform::iokit::serviceSocketPath();
    const std::filesystem::path control = controlSocketPath();
    while (Clock::now() < deadline) {
        if (auto status = host->child_->wait(std::chrono::milliseconds(0))) {
            *error = "the driver host ended with status " + std::to_string(*status);
            return nullptr;
        }
        if (canConnect(service, SOCK_SEQPACKET) && canConnect(control, SOCK_STREAM)) {
            return host;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the driver host did not open " + service.string() + " and " + control.string() + " in 20 s";
    return nullptr;
}

Host::~Host()
{
    stop();
}

void Host::stop()
{
    if (child_) {
        child_->stop();
    }
}

// ---- Control socket -------------------------------------------------------------

nlohmann::json simControl(const nlohmann::json& request)
{
    const std::filesystem::path path = controlSocketPath();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the simulator's control socket " + path.string());
    }
    const std::string line = request.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("control socket send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (reply.find('\n') == std::string::npos) {
        pollfd waitFor{fd, POLLIN, 0};
        if (::poll(&waitFor, 1, remainingMs(deadline)) <= 0) {
            ::close(fd);
            throw std::runtime_error("no reply from the control socket");
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("control socket closed");
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return nlohmann::json::parse(reply.substr(0, reply.find('\n')));
}

// ---- Resource counts --------------------------------------------------------------

namespace {

int countEntries(const char* folder)
{
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

int countOpenFds()
{
    // The directory stream itself holds one descriptor while counting.
    return countEntries("/proc/self/fd") - 1;
}

int countThreads()
{
    return countEntries("/proc/self/task");
}

}  // namespace driverclient_test
