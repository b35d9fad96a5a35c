/* Support of the card SDK's end-to-end test, callable from C: the driver
 * host with simulated cards as a child process in a private installation
 * root, the cards' device configuration written as the boot programs write
 * it, each card's HPS REST server, the simulator's control socket, a peer
 * process that registers streams, and checks of hps_boot.json.
 *
 * Card positions (0, 1, ...) follow PCI bus order; each card is given a card
 * id that differs from its position (see e2e_card_id).
 *
 * Thread model: call from the test's main thread only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the installation root (ZIR_ROOT), writes hps_boot.json, starts the
 * driver host with `cards` simulated cards and each card's HPS, and writes
 * the cards' device configuration. 0 on success; else the reason is on the
 * standard error. */
int e2e_setup(int cards);
/* Stops everything and removes the root. */
void e2e_teardown(void);
/* Kills the driver host with SIGKILL, as a crash ends it, and reaps it. */
int e2e_kill_host(void);
/* Starts a new driver host with the same cards and brings them up again as
 * e2e_setup does (each HPS on a new free port, hps_boot.json and the device
 * configuration written again). */
int e2e_restart_host(void);

const char* e2e_root(void);
/* The card id given to the card at `card` (bus order), and back (-1: none). */
uint8_t e2e_card_id(int card);
int e2e_card_of_id(uint8_t id);
/* The position of the card marked as the PTP source. */
int e2e_ptp_selected_card(void);

/* Writes card index `index` into the device configuration of one function
 * (`function_id` 22 or 23) of the card at `card`, as a boot program would. */
int e2e_set_card_index(int card, int function_id, uint8_t index);

/* ---- The simulated card (control socket) ---- */

/* Sends one JSON request; the reply's member `key` (a number) into `value`.
 * 0 when the simulator accepted the request. `key` may be NULL. */
int e2e_sim(const char* request_json, const char* key, uint64_t* value);
int e2e_set_link(int card, int port, int up);
int e2e_set_ptp_state(int card, int state);
int e2e_write_reg32(int card, int function_id, int bar, uint64_t offset, uint32_t value);
int e2e_read_reg64(int card, int function_id, int bar, uint64_t offset, uint64_t* value);
int e2e_pci_link(int card, uint8_t* width, uint8_t* speed);

/* ---- The card's HPS ---- */

uint32_t e2e_hps_address(int card);
uint16_t e2e_hps_port(int card);
/* Port 0 "maceth0", 1 "maceth1": address, prefix and the hardware address
 * text (18 bytes with its terminator). */
int e2e_hps_interface(int card, int port, uint32_t* ip, uint32_t* prefix, char* mac);
int e2e_hps_sensor(int card, int sensor, int32_t* input, int32_t* max, int32_t* critical);
int e2e_hps_set_sensor_input(int card, int sensor, int32_t input);
int32_t e2e_hps_board_power(int card);
/* The HPS refuses connections (1) or serves again (0). */
int e2e_hps_set_down(int card, int down);
/* The last network reconfiguration command the HPS accepted, and how many
 * it accepted. */
int e2e_hps_reconfig_count(int card);
int e2e_hps_last_reconfig(int card, char* text, size_t size);
int e2e_hps_next_boot(int card);
int e2e_hps_writes_done(int card);
int e2e_hps_master(int card, int32_t* utc_offset, int32_t* utc_valid, uint64_t* grandmaster);
/* MD5 texts of the two firmware slots (33 bytes each). */
int e2e_hps_slots(int card, char* user1, char* user2);

/* ---- A peer process that registers streams with the driver ---- */

/* `spec`: items "tx:E:N" or "rx:E:N" separated by commas (essence E 0 video,
 * 1 audio, 2 ancillary; stream number N). 0 once the peer has registered
 * them all. */
int e2e_start_stream_peer(int card, const char* spec);
void e2e_stop_stream_peer(void);

/* ---- Files ---- */

const char* e2e_boot_config_path(void);
/* 1 when the value at `pointer` (a JSON pointer, e.g. "/devices/0/rp_filter")
 * of hps_boot.json equals the JSON text `expected`; 0 otherwise (the
 * difference is on the standard error). */
int e2e_boot_config_has(const char* pointer, const char* expected);
/* Writes `size` bytes of a pattern to `path` below the root; the full path
 * into `out` (at least 512 bytes). */
int e2e_write_file(const char* name, size_t size, char* out);

/* Nanoseconds of CLOCK_REALTIME / CLOCK_MONOTONIC. */
uint64_t e2e_realtime_ns(void);
uint64_t e2e_monotonic_ns(void);
void e2e_sleep_ms(unsigned ms);

#ifdef __cplusplus
}
#endif
