// The SSE4.1 and AVX2 (with FMA) kernel tables, chosen at run time. Each
// table gives the same bytes as the scalar rules: the bit moves are exact,
// and the colour paths use the same double-precision fused multiply-adds and
// truncations, four pixels at a time.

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

QVN_TARGET inline __m256d channel(__m128i pixels, int shift)
{
    return _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(pixels, shift), _mm_set1_epi32(0xFF)));
}

QVN_TARGET void fromBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 6 <= pairs; i += 4, in += 32, out += 20) {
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
    scalarKernels().from_bgrx(in, out, pairs - i);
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

QVN_TARGET void toBgrx(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (; i + 6 <= pairs; i += 4, in += 20, out += 32) {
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
    static const Kernels table{avx2::fromUyvy8, avx2::toUyvy8, avx2::fromV210, avx2::toV210,
                               avx2::fromI420,  avx2::toI420,  avx2::fromBgrx, avx2::toBgrx};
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
