/*
 * Drives a media stream by joining one application FIFO to an RTP encapsulator for sending or a
 * decapsulator for receiving. Configuration calls store settings in the stream and pass them to
 * the capsulation. Starting needs both the media and the IP configuration, and ends by registering
 * the capsulation with a manager obtained from the factory. Transfers then run through the FIFO as
 * start, copy and end steps, with pointer reads leaving the end step to a separate release call.
 * The ancillary variant replaces the transfer calls with ones that handle several packets per
 * unit.
 */
#include "streaming/core/stream/qvn_stream.h"

#include <algorithm>
#include <cstring>

#include "streaming/core/conv/qvn_conv.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/rtp/qvn_anc_rx_slot.h"
#include "streaming/core/rtp/qvn_decap.h"
#include "streaming/core/rtp/qvn_encap.h"

namespace {

// Indexed by the numeric media type, so the order of the words must follow the enum values. The
// constructor's range check has to run before this lookup.
constexpr const char* kMediaWords[4] = {"video", "audio", "anc", "jxsv"};
constexpr std::uint32_t kAncReceiveElement = sizeof(anc_rx_slot);
constexpr int kAncSelectMs = 20;
// A JPEG XS unit larger than this is refused before any memory is taken
// for it.
constexpr std::uint32_t kMaxUnitSize = 64u * 1024 * 1024;

}  // namespace

// ---- qvn_stream ---------------------------------------------------------------------

qvn_stream::qvn_stream(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_media_type_t media_type,
                       qvn_memory_mode_t memory_mode, bool flag, const qvn_dev_conf_t& dev_conf,
                       qvn_stream_backends backends)
    : io_type_(io_type), media_type_(media_type), factory_(factory), memory_mode_(memory_mode), flag_(flag),
      dev_conf_(dev_conf)
{
    if (io_type != QVN_IO_SEND && io_type != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 112);
    }
    // The unsigned cast makes one comparison reject negative values as well, since -1 becomes
    // 4294967295.
    if (static_cast<std::uint32_t>(media_type) >= 4) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 113);
    }
    name_ = std::string(io_type == QVN_IO_SEND ? "tx_" : "rx_") + kMediaWords[media_type];
    if (io_type == QVN_IO_RECEIVE) {
        // Ancillary streams always give the decapsulator false here, whatever flag the caller
        // passed. The FIFO direction is seen from the application: a receive stream's FIFO goes
        // from write to read, a send stream's the other way.
        capsulation_ = std::make_unique<qvn_decap>(media_type != QVN_MEDIA_ANC && flag_, std::move(backends.rcv));
        app_fifo_ = std::make_unique<qvn_fifo>(QVN_FIFO_WRITE_TO_READ);
    } else {
        capsulation_ = std::make_unique<qvn_encap>(std::move(backends.snd));
        app_fifo_ = std::make_unique<qvn_fifo>(QVN_FIFO_READ_TO_WRITE);
    }
}

qvn_stream::~qvn_stream()
{
    // A stream deleted while running would leave its capsulation with the
    // scheduler thread.
    if (started_) {
        // An exception leaving a destructor would end the program, so a failed stop is swallowed
        // and the teardown goes on.
        try {
            stop();
        } catch (...) {
        }
    }
    // The manager belongs to the factory, so it is handed back there and not deleted. This comes
    // before the FIFOs and the capsulation are destroyed, because the manager may have had that
    // capsulation registered as a player.
    if (manager_ != nullptr) {
        factory_.discard(manager_);
        manager_ = nullptr;
    }
    conv_fifo_.reset();
    app_fifo_.reset();
    capsulation_.reset();
}

// Only stores the values; they are read by set_media_conf, so a change takes effect with the next
// call of that method. A null argument keeps the earlier setting.
void qvn_stream::set_sys_conf(const qvn_cpu_affinity_t* affinity, const qvn_allocation_t* allocation)
{
    if (allocation != nullptr) {
        allocation_ = *allocation;
    }
    if (io_type_ == QVN_IO_RECEIVE) {
        if (affinity != nullptr) {
            cpu_affinity_ = *affinity;
        }
    } else if (io_type_ == QVN_IO_SEND) {
        // A send stream takes over only the first core; the second keeps its old value.
        if (affinity != nullptr) {
            cpu_affinity_.core[0] = affinity->core[0];
        }
    } else {
        qvn_throw(QVN_ERR_WRONG_STATE, 136);
    }
}

