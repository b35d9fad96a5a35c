/*
 * Compares the 128-bit PTP arithmetic with expected values worked out separately in the compiler's
 * __int128, then repeats chosen cases against literal answers. Each random test owns a generator
 * with a fixed seed, so the tests do not depend on one another or on their order. Operands travel
 * from Gen through fromI128 into the function under test, and two-word results go to expectEq.
 * Expected values that could overflow are computed in unsigned arithmetic, because signed overflow
 * is undefined in C++ while the functions under test must wrap.
 */
#include "streaming/core/ptp/ptp_calc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

// Every function is checked against the compiler's 128-bit integers over
// many random operands drawn to hit the interesting places: small values,
// word boundaries, powers of two and the extremes, besides plain random bits.

extern "C" int ptp_calc_header_compiles_as_c(void);

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// One value() call picks one of eight cases, so 200000 iterations give each named case about 25000
// operands, and the random-bits default, which takes three of the eight, about 75000.
constexpr int kCases = 200000;

// The words are joined as unsigned, where shifting into the top bit is defined. {-1, UINT64_MAX}
// becomes 128 one bits, which the final cast turns into -1.
i128 toI128(const _ptp_calc_t& v)
{
    const u128 u = (static_cast<u128>(static_cast<std::uint64_t>(v.high)) << 64) | v.low;
    return static_cast<i128>(u);
}

// Inverse of toI128, splitting the bit pattern without looking at the sign: -3 gives high = -1 and
// low = 2^64 - 3.
_ptp_calc_t fromI128(i128 v)
{
    const u128 u = static_cast<u128>(v);
    return _ptp_calc_t{static_cast<std::int64_t>(static_cast<std::uint64_t>(u >> 64)),
                       static_cast<std::uint64_t>(u)};
}

// Negates by unsigned subtraction so that kMin is allowed: it has no positive counterpart and
// comes back as itself, where a plain -v would be undefined.
i128 neg(i128 v)
{
    return static_cast<i128>(0 - static_cast<u128>(v));
}

// Magnitude as unsigned (the magnitude of -2^127 is 2^127).
u128 magnitude(i128 v)
{
    // For v = -5 the cast gives 2^128 - 5, and 0 minus that wraps to 5.
    return v < 0 ? 0 - static_cast<u128>(v) : static_cast<u128>(v);
}

// 2^127 does not fit the signed type, so the bit is set in unsigned and then reinterpreted as
// -2^127.
constexpr i128 kMin = static_cast<i128>(static_cast<u128>(1) << 127);
constexpr i128 kMax = static_cast<i128>((static_cast<u128>(1) << 127) - 1);

// Source of operands weighted towards edge cases. The engine is seeded explicitly, so a failure
// comes back on the next run of the same build.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t u64() { return rng_(); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(pick32()); }

    i128 value()
    {
        switch (rng_() % 8) {
        case 0: // small, either sign
            return static_cast<i128>(static_cast<std::int64_t>(rng_() % 2001) - 1000);
        case 1: { // a power of two, plus or minus a little, either sign
            // The exponent stays within 0..126, so p is positive and adding up to 2 cannot
            // overflow. With p = 2^64 and an offset of -1 the low word is all ones, right at the
            // carry boundary.
            const i128 p = static_cast<i128>(static_cast<u128>(1) << (rng_() % 127));
            const i128 v = p + static_cast<std::int64_t>(rng_() % 5) - 2;
            return (rng_() & 1) ? neg(v) : v;
        }
        case 2: { // extremes
            const i128 pool[] = {0,
                                 1,
                                 -1,
                                 kMin,
                                 kMax,
                                 kMin + 1,
                                 kMax - 1,
                                 static_cast<i128>(UINT64_MAX),
                                 -static_cast<i128>(UINT64_MAX),
                                 static_cast<i128>(INT32_MAX),
                                 static_cast<i128>(INT32_MIN)};
            // The size is taken from the array, so entries can be added without touching this
            // line.
            return pool[rng_() % (sizeof(pool) / sizeof(pool[0]))];
        }
        case 3: // one word only
            return static_cast<i128>(static_cast<std::int64_t>(rng_()));
        case 4: // nanosecond-sized PTP times, either sign
            // 2^62 ns is about 146 years.
            return static_cast<i128>(rng_() % (std::uint64_t{1} << 62)) * ((rng_() & 1) ? 1 : -1);
        default: { // random bits, random width
            const u128 u = (static_cast<u128>(rng_()) << 64) | rng_();
            const unsigned width = 1 + rng_() % 128;
            // Width 128 is handled apart because shifting a 128-bit value by 128 is undefined.
            // Width 3, for instance, masks with 8 - 1 = 7.
            const u128 masked = width == 128 ? u : (u & ((static_cast<u128>(1) << width) - 1));
            const i128 v = static_cast<i128>(masked);
            return (rng_() & 1) ? neg(v) : v;
        }
        }
    }

