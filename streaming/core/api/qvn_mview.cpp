// Multiview ids 1 to 8 and multiview handles. No multiview stream can be
// made, so configuring an id fails at the handle's creation; the table keeps
// what the application configured, and the handle-layer functions check
// their arguments and succeed without effect.
//
// Thread model: the multiview table is used from one thread (the
// application's); it has no lock.

#include <array>
#include <memory>
#include <new>

#include "streaming/core/api/qvn_stream_api.h"
#include "streaming/core/frame/qvn_env.h"
#include "streaming/core/frame/qvn_exception.h"

#include "streaming/core/sched/qvn_manager.h"
#include "streaming/core/stream/qvn_stream.h"

// Owns the multiview stream, so deleting the record in qvn_mview_delete_v1 destroys the stream
// too.
struct qvn_mview_rec {
    std::unique_ptr<qvn_stream_mview> stream;
};

namespace {

constexpr int kMviewIds = QVN_MVIEW_ID_MAX;
constexpr int kPositions = 16;
// Columns for each matrix value; the rows are the value plus one. This gives grids of 2x1, 2x2,
// 3x3 and 4x4 (columns by rows), and the last one sets kPositions to 16.
constexpr int kColumns[4] = {2, 2, 3, 4};

// One multiview id. `positions` is allocated exactly while `in_use` is set, and `handle` stays
// null until a configuration succeeds, which is also when `configured` becomes true.
struct MviewEntry {
    bool in_use = false;
    bool configured = false;
    qvn_mview_handle_t handle = nullptr;
    qvn_mview_conf_t conf = {};
    qvn_media_format_t media = {};
    qvn_media_option_t options = {};
    std::unique_ptr<std::array<qvn_sys_conf_t, kPositions>> positions;
};

MviewEntry g_mview_table_array[kMviewIds];

// The record index of `p` inside `matrix`, or -1 when it lies outside.
int positionIndex(std::uint32_t matrix, qvn_mview_position_t p)
{
    // Must come before the table lookup, since kColumns has only four entries.
    if (matrix > 3) {
        return -1;
    }
    const int columns = kColumns[matrix];
    const int rows = static_cast<int>(matrix) + 1;
    if (p.column >= columns || p.row >= rows) {
        return -1;
    }
    // Row by row with the matrix's own width: in matrix 2, column 1 of row 2 is 1 + 2 * 3 = 7. The
    // same position has another index in another matrix, so records stored under one matrix do not
    // keep their places under a different one.
    return p.column + p.row * columns;
}

// Ids count from 1 and entries from 0. The range test stands first so that the `in_use` test never
// reads outside the table. Whether the library is open is not checked here; that happens once a
// call reaches the handle layer.
template <class Work>
qvn_result_t withMview(int id, Work&& work) noexcept
{
    return qvn::guard([&]() -> qvn_result_t {
        if (id < 1 || id > kMviewIds || !g_mview_table_array[id - 1].in_use) {
            return QVN_ERR_BAD_ID;
        }
        return work(g_mview_table_array[id - 1]);
    });
}

// Checks for an open library before the null handle. An id that was never configured passes its
// null handle down here, which is how calls such as qvn_mview_start come to return QVN_ERR_BAD_ID
// for it.
template <class Work>
qvn_result_t withMviewHandle(qvn_mview_handle_t handle, Work&& work) noexcept
{
    return qvn::guard([&]() -> qvn_result_t {
        if (!qvn::isOpen()) {
            return QVN_ERR_NOT_OPEN;
        }
        if (handle == nullptr) {
            return QVN_ERR_BAD_ID;
        }
        return work(*handle);
    });
}

// The shared body of the handle functions without effect. It writes no output parameter, so
// callers that pass results on must initialise them first.
qvn_result_t nothing(qvn_mview_handle_t handle) noexcept
{
    return withMviewHandle(handle, [](qvn_mview_rec&) { return QVN_SUCCESS; });
}

// Widens the id layer's address record. The single payload type is copied to both entries, and
// each index takes its own four ports: 0 to 3 for the first, 4 to 7 for the second.
qvn_ip_conf_v1_t toV1(const qvn_ip_conf_t& ip)
{
    qvn_ip_conf_v1_t v1{};
    for (int i = 0; i < 2; ++i) {
        v1.enabled[i] = ip.enabled[i];
        v1.dst_addr[i] = ip.dst_addr[i];
        v1.src_addr[i] = ip.src_addr[i];
        v1.local_addr[i] = ip.local_addr[i];
        v1.payload_type[i] = ip.payload_type;
        v1.ports[i * 4 + 0] = ip.ports[i * 4 + 0];
        v1.ports[i * 4 + 1] = ip.ports[i * 4 + 1];
        v1.ports[i * 4 + 2] = ip.ports[i * 4 + 2];
        v1.ports[i * 4 + 3] = ip.ports[i * 4 + 3];
    }
    v1.playout_delay_ms = ip.playout_delay_ms;
    return v1;
}

qvn_ip_conf_t fromV1(const qvn_ip_conf_v1_t& v1)
{
    qvn_ip_conf_t ip{};
    for (int i = 0; i < 2; ++i) {
        ip.enabled[i] = v1.enabled[i];
        ip.dst_addr[i] = v1.dst_addr[i];
        ip.src_addr[i] = v1.src_addr[i];
        ip.local_addr[i] = v1.local_addr[i];
    }
    for (int i = 0; i < 8; ++i) {
        ip.ports[i] = v1.ports[i];
    }
    // The narrower record has room for one payload type. toV1 writes the same value to both
    // entries, so a record that came from there survives the round trip.
    ip.payload_type = v1.payload_type[1];
    ip.playout_delay_ms = v1.playout_delay_ms;
    return ip;
}

// Next multiple of `step`, which must not be zero: 5 with step 4 gives 12 / 4 * 4 = 8 in integer
// arithmetic, while 8 stays 8 and 0 stays 0. The sum before the division has to fit in 32 bits.
std::uint32_t roundUp(std::uint32_t value, std::uint32_t step)
{
    return (value + step - 1) / step * step;
}

// Steps 4 to 6 of a configuration: application caps, then the system record
// and network caps of every position.
qvn_result_t configurePositions(MviewEntry& m)
{
    const qvn_media_format_video_t& v = m.media.video;
    // The second option value selects the application's pixel format; rate and resolution are
    // those of the media format.
    const qvn_video_app_caps_v1_t app{static_cast<qvn_video_app_format_t>(m.options.value[1]), v.frame_rate,
                                      v.resolution};
    qvn_result_t r = qvn_mview_set_app_caps_v1(m.handle, &app);
    if (r != QVN_SUCCESS) {
        return r;
    }
    qvn_video_rtp_caps_v1_t rtp{};
    rtp.format = 0;
    // Relies on the order of the frame rate constants: values above QVN_FRAME_RATE_60I count as
    // progressive and give 0. For the rest, a field order of zero gives 1 and any other gives 2.
    rtp.interlace = v.frame_rate > QVN_FRAME_RATE_60I ? 0 : (v.field_order != 0 ? 2 : 1);
    rtp.frame_rate = v.frame_rate;
    rtp.resolution = v.resolution;
    const std::uint32_t matrix = m.conf.matrix;
    // The loops visit just the positions of the grid, nine for matrix 2, so positionIndex cannot
    // return -1 here. This needs a matrix of at most 3, which qvn_set_mview_conf checks before
    // calling.
    for (std::uint8_t row = 0; row < matrix + 1; ++row) {
        for (std::uint8_t column = 0; column < kColumns[matrix]; ++column) {
            const qvn_mview_position_t p{column, row};
            const qvn_sys_conf_t& s = (*m.positions)[static_cast<std::size_t>(positionIndex(matrix, p))];
            // A slot count of zero means unset and becomes 4. The default is applied before the
            // rounding, so with a step of 8 an unset count ends up as 8.
            std::uint32_t a = s.slot_count[0] == 0 ? 4 : s.slot_count[0];
            std::uint32_t b = s.slot_count[1] == 0 ? 4 : s.slot_count[1];
            // Rounding applies only to 1920x1080 with the flag set, in steps of 4 for progressive
            // rates and 8 for interlaced ones. A count of 10 becomes 12 or 16 respectively.
            if (s.reserved1[0] != 0 && v.resolution == QVN_RESOLUTION_1920X1080) {
                const std::uint32_t step = v.frame_rate > QVN_FRAME_RATE_60I ? 4 : 8;
                a = roundUp(a, step);
                b = roundUp(b, step);
            }
            // Zero and -1 trade places: a record left at 0 asks for -1, a caller who wants core 0
            // writes -1, and other values such as 3 pass unchanged.
            const qvn_cpu_affinity_rx_t cpu{{s.cpu_core == 0 ? -1 : s.cpu_core == -1 ? 0 : s.cpu_core, -1}};
            const qvn_allocation_rx_t allocation{{a, b, s.slot_count[2], s.slot_count[3]}};
            r = qvn_mview_set_sys_conf_each_v1(m.handle, p, &cpu, &allocation, s.stream_flag != 0);
            if (r == QVN_SUCCESS) {
                r = qvn_mview_set_rtp_caps_each_v1(m.handle, p, &rtp);
            }
            // Stops at the first position that fails; the caller then deletes the whole handle, so
            // positions already set need no undoing.
            if (r != QVN_SUCCESS) {
                return r;
            }
        }
    }
    return QVN_SUCCESS;
}

}  // namespace

