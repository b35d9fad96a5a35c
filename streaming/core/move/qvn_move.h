#pragma once
// Data movers: the pipeline stage that takes one unit out of a source FIFO
// and puts one into a destination FIFO, copying, re-laying out rows or
// converting pixel format and interlace on the way.
//
// A mover is a player (source and destination FIFO, `play` on a scheduler
// thread) or a stream function (one side is the application's buffer,
// `write` or `read` on the application's thread, taking elements without
// waiting).
//
// A step that fails after it took FIFO elements hands them back (write
// elements free again, read elements full again) before the failure
// propagates, so no element stays taken.
//
// Thread model: a player only on its scheduler thread, a stream function only
// on the application's thread; player_unregister_cb from the thread that
// removes the player. The FIFOs serialise access to their elements.

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/conv/qvn_conv.h"
#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/sched/qvn_manager.h"

class qvn_strm_func_base_if {
public:
    virtual ~qvn_strm_func_base_if() = default;
    virtual const std::string& get_name() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class qvn_strm_func_wr_if : public virtual qvn_strm_func_base_if {
public:
    virtual void set_dst(qvn_fifo_wr_if* dst, bool source_is_device) = 0;
    virtual void write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta) = 0;
};

class qvn_strm_func_rd_if : public virtual qvn_strm_func_base_if {
public:
    virtual void set_src(bool destination_is_device, qvn_fifo_rd_if* src) = 0;
    virtual std::uint32_t read(std::uint8_t* data, qvn_fifo_metadata& meta) = 0;
};

class qvn_strm_func_if : public qvn_strm_func_wr_if, public qvn_strm_func_rd_if {};

class qvn_move : public qvn_strm_func_if, public qvn_player, public qvn_player_unregister_cb {
public:
    ~qvn_move() override = default;

    const std::string& get_name() override { return name_; }
    void start() override;
    void stop() override;
    void set_dst(qvn_fifo_wr_if* dst, bool source_is_device) override;
    void set_src(bool destination_is_device, qvn_fifo_rd_if* src) override;
    void set_dst_src(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta) override;
    std::uint32_t read(std::uint8_t* data, qvn_fifo_metadata& meta) override;
    // Moves one unit. A select switched off ends the call at once; any other
    // library failure costs 1 ms and is dropped (the scheduler calls again).
    // True when a unit moved.
    bool play(std::uint64_t now) override;
    void player_unregister_cb() override;

    qvn_fifo_rd_if* get_src_fifo() const { return src_; }
    qvn_fifo_wr_if* get_dst_fifo() const { return dst_; }
    bool src_is_device() const { return src_device_; }
    bool dst_is_device() const { return dst_device_; }

protected:
    qvn_move() = default;
    virtual const char* get_child_name() const = 0;
    virtual void configure_child() {}
    virtual void start_child() {}
    virtual void stop_child() {}
    // One unit from the source FIFO into the destination FIFO.
    virtual void exec();

    qvn_fifo_rd_if* src_ = nullptr;
    qvn_fifo_wr_if* dst_ = nullptr;

private:
    std::string name_;
    bool src_device_ = false;
    bool dst_device_ = false;
};

enum qvn_move_cpy_align_mode : std::uint32_t {
    QVN_MOVE_CPY_PLAIN = 0,
    QVN_MOVE_CPY_SPREAD = 1,  // packed rows into the destination FIFO's row layout
    QVN_MOVE_CPY_GATHER = 2,  // rows of the source FIFO's row layout into packed rows
};

class qvn_move_cpy : public qvn_move {
public:
    explicit qvn_move_cpy(qvn_move_cpy_align_mode mode) : align_mode_(mode) {}

    void write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta) override;
    std::uint32_t read(std::uint8_t* data, qvn_fifo_metadata& meta) override;
    // Two-buffer units: one FIFO element per application buffer.
    void write_2in1(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* sizes);
    void read_2in1(std::uint8_t** buffers, std::uint32_t* sizes, qvn_fifo_metadata& meta);

protected:
    const char* get_child_name() const override { return "cpy"; }
    void configure_child() override;
    void start_child() override { layout_known_ = false; }
    void exec() override;

private:
    // Copies one unit (first part, then its continuation) into dst; returns
    // the bytes produced. `capacity` 0: not known.
    std::uint32_t copy(std::uint8_t* dst, std::uint32_t capacity, const std::uint8_t* p1, std::uint32_t s1,
                       const std::uint8_t* p2, std::uint32_t s2);

    const qvn_move_cpy_align_mode align_mode_;
    qvn_fifo_info_if* layout_ = nullptr;
    bool layout_known_ = false;
    std::uint32_t src_stride_ = 0;
    std::uint32_t dst_stride_ = 0;
    std::uint32_t src_offset_ = 0;
    std::uint32_t dst_offset_ = 0;
    std::uint32_t row_length_ = 0;
    std::uint32_t row_count_ = 0;
};

class qvn_move_conv : public qvn_move {
public:
    qvn_move_conv(qvn_video_resolution_t resolution, qvn_frame_rate_t rate, qvn_video_app_format_t dst_format,
                  qvn_video_app_format_t src_format, qvn_interlace_conv_mode mode, std::uint32_t payload_size,
                  std::uint32_t payload_stride);

    void write(const std::uint8_t* data, std::uint32_t size, const qvn_fifo_metadata& meta) override;
    std::uint32_t read(std::uint8_t* data, qvn_fifo_metadata& meta) override;

    std::uint32_t unit_size() const { return unit_size_; }
    std::uint32_t unit_period_ns() const { return period_ns_; }
    std::uint32_t unit_ticks() const { return ticks_; }
    bool host() const { return host_; }

protected:
    const char* get_child_name() const override { return "conv"; }
    void configure_child() override;
    void exec() override;

private:
    std::vector<qvn_conv_dst_entry> dstList(const std::vector<qvn_fifo_element_wr>& elements) const;
    std::vector<qvn_conv_src_entry> srcList(const std::vector<qvn_fifo_element_rd>& elements) const;
    std::uint32_t convert(std::uint8_t stream, const std::vector<qvn_conv_dst_entry>& dst,
                          const std::vector<qvn_conv_src_entry>& src);
    std::vector<qvn_fifo_metadata> stamps(const qvn_fifo_metadata& first, std::size_t count) const;

    bool host_ = true;
    const qvn_video_app_format_t dst_format_;
    const qvn_video_app_format_t src_format_;
    const qvn_interlace_conv_mode mode_;
    std::uint32_t pixels_per_frame_ = 0;
    std::uint32_t pixels_per_line_ = 0;
    const std::uint32_t payload_size_;
    const std::uint32_t payload_stride_;
    std::uint32_t unit_size_ = 0;
    std::uint32_t period_ns_ = 0;
    std::uint32_t ticks_ = 0;
};

// JPEG XS: the codec sits on the card, so a unit passes from one FIFO to
// the other by its metadata alone. The decoder side waits for the first
// complete unit before it passes anything on.
class qvn_move_jxsv : public qvn_move {
public:
    qvn_move_jxsv(bool encoder, const qvn_media_conf_video_t& conf) : encoder_(encoder), conf_(&conf) {}

    bool synced() const { return synced_; }

protected:
    const char* get_child_name() const override { return "jxsv"; }
    void start_child() override { synced_ = false; }
    void exec() override;

private:
    const bool encoder_;
    [[maybe_unused]] const qvn_media_conf_video_t* conf_;  // kept for the stream's life, not read
    bool synced_ = false;
};
