#pragma once
// One pipe of the card's ST 2110 function: its essence registers (video
// raster, rate and packetisation; audio channels and packet time;
// ancillary data), the IP registers of its primary and secondary leg, the
// JPEG XS codec registers of compressed pipes, and the enable bits.
//
// Each register block but the leg-enable block is an indexed register file:
// its register 0x08 selects the pipe (and leg) the other registers address.
// Every operation saves the select value it finds, writes its own and puts
// the saved one back before it returns, on every path.
//
// Registers are reached only through the register window given at
// construction (the function's BAR + 0x20000).
//
// Thread model: not locked here. The indexed blocks are shared by every
// pipe of every process; the owning device serialises its calls under its
// cross-process lock files.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "streaming/core/system/system_macOS.h"
#include "streaming/zir/fpga/n6k_register_window.h"
#include "streaming/zir/plugin/qvn_media_records.h"

class n6k_st2110 {
public:
    static constexpr std::int16_t c_payload_size = 1200;
    static constexpr std::int16_t c_rtp_packet_size_jxs = 1408;
    static constexpr std::int16_t c_rtp_packet_size_apr = 1448;
    static constexpr std::int32_t c_packing_mode = 2;
    static constexpr double c_ractive_comp = 1.0;
    static bool c_log_trace_on;

    // Block offsets in the window (send; receive blocks add 0x10000).
    static constexpr std::uint64_t kVideoBlock = 0x0000;
    static constexpr std::uint64_t kAudioBlock = 0x0400;
    static constexpr std::uint64_t kAncBlock = 0x0800;
    static constexpr std::uint64_t kHitlessBlock = 0x0C00; // receive only
    static constexpr std::uint64_t kIpBlock = 0x0C00;      // send; receive 0x11000
    static constexpr std::uint64_t kLegEnableBlock = 0x1400;
    static constexpr std::uint64_t kJxsBlock = 0x2000;
    static constexpr std::uint64_t kReceiveBlocks = 0x10000;
    static constexpr std::uint64_t kReceiveIpBlock = 0x11000;
    static constexpr std::uint64_t kReceiveLegEnableBlock = 0x11800;
    static constexpr std::uint64_t kSelect = 0x08;

    // `pipe`: the pipe number; `clock_hz`: the pipe clock; `window`: the
    // function's ST 2110 register window. pipe() reads -1 when construction
    // or the video configuration failed.
    n6k_st2110(std::int16_t pipe, bool receive, const qvn_media_config* config, std::uint32_t clock_hz,
               std::shared_ptr<n6k_register_window> window);
    n6k_st2110(const n6k_st2110&) = delete;
    n6k_st2110& operator=(const n6k_st2110&) = delete;

    bool media_config();
    bool media_config(const qvn_audio_rtp_caps_v1_t* caps, std::int8_t buffer_count, std::int16_t buffer_ms);
    bool media_config(const qvn_video_rtp_caps_v1_t* caps, std::int8_t buffer_count,
                      std::int8_t frame_divisor);
    // Programs leg i from entry i XOR swap of `config` and of `devices`. A
    // leg whose entry is disabled is taken out of use (its leg control's
    // enable bit cleared), so that a reconfiguration never leaves an old leg
    // running; the card-wide leg-enable bit of that leg is cleared only when
    // no other running pipe of the direction, of any process, uses the leg.
    bool ip_config(const qvn_ip_config* config, const qvn_net_device* const devices[2], bool swap);
    bool start();
    bool stop();
    bool do_reseting_zer(const std::function<void()>& step);
    // The pipe's index among all DMA channels of the function (send video,
    // send audio, receive video, receive audio, in that order).
    std::int16_t add_essence_offset(std::int16_t pipe, std::shared_ptr<n6k_register_window> window);
    void debug_print();

    std::int16_t pipe() const { return pipe_; }
    std::int16_t payload_size() const { return payload_size_; }
    const char* name() const { return name_; }
    double period_ns() const { return period_; }
    std::int8_t frame_divisor() const { return frame_divisor_; }
    std::int8_t prores_mode() const { return prores_mode_; }
    bool leg_used(int leg) const { return leg_used_[leg & 1]; }
    // The pipe's own trace switch (beside the class-wide one).
    void set_trace(bool on) { trace_.store(on); }
    bool trace() const { return trace_.load(); }

private:
    struct selection; // saves and restores one block's select register
    std::uint32_t rd(std::uint64_t block, std::uint64_t reg) { return window_->read32(block + reg); }
    void wr(std::uint64_t block, std::uint64_t reg, std::uint32_t v) { window_->write32(block + reg, v); }
    void wr64(std::uint64_t block, std::uint64_t reg, std::uint64_t v) { window_->write64(block + reg, v); }
    bool jxs_wait_ready(int polls, const char* function, bool log_ready);
    void jxs_reset_pulse();
    void jxs_rewrite_words();
    std::uint64_t leg_block() const { return ip_block_; }
    // True when a pipe other than this one, of the same direction, runs on
    // leg `leg` (its leg control's enable bit is set).
    bool leg_in_use_elsewhere(int leg);

    std::atomic<bool> trace_{false};
    std::int16_t pipe_ = -1;
    bool receive_ = false;
    std::uint32_t clock_hz_ = 0;
    bool audio_ = false;
    bool anc_ = false;
    double period_ = 0;
    double timing_[2] = {0, 0};
    std::int8_t frame_divisor_ = 1;
    std::int8_t buffer_count_ = 0;
    std::int8_t prores_mode_ = 0;
    std::uint64_t essence_block_ = 0;
    std::uint64_t ip_block_ = 0;
    std::uint64_t leg_enable_block_ = 0;
    std::uint64_t hitless_block_ = 0; // 0: none
    std::uint64_t jxs_block_ = 0;     // 0: none
    bool jxs_ = false;
    std::uint32_t jxs_geometry_ = 0;
    std::uint32_t jxs_value_ = 0;
    std::uint32_t essence_select_ = 0;
    std::uint32_t leg_select_[2] = {0, 0};
    std::uint32_t jxs_select_ = 0;
    bool leg_used_[2] = {false, false};
    std::int16_t payload_size_ = 0;
    std::int32_t ssrc_ = -1;
    char name_[12] = {};
    std::uint32_t codec_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    double bits_per_pixel_ = 0;
    std::shared_ptr<n6k_register_window> window_;
};
