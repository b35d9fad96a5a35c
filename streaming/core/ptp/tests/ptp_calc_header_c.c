/* Built as C: proves the arithmetic's header is usable from C code. */
#include "streaming/core/ptp/ptp_calc.h"

int ptp_calc_header_compiles_as_c(void);

int ptp_calc_header_compiles_as_c(void)
{
    _ptp_calc_t billion;
    _ptp_calc_t t;
    _ptp_timestamp_t ts = {3, 250};
    ptp_calc_conv_from_uint32(&billion, 1000000000u, 0, 0);
    ptp_calc_conv_from_Timestamp(&t, &ts);
    ptp_calc_div(&t, &t, &billion);
    return ptp_calc_conv_to_int32_limited(&t) == 3 && !ptp_calc_is_zero(&t) ? 1 : 0;
}
