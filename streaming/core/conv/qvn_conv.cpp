// The converter's frame: format-pair tables per interlace mode, the payload
// copies, buffer checks and the choice of instruction set.

#include "streaming/core/conv/qvn_conv.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "streaming/core/conv/qvn_conv_kernels.h"
#include "streaming/core/frame/qvn_exception.h"

using qvn::conv::Kernels;

extern "C" {
// Turns one video unit at a time from the packed 10-bit network layout into an application layout
// or back. qvn_conv_exec_nocuda takes the current kernel table, picks a path by interlace mode,
// and that path checks its buffers before running kernels or plain payload copies over them.
// Format code 0 is uyvp and has to be one side of a progressive conversion. The chosen instruction
// set is the one piece of shared state that steers conversions; it starts at the widest available
// set, and qvn_conv_use_isa can replace it.
const std::uint8_t g_nocuda = 1;
}

namespace {

// Written by video_convert_cuda_init and handed back by its getter; no conversion here reads it,
// so it has no effect on output.
std::atomic<int> g_cuda_dev_num{0};

// Maps a set to its table, or null when that set cannot run here. The final return also catches a
// value cast from outside the enum, so callers that accept a set from outside must test the
// result.
const Kernels* kernelsOf(qvn_conv_isa isa)
{
    switch (isa) {
    case qvn_conv_isa::scalar:
        return &qvn::conv::scalarKernels();
    case qvn_conv_isa::sse41:
        return qvn::conv::sse41Kernels();
    case qvn_conv_isa::avx2:
        return qvn::conv::avx2Kernels();
    case qvn_conv_isa::avx512:
        return qvn::conv::avx512Kernels();
    }
    return nullptr;
}

// Tests from widest to narrowest and stops at the first table present, so the order of the tests
// is the preference. Scalar needs no test because its table is always there.
qvn_conv_isa bestIsa()
{
    if (qvn::conv::avx512Kernels() != nullptr) {
        return qvn_conv_isa::avx512;
    }
    if (qvn::conv::avx2Kernels() != nullptr) {
        return qvn_conv_isa::avx2;
    }
    if (qvn::conv::sse41Kernels() != nullptr) {
        return qvn_conv_isa::sse41;
    }
    return qvn_conv_isa::scalar;
}

// A function-local static, so bestIsa runs once, at first use, and concurrent first callers wait
// for that one result. The set is held as an int and cast back by the readers.
std::atomic<int>& chosenIsa()
{
    static std::atomic<int> isa{static_cast<int>(bestIsa())};
    return isa;
}

// The dereference relies on the stored set having a table: bestIsa returns only such sets, and
// qvn_conv_use_isa tests before it stores. Relaxed order is enough because the number publishes no
// other data.
const Kernels& kernels()
{
    return *kernelsOf(static_cast<qvn_conv_isa>(chosenIsa().load(std::memory_order_relaxed)));
}

// Interlaced video exists only at 1920 x 1080 in this system.
constexpr std::uint32_t kFieldLines = 540;
constexpr std::uint32_t kFieldPixels = 1920;
constexpr std::uint32_t kFieldPairs = kFieldPixels / 2;
constexpr std::uint32_t kUyvpLine = kFieldPixels * 5 / 2;  // 4800
constexpr std::uint32_t kFramePixels = kFieldPixels * 2 * kFieldLines;
// The I420 frame is luma, then Cb, then Cr, with no gaps; each chroma plane holds a quarter as
// many bytes as luma, 518400, which puts Cr at 2592000.
constexpr std::uint32_t kCbPlane = kFramePixels;                     // 2073600
constexpr std::uint32_t kCrPlane = kFramePixels + kFramePixels / 4;  // 2592000
// Payload size the two-fields-to-frame copy works in; that path does not look at the caller's
// payload_size. Four of these fill one 4800-byte line.
constexpr std::uint32_t kWrappedPayload = 1200;

// Copies one payload (a slot's worth, about a kilobyte) of a frame that is
// far larger than the caches. A library memcpy of that size stores through
// the cache and first reads every destination line it writes; the string
// move of processors with fast short strings does not, which keeps the
// slot copies of a frame level with one memcpy of the frame.
bool fastShortStrings()
{
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7: EBX bit 9 enhanced string moves; EDX bit 4 fast short ones.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 9)) != 0 && (d & (1u << 4)) != 0;
#else
    return false;
