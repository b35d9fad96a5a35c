// The card stream of uncompressed video and audio.

#include "streaming/core/strm/qvn_strm.h"

#include <cstring>

#include "streaming/core/capsulation/qvn_decap_zir.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/strm/qvn_configurator.h"

namespace {

constexpr int kSelectTimeoutMs = 20;
constexpr std::uint32_t kDefaultPlayoutDelayMs = 40;

// Runs the optional unregister hook of a player. The cast gives null for a player that does not
// implement qvn_player_unregister_cb, and also for a null player, so both are passed over. start
// (when it rolls back) and stop hand this to the managers as the callback of unregister_player.
void wake(qvn_player* p)
{
    if (auto* cb = dynamic_cast<qvn_player_unregister_cb*>(p)) {
        cb->player_unregister_cb();
    }
}

}  // namespace

// Only the io type is checked here; an unusable media type is refused later, in set_media_conf. No
// pipeline object exists until that call.
qvn_strm::qvn_strm(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_media_type_t media_type,
                   qvn_memory_mode_t memory_mode, bool flag, const qvn_dev_conf_t& dev_conf)
    : factory_(factory)
{
    if (io_type != QVN_IO_SEND && io_type != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 169);
    }
    settings_.io_type = io_type;
    settings_.media_type = media_type;
    settings_.memory_mode = memory_mode;
    settings_.flag = flag;
    settings_.dev_conf = dev_conf;
    settings_.multi_num = 1;
    settings_.cpu_affinity.core[0] = -1;
    settings_.cpu_affinity.core[1] = io_type == QVN_IO_RECEIVE ? -1 : 0;
    // The builder shares settings_ by reference, so it is created once here and still sees the
    // fields that the later setters fill in.
    configurator_ = std::make_unique<qvn_configurator_zir>(settings_);
}

qvn_strm::~qvn_strm()
{
    // Players and the capsulation must not run on scheduler threads once
    // the objects they use are gone.
    if (started_) {
        // An exception leaving a destructor would end the process, so a failing stop is logged and
        // destruction goes on.
        try {
            stop();
        } catch (...) {
            qvn::log("strm", qvn::LogType::Error, "[%d] qvn_strm::%s(): stop failed", __LINE__, "~qvn_strm");
        }
    }
    // The managers go back to the factory in the destructor's body, while the players and the
    // capsulation held by settings_ are still alive; members are destroyed only after the body.
    if (capsulation_manager_ != nullptr) {
        factory_.discard(capsulation_manager_);
    }
    for (qvn_manager* m : player_managers_) {
        factory_.discard(m);
    }
}

bool qvn_strm::pass_through() const
{
    // Decides where unit sizes come from. For pass-through video the caller of write gives the
    // size and read_select reports what the FIFO delivered; for the rest the size is computed from
    // the configuration.
    return settings_.media_type == QVN_MEDIA_VIDEO && settings_.media_conf.video.rtp.format == 4;
}

bool qvn_strm::two_buffer() const
{
    return pass_through() && settings_.media_conf.video.rtp.two_buffer != 0;
}

void qvn_strm::set_sys_conf(const qvn_cpu_affinity_t* affinity, const qvn_allocation_t* allocation)
{
    // A null pointer keeps the values already stored. Counts left at 0 in the allocation are
    // filled with defaults by set_media_conf.
    if (affinity != nullptr) {
        settings_.cpu_affinity = *affinity;
    }
    if (allocation != nullptr) {
        settings_.allocation = *allocation;
    }
}

void qvn_strm::set_dbg_conf(const qvn_dbg_conf_t& conf)
{
    settings_.dbg_conf = conf;
    // set_media_conf hands the debug record to the capsulation only when this is set, and nothing
    // else hands it over, so the record must be stored before the pipeline is built.
    settings_.dbg_conf_set = true;
}

