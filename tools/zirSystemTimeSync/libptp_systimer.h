#pragma once
/*
 * PTP system timer: keeps the system clock on the PTP time of the
 * PTP-selected card. It waits for the card's PTP sync, steps the system
 * clock to the card's time in UTC, then samples the card-minus-system
 * offset every 2^L seconds and slews the clock's frequency with a servo.
 * A reading whose two system times lie far apart (the reader was kept
 * waiting between them) says little about when the card's time was taken:
 * its tick is dropped, with no sample callback, and the clock keeps its
 * correction.
 *
 * Thread model: one library state per process, guarded by one
 * (non-recursive) library mutex that every call takes for its duration and
 * that every timer tick takes. The ticks run on the main loop (the main
 * dispatch queue in the program), which `libptp_systimer_start` turns into
 * the caller's loop. The callback is called without the mutex held, on the
 * thread of the tick (or of the start); it may call back into the library.
 *
 * Seams: the card time source, the clock control and the main loop are
 * injected (see systimer_env.h) before `libptp_systimer_open`; without a
 * card source or a clock the open fails with LIBPTP_SYSTIMER_ERR_SYSTEM +
 * ENXIO.
 *
 * The header compiles as C and as C++.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (32-bit). */
#define LIBPTP_SYSTIMER_OK 0x00000000u
#define LIBPTP_SYSTIMER_ERR_NOT_OPEN 0x91000100u
#define LIBPTP_SYSTIMER_ERR_ALREADY_OPEN 0x91000200u
#define LIBPTP_SYSTIMER_ERR_NOT_RUNNING 0x91000300u
#define LIBPTP_SYSTIMER_ERR_RUNNING 0x91000400u
#define LIBPTP_SYSTIMER_ERR_PARAMETER 0x91000500u
/* A failed system call: this base plus the system error number. */
#define LIBPTP_SYSTIMER_ERR_SYSTEM 0x92000100u

#define LIBPTP_SYSTIMER_VERSION 0x01000001u

/* Callback types. */
#define LIBPTP_SYSTIMER_CB_STAGE 1u  /* value: the new servo stage */
#define LIBPTP_SYSTIMER_CB_SAMPLE 2u /* value: offset in ns, coef: applied */

/* Rate coefficient: unsigned fixed point, 2^50 = rate 1.0. */
#define LIBPTP_SYSTIMER_COEF_ONE (1ull << 50)

typedef struct _ptp_systimer_cb_arg_t {
    int32_t value; /* type 2: PTP minus system time in ns, clamped to 32 bits; type 1: stage */
    uint64_t coef; /* type 2 only: the applied rate coefficient */
} _ptp_systimer_cb_arg_t;

/* Return value is ignored. */
typedef int (*ptp_systimer_callback_t)(uint64_t type, const _ptp_systimer_cb_arg_t* arg);

/* 0x01000001 */
uint32_t libptp_systimer_get_version(void);

/* Allocates the servo (profile 0, log interval -4) and takes the
 * PTP-selected card's id. LIBPTP_SYSTIMER_ERR_ALREADY_OPEN when open. */
uint32_t libptp_systimer_open(void);

/* Stops sampling and frees the servo. LIBPTP_SYSTIMER_ERR_NOT_OPEN. */
uint32_t libptp_systimer_close(void);

/* Stores the callback (NULL: none). */
uint32_t libptp_systimer_set_callback_fnc(ptp_systimer_callback_t callback);

/* Accepted for compatibility; changes nothing. */
uint32_t libptp_set_currentLocalOffset(void);

/* Waits for PTP sync, steps the clock, starts sampling and runs the main
 * loop. Returns a failure code when the start fails; 0 only when the main
 * loop is stopped from outside after a successful start. */
uint32_t libptp_systimer_start(void);

/* Stops sampling (state back to opened). */
uint32_t libptp_systimer_stop(void);

/* Profile 0..3. While running, the servo restarts with the new profile (the
 * start sequence runs again, its failure is returned). */
uint32_t libptp_systimer_set_servo_param(int profile);
uint32_t libptp_systimer_get_servo_param(int* profile);

/* Log interval L in -7..0: sampling every 2^L s. While running, the servo
 * restarts as for the profile. */
uint32_t libptp_systimer_set_logInterval(int8_t log_interval);
uint32_t libptp_systimer_get_logInterval(int8_t* log_interval);

#ifdef __cplusplus
} /* extern "C" */
#endif
