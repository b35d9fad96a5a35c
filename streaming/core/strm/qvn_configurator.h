#pragma once
// The pipeline builder of card streams: turns a stream's configuration into
// the FIFOs, background movers (players) and the stream function between the
// application and the card capsulation.
//
// qvn_configurator chooses one of 84 builder variants from the configuration
// and offers the building operations; qvn_configurator_zir implements the
// card capsulation, the default element counts and the 12 variants the card
// needs. A variant nobody implements fails with 0xb1000f00 (not supported):
// the application's set_media_conf reports it, the process goes on.
//
// The builder keeps a reference to the stream's settings record for its
// life, reads the configuration fields and fills the pipeline fields; it
// owns nothing. Used on the stream's configuring thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "streaming/core/strm/qvn_strm.h"

// The variant list in slot order: X(name).
#define QVN_CONFIGURATOR_VARIANTS(X)                                                                            \
    X(tx_rawv_cpu_to_cpu_auto_noconv_queue) X(tx_rawv_cpu_to_cpu_auto_noconv_noqueue)                           \
    X(tx_rawv_cpu_to_cpu_auto_conv_queue) X(tx_rawv_cpu_to_cpu_auto_conv_noqueue)                               \
    X(tx_rawv_cpu_to_cpu_sw_noconv_queue) X(tx_rawv_cpu_to_cpu_sw_noconv_noqueue)                               \
    X(tx_rawv_cpu_to_cpu_sw_conv_queue) X(tx_rawv_cpu_to_cpu_sw_conv_noqueue)                                   \
    X(tx_rawv_gpu_to_cpu_auto_noconv_queue) X(tx_rawv_gpu_to_cpu_auto_noconv_noqueue)                           \
    X(tx_rawv_gpu_to_cpu_auto_conv_queue) X(tx_rawv_gpu_to_cpu_auto_conv_noqueue)                               \
    X(tx_rawv_gpu_to_cpu_sw_noconv_queue) X(tx_rawv_gpu_to_cpu_sw_noconv_noqueue)                               \
    X(tx_rawv_gpu_to_cpu_sw_conv_queue) X(tx_rawv_gpu_to_cpu_sw_conv_noqueue)                                   \
    X(tx_rawv_cpu_to_gpu_auto_noconv_queue) X(tx_rawv_cpu_to_gpu_auto_noconv_noqueue)                           \
    X(tx_rawv_cpu_to_gpu_auto_conv_queue) X(tx_rawv_cpu_to_gpu_auto_conv_noqueue)                               \
    X(tx_rawv_cpu_to_gpu_sw_noconv_queue) X(tx_rawv_cpu_to_gpu_sw_noconv_noqueue)                               \
    X(tx_rawv_cpu_to_gpu_sw_conv_queue) X(tx_rawv_cpu_to_gpu_sw_conv_noqueue)                                   \
    X(tx_rawv_gpu_to_gpu_auto_noconv_queue) X(tx_rawv_gpu_to_gpu_auto_noconv_noqueue)                           \
    X(tx_rawv_gpu_to_gpu_auto_conv_queue) X(tx_rawv_gpu_to_gpu_auto_conv_noqueue)                               \
    X(tx_jxsv_cpu_to_cpu_auto_noconv_queue) X(tx_jxsv_cpu_to_cpu_auto_noconv_noqueue)                           \
    X(tx_jxsv_cpu_to_cpu_auto_conv_queue) X(tx_jxsv_cpu_to_cpu_auto_conv_noqueue)                               \
    X(tx_jxsv_cpu_to_cpu_sw_noconv_queue) X(tx_jxsv_cpu_to_cpu_sw_noconv_noqueue)                               \
    X(tx_jxsv_cpu_to_cpu_sw_conv_queue) X(tx_jxsv_cpu_to_cpu_sw_conv_noqueue)                                   \
    X(tx_audio_cpu_to_cpu_auto_queue) X(tx_audio_cpu_to_cpu_auto_noqueue)                                       \
    X(tx_audio_cpu_to_cpu_sw_queue) X(tx_audio_cpu_to_cpu_sw_noqueue)                                           \
    X(tx_audio_gpu_to_cpu_auto_queue) X(tx_audio_gpu_to_cpu_auto_noqueue)                                       \
    X(tx_audio_gpu_to_cpu_sw_queue) X(tx_audio_gpu_to_cpu_sw_noqueue)                                           \
    X(rx_rawv_cpu_to_cpu_auto_noconv_queue) X(rx_rawv_cpu_to_cpu_auto_noconv_noqueue)                           \
    X(rx_rawv_cpu_to_cpu_auto_conv_queue) X(rx_rawv_cpu_to_cpu_auto_conv_noqueue)                               \
    X(rx_rawv_cpu_to_cpu_sw_noconv_queue) X(rx_rawv_cpu_to_cpu_sw_noconv_noqueue)                               \
    X(rx_rawv_cpu_to_cpu_sw_conv_queue) X(rx_rawv_cpu_to_cpu_sw_conv_noqueue)                                   \
    X(rx_rawv_cpu_to_gpu_auto_noconv_queue) X(rx_rawv_cpu_to_gpu_auto_noconv_noqueue)                           \
    X(rx_rawv_cpu_to_gpu_auto_conv_queue) X(rx_rawv_cpu_to_gpu_auto_conv_noqueue)                               \
    X(rx_rawv_cpu_to_gpu_sw_noconv_queue) X(rx_rawv_cpu_to_gpu_sw_noconv_noqueue)                               \
    X(rx_rawv_cpu_to_gpu_sw_conv_queue) X(rx_rawv_cpu_to_gpu_sw_conv_noqueue)                                   \
    X(rx_rawv_gpu_to_cpu_auto_noconv_queue) X(rx_rawv_gpu_to_cpu_auto_noconv_noqueue)                           \
    X(rx_rawv_gpu_to_cpu_auto_conv_queue) X(rx_rawv_gpu_to_cpu_auto_conv_noqueue)                               \
    X(rx_rawv_gpu_to_gpu_auto_noconv_queue) X(rx_rawv_gpu_to_gpu_auto_noconv_noqueue)                           \
    X(rx_rawv_gpu_to_gpu_auto_conv_queue) X(rx_rawv_gpu_to_gpu_auto_conv_noqueue)                               \
    X(rx_jxsv_cpu_to_cpu_auto_noconv_queue) X(rx_jxsv_cpu_to_cpu_auto_noconv_noqueue)                           \
    X(rx_jxsv_cpu_to_cpu_auto_conv_queue) X(rx_jxsv_cpu_to_cpu_auto_conv_noqueue)                               \
    X(rx_jxsv_cpu_to_cpu_sw_noconv_queue) X(rx_jxsv_cpu_to_cpu_sw_noconv_noqueue)                               \
    X(rx_jxsv_cpu_to_cpu_sw_conv_queue) X(rx_jxsv_cpu_to_cpu_sw_conv_noqueue)                                   \
    X(rx_audio_cpu_to_cpu_auto_queue) X(rx_audio_cpu_to_cpu_auto_noqueue)                                       \
    X(rx_audio_cpu_to_cpu_sw_queue) X(rx_audio_cpu_to_cpu_sw_noqueue)                                           \
    X(rx_audio_cpu_to_gpu_auto_queue) X(rx_audio_cpu_to_gpu_auto_noqueue)                                       \
    X(rx_audio_cpu_to_gpu_sw_queue) X(rx_audio_cpu_to_gpu_sw_noqueue)

