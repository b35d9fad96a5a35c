/*
 * Builds the environment in which the pass-through tests run real IP traffic, and supplies their
 * measuring tools. Rig::start brings up the driver host, writes the tunnel address into the card's
 * configuration, makes one network namespace for each side, starts the card's end and then
 * _zir_tun, and succeeds once a ping has crossed. Each namespace is kept by a forked holder
 * process and is entered either from a short-lived thread or by a spawned program before it
 * executes. Failures in setting up are reported through an error string, and a half-built rig is
 * torn down by its destructor. The transfer helper compares SHA-256 digests of what was sent, what
 * arrived and what came back.
 */
#include "tests/e2e/passthrough/passthrough_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver-client/tests/host_harness.h"
#include "driver-client/zirDriverClient.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace passthrough_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Call it straight after the failing call, since any later library call may change errno.
std::string errnoText(const std::string& call)
{
    return call + ": " + std::strerror(errno);
}

// Returns the exit code, or 128 plus the signal number as a shell does: a child killed by SIGKILL
// (9) gives 137. Without block, a child that still runs gives nullopt; a failed waitpid gives
// nullopt in either mode.
std::optional<int> reap(pid_t pid, bool block)
{
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done != pid) {
        return std::nullopt;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

std::uint32_t addressValue(const char* text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// With these limits a stalled peer makes recv or send fail with EAGAIN instead of blocking for
// good. On Linux the send limit also bounds connect.
void setTimeouts(int fd, std::chrono::seconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Loops because send may take only part of the data. On false, errno still tells the cause, which
// callers put in their message; an expired send time-out also ends here. MSG_NOSIGNAL turns a
// closed peer into EPIPE, where SIGPIPE would by default kill the whole test program.
bool writeAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Running digest, fed piece by piece so that a stream is hashed as it arrives. It owns the OpenSSL
// context, hence no copying: two owners would free it twice.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const unsigned char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Finalises the digest, so call it once and add nothing afterwards. Each byte gives two
    // digits, high half first: 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64
    // characters.
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace

// ---- privileges ----

std::optional<std::string> missingPrivileges()
{
    if (::geteuid() != 0) {
        return std::string("needs root (TUN interfaces and network namespaces)");
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return std::string("no usable TUN clone device /dev/net/tun");
    }
    // The trial runs in a child because unshare would otherwise move the calling thread itself
    // into a new, empty namespace.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    }
    // A child that could not be waited for counts as a failure, through value_or(1).
    if (child < 0 || reap(child, true).value_or(1) != 0) {
        return std::string("cannot create network namespaces here");
    }
    return std::nullopt;
}

// ---- Netns ----

std::unique_ptr<Netns> Netns::create(std::string* error)
{
    // The pipe makes the parent wait until the holder has left the old namespace. Opening
    // /proc/<holder>/ns/net any sooner could yield the namespace of the test program itself.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        *error = errnoText("pipe2");
        return nullptr;
    }
    const pid_t holder = ::fork();
    // The holder asks to be killed when the thread that forked it ends, so that it does not
    // outlive a test program that crashes.
    if (holder == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Stays '1' unless both the unshare and bringing up loopback succeed; the parent accepts
        // nothing but '0'.
        char result = '1';
        if (::unshare(CLONE_NEWNET) == 0) {
            // Loopback up, as a namespace's programs expect it.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
                request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
                if (::ioctl(fd, SIOCSIFFLAGS, &request) == 0) {
                    result = '0';
                }
            }
        }
        (void)!::write(ready[1], &result, 1);
        // The holder must stay alive, for the /proc path handed to other processes is valid only
        // as long as it exists.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    if (holder < 0) {
        ::close(ready[0]);
        *error = errnoText("fork");
        return nullptr;
    }
    // From here on the destructor kills and reaps the holder on each early return.
    std::unique_ptr<Netns> netns(new Netns);
    netns->holder_ = holder;
    char result = 0;
    // If the holder dies before writing, its end of the pipe closes and read returns 0 rather than
    // blocking, because the parent has already closed its own write end.
    const ssize_t n = ::read(ready[0], &result, 1);
    ::close(ready[0]);
    if (n != 1 || result != '0') {
        *error = "the namespace holder could not make its network namespace";
        return nullptr;
    }
    netns->path_ = "/proc/" + std::to_string(holder) + "/ns/net";
    netns->fd_.reset(::open(netns->path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns->fd_) {
        *error = errnoText("open(" + netns->path_ + ")");
        return nullptr;
    }
    return netns;
}

// The holder is reaped as well as killed, or it would remain a zombie until the test program ends.
Netns::~Netns()
{
    fd_.reset();
    if (holder_ > 0) {
        ::kill(holder_, SIGKILL);
        reap(holder_, true);
    }
}

// Runs the work in the namespace and returns when it is done. setns affects just the calling
// thread, so a temporary thread enters the namespace and the caller's thread never leaves its own.
// An exception may not escape a std::thread, so it is carried over and thrown again in the caller.
// Sockets made by the work stay in this namespace after the thread is gone.
void Netns::run(const std::function<void()>& work) const
{
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
                throw std::runtime_error(errnoText("setns"));
            }
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- Process ----

std::unique_ptr<Process> Process::spawn(const Netns* netns, const std::filesystem::path& program,
                                        const std::vector<std::string>& args, const std::filesystem::path& log,
                                        std::string* error)
{
    int nsFd = -1;
    if (netns != nullptr) {
        // Opened before the spawn so that a failure can be reported by name; close-on-exec keeps
        // the descriptor out of the program.
        nsFd = ::open(netns->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            *error = errnoText("open(" + netns->path() + ")");
            return nullptr;
        }
    }
    test::SpawnOptions options;
    options.program = program;
    // Both streams go to one file, in append mode, so neither overwrites the other. Text already
    // in the log stays; a caller that wants a fresh one removes the file first.
    options.out = test::Redirect::append(log);
    options.err = test::Redirect::append(log);
    // Without a namespace nsFd is -1 and the first test skips setns, so the program stays in the
    // caller's namespace.
    options.beforeExec = [nsFd] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        return nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) == 0;
    };
    std::unique_ptr<Process> process(new Process);
    process->process_ = test::ChildProcess::spawn(args, options, error);
    if (nsFd >= 0) {
        ::close(nsFd);
    }
    if (!process->process_.started()) {
        return nullptr;
    }
    process->log_ = log;
    return process;
}

