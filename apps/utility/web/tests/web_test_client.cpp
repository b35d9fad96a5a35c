#include "apps/utility/web/tests/web_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace webtest {

namespace {
constexpr int kReadDeadlineMs = 30000;
}

platform::base::UniqueFd openSocket(const char* source)
{
    platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return {};
        }
    }
    return fd;
}

bool connectSocket(int fd, std::uint16_t port, const char* address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

platform::base::UniqueFd connectTo(std::uint16_t port, const char* address, const char* source)
{
    auto fd = openSocket(source);
    if (!fd || !connectSocket(fd.get(), port, address)) {
        return {};
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;  // the server may close early (an early error answer)
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string readToEnd(int fd)
{
    std::string all;
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadDeadlineMs) <= 0) {
            return all;
        }
        const auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return all;
        }
        all.append(chunk, static_cast<std::size_t>(got));
    }
}

bool closedWithoutAnswer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

std::optional<std::string> Answer::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

Answer parseAnswer(const std::string& raw)
{
    Answer answer;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return answer;
    }
    const std::string head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        auto stop = head.find("\r\n", start);
        if (stop == std::string::npos) {
            stop = head.size();
        }
        const std::string line = head.substr(start, stop - start);
        if (first) {
            answer.statusLine = line;
            if (line.size() >= 12) {
                answer.status = std::stoi(line.substr(9, 3));
            }
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.erase(0, 1);
            }
            answer.headers.emplace_back(line.substr(0, colon), value);
        }
        start = stop + 2;
    }
    return answer;
}

Answer exchange(std::uint16_t port, const std::vector<std::string>& pieces)
{
    auto fd = connectTo(port);
    if (!fd) {
        throw std::runtime_error("cannot connect");
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sendAll(fd.get(), pieces[i]);
    }
    return parseAnswer(readToEnd(fd.get()));
}

Answer get(std::uint16_t port, std::string_view target)
{
    return exchange(port, {"GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"});
}

std::string closePayload(std::uint16_t code, std::string_view reason)
{
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return payload;
}

WsClient::WsClient(std::uint16_t port, std::string_view path, std::string_view protocols, std::string_view key,
                   std::string_view version, const char* source)
    : fd_(connectTo(port, "127.0.0.1", source))
{
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " +
                          std::string(key) + "\r\nSec-WebSocket-Version: " + std::string(version) + "\r\n";
    if (!protocols.empty()) {
        request += "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
    }
    request += "\r\n";
    sendAll(fd_.get(), request);
    // Read the head only; frames may follow at once.
    while (pending_.find("\r\n\r\n") == std::string::npos) {
        if (!fill(pending_.size() + 1)) {
            break;
        }
    }
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
        handshake = parseAnswer(pending_);
        return;
    }
    handshake = parseAnswer(pending_.substr(0, end + 4));
    if (handshake.status == 101) {
        pending_.erase(0, end + 4);
    } else {
        // An error answer: gather its body.
        handshake = parseAnswer(pending_ + readToEnd(fd_.get()));
        pending_.clear();
    }
}

std::string WsClient::encode(const Frame& frame, bool masked) const
{
    return encodeFrame(frame, masked);
}

std::string encodeFrame(const Frame& frame, bool masked)
{
    std::string bytes;
    bytes.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.opcode & 0x0F)));
    const std::uint8_t mask = masked ? 0x80 : 0;
    const auto size = frame.payload.size();
    if (size < 126) {
        bytes.push_back(static_cast<char>(mask | size));
    } else if (size <= 0xFFFF) {
        bytes.push_back(static_cast<char>(mask | 126));
        bytes.push_back(static_cast<char>(size >> 8));
        bytes.push_back(static_cast<char>(size & 0xFF));
    } else {
        bytes.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        bytes.append(key, 4);
    }
    for (std::size_t i = 0; i < size; ++i) {
        bytes.push_back(masked ? static_cast<char>(frame.payload[i] ^ key[i % 4]) : frame.payload[i]);
    }
    return bytes;
}

void WsClient::send(const Frame& frame, bool masked)
{
    sendAll(fd_.get(), encode(frame, masked));
}

void WsClient::sendRaw(std::string_view bytes)
{
    sendAll(fd_.get(), bytes);
}

bool WsClient::fill(std::size_t count)
{
    char chunk[65536];
    while (pending_.size() < count) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kReadDeadlineMs) <= 0) {
            return false;
        }
        const auto got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<Frame> WsClient::receive()
{
    // The server's pings are answered on the way, as a browser does.
    for (;;) {
        auto frame = receiveFrame();
        if (!frame || frame->opcode != kPing) {
            return frame;
        }
        send({true, kPong, frame->payload});
    }
}

std::optional<Frame> WsClient::receiveFrame()
{
    if (!fill(2)) {
        return std::nullopt;
    }
    Frame frame;
    const auto b0 = static_cast<std::uint8_t>(pending_[0]);
    const auto b1 = static_cast<std::uint8_t>(pending_[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (!fill(4)) {
            return std::nullopt;
        }
        length = (static_cast<std::uint8_t>(pending_[2]) << 8) | static_cast<std::uint8_t>(pending_[3]);
        header = 4;
    } else if (length == 127) {
        if (!fill(10)) {
            return std::nullopt;
        }
        length = 0;
        for (int i = 2; i < 10; ++i) {
            length = (length << 8) | static_cast<std::uint8_t>(pending_[i]);
        }
        header = 10;
    }
    if (!fill(header + length)) {
        return std::nullopt;
    }
    frame.payload = pending_.substr(header, length);
    pending_.erase(0, header + length);
    return frame;
}

bool WsClient::waitClosed()
{
    for (;;) {
        if (!pending_.empty()) {
            pending_.clear();
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kReadDeadlineMs) <= 0) {
            return false;
        }
        char chunk[4096];
        const auto got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            return true;
        }
    }
}

}  // namespace webtest
