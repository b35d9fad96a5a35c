// The SSE4.1 and AVX2 (with FMA) kernel tables, chosen at run time. Each
// table gives the same bytes as the scalar rules: the bit moves are exact,
// and the AVX2 colour paths work in integers, handing the rare blocks whose
// result the integers cannot settle to the same double-precision fused
// multiply-adds and truncations as the scalar rules.

#include "streaming/core/conv/qvn_conv_kernels.h"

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
        const __m256i greyCr =
            _mm256_and_si256(_mm256_and_si256(grey, _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1)),
                             _mm256_castps_si256(wholeC));
        const __m256i needRules = _mm256_or_si256(
            _mm256_andnot_si256(black, _mm256_castps_si256(wholeY)),
            _mm256_andnot_si256(_mm256_or_si256(blackFirst, greyCr), _mm256_castps_si256(wholeC)));
        if (!_mm256_testz_si256(needRules, needRules)) {
            return false;
        }
        if (!_mm256_testz_si256(greyCr, greyCr)) {
            const __m256i fromTable = _mm256_i32gather_epi32(qvn::conv::greyCrTable().data(),
                                                             _mm256_and_si256(first, _mm256_set1_epi32(0xFF)), 4);
            qC = _mm256_blendv_epi8(qC, fromTable, greyCr);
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
}  // namespace qvn::conv

#endif