void qvn_strm::set_media_conf(const qvn_media_conf_t& conf)
{
    qvn_strm_settings& s = settings_;
    if (s.capsulation) {
        // One pipeline per stream object: the handle layer makes a new
        // stream for a new media configuration.
        qvn_throw(QVN_ERR_WRONG_STATE, 268);
    }
    s.media_conf = conf;
    // Cleared so that the check after configurate_strm sees only what the builder filled in during
    // this call.
    s.app_fifo_wr = nullptr;
    s.app_fifo_rd = nullptr;
    s.app_fifo = nullptr;
    s.rtp_fifo = nullptr;

    const qvn_allocation_t defaults = configurator_->decide_allocation_default();
    const bool send = s.io_type == QVN_IO_SEND;
    // Only counts still at 0 take the default, so values given through set_sys_conf win. For send
    // streams entry 3 is skipped and keeps whatever it held, 0 included.
    for (int i : {0, 1, 2, 3}) {
        if (send && i == 3) {
            continue;
        }
        if (s.allocation.count[i] == 0) {
            s.allocation.count[i] = defaults.count[i];
        }
    }

    const std::uint32_t* a = s.allocation.count;
    const bool M = s.memory_mode != QVN_MEMORY_HOST;
    const bool H = s.dev_conf.host_conversion != 0;
    const std::uint32_t F = s.media_conf.video.rtp.format;
    const bool il = s.media_conf.video.rtp.interlace != 0;
    const bool conv = s.media_conf.video.app.format != QVN_APP_FORMAT_10BIT_422_NETWORK;
    const bool D = s.dev_conf.divide_count != 0;
    // Picks the count for video that needs no special case. Interlaced video takes a[0] with a
    // divide count and a[1] without; progressive video takes a[1] when the application format
    // differs from the network format and a[0] when they are equal. With counts 4 and 8,
    // progressive video in another application format gets 8, and interlaced video with a divide
    // count gets 4.
    auto rawRule = [&] { return il ? (D ? a[0] : a[1]) : (conv ? a[1] : a[0]); };
    std::uint32_t adjacent = 0;
    std::uint32_t extra = 0;
    if (send) {
        if (s.media_type == QVN_MEDIA_AUDIO) {
            adjacent = a[0];
        } else if (s.media_type == QVN_MEDIA_VIDEO) {
            // Host conversion, or an RTP format other than 0, fixes the count at a[0]; the raw
            // rule applies only when neither holds.
            adjacent = (H || F != 0) ? a[0] : rawRule();
        } else {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 265);
        }
    } else if (s.io_type == QVN_IO_RECEIVE) {
        if (s.media_type == QVN_MEDIA_AUDIO) {
            adjacent = M ? a[1] : a[0];
        } else if (s.media_type == QVN_MEDIA_VIDEO) {
            // Outside host memory the answer is a[1] whatever the format. In host memory the
            // choice is as for sending, except that host conversion plays no part.
            adjacent = M ? a[1] : (F != 0 ? a[0] : rawRule());
        } else {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 266);
        }
        extra = a[2];
    } else {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 170);
    }

    // From here on a repeated call is refused, also when a later step of this method throws, so a
    // failed build needs a new stream object.
    s.capsulation = configurator_->create_capsulation();
    configurator_->configurate_strm();

    // The builder must fill the application FIFO pointer of the stream's direction and leave
    // app_fifo null, because app_fifo is chosen below from that direction. Anything else is an
    // error in the builder, not in the caller's configuration.
    const bool complete = send ? s.app_fifo_wr != nullptr : s.app_fifo_rd != nullptr;
    if (!complete || s.app_fifo != nullptr) {
        qvn::log("strm", qvn::LogType::Error,
                 "[%d] qvn_strm::%s(): qvn_configure implementation error : app_fifo_wr:%p app_fifo_rd:%p "
                 "app_fifo:%p",
                 __LINE__, "set_media_conf", static_cast<void*>(s.app_fifo_wr), static_cast<void*>(s.app_fifo_rd),
                 static_cast<void*>(s.app_fifo));
        qvn_throw(QVN_ERR_UNEXPECTED, 267);
    }
    if (send) {
        s.app_fifo_wr->set_multi_write_num(s.multi_num);
        s.app_fifo = s.app_fifo_wr;
    } else {
        s.app_fifo_rd->set_multi_read_num(s.multi_num);
        s.app_fifo = s.app_fifo_rd;
    }

    func_base_ = s.func.get();
    // Either cast gives null when the mover does not support that direction. write and read test
    // these pointers and report a stream that is not configured.
    func_wr_ = dynamic_cast<qvn_strm_func_wr_if*>(func_base_);
    func_rd_ = dynamic_cast<qvn_strm_func_rd_if*>(func_base_);

    // One entry for each row of each FIFO, and at least one, so that the modulo in write cannot
    // divide by zero. FIFOs of 4 and 8 rows give 12 entries, and the index runs from 0 to 11
    // before it wraps.
    std::uint32_t elements = 0;
    for (const auto& f : s.fifos) {
        elements += f->get_row_size();
    }
    s.cuda_streams.assign(elements == 0 ? 1 : elements, 0);
    s.cuda_index = 0;

    qvn_capsulation_if& cap = *s.capsulation;
    // The capsulation is given addresses inside settings_. They hold for the stream's whole life
    // because the stream can be neither copied nor moved.
    cap.set_sys_conf(&s.cuda_streams, s.cpu_affinity.core[0], s.media_type, s.memory_mode, &s.dev_conf, adjacent,
                     extra);
    if (s.dbg_conf_set) {
        cap.set_dbg_conf(&s.dbg_conf);
    }
    cap.set_media_conf(&s.media_conf);
    cap.set_rtp_fifo(s.rtp_fifo);

    // A capsulation that does not ask to be registered gets no manager. The null pointer then
    // tells start, stop, get_status and the destructor to leave that part out.
    if (cap.get_register_player_enabled()) {
        capsulation_manager_ = factory_.create(s.cpu_affinity.core[0], "cap");
    }
    // Managers are added in the order of s.players, one each. start and stop pair the two vectors
    // by index, so they must keep the same length and order.
    for (const auto& p : s.players) {
        player_managers_.push_back(factory_.create(-1, p->get_name()));
    }
}

