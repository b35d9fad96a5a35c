#pragma once
/*
 * The C API of the card SDK zirCore.
 *
 * A caller uses it in this order: zir_open (logging and hps_boot.json),
 * zir_scan (find and open the cards, start their polls), any number of
 * per-card calls naming a card by the `device_id` of the scan array, and
 * zir_close. A second zir_scan replaces the card list (and drops every
 * callback and enabled event of the previous one).
 *
 * Every call returns a zir_status_t (sdk/api/zir_result.h); no call lets an
 * exception out. A REST failure of the card's HPS is ZIR_ERR_NETWORK; a
 * register, driver or parse failure ZIR_ERR_INTERNAL.
 *
 * Common rule of every per-card call, in this order: no scan in effect gives
 * ZIR_ERR_INVALID_ID; a card id not in the card table ZIR_ERR_NO_DEVICE, and
 * so does a card whose driver host has gone since the scan (the driver
 * client logs the loss once; a new scan finds the card on a host that is
 * back); then the pointer arguments are tested as each call says below.
 *
 * Thread model: the API takes no lock of its own. zir_open, zir_scan,
 * zir_scan_internal, zir_close, zir_set_ptp_config and zir_configure_save
 * must not overlap any other call of the API in the process. The other
 * per-card calls may come from several threads at once. Event callbacks run
 * on the SDK's worker threads, one at a time per card and without the card's
 * lock: a callback must not call zir_scan or zir_close and should return
 * quickly (the card's next events wait for it); it may call the event
 * registration calls of its own card. Once zir_unregister_callback_func has
 * returned (outside a callback), no callback it removed runs any more.
 *
 * Records are plain fixed-layout records filled into caller memory; fields
 * a call does not name keep the caller's contents. IPv4 addresses are
 * 32-bit integers with the first octet in the most significant byte.
 *
 * This header compiles as C (C11) and as C++.
 */

#include <stddef.h>
#include <stdint.h>

#include "sdk/api/zir_result.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZIR_API __attribute__((visibility("default")))
#else
#define ZIR_API
#endif

#ifdef __cplusplus
#define ZIR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZIR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Version, open, scan ------------------------------------------------ */

typedef struct zir_version {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
} zir_version_t;

/* One card of the scan. */
typedef struct zir_scan_card_device {
    uint8_t device_id;   /* the card id used by every per-card call */
    uint8_t reserved[7];
    uint64_t chip_id;    /* BAR 0 offset 0x10 of the ST 2110 function */
    uint32_t ip[2];      /* HPS "maceth0" (primary) and "maceth1" (secondary) addresses */
} zir_scan_card_device_t;

typedef struct zir_scan {
    uint8_t device_count;
    /* SDK-owned array of device_count records; valid until the next
     * zir_scan, zir_scan_internal or zir_close. */
    zir_scan_card_device_t* p_card;
} zir_scan_t;

/* The HPS tunnel address and REST port of one card. */
typedef struct zir_scan_card_device_internal {
    uint32_t tun_ip;
    uint32_t tun_port;
} zir_scan_card_device_internal_t;

typedef struct zir_scan_internal {
    uint8_t device_count;
    zir_scan_card_device_t* p_card;
    /* SDK-owned, in the order of p_card; same lifetime as p_card. */
    zir_scan_card_device_internal_t* p_tun;
} zir_scan_internal_t;

/* ---- Card information, status, network and PTP --------------------------- */

/* 4-byte packing: the 64-bit fields sit at multiples of 8 all the same, and
 * the record ends at 84 bytes without tail padding. */
#pragma pack(push, 4)
typedef struct zir_card_port_info {
    /* The first 17 characters of the HPS interface's hardware address text,
     * without terminator; the last 3 bytes keep the caller's contents. */
    char mac_addr[20];
    uint32_t speed; /* set to 100 */
} zir_card_port_info_t;

typedef struct zir_card_info {
    uint64_t fpga_date;     /* BAR 0 offset 0x00 of the ST 2110 function */
    uint64_t fpga_version;  /* 0x08 */
    uint64_t chip_id;       /* 0x10 */
    uint64_t design_id;     /* 0x18 */
    uint32_t reserved;      /* set to 0 */
    zir_card_port_info_t port[2]; /* [0] primary "maceth0", [1] secondary "maceth1" */
} zir_card_info_t;
#pragma pack(pop)

