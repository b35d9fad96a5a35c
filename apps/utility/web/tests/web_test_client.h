#pragma once
// A raw-socket client for the web server's tests: plain bytes over TCP on
// loopback, and a WebSocket client that writes its own frames so that tests
// can send what a well-behaved library never would.

#include "platform/base/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webtest {

// `source`, when given, is the local address the connection comes from
// (any of 127.0.0.0/8 stands for another client machine).
platform::base::UniqueFd connectTo(std::uint16_t port, const char* address = "127.0.0.1",
                                   const char* source = nullptr);
// The two halves of connectTo: a socket bound to `source` (when given),
// and its connection, which needs no further descriptor.
platform::base::UniqueFd openSocket(const char* source = nullptr);
bool connectSocket(int fd, std::uint16_t port, const char* address = "127.0.0.1");
void sendAll(int fd, std::string_view bytes);
// Reads until the server closes (or the generous deadline passes).
std::string readToEnd(int fd);
// True when the server closed the connection without sending anything.
bool closedWithoutAnswer(int fd);

struct Answer {
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;

    // The value of the header named exactly `name`, or nothing.
    std::optional<std::string> header(std::string_view name) const;
};
Answer parseAnswer(const std::string& raw);

// Sends `pieces` one after the other (each its own write, with a pause so
// that the server reads them apart) and reads the answer.
Answer exchange(std::uint16_t port, const std::vector<std::string>& pieces);
Answer get(std::uint16_t port, std::string_view target);

// WebSocket opcodes (RFC 6455, section 5.2).
constexpr std::uint8_t kText = 1;
constexpr std::uint8_t kBinary = 2;
constexpr std::uint8_t kClose = 8;
constexpr std::uint8_t kPing = 9;
constexpr std::uint8_t kPong = 10;

struct Frame {
    bool fin = true;
    std::uint8_t opcode = 0;
    std::string payload;
};

class WsClient {
public:
    // Connects and upgrades; the answer head is in `handshake`.
    WsClient(std::uint16_t port, std::string_view path, std::string_view protocols = {},
             std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==", std::string_view version = "13",
             const char* source = nullptr);
    Answer handshake;
    bool upgraded() const { return handshake.status == 101; }

    std::string encode(const Frame& frame, bool masked = true) const;
    void send(const Frame& frame, bool masked = true);
    void sendRaw(std::string_view bytes);
    // The next frame, or nothing when the server closed the connection.
    // The server's pings are answered with pongs and not returned.
    std::optional<Frame> receive();
    // The next frame, pings among them, unanswered.
    std::optional<Frame> receiveFrame();
    // True when the server closes the connection (after any frames).
    bool waitClosed();
    int fd() const { return fd_.get(); }

private:
    bool fill(std::size_t count);
    platform::base::UniqueFd fd_;
    std::string pending_;
};

// A frame as a client writes it (masked unless asked otherwise).
std::string encodeFrame(const Frame& frame, bool masked = true);

std::string closePayload(std::uint16_t code, std::string_view reason);

}  // namespace webtest
