#pragma once
// The card send device: one send pipe of the card's ST 2110 function.
//
// Video and audio ("media" devices): the send capsulation fills the
// device's DMA buffers and queues each with `set_buf` and a return
// callback. The device checks the buffer's timing, hands it to the DMA
// channel with its RTP timestamp as the engine's start time, and gives the
// buffer back through its callback exactly once: when the card has sent
// it, or when the device decided not to send it (the status word then says
// why, see the kQvnTxStatus* flags). A garbage-collection worker, running
// while the device is started, polls the channel's write-back ring and
// returns finished buffers; when the engine stops (starved, aborted, or
// stalled) it runs a cleaning pass that returns everything still queued.
// With nothing queued and nothing left to flush no write-back can come:
// the worker then sleeps on its condition, which the next queued buffer
// and the stop signal, so an idle started stream costs no CPU. A stop
// wakes it for one cleaning pass that returns everything still queued;
// it then sleeps again until the stop ends it.
// Buffers that `set_buf` skips are returned through the completion thread
// before `set_buf` returns.
//
// Ancillary data: no DMA channel; `get_rtp_buf` lends the packet slot of
// the next descriptor id of this pipe in the card's ancillary-data packet
// buffer and `commit_rtp` queues it on the ancillary-data engine with its
// presentation time, one RTP packet at a time.
//
// Status flags of a returned buffer:
//   kQvnTxStatusNotSent (0x1)          the card did not send it; set on every
//                                      buffer that was not sent
//   kQvnTxStatusFlushedAfterError (0x2) with 0x1 and 0x4: a write-back error
//                                      started the clean-up that returned it
//   kQvnTxStatusFlushed (0x4)          with 0x1: returned by a clean-up pass
//                                      after it had been queued (without it,
//                                      0x1 means skipped by set_buf)
//   kQvnTxStatusFirstStart (0x100)     this buffer started the engine first
//   kQvnTxStatusRestart (0x200)        this buffer restarted the engine
//
// Threads: the caller of set_buf / get_rtp_buf / commit_rtp (one streaming
// thread); the thread calling start and stop; the worker (from start to
// stop); the completion thread (from init_media_config to destruction).
// Lock order: operation mutex -> device lock -> worker lock -> channel
// mutex; the completion lock is taken on its own. The worker calls return
// callbacks with no lock held; the completion thread calls them with the
// completion lock held. The DMA channel is only ever used under the
// channel mutex: the caller of set_buf queues, the worker polls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "streaming/zir/device/media_device_zir.h"

class media_device_zir_tx final : public media_device_zir<qvn_media_device_if_tx> {
public:
    // Empty polls of a send channel (2 ms each in its sleep-mode wait)
    // before the worker looks for a stalled write-back.
    static constexpr std::uint32_t c_stall_threshold = 400;
    // A buffer whose presentation time is closer than this when it would
    // start the engine is late (ns).
    static constexpr std::uint64_t c_lateness_margin_ns = 150000;
    // Longest wait of set_buf for the card (FIFO space, a drained engine, a
    // cleaning pass), at least: a live card frees a slot within a few frame
    // periods and a stalled one is flushed within seconds.
    static constexpr std::chrono::milliseconds c_card_wait_limit{10000};
    // How often a waiting set_buf and the idle worker look for a lost
    // driver host.
    static constexpr std::chrono::milliseconds c_liveness_period{50};

    // Takes ownership of both records; either may be null.
    media_device_zir_tx(qvn_net_device* primary, qvn_net_device* secondary);
    ~media_device_zir_tx() override;

    bool init_media_config(const qvn_media_config* config) override;
    bool ip_config(const qvn_ip_config* config) override;
    bool start() override;
    bool stop() override;

    bool dev_info(device_info& info) override;
    bool set_buf(qvn_media_buffer* buffer, bool& retry) override;
    bool is_put(qvn_media_buffer* buffer) override;
    bool set_buf(qvn_media_buffer* buffer, std::function<void(qvn_media_buffer*)> done) override;
    bool get_rtp_buf(std::uint8_t** packet, bool& busy) override;
    bool commit_rtp(std::uint16_t size, std::uint64_t time, bool* unused) override;
    std::int16_t get_payload_size() override;
    // For tests: how often the worker has polled the channel so far, and
    // whether it now sleeps for want of anything to collect.
    std::uint64_t worker_polls() const { return worker_polls_.load(); }
    bool worker_parked() const { return worker_parked_.load(); }
    // Send buffers belong to their owner's map; nothing to free here.
    void free_device_buffers() {}

