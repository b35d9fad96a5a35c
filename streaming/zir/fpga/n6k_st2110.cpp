/*
 * Configures and runs one pipe of the card's ST 2110 function, purely through register accesses on
 * the window it is given. The constructor picks the register blocks and select values for the
 * direction and media type, then calls the matching `media_config`; `ip_config` programs the two
 * network legs, and `start` and `stop` switch the engines. Call `ip_config` before `start`, which
 * turns on just the legs recorded there. Banked registers are reached under a `selection`, so the
 * select register must be held for as long as a block is being programmed. The leg enable word is
 * shared with other pipes, which is why a leg is taken out of use after a scan of their control
 * registers. A refused video configuration leaves `pipe_` at -1, and later calls then do nothing.
 */
#include "streaming/zir/fpga/n6k_st2110.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "streaming/core/frame/qvn_log.h"

namespace {

constexpr const char* kCategory = "zir";

// Essence and pipe control registers.
constexpr std::uint64_t kCount = 0x04;
// Bit 0 is the run bit: configuration and `stop` clear it, `start` sets it. The same offset serves
// the essence blocks and the hitless block.
constexpr std::uint64_t kControl = 0x40;
constexpr std::uint64_t kPacketCount = 0x50;
constexpr std::uint64_t kRtp = 0x54;
constexpr std::uint64_t kSsrc = 0x58;
constexpr std::uint64_t kVideo5C = 0x5C;
constexpr std::uint64_t kRaster = 0x80;
// This register and the next change meaning with the direction. Receive stores frame bytes here
// and line bytes in the next; send stores the first packet's offset here and the packet interval
// in the next, both in clock ticks with bit 31 set.
constexpr std::uint64_t kTiming84 = 0x84;
constexpr std::uint64_t kTiming88 = 0x88;
constexpr std::uint64_t kRate = 0x90;
constexpr std::uint64_t kPacketsPerFrame = 0x94;
constexpr std::uint64_t kMaxFrame = 0xC0;
// Capability bits of a video block's register 0x04.
constexpr std::uint32_t kUhd = 1u << 24;
constexpr std::uint32_t kJxs = 1u << 25;
constexpr std::uint32_t kProRes = 1u << 26;
// JPEG XS codec block.
constexpr std::uint64_t kJxsReset = 0x14;
// Written with bit 0 to run the codec and read back for the ready bit, `kJxsReady`.
constexpr std::uint64_t kJxsRun = 0x1038;
constexpr std::uint64_t kJxsMaxBpp = 0x1F04;
constexpr std::uint32_t kJxsReady = 0x2;
constexpr int kJxsConfigPolls = 10;

// The words go one after another into a single register, so their order matters as much as their
// values.
constexpr std::array<std::uint32_t, 16> kJxsEncoderTable = {
    0x0830C300, 0x08208204, 0x04104208, 0x0410410C, 0x00004110, 0x00000014, 0x00000018, 0x0000001C,
    0x24C34E40, 0x61928B44, 0x08101A48, 0x5D25134C, 0x3D155650, 0x14811054, 0x70718358, 0x00075B5C};

// Frame periods in ns by frame-rate index.
constexpr std::array<double, 10> kPeriods = {40000000.0,  33366666.67, 33333333.33, 20000000.0, 16683333.33,
                                             16666666.67, 11111111.11, 10416666.67, 10000000.0, 8333333.33};

// The receive JPEG XS hitless registers are initialised once per pipe for
// the life of the process.
std::mutex g_hitless_lock;
std::array<bool, 256> g_hitless_initialized{};

// MAC bytes m0..m5 in the layout of the MAC registers.
std::uint64_t macRegister(const std::uint8_t m[6])
{
    // Bits 16-31 stay zero. For 01:00:5E:01:02:03 the result is 0x5E01020300000100: the first two
    // bytes sit in the low half and the other four in the high half. The casts widen each byte
    // before shifts that would overflow an int.
    return (static_cast<std::uint64_t>(m[0]) << 8) | m[1] | (static_cast<std::uint64_t>(m[2]) << 56) |
           (static_cast<std::uint64_t>(m[3]) << 48) | (static_cast<std::uint64_t>(m[4]) << 40) |
           (static_cast<std::uint64_t>(m[5]) << 32);
}

} // namespace

bool n6k_st2110::c_log_trace_on = false;

// Works only inside member functions, since it uses `name_`, and `format` must be a string literal
// because it is pasted onto the prefix.
#define PIPE_LOG(type, format, ...)                                                                          \
    qvn::log(kCategory, qvn::LogType::type, "[%d]  qvn_zir_st2110::%s[%s]()" format, __LINE__, __func__,     \
             name_ __VA_OPT__(, ) __VA_ARGS__)