void Process::signal(int number)
{
    process_.signal(number);
}

// Gives the exit status at most once: after the child is reaped, a further call returns nullopt,
// just as a time-out does. Callers that need the status must keep it.
std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    if (process_.reaped()) {
        return std::nullopt;
    }
    const std::optional<int> status = process_.waitFor(timeout);
    return status ? std::optional<int>(test::exitCodeOf(*status)) : std::nullopt;
}

std::string Process::output() const
{
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty status means that the program did not start, with the reason in output, or that it ran
// out of time, with whatever it printed until then in output.
RunResult runToEnd(const Netns* netns, const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& log, std::chrono::milliseconds timeout)
{
    RunResult result;
    std::error_code ignored;
    // Spawn appends, so an old log would be read as part of this run. The repeated pings of
    // waitForPath share one log, and parsePing takes the first match, which would be that of the
    // first attempt.
    std::filesystem::remove(log, ignored);
    std::string error;
    std::unique_ptr<Process> process = Process::spawn(netns, program, args, log, &error);
    if (!process) {
        result.output = error;
        return result;
    }
    result.status = process->wait(timeout);
    if (!result.status) {
        process->signal(SIGKILL);
        // Reaps the killed program; its status is dropped so that result.status stays empty and
        // marks the time-out.
        process->wait(std::chrono::seconds(5));
    }
    result.output = process->output();
    return result;
}

// A line that is absent leaves its fields at their defaults; ping prints no times when no reply
// came.
PingStats parsePing(const std::string& output)
{
    PingStats stats;
    std::smatch match;
    // The optional group accepts both "1 received" and "1 packets received".
    static const std::regex counts(R"((\d+) packets transmitted, (\d+) (packets )?received)");
    if (std::regex_search(output, match, counts)) {
        stats.transmitted = std::stoi(match[1]);
        stats.received = std::stoi(match[2]);
    }
    // Matches the summary min/avg/max/deviation and takes the second number: "=
    // 0.041/0.052/0.067/0.010 ms" gives 0.052.
    static const std::regex times(R"(= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    if (std::regex_search(output, match, times)) {
        stats.avgMs = std::stod(match[2]);
    }
    return stats;
}

std::string sha256Hex(const std::vector<unsigned char>& bytes)
{
    Sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.hex();
}

// ---- TCP transfer ----

TransferResult echoTransfer(const Netns& from, const Netns& to, const std::string& address, std::uint16_t port,
                            std::size_t bytes, std::chrono::seconds timeout)
{
    // Three threads take part: the far thread accepts, hashes and echoes, the sender writes the
    // payload, and the calling thread hashes the echo. Failures come back in result.error rather
    // than as exceptions.
    TransferResult result;
    result.bytes = bytes;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);

    // Sockets belong to the namespace they are made in; they are used from
    // any thread afterwards.
    int listener = -1;
    int client = -1;
    try {
        to.run([&] {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0
                || ::listen(listener, 1) != 0) {
                throw std::runtime_error(errnoText("listen at " + address));
            }
        });
        // Making the client socket is the last step that can throw, so the handler below has just
        // the listener to close.
        from.run([&] {
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0) {
                throw std::runtime_error(errnoText("socket"));
            }
        });
    } catch (const std::exception& e) {
        result.error = e.what();
        if (listener >= 0) {
            ::close(listener);
        }
        return result;
    }
    // At most 10 seconds for a single socket call, less if the whole transfer has less: 120 gives
    // 10, 3 gives 3. The deadline is checked between calls, so a transfer may overrun it by about
    // this much.
    const auto perOperation = std::chrono::seconds(std::min<long>(10, static_cast<long>(timeout.count())));
    setTimeouts(client, perOperation);

    std::vector<unsigned char> payload(bytes);
    // The seed depends on size and port alone, so a failing transfer can be repeated with the same
    // bytes.
    std::mt19937_64 random(bytes * 2654435761u + port);
    for (std::size_t i = 0; i < bytes; i += 8) {
        const std::uint64_t word = random();
        // The last word is cut to fit: with 10 bytes the second round copies 2.
        std::memcpy(payload.data() + i, &word, std::min<std::size_t>(8, bytes - i));
    }
    result.sent = sha256Hex(payload);

    std::atomic<bool> abort{false};
    std::string farHash;
    std::string farError;
    std::thread far([&] {
        // Polling first bounds the wait. If the client never connects, a plain accept would block
        // for ever and so would the join at the end.
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(perOperation.count() * 1000)) != 1) {
            farError = "no connection arrived";
            return;
        }
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            farError = errnoText("accept");
            return;
        }
        setTimeouts(peer, perOperation);
        Sha256 hash;
        std::vector<unsigned char> buffer(65536);
        while (!abort.load()) {
            const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                farError = errnoText("far recv");
                break;
            }
            if (n == 0) {
                break;
            }
            hash.add(buffer.data(), static_cast<std::size_t>(n));
            if (!writeAll(peer, buffer.data(), static_cast<std::size_t>(n))) {
                farError = errnoText("far send");
                break;
            }
        }
        // The digest covers what arrived, even after an error. The shutdown that follows ends the
        // echo stream, which the near side sees as recv returning 0.
        farHash = hash.hex();
        ::shutdown(peer, SHUT_WR);
        ::close(peer);
    });

    const auto begin = Clock::now();
    std::string sendError;
    std::thread sender;
    if (::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        sendError = errnoText("connect");
    } else {
        // Sending needs its own thread while this one reads. Were the whole payload sent first,
        // the unread echo would fill the socket buffers, the far side would block in send and stop
        // reading, and both would stall. Shutting down the write side afterwards tells the far
        // side that the payload is complete, while the echo still flows back.
        sender = std::thread([&] {
            if (!writeAll(client, payload.data(), payload.size())) {
                sendError = errnoText("send");
            }
            ::shutdown(client, SHUT_WR);
        });
        Sha256 hash;
        std::vector<unsigned char> buffer(65536);
        const auto deadline = begin + timeout;
        for (;;) {
            if (Clock::now() > deadline) {
                result.error = "the transfer did not finish in time";
                break;
            }
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                result.error = errnoText("recv");
                break;
            }
            if (n == 0) {
                break;
            }
            hash.add(buffer.data(), static_cast<std::size_t>(n));
        }
        result.echoed = hash.hex();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Releases both threads before they are joined: the flag stops the far loop at its next turn,
    // and the shutdown wakes a sender blocked in send. The strings and the listener that the
    // threads use may be touched only after the joins.
    abort.store(true);
    ::shutdown(client, SHUT_RDWR);
    if (sender.joinable()) {
        sender.join();
    }
    far.join();
    ::close(client);
    ::close(listener);
    result.receivedFar = farHash;
    // The receiving side's error comes first, then the sender's, then the far side's, so a
    // knock-on failure at the far end does not hide the near one.
    if (result.error.empty()) {
        result.error = !sendError.empty() ? sendError : farError;
    }
    return result;
}

