// The handle layer: one handle per stream, its stored records, the stream
// object it owns, and select, read and write forwarded to that object.
//
// Each exported function is one line over a helper that runs the checks in
// their fixed order (open, handle, stream object, started) and turns every
// failure into its result code.

#include <mutex>
#include <new>

#include "streaming/core/api/qvn_handle_internal.h"
#include "streaming/core/frame/qvn_env.h"
#include "streaming/core/frame/qvn_exception.h"

namespace {

// Held only while the maker is replaced or copied, never while it runs: qvn_set_media_conf_v1
// copies g_factory under this lock and calls the copy after releasing it, so a slow stream
// construction does not hold up other handles.
std::mutex g_factory_mutex;
qvn::StreamFactory g_factory;  // guarded by g_factory_mutex; empty: the library's streams

// What a call requires of its handle. Stream, Started and StreamNotStarted also demand a stream
// object, which exists only after a successful media configuration; plain NotStarted does not, so
// that records can be stored before the first one.
enum class Need { Handle, Stream, NotStarted, Started, StreamNotStarted };

// Runs `work(handle record)` after the checks `need` asks for.
template <class Work>
qvn_result_t withHandle(qvn_handle_t handle, Need need, Work&& work) noexcept
{
    // The first failing check decides the code. A null handle while the library is closed gives
    // QVN_ERR_NOT_OPEN, and a start without a media configuration gives QVN_ERR_BAD_ID because the
    // stream check precedes the started check. The guard also covers `work`, so a stream method
    // can report failure by throwing.
    return qvn::guard([&]() -> qvn_result_t {
        if (!qvn::isOpen()) {
            return QVN_ERR_NOT_OPEN;
        }
        if (handle == nullptr) {
            return QVN_ERR_BAD_ID;
        }
        const bool needsStream = need == Need::Stream || need == Need::Started || need == Need::StreamNotStarted;
        if (needsStream && !handle->stream.owner) {
            return QVN_ERR_BAD_ID;
        }
        if ((need == Need::NotStarted || need == Need::StreamNotStarted) && handle->started) {
            return QVN_ERR_ALREADY_STARTED;
        }
        if (need == Need::Started && !handle->started) {
            return QVN_ERR_NOT_STARTED;
        }
        return work(*handle);
    });
}

// Reaches the sending interface; a receive handle has a null `tx` and gets QVN_ERR_BAD_ID. The
// started state is not checked here, so a select or write before qvn_start_v1 still reaches the
// stream object, which has to answer for that case itself.
template <class Work>
qvn_result_t withSender(qvn_handle_t handle, Work&& work) noexcept
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) -> qvn_result_t {
        if (h.stream.tx == nullptr) {
            return QVN_ERR_BAD_ID;
        }
        work(*h.stream.tx);
        return QVN_SUCCESS;
    });
}

// The receiving counterpart of withSender: a send handle has a null `rx` and gets QVN_ERR_BAD_ID,
// and the started state is again left to the stream object.
template <class Work>
qvn_result_t withReceiver(qvn_handle_t handle, Work&& work) noexcept
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) -> qvn_result_t {
        if (h.stream.rx == nullptr) {
            return QVN_ERR_BAD_ID;
        }
        work(*h.stream.rx);
        return QVN_SUCCESS;
    });
}

// Dereferences the owner without a check, so call it only inside withHandle with a need that
// includes the stream object.
qvn_strm_base_if& baseOf(qvn_handle_rec& h)
{
    return *h.stream.owner;
}

// A record setter: a null record is accepted before any check.
template <class Record>
qvn_result_t storeRecord(qvn_handle_t handle, const Record* conf, Record qvn_handle_rec::*field,
                         bool qvn_handle_rec::*set) noexcept
{
    if (conf == nullptr) {
        return QVN_SUCCESS;
    }
    return withHandle(handle, Need::NotStarted, [&](qvn_handle_rec& h) {
        h.*field = *conf;
        // The flag separates a stored record from a default one: qvn_set_media_conf_v1 builds its
        // own device record while `dev_set` is false and hands over debug settings only when
        // `dbg_set` is true.
        h.*set = true;
        return QVN_SUCCESS;
    });
}

