/*
 * Drives one DMA channel of the card: buffer addresses go into its descriptor FIFO, and
 * completions come back as records the FPGA writes into a ring in host memory. The constructor
 * stops the engine and sets up the ring, start configures the channel, set queues a buffer and
 * wait polls for the next record. Slots are found from running counts: s_ for buffers queued, d_
 * for records taken, g_ for received buffers the application still holds and e_ for errors.
 * Receive queues at least two buffers before start, while transmit starts the engine with its
 * first set afterwards. No method locks these counts.
 */
#include "streaming/zir/fpga/n6k_dma.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/frame/qvn_log.h"

namespace {

constexpr const char* kCategory = "zir";

// Control bits.
constexpr std::uint32_t kEnable = 0x1;
constexpr std::uint32_t kFifoReset = 0x2;
constexpr std::uint32_t kStopRequest = 0x4;
constexpr std::uint32_t kTimedStart = 0x10;
constexpr std::uint32_t kDivisorMask = 0xF00;
// Status bits.
constexpr std::uint32_t kRunning = 0x1;
constexpr std::uint32_t kFifoEmpty = 0x2;
constexpr std::uint32_t kOldTimestamp = 0x8;
// Write-back word 0.
constexpr std::uint64_t kWbNotWritten = 1ull << 23;

// Reports a missing completion after this many empty sleep-mode polls, and
// a write-back stall after this many.
constexpr std::uint32_t kSleepReportInterval = 2000;
// With the 2 ms idle period of sleep mode, 100 empty polls take about 0.2 s and the 2000 above
// about 4 s, provided the caller idles once per poll.
constexpr std::uint32_t kSleepStallInterval = 100;

std::mutex gc_wb_init_lock;
bool g_wb_pattern_built = false;
// As little-endian 32-bit words: the not-written marker set in the first
// word and the second marker (bit 0 of the last word) of both record sizes.
std::uint32_t g_wb_pattern[6] = {};

// One limit for all channels, atomic because it can be changed while another thread polls; one
// second unless set.
std::atomic<std::int64_t> g_hw_poll_timeout_us{1000000};

} // namespace

// Tested beside each channel's own trace_, so switching it on traces existing channels too. A
// channel built while it is on copies it and goes on tracing after it is switched off.
bool n6k_dma::c_log_trace_on = false;

// Uses name_, so it works only inside member functions; __VA_OPT__ drops the comma when a message
// has no arguments.
#define DMA_LOG(type, format, ...)                                                                           \
    qvn::log(kCategory, qvn::LogType::type, "[%d]  qvn_zir_dma::%s[%s]()" format, __LINE__, __func__,        \
             name_ __VA_OPT__(, ) __VA_ARGS__)