void qvn_strm::set_ip_conf(const qvn_ip_conf_v1_t& conf)
{
    if (!settings_.capsulation) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 269);
    }
    settings_.ip_conf = conf;
    // The replacement is made in the stored copy, so get_ip_conf afterwards returns 40 where the
    // caller passed 0.
    if (settings_.ip_conf.playout_delay_ms == 0) {
        settings_.ip_conf.playout_delay_ms = kDefaultPlayoutDelayMs;
    }
    settings_.capsulation->set_ip_conf(&settings_.ip_conf);
}

void qvn_strm::get_media_conf(qvn_media_conf_t& conf)
{
    conf = settings_.media_conf;
}

void qvn_strm::get_ip_conf(qvn_ip_conf_v1_t& conf)
{
    conf = settings_.ip_conf;
}

// Brings the pipeline up from the card side: capsulation, FIFOs, mover, players. Registration with
// the managers comes last, because from then on scheduler threads may run the players and
// everything they use must already be started.
void qvn_strm::start()
{
    qvn_strm_settings& s = settings_;
    if (!s.capsulation) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 270);
    }
    if (started_) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 271);
    }
    // Set again on each start, so the first successful select of every run reports true.
    first_ = 1;
    // Steps done so far, undone in reverse when a later one fails.
    std::size_t fifos = 0;
    std::size_t players = 0;
    std::size_t registered = 0;
    bool cap = false;
    bool func = false;
    try {
        s.capsulation->start();
        cap = true;
        // The counters live outside the loops and rise only after a call has returned, so a step
        // that throws is not counted. If the third FIFO fails to start, fifos is 2 and the handler
        // stops FIFOs 1 and 0 only.
        for (; fifos < s.fifos.size(); ++fifos) {
            s.fifos[fifos]->start();
        }
        func_base_->start();
        func = true;
        for (; players < s.players.size(); ++players) {
            s.players[players]->start();
        }
        for (; registered < s.players.size(); ++registered) {
            player_managers_[registered]->register_player(s.players[registered].get());
        }
        if (capsulation_manager_ != nullptr) {
            // Being the last step, this registration needs no undo of its own: if it throws, the
            // handler has only the earlier steps to take back.
            capsulation_manager_->register_player(dynamic_cast<qvn_player*>(s.capsulation.get()));
        }
    } catch (...) {
        // The test reads i before lowering it, which lets an unsigned index count down to 0
        // without wrapping: with registered at 2 the body sees 1, then 0. Players are unregistered
        // before any of them is stopped.
        for (std::size_t i = registered; i-- > 0;) {
            qvn_player* p = s.players[i].get();
            player_managers_[i]->unregister_player(p, [p] { wake(p); });
        }
        for (std::size_t i = players; i-- > 0;) {
            s.players[i]->stop();
        }
        if (func) {
            func_base_->stop();
        }
        for (std::size_t i = fifos; i-- > 0;) {
            s.fifos[i]->stop();
        }
        if (cap) {
            s.capsulation->stop();
        }
        // The caller gets the first failure itself. started_ is still false, so stop does nothing
        // and start may be tried again.
        throw;
    }
    started_ = true;
}

