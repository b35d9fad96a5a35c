// Wide kernels, included once per instruction set by qvn_conv_x86.cpp with
// QVN_TARGET (the target attribute) and QVN_NS (the namespace) defined.
// Every kernel does whole blocks with 128-bit loads and stores that may
// reach up to 16 bytes past the block; it keeps enough pairs back for the
// scalar tail so that no access leaves the run.

namespace QVN_NS {

using qvn::conv::scalarKernels;

// 2 pairs of uyvp (10 bytes at p; 16 readable) to 8 16-bit samples.
QVN_TARGET inline __m128i unpack2(const std::uint8_t* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Swapping bytes makes each word a big-endian view of two neighbouring bytes that together
    // hold one whole 10-bit sample. A pair takes 5 bytes, so sample 1 (bits 10 to 19 from the
    // front) needs bytes 1 and 2, and sample 3 (bits 30 to 39) needs bytes 3 and 4.
    const __m128i words = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 2, 1, 3, 2, 4, 3, 6, 5, 7, 6, 8, 7, 9, 8));
    // The multiplies act as per-lane left shifts by 0, 2, 4 and 6, which push the bits of the
    // preceding sample out of the word. Each sample then sits in the top 10 bits, and one shift
    // right by 6 drops what follows it.
    const __m128i aligned = _mm_mullo_epi16(words, _mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64));
    return _mm_srli_epi16(aligned, 6);
}

// 8 samples (2 pairs) to 10 bytes of uyvp at p; writes 16 bytes.
QVN_TARGET inline void pack2(std::uint8_t* p, __m128i s)
{
    // Joins neighbours as s0 * 1024 + s1, so samples 1 and 2 become 1026. Samples must not exceed
    // 1023, or they spill into the bits of the one before.
    const __m128i halves = _mm_madd_epi16(s, _mm_setr_epi16(1024, 1, 1024, 1, 1024, 1, 1024, 1));
    // The first 20-bit half goes above the second, which leaves the 40 bits of a pair at the
    // bottom of each 64-bit lane.
    const __m128i high = _mm_slli_epi64(_mm_and_si128(halves, _mm_set1_epi64x(0xFFFFFFFF)), 20);
    const __m128i bits = _mm_or_si128(high, _mm_srli_epi64(halves, 32));
    // Byte 4 is the top of the 40-bit value, so reversing bytes 4 to 0 gives big-endian order. The
    // -1 entries store six zero bytes after the block, which is why callers must pack in ascending
    // address order.
    const __m128i bytes =
        _mm_shuffle_epi8(bits, _mm_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
}

QVN_TARGET void fromUyvy8(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    // The second pack2 writes up to byte 26 of out, while 5 pairs are just 25 bytes, so 6 must
    // remain. With 10 pairs the loop runs at i = 0 and 4 and leaves 2 pairs to the scalar tail.
    for (; i + 6 <= pairs; i += 4, in += 16, out += 20) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        pack2(out, _mm_slli_epi16(_mm_cvtepu8_epi16(v), 2));
        pack2(out + 10, _mm_slli_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(v, 8)), 2));
    }
    scalarKernels().from_uyvy8(in, out, pairs - i);
}

QVN_TARGET void toUyvy8(const std::uint8_t* in, std::uint8_t* out, std::size_t pairs)
{
    std::size_t i = 0;
    // The limit comes from the input here: the load at in + 10 reaches byte 26, whereas the
    // 16-byte store fits its 4 pairs exactly.
    for (; i + 6 <= pairs; i += 4, in += 20, out += 16) {
        // Dropping the two low bits maps 1020 to 1023 onto 255, so the packing below never has to
        // saturate.
        const __m128i a = _mm_srli_epi16(unpack2(in), 2);
        const __m128i b = _mm_srli_epi16(unpack2(in + 10), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
    }
    scalarKernels().to_uyvy8(in, out, pairs - i);
}

// The upper half of each lane stays zero, so results from two sources can be ORed and then shifted
// without stray bits.
QVN_TARGET inline __m128i pick(__m128i v, std::int8_t a0, std::int8_t a1, std::int8_t a2, std::int8_t a3)
{
    // 32-bit lanes 0..3 take the 16-bit samples a0..a3 of v (-1: zero).
    auto lo = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a); };
    auto hi = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a + 1); };
    return _mm_shuffle_epi8(v, _mm_setr_epi8(lo(a0), hi(a0), -1, -1, lo(a1), hi(a1), -1, -1, lo(a2), hi(a2), -1, -1,
                                             lo(a3), hi(a3), -1, -1));
}

