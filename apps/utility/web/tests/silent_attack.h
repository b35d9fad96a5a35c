#pragma once
// Connections that hold the web server without finishing anything, held
// open from several loopback addresses and opened again as soon as the
// server closes them: what a client that wants to crowd others out of the
// web server does. Silent ones send nothing; stalled ones send a complete
// request head announcing a body (`POST` with "Content-Length: 1000") and
// then nothing; trickling ones send a request head one byte every 100 ms
// and never finish it.
//
// Others ask and do not read what they asked for: slow readers GET the
// target (a file) with a receive buffer of 1 KiB and segments of 88 bytes,
// and take 88 bytes of the answer every 100 ms, just enough to be seen
// reading; unread WebSockets open a WebSocket on the target and never read
// a byte; unread echoes open one, read the 101 reply and then send text
// messages (64 KiB unless asked otherwise) as fast as the server takes them,
// reading none of the answers.

#include "platform/base/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class SilentAttack {
public:
    enum class Mode { silent, stalled, trickling, slowReading, unreadWebSocket, unreadEchoes };

    // `count` connections to `port` on 127.0.0.1, spread evenly over
    // `sources`; runs on its own thread until destroyed. `target` is the
    // path the reading modes ask for; `echoBytes` the length of an unread
    // echoes' message.
    SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count, Mode mode = Mode::silent,
                 std::string target = "/cards", std::size_t echoBytes = 64 * 1024);
    ~SilentAttack();
    SilentAttack(const SilentAttack&) = delete;
    SilentAttack& operator=(const SilentAttack&) = delete;

    // Connections the server closed and the attack opened again.
    std::size_t reopened() const { return reopened_.load(); }
    // Connections that could not be opened again (retried on the next
    // round).
    std::size_t failedOpens() const { return failedOpens_.load(); }
    // Unread echoes: whole messages sent.
    std::size_t messagesSent() const { return messagesSent_.load(); }
    // Unread echoes: connections whose server takes no more of what they
    // send (its receive window closed: it has stopped reading them), as
    // last seen.
    std::size_t unreadByServer() const { return unreadByServer_.load(); }

    // `count` addresses of 127.0.0.0/8 other than 127.0.0.1, from
    // 127.0.1.1 on.
    static std::vector<std::string> addresses(std::size_t count);

private:
    void run();
    // Opens connection `i` (again) and sends what its mode sends at once.
    void open(std::size_t i);
    // Reads what the mode reads of connection `i` and sends what it sends;
    // false once the server closed it.
    bool step(std::size_t i);
    // Whether the server has stopped taking what connection `i` sends.
    bool serverStoppedReading(std::size_t i) const;
    bool readsOnlyToSeeTheEnd() const
    {
        return mode_ == Mode::silent || mode_ == Mode::stalled || mode_ == Mode::trickling;
    }

    std::uint16_t port_;
    std::vector<std::string> sources_;
    Mode mode_;
    std::string target_;
    std::string message_;  // unread echoes: one masked frame
    std::vector<platform::base::UniqueFd> held_;
    std::vector<std::size_t> sent_;     // trickling: bytes of the head sent; echoes: of the frame
    std::vector<bool> upgraded_;        // echoes: the 101 reply was read
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::atomic<std::size_t> failedOpens_{0};
    std::atomic<std::size_t> messagesSent_{0};
    std::atomic<std::size_t> unreadByServer_{0};
    std::thread thread_;
};

}  // namespace webtest
