#pragma once
// Streams: what a stream handle of the C API owns and calls.
//
// Every stream implements the send interface (qvn_strm_tx_if) and the
// receive interface (qvn_strm_rx_if) in type; which one it is in fact is
// fixed at construction by its io type, and operations of the other
// direction are never called (the handle layer keeps to this). The two
// interfaces are separate base sub-objects over one common set of base
// operations, not virtual inheritance: a handle holds the object through the
// interface of its direction.
//
// qvn_strm is the card stream of uncompressed video and audio. It turns the
// application's calls into operations on a pipeline of FIFOs, movers and one
// card capsulation, which the card pipeline builder assembles over the
// stream's settings record.
//
// Calling order: construction, set_sys_conf, set_dbg_conf (optional),
// set_media_conf (builds the pipeline; once per object), set_ip_conf, then
// start ... stop cycles with selects, writes or reads in between, then
// destruction. Selects and transfers are valid only while started.
//
// Thread model: every operation runs on the caller's thread and the stream
// takes no lock of its own; the caller serialises configuration, start and
// stop. A select may run concurrently with enable_select(false), which wakes
// it (0xb1001000). Players and the capsulation run on scheduler threads
// between start and stop and meet the caller only in the FIFOs.
//
// Failures are qvn_exception (code, site); failures of FIFOs, movers and the
// capsulation pass through unchanged.

#include <cstdint>
#include <memory>
#include <vector>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/move/qvn_move.h"
#include "streaming/core/sched/qvn_manager.h"

class qvn_configurator;

class qvn_strm_base_if {
public:
    virtual ~qvn_strm_base_if() = default;
    // Copies each record whose pointer is not null.
    virtual void set_sys_conf(const qvn_cpu_affinity_t* affinity, const qvn_allocation_t* allocation) = 0;
    virtual void set_dbg_conf(const qvn_dbg_conf_t& conf) = 0;
    // Builds the pipeline; the record is copied.
    virtual void set_media_conf(const qvn_media_conf_t& conf) = 0;
    // Copied; a playout delay of 0 becomes 40 ms. Opens the card device.
    virtual void set_ip_conf(const qvn_ip_conf_v1_t& conf) = 0;
    // Zeroes before the first set.
    virtual void get_media_conf(qvn_media_conf_t& conf) = 0;
    virtual void get_ip_conf(qvn_ip_conf_v1_t& conf) = 0;
    // Send streams fill `status` as qvn_status_t, receive streams as
    // qvn_status_rx_t; with `reset` the counters read start again from 0.
    virtual void get_status(qvn_status_t& status, bool reset) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // false wakes a waiting select, which then fails with 0xb1001000.
    virtual void enable_select(bool on) = 0;
};

class qvn_strm_tx_if : public qvn_strm_base_if {
public:
    // Waits up to 20 ms for room for one unit (0xb1001b00 on timeout).
    // `size` may be null (a full unit); `first`, when not null, receives
    // true for the first successful select after each start.
    virtual void write_select(const qvn_media_size_v1_t* size, bool* first) = 0;
    // Hands one unit to the pipeline; call only after a successful
    // write_select. Two-buffer pass-through video: `media` and `size` point
    // to two records each.
    virtual void write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size) = 0;
};

class qvn_strm_rx_if : public qvn_strm_base_if {
public:
    // Waits up to 20 ms for one unit and reports its size in `size` (may be
    // null); `max` is the application's limit (null or 0: none).
    virtual void read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first) = 0;
    // Copies one unit into the application's buffer(s). Outputs are written
    // only where the pointer is not null.
    virtual void read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      const qvn_media_size_v1_t* max, qvn_read_status_t* status) = 0;
    // Hands out pointers to one unit inside the pipeline (no copy); they
    // stay valid until free_read_ptr.
    virtual void get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                              qvn_read_status_t* status) = 0;
    virtual void free_read_ptr() = 0;
    virtual void set_y_dim_for_mview(std::uint8_t y_dim) = 0;
};