#endif
}

void copyPayload(std::uint8_t* dst, const std::uint8_t* src, std::size_t n)
{
#if defined(__x86_64__)
    // Asked once and kept, since CPUID is far too slow to run for each payload.
    static const bool strings = fastShortStrings();
    if (strings) {
        // The instruction advances both pointers and counts the length down to zero, so all three
        // are read-write operands. The memory clobber tells the compiler that bytes behind dst
        // changed. Source and destination must not overlap.
        asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

// Throws unless the entry is non-null and holds at least `bytes`. The site number differs from
// check to check, so it tells which one failed.
void needSource(const qvn_conv_src_entry& e, std::uint64_t bytes, std::int32_t site)
{
    if (e.ptr == nullptr || e.size < bytes) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, site);
    }
}

void needDestination(const qvn_conv_dst_entry& e, std::uint64_t bytes, std::int32_t site)
{
    // Capacity 0 means unknown and passes, so only a null pointer is caught in that case.
    if (e.ptr == nullptr || (e.capacity != 0 && e.capacity < bytes)) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, site);
    }
}

// ---- mode 0 -------------------------------------------------------------------------

void payloadCopyFrame(const qvn_conv_dst_entry& dst, const qvn_conv_src_entry& src, std::uint32_t unit_size,
                      std::uint32_t payload, std::uint32_t stride)
{
    // Without a payload size or a stride there are no slots to spread over, so the unit is copied
    // as one block of unit_size bytes.
    if (payload == 0 || stride == 0) {
        needSource(src, unit_size, 400);
        needDestination(dst, unit_size, 401);
        std::memcpy(dst.ptr, src.ptr, unit_size);
        return;
    }
    // Less than one payload copies nothing and does not throw. This also keeps n at 1 or more, so
    // n - 1 below cannot wrap.
    if (src.size < payload) {
        return;
    }
    const std::uint64_t n = src.size / payload;
    // The last slot needs only its payload, not a full stride: 4 payloads of 1200 at stride 2048
    // need 3 * 2048 + 1200 = 7344 bytes. Source bytes after the last whole payload are not copied.
    needDestination(dst, (n - 1) * stride + payload, 402);
    for (std::uint64_t k = 0; k < n; ++k) {
        copyPayload(dst.ptr + k * stride, src.ptr + k * payload, payload);
    }
}

void i420ToUyvp(const Kernels& k, const qvn_conv_dst_entry& dst, const qvn_conv_src_entry& src,
                std::uint32_t pixels, std::uint32_t ppl)
{
    // h is the number of pixel pairs in a line, which is also the number of samples in a chroma
    // line. Zero is turned away below because rows divides by it.
    const std::uint64_t h = ppl / 2;
    const std::uint64_t pairs = pixels / 2;
    if (h == 0 || pairs == 0) {
        return;
    }
    // Rounded up, so a last line that is only partly filled still gets a row; n then shortens that
    // row to the pairs left.
    const std::uint64_t rows = (pairs + h - 1) / h;
    const std::uint64_t cbOffset = pixels;
    const std::uint64_t crOffset = std::uint64_t{pixels} + pixels / 4;
    // The furthest byte read is the end of the last Cr line. For 1920 x 1080: 2592000 + 539 * 960
    // + 960 = 3110400, one and a half bytes per pixel.
    needSource(src, std::max<std::uint64_t>(crOffset + ((rows - 1) / 2) * h + std::min(h, pairs), pixels), 403);
    needDestination(dst, pairs * 5, 404);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const std::uint64_t first = row * h;
        const std::uint64_t n = std::min(h, pairs - first);
        const std::uint64_t chroma = (row / 2) * h;
        k.from_i420(src.ptr + 2 * first, src.ptr + cbOffset + chroma, src.ptr + crOffset + chroma,
                    dst.ptr + 5 * first, n);
    }
}

