#pragma once
/*
 * Streams at the C API of qvn, in two layers.
 *
 * Handle layer (names ending in _v1, and the record setters and getters
 * taking a handle): one opaque handle per stream, created by qvn_create_v1,
 * configured, started, selected, read or written, stopped and deleted. The
 * handle record has no lock: an application serialises configuration, start,
 * stop and delete of one handle itself. Selects, reads and writes of one
 * handle run on one streaming thread; status may be read from another, and
 * qvn_enable_select_v1 (false) from any thread releases a waiting select.
 * Each handle-layer select waits at most 20 ms.
 *
 * Stream-id layer: ids 1 to 512 over a table whose entries each own one
 * handle, with a mutex and a condition variable per id. Every function of
 * this layer may be called from any thread: ids are allocated under one
 * table lock, and an id's configuration, start, stop, delete, NMOS locks,
 * reads and writes are serialised by the id's mutex. A select waits in
 * 20-ms slices, outside the id's mutex, so that start, stop, enable_select,
 * reconfiguration, delete and the NMOS locks act meanwhile and wake it.
 *
 * Multiview ids 1 to 8 and multiview handles: used from one thread; no
 * multiview stream can be made, so configuring a multiview id always fails
 * with QVN_ERR_NOT_SUPPORTED.
 *
 * Results (qvn_result_t, qvn_api.h) are stated with each group below; a
 * failure inside a stream is returned as its own code. No function keeps a
 * pointer to a caller's record after it returns.
 *
 * This header compiles as C11 and as C++.
 */

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "streaming/core/api/qvn_anc_api.h"
#include "streaming/core/api/qvn_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handle layer ---------------------------------------------------------- */

typedef struct qvn_handle_rec* qvn_handle_t;

/* Common refusals of the handle layer, in the order they are checked:
 * QVN_ERR_NOT_OPEN (library closed), QVN_ERR_BAD_ID (null handle, or no
 * stream object where one is needed), QVN_ERR_ALREADY_STARTED (setters and
 * start of a started handle), QVN_ERR_NOT_STARTED (stop of a stopped one).
 * A null record pointer where a record is read or written gives
 * QVN_ERR_BAD_ARGUMENT, except the three record setters below. */

/* io: QVN_IO_SEND or QVN_IO_RECEIVE (another with no cpu record:
 * QVN_ERR_BAD_ARGUMENT). cpu and allocation may be null (send {-1, 0},
 * receive {-1, -1}; allocation zeros). QVN_ERR_NO_MEMORY when no record can
 * be allocated. The media type is checked at qvn_set_media_conf_v1. */
qvn_result_t qvn_create_v1(uint32_t id, qvn_handle_t* out, qvn_io_type_t io, qvn_media_type_t media,
                           qvn_memory_mode_t memory_mode, const qvn_cpu_affinity_t* cpu,
                           const qvn_allocation_t* allocation, bool stream_flag);
/* Destroys the stream object and the handle; the started flag is not
 * tested. Closed library: QVN_ERR_NOT_OPEN and the handle stays. */
qvn_result_t qvn_delete_v1(qvn_handle_t handle);

/* A null record returns QVN_SUCCESS before any check. */
qvn_result_t qvn_set_sys_conf(qvn_handle_t handle, const qvn_sys_conf_t* conf);
qvn_result_t qvn_get_sys_conf(qvn_handle_t handle, qvn_sys_conf_t* conf);
qvn_result_t qvn_set_dev_conf(qvn_handle_t handle, const qvn_dev_conf_t* conf);
qvn_result_t qvn_get_dev_conf(qvn_handle_t handle, qvn_dev_conf_t* conf);
qvn_result_t qvn_set_dbg_conf(qvn_handle_t handle, const qvn_dbg_conf_t* conf);
qvn_result_t qvn_set_mbit_divide_mode(qvn_handle_t handle, uint32_t mode);
qvn_result_t qvn_get_mbit_divide_mode(qvn_handle_t handle, uint32_t* mode);
qvn_result_t qvn_set_audio_block_time(qvn_handle_t handle, uint32_t ms);
qvn_result_t qvn_get_audio_block_time(qvn_handle_t handle, uint32_t* ms);

/* Creates (or replaces) the handle's stream object and builds its pipeline.
 * Video format 2 is stored as format 0 with 100 added to the bits per pixel.
 * QVN_ERR_BAD_ARGUMENT for a media type outside 0 to 3 or JPEG XS in memory
 * mode 2; QVN_ERR_NOT_SUPPORTED for ancillary data in memory mode 2. */