// Takes the groups down in the opposite order to start: first all registrations, then the players,
// the mover, the FIFOs and last the capsulation. A call on a stream that is not running returns at
// once.
void qvn_strm::stop()
{
    qvn_strm_settings& s = settings_;
    if (!started_) {
        return;
    }
    // Cleared before the teardown, so when a step throws, neither a second stop nor the destructor
    // runs the sequence again.
    started_ = false;
    if (capsulation_manager_ != nullptr) {
        qvn_player* p = dynamic_cast<qvn_player*>(s.capsulation.get());
        capsulation_manager_->unregister_player(p, [p] { wake(p); });
    }
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        qvn_player* p = s.players[i].get();
        player_managers_[i]->unregister_player(p, [p] { wake(p); });
    }
    for (const auto& p : s.players) {
        p->stop();
    }
    func_base_->stop();
    for (const auto& f : s.fifos) {
        f->stop();
    }
    s.capsulation->stop();
}

// Works on the application FIFO chosen by set_media_conf, so it fails before that call, but it
// does not require the stream to be started.
void qvn_strm::enable_select(bool on)
{
    if (settings_.io_type == QVN_IO_SEND) {
        if (settings_.app_fifo_wr == nullptr) {
            qvn_throw(QVN_ERR_NOT_CONFIGURED, 272);
        }
        settings_.app_fifo_wr->enable_write_select(on);
    } else {
        if (settings_.app_fifo_rd == nullptr) {
            qvn_throw(QVN_ERR_NOT_CONFIGURED, 273);
        }
        settings_.app_fifo_rd->enable_read_select(on);
    }
}

// Returns the computed unit, never the size passed in. With a unit of 1000, strict accepts only
// 1000, while lenient also accepts 1200 and still returns 1000; 800 fails in both.
std::uint32_t qvn_strm::check_size(const qvn_media_size_v1_t* size, bool strict) const
{
    const std::uint32_t unit = qvn_strm_unit_size(settings_.media_type, settings_.media_conf, settings_.dev_conf);
    if (size == nullptr || size->size == 0) {
        return unit;
    }
    if (strict && size->size > unit) {
        qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 214);
    }
    if (size->size < unit) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 215);
    }
    return unit;
}

void qvn_strm::write_select(const qvn_media_size_v1_t* size, bool* first)
{
    if (settings_.app_fifo_wr == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 274);
    }
    // Checked ahead of the wait, so a wrong size fails at once and does not use up the timeout.
    check_size(size, true);
    settings_.app_fifo_wr->write_select(kSelectTimeoutMs);
    if (first != nullptr) {
        *first = first_ != 0;
    }
    // Reached only when the select did not throw, so a timeout leaves the mark for the next try.
    // It is cleared even if the caller passed null for first.
    first_ = 0;
}

void qvn_strm::write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size)
{
    if (func_wr_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 276);
    }
    if (time == nullptr || media == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 277);
    }
    std::uint32_t n;
    if (pass_through()) {
        // In this mode the mover takes both buffers in one call and gets the time record directly.
        // The metadata and the stream index below are not touched on this path.
        if (two_buffer()) {
            auto* cpy = dynamic_cast<qvn_move_cpy*>(func_base_);
            if (cpy == nullptr) {
                qvn_throw(QVN_ERR_UNEXPECTED, 278);
            }
            cpy->write_2in1(time, media, size);
            return;
        }
        if (size == nullptr) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 279);
        }
        n = size->size;
        // The size may vary from unit to unit in pass-through, so it is held against the
        // configured maximum and not against a computed unit. With a maximum of 1000, 1000 is
        // accepted and 1001 is refused.
        if (n > settings_.media_conf.video.rtp.max_unit_size) {
            qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 275);
        }
    } else {
        n = check_size(size, true);
    }
    qvn_fifo_metadata md;
    md.cuda_strm = settings_.cuda_streams[settings_.cuda_index];
    md.ptp_time = time->ptp_time;
    md.rtp_timestamp = time->rtp_timestamp;
    md.unit_size = n;
    // The index moves on also when the write fails: the element's GPU
    // stream is spent either way.
    settings_.cuda_index = (settings_.cuda_index + 1) % static_cast<std::uint32_t>(settings_.cuda_streams.size());
    func_wr_->write(static_cast<const std::uint8_t*>(media->buffer), n, md);
}