void uyvpToI420(const Kernels& k, const qvn_conv_dst_entry& dst, const qvn_conv_src_entry& src,
                std::uint32_t pixels, std::uint32_t ppl)
{
    const std::uint64_t h = ppl / 2;
    const std::uint64_t pairs = pixels / 2;
    if (h == 0 || pairs == 0) {
        return;
    }
    const std::uint64_t rows = (pairs + h - 1) / h;
    const std::uint64_t cbOffset = pixels;
    const std::uint64_t crOffset = std::uint64_t{pixels} + pixels / 4;
    needSource(src, pairs * 5, 405);
    needDestination(dst, std::max<std::uint64_t>(crOffset + ((rows - 1) / 2) * h + std::min(h, pairs), pixels), 406);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const std::uint64_t first = row * h;
        const std::uint64_t n = std::min(h, pairs - first);
        const std::uint64_t chroma = (row / 2) * h;
        // Chroma is kept from even rows only. An odd row maps to the same chroma line as the row
        // above it and would overwrite it, so it passes null and the kernel writes luma alone.
        const bool even = row % 2 == 0;
        k.to_i420(src.ptr + 5 * first, dst.ptr + 2 * first, even ? dst.ptr + cbOffset + chroma : nullptr,
                  even ? dst.ptr + crOffset + chroma : nullptr, n);
    }
}

void progressive(const Kernels& k, const qvn_conv_dst_entry& dst, const qvn_conv_src_entry& src,
                 std::uint32_t df, std::uint32_t sf, std::uint32_t pixels, std::uint32_t ppl,
                 std::uint32_t unit_size, std::uint32_t payload, std::uint32_t stride)
{
    const std::uint64_t pairs = pixels / 2;
    // A group is 6 pixels: 16 bytes as v210, 15 as uyvp. The frame is treated as one run with no
    // padding between lines, and pixels left over after the last whole group are not converted.
    const std::uint64_t groups = pixels / 6;
    // Each branch sizes its buffers from the bytes per pair, 5 for uyvp, 4 for uyvy8 and 8 for
    // bgrx, before its kernel runs, because the kernels check nothing. A pair of two application
    // formats has no branch and ends in the throw.
    if (df == 0 && sf == 0) {
        payloadCopyFrame(dst, src, unit_size, payload, stride);
    } else if (df == 0 && sf == 1) {
        needSource(src, pairs * 4, 410);
        needDestination(dst, pairs * 5, 411);
        k.from_uyvy8(src.ptr, dst.ptr, pairs);
    } else if (df == 0 && sf == 2) {
        needSource(src, groups * 16, 412);
        needDestination(dst, groups * 15, 413);
        k.from_v210(src.ptr, dst.ptr, groups);
    } else if (df == 0 && sf == 3) {
        i420ToUyvp(k, dst, src, pixels, ppl);
    } else if (df == 0 && sf == 4) {
        needSource(src, pairs * 8, 414);
        needDestination(dst, pairs * 5, 415);
        k.from_bgrx(src.ptr, dst.ptr, pairs);
    } else if (df == 1 && sf == 0) {
        needSource(src, pairs * 5, 416);
        needDestination(dst, pairs * 4, 417);
        k.to_uyvy8(src.ptr, dst.ptr, pairs);
    } else if (df == 2 && sf == 0) {
        needSource(src, groups * 15, 418);
        needDestination(dst, groups * 16, 419);
        k.to_v210(src.ptr, dst.ptr, groups);
    } else if (df == 3 && sf == 0) {
        uyvpToI420(k, dst, src, pixels, ppl);
    } else if (df == 4 && sf == 0) {
        needSource(src, pairs * 5, 420);
        needDestination(dst, pairs * 8, 421);
        k.to_bgrx(src.ptr, dst.ptr, pairs);
    } else {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 217);
    }
}

// ---- modes 3 and 4: a frame into two fields --------------------------------------------

