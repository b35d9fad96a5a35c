#pragma once
// The seams through which the card manager reaches its environment: the
// main thread (posted work and repeating timers), modal alerts and the file
// open panel. The application gives adapters onto its GUI toolkit; tests
// give `VirtualMainThread`, whose time only moves when the test says so.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace utility {

using Work = std::function<void()>;

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    // Main thread. No tick starts after this returns; a tick may invalidate
    // its own timer.
    virtual void invalidate() = 0;
};

class MainThread {
public:
    virtual ~MainThread() = default;
    // Any thread: runs `work` on the main thread after the current work,
    // in posting order per posting thread. Never runs it in place.
    virtual void post(Work work) = 0;
    // Main thread: `tick` runs on the main thread every `interval`, the
    // first time one interval from now, until the timer is invalidated
    // (dropping the handle does not invalidate it).
    virtual std::shared_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval, Work tick) = 0;
};

// A main thread for tests: the thread that calls `runPending` / `advance`
// is the main thread; virtual time starts at 0.
class VirtualMainThread : public MainThread {
public:
    void post(Work work) override;
    std::shared_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval, Work tick) override;

    // Runs posted work (also work posted meanwhile) until none is left;
    // returns how many items ran.
    std::size_t runPending();
    // Moves time forward by `by`, firing every timer that falls due, in time
    // order, each tick followed by the posted work it caused.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return now_; }
    // Timers not yet invalidated.
    std::size_t activeTimers() const;

private:
    struct Timer;
    mutable std::mutex mutex_;
    std::deque<Work> posted_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::chrono::milliseconds now_{0};
};

enum class AlertStyle { Warning, Critical };

struct Alert {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // first button returns 1000, the second 1001
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Main thread: shows `alert` modally; the return code of the button.
    virtual int runModal(const Alert& alert) = 0;
};

struct OpenPanelRequest {
    std::string title;
    std::string message;
    std::string allowedExtension;  // files of other extensions cannot be chosen
    bool canChooseDirectories = false;
    std::optional<std::filesystem::path> directory;  // start folder
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Main thread: shows an open panel without blocking. `shouldEnable` is
    // asked for each shown entry (is it a folder); `completion` runs on the
    // main thread with the chosen file, or nothing when cancelled.
    virtual void open(const OpenPanelRequest& request,
                      std::function<bool(const std::filesystem::path&, bool isFolder)> shouldEnable,
                      std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

}  // namespace utility
