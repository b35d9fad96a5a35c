#pragma once
// Connections that send nothing, held open from several loopback addresses
// and opened again as soon as the server closes them: what a client that
// wants to crowd others out of the web server does.

#include "platform/base/unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class SilentAttack {
public:
    // `count` connections to `port` on 127.0.0.1, spread evenly over
    // `sources`; runs on its own thread until destroyed.
    SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count);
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

    std::uint16_t port_;
    std::vector<std::string> sources_;
    std::vector<platform::base::UniqueFd> held_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::atomic<std::size_t> failedOpens_{0};
    std::thread thread_;
};

}  // namespace webtest