// Kept here until the next set_media_conf, which passes it to the capsulation only if this method
// has been called.
void qvn_stream::set_dbg_conf(const qvn_dbg_conf_t& conf)
{
    dbg_conf_ = conf;
    dbg_conf_set_ = true;
}

// Builds the pipeline's configuration: obtains the manager, sets up the capsulation, then sizes
// the application FIFO and connects the two. It may be repeated while the stream is stopped.
void qvn_stream::set_media_conf(const qvn_media_conf_t& conf)
{
    if (started_) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 138);
    }
    media_conf_ = conf;
    // Cleared first and set again only at the very end, so that a throw anywhere between leaves
    // the stream unconfigured and start refuses to run a half-built pipeline.
    media_set_ = false;
    if (manager_ == nullptr) {
        // Created once and kept for later calls. The core for the manager must therefore have been
        // set with set_sys_conf before the first media configuration.
        manager_ = factory_.create(cpu_affinity_.core[0], name_ + "_l2");
    }
    std::uint32_t elements = 0;
    std::uint32_t extra = 0;
    if (io_type_ == QVN_IO_SEND) {
        // Zero in an allocation count means "use the default", here 10 elements. The same slot 2
        // has another role when receiving, where it is passed as the extra count and slot 3 gives
        // the elements.
        elements = allocation_.count[2] != 0 ? allocation_.count[2] : 10;
    } else if (io_type_ == QVN_IO_RECEIVE) {
        elements = allocation_.count[3] != 0 ? allocation_.count[3] : 13;
        extra = allocation_.count[2];
    } else {
        qvn_throw(QVN_ERR_WRONG_STATE, 137);
    }
    cuda_streams_.assign(1, 0);
    // The capsulation gets addresses of members, not of the caller's arguments, so what it is
    // given lives as long as the stream does.
    capsulation_->set_sys_conf(&cuda_streams_, cpu_affinity_.core[0], media_type_, memory_mode_, &dev_conf_, elements,
                               extra);
    if (dbg_conf_set_) {
        capsulation_->set_dbg_conf(&dbg_conf_);
    }
    capsulation_->set_media_conf(&media_conf_);

    std::uint32_t elementSize = 0;
    std::uint32_t count = 0;
    switch (media_type_) {
    case QVN_MEDIA_JPEGXS: {
        std::uint32_t unit = 0;
        // The unit size is taken from the first four bytes of the media record. Copying them
        // avoids reading the record through a pointer of another type.
        std::memcpy(&unit, &media_conf_, sizeof unit);
        // Accepts 1 to 67108864 bytes, the upper limit included. The check stands before
        // config_size, so a refused size never reaches the FIFO.
        if (unit == 0 || unit > kMaxUnitSize) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 126);
        }
        elementSize = unit;
        count = 10;
        break;
    }
    case QVN_MEDIA_ANC:
        elementSize = io_type_ == QVN_IO_SEND ? kAncSendElement : kAncReceiveElement;
        // A send element carries one packet while a receive element describes a whole unit, hence
        // the different depths. With units of 32 packets, 200 send elements hold six complete
        // units (192 elements).
        count = io_type_ == QVN_IO_SEND ? 200 : 10;
        break;
    case QVN_MEDIA_VIDEO:
    case QVN_MEDIA_AUDIO:
        // Video and audio are card streams; no unit size is known here.
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 126);
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 126);
    }
    // A nonzero slot 0 replaces the default depth for both directions and media types; the element
    // size is not affected.
    if (allocation_.count[0] != 0) {
        count = allocation_.count[0];
    }
    app_fifo_->set_name(name_ + "_app");
    app_fifo_->set_element_type(g_nocuda == 1 ? QVN_FIFO_HOST0 : QVN_FIFO_HOST1);
    app_fifo_->config_size(elementSize);
    app_fifo_->set_row_size(count);
    // The capsulation gets a plain pointer to the FIFO, which the stream continues to own.
    capsulation_->set_rtp_fifo(app_fifo_.get());
    media_set_ = true;
}