private:
    // A quarter of the draws are 0..15, a quarter come from the pool and half are uniform. Zero
    // therefore turns up about once in twenty draws, which gives the division test thousands of
    // zero divisors.
    std::uint64_t pick32()
    {
        switch (rng_() % 4) {
        case 0:
            return rng_() % 16;
        case 1: {
            const std::uint32_t pool[] = {0, 1, 2, 1000000000u, 0x7fffffffu, 0x80000000u, 0xffffffffu};
            // The 7 is the length of the pool and has to change with it.
            return pool[rng_() % 7];
        }
        default:
            return rng_() & 0xffffffffu;
        }
    }

    std::mt19937_64 rng_;
};

// Compares word by word and prints both operands as (high,low) pairs. A failing ASSERT leaves just
// this helper, so the calling loop goes on to its next check.
void expectEq(const _ptp_calc_t& got, i128 want, const char* what, i128 a, i128 b = 0)
{
    const _ptp_calc_t w = fromI128(want);
    ASSERT_TRUE(got.high == w.high && got.low == w.low)
        << what << ": a=(" << fromI128(a).high << "," << fromI128(a).low << ") b=(" << fromI128(b).high << ","
        << fromI128(b).low << ") got=(" << got.high << "," << got.low << ") want=(" << w.high << "," << w.low
        << ")";
}

// Reference quotient: the magnitudes are divided and the sign is put back, so -7 / 2 becomes 3 and
// then -3. kMin / -1 would overflow in signed arithmetic; here it is 2^127 / 1 with equal signs,
// and the cast yields kMin.
i128 truncDiv(i128 a, i128 b)
{
    if (b == 0) {
        return 0;
    }
    const u128 q = magnitude(a) / magnitude(b);
    return ((a < 0) != (b < 0)) ? neg(static_cast<i128>(q)) : static_cast<i128>(q);
}

TEST(PtpCalcRandom, AddSubAndTheirUint32FormsWrapModulo2To128)
{
    Gen g(1);
    for (int i = 0; i < kCases; ++i) {
        const i128 a = g.value();
        const i128 b = g.value();
        const std::uint32_t v = g.u32();
        const _ptp_calc_t A = fromI128(a);
        const _ptp_calc_t B = fromI128(b);
        _ptp_calc_t r;
        ptp_calc_add(&r, &A, &B);
        expectEq(r, static_cast<i128>(static_cast<u128>(a) + static_cast<u128>(b)), "add", a, b);
        ptp_calc_sub(&r, &A, &B);
        expectEq(r, static_cast<i128>(static_cast<u128>(a) - static_cast<u128>(b)), "sub", a, b);
        ptp_calc_add_uint32(&r, &A, v);
        // v widens as unsigned: 0xffffffff has to add 4294967295, not -1.
        expectEq(r, static_cast<i128>(static_cast<u128>(a) + v), "add_uint32", a, v);
        ptp_calc_sub_uint32(&r, &A, v);
        expectEq(r, static_cast<i128>(static_cast<u128>(a) - v), "sub_uint32", a, v);
    }
}

TEST(PtpCalcRandom, MultiplyKeepsTheSignOfTheWrappedMagnitudeProduct)
{
    Gen g(2);
    for (int i = 0; i < kCases; ++i) {
        const i128 a = g.value();
        const std::uint32_t v = g.u32();
        const _ptp_calc_t A = fromI128(a);
        _ptp_calc_t r;
        ptp_calc_mul_by_uint32(&r, &A, v);
        // The product wraps before the sign is restored. For a = kMin and v = 3, p is 3 * 2^127
        // mod 2^128 = 2^127, and negating that gives kMin again.
        const u128 p = magnitude(a) * v;
        const i128 want = a < 0 ? static_cast<i128>(0 - p) : static_cast<i128>(p);
        expectEq(r, want, "mul_by_uint32", a, v);
    }
}

