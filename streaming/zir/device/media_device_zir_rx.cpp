/*
 * Receives one stream of an FPGA pipe, either as a ring of device buffers filled by DMA or, in
 * per-packet mode, as single packets handed out in place. In ring mode a worker thread waits for
 * completions, queues a record for each and gives the channel new entries, while the streaming
 * thread takes buffers with get_buf and returns them with put_buf. Both sides meet in running
 * counters guarded by the device lock; a counter modulo buffer_count_ is a slot of the ring.
 * Configuration must come before start, and buffers can be fetched only between start and stop.
 * When the channel or the driver host fails, the receiver halts: blocked readers wake and the
 * worker parks until stop.
 */
#include "streaming/zir/device/media_device_zir_rx.h"

#include <arpa/inet.h>

#include <chrono>

#include "streaming/core/frame/qvn_log.h"

namespace {

constexpr const char* kCategory = "zir";

std::string dottedAddress(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

// Uses name_ and __func__, so it works only inside member functions. __VA_OPT__ drops the comma
// when the format has no arguments.
#define RX_LOG(type, fmt, ...)                                                                               \
    qvn::log(kCategory, qvn::LogType::type, "[%d] qvn_zir_rx::%s[%s](): " fmt, __LINE__, __func__,        \
             name_.c_str() __VA_OPT__(, ) __VA_ARGS__)
#define RX_NOT_SUPPORTED()                                                                                   \
    qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_rx::%s[%s]() is not supported ", __LINE__,     \
             __func__, name_.c_str())

media_device_zir_rx::media_device_zir_rx(qvn_net_device* primary, qvn_net_device* secondary)
    : media_device_zir<qvn_media_device_if_rx>(primary, secondary, true)
{
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]()", __LINE__, "media_device_zir_rx");
    }
}

media_device_zir_rx::~media_device_zir_rx()
{
    leave_plugin();
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]()", __LINE__, "~media_device_zir_rx");
    }
    // The worker runs on members of this class, so it has to be joined here, before the base
    // destructor starts.
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    // An owner that did not stop first would leave the worker running on
    // memory that goes away with this object.
    if (started_) {
        stop_locked();
    }
    // Does nothing when no membership is left. It repeats a leave that failed during the stop,
    // since joined_ is cleared only on success.
    _igmp_leave();
}

bool media_device_zir_rx::halted() const
{
    // The const_cast is needed because the base class does not declare lock_ mutable.
    std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(lock_));
    return halted_;
}

bool media_device_zir_rx::init_media_config(const qvn_media_config* config)
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_rx::%s()", __LINE__, "init_media_config");
    }
    if (!media_device_zir<qvn_media_device_if_rx>::init_media_config(config)) {
        return false;
    }
    if (!per_packet_) {
        if (!alloc_device_buffers(media_.depth, buffers_)) {
            return false;
        }
        // The count comes from the map that was really filled, not from the requested depth. It is
        // the modulus of every slot calculation below, so it must not change while the stream
        // runs.
        buffer_count_ = buffers_.size();
    }
    return true;
}

bool media_device_zir_rx::ip_config(const qvn_ip_config* config)
{
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_rx::%s()", __LINE__, "ip_config");
    }
    return media_device_zir<qvn_media_device_if_rx>::ip_config(config);
}

// ---- Start and stop ---------------------------------------------------------------

