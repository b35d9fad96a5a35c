// Card receive capsulation.

#include "streaming/core/capsulation/qvn_decap_zir.h"

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"
#include "streaming/zir/device/qvn_util_zir.h"

namespace {

// Runs the reader's cycle on a device that set_ip_conf_child configures and start sets going.
// read_select64 waits with the mutex free and takes buffers into held_, get_read_ptr describes
// them as elements and metadata, and free_read_ptr returns them to the device. A buffer stays held
// from take_buffer until free_read_ptr or stop, so the calls in between see the same data. Its
// status bits enter the counters once, when it is taken. The capsulation status reports those
// counters, while the FIFO status works from the device's own totals.
constexpr std::uint32_t kUyvpFrame[] = {5184000, 20736000, 43056000};

// A handed-out buffer whose status says its data is not a whole good unit.
bool damaged(std::uint32_t status)
{
    return (status & kQvnRxStatusBadMask) != 0;
}

}  // namespace

qvn_decap_zir::qvn_decap_zir()
{
    name_ = "decap_zir";
    set_register_player_enabled(false);
}

qvn_decap_zir::~qvn_decap_zir()
{
    // A started device must be stopped before it goes: its worker and DMA
    // would otherwise outlive the buffers they write.
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ != 0 && device_ != nullptr) {
        device_->stop();
    }
}

// Worked out anew on each call from the stream's settings, so these must not change while buffers
// are held: taking, sizing and handing out have to agree on whether held_[1] is the partner of
// held_[0] or a unit of its own.
bool qvn_decap_zir::pair_mode() const
{
    return media_type_ == QVN_MEDIA_VIDEO && media_conf_ != nullptr && media_conf_->video.rtp.format == 4 &&
           media_conf_->video.rtp.two_buffer != 0;
}

std::uint32_t qvn_decap_zir::unit_size() const
{
    if (media_conf_ == nullptr || dev_conf_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 283);
    }
    if (media_type_ == QVN_MEDIA_AUDIO) {
        // Two channels with a block time of 1 give 2 * 1 * 144 = 288 bytes.
        return std::uint32_t{media_conf_->audio.app.channels} * dev_conf_->audio_block_time * 144u;
    }
    if (media_type_ != QVN_MEDIA_VIDEO) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 284);
    }
    const qvn_video_rtp_caps_v1_t& rtp = media_conf_->video.rtp;
    if (rtp.format == 4) {
        // Zero means that no fixed size exists; held_size and get_read_ptr then use the data_size
        // of the buffer itself.
        return 0;
    }
    if (rtp.format != 0) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 285);
    }
    const std::uint32_t resolution = static_cast<std::uint32_t>(rtp.resolution);
    // Keeps the index inside the three-entry table. The cast to unsigned turns a negative value
    // into a large one, so this check catches it too.
    if (resolution >= 3) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 286);
    }
    const std::uint32_t s = dev_conf_->divide_count == 0 ? 1 : dev_conf_->divide_count;
    std::uint32_t size = kUyvpFrame[resolution] / s;
    // Resolution 0 with a divide count of 4 gives 5184000 / 4 = 1296000 bytes, and interlaced
    // 648000.
    if (rtp.interlace != 0) {
        size /= 2;
    }
    return size;
}

std::int32_t qvn_decap_zir::set_ip_conf_child()
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Configuring can replace the device, whose buffers a reader may hold while it is started.
    if (started_ != 0) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 287);
    }
    qvn_util_zir_rx_set_ip_conf(media_type_, element_count_, dev_conf_, media_conf_, ip_conf_, owner_, device_);
    return 0;
}

void qvn_decap_zir::start()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ != 0) {
        return;
    }
    if (device_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 288);
    }
    if (qvn_util_zir_device_stale(device_)) {
        // The library was closed and opened again since the configuration,
        // or the card's driver host went away and may be back: the old
        // device let go of its card, a new one takes it up.
        qvn_util_zir_rx_set_ip_conf(media_type_, element_count_, dev_conf_, media_conf_, ip_conf_, owner_, device_);
    }
    if (!device_->start()) {
        qvn_throw(QVN_ERR_NO_MEMORY, 289);
    }
    // Only the state of one run begins again here. first_, lost_ and overflow_ carry on across
    // starts until a clearing get_status.
    completed_base_ = 0;
    consumed_base_ = 0;
    held_count_ = 0;
    handed_out_ = false;
    driver_loss_counted_ = false;
    started_ = 1;
}

