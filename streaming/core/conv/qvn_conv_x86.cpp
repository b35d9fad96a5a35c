// The SSE4.1 and AVX2 (with FMA) kernel tables, chosen at run time. Each
// table gives the same bytes as the scalar rules: the bit moves are exact,
// and the AVX2 colour paths work in integers, handing the rare blocks whose
// result the integers cannot settle to the same double-precision fused
// multiply-adds and truncations as the scalar rules.

#include "streaming/core/conv/qvn_conv_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define QVN_TARGET __attribute__((target("sse4.1")))
#define QVN_NS sse41
#include "streaming/core/conv/qvn_conv_x86_body.h"
#undef QVN_TARGET
#undef QVN_NS

#define QVN_TARGET __attribute__((target("avx2,fma")))
#define QVN_NS avx2
#include "streaming/core/conv/qvn_conv_x86_body.h"

namespace avx2 {

// 4 pairs of uyvp (20 bytes at p; 26 readable) to 16 samples, pairs 0 and 1
// in the low lane.
QVN_TARGET inline __m256i unpack4(const std::uint8_t* p)
{
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 10)), 1);
    const __m256i words = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(1, 0, 2, 1, 3, 2, 4, 3, 6, 5, 7, 6, 8, 7, 9, 8, 1, 0, 2, 1, 3, 2, 4, 3, 6, 5, 7, 6, 8, 7, 9, 8));
    const __m256i aligned =
        _mm256_mullo_epi16(words, _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64));
    return _mm256_srli_epi16(aligned, 6);
}

// 16 samples (4 pairs, pairs 0 and 1 in the low lane) to 20 bytes at p;
// writes 26.
QVN_TARGET inline __m256i packBytes4(__m256i s)
{
    // Each lane: its 2 pairs as 10 bytes, then 6 zero bytes.
    const __m256i halves = _mm256_madd_epi16(s, _mm256_set1_epi32(0x00010400));
    const __m256i high = _mm256_slli_epi64(_mm256_and_si256(halves, _mm256_set1_epi64x(0xFFFFFFFF)), 20);
    const __m256i bits = _mm256_or_si256(high, _mm256_srli_epi64(halves, 32));
    return _mm256_shuffle_epi8(bits, _mm256_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, 4, 3, 2,
                                                      1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1));
}

QVN_TARGET inline void pack4(std::uint8_t* p, __m256i s)
{
    const __m256i bytes = packBytes4(s);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 10), _mm256_extracti128_si256(bytes, 1));
}

QVN_TARGET void fromUyvy8Wide(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 10 <= pairs; i += 8, in += 32, out += 40) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        pack4(out, _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)), 2));
        pack4(out + 20, _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)), 2));
    }
    scalarKernels().from_uyvy8(in, out, pairs - i);
}

QVN_TARGET void toUyvy8Wide(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 10 <= pairs; i += 8, in += 40, out += 32) {
        const __m256i a = _mm256_srli_epi16(unpack4(in), 2);
        const __m256i b = _mm256_srli_epi16(unpack4(in + 20), 2);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    }
    scalarKernels().to_uyvy8(in, out, pairs - i);
}

QVN_TARGET void fromI420Wide(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                             std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 18 <= pairs; i += 16, out += 80) {
        const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i));
        const __m128i c = _mm_unpacklo_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i)));
        const __m128i c2 = _mm_unpackhi_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i)));
        const __m128i y0 = _mm256_castsi256_si128(vy);
        const __m128i y1 = _mm256_extracti128_si256(vy, 1);
        const __m128i u[4] = {_mm_unpacklo_epi8(c, y0), _mm_unpackhi_epi8(c, y0), _mm_unpacklo_epi8(c2, y1),
                              _mm_unpackhi_epi8(c2, y1)};
        for (int k = 0; k < 4; ++k) {
            pack4(out + 20 * k, _mm256_slli_epi16(_mm256_cvtepu8_epi16(u[k]), 2));
        }
    }
    scalarKernels().from_i420(y + 2 * i, cb + i, cr + i, out, pairs - i);
}

QVN_TARGET void toI420Wide(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                           std::size_t pairs)
{
    std::size_t i = 0;
    const __m256i lumaMask = _mm256_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7, 9,
                                              11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i chromaMask = _mm256_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                                2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; i + 18 <= pairs; i += 16, in += 80) {
        // 8-bit UYVY of pairs 0..7 and 8..15, in order.
        const __m256i u0 = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srli_epi16(unpack4(in), 2), _mm256_srli_epi16(unpack4(in + 20), 2)), 0xD8);
        const __m256i u1 = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srli_epi16(unpack4(in + 40), 2), _mm256_srli_epi16(unpack4(in + 60), 2)), 0xD8);
        // Per 128-bit lane (4 pairs): luma in the low 8 bytes; cb then cr in the low 8 bytes.
        const __m256i l0 = _mm256_shuffle_epi8(u0, lumaMask), l1 = _mm256_shuffle_epi8(u1, lumaMask);
        const __m256i luma = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(l0, l1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 2 * i), luma);
        if (cb != nullptr) {
            const __m256i c0 = _mm256_shuffle_epi8(u0, chromaMask), c1 = _mm256_shuffle_epi8(u1, chromaMask);
            // c0 lanes: [cb0-3 cr0-3], [cb4-7 cr4-7]; c1 the same for pairs 8..15.
            const __m256i both = _mm256_unpacklo_epi32(c0, c1);  // lane0: cb0-3 cb8-11 cr0-3 cr8-11; lane1: 4-7, 12-15
            const __m256i order = _mm256_permutevar8x32_epi32(both, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            // order: cb0-3 cb4-7 cb8-11 cb12-15 cr0-3 cr4-7 cr8-11 cr12-15
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), _mm256_castsi256_si128(order));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), _mm256_extracti128_si256(order, 1));
        }
    }
    scalarKernels().to_i420(in, y + 2 * i, cb != nullptr ? cb + i : nullptr, cr != nullptr ? cr + i : nullptr,
                            pairs - i);
}