bool media_device_zir_rx::start()
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_rx::%s()", __LINE__, "start");
    }
    if (!attached("qvn_zir_rx", "start")) {
        return false;
    }
    if (started_) {
        RX_LOG(Default, "already started");
        return true;
    }
    if (driver_lost()) {
        RX_LOG(Error, "the card's driver host has gone");
        return false;
    }
    // Ring mode needs a DMA channel and at least two buffers, as a two-stream entry takes two
    // slots at once. Per-packet mode needs neither.
    if (!pipe_ || !direction_lock_ || (!per_packet_ && (!dma_ || buffer_count_ < 2))) {
        RX_LOG(Error, "not configured");
        return false;
    }
    {
        // Clears the halt of an earlier run, so a receiver that halted can be started again after
        // a stop.
        std::lock_guard<std::mutex> hold(lock_);
        halted_ = false;
        stopping_ = false;
    }
    // Each action added to undo tests started_ first, so after a successful start they all do
    // nothing. That is why started_ may become true only when no step can fail any more.
    qvn_finally undo;
    bool ok = false;
    {
        flock_local hold(direction_lock_.get());
        ok = use_if_resource();
    }
    if (ok) {
        undo += [this] {
            if (!started_) {
                release_if_resource();
            }
        };
    }
    if (ok && per_packet_ && media_.media_type == 2 && card_->anc) {
        card_->anc->start_pipe(static_cast<std::uint8_t>(pipe_index_), true);
        undo += [this] {
            if (!started_ && card_ && card_->anc) {
                card_->anc->stop_pipe(static_cast<std::uint8_t>(pipe_index_), true);
            }
        };
    }
    {
        // Must come before _start_dma, which counts entries from queued_. With restart_mark_ and
        // completed_ both 0, the worker treats the first completion as the start of the stream.
        std::lock_guard<std::mutex> hold(lock_);
        queued_ = given_ = completed_ = consumed_ = released_ = restart_mark_ = out_of_bounds_ = 0;
        overwritten_ = 0;
        queue_.clear();
    }
    if (ok && !per_packet_) {
        ok = _start_dma(&undo);
        if (ok) {
            if (trace()) {
                RX_LOG(Debug, "starting DMA worker");
            }
            {
                // worker_state_ is a handshake: 0 means not yet running or asked to end, 1
                // running, -1 ended. It is set to 0 before the thread exists, so that the wait
                // below sees the worker's own change.
                std::lock_guard<std::mutex> hold(lock_);
                receiving_ = false;
                worker_state_ = 0;
            }
            worker_ = std::thread(&media_device_zir_rx::worker, this);
            {
                // Without this wait, a stop could write its 0 before the worker writes 1. The
                // request would be lost and the stop would wait for -1 for ever.
                std::unique_lock<std::mutex> hold(lock_);
                cv_.wait(hold, [this] { return worker_state_ != 0; });
            }
            undo += [this] {
                if (started_) {
                    return;
                }
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    worker_state_ = 0;
                    cv_.notify_all();
                    cv_.wait(hold, [this] { return worker_state_ == -1; });
                }
                if (worker_.joinable()) {
                    worker_.join();
                }
            };
        }
    }
    if (ok) {
        // The pipe starts last, when the channel already has its buffers and the worker is
        // listening, so the first data finds a place to go.
        flock_local hold(direction_lock_.get());
        ok = pipe_->start();
    }
    if (!ok) {
        RX_LOG(Error, "failed");
        return false;
    }
    // The result is not used: a start without an HPS client or with a refused join still succeeds.
    // joined_ records whether there is anything to leave later.
    _igmp_join();
    started_ = true;
    RX_LOG(Info, "OK");
    return true;
}

bool media_device_zir_rx::_start_dma(qvn_finally* undo)
{
    // Fills the channel until the ring rules or the channel itself refuse another entry, then
    // starts it. With 8 buffers, a FIFO depth of 4 and one stream, entries 0 to 3 go in and
    // queued_ ends at 4. The worker calls this too, with a null undo, when it restarts the
    // channel.
    const std::uint32_t n = streams();
    while (true) {
        unsigned long addresses[2] = {0ul, 0ul};
        if (!_take_entry(0, addresses)) {
            break;
        }
        const std::uint64_t r = dma_->set(addresses);
        if ((r & 0xFFFFFFFFu) != 0) {
            {
                // _take_entry counted the entry before the channel refused it, so the count is
                // taken back and the same slot comes next.
                std::lock_guard<std::mutex> hold(lock_);
                queued_ -= n;
            }
            // A full FIFO is the normal end of filling; other error bits make the start fail.
            if ((r & n6k_dma::kSetFifoFull) != 0) {
                break;
            }
            qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_rx::%s[%s](): failed: %08x", __LINE__,
                     "_start_dma", name_.c_str(), static_cast<unsigned>(r & 0xFFFFFFFFu));
            return false;
        }
    }
    const bool started = dma_->start(false);
    if (started && undo != nullptr) {
        *undo += [this] {
            // running() is tested because the worker stops the channel itself when it ends, and it
            // may have done so already.
            if (!started_ && dma_ && dma_->running()) {
                dma_->stop(false);
            }
        };
    }
    return started;
}

bool media_device_zir_rx::stop()
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_rx::%s()", __LINE__, "stop");
    }
    if (!started_) {
        RX_LOG(Error, "not started yet");
        return false;
    }
    return stop_locked();
}