TEST(PtpCalcRandom, DivisionTruncatesTowardZero)
{
    Gen g(3);
    for (int i = 0; i < kCases; ++i) {
        const i128 a = g.value();
        // Divisors from the full range and from small values, so that
        // quotients of every size occur.
        const i128 b =
            (i % 3 == 0) ? static_cast<i128>(static_cast<std::int64_t>(g.u64() % 2001) - 1000) : g.value();
        const std::uint32_t v = g.u32();
        const _ptp_calc_t A = fromI128(a);
        const _ptp_calc_t B = fromI128(b);
        _ptp_calc_t r;
        ptp_calc_div(&r, &A, &B);
        expectEq(r, truncDiv(a, b), "div", a, b);
        ptp_calc_div_by_uint32(&r, &A, v);
        // Widening v to i128 keeps it non-negative, so 0x80000000 is a divisor of 2^31 and not a
        // negative one.
        expectEq(r, truncDiv(a, static_cast<i128>(v)), "div_by_uint32", a, v);
    }
}

// Catches an implementation that writes part of the result before it has finished reading its
// operands; ptp_calc_add is even given one object for all three arguments.
TEST(PtpCalcRandom, ResultMayBeAnOperand)
{
    Gen g(4);
    for (int i = 0; i < 20000; ++i) {
        const i128 a = g.value();
        const i128 b = g.value();
        _ptp_calc_t x = fromI128(a);
        const _ptp_calc_t B = fromI128(b);
        ptp_calc_div(&x, &x, &B);
        expectEq(x, truncDiv(a, b), "div in place", a, b);
        // x was overwritten by the call before, so it is rebuilt from a for each operation.
        x = fromI128(a);
        ptp_calc_add(&x, &x, &x);
        expectEq(x, static_cast<i128>(static_cast<u128>(a) * 2), "add in place", a, a);
        x = fromI128(a);
        ptp_calc_twos_complement(&x, &x);
        expectEq(x, neg(a), "negate in place", a);
    }
}

TEST(PtpCalcRandom, NegationSignZeroAndComparison)
{
    Gen g(5);
    for (int i = 0; i < kCases; ++i) {
        const i128 a = g.value();
        // Two independent draws are seldom equal; forcing a match in every fourth iteration
        // exercises the 0 result of the comparison.
        const i128 b = (i % 4 == 0) ? a : g.value();
        const _ptp_calc_t A = fromI128(a);
        const _ptp_calc_t B = fromI128(b);
        _ptp_calc_t r;
        ptp_calc_twos_complement(&r, &A);
        expectEq(r, neg(a), "twos_complement", a);
        ASSERT_EQ(ptp_calc_is_negative(&A), a < 0 ? 1 : 0);
        ASSERT_EQ(ptp_calc_is_zero(&A), a == 0);
        ASSERT_EQ(ptp_calc_cmp(&A, &B), a > b ? 1 : (a == b ? 0 : -1));
    }
}

TEST(PtpCalcRandom, ShiftsAreLogicalForCountsOneTo127)
{
    Gen g(6);
    for (int i = 0; i < kCases; ++i) {
        const i128 a = g.value();
        // 1..127 is where the built-in shift can serve as reference for a non-zero count; 128 and
        // above would be undefined there and are tested with fixed answers in
        // ShiftCountsOutsideOneTo127.
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(g.u64() % 127);
        const _ptp_calc_t A = fromI128(a);
        _ptp_calc_t r;
        ptp_calc_logical_shift_right(&r, &A, n);
        // Shifting the unsigned value brings in zeros, so -1 shifted right by 127 has to give 1.
        expectEq(r, static_cast<i128>(static_cast<u128>(a) >> n), "shift_right", a, n);
        ptp_calc_logical_shift_left(&r, &A, n);
        expectEq(r, static_cast<i128>(static_cast<u128>(a) << n), "shift_left", a, n);
    }
}