// 32-bit lanes 0..3 of each 128-bit lane take the 16-bit samples a0..a3 of
// that lane (-1: zero).
QVN_TARGET inline __m256i pickWide(__m256i v, std::int8_t a0, std::int8_t a1, std::int8_t a2, std::int8_t a3)
{
    auto lo = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a); };
    auto hi = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a + 1); };
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(lo(a0), hi(a0), -1, -1, lo(a1), hi(a1), -1, -1, lo(a2), hi(a2), -1,
                                                   -1, lo(a3), hi(a3), -1, -1, lo(a0), hi(a0), -1, -1, lo(a1), hi(a1),
                                                   -1, -1, lo(a2), hi(a2), -1, -1, lo(a3), hi(a3), -1, -1));
}

QVN_TARGET inline __m256i wordsWide(__m256i a, __m256i b, __m256i c)
{
    return _mm256_or_si256(a, _mm256_or_si256(_mm256_slli_epi32(b, 10), _mm256_slli_epi32(c, 20)));
}

QVN_TARGET void toV210Wide(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    // Four groups (60 bytes) per step; the loads reach 66 bytes.
    for (; i + 5 <= groups; i += 4, in += 60, out += 64) {
        const __m256i s0 = unpack4(in);       // samples 0..7 | 8..15
        const __m256i s1 = unpack4(in + 20);  // 16..23 | 24..31
        const __m256i s2 = unpack4(in + 40);  // 32..39 | 40..47
        const __m256i a = _mm256_permute2x128_si256(s0, s1, 0x30);  // 0..7 | 24..31
        const __m256i b = _mm256_permute2x128_si256(s0, s2, 0x21);  // 8..15 | 32..39
        const __m256i c = _mm256_permute2x128_si256(s1, s2, 0x30);  // 16..23 | 40..47
        // Groups 0 | 2 from a and b; groups 1 | 3 from b and c.
        const __m256i even = wordsWide(_mm256_or_si256(pickWide(a, 0, 3, 6, -1), pickWide(b, -1, -1, -1, 1)),
                                       _mm256_or_si256(pickWide(a, 1, 4, 7, -1), pickWide(b, -1, -1, -1, 2)),
                                       _mm256_or_si256(pickWide(a, 2, 5, -1, -1), pickWide(b, -1, -1, 0, 3)));
        const __m256i odd = wordsWide(_mm256_or_si256(pickWide(b, 4, 7, -1, -1), pickWide(c, -1, -1, 2, 5)),
                                      _mm256_or_si256(pickWide(b, 5, -1, -1, -1), pickWide(c, -1, 0, 3, 6)),
                                      _mm256_or_si256(pickWide(b, 6, -1, -1, -1), pickWide(c, -1, 1, 4, 7)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(even, odd, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(even, odd, 0x31));
    }
    scalarKernels().to_v210(in, out, groups - i);
}

QVN_TARGET inline __m256i gatherWide(__m256i v, const std::int8_t (&a)[8])
{
    auto lo = [](std::int8_t x) { return static_cast<char>(x < 0 ? -1 : 2 * x); };
    auto hi = [](std::int8_t x) { return static_cast<char>(x < 0 ? -1 : 2 * x + 1); };
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(lo(a[0]), hi(a[0]), lo(a[1]), hi(a[1]), lo(a[2]), hi(a[2]), lo(a[3]), hi(a[3]), lo(a[4]),
                            hi(a[4]), lo(a[5]), hi(a[5]), lo(a[6]), hi(a[6]), lo(a[7]), hi(a[7]), lo(a[0]), hi(a[0]),
                            lo(a[1]), hi(a[1]), lo(a[2]), hi(a[2]), lo(a[3]), hi(a[3]), lo(a[4]), hi(a[4]), lo(a[5]),
                            hi(a[5]), lo(a[6]), hi(a[6]), lo(a[7]), hi(a[7])));
}

QVN_TARGET void fromV210Wide(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    const __m256i mask = _mm256_set1_epi32(0x3FF);
    // Four groups (64 bytes) per step; the stores reach 66 bytes of 75.
    for (; i + 5 <= groups; i += 4, in += 64, out += 60) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));       // g0 | g1
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));  // g2 | g3
        const __m256i w0 = _mm256_permute2x128_si256(v0, v1, 0x20);                         // g0 | g2
        const __m256i w1 = _mm256_permute2x128_si256(v0, v1, 0x31);                         // g1 | g3
        const __m256i ab0 = _mm256_packus_epi32(_mm256_and_si256(w0, mask), _mm256_and_si256(_mm256_srli_epi32(w0, 10), mask));
        const __m256i ab1 = _mm256_packus_epi32(_mm256_and_si256(w1, mask), _mm256_and_si256(_mm256_srli_epi32(w1, 10), mask));
        const __m256i c = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(w0, 20), mask),
                                              _mm256_and_si256(_mm256_srli_epi32(w1, 20), mask));
        static constexpr std::int8_t p0a[8] = {0, 4, -1, 1, 5, -1, 2, 6}, p0c[8] = {-1, -1, 0, -1, -1, 1, -1, -1};
        static constexpr std::int8_t p1a[8] = {-1, 3, 7, -1, -1, -1, -1, -1}, p1c[8] = {2, -1, -1, 3, -1, -1, 4, -1},
                                     p1b[8] = {-1, -1, -1, -1, 0, 4, -1, 1};
        static constexpr std::int8_t p2b[8] = {5, -1, 2, 6, -1, 3, 7, -1}, p2c[8] = {-1, 5, -1, -1, 6, -1, -1, 7};
        const __m256i p0 = packBytes4(_mm256_or_si256(gatherWide(ab0, p0a), gatherWide(c, p0c)));
        const __m256i p1 = packBytes4(
            _mm256_or_si256(_mm256_or_si256(gatherWide(ab0, p1a), gatherWide(c, p1c)), gatherWide(ab1, p1b)));
        const __m256i p2 = packBytes4(_mm256_or_si256(gatherWide(ab1, p2b), gatherWide(c, p2c)));
        // Low lanes hold groups 0 and 1, high lanes groups 2 and 3; each
        // store's 6 spare bytes are overwritten by the next one.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 10), _mm256_castsi256_si128(p1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 20), _mm256_castsi256_si128(p2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 30), _mm256_extracti128_si256(p0, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(p1, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 50), _mm256_extracti128_si256(p2, 1));
    }
    scalarKernels().from_v210(in, out, groups - i);
}