void qvn_decap_zir::stop()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ == 0) {
        return;
    }
    device_->stop();
    // Held buffers are forgotten without put_buf, since the device has already stopped. A
    // free_read_ptr that comes later fails as not started.
    held_count_ = 0;
    handed_out_ = false;
    started_ = 0;
}

// Sets a flag and wakes nobody, so a waiting select notices it only after wait_set returns.
// get_read_ptr does not look at the flag.
void qvn_decap_zir::enable_read_select(bool on)
{
    std::lock_guard<std::mutex> hold(mutex_);
    select_enabled_ = on ? 1 : 0;
}

// Each test adds at most one, however many bits of its mask are set: 0x0A has two bits of 0x0E and
// raises lost_ by 1, and 0x410 raises both first_ and overflow_.
void qvn_decap_zir::count_status(std::uint32_t status)
{
    // Restarts the field numbering that get_read_ptr uses to tell the two fields apart.
    if ((status & 0x300u) != 0) {
        field_counter_ = 0;
    }
    if ((status & 0x400u) != 0) {
        ++first_;
    }
    if ((status & 0x10u) != 0) {
        ++overflow_;
    }
    if ((status & 0x0Eu) != 0) {
        ++lost_;
    }
    if ((status & 0x20u) != 0) {
        ++overflow_;
    }
}

void qvn_decap_zir::count_driver_loss()
{
    qvn_media_device_if_rx::device_info info;
    device_->dev_info(info);
    // The latch is needed because a caller may go on selecting on a dead device, and each attempt
    // comes through here. start releases it.
    if (info.driver_lost != 0 && !driver_loss_counted_) {
        driver_loss_counted_ = true;
        ++lost_;
    }
}

bool qvn_decap_zir::take_buffer()
{
    // In pair mode one take fills both records (the device hands out the
    // two buffers of a frame together).
    qvn_media_buffer* record = pair_mode() ? &held_[0] : &held_[held_count_ < 2 ? held_count_ : 1];
    bool would_block = false;
    // Having no buffer ready is an ordinary result and returns false; a failure for another reason
    // throws, and held_count_ stays as it was.
    if (!device_->get_buf(record, would_block)) {
        if (!would_block) {
            qvn_throw(QVN_ERR_DEVICE_FAILED, 290);
        }
        return false;
    }
    // Counts takes, not records: a pair raises it by 1 although both entries of held_ are filled.
    ++held_count_;
    count_status(record->status);
    if (pair_mode()) {
        count_status(held_[1].status);
    }
    return true;
}

std::uint64_t qvn_decap_zir::held_size() const
{
    if (pair_mode()) {
        // A first buffer of 4096 bytes and a second of 96 give 0x0000006000001000.
        return (std::uint64_t{held_[1].data_size} << 32) | held_[0].data_size;
    }
    const std::uint32_t unit = unit_size();
    return unit != 0 ? unit : held_[0].data_size;
}

std::uint32_t qvn_decap_zir::read_select(int timeout_ms)
{
    // The cast keeps the low 32 bits, so in pair mode only the first buffer's size is left. A
    // caller that needs both uses read_select64.
    return static_cast<std::uint32_t>(read_select64(timeout_ms));
}

