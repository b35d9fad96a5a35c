// API: ready
#pragma once
/*
 * The user-client interface of the PCI driver: connection types, external
 * method selectors and the fixed-layout records that travel as their
 * structure inputs and outputs. The one layout for both sides: the driver
 * client sends these records, the driver serves them.
 *
 * Every record is little-endian and packed exactly as laid out (the natural
 * alignment of each field already gives the layout, so no packing pragma is
 * needed; the static assertions below prove it). Reserved fields are sent as
 * zero and ignored on receipt. Fields are unsigned unless said otherwise.
 * Addresses and times are 64-bit; times are nanoseconds.
 *
 * C-compatible (C11 and C++20). No state, so thread-safe.
 */

#include <stddef.h>
#include <stdint.h>

#include "platform/iokit/io_return.h"

#ifdef __cplusplus
extern "C" {
#define ZIRUIO_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define ZIRUIO_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define ZIRUIO_CHECK_SIZE(type, size) \
    ZIRUIO_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")
#define ZIRUIO_CHECK_OFFSET(type, field, offset) \
    ZIRUIO_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " must sit at " #offset)

/* ---- Connection types ----------------------------------------------------
 * A connection is opened with a user-client type equal to the PCI device id
 * of the function; any other type is refused with kIOReturnBadArgument. */
enum {
    pf0_st2110_id = 22, /* 0x16: ST 2110 function (media, ancillary data, PTP, interrupts) */
    pf1_cpeng_id = 23   /* 0x17: copy-engine function (HPS boot, HPS-to-host response) */
};

/* Name under which the driver's services are matched. */
#define ZIRUIO_SERVICE_NAME "zirPCIService"

/* ---- External method selectors -----------------------------------------
 * 0-3, 9, 12, 15, 23 and 36 upwards are not assigned (kIOReturnBadArgument).
 * Sizes in the comments are the exact structure input/output sizes in bytes. */
enum ExternalMethodType {
    ExternalMethodType_GetDriverInfo = 4,                    /* in 0, out 6 */
    ExternalMethodType_PCIRead32 = 5,                        /* in 32, out 32 */
    ExternalMethodType_PCIRead64 = 6,                        /* in 32, out 32 */
    ExternalMethodType_PCIWrite32 = 7,                       /* in 32, out 0 */
    ExternalMethodType_PCIWrite64 = 8,                       /* in 32, out 0 */
    ExternalMethodType_IOBufferMalloc = 10,                  /* in 32, out 0 */
    ExternalMethodType_IOBufferFree = 11,                    /* in 32, out 0 */
    ExternalMethodType_ConfigCopy = 13,                      /* in 20, out 0 */
    ExternalMethodType_GetIOBusAdsress = 14,                 /* in 16, out 16 */
    ExternalMethodType_GetPTPEpochTime = 16,                 /* in 0, out 32 */
    ExternalMethodType_GetPTPEpochTimeAndSystemTime = 17,    /* in 0, out 24 */
    ExternalMethodType_Reset = 18,                           /* in 8, out 0 */
    ExternalMethodType_ResetBuffer = 19,                     /* in 0, out 0 */
    ExternalMethodType_EnableInterrupt = 20,                 /* in 4, out 0 */
    ExternalMethodType_DisableInterrupt = 21,                /* in 4, out 0 */
    ExternalMethodType_RegisterInterruptAsyncCallback = 22,  /* async, in 0, out 0 */
    ExternalMethodType_ClientOpen = 24,                      /* in 8, out 0 */
    ExternalMethodType_ClientClose = 25,                     /* in 8, out 0 */
    ExternalMethodType_LoadBootConfig = 26,                  /* in 0, out 120 */
    ExternalMethodType_SetDecriptorAnc = 27,                 /* in 4088, out 0 */
    ExternalMethodType_ControlAnc = 28,                      /* in 12, out 0 */
    ExternalMethodType_GetAncInfo = 29,                      /* in 0, out 16 */
    ExternalMethodType_SetDeviceConf = 30,                   /* in 20, out 0 */
    ExternalMethodType_GetDeviceConf = 31,                   /* in 0, out 20 */
    ExternalMethodType_RegisterResourceData = 32,            /* in 24, out 0 */
    ExternalMethodType_UnregisterResourceData = 33,          /* in 24, out 0 */
    ExternalMethodType_GetUseResourcedata = 34,              /* in 0, out 12 */
    ExternalMethodType_GetPCIInfo = 35                       /* in 0, out 2 */
};

/* Number of dispatch entries (selectors 0 to 35). */
#define ZIRUIO_SELECTOR_COUNT 36u

/* Status with which a few interrupt-vector operations refuse (index 64 or
 * more, vector already enabled / not enabled). */
#define ZIRUIO_REFUSED ((IOReturn)0xFFFFFFFF)

/* Interrupt vectors: 64 MSI-X vectors per function; vector 6 carries the
 * ancillary-data status block ("EPCPLS"). */
#define ZIRUIO_VECTOR_COUNT 64u
#define ZIRUIO_VECTOR_ANC 6u

/* Interrupt completion: at most 16 64-bit arguments. On vector 6: [0] 6,
 * [1] bit mask of the reported status bits, [2] onwards one value per set
 * bit in ascending bit order (at most 14). Other vectors: one argument, the
 * vector index. */
#define ZIRUIO_COMPLETION_MAX_ARGS 16u
#define ZIRUIO_ANC_MAX_VALUES 14u

/* DMA buffers: a free request with depth 64 or more is refused. The
 * ancillary engine's own buffers belong to a pseudo-owner. */
#define ZIRUIO_BUFFER_FREE_MAX_DEPTH 64u
#define ZIRUIO_ANC_OWNER 0xF0000ull

/* Fixed buffer ids of the ancillary-data engine (see ziruio_boot_conf_t). */
#define ZIRUIO_ANC_TX_MEDIA_ID 0x100000u
#define ZIRUIO_ANC_RX_MEDIA_ID 0x100001u
#define ZIRUIO_ANC_TX_RING_ID 0x100002u
#define ZIRUIO_ANC_RX_RING_ID 0x100003u
#define ZIRUIO_ANC_TX_DESC_ID 0x100004u
#define ZIRUIO_ANC_RX_DESC_ID 0x100005u

/* ---- Records ------------------------------------------------------------ */

/* Selectors 5 to 8, request and reply (32 bytes). */
typedef struct ziruio_pci_access {
    uint32_t bar;        /* BAR index; the driver uses its low 8 bits */
    uint32_t reserved0;
    uint64_t offset;     /* byte offset in the BAR; a multiple of 4 for every width */
    uint32_t value32;    /* selector 7: value to write; selector 5 reply: value read */
    uint32_t reserved1;
    uint64_t value64;    /* selector 8: value to write; selector 6 reply: value read */
} ziruio_pci_access;
ZIRUIO_CHECK_SIZE(ziruio_pci_access, 32);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, bar, 0);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, reserved0, 4);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, offset, 8);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, value32, 16);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, reserved1, 20);
ZIRUIO_CHECK_OFFSET(ziruio_pci_access, value64, 24);

