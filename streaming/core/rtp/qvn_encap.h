#pragma once
// The software send capsulation: reads the units the stream wrote into its
// FIFO (one RFC 8331 payload per slot, the unit's last slot flagged), builds
// one RTP packet per slot with the 14-byte header of SMPTE ST 2110-40
// (RTP header and extended sequence number) and hands a unit's packets to
// a per-packet send backend, which sends them at the unit's PTP time.
//
// Thread model: configuration, start and stop on the stream's thread; play
// on the scheduler thread; write_select and get_status on API threads;
// player_unregister_cb on the unregistering thread. started_ and
// write_select_on_ are atomic; the status words are plain 32-bit values
// read without a lock.
//
// While its scheduler thread is not pinned to a core, play waits on the
// FIFO (bounded, woken by the writer) instead of returning at once, so an
// idle send stream does not keep a core busy.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/core/move/qvn_move.h"
#include "streaming/core/rtp/qvn_rtp_if.h"

class qvn_encap : public qvn_capsulation,
                  public qvn_strm_func_wr_if,
                  public qvn_fifo_wr_if,
                  public qvn_player_unregister_cb {
public:
    static constexpr std::uint32_t kHeaderSize = 14;
    static constexpr std::uint32_t kPayloadSize = 512;  // payload buffer per packet
    static constexpr std::uint32_t kPacketsPerChunk = 32;
    // How long an unpinned play waits on the FIFO for the next slot.
    static constexpr int kFifoWaitMs = 2;

    explicit qvn_encap(qvn_snd_factory factory = {});
    ~qvn_encap() override;
    qvn_encap(const qvn_encap&) = delete;
    qvn_encap& operator=(const qvn_encap&) = delete;

    const std::string& get_name() override { return name_; }
    std::int32_t settings_child() override;
    std::int32_t set_ip_conf_child() override;
    void start() override;
    void stop() override;
    bool play(std::uint64_t now) override;
    void get_status(qvn_capsulation_status* status) override { get_status(*status, false); }
    void get_status(qvn_capsulation_status& status, bool clear);

    // ---- writer side
    void set_dst(qvn_fifo_wr_if*, bool) override {}
    void write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta) override;
    qvn_fifo_element_type get_element_type() override { return QVN_FIFO_HOST1; }
    std::uint32_t get_row_size() override { return element_count_; }
    void get_status(std::uint32_t* completed, std::uint32_t* second, std::uint32_t* third, bool clear) override;
    void enable_write_select(bool on) override { write_select_on_.store(on); }
    void set_multi_write_num(std::uint32_t) override {}
    std::uint32_t write_select(int timeout_ms) override;
    void get_write_ptr(std::vector<qvn_fifo_element_wr>& list) override;
    void free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata) override;
    void cancel_write_ptr() override {}

    void player_unregister_cb() override;

    void set_src_fifo_is_already_aligned(bool on) { aligned_ = on; }
    void set_do_interlace_conv(bool on) { interlace_conv_ = on; }

    // For tests.
    std::uint32_t send_state() const { return state_; }
    qvn_snd_if* backend() { return backend_.get(); }

private:
    enum : std::uint32_t { kOpen = 0, kWait = 1, kBuffers = 2, kBuild = 3, kCommit = 4, kEndSlot = 5 };

    bool start_fifo();
    void generate_payload();
    void end_fifo();
    std::uint8_t payload_type() const;

    qvn_snd_factory factory_;
    std::unique_ptr<qvn_snd_if> backend_;
    bool poll_ = false;
    std::uint32_t state_ = kOpen;
    // Counted by the play thread, read and cleared from the application's.
    std::array<std::atomic<std::uint32_t>, 7> status_{};
    std::uint64_t debug_period_ = 10000000000ull;
    std::uint64_t last_debug_ = 0;
    std::uint8_t debug_flag_ = 0;
    std::uint64_t wait_start_ = 0;
    std::uint32_t ssrc_ = 0;
    std::uint8_t* hdr_ = nullptr;
    std::uint8_t* payload_ = nullptr;
    std::uint16_t* sizes_ = nullptr;
    std::array<std::uint32_t, 4> packing_{};
    std::uint32_t hdr_stride_ = kHeaderSize;
    std::uint32_t payload_stride_ = kPayloadSize;
    std::uint32_t chunk_index_ = 0;
    std::uint32_t commits_ = 0;
    std::uint32_t unit_index_ = 0;
    std::uint32_t seq_ = 0;
    std::uint16_t taken_ = 0;  // FIFO slots taken for the unit
    std::uint32_t unit_ts_ = 0;
    bool unit_last_ = false;
    std::uint64_t unit_time_ = 0;
    std::atomic<std::uint8_t> started_{0};
    std::atomic<std::uint8_t> write_select_on_{0};
    std::atomic<std::uint64_t> writes_{0};
    std::uint64_t writes_base_ = 0;
    bool aligned_ = false;
    bool interlace_conv_ = false;
};
