/*
 * Turns register reads from a card's PCI functions and REST replies from its HPS into the C API's
 * records and into events. The operations look up the access or client they need, then fill the
 * caller's record, so some failures leave earlier fields already written. Both polls end in
 * notifyCallbacks, which runs over a copy of the callback list: poll_1sec holds the delivery lock
 * from its register read onwards, while poll_60sec finishes its REST request first and takes that
 * lock only to deliver. The enabled set, the callback list and the poll memory are shared under
 * the card lock, which is released around every callback.
 */
#include "sdk/device/Device.h"

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "sdk/device/Conversions.h"
#include "sdk/log/zirLog.h"

namespace zir::device {

namespace {

// BAR indexes of the registers the SDK reads.
constexpr std::uint8_t kBar0 = 0;
constexpr std::uint8_t kBar1 = 1;

// Identification registers of the ST 2110 function (BAR 0, 64-bit).
constexpr std::uint64_t kFpgaDate = 0x00;
constexpr std::uint64_t kFpgaVersion = 0x08;
constexpr std::uint64_t kChipId = 0x10;
constexpr std::uint64_t kDesignId = 0x18;
constexpr std::uint64_t kAccessCheck = 0x38;

// Usage counters of the ST 2110 function (BAR 1, 32-bit): a reference count
// and one count per port, on each side.
struct UsageRegisters {
    // Offsets, not values. The count at `reference` is the divisor for both port counts of the
    // same side.
    std::uint64_t reference;
    std::uint64_t primary;
    std::uint64_t secondary;
};
constexpr UsageRegisters kTxUsage{0x21430, 0x21460, 0x214A0};
constexpr UsageRegisters kRxUsage{0x31830, 0x31860, 0x318E0};

// Stream capacity registers (BAR 1, 32-bit): video, audio, ancillary.
struct CapacityRegisters {
    std::uint64_t video;
    std::uint64_t audio;
    std::uint64_t anc;
};
constexpr CapacityRegisters kTxCapacity{0x20004, 0x20404, 0x20804};
constexpr CapacityRegisters kRxCapacity{0x30004, 0x30404, 0x30804};

constexpr std::uint32_t kCapacityFlag25 = 1u << 25;
constexpr std::uint32_t kCapacityFlag26 = 1u << 26;

constexpr std::uint32_t kMacTextLength = 17;
constexpr std::uint32_t kReportedPortSpeed = 100;

// Expects colon-style text of 17 characters; anything beyond the first 17 is dropped.
void copyMac(const std::string& hwAddr, char (&field)[20])
{
    if (hwAddr.size() >= kMacTextLength) {
        std::memcpy(field, hwAddr.data(), kMacTextLength);
    } else {
        // At most 16 characters get here, so with the terminator no more than 17 of the field's 20
        // bytes are written.
        std::memcpy(field, hwAddr.c_str(), hwAddr.size() + 1);
    }
}

// A template because the transmit and receive records are separate types that share these field
// names; `transmit` must agree with the register set passed in. Fields are written as the reads
// succeed, so an error can leave `out` partly updated.
template <class Status>
zir_status_t readStreamStatus(access::IDeviceAccess& access, const CapacityRegisters& registers, Status& out,
                              bool transmit)
{
    std::uint32_t value = 0;
    if (access.readRegister32(kBar1, registers.video, value) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    // The video register carries both the capacity and the two flags. For example, 0x02000010
    // gives video_max 16, flag25 1 and flag26 0. The audio and ancillary registers are used for
    // their low 8 bits only.
    out.video_max = static_cast<std::uint8_t>(value & 0xFF);
    out.flag25 = (value & kCapacityFlag25) != 0 ? 1 : 0;
    out.flag26 = (value & kCapacityFlag26) != 0 ? 1 : 0;
    if (access.readRegister32(kBar1, registers.audio, value) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    out.audio_max = static_cast<std::uint8_t>(value & 0xFF);
    if (access.readRegister32(kBar1, registers.anc, value) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    out.anc_max = static_cast<std::uint8_t>(value & 0xFF);
    const int status = transmit ? access.getTxUseResourceData(out.video_in_use, out.audio_in_use, out.anc_in_use)
                                : access.getRxUseResourceData(out.video_in_use, out.audio_in_use, out.anc_in_use);
    if (status != 0) {
        if (transmit) {
            ZIRLOG_ERROR("getTxUseResourceData");
        }
        return ZIR_ERR_INTERNAL;
    }
    return ZIR_OK;
}

// Reads all three counters before writing a result, so a failed read leaves `primary` and
// `secondary` as they were.
zir_status_t readUsage(access::IDeviceAccess& access, const UsageRegisters& registers, double& primary,
                       double& secondary)
{
    std::uint32_t reference = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (access.readRegister32(kBar1, registers.reference, reference) != 0 ||
        access.readRegister32(kBar1, registers.primary, first) != 0 ||
        access.readRegister32(kBar1, registers.secondary, second) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    // The percentage carries a factor of two: a count of 250 against a reference of 1000 gives 50,
    // and half the reference already gives 100. A reference of 0 gives 0 instead of a division by
    // zero.
    primary = usagePercent(first, reference);
    secondary = usagePercent(second, reference);
    return ZIR_OK;
}

// Holds the delivery lock and names the thread that holds it.
class DeliveryScope {
public:
    DeliveryScope(std::mutex& lock, std::atomic<std::thread::id>& thread) : guard_(lock), thread_(thread)
    {
        // Stored only once guard_ owns the lock, so the id names the actual holder and not a
        // thread still waiting.
        thread_.store(std::this_thread::get_id());
    }
    // The body runs before guard_ is destroyed, so the id is cleared while the lock is still held.
    // Clearing it after the release could wipe the id the next holder had just stored.
    ~DeliveryScope() { thread_.store(std::thread::id{}); }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    std::atomic<std::thread::id>& thread_;
};

}  // namespace

// Takes ownership of the accesses and the REST client without opening them; open() does that.
Device::Device(DeviceInfo info, std::vector<std::unique_ptr<access::IDeviceAccess>> accesses,
               std::unique_ptr<rest::IRestApiClient> rest)
    : info_(std::move(info)), accesses_(std::move(accesses)), rest_(std::move(rest))
{
}

// Destroys the members without calling close().
Device::~Device() = default;

bool Device::connectionLost()
{
    for (const auto& access : accesses_) {
        if (access && access->connectionLost()) {
            return true;
        }
    }
    return false;
}

// The pointer stays owned by accesses_, which is not changed after construction, so it is valid as
// long as the Device. Null entries are skipped, and callers must handle a null result.
access::IDeviceAccess* Device::accessOf(std::uint32_t function) const
{
    for (const auto& access : accesses_) {
        if (access && access->getFunctionNumber() == function) {
            return access.get();
        }
    }
    return nullptr;
}

// ---- Open and close -----------------------------------------------------------

bool Device::open()
{
    // A null entry counts as a failure here, although other loops skip it. Accesses opened before
    // the failing one stay open; close() covers them because it walks the whole list.
    for (const auto& access : accesses_) {
        if (!access || access->open() != 0) {
            return false;
        }
    }
    return rest_ && rest_->open() == 0;
}

void Device::close()
{
    for (const auto& access : accesses_) {
        if (access) {
            access->close();
        }
    }
    if (rest_) {
        rest_->close();
    }
}

// ---- Events -----------------------------------------------------------------------

void Device::addCallback(zir_event_callback_t callback, void* user)
{
    std::lock_guard lock(lock_);
    // There is no check for duplicates: a callback added twice is called twice per event. A
    // delivery already under way works on its own copy, so a new entry is first called by the next
    // one.
    callbacks_.emplace_back(callback, user);
}

void Device::removeCallback()
{
    {
        std::lock_guard lock(lock_);
        callbacks_.clear();
        // Raised under the same lock as the clear, so a delivery that copied the old list sees the
        // new number before its next callback and stops. Adding a callback does not raise it and
        // so does not cut a delivery short.
        ++callbackGeneration_;
    }
    // The card lock has been released by now, which keeps the lock order. Inside a callback this
    // thread already holds deliveryLock_, and locking it again would deadlock. With no delivery
    // running the stored id is the default one, which matches no running thread, so the lock is
    // taken and released at once.
    if (deliveringThread_.load() != std::this_thread::get_id()) {
        // A delivery that copied the old list may still be calling it.
        std::lock_guard wait(deliveryLock_);
    }
}

void Device::enableEvent(std::uint32_t kind)
{
    std::lock_guard lock(lock_);
    // A set, not a counter: enabling a kind twice is undone by a single disableEvent.
    enabled_.insert(kind);
}

void Device::disableEvent(std::uint32_t kind)
{
    std::lock_guard lock(lock_);
    enabled_.erase(kind);
}

bool Device::isEventEnabled(std::uint32_t kind) const
{
    std::lock_guard lock(lock_);
    return enabled_.count(kind) != 0;
}

void Device::notifyCallbacks(std::uint32_t kind, const void* data)
{
    // Copied with its generation under one lock, so the two belong together. Running on the copy
    // lets a callback change callbacks_ without invalidating this loop.
    std::vector<std::pair<zir_event_callback_t, void*>> callbacks;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        callbacks = callbacks_;
        generation = callbackGeneration_;
    }
    for (const auto& [callback, user] : callbacks) {
        {
            std::lock_guard lock(lock_);
            // Checked before each callback, not once per delivery: if the first of three callbacks
            // calls removeCallback, the other two are skipped.
            if (callbackGeneration_ != generation) {
                return;  // the list was removed by an earlier callback
            }
        }
        // addCallback accepts a null callback, so it is filtered out here.
        if (callback != nullptr) {
            callback(info_.id, static_cast<zir_event_type_t>(kind), data, user);
        }
    }
}

// For callers that do not hold the delivery lock yet. poll_1sec holds it already and calls
// notifyCallbacks directly; going through here would lock the same non-recursive mutex twice.
void Device::deliver(std::uint32_t kind, const void* data)
{
    const DeliveryScope delivery(deliveryLock_, deliveringThread_);
    notifyCallbacks(kind, data);
}

// ---- Polls --------------------------------------------------------------------------

bool Device::poll_1sec()
{
    // Held for the whole poll, so that its events go out in the order the
    // memory saw the changes.
    const DeliveryScope delivery(deliveryLock_, deliveringThread_);
    access::IDeviceAccess* access = copyEngine();
    if (access == nullptr) {
        return false;
    }
    std::uint64_t response = 0;
    // A failed read leaves the poll memory untouched, so a change missed now is still reported by
    // the next poll that succeeds. As an example of the layout, 0x4C0 means both links are up and
    // HPS state 4, which is reported as 3.
    if (access->readRegister64(kBar0, kHps2HostRsp, response) != 0) {
        return false;
    }
    // A unique_lock, because it has to be released around each callback: a callback may call
    // enableEvent or removeCallback, which take the same lock.
    std::unique_lock lock(lock_);
    // The memory is compared and updated only while the kind is enabled. A change during a
    // disabled period is therefore reported after re-enabling, if the state still differs from the
    // last one seen.
    if (enabled_.count(ZIR_EVENT_PTP_STATE) != 0) {
        const std::uint8_t state = ptpStateFromResponse(response);
        if (state != lastPtpState_) {
            // Updated before the lock is released, so the memory already matches the event when
            // the callbacks run.
            lastPtpState_ = state;
            lock.unlock();
            notifyCallbacks(ZIR_EVENT_PTP_STATE, &state);
            // Taken again because the link part reads enabled_ and the link memory. A callback
            // that has just disabled the link kind takes effect in this same poll.
            lock.lock();
        }
    }
    if (enabled_.count(ZIR_EVENT_LINK) != 0) {
        const bool primary = (response & kRspPrimaryLink) != 0;
        const bool secondary = (response & kRspSecondaryLink) != 0;
        // Starts zeroed, and only a port that changed is filled in. If the secondary link comes up
        // while the primary stays up, the event has primary_changed 0 and primary_up 0, so an
        // `_up` field means something only when its `_changed` field is 1.
        zir_event_link_t link{};
        if (primary != lastPrimaryLink_) {
            lastPrimaryLink_ = primary;
            link.primary_changed = 1;
            link.primary_up = primary ? 1 : 0;
        }
        if (secondary != lastSecondaryLink_) {
            lastSecondaryLink_ = secondary;
            link.secondary_changed = 1;
            link.secondary_up = secondary ? 1 : 0;
        }
        // Changes on both ports in one poll go out as a single event.
        if (link.primary_changed != 0 || link.secondary_changed != 0) {
            lock.unlock();
            notifyCallbacks(ZIR_EVENT_LINK, &link);
        }
    }
    return true;
}

bool Device::poll_60sec()
{
    zir_event_temperature_t data{};
    {
        std::lock_guard lock(lock_);
        // Tested before the request, so a disabled event causes no REST traffic.
        if (enabled_.count(ZIR_EVENT_TEMPERATURE) == 0 || !rest_) {
            return false;
        }
    }
    // The request runs without the card lock: an HPS that does not answer
    // holds it for the transport's time-outs and retries.
    hps_hwmon reply;
    if (rest_->get_hwmon_info(reply) != 0) {
        ZIRLOG_ERROR("Fail get_hwmon_info");
        return false;
    }
    SystemMonitorData monitor;
    if (!monitorFromHwmon(reply, monitor)) {
        // Nothing is known of the sensors, so nothing is reported as over
        // its maximum.
        ZIRLOG_ERROR("Fail parse_json_to_struct_cpp");
        return false;
    }
    // One sensor over its maximum is enough to send the event, but the record carries the readings
    // of all sensors. Reaching the maximum counts: an input equal to max sets `exceeded`.
    bool exceeded = false;
    for (std::uint32_t i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        const zir_temperature_t& record = monitor.temperature[i];
        zir_event_temperature_sensor_t& sensor = data.sensor[i];
        sensor.sensor = record.sensor;
        sensor.input = record.input;
        sensor.max = record.max;
        sensor.critical = record.critical;
        // Signed: a reading below 0 °C is not above any maximum.
        sensor.exceeded = monitor.reported[i] && record.input >= record.max ? 1 : 0;
        exceeded = exceeded || sensor.exceeded != 0;
    }
    // No earlier result is remembered, so the event is repeated at every poll for as long as a
    // sensor stays at or over its maximum.
    if (exceeded) {
        deliver(ZIR_EVENT_TEMPERATURE, &data);
    }
    return true;
}

// ---- Card information, status, network and PTP -----------------------------------

zir_status_t Device::get_card_info(zir_card_info_t& out)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    // The two arrays are paired by index, so their order and the loop's count of 4 must be changed
    // together.
    std::uint64_t* fields[] = {&out.fpga_date, &out.fpga_version, &out.chip_id, &out.design_id};
    const std::uint64_t offsets[] = {kFpgaDate, kFpgaVersion, kChipId, kDesignId};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t value = 0;
        if (access->readRegister64(kBar0, offsets[i], value) != 0) {
            return ZIR_ERR_INTERNAL;
        }
        *fields[i] = value;
    }
    // The value itself is discarded; only whether the register can be read decides the result.
    std::uint64_t check = 0;
    if (access->readRegister64(kBar0, kAccessCheck, check) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    out.reserved = 0;
    // A fixed value, not read from the card.
    out.port[0].speed = kReportedPortSpeed;
    out.port[1].speed = kReportedPortSpeed;
    if (rest_) {
        // Uses the list the client already holds instead of making a request. Without a client or
        // a matching interface, mac_addr keeps the caller's contents and the call still succeeds.
        // If a name occurs twice, the last entry wins.
        for (const inteface_info& interface : rest_->interface_list) {
            if (interface.if_name == "maceth0") {
                copyMac(interface.hw_addr, out.port[0].mac_addr);
            } else if (interface.if_name == "maceth1") {
                copyMac(interface.hw_addr, out.port[1].mac_addr);
            }
        }
    }
    return ZIR_OK;
}

zir_status_t Device::get_card_status(zir_card_status_t& out)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr || !rest_) {
        return ZIR_ERR_INTERNAL;
    }
    hps_hwmon reply;
    if (rest_->get_hwmon_info(reply) != 0) {
        ZIRLOG_ERROR("Fail get_hwmon_info");
        return ZIR_ERR_NETWORK;
    }
    SystemMonitorData monitor;
    if (!monitorFromHwmon(reply, monitor)) {
        ZIRLOG_ERROR("Fail parse_json_to_struct_cpp");
        return ZIR_ERR_INTERNAL;
    }
    // Nothing is written to `out` until the monitor reply has been converted. If the link status
    // fails after this, the temperatures and board power are already filled in.
    for (std::uint32_t i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        out.temperature[i] = monitor.temperature[i];
    }
    out.board_power = monitor.board_power;
    std::uint8_t speed = 0;
    std::uint8_t width = 0;
    if (access->getLinkStatus(speed, width) != 0) {
        ZIRLOG_ERROR("Fail getLinkStatus");
        return ZIR_ERR_INTERNAL;
    }
    out.pci_link_width = width;
    out.pci_link_speed = speed;
    return ZIR_OK;
}

zir_status_t Device::get_media_net_config(zir_net_config_t& out)
{
    if (!rest_) {
        return ZIR_ERR_INTERNAL;
    }
    std::vector<inteface_info> interfaces;
    if (rest_->get_interface_info(interfaces) != 0) {
        ZIRLOG_ERROR("Fail get_interface_info");
        return ZIR_ERR_NETWORK;
    }
    const char* names[2] = {"maceth0", "maceth1"};
    for (int i = 0; i < 2; ++i) {
        // The first interface with the name is used. A port without one keeps its contents, as do
        // the port fields not set here.
        for (const inteface_info& interface : interfaces) {
            if (interface.if_name == names[i]) {
                out.port[i].ip = addressFromText(interface.ip_addr);
                out.port[i].prefix = prefixFromNetmask(interface.netmask);
                break;
            }
        }
    }
    return ZIR_OK;
}

zir_status_t Device::reconfig_net_work(const zir_net_config_t& net, const zir_ptp_config_t& ptp)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr || !rest_) {
        return ZIR_ERR_INTERNAL;
    }
    std::uint32_t tunnelIp = 0;
    std::uint32_t tunnelPort = 0;
    // The call delivers the address and the port together; only the address goes into the command.
    access->getTunIP(tunnelIp, tunnelPort);
    if (rest_->reconfig_network(buildReconfigCommand(net, ptp, tunnelIp)) != 0) {
        ZIRLOG_ERROR("Fail reconfig_network");
        return ZIR_ERR_NETWORK;
    }
    // Locked only after the request has succeeded, so readers of the applied configuration do not
    // wait for the HPS, and a failed request leaves the previous one in place.
    std::lock_guard lock(appliedMutex_);
    appliedPtp_ = ptp;
    return ZIR_OK;
}

