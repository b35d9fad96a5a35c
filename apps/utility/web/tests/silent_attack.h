#pragma once
// Connections that hold the web server without finishing anything, held
// open from several loopback addresses and opened again as soon as the
// server closes them: what a client that wants to crowd others out of the
// web server does. Silent ones send nothing; stalled ones send a complete
// request head announcing a body (`POST` with "Content-Length: 1000") and
// then nothing; trickling ones send a request head one byte every 100 ms
// and never finish it.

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
    enum class Mode { silent, stalled, trickling };

    // `count` connections to `port` on 127.0.0.1, spread evenly over
    // `sources`; runs on its own thread until destroyed.
    SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count, Mode mode = Mode::silent);
    ~SilentAttack();
    SilentAttack(const SilentAttack&) = delete;
    SilentAttack& operator=(const SilentAttack&) = delete;

    // Connections the server closed and the attack opened again.
    std::size_t reopened() const { return reopened_.load(); }
    // Connections that could not be opened again (retried on the next
    // round).
    std::size_t failedOpens() const { return failedOpens_.load(); }

private:
    void run();
    // Opens connection `i` (again) and sends what its mode sends at once.
    void open(std::size_t i);

    std::uint16_t port_;
    std::vector<std::string> sources_;
    Mode mode_;
    std::vector<platform::base::UniqueFd> held_;
    std::vector<std::size_t> sent_;  // trickling: bytes of the head sent
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::atomic<std::size_t> failedOpens_{0};
    std::thread thread_;
};

}  // namespace webtest