QVN_TARGET inline __m256d channel(__m128i pixels, int shift)
{
    return _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(pixels, shift), _mm_set1_epi32(0xFF)));
}

// The colour equations in double precision for 4 pairs (32 bytes in, 20
// out; writes 26): what the scalar rules compute, four pixels at a time.
QVN_TARGET void fromBgrxDouble4(const std::uint8_t* in, std::uint8_t* out)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i split = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m128i even = _mm256_castsi256_si128(split);
    const __m128i odd = _mm256_extracti128_si256(split, 1);
    const __m256d be = channel(even, 0), ge = channel(even, 8), re = channel(even, 16);
    const __m256d bo = channel(odd, 0), go = channel(odd, 8), ro = channel(odd, 16);
    const __m256d ye = _mm256_fmadd_pd(_mm256_set1_pd(0.248), be,
                                       _mm256_fmadd_pd(_mm256_set1_pd(2.456), ge,
                                                       _mm256_fmadd_pd(_mm256_set1_pd(0.732), re, _mm256_set1_pd(64.0))));
    const __m256d yo = _mm256_fmadd_pd(_mm256_set1_pd(0.248), bo,
                                       _mm256_fmadd_pd(_mm256_set1_pd(2.456), go,
                                                       _mm256_fmadd_pd(_mm256_set1_pd(0.732), ro, _mm256_set1_pd(64.0))));
    const __m256d cb = _mm256_fmadd_pd(_mm256_set1_pd(1.756), be,
                                       _mm256_fmadd_pd(_mm256_set1_pd(-1.356), ge,
                                                       _mm256_fmadd_pd(_mm256_set1_pd(-0.404), re, _mm256_set1_pd(512.0))));
    const __m256d cr = _mm256_fmadd_pd(_mm256_set1_pd(-0.16), be,
                                       _mm256_fmadd_pd(_mm256_set1_pd(-1.596), ge,
                                                       _mm256_fmadd_pd(_mm256_set1_pd(1.756), re, _mm256_set1_pd(512.0))));
    const __m128i a = _mm_packus_epi32(_mm256_cvttpd_epi32(cb), _mm256_cvttpd_epi32(cr));
    const __m128i b = _mm_packus_epi32(_mm256_cvttpd_epi32(ye), _mm256_cvttpd_epi32(yo));
    const __m128i lo = _mm_unpacklo_epi16(a, b);  // cb y0 per pair
    const __m128i hi = _mm_unpackhi_epi16(a, b);  // cr y1 per pair
    pack2(out, _mm_unpacklo_epi32(lo, hi));
    pack2(out + 10, _mm_unpackhi_epi32(lo, hi));
}

QVN_TARGET inline __m128i bgrxPixels(__m256d y, __m256d r, __m256d rProduct, __m256d bgProduct, __m256d bbProduct)
{
    const __m256d k = _mm256_set1_pd(1.164);
    const __m256d quarter = _mm256_set1_pd(0.25);
    const __m256d red = _mm256_mul_pd(_mm256_fmadd_pd(y, k, rProduct), quarter);
    const __m256d green =
        _mm256_mul_pd(_mm256_fmadd_pd(r, _mm256_set1_pd(-0.533), _mm256_fmadd_pd(y, k, bgProduct)), quarter);
    const __m256d blue = _mm256_mul_pd(_mm256_fmadd_pd(y, k, bbProduct), quarter);
    const __m128i bg = _mm_packs_epi32(_mm256_cvttpd_epi32(blue), _mm256_cvttpd_epi32(green));
    const __m128i rz = _mm_packs_epi32(_mm256_cvttpd_epi32(red), _mm_setzero_si128());
    const __m128i planes = _mm_packus_epi16(bg, rz);  // B0..3 G0..3 R0..3 0..0
    return _mm_shuffle_epi8(planes, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// The colour equations in double precision for 4 pairs (20 bytes in, reads
// 26; 32 out).
QVN_TARGET void toBgrxDouble4(const std::uint8_t* in, std::uint8_t* out)
{
    const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m128i x01 = _mm_shuffle_epi8(unpack2(in), order);       // cb0 cb1 y00 y01 cr0 cr1 y10 y11
    const __m128i x23 = _mm_shuffle_epi8(unpack2(in + 10), order);
    const __m128i cbY0 = _mm_unpacklo_epi32(x01, x23);             // cb0..3 y0 0..3
    const __m128i crY1 = _mm_unpackhi_epi32(x01, x23);             // cr0..3 y1 0..3
    const __m256d b = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu16_epi32(cbY0), _mm_set1_epi32(512)));
    const __m256d r = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu16_epi32(crY1), _mm_set1_epi32(512)));
    const __m256d y0 =
        _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(cbY0, 8)), _mm_set1_epi32(64)));
    const __m256d y1 =
        _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(crY1, 8)), _mm_set1_epi32(64)));
    const __m256d rProduct = _mm256_mul_pd(r, _mm256_set1_pd(1.793));
    const __m256d bgProduct = _mm256_mul_pd(b, _mm256_set1_pd(-0.213));
    const __m256d bbProduct = _mm256_mul_pd(b, _mm256_set1_pd(2.112));
    const __m128i even = bgrxPixels(y0, r, rProduct, bgProduct, bbProduct);
    const __m128i odd = bgrxPixels(y1, r, rProduct, bgProduct, bbProduct);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi32(even, odd));
}

