#pragma once
// The software-packetised streams: JPEG XS video (`qvn_stream`, media type
// 3) and ancillary data (`qvn_stream_anc`, media type 2). Each builds a
// fixed pipeline itself: one application FIFO between the application and
// a software capsulation that packetises (qvn_encap, send) or de-packetises
// (qvn_decap, receive) RTP per packet over a per-packet backend. The stream
// copies the application's data into and out of the FIFO's elements.
//
// Ancillary data: a send element holds one RFC 8331 payload (Length field,
// ANC_Count, F, reserved bits, then Length bytes of ANC data packets); a
// receive element is an anc_rx_slot naming the packets of one received
// unit, which stay in the de-packetiser's memory.
//
// `qvn_stream_mview`, the stream behind a multiview handle, cannot be
// constructed: its constructor always fails with 0xb1000f00.
//
// Calling order and thread model as for every stream (qvn_strm.h): the
// application's thread calls, the capsulation runs on its "_l2" scheduler
// thread and meets the stream only in the application FIFO.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_anc_api.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/core/capsulation/qvn_capsulation.h"
#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/rtp/qvn_rtp_if.h"
#include "streaming/core/sched/qvn_manager.h"
#include "streaming/core/strm/qvn_strm.h"

// Backends the capsulations make; empty members: the card backends.
struct qvn_stream_backends {
    qvn_rcv_factory rcv;
    qvn_snd_factory snd;
};

class qvn_stream : public qvn_strm_tx_if, public qvn_strm_rx_if {
public:
    // Bytes of one ANC send element; a packet takes its Length + 6 bytes.
    static constexpr std::uint32_t kAncSendElement = 512;
    static constexpr std::uint32_t kAncMaxLength = kAncSendElement - 6;
    // Packets of one ANC write (one RTP unit).
    static constexpr std::uint32_t kAncMaxPackets = 32;

    // Fails with 0xb1000800 for an io type other than send or receive or a
    // media type of 4 or more. `factory` must outlive the stream.
    qvn_stream(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_media_type_t media_type,
               qvn_memory_mode_t memory_mode, bool flag, const qvn_dev_conf_t& dev_conf,
               qvn_stream_backends backends = {});
    ~qvn_stream() override;
    qvn_stream(const qvn_stream&) = delete;
    qvn_stream& operator=(const qvn_stream&) = delete;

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

    // JPEG XS forms (`size`, `media` one record each).
    void write_select(const qvn_media_size_v1_t* size, bool* first) override;
    void write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size) override;
    void set_y_dim_for_mview(std::uint8_t y_dim) override;
    void read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first) override;
    void read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
              const qvn_media_size_v1_t* max, qvn_read_status_t* status) override;
    void get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      qvn_read_status_t* status) override;
    void free_read_ptr() override;

    // Stops and starts the stream on the caller's thread.
    void handle_l2_player_event(std::uint32_t event, void* arg);

    const std::string& name() const { return name_; }
    bool started() const { return started_; }
    // For tests: the pipeline's parts.
    qvn_fifo* app_fifo() { return app_fifo_.get(); }
    qvn_capsulation* capsulation() { return capsulation_.get(); }

protected:
    qvn_io_type_t io_type_;
    qvn_media_type_t media_type_;
    qvn_fifo* fifo() { return app_fifo_.get(); }

private:
    std::vector<std::uint8_t> cuda_streams_;
    std::string name_;
    qvn_manager_factory& factory_;
    qvn_memory_mode_t memory_mode_;
    bool flag_;
    qvn_dev_conf_t dev_conf_;
    qvn_dbg_conf_t dbg_conf_ = {};
    bool dbg_conf_set_ = false;
    qvn_cpu_affinity_t cpu_affinity_ = {{-1, -1}};
    qvn_allocation_t allocation_ = {};
    qvn_manager* manager_ = nullptr;
    std::unique_ptr<qvn_capsulation> capsulation_;
    std::unique_ptr<qvn_fifo> app_fifo_;
    std::unique_ptr<qvn_fifo> conv_fifo_;
    bool media_set_ = false;
    bool ip_set_ = false;
    bool started_ = false;
    qvn_media_conf_t media_conf_ = {};
    qvn_ip_conf_v1_t ip_conf_ = {};
};