// The settings record a card stream shares by reference with its pipeline
// builder: the builder reads the configuration fields and fills the
// pipeline fields. The raw FIFO and function pointers point into objects
// held by the shared pointers below.
struct qvn_strm_settings {
    qvn_io_type_t io_type = QVN_IO_SEND;
    qvn_media_type_t media_type = QVN_MEDIA_VIDEO;
    qvn_memory_mode_t memory_mode = QVN_MEMORY_HOST;
    bool flag = false;
    qvn_dev_conf_t dev_conf = {};
    std::vector<std::uint8_t> cuda_streams;
    std::uint32_t cuda_index = 0;
    qvn_cpu_affinity_t cpu_affinity = {{-1, -1}};
    qvn_allocation_t allocation = {};
    qvn_dbg_conf_t dbg_conf = {};
    bool dbg_conf_set = false;
    qvn_media_conf_t media_conf = {};
    qvn_ip_conf_v1_t ip_conf = {};
    qvn_fifo_wr_if* app_fifo_wr = nullptr;
    qvn_fifo_rd_if* app_fifo_rd = nullptr;
    qvn_fifo_base_if* app_fifo = nullptr;
    qvn_fifo_base_if* rtp_fifo = nullptr;
    std::uint32_t multi_num = 1;
    std::vector<std::shared_ptr<qvn_fifo_base_if>> fifos;
    std::vector<std::shared_ptr<qvn_player>> players;
    std::shared_ptr<qvn_strm_func_base_if> func;
    std::shared_ptr<qvn_capsulation_if> capsulation;
};

// Bytes of one application unit of a card stream (audio: channels x block
// time x 144; video: the application frame size divided by the divide
// count, halved first for interlaced video with a divide count). Fails with
// 0xb1000800 for an unknown resolution or format, 0xb1000f00 for another
// media type.
std::uint32_t qvn_strm_unit_size(qvn_media_type_t media_type, const qvn_media_conf_t& media_conf,
                                 const qvn_dev_conf_t& dev_conf);

class qvn_strm : public qvn_strm_tx_if, public qvn_strm_rx_if {
public:
    // Fails with 0xb1000800 for an io type other than send or receive.
    // `factory` must outlive the stream.
    qvn_strm(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_media_type_t media_type,
             qvn_memory_mode_t memory_mode, bool flag, const qvn_dev_conf_t& dev_conf);
    ~qvn_strm() override;
    qvn_strm(const qvn_strm&) = delete;
    qvn_strm& operator=(const qvn_strm&) = delete;

    void set_sys_conf(const qvn_cpu_affinity_t* affinity, const qvn_allocation_t* allocation) override;
    void set_dbg_conf(const qvn_dbg_conf_t& conf) override;
    void set_media_conf(const qvn_media_conf_t& conf) override;
    void set_ip_conf(const qvn_ip_conf_v1_t& conf) override;
    void get_media_conf(qvn_media_conf_t& conf) override;
    void get_ip_conf(qvn_ip_conf_v1_t& conf) override;
    void get_status(qvn_status_t& status, bool reset) override;
    void start() override;
    void stop() override;
    void enable_select(bool on) override;

    void write_select(const qvn_media_size_v1_t* size, bool* first) override;
    void write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size) override;

    void read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first) override;
    void read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
              const qvn_media_size_v1_t* max, qvn_read_status_t* status) override;
    void get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      qvn_read_status_t* status) override;
    void free_read_ptr() override;
    void set_y_dim_for_mview(std::uint8_t y_dim) override;

    // For tests and tools: the settings record (pipeline and configuration)
    // and the running state.
    const qvn_strm_settings& settings() const { return settings_; }
    bool started() const { return started_; }

private:
    // Unit size of `size` (null or 0: the unit); strict rejects larger and
    // smaller sizes, lenient only smaller ones.
    std::uint32_t check_size(const qvn_media_size_v1_t* size, bool strict) const;
    bool pass_through() const;
    bool two_buffer() const;

    qvn_strm_settings settings_;
    std::unique_ptr<qvn_configurator> configurator_;
    qvn_manager_factory& factory_;
    std::vector<qvn_manager*> player_managers_;
    qvn_manager* capsulation_manager_ = nullptr;
    qvn_strm_func_base_if* func_base_ = nullptr;
    qvn_strm_func_wr_if* func_wr_ = nullptr;
    qvn_strm_func_rd_if* func_rd_ = nullptr;
    std::uint8_t first_ = 0;
    std::uint8_t y_dim_ = 1;
    std::uint64_t last_select_ = 0;
    bool started_ = false;
};