// May come before or after the media configuration as far as this class is concerned; only start
// insists on both.
void qvn_stream::set_ip_conf(const qvn_ip_conf_v1_t& conf)
{
    if (started_) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 139);
    }
    ip_conf_ = conf;
    capsulation_->set_ip_conf(&ip_conf_);
    ip_set_ = true;
}

// After a failed set_media_conf this throws too, because the stored record was already overwritten
// but not accepted.
void qvn_stream::get_media_conf(qvn_media_conf_t& conf)
{
    if (!media_set_) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 140);
    }
    conf = media_conf_;
}

void qvn_stream::get_ip_conf(qvn_ip_conf_v1_t& conf)
{
    if (!ip_set_) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 141);
    }
    conf = ip_conf_;
}

void qvn_stream::start()
{
    if (!media_set_ || !ip_set_) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 143);
    }
    if (started_) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 144);
    }
    // The capsulation and the FIFO are started before the player is registered, so that the
    // scheduler thread does not meet parts that are still stopped. The started flag is set last
    // and stays false if a step throws.
    static_cast<qvn_capsulation_if*>(capsulation_.get())->start();
    app_fifo_->start();
    if (conv_fifo_) {
        conv_fifo_->start();
    }
    manager_->register_player(capsulation_.get());
    started_ = true;
}

void qvn_stream::stop()
{
    if (!started_) {
        qvn_throw(QVN_ERR_NOT_STARTED, 146);
    }
    // The capsulation is unregistered before the FIFOs and the capsulation itself are stopped, the
    // reverse of the order in start. The callback passed along lets a player that implements
    // qvn_player_unregister_cb be notified; for others the cast gives null and the callback does
    // nothing.
    auto* wake = dynamic_cast<qvn_player_unregister_cb*>(capsulation_.get());
    manager_->unregister_player(capsulation_.get(), [wake] {
        if (wake != nullptr) {
            wake->player_unregister_cb();
        }
    });
    if (conv_fifo_) {
        conv_fifo_->stop();
    }
    app_fifo_->stop();
    static_cast<qvn_capsulation_if*>(capsulation_.get())->stop();
    started_ = false;
}

// The application writes on a send stream and reads on a receive stream, so the switch goes to the
// matching side of the FIFO.
void qvn_stream::enable_select(bool on)
{
    if (io_type_ == QVN_IO_SEND) {
        app_fifo_->enable_write_select(on);
    } else if (io_type_ == QVN_IO_RECEIVE) {
        app_fifo_->enable_read_select(on);
    } else {
        qvn_throw(QVN_ERR_UNEXPECTED, 148);
    }
}

void qvn_stream::set_y_dim_for_mview(std::uint8_t y_dim)
{
    // On a send stream the cast gives null and the call is silently ignored.
    if (auto* decap = dynamic_cast<qvn_decap*>(capsulation_.get())) {
        decap->set_y_dim_for_mview(y_dim);
    }
}

// Stop throws if the stream is not running, and in that case start is not reached. The
// configuration is kept over the restart.
void qvn_stream::handle_l2_player_event(std::uint32_t, void*)
{
    // Run here rather than on a detached thread, which could outlive the
    // stream.
    stop();
    start();
}

