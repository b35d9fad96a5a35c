#pragma once
/*
 * The C API of the streaming library qvn: result codes, enumerations,
 * records and the library-wide functions (open, close, version, time).
 *
 * Every record is a caller-owned, fixed-layout structure with natural C
 * alignment; the library copies what it keeps and holds no pointer to
 * caller memory after a call returns. Addresses are IPv4 in host byte
 * order; times are TAI nanoseconds since the PTP epoch.
 *
 * Thread model: open and close are called by one thread while no other
 * call of the library runs; the time and conversion functions may be called
 * from any thread. Every function that returns a qvn_result_t catches every
 * failure inside and reports it as a result code.
 *
 * This header compiles as C11 and as C++.
 */

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes -------------------------------------------------------- */

typedef uint32_t qvn_result_t;

#define QVN_SUCCESS                 0x00000000u
#define QVN_ERR_NOT_OPEN            0xb1000100u /* not open, or the cards failed to open */
#define QVN_ERR_ALREADY_OPEN        0xb1000200u
#define QVN_ERR_BAD_ID              0xb1000300u
#define QVN_ERR_NOT_CONFIGURED      0xb1000400u
#define QVN_ERR_NOT_STARTED         0xb1000500u
#define QVN_ERR_ALREADY_STARTED     0xb1000600u
#define QVN_ERR_WRONG_STATE         0xb1000700u
#define QVN_ERR_BAD_ARGUMENT        0xb1000800u
#define QVN_ERR_UNIT_TOO_LARGE      0xb1000900u
#define QVN_ERR_BUFFER_TOO_SMALL    0xb1000a00u
#define QVN_ERR_SLOT_NOT_FREE       0xb1000b00u
#define QVN_ERR_SLOT_NOT_FULL       0xb1000c00u
#define QVN_ERR_UNEXPECTED          0xb1000d00u
#define QVN_ERR_NOT_SUPPORTED       0xb1000f00u
#define QVN_ERR_SELECT_ENDED        0xb1001000u
#define QVN_ERR_NO_MEMORY           0xb1001100u
#define QVN_ERR_TABLE_FULL          0xb1001200u
#define QVN_ERR_GPU_SELECT          0xb1001300u
#define QVN_ERR_DEVICE_FAILED       0xb1001500u
#define QVN_ERR_MVIEW_CONFIGURED    0xb1001700u
#define QVN_ERR_NMOS_PENDING        0xb1001a00u
#define QVN_ERR_TIMEOUT             0xb1001b00u
#define QVN_ERR_FIFO_BUSY           0xb2000300u

/* ---- Enumerations (32 bits each) ------------------------------------------ */

/* A C caller may pass any 32-bit value where an enumeration is expected. In
 * C++ the enumerations therefore have the fixed underlying type a C compiler
 * gives them, so that every such value is one the library can hold and
 * refuse (QVN_ERR_BAD_ARGUMENT), never an invalid value of the type. */
#ifdef __cplusplus
#define QVN_ENUM_BASE : uint32_t
#else
#define QVN_ENUM_BASE
#endif

typedef enum qvn_io_type_t QVN_ENUM_BASE { QVN_IO_SEND = 0, QVN_IO_RECEIVE = 1 } qvn_io_type_t;

typedef enum qvn_media_type_t QVN_ENUM_BASE {
    QVN_MEDIA_VIDEO = 0,
    QVN_MEDIA_AUDIO = 1,
    QVN_MEDIA_ANC = 2,
    QVN_MEDIA_JPEGXS = 3
} qvn_media_type_t;

typedef enum qvn_memory_mode_t QVN_ENUM_BASE {
    QVN_MEMORY_HOST = 0,
    QVN_MEMORY_DEVICE1 = 1,
    QVN_MEMORY_DEVICE2 = 2
} qvn_memory_mode_t;

typedef enum qvn_frame_rate_t QVN_ENUM_BASE {
    QVN_FRAME_RATE_50I = 0,
    QVN_FRAME_RATE_59_94I = 1,
    QVN_FRAME_RATE_60I = 2,
    QVN_FRAME_RATE_50P = 3,
    QVN_FRAME_RATE_59_94P = 4,
    QVN_FRAME_RATE_60P = 5,
    QVN_FRAME_RATE_90P = 6,
    QVN_FRAME_RATE_96P = 7,
    QVN_FRAME_RATE_100P = 8,
    QVN_FRAME_RATE_120P = 9,
    QVN_FRAME_RATE_45P = 10, /* alignment points only */
    QVN_FRAME_RATE_48P = 11  /* alignment points only */
} qvn_frame_rate_t;