std::optional<zir_ptp_config_t> Device::get_applied_ptp_config() const
{
    std::lock_guard lock(appliedMutex_);
    return appliedPtp_;
}

zir_status_t Device::get_ptp_config(const config::CardConfig& config, zir_ptp_config_t& out) const
{
    ptpConfigFromCardConfig(config, info_.id, out);
    if (const std::optional<zir_ptp_config_t> applied = get_applied_ptp_config()) {
        // Replaces the whole record, including fields the boot configuration has no source for;
        // nothing is merged field by field.
        out = *applied;
    }
    return ZIR_OK;
}

zir_status_t Device::get_net_status(zir_net_status_t& out)
{
    // Both functions are needed: the link bits come from the copy-engine function, the usage
    // counters from the ST 2110 function.
    access::IDeviceAccess* engine = copyEngine();
    access::IDeviceAccess* access = st2110();
    if (engine == nullptr || access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    std::uint64_t response = 0;
    if (engine->readRegister64(kBar0, kHps2HostRsp, response) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    // Both values are written, so that a record used again after a link went
    // down does not keep saying "up".
    out.port[0].link_up = (response & kRspPrimaryLink) != 0 ? 1 : 0;
    out.port[1].link_up = (response & kRspSecondaryLink) != 0 ? 1 : 0;
    // The link fields are set by now, so a failing counter read returns an error with valid link
    // states in `out`. The receive usage is read only if the transmit usage succeeded.
    zir_status_t status = readUsage(*access, kTxUsage, out.port[0].tx_usage, out.port[1].tx_usage);
    if (status != ZIR_OK) {
        return status;
    }
    return readUsage(*access, kRxUsage, out.port[0].rx_usage, out.port[1].rx_usage);
}

zir_status_t Device::get_ptp_status(zir_ptp_status_t& out)
{
    access::IDeviceAccess* engine = copyEngine();
    access::IDeviceAccess* access = st2110();
    if (engine == nullptr || access == nullptr || !rest_) {
        return ZIR_ERR_INTERNAL;
    }
    std::uint64_t response = 0;
    if (engine->readRegister64(kBar0, kHps2HostRsp, response) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    // Filled in order: state and time from registers, then the master's data over REST. An HPS
    // that does not answer gives ZIR_ERR_NETWORK with the first two already written.
    out.state = ptpStateFromResponse(response);
    std::uint64_t ptpTime = 0;
    if (access->getPtpTai(ptpTime) != 0) {
        return ZIR_ERR_INTERNAL;
    }
    out.ptp_time = ptpTime;
    PtpMaster master;
    if (rest_->get_ptp_master(master) != 0) {
        return ZIR_ERR_NETWORK;
    }
    out.utc_offset_valid = master.currentUtcOffsetValid != 0 ? 1 : 0;
    out.utc_offset = master.currentUtcOffset;
    std::uint64_t grandmaster = 0;
    // A text that does not begin with a hexadecimal digit, or whose value exceeds 64 bits, fails
    // the call even though the UTC offset fields are already set.
    if (!leadingHex(master.grandmasterIdentity, grandmaster)) {
        ZIRLOG_ERROR("Fail parse grandmasterIdentity={}", master.grandmasterIdentity);
        return ZIR_ERR_INTERNAL;
    }
    out.grandmaster_id = grandmaster;
    return ZIR_OK;
}

zir_status_t Device::get_tun_config(std::uint32_t& ip, std::uint32_t& port)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    access->getTunIP(ip, port);
    return ZIR_OK;
}

zir_status_t Device::selected_ptp_card(std::uint8_t& flag)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    flag = access->selected_ptp_card();
    return ZIR_OK;
}

zir_status_t Device::get_epoch_and_2point(std::uint64_t& before, std::uint64_t& after, std::uint64_t& ptp)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    return static_cast<zir_status_t>(access->getEpochAnd2point(before, after, ptp));
}