// Builds the 32-bit v210 word with a in the lowest 10 bits and c in the highest; the top two bits
// stay zero.
QVN_TARGET inline __m128i words(__m128i a, __m128i b, __m128i c)
{
    return _mm_or_si128(a, _mm_or_si128(_mm_slli_epi32(b, 10), _mm_slli_epi32(c, 20)));
}

QVN_TARGET void toV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    // Two groups (30 bytes) per step; the loads reach 36 bytes.
    for (; i + 3 <= groups; i += 2, in += 30, out += 32) {
        const __m128i s0 = unpack2(in);       // samples 0..7
        const __m128i s1 = unpack2(in + 10);  // 8..15
        const __m128i s2 = unpack2(in + 20);  // 16..23
        // Sample n of the 24 goes to word n / 3, as a, b or c by n % 3. Words 0 to 3 therefore
        // start with samples 0, 3, 6 and 9, and sample 9 is lane 1 of s1.
        const __m128i a = _mm_or_si128(pick(s0, 0, 3, 6, -1), pick(s1, -1, -1, -1, 1));
        const __m128i b = _mm_or_si128(pick(s0, 1, 4, 7, -1), pick(s1, -1, -1, -1, 2));
        const __m128i c = _mm_or_si128(pick(s0, 2, 5, -1, -1), pick(s1, -1, -1, 0, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words(a, b, c));
        // Words 4 to 7 start with samples 12, 15, 18 and 21, which are lanes 4 and 7 of s1 and
        // lanes 2 and 5 of s2.
        const __m128i a2 = _mm_or_si128(pick(s1, 4, 7, -1, -1), pick(s2, -1, -1, 2, 5));
        const __m128i b2 = _mm_or_si128(pick(s1, 5, -1, -1, -1), pick(s2, -1, 0, 3, 6));
        const __m128i c2 = _mm_or_si128(pick(s1, 6, -1, -1, -1), pick(s2, -1, 1, 4, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), words(a2, b2, c2));
    }
    scalarKernels().to_v210(in, out, groups - i);
}

QVN_TARGET inline __m128i gather16(__m128i v, std::int8_t a0, std::int8_t a1, std::int8_t a2, std::int8_t a3,
                                   std::int8_t a4, std::int8_t a5, std::int8_t a6, std::int8_t a7)
{
    // 16-bit lanes 0..7 take the 16-bit samples a0..a7 of v (-1: zero).
    auto lo = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a); };
    auto hi = [](std::int8_t a) { return static_cast<char>(a < 0 ? -1 : 2 * a + 1); };
    return _mm_shuffle_epi8(v, _mm_setr_epi8(lo(a0), hi(a0), lo(a1), hi(a1), lo(a2), hi(a2), lo(a3), hi(a3), lo(a4),
                                             hi(a4), lo(a5), hi(a5), lo(a6), hi(a6), lo(a7), hi(a7)));
}