TEST(PtpCalcRandom, WordConversions)
{
    Gen g(7);
    for (int i = 0; i < kCases; ++i) {
        const std::uint32_t lo = g.u32();
        const std::uint32_t mid = g.u32();
        const std::int32_t top = static_cast<std::int32_t>(g.u32());
        _ptp_calc_t r;
        ptp_calc_conv_from_uint32(&r, lo, mid, top);
        // Multiplication instead of a shift, since top may be negative: top = -1, mid = 0, lo = 1
        // builds -2^64 + 1.
        const i128 built = static_cast<i128>(top) * (static_cast<i128>(1) << 64) +
                           static_cast<i128>((static_cast<u128>(mid) << 32) | lo);
        expectEq(r, built, "conv_from_uint32", lo, mid);

        const i128 a = g.value();
        const _ptp_calc_t A = fromI128(a);
        // Three different starting values, so that an output left unwritten or swapped shows up.
        std::uint32_t l = 1, m = 2, t = 3;
        ptp_calc_conv_to_uint32(&l, &m, &t, &A);
        const u128 u = static_cast<u128>(a);
        ASSERT_EQ(l, static_cast<std::uint32_t>(u));
        ASSERT_EQ(m, static_cast<std::uint32_t>(u >> 32));
        ASSERT_EQ(t, static_cast<std::uint32_t>(u >> 64));

        const std::uint32_t wantU =
            (a < 0 || a > static_cast<i128>(UINT32_MAX)) ? UINT32_MAX : static_cast<std::uint32_t>(a);
        ASSERT_EQ(ptp_calc_conv_to_uint32_limited(&A), wantU);
        const std::int32_t wantI =
            a > INT32_MAX ? INT32_MAX : (a < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(a));
        ASSERT_EQ(ptp_calc_conv_to_int32_limited(&A), wantI);
    }
}

TEST(PtpCalcRandom, TimeIntervalConversions)
{
    Gen g(8);
    constexpr i128 kLimit = static_cast<i128>(1) << 47;
    for (int i = 0; i < kCases; ++i) {
        // Odd iterations use the full 64-bit range; even ones stay within about 15 ns of zero,
        // where rounding of negative fractions matters most.
        const std::int64_t t = (i % 2) ? static_cast<std::int64_t>(g.u64())
                                       : static_cast<std::int64_t>(g.u64() % 2000000) - 1000000;
        _ptp_calc_t r;
        ptp_calc_conv_from_TimeInterval(&r, &t);
        // Floor division by 2^16.
        i128 q = static_cast<i128>(t) / 65536;
        // C++ division truncates toward zero, which is one too high for a negative value with a
        // remainder: t = -1 gives q = 0 and has to become -1.
        if (static_cast<i128>(t) % 65536 != 0 && t < 0) {
            q -= 1;
        }
        expectEq(r, q, "conv_from_TimeInterval", t);

        // Shifting a 64-bit draw right by 0..19 produces magnitudes on both sides of the 2^47
        // limit.
        const i128 a = (i % 3 == 0) ? static_cast<i128>(static_cast<std::int64_t>(g.u64()) >> (g.u64() % 20))
                                    : g.value();
        const _ptp_calc_t A = fromI128(a);
        std::int64_t out = 0;
        ptp_calc_conv_to_TimeInterval(&out, &A);
        // The limits are asymmetric: 2^47 * 2^16 = 2^63 is one above INT64_MAX and saturates,
        // while -2^47 * 2^16 is exactly INT64_MIN.
        const std::int64_t want =
            a >= kLimit ? INT64_MAX : (a < -kLimit ? INT64_MIN : static_cast<std::int64_t>(a * 65536));
        ASSERT_EQ(out, want) << "conv_to_TimeInterval of " << static_cast<std::int64_t>(a);
    }
}

