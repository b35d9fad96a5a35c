#pragma once
// The receive direction of a card media device: joins the stream's
// multicast groups through the card's HPS, keeps the FPGA's receive DMA
// channel fed with the device's ring of DMA buffers, runs a worker that
// collects completed buffers and restarts the channel when the stream was
// lost or the hardware ran dry, and hands completed buffers to the reader.
// Ancillary-data devices serve single packets from the card's
// ancillary-data engine instead.
//
// Buffers are not lent exclusively: a buffer from get_buf stays whole until
// the channel wraps around the ring. put_buf reports a reader that was
// overtaken (its record's status gets kQvnRxStatusOverwritten and the
// behind flag is set), and get_buf marks a buffer handed out while the ring
// was full (kQvnRxStatusBehind / kQvnRxStatusOverrun).
//
// When the channel cannot be restarted, the worker logs it once, marks the
// device halted (dev_info's `halted`, get_buf false without would-block)
// and waits for the stop instead of retrying.
// The same happens when the card's driver host goes away (dev_info's
// `driver_lost` as well); wait_set then answers at once that the device no
// longer runs, and stop leaves the card's registers alone.
//
// Thread model: the streaming thread calls the interface; the worker thread
// meets it under the device lock; the completion signal wakes get_buf,
// wait_set, start (worker running) and stop (worker ended).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

#include "streaming/core/util/qvn_finally.h"
#include "streaming/zir/device/media_device_zir.h"

class media_device_zir_rx : public media_device_zir<qvn_media_device_if_rx> {
public:
    media_device_zir_rx(qvn_net_device* primary, qvn_net_device* secondary);
    ~media_device_zir_rx() override;

    bool init_media_config(const qvn_media_config* config) override;
    bool ip_config(const qvn_ip_config* config) override;
    bool start() override;
    bool stop() override;

    bool dev_info(device_info& info) override;
    bool wait_set(bool& ready, std::int32_t timeout_us) override;
    bool get_buf(qvn_media_buffer* buffers, bool& would_block) override;
    bool put_buf(qvn_media_buffer* buffer, bool* behind) override;
    bool get_rtp_buf(std::size_t interface, std::uint8_t** packet, bool& empty) override;

    // True once the worker gave up on a channel it could not restart.
    bool halted() const;
    bool joined(int leg) const { return joined_[leg & 1]; }

protected:
    void detach_direction() override;

    std::uint32_t streams() const { return prores_ == 2 ? 2u : 1u; }
    bool _start_dma(qvn_finally* undo);
    // Whether the ring's next entry goes to the card now, `done` entries
    // being taken off its queue first (lock_ held): its last unit given back
    // by the reader, or the card short of entries otherwise. A held entry
    // given to the card may be written again before the reader gives it
    // back; put_buf tells it by the entries queued since.
    bool _requeue_due_locked(std::uint64_t done) const;
    // The ring's next entry, counted as given to the card, where it is due
    // (`_requeue_due_locked`, lock_ taken here); false: none is.
    bool _take_entry(std::uint64_t done, unsigned long (&addresses)[2]);
    bool _get_buf(bool first);
    // Ends receiving for good once the card's driver host has gone; false
    // (the worker's "stop reading") always.
    bool _halt_lost_driver();
    bool _igmp_join();
    bool _igmp_leave();
    void worker();
    bool stop_locked();

    bool joined_[2] = {false, false};
    std::deque<qvn_media_buffer_info> queue_;
    bool receiving_ = false;
    std::uint64_t queued_ = 0;
    // The highest `queued_` of the run: a restart counts the queue again
    // from what completed, but the card may have begun the entries after.
    std::uint64_t given_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t released_ = 0;
    std::uint64_t restart_mark_ = 0;
    std::uint64_t out_of_bounds_ = 0;
    std::uint64_t overwritten_ = 0;
    std::thread worker_;
    std::int16_t worker_state_ = -1;
    std::condition_variable cv_;
    bool halted_ = false;  // guarded by the device lock
};
