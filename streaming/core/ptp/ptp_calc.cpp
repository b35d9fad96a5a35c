/*
 * Does signed 128-bit integer arithmetic on values stored as a high and a low 64-bit word, and
 * converts them to and from 32-bit words, time intervals and timestamps. The arithmetic functions
 * load their operands into U128 by value, compute, and store at the end, so the result may
 * overwrite an operand. Sums, differences and products wrap modulo 2^128, while the limited and
 * TimeInterval conversions clamp to the range of their target. There is no shared state and no
 * required order of calls.
 */
#include "streaming/core/ptp/ptp_calc.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The words are handled as unsigned 64-bit limbs on purpose: the result
// must not depend on a compiler's 128-bit type, and signed overflow would
// be undefined where the arithmetic is meant to wrap.

static_assert(sizeof(_ptp_calc_t) == 16, "_ptp_calc_t is two 64-bit words");
// Callers across the C interface share this memory layout, so swapping the words would silently
// change every value.
static_assert(offsetof(_ptp_calc_t, high) == 0 && offsetof(_ptp_calc_t, low) == 8, "high word first");
static_assert(sizeof(_ptp_timestamp_t) == 16 && offsetof(_ptp_timestamp_t, nanoseconds) == 8,
              "_ptp_timestamp_t layout");
static_assert(std::is_standard_layout_v<_ptp_calc_t>);

namespace {

// Holds a two's complement bit pattern; the sign is the top bit of hi, and the helpers decide
// whether to read it as signed.
struct U128 {
    std::uint64_t hi;
    std::uint64_t lo;
};

U128 load(const _ptp_calc_t* a)
{
    return U128{static_cast<std::uint64_t>(a->high), a->low};
}

void store(_ptp_calc_t* r, U128 v)
{
    r->high = static_cast<std::int64_t>(v.hi);
    r->low = v.lo;
}

bool negative(U128 v)
{
    return (v.hi >> 63) != 0;
}

// The smallest value, -2^127, maps to itself. Read as unsigned that pattern is 2^127, its correct
// magnitude, so divide and the multiplication still work for it.
U128 negate(U128 v)
{
    // Two's complement: the high word is negated when the low word is 0
    // (the +1 carries into it), else only inverted.
    U128 r;
    r.lo = 0 - v.lo;
    r.hi = (v.lo == 0) ? 0 - v.hi : ~v.hi;
    return r;
}

U128 add(U128 a, U128 b)
{
    U128 r;
    r.lo = a.lo + b.lo;
    // An unsigned sum that wrapped is smaller than either operand: (2^64 - 1) + 1 gives 0, which
    // is below a.lo, so 1 is carried.
    r.hi = a.hi + b.hi + (r.lo < a.lo ? 1 : 0);
    return r;
}

U128 sub(U128 a, U128 b)
{
    U128 r;
    r.lo = a.lo - b.lo;
    // Borrows from the high word when the low word of b is the larger.
    r.hi = a.hi - b.hi - (a.lo < b.lo ? 1 : 0);
    return r;
}

// Unsigned comparison: -1, 0, 1.
int ucmp(U128 a, U128 b)
{
    if (a.hi != b.hi) {
        return a.hi < b.hi ? -1 : 1;
    }
    if (a.lo != b.lo) {
        return a.lo < b.lo ? -1 : 1;
    }
    return 0;
}

// Fills with zeros from the top. The cases for 0, 64 and 128 keep each word shift below 64, beyond
// which C++ leaves the result undefined; with n = 0 the expression 64 - n would be such a shift.
U128 shr(U128 a, unsigned n)
{
    if (n == 0) {
        return a;
    }
    if (n >= 128) {
        return U128{0, 0};
    }
    if (n >= 64) {
        return U128{0, n == 64 ? a.hi : a.hi >> (n - 64)};
    }
    return U128{a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
}

U128 shl(U128 a, unsigned n)
{
    if (n == 0) {
        return a;
    }
    if (n >= 128) {
        return U128{0, 0};
    }
    if (n >= 64) {
        return U128{n == 64 ? a.lo : a.lo << (n - 64), 0};
    }
    return U128{(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
}

// __builtin_clzll is undefined for 0, so each word is tested first; zero yields 128.
unsigned leadingZeros(U128 a)
{
    if (a.hi != 0) {
        return static_cast<unsigned>(__builtin_clzll(a.hi));
    }
    if (a.lo != 0) {
        return 64 + static_cast<unsigned>(__builtin_clzll(a.lo));
    }
    return 128;
}

// (magnitude * v) mod 2^128 in four 32-bit limbs, from the bottom.
U128 mulMagnitude(U128 m, std::uint32_t v)
{
    const std::uint64_t limb[4] = {m.lo & 0xffffffffu, m.lo >> 32, m.hi & 0xffffffffu, m.hi >> 32};
    std::uint32_t out[4];
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        // limb * v + carry < 2^64: (2^32-1)^2 + (2^32-1) = 2^64 - 2^32.
        const std::uint64_t p = limb[i] * v + carry;
        out[i] = static_cast<std::uint32_t>(p);
        carry = p >> 32;
    }
    // The top limb keeps only its low 32 bits: the product wraps.
    return U128{(static_cast<std::uint64_t>(out[3]) << 32) | out[2],
                (static_cast<std::uint64_t>(out[1]) << 32) | out[0]};
}

// Binary long division on magnitudes, with the sign applied at the end, so quotients round toward
// zero: -7 / 2 gives -3. A zero divisor gives 0 instead of trapping.
U128 divide(U128 a, U128 b)
{
    const bool negativeQuotient = negative(a) != negative(b);
    U128 rem = negative(a) ? negate(a) : a;
    U128 div = negative(b) ? negate(b) : b;
    U128 q{0, 0};
    const bool zeroDividend = rem.hi == 0 && rem.lo == 0;
    const bool zeroDivisor = div.hi == 0 && div.lo == 0;
    // Returning when the divisor is larger also keeps the subtraction for s from going below zero.
    if (zeroDividend || zeroDivisor || ucmp(div, rem) > 0) {
        return q;
    }
    // Lines up the top bits, then tries the divisor s + 1 times, halving it each time. For 100 /
    // 7, s is 125 - 121 = 4 and the divisor starts at 112; the bits found are 0, 1, 1, 1, 0, which
    // is 14.
    const unsigned s = leadingZeros(div) - leadingZeros(rem);
    div = shl(div, s);
    for (unsigned step = 0; step <= s; ++step) {
        q = shl(q, 1);
        if (ucmp(rem, div) >= 0) {
            rem = sub(rem, div);
            q.lo |= 1;
        }
        div = shr(div, 1);
    }
    return negativeQuotient ? negate(q) : q;
}

} // namespace

extern "C" {

void ptp_calc_add(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b)
{
    store(r, add(load(a), load(b)));
}

void ptp_calc_add_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v)
{
    store(r, add(load(a), U128{0, v}));
}

void ptp_calc_sub(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b)
{
    store(r, sub(load(a), load(b)));
}

void ptp_calc_sub_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v)
{
    store(r, sub(load(a), U128{0, v}));
}

void ptp_calc_mul_by_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v)
{
    const U128 x = load(a);
    const bool neg = negative(x);
    // The factor is unsigned, so the sign of the product is that of a alone.
    const U128 p = mulMagnitude(neg ? negate(x) : x, v);
    store(r, neg ? negate(p) : p);
}