// Copies one field of the record out. It asks for neither a stream object nor a stopped stream, so
// these values can be read at any point of the handle's life.
template <class Value>
qvn_result_t readValue(qvn_handle_t handle, Value* out, Value qvn_handle_rec::*field) noexcept
{
    return withHandle(handle, Need::Handle, [&](qvn_handle_rec& h) {
        if (out == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        *out = h.*field;
        return QVN_SUCCESS;
    });
}

// The device configuration the handle builds when the caller set none.
void buildDevConf(qvn_handle_rec& h, const qvn_media_conf_t& conf)
{
    // Fills the handle's own record but leaves `dev_set` false, so each later media configuration
    // builds it afresh from the current settings, and qvn_get_dev_conf returns the built values in
    // between.
    qvn_dev_conf_t& d = h.dev_conf;
    d.device_flag = h.sys_set ? h.sys_conf.device_flag : 0;
    d.gpu_direct = 0;
    d.host_conversion = 1;
    d.allocation_mode = 0;
    // Overrides the memory mode given to qvn_create_v1: without a stored device record the stream
    // always works in host memory.
    h.memory_mode = QVN_MEMORY_HOST;
    switch (h.media_type) {
    case QVN_MEDIA_ANC:
    case QVN_MEDIA_JPEGXS:
        d.queue_flag = 0;
        d.divide_count = 0;
        d.audio_block_time = 16;
        break;
    case QVN_MEDIA_AUDIO:
        d.queue_flag = 1;
        d.divide_count = 0;
        // Zero means that no block time was set and becomes 16; a set value such as 4 is passed on
        // as it is.
        d.audio_block_time = h.audio_block_time == 0 ? 16 : h.audio_block_time;
        break;
    case QVN_MEDIA_VIDEO:
        d.queue_flag = 1;
        // Marker-bit division applies to unconverted uncompressed video only.
        d.divide_count = conf.video.rtp.format == 0 && conf.video.app.format == 0 ? h.divide_mode : 0;
        d.audio_block_time = 16;
        break;
    default:
        // Reachable because qvn_create_v1 stores the media type unchecked; the guard in withHandle
        // turns the exception into a result code.
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 401);
    }
}

}  // namespace