// Assembles a status record whose layout differs by direction, copying fields by byte offset from
// the capsulation's status words. The reset request is passed to both the capsulation and the
// FIFOs.
void qvn_stream::get_status(qvn_status_t& status, bool reset)
{
    // Bytes that no later copy fills, such as the counts of a FIFO that does not exist, are
    // reported as zero.
    std::memset(&status, 0, sizeof status);
    qvn_capsulation_status caps;
    if (auto* decap = dynamic_cast<qvn_decap*>(capsulation_.get())) {
        decap->get_status(caps, reset);
    } else if (auto* encap = dynamic_cast<qvn_encap*>(capsulation_.get())) {
        encap->get_status(caps, reset);
    }
    auto* out = reinterpret_cast<std::uint8_t*>(&status);
    const double load = manager_ != nullptr ? manager_->get_cpu_load() : 0.0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(caps.words);
    // Writes three 32-bit counts in a row: for offset 24, the write count goes to byte 24, the
    // read count to 28 and the fill to 32.
    auto fifoCounts = [&](qvn_fifo* f, std::size_t at) {
        if (f == nullptr) {
            return;
        }
        std::uint32_t w = 0, r = 0, fill = 0;
        f->get_status(&w, &r, &fill, reset);
        std::memcpy(out + at, &w, 4);
        std::memcpy(out + at + 4, &r, 4);
        std::memcpy(out + at + 8, &fill, 4);
    };
    if (io_type_ == QVN_IO_SEND) {
        std::memcpy(out + 28, in + 12, 8);
        std::memcpy(out + QVN_STATUS_CPU_LOAD_SEND, &load, sizeof load);
        std::memcpy(out + 56, in + 4, 8);
        fifoCounts(app_fifo_.get(), 4);
        fifoCounts(conv_fifo_.get(), 16);
    } else if (io_type_ == QVN_IO_RECEIVE) {
        struct Copy {
            std::size_t to, from, bytes;
        };
        // Each row is destination offset, source offset and length. The row {4, 20, 8} copies
        // source bytes 20 to 27 to status bytes 4 to 11. The rows leave bytes 24 to 47 free for
        // the two FIFO blocks written below, so a new row must not overlap them.
        static constexpr Copy kRx[] = {
            {0, 8, 2},     {4, 20, 8},    {12, 12, 8},   {20, 28, 4},   {48, 128, 16}, {64, 144, 8},
            {72, 56, 8},   {80, 68, 8},   {88, 76, 16},  {104, 92, 16}, {120, 108, 8}, {128, 116, 1},
        };
        for (const Copy& c : kRx) {
            std::memcpy(out + c.to, in + c.from, c.bytes);
        }
        std::memcpy(out + QVN_STATUS_CPU_LOAD_RECEIVE, &load, sizeof load);
        fifoCounts(app_fifo_.get(), 24);
        fifoCounts(conv_fifo_.get(), 36);
    } else {
        qvn_throw(QVN_ERR_UNEXPECTED, 142);
    }
}

// JPEG XS transfers: one unit per element.

void qvn_stream::write_select(const qvn_media_size_v1_t* size, bool* first)
{
    // The single-record forms refuse ancillary data; qvn_stream_anc overrides them with versions
    // that take its own records.
    if (media_type_ == QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 152);
    }
    app_fifo_->write_start_select(size != nullptr ? size->size : 0, first);
}

// Copies one unit into one FIFO element. The arguments are checked before write_start, so a
// refused call opens no element. The time values are optional and belong to the element, so they
// are written before write_end closes it.
void qvn_stream::write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size)
{
    if (media_type_ == QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 153);
    }
    if (media == nullptr || media->buffer == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 153);
    }
    app_fifo_->write_start();
    if (media_type_ == QVN_MEDIA_JPEGXS) {
        app_fifo_->write_interlace_info(media->interlace);
    }
    app_fifo_->write_max(static_cast<const std::uint8_t*>(media->buffer), size != nullptr ? size->size : 0);
    if (time != nullptr) {
        app_fifo_->write_ptp_time(time->ptp_time);
        app_fifo_->write_rtp_timestamp(time->rtp_timestamp);
    }
    app_fifo_->write_end();
}

void qvn_stream::read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first)
{
    if (media_type_ == QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 155);
    }
    const std::uint32_t unit = app_fifo_->read_start_select(max != nullptr ? max->size : 0, first);
    if (size != nullptr) {
        size->size = unit;
    }
}

