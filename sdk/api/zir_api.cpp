// The C API of zirCore over the device manager. Every entry point catches
// everything: no exception crosses the C boundary.

#include "sdk/api/zir_api.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "sdk/api/zir_api_state.h"
#include "sdk/device/Conversions.h"
#include "sdk/device/DeviceEnumeratorMacOS.h"
#include "sdk/device/DeviceFactoryMacOS.h"
#include "sdk/log/zirLog.h"

// Carries out the per-card C calls on devices held by one process-wide manager. A scan rebuilds
// that manager, opens its devices and fills the arrays lent to the caller; per-card calls then go
// through withCard, which finds the device and turns exceptions into status codes. The boot
// configuration lives apart from the scan: zir_open loads it, the PTP configuration calls use it
// in memory, and zir_configure_save writes it out. These globals are not locked here, so a call
// that replaces them must not overlap the others.
zir::config::CardConfig g_CardConfig;
// Holds a value while a scan is in effect. It also keeps the new manager when zir_scan fails on
// opening or reading a card.
std::optional<zir::device::DeviceManager> g_DeviceManager;
// Backs the p_card pointer given to callers, so clearing or growing it ends the validity of an
// earlier result.
std::vector<zir_scan_card_device_t> g_ScanInfo;
// Backs p_tun. Entry i belongs to g_ScanInfo[i], so both must be filled in the same order.
std::vector<zir_scan_card_device_internal_t> g_ScanInfo_in;