// ---- Rig ----

std::unique_ptr<Rig> Rig::start(const test::TempRoot& root, const Options& options, std::string* error)
{
    using driverclient_test::Host;
    // The "skip:" prefix sets a program that was not built apart from the real failures further
    // down.
    if (!Host::programExists()) {
        *error = "skip: the driver host " + Host::programPath().string() + " is not built";
        return nullptr;
    }
    if (::access((test::programDir() / "_zir_tun").c_str(), X_OK) != 0) {
        *error = "skip: _zir_tun is not built";
        return nullptr;
    }
    std::unique_ptr<Rig> rig(new Rig);
    rig->options_ = options;
    rig->logs_ = root.path() / "logs";
    std::filesystem::create_directories(rig->logs_);
    rig->host_ = Host::start(1, error);
    if (!rig->host_) {
        return nullptr;
    }
    // The tunnel address is how the pass-through finds its card; the card
    // boot program writes it, here the test does.
    {
        const auto clients = zirDriverClient::enumerateDevices("zirPCIService");
        std::shared_ptr<zirDriverClient> st2110;
        // Takes the first client on function 0.
        for (const auto& client : clients) {
            if (client && client->boot_config().function == 0) {
                st2110 = client;
                break;
            }
        }
        if (!st2110) {
            *error = "no ST 2110 function found";
            return nullptr;
        }
        // Reads the whole configuration and changes two fields, so that writing it back keeps the
        // others.
        zirDriverClient::device_conf conf = st2110->device_config();
        conf.hps_ip = addressValue(kCardAddress);
        conf.hps_port = kRestPort;
        const int status = st2110->set_device_conf(conf);
        if (status != 0) {
            *error = "set_device_conf failed: " + std::to_string(status);
            return nullptr;
        }
    }
    // Both namespaces must exist before the two ends start: the card's end is given the path of
    // one, and _zir_tun is spawned into the other.
    rig->hostNs_ = Netns::create(error);
    if (!rig->hostNs_) {
        return nullptr;
    }
    rig->cardNs_ = Netns::create(error);
    if (!rig->cardNs_) {
        return nullptr;
    }
    const nlohmann::json started = rig->startCardEnd(error);
    if (!started.value("ok", false)) {
        return nullptr;
    }
    if (!rig->startTun(options.hostSleepUs, error)) {
        return nullptr;
    }
    return rig;
}