typedef enum zir_temperature_sensor {
    ZIR_TEMP_FPGA_FABRIC = 0,  /* "FPGA FABRIC Digital Temperature #5" */
    ZIR_TEMP_BOARD_TOP = 1,    /* "Board Top Near FPGA Temperature" */
    ZIR_TEMP_BOARD_BOTTOM = 2, /* "Board Bottom Near CVL Temperature" */
    ZIR_TEMP_BOARD_REAR = 3,   /* "Board Rear Side Temperature" */
    ZIR_TEMP_BOARD_FRONT = 4,  /* "Board Front Side Temperature" */
    ZIR_TEMP_QSFP1 = 5,        /* "QSFP1 Case Temperature" */
    ZIR_TEMP_QSFP2 = 6,        /* "QSFP2 Case Temperature" */
    ZIR_TEMP_SENSOR_COUNT = 7
} zir_temperature_sensor_t;

/* One sensor of the HPS hardware monitor, values as the HPS reports them
 * (temperatures in millidegrees Celsius). */
typedef struct zir_temperature {
    uint32_t sensor; /* a zir_temperature_sensor_t */
    int32_t input;
    int32_t max;
    int32_t critical;
} zir_temperature_t;

typedef struct zir_card_status {
    zir_temperature_t temperature[ZIR_TEMP_SENSOR_COUNT]; /* in sensor order */
    int32_t board_power;     /* "input" of the "Board Power" entry (milliwatts) */
    uint8_t pci_link_width;  /* negotiated PCIe link width (lanes) */
    uint8_t reserved[3];
    uint32_t pci_link_speed; /* current PCIe link speed code (1 2.5, 2 5, 3 8, 4 16 GT/s) */
} zir_card_status_t;

typedef struct zir_net_port_config {
    uint32_t ip;          /* interface address */
    uint32_t prefix;      /* netmask as a prefix length */
    uint8_t vlan_enable;  /* non-zero when the port uses a VLAN */
    uint8_t reserved0[7];
    uint16_t vlan_id;     /* only the low 12 bits are used */
    uint8_t reserved1[374]; /* neither read nor written by the SDK */
} zir_net_port_config_t;

typedef struct zir_net_config {
    zir_net_port_config_t port[2]; /* [0] primary "maceth0", [1] secondary "maceth1" */
} zir_net_config_t;

typedef struct zir_ptp_config {
    uint8_t announce_receipt_timeout;
    uint8_t domain_number;
    int8_t log_announce_interval;  /* log2 of seconds */
    int8_t log_delay_req_interval; /* log2 of seconds */
    uint8_t unicast_delay_req;     /* 0 or 1 */
    uint8_t tos[2];                /* IP type of service of PTP packets: [0] primary, [1] secondary */
    uint8_t ttl[2];                /* IP time to live of PTP packets: [0] primary, [1] secondary */
} zir_ptp_config_t;

typedef struct zir_net_port_status {
    uint8_t link_up;  /* 1 link up, 0 down */
    uint8_t reserved[7];
    double tx_usage;  /* percent of the transmit capacity in use */
    double rx_usage;  /* percent of the receive capacity in use */
} zir_net_port_status_t;

typedef struct zir_net_status {
    zir_net_port_status_t port[2]; /* [0] primary, [1] secondary */
} zir_net_status_t;

/* PTP states of zir_ptp_status_t and of ZIR_EVENT_PTP_STATE. */
#define ZIR_PTP_STATE_INITIALIZE UINT32_C(0) /* not started or initialising */
#define ZIR_PTP_STATE_ASYNC      UINT32_C(1)
#define ZIR_PTP_STATE_ADJUST     UINT32_C(2)
#define ZIR_PTP_STATE_SYNC       UINT32_C(3)
#define ZIR_PTP_STATE_HOLD_OVER  UINT32_C(4)

typedef struct zir_ptp_status {
    uint32_t state;            /* a ZIR_PTP_STATE_* value */
    uint32_t reserved0;
    uint64_t ptp_time;         /* the card's PTP time, ns */
    uint8_t utc_offset_valid;  /* 1 when the grandmaster's UTC offset is valid */
    uint8_t reserved1[3];
    int32_t utc_offset;        /* TAI - UTC, seconds */
    uint64_t grandmaster_id;   /* grandmaster clock identity */
} zir_ptp_status_t;