// The colour equations in integers. With the decimal coefficients scaled to
// integers, each result is floor(N / D) of an exact numerator N, and the
// double-precision rules give that same value wherever N / D is not a whole
// number: their rounding errors (below 1e-12) cannot cross an integer that
// lies at least 1 / D away. Where N / D is whole, the rules' result depends
// on how their roundings fell (it may be one less), so a block holding such
// a value is converted again by the double-precision kernel. Values the
// rules compute without any rounding (a black pixel) are not sent there.
//
// The quotient is taken in single precision as (N + 0.5) / D: N stays below
// 2^22, so the error stays far below the 0.5 / D margin to the next integer,
// and the fractional part tells the whole quotients (0.5 / D) from the
// others (at least 1.5 / D).

// 8 BGRX pixels (4 pairs; 32 bytes in, 20 out, writes 26) to uyvp. False
// when a result needs the double-precision rules.
QVN_TARGET inline bool fromBgrxFixed4(const std::uint8_t* in, std::uint8_t* out)
{
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // 16-bit pairs per pixel: (B, G) and (R, 4); the 4 carries the constant term.
    const __m256i bgMask = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                                            -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const __m256i rMask = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1, -1,
                                           6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    const __m256i four = _mm256_set1_epi32(4 << 16);
    const __m256i bg = _mm256_shuffle_epi8(px, bgMask);
    const __m256i r4 = _mm256_or_si256(_mm256_shuffle_epi8(px, rMask), four);
    // Luma per pixel, N / 4 = 16000 + 183 R + 614 G + 62 B over 250.
    const __m256i nY = _mm256_add_epi32(_mm256_madd_epi16(bg, _mm256_set1_epi32((614 << 16) | 62)),
                                        _mm256_madd_epi16(r4, _mm256_set1_epi32((4000 << 16) | 183)));
    // Chroma of each pair's first pixel: lanes Cb, Cr of pixel 0, of pixel 2.
    // Cb: 128000 - 101 R - 339 G + 439 B; Cr: 128000 + 439 R - 399 G - 40 B.
    const __m256i bgFirst = _mm256_shuffle_epi32(bg, 0xA0);
    const __m256i r4First = _mm256_shuffle_epi32(r4, 0xA0);
    const __m256i nC = _mm256_add_epi32(
        _mm256_madd_epi16(bgFirst, _mm256_setr_epi16(439, -339, -40, -399, 439, -339, -40, -399, 439, -339, -40, -399,
                                                     439, -339, -40, -399)),
        _mm256_madd_epi16(r4First, _mm256_setr_epi16(-101, 32000, 439, 32000, -101, 32000, 439, 32000, -101, 32000, 439,
                                                     32000, -101, 32000, 439, 32000)));
    const __m256 inv = _mm256_set1_ps(1.0f / 250.0f);
    const __m256 half = _mm256_set1_ps(0.5f / 250.0f);
    const __m256 tY = _mm256_fmadd_ps(_mm256_cvtepi32_ps(nY), inv, half);
    const __m256 tC = _mm256_fmadd_ps(_mm256_cvtepi32_ps(nC), inv, half);
    const __m256i qY = _mm256_cvttps_epi32(tY);
    __m256i qC = _mm256_cvttps_epi32(tC);
    const __m256 whole = _mm256_set1_ps(1.0f / 250.0f);
    const __m256 wholeY = _mm256_cmp_ps(_mm256_sub_ps(tY, _mm256_cvtepi32_ps(qY)), whole, _CMP_LT_OQ);
    const __m256 wholeC = _mm256_cmp_ps(_mm256_sub_ps(tC, _mm256_cvtepi32_ps(qC)), whole, _CMP_LT_OQ);
    if (_mm256_movemask_ps(_mm256_or_ps(wholeY, wholeC)) != 0) {
        const __m256i black =
            _mm256_cmpeq_epi32(_mm256_and_si256(px, _mm256_set1_epi32(0x00FFFFFF)), _mm256_setzero_si256());
        const __m256i blackFirst = _mm256_shuffle_epi32(black, 0xA0);
        // A grey first pixel (B = G = R) always has a whole Cr quotient (its
        // coefficients add up to 0); its value comes from the grey table.
        const __m256i first = _mm256_shuffle_epi32(px, 0xA0);
        const __m256i grey = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_xor_si256(first, _mm256_srli_epi32(first, 8)), _mm256_set1_epi32(0xFFFF)),
            _mm256_setzero_si256());
        // (Black is grey too, but its Cr is right already.)
        const __m256i greyCr = _mm256_andnot_si256(
            blackFirst, _mm256_and_si256(_mm256_and_si256(grey, _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1)),
                                         _mm256_castps_si256(wholeC)));
        const __m256i needRules = _mm256_or_si256(
            _mm256_andnot_si256(black, _mm256_castps_si256(wholeY)),
            _mm256_andnot_si256(_mm256_or_si256(blackFirst, greyCr), _mm256_castps_si256(wholeC)));
        if (!_mm256_testz_si256(needRules, needRules)) {
            return false;
        }
        if (!_mm256_testz_si256(greyCr, greyCr)) {
            // Bit x of the table: byte x / 8 (of 32, two 16-byte lookups
            // chosen by bit 7 of x), then bit x % 8.
            const std::uint8_t* bits = qvn::conv::greyCrBelowBits().data();
            const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits)));
            const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + 16)));
            const __m256i x = _mm256_and_si256(first, _mm256_set1_epi32(0xFF));
            const __m256i index = _mm256_srli_epi32(x, 3);
            const __m256i byte =
                _mm256_blendv_epi8(_mm256_shuffle_epi8(lo, index), _mm256_shuffle_epi8(hi, index), x);
            const __m256i below = _mm256_and_si256(_mm256_srlv_epi32(byte, _mm256_and_si256(x, _mm256_set1_epi32(7))),
                                                   _mm256_set1_epi32(1));
            qC = _mm256_blendv_epi8(qC, _mm256_sub_epi32(_mm256_set1_epi32(512), below), greyCr);
        }
    }
    // Per lane: Cb Cr Cb Cr Y Y Y Y -> Cb Y Cr Y Cb Y Cr Y.
    const __m256i s = _mm256_packs_epi32(qC, qY);
    pack4(out, _mm256_shuffle_epi8(s, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9,
                                                       2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15)));
    return true;
}