std::uint64_t qvn_decap_zir::read_select64(int timeout_ms)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (select_enabled_ == 0) {
            qvn_throw(QVN_ERR_SELECT_ENDED, 291);
        }
        // Buffers left from a cancelled read or an earlier select satisfy this one without a wait.
        if (held_count_ >= multi_read_) {
            return held_size();
        }
        if (started_ == 0 || device_ == nullptr) {
            qvn_throw(QVN_ERR_NOT_STARTED, 292);
        }
    }
    // The limit applies to each wait, not to the whole call: with 50 ms and two buffers to
    // collect, each wait_set gets 50000 microseconds.
    const std::int32_t timeout_us = timeout_ms < 0 ? -1 : timeout_ms * 1000;
    for (;;) {
        bool running = false;
        const bool ready = device_->wait_set(running, timeout_us);
        if (!ready && !running) {
            std::lock_guard<std::mutex> hold(mutex_);
            // The wait ran without the mutex, so stop may have come in between. Checking started_
            // keeps an ordinary stop from being counted as a loss.
            if (started_ != 0) {
                count_driver_loss();
            }
        }
        if (!ready) {
            if (timeout_ms < 0) {
                if (!running) {
                    qvn_throw(QVN_ERR_DEVICE_FAILED, 293);
                }
                // Nothing yet; the device's own period bounds each wait.
            } else {
                qvn_throw(running ? QVN_ERR_TIMEOUT : QVN_ERR_DEVICE_FAILED, 294);
            }
        }
        // From here the state is read afresh, because a disable or a stop may have run during the
        // wait; no buffer may be taken before both checks pass.
        std::lock_guard<std::mutex> hold(mutex_);
        if (select_enabled_ == 0) {
            qvn_throw(QVN_ERR_SELECT_ENDED, 295);
        }
        if (started_ == 0) {
            // Stopped while waiting: nothing more will come.
            qvn_throw(QVN_ERR_NOT_STARTED, 296);
        }
        if (ready) {
            // The result can be ignored: if the buffer is no longer there, held_count_ stays short
            // and the loop waits again.
            take_buffer();
        }
        if (held_count_ >= multi_read_) {
            return held_size();
        }
    }
}

void qvn_decap_zir::get_read_ptr(std::vector<qvn_fifo_element_rd>& list, std::vector<qvn_fifo_metadata>& metadata)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 297);
    }
    // Works without a select before it, by taking what is missing. If the device runs dry, the
    // buffers already taken stay held and the next call carries on from them.
    while (held_count_ < multi_read_) {
        if (!take_buffer()) {
            qvn_throw(QVN_ERR_SLOT_NOT_FULL, 298);
        }
    }
    handed_out_ = true;
    if (pair_mode()) {
        list.assign(2, qvn_fifo_element_rd{});
        metadata.assign(1, qvn_fifo_metadata{});
        std::uint32_t flagged = 0;
        bool bad = false;
        for (int k = 0; k < 2; ++k) {
            list[k].p1 = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(held_[k].host_addr));
            list[k].s1 = held_[k].data_size;
            // Adds bit 0 of both statuses, so received ranges from 0 to 2 for a pair, while one
            // damaged buffer is enough to mark the whole pair missing.
            flagged += held_[k].status & 1u;
            bad = bad || damaged(held_[k].status);
        }
        metadata[0].rtp_timestamp = held_[0].timestamp;
        metadata[0].status.received = flagged;
        metadata[0].status.missing = bad ? 1 : 0;
        return;
    }
    const std::uint32_t unit = unit_size();
    // A divide count of zero must switch this off, as the field calculation below takes a
    // remainder by 2 * s.
    const bool fields = media_type_ == QVN_MEDIA_VIDEO && media_conf_->video.rtp.format == 0 &&
                        media_conf_->video.rtp.interlace != 0 && dev_conf_->divide_count != 0;
    const std::uint64_t s = dev_conf_->divide_count;
    list.assign(multi_read_, qvn_fifo_element_rd{});
    metadata.assign(multi_read_, qvn_fifo_metadata{});
    for (std::uint32_t k = 0; k < multi_read_; ++k) {
        const qvn_media_buffer& b = held_[k < 2 ? k : 1];
        list[k].p1 = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(b.host_addr));
        list[k].s1 = unit != 0 ? unit : b.data_size;
        qvn_fifo_metadata& md = metadata[k];
        if (cuda_streams_ != nullptr && !cuda_streams_->empty()) {
            // Streams are dealt out in turn and the index lives on between reads: with three
            // entries, successive units get 0, 1, 2, 0.
            md.cuda_strm = (*cuda_streams_)[cuda_index_];
            cuda_index_ = (cuda_index_ + 1) % static_cast<std::uint32_t>(cuda_streams_->size());
        }
        md.rtp_timestamp = b.timestamp;
        // With s = 4, counter values 0 to 3 give 2, values 4 to 7 give 3, and 8 gives 2 again.
        md.interlace = fields ? ((field_counter_ % (2 * s)) >= s ? 3u : 2u) : 0u;
        ++field_counter_;
        md.status.received = b.status & 1u;
        // Damaged, overrun or already overtaken by the ring: never good.
        md.status.missing = damaged(b.status) ? 1 : 0;
        md.unit_size = list[k].s1;
    }
}

