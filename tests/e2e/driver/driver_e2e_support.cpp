#include "tests/e2e/driver/driver_e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "driver-client/ziruio.h"
#include "platform/paths/paths.h"
#include "sim/control/client.h"
#include "sim/control/server.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace driver_e2e {

namespace iokit = platform::iokit;
using namespace std::chrono_literals;

namespace {

std::filesystem::path hostProgram()
{
    return test::programDir() / "com.brimlow.zir.driver.pci";
}

std::vector<char*> argv(const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::string>& storage)
{
    storage.clear();
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> out;
    for (std::string& s : storage) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

} // namespace

// ---------------------------------------------------------------------------

HostProcess::~HostProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitExit(pid_, 10s);
    }
}

bool HostProcess::start(const std::vector<std::string>& args)
{
    const std::string logFile = (platform::paths::root() / "host.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> storage;
    auto args_ = argv(hostProgram().string(), args, storage);
    const int rc = ::posix_spawn(&pid_, storage[0].c_str(), &actions, nullptr, args_.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool HostProcess::waitReady(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::vector<iokit::ServiceInfo> list;
        if (iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &list) == kIOReturnSuccess &&
            list.size() == count && std::filesystem::exists(platform::paths::runDir() / "zirSim.sock")) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::optional<int> HostProcess::stop(int signal, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds* elapsed)
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    auto status = waitExit(pid_, timeout);
    if (elapsed != nullptr) {
        *elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    if (status) {
        pid_ = -1;
    }
    return status;
}

std::optional<int> HostProcess::wait(std::chrono::milliseconds timeout)
{
    auto status = waitExit(pid_, timeout);
    if (status) {
        pid_ = -1;
    }
    return status;
}

std::string HostProcess::log() const
{
    return test::readFile(platform::paths::root() / "host.log");
}

int runHostToEnd(const std::vector<std::string>& args, std::string* output)
{
    const auto logFile = platform::paths::root() / "host-run.log";
    std::filesystem::remove(logFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<std::string> storage;
    auto args_ = argv(hostProgram().string(), args, storage);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, args_.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    auto status = waitExit(pid, 20s);
    if (!status) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
        return -1;
    }
    if (output != nullptr) {
        *output = test::readFile(logFile);
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ---------------------------------------------------------------------------

Peer::~Peer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitExit(pid_, 10s);
    }
    if (toPeer_ >= 0) {
        ::close(toPeer_);
    }
    if (fromPeer_ >= 0) {
        ::close(fromPeer_);
    }
}

bool Peer::start()
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> storage;
    auto args = argv((test::programDir() / "driver_e2e_peer").string(), {}, storage);
    const int rc = ::posix_spawn(&pid_, storage[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string Peer::command(const std::string& line, std::chrono::milliseconds timeout)
{
    const std::string text = line + "\n";
    if (::write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return {};
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string answer = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return answer;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd p{fromPeer_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Peer::kill(int signal)
{
    if (pid_ > 0) {
        ::kill(pid_, signal);
        if (waitExit(pid_, 10s)) {
            pid_ = -1;
        }
    }
}

void Peer::exit()
{
    if (pid_ > 0) {
        const std::string text = "exit\n";
        [[maybe_unused]] const ssize_t n = ::write(toPeer_, text.data(), text.size());
        if (waitExit(pid_, 10s)) {
            pid_ = -1;
        }
    }
}

std::uint32_t Peer::open(unsigned serviceIndex, std::uint32_t type)
{
    std::istringstream in(command("open " + std::to_string(serviceIndex) + " " + std::to_string(type)));
    std::string word;
    std::uint32_t handle = 0;
    in >> word;
    if (word != "ok") {
        return 0;
    }
    in >> handle;
    return handle;
}

std::uint32_t Peer::call(std::uint32_t connection, std::uint32_t selector, const std::string& inputHex,
                         std::size_t outputCapacity, std::string* output)
{
    std::istringstream in(command("call " + std::to_string(connection) + " " + std::to_string(selector) +
                                  " " + (inputHex.empty() ? "-" : inputHex) + " " +
                                  std::to_string(outputCapacity)));
    std::string word;
    std::string status;
    std::string bytes;
    in >> word >> status >> bytes;
    if (word != "ret") {
        return 0xDEADBEEF;
    }
    if (output != nullptr) {
        *output = bytes;
    }
    return static_cast<std::uint32_t>(std::stoul(status, nullptr, 16));
}

std::uint32_t Peer::clientOpen(std::uint32_t connection)
{
    const ziruio_process_id record{peerPid(*this)};
    return call(connection, ExternalMethodType_ClientOpen, hexOf(record), 0);
}

std::uint64_t peerPid(Peer& peer)
{
    std::istringstream in(peer.command("pid"));
    std::string word;
    std::uint64_t pid = 0;
    in >> word >> pid;
    return pid;
}

std::uint32_t Peer::registerInterrupts(std::uint32_t connection, bool read)
{
    std::istringstream in(command("register " + std::to_string(connection) + (read ? "" : " noread")));
    std::string word;
    std::string status;
    in >> word >> status;
    return word == "ret" ? static_cast<std::uint32_t>(std::stoul(status, nullptr, 16)) : 0xDEADBEEF;
}

std::size_t Peer::completionCount()
{
    std::istringstream in(command("count"));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    return n;
}

std::size_t Peer::waitCompletions(std::size_t count, std::chrono::milliseconds timeout)
{
    std::istringstream in(
        command("wait " + std::to_string(count) + " " + std::to_string(timeout.count()), timeout + 5s));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    return n;
}

std::vector<Peer::Completion> Peer::completions()
{
    std::istringstream in(command("completions"));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    std::vector<Completion> out;
    for (std::string item; in >> item;) {
        Completion c;
        const auto colon = item.find(':');
        c.status = static_cast<std::uint32_t>(std::stoul(item.substr(0, colon), nullptr, 16));
        std::istringstream values(item.substr(colon + 1));
        for (std::string v; std::getline(values, v, ',');) {
            c.args.push_back(std::stoull(v));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------------------

ziruio_buffer_malloc_info_t buffer(std::uint32_t id, std::uint32_t size, std::uint32_t depth)
{
    ziruio_buffer_malloc_info_t b{};
    b.id = id;
    b.size = size;
    b.depth = depth;
    return b;
}

DriverHostTest::DriverHostTest(std::vector<std::string> extraHostArgs) : hostArgs_{"--simulate", "2"}
{
    hostArgs_.insert(hostArgs_.end(), extraHostArgs.begin(), extraHostArgs.end());
}

void DriverHostTest::SetUp()
{
    ASSERT_TRUE(host_.start(hostArgs_));
    ASSERT_TRUE(host_.waitReady(4)) << host_.log();
}

void DriverHostTest::TearDown()
{
    const auto status = host_.stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << host_.log();
}

std::uint32_t DriverHostTest::openPeer(Peer& peer, unsigned index, std::uint32_t type)
{
    EXPECT_TRUE(peer.start());
    const std::uint32_t connection = peer.open(index, type);
    EXPECT_NE(connection, 0u);
    EXPECT_EQ(peer.clientOpen(connection), 0u);
    return connection;
}

nlohmann::json simctl(const nlohmann::json& request)
{
    std::string error;
    auto reply = sim::control::callOnce(sim::control::defaultSocketPath(), request, &error);
    if (!reply) {
        return nlohmann::json{{"ok", false}, {"error", error}};
    }
    return *reply;
}

Connection::~Connection()
{
    close();
}

std::uint32_t Connection::open(unsigned index, std::uint32_t type)
{
    const auto list = services();
    if (index >= list.size()) {
        return static_cast<std::uint32_t>(kIOReturnNotFound);
    }
    return static_cast<std::uint32_t>(iokit::serviceOpen(list[index], type, &handle_));
}

void Connection::close()
{
    if (handle_ != 0) {
        iokit::serviceClose(handle_);
        handle_ = 0;
    }
}

std::uint32_t Connection::call(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                               std::size_t outputSize, std::size_t* received)
{
    std::size_t size = outputSize;
    const IOReturn ret = iokit::connectCallStructMethod(handle_, selector, input, inputSize, output, &size);
    if (received != nullptr) {
        *received = size;
    }
    return static_cast<std::uint32_t>(ret);
}

std::uint32_t Connection::clientOpen()
{
    const ziruio_process_id record{static_cast<std::uint64_t>(::getpid())};
    return callIn(ExternalMethodType_ClientOpen, record);
}

std::vector<iokit::ServiceInfo> services()
{
    std::vector<iokit::ServiceInfo> list;
    iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &list);
    return list;
}

} // namespace driver_e2e