void payloadCopyToFields(const qvn_conv_dst_entry* fields, const qvn_conv_src_entry& src, std::uint32_t ppl,
                         std::uint32_t payload, std::uint32_t stride)
{
    if (payload == 0) {
        return;
    }
    const std::uint64_t n = src.size / payload;
    // Bytes in one uyvp line, 2.5 per pixel: 1920 pixels give 4800. With payloads of 1200, perLine
    // is 4. The walk below stays on line starts when the payload divides the line evenly.
    const std::uint64_t line = static_cast<std::uint64_t>(ppl * 2.5);
    const std::uint64_t perLine = line / payload;
    // Leaves without copying when there is not one payload for each field or a payload is longer
    // than a line. Past this point n / 2 - 1 cannot wrap and the modulo has a non-zero divisor.
    if (n < 2 || perLine == 0) {
        return;
    }
    const std::uint64_t slotStride = stride == 0 ? payload : stride;
    for (int f = 0; f < 2; ++f) {
        needDestination(fields[f], (n / 2 - 1) * slotStride + payload, 430);
        std::uint64_t from = f == 0 ? 0 : line;
        for (std::uint64_t i = 0; i < n / 2; ++i) {
            // Field 1 starts a line further in, so it can reach the end of the source before its n
            // / 2 payloads are done; it then stops early instead of reading past the end.
            if (from + payload > src.size) {
                break;
            }
            copyPayload(fields[f].ptr + i * slotStride, src.ptr + from, payload);
            from += payload;
            // After a full line, skip the line that belongs to the other field. Field 0 reads
            // bytes 0 to 4799, then goes on at 9600.
            if ((i + 1) % perLine == 0) {
                from += line;
            }
        }
    }
}

void frameToFields(const Kernels& k, const qvn_conv_dst_entry* fields, const qvn_conv_src_entry& src,
                   std::uint32_t df, std::uint32_t sf, std::uint32_t ppl, std::uint32_t payload,
                   std::uint32_t stride)
{
    // The bound on sf also keeps the kSourceLine lookup inside its five entries.
    if (sf > 4 || ((sf == 0 || sf == 3) && df != 0)) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 222);
    }
    if (sf == 0) {
        payloadCopyToFields(fields, src, ppl, payload, stride);
        return;
    }
    // Bytes per source line, indexed by format: 3840 for uyvy8, 5120 for v210, 1920 for the I420
    // luma plane and 7680 for bgrx. Entry 0 is a filler, as uyvp has already returned.
    static constexpr std::uint32_t kSourceLine[5] = {0, kFieldPixels * 2, kFieldPixels / 6 * 16, kFieldPixels,
                                                     kFieldPixels * 4};
    const std::uint64_t lineBytes = kSourceLine[sf];
    needSource(src, sf == 3 ? std::uint64_t{kFramePixels} * 3 / 2 : lineBytes * 2 * kFieldLines, 431);
    for (int f = 0; f < 2; ++f) {
        needDestination(fields[f], std::uint64_t{kUyvpLine} * kFieldLines, 432);
        for (std::uint32_t line = 0; line < kFieldLines; ++line) {
            const std::uint8_t* in = src.ptr + (2 * line + f) * lineBytes;
            std::uint8_t* out = fields[f].ptr + std::uint64_t{line} * kUyvpLine;
            switch (sf) {
            case 1:
                k.from_uyvy8(in, out, kFieldPairs);
                break;
            case 2:
                k.from_v210(in, out, kFieldPixels / 6);
                break;
            case 3:
                // Chroma is indexed by the field line, not the frame line: the planes have 540
                // lines, and line `line` of each serves both fields.
                k.from_i420(in, src.ptr + kCbPlane + line * kFieldPairs, src.ptr + kCrPlane + line * kFieldPairs, out,
                            kFieldPairs);
                break;
            default:
                k.from_bgrx(in, out, kFieldPairs);
                break;
            }
        }
    }
}

// ---- modes 1 and 2: two fields into a frame ---------------------------------------------