bool media_device_zir_rx::stop_locked()
{
    {
        // Goes first: it wakes a reader blocked in get_buf and keeps the worker from restarting
        // the channel or logging the end of the stream as an error.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (dma_) {
        // What the channel reports from here on is the end of the stream
        // this stop makes; its own stop clears the mark.
        dma_->set_stopping(true);
    }
    // Read before the leave, which clears joined_ on success. The value decides when the pipe
    // stops: without a membership before the worker ends, with one only after it.
    const bool hadMembership = joined_[0] || joined_[1];
    _igmp_leave();
    // A card whose driver host has gone answers no register: its pipe is
    // left as it is rather than polled until the time-outs.
    const bool lost = driver_lost();
    if (!hadMembership && pipe_ && !lost) {
        flock_local hold(direction_lock_.get());
        pipe_->stop();
    }
    if (per_packet_) {
        if (media_.media_type == 2 && card_ && card_->anc) {
            card_->anc->stop_pipe(static_cast<std::uint8_t>(pipe_index_), true);
        }
    } else {
        {
            // The worker stops the DMA channel before it answers -1. The wait lets go of lock_,
            // which the worker needs to finish its current record.
            std::unique_lock<std::mutex> hold(lock_);
            if (worker_state_ != -1) {
                worker_state_ = 0;
                cv_.notify_all();
                cv_.wait(hold, [this] { return worker_state_ == -1; });
            }
        }
        if (worker_.joinable()) {
            worker_.join();
        }
        // Emptied only after the join, when nothing can add a record any more.
        std::lock_guard<std::mutex> hold(lock_);
        queue_.clear();
    }
    if (dma_) {
        // Also when the worker had halted and stopped the channel before.
        dma_->set_stopping(false);
    }
    if (hadMembership && pipe_ && !lost) {
        flock_local hold(direction_lock_.get());
        pipe_->stop();
    }
    // The port share is given back after the pipe step, so other devices do not count the
    // bandwidth as free while this pipe is still being stopped.
    release_if_resource();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = false;
        started_ = false;
        receiving_ = false;
    }
    RX_LOG(Info, "done");
    return true;
}

void media_device_zir_rx::detach_direction()
{
    if (started_) {
        stop_locked();
    }
    // A second try for a leave that failed in stop_locked, made while the device still has its HPS
    // client.
    _igmp_leave();
}

// ---- Multicast memberships ----------------------------------------------------------

bool media_device_zir_rx::_igmp_join()
{
    // One request carries both legs; a leg that is disabled or has no interface stays empty in it.
    // True also when no leg needs a join, false when the HPS client is absent or refuses.
    const qvn_net_device* legs[2] = {primary_.get(), secondary_.get()};
    hps_igmp request;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        // An interface the configuration dropped has no HPS name to join on.
        if (!ip_.enabled[i] || legs[i] == nullptr) {
            continue;
        }
        request.legs[i].dst_ip_addr = dottedAddress(ip_.dst_addr[i]);
        request.legs[i].if_name = legs[i]->name;
        // A source address of 0 names no sender; any other value restricts the join to that one
        // source.
        request.legs[i].ssm_source_addr = ip_.src_addr[i] != 0 ? dottedAddress(ip_.src_addr[i]) : std::string();
        any = true;
    }
    if (!any) {
        return true;
    }
    if (!hps_) {
        RX_LOG(Default, "no HPS client: multicast join skipped");
        return false;
    }
    if (hps_->igmp_join(request) != 0) {
        RX_LOG(Default, "multicast join failed");
        return false;
    }
    // Only the legs filled in above count as joined, so the leave later names the same ones.
    for (int i = 0; i < 2; ++i) {
        joined_[i] = !request.legs[i].dst_ip_addr.empty();
    }
    return true;
}

