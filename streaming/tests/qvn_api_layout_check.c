/* Compiled as C11: the public header and its layout checks hold for a C
 * caller; the C++ test compares the sizes a C caller sees with its own. */
#include "streaming/core/api/qvn_api_layout.h"

size_t qvn_c_record_size(int which);

size_t qvn_c_record_size(int which)
{
    switch (which) {
    case 0: return sizeof(qvn_open_conf_t);
    case 1: return sizeof(qvn_ip_conf_v1_t);
    case 2: return sizeof(qvn_media_conf_t);
    case 3: return sizeof(qvn_ptp_sm_t);
    case 4: return sizeof(qvn_status_t);
    case 5: return sizeof(qvn_time_t);
    default: return 0;
    }
}
