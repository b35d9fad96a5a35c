/* Built as C: the timer's and the servo's headers are usable from C. */
#include "tools/zirSystemTimeSync/libptp_systimer.h"
#include "tools/zirSystemTimeSync/ptp_systimer_servo.h"

#include <stddef.h>

/* Compiles the two public headers as C, pins the callback argument's layout at build time and
   makes one call into each header's functions, returning 1 when all the results fit. */
_Static_assert(sizeof(_ptp_systimer_cb_arg_t) == 16, "callback argument: value at 0, coefficient at 8");
_Static_assert(offsetof(_ptp_systimer_cb_arg_t, coef) == 8, "coefficient at 8");

int systimer_headers_compile_as_c(void);

int systimer_headers_compile_as_c(void)
{
    _ptp_systimer_cb_arg_t arg = {-5, LIBPTP_SYSTIMER_COEF_ONE};
    /* A coefficient of one means no rate change, hence 0 scaled ppm. */
    return libptp_systimer_get_version() == LIBPTP_SYSTIMER_VERSION && arg.value == -5 &&
                   ptp_systimer_servo_coef_to_scaled_ppm(LIBPTP_SYSTIMER_COEF_ONE) == 0
               ? 1
               : 0;
}
