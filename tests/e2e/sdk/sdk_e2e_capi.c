/* End-to-end test of the card SDK's C API, compiled as C and linked against
 * zirCore: the driver host with two simulated cards, each with its HPS.
 *
 *   sdk_e2e_capi CASE     CASE: reads, config, flash, streams, events,
 *                               temperature, common_rule, hps_down, rescan,
 *                               odd_cards, exit_with_scan, exit_while_polling
 *   sdk_e2e_capi child_return|child_thread_scan
 *                         a child of exit_while_polling: scans the cards of
 *                         the caller's ZIR_ROOT and ends while polling
 *
 * Exit status 0 when every check of the case held. */

#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "sdk/api/zir_api.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"

/* The count goes to e2e_setup, sizes `seen` in case_reads and is what open_and_scan expects to
   find. The cases also name cards 0 and 1 by hand, so a smaller value breaks them, and a larger
   one leaves the extra cards untested wherever a case does not loop. */
#define CARDS 2
/* Selects one of a card's two functions in the e2e_* register and card index helpers; ENGINE below
   selects the other. case_odd_cards uses the pair to move a single function to another card id. */
#define ST2110 22
#define ENGINE 23

/* Counts failed checks without a lock. That holds because checks run on the main thread, or on
   scan_thread, which is joined before the count is read. on_event must therefore not use the CHECK
   macros, since events arrive while the main thread is running too. */
static int g_failures = 0;

/* A failed check is counted and the case goes on, so code after it must cope with the failure
   itself, as case_reads does when it skips a card with a negative index. `cond` is evaluated once,
   which lets a call with side effects stand inside it. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)

/* Both sides are evaluated once and widened to unsigned 64 bits. A signed -1 becomes
   0xffffffffffffffff, so it equals another signed -1 but not 0xFF. Fractions are cut off, 50.4
   would equal 50, which is why the usage percentages in case_reads go through CHECK instead. */