#define DMA_TRACE(format, ...)                                                                               \
    do {                                                                                                     \
        if (trace_ || c_log_trace_on) {                                                                      \
            DMA_LOG(Debug, format, ##__VA_ARGS__);                                                           \
        }                                                                                                    \
    } while (false)

void n6k_dma::set_hw_poll_timeout(std::chrono::microseconds limit)
{
    // At least 1 us, so zero or a negative limit still gives a valid deadline.
    g_hw_poll_timeout_us = std::max<std::int64_t>(1, limit.count());
}

std::chrono::microseconds n6k_dma::hw_poll_timeout()
{
    return std::chrono::microseconds(g_hw_poll_timeout_us.load());
}

n6k_dma::n6k_dma(std::int16_t channel, bool receive, bool audio, std::shared_ptr<n6k_register_window> window,
                 memory_info wb, std::int8_t prores_mode)
    : trace_(c_log_trace_on), receive_(receive), audio_(audio), prores_mode_(prores_mode),
      window_(std::move(window))
{
    {
        // Channels may be constructed on several threads, and the pattern is shared. Its first
        // four words preset a 16-byte record and all six a 24-byte one, which is why words 3 and 5
        // are both 1.
        std::lock_guard<std::mutex> hold(gc_wb_init_lock);
        if (!g_wb_pattern_built) {
            const std::uint32_t pattern[6] = {0x00800000u, 0, 0, 1, 0, 1};
            std::memcpy(g_wb_pattern, pattern, sizeof(pattern));
            g_wb_pattern_built = true;
        }
    }
    // Direction, kind and channel number form the log name: receive video channel 3 is "Rv03",
    // transmit audio channel 1 is "Ta01".
    std::snprintf(name_, sizeof(name_), "%s%s%02d", receive ? "R" : "T",
                  audio ? "a" : (prores_mode > 0 ? "p" : "v"), static_cast<int>(channel));
    const std::uint64_t stride = record_stride();
    if (wb.size < stride) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_zir_dma::zir_dma[%s](): no writeback area",
                 __LINE__, receive ? "R" : "T");
        return;
    }
    if (!window_ || channel < 0) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_zir_dma::zir_dma[%s](): no register window",
                 __LINE__, name_);
        return;
    }
    // Each channel has 0x100 bytes of registers, with receive and audio in banks of their own:
    // receive audio channel 3 is at 0x300 + 0x8000 + 0x2000 = 0xA300.
    block_ = static_cast<std::uint64_t>(channel) * 0x100 + (receive ? 0x8000 : 0) + (audio ? 0x2000 : 0);
    DMA_TRACE("");

    // The upper half of the status register is the FIFO depth, so 0x00400002 means 64 descriptors
    // and a ring of 128 records. Transmit never has more than the depth outstanding, which keeps
    // half of its ring free.
    fifo_depth_ = static_cast<std::uint16_t>(status() >> 16);
    ring_size_ = 2ull * fifo_depth_;
    if (fifo_depth_ == 0) {
        // A channel without descriptor FIFO could never queue anything (and
        // its ring slots would be computed modulo zero).
        ring_size_ = 1;
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_zir_dma::zir_dma[%s](): no descriptor FIFO",
                 __LINE__, name_);
        return;
    }
    if (wb.size / stride < ring_size_) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_zir_dma::zir_dma[%s](): too small writeback area",
                 __LINE__, name_);
        return;
    }
    wb_user_ = wb.user_address;
    wb_bus_ = wb.bus_address;
    // Preset before the card learns the ring's address; otherwise leftover memory contents could
    // read as finished records.
    for (std::uint64_t slot = 0; slot < ring_size_; ++slot) {
        reset_record(slot, stride);
    }
    // A record does not contain its buffer's address, so the addresses are kept here by slot for
    // wait to return. Mode 2 queues two buffers per slot: a ring of 128 then needs 256 entries.
    shadow_.assign(ring_size_ * static_cast<std::uint64_t>(std::max<std::int8_t>(prores_mode_, 1)), 0);

    const std::uint32_t v = (control() & ~(kFifoReset | kStopRequest)) | kStopRequest;
    // The engine must have stopped before its write-back address and count are changed below. On a
    // timeout ready_ is not set, and start refuses the channel.
    if (!request_stop(v, std::chrono::microseconds(100), "zir_dma")) {
        return;
    }
    window_->write64(block(kWbAddress), wb_bus_);
    window_->write32(block(kWbCount), static_cast<std::uint32_t>(ring_size_));
    ready_ = true;
}

