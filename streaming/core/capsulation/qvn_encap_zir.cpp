// Card send capsulation.

#include "streaming/core/capsulation/qvn_encap_zir.h"

#include <chrono>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"
#include "streaming/zir/device/qvn_util_zir.h"

// Treats the device's buffers as a ring: submitted_ modulo the element count names the next slot,
// and submitted_ minus returned_ is what the device still has. start opens the ring, write_select
// waits for free slots, get_write_ptr gives their addresses, and free_write_ptr fills in time and
// size and queues them. put_buffer_cb counts each return and wakes waiting writers. Where both
// mutexes are needed, api_mutex_ comes first, and acct_mutex_ is never held across a device call
// that can lead back into put_buffer_cb.
qvn_encap_zir::qvn_encap_zir()
{
    name_ = "encap_zir";
    set_register_player_enabled(false);
}

qvn_encap_zir::~qvn_encap_zir()
{
    // The device's threads call put_buffer_cb on this object until it is
    // stopped; stop it while the object is whole.
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ != 0 && device_ != nullptr) {
        device_->stop();
    }
}

bool qvn_encap_zir::pair_mode() const
{
    return media_type_ == QVN_MEDIA_VIDEO && media_conf_ != nullptr && media_conf_->video.rtp.format == 4 &&
           media_conf_->video.rtp.two_buffer != 0;
}

std::uint32_t qvn_encap_zir::free_buffers() const
{
    if (ready_ == 0) {
        return 0;
    }
    const std::uint32_t m = buffer_count();
    // The callback can run before free_write_ptr has raised submitted_. With 5 submitted and 6
    // returned, the unsigned difference is 4294967295, which is above m and so reads as all slots
    // free. In the usual case, 10 submitted and 7 returned out of 8 leave 5 free.
    const std::uint32_t out = submitted_ - returned_;
    return out > m ? m : m - out;
}

std::uint32_t qvn_encap_zir::get_row_size()
{
    std::lock_guard<std::mutex> hold(acct_mutex_);
    // The number of buffers in the map, which in pair mode must be at least twice the element
    // count. The lock is needed because configure_device exchanges the map.
    return static_cast<std::uint32_t>(buffers_.size());
}

std::int32_t qvn_encap_zir::set_ip_conf_child()
{
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ != 0) {
        qvn_throw(QVN_ERR_ALREADY_STARTED, 302);
    }
    // free_write_ptr converts RTP timestamps to send times at this rate, so it has to follow the
    // media type.
    rtp_clock_ = media_type_ == QVN_MEDIA_AUDIO ? 48000 : 90000;
    configure_device();
    return 0;
}

void qvn_encap_zir::configure_device()
{
    // The device's threads call put_buffer_cb, which takes acct_mutex_,
    // while they hold locks of their own; configuring (or dropping) a device
    // takes those locks, so it runs with acct_mutex_ free and the map is
    // exchanged under it, finished or not.
    qvn_media_buffer_map buffers;
    {
        std::lock_guard<std::mutex> acct(acct_mutex_);
        buffers = buffers_;
    }
    // The exchange sits in a destructor so that it also happens when the configuration call leaves
    // by an exception.
    struct Publish {
        qvn_encap_zir& self;
        qvn_media_buffer_map& buffers;
        ~Publish()
        {
            std::lock_guard<std::mutex> acct(self.acct_mutex_);
            self.buffers_ = std::move(buffers);
        }
    } publish{*this, buffers};
    qvn_util_zir_tx_set_ip_conf(media_type_, element_count_, dev_conf_, media_conf_, ip_conf_, owner_, device_,
                                buffers);
}

void qvn_encap_zir::start()
{
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ != 0) {
        return;
    }
    if (device_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 303);
    }
    if (qvn_util_zir_device_stale(device_)) {
        // The library was closed and opened again since the configuration,
        // or the card's driver host went away and may be back: the old
        // device let go of its card, a new one takes it up.
        configure_device();
    }
    // A count of zero would make the slot calculation divide by zero. In pair mode, 4 elements
    // need 8 map entries.
    if (buffer_count() == 0 || buffers_.size() < buffer_count() * (pair_mode() ? 2u : 1u)) {
        // The map must hold every slot the accounting hands out.
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 304);
    }
    if (!device_->start()) {
        qvn_throw(QVN_ERR_NO_MEMORY, 305);
    }
    std::lock_guard<std::mutex> acct(acct_mutex_);
    if (pair_mode()) {
        // Slot s owns entries 2 * s and 2 * s + 1. These are copies, so the sizes and second
        // address that free_write_ptr writes do not touch the map.
        pairs_.assign(2 * buffer_count(), qvn_media_buffer{});
        for (std::uint32_t i = 0; i < 2 * buffer_count(); ++i) {
            pairs_[i] = buffers_[static_cast<std::int8_t>(i)];
        }
    }
    // Until this is set free_buffers reports none, so a writer may already be waiting in
    // write_select; the notify lets it look again.
    ready_ = 1;
    acct_cv_.notify_all();
    resync_ = 0;
    started_ = 1;
}

