/*
 * Sends media buffers through a card's DMA channel, or single packets through its ancillary engine
 * for per-packet devices. set_buf judges a buffer's timing, submits it to the channel and queues
 * it in the ring table_. The gc_worker thread takes entries off that ring in the same order,
 * finished or flushed, and runs their return callbacks, while a buffer skipped at submission goes
 * back through the completion thread. W_, Rd_, outstanding_, flushed_to_ and cleaning_ carry the
 * queue's state between the two sides under worker_mutex_. Where locks nest, the order is
 * op_mutex_, lock_, worker_mutex_, channel_mutex_. init_media_config has to precede start, and
 * start has to precede sending.
 */
#include "streaming/zir/device/media_device_zir_tx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "streaming/core/frame/qvn_log.h"

namespace {

constexpr const char* kCategory = "zir";
// Two values up to this bound both fit in int64_t, so their signed difference in prepare_set
// cannot overflow.
constexpr std::uint64_t kTimeLimit = (1ull << 63) - 2;

}  // namespace

// Device messages: source line, operation, device name.
#define TX_LOG(type, format, ...)                                                                              \
    qvn::log(kCategory, qvn::LogType::type, "[%d] qvn_zir_tx::%s[%s]()" format, __LINE__, __func__,            \
             name_.c_str() __VA_OPT__(, ) __VA_ARGS__)
// The do/while wrapper makes the macro one statement, usable in an unbraced if/else. The arguments
// are evaluated only while tracing is on.
#define TX_TRACE(format, ...)                                                                                  \
    do {                                                                                                       \
        if (trace()) {                                                                                         \
            TX_LOG(Debug, format __VA_OPT__(, ) __VA_ARGS__);                                                  \
        }                                                                                                      \
    } while (false)
// Worker messages: source line, device name.
#define GC_LOG(type, format, ...)                                                                              \
    qvn::log(kCategory, qvn::LogType::type, "[%d] [%s]>" format, __LINE__, name_.c_str() __VA_OPT__(, ) __VA_ARGS__)

media_device_zir_tx::media_device_zir_tx(qvn_net_device* primary, qvn_net_device* secondary)
    : media_device_zir<qvn_media_device_if_tx>(primary, secondary, false)
{
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]()", __LINE__, "media_device_zir_tx");
    }
}

// The completion thread goes last, because a set_buf that skips a buffer still needs it until the
// device has stopped. It has to be joined here: destroying a joinable std::thread terminates the
// process. op_mutex_ is recursive, so stop can take it again below.
media_device_zir_tx::~media_device_zir_tx()
{
    leave_plugin();
    {
        // A device destroyed while started would leave its worker running
        // on a freed object: stop it first.
        std::lock_guard<std::recursive_mutex> op(op_mutex_);
        if (started_) {
            TX_LOG(Default, ": destroyed while started; stopping");
            stop();
        }
    }
    stop_completion_thread();
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]()", __LINE__, "~media_device_zir_tx");
    }
}

// The base class is configured first, since per_packet_, card_ and pipe_index_ are read
// afterwards. A repeated call keeps a completion thread that already exists; after
// detach_direction has ended it, the next call creates a new one.
bool media_device_zir_tx::init_media_config(const qvn_media_config* config)
{
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_tx::%s()", __LINE__, __func__);
    }
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (!media_device_zir<qvn_media_device_if_tx>::init_media_config(config)) {
        return false;
    }
    if (card_ && card_->client && pipe_index_ >= 0) {
        // Each pipe gets a 32nd of the transmit slots. With a tx_slot_count of 4096 that is 128
        // slots per pipe, so pipe 3 starts at slot 384.
        anc_slot_base_ = static_cast<std::uint64_t>(card_->client->boot_config().tx_slot_count >> 5) *
                         static_cast<std::uint64_t>(pipe_index_);
    }
    if (!per_packet_ && !completion_.joinable()) {
        std::unique_lock<std::mutex> lock(completion_mutex_);
        completion_state_ = 0;
        try {
            completion_ = std::thread([this] { completion_thread(); });
        } catch (const std::exception& e) {
            completion_state_ = -1;
            TX_LOG(Error, ": no completion thread: %s", e.what());
            return false;
        }
        // The new thread blocks on completion_mutex_ until this wait releases it, then sets the
        // state to 1. When the function returns, hand_off can rely on the thread being ready.
        completion_cv_.wait(lock, [this] { return completion_state_ > 0; });
    }
    return true;
}

bool media_device_zir_tx::ip_config(const qvn_ip_config* config)
{
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_tx::%s()", __LINE__, __func__);
    }
    return media_device_zir<qvn_media_device_if_tx>::ip_config(config);
}

// Serves a one-place hand-off slot. completion_state_ is 0 while the thread starts or is asked to
// end, 1 while it serves and -1 once it has ended. The mutex stays held while the callback runs,
// so a callback must not lead back into hand_off or stop_completion_thread.
void media_device_zir_tx::completion_thread()
{
    std::unique_lock<std::mutex> lock(completion_mutex_);
    handoff_ = {};
    completion_state_ = 1;
    completion_cv_.notify_all();
    while (completion_state_ > 0) {
        // Woken by a hand-off or the thread's end; nothing else to poll for.
        completion_cv_.wait(lock, [this] { return completion_state_ <= 0 || handoff_.buffer != nullptr; });
        // Tested apart from the state, so a hand-off placed just before the end was requested is
        // still served before the loop leaves.
        if (handoff_.buffer != nullptr) {
            if (handoff_.done) {
                try {
                    handoff_.done(handoff_.buffer);
                } catch (const std::exception& e) {
                    TX_LOG(Error, ": return callback threw: %s", e.what());
                } catch (...) {
                    TX_LOG(Error, ": return callback threw");
                }
            }
            // Emptying the slot is what tells the waiting hand_off that its callback has run, even
            // when it threw.
            handoff_ = {};
            completion_cv_.notify_all();
        }
    }
    completion_state_ = -1;
    completion_cv_.notify_all();
}

