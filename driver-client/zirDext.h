#pragma once
/*
 * C exports of the card SDK over a process-wide list of driver clients.
 *
 * Thread model: not thread-safe; call them from one thread (the list is
 * replaced by zirDext_new). The list is released at process exit.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerates "zirPCIService" into the process-wide list, replacing its
 * contents. Returns 1 when no client was found, else 0. */
int zirDext_new(void);

/* Position in the list of the first client whose selected-PTP flag has bit
 * 0 set; the number of clients when none has; 0 for an empty list. */
int zirDext_get_selected_ptp_card(void);

#ifdef __cplusplus
} /* extern "C" */
#endif