typedef enum qvn_video_resolution_t QVN_ENUM_BASE {
    QVN_RESOLUTION_1920X1080 = 0,
    QVN_RESOLUTION_3840X2160 = 1,
    QVN_RESOLUTION_5520X3120 = 2
} qvn_video_resolution_t;

typedef enum qvn_video_app_format_t QVN_ENUM_BASE {
    QVN_APP_FORMAT_10BIT_422_NETWORK = 0,
    QVN_APP_FORMAT_8BIT_422 = 1,
    QVN_APP_FORMAT_10BIT_422_WORDS = 2,
    QVN_APP_FORMAT_8BIT_420_PLANAR = 3,
    QVN_APP_FORMAT_8BIT_BGRX = 4
} qvn_video_app_format_t;

typedef enum qvn_mview_matrix_t QVN_ENUM_BASE {
    QVN_MVIEW_MATRIX_0 = 0,
    QVN_MVIEW_MATRIX_1 = 1,
    QVN_MVIEW_MATRIX_2 = 2,
    QVN_MVIEW_MATRIX_3 = 3
} qvn_mview_matrix_t;

/* Interlace value / information of a unit: 0 progressive, 1 first field on
 * the even lines, 2 first field on the odd lines. */
typedef uint32_t qvn_frame_field_interlace_info_t;

/* ---- Library records ------------------------------------------------------ */

typedef struct qvn_version_t {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t reserved0;
    uint32_t reserved1;
} qvn_version_t;

typedef struct qvn_open_conf_t {
    uint32_t gpu_device;
    int32_t bind_core;   /* 0 no binding, -1 core 0, else the core */
    uint32_t ptp_clock_ip;
    uint8_t reserved[12];
} qvn_open_conf_t;

typedef struct qvn_sys_conf_t {
    uint32_t reserved0;
    uint8_t device_flag;
    uint8_t stream_flag;
    uint8_t reserved1[2];
    qvn_memory_mode_t memory_mode;
    int32_t cpu_core;    /* 0 no binding, -1 core 0, else the core */
    uint32_t slot_count[4];
    uint8_t read_by_pointer;
    uint8_t reserved2[15];
} qvn_sys_conf_t;

typedef struct qvn_cpu_affinity_t {
    int32_t core[2];     /* -1: not bound */
} qvn_cpu_affinity_t;

typedef struct qvn_allocation_t {
    uint32_t count[4];   /* 0: the builder's default */
} qvn_allocation_t;

typedef struct qvn_dev_conf_t {
    uint32_t stream_id;
    uint8_t device_flag;
    uint8_t gpu_direct;
    uint8_t queue_flag;
    uint8_t host_conversion;
    uint32_t allocation_mode;  /* 1 automatic, other values software */
    uint32_t divide_count;     /* marker-bit blocks per frame; 0 counts as 1 */
    uint32_t audio_block_time; /* ms per audio unit; 0 becomes 16 */
} qvn_dev_conf_t;

typedef struct qvn_dbg_conf_t {
    uint32_t word0;
    uint8_t debug_print;       /* byte 4 */
    uint8_t reserved0[3];
    uint32_t packing[4];       /* words 2 to 5 */
    uint32_t reserved1[3];
} qvn_dbg_conf_t;

typedef struct qvn_video_rtp_caps_v1_t {
    uint32_t format;           /* 0 ST 2110-20, 2 JPEG XS on the card, 4 pass-through */
    uint32_t interlace;
    qvn_frame_rate_t frame_rate;
    qvn_video_resolution_t resolution;
    uint32_t two_buffer;
    uint32_t max_unit_size;    /* bytes */
    uint16_t card_param;
    uint8_t reserved[2];
    float bits_per_pixel;
} qvn_video_rtp_caps_v1_t;

typedef struct qvn_video_app_caps_v1_t {
    qvn_video_app_format_t format;
    qvn_frame_rate_t frame_rate;
    qvn_video_resolution_t resolution;
} qvn_video_app_caps_v1_t;

typedef struct qvn_media_conf_video_t {
    qvn_video_rtp_caps_v1_t rtp;
    qvn_video_app_caps_v1_t app;
} qvn_media_conf_video_t;

typedef struct qvn_audio_caps_t {
    uint32_t value0;
    uint8_t channels;
    uint8_t reserved[3];
    uint32_t value1;
    uint32_t value2;
} qvn_audio_caps_t;

typedef struct qvn_media_conf_audio_t {
    qvn_audio_caps_t network;
    qvn_audio_caps_t app;
} qvn_media_conf_audio_t;

typedef struct qvn_media_conf_anc_t {
    qvn_frame_rate_t frame_rate;
} qvn_media_conf_anc_t;

