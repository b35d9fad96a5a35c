/*
 * A small media application on qvn's public C API: it sends ancillary data
 * from one card port to a multicast group and receives it on another port,
 * the way an application feeding and monitoring closed captions would.
 *
 *   qvn_capi_sample <send port address> <receive port address> <group> [units]
 *
 * Steps: open the library; create a receive id and a send id; configure
 * both (media and IP); start them and switch selection on; write a few
 * lead-in units and then the units, one a frame, each after waiting for
 * room; read units until every one after the lead-in came back; stop,
 * delete, close. Exit status 0 when every unit came back as sent, in order
 * and with its timestamp.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "streaming/core/api/qvn_stream_api.h"

#define SLOT QVN_ANC_SLOT_BYTES
/* The streams run at 50 frames a second, one unit a frame. */
#define FRAME_NS 20000000ull
/* How far ahead of now the first unit is stamped: five frames. */
#define LEAD_NS (5 * FRAME_NS)
/* Units sent before the ones checked, for the receiver to lock onto. */
#define LEAD_IN 3
/* Empty frames passed over beyond the units sent: two seconds. */
#define MAX_EMPTY_UNITS 100
/* Units a run sends at most: their stamps are kept for the check. */
#define MAX_UNITS 1000
/* Time the receiver holds each unit for: room for a slow machine. */
#define PLAYOUT_DELAY_MS 100

/* One RTP payload in slot form: the 6-byte payload header, then one ANC
 * data packet (RFC 8331 layout) without user data: DID 0x61, SDID 0x01,
 * line 9, whose last byte of the header word carries `tag` as the stream
 * number so that each unit can be told apart. */
static void fillSlot(unsigned char* slot, unsigned tag)
{
    static const unsigned char packet[12] = {0x00, 0x90, 0x00, 0x00, 0x58, 0x50, 0x18, 0x02, 0x62, 0x00, 0x00, 0x00};
    memset(slot, 0, SLOT);
    slot[0] = 0;
    slot[1] = sizeof packet;
    slot[2] = 1;    /* ANC packets in this RTP packet */
    slot[3] = 0;    /* field: progressive */
    memcpy(slot + 6, packet, sizeof packet);
    slot[6 + 3] = (unsigned char)(tag & 0x7F);
}

static int fail(const char* step, qvn_result_t code)
{
    fprintf(stderr, "%s failed: 0x%08x\n", step, code);
    return 1;
}

/* The stream's counters, for the operator of a stream that went quiet. */
static void printStatus(const char* name, int id)
{
    qvn_status_t status;
    int i;
    if (qvn_get_status(id, &status, false) != QVN_SUCCESS) {
        return;
    }
    fprintf(stderr, "%s status:", name);
    for (i = 0; i < (int)(sizeof status.values / sizeof status.values[0]); ++i) {
        fprintf(stderr, " %u", status.values[i]);
    }
    fprintf(stderr, "\n");
}

/* Configures, starts and switches selection on for one id. `local` is the
 * card port the id uses, `source` the sender's port address. */
static int configure(int id, uint32_t local, uint32_t source, uint32_t group)
{
    /* UDP ports: destination primary and secondary, then source primary
     * and secondary. */
    const uint16_t udp[4] = {5004, 5004, 5004, 5004};
    qvn_sys_conf_t sys;
    qvn_media_format_t media;
    qvn_ip_conf_t ip;
    qvn_result_t r;
    memset(&sys, 0, sizeof sys);
    memset(&media, 0, sizeof media);
    memset(&ip, 0, sizeof ip);
    media.anc.frame_rate = QVN_FRAME_RATE_50P;
    r = qvn_set_media_conf(id, &sys, &media, NULL);
    if (r != QVN_SUCCESS) {
        return fail("qvn_set_media_conf", r);
    }
    ip.enabled[0] = 1;
    ip.dst_addr[0] = group;
    ip.src_addr[0] = source;
    ip.local_addr[0] = local;
    ip.payload_type = 100;
    ip.playout_delay_ms = PLAYOUT_DELAY_MS;
    memcpy(ip.ports, udp, sizeof udp);
    r = qvn_set_ip_conf(id, &ip);
    if (r != QVN_SUCCESS) {
        return fail("qvn_set_ip_conf", r);
    }
    r = qvn_start(id);
    if (r != QVN_SUCCESS) {
        return fail("qvn_start", r);
    }
    r = qvn_enable_select(id, true);
    return r == QVN_SUCCESS ? 0 : fail("qvn_enable_select", r);
}