// Repeats the stop request every step until the running bit clears or the common limit passes. The
// status is read before the clock, so even the shortest limit gets one full try and a stop seen on
// the last poll still succeeds. The step sets only how often it polls, not how long it waits.
bool n6k_dma::request_stop(std::uint32_t value, std::chrono::microseconds step, const char* function)
{
    const auto deadline = std::chrono::steady_clock::now() + hw_poll_timeout();
    for (;;) {
        window_->write32(block(kControl), value);
        std::this_thread::sleep_for(step);
        if ((status() & kRunning) == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    last_error_ = QVN_ERR_TIMEOUT;
    qvn::log(kCategory, qvn::LogType::Error,
             "[%d]  qvn_zir_dma::%s[%s](): engine still running %lld us after the stop request "
             "[s:%d,d:%d,g:%d,e:%d]",
             __LINE__, function, name_, static_cast<long long>(hw_poll_timeout().count()), s_, d_, g_, e_);
    return false;
}

volatile std::uint32_t* n6k_dma::record32(std::uint64_t slot) const
{
    // Volatile because the FPGA changes this memory behind the compiler's back: each poll has to
    // read it again.
    return reinterpret_cast<volatile std::uint32_t*>(wb_user_ + slot * record_stride());
}

void n6k_dma::reset_record(std::uint64_t slot, std::uint64_t bytes)
{
    volatile std::uint32_t* words = record32(slot);
    // The pattern has six words, so bytes must not exceed 24.
    for (std::uint64_t i = 0; i < bytes / 4; ++i) {
        words[i] = g_wb_pattern[i];
    }
}

// The FPGA writes a record while the host reads it, so a record counts as
// written only when both markers have been overwritten: bit 23 of the first
// word and bit 0 of the last word, which the host presets to 1 and the FPGA
// writes as 0. On a receive record the last word is a byte count, so an odd
// count leaves the second marker at 1: the last word then still counts as
// written once it differs from its preset value, and a count of exactly 1 is
// known written once the FPGA has moved on to the next slot.
bool n6k_dma::record_written(std::uint64_t slot) const
{
    // Tests one slot, and reports it as ambiguous when the first marker is gone but the last word
    // still equals its preset 1. A last word of 1441 is odd but differs from 1, so it counts as
    // written.
    const auto looks = [this](std::uint64_t index, bool& ambiguous) {
        volatile std::uint32_t* words = record32(index);
        const std::uint32_t first = words[0];
        const std::uint32_t last = words[record_stride() / 4 - 1];
        ambiguous = false;
        if ((first & kWbNotWritten) != 0) {
            return false;
        }
        if ((last & 1u) == 0 || last != g_wb_pattern[record_stride() / 4 - 1]) {
            return true;
        }
        ambiguous = true;
        return false;
    };
    bool ambiguous = false;
    if (looks(slot, ambiguous)) {
        return true;
    }
    if (!ambiguous) {
        return false;
    }
    bool next_ambiguous = false;
    // Only a next record that is clearly written settles the doubt; if that one is ambiguous too,
    // the answer stays no and a later poll decides.
    return looks((slot + 1) % ring_size_, next_ambiguous);
}

std::uint64_t n6k_dma::flags_for(std::uint32_t n) const
{
    if (audio_) {
        return receive_ ? 0 : 3;
    }
    // Bit 0 marks the first of every k buffers and bit 1 the last. With a divisor of 4, buffers 4
    // to 7 get 1, 0, 0 and 2; undivided, each buffer is both and gets 3. Callers add the flags to
    // the buffer address, so its two lowest bits must be zero.
    const std::uint32_t k = frame_divisor_ > 0 ? static_cast<std::uint32_t>(frame_divisor_) : 1;
    std::uint64_t flags = 0;
    if (n % k == 0) {
        flags |= 1;
    }
    if (n % k == k - 1) {
        flags |= 2;
    }
    return flags;
}

std::uint64_t n6k_dma::counts(std::uint64_t flags) const
{
    // Flags in the low 32 bits, then 16 bits each of s_ and d_: 5 queued and 3 taken give
    // 0x0003000500000000. The counts wrap at 65536 in this form.
    return flags | (static_cast<std::uint64_t>(s_ & 0xFFFF) << 32) |
           (static_cast<std::uint64_t>(d_ & 0xFFFF) << 48);
}

bool n6k_dma::start(bool use_event)
{
    DMA_TRACE("");
    if (!ready_) {
        // A channel whose construction failed may have no register block.
        DMA_LOG(Error, ": not ready");
        return false;
    }
    if (running_) {
        DMA_LOG(Error, ": already started");
        return false;
    }
    first_done_ = false;
    // For receive, set has to queue two buffers before this call.
    if (receive_ && s_ < 2) {
        DMA_LOG(Error, ": Rx can't start with one buffer");
        return false;
    }
    if (!use_event) {
        wait_mode_ = wait_mode::sleep;
        rounds_ = 0;
        report_interval_ = kSleepReportInterval;
        stall_ = false;
        stall_interval_ = kSleepStallInterval;
        stall_repeats_ = 0;
        DMA_LOG(Info, ": Use sleep for event");
    }
    window_->write32(block(kTransferSize), static_cast<std::uint32_t>(transfer_size_));
    if (trace_ || c_log_trace_on) {
        DMA_LOG(Debug, ": transfer_size: %d", static_cast<int>(window_->read32(block(kTransferSize))));
    }
    window_->write32(block(kControl), kFifoReset);
    window_->write32(block(kControl), 0);
    // The pulse restarts the card's ring at slot 0 while the counts start
    // from zero after a stop: records the engine finished before it stopped
    // and nobody took would otherwise read as new ones. A receive channel's
    // queued buffers keep their slots, already preset when they were queued.
    for (std::uint64_t slot = receive_ ? s_ : 0; slot < ring_size_; ++slot) {
        reset_record(slot, record_stride());
    }
    std::uint32_t c = 0;
    if (!audio_) {
        c |= (static_cast<std::uint32_t>(frame_divisor_) & 0xF) << 8;
    }
    if (receive_ && jpegxs_) {
        c |= 1u << 5;
    }
    if (prores_mode_ > 0) {
        c |= 0x1000;
    }
    if (prores_mode_ > 1) {
        c |= 0x10000;
    }
    // The settings go in without the enable bit first: an undivided-mode value such as 0x400 for
    // divisor 4 is followed by 0x401. Transmit is left disabled here, because set enables it
    // together with the start time of its first buffer.
    window_->write32(block(kControl), c);
    if (receive_) {
        window_->write32(block(kControl), c | kEnable);
    }
    running_ = true;
    return true;
}

std::uint64_t n6k_dma::set(unsigned long* addresses)
{
    if (!receive_) {
        DMA_LOG(Error, ": This API is for Rx only");
        return counts(kSetWrongDirection);
    }
    if (!ready_ || addresses == nullptr) {
        DMA_LOG(Error, ": not ready");
        return counts(kSetWrongDirection);
    }
    // A buffer held by the application is being given back. With g_ at 0, as when queuing before
    // start, the engine's state is not examined and the buffer is simply queued.
    if (g_ > 0) {
        g_ -= 1;
        const std::uint32_t st = status();
        if ((st & kFifoEmpty) != 0) {
            DMA_LOG(Default, ": FIFO EMPTY");
            return counts(kSetStopped);
        }
        if ((st & kRunning) == 0) {
            DMA_LOG(Info, ": HW stopped.");
            // On a stopped engine the returned buffer is only counted, not queued. With three held
            // and the FIFO not reported empty, two calls return kSetStopped and the third returns
            // kSetLastReleased with the counts back at zero, ready for a new start.
            if (g_ == 0) {
                s_ = d_ = g_ = e_ = 0;
                return counts(kSetLastReleased);
            }
            s_ += 1;
            return counts(kSetStopped);
        }
    }
    const std::uint64_t slot = s_ % ring_size_;
    const std::uint64_t flags = flags_for(s_);
    // Must come before the descriptor is pushed: from then on the card may write this record, and
    // a later preset would wipe out the completion.
    reset_record(slot, record_stride());
    window_->write64(block(kDescriptor), addresses[0] + flags);
    const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::int8_t>(prores_mode_, 1));
    shadow_[slot * width] = addresses[0];
    if (prores_mode_ >= 2) {
        window_->write64(block(kDescriptor), addresses[1] + flags);
        shadow_[slot * width + 1] = addresses[1];
        DMA_TRACE(": %d: %lx, %lx", s_, addresses[0], addresses[1]);
    } else {
        DMA_TRACE(": %d: %lx", s_, addresses[0]);
    }
    s_ += 1;
    return counts(0);
}

std::uint64_t n6k_dma::set(unsigned int start_time, bool restart, n6k_set_buf* request)
{
    if (receive_) {
        return counts(kSetWrongDirection);
    }
    // running_ says only that start was called and stop was not. Whether the engine itself runs is
    // the status bit read below, and the two differ until the first buffer starts it or after it
    // runs dry.
    if (!running_) {
        DMA_LOG(Error, ": !started");
        return counts(kSetNotStarted);
    }
    if (request == nullptr) {
        return counts(kSetWrongDirection);
    }
    // Counts pushes whose records have not been taken, so only wait makes room again. With a depth
    // of 64, s_ 70 and d_ 6 is full.
    if (s_ - d_ >= fifo_depth_) {
        if (wait_mode_ == wait_mode::sleep) {
            DMA_LOG(Default, ": FIFO full");
        }
        return counts(kSetFifoFull);
    }
    const bool hw_running = (status() & kRunning) != 0;
    if (!hw_running) {
        // The engine stopped after the stream had begun. This is reported once without queuing the
        // buffer; clearing the flag lets the next call with restart set go on to start again.
        if (first_done_) {
            first_done_ = false;
            return counts(kSetStopped);
        }
        if (!restart) {
            return counts(kSetNotRunning);
        }
        // A restart counts from zero because the FIFO reset below takes the card's ring back to
        // slot 0. Both sides must agree on the slot, or wait would look for records where none
        // arrive.
        s_ = d_ = e_ = rounds_ = 0;
        stall_ = false;
        stall_repeats_ = 0;
        for (std::uint64_t slot = 0; slot < ring_size_; ++slot) {
            reset_record(slot, record_stride());
        }
    }
    const std::uint64_t slot = s_ % ring_size_;
    const std::uint64_t flags = flags_for(s_);
    if (!hw_running) {
        const std::uint32_t c = control();
        // Pulsed before the push, so that the first descriptor goes into the emptied FIFO.
        window_->write32(block(kControl), c | kFifoReset);
        window_->write32(block(kControl), c & ~kFifoReset);
    }
    // The slot's record is not preset here: it was when its last record was
    // taken, or with the whole ring at the (re)start. What the engine may
    // have written into it since the status read above is its "No-Desc"
    // record: it ran dry meanwhile and this push lands in a stopped FIFO.
    // Cleared, that record would leave the descriptor there with nothing to
    // say so; kept, `wait` reports the stop at this descriptor's slot.
    window_->write64(block(kDescriptor), request->addr0 + flags);
    // In these modes the length varies per buffer and follows each descriptor; otherwise the
    // transfer size written by start applies.
    if (prores_mode_ >= 1) {
        window_->write32(block(kByteCount), request->size0);
    }
    const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::int8_t>(prores_mode_, 1));
    shadow_[slot * width] = request->addr0;
    if (prores_mode_ >= 2) {
        window_->write64(block(kDescriptor), request->addr1 + flags);
        window_->write32(block(kByteCount), request->size1);
        shadow_[slot * width + 1] = request->addr1;
    }
    DMA_TRACE(": %d: %lx,%d", s_, static_cast<unsigned long>(request->addr0),
              static_cast<int>(request->size0));
    s_ += 1;
    if (hw_running) {
        return counts(0);
    }
    // The start time and the first descriptor are in place before the engine is enabled, and the
    // timed-start bit is written once before the enable bit joins it.
    window_->write32(block(kStartTime), start_time);
    DMA_LOG(Info, ": (re)start from: %08x", start_time);
    std::uint32_t v = control() & ~(kEnable | kTimedStart | kDivisorMask);
    if (!audio_) {
        v |= (static_cast<std::uint32_t>(frame_divisor_) & 0xF) << 8;
    }
    window_->write32(block(kControl), v | kTimedStart);
    window_->write32(block(kControl), v | kTimedStart | kEnable);
    return counts(kSetStarted);
}