typedef union qvn_media_conf_t {
    qvn_media_conf_video_t video;  /* media types 0 and 3 */
    qvn_media_conf_audio_t audio;  /* media type 1 */
    qvn_media_conf_anc_t anc;      /* media type 2 */
} qvn_media_conf_t;

typedef struct qvn_ip_conf_v1_t {
    uint8_t enabled[2];        /* [0] primary, [1] secondary */
    uint8_t reserved0[2];
    uint32_t dst_addr[2];
    uint32_t src_addr[2];
    uint8_t ports[8];
    uint8_t payload_type[2];
    uint8_t reserved1[2];
    uint32_t local_addr[2];
    uint32_t playout_delay_ms;
} qvn_ip_conf_v1_t;

typedef struct qvn_time_info_t {
    uint64_t ptp_time;         /* TAI ns */
    uint32_t rtp_timestamp;
    uint32_t reserved;
} qvn_time_info_t;

typedef struct qvn_media_v1_t {
    void* buffer;
    qvn_frame_field_interlace_info_t interlace;
} qvn_media_v1_t;

typedef struct qvn_media_size_v1_t {
    uint32_t size;             /* bytes; as a maximum 0 means no limit */
    uint8_t reserved[12];
} qvn_media_size_v1_t;

typedef struct qvn_read_status_t {
    uint32_t received;
    uint32_t missing;
} qvn_read_status_t;

/* Status of a stream: zeroed, then filled by the stream, which fixes the
 * position of each value. The CPU load of the stream's scheduler thread is a
 * double (the share of its last whole second spent moving data; 0 where the
 * thread has no core of its own or the stream has no such thread) at byte
 * QVN_STATUS_CPU_LOAD_SEND of a send stream's record and at byte
 * QVN_STATUS_CPU_LOAD_RECEIVE of a receive stream's; read it with memcpy
 * from the record's bytes. The last 8 bytes are reserved and stay 0. */
#define QVN_STATUS_CPU_LOAD_SEND 48
#define QVN_STATUS_CPU_LOAD_RECEIVE 168
typedef struct qvn_status_t {
    uint32_t values[48];
    uint64_t reserved;
} qvn_status_t;
typedef qvn_status_t qvn_status_rx_t;

typedef struct qvn_developer_conf_t {
    int32_t tai_offset_ns;     /* added to the system-clock TAI time */
    uint32_t reserved;
    uint64_t value;            /* default 40,000,000; not read */
} qvn_developer_conf_t;

typedef struct qvn_ptp_sm_t {
    int32_t current_local_offset;     /* s */
    int32_t jump_seconds;             /* s */
    uint64_t time_of_next_jump;       /* s */
    uint64_t time_of_next_jam;        /* s */
    uint64_t time_of_previous_jam;    /* s */
    int32_t previous_jam_local_offset; /* s */
    uint8_t dst_at_next_discontinuity;
    uint8_t leap_second_jump;
    uint8_t drop_frame;
    uint8_t master_locking_status;
} qvn_ptp_sm_t;

typedef struct qvn_time_address_t {
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t frames;
} qvn_time_address_t;

typedef struct qvn_date_t {
    uint16_t year;
    uint8_t month;             /* 1 to 12 */
    uint8_t day;               /* 1 to 31 */
    int32_t local_offset;      /* s, a multiple of 900 */
} qvn_date_t;

/* ---- Older records of the stream-id layer ----------------------------------- */

typedef struct qvn_media_format_video_t {
    uint32_t format;           /* 0 uncompressed, 1 compressed, 2 pass-through */
    uint32_t compressed_kind;  /* 0, 1 or 3 */
    qvn_video_resolution_t resolution;
    qvn_frame_rate_t frame_rate;
    uint8_t field_order;       /* set: interlace value 2 */
    uint8_t two_buffer;
    uint8_t reserved0[2];
    uint32_t max_unit_size;
    uint16_t card_param;
    uint8_t reserved1[2];
    float bits_per_pixel;
    uint32_t jpegxs_format;
} qvn_media_format_video_t;

typedef struct qvn_media_format_audio_t {
    uint32_t reserved;
    uint32_t value0;
    uint8_t channels;
    uint8_t reserved1[3];
    uint32_t value1;
    uint32_t value2;
} qvn_media_format_audio_t;

typedef struct qvn_media_format_anc_t {
    qvn_frame_rate_t frame_rate;
} qvn_media_format_anc_t;

typedef union qvn_media_format_t {
    qvn_media_format_video_t video;
    qvn_media_format_audio_t audio;
    qvn_media_format_anc_t anc;
} qvn_media_format_t;

typedef struct qvn_media_option_t {
    uint32_t value[3];
} qvn_media_option_t;