void ptp_calc_div(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b)
{
    store(r, divide(load(a), load(b)));
}

// v is widened with zeros and so counts as positive even with its top bit set. As in divide, v = 0
// gives 0.
void ptp_calc_div_by_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v)
{
    store(r, divide(load(a), U128{0, v}));
}

void ptp_calc_twos_complement(_ptp_calc_t* r, const _ptp_calc_t* a)
{
    store(r, negate(load(a)));
}

int ptp_calc_is_negative(const _ptp_calc_t* a)
{
    return a->high < 0 ? 1 : 0;
}

bool ptp_calc_is_zero(const _ptp_calc_t* a)
{
    return a->high == 0 && a->low == 0;
}

int32_t ptp_calc_cmp(const _ptp_calc_t* a, const _ptp_calc_t* b)
{
    const bool na = a->high < 0;
    const bool nb = b->high < 0;
    // Mixed signs are settled first because, as unsigned words, -1 would rank above 1.
    if (na != nb) {
        return na ? -1 : 1;
    }
    // Same sign: the unsigned order of the words is the signed order, for
    // negative values too.
    return ucmp(load(a), load(b));
}

// The sign bit is not kept: -1 shifted right by 1 becomes 2^127 - 1.
void ptp_calc_logical_shift_right(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t n)
{
    store(r, shr(load(a), n));
}

void ptp_calc_logical_shift_left(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t n)
{
    store(r, shl(load(a), n));
}

void ptp_calc_conv_from_uint32(_ptp_calc_t* r, uint32_t lo, uint32_t mid, int32_t top)
{
    r->low = (static_cast<std::uint64_t>(mid) << 32) | lo;
    // Widening the signed top word extends its sign, so top = -1 fills the high word with ones.
    r->high = top;
}