/* ---- Flash slots and stream status --------------------------------------- */

typedef uint32_t zir_flash_status_t;
#define ZIR_FLASH_IDLE UINT32_C(0) /* no write in progress */
#define ZIR_FLASH_BUSY UINT32_C(1)

typedef int32_t zir_flash_slot_t;
#define ZIR_FLASH_SLOT_USER1 0
#define ZIR_FLASH_SLOT_USER2 1

#pragma pack(push, 4)
typedef struct zir_flash_config {
    /* The MD5 text of each image: [0] the value of hex digits 1-16, [1] of 17-32. */
    uint64_t user1_md5[2];
    uint64_t user2_md5[2];
    /* 0 when "User1" boots next, 1 when "User2" does, 2 when neither is marked. */
    uint32_t next_boot;
} zir_flash_config_t;
#pragma pack(pop)

/* Stream capacity (from the card) and streams in use (registered with the
 * driver by every process), low bytes. */
typedef struct zir_tx_stream_status {
    uint8_t video_max;
    uint8_t video_in_use;
    uint8_t flag25;
    uint8_t flag26;
    uint8_t audio_max;
    uint8_t audio_in_use;
    uint8_t anc_max;
    uint8_t anc_in_use;
} zir_tx_stream_status_t;

typedef struct zir_rx_stream_status {
    uint8_t video_max;
    uint8_t video_in_use;
    uint8_t flag25;
    uint8_t flag26;
    uint8_t audio_max;
    uint8_t audio_in_use;
    uint8_t anc_max;
    uint8_t anc_in_use;
} zir_rx_stream_status_t;

/* ---- Events -------------------------------------------------------------- */

typedef enum zir_event_type {
    ZIR_EVENT_LINK = 0,        /* data: zir_event_link_t */
    ZIR_EVENT_TEMPERATURE = 1, /* data: zir_event_temperature_t */
    ZIR_EVENT_PTP_STATE = 2    /* data: one uint8_t, the new ZIR_PTP_STATE_* value */
} zir_event_type_t;

/* A port that did not change has 0 in both of its bytes. */
typedef struct zir_event_link {
    uint8_t primary_changed;
    uint8_t primary_up;
    uint8_t secondary_changed;
    uint8_t secondary_up;
} zir_event_link_t;

typedef struct zir_event_temperature_sensor {
    uint8_t exceeded; /* 1 when the input has reached the sensor's maximum */
    uint8_t reserved[3];
    uint32_t sensor;  /* a zir_temperature_sensor_t */
    int32_t input;
    int32_t max;
    int32_t critical;
} zir_event_temperature_sensor_t;

typedef struct zir_event_temperature {
    zir_event_temperature_sensor_t sensor[ZIR_TEMP_SENSOR_COUNT];
} zir_event_temperature_t;

/* An event of card `card`. `data` is valid during the call only. Runs on an
 * SDK worker thread, without the card's lock (see the thread model). */
typedef void (*zir_event_callback_t)(uint8_t card, zir_event_type_t kind, const void* data, void* user);

/* ---- Layout checks -------------------------------------------------------- */