qvn_result_t qvn_set_media_conf_v1(qvn_handle_t handle, const qvn_media_conf_t* conf);
qvn_result_t qvn_get_media_conf_v1(qvn_handle_t handle, qvn_media_conf_t* conf);
qvn_result_t qvn_set_ip_conf_v1(qvn_handle_t handle, const qvn_ip_conf_v1_t* conf);
qvn_result_t qvn_get_ip_conf_v1(qvn_handle_t handle, qvn_ip_conf_v1_t* conf);
qvn_result_t qvn_start_v1(qvn_handle_t handle);
qvn_result_t qvn_stop_v1(qvn_handle_t handle);
/* Any thread: false releases a select waiting on this handle. */
qvn_result_t qvn_enable_select_v1(qvn_handle_t handle, bool on);
qvn_result_t qvn_is_started_v1(qvn_handle_t handle, bool* started);
/* Receive streams fill the record as qvn_status_rx_t. */
qvn_result_t qvn_get_status_v1(qvn_handle_t handle, qvn_status_t* status, bool reset);

/* Select, read and write of a handle. Each waits at most 20 ms: nothing in
 * that time gives QVN_ERR_TIMEOUT; selection switched off QVN_ERR_SELECT_ENDED.
 * The send calls need a send handle, the receive calls a receive handle
 * (QVN_ERR_BAD_ID otherwise). For ancillary-data streams the media and size
 * records are qvn_media_anc_t and qvn_media_anc_size_t (qvn_anc_api.h),
 * passed through these pointers. */
qvn_result_t qvn_write_select_v1(qvn_handle_t handle, const qvn_media_size_v1_t* sizes, bool* first);
qvn_result_t qvn_write_v1(qvn_handle_t handle, const qvn_time_info_t* time, const qvn_media_v1_t* media,
                          const qvn_media_size_v1_t* sizes);
qvn_result_t qvn_read_select_v1(qvn_handle_t handle, qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max,
                                bool* first);
qvn_result_t qvn_read_v1(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                         qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max);
qvn_result_t qvn_read_with_status(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                                  qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max,
                                  qvn_read_status_t* status);
qvn_result_t qvn_get_read_ptr(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                              qvn_media_size_v1_t* sizes);
qvn_result_t qvn_get_read_ptr_with_status(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                                          qvn_media_size_v1_t* sizes, qvn_read_status_t* status);
qvn_result_t qvn_free_read_ptr_v1(qvn_handle_t handle);

/* ---- Stream-id layer ----------------------------------------------------------- */

#define QVN_STREAM_ID_MAX 512

/* Every function taking an id refuses one outside 1 to 512, or not in use,
 * with QVN_ERR_BAD_ID; handle-layer results are returned unchanged. */

/* The lowest free id; QVN_ERR_TABLE_FULL and -1 when all are in use. */
qvn_result_t qvn_create(int* id, qvn_io_type_t io, qvn_media_type_t media);
/* QVN_ERR_TABLE_FULL when the id is in use. */
qvn_result_t qvn_create_with_id(int id, qvn_io_type_t io, qvn_media_type_t media);
/* Releases the id; a select running on it is drained first and returns
 * QVN_ERR_BAD_ID. */
qvn_result_t qvn_delete(int id);

/* Configures the id (a new handle each time; a select running on the old
 * one is drained and resumes on the new one). sys may be null (zeros),
 * options may be null. QVN_ERR_NOT_SUPPORTED for an unsupported
 * description, QVN_ERR_BAD_ARGUMENT for a divide count together with an
 * application format. */
qvn_result_t qvn_set_media_conf(int id, const qvn_sys_conf_t* sys, const qvn_media_format_t* media,
                                const qvn_media_option_t* options);
/* Copies out each saved record whose pointer is not null. */
qvn_result_t qvn_get_media_conf(int id, qvn_sys_conf_t* sys, qvn_media_format_t* media, qvn_media_option_t* options);
/* A playout delay of 0 becomes 40 ms. */
qvn_result_t qvn_set_ip_conf(int id, const qvn_ip_conf_t* ip);
qvn_result_t qvn_get_ip_conf(int id, qvn_ip_conf_t* ip);
qvn_result_t qvn_start(int id);
qvn_result_t qvn_stop(int id);
/* false releases a select waiting on the id (QVN_ERR_SELECT_ENDED). */
qvn_result_t qvn_enable_select(int id, bool on);
qvn_result_t qvn_is_started(int id, bool* started);
qvn_result_t qvn_get_status(int id, qvn_status_t* status, bool reset);
/* Always QVN_ERR_NOT_SUPPORTED. */
qvn_result_t qvn_get_write_ptr(void);