bool media_device_zir_rx::_igmp_leave()
{
    // Makes repeated calls harmless: stop, detach and the destructor may each come here.
    if (!joined_[0] && !joined_[1]) {
        return true;
    }
    const qvn_net_device* legs[2] = {primary_.get(), secondary_.get()};
    hps_igmp request;
    for (int i = 0; i < 2; ++i) {
        if (!joined_[i] || legs[i] == nullptr) {
            continue;
        }
        // The addresses are read from ip_ again, so ip_ must still hold what the join used, or the
        // leave would name another group.
        request.legs[i].dst_ip_addr = dottedAddress(ip_.dst_addr[i]);
        request.legs[i].if_name = legs[i]->name;
        request.legs[i].ssm_source_addr = ip_.src_addr[i] != 0 ? dottedAddress(ip_.src_addr[i]) : std::string();
    }
    if (!hps_ || hps_->igmp_leave(request) != 0) {
        return false;
    }
    // Reached only on success. After a failure the flags stay set and the next call tries again.
    joined_[0] = joined_[1] = false;
    return true;
}

// ---- Worker -----------------------------------------------------------------------

void media_device_zir_rx::worker()
{
    {
        // Answers the wait in start; from here on, only a 0 written by stop or by start's undo
        // ends the loop.
        std::lock_guard<std::mutex> hold(lock_);
        worker_state_ = 1;
        cv_.notify_all();
    }
    while (true) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (worker_state_ == 0) {
                break;
            }
            if (halted_) {
                // Nothing more can come from the channel: wait for the stop
                // instead of polling a channel that does not run.
                cv_.wait(hold, [this] { return worker_state_ == 0; });
                break;
            }
        }
        // The argument is true for the first completion after a start or restart. True from
        // _get_buf means a record was handled and another may be ready, so the end request is
        // looked at only once it returns false.
        while (_get_buf(completed_ == restart_mark_)) {
        }
    }
    // Done before -1 is reported, so whoever waits for the worker finds the channel already
    // stopped. A card without its host is not touched.
    if (dma_->running() && !driver_lost()) {
        const bool r = dma_->stop(false);
        qvn::log(kCategory, qvn::LogType::Info, "[%d] [%s]>DMA: stop(): %d", __LINE__, name_.c_str(), r ? 1 : 0);
    }
    std::lock_guard<std::mutex> hold(lock_);
    worker_state_ = -1;
    cv_.notify_all();
}