std::uint64_t n6k_dma::wait(n6k_wait_data* record, unsigned long capacity)
{
    if (!running_) {
        DMA_LOG(Error, ": called before start()");
        return kWaitNotStarted;
    }
    if (record == nullptr || capacity == 0 ||
        capacity < static_cast<unsigned long>(std::max<std::int8_t>(prores_mode_, 0))) {
        DMA_LOG(Error, ": invalid argument for 1in1");
        return kWaitBadCapacity;
    }
    // Records are taken strictly in ring order: only the slot of the oldest open buffer is
    // examined, even if later ones have completed.
    const std::uint64_t slot = d_ % ring_size_;
    const std::uint64_t stride = record_stride();
    if (record_written(slot)) {
        volatile std::uint32_t* words = record32(slot);
        std::uint64_t w[3] = {0, 0, 0};
        // Puts pairs of 32-bit words together, low word first. A 16-byte record fills two entries
        // and leaves w[2] at 0, so the second length and byte count read as 0.
        for (std::uint64_t i = 0; i < stride / 8; ++i) {
            w[i] = static_cast<std::uint64_t>(words[2 * i]) |
                   (static_cast<std::uint64_t>(words[2 * i + 1]) << 32);
        }
        // Preset again as soon as it is copied, so the slot reads as unwritten when the ring comes
        // round to it.
        reset_record(slot, stride);
        const std::uint32_t frame_len0 = static_cast<std::uint32_t>(w[0] >> 32);
        const std::uint32_t timestamp = static_cast<std::uint32_t>(w[1]);
        std::uint32_t bytes0 = static_cast<std::uint32_t>(w[1] >> 32);
        const std::uint32_t frame_len1 = static_cast<std::uint32_t>(w[2]);
        std::uint32_t bytes1 = static_cast<std::uint32_t>(w[2] >> 32);

        std::uint64_t result = 0;
        if (w[0] & 0x1) {
            result |= kWaitEnd;
        }
        if (w[0] & 0x2) {
            result |= kWaitAbort;
        }
        if (receive_ && (w[0] & 0x4)) {
            result |= kWaitLengthsValid;
        }
        if (w[0] & 0x8) {
            result |= kWaitNoDesc;
            // For transmit, running out of descriptors stops the engine, so it is handled as an
            // abort below.
            if (!receive_) {
                result |= kWaitAbort;
            }
            DMA_LOG(Default, ": No-Desc detected @ %d", d_ + 1);
        }
        if (receive_ && (w[0] & 0x10)) {
            result |= kWaitOutOfBounds;
        }
        if (receive_ && (w[0] & 0x20)) {
            result |= kWaitStreamLost;
        }
        if (w[0] & 0x40) {
            result |= kWaitBit6;
        }
        if (receive_ && (w[0] & 0x80)) {
            result |= kWaitTooLong;
        }
        bool error_mark = false;
        if (receive_ && !stopping_) {
            // The lengths must be marked valid and must agree: with a transfer size of 8192 a
            // record of 4096 bytes is an error. It is logged and counted in e_, but the buffer is
            // still handed over and the result gets no flag of its own. While stopping, short
            // frames are expected and not checked.
            const bool size_error = (w[0] & 0x4) == 0 || (prores_mode_ == 0 && bytes0 != transfer_size_) ||
                                    (prores_mode_ >= 1 && frame_len0 != bytes0) ||
                                    (prores_mode_ >= 2 && frame_len1 != bytes1);
            if (size_error) {
                DMA_LOG(Default, ": data size error @ %d", d_ + 1);
                error_mark = true;
            }
            if (w[0] & 0x10) {
                DMA_LOG(Default, ": OOB detected @ %d", d_ + 1);
            }
        }
        if (wait_mode_ == wait_mode::sleep) {
            // Restarts at 1, not 0, to fit the remainder test further down: the next timeout
            // report comes at round 2001, after 2000 more empty polls.
            rounds_ = 1;
            if (stall_) {
                DMA_LOG(Default, ": WB-STALL recovered @ %d[s:%d,d:%d,g:%d,e:%d]", d_ + 1, s_, d_, g_, e_);
                stall_ = false;
            }
        }
        const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::int8_t>(prores_mode_, 1));
        std::uint64_t upper = 0;
        record->addr0 = shadow_[slot * width];
        record->addr1 = prores_mode_ >= 2 ? shadow_[slot * width + 1] : 0;
        if (!receive_ && (result & kWaitAbort)) {
            DMA_LOG(Default, ": HW abort detected @ %d", d_ + 1);
            // An aborted buffer counts as taken only if its record also has the end bit and
            // something is outstanding. The caller still gets its address, filled in above.
            if ((result & kWaitEnd) && s_ != d_) {
                d_ += 1;
            }
            result |= kWaitAbortConsumed;
            error_mark = true;
        } else {
            if (receive_) {
                if (prores_mode_ == 0) {
                    record->valid0 = static_cast<std::uint32_t>(transfer_size_);
                    record->frame0 = bytes0;
                } else {
                    record->valid0 = frame_len0;
                    record->frame0 = bytes0;
                    record->valid1 = frame_len1;
                    record->frame1 = bytes1;
                }
                // The frame was longer than the buffer. With a transfer size of 1000 and a frame
                // of 1200, valid0 is 1000, the bytes usable in the buffer, and frame0 is 1200, the
                // real length.
                if (w[0] & 0x80) {
                    if (frame_len0 > transfer_size_) {
                        record->valid0 = static_cast<std::uint32_t>(transfer_size_);
                        record->frame0 = frame_len0;
                    }
                    if (prores_mode_ >= 2 && frame_len1 > transfer_size_) {
                        record->valid1 = static_cast<std::uint32_t>(transfer_size_);
                        record->frame1 = frame_len1;
                    }
                }
                if (w[0] & 0x20) {
                    // Losing the stream also ends the frame, so the caller sees an end flag even
                    // when the record had none. It is an error only when no stop was under way.
                    result |= kWaitEnd;
                    if (stopping_) {
                        DMA_LOG(Info, ": stream stopped @ %d", d_ + 1);
                    } else {
                        DMA_LOG(Info, ": stream lost detected @ %d", d_ + 1);
                        error_mark = true;
                    }
                } else if (bytes0 == 0 || (prores_mode_ >= 2 && bytes1 == 0)) {
                    if (stopping_) {
                        DMA_LOG(Info, ": stopping stream @ %d", d_ + 1);
                    } else {
                        DMA_LOG(Error, ": zero frame detected @ %d", d_ + 1);
                        error_mark = true;
                    }
                }
                // The buffer now belongs to the application until it comes back through the
                // receive form of set.
                g_ += 1;
                upper = timestamp;
            } else {
                // The status bit is sampled at the first completion only; its value is remembered
                // and reported with every later buffer until a new start or restart samples it
                // again.
                if (!first_done_) {
                    old_timestamp_ = (status() & kOldTimestamp) != 0;
                    if (old_timestamp_) {
                        DMA_LOG(Default, ": old-timestamp detected @ %d", d_ + 1);
                    }
                }
                if (old_timestamp_) {
                    result |= kWaitOldTimestamp;
                }
            }
            d_ += 1;
        }
        if (error_mark) {
            e_ += 1;
        }
        // True once per run, because the counts start from zero again whenever first_done_ has
        // been cleared for a new one.
        if (d_ == 1 && !first_done_) {
            first_done_ = true;
            result |= kWaitFirst;
        }
        const qvn::LogType level = error_mark ? qvn::LogType::Default : qvn::LogType::Debug;
        if (error_mark || trace_ || c_log_trace_on) {
            if (stride == c_wb_size_r2) {
                qvn::log(
                    kCategory, level,
                    "[%d]  qvn_zir_dma::%s[%s](): WB[%016llx%016llx%016llx] @ %p(%ld) [s:%d,d:%d,g:%d,e:%d]",
                    __LINE__, __func__, name_, static_cast<unsigned long long>(w[2]),
                    static_cast<unsigned long long>(w[1]), static_cast<unsigned long long>(w[0]),
                    static_cast<const volatile void*>(words), static_cast<long>(slot), s_, d_, g_, e_);
            } else {
                qvn::log(kCategory, level,
                         "[%d]  qvn_zir_dma::%s[%s](): WB[%016llx%016llx] @ %p(%ld) [s:%d,d:%d,g:%d,e:%d]",
                         __LINE__, __func__, name_, static_cast<unsigned long long>(w[1]),
                         static_cast<unsigned long long>(w[0]), static_cast<const volatile void*>(words),
                         static_cast<long>(slot), s_, d_, g_, e_);
            }
        }
        // The receive timestamp travels in the upper 32 bits, above the flags; for transmit that
        // half is 0.
        return result | (upper << 32);
    }

    if (wait_mode_ == wait_mode::sleep) {
        rounds_ += 1;
        // Before the first received frame the report waits ten times longer, 20000 polls. The
        // remainder is 0 before any record, since rounds_ then starts at 0, and 1 afterwards.
        const std::uint32_t period = d_ > 0 ? report_interval_ : report_interval_ * (receive_ ? 10 : 1);
        if (period > 0 && rounds_ % period == (d_ > 0 ? 1u : 0u) && d_ != s_ && (!audio_ || d_ != 1)) {
            DMA_LOG(Default, ": wait event timedout(%d)[s:%d,d:%d,g:%d,e:%d]", rounds_ / report_interval_, s_,
                    d_, g_, e_);
        }
    }
    // Transmit only, while a pushed buffer is waiting for its record. The first report comes at
    // round 100 and repeats at 2000, 4000 and so on to 10000: five repeats, then silence until a
    // record arrives and clears stall_.
    if (!receive_ && s_ > 0 && s_ != d_ && stall_interval_ > 0 && rounds_ >= stall_interval_ &&
        rounds_ % stall_interval_ == 0) {
        if (!stall_) {
            stall_ = true;
            stall_repeats_ = 0;
            _log_wb_stall("WB-STALL");
        } else if (stall_repeats_ <= 4 && report_interval_ > 0 && rounds_ % report_interval_ == 0) {
            stall_repeats_ += 1;
            _log_wb_stall("WB-STALL(cont)");
        }
    }
    return kWaitNone;
}

