#pragma once
// The ancillary-data (ST 2110-40) DMA engine of one opened ST 2110 function.
//
// Send pipes: a sender asks for a free descriptor id (wait_descriptor_space),
// fills that id's packet buffer and queues a descriptor with its
// presentation time (push_descriptor). The frame-rate thread of the pipe's
// rate hands the descriptors due in the current frame period to the driver,
// in submissions of at most kMaxSubmission; the TX write-back thread retires
// them from the TX write-back ring and wakes senders.
// Receive pipes: the RX write-back thread polls the RX ring and queues one
// (queue flag, id) per received packet; the RX callback thread hands them to
// the pipe's callback (or pop_writeback_info takes them).
//
// The engine reaches the card only through the four registered callables,
// so it runs against any substitute for them.
//
// Threads: TX write-back (woken by the frame-rate threads' kick after a
// submission, by interrupt 52, and by a sender waiting for an id the card
// holds), RX write-back (polls), RX callback (polls), one frame-rate
// thread per send rate in use (woken by frame pulses, interrupt 6, and by
// its period deadline); callers' threads for the pipe operations; the
// driver client's interrupt thread for the wake-ups.
// Lock order: engine mutex -> frame-rate thread mutex -> pipe mutex;
// frame-rate thread mutex -> TX write-back thread mutex (the kick, with no
// pipe mutex held); TX write-back thread mutex -> pipe mutex. A waiting
// sender wakes the TX write-back thread with no pipe mutex held. The pipe
// maps are copy-on-write snapshots read without a lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "streaming/core/api/qvn_api.h"

using zir_anc_func_set_descriptor = std::function<int(bool is_rx, std::uint32_t& count, std::uint64_t* descriptors)>;
using zir_anc_func_read_pci = std::function<int(std::uint64_t offset, std::uint64_t* value)>;
using zir_anc_func_write_pci = std::function<int(std::uint64_t offset, std::uint32_t& value)>;
using zir_anc_func_get_epoch_time = std::function<int(std::uint64_t* time)>;
// Returns true when the callee took the entry.
using zir_anc_rx_callback = std::function<bool(std::uint8_t queue_flag, std::uint16_t id)>;

inline constexpr std::uint64_t kAncTxIndexRegister = 0x2016200;
inline constexpr std::uint64_t kAncRxIndexRegister = 0x201E200;

struct anc_desc_info {
    enum : std::uint32_t { queued = 1, submitted = 3, expired = 4 };
    std::uint32_t state = queued;
    std::uint64_t bus_address = 0;
    std::uint64_t size = 0;    // bytes
    std::uint64_t time = 0;    // presentation time, TAI ns
    std::uint16_t id = 0;
};

struct anc_writeback {
    std::uint32_t value = 0;   // bit 0 queue flag, bits 16-31 descriptor id
};

struct tx_desc_manager {
    std::vector<anc_desc_info> list;  // guarded by mutex
    std::condition_variable cv;       // space freed
    std::atomic<bool> space_freed{false};
    std::mutex mutex;
    std::uint16_t last_id = 0;        // guarded by mutex
    std::uint64_t expired = 0;        // descriptors dropped as late, not yet taken; guarded by mutex
};

struct rx_writeback_manager {
    std::deque<anc_writeback> queue;  // guarded by mutex
    std::condition_variable cv;
    std::atomic<bool> has_data{false};
    std::mutex mutex;
};

class zir_anc_macOS_pipe {
public:
    zir_anc_macOS_pipe(bool is_rx, std::uint8_t pipe, qvn_frame_rate_t rate, zir_anc_rx_callback callback);

    const std::uint8_t is_rx;
    const std::uint8_t pipe_num;
    const qvn_frame_rate_t rate;
    std::atomic<bool> active{false};
    tx_desc_manager tx;
    rx_writeback_manager rx[2];
    const zir_anc_rx_callback callback;