// Copies `bytes` of a field that may continue in a second part; `taken`
// counts what was read so far.
void takeWrapped(std::uint8_t* out, const qvn_conv_src_entry& a, const qvn_conv_src_entry& b, std::uint64_t& taken,
                 std::uint64_t bytes)
{
    // Checked before anything is copied. The sum is made in 64 bits so that two large 32-bit sizes
    // cannot wrap, and a second part with a null pointer counts as empty.
    if (taken + bytes > std::uint64_t{a.size} + (b.ptr != nullptr ? b.size : 0)) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 440);
    }
    if (taken < a.size) {
        // A payload may straddle the two parts: with 3000 bytes in a and 2400 taken, 600 come from
        // a and the other 600 from the start of b.
        const std::uint64_t first = std::min<std::uint64_t>(bytes, a.size - taken);
        copyPayload(out, a.ptr + taken, first);
        if (first < bytes) {
            copyPayload(out + first, b.ptr, bytes - first);
        }
    } else {
        copyPayload(out, b.ptr + (taken - a.size), bytes);
    }
    taken += bytes;
}

void payloadCopyFromFields(const qvn_conv_dst_entry& dst, const qvn_conv_src_entry* src, std::uint32_t ppl,
                           std::uint32_t unit_size)
{
    if (unit_size < 2 * kWrappedPayload) {
        return;
    }
    // Payloads per field, as unit_size covers both fields. The test above makes this at least 1,
    // which lastLine depends on.
    const std::uint64_t n = unit_size / (2 * kWrappedPayload);
    const std::uint64_t line = static_cast<std::uint64_t>(ppl * 2.5);
    const std::uint64_t perLine = line / kWrappedPayload;
    if (perLine == 0) {
        return;
    }
    // The last payload of field B lands at the end of its last line.
    const std::uint64_t lastLine = (n - 1) / perLine;
    // For 1920 x 1080, n is 2160 and lastLine 539, so the need is 4800 + 539 * 9600 + 4 * 1200 =
    // 5184000 bytes, exactly one uyvp frame.
    needDestination(dst, line + lastLine * 2 * line + ((n - 1) % perLine + 1) * kWrappedPayload, 441);
    for (int f = 0; f < 2; ++f) {
        // Four source entries, two for each field: the field's first part and its continuation.
        // `taken` restarts for each field and runs across both parts.
        const qvn_conv_src_entry& a = src[2 * f];
        const qvn_conv_src_entry& b = src[2 * f + 1];
        std::uint64_t taken = 0;
        std::uint64_t to = f == 0 ? 0 : line;
        for (std::uint64_t i = 0; i < n; ++i) {
            takeWrapped(dst.ptr + to, a, b, taken, kWrappedPayload);
            to += kWrappedPayload;
            if ((i + 1) % perLine == 0) {
                to += line;
            }
        }
    }
}

// The reverse of frameToFields: field f fills frame lines f, f + 2 and so on. The kernel paths
// read only the first part of each field, which must therefore hold all 2592000 bytes; only the
// uyvp copy follows a field into its second part.
void fieldsToFrame(const Kernels& k, const qvn_conv_dst_entry& dst, const qvn_conv_src_entry* src,
                   std::uint32_t df, std::uint32_t sf, std::uint32_t ppl, std::uint32_t unit_size)
{
    if (df > 4 || ((df == 0 || df == 3) && sf != 0)) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 223);
    }
    if (df == 0) {
        payloadCopyFromFields(dst, src, ppl, unit_size);
        return;
    }
    static constexpr std::uint32_t kDestLine[5] = {0, kFieldPixels * 2, kFieldPixels / 6 * 16, kFieldPixels,
                                                   kFieldPixels * 4};
    const std::uint64_t lineBytes = kDestLine[df];
    needDestination(dst, df == 3 ? std::uint64_t{kFramePixels} * 3 / 2 : lineBytes * 2 * kFieldLines, 442);
    for (int f = 0; f < 2; ++f) {
        needSource(src[2 * f], std::uint64_t{kUyvpLine} * kFieldLines, 443);
        for (std::uint32_t line = 0; line < kFieldLines; ++line) {
            const std::uint8_t* in = src[2 * f].ptr + std::uint64_t{line} * kUyvpLine;
            std::uint8_t* out = dst.ptr + (2 * line + f) * lineBytes;
            switch (df) {
            case 1:
                k.to_uyvy8(in, out, kFieldPairs);
                break;
            case 2:
                k.to_v210(in, out, kFieldPixels / 6);
                break;
            case 3:
                // Both fields map to the same 540 chroma lines, so only field 0 writes them; field
                // 1 passes null and adds its luma.
                k.to_i420(in, out, f == 0 ? dst.ptr + kCbPlane + line * kFieldPairs : nullptr,
                          f == 0 ? dst.ptr + kCrPlane + line * kFieldPairs : nullptr, kFieldPairs);
                break;
            default:
                k.to_bgrx(in, out, kFieldPairs);
                break;
            }
        }
    }
}

}  // namespace