/* Selectors 10 and 11 (32 bytes). */
typedef struct ziruio_buffer_malloc_info_t {
    uint64_t reserved0;
    uint64_t owner;      /* sent as 0; the driver puts the connection's process id here */
    uint32_t id;         /* buffer id */
    uint32_t size;       /* element size in bytes (selector 10) */
    uint32_t depth;      /* number of elements (selector 10); below 64 on selector 11 */
    uint32_t reserved1;
} ziruio_buffer_malloc_info_t;
ZIRUIO_CHECK_SIZE(ziruio_buffer_malloc_info_t, 32);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, reserved0, 0);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, owner, 8);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, id, 16);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, size, 20);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, depth, 24);
ZIRUIO_CHECK_OFFSET(ziruio_buffer_malloc_info_t, reserved1, 28);

/* Selector 13 (20 bytes): names the memory of the next client-memory request. */
typedef struct ziruio_config_copy {
    uint32_t pending;    /* 1; the driver keeps the low byte as the pending mark */
    uint32_t is_bar;     /* 1: a BAR; 0: a DMA-buffer element */
    uint32_t id;         /* buffer id (element) */
    uint32_t index;      /* element index (element) */
    uint32_t bar;        /* BAR index (BAR) */
} ziruio_config_copy;
ZIRUIO_CHECK_SIZE(ziruio_config_copy, 20);
ZIRUIO_CHECK_OFFSET(ziruio_config_copy, pending, 0);
ZIRUIO_CHECK_OFFSET(ziruio_config_copy, is_bar, 4);
ZIRUIO_CHECK_OFFSET(ziruio_config_copy, id, 8);
ZIRUIO_CHECK_OFFSET(ziruio_config_copy, index, 12);
ZIRUIO_CHECK_OFFSET(ziruio_config_copy, bar, 16);

