#include "passthrough/std/std_thread.h"

namespace BrimlowStd {

CThreadRsc::~CThreadRsc()
{
    Quit(false);
    if (thread.joinable()) {
        // Only reached when the destructor ran on the worker itself (a
        // misuse): a joinable thread must not be destroyed.
        thread.detach();
    }
}

void CThreadRsc::Activate()
{
    if (exited.load()) {
        return;
    }
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(activate_mutex);
        if (!activated) {
            activated = true;
            notify = true;
        }
    }
    if (notify) {
        worker_cv.notify_all();
    }
}

void CThreadRsc::WaitForActivated()
{
    if (exited.load()) {
        return;
    }
    try {
        std::unique_lock<std::mutex> lock(activate_mutex);
        worker_cv.wait(lock, [this] { return activated; });
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        throw std::runtime_error(errstr("unknown exception", "WaitForActivated", __LINE__, BRIMLOW_FILE));
    }
}

void CThreadRsc::WakeUp()
{
    if (is_worker()) {
        client_cv.notify_all();
        return;
    }
    if (exited.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (quit_requested) {
            return;
        }
    }
    worker_cv.notify_all();
}

void CThreadRsc::Quit(bool keep_running)
{
    try {
        std::lock_guard<std::mutex> quit_lock(quit_mutex);
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (quit_requested) {
                return;
            }
        }
        if (!keep_running) {
            quit.store(true, std::memory_order_release);
        }
        // Clients waiting on this resource in WaitFor end their wait too.
        client_cv.notify_all();
        if (!exited.load()) {
            {
                std::lock_guard<std::mutex> lock(activate_mutex);
                activated = true;
            }
            worker_cv.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            quit_requested = true;
        }
        worker_cv.notify_all();
        if (thread.joinable() && !is_worker()) {
            thread.join();
        }
    } catch (...) {
        // A failed lock or join: nothing more can be done here.
    }
}

void CThreadRsc::Exit()
{
    quit.store(true, std::memory_order_release);
    try {
        std::unique_lock<std::mutex> lock(state_mutex);
        worker_cv.wait(lock, [this] { return quit_requested; });
    } catch (...) {
        // A failed lock: skip the wait.
    }
    exited.store(true);
    client_cv.notify_all();
}

}  // namespace BrimlowStd