// Application frame bytes of the application caps (format, resolution).
// 0xb1000800 for a resolution of 3 or more or a format of 5 or more.
std::uint32_t calc_frame_size_app(const qvn_video_app_caps_v1_t& caps);
// Network block bytes: video the 10-bit 4:2:2 frame of the network
// resolution divided by the divide count (0 as 1); audio the network
// channels x audio block time x 144. 0xb1000800 for an unknown resolution,
// a video format other than 0 or another media type.
std::uint32_t calc_block_size_rtp(qvn_media_type_t media_type, const qvn_media_conf_t& media_conf,
                                  const qvn_dev_conf_t& dev_conf);

class qvn_configurator {
public:
    explicit qvn_configurator(qvn_strm_settings& settings) : s_(settings) {}
    virtual ~qvn_configurator() = default;
    qvn_configurator(const qvn_configurator&) = delete;
    qvn_configurator& operator=(const qvn_configurator&) = delete;

    virtual qvn_allocation_t decide_allocation_default() = 0;
    // A new capsulation, owned by the caller.
    virtual std::shared_ptr<qvn_capsulation_if> create_capsulation() = 0;

#define QVN_CONFIGURATOR_DECLARE(name) virtual void name();
    QVN_CONFIGURATOR_VARIANTS(QVN_CONFIGURATOR_DECLARE)
#undef QVN_CONFIGURATOR_DECLARE

    // Selects and runs one variant; returns its name. Fails with 0xb1000f00
    // for a shape nobody implements.
    std::string configurate_strm();
    // The variant configurate_strm would run, without running it.
    std::string select_variant() const;