// Stops from the host side inwards: _zir_tun goes while the card it works on still exists, then
// the card's end, then the driver host. The control request may throw, for instance if the host
// has died, and an exception must not leave a destructor. The namespaces, being members, outlast
// this body.
Rig::~Rig()
{
    tun_.reset();
    if (host_) {
        try {
            stopCardEnd();
        } catch (...) {
        }
    }
    host_.reset();
}

// The reply is returned even on failure, so check its "ok"; error may be null. The namespace is
// passed as a path, so cardNs_ must be alive.
nlohmann::json Rig::startCardEnd(std::string* error)
{
    nlohmann::json request = {{"cmd", "passthrough_start"}, {"card", 0},           {"address", kCardAddress},
                              {"netns", cardNs_->path()},   {"tun", "hps0"}};
    if (options_.serveRest) {
        request["rest_port"] = kRestPort;
    }
    nlohmann::json reply = driverclient_test::simControl(request);
    if (!reply.value("ok", false) && error != nullptr) {
        *error = "passthrough_start: " + reply.dump();
    }
    return reply;
}

nlohmann::json Rig::stopCardEnd()
{
    return driverclient_test::simControl({{"cmd", "passthrough_stop"}, {"card", 0}});
}

nlohmann::json Rig::cardEndStatus()
{
    return driverclient_test::simControl({{"cmd", "passthrough_status"}, {"card", 0}});
}

