#pragma once
/*
 * The library's TAI clock, RTP conversions, ST 2059 alignment points, ST
 * 12-1 time address and ST 309 date, and the small utilities beside them.
 *
 * All times are TAI nanoseconds since the PTP epoch; RTP clocks are 48 kHz
 * and 90 kHz. The conversion functions are pure and may be called from any
 * thread; the handler pointers are replaced only at open and by the
 * explicit setters (one thread, while no stream runs).
 *
 * This header compiles as C and as C++; `ip_info` is C++ only.
 */

#include <stdint.h>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/ptp/ptp_calc.h"

#ifdef __cplusplus
#include <sstream>
#include <netinet/in.h>
extern "C" {
#endif

typedef uint64_t (*qvn_tai_ns_handler_t)(void* context);
typedef int (*qvn_cpu_affinity_handler_t)(uint32_t core);

/* ST 2059 frame-rate values; 4, 5, 14 and 15 are not counted. */
typedef enum _ptp_video_frame_rate_t {
    PTP_VIDEO_FRAME_RATE_60 = 1,
    PTP_VIDEO_FRAME_RATE_59_94 = 2,
    PTP_VIDEO_FRAME_RATE_50 = 3,
    PTP_VIDEO_FRAME_RATE_30 = 6,
    PTP_VIDEO_FRAME_RATE_29_97 = 7,
    PTP_VIDEO_FRAME_RATE_25 = 8,
    PTP_VIDEO_FRAME_RATE_90 = 9,
    PTP_VIDEO_FRAME_RATE_96 = 10,
    PTP_VIDEO_FRAME_RATE_100 = 11,
    PTP_VIDEO_FRAME_RATE_120 = 12,
    PTP_VIDEO_FRAME_RATE_45 = 13,
    PTP_VIDEO_FRAME_RATE_48 = 16
} _ptp_video_frame_rate_t;

typedef struct _st_12_1_time_t {
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t frames;
} _st_12_1_time_t;

typedef struct _st_309_date_t {
    int64_t mjd;
    uint16_t year;
    uint8_t month;
    uint8_t day;
} _st_309_date_t;

extern qvn_tai_ns_handler_t gp_tai_ns_handler;
extern qvn_cpu_affinity_handler_t set_cpu_affinity_handler;
extern qvn_developer_conf_t g_developer_conf;

/* System clock (µs resolution) + developer offset + 37 s. */
uint64_t get_curr_tai_ns(void* context);
void util_register_handler_tai_ns(qvn_tai_ns_handler_t handler);
uint64_t util_tai_ns_to_utc_ns(uint64_t tai_ns);
uint32_t util_conv_tai_to_rtptime(uint64_t tai_ns, uint32_t clock_rate);
/* The TAI time of `rtp` in the RTP wrap nearest `ref_tai_ns`, just inside
 * the tick; 0 for a rate other than 48000 or 90000. */
uint64_t util_conv_rtptime_to_tai(uint32_t rtp, uint32_t clock_rate, uint64_t ref_tai_ns);
int ptp_st2059_get_next_video_alignment_point(uint64_t* out, uint64_t tai_ns, int64_t skip,
                                              _ptp_video_frame_rate_t rate);
int ptp_st2059_get_next_audio_alignment_point(uint64_t* out, uint64_t tai_ns, int64_t skip);
/* Frames A per B ns of an ST 2059 rate value; false (0, 0) when not counted. */
bool ptp_st2059_frame_rate(int rate, uint32_t* a, uint64_t* b);
/* The ST 2059 value of a C API rate (interlaced rates give their frame
 * rate); 0 above 11. */
int qvn_frame_rate_to_st2059(qvn_frame_rate_t rate);

uint32_t create_ssrc(void);
int rtp_seq_num_cmp(uint32_t a, uint32_t b, bool wide);
int cmp_u32(uint32_t a, uint32_t b);
uint32_t sa_convert_ip_address_string(const char* text);
/* Dotted text of a host-order address, in a per-thread buffer that the
 * thread's next call overwrites. */
const char* sdk_comn_convert_string_ip_address(uint32_t address);

void util_register_handler_set_cpu_affinity(qvn_cpu_affinity_handler_t handler);
int util_set_cpu_affinity(uint32_t core);
int set_cpu_affinity(uint32_t core);
void init_developer_debugging_conf(void);

/* PTP time of the first frame boundary at or after `jam_s` seconds, for A
 * frames per B ns; 0 when B or A is 0. */
void calc_jamPTP(_ptp_calc_t* out, uint64_t jam_s, uint32_t a, uint32_t b);
int ptp_st2059_calc_timecode(_st_12_1_time_t* tc, _st_309_date_t* date, int* local_offset,
                             const _ptp_calc_t* now, _ptp_video_frame_rate_t rate, bool drop_frame,
                             int current_local_offset, int jump_seconds, uint64_t time_of_next_jump,
                             uint64_t time_of_next_jam, uint64_t time_of_previous_jam,
                             int previous_jam_local_offset);

/* The time address of frame `frames` counted from midnight at ST 2059
 * rate value `rate` (1 to 21), drop-frame labelled when asked and the rate
 * has drop-frame counting (2, 7, 18, 21). */
void ptp_st12_1_label(int64_t frames, int rate, bool drop_frame, _st_12_1_time_t* tc);

#ifdef __cplusplus
} /* extern "C" */

/* Appends the dotted address and, when the port is not 0, ":" and the port. */
void ip_info(std::ostringstream& out, const sockaddr_in& address);
#endif
