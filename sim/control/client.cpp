/*
 * Sends one JSON line over a Unix stream socket and waits for the line that answers it. connect()
 * opens the socket and call() writes the request, then gathers bytes in a buffer until a newline
 * ends the reply. A failed call() closes the connection, so connect() must come before the next
 * one. callOnce() does both for a single request.
 */
#include "sim/control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/bounded_json.h"

namespace sim::control {

Client::~Client()
{
    close();
}

void Client::close()
{
    fd_.reset();
    input_.clear();
}

bool Client::connect(const std::filesystem::path& socketPath, std::string* error)
{
    // Dropped first, so a failed connect() leaves the client unconnected, not on its old socket.
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
    // The path needs room for its closing zero byte: a path as long as sun_path is already too
    // long.
    if (text.size() >= sizeof address.sun_path) {
        if (error != nullptr) {
            *error = "socket path too long: " + text;
        }
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) {
            *error = fmt::format("cannot connect to {}: {}", text, std::strerror(errno));
        }
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

std::optional<Json> Client::call(const Json& request, std::string* error, std::chrono::milliseconds timeout)
{
    // Closing matters after a timeout: a late reply left on the socket would be taken for the
    // answer to the next request.
    auto fail = [&](const std::string& message) -> std::optional<Json> {
        if (error != nullptr) {
            *error = message;
        }
        close();
        return std::nullopt;
    };
    if (!fd_) {
        return fail("not connected");
    }
    const std::string line = request.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that ends the
        // process. A short send goes on from `sent`.
        ssize_t n = ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(fmt::format("send: {}", std::strerror(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    // The timeout starts once the whole request is sent.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::size_t end = input_.find('\n');
        if (end != std::string::npos) {
            Json reply = platform::base::parseBoundedJsonOrDiscarded(input_.substr(0, end));
            // Bytes after the newline stay for the next call.
            input_.erase(0, end + 1);
            if (reply.is_discarded()) {
                return fail("the reply is not JSON");
            }
            return reply;
        }
        // Rounded down to whole milliseconds, so less than 1 ms left counts as no time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail("no reply in time");
        }
        pollfd pfd{fd_.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline check above ends it
        }
        char buffer[4096];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("the simulator closed the connection");
        }
        input_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<Json> callOnce(const std::filesystem::path& socketPath, const Json& request, std::string* error)
{
    Client client;
    if (!client.connect(socketPath, error)) {
        return std::nullopt;
    }
    return client.call(request, error);
}

}  // namespace sim::control