extern "C" {

qvn_result_t qvn_mview_create(int* id)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (id == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        *id = -1;
        // Takes the lowest free id, so a deleted id is soon handed out again. With all eight in
        // use, the loop falls through to QVN_ERR_TABLE_FULL and the caller's id stays at -1.
        for (int i = 0; i < kMviewIds; ++i) {
            MviewEntry& m = g_mview_table_array[i];
            if (m.in_use) {
                continue;
            }
            // Allocated before `in_use` is set, so that a failed allocation leaves the entry free.
            m.positions.reset(new (std::nothrow) std::array<qvn_sys_conf_t, kPositions>());
            if (!m.positions) {
                return QVN_ERR_NO_MEMORY;
            }
            m.in_use = true;
            m.configured = false;
            m.handle = nullptr;
            // Deleting leaves these three records as they were, so they are cleared here to keep
            // an earlier use of the id from showing through.
            m.conf = {};
            m.media = {};
            m.options = {};
            *id = i + 1;
            return QVN_SUCCESS;
        }
        return QVN_ERR_TABLE_FULL;
    });
}

qvn_result_t qvn_mview_delete(int id)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        if (m.handle != nullptr) {
            // If the handle cannot be deleted, for instance because the library is already closed,
            // the id stays in use with its handle, and the call can be repeated.
            const qvn_result_t r = qvn_mview_delete_v1(m.handle);
            if (r != QVN_SUCCESS) {
                return r;
            }
            m.handle = nullptr;
        }
        m.positions.reset();
        m.in_use = false;
        m.configured = false;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_set_mview_conf(int id, const qvn_mview_conf_t* conf, const qvn_media_format_t* media,
                                const qvn_media_option_t* options)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        // A configured id cannot be configured again; it has to be deleted and created anew. An
        // attempt that failed leaves `configured` false and may be repeated.
        if (m.configured) {
            return QVN_ERR_MVIEW_CONFIGURED;
        }
        // Stored before the checks, so qvn_get_mview_conf shows the last attempt even if it
        // failed, and the stored matrix also decides which positions qvn_mview_set_sys_conf_each
        // accepts.
        m.conf = conf != nullptr ? *conf : qvn_mview_conf_t{};
        m.media = media != nullptr ? *media : qvn_media_format_t{};
        m.options = qvn_media_option_t{};
        if (options != nullptr) {
            // Only the first two option values are kept; the rest of the stored record stays at
            // its defaults, whatever the caller passed.
            m.options.value[0] = options->value[0];
            m.options.value[1] = options->value[1];
        }
        if (m.conf.matrix > 3) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        if (m.conf.count == 0) {
            // Written back into the stored record, so a caller who passed 0 reads 4 from
            // qvn_get_mview_conf.
            m.conf.count = 4;
        }
        qvn_result_t r =
            qvn_mview_create_v1(&m.handle, m.conf.matrix, m.conf.memory_mode, m.conf.count, m.conf.count2);
        if (r != QVN_SUCCESS) {
            // The creation can fail before it touches its output, so the null is set here as well;
            // later calls on the id then give QVN_ERR_BAD_ID.
            m.handle = nullptr;
            return r;
        }
        r = configurePositions(m);
        if (r != QVN_SUCCESS) {
            // Undoes the creation, so that a repeated attempt starts without a handle and does not
            // leak this one. The first error is what the caller gets, not the result of the
            // deletion.
            qvn_mview_delete_v1(m.handle);
            m.handle = nullptr;
            return r;
        }
        m.configured = true;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_mview_conf(int id, qvn_mview_conf_t* conf, qvn_media_format_t* media, qvn_media_option_t* options)
{
    // Works before any configuration too and then returns the cleared records. Each output may be
    // null when the caller does not want it.
    return withMview(id, [&](MviewEntry& m) {
        if (conf != nullptr) {
            *conf = m.conf;
        }
        if (media != nullptr) {
            *media = m.media;
        }
        if (options != nullptr) {
            *options = m.options;
        }
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_mview_set_sys_conf_each(int id, qvn_mview_position_t position, const qvn_sys_conf_t* conf)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        // Checked against the matrix stored at this moment. The record is only kept in the table;
        // configurePositions reads it during qvn_set_mview_conf, so a change after a successful
        // configuration does not reach the handle.
        const int index = positionIndex(m.conf.matrix, position);
        if (index < 0) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        if (conf == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        (*m.positions)[static_cast<std::size_t>(index)] = *conf;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_mview_set_ip_conf_each(int id, qvn_mview_position_t position, const qvn_ip_conf_t* ip)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        if (ip == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        const qvn_ip_conf_v1_t v1 = toV1(*ip);
        // Needs a configured id, because the handle is null before that. The position is passed on
        // as given and is not compared with the matrix.
        return qvn_mview_set_ip_conf_each_v1(m.handle, position, &v1);
    });
}

qvn_result_t qvn_mview_get_ip_conf_each(int id, qvn_mview_position_t position, qvn_ip_conf_t* ip)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        if (ip == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Initialised because the handle function succeeds without filling it; the caller then
        // receives this empty record. On failure the caller's record is left alone.
        qvn_ip_conf_v1_t v1{};
        const qvn_result_t r = qvn_mview_get_ip_conf_each_v1(m.handle, position, &v1);
        if (r == QVN_SUCCESS) {
            *ip = fromV1(v1);
        }
        return r;
    });
}