TEST(PtpCalcRandom, TimestampConversions)
{
    Gen g(9);
    for (int i = 0; i < kCases; ++i) {
        // The shift varies the size of the seconds, and the nanoseconds are deliberately not
        // normalised.
        const _ptp_timestamp_t ts{static_cast<std::int64_t>(g.u64()) >> (g.u64() % 64),
                                  static_cast<std::int32_t>(g.u32())};
        _ptp_calc_t r;
        ptp_calc_conv_from_Timestamp(&r, &ts);
        expectEq(r, static_cast<i128>(ts.seconds) * 1000000000 + ts.nanoseconds, "conv_from_Timestamp",
                 ts.seconds, ts.nanoseconds);

        const i128 a = g.value();
        const _ptp_calc_t A = fromI128(a);
        _ptp_timestamp_t out{7, 7};
        ptp_calc_conv_to_Timestamp(&out, &A);
        const i128 q = truncDiv(a, 1000000000);
        // The quotient can need about 98 bits, so the low 64 are what is compared.
        ASSERT_EQ(out.seconds, static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<u128>(q))));
        // The remainder lies strictly between -10^9 and 10^9, so the narrowing loses nothing, and
        // it carries the sign of a.
        ASSERT_EQ(out.nanoseconds, static_cast<std::int32_t>(a - q * 1000000000));
    }
}