    // Wakes every waiter of the pipe (space and both queues).
    void notifyAll();
    // Empties the descriptor list and both queues.
    void clear();
};

using zir_anc_pipe_ptr = std::shared_ptr<zir_anc_macOS_pipe>;

class zir_anc_macOS_resource {
public:
    using Map = std::unordered_map<std::uint8_t, zir_anc_pipe_ptr>;

    zir_anc_macOS_resource();
    void add_pipe(std::uint8_t pipe, zir_anc_pipe_ptr p);
    void remove_pipe(std::uint8_t pipe);
    zir_anc_pipe_ptr getAccessSharedPtr(std::uint8_t pipe) const;
    zir_anc_pipe_ptr getAccessActiveSharedPtr(std::uint8_t pipe) const;
    std::vector<zir_anc_pipe_ptr> getAllAccessSharedPtr() const;
    // A random order of the pipes whose space-freed flag (for_rx false) or
    // queue has-data flag (for_rx true) is set.
    std::vector<zir_anc_pipe_ptr> getAllAccessShuffleSharedPtr(bool for_rx) const;
    bool empty() const;

private:
    std::shared_ptr<const Map> snapshot() const;

    // Readers copy the pointer under the mutex and walk their snapshot
    // without it; a change publishes a new map.
    mutable std::mutex map_mutex_;
    std::shared_ptr<const Map> map_;
};

// Base of the engine's threads.
class ThreadManagerForANC {
public:
    virtual ~ThreadManagerForANC();
    // Starts the thread on run_thread and returns once the thread has
    // taken its starting point (ring index, first card time), so that
    // nothing the card writes after start() is missed. Throws
    // std::system_error when the thread cannot be started.
    void start();
    // Clears running, wakes and joins.
    void stop();
    // Sets the wake flag and notifies.
    void wake();

protected:
    // Nothing may escape it (the thread's top catches and ends quietly).
    virtual void run_thread();
    // Called by run_thread once its starting point is taken.
    void markStartedLocked();
    // Waits until `resource` has a pipe, wake() or stop() is called, or a
    // while has passed; clears the wake flag.
    void waitForPipe(const zir_anc_macOS_resource& resource);

    bool running_ = false;  // guarded by mutex_
    bool wake_ = false;     // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_; set once by stop()
    bool started_ = false;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

class WritebackThreadTX : public ThreadManagerForANC {
public:
    WritebackThreadTX(volatile std::uint8_t* ring, std::uint64_t entries, std::shared_ptr<zir_anc_macOS_resource> tx);
    ~WritebackThreadTX() override;
    void set_read_pci(zir_anc_func_read_pci f) { read_pci_ = std::move(f); }
    void set_get_epoch_time(zir_anc_func_get_epoch_time f) { get_epoch_time_ = std::move(f); }
    zir_anc_func_get_epoch_time get_epoch_time() const { return get_epoch_time_; }
    zir_anc_func_read_pci read_pci() const { return read_pci_; }
    // Interrupt 52.
    void wakeup(std::uint32_t value);

protected:
    void run_thread() override;

private:
    void pass();