// Does nothing where no thread exists, so detach_direction and the destructor may both call it.
void media_device_zir_tx::stop_completion_thread()
{
    std::unique_lock<std::mutex> lock(completion_mutex_);
    if (!completion_.joinable()) {
        return;
    }
    if (completion_state_ >= 0) {
        completion_state_ = 0;
        completion_cv_.notify_all();
        completion_cv_.wait(lock, [this] { return completion_state_ < 0; });
    }
    // The mutex is released before the join because the thread needs it to get out of its final
    // wait and return.
    lock.unlock();
    completion_.join();
}

// Runs `done` for `buffer` on the completion thread and blocks until it has finished. Callers
// queue for the single slot; if the thread is ending or gone, the callback runs on the caller's
// own thread instead.
void media_device_zir_tx::hand_off(qvn_media_buffer* buffer, std::function<void(qvn_media_buffer*)>& done)
{
    std::unique_lock<std::mutex> lock(completion_mutex_);
    completion_cv_.wait(lock, [this] { return handoff_.buffer == nullptr || completion_state_ <= 0; });
    if (completion_state_ > 0) {
        handoff_ = {buffer, std::move(done), 0};
        completion_cv_.notify_all();
        // Completion is recognised by the slot no longer holding this buffer, so it does not
        // matter whether it is empty or already carries another caller's buffer.
        completion_cv_.wait(lock, [this, buffer] { return handoff_.buffer != buffer || completion_state_ <= 0; });
        if (handoff_.buffer != buffer) {
            return;
        }
        // The thread ended without serving the slot: the callback was moved into it and has to be
        // taken back before it can run here.
        done = std::move(handoff_.done);
        handoff_ = {};
    }
    // The completion thread is gone: the callback still runs exactly once.
    lock.unlock();
    try {
        done(buffer);
    } catch (...) {
        TX_LOG(Error, ": return callback threw");
    }
}

// Brings up the interface resource, pipe, DMA channel or ancillary pipe, and worker in that order;
// a failing step undoes those before it. started_ is set last, so set_buf and get_rtp_buf refuse
// until everything they use exists.
bool media_device_zir_tx::start()
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (!attached("qvn_zir_tx", __func__)) {
        return false;
    }
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_tx::%s()", __LINE__, __func__);
    }
    if (started_) {
        TX_LOG(Error, ": already started");
        return false;
    }
    if (driver_lost()) {
        TX_LOG(Error, ": the card's driver host has gone");
        return false;
    }
    // A buffer device needs its DMA channel and a live completion thread, a per-packet device the
    // card's ancillary engine. Neither needs the other's parts.
    if (!pipe_ || !direction_lock_ || (!per_packet_ && (!dma_ || !completion_.joinable())) ||
        (per_packet_ && (!card_ || !card_->anc))) {
        TX_LOG(Error, ": not configured");
        return false;
    }
    {
        flock_local hold(direction_lock_.get());
        if (!use_if_resource()) {
            release_if_resource();
            return false;
        }
        if (!pipe_->start()) {
            release_if_resource();
            return false;
        }
    }
    const std::uint8_t pipe = static_cast<std::uint8_t>(pipe_index_);
    if (per_packet_) {
        if (card_->anc->start_pipe(pipe, false) != 0) {
            stop_hardware(false);
            TX_LOG(Error, ": ancillary pipe start failed");
            return false;
        }
    } else {
        bool ok = false;
        {
            std::lock_guard<std::mutex> channel(channel_mutex_);
            ok = dma_->start(media_.nonblocking != 0);
        }
        if (!ok) {
            // The pipe is running but the channel is not, so false leaves the channel alone and
            // undoes the pipe and the interface resource.
            stop_hardware(false);
            TX_LOG(Error, ": zir dma start() failed");
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> device(lock_);
        std::lock_guard<std::mutex> worker(worker_mutex_);
        desc_index_ = 0;
        align_adjust_ = 0;
        // 0 marks that no buffer has been seen: prepare_set then skips the timestamp comparison,
        // having no previous timestamp to compare with.
        first_buffer_mark_ = 0;
        previous_ts_ = 0;
        first_start_pending_ = true;
        skipped_ = 0;
        hw_wait_count_ = 0;
        start_count_ = 0;
        // -1 means that no completion has told yet whether the engine started late, 0 that it was
        // on time, and a positive value that it was late.
        late_start_mark_ = -1;
        deadline_pending_ = true;
    }
    // Cleared before the worker is created, because the worker tests stopping() and would
    // otherwise begin with a flush for a stop that is over.
    stopping_flag_ = false;
    if (!per_packet_ && !start_worker()) {
        stop_hardware(true);
        TX_LOG(Error, ": failed to alloc gc resource");
        return false;
    }
    {
        std::lock_guard<std::mutex> device(lock_);
        started_ = true;
        stopping_ = false;
    }
    running_ = true;
    TX_LOG(Info, ": OK");
    return true;
}

// Returns once the worker has reported in. worker_state_ goes from 0 to 1 when it runs, or to -1
// when it could not allocate its table.
bool media_device_zir_tx::start_worker()
{
    std::unique_lock<std::mutex> lock(worker_mutex_);
    worker_state_ = 0;
    TX_TRACE(": starting gc worker");
    try {
        worker_ = std::thread([this] { gc_worker(); });
    } catch (const std::exception& e) {
        worker_state_ = -1;
        TX_LOG(Error, ": no worker thread: %s", e.what());
        return false;
    }
    worker_cv_.wait(lock, [this] { return worker_state_ != 0; });
    TX_TRACE(": started gc worker");
    // An empty table means the worker has already given up. It still has to be joined, since a
    // later start assigns a new thread to worker_ and assigning over a joinable one terminates the
    // process.
    if (table_.empty()) {
        lock.unlock();
        if (worker_.joinable()) {
            worker_.join();
        }
        return false;
    }
    return true;
}