/* Selector 14 request (16 bytes). */
typedef struct ziruio_bus_address_request {
    uint32_t id;         /* buffer id */
    uint32_t index;      /* element index */
    uint64_t reserved;
} ziruio_bus_address_request;
ZIRUIO_CHECK_SIZE(ziruio_bus_address_request, 16);
ZIRUIO_CHECK_OFFSET(ziruio_bus_address_request, id, 0);
ZIRUIO_CHECK_OFFSET(ziruio_bus_address_request, index, 4);
ZIRUIO_CHECK_OFFSET(ziruio_bus_address_request, reserved, 8);

/* Selector 14 reply (16 bytes). */
typedef struct ziruio_bus_address_reply {
    uint64_t reserved;
    uint64_t address;    /* the element's device (bus) address */
} ziruio_bus_address_reply;
ZIRUIO_CHECK_SIZE(ziruio_bus_address_reply, 16);
ZIRUIO_CHECK_OFFSET(ziruio_bus_address_reply, reserved, 0);
ZIRUIO_CHECK_OFFSET(ziruio_bus_address_reply, address, 8);

/* Selector 16 reply (32 bytes). */
typedef struct ziruio_ptp_epoch_time {
    uint8_t reserved[24];
    uint64_t ptp_ns;     /* the card's PTP epoch time, ns */
} ziruio_ptp_epoch_time;
ZIRUIO_CHECK_SIZE(ziruio_ptp_epoch_time, 32);
ZIRUIO_CHECK_OFFSET(ziruio_ptp_epoch_time, reserved, 0);
ZIRUIO_CHECK_OFFSET(ziruio_ptp_epoch_time, ptp_ns, 24);

/* Selector 17 reply (24 bytes). System times have microsecond resolution
 * (microseconds times 1000). */
typedef struct ziruio_system_epoch_t {
    uint64_t system_before_ns; /* system time just before the PTP latch, ns since 1970 */
    uint64_t system_after_ns;  /* system time just after the PTP latch, ns since 1970 */
    uint64_t ptp_ns;           /* the card's PTP epoch time, ns */
} ziruio_system_epoch_t;
ZIRUIO_CHECK_SIZE(ziruio_system_epoch_t, 24);
ZIRUIO_CHECK_OFFSET(ziruio_system_epoch_t, system_before_ns, 0);
ZIRUIO_CHECK_OFFSET(ziruio_system_epoch_t, system_after_ns, 8);
ZIRUIO_CHECK_OFFSET(ziruio_system_epoch_t, ptp_ns, 16);

/* Selector 18 (8 bytes): passed unchanged to the platform's PCI reset. */
typedef struct ziruio_reset {
    uint32_t type;
    uint32_t option;
} ziruio_reset;
ZIRUIO_CHECK_SIZE(ziruio_reset, 8);
ZIRUIO_CHECK_OFFSET(ziruio_reset, type, 0);
ZIRUIO_CHECK_OFFSET(ziruio_reset, option, 4);

/* One ancillary-engine descriptor (16 bytes). */
typedef struct ziruio_anc_descriptor {
    uint64_t word0;
    uint64_t word1;
} ziruio_anc_descriptor;
ZIRUIO_CHECK_SIZE(ziruio_anc_descriptor, 16);
ZIRUIO_CHECK_OFFSET(ziruio_anc_descriptor, word0, 0);
ZIRUIO_CHECK_OFFSET(ziruio_anc_descriptor, word1, 8);

#define ZIRUIO_ANC_DESC_CAPACITY 255u