QVN_TARGET void fromBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 6 <= pairs; i += 4, in += 32, out += 20) {
        if (!fromBgrxFixed4(in, out)) {
            fromBgrxDouble4(in, out);
        }
    }
    scalarKernels().from_bgrx(in, out, pairs - i);
}

// 4 pairs of uyvp (20 bytes in, reads 26) to 8 BGRX pixels (32 bytes).
// False when a result needs the double-precision rules. Numerators over
// 4000, with y = Y - 64, b = Cb - 512, r = Cr - 512: R 1164 y + 1793 r,
// G 1164 y - 213 b - 533 r, B 1164 y + 2112 b; each quotient truncated and
// limited to 0..255, so only whole quotients from 1 up need the rules.
QVN_TARGET inline bool toBgrxFixed4(const std::uint8_t* in, std::uint8_t* out)
{
    const __m256i s = _mm256_sub_epi16(unpack4(in), _mm256_setr_epi16(512, 64, 512, 64, 512, 64, 512, 64, 512, 64, 512,
                                                                       64, 512, 64, 512, 64));
    // Per pixel of each lane (Y0 Y1 of the first pair, Y2 Y3 of the second): (y, b) and (y, r).
    const __m256i yb = _mm256_shuffle_epi8(s, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 0, 1, 10, 11, 8, 9, 14, 15, 8, 9, 2, 3,
                                                               0, 1, 6, 7, 0, 1, 10, 11, 8, 9, 14, 15, 8, 9));
    const __m256i yr = _mm256_shuffle_epi8(s, _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 4, 5, 10, 11, 12, 13, 14, 15, 12, 13, 2,
                                                               3, 4, 5, 6, 7, 4, 5, 10, 11, 12, 13, 14, 15, 12, 13));
    // Below 1 a numerator gives 0 whatever its value, so it becomes 1: never
    // a whole quotient, and the quotients stay positive.
    const __m256i least = _mm256_set1_epi32(1);
    const __m256i nR = _mm256_max_epi32(_mm256_madd_epi16(yr, _mm256_set1_epi32((1793 << 16) | 1164)), least);
    const __m256i nB = _mm256_max_epi32(_mm256_madd_epi16(yb, _mm256_set1_epi32((2112 << 16) | 1164)), least);
    const __m256i nG = _mm256_max_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(yb, _mm256_set1_epi32(static_cast<int>((0xFFFFu - 212u) << 16) | 1164)),
                         _mm256_madd_epi16(yr, _mm256_set1_epi32(static_cast<int>((0xFFFFu - 532u) << 16)))),
        least);
    const __m256 inv = _mm256_set1_ps(1.0f / 4000.0f);
    const __m256 half = _mm256_set1_ps(0.5f / 4000.0f);
    const __m256 tR = _mm256_fmadd_ps(_mm256_cvtepi32_ps(nR), inv, half);
    const __m256 tG = _mm256_fmadd_ps(_mm256_cvtepi32_ps(nG), inv, half);
    const __m256 tB = _mm256_fmadd_ps(_mm256_cvtepi32_ps(nB), inv, half);
    const __m256i qR = _mm256_cvttps_epi32(tR), qG = _mm256_cvttps_epi32(tG), qB = _mm256_cvttps_epi32(tB);
    const __m256 nearest = _mm256_min_ps(_mm256_sub_ps(tR, _mm256_cvtepi32_ps(qR)),
                                         _mm256_min_ps(_mm256_sub_ps(tG, _mm256_cvtepi32_ps(qG)),
                                                       _mm256_sub_ps(tB, _mm256_cvtepi32_ps(qB))));
    if (_mm256_movemask_ps(_mm256_cmp_ps(nearest, inv, _CMP_LT_OQ)) != 0) {
        return false;
    }
    // Limited to 255 by the saturating pack.
    const __m256i bgw = _mm256_packs_epi32(qB, qG);
    const __m256i rw = _mm256_packs_epi32(qR, _mm256_setzero_si256());
    const __m256i planes = _mm256_packus_epi16(bgw, rw);  // per lane: B0..3 G0..3 R0..3 0..0
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_shuffle_epi8(planes, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11,
                                                                     15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7,
                                                                     11, 15)));
    return true;
}

QVN_TARGET void toBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 6 <= pairs; i += 4, in += 20, out += 32) {
        if (!toBgrxFixed4(in, out)) {
            toBgrxDouble4(in, out);
        }
    }
    scalarKernels().to_bgrx(in, out, pairs - i);
}

}  // namespace avx2

#define QVN_TARGET512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx2,fma")))

// GCC 12's AVX-512 intrinsics pass an undefined register as the unused
// merge source and then warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The BGRX colour kernels over 8 pairs at a time, the integer rules of the
// AVX2 kernels in 512-bit registers; a half block the integers cannot settle
// is converted again by the double-precision kernel. The v210 kernels move
// the bits of half a group per 64-bit element.
namespace avx512 {

// The same 16 bytes in every lane.
QVN_TARGET512 inline __m512i lanes(__m128i pattern)
{
    return _mm512_broadcast_i32x4(pattern);
}

// t - floor(t)
QVN_TARGET512 inline __m512 fraction(__m512 t)
{
    return _mm512_reduce_ps(t, _MM_FROUND_TO_NEG_INF);
}

// Per lane: the first pixel of each pair twice (32-bit elements 0, 0, 2, 2).
QVN_TARGET512 inline __m512i firstOfPairs(__m512i v)
{
    return _mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(0xA0));
}