/* Selects wait up to `timeout_ms` in 20-ms slices (max(1, ceil(t / 20))
 * slices; a negative timeout waits until a unit arrives, selection is
 * switched off or an NMOS lock is taken). QVN_ERR_TIMEOUT, QVN_ERR_SELECT_ENDED,
 * QVN_ERR_NMOS_PENDING while the id's NMOS lock state is not free. For
 * ancillary data the first size is the packet count. */
qvn_result_t qvn_write_select(int id, const qvn_media_size_t* sizes, int timeout_ms, bool* first);
qvn_result_t qvn_write(int id, const qvn_time_t* time, const qvn_media_t* media, const qvn_media_size_t* sizes);
/* sizes and max may be null; `unused` is not read. */
qvn_result_t qvn_read_select(int id, qvn_media_size_t* sizes, const qvn_media_size_t* max, int timeout_ms,
                             uint32_t unused, bool* first);
/* time, sizes, max and status may be null. Ancillary data without format
 * mode lands in consecutive 512-byte slots of the first buffer (at most 32,
 * at most the first maximum); a payload never overruns its slot. */
qvn_result_t qvn_read(int id, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                      const qvn_media_size_t* max, qvn_read_status_t* status);
/* QVN_ERR_WRONG_STATE for an id that does not read by pointer. */
qvn_result_t qvn_free_read_ptr(int id);

/* Size of one ancillary slot of the stream-id layer, and the most slots or
 * RTP packets of one unit. */
#define QVN_ANC_SLOT_BYTES 512u
#define QVN_ANC_MAX_RTP_PACKETS 32u
#define QVN_ANC_MAX_PACKETS_PER_RTP 10u

/* ---- NMOS reconfiguration locks --------------------------------------------------- */

/* QVN_ERR_WRONG_STATE when the lock is held by the same side (take) or not
 * held (release). The takes wait without limit while the other side holds
 * its lock. */
qvn_result_t qvn_nmos_conf_lock(int id);
qvn_result_t qvn_nmos_conf_unlock(int id);
qvn_result_t qvn_nmos_app_init_lock(int id);
qvn_result_t qvn_nmos_app_init_unlock(int id);
/* Acknowledges a reconfiguration and reads the new configuration back. */
qvn_result_t qvn_clear_nmos_reconfig(int id, qvn_media_format_t* media, qvn_ip_conf_t* ip);

/* ---- Multiview -------------------------------------------------------------------- */

typedef struct qvn_mview_rec* qvn_mview_handle_t;

/* Matrix configuration of a multiview id: matrix 0 to 3 (1 x 2, 2 x 2,
 * 3 x 3, 4 x 4), memory mode, a count (0 becomes 4), a further count, and
 * the read-by-pointer flag in the low byte of the fifth value. */
typedef struct qvn_mview_conf_t {
    qvn_mview_matrix_t matrix;
    qvn_memory_mode_t memory_mode;
    uint32_t count;
    uint32_t count2;
    uint32_t read_by_pointer;
} qvn_mview_conf_t;

#define QVN_MVIEW_ID_MAX 8

/* Ids 1 to 8; QVN_ERR_BAD_ID for another or one not in use. */
qvn_result_t qvn_mview_create(int* id);
qvn_result_t qvn_mview_delete(int id);
/* QVN_ERR_MVIEW_CONFIGURED the second time, QVN_ERR_BAD_ARGUMENT for a
 * matrix above 3; otherwise the handle layer's refusal (no multiview stream
 * can be made: QVN_ERR_NOT_SUPPORTED). */
qvn_result_t qvn_set_mview_conf(int id, const qvn_mview_conf_t* conf, const qvn_media_format_t* media,
                                const qvn_media_option_t* options);