bool media_device_zir_rx::_get_buf(bool first)
{
    // Handles at most one completion: rate it, refill the channel, publish the record, then
    // restart the channel if needed. Returns true to be called again at once, false when there was
    // nothing to read, a stop is under way or receiving has halted.
    const std::uint32_t n = streams();
    n6k_wait_data record;
    const std::uint64_t r = dma_->wait(&record, n);
    if ((r & n6k_dma::kWaitEnd) == 0) {
        // The channel can deliver nothing in these two cases. The message appears once, and not
        // during a stop, where a channel that no longer runs is expected.
        if (r == n6k_dma::kWaitNotStarted || r == n6k_dma::kWaitBadCapacity) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!halted_ && !stopping_) {
                qvn::log(kCategory, qvn::LogType::Error,
                         "[%d] qvn_zir_rx::%s[%s](): DMA channel not running, receiving stopped", __LINE__,
                         "_get_buf", name_.c_str());
            }
            halted_ = true;
            receiving_ = false;
            cv_.notify_all();
            return false;
        }
        if ((r & n6k_dma::kWaitNone) != 0 && driver_lost()) {
            return _halt_lost_driver();
        }
        std::unique_lock<std::mutex> hold(lock_);
        if (stopping_) {
            cv_.notify_all();
        }
        if ((r & n6k_dma::kWaitNone) != 0) {
            const auto pause = dma_->idle_period();
            if (pause.count() > 0) {
                // The end of the worker wakes it at once rather than after
                // the pause.
                cv_.wait_for(hold, pause, [this] { return worker_state_ == 0; });
            } else {
                // Unlocked first, so that readers are not held up while the channel idles.
                hold.unlock();
                dma_->idle();
            }
        }
        return false;
    }
    std::uint32_t status = 0;
    if ((r & n6k_dma::kWaitStreamLost) != 0) {
        status = kQvnRxStatusLost;
    } else if ((r & n6k_dma::kWaitTooLong) != 0) {
        status = kQvnRxStatusTooLong;
    } else if ((r & n6k_dma::kWaitLengthsValid) != 0) {
        // With two streams both lengths must match for the entry to count as good. A record with
        // 1000 valid bytes of a 1200 byte frame is marked short but still delivered.
        const bool equal = record.valid0 == record.frame0 && (n < 2 || record.valid1 == record.frame1);
        status = equal ? kQvnRxStatusGood : kQvnRxStatusShort;
    } else {
        status = kQvnRxStatusNoLength;
    }
    // A frame arrives in divisor_ chunks, twice that when interlaced: interlaced with divisor_ 4
    // gives 8. A loss seen while completed_ is 7 then falls on the last chunk, as (7 + 1) % 8 is
    // 0.
    const std::uint64_t chunksPerFrame = static_cast<std::uint64_t>(interlaced_ ? 2 : 1) * divisor_;
    const bool lostAtBoundary = status == kQvnRxStatusLost && (completed_ + 1) % chunksPerFrame == 0;
    if ((r & n6k_dma::kWaitOutOfBounds) != 0) {
        out_of_bounds_ += 1;
    }
    if (first) {
        // completed_ is still the count before this record, so 0 marks the very first one; any
        // other value here means the channel was restarted.
        status += completed_ == 0 ? kQvnRxStatusFirst : kQvnRxStatusRestarted;
        qvn::log(kCategory, qvn::LogType::Info, "[%d] qvn_zir_rx::%s[%s](): HW %sstarted", __LINE__, "_get_buf",
                 name_.c_str(), completed_ == 0 ? "" : "re");
    }
    // Requeue entries of the ring: those whose last units the reader gave
    // back, and those it holds where the card would run short otherwise.
    bool fifoRanEmpty = false;
    for (;;) {
        unsigned long addresses[2] = {0ul, 0ul};
        // This completion is not in completed_ yet, so n is passed as already done. With one
        // stream, queued_ 5 and completed_ 1, three entries count as in flight instead of four.
        if (!_take_entry(n, addresses)) {
            break;
        }
        const std::uint64_t set = dma_->set(addresses);
        fifoRanEmpty = fifoRanEmpty || (set & n6k_dma::kSetStopped) != 0;
        if ((set & 0xFFFFFFFFu) != 0) {
            break;
        }
    }

    // A channel that ran empty has to be restarted. If that shows on the first record after a
    // start, the record is dropped and the restart follows at once. Later records are delivered,
    // and the restart happens only on the last chunk of a frame, so that the reader keeps whole
    // frames: with 4 chunks per frame, completed_ 7 restarts while completed_ 5 carries on.
    bool drop = fifoRanEmpty && !lostAtBoundary;
    bool restart = drop || lostAtBoundary;
    if (drop && !first) {
        drop = false;
        restart = (completed_ + 1) % chunksPerFrame == 0;
    }
    bool stopping = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping = stopping_;
    }
    // Warns the reader of a gap after this chunk. Left out during a stop, because the restart
    // below is then not carried out.
    if (restart && !drop && !stopping) {
        status += kQvnRxStatusRestart;
    }
    // Entry k belongs in slot k modulo the count. A mismatch is only logged; get_buf takes its
    // addresses from the ring, not from the record.
    const std::uint64_t slot = completed_ % buffer_count_;
    if (record.addr0 != buffers_[static_cast<std::int8_t>(slot)].dev_addr) {
        RX_LOG(Default, "unmatched addr[0]");
    }
    if (n == 2 && record.addr1 != buffers_[static_cast<std::int8_t>((slot + 1) % buffer_count_)].dev_addr) {
        RX_LOG(Default, "unmatched addr[1]");
    }
    if (!drop) {
        // The record and completed_ change under one lock, so a reader that sees the new count
        // also finds the record in the queue.
        std::lock_guard<std::mutex> hold(lock_);
        receiving_ = true;
        queue_.push_back({static_cast<std::uint32_t>(r >> 32), status, record.valid0, record.frame0});
        if (n == 2) {
            queue_.push_back({static_cast<std::uint32_t>(r >> 32), status & ~0x700u, record.valid1, record.frame1});
        }
        completed_ += n;
        cv_.notify_all();
    }
    if (!restart) {
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        receiving_ = false;
        // A stop is waiting for this thread and ends the channel itself, so no restart is begun.
        if (stopping_) {
            return false;
        }
    }
    if (driver_lost()) {
        // A card without its host reads as all ones: the channel would
        // neither stop nor start again.
        return _halt_lost_driver();
    }
    const bool stopped = dma_->stop(false);
    qvn::log(kCategory, qvn::LogType::Info, "[%d] [%s]>DMA restart: stop(): %d", __LINE__, name_.c_str(),
             stopped ? 1 : 0);
    {
        flock_local hold(direction_lock_.get());
        pipe_->do_reseting_zer({});
    }
    bool restarted = false;
    if (stopped) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The stopped channel forgot its unfilled entries, so they are queued again from the
            // next slot. With completed_ 10 and queued_ 13, entries 10 to 12 go in once more.
            queued_ = completed_;
        }
        restarted = _start_dma(nullptr);
        qvn::log(kCategory, qvn::LogType::Info, "[%d] [%s]>DMA restart: start(): %d", __LINE__, name_.c_str(),
                 restarted ? 1 : 0);
        // Equal to completed_ until the next record is published, which marks that record as the
        // first after the restart.
        restart_mark_ = completed_;
    }
    // Asked again because the host may have gone during the restart; the log then names that
    // cause.
    if (!restarted && driver_lost()) {
        return _halt_lost_driver();
    }
    if (!restarted) {
        // Retrying a channel that would not stop or start again only
        // floods the log and spins: report it once and wait for the stop.
        std::lock_guard<std::mutex> hold(lock_);
        qvn::log(kCategory, qvn::LogType::Error,
                 "[%d] qvn_zir_rx::%s[%s](): DMA restart failed, receiving stopped", __LINE__, "_get_buf",
                 name_.c_str());
        halted_ = true;
        cv_.notify_all();
        return false;
    }
    return true;
}