// The arguments are evaluated only while tracing is on, so a register read placed among them does
// not happen otherwise. Never put an access there that the hardware sequence depends on.
#define PIPE_TRACE(format, ...)                                                                              \
    do {                                                                                                     \
        if (trace_ || c_log_trace_on) {                                                                      \
            PIPE_LOG(Debug, format, ##__VA_ARGS__);                                                          \
        }                                                                                                    \
    } while (false)

// Writes a block's select register and puts the value found there back when
// it leaves scope, on every path.
struct n6k_st2110::selection {
    // The old value must be read before the new one is written. Guards nest: an inner one on the
    // same block gives the outer one its value back.
    selection(n6k_st2110& pipe, std::uint64_t block, std::uint32_t value) : pipe_(pipe), block_(block)
    {
        saved_ = pipe_.rd(block_, kSelect);
        pipe_.wr(block_, kSelect, value);
    }
    ~selection() { pipe_.wr(block_, kSelect, saved_); }
    // A copy would write the saved value back a second time, possibly in the middle of another
    // selection.
    selection(const selection&) = delete;
    selection& operator=(const selection&) = delete;

    n6k_st2110& pipe_;
    std::uint64_t block_;
    std::uint32_t saved_;
};

// Failed checks return early, before `pipe_` is assigned. Block addresses and select values have
// to be in place before `media_config`, which uses them at once.
n6k_st2110::n6k_st2110(std::int16_t pipe, bool receive, const qvn_media_config* config,
                       std::uint32_t clock_hz, std::shared_ptr<n6k_register_window> window)
    : trace_(c_log_trace_on), receive_(receive), clock_hz_(clock_hz), window_(std::move(window))
{
    if (pipe < 0 || config == nullptr || !window_) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  zir_st2110[%s](): invalid device number: %d",
                 __LINE__, receive ? "R" : "T", static_cast<int>(pipe));
        return;
    }
    audio_ = config->media_type == 1;
    anc_ = config->media_type == 2;
    const bool video = !audio_ && !anc_;
    codec_ = video ? config->params.video.format : 0;
    jxs_ = video && (codec_ == 1 || codec_ == 2);
    const bool prores = video && codec_ == 4;
    // Direction, media letter and two-digit pipe number: receive JPEG XS pipe 5 becomes "Rj05".
    // The name appears in the log lines of the member functions.
    std::snprintf(name_, sizeof(name_), "%s%s%02d", receive ? "R" : "T",
                  audio_   ? "a"
                  : anc_   ? "c"
                  : jxs_   ? "j"
                  : prores ? "p"
                           : "v",
                  static_cast<int>(pipe));

    // Receive blocks mirror the send blocks at a fixed distance, so one offset serves the essence
    // and codec blocks alike.
    const std::uint64_t side = receive ? kReceiveBlocks : 0;
    essence_block_ = side + (audio_ ? kAudioBlock : anc_ ? kAncBlock : kVideoBlock);
    ip_block_ = receive ? kReceiveIpBlock : kIpBlock;
    leg_enable_block_ = receive ? kReceiveLegEnableBlock : kLegEnableBlock;
    if (jxs_) {
        jxs_block_ = side + kJxsBlock;
        // Zero stands for "no hitless block"; `start` and `stop` test for it. Only receiving JPEG
        // XS pipes have one.
        hitless_block_ = receive ? kReceiveBlocks + kHitlessBlock : 0;
    }
    if (prores) {
        // Only the low byte of `two_buffer` counts. The mode later multiplies the packet count of
        // a ProRes frame.
        prores_mode_ = (config->params.video.two_buffer & 0xFF) != 0 ? 2 : 1;
    }
    // The low byte of the count register is the number of pipes, so a count of 8 admits pipes 0 to
    // 7.
    if (static_cast<std::uint32_t>(pipe) >= (rd(essence_block_, kCount) & 0xFF)) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  zir_st2110[%s](): pipe %d is not supported", __LINE__,
                 receive ? "R" : "T", static_cast<int>(pipe));
        return;
    }
    if (jxs_ && static_cast<std::uint32_t>(pipe) >= (rd(jxs_block_, kCount) & 0xFF)) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  zir_st2110[%s](): jxsv pipe %d is not supported",
                 __LINE__, receive ? "R" : "T", static_cast<int>(pipe));
        return;
    }
    pipe_ = pipe;
    essence_select_ = static_cast<std::uint32_t>(pipe);
    // The leg select word holds the pipe number in its low bits, the media type in bits 8-9 and
    // the second leg in bit 10. Audio pipe 3 uses 0x103 for the first leg and 0x503 for the
    // second. `leg_in_use_elsewhere` builds the same layout, so change both together.
    leg_select_[0] = static_cast<std::uint32_t>(pipe) | (audio_ ? 0x100u : anc_ ? 0x200u : 0u);
    leg_select_[1] = leg_select_[0] | 0x400u;
    jxs_select_ = static_cast<std::uint32_t>(pipe);

    if (anc_) {
        media_config();
    } else if (audio_) {
        media_config(&config->params.audio, config->depth, config->split.chunk);
    } else if (!media_config(&config->params.video, config->depth, config->split.divisor)) {
        // Marks the pipe unusable after a refused format; `ip_config`, `start` and `stop` check
        // for the negative number.
        pipe_ = -1;
    }
}

bool n6k_st2110::media_config()
{
    // Ancillary data has no format to program here, so the pipe is only made to stand still.
    selection sel(*this, essence_block_, essence_select_);
    wr(essence_block_, kControl, rd(essence_block_, kControl) & ~1u);
    return true;
}

bool n6k_st2110::media_config(const qvn_audio_rtp_caps_v1_t* caps, std::int8_t buffer_count,
                              std::int16_t buffer_ms)
{
    if (caps == nullptr) {
        return false;
    }
    selection sel(*this, essence_block_, essence_select_);
    // The engine is stopped with its old settings first, and only then is the new format written,
    // so it never runs on a half-changed configuration.
    const std::uint32_t old = rd(essence_block_, kControl) & ~1u;
    wr(essence_block_, kControl, old);
    const std::uint32_t channels = caps->channels;
    std::uint32_t fields = 0;
    std::uint32_t packets = 0;
    // A packet every 125 us means eight per millisecond: a 20 ms buffer holds 160 packets here and
    // 20 in the 1 ms case.
    if (caps->value0 == 125) {
        fields = 0x60000;
        packets = 8u * static_cast<std::uint32_t>(buffer_ms);
        PIPE_TRACE(": packet-time 125us");
    } else if (channels <= 10) {
        // At 48 kHz and 3 bytes per sample, ten channels make 48 * 3 * 10 = 1440 bytes per
        // millisecond, which fits a 1500-byte frame with its headers. Eleven channels would need
        // 1584.
        fields = 0x300000;
        packets = static_cast<std::uint32_t>(buffer_ms);
    } else {
        // Above ten channels a 1 ms packet would not fit one Ethernet frame
        // (ST 2110-30 level C limits 1 ms packets to 8 channels of 24 bits).
        PIPE_LOG(Default, ": ignore invalid packet-time");
        fields = 0x60000;
        packets = 8u * static_cast<std::uint32_t>(buffer_ms);
    }
    timing_[0] = packets;
    constexpr std::uint32_t kKept = 0xFF0080CEu; // bits 1-3, 6, 7, 15 and 24-31
    // Bits outside the mask are rebuilt from zero, so no old channel count or packet time
    // survives. Two channels at 125 us give 0x60200 on top of the kept bits, with the count in
    // bits 8-14.
    wr(essence_block_, kControl, (old & kKept) | ((channels & 0x7F) << 8) | fields);
    if (receive_) {
        // For audio the period is the length of one buffer in ns, undivided. `ip_config` takes it
        // as the unit of its playout calculation.
        period_ = static_cast<double>(buffer_ms) * 1e6;
        frame_divisor_ = 1;
        buffer_count_ = buffer_count;
        wr(essence_block_, kVideo5C, rd(essence_block_, kVideo5C) & ~0x11Fu);
    }
    return true;
}