qvn_result_t qvn_mview_start(int id)
{
    // Like the other calls below that only forward the handle, this returns QVN_ERR_BAD_ID until
    // qvn_set_mview_conf has succeeded, and QVN_ERR_NOT_OPEN once the library is closed.
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_start_v1(m.handle); });
}

qvn_result_t qvn_mview_stop(int id)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_stop_v1(m.handle); });
}

qvn_result_t qvn_mview_get_status(int id, qvn_mview_status_t* status)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_get_status_v1(m.handle, status); });
}

qvn_result_t qvn_mview_enable_select(int id, bool on)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_enable_select_v1(m.handle, on); });
}

qvn_result_t qvn_mview_start_each(int id, qvn_mview_position_t position)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_start_each_v1(m.handle, position); });
}

qvn_result_t qvn_mview_stop_each(int id, qvn_mview_position_t position)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_stop_each_v1(m.handle, position); });
}

qvn_result_t qvn_mview_get_status_each(int id, qvn_mview_position_t position, qvn_status_rx_t* status, bool reset)
{
    return withMview(id,
                     [&](MviewEntry& m) { return qvn_mview_get_status_each_v1(m.handle, position, status, reset); });
}

qvn_result_t qvn_mview_free_read_ptr(int id)
{
    return withMview(id, [&](MviewEntry& m) { return qvn_mview_free_read_ptr_v1(m.handle); });
}

