#include "apps/utility/web/tests/silent_attack.h"

#include "apps/utility/web/tests/web_test_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>

namespace webtest {

namespace {

constexpr std::string_view kStalledHead =
    "POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
// Never finished: the padding goes on for longer than any deadline.
constexpr std::string_view kTrickledHead = "GET /cards HTTP/1.1\r\nHost: x\r\nX-Slow: ";
constexpr auto kTrickleEvery = std::chrono::milliseconds(100);

}  // namespace

SilentAttack::SilentAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t count, Mode mode)
    : port_(port), sources_(std::move(sources)), mode_(mode), held_(count), sent_(count, 0)
{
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

void SilentAttack::open(std::size_t i)
{
    held_[i] = connectTo(port_, "127.0.0.1", sources_[i % sources_.size()].c_str());
    sent_[i] = 0;
    if (held_[i] && mode_ == Mode::stalled) {
        sendAll(held_[i].get(), kStalledHead);
    }
}

void SilentAttack::run()
{
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    auto nextTrickle = std::chrono::steady_clock::now();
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
            polled.push_back({held_[i].get(), POLLIN, 0});
            which.push_back(i);
        }
        if (mode_ == Mode::trickling && std::chrono::steady_clock::now() >= nextTrickle) {
            nextTrickle += kTrickleEvery;
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (held_[i]) {
                    const char byte = sent_[i] < kTrickledHead.size() ? kTrickledHead[sent_[i]] : 'x';
                    if (::send(held_[i].get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        ++sent_[i];
                    }
                }
            }
        }
        if (::poll(polled.data(), polled.size(), 20) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) {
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