// Asks the worker to end and waits for it. The worker leaves only with no buffer outstanding and
// no cleaning pass under way, so each queued buffer has been through its callback when this
// returns. A per-packet device has no worker and returns at once.
void media_device_zir_tx::stop_worker()
{
    std::unique_lock<std::mutex> lock(worker_mutex_);
    if (!worker_.joinable()) {
        return;
    }
    if (worker_state_ > 0) {
        worker_state_ = 0;
    }
    worker_cv_.notify_all();
    if (cleaning_ >= 0) {
        qvn::log(kCategory, qvn::LogType::Info, "[%d] qvn_zir_tx::%s() waiting cleaning done", __LINE__, "stop");
        worker_cv_.wait(lock, [this] { return cleaning_ < 0 || worker_state_ < 0; });
    }
    worker_cv_.wait(lock, [this] { return worker_state_ < 0; });
    // worker_mutex_ is released before the join, as the worker holds it while it sets its final
    // state.
    lock.unlock();
    worker_.join();
}

// Undoes a partly completed start. `dma_running` says whether the channel was started at all; the
// pipe and the interface resource are released either way.
void media_device_zir_tx::stop_hardware(bool dma_running)
{
    if (driver_lost()) {
        // Nothing on the card answers: its registers would only be polled
        // until their time-outs.
        release_if_resource();
        return;
    }
    if (per_packet_) {
        if (card_ && card_->anc && pipe_index_ >= 0) {
            card_->anc->stop_pipe(static_cast<std::uint8_t>(pipe_index_), false);
        }
    } else if (dma_running && dma_) {
        std::lock_guard<std::mutex> channel(channel_mutex_);
        if (!dma_->stop(false)) {
            TX_LOG(Error, ": DMA channel did not stop");
        }
    }
    {
        flock_local hold(direction_lock_.get());
        if (pipe_) {
            pipe_->stop();
        }
    }
    release_if_resource();
}

// Raises the stop flag, waits for a sender to leave, ends the worker, then stops the channel or
// ancillary pipe and finally the pipe. The return value is the pipe's result; a DMA channel that
// fails to stop is only logged.
bool media_device_zir_tx::stop()
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    TX_TRACE("");
    if (!started_) {
        TX_LOG(Error, ": not started yet");
        return false;
    }
    // Set before the device lock is taken, so that a set_buf waiting with
    // that lock held gives up.
    stopping_flag_ = true;
    {
        // Notifying with worker_mutex_ held closes a gap: a waiter has either seen the flag or is
        // already asleep and gets this wake. Without the lock, the wake could fall between its
        // test and its sleep.
        std::lock_guard<std::mutex> worker(worker_mutex_);
        worker_cv_.notify_all();
    }
    std::lock_guard<std::mutex> device(lock_);
    stopping_ = true;
    // The worker has to end before the channel is stopped, as it polls that channel.
    stop_worker();
    bool result = true;
    if (driver_lost()) {
        // Every buffer came back with the worker's cleaning pass; the card's
        // registers no longer answer and are left as they are.
        TX_LOG(Info, ": the card's driver host has gone: pipe left as it is");
    } else {
        if (per_packet_) {
            card_->anc->stop_pipe(static_cast<std::uint8_t>(pipe_index_), false);
        } else {
            std::lock_guard<std::mutex> channel(channel_mutex_);
            if (!dma_->stop(false)) {
                TX_LOG(Error, ": DMA channel did not stop");
            }
        }
        flock_local hold(direction_lock_.get());
        result = pipe_->stop();
    }
    release_if_resource();
    stopping_ = false;
    started_ = false;
    running_ = false;
    stopping_flag_ = false;
    TX_LOG(Info, ": done");
    return result;
}

// Stops before the completion thread is ended, so that a set_buf still under way can hand its
// skipped buffer back in the normal way. Afterwards a buffer device cannot start until
// init_media_config has run again.
void media_device_zir_tx::detach_direction()
{
    if (started_) {
        stop();
    }
    stop_completion_thread();
}

// Decides whether the engine may start with this buffer and whether its timestamp leaps. reason 2
// means the buffer is not on a start boundary, reason 1 that its send time is missing or too near.
// It also moves first_buffer_mark_ on, so set_buf calls it once per buffer, with lock_ held.
media_device_zir_tx::timing media_device_zir_tx::prepare_set(const qvn_media_buffer& buffer)
{
    timing t;
    const std::uint64_t divisor = std::max<std::uint64_t>(divisor_, 1);
    // The engine may start only on a multiple of this step. Interlaced with a divisor of 2 gives
    // 4: index 8 may start, index 6 leaves a remainder of 2 and is refused.
    const std::uint64_t step = (interlaced_ ? 2 : 1) * divisor;
    const std::uint64_t pt = buffer.send_time;
    bool aligned = true;
    if (first_buffer_mark_ == 0) {
        t.now = card_time();
        if (pt != 0 && t.now <= kTimeLimit && pt <= kTimeLimit) {
            t.diff = static_cast<std::int64_t>(t.now) - static_cast<std::int64_t>(pt);
        }
        first_buffer_mark_ = -1;
    } else {
        if (interlaced_ || divisor >= 2) {
            aligned = desc_index_ % step == 0;
            if (!aligned) {
                t.ok = false;
                t.reason = 2;
            }
        }
        // Subtracting before narrowing to 32 bits keeps a timestamp rollover small: from
        // 0xFFFFFF00 to 0x00000100 is 512 ticks, not a huge step back.
        const auto delta = static_cast<std::int32_t>(buffer.timestamp - previous_ts_);
        const double period = rtp_ticks_;
        // With a divisor above 1, only the first buffer of each group is expected to advance the
        // timestamp by a full period; the others are handled by the branch below.
        if (divisor == 1 || desc_index_ % divisor == 0) {
            // The margin lets a fractional period alternate between whole ticks: for 1501.5, both
            // 1501 and 1502 pass. A step of 3003 gives a leap of 1501. A deviation of less than
            // one tick truncates to 0 and so counts as no leap.
            if (delta < period - 0.6 || delta > period + 0.6) {
                t.ts_jump = static_cast<std::int32_t>(std::trunc(delta - period));
            }
        } else if (delta >= 1) {
            // Buffers inside a group share one timestamp, so any advance here is a leap.
            t.ts_jump = delta;
        }
    }
    // The send time is checked only while an engine start is due. A misaligned buffer cannot start
    // the engine anyway and keeps reason 2.
    if (deadline_pending_ && aligned) {
        if (t.now == 0) {
            t.now = card_time();
        }
        // A start needs at least c_lateness_margin_ns between the card's clock and the send time.
        // A send time of 0 gives no moment to start at and is refused too.
        if (pt == 0 || t.now + c_lateness_margin_ns > pt) {
            t.ok = false;
            t.reason = 1;
        }
        // Positive when the card's clock is already past the send time, negative when the buffer
        // is early.
        t.diff = static_cast<std::int64_t>(t.now - pt);
    }
    return t;
}