void qvn_encap_zir::stop()
{
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ == 0) {
        return;
    }
    // Must come before acct_mutex_ is taken: the device's threads may be in put_buffer_cb, which
    // needs that mutex.
    device_->stop();
    std::lock_guard<std::mutex> acct(acct_mutex_);
    pairs_.clear();
    started_ = 0;
    // Closes the ring. A writer woken by the notify below finds no free buffer and waits on, until
    // its deadline, a new start or a disable.
    ready_ = 0;
    submitted_ = 0;
    submitted_base_ = 0;
    returned_ = 0;
    returned_base_ = 0;
    acct_cv_.notify_all();
}

void qvn_encap_zir::enable_write_select(bool on)
{
    std::lock_guard<std::mutex> acct(acct_mutex_);
    select_enabled_ = on ? 1 : 0;
    // Wakes a waiting write_select, which then sees the flag and throws without waiting out its
    // timeout.
    acct_cv_.notify_all();
}

// Returns all free slots, which can be more than the multi-write number, and reserves none of
// them. A negative timeout waits without limit.
std::uint32_t qvn_encap_zir::write_select(int timeout_ms)
{
    std::unique_lock<std::mutex> acct(acct_mutex_);
    if (timeout_ms < 0) {
        for (;;) {
            if (select_enabled_ == 0) {
                qvn_throw(QVN_ERR_SELECT_ENDED, 306);
            }
            const std::uint32_t n = free_buffers();
            if (n >= multi_write_) {
                return n;
            }
            acct_cv_.wait(acct);
        }
    }
    // Fixed once, so wake-ups that bring too few buffers do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (select_enabled_ == 0) {
            qvn_throw(QVN_ERR_SELECT_ENDED, 307);
        }
        const std::uint32_t n = free_buffers();
        if (n >= multi_write_) {
            return n;
        }
        if (acct_cv_.wait_until(acct, deadline) == std::cv_status::timeout) {
            if (select_enabled_ == 0) {
                qvn_throw(QVN_ERR_SELECT_ENDED, 307);
            }
            // A buffer may come back just as the deadline passes, so the count is looked at once
            // more before the timeout is reported.
            const std::uint32_t last = free_buffers();
            if (last >= multi_write_) {
                return last;
            }
            qvn_throw(QVN_ERR_TIMEOUT, 308);
        }
    }
}

void qvn_encap_zir::get_write_ptr(std::vector<qvn_fifo_element_wr>& list)
{
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 309);
    }
    std::lock_guard<std::mutex> acct(acct_mutex_);
    const std::uint32_t m = buffer_count();
    // Nothing is reserved here. The slot follows from submitted_, which only free_write_ptr moves
    // forward, so a repeated call gives the same buffers.
    const std::uint32_t s = submitted_ % m;
    if (pair_mode()) {
        list.assign(2, qvn_fifo_element_wr{});
        for (std::uint32_t k = 0; k < 2; ++k) {
            list[k].p1 = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(pairs_[2 * s + k].host_addr));
            // This is the room available in each buffer; the sizes really used arrive with the
            // metadata in free_write_ptr.
            list[k].s1 = media_conf_->video.rtp.max_unit_size;
        }
        return;
    }
    if (free_buffers() < multi_write_) {
        qvn_throw(QVN_ERR_SLOT_NOT_FREE, 310);
    }
    list.assign(multi_write_, qvn_fifo_element_wr{});
    for (std::uint32_t k = 0; k < multi_write_; ++k) {
        // Wraps at the end of the ring: with 4 slots, 7 submitted and two writes, the slots are 3
        // and 0.
        const qvn_media_buffer& b = buffers_[static_cast<std::int8_t>((s + k) % m)];
        list[k].p1 = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(b.host_addr));
        list[k].s1 = b.size;
    }
}