bool Rig::startTun(long long sleepUs, std::string* error)
{
    // The counter gives each run its own log, zir_tun-1.log, zir_tun-2.log and so on, so output()
    // after a restart shows the new run alone.
    const std::filesystem::path log = logs_ / ("zir_tun-" + std::to_string(++tunRuns_) + ".log");
    tun_ = Process::spawn(hostNs_.get(), test::programDir() / "_zir_tun",
                          {"_zir_tun", "-tun_name", "zt0", "-wintun_ip_addr", kCardAddress, "-pktq_sleep_us",
                           std::to_string(sleepUs)},
                          log, error);
    if (!tun_) {
        return false;
    }
    // A started process does not yet mean a working tunnel, so success waits for a ping to be
    // answered.
    if (!waitForPath(std::chrono::seconds(20))) {
        *error = "no ping crossed the tunnel; _zir_tun said:\n" + tun_->output();
        return false;
    }
    return true;
}

bool Rig::restartTun(long long sleepUs, std::string* error)
{
    if (tun_) {
        // The exit status is not looked at here; a test that cares about it calls stopTun itself.
        stopTun(nullptr);
        tun_.reset();
    }
    // A fresh host end starts its cursors at the first slots: so does a
    // fresh card end.
    stopCardEnd();
    if (!startCardEnd(error).value("ok", false)) {
        return false;
    }
    return startTun(sleepUs, error);
}

// Needs a running tunnel, as tun_ is not checked. Returns nullopt if the program has not ended
// after 10 seconds. tun_ is kept, so its output can still be read; took may be null.
std::optional<int> Rig::stopTun(std::chrono::milliseconds* took)
{
    const auto begin = Clock::now();
    tun_->signal(SIGTERM);
    std::optional<int> status = tun_->wait(std::chrono::seconds(10));
    if (took != nullptr) {
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }
    return status;
}

bool Rig::waitForPath(std::chrono::seconds timeout)
{
    bool ended = false;  // the relay program is gone: no path will come
    const bool answered = test::eventually(
        [&] {
            // A zero wait asks whether the program has ended; any status counts, even 0. Returning
            // true merely stops the polling, and the ended flag turns the result into false.
            if (tun_ && tun_->wait(std::chrono::milliseconds(0))) {
                ended = true;
                return true;
            }
            const RunResult ping = runToEnd(hostNs_.get(), "ping", {"ping", "-c", "1", "-W", "1", "-q", kCardAddress},
                                            logs_ / "ping-wait.log", std::chrono::seconds(5));
            // An empty status, from a ping that timed out or did not start, compares unequal to 0
            // and so leads to another attempt.
            return ping.status == 0 && parsePing(ping.output).received == 1;
        },
        timeout, std::chrono::milliseconds(100));
    return answered && !ended;
}

// Reads one 64-bit word of card 0 through the simulator's control channel, not through the driver
// client. The offset is in bytes from the start of BAR 1; a refused read gives nullopt.
std::optional<std::uint64_t> Rig::readBar1(std::uint64_t offset)
{
    const nlohmann::json reply = driverclient_test::simControl(
        {{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", offset}, {"width", 64}});
    if (!reply.value("ok", false)) {
        return std::nullopt;
    }
    return reply["value"].get<std::uint64_t>();
}

}  // namespace passthrough_e2e