// Gives the card four times the duration of a full queue, with c_card_wait_limit as the floor. A
// depth of 64 and a period of 20 ms give 5120 ms. A negative period counts as 0 and leaves the
// floor.
std::chrono::milliseconds media_device_zir_tx::card_wait_limit() const
{
    const double whole_fifo_ms = 4.0 * static_cast<double>(fifo_depth_) * std::max(period_, 0.0);
    return std::max(c_card_wait_limit, std::chrono::milliseconds(static_cast<std::int64_t>(whole_fifo_ms)));
}

// Waits until `until` holds; `lock` must hold worker_mutex_, and `until` is evaluated under it.
// Returns false on a stop, a lost driver host or the time limit. A stop wins even if the condition
// came true as well, so callers may treat true as leave to go on.
bool media_device_zir_tx::wait_worker(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until)
{
    const auto limit = card_wait_limit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping() && !until()) {
        // The worker returns every buffer once the host is gone, but it may
        // have nothing queued to notice that with: look here as well.
        if (driver_lost()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            TX_LOG(Error, ": the card did not take the buffer within %lld ms", static_cast<long long>(limit.count()));
            return false;
        }
        // The sleep is capped at c_liveness_period because nothing notifies worker_cv_ when the
        // driver host goes away.
        worker_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(c_liveness_period, deadline - now));
    }
    return !stopping();
}

// Waits until everything queued so far has been flushed. Pass `engine_stopped` as true only after
// the channel reported its stop: with the engine still running, an empty queue does not prove that
// it may be restarted.
bool media_device_zir_tx::wait_drained(std::unique_lock<std::mutex>& lock, bool engine_stopped)
{
    return wait_worker(lock, [&] {
        if (flushed_to_ == W_) {
            return true;
        }
        // A stopped engine with every buffer back has nothing left to flush,
        // whether or not it wrote a record when it ran dry.
        if (engine_stopped && outstanding_ == 0 && cleaning_ < 0) {
            flushed_to_ = W_;
            return true;
        }
        return false;
    });
}

// Common entry check of the sending calls. `per_packet_call` names the kind of device the call
// belongs to; `function` is passed in so that the log shows the caller rather than this helper.
bool media_device_zir_tx::callable(const char* function, bool per_packet_call, bool have_argument)
{
    if (!attached("qvn_zir_tx", function)) {
        return false;
    }
    const char* refusal = nullptr;
    if (per_packet_ != per_packet_call) {
        refusal = " is not supported ";
    } else if (!running_) {
        refusal = ": not started yet";
    } else if (!have_argument) {
        refusal = ": nullptr";
    }
    if (refusal != nullptr) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_tx::%s[%s]()%s", __LINE__, function, name_.c_str(),
                 refusal);
        return false;
    }
    return true;
}

