#pragma once
// Line kernels of the converter, one table per instruction set. Every kernel
// converts `n` pairs (groups of 6 pixels for the 10-bit word format) between
// one run of uyvp and the same pixels in another format; the wide tables
// hand their tails to the scalar kernels, so all tables give equal bytes.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qvn::conv {

struct Kernels {
    void (*from_uyvy8)(const std::uint8_t* in, std::uint8_t* uyvp, std::size_t pairs);
    void (*to_uyvy8)(const std::uint8_t* uyvp, std::uint8_t* out, std::size_t pairs);
    void (*from_v210)(const std::uint8_t* in, std::uint8_t* uyvp, std::size_t groups);
    void (*to_v210)(const std::uint8_t* uyvp, std::uint8_t* out, std::size_t groups);
    // cb, cr: one sample per pair.
    void (*from_i420)(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* uyvp,
                      std::size_t pairs);
    // cb and cr null: luma only.
    void (*to_i420)(const std::uint8_t* uyvp, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::size_t pairs);
    void (*from_bgrx)(const std::uint8_t* in, std::uint8_t* uyvp, std::size_t pairs);
    void (*to_bgrx)(const std::uint8_t* uyvp, std::uint8_t* out, std::size_t pairs);
};

const Kernels& scalarKernels();
// Null when the build or the processor lacks the set.
const Kernels* sse41Kernels();
const Kernels* avx2Kernels();
// AVX2 with AVX-512 (F, BW, VL, VBMI) for the BGRX conversions.
const Kernels* avx512Kernels();

// ---- the sample rules, shared by the scalar kernels and the wide tails ----------

inline void packPair(std::uint8_t* p, std::uint32_t cb, std::uint32_t y0, std::uint32_t cr, std::uint32_t y1)
{
    p[0] = static_cast<std::uint8_t>(cb >> 2);
    p[1] = static_cast<std::uint8_t>(((cb & 3) << 6) | (y0 >> 4));
    p[2] = static_cast<std::uint8_t>(((y0 & 0xF) << 4) | (cr >> 6));
    p[3] = static_cast<std::uint8_t>(((cr & 0x3F) << 2) | (y1 >> 8));
    p[4] = static_cast<std::uint8_t>(y1);
}

inline void unpackPair(const std::uint8_t* p, std::uint32_t& cb, std::uint32_t& y0, std::uint32_t& cr,
                       std::uint32_t& y1)
{
    cb = (std::uint32_t{p[0]} << 2) | (p[1] >> 6);
    y0 = ((std::uint32_t{p[1]} & 0x3F) << 4) | (p[2] >> 4);
    cr = ((std::uint32_t{p[2]} & 0x0F) << 6) | (p[3] >> 2);
    y1 = ((std::uint32_t{p[3]} & 0x03) << 8) | p[4];
}

// Colour equations: each step one fused multiply-add in the order written,
// the result truncated toward zero.
inline std::uint32_t lumaOf(double r, double g, double b)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::fma(0.248, b, std::fma(2.456, g, std::fma(0.732, r, 64.0))))) & 0x3FF;
}
inline std::uint32_t cbOf(double r, double g, double b)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::fma(1.756, b, std::fma(-1.356, g, std::fma(-0.404, r, 512.0))))) & 0x3FF;
}
inline std::uint32_t crOf(double r, double g, double b)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::fma(-0.16, b, std::fma(-1.596, g, std::fma(1.756, r, 512.0))))) & 0x3FF;
}

// The grey pixel (x, x, x) has Cr 512 by the exact coefficients, which the
// rule above gives as 512 or 511: bit x % 8 of byte x / 8 is set for 511.
// (32 bytes, then zeros to 64.)
const std::array<std::uint8_t, 64>& greyCrBelowBits();

inline std::uint8_t limit8(double v)
{
    const std::int32_t t = static_cast<std::int32_t>(v);
    return static_cast<std::uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
}

// One pixel of R7 from its luma and the pair's chroma offsets.
// rProduct = r * 1.793, bgProduct = b * -0.213, bbProduct = b * 2.112, each
// rounded on its own.
inline void bgrxOf(std::uint8_t* out, double y, double r, double rProduct, double bgProduct, double bbProduct)
{
    const double red = std::fma(y, 1.164, rProduct) * 0.25;
    const double green = std::fma(r, -0.533, std::fma(y, 1.164, bgProduct)) * 0.25;
    const double blue = std::fma(y, 1.164, bbProduct) * 0.25;
    out[0] = limit8(blue);
    out[1] = limit8(green);
    out[2] = limit8(red);
    out[3] = 0;
}

}  // namespace qvn::conv