#define CHECK_EQ(a, b)                                                                                    \
    do {                                                                                                  \
        unsigned long long checkA_ = (unsigned long long)(a);                                             \
        unsigned long long checkB_ = (unsigned long long)(b);                                             \
        if (checkA_ != checkB_) {                                                                         \
            fprintf(stderr, "%s:%d: check failed: %s == %s (0x%llx != 0x%llx)\n", __FILE__, __LINE__, #a, \
                    #b, checkA_, checkB_);                                                                \
            ++g_failures;                                                                                 \
        }                                                                                                 \
    } while (0)

/* ---- Recorded events ---- */

#define MAX_EVENTS 64

/* One callback call, copied by value so that a case can look at it after the callback has
   returned. Bytes of `data` past the size on_event copies for the kind are left over from whatever
   used the slot before. */
typedef struct recorded_event {
    uint8_t card;
    zir_event_type_t kind;
    /* Holds the largest payload on_event copies. case_temperature copies a zir_event_temperature_t
       back out of it, so that type must not grow beyond this size. */
    unsigned char data[140];
    void* user;
    uint64_t at_ns; /* monotonic */
} recorded_event_t;

/* Guards g_events and g_event_count between on_event and the waiting main thread. */
static pthread_mutex_t g_event_lock = PTHREAD_MUTEX_INITIALIZER;
static recorded_event_t g_events[MAX_EVENTS];
static int g_event_count = 0;

/* The callback the cases register. It copies the payload into the next free slot under the lock,
   where wait_event_with and event_count find it. `user` is kept as a bare pointer so a case can
   check that its own one came back. */
static void on_event(uint8_t card, zir_event_type_t kind, const void* data, void* user)
{
    /* The payload carries no length, so it is derived from the kind: 4 bytes for a link event, 1
       for a PTP state, 140 for anything else. A kind with a shorter payload needs a branch of its
       own here, or the copy reads past its end. */
    size_t size = kind == ZIR_EVENT_LINK ? 4 : kind == ZIR_EVENT_PTP_STATE ? 1 : 140;
    pthread_mutex_lock(&g_event_lock);
    /* Once 64 events are held, later ones are dropped and the oldest stay, which keeps the index
       in bounds. A case that expects more has to call clear_events in between. */
    if (g_event_count < MAX_EVENTS) {
        recorded_event_t* event = &g_events[g_event_count++];
        event->card = card;
        event->kind = kind;
        memcpy(event->data, data, size);
        event->user = user;
        event->at_ns = e2e_monotonic_ns();
    }
    pthread_mutex_unlock(&g_event_lock);
}

/* Resets the count and leaves the slots as they are; later events overwrite them from the start.
   Cases call it before provoking a change, because the wait functions do not consume events and
   would otherwise match an old one again. */
static void clear_events(void)
{
    pthread_mutex_lock(&g_event_lock);
    g_event_count = 0;
    pthread_mutex_unlock(&g_event_lock);
}

/* Waits up to `timeout_ms` for an event of `kind` from `card` whose data
 * begins with the `size` bytes of `want` (any, with NULL); copies it out. 1
 * when one came. Matching the data, not only the kind, keeps a poll that
 * ran late under load (its event for the state before) from standing in
 * for the change awaited. */
static int wait_event_with(uint8_t card, zir_event_type_t kind, const void* want, size_t size,
                           unsigned timeout_ms, recorded_event_t* out)
{
    /* The cast comes before the multiplication because the product does not fit 32 bits: 15000 ms
       is 15,000,000,000 ns, while 32 bits end near 4.3 billion. */
    uint64_t deadline = e2e_monotonic_ns() + (uint64_t)timeout_ms * 1000000u;
    /* The recorded events are searched before the deadline is looked at, so a timeout of 0 still
       makes one full pass; case_temperature uses that to ask whether an event is already there.
       Each pass starts at the first slot, so the oldest match wins, and `out` is written on a
       match alone. */
    for (;;) {
        int found = 0;
        pthread_mutex_lock(&g_event_lock);
        for (int i = 0; i < g_event_count; ++i) {
            if (g_events[i].card == card && g_events[i].kind == kind
                && (want == NULL || memcmp(g_events[i].data, want, size) == 0)) {
                *out = g_events[i];
                found = 1;
                break;
            }
        }
        pthread_mutex_unlock(&g_event_lock);
        /* The decision is made after unlocking, so the sleep below does not hold the lock and
           on_event can add the event being waited for. */
        if (found) {
            return 1;
        }
        if (e2e_monotonic_ns() > deadline) {
            return 0;
        }
        e2e_sleep_ms(10);
    }
}

/* Takes any payload of the kind. That suits a first event after enabling; after a provoked change,
   use wait_event_with and name the expected bytes. */
static int wait_event(uint8_t card, zir_event_type_t kind, unsigned timeout_ms, recorded_event_t* out)
{
    return wait_event_with(card, kind, NULL, 0, timeout_ms, out);
}

/* How long a test waits for an event the once-a-second polls owe it: a
 * deadline against a hang, not a figure (a loaded machine runs a poll late). */
enum { EVENT_DEADLINE_MS = 15000 };

static int event_count(void)
{
    pthread_mutex_lock(&g_event_lock);
    int count = g_event_count;
    pthread_mutex_unlock(&g_event_lock);
    return count;
}

/* ---- Helpers ---- */

static zir_scan_t open_and_scan(void)
{
    zir_log_config_t config = {ZIR_LOG_INFO};
    zir_scan_t scan;
    /* Cleared first so that a scan which fills in nothing reads as zero cards, and the loops
       callers run over device_count then do nothing. */
    memset(&scan, 0, sizeof(scan));
    /* The SDK is opened before it scans. Failures are counted here rather than returned, so
       callers carry on with whatever the scan gave them and are responsible for the zir_close. */
    CHECK_EQ(zir_open(&config), ZIR_OK);
    CHECK_EQ(zir_scan(&scan), ZIR_OK);
    CHECK_EQ(scan.device_count, CARDS);
    return scan;
}

static void dotted(uint32_t address, char* out)
{
    sprintf(out, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

/* ---- Cases ---- */

static void case_reads(void)
{
    /* Compares what the SDK reports with the same values fetched past it, through the e2e_*
       helpers that ask the simulated card and its HPS directly. It goes from the scan records to
       the per-card reads, then to link and usage figures set by hand. */
    zir_scan_t scan = open_and_scan();
    /* Scan records may come in either order, so each is mapped back to its card by device id and
       marked here. If one card were reported twice, the other's mark would stay 0 and the check
       after the loop would fail. */
    int seen[CARDS] = {0};
    for (int i = 0; i < scan.device_count; ++i) {
        const zir_scan_card_device_t* record = &scan.p_card[i];
        int card = e2e_card_of_id(record->device_id);
        CHECK(card >= 0);
        /* A negative index means the id belongs to no simulated card; going on would index `seen`
           out of bounds. */
        if (card < 0) {
            continue;
        }
        seen[card] = 1;
        uint64_t chip = 0;
        CHECK_EQ(e2e_read_reg64(card, ST2110, 0, 0x10, &chip), 0);
        CHECK_EQ(record->chip_id, chip);
        uint32_t ip = 0, prefix = 0;
        char mac[18];
        e2e_hps_interface(card, 0, &ip, &prefix, mac);
        CHECK_EQ(record->ip[0], ip);
        e2e_hps_interface(card, 1, &ip, &prefix, mac);
        CHECK_EQ(record->ip[1], ip);
    }
    CHECK(seen[0] && seen[1]);
    CHECK(scan.p_card[0].chip_id != scan.p_card[1].chip_id);

    zir_scan_internal_t internal;
    CHECK_EQ(zir_scan_internal(&internal), ZIR_OK);
    CHECK_EQ(internal.device_count, CARDS);
    for (int i = 0; i < internal.device_count; ++i) {
        int card = e2e_card_of_id(internal.p_card[i].device_id);
        /* p_tun runs parallel to p_card: entry i of both describes the same card, so the card
           found from p_card[i] decides which address and port to expect. */
        CHECK_EQ(internal.p_tun[i].tun_ip, e2e_hps_address(card));
        CHECK_EQ(internal.p_tun[i].tun_port, e2e_hps_port(card));
    }

    for (int card = 0; card < CARDS; ++card) {
        uint8_t id = e2e_card_id(card);

        zir_card_info_t info;
        /* The fill pattern shows which bytes the call writes. `reserved` has to change from it to
           0, while the last byte of each MAC field has to keep it. */
        memset(&info, 0x7E, sizeof(info));
        CHECK_EQ(zir_get_card_info(id, &info), ZIR_OK);
        /* Register offsets, in the same order as the `fields` array below, so entry f of one is
           checked against entry f of the other. */
        const uint64_t offsets[4] = {0x00, 0x08, 0x10, 0x18};
        const uint64_t fields[4] = {info.fpga_date, info.fpga_version, info.chip_id, info.design_id};
        for (int f = 0; f < 4; ++f) {
            uint64_t value = 0;
            e2e_read_reg64(card, ST2110, 0, offsets[f], &value);
            CHECK_EQ(fields[f], value);
        }
        CHECK_EQ(info.reserved, 0);
        for (int port = 0; port < 2; ++port) {
            uint32_t ip = 0, prefix = 0;
            char mac[18];
            e2e_hps_interface(card, port, &ip, &prefix, mac);
            CHECK(memcmp(info.port[port].mac_addr, mac, 17) == 0);
            /* The address text is 17 characters long and the field has 18 bytes. The SDK writes no
               terminator, so the last byte still holds the fill pattern and the field must not be
               treated as a C string. */
            CHECK_EQ((unsigned char)info.port[port].mac_addr[17], 0x7E);
            CHECK_EQ(info.port[port].speed, 100);
        }

        zir_card_status_t status;
        memset(&status, 0, sizeof(status));
        CHECK_EQ(zir_get_card_status(id, &status), ZIR_OK);
        for (int s = 0; s < ZIR_TEMP_SENSOR_COUNT; ++s) {
            int32_t input = 0, max = 0, critical = 0;
            CHECK_EQ(e2e_hps_sensor(card, s, &input, &max, &critical), 0);
            /* Entry s has to carry sensor number s, so callers may index the array by sensor
               constant. */
            CHECK_EQ(status.temperature[s].sensor, s);
            CHECK_EQ(status.temperature[s].input, input);
            CHECK_EQ(status.temperature[s].max, max);
            CHECK_EQ(status.temperature[s].critical, critical);
        }
        CHECK_EQ(status.board_power, e2e_hps_board_power(card));
        uint8_t width = 0, speed = 0;
        CHECK_EQ(e2e_pci_link(card, &width, &speed), 0);
        CHECK_EQ(status.pci_link_width, width);
        CHECK_EQ(status.pci_link_speed, speed);

        zir_net_config_t net;
        memset(&net, 0, sizeof(net));
        /* The read leaves vlan_id alone, and this marker proves it: it is still 0x123 after the
           call. */
        net.port[1].vlan_id = 0x123;
        CHECK_EQ(zir_get_media_net_config(id, &net), ZIR_OK);
        for (int port = 0; port < 2; ++port) {
            uint32_t ip = 0, prefix = 0;
            char mac[18];
            e2e_hps_interface(card, port, &ip, &prefix, mac);
            CHECK_EQ(net.port[port].ip, ip);
            CHECK_EQ(net.port[port].prefix, prefix);
        }
        CHECK_EQ(net.port[1].vlan_id, 0x123);
        zir_net_config_t again;
        memset(&again, 0, sizeof(again));
        /* The same marker goes in before the second read because the two structures are compared
           byte for byte, including fields the calls do not write. */
        again.port[1].vlan_id = 0x123;
        CHECK_EQ(zir_get_ptp_net_config(id, &again), ZIR_OK);
        CHECK(memcmp(&again, &net, sizeof(net)) == 0);

        zir_ptp_config_t ptp;
        memset(&ptp, 0xEE, sizeof(ptp));
        CHECK_EQ(zir_get_ptp_config(id, &ptp), ZIR_OK);
        CHECK_EQ(ptp.announce_receipt_timeout, 3);
        CHECK_EQ(ptp.domain_number, 127);
        CHECK(ptp.log_announce_interval == -2);
        CHECK(ptp.log_delay_req_interval == -3);
        CHECK_EQ(ptp.unicast_delay_req, 0);
        CHECK_EQ(ptp.tos[0], 184);
        CHECK_EQ(ptp.tos[1], 184);
        /* The two ports have different TTLs, 64 and 32, so mixing up the ports would show. */
        CHECK_EQ(ptp.ttl[0], 64);
        CHECK_EQ(ptp.ttl[1], 32);

        zir_ptp_status_t ptpStatus;
        memset(&ptpStatus, 0, sizeof(ptpStatus));
        /* The clock is read on both sides of the call, so the PTP time is judged against a window
           rather than an instant. It must run 37 s ahead of the real-time clock, with 1 s of slack
           at either end: with before at 100 s and after at 101 s, 136 s to 139 s passes. */
        uint64_t before = e2e_realtime_ns();
        CHECK_EQ(zir_get_ptp_status(id, &ptpStatus), ZIR_OK);
        uint64_t after = e2e_realtime_ns();
        CHECK_EQ(ptpStatus.state, ZIR_PTP_STATE_SYNC); /* the simulated cards start in sync */
        CHECK(ptpStatus.ptp_time >= before + 37000000000ull - 1000000000ull);
        CHECK(ptpStatus.ptp_time <= after + 37000000000ull + 1000000000ull);
        int32_t utcOffset = 0, utcValid = 0;
        uint64_t grandmaster = 0;
        e2e_hps_master(card, &utcOffset, &utcValid, &grandmaster);
        CHECK_EQ(ptpStatus.utc_offset, utcOffset);
        /* The HPS may use any nonzero number for valid, so it is reduced to 0 or 1 first; the
           SDK's field has to be exactly one of those. */
        CHECK_EQ(ptpStatus.utc_offset_valid, utcValid != 0);
        CHECK_EQ(ptpStatus.grandmaster_id, grandmaster);

        uint64_t sysBefore = 0, sysAfter = 0, ptpNs = 0;
        CHECK_EQ(zir_get_epoch_and_2point(id, &sysBefore, &sysAfter, &ptpNs), ZIR_OK);
        CHECK(sysBefore <= sysAfter);
        /* The same 37 s lead with 1 s of slack, now measured against the two system times the call
           returned around its PTP reading. */
        CHECK(ptpNs >= sysBefore + 36000000000ull && ptpNs <= sysAfter + 38000000000ull);
    }

    /* Network status: links and usage as the card holds them. */
    CHECK_EQ(e2e_set_link(1, 1, 0), 0);
    /* The usages expected below fit a port's share of half the first register. For transmit, 1000
       halves to 500, so 250 is 50 percent and 100 is 20 percent. For receive, 400 halves to 200,
       so 100 is 50 percent and 0 is 0. */
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x21430, 1000), 0);
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x21460, 250), 0);
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x214A0, 100), 0);
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x31830, 400), 0);
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x31860, 100), 0);
    CHECK_EQ(e2e_write_reg32(1, ST2110, 1, 0x318E0, 0), 0);
    zir_net_status_t netStatus;
    /* Filled with ones so that the zero expected for the downed port 1 has to be written by the
       call and cannot be left over. */
    memset(&netStatus, 0xFF, sizeof(netStatus));
    CHECK_EQ(zir_get_net_status(e2e_card_id(1), &netStatus), ZIR_OK);
    CHECK_EQ(netStatus.port[0].link_up, 1);
    CHECK_EQ(netStatus.port[1].link_up, 0);
    CHECK(netStatus.port[0].tx_usage == 50.0);
    CHECK(netStatus.port[1].tx_usage == 20.0);
    CHECK(netStatus.port[0].rx_usage == 50.0);
    CHECK(netStatus.port[1].rx_usage == 0.0);

    uint8_t selected = 0xFF;
    CHECK_EQ(zir_get_id_selected_ptp_card(&selected), ZIR_OK);
    CHECK_EQ(selected, e2e_card_id(e2e_ptp_selected_card()));

    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Applies a configuration to card 0 and follows it through: the command its HPS receives, the
   values read back, the saved boot file, and what remains after a new scan. Card 1 is checked
   along the way for what it shares and what stays its own. */