// Returning true means that `done` has run or will run from the worker. Returning false means it
// was not called and the buffer stays with the caller. The call blocks while the queue is full,
// being cleaned or draining.
bool media_device_zir_tx::set_buf(qvn_media_buffer* buffer, std::function<void(qvn_media_buffer*)> done)
{
    if (!callable(__func__, false, buffer != nullptr)) {
        return false;
    }
    if (!done) {
        // The buffer could never be given back.
        TX_LOG(Error, ": no return callback");
        return false;
    }
    if (driver_lost()) {
        // Said once, when the loss was first seen.
        return false;
    }
    n6k_set_buf request;
    request.addr0 = buffer->dev_addr;
    // Sizes are passed on only for a prores_ of 1 or more, and the second address and size only
    // from 2 up; otherwise the request keeps its defaults.
    if (prores_ >= 1) {
        request.size0 = buffer->size;
    }
    if (prores_ >= 2) {
        request.addr1 = buffer->dev_addr1;
        request.size1 = buffer->size1;
    }
    // Held to the end, waits included, so senders take turns and stop cannot go past its own lock_
    // until this call has left.
    std::unique_lock<std::mutex> device(lock_);
    if (!started_ || stopping()) {
        return false;
    }
    TX_TRACE(" %ld", static_cast<long>(W_));
    const timing t = prepare_set(*buffer);

    std::unique_lock<std::mutex> lock(worker_mutex_);
    // Tested again because a stop may have been raised while this thread waited for worker_mutex_.
    if (stopping()) {
        return false;
    }
    // Timestamps in the channel cannot leap while the engine runs. The queue is drained first, so
    // that the engine stops and can be started afresh at the new timestamp.
    if (t.ts_jump != 0 && W_ != flushed_to_) {
        qvn::log(kCategory, qvn::LogType::Default, "[%d] qvn_zir_tx::%s[%s]() wait for stop to fix TS-leap[%d]: %ld",
                 __LINE__, __func__, name_.c_str(), t.ts_jump, static_cast<long>(desc_index_));
        hw_wait_count_ += 1;
        if (!wait_drained(lock, false)) {
            return false;
        }
    } else if (t.ts_jump == 0 && late_start_mark_ > 0 && W_ != flushed_to_) {
        // The worker found the first completion after the start to be late. Draining forces a new
        // start instead of sending the rest of the stream late.
        qvn::log(kCategory, qvn::LogType::Default, "[%d] qvn_zir_tx::%s[%s]() wait for stop to fix unintentional delay",
                 __LINE__, __func__, name_.c_str());
        if (!wait_drained(lock, false)) {
            return false;
        }
    }
    // A cleaning pass runs until nothing is outstanding, so a buffer queued during it would be
    // flushed unsent along with the old ones.
    if (cleaning_ >= 0) {
        TX_LOG(Info, " wait for cleaning done");
        if (!wait_worker(lock, [this] { return cleaning_ < 0; })) {
            return false;
        }
        TX_LOG(Info, " -> done");
    }
    const std::uint64_t depth = table_.size();
    // table_ is empty once the worker has ended, so depth 0 means nobody would collect the buffer.
    // Otherwise wait for a free slot: storing into a full ring would overwrite an entry that has
    // not been returned.
    if (depth == 0 || !wait_worker(lock, [this, depth] { return outstanding_ < depth; })) {
        return false;
    }
    std::uint64_t r = 0;
    {
        // The engine is restarted only over an empty queue: a restart
        // clears the channel's counts, and buffers still queued would then
        // be matched with the wrong write-back records.
        std::lock_guard<std::mutex> channel(channel_mutex_);
        r = dma_->set(buffer->timestamp, t.ok && outstanding_ == 0, &request);
    }
    // The low byte holds the outcome; the full value is used only in the error message.
    const std::uint64_t flags = r & 0xFF;
    if (flags == n6k_dma::kSetStopped) {
        TX_LOG(Info, " wait gc before restart");
        // The engine stopped with earlier buffers queued. The worker has to return them before the
        // pipe is reset further down.
        const bool waited = wait_drained(lock, true);
        // The next start has to pass the send time check in prepare_set again.
        deadline_pending_ = true;
        if (!t.ok && t.ts_jump != 0) {
            // After a leap the index is rounded up to the next start boundary, so this buffer
            // counts as the first of a group. With a step of 4, index 13 becomes 16 and
            // align_adjust_ is 3; index 12 stays as it is. align_adjust_ holds the latest
            // correction, not a sum.
            const std::uint64_t step = (interlaced_ ? 2u : 1u) * std::max<std::uint64_t>(divisor_, 1);
            const std::uint64_t old = desc_index_;
            desc_index_ = (desc_index_ + step - 1) / step * step;
            align_adjust_ = desc_index_ - old;
            TX_LOG(Info, " alignment adjusted: %ld->%ld", static_cast<long>(old), static_cast<long>(desc_index_));
        }
        if (!waited || stopping()) {
            return false;
        }
    }
    buffer->status = 0;
    bool queued = false;
    switch (flags) {
    case n6k_dma::kSetStarted:
        TX_LOG(Info, ": HW %sstarted: 0x%x/%lld[%lld]", first_start_pending_ ? "" : "re", buffer->timestamp,
               static_cast<long long>(t.now), static_cast<long long>(t.diff / 1000));
        buffer->status |= first_start_pending_ ? kQvnTxStatusFirstStart : kQvnTxStatusRestart;
        // Once the engine runs, later buffers are no longer checked against their send time until
        // the next stop.
        deadline_pending_ = false;
        first_start_pending_ = false;
        start_count_ += 1;
        stall_latch_ = false;
        queued = true;
        break;
    case n6k_dma::kSetNotRunning:
        if (t.reason == 2) {
            TX_LOG(Default, " skip: %ld [Alignment]", static_cast<long>(desc_index_));
        } else if (t.reason == 1) {
            TX_LOG(Default, " skip: %ld [Time:%lld]", static_cast<long>(desc_index_),
                   static_cast<long long>(t.diff / 1000));
        } else {
            TX_LOG(Default, " skip: %ld", static_cast<long>(desc_index_));
        }
        // The engine was idle and this buffer could not start it. It comes back marked as not
        // sent, and the call still returns true.
        buffer->status |= kQvnTxStatusNotSent;
        skipped_ += width();
        break;
    case n6k_dma::kSetStopped:
        TX_LOG(Default, " skip: %ld [Reset]", static_cast<long>(desc_index_));
        buffer->status |= kQvnTxStatusNotSent;
        skipped_ += width();
        break;
    case 0:
        queued = true;
        break;
    default:
        TX_LOG(Error, " error_stat: %08x", static_cast<unsigned>(r));
        // Neither the index nor the ring has moved, so the refused buffer leaves no trace in the
        // queue.
        return false;
    }
    // Skipped buffers advance the index and timestamp as well. Alignment and leap checks follow
    // the stream's position, not the number of buffers sent.
    desc_index_ += width();
    previous_ts_ = buffer->timestamp;
    if (queued) {
        // The ring slot comes from a running count: with depth 8, a W_ of 10 lands in slot 2. The
        // entry is stored after the channel took the buffer, yet the worker cannot miss it,
        // because it needs worker_mutex_, held here, before it reads the table.
        table_[W_ % depth] = {buffer, std::move(done), request.addr0};
        W_ += width();
        outstanding_ = W_ - Rd_;
        // The worker may sleep for want of a queued buffer.
        worker_cv_.notify_all();
        return true;
    }
    lock.unlock();
    // The reset runs with worker_mutex_ released, so the worker is not held up, but with lock_
    // still held, so no other sender can submit meanwhile.
    if (flags == n6k_dma::kSetStopped && !stopping()) {
        {
            flock_local hold(direction_lock_.get());
            pipe_->do_reseting_zer({});
        }
        std::lock_guard<std::mutex> worker(worker_mutex_);
        error_reset_pending_ = false;
    }
    // The callback runs on the completion thread while this call waits with lock_ held. A callback
    // that called set_buf on this device would therefore block for good.
    hand_off(buffer, done);
    return true;
}

// Serves the non-blocking set_buf and is_put, which both fail on this device; only the message
// differs between per-packet and buffer devices.
bool media_device_zir_tx::refuse_non_blocking(const char* function)
{
    qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_tx::%s[%s]()%s", __LINE__, function, name_.c_str(),
             per_packet_ ? " is not supported " : " does not supported in blocking-mode");
    return false;
}

bool media_device_zir_tx::set_buf(qvn_media_buffer*, bool&)
{
    return refuse_non_blocking(__func__);
}

bool media_device_zir_tx::is_put(qvn_media_buffer*)
{
    return refuse_non_blocking(__func__);
}

// Called by the worker on an empty poll, with worker_mutex_ held. It catches an engine that
// stopped without reporting it: setting flushed_to_ releases a set_buf in wait_drained and lets
// idle_locked put the worker to sleep.
void media_device_zir_tx::note_drained_locked()
{
    if (cleaning_ >= 0 || outstanding_ != 0 || flushed_to_ == W_) {
        return;
    }
    bool running = true;
    {
        std::lock_guard<std::mutex> channel(channel_mutex_);
        running = dma_->is_hw_running();
    }
    if (running) {
        return;
    }
    // The engine ran dry and stopped without a record of it: every buffer
    // is back, so the queue counts as flushed.
    GC_LOG(Info, "drained: %ld", static_cast<long>(W_));
    flushed_to_ = W_;
    worker_cv_.notify_all();
}