// Ancillary-data stream: the size and media records of the interface are
// read as qvn_media_anc_size_t and qvn_media_anc_t (one entry per RFC 8331
// payload, each counted by its Length field; its data is Length + 6 bytes
// from the Length field on).
class qvn_stream_anc : public qvn_stream {
public:
    qvn_stream_anc(qvn_manager_factory& factory, qvn_io_type_t io_type, qvn_memory_mode_t memory_mode,
                   const qvn_dev_conf_t& dev_conf, qvn_stream_backends backends = {});

    void write_select(const qvn_media_size_v1_t* size, bool* first) override;
    void write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size) override;
    void read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first) override;
    void read(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
              const qvn_media_size_v1_t* max, qvn_read_status_t* status) override;
    void get_read_ptr(std::uint32_t* rtp_timestamp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      qvn_read_status_t* status) override;
    void free_read_ptr() override;

    // The same operations in their own record types.
    void write_select_anc(const qvn_media_anc_size_t* size, bool* first);
    void write_anc(const qvn_time_info_t* time, const qvn_media_anc_t* media, const qvn_media_anc_size_t* size);
    void read_select_anc(qvn_media_anc_size_t* size, const qvn_media_anc_size_t* max, bool* first);
    void read_anc(std::uint32_t* rtp_timestamp, qvn_media_anc_t* media, qvn_media_anc_size_t* size,
                  const qvn_media_anc_size_t* max, qvn_read_status_t* status);
    void get_read_ptr_anc(std::uint32_t* rtp_timestamp, qvn_media_anc_t* media, qvn_media_anc_size_t* size,
                          qvn_read_status_t* status);
};

// The stream behind a multiview handle. Its constructor stores its
// arguments and fails with 0xb1000f00, always; the operations (never
// reachable) do nothing.
class qvn_stream_mview {
public:
    qvn_stream_mview(qvn_manager_factory& factory, qvn_mview_matrix_t matrix, qvn_memory_mode_t memory_mode,
                     std::uint32_t count0, std::uint32_t count1);
    virtual ~qvn_stream_mview();

    void set_app_caps(const qvn_video_app_caps_v1_t&) {}
    void get_app_caps(qvn_video_app_caps_v1_t&) {}
    void get_status(qvn_mview_status_t&) {}
    void start() {}
    void stop() {}
    void set_sys_conf_each(const qvn_mview_position_t&, const qvn_cpu_affinity_rx_t*, const qvn_allocation_rx_t*,
                           bool) {}
    void set_rtp_caps_each(const qvn_mview_position_t&, const qvn_video_rtp_caps_v1_t&) {}
    void set_ip_conf_each(const qvn_mview_position_t&, const qvn_ip_conf_v1_t&) {}
    void get_rtp_caps_each(const qvn_mview_position_t&, qvn_video_rtp_caps_v1_t&) {}
    void get_ip_conf_each(const qvn_mview_position_t&, qvn_ip_conf_v1_t&) {}
    void get_status_each(const qvn_mview_position_t&, qvn_status_rx_t&, bool) {}
    void start_each(const qvn_mview_position_t&) {}
    void stop_each(const qvn_mview_position_t&) {}
    void enable_select(bool) {}
    void read_select(qvn_media_video_size_t*, const qvn_media_video_size_t*, bool*) {}
    void read(std::uint32_t*, qvn_media_video_t*, qvn_media_video_size_t*, const qvn_media_video_size_t*) {}
    void get_read_ptr(std::uint32_t*, qvn_media_video_t*, qvn_media_video_size_t*) {}
    void free_read_ptr() {}

private:
    qvn_manager_factory& factory_;
    qvn_memory_mode_t memory_mode_;
    std::uint32_t count0_;
    std::uint32_t count1_;
};