std::uint32_t qvn_conv_exec_nocuda(std::uint8_t /*gpu_stream*/, std::vector<qvn_conv_dst_entry> dst,
                                   std::vector<qvn_conv_src_entry> src, qvn_video_app_format_t dst_format,
                                   qvn_video_app_format_t src_format, qvn_interlace_conv_mode mode,
                                   std::uint32_t pixels_per_frame, std::uint32_t pixels_per_line,
                                   std::uint32_t unit_size, std::uint32_t payload_size, std::uint32_t payload_stride)
{
    if (dst.empty() || src.empty() || dst[0].ptr == nullptr || src[0].ptr == nullptr) {
        return unit_size;
    }
    // Taken once per call, so a switch of instruction set on another thread affects the next unit
    // and not the middle of this one.
    const Kernels& k = kernels();
    const std::uint32_t df = dst_format;
    const std::uint32_t sf = src_format;
    switch (mode) {
    case QVN_CONV_PROGRESSIVE:
        progressive(k, dst[0], src[0], df, sf, pixels_per_frame, pixels_per_line, unit_size, payload_size,
                    payload_stride);
        break;
    case QVN_CONV_FRAME_EVEN:
    case QVN_CONV_FRAME_ODD:
        // The early return looked only at dst[0]; a null second field is caught by needDestination
        // once there is data to write.
        if (dst.size() < 2) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 224);
        }
        frameToFields(k, dst.data(), src[0], df, sf, pixels_per_line, payload_size, payload_stride);
        break;
    case QVN_CONV_FIELDS_EVEN:
    case QVN_CONV_FIELDS_ODD:
        if (src.size() < 4) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 225);
        }
        fieldsToFrame(k, dst[0], src.data(), df, sf, pixels_per_line, unit_size);
        break;
    default:
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 218);
    }
    return unit_size;
}

std::uint32_t qvn_conv_exec(std::uint8_t, std::vector<qvn_conv_dst_entry>, std::vector<qvn_conv_src_entry>,
                            qvn_video_app_format_t, qvn_video_app_format_t, qvn_interlace_conv_mode, std::uint32_t,
                            std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    qvn_throw(QVN_ERR_NOT_SUPPORTED, 219);
}

// Only records the number: no device is opened or checked, and the result is 0 for any value.
extern "C" int video_convert_cuda_init(int device)
{
    g_cuda_dev_num.store(device);
    return 0;
}

extern "C" int video_convert_get_cuda_dev_num(void)
{
    return g_cuda_dev_num.load();
}

// Asks the tables again instead of reading the stored choice, so the answer does not change after
// qvn_conv_use_isa.
qvn_conv_isa qvn_conv_best_isa()
{
    return bestIsa();
}

// The test before the store is what lets kernels() dereference without a check; storing a set with
// no table would crash the next conversion.
bool qvn_conv_use_isa(qvn_conv_isa isa)
{
    if (kernelsOf(isa) == nullptr) {
        return false;
    }
    chosenIsa().store(static_cast<int>(isa));
    return true;
}

qvn_conv_isa qvn_conv_current_isa()
{
    return static_cast<qvn_conv_isa>(chosenIsa().load());
}