bool media_device_zir_rx::_take_entry(std::uint64_t done, unsigned long (&addresses)[2])
{
    const std::uint32_t n = streams();
    std::lock_guard<std::mutex> hold(lock_);
    if (!_requeue_due_locked(done)) {
        return false;
    }
    // The map is keyed by std::int8_t, so slot numbers must not exceed 127.
    addresses[0] = buffers_[static_cast<std::int8_t>(queued_ % buffer_count_)].dev_addr;
    addresses[1] = n == 2 ? buffers_[static_cast<std::int8_t>((queued_ + 1) % buffer_count_)].dev_addr : 0ul;
    // Counted before the card has it: put_buf never misses an entry the
    // card may be writing.
    queued_ += n;
    // A high mark: it stays put when a restart sets queued_ back, because the card may already
    // have written to those slots.
    given_ = std::max(given_, queued_);
    return true;
}

bool media_device_zir_rx::_requeue_due_locked(std::uint64_t done) const
{
    const std::uint32_t n = streams();
    const std::uint64_t depth = dma_->fifo_depth();
    const std::uint64_t most = std::min<std::uint64_t>(buffer_count_, depth);
    // The min keeps the unsigned subtraction from wrapping when nothing is in flight, as right
    // after a restart.
    const std::uint64_t inFlight = queued_ - completed_ - std::min(done, queued_ - completed_);
    if (inFlight + n > most) {
        return false;
    }
    // Half the entries the card may have stay with it whatever the reader
    // holds, so that a worker held up for a moment does not run it dry.
    const std::uint64_t floor = std::max<std::uint64_t>(most / 2, n);
    // An entry is due when its slot was given back, or when the card has too few. With 8 buffers,
    // a deep enough FIFO and one stream, floor is 4. At queued_ 10, completed_ 7 and released_ 2,
    // slot 2 is still with the reader, but only 3 entries are in flight, so it is queued anyway
    // and put_buf reports it later. With 4 in flight it would wait.
    return queued_ + n <= released_ + buffer_count_ || inFlight < floor;
}

bool media_device_zir_rx::_halt_lost_driver()
{
    // Nothing will ever be written again: the readers hear of it at once
    // instead of timing out for ever.
    std::lock_guard<std::mutex> hold(lock_);
    if (!halted_ && !stopping_) {
        qvn::log(kCategory, qvn::LogType::Error,
                 "[%d] qvn_zir_rx::%s[%s](): the card's driver host has gone, receiving stopped", __LINE__,
                 "_get_buf", name_.c_str());
    }
    halted_ = true;
    receiving_ = false;
    cv_.notify_all();
    // False sends the worker back to its loop, where halted_ parks it.
    return false;
}

// ---- Buffer calls -----------------------------------------------------------------