    volatile std::uint8_t* ring_;
    std::uint64_t read_index_ = 0;
    const std::uint64_t entries_;
    std::uint64_t latest_write_index_ = 0;  // guarded by mutex_
    std::shared_ptr<zir_anc_macOS_resource> resource_;
    zir_anc_func_get_epoch_time get_epoch_time_;
    zir_anc_func_read_pci read_pci_;
};

class WritebackThreadRX : public ThreadManagerForANC {
public:
    WritebackThreadRX(volatile std::uint8_t* ring, std::uint64_t entries, std::shared_ptr<zir_anc_macOS_resource> rx);
    ~WritebackThreadRX() override;
    void set_read_pci(zir_anc_func_read_pci f) { read_pci_ = std::move(f); }
    void set_get_epoch_time(zir_anc_func_get_epoch_time f) { get_epoch_time_ = std::move(f); }
    void wakeup(std::uint32_t value);

protected:
    void run_thread() override;

private:
    volatile std::uint8_t* ring_;
    std::uint64_t read_index_ = 0;
    const std::uint64_t entries_;
    std::uint64_t latest_write_index_ = 0;  // guarded by mutex_
    std::shared_ptr<zir_anc_macOS_resource> resource_;
    zir_anc_func_get_epoch_time get_epoch_time_;
    zir_anc_func_read_pci read_pci_;
};

class CallbakThreadRX : public ThreadManagerForANC {
public:
    explicit CallbakThreadRX(std::shared_ptr<zir_anc_macOS_resource> rx);
    ~CallbakThreadRX() override;

protected:
    void run_thread() override;

private:
    std::shared_ptr<zir_anc_macOS_resource> resource_;
};

class FrequencyThread : public ThreadManagerForANC {
public:
    // Descriptors one submission carries: the driver client refuses 255 and
    // more, so a fuller pass is split.
    static constexpr std::uint32_t kMaxSubmission = 254;
    // Descriptors one pass collects at most.
    static constexpr std::uint32_t kMaxPass = 256;

    FrequencyThread(qvn_frame_rate_t rate, std::shared_ptr<zir_anc_macOS_resource> tx,
                    zir_anc_func_set_descriptor set_descriptor, zir_anc_func_get_epoch_time get_epoch_time,
                    zir_anc_func_read_pci read_pci, std::function<void()> kick);
    ~FrequencyThread() override;

    qvn_frame_rate_t rate() const { return rate_; }
    std::uint16_t reference_count = 1;  // guarded by the engine mutex
    // Records a pulse (PTP time, ns) and wakes the thread.
    void tick(std::uint64_t time_ns);

protected:
    void run_thread() override;

private:
    void pass(std::uint64_t period_ns, std::uint64_t lower, std::uint64_t upper);
    // Submits batch_[0, count) in pieces the driver takes; refused entries go
    // back to the queue. Caller holds mutex_.
    void submit(std::uint32_t count, const std::vector<std::pair<zir_anc_pipe_ptr, std::uint16_t>>& owners);

    const qvn_frame_rate_t rate_;
    std::uint32_t batch_count_ = 0;
    std::uint64_t previous_ = 0;     // period start handled last, TAI ns
    std::uint64_t batch_[2 * kMaxPass] = {};
    std::uint64_t tick_time_ = 0;    // latest pulse, TAI ns; guarded by mutex_
    std::shared_ptr<zir_anc_macOS_resource> resource_;
    zir_anc_func_set_descriptor set_descriptor_;
    zir_anc_func_get_epoch_time get_epoch_time_;
    zir_anc_func_read_pci read_pci_;
    std::function<void()> kick_;
};

class zir_anc_macOS_base {
public:
    zir_anc_macOS_base(volatile std::uint8_t* tx_ring, volatile std::uint8_t* rx_ring, std::uint32_t tx_entries,
                       std::uint32_t rx_entries);
    virtual ~zir_anc_macOS_base();
    zir_anc_macOS_base(const zir_anc_macOS_base&) = delete;
    zir_anc_macOS_base& operator=(const zir_anc_macOS_base&) = delete;

    void register_func_set_descriptor(const zir_anc_func_set_descriptor& f);
    void register_func_read_pci(const zir_anc_func_read_pci& f);
    void register_func_wrtie_pci(const zir_anc_func_write_pci& f);
    void register_func_get_epoch_time(const zir_anc_func_get_epoch_time& f);
    // Starts the TX write-back, RX write-back and RX callback threads.
    void configuration();