int main(int argc, char** argv)
{
    int units = 10, tx = -1, rx = -1, i, next, reads, bad = 0;
    uint64_t start;
    uint32_t stamps[LEAD_IN + MAX_UNITS];
    uint32_t sendPort, receivePort, group;
    qvn_result_t r;
    unsigned char* out;
    unsigned char* in;

    if (argc < 4) {
        fprintf(stderr, "usage: %s <send port address> <receive port address> <group> [units]\n", argv[0]);
        return 2;
    }
    sendPort = qvn_conv_ip_address_from_string(argv[1]);
    receivePort = qvn_conv_ip_address_from_string(argv[2]);
    group = qvn_conv_ip_address_from_string(argv[3]);
    if (argc > 4) {
        units = atoi(argv[4]);
    }
    if (sendPort == 0 || receivePort == 0 || group == 0 || units <= 0 || units > MAX_UNITS) {
        fprintf(stderr, "bad address or unit count\n");
        return 2;
    }
    out = malloc(SLOT);
    in = malloc(QVN_ANC_MAX_RTP_PACKETS * SLOT);
    if (out == NULL || in == NULL) {
        return 1;
    }

    r = qvn_open(NULL);
    if (r != QVN_SUCCESS) {
        return fail("qvn_open", r);
    }
    if ((r = qvn_create(&rx, QVN_IO_RECEIVE, QVN_MEDIA_ANC)) != QVN_SUCCESS ||
        (r = qvn_create(&tx, QVN_IO_SEND, QVN_MEDIA_ANC)) != QVN_SUCCESS) {
        return fail("qvn_create", r);
    }
    if (configure(rx, receivePort, sendPort, group) != 0 || configure(tx, sendPort, sendPort, group) != 0) {
        return 1;
    }

    /* Send every unit first, one a frame, stamped ahead of now: the card
     * sends a packet in the frame its time falls in and drops one whose
     * frame has begun, so a slow machine still commits each in time. The
     * receiver locks onto the stream at the end of a unit and hands on the
     * units after it: lead-in units go first, and are passed over when
     * they come back. */
    start = qvn_get_current_tai_ns() + LEAD_NS;
    for (i = 0; i < LEAD_IN + units && !bad; ++i) {
        const qvn_media_size_t count = {{1, 0}};
        qvn_time_t time;
        qvn_media_t media;
        memset(&time, 0, sizeof time);
        stamps[i] = qvn_conv_tai_to_rtptime(start + (uint64_t)i * FRAME_NS, 90000);
        time.rtp_timestamp = stamps[i];
        fillSlot(out, (unsigned)i);
        media.buffer[0] = out;
        media.buffer[1] = NULL;
        if ((r = qvn_write_select(tx, &count, 1000, NULL)) != QVN_SUCCESS) {
            bad = fail("qvn_write_select", r);
        } else if ((r = qvn_write(tx, &time, &media, &count)) != QVN_SUCCESS) {
            bad = fail("qvn_write", r);
        }
    }

    /* Read until every unit after the lead-in came back, in order. The
     * receive stream hands on a unit for every frame, empty when nothing
     * arrived in it; those are passed over, as many as two seconds of
     * frames beyond the units sent. */
    for (reads = 0, next = 0; !bad && next < units; ++reads) {
        const qvn_media_size_t max = {{QVN_ANC_MAX_RTP_PACKETS, 0}};
        qvn_media_size_t got = {{0, 0}};
        qvn_time_t time;
        qvn_media_t media;
        qvn_read_status_t status;
        int k;
        if (reads == LEAD_IN + units + MAX_EMPTY_UNITS) {
            fprintf(stderr, "unit %d did not come back\n", next);
            bad = 1;
            break;
        }
        if ((r = qvn_read_select(rx, &got, &max, 2000, 0, NULL)) != QVN_SUCCESS) {
            bad = fail("qvn_read_select", r);
            printStatus("send", tx);
            printStatus("receive", rx);
            break;
        }
        media.buffer[0] = in;
        media.buffer[1] = NULL;
        if ((r = qvn_read(rx, &time, &media, &got, &max, &status)) != QVN_SUCCESS) {
            bad = fail("qvn_read", r);
            break;
        }
        if (got.size[0] == 0) {
            continue;
        }
        for (k = 0; k < LEAD_IN + units && stamps[k] != time.rtp_timestamp; ++k) {
        }
        if (k < LEAD_IN) {
            continue;
        }
        fillSlot(out, (unsigned)k);
        if (k != LEAD_IN + next || got.size[0] != 1 || memcmp(in, out, 6 + 12) != 0) {
            fprintf(stderr, "unit %d came back different (%u RTP packets, timestamp %u, unit %d)\n", next,
                    got.size[0], time.rtp_timestamp, k - LEAD_IN);
            bad = 1;
            break;
        }
        ++next;
    }

    if ((r = qvn_stop(tx)) != QVN_SUCCESS || (r = qvn_stop(rx)) != QVN_SUCCESS) {
        bad = fail("qvn_stop", r);
    }
    if ((r = qvn_delete(tx)) != QVN_SUCCESS || (r = qvn_delete(rx)) != QVN_SUCCESS) {
        bad = fail("qvn_delete", r);
    }
    if ((r = qvn_close()) != QVN_SUCCESS) {
        bad = fail("qvn_close", r);
    }
    free(out);
    free(in);
    if (!bad) {
        printf("%d units sent and received\n", units);
    }
    return bad ? 1 : 0;
}
