#pragma once
// The card receive capsulation of video and audio streams: lends the card
// receive device's DMA buffers to the stream's reader as FIFO elements, with
// no copy. It is the reader end of the FIFO next to the capsulation and no
// scheduler player.
//
// A buffer that the card overwrote while the reader held it, or that was
// already damaged or overrun when it was handed out, is never passed on as
// good: its read status reports it missing, and a read whose buffer the
// card began to write again before it was given back fails with 0xb1000c00
// (the unit is incomplete); both are counted in the status.
//
// Thread model: every operation runs under the API mutex except the waits
// of read_select, so enable_read_select(false) from another thread ends a
// waiting select at its next check (0xb1001000).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/zir/plugin/qvn_media_device.h"

class qvn_decap_zir : public qvn_capsulation, public qvn_fifo_rd_if {
public:
    qvn_decap_zir();
    ~qvn_decap_zir() override;
    qvn_decap_zir(const qvn_decap_zir&) = delete;
    qvn_decap_zir& operator=(const qvn_decap_zir&) = delete;

    // One name serves the capsulation, the player and the FIFO.
    const std::string& get_name() override { return name_; }

    // ---- capsulation
    std::int32_t set_ip_conf_child() override;
    void start() override;
    void stop() override;
    // Word 2 byte 0: the device's receiving state; word 7 first buffers
    // after a device (re)start; word 15 lost or damaged buffers; word 25
    // overflowed or overwritten buffers.
    void get_status(qvn_capsulation_status* status) override;
    void get_status(qvn_capsulation_status* status, bool clear) override;

    // ---- FIFO reader
    qvn_fifo_element_type get_element_type() override { return QVN_FIFO_HOST0; }
    std::uint32_t get_row_size() override { return 0; }
    // Buffers completed and consumed since the last clear, and the
    // difference (halved in pair mode).
    void get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset) override;
    void enable_read_select(bool on) override;
    void set_multi_read_num(std::uint32_t n) override { multi_read_ = n; }
    // Size of the held unit: in pair mode (second << 32) | first.
    std::uint32_t read_select(int timeout_ms) override;
    std::uint64_t read_select64(int timeout_ms);
    void get_read_ptr(std::vector<qvn_fifo_element_rd>& list, std::vector<qvn_fifo_metadata>& metadata) override;
    // Gives the held buffers back; 0xb1000c00 when the card overwrote one of
    // them while it was held (the buffers are given back all the same).
    void free_read_ptr() override;
    // The held buffers stay held for the next get_read_ptr.
    void cancel_read_ptr() override;

    // For tests and the stream: the device (null before set_ip_conf).
    qvn_media_device_if_rx* device() const { return device_; }
    std::uint32_t unit_size() const;

private:
    bool pair_mode() const;
    // Takes one buffer into the next held position; false when the device
    // had none ready. Caller holds mutex_.
    bool take_buffer();
    std::uint64_t held_size() const;
    void count_status(std::uint32_t status);
    // A device that no longer runs because its card's driver host went
    // away: the stream is lost, and counted so once. Caller holds mutex_.
    void count_driver_loss();
    bool started_locked() const { return started_ != 0; }

    std::mutex mutex_;
    std::uint8_t started_ = 0;
    std::uint8_t select_enabled_ = 0;
    qvn_media_buffer held_[2] = {};
    std::uint32_t held_count_ = 0;
    std::uint32_t multi_read_ = 1;
    bool handed_out_ = false;
    std::uint64_t completed_base_ = 0;
    std::uint64_t consumed_base_ = 0;
    std::unique_ptr<qvn_media_device_if> owner_;
    qvn_media_device_if_rx* device_ = nullptr;
    std::uint32_t lost_ = 0;
    bool driver_loss_counted_ = false;  // since the start
    std::uint32_t overflow_ = 0;
    std::uint32_t first_ = 0;
    std::uint64_t field_counter_ = 0;
};