qvn_result_t qvn_mview_read_select(int id, qvn_media_size_t* sizes, const qvn_media_size_t* max, int, uint32_t,
                                   bool* first)
{
    return withMview(id, [&](MviewEntry& m) {
        // Starts empty and is copied out whatever the result, so after a failure the caller sees a
        // size of 0 and not an old value. A null `max` is passed on as a limit of 0, and the
        // unnamed parameters are ignored.
        qvn_media_video_size_t got{};
        const qvn_result_t r = qvn_mview_read_select_v1(m.handle, &got, max != nullptr ? max->size[0] : 0, first);
        if (sizes != nullptr) {
            sizes->size[0] = got.size;
        }
        return r;
    });
}

qvn_result_t qvn_mview_read(int id, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                            const qvn_media_size_t* max)
{
    return withMview(id, [&](MviewEntry& m) -> qvn_result_t {
        if (media == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        std::uint32_t rtp = 0;
        // Preset with the caller's buffer: a copying read uses it as the target, and a pointer
        // read that sets nothing hands the same pointer back.
        qvn_media_video_t unit{media->buffer[0]};
        qvn_media_video_size_t got{};
        qvn_result_t r;
        // Only the low byte counts: 0x0100 selects the copying read, 0x0101 the pointer read.
        if ((m.conf.read_by_pointer & 0xFFu) != 0) {
            r = qvn_mview_get_read_ptr_v1(m.handle, &rtp, &unit, &got);
            media->buffer[0] = unit.buffer;
        } else {
            r = qvn_mview_read_v1(m.handle, &rtp, &unit, &got, max != nullptr ? max->size[0] : 0);
        }
        // The timestamp and the size are written even when the read failed; both start at 0, so no
        // stale value is left in the caller's records.
        if (time != nullptr) {
            time->rtp_timestamp = rtp;
        }
        if (sizes != nullptr) {
            sizes->size[0] = got.size;
        }
        return r;
    });
}

// ---- handle layer

qvn_result_t qvn_mview_create_v1(qvn_mview_handle_t* out, [[maybe_unused]] qvn_mview_matrix_t matrix,
                                 [[maybe_unused]] qvn_memory_mode_t memory_mode, [[maybe_unused]] uint32_t count,
                                 [[maybe_unused]] uint32_t count2)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (!qvn::isOpen()) {
            return QVN_ERR_NOT_OPEN;
        }
        if (out == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        *out = nullptr;
        // The record stays in a unique_ptr until its stream exists. If the stream's construction
        // throws, the record is freed, the caller's handle remains null, and the guard returns the
        // error as a result code.
        auto record = std::make_unique<qvn_mview_rec>();
        record->stream = std::make_unique<qvn_stream_mview>(qvn_manager_factory_instance(), matrix, memory_mode,
                                                            count, count2);
        *out = record.release();
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_mview_delete_v1(qvn_mview_handle_t handle)
{
    return withMviewHandle(handle, [](qvn_mview_rec& h) {
        // The handle is invalid from here on; qvn_mview_delete and the failure path of
        // qvn_set_mview_conf therefore null their copy right after the call.
        delete &h;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_mview_set_app_caps_v1(qvn_mview_handle_t handle, const qvn_video_app_caps_v1_t*)
{
    // The capabilities are not read, so even a null pointer passes; configurePositions sees a
    // failure here only for a closed library or a null handle.
    return nothing(handle);
}

qvn_result_t qvn_mview_get_app_caps_v1(qvn_mview_handle_t handle, qvn_video_app_caps_v1_t*)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_start_v1(qvn_mview_handle_t handle)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_stop_v1(qvn_mview_handle_t handle)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_get_status_v1(qvn_mview_handle_t handle, qvn_mview_status_t*)
{
    // The status record is left as the caller passed it, although the call succeeds.
    return nothing(handle);
}

qvn_result_t qvn_mview_set_sys_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t,
                                            const qvn_cpu_affinity_rx_t*, const qvn_allocation_rx_t*, bool)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_set_rtp_caps_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t,
                                            const qvn_video_rtp_caps_v1_t*)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_get_rtp_caps_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t, qvn_video_rtp_caps_v1_t*)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_set_ip_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t, const qvn_ip_conf_v1_t*)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_get_ip_conf_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t, qvn_ip_conf_v1_t*)
{
    // Leaves the record untouched, which is why qvn_mview_get_ip_conf_each passes in an
    // initialised one.
    return nothing(handle);
}

