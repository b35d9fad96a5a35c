#pragma once
// The device manager: turns the driver's PCI functions into cards, keeps
// them in a card table keyed by card id and schedules each card's 1-second
// and 60-second polls on its scheduler and worker pool.
//
// The C API creates one manager per zir_scan and destroys it at the next
// zir_scan or at zir_close. Lifecycle: created idle (scheduler stopped, pool
// workers waiting), loaded once by loadDevices, running from start(), ended
// by stop() or the destructor; a stopped manager is not started again.
//
// Thread model: getDevice, getDeviceShared, exists and scheduleDevicePoll
// look the card table up under the manager's mutex and may run on any
// thread. loadDevices, removeDevice, clear, stop and the destructor change
// the tables; they run inside zir_scan and zir_close, which no other call
// overlaps. Polls reach their Device through a weak reference, never through
// the table, so dropping a card while a poll is queued is safe. stop() must
// not run on a pool worker (it joins them): an event callback must not call
// zir_scan or zir_close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sdk/device/Device.h"
#include "sdk/device/IDeviceEnumerator.h"
#include "sdk/device/IDeviceFactory.h"
#include "sdk/sched/PeriodicThreadPool.h"
#include "sdk/sched/Scheduler.h"

namespace zir::device {

class DeviceManager {
public:
    using PollOperation = bool (Device::*)();

    static constexpr std::size_t kWorkerCount = 4;
    static constexpr std::chrono::milliseconds kFastPoll{1000};
    static constexpr std::chrono::milliseconds kSlowPoll{60000};
    // Environment variables that shorten the polls' periods for tests of
    // minute-long behaviours (milliseconds, 1 to 3600000); read when a
    // manager is made. Unset or not such a number: the period above.
    static constexpr const char* kFastPollSetting = "ZIR_SDK_FAST_POLL_MS";
    static constexpr const char* kSlowPollSetting = "ZIR_SDK_SLOW_POLL_MS";

    // The period a setting's text names, or `fallback` for null or anything
    // but a whole number of milliseconds in range.
    static std::chrono::milliseconds pollPeriodSetting(const char* text, std::chrono::milliseconds fallback);

    // `registry` is borrowed and used only inside loadDevices (the caller
    // keeps it alive for that call).
    DeviceManager(DeviceFactoryRegistry& registry, std::unique_ptr<IDeviceEnumerator> enumerator);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Enumerates, creates a Device per new card with one access per function
    // and a REST client (neither opened), schedules its polls, and drops the
    // cards that enumeration no longer reports.
    void loadDevices();
    // Starts the scheduler's thread.
    void start();
    // Stops the scheduler, shuts the pool down (workers joined), then clear.
    // Safe to call twice.
    void stop();
    // Cancels every recorded task, empties the task table and the card table.
    void clear(thread::Scheduler& scheduler);

    // Schedules `poll` of `card` every `period` (first run one period from
    // now); the task id, or 0 when the card is not in the table.
    std::uint64_t scheduleDevicePoll(std::uint32_t card, std::chrono::milliseconds period, PollOperation poll);
    // Cancels the card's tasks and drops it from the table.
    void removeDevice(std::uint32_t card, thread::Scheduler& scheduler);

    Device* getDevice(std::uint32_t card);
    std::shared_ptr<Device> getDeviceShared(std::uint32_t card);
    bool exists(std::uint32_t card);
    void cancelTask(std::uint64_t taskId);

    // The cards in table order (for walks of the whole table).
    std::vector<std::shared_ptr<Device>> devices();
    // Task ids recorded for `card` (for tests of the task table).
    std::vector<std::uint64_t> tasksOf(std::uint32_t card);

    // The polls' periods of the next loadDevices (tests shorten them).
    std::chrono::milliseconds fastPollPeriod() const { return fastPoll_; }
    std::chrono::milliseconds slowPollPeriod() const { return slowPoll_; }
    void setPollPeriods(std::chrono::milliseconds fast, std::chrono::milliseconds slow);

private:
    DeviceFactoryRegistry* registry_;
    std::unique_ptr<IDeviceEnumerator> enumerator_;
    thread::Scheduler scheduler_;
    std::shared_ptr<thread::PeriodicThreadPool> pool_;

    std::mutex mutex_;  // guards the lookups of devices_ and tasks_
    std::unordered_map<std::uint32_t, std::shared_ptr<Device>> devices_;
    std::unordered_map<std::uint64_t, std::uint32_t> tasks_;  // task id -> card id

    std::chrono::milliseconds fastPoll_ = kFastPoll;
    std::chrono::milliseconds slowPoll_ = kSlowPoll;
    bool stopped_ = false;
};

}  // namespace zir::device