namespace qvn {

void setStreamFactory(StreamFactory factory)
{
    // Takes effect at the next media configuration of a handle; stream objects that handles
    // already own are not touched.
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

}  // namespace qvn

extern "C" {

qvn_result_t qvn_create_v1(uint32_t id, qvn_handle_t* out, qvn_io_type_t io, qvn_media_type_t media,
                           qvn_memory_mode_t memory_mode, const qvn_cpu_affinity_t* cpu,
                           const qvn_allocation_t* allocation, bool stream_flag)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (!qvn::isOpen()) {
            return QVN_ERR_NOT_OPEN;
        }
        if (out == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Held by a unique_ptr until the end, so an early return frees the record, and `out` is
        // written only on success.
        std::unique_ptr<qvn_handle_rec> h(new (std::nothrow) qvn_handle_rec());
        if (!h) {
            return QVN_ERR_NO_MEMORY;
        }
        h->id = id;
        h->io_type = io;
        h->media_type = media;
        h->memory_mode = memory_mode;
        h->stream_flag = stream_flag;
        // A caller's affinity is copied; without one, the default depends on the direction, {-1,
        // -1} for receive and {-1, 0} for send. Only this default path looks at the direction;
        // with an affinity given, an unknown direction is refused later by qvn_set_media_conf_v1.
        if (cpu != nullptr) {
            h->cpu_affinity = *cpu;
        } else if (io == QVN_IO_RECEIVE) {
            h->cpu_affinity = qvn_cpu_affinity_t{{-1, -1}};
        } else if (io == QVN_IO_SEND) {
            h->cpu_affinity = qvn_cpu_affinity_t{{-1, 0}};
        } else {
            return QVN_ERR_BAD_ARGUMENT;
        }
        if (allocation != nullptr) {
            h->allocation = *allocation;
        }
        *out = h.release();
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_delete_v1(qvn_handle_t handle)
{
    return withHandle(handle, Need::Handle, [&](qvn_handle_rec& h) {
        // Destroys the stream object along with the record, started or not. The handle dangles
        // afterwards, and since the record has no lock, no other call may be using it at this
        // moment.
        delete &h;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_set_sys_conf(qvn_handle_t handle, const qvn_sys_conf_t* conf)
{
    return storeRecord(handle, conf, &qvn_handle_rec::sys_conf, &qvn_handle_rec::sys_set);
}

qvn_result_t qvn_get_sys_conf(qvn_handle_t handle, qvn_sys_conf_t* conf)
{
    return readValue(handle, conf, &qvn_handle_rec::sys_conf);
}

qvn_result_t qvn_set_dev_conf(qvn_handle_t handle, const qvn_dev_conf_t* conf)
{
    return storeRecord(handle, conf, &qvn_handle_rec::dev_conf, &qvn_handle_rec::dev_set);
}

qvn_result_t qvn_get_dev_conf(qvn_handle_t handle, qvn_dev_conf_t* conf)
{
    return readValue(handle, conf, &qvn_handle_rec::dev_conf);
}

qvn_result_t qvn_set_dbg_conf(qvn_handle_t handle, const qvn_dbg_conf_t* conf)
{
    return storeRecord(handle, conf, &qvn_handle_rec::dbg_conf, &qvn_handle_rec::dbg_set);
}

qvn_result_t qvn_set_mbit_divide_mode(qvn_handle_t handle, uint32_t mode)
{
    return withHandle(handle, Need::NotStarted, [&](qvn_handle_rec& h) {
        // Only stored here. It reaches a stream through buildDevConf at the next media
        // configuration, so it has no effect on a stream object already made or on a handle with a
        // stored device record.
        h.divide_mode = mode;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_mbit_divide_mode(qvn_handle_t handle, uint32_t* mode)
{
    return readValue(handle, mode, &qvn_handle_rec::divide_mode);
}

qvn_result_t qvn_set_audio_block_time(qvn_handle_t handle, uint32_t ms)
{
    return withHandle(handle, Need::NotStarted, [&](qvn_handle_rec& h) {
        // Like the divide mode, this waits for the next media configuration, and buildDevConf uses
        // it for audio only; the other media types get a fixed 16.
        h.audio_block_time = ms;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_audio_block_time(qvn_handle_t handle, uint32_t* ms)
{
    return readValue(handle, ms, &qvn_handle_rec::audio_block_time);
}

qvn_result_t qvn_set_media_conf_v1(qvn_handle_t handle, const qvn_media_conf_t* conf)
{
    return withHandle(handle, Need::NotStarted, [&](qvn_handle_rec& h) -> qvn_result_t {
        if (conf == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        if (h.io_type != QVN_IO_SEND && h.io_type != QVN_IO_RECEIVE) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Works on a copy because the format rewrite below must not show in the caller's record.
        // For example, format 2 at 3 bits per pixel reaches the stream as format 0 at 103.
        qvn_media_conf_t copy = *conf;
        // The card device reads 100 bits per pixel or more as JPEG XS.
        if ((h.media_type == QVN_MEDIA_VIDEO) && copy.video.rtp.format == 2) {
            copy.video.rtp.format = 0;
            copy.video.rtp.bits_per_pixel += 100.0f;
        }
        // Set on both paths, so an id in the caller's own device record is replaced by the one
        // given at creation.
        h.dev_conf.stream_id = h.id;
        if (!h.dev_set) {
            buildDevConf(h, copy);
        } else if (h.dev_conf.audio_block_time == 0) {
            // A stored device record is used as given except for a zero block time, which gets the
            // same default of 16 that buildDevConf uses.
            h.dev_conf.audio_block_time = 16;
        }
        // Refusals happen before the old stream object is dropped, so a refused configuration
        // leaves the handle with the stream it had. The QVN_MEMORY_DEVICE2 cases need a stored
        // device record, since buildDevConf has otherwise set host memory by now.
        switch (h.media_type) {
        case QVN_MEDIA_VIDEO:
        case QVN_MEDIA_AUDIO:
            break;
        case QVN_MEDIA_ANC:
            if (h.memory_mode == QVN_MEMORY_DEVICE2) {
                return QVN_ERR_NOT_SUPPORTED;
            }
            break;
        case QVN_MEDIA_JPEGXS:
            if (h.memory_mode == QVN_MEMORY_DEVICE2) {
                return QVN_ERR_BAD_ARGUMENT;
            }
            break;
        default:
            return QVN_ERR_BAD_ARGUMENT;
        }
        // A second media configuration replaces the stream object: the old
        // one is destroyed before the new one claims the card.
        h.stream = qvn::StreamObject();
        // From here until the final move the handle has no stream object. If making or configuring
        // the new one throws, calls that need a stream return QVN_ERR_BAD_ID until a media
        // configuration succeeds.
        qvn::StreamFactory factory;
        {
            std::lock_guard<std::mutex> lock(g_factory_mutex);
            factory = g_factory;
        }
        qvn::StreamObject made = factory ? factory(h.io_type, h.media_type, h.memory_mode, h.stream_flag, h.dev_conf)
                                         : qvn::makeLibraryStream(h.io_type, h.media_type, h.memory_mode,
                                                                  h.stream_flag, h.dev_conf);
        // The owner is used without a check, so a factory must either return an object with an
        // owner or throw.
        qvn_strm_base_if& stream = *made.owner;
        stream.set_sys_conf(&h.cpu_affinity, &h.allocation);
        if (h.dbg_set) {
            stream.set_dbg_conf(h.dbg_conf);
        }
        // Comes after the system and debug settings, so the stream already has them when it takes
        // the media configuration.
        stream.set_media_conf(copy);
        // Handed to the handle only once fully configured; an exception above destroys `made`
        // instead, and no half-configured stream becomes reachable.
        h.stream = std::move(made);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_media_conf_v1(qvn_handle_t handle, qvn_media_conf_t* conf)
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) {
        if (conf == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        baseOf(h).get_media_conf(*conf);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_set_ip_conf_v1(qvn_handle_t handle, const qvn_ip_conf_v1_t* conf)
{
    return withHandle(handle, Need::StreamNotStarted, [&](qvn_handle_rec& h) {
        if (conf == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Refused once started, so addresses change only between qvn_stop_v1 and the next start,
        // and only after a media configuration has made the stream. A new media configuration
        // makes a new stream object, so the addresses must then be set again.
        baseOf(h).set_ip_conf(*conf);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_ip_conf_v1(qvn_handle_t handle, qvn_ip_conf_v1_t* conf)
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) {
        if (conf == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        baseOf(h).get_ip_conf(*conf);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_start_v1(qvn_handle_t handle)
{
    return withHandle(handle, Need::StreamNotStarted, [&](qvn_handle_rec& h) {
        baseOf(h).start();
        // Set after start() returns, so a start that throws leaves the handle stopped and the call
        // can be repeated.
        h.started = true;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_stop_v1(qvn_handle_t handle)
{
    return withHandle(handle, Need::Started, [&](qvn_handle_rec& h) {
        baseOf(h).stop();
        // Cleared only when stop() returns; if it throws, the handle still counts as started and
        // its configuration stays closed to changes.
        h.started = false;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_enable_select_v1(qvn_handle_t handle, bool on)
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) {
        // Allowed in either started state: qvn_nmos_conf_lock calls this while another thread is
        // inside a select, to make that select return, and switches it on again afterwards.
        baseOf(h).enable_select(on);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_is_started_v1(qvn_handle_t handle, bool* started)
{
    return readValue(handle, started, &qvn_handle_rec::started);
}

qvn_result_t qvn_get_status_v1(qvn_handle_t handle, qvn_status_t* status, bool reset)
{
    return withHandle(handle, Need::Stream, [&](qvn_handle_rec& h) {
        if (status == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // `reset` is passed through to the stream, which keeps the counters; the handle holds no
        // copy of them.
        baseOf(h).get_status(*status, reset);
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_write_select_v1(qvn_handle_t handle, const qvn_media_size_v1_t* sizes, bool* first)
{
    return withSender(handle, [&](qvn_strm_tx_if& tx) { tx.write_select(sizes, first); });
}

qvn_result_t qvn_write_v1(qvn_handle_t handle, const qvn_time_info_t* time, const qvn_media_v1_t* media,
                          const qvn_media_size_v1_t* sizes)
{
    return withSender(handle, [&](qvn_strm_tx_if& tx) { tx.write(time, media, sizes); });
}

qvn_result_t qvn_read_select_v1(qvn_handle_t handle, qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max,
                                bool* first)
{
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.read_select(sizes, max, first); });
}

qvn_result_t qvn_read_v1(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                         qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max)
{
    // The same stream call as qvn_read_with_status, with a null status meaning that the caller
    // wants none.
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.read(rtp_timestamp, media, sizes, max, nullptr); });
}

qvn_result_t qvn_read_with_status(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                                  qvn_media_size_v1_t* sizes, const qvn_media_size_v1_t* max,
                                  qvn_read_status_t* status)
{
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.read(rtp_timestamp, media, sizes, max, status); });
}

qvn_result_t qvn_get_read_ptr(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                              qvn_media_size_v1_t* sizes)
{
    // Hands out the unit by pointer instead of filling the caller's buffers; qvn_free_read_ptr_v1
    // is the call that gives it back.
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.get_read_ptr(rtp_timestamp, media, sizes, nullptr); });
}

qvn_result_t qvn_get_read_ptr_with_status(qvn_handle_t handle, uint32_t* rtp_timestamp, qvn_media_v1_t* media,
                                          qvn_media_size_v1_t* sizes, qvn_read_status_t* status)
{
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.get_read_ptr(rtp_timestamp, media, sizes, status); });
}

qvn_result_t qvn_free_read_ptr_v1(qvn_handle_t handle)
{
    return withReceiver(handle, [&](qvn_strm_rx_if& rx) { rx.free_read_ptr(); });
}

}  // extern "C"