void qvn_encap_zir::free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata)
{
    auto done = [this](qvn_media_buffer* b) { put_buffer_cb(b); };
    std::lock_guard<std::mutex> hold(api_mutex_);
    if (started_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 311);
    }
    if (multi_write_ == 0) {
        return;
    }
    const bool pairs = pair_mode();
    // A pair needs two metadata entries because each buffer has its own size; the timestamp comes
    // from the first.
    if (metadata.size() < (pairs ? 2u : multi_write_)) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 312);
    }
    const std::uint32_t m = buffer_count();
    // For this format the writer decides the size of each unit. Otherwise the record keeps the
    // size it has in the map.
    const bool sizeFromWriter = media_type_ == QVN_MEDIA_VIDEO && media_conf_->video.rtp.format == 4;
    std::uint32_t s;
    {
        std::lock_guard<std::mutex> acct(acct_mutex_);
        s = submitted_ % m;
    }
    bool refused = false;
    bool skipped = false;
    for (std::uint32_t k = 0; k < multi_write_; ++k) {
        qvn_media_buffer* record;
        if (pairs) {
            record = &pairs_[2 * s];
            const qvn_media_buffer& second = pairs_[2 * s + 1];
            record->timestamp = metadata[0].rtp_timestamp;
            record->size = metadata[0].unit_size;
            // The second buffer's address and size travel in the first record, so a single set_buf
            // queues both.
            record->dev_addr1 = second.dev_addr;
            record->size1 = metadata[1].unit_size;
        } else {
            record = &buffers_[static_cast<std::int8_t>(s)];
            record->timestamp = metadata[k].rtp_timestamp;
            if (sizeFromWriter) {
                record->size = metadata[k].unit_size;
            }
        }
        std::uint8_t resync;
        {
            std::lock_guard<std::mutex> acct(acct_mutex_);
            // Copied out so that the mutex is free again before set_buf, during which the device
            // may call back.
            resync = resync_;
        }
        record->send_time =
            resync != 0 ? 0 : util_conv_rtptime_to_tai(record->timestamp, rtp_clock_, gp_tai_ns_handler(nullptr));
        const bool accepted = device_->set_buf(record, done);
        std::lock_guard<std::mutex> acct(acct_mutex_);
        if (accepted) {
            // Raised only after set_buf accepted the record, so its return may already be counted;
            // free_buffers and get_status allow for that.
            ++submitted_;
            const std::uint32_t status = record->status;
            // The order of these tests matters: the not-sent bit clears resync_ and the start and
            // restart bits set it, so a record with both kinds leaves it at 1.
            if ((status & kQvnTxStatusNotSent) != 0) {
                ++skipped_;
                resync_ = 0;
                skipped = true;
            }
            if ((status & kQvnTxStatusFirstStart) != 0) {
                resync_ = 1;
            }
            if ((status & kQvnTxStatusRestart) != 0) {
                ++restarts_;
                resync_ = 1;
            }
        } else {
            ++refused_;
            refused = true;
        }
        s = (s + 1) % m;
    }
    // Errors are raised after the loop, so one bad record does not keep the others from being
    // offered. If both kinds occurred, the refusal is the one reported.
    if (refused) {
        qvn_throw(QVN_ERR_DEVICE_FAILED, 313);
    }
    if (skipped) {
        qvn_throw(QVN_ERR_TIMEOUT, 314);
    }
}

void qvn_encap_zir::put_buffer_cb(qvn_media_buffer* buffer)
{
    std::lock_guard<std::mutex> acct(acct_mutex_);
    // Counted whatever became of the buffer, since sent or dropped, its slot is the writer's
    // again.
    ++returned_;
    // A buffer the device flushed after accepting it was never sent,
    // although its write succeeded: the count is the writer's only news of
    // it, whatever started the clean-up.
    if (buffer != nullptr && (buffer->status & (kQvnTxStatusFlushed | kQvnTxStatusFlushedAfterError)) != 0) {
        ++cleaned_;
    }
    ready_ = 1;
    acct_cv_.notify_all();
}

void qvn_encap_zir::get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset)
{
    std::lock_guard<std::mutex> acct(acct_mutex_);
    // With 12 submitted, 9 returned and bases of 10 and 8, this reports 2 written, 1 read and 3 in
    // flight. A return counted ahead of its submission wraps to a huge value, reported as 0.
    const std::uint32_t out = submitted_ - returned_;
    if (written != nullptr) {
        *written = submitted_ - submitted_base_;
    }
    if (read != nullptr) {
        *read = returned_ - returned_base_;
    }
    if (fill != nullptr) {
        *fill = out > buffer_count() ? 0 : out;
    }
    if (reset) {
        // Only the bases move. submitted_ also selects the next slot, so setting it to zero here
        // would upset the ring.
        submitted_base_ = submitted_;
        returned_base_ = returned_;
    }
}

void qvn_encap_zir::get_status(qvn_capsulation_status* status)
{
    get_status(status, false);
}

void qvn_encap_zir::get_status(qvn_capsulation_status* status, bool clear)
{
    if (status == nullptr) {
        return;
    }
    // Only the first seven words are written; the rest of the caller's structure stays as it was.
    for (int i = 0; i < 7; ++i) {
        status->words[i] = 0;
    }
    std::lock_guard<std::mutex> acct(acct_mutex_);
    status->words[0] = restarts_;
    status->words[1] = refused_;
    status->words[5] = skipped_;
    status->words[6] = cleaned_;
    // Read and cleared under one lock, so an event between the two steps cannot get lost. This
    // works while stopped too.
    if (clear) {
        restarts_ = 0;
        refused_ = 0;
        skipped_ = 0;
        cleaned_ = 0;
    }
}
