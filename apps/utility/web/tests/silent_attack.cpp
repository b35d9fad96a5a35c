#include "apps/utility/web/tests/silent_attack.h"

#include "apps/utility/web/tests/web_test_client.h"

// The kernel's header for the peer's window in struct tcp_info (glibc's
// ends before it).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace webtest {

namespace {

constexpr std::string_view kStalledHead =
    "POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
// Never finished: the padding goes on for longer than any deadline.
constexpr std::string_view kTrickledHead = "GET /cards HTTP/1.1\r\nHost: x\r\nX-Slow: ";
constexpr auto kTrickleEvery = std::chrono::milliseconds(100);
// A slow reader's receive buffer, segment size and bite per round.
constexpr int kSlowReceiveBuffer = 1024;
constexpr int kSlowSegment = 88;
constexpr std::size_t kSlowBite = 88;

}  // namespace

SilentAttack::SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count, Mode mode,
                           std::string target, std::size_t echoBytes)
    : port_(port),
      sources_(std::move(sources)),
      mode_(mode),
      target_(std::move(target)),
      held_(count),
      sent_(count, 0),
      upgraded_(count, false)
{
    if (mode_ == Mode::unreadEchoes) {
        message_ = encodeFrame({true, kText, std::string(echoBytes, 'e')});
    }
    for (std::size_t i = 0; i < held_.size(); ++i) {
        open(i);
    }
    thread_ = std::thread([this] { run(); });
}

SilentAttack::~SilentAttack()
{
    stop_ = true;
    thread_.join();
}

std::vector<std::string> SilentAttack::addresses(std::size_t count)
{
    std::vector<std::string> all;
    for (std::size_t i = 0; i < count; ++i) {
        all.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
    }
    return all;
}

void SilentAttack::open(std::size_t i)
{
    const char* source = sources_[i % sources_.size()].c_str();
    sent_[i] = 0;
    upgraded_[i] = false;
    if (mode_ == Mode::slowReading) {
        // Set before the connection exists: they shape the handshake.
        held_[i] = openSocket(source);
        const int buffer = kSlowReceiveBuffer;
        const int segment = kSlowSegment;
        if (held_[i] && (::setsockopt(held_[i].get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
                         ::setsockopt(held_[i].get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0 ||
                         !connectSocket(held_[i].get(), port_))) {
            held_[i] = {};
        }
    } else {
        held_[i] = connectTo(port_, "127.0.0.1", source);
    }
    if (!held_[i]) {
        return;
    }
    switch (mode_) {
    case Mode::stalled:
        sendAll(held_[i].get(), kStalledHead);
        break;
    case Mode::slowReading:
        sendAll(held_[i].get(), "GET " + target_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
    case Mode::unreadWebSocket:
    case Mode::unreadEchoes:
        sendAll(held_[i].get(), "GET " + target_ +
                                    " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        break;
    default:
        break;
    }
}

bool SilentAttack::step(std::size_t i)
{
    const int fd = held_[i].get();
    if (mode_ == Mode::slowReading) {
        char bite[kSlowBite];
        const auto got = ::recv(fd, bite, sizeof bite, MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
    }
    if (mode_ != Mode::unreadEchoes) {
        return true;
    }
    if (!upgraded_[i]) {
        // The 101 reply, and not a byte more: frames sent before it would
        // be taken for part of the request.
        char head[1024];
        const auto seen = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (seen == 0 || (seen < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        const std::string_view peeked(head, seen > 0 ? static_cast<std::size_t>(seen) : 0);
        const auto end = peeked.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            return true;
        }
        if (peeked.substr(0, 12) != "HTTP/1.1 101") {
            return true;  // refused: held until the server closes it
        }
        ::recv(fd, head, end + 4, MSG_DONTWAIT);
        upgraded_[i] = true;
    }
    for (;;) {
        const auto sent =
            ::send(fd, message_.data() + sent_[i], message_.size() - sent_[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        sent_[i] += static_cast<std::size_t>(sent);
        if (sent_[i] == message_.size()) {
            sent_[i] = 0;
            ++messagesSent_;
        }
    }
}

bool SilentAttack::serverStoppedReading(std::size_t i) const
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return held_[i] && upgraded_[i] &&
           ::getsockopt(held_[i].get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd && info.tcpi_snd_wnd == 0;
}

void SilentAttack::run()
{
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    auto nextTrickle = std::chrono::steady_clock::now();
    // Those that read nothing of what they get learn of the server's close
    // from the end of the stream only (a peer's close or reset).
    const short watch = readsOnlyToSeeTheEnd() ? POLLIN : POLLRDHUP;
    while (!stop_.load()) {
        polled.clear();
        which.clear();
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (!held_[i]) {
                // Opening failed last round (a full listen queue): again.
                open(i);
                if (!held_[i]) {
                    ++failedOpens_;
                    continue;
                }
            }
            polled.push_back({held_[i].get(), watch, 0});
            which.push_back(i);
        }
        const bool tick = std::chrono::steady_clock::now() >= nextTrickle;
        if (tick) {
            nextTrickle += kTrickleEvery;
        }
        if (mode_ == Mode::trickling && tick) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (held_[i]) {
                    const char byte = sent_[i] < kTrickledHead.size() ? kTrickledHead[sent_[i]] : 'x';
                    if (::send(held_[i].get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        ++sent_[i];
                    }
                }
            }
        }
        if ((mode_ == Mode::slowReading && tick) || mode_ == Mode::unreadEchoes) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (held_[i] && !step(i)) {
                    open(i);
                    ++reopened_;
                }
            }
        }
        if (mode_ == Mode::unreadEchoes) {
            std::size_t unread = 0;
            for (std::size_t i = 0; i < held_.size(); ++i) {
                unread += serverStoppedReading(i) ? 1 : 0;
            }
            unreadByServer_ = unread;
        }
        if (::poll(polled.data(), polled.size(), 20) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0 || held_[which[k]].get() != polled[k].fd) {
                continue;
            }
            // The server answers nothing to a request it never got whole:
            // readable means closed.
            open(which[k]);
            ++reopened_;
        }
    }
}

}  // namespace webtest