// Copies one unit out and releases its element. The interlace flag, timestamp and status are all
// fetched before read_end, while the element is still the current one.
void qvn_stream::read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      const qvn_media_size_v1_t* max, qvn_read_status_t* status)
{
    if (media_type_ == QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 156);
    }
    if (media == nullptr || media->buffer == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 156);
    }
    app_fifo_->read_start();
    if (media_type_ == QVN_MEDIA_JPEGXS) {
        media->interlace = app_fifo_->read_interlace_info();
    }
    const std::uint32_t n = app_fifo_->read_max(static_cast<std::uint8_t*>(media->buffer), max != nullptr ? max->size : 0);
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = app_fifo_->read_rtp_timestamp();
    }
    app_fifo_->read_status(status);
    app_fifo_->read_end();
    if (size != nullptr) {
        size->size = n;
    }
}

// Gives access to the element without copying. It stays open after the return, so each successful
// call must be followed by free_read_ptr once the caller has finished with the buffer.
void qvn_stream::get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                              qvn_read_status_t* status)
{
    if (media_type_ == QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 158);
    }
    app_fifo_->read_start();
    std::uint32_t n = 0;
    std::uint8_t* p = app_fifo_->get_read_ptr(&n);
    if (media != nullptr) {
        media->buffer = p;
        if (media_type_ == QVN_MEDIA_JPEGXS) {
            media->interlace = app_fifo_->read_interlace_info();
        }
    }
    if (size != nullptr) {
        size->size = n;
    }
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = app_fifo_->read_rtp_timestamp();
    }
    app_fifo_->read_status(status);
}

void qvn_stream::free_read_ptr()
{
    app_fifo_->read_end();
}

// ---- qvn_stream_anc -----------------------------------------------------------------

qvn_stream_anc::qvn_stream_anc(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_memory_mode_t memory_mode,
                               const qvn_dev_conf_t& dev_conf, qvn_stream_backends backends)
    : qvn_stream(factory, io_type, QVN_MEDIA_ANC, memory_mode, false, dev_conf, std::move(backends))
{
}

// The interface's record types serve only as carriers here. Callers must pass pointers to the
// ancillary records, since the casts in this group of overrides reinterpret them unchecked.
void qvn_stream_anc::write_select(const qvn_media_size_v1_t* size, bool* first)
{
    write_select_anc(reinterpret_cast<const qvn_media_anc_size_t*>(size), first);
}

void qvn_stream_anc::write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size)
{
    write_anc(time, reinterpret_cast<const qvn_media_anc_t*>(media), reinterpret_cast<const qvn_media_anc_size_t*>(size));
}

void qvn_stream_anc::read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first)
{
    read_select_anc(reinterpret_cast<qvn_media_anc_size_t*>(size), reinterpret_cast<const qvn_media_anc_size_t*>(max),
                    first);
}

void qvn_stream_anc::read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                          const qvn_media_size_v1_t* max, qvn_read_status_t* status)
{
    read_anc(rtp_timestamp, reinterpret_cast<qvn_media_anc_t*>(media), reinterpret_cast<qvn_media_anc_size_t*>(size),
             reinterpret_cast<const qvn_media_anc_size_t*>(max), status);
}

void qvn_stream_anc::get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                                  qvn_read_status_t* status)
{
    get_read_ptr_anc(rtp_timestamp, reinterpret_cast<qvn_media_anc_t*>(media),
                     reinterpret_cast<qvn_media_anc_size_t*>(size), status);
}

void qvn_stream_anc::free_read_ptr()
{
    fifo()->read_end();
}

// Asks the FIFO for room for each packet of the unit in turn, with the packet index as the offset
// from the current write position. An empty unit returns at once with first set to false.
void qvn_stream_anc::write_select_anc(const qvn_media_anc_size_t* size, bool* first)
{
    if (size == nullptr || size->count == 0) {
        if (first != nullptr) {
            *first = false;
        }
        return;
    }
    if (size->sizes == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 300);
    }
    if (size->count > kAncMaxPackets) {
        qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 300);
    }
    bool any = false;
    for (std::uint32_t k = 0; k < size->count; ++k) {
        // A packet takes its Length + 6 bytes of the element.
        if (size->sizes[k] > kAncMaxLength) {
            qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 300);
        }
        bool f = false;
        fifo()->write_start_select(size->sizes[k] + 6u, &f, k, kAncSelectMs);
        if (f) {
            any = true;
            if (k > 0) {
                // The unsigned value wraps, and the loop's increment brings it back to 0. If the
                // flag comes up at packet 1 of 3, the packets are asked for in the order 0, 1, 0,
                // 1, 2. At packet 0 no restart is needed, as nothing came before it.
                k = static_cast<std::uint32_t>(-1);  // start over at the first packet
            }
        }
    }
    if (first != nullptr) {
        *first = any;
    }
}

