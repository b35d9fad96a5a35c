#pragma once
// The process-wide state behind the C API of zirCore (exported for the
// programs and tests built on the library's C++ side).
//
// Thread model: none of its own. zir_open, zir_scan, zir_scan_internal,
// zir_close, zir_set_ptp_config and zir_configure_save change it and must
// not overlap any other call of the API; the other per-card calls only read
// g_DeviceManager's presence and look cards up under its mutex.

#include <optional>
#include <vector>

#include "sdk/api/zir_api.h"
#include "sdk/config/CardConfig.h"
#include "sdk/device/DeviceManager.h"

// The boot configuration: loaded by zir_open, edited by zir_set_ptp_config,
// written by zir_configure_save. Empty before the first successful open.
extern zir::config::CardConfig g_CardConfig;
// Present while a scan is in effect.
extern std::optional<zir::device::DeviceManager> g_DeviceManager;
// The records zir_scan's `p_card` points into.
extern std::vector<zir_scan_card_device_t> g_ScanInfo;
// The records zir_scan_internal's `p_tun` points into.
extern std::vector<zir_scan_card_device_internal_t> g_ScanInfo_in;