static void case_config(void)
{
    open_and_scan();
    const int card = 0;
    uint8_t id = e2e_card_id(card);

    zir_net_config_t net;
    memset(&net, 0, sizeof(net));
    net.port[0].ip = 0xC0A80A21; /* 192.168.10.33 */
    net.port[0].prefix = 22;
    net.port[0].vlan_enable = 1;
    net.port[0].vlan_id = 0x1064; /* only the low 12 bits: 100 */
    net.port[1].ip = 0xC0A81421; /* 192.168.20.33 */
    net.port[1].prefix = 24;
    /* VLAN is off for this port though an id is set; the command must then carry 0 in the VLAN
       place, not 55. */
    net.port[1].vlan_enable = 0;
    net.port[1].vlan_id = 55;
    /* In order: announce receipt timeout 4, domain 44, log announce interval -1 (the byte 0xFF
       read as signed), log delay request interval -4, unicast on, then TOS and TTL per port. The
       values differ from each other so that a swapped field shows in the command. */
    zir_ptp_config_t ptp = {4, 44, (int8_t)0xFF, -4, 1, {46, 34}, {16, 8}};

    int before = e2e_hps_reconfig_count(card);
    CHECK_EQ(zir_set_ptp_config(id, &net, &ptp), ZIR_OK);
    char command[512];
    /* The helper returns the number of commands received so far, so before + 1 means the call sent
       exactly one. */
    CHECK_EQ(e2e_hps_last_reconfig(card, command, sizeof(command)), before + 1);
    char tunnel[20];
    dotted(e2e_hps_address(card), tunnel);
    char expected[512];
    /* The text is compared whole, down to the trailing space. Each port gives address/prefix, VLAN
       id, TTL, TOS; macptp gives domain, announce interval, receipt timeout, unicast flag, delay
       request interval. The tunnel address is the card's own, looked up because it is not a
       constant of this case. */
    snprintf(expected, sizeof(expected),
             "macethP=192.168.10.33/22,100,16,46 macethS=192.168.20.33/24,0,8,34 macptp=44,-1,4,1,-4 "
             "mactun=%s/30,0,100us ",
             tunnel);
    if (strcmp(command, expected) != 0) {
        fprintf(stderr, "reconfiguration command:\n  got      '%s'\n  expected '%s'\n", command, expected);
        ++g_failures;
    }
    /* The other card's HPS heard nothing. */
    CHECK_EQ(e2e_hps_reconfig_count(1), 0);

    zir_ptp_config_t read;
    memset(&read, 0, sizeof(read));
    CHECK_EQ(zir_get_ptp_config(id, &read), ZIR_OK);
    CHECK(memcmp(&read, &ptp, sizeof(ptp)) == 0);
    /* The other card reads the shared PTP values of the configuration. */
    CHECK_EQ(zir_get_ptp_config(e2e_card_id(1), &read), ZIR_OK);
    CHECK_EQ(read.domain_number, 44);
    CHECK(read.log_announce_interval == -1);
    /* TTL is kept per card, so card 1 still reads its earlier 32 while the domain and interval
       above have followed card 0's change. */
    CHECK_EQ(read.ttl[1], 32);

    /* The HPS took the new addresses. */
    zir_net_config_t now;
    memset(&now, 0, sizeof(now));
    CHECK_EQ(zir_get_media_net_config(id, &now), ZIR_OK);
    CHECK_EQ(now.port[0].ip, 0xC0A80A21);
    CHECK_EQ(now.port[0].prefix, 22);

    CHECK_EQ(zir_configure_save(), ZIR_OK);
    CHECK(e2e_boot_config_has("/devices/0/maceth0/ip_addr", "\"192.168.10.33\""));
    /* The file holds a netmask where the API has a prefix: 22 bits are two full octets plus 6
       bits, and 6 high bits make 252. */
    CHECK(e2e_boot_config_has("/devices/0/maceth0/netmask", "\"255.255.252.0\""));
    CHECK(e2e_boot_config_has("/devices/0/maceth0/tos", "46"));
    CHECK(e2e_boot_config_has("/devices/0/maceth1/ttl", "8"));
    CHECK(e2e_boot_config_has("/devices/0/maceth0/vlan_id", "10")); /* not the command's business */
    /* Card 1 was not configured, so saving has to write its address back unchanged. */
    CHECK(e2e_boot_config_has("/devices/1/maceth0/ip_addr", "\"192.168.11.2\""));
    CHECK(e2e_boot_config_has("/ptp", "{\"announceReceiptTimeout\":4,\"domainNumber\":44,\"logAnnounceInterval\":-1,"
                                      "\"logDelayReqInterval\":-4,\"unicast_delay_req\":1}"));
    /* Keys the SDK does not hold survive. */
    CHECK(e2e_boot_config_has("/itb_path", "\"/opt/hps/hps.itb\""));
    CHECK(e2e_boot_config_has("/devices/0/rp_filter", "2"));
    CHECK(e2e_boot_config_has("/devices/1/force_igmp_version", "3"));
    CHECK(e2e_boot_config_has("/devices/1/hps_access/ifnames", "[\"maceth0\",\"maceth1\"]"));

    /* A new scan forgets the applied PTP bytes: the file's values again. */
    zir_scan_t scan;
    CHECK_EQ(zir_scan(&scan), ZIR_OK);
    CHECK_EQ(zir_get_ptp_config(id, &read), ZIR_OK);
    CHECK_EQ(read.tos[0], 46);
    CHECK_EQ(read.domain_number, 44);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Runs one flash write on card 1 from start to finish, then selects a boot slot and reads the slot
   checksums back. Card 0 is there to show that nothing reached the wrong HPS. */
static void case_flash(void)
{
    open_and_scan();
    const int card = 1;
    uint8_t id = e2e_card_id(card);
    char image[512];
    CHECK_EQ(e2e_write_file("user.rpd", 256 * 1024, image), 0);

    zir_flash_status_t status = 9;
    CHECK_EQ(zir_get_flash_write_status(id, &status), ZIR_OK);
    CHECK_EQ(status, ZIR_FLASH_IDLE);
    /* The call returns while the write is still going on, which is why the status asked for right
       after it has to be busy. The image must be large enough for that moment to be seen. */
    CHECK_EQ(zir_write_flash_image(id, image), ZIR_OK);
    CHECK_EQ(zir_get_flash_write_status(id, &status), ZIR_OK);
    CHECK_EQ(status, ZIR_FLASH_BUSY);
    /* A write in progress is reported before the missing path is. On an idle card the same NULL
       gives ZIR_ERR_NULL, as the table for case_common_rule has it. */
    CHECK_EQ(zir_write_flash_image(id, NULL), ZIR_ERR_INVALID_OPERATION);
    uint64_t deadline = e2e_monotonic_ns() + 15000000000ull;
    /* Ends when the write does or after 15 s. On a timeout the status is still busy, and the idle
       check after the loop records the failure. */
    while (status == ZIR_FLASH_BUSY && e2e_monotonic_ns() < deadline) {
        e2e_sleep_ms(100);
        CHECK_EQ(zir_get_flash_write_status(id, &status), ZIR_OK);
    }
    CHECK_EQ(status, ZIR_FLASH_IDLE);
    /* One finished write, not two, shows that the refused second call started nothing. */
    CHECK_EQ(e2e_hps_writes_done(card), 1);
    CHECK_EQ(e2e_hps_writes_done(0), 0);

    /* Slot 2 is out of range and is refused; slot 1 is then taken, and both the HPS and the
       configuration read below have to name it as the next boot. */
    zir_flash_slot_t slot = 2;
    CHECK_EQ(zir_select_flash_slot(id, &slot), ZIR_ERR_INVALID_PARAMETER);
    slot = 1;
    CHECK_EQ(zir_select_flash_slot(id, &slot), ZIR_OK);
    CHECK_EQ(e2e_hps_next_boot(card), 1);

    zir_flash_config_t config;
    memset(&config, 0, sizeof(config));
    CHECK_EQ(zir_get_flash_config(id, &config), ZIR_OK);
    char user1[33], user2[33];
    e2e_hps_slots(card, user1, user2);
    char text[40];
    /* The SDK holds the 128-bit checksum as two 64-bit halves, the leading one first, while the
       HPS gives 32 hex digits. Each half is padded to 16 digits; without the padding a half of 0x1
       would print as one digit and shift the rest. */
    snprintf(text, sizeof(text), "%016llx%016llx", (unsigned long long)config.user1_md5[0],
             (unsigned long long)config.user1_md5[1]);
    CHECK(strcmp(text, user1) == 0);
    snprintf(text, sizeof(text), "%016llx%016llx", (unsigned long long)config.user2_md5[0],
             (unsigned long long)config.user2_md5[1]);
    CHECK(strcmp(text, user2) == 0);
    CHECK_EQ(config.next_boot, 1);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Sets the capacity registers of card 0, opens streams from a peer and checks that the SDK reports
   both the limits and the streams in use; then the peer goes away and the counts have to fall to
   zero. */
static void case_streams(void)
{
    open_and_scan();
    const int card = 0;
    uint8_t id = e2e_card_id(card);
    /* The low bits carry the video limit and bit 25 comes out separately as flag25, so this word
       reads as video_max 16 with flag25 set. The receive word further down does the same with bit
       26 and a limit of 12. */
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x20004, (1u << 25) | 16u), 0);
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x20404, 32), 0);
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x20804, 8), 0);
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x30004, (1u << 26) | 12u), 0);
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x30404, 24), 0);
    CHECK_EQ(e2e_write_reg32(card, ST2110, 1, 0x30804, 4), 0);

    /* Each entry is a direction, a stream type and a number. Going by the counts expected below,
       type 0 is video, 1 audio and 2 ancillary: two tx:0 entries give video_in_use 2, tx:1:5 gives
       one audio stream, rx:2:3 one ancillary. */
    CHECK_EQ(e2e_start_stream_peer(card, "tx:0:1,tx:0:2,tx:1:5,rx:2:3,rx:0:7"), 0);
    zir_tx_stream_status_t tx;
    zir_rx_stream_status_t rx;
    /* A nonzero fill, so that the counts and flags expected to be 0 have to be written by the
       calls. */
    memset(&tx, 0xEE, sizeof(tx));
    memset(&rx, 0xEE, sizeof(rx));
    CHECK_EQ(zir_get_tx_stream_status(id, &tx), ZIR_OK);
    CHECK_EQ(zir_get_rx_stream_status(id, &rx), ZIR_OK);
    CHECK_EQ(tx.video_max, 16);
    CHECK_EQ(tx.flag25, 1);
    CHECK_EQ(tx.flag26, 0);
    CHECK_EQ(tx.audio_max, 32);
    CHECK_EQ(tx.anc_max, 8);
    CHECK_EQ(tx.video_in_use, 2);
    CHECK_EQ(tx.audio_in_use, 1);
    CHECK_EQ(tx.anc_in_use, 0);
    CHECK_EQ(rx.video_max, 12);
    CHECK_EQ(rx.flag25, 0);
    CHECK_EQ(rx.flag26, 1);
    CHECK_EQ(rx.audio_max, 24);
    CHECK_EQ(rx.anc_max, 4);
    CHECK_EQ(rx.video_in_use, 1);
    CHECK_EQ(rx.audio_in_use, 0);
    CHECK_EQ(rx.anc_in_use, 1);
    /* The other card's streams are its own. */
    CHECK_EQ(zir_get_tx_stream_status(e2e_card_id(1), &tx), ZIR_OK);
    CHECK_EQ(tx.video_in_use, 0);

    /* The peer leaves: the driver forgets its streams. */
    e2e_stop_stream_peer();
    uint64_t deadline = e2e_monotonic_ns() + 5000000000ull;
    /* The release is not immediate, so the status is polled for up to 5 s, with at least one
       query. The loop waits for video alone; the audio count is then checked in the same answer,
       so both have to be gone together. */
    do {
        CHECK_EQ(zir_get_tx_stream_status(id, &tx), ZIR_OK);
        if (tx.video_in_use == 0) {
            break;
        }
        e2e_sleep_ms(50);
    } while (e2e_monotonic_ns() < deadline);
    CHECK_EQ(tx.video_in_use, 0);
    CHECK_EQ(tx.audio_in_use, 0);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Takes link and PTP events through their life: first report, change, disable, unregister. Where
   an event is due the case waits with a long deadline; where none may come it can only let a fixed
   time pass and look. */
