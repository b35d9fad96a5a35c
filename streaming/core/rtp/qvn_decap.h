#pragma once
// The software receive capsulation: takes RTP packets of one stream from
// the two legs (0 primary, 1 secondary) through a per-packet receive
// backend, finds the start of the stream at a marker packet, places every
// packet into the unit (frame) it belongs to, merges the legs packet by
// packet as a SMPTE ST 2022-7 hitless receiver and hands each unit to the
// receive FIFO at its due time. Ancillary data (RFC 8331 payloads) is the
// media type it runs.
//
// Thread model: configuration, start and stop on the stream's thread while
// the capsulation is not registered; play and everything under it on the
// scheduler thread; get_status on any thread (it meets the scheduler at a
// one-byte status lock the scheduler only ever tries); player_unregister_cb
// on the unregistering thread.
//
// Memory: packets are copied once, into a per-leg ring of entries (the
// hitless FIFOs); units reach the reader as pointers into it. Every length
// that comes from the wire is bounded by the entry before it is stored.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/core/rtp/qvn_anc_rx_slot.h"
#include "streaming/core/rtp/qvn_rtp_if.h"

class qvn_decap : public qvn_capsulation, public qvn_player_unregister_cb {
public:
    // Entry of a hitless FIFO: a copy of one received packet.
    static constexpr std::uint32_t kEntrySize = 536;
    static constexpr std::uint32_t kEntryPayload = 14;        // payload starts here
    static constexpr std::uint32_t kEntrySizeField = 528;     // payload bytes kept
    static constexpr std::uint32_t kEntrySeqField = 532;      // extended sequence number
    // Per FIFO slot: 33 lengths, padded so that the 33 entries after them
    // (16 bytes each, holding a pointer) are 8-byte aligned.
    static constexpr std::uint32_t kSlotLengths = 72;
    static constexpr std::uint32_t kSlotTables = kSlotLengths + 528;

    // Status words (qvn_capsulation_status) the de-packetiser fills.
    enum Word : std::uint32_t {
        kActive = 2,
        kStreamLost = 3,
        kStreamDetect = 5,
        kResets = 7,
        kDelivered = 14,
        kHitlessLost = 15,
        kReceived = 17,
        kPacketLost = 19,
        kDiscontinuous = 21,
        kUnderflow = 23,
        kOverflow = 25,
        kAbnormalSeq = 27,
        kErrorWindow = 29,
        kXBit = 30,
        kPBit = 31,
        kPushes = 32,
        kTakes = 34,
        kOccupancy = 36,
    };

    // `flag` is kept and not used. `factory` makes the backend at
    // settings_child; empty: the card backend.
    explicit qvn_decap(bool flag, qvn_rcv_factory factory = {});
    ~qvn_decap() override;
    qvn_decap(const qvn_decap&) = delete;
    qvn_decap& operator=(const qvn_decap&) = delete;

    std::int32_t settings_child() override;
    std::int32_t set_ip_conf_child() override;
    void start() override;
    void stop() override;
    bool play(std::uint64_t now) override;
    void get_status(qvn_capsulation_status* status) override { get_status(*status, false); }
    void get_status(qvn_capsulation_status& status, bool clear);
    void player_unregister_cb() override;

    void set_y_dim_for_mview(std::uint8_t v) { y_dim_ = v; }
    std::uint64_t get_first_subframe_playout_time_ns(std::uint64_t t) const;

    // For tests: 0 waiting for the start, 3 running.
    std::uint32_t state() const { return state_; }
    qvn_rcv_if* backend() { return backend_.get(); }

private:
    struct block_info {
        std::array<std::uint32_t, 2> leg_count{};
        std::array<std::vector<std::uint16_t>, 2> leg_list;
        std::uint64_t arrival_time = 0;
        std::uint32_t first_seq = 0;
        std::uint32_t rtp_timestamp = 0;
        std::uint32_t rx_rtp_timestamp = 0;
        std::uint64_t playout_time = 0;
        std::uint8_t closed = 0;
        std::uint32_t stored_count = 0;
        std::int64_t lowest_seq = -1;
    };
    struct hitless_fifo {
        std::unique_ptr<std::uint8_t[]> ring;
        std::uint16_t write_index = 0;
    };
    struct activity {
        std::uint8_t active = 0;
        std::uint32_t seen = 0;
        std::uint64_t period_end = 0;
    };
    using Counters = std::array<std::uint32_t, 38>;

