// Frames after a WebSocket upgrade, through a running server on loopback:
// the input follows a valid handshake on /ws/cards, the client then closes
// its sending side and reads until the server ends the connection.
#include "apps/utility/web/http_requests_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace {

struct FuzzServer {
    FuzzServer()
        : server(std::filesystem::temp_directory_path(), 0, [](std::function<void()> work) { work(); }, settings())
    {
        handler = std::make_unique<utility::web::HTTPRequestsHandler>(server, [] { return std::optional<std::string>("[]"); });
    }
    static utility::web::KDVHTTPServer::Settings settings()
    {
        utility::web::KDVHTTPServer::Settings s;
        s.maxWebSocketMessageBytes = 4096;
        s.idleTimeout = std::chrono::milliseconds(2000);
        return s;
    }
    utility::web::KDVHTTPServer server;
    std::unique_ptr<utility::web::HTTPRequestsHandler> handler;
};

void sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzServer fuzz;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(fuzz.server.boundPort());
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        static const char kHandshake[] =
            "GET /ws/cards HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        sendAll(fd, kHandshake, sizeof kHandshake - 1);
        // Frames sent before the 101 reply would be dropped with the rest of
        // the head's read: wait for the reply first.
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                break;
            }
            const auto got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                break;
            }
            head.append(chunk, static_cast<std::size_t>(got));
        }
        sendAll(fd, reinterpret_cast<const char*>(data), size);
        ::shutdown(fd, SHUT_WR);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                break;
            }
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
                break;
            }
        }
    }
    ::close(fd);
    return 0;
}
