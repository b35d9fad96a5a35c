/*
 * Serves the control commands on a local stream socket from a single thread. The constructor fills
 * the command table, open() puts the listening socket in place, and a thread then runs the poll
 * loop until the destructor wakes it through an eventfd. The loop reads bytes into a client's
 * input, cuts them into lines, passes a line to replyToLine() and sends what comes back. Pending
 * output holds back the reading of further requests, so a slow reader delays itself and not the
 * others. The client list is local to the loop and needs no lock.
 */
#include "sim/control/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace sim::control {

namespace {

// Created on first use, so the log object does not depend on the order in which static objects of
// different files are initialised.
const platform::log::Log& controlLog()
{
    static const platform::log::Log log("com.brimlow.zir.sim", "control");
    return log;
}

using Clock = std::chrono::steady_clock;

// One connection. `input` gathers bytes until a newline completes a request; while `output` is not
// empty, the poll loop waits for room to write and reads nothing more from this client. Destroying
// the Client closes its socket.
struct Client {
    platform::base::UniqueFd fd;
    std::string input;
    std::string output;             // replies the socket has not taken yet
    Clock::time_point lastProgress;  // last request read or reply byte taken
};

// Sends what the socket takes without waiting; false when the peer is gone.
bool flush(Client& client)
{
    while (!client.output.empty()) {
        const ssize_t n = ::send(client.fd.get(), client.output.data(), client.output.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full but the peer is still there. True therefore does not mean that
            // everything went out: callers look at output.empty() for that.
            return true;
        }
        if (n <= 0) {
            return false;
        }
        // A send may take just a part. Of a 10000-byte reply with 4096 bytes taken, the remaining
        // 5904 stay for the next call.
        client.output.erase(0, static_cast<std::size_t>(n));
        // Moves only when bytes were taken, so the stall limit counts from real progress and not
        // from attempts.
        client.lastProgress = Clock::now();
    }
    return true;
}

// A last word to a client about to be closed; never waits.
void sendNow(int fd, const std::string& text)
{
    // MSG_NOSIGNAL turns a vanished peer into an error result instead of a SIGPIPE that would end
    // the process. The result is ignored because the caller closes the connection either way.
    [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Asks the kernel who is at the other end, which the peer cannot choose itself. If that fails the
// client is refused. This is narrower than the socket's 0660 mode: a member of the file's group
// can connect but is turned away here.
bool peerAllowed(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid() || credentials.uid == 0;
}

}  // namespace

std::filesystem::path defaultSocketPath()
{
    return platform::paths::runDir() / "zirSim.sock";
}

Server::Server(Simulator& simulator, std::filesystem::path socketPath)
    : simulator_(simulator), path_(std::move(socketPath))
{
    // The commands are in place before open(), so the first client finds the full default set.
    addDefaultCommands(commands_);
    // A failure does not throw. The object stays usable without a thread, with listening() false
    // and the reason in error().
    if (!open()) {
        controlLog().write(platform::log::Type::Error, "control socket: " + error_);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

Server::~Server()
{
    // The thread exists only if open() succeeded. Writing to the eventfd makes it readable, which
    // ends the wait in poll(); the join then makes sure that run() has stopped using the members
    // before they are destroyed.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
        thread_.join();
    }
    // Set only by a successful open(), so a server refused because another one owns the path does
    // not delete that one's socket. The error_code form of remove() keeps a failure from throwing
    // out of the destructor.
    if (listenFd_) {
        listenFd_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

// Puts the listening socket in place or returns false with error_ set. The members change at the
// very end, so after a failure listenFd_ is still empty and listening() is false.
bool Server::open()
{
    std::string dirError;
    if (!platform::paths::ensureDir(path_.parent_path(), &dirError)) {
        error_ = fmt::format("cannot create {}: {}", path_.parent_path().string(), dirError);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path_.string();
    // sun_path must also hold the ending zero, so a text as long as the array is already too long:
    // on Linux, with 108 bytes, 107 characters are the limit.
    if (text.size() >= sizeof address.sun_path) {
        error_ = fmt::format("socket path too long ({} bytes, at most {}): {}", text.size(),
                             sizeof address.sun_path - 1, text);
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    std::error_code ec;
    // Looks at the entry itself without following a symbolic link. A link is therefore not taken
    // for a socket, even if it points to one, and is refused below.
    const auto status = std::filesystem::symlink_status(path_, ec);
    if (!ec && std::filesystem::exists(status)) {
        if (!std::filesystem::is_socket(status)) {
            error_ = fmt::format("{} exists and is not a socket", text);
            return false;
        }
        // A live server answers; a stale socket of a server that died does not.
        platform::base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool live = probe
                          && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        probe.reset();
        if (live) {
            error_ = fmt::format("another simulator already serves {}", text);
            return false;
        }
        std::filesystem::remove(path_, ec);
    }

    // Bound and listening under a private name, then renamed into place: a
    // client that sees the socket can connect at once (between bind and listen
    // a connect is refused).
    const std::filesystem::path staging = path_.string() + fmt::format(".{}.tmp", ::getpid());
    const std::string stagingText = staging.string();
    if (stagingText.size() >= sizeof address.sun_path) {
        error_ = fmt::format("socket path too long ({} bytes, at most {}): {}", stagingText.size(),
                             sizeof address.sun_path - 1, stagingText);
        return false;
    }
    sockaddr_un stagingAddress{};
    stagingAddress.sun_family = AF_UNIX;
    std::memcpy(stagingAddress.sun_path, stagingText.c_str(), stagingText.size() + 1);
    // Clears a file left under the same private name, since bind() fails when the name exists.
    std::filesystem::remove(staging, ec);

    // Non-blocking, so the accept loop in run() ends once no client is waiting instead of holding
    // up the thread.
    platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error_ = fmt::format("socket: {}", std::strerror(errno));
        return false;
    }
    // bind() creates the file under the private name. Mode and listen() follow while clients do
    // not know that name yet, and rename() then replaces the final path in one step.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&stagingAddress), sizeof stagingAddress) != 0) {
        error_ = fmt::format("bind {}: {}", stagingText, std::strerror(errno));
        return false;
    }
    // Not world-accessible: the socket changes what the driver sees.
    if (::chmod(stagingText.c_str(), 0660) != 0 || ::listen(fd.get(), 16) != 0
        || ::rename(stagingText.c_str(), text.c_str()) != 0) {
        // The text of errno is taken first, because the cleanup calls after it may change errno.
        error_ = fmt::format("listen {}: {}", text, std::strerror(errno));
        fd.reset();
        std::filesystem::remove(staging, ec);
        return false;
    }
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) {
        error_ = fmt::format("eventfd: {}", std::strerror(errno));
        fd.reset();
        // The rename has already happened, so the file to remove is now at the final path and not
        // at the staging name.
        std::filesystem::remove(path_, ec);
        return false;
    }
    listenFd_ = std::move(fd);
    return true;
}

void Server::run()
{
    std::vector<Client> clients;
    // Closes the connection and moves later clients down by one. References to clients from index
    // i on are not valid after it.
    auto drop = [&](std::size_t i) { clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i)); };

    while (true) {
        // A client with replies waiting is not read until they are gone, so
        // one that floods without reading holds one reply's worth of memory
        // and is dropped once it has taken nothing for kStallTimeout.
        const Clock::time_point now = Clock::now();
        // A negative timeout makes poll() wait without limit, which is right as long as no client
        // has output pending.
        int timeoutMs = -1;
        std::vector<pollfd> fds;
        // The order is fixed: entry 0 is the wake-up, entry 1 the listening socket, and client i
        // sits at entry i + 2.
        fds.push_back({wakeFd_.get(), POLLIN, 0});
        fds.push_back({listenFd_.get(), POLLIN, 0});
        for (const Client& client : clients) {
            if (client.output.empty()) {
                fds.push_back({client.fd.get(), POLLIN, 0});
                continue;
            }
            fds.push_back({client.fd.get(), POLLOUT, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                client.lastProgress + kStallTimeout - now);
            // The conversion to milliseconds cuts off the fraction, so one is added: with 120.7 ms
            // left, poll() waits 121 ms and does not wake just short of the limit. A limit already
            // passed gives 0, since a negative value would mean waiting forever.
            const int ms = static_cast<int>(std::max<std::int64_t>(left.count() + 1, 0));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            controlLog().write(platform::log::Type::Error, fmt::format("control socket: poll: {}", std::strerror(errno)));
            break;
        }
        // Ends the loop at once. The connections close as `clients` is destroyed, and replies not
        // yet taken are lost.
        if (fds[0].revents != 0) {
            break;
        }

        // Clients first (indexes shift when one is dropped, so walk backwards).
        for (std::size_t i = clients.size(); i-- > 0;) {
            Client& client = clients[i];
            const short revents = fds[i + 2].revents;
            // flush() is tried on each pass, even if poll() woke for somebody else; it does not
            // wait, and the stall limit below is checked against up-to-date progress.
            if (!client.output.empty()) {
                if ((revents & (POLLERR | POLLHUP)) != 0 || !flush(client)) {
                    drop(i);
                    continue;
                }
                if (!client.output.empty()) {
                    if (Clock::now() - client.lastProgress >= kStallTimeout) {
                        controlLog().write(platform::log::Type::Error,
                                           "control socket: dropped a client that does not read its replies");
                        drop(i);
                    }
                    continue;
                }
                // Drained: the requests already buffered come next.
            } else if (revents != 0) {
                if (client.input.find('\n') == std::string::npos) {
                    char buffer[4096];
                    // One read of at most 4096 bytes per pass, so a client sending a lot cannot
                    // keep the others waiting.
                    const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                        continue;
                    }
                    // Zero means the peer has ended its sending side. Complete lines received
                    // earlier were answered before this read, so a client may send, shut down its
                    // sending side and still get its replies; an unfinished last line is
                    // discarded.
                    if (n <= 0) {
                        drop(i);
                        continue;
                    }
                    client.lastProgress = Clock::now();
                    client.input.append(buffer, static_cast<std::size_t>(n));
                }
            }
            bool keep = true;
            std::size_t end;
            // Lines after an unsent reply wait until it is taken.
            while (keep && client.output.empty() && (end = client.input.find('\n')) != std::string::npos) {
                // One line at a time. If its reply does not go out in full, the loop stops and the
                // following lines stay in `input` until a later pass has drained the output.
                std::string line = client.input.substr(0, end);
                client.input.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.empty()) {
                    continue;
                }
                // Assigns and does not append, which loses nothing because the loop condition
                // requires an empty output.
                client.output = replyToLine(commands_, simulator_, line);
                keep = flush(client);
            }
            // Concerns an unfinished line: 65536 bytes without a newline still wait for more, one
            // byte beyond that closes the connection.
            if (keep && client.input.size() > kMaxLine && client.input.find('\n') == std::string::npos) {
                sendNow(client.fd.get(), Json{{"ok", false}, {"error", "request line too long"}}.dump() + "\n");
                keep = false;
            }
            if (!keep) {
                drop(i);
            }
        }

        if ((fds[1].revents & POLLIN) != 0) {
            while (true) {
                platform::base::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) {
                    break;  // EAGAIN: no more waiting
                }
                if (!peerAllowed(fd.get())) {
                    controlLog().write(platform::log::Type::Error,
                                       "control socket: refused a client of another user");
                    // The descriptor closes as `fd` leaves scope.
                    continue;
                }
                if (clients.size() >= kMaxClients) {
                    // A new client always gets in: one that does not read its
                    // replies makes room, else the one quiet the longest.
                    auto oldest = std::min_element(clients.begin(), clients.end(), [](const Client& a, const Client& b) {
                        // False sorts before true, so clients with pending output come first and
                        // the earliest progress decides among equals. A client that took part of
                        // its reply 10 ms ago is thus closed before one that has been idle for an
                        // hour with nothing pending.
                        return std::make_pair(a.output.empty(), a.lastProgress)
                               < std::make_pair(b.output.empty(), b.lastProgress);
                    });
                    sendNow(oldest->fd.get(),
                            Json{{"ok", false}, {"error", "too many clients: closed this one to make room"}}.dump()
                                + "\n");
                    controlLog().write(platform::log::Type::Error,
                                       fmt::format("control socket: {} clients, closed one to make room",
                                                   kMaxClients));
                    clients.erase(oldest);
                }
                // The progress time starts at the moment of acceptance, so a newcomer is not at
                // once the quietest client.
                clients.push_back({std::move(fd), {}, {}, Clock::now()});
            }
        }
    }
}

}  // namespace sim::control
