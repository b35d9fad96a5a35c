#pragma once
// One DMA channel of the card's ST 2110 function.
//
// The host pushes buffer addresses into the channel's descriptor FIFO (a
// register) and the FPGA writes one record per finished descriptor into a
// write-back ring in host memory. The channel has no thread: its owner (one
// card media device) calls `set` to queue buffers, `start`/`stop` to run
// the engine and `wait` to poll for finished descriptors.
//
// Registers are reached only through the register window given at
// construction; the write-back ring is plain host memory that the FPGA
// writes concurrently, read here through volatile accesses.
//
// Results are 64-bit: flags in the low half and, for `set`, the submitted
// and done counts in bits 32-47 and 48-63 (for `wait` of a receive channel,
// the frame timestamp in the upper half). See the constants below.
//
// A send engine can run dry between the status read of `set` and its push:
// the descriptor then waits in a stopped FIFO (the next restart drops it).
// The engine's "No-Desc" record, at that descriptor's slot, is what tells
// the owner: `wait` reports it (abort consumed) with the address of the
// descriptor that was never taken, and the owner treats everything still
// on the way as not sent.
//
// Hardware polls are bounded: a stop request the engine does not follow
// within `hw_poll_timeout()` ends the wait, and `last_error()` then reads
// QVN_ERR_TIMEOUT.
//
// Thread model: one thread at a time per channel (the owner serialises
// `set`, `wait` and `stop`). The class switches and the reset pattern are
// process-wide; the reset pattern is built once under its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "streaming/zir/fpga/n6k_register_window.h"

struct n6k_set_buf {
    std::uint64_t addr0 = 0;
    std::uint32_t size0 = 0; // bytes
    std::uint64_t addr1 = 0; // ProRes mode 2 only
    std::uint32_t size1 = 0;
};

struct n6k_wait_data {
    std::uint64_t addr0 = 0;
    std::uint32_t valid0 = 0; // receive: bytes valid in buffer 0
    std::uint32_t frame0 = 0; // receive: frame length of buffer 0
    std::uint64_t addr1 = 0;
    std::uint32_t valid1 = 0;
    std::uint32_t frame1 = 0;
};

class n6k_dma {
public:
    struct memory_info {
        std::uint64_t user_address = 0; // this process's mapping of the write-back area
        std::uint64_t bus_address = 0;  // the same area as the card addresses it
        std::uint64_t size = 0;         // bytes
    };

    enum class wait_mode { poll, sleep };

    static constexpr std::uint64_t c_wb_size = 16;
    static constexpr std::uint64_t c_wb_size_r2 = 24;
    static constexpr std::uint64_t c_wb_max_num = 128;
    static bool c_log_trace_on;

    // Register offsets inside a channel's 256-byte block.
    static constexpr std::uint64_t kControl = 0x00;
    static constexpr std::uint64_t kStatus = 0x04;
    static constexpr std::uint64_t kDescriptor = 0x08;
    static constexpr std::uint64_t kTransferSize = 0x10;
    static constexpr std::uint64_t kWbCount = 0x14;
    static constexpr std::uint64_t kWbAddress = 0x18;
    static constexpr std::uint64_t kStartTime = 0x2C;
    static constexpr std::uint64_t kByteCount = 0x40;

    // Result flags of `set`.
    static constexpr std::uint64_t kSetFifoFull = 0x1;
    static constexpr std::uint64_t kSetStarted = 0x2;
    static constexpr std::uint64_t kSetNotRunning = 0x8;
    static constexpr std::uint64_t kSetStopped = 0x10;
    static constexpr std::uint64_t kSetLastReleased = 0x20;
    static constexpr std::uint64_t kSetWrongDirection = 0x80;
    static constexpr std::uint64_t kSetNotStarted = 0x84;
    // Result flags of `wait`.
    static constexpr std::uint64_t kWaitEnd = 0x1;
    static constexpr std::uint64_t kWaitLengthsValid = 0x2;
    static constexpr std::uint64_t kWaitOutOfBounds = 0x4;
    static constexpr std::uint64_t kWaitStreamLost = 0x8;
    static constexpr std::uint64_t kWaitTooLong = 0x10;
    static constexpr std::uint64_t kWaitAbort = 0x20;
    static constexpr std::uint64_t kWaitNoDesc = 0x40;
    static constexpr std::uint64_t kWaitBit6 = 0x80;
    static constexpr std::uint64_t kWaitOldTimestamp = 0x100;
    static constexpr std::uint64_t kWaitNone = 0x200;
    static constexpr std::uint64_t kWaitAbortConsumed = 0x1000;
    static constexpr std::uint64_t kWaitFirst = 0x2000;
    static constexpr std::uint64_t kWaitBadCapacity = 0x8000;
    static constexpr std::uint64_t kWaitNotStarted = 0x8800;

    // `channel`: the pipe's channel number; `window`: the function's DMA
    // register window (BAR + 0x2000000); `prores_mode`: 0, 1 or 2. Never
    // throws; test `ready()` afterwards.
    n6k_dma(std::int16_t channel, bool receive, bool audio, std::shared_ptr<n6k_register_window> window,
            memory_info wb, std::int8_t prores_mode);
    ~n6k_dma() = default;
    n6k_dma(const n6k_dma&) = delete;
    n6k_dma& operator=(const n6k_dma&) = delete;

