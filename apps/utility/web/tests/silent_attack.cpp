#include "apps/utility/web/tests/silent_attack.h"

#include "apps/utility/web/tests/web_test_client.h"

#include <poll.h>
#include <sys/socket.h>

namespace webtest {

SilentAttack::SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count)
    : port_(port), sources_(std::move(sources)), held_(count)
{
    for (std::size_t i = 0; i < held_.size(); ++i) {
        held_[i] = connectTo(port_, "127.0.0.1", sources_[i % sources_.size()].c_str());
    }
    thread_ = std::thread([this] { run(); });
}

SilentAttack::~SilentAttack()
{
    stop_ = true;
    thread_.join();
}

void SilentAttack::run()
{
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    while (!stop_.load()) {
        polled.clear();
        which.clear();
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (!held_[i]) {
                // Opening failed last round (a full listen queue): again.
                held_[i] = connectTo(port_, "127.0.0.1", sources_[i % sources_.size()].c_str());
                if (!held_[i]) {
                    ++failedOpens_;
                    continue;
                }
            }
            polled.push_back({held_[i].get(), POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 20) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) {
                continue;
            }
            // The server sends nothing to a connection that sent nothing:
            // readable means closed.
            const std::size_t i = which[k];
            held_[i] = connectTo(port_, "127.0.0.1", sources_[i % sources_.size()].c_str());
            ++reopened_;
        }
    }
}

}  // namespace webtest
