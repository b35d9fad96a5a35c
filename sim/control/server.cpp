#include "sim/control/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace sim::control {

namespace {

const platform::log::Log& controlLog()
{
    static const platform::log::Log log("com.brimlow.zir.sim", "control");
    return log;
}

struct Client {
    int fd = -1;
    std::string input;
};

bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;  // gone, or not reading within the send timeout
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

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
    addDefaultCommands(commands_);
    if (!open()) {
        controlLog().write(platform::log::Type::Error, "control socket: " + error_);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

Server::~Server()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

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
    if (text.size() >= sizeof address.sun_path) {
        error_ = fmt::format("socket path too long ({} bytes, at most {}): {}", text.size(),
                             sizeof address.sun_path - 1, text);
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path_, ec);
    if (!ec && std::filesystem::exists(status)) {
        if (!std::filesystem::is_socket(status)) {
            error_ = fmt::format("{} exists and is not a socket", text);
            return false;
        }
        // A live server answers; a stale socket of a server that died does not.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0
                          && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            error_ = fmt::format("another simulator already serves {}", text);
            return false;
        }
        std::filesystem::remove(path_, ec);
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = fmt::format("socket: {}", std::strerror(errno));
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = fmt::format("bind {}: {}", text, std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Not world-accessible: the socket changes what the driver sees.
    if (::chmod(text.c_str(), 0660) != 0 || ::listen(fd, 16) != 0) {
        error_ = fmt::format("listen {}: {}", text, std::strerror(errno));
        ::close(fd);
        std::filesystem::remove(path_, ec);
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error_ = fmt::format("eventfd: {}", std::strerror(errno));
        ::close(fd);
        std::filesystem::remove(path_, ec);
        return false;
    }
    listenFd_ = fd;
    return true;
}

void Server::run()
{
    std::vector<Client> clients;
    auto drop = [&](std::size_t i) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };

    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const Client& client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            controlLog().write(platform::log::Type::Error, fmt::format("control socket: poll: {}", std::strerror(errno)));
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }

        // Clients first (indexes shift when one is dropped, so walk backwards).
        for (std::size_t i = clients.size(); i-- > 0;) {
            const short revents = fds[i + 2].revents;
            if (revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(clients[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                drop(i);
                continue;
            }
            clients[i].input.append(buffer, static_cast<std::size_t>(n));
            bool keep = true;
            std::size_t end;
            while (keep && (end = clients[i].input.find('\n')) != std::string::npos) {
                std::string line = clients[i].input.substr(0, end);
                clients[i].input.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.empty()) {
                    continue;
                }
                Json request = Json::parse(line, nullptr, false);
                Json reply = request.is_discarded() ? Json{{"ok", false}, {"error", "a request is one line of JSON"}}
                                                    : commands_.execute(simulator_, request);
                keep = sendAll(clients[i].fd, reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
            }
            if (keep && clients[i].input.size() > kMaxLine) {
                sendAll(clients[i].fd,
                        Json{{"ok", false}, {"error", "request line too long"}}.dump() + "\n");
                keep = false;
            }
            if (!keep) {
                drop(i);
            }
        }

        if ((fds[1].revents & POLLIN) != 0) {
            while (true) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;  // EAGAIN: no more waiting
                }
                if (!peerAllowed(fd)) {
                    controlLog().write(platform::log::Type::Error,
                                       "control socket: refused a client of another user");
                    ::close(fd);
                    continue;
                }
                if (clients.size() >= kMaxClients) {
                    sendAll(fd, Json{{"ok", false}, {"error", "too many clients"}}.dump() + "\n");
                    ::close(fd);
                    continue;
                }
                timeval timeout{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                clients.push_back({fd, {}});
            }
        }
    }
    for (const Client& client : clients) {
        ::close(client.fd);
    }
}

}  // namespace sim::control