    std::uint64_t set(unsigned long* addresses); // receive
    bool start(bool use_event);
    std::uint64_t set(unsigned int start_time, bool restart, n6k_set_buf* request); // send
    // Returns at once; kWaitNone when no record is there yet.
    std::uint64_t wait(n6k_wait_data* record, unsigned long capacity);
    // The pause between two empty polls (a yield when the channel is woken
    // by events, 2 ms otherwise). Touches no channel state, so a caller
    // serialising channel calls pauses outside its lock: sleeping under it
    // starves the thread that queues buffers.
    void idle() const;
    // How long `idle` sleeps; zero when it only yields. A caller that can be
    // woken (by a stop) waits this long on its own condition instead.
    std::chrono::microseconds idle_period() const;
    // True when the channel was running and the engine stopped; false with
    // last_error() QVN_ERR_TIMEOUT when it did not stop in time (the channel
    // counts as stopped either way).
    bool stop(bool keep_counts);
    bool is_hw_running();
    void _log_wb_stall(const char* label);

    bool ready() const { return ready_; }
    // 0, or QVN_ERR_TIMEOUT after a hardware poll that ran out of time.
    std::uint32_t last_error() const { return last_error_; }
    const char* name() const { return name_; }
    std::uint16_t fifo_depth() const { return fifo_depth_; }
    std::uint64_t ring_size() const { return ring_size_; }
    bool running() const { return running_; }
    std::uint32_t submitted() const { return s_; }
    std::uint32_t done() const { return d_; }
    std::uint32_t granted() const { return g_; }
    std::uint32_t errors() const { return e_; }

    // Set by the owning device.
    void set_transfer_size(std::uint64_t bytes) { transfer_size_ = bytes; }
    std::uint64_t transfer_size() const { return transfer_size_; }
    void set_descriptor_period(double ns) { descriptor_period_ = ns; }
    double descriptor_period() const { return descriptor_period_; }
    void set_frame_divisor(std::int8_t k) { frame_divisor_ = k; }
    std::int8_t frame_divisor() const { return frame_divisor_; }
    void set_jpegxs(bool on) { jpegxs_ = on; }
    // Set by the receive device for the length of its stop: end-of-stream
    // records then read as the stop they are, not as errors. Read by the
    // worker's waits, written from the stopping thread.
    void set_stopping(bool on) { stopping_.store(on); }
    bool stopping() const { return stopping_.load(); }
    // The channel's own trace switch (beside the class-wide one).
    void set_trace(bool on) { trace_.store(on); }
    bool trace() const { return trace_.load(); }

    // Longest wait for the engine to follow a stop request; process-wide.
    static void set_hw_poll_timeout(std::chrono::microseconds limit);
    static std::chrono::microseconds hw_poll_timeout();

private:
    std::uint64_t block(std::uint64_t reg) const { return block_ + reg; }
    std::uint32_t control() { return window_->read32(block(kControl)); }
    std::uint32_t status() { return window_->read32(block(kStatus)); }
    std::uint64_t record_stride() const { return (receive_ && prores_mode_ >= 2) ? c_wb_size_r2 : c_wb_size; }
    volatile std::uint32_t* record32(std::uint64_t slot) const;
    bool record_written(std::uint64_t slot) const;
    void reset_record(std::uint64_t slot, std::uint64_t bytes);
    std::uint64_t flags_for(std::uint32_t n) const;
    std::uint64_t counts(std::uint64_t flags) const;
    // Writes `value` to control until the engine reports stopped or the
    // poll time runs out; false on time-out.
    bool request_stop(std::uint32_t value, std::chrono::microseconds step, const char* function);

    std::atomic<bool> trace_{false};
    bool receive_ = false;
    bool audio_ = false;
    bool jpegxs_ = false;
    std::int8_t prores_mode_ = 0;
    wait_mode wait_mode_ = wait_mode::poll;
    std::shared_ptr<n6k_register_window> window_;
    std::uint64_t block_ = 0;
    std::uint64_t wb_user_ = 0;
    std::uint64_t wb_bus_ = 0;
    bool running_ = false;
    bool first_done_ = false;
    std::atomic<bool> stopping_{false};
    bool old_timestamp_ = false;
    std::vector<std::uint64_t> shadow_;
    bool ready_ = false;
    std::uint16_t fifo_depth_ = 0;
    std::uint64_t transfer_size_ = 0;
    double descriptor_period_ = 0;
    std::int8_t frame_divisor_ = 1;
    std::uint32_t s_ = 0, d_ = 0, g_ = 0, e_ = 0;
    std::uint32_t rounds_ = 0;
    std::uint32_t report_interval_ = 0;
    std::uint64_t ring_size_ = 1;
    char name_[12] = {};
    bool stall_ = false;
    std::uint32_t stall_repeats_ = 0;
    std::uint32_t stall_interval_ = 0;
    std::uint32_t last_error_ = 0;
};