bool n6k_dma::stop(bool keep_counts)
{
    DMA_TRACE("");
    if (!running_) {
        DMA_LOG(Error, ": not started yet");
        return false;
    }
    // Cleared before the engine is asked to stop, so set for transmit and wait refuse further work
    // even if the request times out.
    running_ = false;
    const std::uint32_t v = (control() & ~kEnable) | kStopRequest;
    const bool stopped = request_stop(v, std::chrono::microseconds(1), "stop");
    // The counts are cleared even after a timeout, unless the caller asked to keep them; stopping_
    // is then kept as well.
    if (!keep_counts) {
        DMA_LOG(Info, ": s:%d,d:%d,g:%d,e:%d", s_, d_, g_, e_);
        e_ = s_ = d_ = 0;
        if (g_ > 0) {
            DMA_LOG(Default, ": %d buffers are owned by app", g_);
            g_ = 0;
        }
        stopping_ = false;
    }
    return stopped;
}

bool n6k_dma::is_hw_running()
{
    // ready_ is tested first because a channel whose construction failed may have no register
    // window to read.
    return ready_ && (status() & kRunning) != 0;
}

std::chrono::microseconds n6k_dma::idle_period() const
{
    return wait_mode_ == wait_mode::poll ? std::chrono::microseconds(0) : std::chrono::microseconds(2000);
}

