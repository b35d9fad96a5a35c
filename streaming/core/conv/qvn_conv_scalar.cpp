// The scalar kernels: the sample rules pair by pair.

#include "streaming/core/conv/qvn_conv_kernels.h"

namespace qvn::conv {
namespace {

// Converts runs of pixels between uyvp and each application format in plain C++, one pair or one
// six-pixel group at a time. Each kernel unpacks a pair into four 10-bit samples or builds them
// from its input, then shifts, repacks or puts them through the colour equations. The kernels keep
// no state and check no sizes, so the caller must have checked both buffers. They are reached
// through the kScalar table, which scalarKernels hands out.
void fromUyvy8(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, in += 4, out += 5) {
        // Eight-bit samples become 10-bit by a shift that leaves the low two bits zero: 235
        // becomes 940.
        packPair(out, std::uint32_t{in[0]} << 2, std::uint32_t{in[1]} << 2, std::uint32_t{in[2]} << 2,
                 std::uint32_t{in[3]} << 2);
    }
}

// Drops the low two bits without rounding, so 940 to 943 all give 235. Samples that came from
// fromUyvy8 return unchanged.
void toUyvy8(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, in += 5, out += 4) {
        std::uint32_t cb, y0, cr, y1;
        unpackPair(in, cb, y0, cr, y1);
        out[0] = static_cast<std::uint8_t>(cb >> 2);
        out[1] = static_cast<std::uint8_t>(y0 >> 2);
        out[2] = static_cast<std::uint8_t>(cr >> 2);
        out[3] = static_cast<std::uint8_t>(y1 >> 2);
    }
}

// Built byte by byte, so the input needs no alignment and the result does not depend on the host's
// byte order.
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void putLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void fromV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    for (std::size_t i = 0; i < groups; ++i, in += 16, out += 15) {
        std::uint32_t s[12];
        for (int w = 0; w < 4; ++w) {
            const std::uint32_t v = le32(in + 4 * w);
            // Three samples per word, lowest bits first; the top two bits are ignored. Four words
            // give the 12 samples of 6 pixels, already in Cb, Y0, Cr, Y1 order, so s splits
            // straight into three pairs even where a pair crosses a word.
            s[3 * w] = v & 0x3FF;
            s[3 * w + 1] = (v >> 10) & 0x3FF;
            s[3 * w + 2] = (v >> 20) & 0x3FF;
        }
        packPair(out, s[0], s[1], s[2], s[3]);
        packPair(out + 5, s[4], s[5], s[6], s[7]);
        packPair(out + 10, s[8], s[9], s[10], s[11]);
    }
}

void toV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    for (std::size_t i = 0; i < groups; ++i, in += 15, out += 16) {
        std::uint32_t s[12];
        unpackPair(in, s[0], s[1], s[2], s[3]);
        unpackPair(in + 5, s[4], s[5], s[6], s[7]);
        unpackPair(in + 10, s[8], s[9], s[10], s[11]);
        for (int w = 0; w < 4; ++w) {
            // No masks are needed: unpackPair yields at most 1023, so the fields cannot overlap
            // and the top two bits stay zero.
            putLe32(out + 4 * w, s[3 * w] | (s[3 * w + 1] << 10) | (s[3 * w + 2] << 20));
        }
    }
}

void fromI420(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
              std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, out += 5) {
        // The pair's one Cb and one Cr go in as they are, with no blending between neighbours.
        packPair(out, std::uint32_t{cb[i]} << 2, std::uint32_t{y[2 * i]} << 2, std::uint32_t{cr[i]} << 2,
                 std::uint32_t{y[2 * i + 1]} << 2);
    }
}

void toI420(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, in += 5) {
        std::uint32_t b, y0, r, y1;
        unpackPair(in, b, y0, r, y1);
        y[2 * i] = static_cast<std::uint8_t>(y0 >> 2);
        y[2 * i + 1] = static_cast<std::uint8_t>(y1 >> 2);
        // Only cb is tested, so cr must be valid whenever cb is.
        if (cb != nullptr) {
            cb[i] = static_cast<std::uint8_t>(b >> 2);
            cr[i] = static_cast<std::uint8_t>(r >> 2);
        }
    }
}

void fromBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, in += 8, out += 5) {
        const double b0 = in[0], g0 = in[1], r0 = in[2];
        const double b1 = in[4], g1 = in[5], r1 = in[6];
        // Chroma comes from the first pixel alone; the second adds only its luma. The fourth byte
        // of each pixel is not read. Black gives luma 64, and white gives 64 + 255 * 3.436, cut to
        // 940.
        packPair(out, cbOf(r0, g0, b0), lumaOf(r0, g0, b0), crOf(r0, g0, b0), lumaOf(r1, g1, b1));
    }
}

void toBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    for (std::size_t i = 0; i < pairs; ++i, in += 5, out += 8) {
        std::uint32_t cb, y0, cr, y1;
        unpackPair(in, cb, y0, cr, y1);
        // Made signed before the 512 midpoint is taken off, since smaller samples would wrap as
        // unsigned. The products are worked out once and shared by both pixels. Luma 940 with
        // neutral chroma gives 876 * 1.164 / 4, cut to 254.
        const double b = static_cast<double>(static_cast<std::int32_t>(cb) - 512);
        const double r = static_cast<double>(static_cast<std::int32_t>(cr) - 512);
        const double rProduct = r * 1.793;
        const double bgProduct = b * -0.213;
        const double bbProduct = b * 2.112;
        bgrxOf(out, static_cast<double>(static_cast<std::int32_t>(y0) - 64), r, rProduct, bgProduct, bbProduct);
        bgrxOf(out + 4, static_cast<double>(static_cast<std::int32_t>(y1) - 64), r, rProduct, bgProduct, bbProduct);
    }
}

// Filled by position, so the order must match the fields of Kernels. Several share a signature,
// and swapping two of those would still compile.
const Kernels kScalar{fromUyvy8, toUyvy8, fromV210, toV210, fromI420, toI420, fromBgrx, toBgrx};

}  // namespace

const Kernels& scalarKernels()
{
    return kScalar;
}

const std::array<std::uint8_t, 64>& greyCrBelowBits()
{
    // Built once, on first use, by running crOf itself on all 256 greys, so the table cannot drift
    // from the scalar rule. Grey 10, for example, is bit 2 of byte 1.
    static const std::array<std::uint8_t, 64> bits = [] {
        std::array<std::uint8_t, 64> b{};
        for (int x = 0; x < 256; ++x) {
            const double v = x;
            if (crOf(v, v, v) != 512) {
                b[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(1u << (x % 8));
            }
        }
        return b;
    }();
    return bits;
}

}  // namespace qvn::conv