void qvn_decap_zir::free_read_ptr()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (started_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 299);
    }
    // Refuses a second free and a free of an incomplete set. The multi-read number must therefore
    // stay the same between taking the buffers and freeing them.
    if (held_count_ != multi_read_ || held_count_ == 0) {
        qvn_throw(QVN_ERR_WRONG_STATE, 300);
    }
    bool overwritten = false;
    for (std::uint32_t k = 0; k < held_count_; ++k) {
        qvn_media_buffer& b = held_[k < 2 ? k : 1];
        bool behind = false;
        device_->put_buf(&b, &behind);
        overwritten = overwritten || behind || (b.status & kQvnRxStatusOverwritten) != 0;
    }
    // The state is cleared before the throw below, so the next read starts with new buffers even
    // after an error.
    held_count_ = 0;
    const bool wasHandedOut = handed_out_;
    handed_out_ = false;
    // An overwrite matters only if get_read_ptr gave the pointers out; a select followed directly
    // by a free passes without an error.
    if (overwritten && wasHandedOut) {
        // The card wrote the buffer again while the reader held it: what
        // the reader saw is not one frame.
        ++overflow_;
        qvn_throw(QVN_ERR_SLOT_NOT_FULL, 301);
    }
}

void qvn_decap_zir::cancel_read_ptr()
{
    // The held buffers stay held; the next get_read_ptr hands them out again.
}

void qvn_decap_zir::get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset)
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::uint32_t c = 0;
    std::uint32_t r = 0;
    std::uint32_t f = 0;
    qvn_media_device_if_rx::device_info info;
    if (started_ != 0 && device_->dev_info(info)) {
        c = static_cast<std::uint32_t>(info.completed - completed_base_);
        r = static_cast<std::uint32_t>(info.consumed - consumed_base_);
        // Taken from the raw totals, not the bases, so a reset does not hide buffers that still
        // wait. In pair mode, 10 completed and 6 consumed with zero bases report 5, 3 and 2.
        f = static_cast<std::uint32_t>(info.completed - info.consumed);
        if (pair_mode()) {
            c /= 2;
            r /= 2;
            f /= 2;
        }
        if (reset) {
            completed_base_ = info.completed;
            consumed_base_ = info.consumed;
        }
    }
    if (written != nullptr) {
        *written = c;
    }
    if (read != nullptr) {
        *read = r;
    }
    if (fill != nullptr) {
        *fill = f;
    }
}

void qvn_decap_zir::get_status(qvn_capsulation_status* status)
{
    get_status(status, false);
}

void qvn_decap_zir::get_status(qvn_capsulation_status* out, bool clear)
{
    if (out == nullptr) {
        return;
    }
    qvn_capsulation_status& status = *out;
    status = qvn_capsulation_status{};
    std::lock_guard<std::mutex> hold(mutex_);
    // While stopped, the caller gets all zeros and `clear` has no effect, so the counters survive
    // until a call on a started device.
    if (started_ == 0) {
        return;
    }
    qvn_media_device_if_rx::device_info info;
    if (device_->dev_info(info)) {
        status.words[2] = static_cast<std::uint8_t>(info.receiving);
    }
    status.words[7] = first_;
    status.words[15] = lost_;
    status.words[25] = overflow_;
    if (clear) {
        first_ = 0;
        lost_ = 0;
        overflow_ = 0;
    }
}
