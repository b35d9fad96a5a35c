#pragma once
/*
 * The clock servo of the PTP system timer: a filtered PI controller whose
 * output is a rate coefficient (unsigned fixed point, 2^50 = rate 1.0) for
 * the system clock. It runs in stages: each stage has its own gains and
 * filter weight, and the servo moves to the next stage once the stage's
 * duration has passed, so that it pulls in quickly and then settles gently.
 *
 * Profiles (stage 0 / 1 / 2; stage 3 only in profile 3):
 *   0  fast:   T 4/4/0 s,   C 1024000, B0 3536/1812/1812, a0 20
 *   1  medium: T 12/12/0 s, C 340992,  B0 343/272/170,    a0 6
 *   2  slow:   T 40/40/0 s, C 102400,  B0 35/17/17,       a0 2
 *   3  averaging stages, T 30/30/30/0 s, C 102400, B 0, no filter
 * For profiles 0..2 the integral gain B = B0 * 2^(L+7) and the filter weight
 * a = a0 * 2^(L+7) (at most 1024, in 1/1024) scale with the log interval L.
 *
 * The coefficient and the integrator stay within +-500 ppm of 1.0: the
 * kernel applies no larger frequency correction, and an integrator allowed
 * further would wind up beyond what the clock can follow.
 *
 * Thread model: a servo is plain data; its owner serialises the calls.
 * The header compiles as C and as C++.
 */

#include <stdint.h>

#include "streaming/core/ptp/ptp_calc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PTP_SYSTIMER_SERVO_STAGES 4
#define PTP_SYSTIMER_SERVO_RING 60
#define PTP_SYSTIMER_SERVO_PROFILES 4

/* 2^50 +- 500 ppm (500e-6 * 2^50 = 562949953421.3). */
#define PTP_SYSTIMER_COEF_MIN ((1ull << 50) - 562949953421ull)
#define PTP_SYSTIMER_COEF_MAX ((1ull << 50) + 562949953421ull)

typedef struct ptp_systimer_stage_t {
    uint8_t averaging;    /* R comes from the rate-ratio ring */
    uint8_t rate;         /* R integrates the filtered offset */
    _ptp_calc_t duration; /* ns; 0: the stage is never left */
    uint32_t prop_gain;   /* C: coefficient units per ns of offset */
    uint32_t int_gain;    /* B: coefficient units per ns, per sample */
    uint32_t alpha;       /* filter weight in 1/1024; 1024: no filtering */
    uint32_t one_minus_alpha;
    uint16_t int_gain_base; /* B0 */
    uint16_t alpha_base;    /* a0 */
    uint64_t max_change;    /* largest coefficient change per sample; 0: none */
} ptp_systimer_stage_t;

typedef struct ptp_systimer_servo_t {
    int32_t profile;     /* 0..3 */
    int8_t log_interval; /* L: sampling every 2^L s */
    ptp_systimer_stage_t stage[PTP_SYSTIMER_SERVO_STAGES];
    uint32_t current_stage;
    uint64_t integrator;                    /* R */
    uint64_t applied;                       /* the coefficient last applied to the clock */
    int64_t filtered;                       /* offset accumulator, ns * 1024 */
    _ptp_calc_t reference;                  /* system time at which the current stage began, ns */
    uint32_t ring[PTP_SYSTIMER_SERVO_RING]; /* rate ratios for averaging stages */
    uint16_t ring_pos;
    uint8_t ring_full;
    _ptp_calc_t prev_system; /* previous timestamps, for averaging stages */
    _ptp_calc_t prev_ptp;
} ptp_systimer_servo_t;

typedef struct ptp_systimer_sample_t {
    uint64_t coef;      /* new rate coefficient */
    _ptp_calc_t offset; /* PTP minus system time, ns, unclamped */
    uint32_t stage_before;
    uint32_t stage_after;
} ptp_systimer_sample_t;

/* Allocates a zeroed servo into *servo. Returns 0, or
 * LIBPTP_SYSTIMER_ERR_SYSTEM + errno. */
uint32_t ptp_systimer_servo_open(ptp_systimer_servo_t** servo);
void ptp_systimer_servo_close(ptp_systimer_servo_t* servo);

/* Profile 0..3, else 0x91000500. Resets every stage, loads the profile and
 * scales it by the log interval. */
uint32_t ptp_systimer_servo_set_parameter(ptp_systimer_servo_t* servo, int profile);
/* L in -7..1, else 0x91000500. Stores L and rescales. */
uint32_t ptp_systimer_servo_set_logInterval(ptp_systimer_servo_t* servo, int8_t log_interval);
int ptp_systimer_servo_get_parameter(const ptp_systimer_servo_t* servo);
int8_t ptp_systimer_servo_get_logInterval(const ptp_systimer_servo_t* servo);

/* Begins a run at system time `system_time` (ns): stage 0, integrator and
 * applied coefficient 1.0, filter cleared, ring emptied. */
void ptp_systimer_servo_start_sync(ptp_systimer_servo_t* servo, const _ptp_calc_t* system_time);

/* One sample: system time and PTP time (ns, the same instant). */
void ptp_systimer_servo_set_sample(ptp_systimer_servo_t* servo, const _ptp_calc_t* system_time,
                                   const _ptp_calc_t* ptp_time, ptp_systimer_sample_t* result);

/* Records the coefficient applied to the clock. */
void ptp_systimer_servo_update_coef(ptp_systimer_servo_t* servo, uint64_t coef);

/* The clock's frequency correction for a coefficient, in 2^-16 ppm:
 * -(((coef - 2^50) >> 14) * 10^6 / 2^20), the shift arithmetic and the
 * division truncating toward zero. */
int64_t ptp_systimer_servo_coef_to_scaled_ppm(uint64_t coef);

#ifdef __cplusplus
} /* extern "C" */
#endif