// The edge cases named for the arithmetic, as a table where they share a
// shape, so that a regression names the exact case.
TEST(PtpCalcEdges, NamedCases)
{
    auto V = [](std::int64_t high, std::uint64_t low) { return _ptp_calc_t{high, low}; };
    _ptp_calc_t r;
    const _ptp_calc_t one = V(0, 1);

    // A carry out of the low word, followed by the matching borrow.
    _ptp_calc_t a = V(0, UINT64_MAX);
    ptp_calc_add(&r, &a, &one);
    EXPECT_TRUE(r.high == 1 && r.low == 0);
    a = V(1, 0);
    ptp_calc_sub(&r, &a, &one);
    EXPECT_TRUE(r.high == 0 && r.low == UINT64_MAX);

    a = V(0, 0);
    ptp_calc_twos_complement(&r, &a);
    EXPECT_TRUE(r.high == 0 && r.low == 0);
    ptp_calc_twos_complement(&r, &one);
    EXPECT_TRUE(r.high == -1 && r.low == UINT64_MAX);

    a = fromI128(-3);
    ptp_calc_mul_by_uint32(&r, &a, 5);
    EXPECT_EQ(toI128(r), -15);
    a = fromI128(kMax);
    ptp_calc_mul_by_uint32(&r, &a, 0);
    EXPECT_EQ(toI128(r), 0);

    struct DivCase {
        i128 a, b, q;
    };
    for (const DivCase& c : std::vector<DivCase>{
             {5, 0, 0}, {3, 5, 0}, {-7, 2, -3}, {7, -2, -3}, {-7, -2, 3}, {kMin, -1, kMin}}) {
        const _ptp_calc_t A = fromI128(c.a);
        const _ptp_calc_t B = fromI128(c.b);
        ptp_calc_div(&r, &A, &B);
        EXPECT_EQ(toI128(r), c.q) << static_cast<long long>(c.a) << " / " << static_cast<long long>(c.b);
    }

    const _ptp_calc_t minusOne = fromI128(-1);
    const _ptp_calc_t zero = V(0, 0);
    EXPECT_EQ(ptp_calc_cmp(&minusOne, &zero), -1);
    a = V(1, 0);
    const _ptp_calc_t b = V(0, UINT64_MAX);
    EXPECT_EQ(ptp_calc_cmp(&a, &b), 1);
    EXPECT_EQ(ptp_calc_cmp(&b, &b), 0);

    a = V(INT64_MIN, 0);
    // The sign bit alone has to travel from bit 127 to bit 0 without being replicated.
    ptp_calc_logical_shift_right(&r, &a, 127);
    EXPECT_TRUE(r.high == 0 && r.low == 1);
    ptp_calc_logical_shift_right(&r, &a, 64);
    EXPECT_TRUE(r.high == 0 && r.low == 0x8000000000000000u);

    ptp_calc_conv_from_uint32(&r, 1, 0, -1);
    EXPECT_EQ(toI128(r), -(static_cast<i128>(1) << 64) + 1);

    struct U32Case {
        i128 a;
        std::uint32_t want;
    };
    for (const U32Case& c :
         std::vector<U32Case>{{-1, 0xffffffffu}, {static_cast<i128>(1) << 32, 0xffffffffu}, {5, 5}}) {
        const _ptp_calc_t A = fromI128(c.a);
        EXPECT_EQ(ptp_calc_conv_to_uint32_limited(&A), c.want);
    }
    struct I32Case {
        i128 a;
        std::int32_t want;
    };
    for (const I32Case& c : std::vector<I32Case>{{INT32_MIN, INT32_MIN},
                                                 {static_cast<i128>(INT32_MIN) - 1, INT32_MIN},
                                                 {static_cast<i128>(INT32_MAX) + 1, INT32_MAX}}) {
        const _ptp_calc_t A = fromI128(c.a);
        EXPECT_EQ(ptp_calc_conv_to_int32_limited(&A), c.want);
    }

    struct TiCase {
        i128 a;
        std::int64_t want;
    };
    for (const TiCase& c : std::vector<TiCase>{{1, 65536},
                                               {static_cast<i128>(1) << 47, INT64_MAX},
                                               {-(static_cast<i128>(1) << 47), INT64_MIN}}) {
        const _ptp_calc_t A = fromI128(c.a);
        std::int64_t out = 0;
        ptp_calc_conv_to_TimeInterval(&out, &A);
        EXPECT_EQ(out, c.want);
    }
    struct FromTiCase {
        std::int64_t t;
        i128 want;
    };
    // An exact multiple must not be rounded down further, while a fraction just below zero must
    // become -1.
    for (const FromTiCase& c :
         std::vector<FromTiCase>{{-65536, -1}, {-1, -1}, {-1000000000LL * 65536, -1000000000}}) {
        ptp_calc_conv_from_TimeInterval(&r, &c.t);
        EXPECT_EQ(toI128(r), c.want) << c.t;
    }

    _ptp_timestamp_t ts{-1, -500000000};
    ptp_calc_conv_from_Timestamp(&r, &ts);
    EXPECT_EQ(toI128(r), -1500000000);
    ts = {2, -1};
    ptp_calc_conv_from_Timestamp(&r, &ts);
    EXPECT_EQ(toI128(r), 1999999999);
    // The product needs more than 64 bits, so this fails if the seconds are multiplied in one
    // word.
    ts = {INT64_MIN, 0};
    ptp_calc_conv_from_Timestamp(&r, &ts);
    EXPECT_EQ(toI128(r), static_cast<i128>(INT64_MIN) * 1000000000);

    a = fromI128(-1500000000);
    ptp_calc_conv_to_Timestamp(&ts, &a);
    EXPECT_EQ(ts.seconds, -1);
    EXPECT_EQ(ts.nanoseconds, -500000000);
    a = fromI128(1500000000);
    ptp_calc_conv_to_Timestamp(&ts, &a);
    EXPECT_EQ(ts.seconds, 1);
    EXPECT_EQ(ts.nanoseconds, 500000000);

    a = fromI128(kMax);
    ptp_calc_conv_to_uint32(nullptr, nullptr, nullptr, &a); // must not write anywhere
    std::uint32_t mid = 9;
    ptp_calc_conv_to_uint32(nullptr, &mid, nullptr, &a);
    EXPECT_EQ(mid, 0xffffffffu);
}

TEST(PtpCalcEdges, ShiftCountsOutsideOneTo127)
{
    const _ptp_calc_t a{0x123456789abcdefLL, 0xfedcba9876543210u};
    _ptp_calc_t r;
    ptp_calc_logical_shift_right(&r, &a, 0);
    EXPECT_TRUE(r.high == a.high && r.low == a.low);
    ptp_calc_logical_shift_left(&r, &a, 0);
    EXPECT_TRUE(r.high == a.high && r.low == a.low);
    // 129 would act like a shift by 1 if the count were reduced modulo 128, and would leave
    // non-zero words.
    for (std::uint32_t n : {128u, 129u, 1000u, UINT32_MAX}) {
        ptp_calc_logical_shift_right(&r, &a, n);
        EXPECT_TRUE(r.high == 0 && r.low == 0) << n;
        ptp_calc_logical_shift_left(&r, &a, n);
        EXPECT_TRUE(r.high == 0 && r.low == 0) << n;
    }
}

TEST(PtpCalcHeader, CompilesAndLinksFromC)
{
    // The C side converts 3 s 250 ns, divides by 10^9 in place and returns 1 if the quotient is 3.
    EXPECT_EQ(ptp_calc_header_compiles_as_c(), 1);
}

} // namespace