ZIR_STATIC_ASSERT(sizeof(zir_version_t) == 3, "zir_version_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_scan_card_device_t) == 24, "zir_scan_card_device_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_scan_card_device_t, chip_id) == 8, "zir_scan_card_device_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_scan_card_device_t, ip) == 16, "zir_scan_card_device_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_scan_card_device_internal_t) == 8, "zir_scan_card_device_internal_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_scan_card_device_internal_t, tun_port) == 4, "zir_scan_card_device_internal_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_card_info_t) == 84, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_info_t, fpga_version) == 8, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_info_t, chip_id) == 16, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_info_t, design_id) == 24, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_info_t, reserved) == 32, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_info_t, port) == 36, "zir_card_info_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_card_port_info_t) == 24, "zir_card_port_info_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_port_info_t, speed) == 20, "zir_card_port_info_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_temperature_t) == 16, "zir_temperature_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_card_status_t) == 124, "zir_card_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_status_t, board_power) == 112, "zir_card_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_status_t, pci_link_width) == 116, "zir_card_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_card_status_t, pci_link_speed) == 120, "zir_card_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_net_port_config_t) == 392, "zir_net_port_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_net_port_config_t, prefix) == 4, "zir_net_port_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_net_port_config_t, vlan_enable) == 8, "zir_net_port_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_net_port_config_t, vlan_id) == 16, "zir_net_port_config_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_net_config_t) == 784, "zir_net_config_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_ptp_config_t) == 9, "zir_ptp_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_config_t, unicast_delay_req) == 4, "zir_ptp_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_config_t, tos) == 5, "zir_ptp_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_config_t, ttl) == 7, "zir_ptp_config_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_net_port_status_t) == 24, "zir_net_port_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_net_port_status_t, tx_usage) == 8, "zir_net_port_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_net_port_status_t, rx_usage) == 16, "zir_net_port_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_net_status_t) == 48, "zir_net_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_ptp_status_t) == 32, "zir_ptp_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_status_t, ptp_time) == 8, "zir_ptp_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_status_t, utc_offset_valid) == 16, "zir_ptp_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_status_t, utc_offset) == 20, "zir_ptp_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_ptp_status_t, grandmaster_id) == 24, "zir_ptp_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_flash_status_t) == 4, "zir_flash_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_flash_slot_t) == 4, "zir_flash_slot_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_flash_config_t) == 36, "zir_flash_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_flash_config_t, user2_md5) == 16, "zir_flash_config_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_flash_config_t, next_boot) == 32, "zir_flash_config_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_tx_stream_status_t) == 8, "zir_tx_stream_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_rx_stream_status_t) == 8, "zir_rx_stream_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_tx_stream_status_t, audio_max) == 4, "zir_tx_stream_status_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_tx_stream_status_t, anc_in_use) == 7, "zir_tx_stream_status_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_event_type_t) == 4, "zir_event_type_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_event_link_t) == 4, "zir_event_link_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_event_temperature_sensor_t) == 20, "zir_event_temperature_sensor_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_event_temperature_sensor_t, sensor) == 4, "zir_event_temperature_sensor_t layout");
ZIR_STATIC_ASSERT(offsetof(zir_event_temperature_sensor_t, critical) == 16, "zir_event_temperature_sensor_t layout");
ZIR_STATIC_ASSERT(sizeof(zir_event_temperature_t) == 140, "zir_event_temperature_t layout");

/* ---- Open, scan, close, logging ----------------------------------------- */

/* Writes 0, 1, 1; a NULL `out` is ignored. Returns ZIR_OK. */
ZIR_API zir_status_t zir_get_sw_version(zir_version_t* out);

/* Opens logging with `config` (NULL: the logging defaults stay) and loads
 * hps_boot.json from its fixed path. ZIR_ERR_INTERNAL when the file is
 * missing or not valid; the previous configuration then stays. */
ZIR_API zir_status_t zir_open(const zir_log_config_t* config);

/* Finds the cards through the driver, opens them (registers, HPS REST
 * client), starts their polls and fills `out`. ZIR_ERR_NULL for a NULL
 * `out` (the previous scan stays); ZIR_ERR_INTERNAL when a card cannot be
 * opened or read (the new card table stays in effect all the same). */
ZIR_API zir_status_t zir_scan(zir_scan_t* out);

/* zir_scan, then each card's HPS tunnel address and port. */
ZIR_API zir_status_t zir_scan_internal(zir_scan_internal_t* out);

/* Ends the scan: polls stop, cards are closed, callbacks dropped. ZIR_OK,
 * also without a scan. */
ZIR_API zir_status_t zir_close(void);

/* Emits `text` through the SDK's logger at `level`, unchanged. */
ZIR_API void zir_log_print(zir_log_level_t level, const char* text);

/* ---- Per-card reads (NULL output: ZIR_OK without action) ------------------ */

ZIR_API zir_status_t zir_get_card_info(uint8_t card, zir_card_info_t* out);
/* ZIR_ERR_NETWORK: hardware monitor request failed; ZIR_ERR_INTERNAL: its
 * reply did not parse, or the PCIe link request failed. */