qvn_result_t qvn_get_mview_conf(int id, qvn_mview_conf_t* conf, qvn_media_format_t* media, qvn_media_option_t* options);
/* A position outside the matrix, or a matrix above 3: QVN_ERR_BAD_ARGUMENT. */
qvn_result_t qvn_mview_set_sys_conf_each(int id, qvn_mview_position_t position, const qvn_sys_conf_t* conf);
qvn_result_t qvn_mview_set_ip_conf_each(int id, qvn_mview_position_t position, const qvn_ip_conf_t* ip);
qvn_result_t qvn_mview_get_ip_conf_each(int id, qvn_mview_position_t position, qvn_ip_conf_t* ip);
qvn_result_t qvn_mview_start(int id);
qvn_result_t qvn_mview_stop(int id);
qvn_result_t qvn_mview_get_status(int id, qvn_mview_status_t* status);
qvn_result_t qvn_mview_enable_select(int id, bool on);
qvn_result_t qvn_mview_start_each(int id, qvn_mview_position_t position);
qvn_result_t qvn_mview_stop_each(int id, qvn_mview_position_t position);
qvn_result_t qvn_mview_get_status_each(int id, qvn_mview_position_t position, qvn_status_rx_t* status, bool reset);
qvn_result_t qvn_mview_free_read_ptr(int id);
/* Returns at once whatever the timeout. */
qvn_result_t qvn_mview_read_select(int id, qvn_media_size_t* sizes, const qvn_media_size_t* max, int timeout_ms,
                                   uint32_t unused, bool* first);
qvn_result_t qvn_mview_read(int id, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                            const qvn_media_size_t* max);

/* Multiview handles: QVN_ERR_NOT_OPEN while closed, QVN_ERR_BAD_ID for a null
 * handle; otherwise they succeed without effect. */
qvn_result_t qvn_mview_create_v1(qvn_mview_handle_t* out, qvn_mview_matrix_t matrix, qvn_memory_mode_t memory_mode,
                                 uint32_t count, uint32_t count2);
qvn_result_t qvn_mview_delete_v1(qvn_mview_handle_t handle);
qvn_result_t qvn_mview_set_app_caps_v1(qvn_mview_handle_t handle, const qvn_video_app_caps_v1_t* caps);
qvn_result_t qvn_mview_get_app_caps_v1(qvn_mview_handle_t handle, qvn_video_app_caps_v1_t* caps);
qvn_result_t qvn_mview_start_v1(qvn_mview_handle_t handle);
qvn_result_t qvn_mview_stop_v1(qvn_mview_handle_t handle);
qvn_result_t qvn_mview_get_status_v1(qvn_mview_handle_t handle, qvn_mview_status_t* status);
qvn_result_t qvn_mview_set_sys_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                            const qvn_cpu_affinity_rx_t* cpu, const qvn_allocation_rx_t* allocation,
                                            bool flag);
qvn_result_t qvn_mview_set_rtp_caps_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                            const qvn_video_rtp_caps_v1_t* caps);
qvn_result_t qvn_mview_get_rtp_caps_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                            qvn_video_rtp_caps_v1_t* caps);
qvn_result_t qvn_mview_set_ip_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                           const qvn_ip_conf_v1_t* ip);
qvn_result_t qvn_mview_get_ip_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                           qvn_ip_conf_v1_t* ip);
qvn_result_t qvn_mview_switch_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                           const qvn_ip_conf_v1_t* ip, const qvn_video_rtp_caps_v1_t* caps);
qvn_result_t qvn_mview_start_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position);
qvn_result_t qvn_mview_stop_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position);
qvn_result_t qvn_mview_get_status_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t position,
                                          qvn_status_rx_t* status, bool reset);
qvn_result_t qvn_mview_enable_select_v1(qvn_mview_handle_t handle, bool on);
qvn_result_t qvn_mview_read_select_v1(qvn_mview_handle_t handle, qvn_media_video_size_t* sizes, uint32_t max,
                                      bool* first);
qvn_result_t qvn_mview_read_v1(qvn_mview_handle_t handle, uint32_t* rtp_timestamp, qvn_media_video_t* media,
                               qvn_media_video_size_t* sizes, uint32_t max);
qvn_result_t qvn_mview_get_read_ptr_v1(qvn_mview_handle_t handle, uint32_t* rtp_timestamp, qvn_media_video_t* media,
                                       qvn_media_video_size_t* sizes);
qvn_result_t qvn_mview_free_read_ptr_v1(qvn_mview_handle_t handle);

#ifdef __cplusplus
} /* extern "C" */
#endif