// ---- Flash slots ----------------------------------------------------------------------

std::optional<zir_flash_status_t> Device::readFlashStatus()
{
    if (!rest_) {
        return std::nullopt;
    }
    const std::string text = rest_->get_fw_status();
    // An empty text stands for a failed request, so it is kept apart from a busy flash.
    if (text.empty()) {
        return std::nullopt;
    }
    // Only the exact text "idle" counts as idle; any other non-empty text is reported as busy.
    return text == "idle" ? ZIR_FLASH_IDLE : ZIR_FLASH_BUSY;
}

zir_status_t Device::get_flash_write_status(zir_flash_status_t& out)
{
    const std::optional<zir_flash_status_t> status = readFlashStatus();
    if (!status) {
        return ZIR_ERR_NETWORK;
    }
    out = *status;
    return ZIR_OK;
}

zir_status_t Device::upload_image(const char* path)
{
    // The status comes before the path check, so a null path during a write gives
    // ZIR_ERR_INVALID_OPERATION, not ZIR_ERR_NULL. A status that was read also proves that rest_
    // is set, which the calls below rely on.
    const std::optional<zir_flash_status_t> status = readFlashStatus();
    if (!status) {
        return ZIR_ERR_NETWORK;
    }
    if (*status == ZIR_FLASH_BUSY) {
        ZIRLOG_ERROR("Can't write now. Status={}", *status);
        return ZIR_ERR_INVALID_OPERATION;
    }
    if (path == nullptr) {
        ZIRLOG_ERROR("Argument is NULL");
        return ZIR_ERR_NULL;
    }
    // The start request is sent only if the upload succeeded.
    if (rest_->fw_upload(path) != 0 || rest_->fw_start(true, "") != 0) {
        return ZIR_ERR_NETWORK;
    }
    // Waits for the write to begin, not to finish: ZIR_OK means that busy was seen. With 10 checks
    // and a 100 ms pause after each idle one, the time-out comes after at least one second plus
    // the time of the requests.
    for (int i = 0; i < kFlashStartChecks; ++i) {
        const std::optional<zir_flash_status_t> now = readFlashStatus();
        if (!now) {
            ZIRLOG_ERROR("Fail get_fw_status after starting the flash write");
            return ZIR_ERR_NETWORK;
        }
        if (*now == ZIR_FLASH_BUSY) {
            return ZIR_OK;
        }
        std::this_thread::sleep_for(kFlashStartPause);
    }
    ZIRLOG_ERROR("Flash write did not start");
    return ZIR_ERR_TIMEOUT;
}