ZIR_API zir_status_t zir_get_card_status(uint8_t card, zir_card_status_t* out);
/* Address and prefix of each port from the HPS; VLAN fields untouched. */
ZIR_API zir_status_t zir_get_media_net_config(uint8_t card, zir_net_config_t* out);
/* A second name of zir_get_media_net_config. */
ZIR_API zir_status_t zir_get_ptp_net_config(uint8_t card, zir_net_config_t* out);
/* Link bits of each port and the transmit/receive usage in percent (0 when
 * the card reports no capacity). */
ZIR_API zir_status_t zir_get_net_status(uint8_t card, zir_net_status_t* out);
/* The PTP values of the boot configuration, or the ones applied through
 * zir_set_ptp_config since this scan. */
ZIR_API zir_status_t zir_get_ptp_config(uint8_t card, zir_ptp_config_t* out);
ZIR_API zir_status_t zir_get_ptp_status(uint8_t card, zir_ptp_status_t* out);
/* System time (ns) before and after the latch of the card's PTP time (ns),
 * in one driver request. Returns the driver client's result unchanged (0 on
 * success) once the common rule has passed; any NULL: ZIR_OK without
 * action. */
ZIR_API zir_status_t zir_get_epoch_and_2point(uint8_t card, uint64_t* system_before, uint64_t* system_after,
                                              uint64_t* ptp);

/* ---- Changes ------------------------------------------------------------- */

/* Sends the network and PTP reconfiguration to the card's HPS and records it
 * in the SDK's boot configuration (not written until zir_configure_save).
 * ZIR_ERR_NULL for a NULL pointer, ZIR_ERR_NETWORK when the HPS refuses. */
ZIR_API zir_status_t zir_set_ptp_config(uint8_t card, const zir_net_config_t* net, const zir_ptp_config_t* ptp);
/* Writes the SDK's boot configuration to hps_boot.json (atomically; keys the
 * SDK does not hold are kept). ZIR_ERR_INTERNAL when nothing was loaded by
 * zir_open or the file cannot be written (it is then unchanged). */
ZIR_API zir_status_t zir_configure_save(void);
/* The id of the first card whose driver configuration marks it as the PTP
 * source. ZIR_ERR_NULL for NULL (before anything else); ZIR_ERR_INTERNAL
 * when no card is marked or no scan is in effect. */
ZIR_API zir_status_t zir_get_id_selected_ptp_card(uint8_t* card);

/* ---- Flash slots ------------------------------------------------------------ */

/* Uploads the firmware file at `path` to the card's HPS and starts writing
 * it into flash; returns once the HPS reports the write busy. Order of
 * checks: the status read (its failure code), a write in progress
 * (ZIR_ERR_INVALID_OPERATION), a NULL path (ZIR_ERR_NULL). ZIR_ERR_NETWORK
 * when a request fails, ZIR_ERR_TIMEOUT when the HPS did not take the
 * write up within about one second. */
ZIR_API zir_status_t zir_write_flash_image(uint8_t card, const char* path);
ZIR_API zir_status_t zir_get_flash_write_status(uint8_t card, zir_flash_status_t* out);
/* ZIR_ERR_NULL for NULL; ZIR_ERR_INVALID_PARAMETER for a slot above 1. */
ZIR_API zir_status_t zir_select_flash_slot(uint8_t card, const zir_flash_slot_t* slot);
ZIR_API zir_status_t zir_get_flash_config(uint8_t card, zir_flash_config_t* out);

/* ---- Stream status -------------------------------------------------------- */

ZIR_API zir_status_t zir_get_tx_stream_status(uint8_t card, zir_tx_stream_status_t* out);
ZIR_API zir_status_t zir_get_rx_stream_status(uint8_t card, zir_rx_stream_status_t* out);

/* ---- Events ---------------------------------------------------------------- */

/* Appends {callback, user} to the card's callbacks (the same function may be
 * registered several times). ZIR_ERR_NULL for a NULL callback. */
ZIR_API zir_status_t zir_register_callback_func(uint8_t card, zir_event_callback_t callback, void* user);
/* Removes every callback of the card. */
ZIR_API zir_status_t zir_unregister_callback_func(uint8_t card);
/* Enables or disables delivery of an event kind; nothing is enabled after
 * zir_scan. Other values are accepted and have no effect. */
ZIR_API zir_status_t zir_enable_event(uint8_t card, zir_event_type_t kind);
ZIR_API zir_status_t zir_disable_event(uint8_t card, zir_event_type_t kind);

#ifdef __cplusplus
}
#endif
