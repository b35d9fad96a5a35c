/* Proves that the record header is valid C11: compiled as C, never run. */
#include "driver-client/ziruio.h"

int ziruio_c_check(void);

int ziruio_c_check(void)
{
    ziruio_boot_conf_t boot = {0};
    ziruio_device_conf conf = {0};
    return (int)(sizeof(boot) + sizeof(conf)) + pf0_st2110_id + ExternalMethodType_GetPCIInfo;
}