/* Selector 27 (4088 bytes). The client never sends a count of 255 or more. */
typedef struct ziruio_anc_desc_t {
    uint32_t is_rx;      /* 0 transmit, non-zero receive */
    uint32_t count;      /* descriptors that follow */
    ziruio_anc_descriptor desc[ZIRUIO_ANC_DESC_CAPACITY];
} ziruio_anc_desc_t;
ZIRUIO_CHECK_SIZE(ziruio_anc_desc_t, 4088);
ZIRUIO_CHECK_OFFSET(ziruio_anc_desc_t, is_rx, 0);
ZIRUIO_CHECK_OFFSET(ziruio_anc_desc_t, count, 4);
ZIRUIO_CHECK_OFFSET(ziruio_anc_desc_t, desc, 8);

/* Selector 28 (12 bytes). */
typedef struct ziruio_anc_control {
    uint32_t is_rx;      /* the driver reads its low byte */
    uint32_t control;    /* 0 reset, 1 start, 2 reset then start; others do nothing */
    uint32_t ring_num;   /* carried into the log only */
} ziruio_anc_control;
ZIRUIO_CHECK_SIZE(ziruio_anc_control, 12);
ZIRUIO_CHECK_OFFSET(ziruio_anc_control, is_rx, 0);
ZIRUIO_CHECK_OFFSET(ziruio_anc_control, control, 4);
ZIRUIO_CHECK_OFFSET(ziruio_anc_control, ring_num, 8);

/* Selector 29 reply (16 bytes). */
typedef struct ziruio_anc_info {
    uint64_t tx;         /* transmit information value */
    uint64_t rx;         /* receive information value */
} ziruio_anc_info;
ZIRUIO_CHECK_SIZE(ziruio_anc_info, 16);
ZIRUIO_CHECK_OFFSET(ziruio_anc_info, tx, 0);
ZIRUIO_CHECK_OFFSET(ziruio_anc_info, rx, 8);

#define ZIRUIO_SLOT_NAME_SIZE 64u

/* Selector 26 reply (120 bytes): the function's ancillary buffers and PCI
 * location. */
typedef struct ziruio_boot_conf_t {
    uint32_t rx_media_id;      /* 0x100001 */
    uint32_t tx_media_id;      /* 0x100000 */
    uint32_t rx_ring_id;       /* 0x100003 */
    uint32_t tx_ring_id;       /* 0x100002 */
    uint32_t rx_desc_id;       /* 0x100005 */
    uint32_t tx_desc_id;       /* 0x100004 */
    uint32_t rx_slot_count;    /* 2048 on the ST 2110 function, 0 on the copy engine */
    uint32_t tx_slot_count;    /* 2048 on the ST 2110 function, 0 on the copy engine */
    uint32_t slot_size0;       /* constant 2048 (bytes per media slot) */
    uint32_t slot_size1;       /* constant 2048 */
    uint8_t bus;               /* PCI bus number */
    uint8_t device;            /* PCI device number */
    uint8_t function;          /* PCI function number */
    uint8_t tunnelled;         /* 1 behind a Thunderbolt tunnel */
    uint32_t reserved;
    uint64_t tunnel_guid;      /* tunnel endpoint GUID; 0 when not tunnelled */
    char slot_name[ZIRUIO_SLOT_NAME_SIZE]; /* NUL-terminated slot name */
} ziruio_boot_conf_t;
ZIRUIO_CHECK_SIZE(ziruio_boot_conf_t, 120);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, rx_media_id, 0);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tx_media_id, 4);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, rx_ring_id, 8);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tx_ring_id, 12);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, rx_desc_id, 16);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tx_desc_id, 20);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, rx_slot_count, 24);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tx_slot_count, 28);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, slot_size0, 32);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, slot_size1, 36);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, bus, 40);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, device, 41);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, function, 42);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tunnelled, 43);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, reserved, 44);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, tunnel_guid, 48);
ZIRUIO_CHECK_OFFSET(ziruio_boot_conf_t, slot_name, 56);

/* Selectors 30 and 31 (20 bytes). IPv4 addresses as 32-bit integers whose
 * most significant byte is the first octet. The driver keeps bytes 0 to 18;
 * byte 19 reads back as zero. */