// Writes one unit as consecutive FIFO elements, one per packet. Null or empty sizes mean there is
// nothing to write and are not an error.
void qvn_stream_anc::write_anc(const qvn_time_info_t* time, const qvn_media_anc_t* media,
                               const qvn_media_anc_size_t* size)
{
    if (size == nullptr || size->count == 0) {
        return;
    }
    if (size->sizes == nullptr || media == nullptr || media->units == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 305);
    }
    if (size->count > kAncMaxPackets) {
        qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 305);
    }
    // Every packet is checked before the first is written, so that a unit
    // is written whole or not at all.
    for (std::uint32_t k = 0; k < size->count; ++k) {
        if (size->sizes[k] > kAncMaxLength) {
            qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 305);
        }
        if (media->units[k].payload == nullptr) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 305);
        }
    }
    // Passes the index of the unit's last packet, for example 31 for 32 packets, before any
    // element is opened.
    fifo()->write_start_check(size->count - 1u);
    for (std::uint32_t k = 0; k < size->count; ++k) {
        fifo()->write_start();
        // The same time values are repeated on every packet, so all elements of a unit carry one
        // timestamp.
        if (time != nullptr) {
            fifo()->write_rtp_timestamp(time->rtp_timestamp);
            fifo()->write_ptp_time(time->ptp_time);
        }
        // Marks where the unit ends in the FIFO; with 3 packets the flag is false, false, true.
        fifo()->set_anc_last_packet_flag(k + 1u == size->count);
        const std::uint32_t n = size->sizes[k] + 6u;
        // The source must be readable for Length + 6 bytes, starting at the Length field.
        std::memcpy(fifo()->get_write_ptr(), media->units[k].payload, n);
        fifo()->write_end(n);
    }
}

void qvn_stream_anc::read_select_anc(qvn_media_anc_size_t* size, const qvn_media_anc_size_t* max, bool* first)
{
    std::uint8_t* element = nullptr;
    // Selects and also looks at the waiting element without opening it for reading, so the packet
    // sizes can be reported before the application calls read. A null element counts as zero
    // packets.
    fifo()->read_start_select_snoop(0, first, &element, kAncSelectMs);
    const auto* slot = reinterpret_cast<const anc_rx_slot*>(element);
    const std::uint32_t count = slot != nullptr ? slot->count : 0;
    const std::uint32_t limit = max != nullptr ? max->count : 0;
    // The caller's size array is taken to have as many entries as its count limit, so no more are
    // filled in. With 5 packets and a limit of 3, the count is reported as 5, three lengths are
    // written, and error 301 follows. A limit of 0 means no limit.
    const std::uint32_t reported = limit != 0 && count > limit ? limit : count;
    bool cut = false;
    if (size != nullptr) {
        size->count = static_cast<std::uint8_t>(count);
        for (std::uint32_t k = 0; k < reported; ++k) {
            const std::uint16_t length = slot->lengths[k];
            if (size->sizes != nullptr) {
                size->sizes[k] = length;
            }
            if (max != nullptr && max->sizes != nullptr && max->sizes[k] != 0 && length > max->sizes[k]) {
                cut = true;
            }
        }
    }
    // Thrown only after the sizes have been filled in, so the caller can learn from them how much
    // room is needed.
    if (limit != 0 && count > limit) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 301);
    }
    if (cut) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 302);
    }
}