// Needs worker_mutex_. The worker uses it as its sleep predicate, so code that changes one of
// these fields in a way that gives the worker something to do has to notify worker_cv_.
bool media_device_zir_tx::idle_locked() const
{
    // A queue that was not flushed yet still waits for the engine's stop
    // (its "No-Desc" record, or the drain check) before it may restart. A
    // stop wakes the worker for one cleaning pass of its own; after that
    // nothing can be queued, and the worker has nothing left to poll for
    // until the stop ends it, however long the stop takes to get there.
    return worker_state_ > 0 && (!stopping() || stop_flushed_) && cleaning_ < 0 && outstanding_ == 0 &&
           flushed_to_ == W_;
}

// Returns true when the worker should treat the engine as stopped although no record said so:
// buffers are outstanding, the channel counts more submitted than done, and the hardware is not
// running. The caller then starts a cleaning pass.
bool media_device_zir_tx::stall_recovery(std::uint32_t empty_polls)
{
    // Looks at the hardware only once per c_stall_threshold empty polls. If that were 100, it
    // would look at polls 100, 200 and 300.
    if (empty_polls < c_stall_threshold || empty_polls % c_stall_threshold != 0) {
        return false;
    }
    std::uint32_t submitted = 0, done = 0;
    {
        // The counts are read and channel_mutex_ released before worker_mutex_ is taken, as taking
        // them the other way round could deadlock with set_buf.
        std::lock_guard<std::mutex> channel(channel_mutex_);
        submitted = dma_->submitted();
        done = dma_->done();
    }
    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (stopping() || cleaning_ >= 0 || outstanding_ == 0 || submitted == done) {
        return false;
    }
    bool running = true;
    {
        std::lock_guard<std::mutex> channel(channel_mutex_);
        running = dma_->is_hw_running();
    }
    if (running) {
        // Said once per engine start; the check goes on, so that an engine
        // that later stops without write-backs still gives its buffers back.
        if (!stall_latch_) {
            GC_LOG(Default, "WB stalled but HW is running: skip (s:%d,d:%d,ctos:%u)", static_cast<int>(submitted),
                   static_cast<int>(done), empty_polls);
            stall_latch_ = true;
        }
        return false;
    }
    GC_LOG(Default, "WB stalled: force hwstopped (s:%d,d:%d,ctos:%u,reg:%ld)", static_cast<int>(submitted),
           static_cast<int>(done), empty_polls, static_cast<long>(outstanding_));
    stall_latch_ = true;
    // The engine has to be started again: the next buffer gets its send time checked, and that
    // start is reported as a restart, not a first start.
    deadline_pending_ = true;
    first_start_pending_ = false;
    return true;
}

