#pragma once
// One card inside the card SDK: its register accesses (one per PCI
// function), the REST client of its HPS, the event callbacks and enabled
// event kinds, and the two polls the device manager schedules:
// - poll_1sec reads the HPS-to-host response register of the copy-engine
//   function and raises link and PTP-state events on change;
// - poll_60sec reads the HPS hardware monitor and raises an over-temperature
//   event while any reported sensor is at or above its maximum.
// The C API forwards every per-card call to the card's Device.
//
// Thread model:
// - The polls run on the device manager's pool workers. They hold the card
//   lock only to read and update the enabled set and the poll memory, never
//   during a REST request or a callback, so a silent HPS does not hold up
//   the registration calls.
// - Callbacks run on the poll's worker, outside the card lock, one at a time
//   per card (the delivery lock serialises the two polls' deliveries), in
//   registration order. A callback may call the registration calls of its
//   own card; a removeCallback made there stops the rest of that delivery.
// - addCallback, removeCallback, enableEvent, disableEvent and
//   isEventEnabled take the card lock. removeCallback made outside a
//   callback also waits for a delivery in progress, so that no callback of
//   the removed list runs after it returns.
// - The forwarded operations take no lock and may run beside a poll and
//   beside each other; they touch only the accesses and the REST client,
//   which are thread-safe, and the applied PTP configuration, which has its
//   own mutex.
// - A card that lacks its ST 2110 (function 0) or copy-engine (function 1)
//   access fails the operations that need it with ZIR_ERR_INTERNAL; its
//   polls do nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/access/IDeviceAccess.h"
#include "sdk/access/IRestApiClient.h"
#include "sdk/api/zir_api.h"
#include "sdk/config/CardConfig.h"
#include "sdk/device/DeviceInfo.h"

namespace zir::device {

class Device {
public:
    Device(DeviceInfo info, std::vector<std::unique_ptr<access::IDeviceAccess>> accesses,
           std::unique_ptr<rest::IRestApiClient> rest);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint8_t getId() const { return info_.id; }
    const DeviceInfo& info() const { return info_; }
    // True once the driver host has gone from any of the card's functions:
    // the card is no longer there for this scan.
    bool connectionLost();

    // ---- Open and close (inside zir_scan and zir_close only) --------------

    // Opens every access, then the REST client; false at the first failure.
    bool open();
    // Closes every access and the REST client.
    void close();

    // ---- Polls (the result is ignored by the scheduler) -------------------

    bool poll_1sec();
    bool poll_60sec();

    // ---- Events -------------------------------------------------------------

    void addCallback(zir_event_callback_t callback, void* user);
    void removeCallback();
    void enableEvent(std::uint32_t kind);
    void disableEvent(std::uint32_t kind);
    // Takes the card lock (a reader without it would race with enableEvent).
    bool isEventEnabled(std::uint32_t kind) const;
    // Calls every callback with (card id, kind, data, user), in registration
    // order, without the card lock (the list is copied under it first).
    // `data` must stay valid until the call returns.
    void notifyCallbacks(std::uint32_t kind, const void* data);

    // ---- Operations forwarded by the C API ---------------------------------

    zir_status_t get_card_info(zir_card_info_t& out);
    zir_status_t get_card_status(zir_card_status_t& out);
    zir_status_t get_media_net_config(zir_net_config_t& out);
    // Sends the reconfiguration command; on success keeps `ptp` as the
    // applied PTP configuration.
    zir_status_t reconfig_net_work(const zir_net_config_t& net, const zir_ptp_config_t& ptp);
    zir_status_t get_net_status(zir_net_status_t& out);
    // The PTP configuration applied since this scan, if any.
    std::optional<zir_ptp_config_t> get_applied_ptp_config() const;
    // The PTP values of `config` (the boot configuration) for this card,
    // overridden by the applied PTP configuration when there is one.
    zir_status_t get_ptp_config(const config::CardConfig& config, zir_ptp_config_t& out) const;
    zir_status_t get_ptp_status(zir_ptp_status_t& out);
    zir_status_t get_tun_config(std::uint32_t& ip, std::uint32_t& port);
    // The selected-PTP flag of the ST 2110 function; ZIR_ERR_INTERNAL
    // without that function.
    zir_status_t selected_ptp_card(std::uint8_t& flag);
    // The driver client's result unchanged; ZIR_ERR_INTERNAL without the
    // ST 2110 function.
    zir_status_t get_epoch_and_2point(std::uint64_t& before, std::uint64_t& after, std::uint64_t& ptp);

    zir_status_t upload_image(const char* path);
    zir_status_t get_flash_write_status(zir_flash_status_t& out);
    zir_status_t select_flash_slot(zir_flash_slot_t slot);
    zir_status_t get_flash_config(zir_flash_config_t& out);
    zir_status_t get_tx_stream_status(zir_tx_stream_status_t& out);
    zir_status_t get_rx_stream_status(zir_rx_stream_status_t& out);

    // How long upload_image waits for the HPS to report the write busy:
    // this many status reads, this far apart.
    static constexpr int kFlashStartChecks = 10;
    static constexpr std::chrono::milliseconds kFlashStartPause{100};

private:
    // The first access of the list with that PCI function number, or null.
    access::IDeviceAccess* accessOf(std::uint32_t function) const;
    access::IDeviceAccess* st2110() const { return accessOf(0); }
    access::IDeviceAccess* copyEngine() const { return accessOf(1); }

    // Reads the status text; nullopt when the request failed.
    std::optional<zir_flash_status_t> readFlashStatus();

    // Calls the callbacks under the delivery lock (see the thread model).
    void deliver(std::uint32_t kind, const void* data);

    const DeviceInfo info_;
    std::vector<std::unique_ptr<access::IDeviceAccess>> accesses_;
    std::unique_ptr<rest::IRestApiClient> rest_;

    // Lock order: deliveryLock_ before lock_; neither is held by a REST
    // request, and lock_ is never held while a callback runs.
    std::mutex deliveryLock_;  // held while callbacks run
    // The worker that holds deliveryLock_, so that a removeCallback from a
    // callback does not wait for its own delivery.
    std::atomic<std::thread::id> deliveringThread_{};
    mutable std::mutex lock_;  // the card lock
    std::vector<std::pair<zir_event_callback_t, void*>> callbacks_;  // guarded by lock_
    // Counts removeCallback calls, so that a delivery stops after one.
    std::uint64_t callbackGeneration_ = 0;  // guarded by lock_
    std::unordered_set<std::uint32_t> enabled_;                      // guarded by lock_
    // Poll memory (guarded by lock_): link down and PTP state 0 before the
    // first poll, so the first poll after enabling reports links that are up
    // and a PTP state other than 0.
    bool lastPrimaryLink_ = false;
    bool lastSecondaryLink_ = false;
    std::uint8_t lastPtpState_ = ZIR_PTP_STATE_INITIALIZE;

    mutable std::mutex appliedMutex_;
    std::optional<zir_ptp_config_t> appliedPtp_;  // guarded by appliedMutex_
};

}  // namespace zir::device