namespace {

// Whether g_CardConfig came from a file: saving an empty configuration
// would replace the user's file with nothing.
bool g_CardConfigLoaded = false;

// The common rule of the per-card calls: a scan in effect, a known card id;
// then `work` (which tests its pointers) runs on the card.
template <class Work>
zir_status_t withCard(uint8_t card, Work&& work) noexcept
{
    try {
        if (!g_DeviceManager) {
            return ZIR_ERR_INVALID_ID;
        }
        // The shared pointer keeps the device alive for as long as work runs on it.
        const std::shared_ptr<zir::device::Device> device = g_DeviceManager->getDeviceShared(card);
        if (!device) {
            return ZIR_ERR_NO_DEVICE;
        }
        if (device->connectionLost()) {
            // The driver host this scan found the card through has gone:
            // the card is not there until a scan finds it again.
            return ZIR_ERR_NO_DEVICE;
        }
        // The status of work is returned unchanged; an exception from it lands in the handlers
        // below and reaches the C caller as ZIR_ERR_INTERNAL.
        return work(*device);
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("[{}]unexpected failure: {}", card, e.what());
        return ZIR_ERR_INTERNAL;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

// The read calls: a NULL record is not an error, it just asks for nothing.
template <typename Record>
zir_status_t readCard(uint8_t card, Record* out, zir_status_t (zir::device::Device::*read)(Record&)) noexcept
{
    // The NULL test sits inside the lambda so that the scan and card checks come first: without a
    // scan, a NULL record gives ZIR_ERR_INVALID_ID, not ZIR_OK.
    return withCard(card, [&](zir::device::Device& device) {
        return out == nullptr ? ZIR_OK : (device.*read)(*out);
    });
}

zir_status_t argumentIsNull()
{
    ZIRLOG_ERROR("Argument is NULL");
    return ZIR_ERR_NULL;
}

// Stops the manager, then closes each device, then destroys the manager, so no device is closed
// before the stop request. Without a scan it does nothing, so zir_scan, zir_close and the exit
// handler can each call it without checking first.
void closeScan() noexcept
{
    if (!g_DeviceManager) {
        return;
    }
    try {
        // These references keep the devices alive until close has been called on them, whatever
        // stop does to the manager's own list.
        std::vector<std::shared_ptr<zir::device::Device>> devices = g_DeviceManager->devices();
        g_DeviceManager->stop();
        for (const auto& device : devices) {
            device->close();
        }
        devices.clear();
    } catch (...) {
    }
    // Also reached after an exception, so a failed stop or close still leaves no scan in effect.
    g_DeviceManager.reset();
}

// A process that ends with a scan in effect stops the polls before the
// library's other static objects go: registered after the first scan has
// created what the polls use, the handler runs before those are destroyed.
void closeScanAtExit()
{
    closeScan();
}

void registerExitHandlerOnce()
{
    static bool registered = false;
    if (!registered) {
        // atexit returns 0 on success. After a failure the flag stays false and the next scan
        // tries again.
        registered = std::atexit(closeScanAtExit) == 0;
    }
}

}  // namespace

extern "C" {

zir_status_t zir_get_sw_version(zir_version_t* out)
{
    if (out != nullptr) {
        out->major = 0;
        out->minor = 1;
        out->patch = 1;
    }
    return ZIR_OK;
}

zir_status_t zir_open(const zir_log_config_t* config)
{
    try {
        // Logging is set up first so that a failure to load the configuration can be reported
        // through it.
        zirLog_open(config, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr);
        const std::string path = zir::config::CardConfig::getPath();
        // Loading goes into a local: if it throws, g_CardConfig and g_CardConfigLoaded keep their
        // earlier values and an earlier good load can still be saved.
        zir::config::CardConfig loaded = zir::config::CardConfig::load_from_file(path);
        g_CardConfig = std::move(loaded);
        g_CardConfigLoaded = true;
        ZIRLOG_INFO("Starting ZIR SDK: Config path={}", path);
        return ZIR_OK;
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("{}", e.what());
        return ZIR_ERR_INTERNAL;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

zir_status_t zir_scan(zir_scan_t* out)
{
    // Tested before anything is torn down, so a NULL call leaves the previous scan in place.
    if (out == nullptr) {
        return argumentIsNull();
    }
    try {
        zir::device::DeviceFactoryRegistry registry;
        registry.emplace("macOS", std::make_unique<zir::device::DeviceFactoryMacOS>());
        auto enumerator = std::make_unique<zir::device::DeviceEnumeratorMacOS>();

        // From here on the p_card array of an earlier scan is no longer valid, even if the new
        // scan fails.
        g_ScanInfo.clear();
        closeScan();

        g_DeviceManager.emplace(registry, std::move(enumerator));
        g_DeviceManager->loadDevices();
        g_DeviceManager->start();
        // Must come before the early returns below: a scan that fails there still leaves a manager
        // for the exit handler to close.
        registerExitHandlerOnce();

        const std::vector<std::shared_ptr<zir::device::Device>> devices = g_DeviceManager->devices();
        // Every device is opened before any record is read. The first failure ends the scan, and
        // devices already opened stay so until the next scan or zir_close.
        for (const auto& device : devices) {
            if (!device->open()) {
                ZIRLOG_ERROR("[{}]Open Fail", device->getId());
                return ZIR_ERR_INTERNAL;
            }
        }
        // Each record combines two reads from the device. Any failure becomes ZIR_ERR_INTERNAL, so
        // a network error met here is not passed on as ZIR_ERR_NETWORK.
        for (const auto& device : devices) {
            zir_card_info_t info{};
            if (device->get_card_info(info) != ZIR_OK) {
                ZIRLOG_ERROR("[{}]zir_get_card_info in zir_scan", device->getId());
                return ZIR_ERR_INTERNAL;
            }
            zir_net_config_t net{};
            if (device->get_media_net_config(net) != ZIR_OK) {
                ZIRLOG_ERROR("[{}]zir_get_media_net_config in zir_scan", device->getId());
                return ZIR_ERR_INTERNAL;
            }
            zir_scan_card_device_t record{};
            record.device_id = device->getId();
            record.chip_id = info.chip_id;
            record.ip[0] = net.port[0].ip;
            record.ip[1] = net.port[1].ip;
            g_ScanInfo.push_back(record);
        }
        // The output is written only after every card has been read, so a failed scan keeps the
        // caller's contents.
        out->device_count = static_cast<uint8_t>(g_ScanInfo.size());
        // Taken after the last push_back, because growth can move the array. With no cards the
        // count is 0 and the pointer must not be dereferenced.
        out->p_card = g_ScanInfo.data();
        return ZIR_OK;
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("zir_scan: {}", e.what());
        return ZIR_ERR_INTERNAL;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

zir_status_t zir_scan_internal(zir_scan_internal_t* out)
{
    if (out == nullptr) {
        return argumentIsNull();
    }
    // Scanning into a local leaves the caller's record untouched when the scan fails.
    zir_scan_t scan{};
    const zir_status_t status = zir_scan(&scan);
    if (status != ZIR_OK) {
        return status;
    }
    try {
        g_ScanInfo_in.clear();
        for (uint8_t i = 0; i < scan.device_count; ++i) {
            zir_scan_card_device_internal_t record{};
            // A record is appended even when the lookup finds no device; it then stays zero, which
            // keeps p_tun[i] in step with p_card[i].
            if (const auto device = g_DeviceManager->getDeviceShared(scan.p_card[i].device_id)) {
                device->get_tun_config(record.tun_ip, record.tun_port);
            }
            g_ScanInfo_in.push_back(record);
        }
        out->device_count = scan.device_count;
        out->p_card = scan.p_card;
        out->p_tun = g_ScanInfo_in.data();
        return ZIR_OK;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

zir_status_t zir_close(void)
{
    closeScan();
    // The arrays lent to callers end here, but the loaded configuration stays, so
    // zir_configure_save still works after closing.
    g_ScanInfo.clear();
    g_ScanInfo_in.clear();
    return ZIR_OK;
}

void zir_log_print(zir_log_level_t level, const char* text)
{
    if (text == nullptr) {
        return;
    }
    // The function returns nothing, so a logging failure is dropped rather than let out into C
    // code.
    try {
        zirLog_print(level, text);
    } catch (...) {
    }
}

// ---- Card information, status, network and PTP ---------------------------------

zir_status_t zir_get_card_info(uint8_t card, zir_card_info_t* out)
{
    return readCard(card, out, &zir::device::Device::get_card_info);
}

zir_status_t zir_get_card_status(uint8_t card, zir_card_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_card_status);
}

zir_status_t zir_get_media_net_config(uint8_t card, zir_net_config_t* out)
{
    return readCard(card, out, &zir::device::Device::get_media_net_config);
}

zir_status_t zir_get_ptp_net_config(uint8_t card, zir_net_config_t* out)
{
    return zir_get_media_net_config(card, out);
}

zir_status_t zir_get_net_status(uint8_t card, zir_net_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_net_status);
}

zir_status_t zir_get_ptp_config(uint8_t card, zir_ptp_config_t* out)
{
    // readCard does not fit here, because this device method also takes the shared configuration.
    return withCard(card, [&](zir::device::Device& device) {
        if (out == nullptr) {
            return ZIR_OK;
        }
        return device.get_ptp_config(g_CardConfig, *out);
    });
}

zir_status_t zir_get_ptp_status(uint8_t card, zir_ptp_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_ptp_status);
}

zir_status_t zir_get_epoch_and_2point(uint8_t card, uint64_t* system_before, uint64_t* system_after, uint64_t* ptp)
{
    return withCard(card, [&](zir::device::Device& device) {
        // One NULL among the three skips the whole request, so the other outputs are not filled
        // either.
        if (system_before == nullptr || system_after == nullptr || ptp == nullptr) {
            return ZIR_OK;
        }
        return device.get_epoch_and_2point(*system_before, *system_after, *ptp);
    });
}

zir_status_t zir_set_ptp_config(uint8_t card, const zir_net_config_t* net, const zir_ptp_config_t* ptp)
{
    return withCard(card, [&](zir::device::Device& device) {
        if (net == nullptr || ptp == nullptr) {
            return argumentIsNull();
        }
        // The card is changed first and the configuration in memory only after it has accepted, so
        // a refused change is never recorded or saved.
        const zir_status_t status = device.reconfig_net_work(*net, *ptp);
        if (status != ZIR_OK) {
            return status;
        }
        zir::device::applyPtpChange(g_CardConfig, card, *net, *ptp);
        return ZIR_OK;
    });
}

zir_status_t zir_configure_save(void)
{
    try {
        if (!g_CardConfigLoaded) {
            ZIRLOG_ERROR("zir_configure_save: no configuration was loaded");
            return ZIR_ERR_INTERNAL;
        }
        // Current values are combined with the document they were loaded from, so keys the SDK
        // does not hold survive the save. ordered_json keeps keys in insertion order instead of
        // sorting them.
        const nlohmann::ordered_json document =
            zir::device::mergeKeepingUnknownKeys(g_CardConfig.toJson(), g_CardConfig.sourceDocument());
        // Indents by four spaces and leaves non-ASCII text unescaped. The replace handler
        // substitutes invalid UTF-8, where the default handler would throw and stop the save.
        const std::string text = document.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        zir::config::writeFileAtomically(zir::config::CardConfig::getPath(), text);
        return ZIR_OK;
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("{}", e.what());
        return ZIR_ERR_INTERNAL;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

zir_status_t zir_get_id_selected_ptp_card(uint8_t* card)
{
    if (card == nullptr) {
        return ZIR_ERR_NULL;
    }
    try {
        if (!g_DeviceManager) {
            return ZIR_ERR_INTERNAL;
        }
        // Devices are asked in list order and the first non-zero flag wins: flags 0, 1, 1 give the
        // second card's id. A device whose query fails is skipped, so it does not hide a marked
        // card after it.
        for (const auto& device : g_DeviceManager->devices()) {
            uint8_t flag = 0;
            if (device->selected_ptp_card(flag) == ZIR_OK && flag != 0) {
                *card = device->getId();
                return ZIR_OK;
            }
        }
        return ZIR_ERR_INTERNAL;
    } catch (...) {
        return ZIR_ERR_INTERNAL;
    }
}

// ---- Flash slots ---------------------------------------------------------------------

zir_status_t zir_write_flash_image(uint8_t card, const char* path)
{
    // The path goes on untested, because a NULL path is to be reported only after the flash status
    // checks, which belong to the device.
    return withCard(card, [&](zir::device::Device& device) { return device.upload_image(path); });
}

zir_status_t zir_get_flash_write_status(uint8_t card, zir_flash_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_flash_write_status);
}

zir_status_t zir_select_flash_slot(uint8_t card, const zir_flash_slot_t* slot)
{
    return withCard(card, [&](zir::device::Device& device) {
        // Comes after the card checks, so an unknown card with a NULL slot gives
        // ZIR_ERR_NO_DEVICE.
        if (slot == nullptr) {
            return argumentIsNull();
        }
        return device.select_flash_slot(*slot);
    });
}

zir_status_t zir_get_flash_config(uint8_t card, zir_flash_config_t* out)
{
    return readCard(card, out, &zir::device::Device::get_flash_config);
}

// ---- Stream status ---------------------------------------------------------------------

zir_status_t zir_get_tx_stream_status(uint8_t card, zir_tx_stream_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_tx_stream_status);
}

zir_status_t zir_get_rx_stream_status(uint8_t card, zir_rx_stream_status_t* out)
{
    return readCard(card, out, &zir::device::Device::get_rx_stream_status);
}

// ---- Events ---------------------------------------------------------------------------------

zir_status_t zir_register_callback_func(uint8_t card, zir_event_callback_t callback, void* user)
{
    return withCard(card, [&](zir::device::Device& device) {
        if (callback == nullptr) {
            return argumentIsNull();
        }
        // Registering enables no event; that takes zir_enable_event. The user pointer is passed as
        // it is, so what it points to must stay valid while the callback is registered.
        device.addCallback(callback, user);
        return ZIR_OK;
    });
}

zir_status_t zir_unregister_callback_func(uint8_t card)
{
    return withCard(card, [&](zir::device::Device& device) {
        // Takes no callback argument: a single registration cannot be removed on its own.
        device.removeCallback();
        return ZIR_OK;
    });
}

zir_status_t zir_enable_event(uint8_t card, zir_event_type_t kind)
{
    return withCard(card, [&](zir::device::Device& device) {
        // The kind goes on as a plain number with no range check here, so an unknown value still
        // returns ZIR_OK.
        device.enableEvent(static_cast<uint32_t>(kind));
        return ZIR_OK;
    });
}

zir_status_t zir_disable_event(uint8_t card, zir_event_type_t kind)
{
    return withCard(card, [&](zir::device::Device& device) {
        device.disableEvent(static_cast<uint32_t>(kind));
        return ZIR_OK;
    });
}

}  // extern "C"