// Byte k of lane j taken from byte 10 j + pattern[k] of a 40-byte run: the
// 2 pairs of uyvp of lane j laid out for unpacking.
alignas(64) constexpr std::uint8_t kSpreadPairs[64] = {
    1,  0,  2,  1,  3,  2,  4,  3,  6,  5,  7,  6,  8,  7,  9,  8,  11, 10, 12, 11, 13, 12,
    14, 13, 16, 15, 17, 16, 18, 17, 19, 18, 21, 20, 22, 21, 23, 22, 24, 23, 26, 25, 27, 26,
    28, 27, 29, 28, 31, 30, 32, 31, 33, 32, 34, 33, 36, 35, 37, 36, 38, 37, 39, 38};

// Bytes 0..9 of every lane, gathered into one 40-byte run.
alignas(64) constexpr std::uint8_t kGatherPairs[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 32, 33,
    34, 35, 36, 37, 38, 39, 40, 41, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// 16 BGRX pixels (64 bytes) to 8 pairs of uyvp (40 bytes; writes 64).
// Returns a bit per pixel (of its luma, and for the first of a pair, of the
// pair's chroma) whose result needs the double-precision rules: bits 0..7
// lie in the first 4 pairs, 8..15 in the others.
QVN_TARGET512 inline unsigned fromBgrxFixed8(const std::uint8_t* in, std::uint8_t* out)
{
    const __m512i px = _mm512_loadu_si512(in);
    const __m512i bg = _mm512_shuffle_epi8(px, lanes(_mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1)));
    const __m512i r4 = _mm512_or_si512(
        _mm512_shuffle_epi8(px, lanes(_mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1))),
        _mm512_set1_epi32(4 << 16));
    const __m512i nY = _mm512_add_epi32(_mm512_madd_epi16(bg, _mm512_set1_epi32((614 << 16) | 62)),
                                        _mm512_madd_epi16(r4, _mm512_set1_epi32((4000 << 16) | 183)));
    const __m512i bgFirst = firstOfPairs(bg);
    const __m512i r4First = firstOfPairs(r4);
    const __m512i nC = _mm512_add_epi32(
        _mm512_madd_epi16(bgFirst, lanes(_mm_setr_epi16(439, -339, -40, -399, 439, -339, -40, -399))),
        _mm512_madd_epi16(r4First, lanes(_mm_setr_epi16(-101, 32000, 439, 32000, -101, 32000, 439, 32000))));
    const __m512 inv = _mm512_set1_ps(1.0f / 250.0f);
    const __m512 half = _mm512_set1_ps(0.5f / 250.0f);
    const __m512 tY = _mm512_fmadd_ps(_mm512_cvtepi32_ps(nY), inv, half);
    const __m512 tC = _mm512_fmadd_ps(_mm512_cvtepi32_ps(nC), inv, half);
    const __m512i qY = _mm512_cvttps_epi32(tY);
    __m512i qC = _mm512_cvttps_epi32(tC);
    const __mmask16 wholeY = _mm512_cmp_ps_mask(fraction(tY), inv, _CMP_LT_OQ);
    const __mmask16 wholeC = _mm512_cmp_ps_mask(fraction(tC), inv, _CMP_LT_OQ);
    unsigned needRules = 0;
    if ((wholeY | wholeC) != 0) {
        // Black pixels and grey Cr as in the AVX2 kernel.
        const __m512i bgr = _mm512_set1_epi32(0x00FFFFFF);
        const __mmask16 black = _mm512_testn_epi32_mask(px, bgr);
        const __m512i first = firstOfPairs(px);
        const __mmask16 blackFirst = _mm512_testn_epi32_mask(first, bgr);
        const __mmask16 greyCr = static_cast<__mmask16>(
            _mm512_testn_epi32_mask(_mm512_xor_si512(first, _mm512_srli_epi32(first, 8)), _mm512_set1_epi32(0xFFFF)) &
            0xAAAA & wholeC & ~blackFirst);
        needRules = (wholeY & ~black) | (wholeC & ~(blackFirst | greyCr));
        if (greyCr != 0) {
            // Bit x of the table: byte x / 8, then bit x % 8.
            const __m512i x = _mm512_and_si512(first, _mm512_set1_epi32(0xFF));
            const __m512i byte =
                _mm512_permutexvar_epi8(_mm512_srli_epi32(x, 3), _mm512_loadu_si512(qvn::conv::greyCrBelowBits().data()));
            const __m512i below = _mm512_and_si512(_mm512_srlv_epi32(byte, _mm512_and_si512(x, _mm512_set1_epi32(7))),
                                                   _mm512_set1_epi32(1));
            qC = _mm512_mask_sub_epi32(qC, greyCr, _mm512_set1_epi32(512), below);
        }
    }
    // Per lane: Cb Cr Cb Cr Y Y Y Y -> Cb Y Cr Y Cb Y Cr Y, then 2 pairs of
    // uyvp in its first 10 bytes.
    const __m512i s = _mm512_shuffle_epi8(_mm512_packs_epi32(qC, qY),
                                          lanes(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15)));
    const __m512i halves = _mm512_madd_epi16(s, _mm512_set1_epi32(0x00010400));
    const __m512i bits = _mm512_or_si512(_mm512_slli_epi64(_mm512_and_si512(halves, _mm512_set1_epi64(0xFFFFFFFF)), 20),
                                         _mm512_srli_epi64(halves, 32));
    const __m512i bytes =
        _mm512_shuffle_epi8(bits, lanes(_mm_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1)));
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(_mm512_load_si512(kGatherPairs), bytes));
    return needRules;
}