// Each output may be null and is then skipped. The top output receives bits 64 to 95, so a value
// restores through ptp_calc_conv_from_uint32 if it fits in 96 signed bits.
void ptp_calc_conv_to_uint32(uint32_t* lo, uint32_t* mid, uint32_t* top, const _ptp_calc_t* a)
{
    if (lo != nullptr) {
        *lo = static_cast<std::uint32_t>(a->low);
    }
    if (mid != nullptr) {
        *mid = static_cast<std::uint32_t>(a->low >> 32);
    }
    if (top != nullptr) {
        *top = static_cast<std::uint32_t>(static_cast<std::uint64_t>(a->high));
    }
}

uint32_t ptp_calc_conv_to_uint32_limited(const _ptp_calc_t* a)
{
    // A negative value has a non-zero high word and therefore also yields 0xffffffff.
    if (a->high != 0 || a->low > 0xffffffffu) {
        return 0xffffffffu;
    }
    return static_cast<std::uint32_t>(a->low);
}

// Clamps at both ends: 3000000000 gives INT32_MAX and -3000000000 gives INT32_MIN.
int32_t ptp_calc_conv_to_int32_limited(const _ptp_calc_t* a)
{
    if (a->high < 0) {
        // In range when the value is -2^31 or above: high all ones and the
        // low word at or above 2^64 - 2^31.
        if (a->high == -1 && a->low >= 0xffffffff80000000u) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a->low));
        }
        return INT32_MIN;
    }
    if (a->high == 0 && a->low <= 0x7fffffffu) {
        return static_cast<std::int32_t>(a->low);
    }
    return INT32_MAX;
}

// The input has 16 fraction bits, which are dropped: 163840, or 2.5 ns, gives 2.
void ptp_calc_conv_from_TimeInterval(_ptp_calc_t* r, const int64_t* t)
{
    // Arithmetic shift: rounds toward minus infinity (-1 gives -1).
    const std::int64_t ns = *t >> 16;
    r->low = static_cast<std::uint64_t>(ns);
    r->high = ns < 0 ? -1 : 0;
}

void ptp_calc_conv_to_TimeInterval(int64_t* out, const _ptp_calc_t* a)
{
    // The result is shifted up by 16 bits, so whole values must lie from -2^47 up to 2^47 - 1.
    // -2^47 lands exactly on INT64_MIN, while 2^47 is clamped to INT64_MAX.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 47;
    if (a->high < 0) {
        if (a->high == -1 && a->low >= 0 - kLimit) {
            *out = static_cast<std::int64_t>(a->low << 16);
        } else {
            *out = INT64_MIN;
        }
        return;
    }
    if (a->high == 0 && a->low < kLimit) {
        *out = static_cast<std::int64_t>(a->low << 16);
    } else {
        *out = INT64_MAX;
    }
}

void ptp_calc_conv_from_Timestamp(_ptp_calc_t* r, const _ptp_timestamp_t* ts)
{
    const bool neg = ts->seconds < 0;
    // The magnitude of INT64_MIN is 2^63, representable as unsigned.
    const std::uint64_t mag =
        neg ? 0 - static_cast<std::uint64_t>(ts->seconds) : static_cast<std::uint64_t>(ts->seconds);
    // The magnitude is at most 2^63 and the factor is below 2^30, so this product cannot wrap.
    U128 v = mulMagnitude(U128{0, mag}, 1000000000u);
    if (neg) {
        v = negate(v);
    }
    const std::int64_t ns = ts->nanoseconds;
    // The nanoseconds are sign-extended to 128 bits, so a negative part subtracts. Seconds -1 with
    // nanoseconds 500000000 gives -500000000.
    v = add(v, U128{ns < 0 ? ~std::uint64_t{0} : 0, static_cast<std::uint64_t>(ns)});
    store(r, v);
}

// Seconds round toward zero and the remainder keeps the sign of the value: -1500000000 gives -1
// second and -500000000 nanoseconds. Seconds take the low 64 bits of the quotient, without
// clamping.
void ptp_calc_conv_to_Timestamp(_ptp_timestamp_t* out, const _ptp_calc_t* a)
{
    const U128 v = load(a);
    const U128 q = divide(v, U128{0, 1000000000u});
    // The remainder lies strictly between -10^9 and 10^9, so 32 wrapping
    // bits hold it exactly.
    const std::uint32_t qTimesBillion = static_cast<std::uint32_t>(q.lo) * 1000000000u;
    const std::uint32_t rem = static_cast<std::uint32_t>(v.lo) - qTimesBillion;
    out->seconds = static_cast<std::int64_t>(q.lo);
    out->nanoseconds = static_cast<std::int32_t>(rem);
}

} // extern "C"
