#pragma once
// The host-processor pixel-format converter between the network format
// (uyvp: 10-bit 4:2:2, a pair of pixels in 5 bytes, samples Cb, Y0, Cr, Y1
// packed most significant bit first) and the application formats of
// qvn_video_app_format_t, and between frames and pairs of fields.
//
// One call converts one unit with the buffers the conversion mover took from
// its FIFOs. The wide paths (SSE4.1, AVX2 with FMA, AVX-512) are picked once
// from what the processor offers and give the same bytes as the scalar rules.
//
// Thread model: no state besides the chosen instruction set (set once) and
// the stored device number; any thread may convert.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/core/api/qvn_api.h"

// Interlace conversion of a mover step.
enum qvn_interlace_conv_mode : std::uint32_t {
    QVN_CONV_PROGRESSIVE = 0,     // frame -> frame
    QVN_CONV_FIELDS_EVEN = 1,     // two fields -> frame, first field taken on the even lines
    QVN_CONV_FIELDS_ODD = 2,      // two fields -> frame, first field taken on the odd lines
    QVN_CONV_FRAME_EVEN = 3,      // frame -> two fields, even lines to the first written
    QVN_CONV_FRAME_ODD = 4,       // frame -> two fields, even lines to the second written
};

struct qvn_conv_dst_entry {
    std::uint8_t* ptr = nullptr;
    std::uint32_t capacity = 0;  // 0: not known (a caller's buffer checked by the stream)
};

struct qvn_conv_src_entry {
    const std::uint8_t* ptr = nullptr;
    std::uint32_t size = 0;
};

// Converts one unit; returns unit_size. Throws qvn_exception:
// QVN_ERR_BAD_ARGUMENT for a format pair or mode it does not do,
// QVN_ERR_BUFFER_TOO_SMALL when an entry is too small for what the
// conversion reads or writes. A null first destination or source pointer
// returns unit_size without work.
std::uint32_t qvn_conv_exec_nocuda(std::uint8_t gpu_stream, std::vector<qvn_conv_dst_entry> dst,
                                   std::vector<qvn_conv_src_entry> src, qvn_video_app_format_t dst_format,
                                   qvn_video_app_format_t src_format, qvn_interlace_conv_mode mode,
                                   std::uint32_t pixels_per_frame, std::uint32_t pixels_per_line,
                                   std::uint32_t unit_size, std::uint32_t payload_size, std::uint32_t payload_stride);

// The device-memory entry; this library has no such back end: always
// QVN_ERR_NOT_SUPPORTED.
std::uint32_t qvn_conv_exec(std::uint8_t gpu_stream, std::vector<qvn_conv_dst_entry> dst,
                            std::vector<qvn_conv_src_entry> src, qvn_video_app_format_t dst_format,
                            qvn_video_app_format_t src_format, qvn_interlace_conv_mode mode,
                            std::uint32_t pixels_per_frame, std::uint32_t pixels_per_line, std::uint32_t unit_size,
                            std::uint32_t payload_size, std::uint32_t payload_stride);

extern "C" {
int video_convert_cuda_init(int device);
int video_convert_get_cuda_dev_num(void);
extern const std::uint8_t g_nocuda;
}

// ---- instruction sets (for tests and benchmarks) -------------------------------

// avx512: AVX2 with AVX-512 (F, BW, VL, VBMI) for the BGRX conversions.
enum class qvn_conv_isa { scalar = 0, sse41 = 1, avx2 = 2, avx512 = 3 };

// The widest set this processor runs.
qvn_conv_isa qvn_conv_best_isa();
// The set conversions use from now on; false (nothing changed) when the
// processor lacks it.
bool qvn_conv_use_isa(qvn_conv_isa isa);
qvn_conv_isa qvn_conv_current_isa();