typedef struct qvn_ip_conf_t {
    uint8_t enabled[2];
    uint8_t reserved0[2];
    uint32_t dst_addr[2];
    uint32_t src_addr[2];
    uint8_t ports[8];
    uint8_t payload_type;      /* both interfaces */
    uint8_t reserved1[3];
    uint32_t local_addr[2];
    uint32_t playout_delay_ms; /* 0 means 40 */
} qvn_ip_conf_t;

typedef struct qvn_time_t {
    uint64_t ptp_time;
    uint32_t rtp_timestamp;
    uint8_t reserved[20];
    uint32_t anc_cleared;
    uint32_t field_info;
} qvn_time_t;

typedef struct qvn_media_t {
    void* buffer[2];
} qvn_media_t;

typedef struct qvn_media_size_t {
    uint32_t size[2];
} qvn_media_size_t;

/* ---- Multiview records -------------------------------------------------------- */

typedef struct qvn_mview_position_t {
    uint8_t column;
    uint8_t row;
} qvn_mview_position_t;

typedef qvn_cpu_affinity_t qvn_cpu_affinity_rx_t;
typedef qvn_allocation_t qvn_allocation_rx_t;

typedef struct qvn_media_video_t {
    void* buffer;
} qvn_media_video_t;

typedef struct qvn_media_video_size_t {
    uint32_t size;
    uint8_t reserved[12];
} qvn_media_video_size_t;

typedef struct qvn_mview_status_t {
    uint32_t values[16];
} qvn_mview_status_t;

/* ---- Library frame ------------------------------------------------------------ */

void qvn_get_version_v1(qvn_version_t* version);
/* As qvn_get_version_v1, then clears reserved1; needs no open library. */
void qvn_get_version(qvn_version_t* version);
void qvn_init_internal_bind_core_num(int core);
void qvn_init_ptp_clock_ip(uint32_t address);
void qvn_init_dump_mbit_info(bool on);
/* conf may be null (zeros, no binding). */
qvn_result_t qvn_open(const qvn_open_conf_t* conf);
qvn_result_t qvn_open_v1(const qvn_open_conf_t* conf);
qvn_result_t qvn_close(void);
qvn_result_t qvn_close_v1(void);
qvn_result_t qvn_system_init(const qvn_open_conf_t* conf, int core);
void qvn_system_cleanup(void);

/* ---- Time, RTP and utilities ------------------------------------------------------ */

/* The library's TAI clock: the system clock + 37 s before open, the clock
 * card's PTP time while open, 0 while no card is open after an open. */
uint64_t qvn_get_current_tai_ns(void);
/* Rates 48000 and 90000; any other rate gives 0. */
uint32_t qvn_conv_tai_to_rtptime(uint64_t tai_ns, uint32_t clock_rate);
/* The TAI time of `rtp` nearest the current TAI time. */
uint64_t qvn_conv_rtptime_to_tai(uint32_t rtp, uint32_t clock_rate);
/* The first frame boundary strictly after tai_ns, plus `skip` periods; 0 for
 * a rate above 11. */
uint64_t qvn_calc_next_video_alignment_point(uint64_t tai_ns, qvn_frame_rate_t rate, int64_t skip);
/* The 20-ms grid (every point of it is also on the 4-ms audio grid). */
uint64_t qvn_calc_next_audio_alignment_point(uint64_t tai_ns, int64_t skip);
/* Dotted text to a host-order address; 0 for null or invalid text. */
uint32_t qvn_conv_ip_address_from_string(const char* text);
int qvn_set_app_cpu_affinity(uint32_t core);
/* -1 pins to core 0; 0 and other negative values pin nothing and give 0. */
int qvn_set_app_bind_core_num(int core);
/* QVN_ERR_BAD_ARGUMENT for a null pointer. */
qvn_result_t qvn_set_developer_conf(const qvn_developer_conf_t* conf);
qvn_result_t qvn_get_developer_conf(qvn_developer_conf_t* conf);
/* The first card's cached PTP synchronization metadata; QVN_ERR_UNEXPECTED
 * (record unchanged) when none is available. */
qvn_result_t qvn_get_ptp_sm(qvn_ptp_sm_t* out);
/* ST 12-1 time address and ST 309 date of PTP time `tai_ns`. Rates 0 to 9;
 * QVN_ERR_BAD_ARGUMENT above (nothing written) or for a null pointer. */
qvn_result_t qvn_calc_time_address_and_date(uint64_t tai_ns, qvn_frame_rate_t rate, const qvn_ptp_sm_t* sm,
                                            qvn_time_address_t* time_address, qvn_date_t* date,
                                            uint64_t* mjd);

#ifdef __cplusplus
} /* extern "C" */
#endif