    void init_param_for_running();
    void play_packet(std::uint64_t now, std::uint32_t leg);
    void play_packet_check(std::uint64_t now, std::uint32_t leg, std::uint32_t ts, std::uint32_t q,
                           const std::uint8_t* h, const std::uint8_t* p, std::uint32_t z, bool marker);
    void play_packet_init_anc(std::uint64_t now, std::uint32_t leg, std::uint32_t ts, std::uint32_t q);
    void play_packet_init_common(std::uint64_t now, std::uint32_t q1, std::uint64_t t_s);
    void play_packet_run(std::uint64_t now, std::uint32_t leg, std::uint32_t ts, std::uint32_t q,
                         const std::uint8_t* h, const std::uint8_t* p, std::uint32_t z);
    void count_late(std::uint32_t leg);
    void count_early(std::uint32_t leg);
    void fifo_start();
    void fifo_end_pre(std::uint64_t now);
    void fifo_end(std::uint64_t now);
    void check_and_exec_reset(std::uint64_t now);
    bool status_copy_and_clear();
    std::uint64_t playout_of(std::uint32_t ts, std::uint64_t now) const;
    block_info& unit_at(std::uint32_t slot) { return blocks_[(slot % n_) / s_]; }
    std::uint32_t strm_id() const;

    const bool flag_;
    qvn_rcv_factory factory_;
    std::unique_ptr<qvn_rcv_if> backend_;
    bool poll_ = false;
    std::uint8_t y_dim_ = 1;

    // Configuration.
    double p_ticks_ = 0;   // frame period, 90 kHz ticks
    double f_ns_ = 0;      // frame period, ns
    std::uint32_t h_ = 0;  // half a frame, ticks
    std::int32_t l_ns_ = 40000000;
    std::uint32_t s_ = 1;  // subframes per unit
    std::uint32_t n_ = 0;  // FIFO slots
    std::uint32_t b_ = 0;  // units
    std::uint32_t depth_ = 200;  // hitless FIFO entries
    bool arrival_mode_ = false;
    std::uint32_t hdr_stride_ = 0;      // 0: chunks of one packet
    std::uint32_t payload_stride_ = 0;

    // Running state (scheduler thread).
    std::array<qvn_rcv_comp, 2> comp_{};
    std::array<std::uint32_t, 2> pending_{};
    std::array<std::uint32_t, 2> index_{};
    std::array<std::int64_t, 2> prev_seq_{-1, -1};
    std::array<activity, 2> activity_{};
    std::uint32_t state_ = 0;
    std::uint32_t w_ = 0;
    std::uint32_t r_ = 0;
    bool reserved_ = false;
    std::uint32_t subframe_ = 0;
    bool unit_end_pending_ = false;
    std::uint64_t d_ = 0;
    std::uint64_t completed_ = 0;
    std::uint32_t t0_ = 0;
    std::uint32_t empty_units_ = 0;
    std::uint8_t abnormal_ = 0;
    std::uint64_t next_reset_check_ = 0;
    std::uint64_t next_copy_ = 0;
    bool copy_pending_ = false;
    std::uint32_t copy_periods_ = 0;
    std::uint32_t error_events_ = 0;
    std::uint32_t slot_end_size_ = 0xFFFFFFFFu;

    std::unique_ptr<block_info[]> blocks_;
    std::unique_ptr<hitless_fifo[]> hitless_;
    std::unique_ptr<std::uint8_t[]> tables_;

    Counters live_{};
    Counters snapshot_{};  // guarded by status_lock_
    std::atomic<bool> status_lock_{false};
    std::array<std::atomic<std::uint8_t>, 2> active_flags_{};
};

static_assert(qvn_decap::kSlotLengths >= 2 * kAncRxMaxPackets && qvn_decap::kSlotLengths % 8 == 0 &&
                  qvn_decap::kSlotTables % 8 == 0,
              "slot tables keep their entries aligned");
