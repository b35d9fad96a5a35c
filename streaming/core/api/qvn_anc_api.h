#pragma once
/*
 * Ancillary-data packets at the C API: the application form of SMPTE ST
 * 291-1 ANC data packets and the unit sets that carry them as the ANC data
 * of RTP payloads (RFC 8331 layout).
 *
 * A unit is the sequence of ANC data packets that follows the RFC 8331
 * payload header of one RTP packet. A send unit set packs application
 * packets into units; a receive unit set parses received units back into
 * application packets and checks their checksums. The unit sets' memory is
 * allocated by the init functions and freed by the deinit functions.
 *
 * Results: QVN_SUCCESS, QVN_ERR_BAD_ARGUMENT (null pointer, count 0, set not
 * initialised, a received packet that is malformed or fails its checksum),
 * QVN_ERR_UNIT_TOO_LARGE (a unit above 440 bytes or its capacity, more units
 * than the set holds), QVN_ERR_NO_MEMORY.
 *
 * Thread model: a unit set is used by one thread at a time.
 * This header compiles as C11 and as C++.
 */

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "streaming/core/api/qvn_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of ANC data packets one unit holds at most. */
#define QVN_ANC_UNIT_MAX_BYTES 440u

typedef struct qvn_media_anc_unit_t {
    uint8_t anc_count;  /* ANC data packets in the unit */
    uint32_t field;     /* copied unchanged between the records */
    uint8_t* payload;   /* the unit's packed packets */
} qvn_media_anc_unit_t;

typedef struct qvn_media_anc_t {
    qvn_media_anc_unit_t* units;
} qvn_media_anc_t;

typedef struct qvn_media_anc_size_t {
    uint8_t count;    /* units */
    uint16_t* sizes;  /* bytes per unit */
} qvn_media_anc_size_t;

typedef struct qvn_anc_data_packet_format_t {
    uint8_t reserved0[4];
    uint8_t C;
    uint8_t reserved1;
    uint16_t Line_Number;        /* 11 bits */
    uint16_t Horizontal_Offset;  /* 12 bits */
    uint8_t S;
    uint8_t StreamNum;           /* 7 bits */
    uint16_t DID;                /* 8-bit values; the functions add and drop parity */
    uint16_t SDID;
    uint16_t Data_Count;         /* at most 255 */
    uint16_t User_Data_Words[255];
    uint16_t Checksum_Word;
    uint8_t reserved2[2];
} qvn_anc_data_packet_format_t;

typedef struct qvn_media_anc_format_t {
    uint8_t anc_count;
    uint32_t field;
    qvn_anc_data_packet_format_t* packets;
} qvn_media_anc_format_t;

typedef struct util_parse_anc_t {
    uint8_t C;
    uint16_t Line_Number;
    uint16_t Horizontal_Offset;
    uint8_t S;
    uint8_t StreamNum;
    uint8_t DID;
    uint16_t SDID;        /* 10-bit word with parity */
    uint16_t Data_Count;  /* 10-bit word with parity */
    uint16_t* User_Data_Words; /* left null */
} util_parse_anc_t;

/* ---- send unit set */
qvn_result_t qvn_init_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                    qvn_media_anc_size_t* capacity, uint8_t count, uint16_t unit_capacity);
qvn_result_t qvn_set_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                   qvn_media_anc_size_t* capacity, uint8_t count,
                                   const qvn_media_anc_format_t* units);
qvn_result_t qvn_deinit_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                      qvn_media_anc_size_t* capacity);

/* ---- receive unit set. With external buffers the caller supplies each
 * unit's payload buffer (at most the capacity is read). */
qvn_result_t qvn_init_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                    qvn_media_anc_size_t* capacity, qvn_media_anc_format_t** units, uint8_t count,
                                    uint8_t max_packets, uint16_t unit_capacity, bool external_buffers);
/* Parses every received unit (the current sizes say how many bytes each
 * holds). A packet that does not fit in its unit, or more packets than the
 * set's maximum, ends that unit's parsing: the unit's anc_count tells how
 * many packets were decoded, and the result is QVN_ERR_BAD_ARGUMENT, as for
 * a checksum or a parity bit that does not match (parsing goes on then). */
qvn_result_t qvn_parse_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                     qvn_media_anc_size_t* capacity, qvn_media_anc_format_t* units);
qvn_result_t qvn_deinit_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                      qvn_media_anc_size_t* capacity, qvn_media_anc_format_t** units,
                                      bool external_buffers);

/* Decodes the headers of `count` ANC data packets lying one after another in
 * the `size` bytes at `data` into a list allocated in *list (free with
 * util_free_anc). QVN_ERR_BAD_ARGUMENT (nothing allocated, *list null) for a
 * null pointer or when the packets do not fit in `size`; a count of 0 makes
 * no list. */
qvn_result_t util_parse_anc(const uint8_t* data, uint8_t count, uint32_t size, util_parse_anc_t*** list);
void util_free_anc(util_parse_anc_t** list, uint8_t count);

#ifdef __cplusplus
} /* extern "C" */
#endif
