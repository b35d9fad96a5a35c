#pragma once
// The card send capsulation of video and audio streams: lends the card send
// device's DMA buffers to the stream's writer as FIFO elements, so frames
// and audio blocks are written straight into card memory, then queues each
// filled buffer on the device, which hands it back through put_buffer_cb
// once sent or dropped. It is the writer end of the FIFO next to the
// capsulation and no scheduler player.
//
// A write whose buffer the card did not send never reports success:
// free_write_ptr fails with 0xb1001500 when the device refused the buffer
// and with 0xb1001b00 when the device skipped it (its send time had passed
// or it broke the frame alignment); both are counted in the status.
//
// Thread model: writers call from the application's or a mover's thread;
// the device's completion thread calls put_buffer_cb. The API mutex
// serialises start, stop, IP configuration and the two pointer calls; the
// accounting mutex guards the counters, flags and pair array and is taken
// only after set_buf returns (the device may call back meanwhile).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/zir/plugin/qvn_media_device.h"

class qvn_encap_zir : public qvn_capsulation, public qvn_fifo_wr_if {
public:
    qvn_encap_zir();
    ~qvn_encap_zir() override;
    qvn_encap_zir(const qvn_encap_zir&) = delete;
    qvn_encap_zir& operator=(const qvn_encap_zir&) = delete;

    const std::string& get_name() override { return name_; }

    // ---- capsulation
    std::int32_t set_ip_conf_child() override;
    void start() override;
    void stop() override;
    // Word 0 device restarts, word 1 buffers the device refused, word 5
    // buffers skipped (not sent), word 6 buffers returned by a clean-up.
    void get_status(qvn_capsulation_status* status) override;
    void get_status(qvn_capsulation_status* status, bool clear) override;

    // ---- FIFO writer
    qvn_fifo_element_type get_element_type() override { return QVN_FIFO_HOST0; }
    std::uint32_t get_row_size() override;
    // Submitted and returned since the last clear, and in flight.
    void get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset) override;
    void enable_write_select(bool on) override;
    void set_multi_write_num(std::uint32_t n) override { multi_write_ = n; }
    // Waits for multi-write-number free buffers; returns the free count.
    std::uint32_t write_select(int timeout_ms) override;
    void get_write_ptr(std::vector<qvn_fifo_element_wr>& list) override;
    void free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata) override;
    // Nothing was queued: the same buffers are offered again.
    void cancel_write_ptr() override {}

    // The device's return callback (its completion or clean-up thread).
    void put_buffer_cb(qvn_media_buffer* buffer);

    qvn_media_device_if_tx* device() const { return device_; }

private:
    bool pair_mode() const;
    // Caller holds api_mutex_ and not acct_mutex_.
    void configure_device();
    // Caller holds acct_mutex_.
    std::uint32_t free_buffers() const;
    std::uint32_t buffer_count() const { return element_count_; }

    std::mutex api_mutex_;
    std::uint8_t started_ = 0;
    std::mutex acct_mutex_;
    std::condition_variable acct_cv_;
    std::uint8_t select_enabled_ = 0;
    std::uint32_t multi_write_ = 1;
    qvn_media_buffer_map buffers_;
    std::vector<qvn_media_buffer> pairs_;
    std::uint32_t ready_ = 0;
    std::uint32_t submitted_ = 0;
    std::uint32_t submitted_base_ = 0;
    std::uint32_t returned_ = 0;
    std::uint32_t returned_base_ = 0;
    std::uint32_t restarts_ = 0;
    std::uint32_t skipped_ = 0;
    std::uint32_t cleaned_ = 0;
    std::uint32_t refused_ = 0;
    std::uint32_t rtp_clock_ = 90000;
    std::unique_ptr<qvn_media_device_if> owner_;
    qvn_media_device_if_tx* device_ = nullptr;
    std::uint8_t resync_ = 0;
};
