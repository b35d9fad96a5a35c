/*
 * Turns a change in the binary layout of the API records into a build error, and adds no code or
 * data of its own. A size check guards the total including trailing padding, while an offset check
 * guards the place of one member. Members without an offset check are held only indirectly, by
 * their neighbours and the total. The ancillary records come from a second header included further
 * down, so their checks have to stay below that include.
 */
#pragma once
/*
 * The fixed layouts of the C API records, checked at compile time (x86-64
 * and other LP64 targets). Included by the library and by a C11 test file,
 * so that both languages agree on every size and offset.
 */

#include <stddef.h>

#include "streaming/core/api/qvn_api.h"

#ifdef __cplusplus
/* C++ and C11 spell the assertion differently, hence the two forms. The # operator turns the
   condition into the message, so a failed check names the type and the expected number. */
#define QVN_LAYOUT(cond) static_assert(cond, #cond)
#else
#define QVN_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

QVN_LAYOUT(sizeof(qvn_io_type_t) == 4);
QVN_LAYOUT(sizeof(qvn_media_type_t) == 4);
QVN_LAYOUT(sizeof(qvn_memory_mode_t) == 4);
QVN_LAYOUT(sizeof(qvn_frame_rate_t) == 4);
QVN_LAYOUT(sizeof(qvn_video_resolution_t) == 4);
QVN_LAYOUT(sizeof(qvn_video_app_format_t) == 4);
QVN_LAYOUT(sizeof(qvn_mview_matrix_t) == 4);

QVN_LAYOUT(sizeof(qvn_version_t) == 8);
QVN_LAYOUT(offsetof(qvn_version_t, reserved1) == 4);

QVN_LAYOUT(sizeof(qvn_open_conf_t) == 24);
QVN_LAYOUT(offsetof(qvn_open_conf_t, bind_core) == 4);
QVN_LAYOUT(offsetof(qvn_open_conf_t, ptp_clock_ip) == 8);
QVN_LAYOUT(offsetof(qvn_open_conf_t, reserved) == 12);

QVN_LAYOUT(sizeof(qvn_sys_conf_t) == 48);
/* Offsets 4 and 5 leave device_flag a single byte, so widening it would push stream_flag away and
   fail the next check. */
QVN_LAYOUT(offsetof(qvn_sys_conf_t, device_flag) == 4);
QVN_LAYOUT(offsetof(qvn_sys_conf_t, stream_flag) == 5);
QVN_LAYOUT(offsetof(qvn_sys_conf_t, memory_mode) == 8);
QVN_LAYOUT(offsetof(qvn_sys_conf_t, cpu_core) == 12);
QVN_LAYOUT(offsetof(qvn_sys_conf_t, slot_count) == 16);
QVN_LAYOUT(offsetof(qvn_sys_conf_t, read_by_pointer) == 32);

QVN_LAYOUT(sizeof(qvn_cpu_affinity_t) == 8);
QVN_LAYOUT(sizeof(qvn_allocation_t) == 16);

QVN_LAYOUT(sizeof(qvn_dev_conf_t) == 20);
QVN_LAYOUT(offsetof(qvn_dev_conf_t, device_flag) == 4);
QVN_LAYOUT(offsetof(qvn_dev_conf_t, host_conversion) == 7);
QVN_LAYOUT(offsetof(qvn_dev_conf_t, allocation_mode) == 8);
QVN_LAYOUT(offsetof(qvn_dev_conf_t, audio_block_time) == 16);

QVN_LAYOUT(sizeof(qvn_dbg_conf_t) == 36);
QVN_LAYOUT(offsetof(qvn_dbg_conf_t, debug_print) == 4);
QVN_LAYOUT(offsetof(qvn_dbg_conf_t, packing) == 8);

QVN_LAYOUT(sizeof(qvn_video_rtp_caps_v1_t) == 32);
QVN_LAYOUT(offsetof(qvn_video_rtp_caps_v1_t, card_param) == 24);
QVN_LAYOUT(offsetof(qvn_video_rtp_caps_v1_t, bits_per_pixel) == 28);
QVN_LAYOUT(sizeof(qvn_video_app_caps_v1_t) == 12);
QVN_LAYOUT(sizeof(qvn_media_conf_video_t) == 44);
QVN_LAYOUT(sizeof(qvn_audio_caps_t) == 16);
QVN_LAYOUT(sizeof(qvn_media_conf_audio_t) == 32);
/* The record is as large as the video one, 44 bytes, so it has no room for the video and audio
   records side by side, which would take 44 + 32 = 76. */
QVN_LAYOUT(sizeof(qvn_media_conf_t) == 44);

QVN_LAYOUT(sizeof(qvn_ip_conf_v1_t) == 44);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, dst_addr) == 4);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, src_addr) == 12);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, ports) == 20);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, payload_type) == 28);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, local_addr) == 32);
QVN_LAYOUT(offsetof(qvn_ip_conf_v1_t, playout_delay_ms) == 40);

QVN_LAYOUT(sizeof(qvn_time_info_t) == 16);
QVN_LAYOUT(sizeof(qvn_media_v1_t) == 16);
QVN_LAYOUT(sizeof(qvn_media_size_v1_t) == 16);
QVN_LAYOUT(sizeof(qvn_read_status_t) == 8);
QVN_LAYOUT(sizeof(qvn_status_t) == 200);
QVN_LAYOUT(offsetof(qvn_status_t, reserved) == 192);
/* An 8-byte value at this offset must be aligned and must end before the reserved part at 192.
   Offset 184 is the last that passes, as 184 + 8 = 192; 188 fails on alignment and 192 on the
   bound. */
