// Fuzz target of the control socket's connection handling: any bytes sent
// by one client of a running server, in chunks of a size the first byte
// picks, then the client's end of sending; the client reads every reply to
// the end. Requests are split into lines (CR LF or LF, empty lines
// skipped, over-long lines refused) and every reply is one JSON line.
// Commands that would start servers, threads or network interfaces are
// left out, as in the command target.
#include "sim/card/simulator.h"
#include "sim/control/commands.h"
#include "sim/control/server.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

struct Rig {
    std::filesystem::path folder;
    sim::Simulator simulator{sim::defaultCards(1)};
    std::unique_ptr<sim::control::Server> server;

    Rig()
    {
        char name[] = "/tmp/zir-control-connection-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        folder = name;
        simulator.card(0)->enableForTest();
        server = std::make_unique<sim::control::Server>(simulator, folder / "control.sock");
        if (!server->listening()) {
            std::abort();
        }
        for (const char* command : {"boot_mode", "passthrough_start", "passthrough_stop"}) {
            server->commands().add(command, "left out of the fuzz target",
                                   [](sim::Simulator&, const sim::control::Json&) -> sim::control::Json {
                                       throw sim::control::CommandError("left out");
                                   });
        }
    }
    ~Rig()
    {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

int connectTo(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    return fd;
}

// Reads what is there; false at the end of the stream.
bool readSome(int fd, std::string& replies)
{
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        replies.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Rig rig;
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] * 97u;
    ++data;
    --size;
    const int fd = connectTo(rig.server->socketPath());
    std::string replies;
    bool open = true;
    std::size_t sent = 0;
    while (open && sent < size) {
        // The server reads a client's next request only once its reply was
        // taken: read while sending.
        pollfd p{fd, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 1000);
        if ((p.revents & POLLIN) != 0) {
            open = readSome(fd, replies);
        }
        if (open && (p.revents & POLLOUT) != 0) {
            const std::size_t n = size - sent < chunk ? size - sent : chunk;
            const ssize_t written = ::send(fd, data + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                open = false;  // dropped (an over-long line)
            } else if (written > 0) {
                sent += static_cast<std::size_t>(written);
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    while (open) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        open = readSome(fd, replies);
    }
    ::close(fd);
    // Every reply a whole JSON line.
    std::size_t at = 0;
    while (at < replies.size()) {
        const std::size_t end = replies.find('\n', at);
        if (end == std::string::npos || replies[at] != '{') {
            __builtin_trap();
        }
        at = end + 1;
    }
    return 0;
}
