/* Compiled as C: proves the result header is valid C and lets the C++ test
 * compare the values a C caller sees. */
#include "sdk/api/zir_result.h"

#include <stddef.h>

static const zir_status_t kCodes[] = {
    ZIR_OK,
    ZIR_ERR_NOT_OPEN,
    ZIR_ERR_ALREADY_OPEN,
    ZIR_ERR_INVALID_ID,
    ZIR_ERR_NO_DEVICE,
    ZIR_ERR_INVALID_OPERATION,
    ZIR_ERR_INVALID_PARAMETER,
    ZIR_ERR_NULL,
    ZIR_ERR_NETWORK,
    ZIR_ERR_INTERNAL,
    ZIR_ERR_NOT_SUPPORTED,
    ZIR_ERR_DISABLED,
    ZIR_ERR_MEMORY,
    ZIR_ERR_NO_RESOURCE,
    ZIR_ERR_SYSTEM,
    ZIR_ERR_ALREADY_USED,
    ZIR_ERR_INVALID_ADDRESS,
    ZIR_ERR_TIMEOUT,
};

size_t zirResultCodesFromC(const zir_status_t** codes)
{
    *codes = kCodes;
    return sizeof(kCodes) / sizeof(kCodes[0]);
}

size_t zirLogConfigSizeFromC(void)
{
    return sizeof(zir_log_config_t);
}

zir_log_level_t zirLogLevelFromC(unsigned index)
{
    static const zir_log_level_t levels[] = {
        ZIR_LOG_ERROR, ZIR_LOG_WARNING, ZIR_LOG_INFO, ZIR_LOG_DEBUG, ZIR_LOG_NONE,
    };
    return index < 5 ? levels[index] : UINT32_C(0xFFFFFFFF);
}