bool media_device_zir_rx::dev_info(device_info& info)
{
    if (per_packet_) {
        RX_NOT_SUPPORTED();
        return false;
    }
    if (!attached("qvn_zir_rx", "dev_info")) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    info.receiving = receiving_ ? 1 : 0;
    info.completed = completed_;
    info.consumed = consumed_;
    info.released = released_;
    // Capped at the ring size: completed_ 20 and consumed_ 5 with 8 buffers give 8, since older
    // contents have been written over.
    info.ready = std::min<std::uint64_t>(completed_ - consumed_, buffer_count_);
    info.out_of_bounds = out_of_bounds_;
    info.overwritten = overwritten_;
    info.halted = halted_ ? 1 : 0;
    // Reads the last known state and does not ask the driver.
    info.driver_lost = driver_lost_.load() ? 1 : 0;
    return started_ && !stopping_ && !halted_;
}

bool media_device_zir_rx::wait_set(bool& ready, std::int32_t timeout_us)
{
    if (per_packet_) {
        RX_NOT_SUPPORTED();
        return false;
    }
    // The result says whether a completed buffer is waiting. ready turns false only when the
    // driver host is gone, so false with ready still true means try again.
    ready = true;
    if (!attached("qvn_zir_rx", "wait_set")) {
        return false;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (completed_ > consumed_) {
        return true;
    }
    if (driver_lost_.load()) {
        ready = false;
        return false;
    }
    if (timeout_us < 0) {
        // A negative timeout means one chunk period plus a millisecond: period_ 40 ms and divisor_
        // 4 give 11000 microseconds. Zero only looks and does not wait.
        const double chunkMs = divisor_ > 0 ? period_ / divisor_ : period_;
        timeout_us = static_cast<std::int32_t>(chunkMs * 1000.0) + 1000;
    }
    if (timeout_us > 0) {
        // A single wait without a condition: a stop, a halt or a spurious wake-up ends it early,
        // so callers must expect false before the time is up.
        cv_.wait_for(hold, std::chrono::microseconds(timeout_us));
    }
    if (completed_ > consumed_) {
        return true;
    }
    // A channel that halted for any reason may have lost its host too; ask
    // the connection rather than the worker's last look.
    ready = !driver_lost();
    return false;
}

bool media_device_zir_rx::get_buf(qvn_media_buffer* buffers, bool& would_block)
{
    if (per_packet_) {
        RX_NOT_SUPPORTED();
        return false;
    }
    would_block = false;
    if (!attached("qvn_zir_rx", "get_buf")) {
        return false;
    }
    if (!started_) {
        RX_LOG(Error, "not started yet");
        return false;
    }
    if (buffers == nullptr) {
        RX_LOG(Error, "nullptr");
        return false;
    }
    // The caller's array must have room for one entry per stream; all of them are cleared first,
    // so a call that finds nothing leaves no old addresses behind.
    const std::uint32_t n = streams();
    for (std::uint32_t i = 0; i < n; ++i) {
        buffers[i] = qvn_media_buffer{};
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (!media_.nonblocking) {
        if (stopping_ || !started_ || halted_) {
            return false;
        }
        // The n - 1 makes a two-stream reader wait for both records: with consumed_ 4, completed_
        // must reach 6.
        cv_.wait(hold, [&] { return completed_ > consumed_ + (n - 1) || !started_ || stopping_ || halted_; });
        if (stopping_ || !started_ || (halted_ && completed_ < consumed_ + n)) {
            return false;
        }
    }
    if (completed_ >= consumed_ + n && queue_.size() >= n) {
        // Taken before the records are popped, so the status shows the backlog the reader met.
        // With 8 buffers, 8 waiting records mean behind and 9 mean overrun; only the first entry
        // of a pair carries the mark.
        const std::size_t held = queue_.size();
        for (std::uint32_t i = 0; i < n; ++i) {
            const qvn_media_buffer& slot = buffers_[static_cast<std::int8_t>(consumed_ % buffer_count_)];
            qvn_media_buffer_info entry = queue_.front();
            queue_.pop_front();
            buffers[i].host_addr = slot.host_addr;
            buffers[i].dev_addr = slot.dev_addr;
            // size is the length the stream announced for this record, not the capacity of the
            // buffer; data_size is what arrived.
            buffers[i].size = entry.expected;
            buffers[i].data_size = entry.received;
            buffers[i].timestamp = entry.timestamp;
            buffers[i].status = entry.status;
            if (i == 0 && held >= buffer_count_) {
                buffers[i].status += held > buffer_count_ ? kQvnRxStatusOverrun : kQvnRxStatusBehind;
            }
            // Taking a buffer does not free it: the slot stays the reader's until put_buf moves
            // released_, so several may be held at once.
            consumed_ += 1;
        }
        return true;
    }
    would_block = !(stopping_ || !started_ || halted_);
    return false;
}

bool media_device_zir_rx::put_buf(qvn_media_buffer* buffer, bool* behind)
{
    if (trace()) {
        RX_LOG(Debug, "");
    }
    if (per_packet_) {
        RX_NOT_SUPPORTED();
        return false;
    }
    if (!attached("qvn_zir_rx", "put_buf")) {
        return false;
    }
    if (!started_) {
        RX_LOG(Error, "not started yet");
        return false;
    }
    const std::uint32_t n = streams();
    std::lock_guard<std::mutex> hold(lock_);
    // Buffers go back in the order they were taken, and one call returns both of a pair. The
    // argument does not choose the slot: it may be null, and another address is logged while the
    // oldest slot is released all the same. Call it once for each successful get_buf.
    const std::uint64_t slot = released_ % buffer_count_;
    const qvn_media_buffer& expected = buffers_[static_cast<std::int8_t>(slot)];
    if (buffer != nullptr && buffer->host_addr != expected.host_addr) {
        RX_LOG(Default, "unmatched buffer specfied");
        RX_LOG(Default, " exp:%16lx[%ld]", static_cast<unsigned long>(expected.host_addr), static_cast<long>(slot));
        RX_LOG(Default, " rel:%16lx", static_cast<unsigned long>(buffer->dev_addr));
    }
    // The channel writes entry k into slot k mod count: once the entry
    // after this buffer's last one in its slot went to the card, the card
    // may have written it again while the reader had it. (Its completions
    // tell too late: the card writes a slot before the worker has read its
    // record, and while it writes there is no record at all.)
    const bool overtaken = given_ > released_ + buffer_count_;
    if (behind != nullptr) {
        *behind = overtaken;
    }
    if (overtaken) {
        overwritten_ += 1;
        if (buffer != nullptr) {
            buffer->status |= kQvnRxStatusOverwritten;
        }
    }
    released_ += n;
    return true;
}

bool media_device_zir_rx::get_rtp_buf(std::size_t interface, std::uint8_t** packet, bool& empty)
{
    if (!per_packet_) {
        RX_NOT_SUPPORTED();
        return false;
    }
    if (!attached("qvn_zir_rx", "get_rtp_buf")) {
        return false;
    }
    if (interface >= 3) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_rx::%s[%s]() invalid i/f number ", __LINE__,
                 "get_rtp_buf", name_.c_str());
        return false;
    }
    // Interface 2 has no enable flag of its own; it reads the second queue
    // when the secondary interface is enabled.
    const std::size_t leg = interface == 0 ? 0 : 1;
    if (!ip_.enabled[leg]) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_rx::%s[%s]() i/f[%ld] is disabled", __LINE__,
                 "get_rtp_buf", name_.c_str(), static_cast<long>(interface));
        return false;
    }
    if (!card_ || !card_->anc || !card_->client || packet == nullptr) {
        return false;
    }
    std::uint16_t index = 0;
    // empty is only ever set to true here, so the caller has to clear it before the call. False
    // with empty unset is an error, not a lack of packets.
    if (card_->anc->pop_writeback_info(static_cast<std::uint8_t>(pipe_index_), interface != 0, &index) < 0) {
        empty = true;
        return false;
    }
    const auto& boot = card_->client->boot_config();
    // The index comes from the card; one past the slot count would give an address outside the
    // media buffer. The popped entry is gone either way.
    if (index >= boot.rx_slot_count) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_rx::%s[%s]() Over writeback index=%u max=%u",
                 __LINE__, "get_rtp_buf", name_.c_str(), static_cast<unsigned>(index),
                 static_cast<unsigned>(boot.rx_slot_count));
        return false;
    }
    // The packet is not copied: the result points into the card's receive area. With a slot size
    // of 2048, index 3 lies 6144 bytes from its start.
    const auto media = card_->client->get_anc_buffer(zirDriverClient::anc_rx_media);
    *packet = reinterpret_cast<std::uint8_t*>(media.user_address + static_cast<std::uint64_t>(boot.slot_size0) * index);
    return true;
}