static void case_events(void)
{
    open_and_scan();
    const int card = 0;
    uint8_t id = e2e_card_id(card);
    int user = 0;
    CHECK_EQ(zir_register_callback_func(id, on_event, &user), ZIR_OK);
    CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
    CHECK_EQ(zir_enable_event(id, ZIR_EVENT_PTP_STATE), ZIR_OK);
    /* Card 1 gets a callback but no enabled event, so anything recorded for it would mean that
       registering alone is enough to be called. */
    CHECK_EQ(zir_register_callback_func(e2e_card_id(1), on_event, NULL), ZIR_OK);

    /* The first poll reports the links that are up and the PTP state. */
    recorded_event_t event;
    CHECK(wait_event(id, ZIR_EVENT_LINK, EVENT_DEADLINE_MS, &event));
    /* The payloads in this file read as two bytes per port, changed and then up. Here both ports
       are newly reported as up. Further down, port 1 going down gives 0,0,1,0: port 0 shows zeros
       because it did not change, though its link is up. */
    CHECK(memcmp(event.data, "\1\1\1\1", 4) == 0);
    CHECK(event.user == &user);
    CHECK(wait_event(id, ZIR_EVENT_PTP_STATE, EVENT_DEADLINE_MS, &event));
    CHECK_EQ(event.data[0], ZIR_PTP_STATE_SYNC);
    /* Without this the waits below could match the first reports again. */
    clear_events();

    /* A link change is reported (the polls run once a second; how soon is
     * a figure, not judged here). */
    CHECK_EQ(e2e_set_link(card, 1, 0), 0);
    CHECK(wait_event_with(id, ZIR_EVENT_LINK, "\0\0\1\0", 4, EVENT_DEADLINE_MS, &event));

    /* A PTP state change: hold over reads as state 4 ... */
    const uint8_t hold_over = ZIR_PTP_STATE_HOLD_OVER;
    const uint8_t async = ZIR_PTP_STATE_ASYNC;
    CHECK_EQ(e2e_set_ptp_state(card, 5), 0);
    CHECK(wait_event_with(id, ZIR_EVENT_PTP_STATE, &hold_over, 1, EVENT_DEADLINE_MS, &event));
    /* ... and async as 1. */
    CHECK_EQ(e2e_set_ptp_state(card, 2), 0);
    CHECK(wait_event_with(id, ZIR_EVENT_PTP_STATE, &async, 1, EVENT_DEADLINE_MS, &event));

    /* Disabled: nothing more arrives; card 1 never enabled anything. */
    CHECK_EQ(zir_disable_event(id, ZIR_EVENT_LINK), ZIR_OK);
    clear_events();
    CHECK_EQ(e2e_set_link(card, 0, 0), 0);
    CHECK_EQ(e2e_set_link(1, 0, 0), 0);
    /* Long enough for two of the once-a-second polls to pass over the links just taken down. */
    e2e_sleep_ms(2200);
    for (int i = 0; i < event_count(); ++i) {
        /* PTP events are still enabled and may be recorded meanwhile, so the kind is checked
           rather than the count. */
        CHECK(g_events[i].kind != ZIR_EVENT_LINK);
    }
    /* PTP events stay enabled on purpose of the next check: with the callback gone, the state
       change below has to go unreported. This also ends the use of &user, which points into this
       function's stack. */
    CHECK_EQ(zir_unregister_callback_func(id), ZIR_OK);
    clear_events();
    CHECK_EQ(e2e_set_ptp_state(card, 4), 0);
    e2e_sleep_ms(2200);
    CHECK_EQ(event_count(), 0);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Overheats one sensor on card 0 and expects an event from that card, naming that sensor, while
   card 1 with its events enabled as well stays silent. */
static void case_temperature(void)
{
    open_and_scan();
    uint8_t hot = e2e_card_id(0);
    uint8_t cool = e2e_card_id(1);
    int32_t input = 0, max = 0, critical = 0;
    CHECK_EQ(e2e_hps_sensor(0, ZIR_TEMP_BOARD_BOTTOM, &input, &max, &critical), 0);
    /* The limit is read from the HPS just above instead of being assumed, and the input is put
       1000 over it; the same max and critical are compared with the event's contents later. */
    CHECK_EQ(e2e_hps_set_sensor_input(0, ZIR_TEMP_BOARD_BOTTOM, max + 1000), 0);
    /* A reading below zero is not over its maximum. */
    CHECK_EQ(e2e_hps_set_sensor_input(0, ZIR_TEMP_QSFP1, -2000), 0);
    CHECK_EQ(e2e_hps_set_sensor_input(1, ZIR_TEMP_QSFP1, -2000), 0);
    for (int card = 0; card < CARDS; ++card) {
        uint8_t id = e2e_card_id(card);
        CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
        CHECK_EQ(zir_enable_event(id, ZIR_EVENT_TEMPERATURE), ZIR_OK);
    }
    /* The hardware monitor is read every 60 s; this test's environment
     * shortens that to 2 s (ZIR_SDK_SLOW_POLL_MS). The wait's deadline still
     * covers a full minute. */
    recorded_event_t event;
    CHECK(wait_event(hot, ZIR_EVENT_TEMPERATURE, 65000, &event));
    zir_event_temperature_t data;
    /* The recorded payload is a plain byte array without the structure's alignment, so it is
       copied into a real one rather than read through a cast pointer. */
    memcpy(&data, event.data, sizeof(data));
    for (int s = 0; s < ZIR_TEMP_SENSOR_COUNT; ++s) {
        CHECK_EQ(data.sensor[s].sensor, s);
        /* The event carries a record for every sensor, including those within their limits, and
           marks the exceeded one. */
        CHECK_EQ(data.sensor[s].exceeded, s == ZIR_TEMP_BOARD_BOTTOM);
    }
    CHECK_EQ(data.sensor[ZIR_TEMP_BOARD_BOTTOM].input, max + 1000);
    CHECK_EQ(data.sensor[ZIR_TEMP_BOARD_BOTTOM].max, max);
    CHECK_EQ(data.sensor[ZIR_TEMP_BOARD_BOTTOM].critical, critical);
    CHECK_EQ(data.sensor[ZIR_TEMP_QSFP1].input, -2000);
    e2e_sleep_ms(1000);
    /* A timeout of 0 looks through what has been recorded so far without waiting again. */
    CHECK(!wait_event(cool, ZIR_EVENT_TEMPERATURE, 0, &event));
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* ---- The common rule, one table over every per-card call ---- */

static zir_card_info_t s_info;
/* Shared storage for the wrappers below, whose results are not looked at; the tests there are
   about status codes. s_net and s_ptp also serve as input to zir_set_ptp_config. case_hps_down and
   case_odd_cards reuse some of these. */
static zir_card_status_t s_status;
static zir_net_config_t s_net;
static zir_net_status_t s_net_status;
static zir_ptp_config_t s_ptp;
static zir_ptp_status_t s_ptp_status;
static uint64_t s_a, s_b, s_c;
static zir_flash_status_t s_flash;
static zir_flash_slot_t s_slot = 0;
static zir_flash_config_t s_flash_config;
static zir_tx_stream_status_t s_tx;
static zir_rx_stream_status_t s_rx;

static void nop_callback(uint8_t card, zir_event_type_t kind, const void* data, void* user)
{
    (void)card;
    (void)kind;
    (void)data;
    (void)user;
}

/* The wrappers give calls with different parameters one signature so that they fit a table. A
   nonzero `n` replaces the pointer argument with NULL. */
static zir_status_t c_card_info(uint8_t id, int n) { return zir_get_card_info(id, n ? NULL : &s_info); }
static zir_status_t c_card_status(uint8_t id, int n) { return zir_get_card_status(id, n ? NULL : &s_status); }
static zir_status_t c_media_net(uint8_t id, int n) { return zir_get_media_net_config(id, n ? NULL : &s_net); }
static zir_status_t c_ptp_net(uint8_t id, int n) { return zir_get_ptp_net_config(id, n ? NULL : &s_net); }
static zir_status_t c_net_status(uint8_t id, int n) { return zir_get_net_status(id, n ? NULL : &s_net_status); }
static zir_status_t c_ptp_config(uint8_t id, int n) { return zir_get_ptp_config(id, n ? NULL : &s_ptp); }
static zir_status_t c_ptp_status(uint8_t id, int n) { return zir_get_ptp_status(id, n ? NULL : &s_ptp_status); }
/* Of the three output pointers just the last becomes NULL. */
static zir_status_t c_epoch(uint8_t id, int n) { return zir_get_epoch_and_2point(id, &s_a, &s_b, n ? NULL : &s_c); }
/* Two wrappers share this call, each taking away one of its pointers, so that either one missing
   is refused by itself. */
static zir_status_t c_set_ptp_net(uint8_t id, int n) { return zir_set_ptp_config(id, n ? NULL : &s_net, &s_ptp); }
static zir_status_t c_set_ptp_ptp(uint8_t id, int n) { return zir_set_ptp_config(id, &s_net, n ? NULL : &s_ptp); }
/* The path need not exist: with a pointer, the wrapper is called for ids that have to be refused
   before any file matters. */
static zir_status_t c_write_flash(uint8_t id, int n) { return zir_write_flash_image(id, n ? NULL : "/nonexistent"); }
static zir_status_t c_flash_status(uint8_t id, int n) { return zir_get_flash_write_status(id, n ? NULL : &s_flash); }
static zir_status_t c_select_slot(uint8_t id, int n) { return zir_select_flash_slot(id, n ? NULL : &s_slot); }
static zir_status_t c_flash_config(uint8_t id, int n) { return zir_get_flash_config(id, n ? NULL : &s_flash_config); }
static zir_status_t c_tx(uint8_t id, int n) { return zir_get_tx_stream_status(id, n ? NULL : &s_tx); }
static zir_status_t c_rx(uint8_t id, int n) { return zir_get_rx_stream_status(id, n ? NULL : &s_rx); }
static zir_status_t c_register(uint8_t id, int n) { return zir_register_callback_func(id, n ? NULL : nop_callback, NULL); }
/* These calls have no pointer to take away, so in the NULL round they run for real on a known
   card. Enable stands before disable in the table, which leaves the link event off again. */
static zir_status_t c_unregister(uint8_t id, int n) { (void)n; return zir_unregister_callback_func(id); }
static zir_status_t c_enable(uint8_t id, int n) { (void)n; return zir_enable_event(id, ZIR_EVENT_LINK); }
static zir_status_t c_disable(uint8_t id, int n) { (void)n; return zir_disable_event(id, ZIR_EVENT_LINK); }

typedef struct per_card_call {
    const char* name;
    zir_status_t (*call)(uint8_t id, int null_pointer);
    zir_status_t with_null; /* a known card, its pointer NULL */
} per_card_call_t;

/* On a known card, a NULL output makes a read succeed without effect, whereas a NULL input to a
   call that changes something is refused. A new per-card call needs a wrapper and a row here;
   expect_all takes the row count from the table. */
static const per_card_call_t kPerCardCalls[] = {
    {"zir_get_card_info", c_card_info, ZIR_OK},
    {"zir_get_card_status", c_card_status, ZIR_OK},
    {"zir_get_media_net_config", c_media_net, ZIR_OK},
    {"zir_get_ptp_net_config", c_ptp_net, ZIR_OK},
    {"zir_get_net_status", c_net_status, ZIR_OK},
    {"zir_get_ptp_config", c_ptp_config, ZIR_OK},
    {"zir_get_ptp_status", c_ptp_status, ZIR_OK},
    {"zir_get_epoch_and_2point", c_epoch, ZIR_OK},
    {"zir_set_ptp_config(net NULL)", c_set_ptp_net, ZIR_ERR_NULL},
    {"zir_set_ptp_config(ptp NULL)", c_set_ptp_ptp, ZIR_ERR_NULL},
    {"zir_write_flash_image", c_write_flash, ZIR_ERR_NULL},
    {"zir_get_flash_write_status", c_flash_status, ZIR_OK},
    {"zir_select_flash_slot", c_select_slot, ZIR_ERR_NULL},
    {"zir_get_flash_config", c_flash_config, ZIR_OK},
    {"zir_get_tx_stream_status", c_tx, ZIR_OK},
    {"zir_get_rx_stream_status", c_rx, ZIR_OK},
    {"zir_register_callback_func", c_register, ZIR_ERR_NULL},
    {"zir_unregister_callback_func", c_unregister, ZIR_OK},
    {"zir_enable_event", c_enable, ZIR_OK},
    {"zir_disable_event", c_disable, ZIR_OK},
};

#define CALL_COUNT (sizeof(kPerCardCalls) / sizeof(kPerCardCalls[0]))

static void expect_all(uint8_t id, int null_pointer, zir_status_t expected, const char* stage)
{
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        zir_status_t got = kPerCardCalls[i].call(id, null_pointer);
        /* The value -1 stands for no common expectation: each row's own with_null applies. Any
           other value is expected from all rows alike. */
        zir_status_t want = expected == (zir_status_t)-1 ? kPerCardCalls[i].with_null : expected;
        if (got != want) {
            fprintf(stderr, "%s: %s(card %u) returned 0x%08x, expected 0x%08x\n", stage, kPerCardCalls[i].name,
                    (unsigned)id, (unsigned)got, (unsigned)want);
            ++g_failures;
        }
    }
}

/* Pins down which error wins. Without a scan it is ZIR_ERR_INVALID_ID whatever the id or pointer;
   with one, an unknown id gives ZIR_ERR_NO_DEVICE even when the pointer is NULL; the pointer
   counts last. The first round runs before zir_open as well. */
static void case_common_rule(void)
{
    /* No scan yet, with and without pointers; the card id does not matter. */
    expect_all(e2e_card_id(0), 0, ZIR_ERR_INVALID_ID, "before scan");
    expect_all(e2e_card_id(0), 1, ZIR_ERR_INVALID_ID, "before scan, NULL");
    expect_all(200, 1, ZIR_ERR_INVALID_ID, "before scan, unknown card");

    open_and_scan();
    /* An unknown card id, even with NULL pointers. */
    expect_all(0, 0, ZIR_ERR_NO_DEVICE, "unknown card");
    expect_all(200, 1, ZIR_ERR_NO_DEVICE, "unknown card, NULL");
    /* A known card with NULL pointers: reads do nothing, changes refuse. */
    for (int card = 0; card < CARDS; ++card) {
        expect_all(e2e_card_id(card), 1, (zir_status_t)-1, "NULL pointers");
    }
    uint8_t selected = 0;
    /* This call takes no card id, so it is not in the table and follows a different rule: NULL is
       refused, and without a scan it answers ZIR_ERR_INTERNAL. */
    CHECK_EQ(zir_get_id_selected_ptp_card(NULL), ZIR_ERR_NULL);
    CHECK_EQ(zir_get_id_selected_ptp_card(&selected), ZIR_OK);

    /* After close: as before the scan. */
    CHECK_EQ(zir_close(), ZIR_OK);
    expect_all(e2e_card_id(0), 0, ZIR_ERR_INVALID_ID, "after close");
    CHECK_EQ(zir_get_id_selected_ptp_card(&selected), ZIR_ERR_INTERNAL);
}

/* Takes card 1's HPS away after the scan and checks that calls depending on it fail with a network
   error in bounded time, that register reads and the other card are unaffected, and that a new
   scan brings the card back. */
static void case_hps_down(void)
{
    open_and_scan();
    const int card = 1;
    uint8_t id = e2e_card_id(card);
    char image[512];
    /* The image is a real file, so the flash write further down can fail for the network and not
       for a missing path. */
    CHECK_EQ(e2e_write_file("image.rpd", 1024, image), 0);
    CHECK_EQ(e2e_hps_set_down(card, 1), 0);

    zir_net_config_t net;
    memset(&net, 0, sizeof(net));
    zir_ptp_config_t ptp = {3, 127, -3, -3, 0, {0, 0}, {64, 64}};
    zir_flash_slot_t slot = 0;
    struct {
        const char* name;
        zir_status_t status;
        uint64_t ns;
    } results[8];
    /* Counts the TIMED calls. `results` has room for exactly the eight below, so a ninth needs a
       larger array. */
    int n = 0;
/* Notes status and duration without judging them; the loop afterwards does that for all calls by
   the same measure. It writes to the local `results` and `n`, and the call's own text becomes its
   name in messages. */
#define TIMED(call)                                         \
    do {                                                    \
        uint64_t start_ = e2e_monotonic_ns();               \
        results[n].name = #call;                            \
        results[n].status = (call);                         \
        results[n].ns = e2e_monotonic_ns() - start_;        \
        ++n;                                                \
    } while (0)
    TIMED(zir_get_card_status(id, &s_status));
    TIMED(zir_get_media_net_config(id, &net));
    TIMED(zir_get_ptp_status(id, &s_ptp_status));
    TIMED(zir_set_ptp_config(id, &net, &ptp));
    TIMED(zir_get_flash_write_status(id, &s_flash));
    TIMED(zir_write_flash_image(id, image));
    TIMED(zir_select_flash_slot(id, &slot));
    TIMED(zir_get_flash_config(id, &s_flash_config));
    for (int i = 0; i < n; ++i) {
        if (results[i].status != ZIR_ERR_NETWORK) {
            fprintf(stderr, "HPS down: %s returned 0x%08x\n", results[i].name, (unsigned)results[i].status);
            ++g_failures;
        }
        /* An HPS that is gone must not hang its caller: each call gets 10 s. */
        if (results[i].ns > 10000000000ull) {
            fprintf(stderr, "HPS down: %s took %llu ms\n", results[i].name,
                    (unsigned long long)(results[i].ns / 1000000u));
            ++g_failures;
        }
    }
    /* The register side of the card still answers; so does the other card. */
    CHECK_EQ(zir_get_card_info(id, &s_info), ZIR_OK);
    CHECK_EQ(zir_get_net_status(id, &s_net_status), ZIR_OK);
    CHECK_EQ(zir_get_tx_stream_status(id, &s_tx), ZIR_OK);
    CHECK_EQ(zir_get_card_status(e2e_card_id(0), &s_status), ZIR_OK);
    /* A scan needs every HPS: the card that does not answer fails it. */
    zir_scan_t scan;
    CHECK_EQ(zir_scan(&scan), ZIR_ERR_INTERNAL);
    /* Back up: everything answers again after a scan. */
    CHECK_EQ(e2e_hps_set_down(card, 0), 0);
    CHECK_EQ(zir_scan(&scan), ZIR_OK);
    CHECK_EQ(zir_get_card_status(id, &s_status), ZIR_OK);
    CHECK_EQ(zir_get_flash_write_status(id, &s_flash), ZIR_OK);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Scans again while events are being delivered. The new scan has to replace the card table,
   dropping callbacks and enabled events alike, and closing twice has to be harmless. */
static void case_rescan(void)
{
    zir_scan_t first = open_and_scan();
    const int card = 0;
    uint8_t id = e2e_card_id(card);
    CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
    CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
    recorded_event_t event;
    /* Seeing an event first proves that delivery worked, so the silence after the new scans means
       something. */
    CHECK(wait_event(id, ZIR_EVENT_LINK, EVENT_DEADLINE_MS, &event));

    zir_scan_internal_t second;
    CHECK_EQ(zir_scan_internal(&second), ZIR_OK);
    CHECK_EQ(second.device_count, CARDS);
    zir_scan_internal_t third;
    CHECK_EQ(zir_scan_internal(&third), ZIR_OK);
    CHECK_EQ(third.device_count, CARDS);
    for (int i = 0; i < third.device_count; ++i) {
        int position = e2e_card_of_id(third.p_card[i].device_id);
        CHECK_EQ(third.p_tun[i].tun_ip, e2e_hps_address(position));
    }
    (void)first;

    /* The callbacks of the first scan are gone. */
    clear_events();
    CHECK_EQ(e2e_set_link(card, 0, 0), 0);
    /* Covers two of the once-a-second polls, in which the downed link would have been reported
       under the first scan's registration. */
    e2e_sleep_ms(2500);
    CHECK_EQ(event_count(), 0);
    /* The new card table works and starts without callbacks or events. */
    CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
    e2e_sleep_ms(1500);
    /* A callback is back but nothing is enabled, so silence here shows that the enabled link event
       of the first scan was dropped as well. */
    CHECK_EQ(event_count(), 0);
    CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
    CHECK(wait_event(id, ZIR_EVENT_LINK, EVENT_DEADLINE_MS, &event));
    /* In pairs of changed and up, port 1 is reported as newly up. Port 0 went down before this
       scan, so for the new table it is no change and both its bytes are 0. */
    CHECK(memcmp(event.data, "\0\0\1\1", 4) == 0); /* primary is down, as remembered */

    CHECK_EQ(zir_close(), ZIR_OK);
    CHECK_EQ(zir_close(), ZIR_OK);
    CHECK_EQ(zir_get_card_info(id, &s_info), ZIR_ERR_INVALID_ID);
    zir_version_t version;
    /* The version can still be asked for after the close; it depends on no scan. */
    CHECK_EQ(zir_get_sw_version(&version), ZIR_OK);
    zir_log_print(ZIR_LOG_INFO, "sdk e2e: {} and { stay as they are");
}

/* The process ends with a scan in effect, its polls running and the HPS
 * being asked: the library's own teardown at exit must not crash. */
static void case_exit_with_scan(void)
{
    /* Once the wait below has seen an event, polling is known to be live. main still runs
       e2e_teardown after this case, so the scan is in effect during that too. */
    open_and_scan();
    for (int card = 0; card < CARDS; ++card) {
        uint8_t id = e2e_card_id(card);
        CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
        CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
        CHECK_EQ(zir_enable_event(id, ZIR_EVENT_PTP_STATE), ZIR_OK);
    }
    recorded_event_t event;
    CHECK(wait_event(e2e_card_id(0), ZIR_EVENT_LINK, EVENT_DEADLINE_MS, &event));
    /* No zir_close: main returns with the scan in effect. */
}

/* ---- Ending a process that never closed ---- */

static const char* g_argv0 = NULL;

/* What a child does before it ends: scan, take events, see one arrive, so
 * that the polls and the driver connections are live when main returns. */
static void scan_and_see_polling(void)
{
    /* A child knows the cards by what its scan found only. */
    zir_scan_t scan = open_and_scan();
    for (int i = 0; i < scan.device_count; ++i) {
        uint8_t id = scan.p_card[i].device_id;
        CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
        CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
        CHECK_EQ(zir_enable_event(id, ZIR_EVENT_PTP_STATE), ZIR_OK);
    }
    recorded_event_t event;
    /* The count is tested first so that p_card[0] is not read when the scan found nothing. */
    CHECK(scan.device_count > 0 && wait_event(scan.p_card[0].device_id, ZIR_EVENT_LINK, 10000, &event));
}

/* Thread body for child_thread_scan. It returns nothing; its failed checks land in g_failures,
   which run_child reads after the join. */
static void* scan_thread(void* unused)
{
    (void)unused;
    scan_and_see_polling();
    return NULL;
}

/* The child modes: 0 when their checks held. Neither closes the SDK. */
static int run_child(const char* mode)
{
    if (strcmp(mode, "child_return") == 0) {
        /* The main thread used the driver connections: its thread-local
         * objects go before the exit handlers run. */
        scan_and_see_polling();
    } else {
        /* Another thread scanned and has ended; the main thread meets the
         * driver connections first in the exit handler. */
        pthread_t thread;
        CHECK_EQ(pthread_create(&thread, NULL, scan_thread, NULL), 0);
        /* The thread has to be over before main returns, because this mode is about a scan whose
           thread no longer exists. The join also makes its failure count visible here. */
        CHECK_EQ(pthread_join(thread, NULL), 0);
    }
    return g_failures == 0 ? 0 : 1;
}

static void case_exit_while_polling(void)
{
    static const char* const kModes[] = {"child_return", "child_thread_scan"};
    for (size_t i = 0; i < sizeof(kModes) / sizeof(kModes[0]); ++i) {
        /* The program starts itself again in a child mode. posix_spawn does not search PATH, so
           argv[0] has to be usable as a path from the current directory. The environment is passed
           on because the child finds the running set-up through ZIR_ROOT. */
        char* args[] = {(char*)g_argv0, (char*)kModes[i], NULL};
        extern char** environ;
        pid_t child = 0;
        CHECK_EQ(posix_spawn(&child, g_argv0, NULL, NULL, args, environ), 0);
        int status = 0;
        CHECK_EQ(waitpid(child, &status, 0), child);
        /* A crash during the child's exit shows up as death by a signal, a failed check inside it
           as exit status 1; either counts as one failure here. */
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "%s: %s %d\n", kModes[i], WIFEXITED(status) ? "exit status" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            ++g_failures;
        }
    }
    /* The driver host outlived both and serves a new scan. */
    open_and_scan();
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Cards whose functions do not pair up. */
static void case_odd_cards(void)
{
    /* Opens the SDK by itself, since open_and_scan would insist on a successful scan with two
       cards and this one has to fail. */
    zir_log_config_t config = {ZIR_LOG_INFO};
    CHECK_EQ(zir_open(&config), ZIR_OK);
    /* Card 0's copy-engine function claims a card of its own: card 0 has
     * only its ST 2110 function, card 9 only a copy engine and no HPS. */
    uint8_t id = e2e_card_id(0);
    CHECK_EQ(e2e_set_card_index(0, ENGINE, 9), 0);
    zir_scan_t scan;
    memset(&scan, 0, sizeof(scan));
    CHECK_EQ(zir_scan(&scan), ZIR_ERR_INTERNAL); /* card 9's HPS cannot be opened */
    CHECK_EQ(scan.device_count, 0);
    /* The table stays in effect; what needs the missing function fails at
     * once instead of searching for it. */
    uint64_t start = e2e_monotonic_ns();
    /* Card 0 now lacks its copy engine and card 9 its ST 2110 function, so two calls are tried on
       each. The 2 s limit below is for the four together. */
    CHECK_EQ(zir_get_net_status(id, &s_net_status), ZIR_ERR_INTERNAL);
    CHECK_EQ(zir_get_ptp_status(id, &s_ptp_status), ZIR_ERR_INTERNAL);
    CHECK_EQ(zir_get_card_info(9, &s_info), ZIR_ERR_INTERNAL);
    CHECK_EQ(zir_get_tx_stream_status(9, &s_tx), ZIR_ERR_INTERNAL);
    CHECK(e2e_monotonic_ns() - start < 2000000000ull);
    CHECK_EQ(zir_register_callback_func(id, on_event, NULL), ZIR_OK);
    CHECK_EQ(zir_enable_event(id, ZIR_EVENT_LINK), ZIR_OK);
    CHECK_EQ(zir_enable_event(9, ZIR_EVENT_LINK), ZIR_OK);
    e2e_sleep_ms(1500); /* the polls of both run and find nothing to do */
    CHECK_EQ(event_count(), 0);

    /* Both functions of card 1 take card 0's id: one card of that id. */
    CHECK_EQ(e2e_set_card_index(0, ENGINE, id), 0);
    CHECK_EQ(e2e_set_card_index(1, ST2110, id), 0);
    CHECK_EQ(e2e_set_card_index(1, ENGINE, id), 0);
    /* Both cards' functions now carry the same id, so the scan has to succeed with one merged
       record, and card 1's former id is unknown afterwards. */
    CHECK_EQ(zir_scan(&scan), ZIR_OK);
    CHECK_EQ(scan.device_count, 1);
    CHECK_EQ(scan.p_card[0].device_id, id);
    CHECK_EQ(zir_get_card_info(e2e_card_id(1), &s_info), ZIR_ERR_NO_DEVICE);
    CHECK_EQ(zir_close(), ZIR_OK);
}

/* Runs one case per process, so the failure count and the SDK's state start fresh. Exit status 0
   means passed, 1 a failed check or set-up, 2 a wrong argument. */
int main(int argc, char** argv)
{
    static const struct {
        const char* name;
        void (*run)(void);
    } kCases[] = {
        {"reads", case_reads},       {"config", case_config},           {"flash", case_flash},
        {"streams", case_streams},   {"events", case_events},           {"temperature", case_temperature},
        {"common_rule", case_common_rule}, {"hps_down", case_hps_down}, {"rescan", case_rescan},
        {"odd_cards", case_odd_cards},     {"exit_with_scan", case_exit_with_scan},
        {"exit_while_polling", case_exit_while_polling},
    };
    g_argv0 = argv[0];
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    /* Child modes branch off before e2e_setup, because a child works on the set-up its parent
       already has running. Any name with this prefix is accepted, and run_child treats everything
       but child_return as the thread mode. */
    if (strncmp(argv[1], "child_", 6) == 0) {
        return run_child(argv[1]);
    }
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        if (strcmp(argv[1], kCases[i].name) != 0) {
            continue;
        }
        if (e2e_setup(CARDS) != 0) {
            fprintf(stderr, "set-up failed\n");
            return 1;
        }
        /* Cases return nothing and do not exit early, so the teardown runs after failed checks
           too; the verdict comes from g_failures. */
        kCases[i].run();
        e2e_teardown();
        if (g_failures != 0) {
            fprintf(stderr, "%s: %d check(s) failed\n", argv[1], g_failures);
            return 1;
        }
        printf("%s: passed\n", argv[1]);
        return 0;
    }
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
}