QVN_TARGET void fromV210(const std::uint8_t* in, std::uint8_t* out, std::size_t groups)
{
    std::size_t i = 0;
    const __m128i mask = _mm_set1_epi32(0x3FF);
    // Two groups (32 bytes) per step; the stores reach 36 bytes of 45.
    for (; i + 3 <= groups; i += 2, in += 32, out += 30) {
        const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        // Masked values are at most 1023, so the unsigned pack only narrows them and never clips.
        const __m128i ab0 = _mm_packus_epi32(_mm_and_si128(w0, mask), _mm_and_si128(_mm_srli_epi32(w0, 10), mask));
        const __m128i ab1 = _mm_packus_epi32(_mm_and_si128(w1, mask), _mm_and_si128(_mm_srli_epi32(w1, 10), mask));
        const __m128i c = _mm_packus_epi32(_mm_and_si128(_mm_srli_epi32(w0, 20), mask),
                                           _mm_and_si128(_mm_srli_epi32(w1, 20), mask));
        // ab = A0..A3 B0..B3 of a group, c = C0..C3 of both groups.
        const __m128i p0 = _mm_or_si128(gather16(ab0, 0, 4, -1, 1, 5, -1, 2, 6), gather16(c, -1, -1, 0, -1, -1, 1, -1, -1));
        // Samples 8 to 15 straddle the two groups: C2 A3 B3 C3 end the first and A0 B0 C0 A1 begin
        // the second, hence three sources.
        const __m128i p1 = _mm_or_si128(_mm_or_si128(gather16(ab0, -1, 3, 7, -1, -1, -1, -1, -1),
                                                     gather16(c, 2, -1, -1, 3, -1, -1, 4, -1)),
                                        gather16(ab1, -1, -1, -1, -1, 0, 4, -1, 1));
        const __m128i p2 = _mm_or_si128(gather16(ab1, 5, -1, 2, 6, -1, 3, 7, -1), gather16(c, -1, 5, -1, -1, 6, -1, -1, 7));
        pack2(out, p0);
        pack2(out + 10, p1);
        pack2(out + 20, p2);
    }
    scalarKernels().from_v210(in, out, groups - i);
}

QVN_TARGET void fromI420(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                         std::size_t pairs)
{
    std::size_t i = 0;
    // The last pack2 ends at byte 46 and 9 pairs are 45 bytes, so 10 must remain. The plane loads
    // take exactly the 16 luma and 8 + 8 chroma bytes of the step.
    for (; i + 10 <= pairs; i += 8, out += 40) {
        const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + i));
        const __m128i vr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + i));
        const __m128i c = _mm_unpacklo_epi8(vb, vr);
        // Interleaving cb0 cr0 cb1 cr1 with the luma gives cb0 y0 cr0 y1, the sample order pack2
        // expects; lo holds pairs 0 to 3 and hi pairs 4 to 7.
        const __m128i lo = _mm_unpacklo_epi8(c, vy);
        const __m128i hi = _mm_unpackhi_epi8(c, vy);
        pack2(out, _mm_slli_epi16(_mm_cvtepu8_epi16(lo), 2));
        pack2(out + 10, _mm_slli_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(lo, 8)), 2));
        pack2(out + 20, _mm_slli_epi16(_mm_cvtepu8_epi16(hi), 2));
        pack2(out + 30, _mm_slli_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(hi, 8)), 2));
    }
    // Only out was advanced by the loop, so the planes are offset by i here, with two luma samples
    // per pair.
    scalarKernels().from_i420(y + 2 * i, cb + i, cr + i, out, pairs - i);
}

QVN_TARGET void toI420(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::size_t pairs)
{
    std::size_t i = 0;
    for (; i + 10 <= pairs; i += 8, in += 40) {
        const __m128i u0 = _mm_packus_epi16(_mm_srli_epi16(unpack2(in), 2), _mm_srli_epi16(unpack2(in + 10), 2));
        const __m128i u1 = _mm_packus_epi16(_mm_srli_epi16(unpack2(in + 20), 2), _mm_srli_epi16(unpack2(in + 30), 2));
        // In the 8-bit cb y cr y order luma sits at the odd bytes, 8 per register.
        const __m128i lumaMask = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m128i luma = _mm_unpacklo_epi64(_mm_shuffle_epi8(u0, lumaMask), _mm_shuffle_epi8(u1, lumaMask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * i), luma);
        // A null cb asks for luma alone. It decides for both chroma planes, so cr must be valid
        // whenever cb is.
        if (cb != nullptr) {
            const __m128i chromaMask = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1);
            const __m128i c0 = _mm_shuffle_epi8(u0, chromaMask);  // cb0..3 cr0..3
            const __m128i c1 = _mm_shuffle_epi8(u1, chromaMask);  // cb4..7 cr4..7
            const __m128i both = _mm_unpacklo_epi32(c0, c1);      // cb0..3 cb4..7 cr0..3 cr4..7
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), both);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_srli_si128(both, 8));
        }
    }
    scalarKernels().to_i420(in, y + 2 * i, cb != nullptr ? cb + i : nullptr, cr != nullptr ? cr + i : nullptr,
                            pairs - i);
}

}  // namespace QVN_NS