QVN_LAYOUT(QVN_STATUS_CPU_LOAD_SEND % 8 == 0 && QVN_STATUS_CPU_LOAD_SEND + 8 <= 192);
QVN_LAYOUT(QVN_STATUS_CPU_LOAD_RECEIVE % 8 == 0 && QVN_STATUS_CPU_LOAD_RECEIVE + 8 <= 192);

QVN_LAYOUT(sizeof(qvn_developer_conf_t) == 16);
QVN_LAYOUT(offsetof(qvn_developer_conf_t, value) == 8);

QVN_LAYOUT(sizeof(qvn_ptp_sm_t) == 40);
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, time_of_next_jump) == 8);
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, time_of_next_jam) == 16);
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, time_of_previous_jam) == 24);
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, previous_jam_local_offset) == 32);
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, dst_at_next_discontinuity) == 36);
/* The last byte of the 40, so this member is one byte wide and nothing can follow it without
   changing the size. */
QVN_LAYOUT(offsetof(qvn_ptp_sm_t, master_locking_status) == 39);

QVN_LAYOUT(sizeof(qvn_time_address_t) == 4);
QVN_LAYOUT(sizeof(qvn_date_t) == 8);
QVN_LAYOUT(offsetof(qvn_date_t, local_offset) == 4);

/* A struct's size is a multiple of its alignment, and 36 is not a multiple of 8. With natural
   alignment, adding a pointer or 64-bit member here would therefore break this check. */
QVN_LAYOUT(sizeof(qvn_media_format_video_t) == 36);
QVN_LAYOUT(offsetof(qvn_media_format_video_t, field_order) == 16);
QVN_LAYOUT(offsetof(qvn_media_format_video_t, max_unit_size) == 20);
QVN_LAYOUT(offsetof(qvn_media_format_video_t, card_param) == 24);
QVN_LAYOUT(offsetof(qvn_media_format_video_t, jpegxs_format) == 32);
QVN_LAYOUT(sizeof(qvn_media_format_audio_t) == 20);
QVN_LAYOUT(sizeof(qvn_media_format_t) == 36);
QVN_LAYOUT(sizeof(qvn_media_option_t) == 12);

/* Size and the three offsets below equal those of qvn_ip_conf_v1_t, so both records keep these
   members in the same places. */
QVN_LAYOUT(sizeof(qvn_ip_conf_t) == 44);
QVN_LAYOUT(offsetof(qvn_ip_conf_t, payload_type) == 28);
QVN_LAYOUT(offsetof(qvn_ip_conf_t, local_addr) == 32);
QVN_LAYOUT(offsetof(qvn_ip_conf_t, playout_delay_ms) == 40);

QVN_LAYOUT(sizeof(qvn_time_t) == 40);
QVN_LAYOUT(offsetof(qvn_time_t, anc_cleared) == 32);
QVN_LAYOUT(offsetof(qvn_time_t, field_info) == 36);
/* Room for two 8-byte buffer pointers, matched by two 32-bit sizes in qvn_media_size_t below. A
   target with 4-byte pointers would fail here. */
QVN_LAYOUT(sizeof(qvn_media_t) == 16);
QVN_LAYOUT(sizeof(qvn_media_size_t) == 8);

QVN_LAYOUT(sizeof(qvn_mview_position_t) == 2);
QVN_LAYOUT(sizeof(qvn_media_video_size_t) == 16);

/* Ancillary-data packets. */
#include "streaming/core/api/qvn_anc_api.h"

QVN_LAYOUT(sizeof(qvn_anc_data_packet_format_t) == 532);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, C) == 4);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, Line_Number) == 6);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, Horizontal_Offset) == 8);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, S) == 10);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, StreamNum) == 11);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, DID) == 12);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, SDID) == 14);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, Data_Count) == 16);
/* From 18 to the checksum at 528 there are 510 bytes, which is 255 words of 16 bits, the most an
   8-bit data count can state. */
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, User_Data_Words) == 18);
QVN_LAYOUT(offsetof(qvn_anc_data_packet_format_t, Checksum_Word) == 528);
/* The read and write code fills this record by position, as count, field and payload, so the order
   of members matters as well as their offsets. */
QVN_LAYOUT(sizeof(qvn_media_anc_unit_t) == 16);
QVN_LAYOUT(offsetof(qvn_media_anc_unit_t, field) == 4);
QVN_LAYOUT(offsetof(qvn_media_anc_unit_t, payload) == 8);
QVN_LAYOUT(sizeof(qvn_media_anc_t) == 8);
/* As large as qvn_media_size_v1_t, to which the select, read and write code casts pointers to this
   record. */
QVN_LAYOUT(sizeof(qvn_media_anc_size_t) == 16);
QVN_LAYOUT(offsetof(qvn_media_anc_size_t, sizes) == 8);
QVN_LAYOUT(sizeof(qvn_media_anc_format_t) == 16);
QVN_LAYOUT(offsetof(qvn_media_anc_format_t, packets) == 8);
QVN_LAYOUT(sizeof(util_parse_anc_t) == 24);
QVN_LAYOUT(offsetof(util_parse_anc_t, DID) == 8);
QVN_LAYOUT(offsetof(util_parse_anc_t, Data_Count) == 12);
QVN_LAYOUT(offsetof(util_parse_anc_t, User_Data_Words) == 16);