// Copies the packets of one received unit into the caller's buffers. Limits that are too small
// shorten the result instead of stopping the copy, and are reported at the end.
void qvn_stream_anc::read_anc(std::uint32_t* rtp_timestamp, qvn_media_anc_t* media, qvn_media_anc_size_t* size,
                              const qvn_media_anc_size_t* max, qvn_read_status_t* status)
{
    fifo()->read_start();
    const auto* slot = reinterpret_cast<const anc_rx_slot*>(fifo()->get_read_ptr());
    // The packet count is capped at kAncRxMaxPackets to keep the loop within the slot's arrays.
    std::uint32_t n = slot != nullptr ? std::min<std::uint32_t>(slot->count, kAncRxMaxPackets) : 0;
    bool limited = false;
    if (max != nullptr && max->count != 0 && max->count < n) {
        n = max->count;
        limited = true;
    }
    if (size != nullptr) {
        size->count = static_cast<std::uint8_t>(n);
    }
    bool cut = false;
    for (std::uint32_t k = 0; k < n; ++k) {
        // A Length of 20 means 26 bytes to copy. A limit of 24 for that packet would cut the copy
        // to 24, while a limit of 0 leaves it whole.
        std::uint32_t bytes = slot->lengths[k] + 6u;
        if (max != nullptr && max->sizes != nullptr && max->sizes[k] != 0 && max->sizes[k] < bytes) {
            bytes = max->sizes[k];
            cut = true;
        }
        if (size != nullptr && size->sizes != nullptr) {
            size->sizes[k] = static_cast<std::uint16_t>(bytes);
        }
        if (media != nullptr && media->units != nullptr) {
            qvn_media_anc_unit_t& d = media->units[k];
            d.anc_count = slot->entries[k].anc_count;
            d.field = slot->entries[k].field;
            // A null destination skips only the data; the packet's count and field values are
            // still delivered.
            if (d.payload != nullptr && slot->entries[k].payload != nullptr) {
                std::memcpy(d.payload, slot->entries[k].payload, bytes);
            }
        }
    }
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = fifo()->read_rtp_timestamp();
    }
    fifo()->read_status(status);
    // The element is released before either error is thrown. A read that ends in error 303 or 304
    // has therefore used up its unit, and the next read gets the following one. If both apply, the
    // packet count error wins.
    fifo()->read_end();
    if (limited) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 303);
    }
    if (cut) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 304);
    }
}

// Hands out the payload pointers held in the slot instead of copying the data, so the caller's own
// payload pointers are overwritten. There are no size limits to check. The element stays open
// until free_read_ptr.
void qvn_stream_anc::get_read_ptr_anc(std::uint32_t* rtp_timestamp, qvn_media_anc_t* media,
                                      qvn_media_anc_size_t* size, qvn_read_status_t* status)
{
    fifo()->read_start();
    const auto* slot = reinterpret_cast<const anc_rx_slot*>(fifo()->get_read_ptr());
    const std::uint32_t n = slot != nullptr ? std::min<std::uint32_t>(slot->count, kAncRxMaxPackets) : 0;
    if (size != nullptr) {
        size->count = static_cast<std::uint8_t>(n);
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        if (media != nullptr && media->units != nullptr) {
            media->units[k].anc_count = slot->entries[k].anc_count;
            media->units[k].field = slot->entries[k].field;
            media->units[k].payload = slot->entries[k].payload;
        }
        if (size != nullptr && size->sizes != nullptr) {
            size->sizes[k] = slot->lengths[k];
        }
    }
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = fifo()->read_rtp_timestamp();
    }
    fifo()->read_status(status);
}

// ---- qvn_stream_mview ---------------------------------------------------------------

qvn_stream_mview::qvn_stream_mview(qvn_manager_factory& factory, qvn_mview_matrix_t, qvn_memory_mode_t memory_mode,
                                   std::uint32_t count0, std::uint32_t count1)
    : factory_(factory), memory_mode_(memory_mode), count0_(count0), count1_(count1)
{
    (void)factory_;
    (void)memory_mode_;
    (void)count0_;
    (void)count1_;
    qvn_throw(QVN_ERR_NOT_SUPPORTED, 42);
}

qvn_stream_mview::~qvn_stream_mview() = default;