zir_status_t Device::select_flash_slot(zir_flash_slot_t slot)
{
    // The range test relies on USER1 being the lowest slot value and USER2 the highest. It comes
    // first, so a bad slot is reported even without a REST client.
    if (slot > ZIR_FLASH_SLOT_USER2 || slot < ZIR_FLASH_SLOT_USER1) {
        return ZIR_ERR_INVALID_PARAMETER;
    }
    if (!rest_ || rest_->fw_switch(static_cast<std::uint8_t>(slot & 0xFF)) != 0) {
        return ZIR_ERR_NETWORK;
    }
    return ZIR_OK;
}

zir_status_t Device::get_flash_config(zir_flash_config_t& out)
{
    if (!rest_) {
        return ZIR_ERR_INTERNAL;
    }
    std::string user1;
    std::string user2;
    if (rest_->get_firmware_info(user1, user2) != 0) {
        return ZIR_ERR_NETWORK;
    }
    std::uint64_t first[2] = {};
    std::uint64_t second[2] = {};
    bool firstMarked = false;
    bool secondMarked = false;
    std::string error;
    // The second text is parsed only if the first was valid, so `error` holds the reason of the
    // one that failed. `out` is written only after both have passed.
    if (!parse_hex_string_with_flag(user1, first, firstMarked, &error) ||
        !parse_hex_string_with_flag(user2, second, secondMarked, &error)) {
        ZIRLOG_ERROR("Fail get_flash_config: {}", error);
        return ZIR_ERR_INTERNAL;
    }
    out.user1_md5[0] = first[0];
    out.user1_md5[1] = first[1];
    out.user2_md5[0] = second[0];
    out.user2_md5[1] = second[1];
    // 0 means the first slot boots next, 1 the second, and 2 that neither text carried the mark.
    // If both carry it, the first slot wins.
    out.next_boot = firstMarked ? 0 : (secondMarked ? 1 : 2);
    return ZIR_OK;
}

// ---- Stream status ------------------------------------------------------------------------

zir_status_t Device::get_tx_stream_status(zir_tx_stream_status_t& out)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    // The last argument selects the transmit resource counts and must match kTxCapacity.
    return readStreamStatus(*access, kTxCapacity, out, true);
}

zir_status_t Device::get_rx_stream_status(zir_rx_stream_status_t& out)
{
    access::IDeviceAccess* access = st2110();
    if (access == nullptr) {
        return ZIR_ERR_INTERNAL;
    }
    return readStreamStatus(*access, kRxCapacity, out, false);
}

}  // namespace zir::device
