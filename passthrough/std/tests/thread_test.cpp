#include "passthrough/std/std_thread.h"
#include "passthrough/std/sys_msg_class.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using BrimlowStd::CThreadRsc;
using namespace std::chrono_literals;

// A body of the documented shape: wait for activation, loop until quit
// (waiting for work with WaitFor), then Exit.
struct Worker {
    void body()
    {
        // The owner stores the resource's address right after making it.
        CThreadRsc* r = nullptr;
        while ((r = rsc.load()) == nullptr) {
            std::this_thread::yield();
        }
        r->WaitForActivated();
        started = true;
        while (!r->quit.load()) {
            std::unique_lock<std::mutex> lock(mutex);
            r->WaitFor(lock, [this] { return work > 0; });
            if (work > 0) {
                --work;
                ++done;
                lock.unlock();
                r->WakeUp();  // from the worker: wakes clients
            }
        }
        r->Exit();
    }
    std::atomic<CThreadRsc*> rsc{nullptr};
    std::mutex mutex;
    int work = 0;
    std::atomic<int> done{0};
    std::atomic<bool> started{false};
};

TEST(BrimlowThread, NeverActivatedResourceJoinsAtOnce)
{
    Worker w;
    const auto start = std::chrono::steady_clock::now();
    {
        CThreadRsc rsc(&Worker::body, &w);
        w.rsc = &rsc;
        // The quit releases the body from its activation wait; it then sees
        // quit and ends without a step.
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(w.done.load(), 0);
}

TEST(BrimlowThread, BodyWithoutExitIsJoined)
{
    std::atomic<int> steps{0};
    CThreadRsc* self = nullptr;
    std::atomic<bool> ready{false};
    {
        CThreadRsc rsc([&] {
            while (!ready.load()) {
                std::this_thread::yield();
            }
            self->WaitForActivated();
            ++steps;
        });
        self = &rsc;
        ready = true;
        rsc.Activate();
        rsc.Quit(false);
        rsc.Quit(false);  // a second Quit returns at once
    }
    EXPECT_EQ(steps.load(), 1);
}

TEST(BrimlowThread, ExitHoldsUntilQuitAndThenWakeUpNotifiesNobody)
{
    std::atomic<bool> in_exit{false};
    CThreadRsc* self = nullptr;
    std::atomic<bool> ready{false};
    CThreadRsc rsc([&] {
        while (!ready.load()) {
            std::this_thread::yield();
        }
        self->WaitForActivated();
        in_exit = true;
        self->Exit();
    });
    self = &rsc;
    ready = true;
    rsc.Activate();
    while (!in_exit.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(rsc.exited.load());
    rsc.Quit(false);
    EXPECT_TRUE(rsc.exited.load());
    rsc.WakeUp();  // nothing to wake, nothing to fail
}

TEST(BrimlowThread, WorkerWakeUpReachesClientsAndQuitEndsClientWaits)
{
    Worker w;
    CThreadRsc rsc(&Worker::body, &w);
    w.rsc = &rsc;
    rsc.Activate();
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.work;
        }
        rsc.WakeUp();
        std::unique_lock<std::mutex> lock(w.mutex);
        rsc.WaitFor(lock, [&] { return w.work == 0; });
    }
    EXPECT_EQ(w.done.load(), 100);

    // A client waiting for something that never comes is released by Quit.
    std::atomic<bool> released{false};
    std::thread client([&] {
        std::unique_lock<std::mutex> lock(w.mutex);
        rsc.WaitFor(lock, [] { return false; });
        released = true;
    });
    std::this_thread::sleep_for(20ms);
    rsc.Quit(false);
    client.join();
    EXPECT_TRUE(released.load());
}

TEST(BrimlowThread, StressCreateActivateQuit)
{
    // 10,000 cycles of the full life: start, activate, one unit of work,
    // quit. A lost wake-up would hang a cycle (and the test's timeout).
    for (int cycle = 0; cycle < 10000; ++cycle) {
        Worker w;
        CThreadRsc rsc(&Worker::body, &w);
        w.rsc = &rsc;
        if (cycle % 3 != 0) {
            rsc.Activate();
        }
        if (cycle % 2 == 0) {
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                ++w.work;
            }
            rsc.WakeUp();
        }
        rsc.Quit(false);
        ASSERT_FALSE(rsc.thread.joinable()) << "cycle " << cycle;
    }
}

// Whether the thread `tid` of this process blocks `signal`, from its status.
bool threadBlocks(const std::string& tid, int signal)
{
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1) & 1u) != 0;
        }
    }
    ADD_FAILURE() << "no signal mask for thread " << tid;
    return false;
}

TEST(BrimlowThread, WorkersLeaveSignalsToTheProgramsOwnThreads)
{
    // A program that blocks SIGTERM in its threads and waits for it is
    // killed by it if any thread leaves it open: the log's worker, started
    // before main, and every other worker must block it.
    ASSERT_NE(BrimlowStd::gptrSysMsg, nullptr) << "the log's worker runs";
    std::atomic<bool> sawBlocked{false};
    std::atomic<bool> checked{false};
    {
        CThreadRsc rsc([&] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            sawBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
            checked = true;
        });
        rsc.Activate();
    }
    ASSERT_TRUE(checked.load());
    EXPECT_TRUE(sawBlocked.load()) << "a worker's body runs with SIGTERM and SIGINT blocked";

    sigset_t own;
    pthread_sigmask(SIG_BLOCK, nullptr, &own);
    EXPECT_EQ(sigismember(&own, SIGTERM), 0) << "the creating thread's mask is given back";

    const std::string self = std::to_string(::getpid());
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename();
        if (tid == self) {
            continue;
        }
        ++others;
        EXPECT_TRUE(threadBlocks(tid, SIGTERM)) << "thread " << tid;
        EXPECT_TRUE(threadBlocks(tid, SIGINT)) << "thread " << tid;
    }
    EXPECT_GE(others, 1) << "the log's worker";
}

}  // namespace