QVN_TARGET512 void fromBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    // The stores reach 24 bytes past the block: 5 pairs kept back. (Masked
    // loads and stores would need none, but are slow on some processors.)
    for (; i + 13 <= pairs; i += 8, in += 64, out += 40) {
        const unsigned needRules = fromBgrxFixed8(in, out);
        if (needRules == 0) {
            continue;
        }
        // The double-precision kernel writes 6 bytes past its 4 pairs, into
        // the second half.
        std::uint8_t secondHalf[6];
        std::memcpy(secondHalf, out + 20, sizeof secondHalf);
        if ((needRules & 0x00FF) != 0) {
            avx2::fromBgrxDouble4(in, out);
        }
        if ((needRules & 0xFF00) != 0) {
            avx2::fromBgrxDouble4(in + 32, out + 20);
        } else {
            std::memcpy(out + 20, secondHalf, sizeof secondHalf);
        }
    }
    avx2::fromBgrx(in, out, pairs - i);
}

// 8 pairs of uyvp (40 bytes; reads 64) to 16 BGRX pixels (64 bytes).
// Returns a bit per pixel whose result needs the double-precision rules.
QVN_TARGET512 inline unsigned toBgrxFixed8(const std::uint8_t* in, std::uint8_t* out)
{
    const __m512i words = _mm512_permutexvar_epi8(_mm512_load_si512(kSpreadPairs), _mm512_loadu_si512(in));
    const __m512i s = _mm512_sub_epi16(
        _mm512_srli_epi16(_mm512_mullo_epi16(words, lanes(_mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64))), 6),
        lanes(_mm_setr_epi16(512, 64, 512, 64, 512, 64, 512, 64)));
    const __m512i yb = _mm512_shuffle_epi8(s, lanes(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 0, 1, 10, 11, 8, 9, 14, 15, 8, 9)));
    const __m512i yr =
        _mm512_shuffle_epi8(s, lanes(_mm_setr_epi8(2, 3, 4, 5, 6, 7, 4, 5, 10, 11, 12, 13, 14, 15, 12, 13)));
    const __m512i least = _mm512_set1_epi32(1);
    const __m512i nR = _mm512_max_epi32(_mm512_madd_epi16(yr, _mm512_set1_epi32((1793 << 16) | 1164)), least);
    const __m512i nB = _mm512_max_epi32(_mm512_madd_epi16(yb, _mm512_set1_epi32((2112 << 16) | 1164)), least);
    const __m512i nG = _mm512_max_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(yb, _mm512_set1_epi32(static_cast<int>((0xFFFFu - 212u) << 16) | 1164)),
                         _mm512_madd_epi16(yr, _mm512_set1_epi32(static_cast<int>((0xFFFFu - 532u) << 16)))),
        least);
    const __m512 inv = _mm512_set1_ps(1.0f / 4000.0f);
    const __m512 half = _mm512_set1_ps(0.5f / 4000.0f);
    const __m512 tR = _mm512_fmadd_ps(_mm512_cvtepi32_ps(nR), inv, half);
    const __m512 tG = _mm512_fmadd_ps(_mm512_cvtepi32_ps(nG), inv, half);
    const __m512 tB = _mm512_fmadd_ps(_mm512_cvtepi32_ps(nB), inv, half);
    const __m512i qR = _mm512_cvttps_epi32(tR), qG = _mm512_cvttps_epi32(tG), qB = _mm512_cvttps_epi32(tB);
    const __m512 nearest = _mm512_min_ps(fraction(tR), _mm512_min_ps(fraction(tG), fraction(tB)));
    const __m512i planes = _mm512_packus_epi16(_mm512_packs_epi32(qB, qG), _mm512_packs_epi32(qR, _mm512_setzero_si512()));
    _mm512_storeu_si512(out, _mm512_shuffle_epi8(planes, lanes(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7,
                                                                             11, 15))));
    return _mm512_cmp_ps_mask(nearest, inv, _CMP_LT_OQ);
}

QVN_TARGET512 void toBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    // The loads reach 24 bytes past the block: 5 pairs kept back.
    for (; i + 13 <= pairs; i += 8, in += 40, out += 64) {
        const unsigned needRules = toBgrxFixed8(in, out);
        if ((needRules & 0x00FF) != 0) {
            avx2::toBgrxDouble4(in, out);
        }
        if ((needRules & 0xFF00) != 0) {
            avx2::toBgrxDouble4(in + 20, out + 32);
        }
    }
    avx2::toBgrx(in, out, pairs - i);
}


// ---- the v210 word format, 4 groups at a time --------------------------------------
// A group is 15 bytes of uyvp and 16 of words. Each 64-bit element handles
// half a group: the stream bits of 6 samples, read big-endian into X (the
// second half starts 4 bits into its first byte), against the two words
// that hold the same samples.

// Byte b of element q: stream byte 15 (q / 2) + 7 (q % 2) + 7 - b.
alignas(64) constexpr std::uint8_t kV210Windows[64] = {
    7,  6,  5,  4,  3,  2,  1,  0,  14, 13, 12, 11, 10, 9,  8,  7,  22, 21, 20, 19, 18, 17,
    16, 15, 29, 28, 27, 26, 25, 24, 23, 22, 37, 36, 35, 34, 33, 32, 31, 30, 44, 43, 42, 41,
    40, 39, 38, 37, 52, 51, 50, 49, 48, 47, 46, 45, 59, 58, 57, 56, 55, 54, 53, 52};