    // ---- building operations
    qvn_fifo* make_fifo(const std::string& name, qvn_fifo_element_type element_type, std::uint32_t element_size,
                        std::uint32_t element_count, qvn_fifo_type type);
    qvn_fifo* make_fifo_app(const std::string& name, qvn_fifo_element_type element_type, std::uint32_t element_size,
                            std::uint32_t element_count);
    qvn_fifo* make_fifo_app(const std::string& name, qvn_fifo_element_type element_type, std::uint32_t element_size);
    void make_func_cpy_src(qvn_fifo_wr_if* dst, bool source_is_device);
    void make_func_cpy_dst(bool destination_is_device, qvn_fifo_rd_if* src);
    void make_func_conv_to_uyvp_src(bool interlaced, qvn_fifo_wr_if* dst, bool source_is_device);
    void make_player_cpy(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void make_player_conv_to_uyvp(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void make_player_conv_from_uyvp(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    // (false, false) 0; (true, false) send mode 3 or 4; (false, true) receive
    // mode 1 or 2; 0xb1000800 otherwise.
    qvn_interlace_conv_mode decide_interlace_mode(bool to_fields, bool from_fields) const;

    // ---- building operations no card variant uses, for builders with
    // other pipeline shapes. "rmx" shapes lay the 1200-byte payload slots
    // 1280 bytes apart.
    // Stream function: application writes spread into the row layout of
    // `dst` (copy align mode 1; `dst` must describe its rows).
    void make_func_cpy_align_src(qvn_fifo_wr_if* dst, bool source_is_device);
    // Stream function: application reads converted from uyvp into the
    // application format (receive interlace mode when `interlaced`).
    void make_func_conv_from_uyvp_dst(bool interlaced, bool destination_is_device, qvn_fifo_rd_if* src);
    // make_func_conv_to_uyvp_src for progressive video.
    void make_func_conv_to_uyvp_src(qvn_fifo_wr_if* dst, bool source_is_device);
    void make_func_conv_to_uyvp_rmx_src(bool interlaced, qvn_fifo_wr_if* dst, bool source_is_device);
    void make_player_cpy_align(qvn_move_cpy_align_mode mode, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    // A conversion player from `src_format` to `dst_format`, in the mode
    // decide_interlace_mode(to_fields, from_fields) gives.
    void make_player_conv(qvn_video_app_format_t dst_format, qvn_video_app_format_t src_format, bool to_fields,
                          bool from_fields, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    // make_player_conv_to_uyvp for progressive video.
    void make_player_conv_to_uyvp(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void make_player_conv_to_uyvp_rmx(bool interlaced, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    // A JPEG XS player (encoder or decoder side) over the stream's video
    // configuration.
    void make_player_jxsv(bool encoder, qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void make_player_jxsv_enc(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    void make_player_jxsv_dec(qvn_fifo_wr_if* dst, qvn_fifo_rd_if* src);
    // Receive FIFOs of external elements (host "c_rmx", device "g_rmx"),
    // calc_frame_field_num_rmx_rx() elements each, reset on stop.
    qvn_fifo* make_fifo_c_rmx_rx();
    qvn_fifo* make_fifo_g_rmx_rx();
    // Elements of an rmx receive FIFO: divide count (0 as 1) x the whole
    // uyvp frames of the network resolution in 1200 << (allocation entry 3
    // modulo 32) bytes, doubled for interlaced video. 0xb1000800 for a
    // network resolution of 3 or more, a video format other than 0, or a
    // count beyond 32 bits.
    std::uint32_t calc_frame_field_num_rmx_rx() const;

protected:
    // Logs the variant's name and fails with 0xb1000f00.
    [[noreturn]] void not_implemented(const char* name) const;
    bool interlaced() const;
    std::uint32_t unit_size_app() const;
    std::uint32_t block_size_rtp() const;
    // Conversion movers to and from uyvp of the application caps.
    std::shared_ptr<qvn_move_conv> conv_to_uyvp(bool interlaced, std::uint32_t payload_stride) const;
    std::shared_ptr<qvn_move_conv> conv_from_uyvp(bool interlaced) const;

    qvn_strm_settings& s_;
};

class qvn_configurator_zir : public qvn_configurator {
public:
    explicit qvn_configurator_zir(qvn_strm_settings& settings) : qvn_configurator(settings) {}

    qvn_allocation_t decide_allocation_default() override;
    std::shared_ptr<qvn_capsulation_if> create_capsulation() override;

    void tx_rawv_cpu_to_cpu_sw_noconv_queue() override;
    void tx_rawv_cpu_to_cpu_sw_conv_queue() override;
    void tx_rawv_gpu_to_cpu_sw_noconv_noqueue() override;
    void tx_rawv_gpu_to_cpu_sw_conv_noqueue() override;
    void tx_audio_cpu_to_cpu_sw_queue() override;
    void tx_audio_gpu_to_cpu_sw_noqueue() override;
    void rx_rawv_cpu_to_cpu_sw_noconv_queue() override;
    void rx_rawv_cpu_to_cpu_sw_conv_queue() override;
    void rx_rawv_cpu_to_gpu_sw_noconv_queue() override;
    void rx_rawv_cpu_to_gpu_sw_conv_queue() override;
    void rx_audio_cpu_to_cpu_sw_queue() override;
    void rx_audio_cpu_to_gpu_sw_queue() override;

private:
    qvn_fifo_wr_if* encap() const;
    qvn_fifo_rd_if* decap() const;
};