typedef struct ziruio_device_conf {
    uint8_t card_index;    /* groups the two functions of one card */
    uint8_t reserved0[3];
    uint32_t maceth0;      /* primary port address */
    uint32_t maceth1;      /* secondary port address */
    uint32_t hps_ip;       /* HPS (tunnel) address */
    uint16_t hps_port;     /* HPS REST port */
    uint8_t ptp_selected;  /* 1 on the function of the card chosen as PTP source */
    uint8_t reserved1;     /* not kept by the driver */
} ziruio_device_conf;
ZIRUIO_CHECK_SIZE(ziruio_device_conf, 20);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, card_index, 0);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, reserved0, 1);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, maceth0, 4);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, maceth1, 8);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, hps_ip, 12);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, hps_port, 16);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, ptp_selected, 18);
ZIRUIO_CHECK_OFFSET(ziruio_device_conf, reserved1, 19);

/* Bytes of ziruio_device_conf the driver keeps. */
#define ZIRUIO_DEVICE_CONF_KEPT 19u

/* Selectors 32 and 33 (24 bytes). */
typedef struct ziruio_resource {
    uint64_t pid;          /* the client's own process id */
    uint32_t is_rx;        /* 0 transmit, 1 receive */
    uint32_t essence;      /* 0 video, 1 audio, 2 ancillary data */
    uint32_t num;          /* stream number */
    uint32_t value;        /* essence 2: bit mask of the stream's status bits; 0 on selector 33 */
} ziruio_resource;
ZIRUIO_CHECK_SIZE(ziruio_resource, 24);
ZIRUIO_CHECK_OFFSET(ziruio_resource, pid, 0);
ZIRUIO_CHECK_OFFSET(ziruio_resource, is_rx, 8);
ZIRUIO_CHECK_OFFSET(ziruio_resource, essence, 12);
ZIRUIO_CHECK_OFFSET(ziruio_resource, num, 16);
ZIRUIO_CHECK_OFFSET(ziruio_resource, value, 20);

/* Selector 34 reply (12 bytes): registered streams over all processes. */
typedef struct ziruio_use_resource {
    uint16_t tx_video;
    uint16_t tx_audio;
    uint16_t tx_anc;
    uint16_t rx_video;
    uint16_t rx_audio;
    uint16_t rx_anc;
} ziruio_use_resource;
ZIRUIO_CHECK_SIZE(ziruio_use_resource, 12);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, tx_video, 0);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, tx_audio, 2);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, tx_anc, 4);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, rx_video, 6);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, rx_audio, 8);
ZIRUIO_CHECK_OFFSET(ziruio_use_resource, rx_anc, 10);

/* Selector 35 reply (2 bytes). */
typedef struct ziruio_pci_info {
    uint8_t link_width;    /* Link Status bits 4-9: negotiated width */
    uint8_t link_speed;    /* Link Status bits 0-3: current speed code */
} ziruio_pci_info;
ZIRUIO_CHECK_SIZE(ziruio_pci_info, 2);
ZIRUIO_CHECK_OFFSET(ziruio_pci_info, link_width, 0);
ZIRUIO_CHECK_OFFSET(ziruio_pci_info, link_speed, 1);

/* Selector 4 reply (6 bytes). */
typedef struct ziruio_driver_info {
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
} ziruio_driver_info;
ZIRUIO_CHECK_SIZE(ziruio_driver_info, 6);
ZIRUIO_CHECK_OFFSET(ziruio_driver_info, major, 0);
ZIRUIO_CHECK_OFFSET(ziruio_driver_info, minor, 2);
ZIRUIO_CHECK_OFFSET(ziruio_driver_info, patch, 4);

/* Selectors 24 and 25 (8 bytes). */
typedef struct ziruio_process_id {
    uint64_t pid;          /* the caller's process id */
} ziruio_process_id;
ZIRUIO_CHECK_SIZE(ziruio_process_id, 8);
ZIRUIO_CHECK_OFFSET(ziruio_process_id, pid, 0);

/* Selectors 20 and 21 (4 bytes). */
typedef struct ziruio_interrupt_vector {
    uint32_t index;        /* vector index, 0 to 63 */
} ziruio_interrupt_vector;
ZIRUIO_CHECK_SIZE(ziruio_interrupt_vector, 4);
ZIRUIO_CHECK_OFFSET(ziruio_interrupt_vector, index, 0);

#ifdef __cplusplus
} /* extern "C" */
#endif
