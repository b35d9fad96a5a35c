/*
 * Loads the cards, runs their periodic polls and takes both apart again. loadDevices() compares a
 * fresh enumeration with the card table: a new card gets a Device and two recorded poll tasks, and
 * a card that has vanished loses both. devices_ and tasks_ share one mutex that is not recursive,
 * so code holding it must not call a method that locks it again. Shutdown runs in a fixed order:
 * scheduler, pool, then the tables.
 */
#include "sdk/device/DeviceManager.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace zir::device {

DeviceManager::DeviceManager(DeviceFactoryRegistry& registry, std::unique_ptr<IDeviceEnumerator> enumerator)
    : registry_(&registry),
      enumerator_(std::move(enumerator)),
      pool_(std::make_shared<thread::PeriodicThreadPool>(kWorkerCount)),
      fastPoll_(pollPeriodSetting(std::getenv(kFastPollSetting), kFastPoll)),
      slowPoll_(pollPeriodSetting(std::getenv(kSlowPollSetting), kSlowPoll))
{
}

std::chrono::milliseconds DeviceManager::pollPeriodSetting(const char* text, std::chrono::milliseconds fallback)
{
    if (text == nullptr) {
        return fallback;
    }
    constexpr long long kLongest = 3600000;  // an hour
    long long ms = 0;
    const char* end = text + std::strlen(text);
    const auto [next, error] = std::from_chars(text, end, ms);
    // from_chars skips no blanks and accepts no plus sign, and next must reach the end: "1500"
    // gives 1500 ms, while "1500ms", " 1500", "0" and "3600001" all fall back.
    if (error != std::errc{} || next != end || next == text || ms < 1 || ms > kLongest) {
        return fallback;
    }
    return std::chrono::milliseconds(ms);
}

DeviceManager::~DeviceManager()
{
    stop();
}

void DeviceManager::loadDevices()
{
    if (!enumerator_) {
        return;
    }
    const std::vector<DeviceInfo> infos = enumerator_->enumerate();
    std::set<std::uint32_t> seen;
    for (const DeviceInfo& info : infos) {
        seen.insert(info.id);
        if (exists(info.id)) {
            continue;
        }
        // With no factory for the platform the card still enters the table, but with no accesses
        // and a null REST client.
        IDeviceFactory* factory = nullptr;
        if (registry_ != nullptr) {
            const auto found = registry_->find(info.platform);
            if (found != registry_->end()) {
                factory = found->second.get();
            }
        }
        std::vector<std::unique_ptr<access::IDeviceAccess>> accesses;
        std::unique_ptr<rest::IRestApiClient> rest;
        if (factory != nullptr) {
            for (const PciFunctionAddress& function : info.functions) {
                zirDriverClient* client = enumerator_->getDeviceAccessPtr(info.id, function.function);
                accesses.push_back(factory->createDeviceAccess(client, function.function));
            }
            rest = factory->createRestApiClient(info.hpsAddress);
        }
        auto device = std::make_shared<Device>(info, std::move(accesses), std::move(rest));
        {
            // The card must be in the table before its polls are scheduled, because
            // scheduleDevicePoll looks it up and returns 0 when it is absent. The lock ends first
            // since that lookup takes the same mutex.
            std::lock_guard lock(mutex_);
            devices_[info.id] = std::move(device);
        }
        scheduleDevicePoll(info.id, fastPoll_, &Device::poll_1sec);
        scheduleDevicePoll(info.id, slowPoll_, &Device::poll_60sec);
    }
    // Ids are collected first: removeDevice locks the same mutex and erases from devices_, which
    // would invalidate this loop's iterator. An empty enumeration leaves seen empty, so every card
    // goes.
    std::vector<std::uint32_t> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, device] : devices_) {
            if (seen.count(id) == 0) {
                gone.push_back(id);
            }
        }
    }
    for (std::uint32_t id : gone) {
        removeDevice(id, scheduler_);
    }
}

void DeviceManager::start()
{
    if (!stopped_) {
        scheduler_.start();
    }
}

void DeviceManager::stop()
{
    // The scheduler stops first so that it hands no more polls to a pool that is shutting down;
    // once the workers are joined, no poll is running when clear drops the cards.
    scheduler_.stop();
    if (pool_) {
        pool_->shutdown();
    }
    stopped_ = true;
    clear(scheduler_);
}

void DeviceManager::clear(thread::Scheduler& scheduler)
{
    std::unordered_map<std::uint32_t, std::shared_ptr<Device>> dropped;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [task, card] : tasks_) {
            scheduler.cancel(task);
        }
        tasks_.clear();
        dropped.swap(devices_);
    }
    // The cards go outside the mutex: a Device's destructor tears down its
    // REST client, which may take a moment.
}

std::uint64_t DeviceManager::scheduleDevicePoll(std::uint32_t card, std::chrono::milliseconds period,
                                                PollOperation poll)
{
    const std::shared_ptr<Device> device = getDeviceShared(card);
    if (!device) {
        return 0;
    }
    // The task owns nothing: a poll that fires after the card has gone finds lock() empty and does
    // nothing, while one already running keeps its Device alive until it returns.
    std::weak_ptr<Device> weak = device;
    auto task = [weak, poll]() {
        if (const std::shared_ptr<Device> strong = weak.lock()) {
            ((*strong).*poll)();
        }
    };
    const std::uint64_t id = scheduler_.schedulePeriodic(std::move(task), period, pool_);
    std::lock_guard lock(mutex_);
    tasks_[id] = card;
    return id;
}

void DeviceManager::removeDevice(std::uint32_t card, thread::Scheduler& scheduler)
{
    // Declared before the lock, so it is destroyed after the lock is released, and a Device that
    // had its last owner here is torn down outside the mutex.
    std::shared_ptr<Device> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second == card) {
            scheduler.cancel(it->first);
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    const auto found = devices_.find(card);
    if (found != devices_.end()) {
        dropped = std::move(found->second);
        devices_.erase(found);
    }
}

Device* DeviceManager::getDevice(std::uint32_t card)
{
    // The mutex covers only the lookup; the raw pointer is valid only while some owner keeps the
    // card, whereas getDeviceShared returns an owner.
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(card);
    return found != devices_.end() ? found->second.get() : nullptr;
}

std::shared_ptr<Device> DeviceManager::getDeviceShared(std::uint32_t card)
{
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(card);
    return found != devices_.end() ? found->second : nullptr;
}

bool DeviceManager::exists(std::uint32_t card)
{
    std::lock_guard lock(mutex_);
    return devices_.count(card) != 0;
}

void DeviceManager::cancelTask(std::uint64_t taskId)
{
    std::lock_guard lock(mutex_);
    const auto found = tasks_.find(taskId);
    if (found == tasks_.end()) {
        return;
    }
    scheduler_.cancel(taskId);
    tasks_.erase(found);
}

std::vector<std::shared_ptr<Device>> DeviceManager::devices()
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Device>> list;
    list.reserve(devices_.size());
    for (const auto& [id, device] : devices_) {
        list.push_back(device);
    }
    return list;
}

std::vector<std::uint64_t> DeviceManager::tasksOf(std::uint32_t card)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const auto& [task, owner] : tasks_) {
        if (owner == card) {
            ids.push_back(task);
        }
    }
    return ids;
}

void DeviceManager::setPollPeriods(std::chrono::milliseconds fast, std::chrono::milliseconds slow)
{
    // Polls already scheduled keep their period; only a later loadDevices reads these values.
    fastPoll_ = fast;
    slowPoll_ = slow;
}

}  // namespace zir::device