    // Result of the timing check of one buffer (exposed for tests).
    struct timing {
        bool ok = true;
        std::uint64_t now = 0;     // TAI ns; 0 when not read
        std::int64_t diff = -1;    // now - presentation time, ns
        std::int32_t ts_jump = 0;  // RTP ticks
        int reason = 0;            // 0 none, 1 time, 2 alignment
    };

protected:
    void detach_direction() override;

private:
    struct completion {
        qvn_media_buffer* buffer = nullptr;
        std::function<void(qvn_media_buffer*)> done;
        std::uint64_t addr0 = 0;
    };

    // Called with the device lock held.
    timing prepare_set(const qvn_media_buffer& buffer);
    // Both with the worker lock held (through `lock`); false when the device
    // started stopping meanwhile, its driver host went away or the card did
    // not get there within the wait limit (logged).
    bool wait_drained(std::unique_lock<std::mutex>& lock, bool engine_stopped);
    bool wait_worker(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until);
    // The wait limit of this device: c_card_wait_limit, or four passes of the
    // whole FIFO when that takes longer.
    std::chrono::milliseconds card_wait_limit() const;
    // Returns a skipped buffer through the completion thread and waits
    // until its callback has run.
    void hand_off(qvn_media_buffer* buffer, std::function<void(qvn_media_buffer*)>& done);
    void completion_thread();
    void gc_worker();
    // Nothing queued, no cleaning pass, nothing left to flush and, while
    // stopping, the stop's cleaning pass done: the worker has nothing to
    // poll for. Worker lock held.
    bool idle_locked() const;
    // True when the worker should treat the channel as stopped (forced).
    bool stall_recovery(std::uint32_t empty_polls);
    // The checks a buffer call starts with (attached, of this device's kind
    // — `per_packet_call` for the ancillary calls —, started, argument
    // given); false with the refusal logged under `function`.
    bool callable(const char* function, bool per_packet_call, bool have_argument);
    // The two non-blocking buffer calls, which this device does not offer.
    bool refuse_non_blocking(const char* function);
    // The engine stopped with every buffer returned: nothing is left to
    // flush. Worker lock held.
    void note_drained_locked();
    bool start_worker();
    void stop_worker();
    void stop_completion_thread();
    // Stops the pipe and its DMA channel or ancillary pipe and lets go of
    // the port claims; `dma_running` when the channel was started.
    void stop_hardware(bool dma_running);
    std::uint64_t width() const { return prores_ > 1 ? prores_ : 1; }
    // The card's PTP time in ns (0 when it cannot be read); unlike tai(), it
    // takes no operation lock, so set_buf may read it under the device lock.
    std::uint64_t card_time() const;
    bool stopping() const { return stopping_flag_.load(); }

    // Garbage-collection worker; state 0 requested, 1 running, -1 ended.
    std::thread worker_;
    std::int16_t worker_state_ = -1;               // worker lock
    std::vector<completion> table_;                // worker lock
    std::uint64_t fifo_depth_ = 0;                 // worker lock
    bool first_start_pending_ = false;             // worker lock
    std::uint64_t desc_index_ = 0;                 // device lock and, for media, worker lock
    std::uint64_t skipped_ = 0;                    // worker lock
    std::uint64_t align_adjust_ = 0;               // device and worker lock
    std::uint64_t hw_wait_count_ = 0;              // worker lock
    std::uint64_t start_count_ = 0;                // worker lock
    std::int64_t first_buffer_mark_ = 0;           // device lock
    std::atomic<bool> deadline_pending_{false};
    bool first_done_seen_ = false;                 // worker lock
    std::uint64_t W_ = 0, Rd_ = 0, outstanding_ = 0, flushed_to_ = 0;  // worker lock
    std::uint64_t error_flush_count_ = 0;          // worker lock
    std::int16_t cleaning_ = -1;                   // worker lock; -1 idle
    bool cleaning_after_error_ = false;            // worker lock
    std::mutex worker_mutex_;
    std::condition_variable worker_cv_;
    std::int64_t late_start_mark_ = -1;            // worker lock
    std::uint64_t sent_ = 0, flushed_after_error_ = 0, sent_late_ = 0;  // worker lock
    std::uint64_t anc_slot_base_ = 0;
    std::uint32_t previous_ts_ = 0;                // device lock
    bool error_reset_pending_ = false;             // worker lock
    bool stall_latch_ = false;                     // worker lock
    bool stop_flushed_ = false;                    // worker lock; a cleaning pass ended while stopping
    std::mutex channel_mutex_;                     // guards dma_ calls while started
    std::atomic<std::uint64_t> worker_polls_{0};
    std::atomic<bool> worker_parked_{false};

    // Completion thread; state 0 starting, 1 running, -1 ended.
    std::thread completion_;
    std::int16_t completion_state_ = -1;           // completion lock
    completion handoff_;                           // completion lock
    std::mutex completion_mutex_;
    std::condition_variable completion_cv_;

    std::atomic<bool> stopping_flag_{false};
    std::atomic<bool> running_{false};  // started and not yet stopped
};