    int create_pipe_instance(std::uint8_t pipe, bool is_rx, qvn_frame_rate_t rate, const zir_anc_rx_callback& callback);
    int delete_pipe_instance(std::uint8_t pipe, bool is_rx);
    int start_pipe(std::uint8_t pipe, bool is_rx);
    int stop_pipe(std::uint8_t pipe, bool is_rx);
    // 0 queued; -1 no active send pipe or the id is still queued.
    int push_descriptor(std::uint8_t pipe, std::uint16_t id, std::uint64_t bus_address, std::uint64_t size,
                        std::uint64_t time);
    int remove_descriptor(std::uint8_t pipe, std::uint16_t id);
    // How many of the pipe's descriptors the frame-rate thread dropped
    // because their time had passed, since the last call (or the pipe's
    // start); 0 for a pipe that is not an active send pipe.
    std::uint64_t take_expired(std::uint8_t pipe);
    // 0 the id is free; 1 still in use after three 100-ms waits; -1 the pipe
    // is not an active send pipe (or stopped while waiting).
    int wait_descriptor_space(std::uint8_t pipe, std::uint16_t id);
    int push_writeback_info(std::uint8_t pipe, bool second, std::uint16_t id);
    // 0 with *id; -1 no active receive pipe; -2 the pipe stopped meanwhile.
    int pop_writeback_info(std::uint8_t pipe, bool second, std::uint16_t* id);

    void wakeup_thread_writebackTX(const std::uint32_t& value);
    void wakeup_thread_writebackRX(const std::uint32_t& value);
    // Interrupt 6: args[0] 6, args[1] the pulse bitmask, args[2..15] one
    // PTP time (seconds << 32 | ns) per set bit from the lowest.
    void wakeup_thread_freqThread(const std::uint64_t* args);
    int _wakeup_thread_freqThread(const qvn_frame_rate_t& rate, std::uint64_t value);

    int create_freqThread(const qvn_frame_rate_t& rate);
    int delete_freqThread(const qvn_frame_rate_t& rate);
    int delete_all_freqThread();
    bool check_run_freqThread(const qvn_frame_rate_t& rate);
    int reference_count_freqThread(const qvn_frame_rate_t& rate, const bool& increment, bool& reached_zero);

    static std::uint32_t get_bit_positon_epcpls(const qvn_frame_rate_t& rate);
    static qvn_frame_rate_t get_qvn_framerate(const std::uint32_t& mask);
    // Period of a rate in ns (40 ms for rates without a table entry).
    static std::uint64_t period_ns(qvn_frame_rate_t rate);
    // ST 2059 rate code of a rate; 0 when none.
    static int st2059_code(qvn_frame_rate_t rate);

    std::shared_ptr<zir_anc_macOS_resource> tx_resource() const { return tx_resource_; }
    std::shared_ptr<zir_anc_macOS_resource> rx_resource() const { return rx_resource_; }

private:
    FrequencyThread* findFreqLocked(qvn_frame_rate_t rate);
    int createFreqLocked(qvn_frame_rate_t rate);
    int deleteFreqLocked(qvn_frame_rate_t rate);

    std::shared_ptr<zir_anc_macOS_resource> tx_resource_;
    std::shared_ptr<zir_anc_macOS_resource> rx_resource_;
    std::unique_ptr<WritebackThreadTX> tx_thread_;
    std::unique_ptr<WritebackThreadRX> rx_thread_;
    std::unique_ptr<CallbakThreadRX> callback_thread_;
    std::mutex mutex_;  // the engine mutex
    std::vector<std::unique_ptr<FrequencyThread>> freq_threads_;  // guarded by mutex_
    zir_anc_func_set_descriptor set_descriptor_;
    zir_anc_func_read_pci read_pci_;
    zir_anc_func_write_pci write_pci_;
    zir_anc_func_get_epoch_time get_epoch_time_;
};

// Lowest set bit of `value` as a mask, its index in `position`; 0 (position
// unchanged) when value is 0.
std::uint32_t extract_bit_positions(std::uint32_t value, std::uint32_t& position);
