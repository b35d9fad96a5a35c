#pragma once
/*
 * Signed 128-bit PTP time arithmetic.
 *
 * PTP times are nanoseconds since the PTP epoch; products such as a time
 * times a frame-rate numerator do not fit 64 bits, so time products and
 * quotients are carried out on a two-word, two's-complement value.
 *
 * Rules shared by every function:
 *  - "r" is the result, "a" and "b" read-only operands; the result may be
 *    the same object as an operand (dividing a value in place is common).
 *  - sums, differences and products wrap modulo 2^128; nothing reports
 *    overflow. Division truncates toward zero. Shifts are logical (zeros
 *    enter, the sign is not replicated). Narrowing conversions saturate.
 *  - the arithmetic is unit-free; callers keep nanoseconds in it.
 *
 * Thread model: pure functions without state, locks or allocation; any
 * thread may call them on its own values.
 *
 * The header compiles as C and as C++.
 */

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* value = high * 2^64 + low; the sign bit of `high` is the sign of the value. */
typedef struct _ptp_calc_t {
    int64_t high; /* bits 64..127 */
    uint64_t low; /* bits 0..63 */
} _ptp_calc_t;

/* A time as seconds and nanoseconds. The nanoseconds are not required to be
 * normalised: they are simply added (negative, or 10^9 and above, allowed). */
typedef struct _ptp_timestamp_t {
    int64_t seconds;
    int32_t nanoseconds;
} _ptp_timestamp_t;

/* r = a + b */
void ptp_calc_add(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b);
/* r = a + v (v zero-extended) */
void ptp_calc_add_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v);
/* r = a - b */
void ptp_calc_sub(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b);
/* r = a - v (v zero-extended) */
void ptp_calc_sub_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v);
/* r = sign(a) * ((|a| * v) mod 2^128): the magnitude is multiplied, then the
 * sign is put back. */
void ptp_calc_mul_by_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v);
/* r = a / b truncated toward zero; 0 when b is 0 or |b| > |a|. */
void ptp_calc_div(_ptp_calc_t* r, const _ptp_calc_t* a, const _ptp_calc_t* b);
/* ptp_calc_div with b = v. */
void ptp_calc_div_by_uint32(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t v);
/* r = -a */
void ptp_calc_twos_complement(_ptp_calc_t* r, const _ptp_calc_t* a);
/* 1 when a < 0, else 0. */
int ptp_calc_is_negative(const _ptp_calc_t* a);
/* true when a == 0. */
bool ptp_calc_is_zero(const _ptp_calc_t* a);
/* 1 when a > b, 0 when equal, -1 when a < b (signed order). */
int32_t ptp_calc_cmp(const _ptp_calc_t* a, const _ptp_calc_t* b);
/* r = a >> n, zeros entering at the top. n is meant to be 1..127; a count of
 * 0 copies a, a count of 128 or more gives 0. */
void ptp_calc_logical_shift_right(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t n);
/* r = a << n, zeros entering at the bottom; counts as for the right shift. */
void ptp_calc_logical_shift_left(_ptp_calc_t* r, const _ptp_calc_t* a, uint32_t n);
/* r.low = mid * 2^32 + lo; r.high = top sign-extended. Builds constants:
 * 10^9 is (1000000000, 0, 0); a signed 64-bit x is (low half, high half,
 * x < 0 ? -1 : 0). */
void ptp_calc_conv_from_uint32(_ptp_calc_t* r, uint32_t lo, uint32_t mid, int32_t top);
/* lo = bits 0..31, mid = bits 32..63, top = bits 64..95 of a; a null
 * pointer's word is not written. */
void ptp_calc_conv_to_uint32(uint32_t* lo, uint32_t* mid, uint32_t* top, const _ptp_calc_t* a);
/* a when 0 <= a < 2^32, else 0xffffffff (negative values included). */
uint32_t ptp_calc_conv_to_uint32_limited(const _ptp_calc_t* a);
/* a saturated to -2^31 .. 2^31 - 1. */
int32_t ptp_calc_conv_to_int32_limited(const _ptp_calc_t* a);
/* r = floor(t / 2^16) from an IEEE 1588 TimeInterval (scaled nanoseconds). */
void ptp_calc_conv_from_TimeInterval(_ptp_calc_t* r, const int64_t* t);
/* *out = a * 2^16 for -2^47 <= a <= 2^47 - 1 nanoseconds, else saturated to
 * INT64_MAX / INT64_MIN. */
void ptp_calc_conv_to_TimeInterval(int64_t* out, const _ptp_calc_t* a);
/* r = seconds * 10^9 + nanoseconds, exact. */
void ptp_calc_conv_from_Timestamp(_ptp_calc_t* r, const _ptp_timestamp_t* ts);
/* Seconds and nanoseconds of a, both truncated toward zero and carrying the
 * sign of a; the seconds are the low 64 bits of a / 10^9. */
void ptp_calc_conv_to_Timestamp(_ptp_timestamp_t* out, const _ptp_calc_t* a);

#ifdef __cplusplus
} /* extern "C" */
#endif