// Stream byte n from its window: bytes 0..6 of a group from the first half
// (byte 7 - n), bytes 7..14 from the second (byte 14 - n).
alignas(64) constexpr std::uint8_t kV210Stream[64] = {
    7,  6,  5,  4,  3,  2,  1,  15, 14, 13, 12, 11, 10, 9,  8,  23, 22, 21, 20, 19, 18, 17,
    31, 30, 29, 28, 27, 26, 25, 24, 39, 38, 37, 36, 35, 34, 33, 47, 46, 45, 44, 43, 42, 41,
    40, 55, 54, 53, 52, 51, 50, 49, 63, 62, 61, 60, 59, 58, 57, 56, 0,  0,  0,  0};

// acc | (v & mask)
QVN_TARGET512 inline __m512i orMasked(__m512i acc, __m512i v, __m512i mask)
{
    return _mm512_ternarylogic_epi64(acc, v, mask, 0xF8);
}

// Even elements start on a byte, odd ones 4 bits in.
QVN_TARGET512 inline __m512i byHalf(long long even, long long odd)
{
    return _mm512_setr_epi64(even, odd, even, odd, even, odd, even, odd);
}

QVN_TARGET512 void toV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    const __m512i windows = _mm512_load_si512(kV210Windows);
    const __m512i low10 = _mm512_set1_epi64(0x3FF);
    // Four groups (60 bytes) per step; the loads reach 64 bytes of 75.
    for (; i + 5 <= groups; i += 4, in += 60, out += 64) {
        const __m512i x = _mm512_permutexvar_epi8(windows, _mm512_loadu_si512(in));
        // Samples 0..5 of the half sit at bits 54 - o - 10 k of x; words
        // take them at bits 0, 10, 20 and 32, 42, 52.
        __m512i w = _mm512_and_si512(_mm512_srlv_epi64(x, byHalf(54, 50)), low10);
        w = orMasked(w, _mm512_srlv_epi64(x, byHalf(34, 30)), _mm512_set1_epi64(0x3FFll << 10));
        w = orMasked(w, _mm512_srlv_epi64(x, byHalf(14, 10)), _mm512_set1_epi64(0x3FFll << 20));
        w = orMasked(w, _mm512_sllv_epi64(x, byHalf(8, 12)), _mm512_set1_epi64(0x3FFll << 32));
        w = orMasked(w, _mm512_sllv_epi64(x, byHalf(28, 32)), _mm512_set1_epi64(0x3FFll << 42));
        w = orMasked(w, _mm512_sllv_epi64(x, byHalf(48, 52)), _mm512_set1_epi64(0x3FFll << 52));
        _mm512_storeu_si512(out, w);
    }
    avx2::toV210Wide(in, out, groups - i);
}

QVN_TARGET512 void fromV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    const __m512i stream = _mm512_load_si512(kV210Stream);
    // Four groups (64 bytes) per step; the stores reach 64 bytes of 75.
    for (; i + 5 <= groups; i += 4, in += 64, out += 60) {
        const __m512i w = _mm512_loadu_si512(in);
        // The first half of the group, for the second half's leading 4 bits
        // (the low bits of sample 5).
        const __m512i first = _mm512_shuffle_epi32(w, static_cast<_MM_PERM_ENUM>(0x4E));
        __m512i x = _mm512_and_si512(_mm512_sllv_epi64(w, byHalf(54, 50)), byHalf(0x3FFll << 54, 0x3FFll << 50));
        x = orMasked(x, _mm512_sllv_epi64(w, byHalf(34, 30)), byHalf(0x3FFll << 44, 0x3FFll << 40));
        x = orMasked(x, _mm512_sllv_epi64(w, byHalf(14, 10)), byHalf(0x3FFll << 34, 0x3FFll << 30));
        x = orMasked(x, _mm512_srlv_epi64(w, byHalf(8, 12)), byHalf(0x3FFll << 24, 0x3FFll << 20));
        x = orMasked(x, _mm512_srlv_epi64(w, byHalf(28, 32)), byHalf(0x3FFll << 14, 0x3FFll << 10));
        x = orMasked(x, _mm512_srlv_epi64(w, byHalf(48, 52)), byHalf(0x3FFll << 4, 0x3FF));
        x = orMasked(x, _mm512_slli_epi64(first, 8), byHalf(0, static_cast<long long>(0xFull << 60)));
        _mm512_storeu_si512(out, _mm512_permutexvar_epi8(stream, x));
    }
    avx2::fromV210Wide(in, out, groups - i);
}

}  // namespace avx512

#pragma GCC diagnostic pop

namespace qvn::conv {

const Kernels* sse41Kernels()
{
    static const Kernels table{sse41::fromUyvy8, sse41::toUyvy8, sse41::fromV210, sse41::toV210, sse41::fromI420,
                               sse41::toI420,    scalarKernels().from_bgrx, scalarKernels().to_bgrx};
    return __builtin_cpu_supports("sse4.1") ? &table : nullptr;
}

const Kernels* avx2Kernels()
{
    static const Kernels table{avx2::fromUyvy8Wide, avx2::toUyvy8Wide, avx2::fromV210Wide, avx2::toV210Wide,
                               avx2::fromI420Wide,  avx2::toI420Wide,  avx2::fromBgrx, avx2::toBgrx};
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &table : nullptr;
}

const Kernels* avx512Kernels()
{
    static const Kernels table{avx2::fromUyvy8Wide, avx2::toUyvy8Wide, avx512::fromV210, avx512::toV210,
                               avx2::fromI420Wide,  avx2::toI420Wide,  avx512::fromBgrx, avx512::toBgrx};
    return avx2Kernels() != nullptr && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vbmi")
               ? &table
               : nullptr;
}

}  // namespace qvn::conv

#else

namespace qvn::conv {
const Kernels* sse41Kernels()
{
    return nullptr;
}
const Kernels* avx2Kernels()
{
    return nullptr;
}
const Kernels* avx512Kernels()
{
    return nullptr;
}
}  // namespace qvn::conv

#endif
