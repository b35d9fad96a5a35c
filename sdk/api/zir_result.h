#pragma once
/*
 * Result codes and logging types of the card SDK's C API.
 *
 * Every call of the C API returns a zir_status_t: ZIR_OK or one of the
 * ZIR_ERR_* codes, all of the form 0xC100NN00. The logging types are shared
 * by the C API and by the C++ logging front end (sdk/log/zirLog.h).
 *
 * This header compiles as C (C11) and as C++; it holds declarations only, so
 * it has no thread model of its own.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every C API call; 32-bit unsigned. */
typedef uint32_t zir_status_t;

#define ZIR_OK                    UINT32_C(0x00000000) /* success */
#define ZIR_ERR_NOT_OPEN          UINT32_C(0xC1000100) /* not open */
#define ZIR_ERR_ALREADY_OPEN      UINT32_C(0xC1000200) /* already open */
#define ZIR_ERR_INVALID_ID        UINT32_C(0xC1000300) /* no scan in effect */
#define ZIR_ERR_NO_DEVICE         UINT32_C(0xC1000400) /* card id not in the card table */
#define ZIR_ERR_INVALID_OPERATION UINT32_C(0xC1000700) /* operation not allowed now */
#define ZIR_ERR_INVALID_PARAMETER UINT32_C(0xC1000800) /* parameter out of range */
#define ZIR_ERR_NULL              UINT32_C(0xC1000900) /* a required pointer is NULL */
#define ZIR_ERR_NETWORK           UINT32_C(0xC1000A00) /* an HPS REST request failed */
#define ZIR_ERR_INTERNAL          UINT32_C(0xC1000D00) /* open, register-access or parse failure */
#define ZIR_ERR_NOT_SUPPORTED     UINT32_C(0xC1000F00) /* not supported */
#define ZIR_ERR_DISABLED          UINT32_C(0xC1001000) /* disabled */
#define ZIR_ERR_MEMORY            UINT32_C(0xC1001100) /* out of memory */
#define ZIR_ERR_NO_RESOURCE       UINT32_C(0xC1001200) /* no resource */
#define ZIR_ERR_SYSTEM            UINT32_C(0xC1001500) /* system error */
#define ZIR_ERR_ALREADY_USED      UINT32_C(0xC1001700) /* already used */
#define ZIR_ERR_INVALID_ADDRESS   UINT32_C(0xC1001900) /* invalid address */
#define ZIR_ERR_TIMEOUT           UINT32_C(0xC1001B00) /* time-out */

/*
 * Log level; 32-bit unsigned. A message of level L is emitted when the
 * configured level is at least L; ZIR_LOG_NONE is never emitted.
 */
typedef uint32_t zir_log_level_t;

#define ZIR_LOG_ERROR   UINT32_C(0)
#define ZIR_LOG_WARNING UINT32_C(1)
#define ZIR_LOG_INFO    UINT32_C(2)
#define ZIR_LOG_DEBUG   UINT32_C(3)
#define ZIR_LOG_NONE    UINT32_C(4)

/*
 * Where formatted messages go; 32-bit unsigned. Any other value drops every
 * message.
 */
typedef uint32_t zir_log_sink_t;

#define ZIR_LOG_SINK_INTERNAL UINT32_C(0) /* the SDK's logger and its sinks */
#define ZIR_LOG_SINK_CALLBACK UINT32_C(1) /* the caller's zir_log_callback_t */

/* The caller's log settings. Only `level` is read by the SDK. */
typedef struct zir_log_config {
    zir_log_level_t level;
} zir_log_config_t;

/*
 * A caller's log callback: the level, the formatted message (NUL-terminated,
 * valid for the call only; no pattern prefix) and the user pointer given at
 * open. It may run on any thread that logs, several at once.
 */
typedef void (*zir_log_callback_t)(zir_log_level_t level, const char* text, void* user);

#ifdef __cplusplus
static_assert(sizeof(zir_log_config_t) == 4, "zir_log_config_t layout");
#else
_Static_assert(sizeof(zir_log_config_t) == 4, "zir_log_config_t layout");
#endif

#ifdef __cplusplus
}
#endif