void n6k_dma::idle() const
{
    const auto period = idle_period();
    if (period.count() == 0) {
        // Poll mode gives up the processor without a fixed sleep, for the shortest delay before
        // the next look; sleep mode waits the full 2 ms.
        sched_yield();
    } else {
        std::this_thread::sleep_for(period);
    }
}

void n6k_dma::_log_wb_stall(const char* label)
{
    // Diagnosis only: it reads the slot wait is stuck on and changes neither the records nor the
    // counts. In the line below, done_n=1/1 means that both not-written markers are still in
    // place.
    const std::uint64_t slot = d_ % ring_size_;
    volatile std::uint32_t* words = record32(slot);
    const std::uint64_t last = words[record_stride() / 4 - 1];
    const std::uint64_t w0 =
        static_cast<std::uint64_t>(words[0]) | (static_cast<std::uint64_t>(words[1]) << 32);
    const std::uint64_t w1 =
        static_cast<std::uint64_t>(words[2]) | (static_cast<std::uint64_t>(words[3]) << 32);
    DMA_LOG(Default,
            " %s: no WB @ %d slot[%ld/%ld] wb=%016llx_%016llx st=%08x done_n=%d/%d [s:%d,d:%d,g:%d,e:%d]",
            label, d_ + 1, static_cast<long>(slot), static_cast<long>(ring_size_),
            static_cast<unsigned long long>(w0), static_cast<unsigned long long>(w1),
            static_cast<unsigned>(words[0]), static_cast<int>((words[0] >> 23) & 1),
            static_cast<int>(last & 1), s_, d_, g_, e_);
    const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::int8_t>(prores_mode_, 1));
    if (prores_mode_ >= 2) {
        DMA_LOG(Default, " %s:   expect addr %016llx,%016llx", label,
                static_cast<unsigned long long>(shadow_[slot * width]),
                static_cast<unsigned long long>(shadow_[slot * width + 1]));
    } else {
        DMA_LOG(Default, " %s:   expect addr %016llx", label,
                static_cast<unsigned long long>(shadow_[slot * width]));
    }
    std::uint32_t ring_done = 0;
    // One bit per slot in a 32-bit mask, so the dump stops at 32 slots even when the ring is
    // larger.
    const std::uint64_t shown = std::min<std::uint64_t>(ring_size_, 32);
    for (std::uint64_t i = 0; i < shown; ++i) {
        const auto* rec = reinterpret_cast<volatile std::uint32_t*>(wb_user_ + i * c_wb_size);
        if ((rec[0] & kWbNotWritten) == 0) {
            ring_done |= 1u << i;
        }
    }
    DMA_LOG(Default, " %s:   ring_done=%08x poll_idx=%ld", label, ring_done, static_cast<long>(slot));
}
