#pragma once
// Test helper: work run inside a network namespace of the test's own.
//
// A `NetnsThread` is a thread that moves into a new network namespace when
// it starts (unshare(CLONE_NEWNET) affects the calling thread only) and then
// runs the tasks it is given. Interfaces, sockets and TUN devices made by a
// task belong to that namespace; their file descriptors work from any
// thread. The namespace goes away with the thread and the last descriptor.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

namespace tun_test {

// Why network-namespace tests cannot run here; empty when they can.
inline std::string netnsUnavailable()
{
    if (::geteuid() != 0) {
        return "needs root (CAP_NET_ADMIN) for TUN devices and network namespaces";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "/dev/net/tun is not available";
    }
    return {};
}

class NetnsThread {
public:
    NetnsThread()
    {
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([this, &started] {
            if (::unshare(CLONE_NEWNET) != 0) {
                started.set_value(std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno));
                return;
            }
            started.set_value({});
            loop();
        });
        error_ = result.get();
        if (!error_.empty()) {
            thread_.join();
        }
    }
    ~NetnsThread()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
    }
    NetnsThread(const NetnsThread&) = delete;
    NetnsThread& operator=(const NetnsThread&) = delete;

    // Empty when the namespace exists.
    const std::string& error() const { return error_; }

    // Runs f inside the namespace and returns its result (or its exception).
    template <class F>
    auto run(F f) -> decltype(f())
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push([&task] { task(); });
        }
        cv_.notify_all();
        return result.get();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return done_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::queue<std::function<void()>> tasks_;
    bool done_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace tun_test
