/* Compiled as C: proves the public header is valid C11 and hands the C++
 * test the record sizes and offsets a C caller sees. */
#include "sdk/api/zir_api.h"

#include <stddef.h>

#include "sdk/api/tests/zir_api_c_layout.h"

/* Builds a constant table of record sizes and field offsets as the C compiler sees them, and lends
   it to the C++ side for comparison. A separate check calls the version entry point from C. ROW
   makes the name text from its own arguments, so ROW(zir_scan_card_device_t, chip_id) gives
   "zir_scan_card_device_t.chip_id" with the value 8. */
#define ROW(type, field) {#type "." #field, offsetof(type, field)}

/* Rows with a subscript also catch a wrong element size: port[1].speed in zir_card_info_t is 36 +
   24 + 20 = 80. */
static const struct zir_c_layout kLayout[] = {
    {"zir_scan_card_device_t", sizeof(zir_scan_card_device_t)},
    ROW(zir_scan_card_device_t, chip_id),
    ROW(zir_scan_card_device_t, ip),
    {"zir_scan_t", sizeof(zir_scan_t)},
    ROW(zir_scan_t, p_card),
    {"zir_scan_internal_t", sizeof(zir_scan_internal_t)},
    ROW(zir_scan_internal_t, p_tun),
    {"zir_card_info_t", sizeof(zir_card_info_t)},
    ROW(zir_card_info_t, design_id),
    ROW(zir_card_info_t, reserved),
    ROW(zir_card_info_t, port[0].mac_addr),
    ROW(zir_card_info_t, port[0].speed),
    ROW(zir_card_info_t, port[1].mac_addr),
    ROW(zir_card_info_t, port[1].speed),
    {"zir_card_status_t", sizeof(zir_card_status_t)},
    ROW(zir_card_status_t, board_power),
    ROW(zir_card_status_t, pci_link_width),
    ROW(zir_card_status_t, pci_link_speed),
    {"zir_net_config_t", sizeof(zir_net_config_t)},
    ROW(zir_net_config_t, port[1].ip),
    ROW(zir_net_config_t, port[1].vlan_id),
    {"zir_ptp_config_t", sizeof(zir_ptp_config_t)},
    ROW(zir_ptp_config_t, ttl[1]),
    {"zir_net_status_t", sizeof(zir_net_status_t)},
    ROW(zir_net_status_t, port[1].link_up),
    ROW(zir_net_status_t, port[1].rx_usage),
    {"zir_ptp_status_t", sizeof(zir_ptp_status_t)},
    ROW(zir_ptp_status_t, grandmaster_id),
    {"zir_flash_config_t", sizeof(zir_flash_config_t)},
    ROW(zir_flash_config_t, next_boot),
    {"zir_tx_stream_status_t", sizeof(zir_tx_stream_status_t)},
    {"zir_rx_stream_status_t", sizeof(zir_rx_stream_status_t)},
    {"zir_event_link_t", sizeof(zir_event_link_t)},
    {"zir_event_temperature_t", sizeof(zir_event_temperature_t)},
    ROW(zir_event_temperature_t, sensor[6].critical),
};

/* The table has static storage, so the caller must not free it; rows must not be NULL. */
size_t zir_c_layout_table(const struct zir_c_layout** rows)
{
    *rows = kLayout;
    return sizeof(kLayout) / sizeof(kLayout[0]);
}

/* A C caller's view of the version call. */
int zir_c_version_is_011(void)
{
    /* The 9s match no expected part, so a call that returns ZIR_OK without writing the record
       fails the check. */
    zir_version_t version = {9, 9, 9};
    if (zir_get_sw_version(&version) != ZIR_OK) {
        return 0;
    }
    /* The result is 1 only if a NULL record is accepted with ZIR_OK as well. */
    return version.major == 0 && version.minor == 1 && version.patch == 1 && zir_get_sw_version(NULL) == ZIR_OK;
}