// The reset register has one bit per pipe instead of a select: pipe 2 writes 0x4. The mask keeps
// the shift below 32, beyond which it would be undefined.
void n6k_st2110::jxs_reset_pulse()
{
    wr(jxs_block_, kJxsReset, 1u << (pipe_ & 31));
    wr(jxs_block_, kJxsReset, 0);
}

// The caller must hold the codec's selection, or another pipe's ready bit would be read. Ten polls
// take at least 1 ms, and longer when the sleeps overrun; the logged time is the nominal one in
// microseconds.
bool n6k_st2110::jxs_wait_ready(int polls, const char* function, bool log_ready)
{
    for (int i = 0; i < polls; ++i) {
        if ((rd(jxs_block_, kJxsRun) & kJxsReady) != 0) {
            if (log_ready) {
                qvn::log(kCategory, qvn::LogType::Info,
                         "[%d]  qvn_zir_st2110::%s[%s](): jpeg-xs is ready: %ld", __LINE__, function, name_,
                         static_cast<long>(i) * 100);
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // One more read after the last sleep catches a codec that became ready during it.
    if ((rd(jxs_block_, kJxsRun) & kJxsReady) != 0) {
        return true;
    }
    qvn::log(kCategory, qvn::LogType::Default, "[%d]  qvn_zir_st2110::%s[%s](): jpeg-xs is not ready",
             __LINE__, function, name_);
    return false;
}

// Puts the codec words back after a reset pulse from values the object remembers, so no caps are
// needed. The caller holds the codec selection. The receive words must stay the same as those
// `media_config` writes.
void n6k_st2110::jxs_rewrite_words()
{
    if (receive_) {
        wr(jxs_block_, 0x1084, jxs_geometry_);
        wr(jxs_block_, 0x105C, jxs_value_);
        wr(jxs_block_, 0x104C, 1);
        return;
    }
    // The encoder's own words: the picture size and the bits per pixel in
    // thousandths; the words without a value of ours are written as 0.
    wr(jxs_block_, 0x1014, (width_ << 16) | height_);
    // The fraction beyond thousandths is cut off: 2.5 bits per pixel is written as 2500.
    wr(jxs_block_, 0x101C, static_cast<std::uint32_t>(bits_per_pixel_ * 1000.0));
    wr(jxs_block_, 0x102C, 1);
    wr(jxs_block_, 0x103C, 0);
    wr(jxs_block_, 0x1044, 0);
    wr(jxs_block_, 0x1048, 10);
    for (const std::uint32_t word : kJxsEncoderTable) {
        wr(jxs_block_, 0x1050, word);
    }
    wr(jxs_block_, 0x108C, 0);
    wr(jxs_block_, 0x1300, 0);
    wr(jxs_block_, 0x1304, 0);
    wr(jxs_block_, 0x104C, 1);
}

// Capabilities are checked before the essence registers are changed, so an unsupported format
// leaves them as they were. The function then splits into a receive branch, which returns on its
// own, and the send calculation below it.
bool n6k_st2110::media_config(const qvn_video_rtp_caps_v1_t* caps, std::int8_t buffer_count,
                              std::int8_t frame_divisor)
{
    if (caps == nullptr) {
        return false;
    }
    selection sel(*this, essence_block_, essence_select_);
    // Held through a pointer because only JPEG XS pipes need it. It has to outlive the whole
    // function, as codec registers are touched again after the essence setup.
    std::unique_ptr<selection> jsel;
    if (jxs_) {
        jsel = std::make_unique<selection>(*this, jxs_block_, jxs_select_);
    }
    const std::uint32_t capability = rd(essence_block_, kCount);
    if (caps->resolution != 0 && (capability & kUhd) == 0) {
        PIPE_LOG(Error, ": UHD is not supported");
        return false;
    }
    if ((caps->format == 1 || caps->format == 2) && (capability & kJxs) == 0) {
        PIPE_LOG(Error, ": JXSV is not supported");
        return false;
    }
    if (caps->format == 4 && (capability & kProRes) == 0) {
        PIPE_LOG(Error, ": ProRes is not supported");
        return false;
    }
    const bool interlaced = caps->interlace != 0;
    const bool prores = caps->format == 4;
    const auto rate_index = static_cast<std::uint32_t>(caps->frame_rate);
    // An index outside the table, a negative one included once cast, falls back to the 59.94 Hz
    // period.
    double period = rate_index < kPeriods.size() ? kPeriods[rate_index] : 16683333.33;
    std::uint32_t width = 3840, height = 2160;
    if (caps->resolution == 0) {
        width = 1920;
        height = 1080;
    } else if (caps->resolution == 2) {
        width = 5520;
        height = 3120;
    }
    width_ = width;
    height_ = height;
    frame_divisor_ = frame_divisor;
    buffer_count_ = buffer_count;
    // Values from 100 up carry an offset of 100 that is taken off here: 103 means 3 bits per
    // pixel.
    bits_per_pixel_ = caps->bits_per_pixel >= 100.0f ? caps->bits_per_pixel - 100.0f : caps->bits_per_pixel;
    jxs_value_ = caps->card_param;
    // In MHz the clock is ticks per microsecond, hence the division by 1000 wherever a period in
    // ns is turned into ticks.
    const double clock_mhz = static_cast<double>(clock_hz_) / 1e6;

    bool jxs_ready = true;
    if (jxs_) {
        const double max_bpp = static_cast<double>((rd(jxs_block_, kJxsMaxBpp) >> 20) & 0x1F);
        if (bits_per_pixel_ > max_bpp) {
            PIPE_LOG(Error, ": Too large bpp: %f > %f", bits_per_pixel_, max_bpp);
            return false;
        }
        // A sender derives its packet count from this value, so zero cannot work. A receiver
        // accepts it.
        if (!receive_ && bits_per_pixel_ <= 0) {
            PIPE_LOG(Error, ": Too small bpp: %f", bits_per_pixel_);
            return false;
        }
        jxs_reset_pulse();
        // The result is not acted on at once: the receive branch looks at the ready bit once more
        // after its essence registers are written, which gives the codec extra time.
        jxs_ready = jxs_wait_ready(kJxsConfigPolls, "media_config", false);
    }

    // Becomes fields per second for interlaced video, while `period` stays the frame period until
    // it is halved further down. Keep that order, as the packet offset needs the full frame
    // period.
    double rate = 1e9 / period;
    if (interlaced) {
        rate *= 2;
    }
    if (receive_) {
        std::uint32_t v = rd(essence_block_, kControl) & ~1u;
        v = (v & ~0x100u) | (interlaced ? 0x100u : 0u);
        // The whole part alone goes into bits 16-23, so 59.94 is stored as 59. Interlaced 29.97
        // gives 59 too, with bit 8 telling the two apart.
        v = (v & ~0xFF0000u) | ((static_cast<std::uint32_t>(rate) & 0xFF) << 16);
        if (!prores) {
            v &= ~((0x7u << 24) | (1u << 29));
            v |= 1u << 28;
        }
        // Bits 12-13 name the codec: 1 for JPEG XS, 2 for ProRes, 0 for uncompressed. Both are
        // cleared first so that an earlier format cannot linger.
        v &= ~0x3000u;
        if (jxs_) {
            v |= 0x1000u;
        } else if (prores) {
            v |= 0x2000u;
        }
        wr(essence_block_, kControl, v);
        wr(essence_block_, kVideo5C, 0);
        if (!prores) {
            // Ten-bit 4:2:2 takes 5 bytes for two pixels. A 1920-pixel line is 4800 bytes and a
            // 1080-line frame 5184000.
            const std::uint32_t line_bytes = width * 5 / 2;
            wr(essence_block_, kRaster, (width << 16) | height);
            wr(essence_block_, kTiming84, line_bytes * height);
            wr(essence_block_, kTiming88, line_bytes);
        }
        if (jxs_) {
            if (!jxs_ready && (rd(jxs_block_, kJxsRun) & kJxsReady) == 0) {
                PIPE_LOG(Error, ": jpeg-xs is not ready");
                return false;
            }
            // The decoder works on fields, so 1080 interlaced lines become 540. The word is
            // remembered for `jxs_rewrite_words`.
            jxs_geometry_ = (height >> (interlaced ? 1 : 0)) | (width << 16);
            wr(jxs_block_, 0x1084, jxs_geometry_);
            wr(jxs_block_, 0x105C, jxs_value_);
            wr(jxs_block_, 0x104C, 1);
            selection hsel(*this, hitless_block_, static_cast<std::uint32_t>(pipe_));
            wr(hitless_block_, kControl, rd(hitless_block_, kControl) & ~1u);
            // The flags are shared by the pipe objects of the process, so test, register writes
            // and flag update stay under one lock; otherwise two objects could both initialise the
            // same pipe.
            std::lock_guard<std::mutex> hold(g_hitless_lock);
            if (!g_hitless_initialized[static_cast<std::size_t>(pipe_) & 0xFF]) {
                wr(hitless_block_, 0x80, (pipe_ > 3 ? 1u : 0u) << 29);
                wr(hitless_block_, 0x84, 0x1D);
                wr(hitless_block_, 0x88, 8);
                g_hitless_initialized[static_cast<std::size_t>(pipe_) & 0xFF] = true;
            }
        }
        // From here on the period is that of a field, which is what `ip_config` uses for the
        // playout delay.
        if (interlaced) {
            period /= 2;
        }
        period_ = period;
        return true;
    }

    // Send.
    if (prores) {
        payload_size_ = c_rtp_packet_size_apr;
    } else if (jxs_) {
        payload_size_ = c_rtp_packet_size_jxs;
    } else {
        std::int32_t payload = c_payload_size;
        if (c_packing_mode == 0) {
            // Rounds up to a multiple of 180 bytes, so 1200 becomes 1260 and 1260 stays. Mode 0
            // needs this; the others take the configured size unchanged.
            payload = (payload + 179) / 180 * 180;
        }
        payload_size_ = static_cast<std::int16_t>(payload);
    }
    const auto payload = static_cast<std::uint32_t>(payload_size_);
    // Keeps bits 1-6, 19 and 22-31. The run bit, payload size and codec bits are cleared, so the
    // values ORed in below do not mix with old ones.
    std::uint32_t v = rd(essence_block_, kControl) & 0xFFC8007Eu;
    if (prores) {
        v |= ((payload & 0x7FF) << 8) | (1u << 21);
    } else if (jxs_) {
        v |= ((payload & 0x7FF) << 8) | (1u << 20);
    } else {
        // Uncompressed payload is counted in 5-byte units of two pixels, so 1260 bytes are written
        // as 252. The compressed formats above store plain bytes.
        v |= (((payload / 5) & 0x7FF) << 8) | (c_packing_mode != 2 ? 0x80u : 0u);
    }
    wr(essence_block_, kControl, v);
    PIPE_TRACE(": payload size: %d", payload_size_);
    if (!prores) {
        wr(essence_block_, kRaster, (width << 16) | height);
    }
    PIPE_TRACE(": frate: %.1f", rate);
    wr(essence_block_, kRate,
       static_cast<std::uint32_t>(rate) | (interlaced ? 1u << 15 : 0u) | (prores ? 0u : 0x1000u));
    // First packet offset from the frame's alignment point, ST 2110-21: 43
    // (progressive) or 22 (interlaced) of the 1125 total lines.
    const double k = interlaced ? 22.0 : 43.0;
    // Converts the lines to clock ticks, rounded to nearest. At 50 frames per second and a 100 MHz
    // clock, 43/1125 of 20 ms is 764444 ns, or 76444 ticks.
    const auto tr_offset =
        static_cast<std::uint32_t>(period * k / 1125.0 * clock_mhz / 1000.0 + 0.5) & 0xFFFFF;
    timing_[1] = tr_offset;
    wr(essence_block_, kTiming84, tr_offset | 0x80000000u);
    PIPE_TRACE(": troffset: %d", static_cast<int>(tr_offset));
    // Packets and spacing are worked out per field. This must follow the raster and offset writes
    // above, which take the full frame.
    if (interlaced) {
        height /= 2;
        period /= 2;
    }
    std::uint64_t packets = 1;
    if (prores) {
        // The compressed size varies, so the largest allowed unit is used, rounded up to whole
        // packets and then multiplied by the one or two units of the ProRes mode.
        packets = (static_cast<std::uint64_t>(caps->max_unit_size) + payload - 1) / payload *
                  static_cast<std::uint64_t>(prores_mode_);
    } else if (jxs_) {
        // At 2 bits per pixel, 1920x1080 is 518400 bytes, which is 432 packets of 1200 bytes.
        packets = static_cast<std::uint64_t>(
            std::ceil(bits_per_pixel_ * width * height / 8.0 / static_cast<double>(payload)));
    } else if (c_packing_mode == 2) {
        const std::uint64_t line_bytes = static_cast<std::uint64_t>(width) * 5 / 2;
        // In mode 2 packets do not cross lines, so rounding happens per line. With 1260-byte
        // payloads a 4800-byte line takes 4 packets and 1080 lines take 4320; packed across lines,
        // as below, the same frame needs 4115.
        packets = (line_bytes + payload - 1) / payload * height;
    } else {
        const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width) * 5 / 2 * height;
        packets = (frame_bytes + payload - 1) / payload;
    }
    // A maximum unit size of zero yields no packets, and the interval below divides by this count.
    if (packets == 0) {
        packets = 1;
    }
    // Spreads the packets over the active share of the period. 4115 packets in 20 ms at 100 MHz
    // with a share of 1.0 give 486 ticks; cutting off the fraction keeps the last packet from
    // slipping past the period.
    const auto interval = static_cast<std::uint16_t>(static_cast<std::uint64_t>(
        c_ractive_comp * period * clock_mhz / static_cast<double>(packets) / 1000.0));
    wr(essence_block_, kTiming88, interval | 0x80000000u);
    PIPE_TRACE(": pkt_interval: %d", static_cast<int>(interval));
    // The count is handed over only when packets fill the whole period; with any other share the
    // register is zeroed.
    wr(essence_block_, kPacketsPerFrame,
       c_ractive_comp == 1.0 ? (static_cast<std::uint32_t>(packets & 0xFFFFF) | 0x80000000u) : 0u);
    PIPE_TRACE(": pkt_per_frame: %d", static_cast<int>(packets));
    if (prores) {
        wr(essence_block_, kMaxFrame, caps->max_unit_size);
        PIPE_TRACE(": max compressed size: %d", static_cast<int>(caps->max_unit_size));
    }
    period_ = period;
    return true;
}

// Programs the media-wide RTP settings first and then each leg. A false return may come after part
// of this was written: a missing device for the second leg, for example, leaves the first one
// programmed. Do not start the pipe after a failure.
bool n6k_st2110::ip_config(const qvn_ip_config* config, const qvn_net_device* const devices[2], bool swap)
{
    if (config == nullptr || pipe_ < 0) {
        PIPE_LOG(Error, ": no configuration");
        return false;
    }
    if (!anc_) {
        selection sel(*this, essence_block_, essence_select_);
        if (!receive_) {
            // Only bits 16-22 are replaced. `start` later clears the low 16 bits and keeps the
            // payload type set here.
            wr(essence_block_, kRtp,
               (rd(essence_block_, kRtp) & ~(0x7Fu << 16)) | ((config->payload_type & 0x7Fu) << 16));
        } else {
            const std::int64_t P = config->playout_delay_us;
            const std::int64_t R = audio_ ? 48 : 90; // RTP ticks per ms
            const double T = period_;
            const std::int64_t D = frame_divisor_ > 0 ? frame_divisor_ : 1;
            const bool flag = config->flags != 0;
            std::int64_t d = 0;
            const bool first_case = jxs_block_ == 0 && flag;
            // The flag counts only without JPEG XS. It chooses between taking off a full period
            // with an upper limit from the buffer count, and taking off part of a period with no
            // such limit.
            if (first_case) {
                // With a 20 ms period, four buffers and no division, the limit is 80000 - 40000 =
                // 40000 us. A delay of 50000 us leaves 30000 and passes; 70000 leaves 50000 and is
                // refused.
                d = P - static_cast<std::int64_t>(T / 1000.0);
                const std::int64_t limit =
                    static_cast<std::int64_t>(static_cast<double>(buffer_count_) * T / 1000.0) / D -
                    static_cast<std::int64_t>(2.0 * T / 1000.0) / D;
                if (d > limit) {
                    PIPE_LOG(Error, ": too large playout delay(2): %u(usec)", static_cast<unsigned>(P));
                    return false;
                }
            } else {
                // Takes off all but one slice of the period: with a divisor of 4 and 20 ms that is
                // 15000 us, and with a divisor of 1 nothing.
                d = P - static_cast<std::int64_t>(T * static_cast<double>(D - 1) / static_cast<double>(D) /
                                                  1000.0);
            }
            if (d < 0) {
                qvn::log(kCategory, qvn::LogType::Default,
                         "[%d]  qvn_zir_st2110::%s[%s]()[%d]: too small playout delay: %u(usec)", __LINE__,
                         __func__, name_, static_cast<int>(pipe_), static_cast<unsigned>(P));
                // A delay that is too short is raised rather than refused. The base is about one
                // RTP tick, 11 us for video and 20 us for audio, which the rounding below turns
                // into exactly 1; the second case adds one slice of the period.
                d = 1000 / R;
                if (!first_case) {
                    d += static_cast<std::int64_t>(T / static_cast<double>(D) / 1000.0);
                }
            }
            const auto offset = static_cast<std::uint64_t>(static_cast<double>(R * d) / 1000.0 + 0.5);
            // The offset field is 16 bits wide, so the limit lies near 728 ms for video and 1365
            // ms for audio.
            if (offset > 65535) {
                PIPE_LOG(Error, ": too large playout delay: %u(usec)", static_cast<unsigned>(P));
                return false;
            }
            wr(essence_block_, kRtp, static_cast<std::uint32_t>(offset) | (flag ? 1u << 24 : 0u));
            PIPE_TRACE(": PLAYOUT OFFSET: %d", static_cast<int>(offset));
        }
    }

    for (int leg = 0; leg < 2; ++leg) {
        // Swapping crosses only which configuration entry and device feed a leg. The select value,
        // the enable bit and `leg_used_` stay with the physical leg.
        const int e = leg ^ (swap ? 1 : 0);
        const char* label = leg == 0 ? "P" : "S";
        const bool enabled = config->enabled[e] != 0;
        const qvn_net_device* device = devices != nullptr ? devices[e] : nullptr;
        {
            selection sel(*this, ip_block_, leg_select_[leg]);
            const std::uint64_t ctl_reg = receive_ ? 0x40 : 0x80;
            // The leg is taken down before its addresses change, and a disabled leg simply stays
            // that way. `start` brings the used ones back.
            wr(ip_block_, ctl_reg, rd(ip_block_, ctl_reg) & ~1u);
            if (enabled) {
                if (device == nullptr) {
                    PIPE_LOG(Error, ": No I/F info to init ip_config[%ld]", static_cast<long>(e));
                    return false;
                }
                const std::uint32_t dst = config->dst_addr[e];
                const auto vlan = static_cast<std::uint16_t>(device->vlan_id);
                PIPE_LOG(Info, ": %s:dst ip:%d.%d.%d.%d", label, static_cast<int>(dst >> 24),
                         static_cast<int>((dst >> 16) & 0xFF), static_cast<int>((dst >> 8) & 0xFF),
                         static_cast<int>(dst & 0xFF));
                PIPE_LOG(Info, ": %s:vlan id:%d", label, static_cast<int>(vlan));
                if (!receive_) {
                    std::uint8_t dst_mac[6];
                    if ((dst >> 28) == 0xE) {
                        // RFC 1112: 01:00:5E and the group's low 23 bits.
                        dst_mac[0] = 0x01;
                        dst_mac[1] = 0x00;
                        dst_mac[2] = 0x5E;
                        dst_mac[3] = static_cast<std::uint8_t>((dst >> 16) & 0x7F);
                        dst_mac[4] = static_cast<std::uint8_t>((dst >> 8) & 0xFF);
                        dst_mac[5] = static_cast<std::uint8_t>(dst & 0xFF);
                    } else {
                        // A unicast destination has no derivable MAC; the configuration has to
                        // bring it, since nothing here resolves addresses.
                        for (int i = 0; i < 6; ++i) {
                            dst_mac[i] = config->dst_mac[e][i];
                        }
                    }
                    wr64(ip_block_, 0x40, macRegister(dst_mac));
                    wr64(ip_block_, 0x48, macRegister(device->mac));
                    wr(ip_block_, 0x50, rd(ip_block_, 0x50) & ~0xFF0000u);
                    wr(ip_block_, 0x58, (rd(ip_block_, 0x58) & 0x00FFFFFFu) | 0x40000000u);
                    wr(ip_block_, 0x5C, device->address);
                    wr(ip_block_, 0x60, dst);
                    wr(ip_block_, 0x78,
                       (static_cast<std::uint32_t>(config->src_port[e]) << 16) | config->dst_port[e]);
                    std::uint32_t ctl = rd(ip_block_, 0x80) & ~1u;
                    // 0xFFFF means untagged. Otherwise 0x8100, the 802.1Q tag type, and the 12-bit
                    // id form the tag, so VLAN 100 gives 0x81000064, and bit 1 of the control word
                    // turns tagging on.
                    if (vlan != 0xFFFF) {
                        wr(ip_block_, 0x84, 0x81000000u | (vlan & 0xFFFu));
                        ctl |= 0x2u;
                    } else {
                        wr(ip_block_, 0x84, 0x81000000u);
                        ctl &= ~0x2u;
                    }
                    wr(ip_block_, 0x80, ctl);
                } else {
                    // Collects one bit per field the receiver has to compare. A zero field is left
                    // out and its register keeps its old value, harmless because its bit is off.
                    // Destination address and port alone give 0x14.
                    std::uint32_t match = 0;
                    if (config->src_addr[e] != 0) {
                        wr(ip_block_, 0x80, config->src_addr[e]);
                        match |= 1u << 1;
                    }
                    if (dst != 0) {
                        wr(ip_block_, 0x90, dst);
                        match |= 1u << 2;
                    }
                    if (config->src_port[e] != 0 || config->dst_port[e] != 0) {
                        // Both ports share this register, so the half without a configured port is
                        // preserved.
                        std::uint32_t ports = rd(ip_block_, 0xA0);
                        if (config->src_port[e] != 0) {
                            ports = (ports & 0x0000FFFFu) |
                                    (static_cast<std::uint32_t>(config->src_port[e]) << 16);
                            match |= 1u << 3;
                        }
                        if (config->dst_port[e] != 0) {
                            ports = (ports & 0xFFFF0000u) | config->dst_port[e];
                            match |= 1u << 4;
                        }
                        wr(ip_block_, 0xA0, ports);
                    }
                    if (config->payload_type != 0) {
                        wr(ip_block_, 0xA4, (rd(ip_block_, 0xA4) & ~0x7Fu) | (config->payload_type & 0x7Fu));
                        match |= 1u << 5;
                    }
                    if (vlan != 0xFFFF) {
                        wr(ip_block_, 0xA8, (rd(ip_block_, 0xA8) & ~0xFFFu) | (vlan & 0xFFFu));
                        match |= 1u << 6;
                    }
                    // Replacing all seven low bits drops match conditions from an earlier
                    // configuration and leaves the run bit off.
                    wr(ip_block_, 0x40, (rd(ip_block_, 0x40) & ~0x7Fu) | match);
                }
                PIPE_TRACE(": %s:dst port:%d", label, static_cast<int>(config->dst_port[e]));
                PIPE_TRACE(": %s:src port:%d", label, static_cast<int>(config->src_port[e]));
                PIPE_TRACE(": %s:payload type:%d", label, static_cast<int>(config->payload_type));
            }
        }
        // Remembered for `start`, which enables these legs and puts their bits back into the
        // shared word if they are gone.
        leg_used_[leg] = enabled;
        const std::uint32_t bit = leg == 0 ? 0x1u : 0x10000u;
        const std::uint32_t legs = window_->read32(leg_enable_block_ + 0x08);
        if (enabled) {
            window_->write32(leg_enable_block_ + 0x08, legs | bit);
        } else if ((legs & bit) != 0 && !leg_in_use_elsewhere(leg)) {
            // The word is one per card and direction: the leg goes out of
            // use only when no other running pipe, of any process, sends or
            // receives on it.
            window_->write32(leg_enable_block_ + 0x08, legs & ~bit);
        }
    }
    return true;
}

// Looks at the pipes of the same direction across all three media types and stops at the first one
// running on this leg. The answer is a snapshot: a pipe configured but not yet started does not
// show up, which `start` makes up for.
bool n6k_st2110::leg_in_use_elsewhere(int leg)
{
    // Each pipe's own leg control register says whether that pipe runs on
    // the leg (bit 0, set by its start, cleared by its stop).
    const std::uint64_t side = receive_ ? kReceiveBlocks : 0;
    const std::uint64_t ctl_reg = receive_ ? 0x40 : 0x80;
    struct essence {
        std::uint64_t block;
        std::uint32_t bits;
    };
    const essence essences[] = {{kVideoBlock, 0u}, {kAudioBlock, 0x100u}, {kAncBlock, 0x200u}};
    // The loop below overwrites the select register freely; this guard restores the original value
    // on both returns.
    selection sel(*this, ip_block_, leg_select_[leg]);
    for (const essence& e : essences) {
        const std::uint32_t count = rd(side + e.block, kCount) & 0xFF;
        for (std::uint32_t p = 0; p < count; ++p) {
            const std::uint32_t select = p | e.bits | (leg == 1 ? 0x400u : 0u);
            // This pipe's own entry must not count as another user.
            if (select == leg_select_[leg]) {
                continue;
            }
            wr(ip_block_, kSelect, select);
            if ((rd(ip_block_, ctl_reg) & 1u) != 0) {
                PIPE_TRACE(": leg %d stays enabled for 0x%x", leg, select);
                return true;
            }
        }
    }
    return false;
}

// Works from the inside out: a receiving codec is running before its essence block, and the legs
// come last, so packets do not enter a pipe whose later stages are still off.
bool n6k_st2110::start()
{
    if (pipe_ < 0) {
        return false;
    }
    if (receive_ && jxs_) {
        selection jsel(*this, jxs_block_, jxs_select_);
        wr(jxs_block_, kJxsRun, 1);
    }
    {
        selection sel(*this, essence_block_, essence_select_);
        if (!receive_ && !anc_) {
            // Clears the low half only; the payload type from `ip_config` sits above it.
            wr(essence_block_, kRtp, rd(essence_block_, kRtp) & ~0xFFFFu);
            // The SSRC identifies the stream only; a fresh one per start
            // tells receivers a new sequence begins.
            const auto ssrc =
                ssrc_ == -1 ? static_cast<std::uint32_t>(std::rand()) : static_cast<std::uint32_t>(ssrc_);
            wr(essence_block_, kSsrc, ssrc);
            if (!audio_) {
                wr(essence_block_, kVideo5C, rd(essence_block_, kVideo5C) & 0xFFFFu);
                if (jxs_) {
                    selection jsel(*this, jxs_block_, jxs_select_);
                    wr(jxs_block_, kJxsRun, 1);
                }
            }
        }
        // Bit 1 is set here along with the run bit, and `stop` clears only the run bit.
        wr(essence_block_, kControl, rd(essence_block_, kControl) | 3u);
    }
    if (hitless_block_ != 0) {
        selection hsel(*this, hitless_block_, static_cast<std::uint32_t>(pipe_));
        wr(hitless_block_, kControl, rd(hitless_block_, kControl) | 1u);
    }
    const std::uint64_t ctl_reg = receive_ ? 0x40 : 0x80;
    std::uint32_t used = 0;
    for (int leg = 0; leg < 2; ++leg) {
        if (leg_used_[leg]) {
            selection sel(*this, ip_block_, leg_select_[leg]);
            // This bit is also what other pipes read in `leg_in_use_elsewhere` to see that the leg
            // is taken.
            wr(ip_block_, ctl_reg, rd(ip_block_, ctl_reg) | 1u);
            used |= leg == 0 ? 0x1u : 0x10000u;
        }
    }
    // Another pipe's configuration may have taken a leg out of use between
    // this pipe's configuration and its start, while this pipe was not yet
    // running on it.
    const std::uint32_t legs = window_->read32(leg_enable_block_ + 0x08);
    if ((legs & used) != used) {
        window_->write32(leg_enable_block_ + 0x08, legs | used);
    }
    PIPE_LOG(Info, ": done");
    return true;
}

// Stops the essence engine first, then the codec, hitless block and legs. The shared leg enable
// word is left alone; only `ip_config` takes legs out of it.
bool n6k_st2110::stop()
{
    if (pipe_ < 0) {
        return false;
    }
    {
        selection sel(*this, essence_block_, essence_select_);
        wr(essence_block_, kControl, rd(essence_block_, kControl) & ~1u);
        PIPE_TRACE(": packet count: %d", static_cast<int>(rd(essence_block_, kPacketCount)));
    }
    if (jxs_) {
        selection jsel(*this, jxs_block_, jxs_select_);
        // The reset comes after the essence engine has been stopped. The words are then written
        // again so that the next `start` needs only the run bit and not a new `media_config`.
        jxs_reset_pulse();
        jxs_wait_ready(receive_ ? 11 : 10, "stop", true);
        jxs_rewrite_words();
    }
    if (hitless_block_ != 0) {
        selection hsel(*this, hitless_block_, static_cast<std::uint32_t>(pipe_));
        wr(hitless_block_, kControl, rd(hitless_block_, kControl) & ~1u);
    }
    const std::uint64_t ctl_reg = receive_ ? 0x40 : 0x80;
    // Both legs are cleared whatever `leg_used_` says, which costs nothing for an idle one.
    for (int leg = 0; leg < 2; ++leg) {
        selection sel(*this, ip_block_, leg_select_[leg]);
        wr(ip_block_, ctl_reg, rd(ip_block_, ctl_reg) & ~1u);
    }
    PIPE_LOG(Info, ": done");
    return true;
}

// Pauses a running pipe around `step` and lets it go on. When the pipe is invalid or not running
// it returns true without calling `step`, so the caller cannot take true as proof that the step
// ran.
bool n6k_st2110::do_reseting_zer(const std::function<void()>& step)
{
    if (pipe_ < 0) {
        return true;
    }
    selection sel(*this, essence_block_, essence_select_);
    const std::uint32_t control = rd(essence_block_, kControl);
    if ((control & 1u) == 0) {
        return true;
    }
    wr(essence_block_, kControl, control & ~1u);
    if (jxs_) {
        selection jsel(*this, jxs_block_, jxs_select_);
        jxs_reset_pulse();
    }
    if (step) {
        // Runs with the engine off and this pipe selected in the essence block. A step that
        // changes that select register has to restore it, or the restart below would hit another
        // pipe.
        step();
    }
    // Control is read again instead of reusing the earlier value, so changes made by the step are
    // kept.
    wr(essence_block_, kControl, rd(essence_block_, kControl) | 1u);
    if (jxs_) {
        selection jsel(*this, jxs_block_, jxs_select_);
        jxs_wait_ready(receive_ ? 11 : 10, "do_reseting_zer", true);
        jxs_rewrite_words();
        // The reset stopped the codec, so its run bit is set again, and only after its words are
        // back in place.
        wr(jxs_block_, kJxsRun, rd(jxs_block_, kJxsRun) | 1u);
    }
    PIPE_LOG(Info, ": done");
    return true;
}

// Turns a pipe number within one media type into an index across the function, laid out as send
// video, send audio, receive video, receive audio. With 8 pipes in each group, receive audio pipe
// 2 becomes 8 + 8 + 8 + 2 = 26. Without a window argument the pipe's own is used.
std::int16_t n6k_st2110::add_essence_offset(std::int16_t pipe, std::shared_ptr<n6k_register_window> window)
{
    if (!window) {
        window = window_;
    }
    const auto count = [&window](std::uint64_t block) {
        return static_cast<std::int16_t>(window->read32(block + kCount) & 0xFF);
    };
    std::int16_t offset = 0;
    if (receive_) {
        offset = static_cast<std::int16_t>(count(kVideoBlock) + count(kAudioBlock));
        if (audio_) {
            offset = static_cast<std::int16_t>(offset + count(kReceiveBlocks + kVideoBlock));
        }
    } else if (audio_) {
        offset = count(kVideoBlock);
    }
    return static_cast<std::int16_t>(offset + pipe);
}

// Prints to standard output whatever the trace switches say. The selection makes the count this
// pipe's own.
void n6k_st2110::debug_print()
{
    if (pipe_ < 0) {
        return;
    }
    selection sel(*this, essence_block_, essence_select_);
    std::printf(audio_ ? "A[%d] pkt_count=%u\n" : "V[%d] pkt_count=%u\n", static_cast<int>(pipe_),
                rd(essence_block_, kPacketCount));
}