// Each turn of the loop either sleeps, polls the channel, or takes at most one buffer off the
// ring. After a hardware stop, an error or a stop request it enters cleaning, where it stops
// polling and returns the remaining buffers one per turn as not sent. Only this thread advances
// Rd_ during a run.
void media_device_zir_tx::gc_worker()
{
    if (trace()) {
        GC_LOG(Debug, "starting gc worker");
    }
    // Allocated before the lock is taken. If it fails, the table stays empty, which start_worker
    // reads as failure.
    const std::uint64_t depth = dma_->fifo_depth();
    std::vector<completion> table;
    try {
        table.resize(depth);
    } catch (...) {
        table.clear();
    }
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        table_.swap(table);
        fifo_depth_ = depth;
        // The queue counters restart from 0 with each run, together with the ring they index.
        W_ = Rd_ = outstanding_ = flushed_to_ = 0;
        cleaning_ = -1;
        cleaning_after_error_ = false;
        error_reset_pending_ = false;
        error_flush_count_ = 0;
        sent_ = flushed_after_error_ = sent_late_ = 0;
        stall_latch_ = false;
        stop_flushed_ = false;
        first_done_seen_ = false;
        // Set after the fields above and under the same lock, so start_worker wakes to a finished
        // table.
        worker_state_ = table_.empty() ? -1 : 1;
        worker_cv_.notify_all();
        if (table_.empty()) {
            return;
        }
    }
    // One buffer counts as width() units here, as it does in set_buf; Rd_ and W_ would drift apart
    // if the two steps differed.
    const std::uint64_t w = width();
    std::uint32_t empty_polls = 0;
    for (;;) {
        bool cleaning = false;
        {
            std::unique_lock<std::mutex> lock(worker_mutex_);
            // The channel's polling is for a descriptor that may finish;
            // with none queued the worker sleeps until set_buf queues one
            // or the stop ends it.
            if (idle_locked()) {
                worker_parked_ = true;
                worker_cv_.wait(lock, [this] { return !idle_locked(); });
                worker_parked_ = false;
            }
            // Never ends with buffers queued: a stop first flushes them.
            if (worker_state_ <= 0 && cleaning_ < 0 && outstanding_ == 0) {
                break;
            }
            cleaning = cleaning_ >= 0;
        }
        // Stays 0 during cleaning, so the late-start test below is skipped when no record was
        // read.
        std::uint64_t r = 0;
        n6k_wait_data record;
        bool hw_stop = false;
        bool lost = false;
        bool completed = false;
        if (!cleaning) {
            if (trace()) {
                GC_LOG(Debug, "call wait(): %ld", static_cast<long>(Rd_));
            }
            {
                // Polled without worker_mutex_, so dev_info and the waits on the queue are not
                // held up by the channel.
                std::lock_guard<std::mutex> channel(channel_mutex_);
                r = dma_->wait(&record, w);
            }
            worker_polls_.fetch_add(1, std::memory_order_relaxed);
            if ((r & n6k_dma::kWaitNone) != 0) {
                empty_polls += 1;
                // A stop is acted on only when the poll came back empty, so a record already
                // available is first collected as sent.
                if (stopping()) {
                    GC_LOG(Info, "stop proc");
                    hw_stop = true;
                } else if (driver_lost()) {
                    // No write-back will ever come: everything queued goes
                    // back unsent.
                    hw_stop = true;
                    lost = true;
                } else if (stall_recovery(empty_polls)) {
                    hw_stop = true;
                } else {
                    std::unique_lock<std::mutex> lock(worker_mutex_);
                    note_drained_locked();
                    const auto pause = dma_->idle_period();
                    if (pause.count() > 0) {
                        // A stop wakes the worker at once rather than after
                        // the pause.
                        worker_cv_.wait_for(lock, pause, [this] { return stopping(); });
                    } else {
                        // Released first so that idle() does not keep set_buf from queueing the
                        // next buffer.
                        lock.unlock();
                        dma_->idle();
                    }
                    continue;
                }
            } else {
                // The stall check counts consecutive empty polls, so any record starts the count
                // again.
                empty_polls = 0;
                if ((r & n6k_dma::kWaitAbortConsumed) != 0) {
                    GC_LOG(Default, "detected hw stop");
                    hw_stop = true;
                } else if ((r & n6k_dma::kWaitBadCapacity) != 0) {
                    // Not started or refused: nothing more will finish.
                    GC_LOG(Error, "wait failed: %llx", static_cast<unsigned long long>(r));
                    hw_stop = true;
                } else {
                    completed = true;
                }
            }
        } else {
            hw_stop = true;
        }

        std::unique_lock<std::mutex> lock(worker_mutex_);
        // The first completion after an engine start shows whether it began on time. A positive
        // late_start_mark_ makes the next set_buf drain the queue and start again; the value 1000
        // appears in dev_info as 1.
        if ((r & n6k_dma::kWaitFirst) != 0 && (r & n6k_dma::kWaitNone) == 0) {
            first_done_seen_ = true;
            if ((r & n6k_dma::kWaitOldTimestamp) != 0) {
                late_start_mark_ = 1000;
                GC_LOG(Default, " unintentional delay");
            } else {
                late_start_mark_ = 0;
            }
        }
        if (hw_stop && cleaning_ < 0) {
            first_done_seen_ = false;
            // Capped to fit 16 bits: 40000 outstanding gives 32767. Only the sign and the log
            // message use the value, as the pass ends on outstanding_. With nothing outstanding it
            // is 0, which still opens a pass that closes within this turn.
            cleaning_ = static_cast<std::int16_t>(std::min<std::uint64_t>(outstanding_, 0x7FFF));
            if ((r & n6k_dma::kWaitBit6) != 0 || lost) {
                error_flush_count_ += 1;
                // With the driver host gone there is nothing left to reset, so only an error on a
                // live card asks for it.
                error_reset_pending_ = !lost;
                cleaning_after_error_ = true;
            }
            // The late run is over, so set_buf must not drain a second time on its account.
            if (late_start_mark_ > 0) {
                late_start_mark_ = -1;
            }
            GC_LOG(Info, "cleaning start: %d", static_cast<int>(cleaning_));
        }
        if (outstanding_ > 0 && (hw_stop || completed)) {
            const std::uint64_t slot = Rd_ % depth;
            // Entries leave in the order they were queued. The entry is moved out and its slot
            // cleared under the lock, before the callback runs without it.
            completion c = std::move(table_[slot]);
            table_[slot] = {};
            if (c.buffer == nullptr || !c.done) {
                GC_LOG(Error, "nullptr registered: [%ld]%p%s: gc worker BUG?", static_cast<long>(slot),
                       static_cast<void*>(c.buffer), c.done ? "" : ",null");
            } else if (completed && c.addr0 != record.addr0) {
                // A mismatch is only logged; the oldest entry is returned regardless, so the ring
                // keeps moving.
                GC_LOG(Error, "unmatched addr: DMA driver BUG?");
            }
            if (cleaning_ >= 0) {
                if (c.buffer != nullptr) {
                    c.buffer->status |= kQvnTxStatusNotSent | kQvnTxStatusFlushed |
                                        (cleaning_after_error_ ? kQvnTxStatusFlushedAfterError : 0u);
                }
                (cleaning_after_error_ ? flushed_after_error_ : skipped_) += w;
            } else {
                sent_ += w;
                if (late_start_mark_ > 0) {
                    sent_late_ += w;
                }
            }
            if (trace()) {
                GC_LOG(Debug, "collect: %ld", static_cast<long>(Rd_));
            }
            // The callback runs unlocked, so dev_info and other users of the queue state are not
            // blocked by it. A slow callback still delays the return of the buffers behind it.
            lock.unlock();
            if (c.buffer != nullptr && c.done) {
                try {
                    c.done(c.buffer);
                } catch (const std::exception& e) {
                    GC_LOG(Error, "return callback threw: %s", e.what());
                } catch (...) {
                    GC_LOG(Error, "return callback threw");
                }
            }
            lock.lock();
            // Advanced only after the callback, so the buffer counts as outstanding until its
            // owner has it back. Neither a waiting set_buf nor a stop can take the queue for empty
            // before that.
            Rd_ += w;
            outstanding_ = W_ - Rd_;
            worker_cv_.notify_all();
        } else if (completed) {
            GC_LOG(Error, "nullptr registered: [%ld]%p%s: gc worker BUG?", static_cast<long>(Rd_ % depth), nullptr,
                   ",null");
        }
        if (cleaning_ >= 0) {
            // Follows Rd_ during the pass and meets W_ when the last buffer is back, which is the
            // condition wait_drained looks for.
            flushed_to_ = Rd_;
            if (outstanding_ == 0) {
                GC_LOG(Info, "cleaning done: %d", static_cast<int>(cleaning_));
                cleaning_after_error_ = false;
                cleaning_ = -1;
                // set_buf queues nothing once it has seen the stop under
                // this lock: everything queued before it is back now.
                stop_flushed_ = stopping();
                worker_cv_.notify_all();
            }
        }
    }
    std::lock_guard<std::mutex> lock(worker_mutex_);
    // An empty table makes set_buf refuse, and the state -1 below lets stop_worker go on to its
    // join.
    table_.clear();
    worker_state_ = -1;
    worker_cv_.notify_all();
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] >exit gc worker", __LINE__);
    }
}