qvn_result_t qvn_mview_switch_conf_each_v1(qvn_mview_handle_t, qvn_mview_position_t, const qvn_ip_conf_v1_t*,
                                           const qvn_video_rtp_caps_v1_t*)
{
    // Does not look at the handle, so the call succeeds for a null one and while the library is
    // closed.
    return QVN_SUCCESS;
}

qvn_result_t qvn_mview_start_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_stop_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_get_status_each_v1(qvn_mview_handle_t handle, qvn_mview_position_t, qvn_status_rx_t*, bool)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_enable_select_v1(qvn_mview_handle_t handle, bool)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_read_select_v1(qvn_mview_handle_t handle, qvn_media_video_size_t*, uint32_t, bool*)
{
    // Returns at once without waiting, and writes neither the size nor the `first` flag.
    return nothing(handle);
}

qvn_result_t qvn_mview_read_v1(qvn_mview_handle_t handle, uint32_t*, qvn_media_video_t*, qvn_media_video_size_t*,
                               uint32_t)
{
    return nothing(handle);
}

qvn_result_t qvn_mview_get_read_ptr_v1(qvn_mview_handle_t handle, uint32_t*, qvn_media_video_t*,
                                       qvn_media_video_size_t*)
{
    // Sets no pointer, timestamp or size; qvn_mview_read passes on the values it had prepared.
    return nothing(handle);
}

qvn_result_t qvn_mview_free_read_ptr_v1(qvn_mview_handle_t handle)
{
    return nothing(handle);
}

}  // extern "C"