void qvn_strm::read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first)
{
    if (settings_.app_fifo_rd == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 280);
    }
    // Fails before waiting when the caller's limit is below one unit. The result is also the size
    // reported for audio and for video that is not pass-through.
    const std::uint32_t unit = check_size(max, false);
    std::uint64_t r;
    // Two-buffer video needs two sizes from one select, which takes 64 bits. When the
    // de-packetiser itself is the application FIFO, its wide select is used; other FIFOs go
    // through the common interface.
    auto* decap = dynamic_cast<qvn_decap_zir*>(settings_.app_fifo_rd);
    if (decap != nullptr) {
        r = decap->read_select64(kSelectTimeoutMs);
    } else {
        r = settings_.app_fifo_rd->read_select(kSelectTimeoutMs);
    }
    last_select_ = r;
    if (first != nullptr) {
        *first = first_ != 0;
    }
    first_ = 0;
    if (size == nullptr) {
        return;
    }
    if (settings_.media_type == QVN_MEDIA_AUDIO || (settings_.media_type == QVN_MEDIA_VIDEO && !pass_through())) {
        size[0].size = unit;
    } else if (settings_.media_type == QVN_MEDIA_VIDEO) {
        // The low half is the size of the first buffer and the high half that of the second:
        // 0x0000006400000200 gives 512 and 100. The second record is written only in two-buffer
        // mode, so other callers need to supply just one.
        size[0].size = static_cast<std::uint32_t>(r);
        if (two_buffer()) {
            size[1].size = static_cast<std::uint32_t>(r >> 32);
        }
    } else {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 101);
    }
}

void qvn_strm::read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                    const qvn_media_size_v1_t* max, qvn_read_status_t* status)
{
    if (func_rd_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 281);
    }
    if (media == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 282);
    }
    // Only the check matters here and the result is dropped. A limit that is too small throws
    // before a unit is taken from the pipeline; the size reported later is what the mover
    // returned.
    check_size(max, false);
    qvn_fifo_metadata md;
    std::uint32_t sizes[2] = {0, 0};
    const bool pair = two_buffer();
    if (settings_.media_type == QVN_MEDIA_AUDIO) {
        sizes[0] = func_rd_->read(static_cast<std::uint8_t*>(media->buffer), md);
    } else if (settings_.media_type == QVN_MEDIA_VIDEO) {
        if (pair) {
            auto* cpy = dynamic_cast<qvn_move_cpy*>(func_base_);
            if (cpy == nullptr) {
                qvn_throw(QVN_ERR_UNEXPECTED, 278);
            }
            // Two-buffer mode reads media[1] as well, so the caller must pass two records.
            std::uint8_t* buffers[2] = {static_cast<std::uint8_t*>(media[0].buffer),
                                        static_cast<std::uint8_t*>(media[1].buffer)};
            cpy->read_2in1(buffers, sizes, md);
        } else {
            sizes[0] = func_rd_->read(static_cast<std::uint8_t*>(media->buffer), md);
        }
    } else {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 102);
    }
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = md.rtp_timestamp;
    }
    if (status != nullptr) {
        *status = md.status;
    }
    // Audio leaves the field as the caller had it, and with two buffers only the first record is
    // marked.
    if (settings_.media_type == QVN_MEDIA_VIDEO) {
        media->interlace = md.interlace;
    }
    if (size != nullptr) {
        size[0].size = sizes[0];
        if (pair) {
            size[1].size = sizes[1];
        }
    }
}

void qvn_strm::get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                            qvn_read_status_t* status)
{
    if (settings_.app_fifo_rd == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 283);
    }
    if (media == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 284);
    }
    std::vector<qvn_fifo_element_rd> list;
    std::vector<qvn_fifo_metadata> mds;
    settings_.app_fifo_rd->get_read_ptr(list, mds);
    // An empty answer is cancelled before the throw, since the caller receives no pointer and so
    // has nothing to give back through free_read_ptr.
    if (list.empty() || mds.empty()) {
        settings_.app_fifo_rd->cancel_read_ptr();
        qvn_throw(QVN_ERR_SLOT_NOT_FULL, 285);
    }
    if (rtp_timestamp != nullptr) {
        *rtp_timestamp = mds[0].rtp_timestamp;
    }
    if (status != nullptr) {
        *status = mds[0].status;
    }
    if (settings_.media_type == QVN_MEDIA_AUDIO) {
        // The record of the API holds a plain pointer while the FIFO gives out read-only bytes,
        // hence the cast. The memory still belongs to the pipeline.
        media[0].buffer = const_cast<std::uint8_t*>(list[0].p1);
        if (size != nullptr) {
            size[0].size = list[0].s1;
        }
    } else if (settings_.media_type == QVN_MEDIA_VIDEO) {
        const std::size_t n = two_buffer() ? 2 : 1;
        // Bounded by the list too: if two buffers are expected but one element came back, the
        // second media and size records stay untouched.
        for (std::size_t k = 0; k < n && k < list.size(); ++k) {
            media[k].buffer = const_cast<std::uint8_t*>(list[k].p1);
            if (size != nullptr) {
                size[k].size = list[k].s1;
            }
        }
        media[0].interlace = mds[0].interlace;
    } else {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 85);
    }
}