// Fills `info` even when the device is not running, so the counters of the last run stay readable
// after a stop; the return value tells whether it is live. A per-packet device leaves `info`
// untouched.
bool media_device_zir_tx::dev_info(device_info& info)
{
    if (per_packet_) {
        TX_LOG(Error, " is not supported ");
        return false;
    }
    const bool live = running_ && !stopping() && !driver_lost_.load();
    std::lock_guard<std::mutex> lock(worker_mutex_);
    info.first_done = live ? first_done_seen_ : false;
    info.descriptor_index = desc_index_;
    info.alignment_adjustment = align_adjust_;
    info.fifo_depth = fifo_depth_;
    info.sent = sent_;
    info.sent_late = sent_late_;
    info.skipped = skipped_;
    info.flushed_after_error = flushed_after_error_;
    info.starts = start_count_;
    info.hardware_waits = hw_wait_count_;
    info.error_flushes = error_flush_count_;
    // A late mark of 1000 is reported as 1; -1 and 0 are both reported as 0.
    info.late_start_us = late_start_mark_ > 0 ? static_cast<std::uint64_t>(late_start_mark_) / 1000 : 0;
    return live;
}

// Gives out the slot at the current index without advancing it, so calling again before commit_rtp
// returns the same slot. `busy` is only ever set to true here, so the caller has to clear it
// beforehand; false without `busy` is a failure, not a reason to retry.
bool media_device_zir_tx::get_rtp_buf(std::uint8_t** packet, bool& busy)
{
    if (!callable(__func__, true, packet != nullptr)) {
        return false;
    }
    std::lock_guard<std::mutex> device(lock_);
    if (!started_) {
        return false;
    }
    // The index runs within the pipe's own share: base 384 and index 5 give slot 389.
    const auto slot = static_cast<std::uint16_t>(anc_slot_base_ + desc_index_);
    const int r = card_->anc->wait_descriptor_space(static_cast<std::uint8_t>(pipe_index_), slot);
    if (r == 1) {
        busy = true;
        return false;
    }
    if (r != 0) {
        TX_LOG(Error, ": ancillary pipe %d not active", static_cast<int>(pipe_index_));
        return false;
    }
    const auto media = card_->client->get_anc_buffer(zirDriverClient::anc_tx_media);
    const std::uint64_t slot_size = card_->client->boot_config().slot_size0;
    // The end of the slot has to lie inside the mapped region: slot 389 with 2048-byte slots needs
    // 798720 bytes.
    if (media.user_address == 0 || slot_size == 0 || (static_cast<std::uint64_t>(slot) + 1) * slot_size > media.size) {
        TX_LOG(Error, ": no packet buffer for id %u", static_cast<unsigned>(slot));
        return false;
    }
    *packet = reinterpret_cast<std::uint8_t*>(media.user_address + slot * slot_size);
    return true;
}

// Submits the slot that get_rtp_buf gave out last, which the caller must have filled. `late` may
// be null and is only ever set to true; it reports packets that expired earlier, not the one being
// committed.
bool media_device_zir_tx::commit_rtp(std::uint16_t size, std::uint64_t time, bool* late)
{
    if (!callable(__func__, true, true)) {
        return false;
    }
    std::lock_guard<std::mutex> device(lock_);
    if (!started_) {
        return false;
    }
    const auto slot = static_cast<std::uint16_t>(anc_slot_base_ + desc_index_);
    const auto media = card_->client->get_anc_buffer(zirDriverClient::anc_tx_media);
    const std::uint64_t slot_size = card_->client->boot_config().slot_size0;
    // The card reads `size` bytes from the slot: more would send the next
    // slot's packet with this one.
    if (size == 0 || size > slot_size || media.user_address == 0 ||
        (static_cast<std::uint64_t>(slot) + 1) * slot_size > media.size) {
        TX_LOG(Error, " Fail commit RTP pipe=%u id=%zu size=%u", static_cast<unsigned>(pipe_index_),
               static_cast<std::size_t>(slot), static_cast<unsigned>(size));
        return false;
    }
    const int r = card_->anc->push_descriptor(static_cast<std::uint8_t>(pipe_index_), slot,
                                              media.device_address + slot * slot_size, size, time);
    if (r != 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(media.user_address + slot * slot_size);
        // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 0x12 and 0x34
        // give 0x1234.
        const unsigned seq = static_cast<unsigned>(bytes[2]) << 8 | bytes[3];
        TX_LOG(Error, " Fail commit RTP pipe=%u id=%zu seq_num=%u", static_cast<unsigned>(pipe_index_),
               static_cast<std::size_t>(slot), seq);
        return false;
    }
    {
        std::lock_guard<std::mutex> worker(worker_mutex_);
        late_start_mark_ = 0;
    }
    // The engine drops a packet whose time has passed when its frame period
    // comes round; the sender hears of it with its next commit.
    const std::uint64_t expired = card_->anc->take_expired(static_cast<std::uint8_t>(pipe_index_));
    if (expired != 0 && late != nullptr) {
        *late = true;
    }
    // Reached only after a successful push, so a failed commit can be repeated with the same slot.
    // The index wraps within the pipe's share: with 128 slots, 127 is followed by 0, which keeps
    // it out of the next pipe's slots.
    desc_index_ += 1;
    if (desc_index_ >= (card_->client->boot_config().tx_slot_count >> 5)) {
        desc_index_ = 0;
    }
    return true;
}

// Returns 0 when the clock cannot be read, the same value prepare_set takes as "not read yet".
std::uint64_t media_device_zir_tx::card_time() const
{
    std::uint64_t ns = 0;
    if (!card_ || !card_->client || card_->client->get_ptp_epoch_time(&ns) != 0) {
        return 0;
    }
    return ns;
}

// -1 stands for no pipe.
std::int16_t media_device_zir_tx::get_payload_size()
{
    return pipe_ ? pipe_->payload_size() : static_cast<std::int16_t>(-1);
}

// The caller owns the returned object and has to delete it.
qvn_media_device_if* new_media_device_zir_tx(qvn_net_device* primary, qvn_net_device* secondary)
{
    return new media_device_zir_tx(primary, secondary);
}
