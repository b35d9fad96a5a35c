// API: ready
#pragma once
/*
 * Status codes of the user-client interface: the 32-bit IOReturn values of
 * the host platform, with their numeric values as that platform defines
 * them (system "iokit", sub-system "common": 0xE0000000 | code). Both ends
 * of the transport and every driver client return them unchanged.
 *
 * Only the codes this system produces or tests for are listed.
 * C-compatible; no state, so thread-safe.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t IOReturn;

#define kIOReturnSuccess          ((IOReturn)0)
#define kIOReturnError            ((IOReturn)0xE00002BC) /* general error */
#define kIOReturnNoMemory         ((IOReturn)0xE00002BD) /* cannot allocate memory */
#define kIOReturnNoResources      ((IOReturn)0xE00002BE) /* resource shortage / unknown id */
#define kIOReturnIPCError         ((IOReturn)0xE00002BF) /* transport failure */
#define kIOReturnNoDevice         ((IOReturn)0xE00002C0) /* no such device */
#define kIOReturnNotPrivileged    ((IOReturn)0xE00002C1) /* privilege violation */
#define kIOReturnBadArgument      ((IOReturn)0xE00002C2) /* invalid argument */
#define kIOReturnExclusiveAccess  ((IOReturn)0xE00002C5) /* exclusive access and already open */
#define kIOReturnUnsupported      ((IOReturn)0xE00002C7) /* unsupported function */
#define kIOReturnInternalError    ((IOReturn)0xE00002C9) /* internal error */
#define kIOReturnIOError          ((IOReturn)0xE00002CA) /* general I/O error */
#define kIOReturnNotOpen          ((IOReturn)0xE00002CD) /* device not open */
#define kIOReturnNotAligned       ((IOReturn)0xE00002D0) /* alignment error */
#define kIOReturnBusy             ((IOReturn)0xE00002D5) /* device busy */
#define kIOReturnTimeout          ((IOReturn)0xE00002D6) /* I/O timeout */
#define kIOReturnNotReady         ((IOReturn)0xE00002D8) /* not ready */
#define kIOReturnNoInterrupt      ((IOReturn)0xE00002DF) /* no interrupt attached */
#define kIOReturnMessageTooLarge  ((IOReturn)0xE00002E1) /* message too large */
#define kIOReturnNotPermitted     ((IOReturn)0xE00002E2) /* not permitted */
#define kIOReturnOverrun          ((IOReturn)0xE00002E8) /* data overrun */
#define kIOReturnNoCompletion     ((IOReturn)0xE00002EA) /* a completion routine is required */
#define kIOReturnAborted          ((IOReturn)0xE00002EB) /* operation aborted */
#define kIOReturnNotResponding    ((IOReturn)0xE00002ED) /* device not responding */
#define kIOReturnNotFound         ((IOReturn)0xE00002F0) /* data was not found */

#ifdef __cplusplus
} /* extern "C" */
#endif