void qvn_strm::free_read_ptr()
{
    if (settings_.app_fifo_rd == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 286);
    }
    settings_.app_fifo_rd->free_read_ptr();
}

void qvn_strm::set_y_dim_for_mview(std::uint8_t y_dim)
{
    // Reaches only the software de-packetiser, which the card builder never
    // makes.
    y_dim_ = y_dim;
}

void qvn_strm::get_status(qvn_status_t& status, bool reset)
{
    // The record is put together as bytes at fixed offsets, since send and receive lay it out
    // differently. It starts zeroed, so a part that is absent, such as a FIFO not yet built, reads
    // as 0.
    std::uint8_t out[sizeof(qvn_status_t)] = {};
    qvn_capsulation_status cap;
    const qvn_strm_settings& s = settings_;
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out + at, &v, sizeof v); };
    // Writes three 32-bit values side by side. For a send stream's application FIFO, at is 4, so
    // they land at 4, 8 and 12.
    auto fifoCounts = [&](qvn_fifo_base_if* f, std::size_t at) {
        std::uint32_t w = 0;
        std::uint32_t r = 0;
        std::uint32_t fill = 0;
        f->get_status(&w, &r, &fill, reset);
        put32(at, w);
        put32(at + 4, r);
        put32(at + 8, fill);
    };
    const bool send = s.io_type == QVN_IO_SEND;
    if (s.io_type != QVN_IO_SEND && s.io_type != QVN_IO_RECEIVE) {
        qvn_throw(QVN_ERR_UNEXPECTED, 98);
    }
    if (s.app_fifo != nullptr) {
        fifoCounts(s.app_fifo, send ? 4 : 24);
    }
    // When both pointers name the same FIFO it is read once only; a second read with reset set
    // would find counters already put back. The RTP part then stays 0.
    if (s.rtp_fifo != nullptr && s.rtp_fifo != s.app_fifo) {
        fifoCounts(s.rtp_fifo, send ? 16 : 36);
    }
    if (s.capsulation) {
        s.capsulation->get_status(&cap, reset);
    }
    const auto* c = reinterpret_cast<const std::uint8_t*>(cap.words);
    auto copy = [&](std::size_t to, std::size_t from, std::size_t len) { std::memcpy(out + to, c + from, len); };
    const double load = capsulation_manager_ != nullptr ? capsulation_manager_->get_cpu_load() : 0.0;
    if (send) {
        copy(0, 0, 4);
        // Capsulation bytes 12 to 27 land at 28 to 43, right behind the RTP FIFO counts, which end
        // at 27.
        copy(28, 12, 16);
        std::memcpy(out + QVN_STATUS_CPU_LOAD_SEND, &load, sizeof load);
        copy(56, 4, 8);
    } else {
        // Rows: status offset, capsulation offset, length. The record is
        // 200 bytes; nothing is written past it, and its last 8 bytes stay 0.
        static constexpr std::size_t kRows[][3] = {
            {0, 8, 2},     {4, 20, 8},    {12, 12, 8},   {20, 28, 4},   {48, 128, 16}, {64, 144, 8},
            {72, 56, 8},   {80, 68, 8},   {88, 76, 16},  {104, 92, 16}, {120, 108, 8}, {128, 116, 1},
            {132, 120, 8}, {140, 32, 8},  {148, 40, 16}, {184, 0, 8},
        };
        // The rows leave bytes 24 to 47 alone, where the counts of the two FIFOs already stand. As
        // an example, row {4, 20, 8} moves capsulation bytes 20 to 27 to 4 to 11.
        for (const auto& row : kRows) {
            copy(row[0], row[1], row[2]);
        }
        std::memcpy(out + QVN_STATUS_CPU_LOAD_RECEIVE, &load, sizeof load);
    }
    // The caller's record changes only here, so a failure further up leaves it as it was.
    std::memcpy(&status, out, sizeof out);
}
