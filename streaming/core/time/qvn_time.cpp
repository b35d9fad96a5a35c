/*
 * Converts between TAI nanoseconds, UTC, RTP timestamps, alignment points and time-code labels,
 * and adds helpers for sequence comparison, IPv4 text and CPU affinity. The rate arithmetic runs
 * on 128-bit integers with deliberate rounding, because nanoseconds since 1970 times a rate can
 * exceed 64 bits. The current time comes through a replaceable handler, and the default one shares
 * the offset in g_developer_conf with the conversion to UTC. For time code, the jam is snapped to
 * a frame boundary, frames are counted from there, and st12Label turns the count into a label from
 * which the date rolls over.
 */
#include "streaming/core/time/qvn_time.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "streaming/core/frame/qvn_exception.h"

using i128 = __int128;
using u128 = unsigned __int128;

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// Fixed at 37 s and used in both directions, so a new leap second would have to be entered here.
constexpr std::int64_t kTaiMinusUtcNs = 37000000000ll;
constexpr std::uint64_t kNsPerDay = 86400ull * kNsPerSecond;

struct RateEntry {
    std::uint32_t a;  // frames
    std::uint64_t b;  // per this many ns
};

// Indexed by the ST 2059 rate value.
constexpr RateEntry kRates[17] = {
    {0, 0},          {60, 1000000000}, {60, 1001000000}, {50, 1000000000}, {0, 0},
    {0, 0},          {30, 1000000000}, {30, 1001000000}, {25, 1000000000}, {90, 1000000000},
    {96, 1000000000}, {100, 1000000000}, {120, 1000000000}, {45, 1000000000}, {0, 0},
    {0, 0},          {48, 1000000000}};

// qvn_frame_rate_t 0..11 to the ST 2059 value.
constexpr int kRateMap[12] = {8, 7, 6, 3, 2, 1, 9, 10, 11, 12, 13, 16};

// floor(x / d) for d > 0.
i128 floorDiv(i128 x, i128 d)
{
    // Integer division truncates towards zero, which is one too high for a negative x with a
    // remainder: -1 / 900 gives 0 and is lowered to -1. Negative local offsets depend on this.
    i128 q = x / d;
    if ((x % d) != 0 && x < 0) {
        --q;
    }
    return q;
}

i128 ceilDiv(i128 x, i128 d)
{
    // Mirrors floorDiv: for 1 / 900, floorDiv(-1, 900) is -1, so the result is 1.
    return -floorDiv(-x, d);
}

i128 toI128(const _ptp_calc_t& v)
{
    // The high half is shifted as an unsigned value, so a negative one causes no trouble in the
    // shift; the final cast restores the sign.
    return static_cast<i128>((static_cast<u128>(static_cast<std::uint64_t>(v.high)) << 64) | v.low);
}

_ptp_calc_t fromI128(i128 v)
{
    _ptp_calc_t r;
    r.low = static_cast<std::uint64_t>(v);
    r.high = static_cast<std::int64_t>(static_cast<u128>(v) >> 64);
    return r;
}

}  // namespace

extern "C" {

// Both handlers are plain pointers called without a null check or a lock, so register a valid
// function before other threads use them.
qvn_tai_ns_handler_t gp_tai_ns_handler = get_curr_tai_ns;
qvn_cpu_affinity_handler_t set_cpu_affinity_handler = set_cpu_affinity;
qvn_developer_conf_t g_developer_conf = {};

uint64_t get_curr_tai_ns(void*)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const std::uint64_t us = static_cast<std::uint64_t>(tv.tv_sec) * 1000000ull + static_cast<std::uint64_t>(tv.tv_usec);
    // The offset passes through a signed 64-bit type first, so that a negative one is
    // sign-extended and the modular addition subtracts it.
    return us * 1000ull + static_cast<std::uint64_t>(static_cast<std::int64_t>(g_developer_conf.tai_offset_ns)) +
           static_cast<std::uint64_t>(kTaiMinusUtcNs);
}

void util_register_handler_tai_ns(qvn_tai_ns_handler_t handler)
{
    gp_tai_ns_handler = handler;
}

uint64_t qvn_get_current_tai_ns(void)
{
    return gp_tai_ns_handler(nullptr);
}

uint64_t util_tai_ns_to_utc_ns(uint64_t tai_ns)
{
    // Undoes the two additions of get_curr_tai_ns. The configured offset is subtracted even when
    // another clock handler supplied the time.
    return tai_ns - static_cast<std::uint64_t>(static_cast<std::int64_t>(g_developer_conf.tai_offset_ns)) -
           static_cast<std::uint64_t>(kTaiMinusUtcNs);
}

uint32_t util_conv_tai_to_rtptime(uint64_t tai_ns, uint32_t clock_rate)
{
    // The 0 returned for other clock rates is also a valid timestamp, so callers cannot use it to
    // detect an error.
    if (clock_rate != 48000 && clock_rate != 90000) {
        return 0;
    }
    // The product needs 128 bits; the cast then keeps the low 32 bits, which is exactly the RTP
    // wrap. One second at 90000 Hz gives 90000.
    return static_cast<std::uint32_t>(static_cast<u128>(tai_ns) * clock_rate / kNsPerSecond);
}

uint32_t qvn_conv_tai_to_rtptime(uint64_t tai_ns, uint32_t clock_rate)
{
    return util_conv_tai_to_rtptime(tai_ns, clock_rate);
}

uint64_t util_conv_rtptime_to_tai(uint32_t rtp, uint32_t clock_rate, uint64_t ref)
{
    if (clock_rate != 48000 && clock_rate != 90000) {
        return 0;
    }
    const u128 wrapNs = (static_cast<u128>(1) << 32) * kNsPerSecond;  // times the rate
    // Half a wrap period in ns, about 23861 s at 90000 Hz. A candidate at least this far from ref
    // belongs to a neighbouring wrap.
    const u128 half = (static_cast<u128>(1) << 31) * kNsPerSecond / clock_rate;
    // Whole 32-bit wraps that had passed at ref; the timestamp is first placed in that same wrap.
    const u128 k = static_cast<u128>(ref) * clock_rate / wrapNs;
    // Here and in the candidate, the added 1 makes up for the rounded-down division, so that
    // converting back gives the same timestamp. For rtp 1 at 90000 Hz in wrap 0 the result is
    // 11113 ns, which maps to 1 again, while the truncated 11111 ns would map to 0.
    const u128 o = static_cast<u128>(rtp) * kNsPerSecond / clock_rate + 1;
    const u128 candidate = k * wrapNs / clock_rate + 1 + o;
    const u128 d = candidate > ref ? candidate - ref : ref - candidate;
    // If ref lies just after a wrap and rtp is close to 2^32, the candidate lands almost a full
    // period ahead, so the previous wrap is taken; in the opposite case the next one is. In wrap 0
    // there is no earlier one, and k2 stays 0.
    if (d >= half) {
        u128 k2 = 0;
        if (candidate < ref) {
            k2 = k + 1;
        } else if (k > 0) {
            k2 = k - 1;
        }
        return static_cast<std::uint64_t>(k2 * wrapNs / clock_rate + 1 + o);
    }
    return static_cast<std::uint64_t>(candidate);
}

uint64_t qvn_conv_rtptime_to_tai(uint32_t rtp, uint32_t clock_rate)
{
    return util_conv_rtptime_to_tai(rtp, clock_rate, gp_tai_ns_handler(nullptr));
}

bool ptp_st2059_frame_rate(int rate, uint32_t* a, uint64_t* b)
{
    // Unused table slots have a zero frame count and are refused like values out of range. The
    // zeros written to the outputs matter, because callers here ignore the result and test a and b
    // instead.
    if (rate < 1 || rate > 16 || kRates[rate].a == 0) {
        *a = 0;
        *b = 0;
        return false;
    }
    *a = kRates[rate].a;
    *b = kRates[rate].b;
    return true;
}

// Counts the whole periods up to t and returns the start of period n + 1 + skip. With skip 0 the
// point lies strictly after t: at 50 frames per second, t = 20000000 is itself on the grid and
// yields 40000000.
static uint64_t nextAlignment(uint64_t t, int64_t skip, std::uint32_t a, std::uint64_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    const i128 n = static_cast<i128>(static_cast<std::int64_t>(static_cast<u128>(t) * a / b));
    const i128 m = n + 1 + skip;
    // Rounding up lets a caller feed the result back in and move on. At 30 frames per 1001000000
    // ns the first point is 33366667, which counts as period 1; 33366666 would still count as
    // period 0 and return the same point again.
    return static_cast<std::uint64_t>(ceilDiv(m * static_cast<i128>(b), a));
}

int ptp_st2059_get_next_video_alignment_point(uint64_t* out, uint64_t tai_ns, int64_t skip,
                                              _ptp_video_frame_rate_t rate)
{
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    ptp_st2059_frame_rate(rate, &a, &b);
    *out = nextAlignment(tai_ns, skip, a, b);
    return 0;
}

// Uses a grid of one point per 4000000 ns, so a time of 5000000 with skip 0 gives 8000000.
int ptp_st2059_get_next_audio_alignment_point(uint64_t* out, uint64_t tai_ns, int64_t skip)
{
    *out = nextAlignment(tai_ns, skip, 1, 4000000);
    return 0;
}

int qvn_frame_rate_to_st2059(qvn_frame_rate_t rate)
{
    // The unsigned cast turns a negative enum value into a large index, so one comparison covers
    // both ends. The 0 for an unknown rate is an empty slot in kRates.
    const auto index = static_cast<std::uint32_t>(rate);
    return index < 12 ? kRateMap[index] : 0;
}

uint64_t qvn_calc_next_video_alignment_point(uint64_t tai_ns, qvn_frame_rate_t rate, int64_t skip)
{
    const int mapped = qvn_frame_rate_to_st2059(rate);
    if (mapped == 0) {
        return 0;
    }
    uint64_t out = 0;
    ptp_st2059_get_next_video_alignment_point(&out, tai_ns, skip, static_cast<_ptp_video_frame_rate_t>(mapped));
    return out;
}

uint64_t qvn_calc_next_audio_alignment_point(uint64_t tai_ns, int64_t skip)
{
    uint64_t out = 0;
    ptp_st2059_get_next_video_alignment_point(&out, tai_ns, skip, PTP_VIDEO_FRAME_RATE_50);
    return out;
}

uint32_t create_ssrc(void)
{
    return static_cast<std::uint32_t>(std::rand());
}

int rtp_seq_num_cmp(uint32_t a, uint32_t b, bool wide)
{
    // Half of the number range: 2^31 for wide numbers, 2^15 for 16-bit ones. Higher bits of a and
    // b are discarded by the modulus.
    const std::uint64_t half = wide ? (1ull << 31) : (1ull << 15);
    const std::uint64_t modulus = 2 * half;
    const std::uint64_t aa = a % modulus;
    const std::uint64_t bb = b % modulus;
    if (aa == bb) {
        return 0;
    }
    // Adding the modulus first keeps the unsigned difference from going below zero. For 16-bit
    // numbers a = 65535 and b = 0 this is 1, so a counts as older and the result is -1.
    const std::uint64_t ahead = (bb + modulus - aa) % modulus;  // how far b lies ahead of a
    if (ahead < half) {
        return -1;
    }
    if (ahead > half) {
        return 1;
    }
    // Exactly half a range apart, neither number is ahead. Deciding by the half in which a lies
    // keeps the order antisymmetric: 0 against 32768 gives 1, and 32768 against 0 gives -1.
    return aa < half ? 1 : -1;
}

int cmp_u32(uint32_t a, uint32_t b)
{
    return rtp_seq_num_cmp(a, b, true);
}

uint32_t sa_convert_ip_address_string(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    in_addr address{};
    // Text that does not parse gives 0, the same value as null or the all-zero address. The result
    // below is in host order, as sdk_comn_convert_string_ip_address expects it.
    if (::inet_pton(AF_INET, text, &address) != 1) {
        return 0;
    }
    return ntohl(address.s_addr);
}

uint32_t qvn_conv_ip_address_from_string(const char* text)
{
    return sa_convert_ip_address_string(text);
}

const char* sdk_comn_convert_string_ip_address(uint32_t address)
{
    // One buffer per thread: the next call on the same thread overwrites the text, so copy it
    // before converting another address.
    thread_local char buffer[INET_ADDRSTRLEN];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return buffer;
}

int set_cpu_affinity(uint32_t)
{
    return 0;
}

void util_register_handler_set_cpu_affinity(qvn_cpu_affinity_handler_t handler)
{
    set_cpu_affinity_handler = handler;
}

int util_set_cpu_affinity(uint32_t core)
{
    return set_cpu_affinity_handler(core);
}

int qvn_set_app_cpu_affinity(uint32_t core)
{
    return util_set_cpu_affinity(core);
}

int qvn_set_app_bind_core_num(int core)
{
    // -1 reaches the handler as core 0, whereas 0 itself and other negative numbers return 0 below
    // without calling it.
    if (core == -1) {
        return util_set_cpu_affinity(0);
    }
    if (core <= 0) {
        return 0;
    }
    return util_set_cpu_affinity(static_cast<std::uint32_t>(core));
}

void init_developer_debugging_conf(void)
{
    g_developer_conf = {};
    g_developer_conf.tai_offset_ns = 0;
    g_developer_conf.value = 40000000;
}

qvn_result_t qvn_set_developer_conf(const qvn_developer_conf_t* conf)
{
    if (conf == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    // Takes effect at once in get_curr_tai_ns and util_tai_ns_to_utc_ns, which read the offset on
    // each call.
    g_developer_conf.tai_offset_ns = conf->tai_offset_ns;
    g_developer_conf.value = conf->value;
    return QVN_SUCCESS;
}

qvn_result_t qvn_get_developer_conf(qvn_developer_conf_t* conf)
{
    if (conf == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    conf->tai_offset_ns = g_developer_conf.tai_offset_ns;
    conf->value = g_developer_conf.value;
    return QVN_SUCCESS;
}

// ---- ST 12-1 time address and ST 309 date ------------------------------------

void calc_jamPTP(_ptp_calc_t* out, uint64_t jam_s, uint32_t a, uint32_t b)
{
    // ptp_st2059_frame_rate leaves b at 0 for an unknown rate; stopping here avoids a division by
    // zero.
    if (b == 0) {
        *out = fromI128(0);
        return;
    }
    const i128 product = static_cast<i128>(jam_s) * a * static_cast<i128>(kNsPerSecond);
    // Number of the first frame boundary at or after jam_s. With 30 frames per 1001000000 ns, a
    // jam at 1 s gives 29.97, rounded up to 30, and so a jam instant of 1001000000 ns.
    const auto n = static_cast<std::uint64_t>(ceilDiv(product, b));
    if (a == 0 || n == 0) {
        *out = fromI128(0);
        return;
    }
    *out = fromI128(static_cast<i128>(n) * b / a);
}

namespace {

// Nominal time-code rate by ST 2059 value 1..21.
constexpr std::uint32_t kNominal[22] = {0,  60, 60, 50, 0,  0,  30, 30,  25,  90,  96,
                                        100, 120, 0, 24, 24, 48, 48, 120, 200, 240, 240};

// Frame counts for one drop-frame rate. An hour has 54 minutes that drop labels and 6 that do not,
// so perHour is 60 * perFullMinute - 54 * dropped; for rate 7 that is 108000 - 108 = 107892.
struct DropFrame {
    int rate;
    std::int64_t dropped, perDroppingMinute, perFullMinute, perHour, nominal;
};
constexpr DropFrame kDropFrame[] = {
    {7, 2, 1798, 1800, 107892, 30},
    {2, 4, 3596, 3600, 215784, 60},
    {18, 8, 7192, 7200, 431568, 120},
    {21, 16, 14384, 14400, 863136, 240},
};

// Proleptic Gregorian civil date of a day count since 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    // Moves day 0 to 1 March of year 0, so that the leap day ends the counted year and month
    // lengths follow one formula. The 400-year era of 146097 days is then split off, rounding down
    // for negative days.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, so the civil
    // year is one higher. Day 0 is found as month 1 of 1969 and becomes 1970.
    if (m <= 2) {
        ++y;
    }
}

// The ST 12-1 label of the frame `frames` after a jam at h0:m0:00:00 (the
// time address, hours not yet taken modulo 24).
void st12Label(std::int64_t frames, std::int64_t h0, std::int64_t m0, int rate, bool drop_frame,
               std::int64_t& hours, std::int64_t& minutes, std::int64_t& seconds, std::int64_t& rest)
{
    // Stays null for a rate without a drop-frame entry, which is then counted without dropping
    // even if drop_frame is set.
    const DropFrame* dropParams = nullptr;
    if (drop_frame) {
        for (const DropFrame& p : kDropFrame) {
            if (p.rate == rate) {
                dropParams = &p;
            }
        }
    }
    if (dropParams != nullptr) {
        const DropFrame& p = *dropParams;
        // Frames since 00:00:00:00, with the jam's hour and minute turned into the frames they
        // hold.
        const std::int64_t n = frames + p.perHour * h0 + p.perDroppingMinute * m0 + p.dropped * (m0 / 10);
        hours = n / p.perHour;
        const std::int64_t r = n - hours * p.perHour;
        // Adds back the labels dropped so far in the hour, two a minute at rate 7 except in every
        // tenth. For n = 1800 this gives 1802 / 1800 = minute 1; start is then 1798, which leaves
        // 0 seconds and frame 2, the label 00:01:00:02.
        minutes = (r + p.dropped * (r / p.perFullMinute - r / (10 * p.perFullMinute))) / p.perFullMinute;
        const std::int64_t start = hours * p.perHour + minutes * p.perDroppingMinute + p.dropped * (minutes / 10);
        seconds = (n - start) / p.nominal;
        rest = n - start - seconds * p.nominal;
    } else {
        const int index = rate;
        const std::int64_t nominal = (index >= 1 && index <= 21) ? kNominal[index] : 0;
        // Without a nominal rate the outputs are not written, so callers set them to zero
        // beforehand.
        if (nominal != 0) {
            const std::int64_t n = frames + nominal * 60 * (m0 + 60 * h0);
            hours = n / (nominal * 3600);
            minutes = (n - hours * nominal * 3600) / (nominal * 60);
            seconds = (n - (60 * hours + minutes) * 60 * nominal) / nominal;
            rest = n - (60 * hours + minutes) * 60 * nominal - seconds * nominal;
        }
    }

}

}  // namespace

int ptp_st2059_calc_timecode(_st_12_1_time_t* tc, _st_309_date_t* date, int* local_offset_out,
                             const _ptp_calc_t* now_in, _ptp_video_frame_rate_t rate, bool drop_frame,
                             int current_local_offset, int jump_seconds, uint64_t time_of_next_jump,
                             uint64_t time_of_next_jam, uint64_t time_of_previous_jam,
                             int previous_jam_local_offset)
{
    const i128 now = toI128(*now_in);
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    ptp_st2059_frame_rate(rate, &a, &b);

    _ptp_calc_t jamValue;
    calc_jamPTP(&jamValue, time_of_previous_jam, a, static_cast<std::uint32_t>(b));
    i128 jam = toI128(jamValue);
    i128 base = jam + static_cast<i128>(previous_jam_local_offset) * kNsPerSecond;
    // A jam of 0 with a negative offset puts base before 1970. Adding a day keeps the time of day:
    // -18000 s becomes 68400 s, which is 19:00.
    if (base < 0) {
        base += kNsPerDay;
    }

    int local = current_local_offset;
    // A time of 0 means that no jump is planned. The jump changes the reported offset at once, but
    // the label follows only after the next jam, because until then base keeps the offset of the
    // previous jam.
    if (time_of_next_jump != 0 && now >= static_cast<i128>(time_of_next_jump) * kNsPerSecond) {
        local += jump_seconds;
    }

    _ptp_calc_t nextJamValue;
    calc_jamPTP(&nextJamValue, time_of_next_jam, a, static_cast<std::uint32_t>(b));
    const i128 nextJam = toI128(nextJamValue);
    // calc_jamPTP gives 0 when no next jam is set. Once the jam is reached, counting restarts from
    // it with the current offset.
    if (nextJam != 0 && now >= nextJam) {
        jam = nextJam;
        base = jam + static_cast<i128>(local) * kNsPerSecond;
    }

    const i128 baseSeconds = floorDiv(base, kNsPerSecond);
    // Only the hour and minute of base are kept, so labels start at a whole minute; this also
    // removes the part of a frame by which the snapped jam may lie late. Adding 24 before the
    // second modulo keeps the result from being negative.
    const std::int64_t h0 = static_cast<std::int64_t>(floorDiv(baseSeconds, 3600) % 24 + 24) % 24;
    const std::int64_t m0 = static_cast<std::int64_t>(floorDiv(baseSeconds, 60) % 60 + 60) % 60;

    std::int64_t frames = 0;
    // Before the jam, or with an unknown rate, the count stays 0 and the label is that of the jam.
    if (a != 0 && now > jam) {
        frames = static_cast<std::int64_t>(floorDiv((now - jam) * a, b));
    }

    std::int64_t hours = 0, minutes = 0, seconds = 0, rest = 0;
    st12Label(frames, h0, m0, static_cast<int>(rate), drop_frame, hours, minutes, seconds, rest);

    if (tc != nullptr) {
        tc->hours = static_cast<std::uint8_t>(hours % 24);
        tc->minutes = static_cast<std::uint8_t>(minutes);
        tc->seconds = static_cast<std::uint8_t>(seconds);
        tc->frames = static_cast<std::uint8_t>(rest);
    }
    if (date != nullptr) {
        // The date follows the label's hours, so it changes together with 00:00:00:00. From a jam
        // at 22:00, three hours later hours is 25, which adds one day to base.
        const i128 t = base + static_cast<i128>(hours / 24) * kNsPerDay;
        const auto days = static_cast<std::int64_t>(floorDiv(floorDiv(t, kNsPerSecond), 86400));
        std::int64_t y = 0;
        unsigned m = 0, d = 0;
        civilFromDays(days, y, m, d);
        // 1970-01-01 is modified Julian day 40587.
        date->mjd = days + 40587;
        date->year = static_cast<std::uint16_t>(y);
        date->month = static_cast<std::uint8_t>(m);
        date->day = static_cast<std::uint8_t>(d);
    }
    if (local_offset_out != nullptr) {
        *local_offset_out = local;
    }
    return 0;
}

qvn_result_t qvn_calc_time_address_and_date(uint64_t tai_ns, qvn_frame_rate_t rate, const qvn_ptp_sm_t* sm,
                                            qvn_time_address_t* time_address, qvn_date_t* date, uint64_t* mjd)
{
    return qvn::guard([&]() -> qvn_result_t {
        // Only the first ten rates are accepted, and each of them has a nominal time-code rate.
        // The unsigned cast rejects negative values as well.
        if (static_cast<std::uint32_t>(rate) > 9) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        if (sm == nullptr || time_address == nullptr || date == nullptr || mjd == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        _ptp_calc_t now = fromI128(static_cast<i128>(tai_ns));
        _st_12_1_time_t tc{};
        _st_309_date_t d{};
        int local = 0;
        if (ptp_st2059_calc_timecode(&tc, &d, &local, &now,
                                     static_cast<_ptp_video_frame_rate_t>(qvn_frame_rate_to_st2059(rate)),
                                     sm->drop_frame != 0, sm->current_local_offset, sm->jump_seconds,
                                     sm->time_of_next_jump, sm->time_of_next_jam, sm->time_of_previous_jam,
                                     sm->previous_jam_local_offset) != 0) {
            return QVN_ERR_UNEXPECTED;
        }
        time_address->hours = tc.hours;
        time_address->minutes = tc.minutes;
        time_address->seconds = tc.seconds;
        time_address->frames = tc.frames;
        date->year = d.year;
        date->month = d.month;
        date->day = d.day;
        // Rounded up (towards positive infinity) to a multiple of 900 s.
        date->local_offset = static_cast<std::int32_t>(ceilDiv(local, 900) * 900);
        *mjd = static_cast<std::uint64_t>(d.mjd);
        return QVN_SUCCESS;
    });
}

void ptp_st12_1_label(int64_t frames, int rate, bool drop_frame, _st_12_1_time_t* tc)
{
    // Labels from midnight without a clock. The rate indexes the label tables directly, so values
    // up to 21 work here, beyond the 16 that kRates covers.
    std::int64_t hours = 0, minutes = 0, seconds = 0, rest = 0;
    st12Label(frames, 0, 0, rate, drop_frame, hours, minutes, seconds, rest);
    tc->hours = static_cast<std::uint8_t>(hours % 24);
    tc->minutes = static_cast<std::uint8_t>(minutes);
    tc->seconds = static_cast<std::uint8_t>(seconds);
    tc->frames = static_cast<std::uint8_t>(rest);
}

}  // extern "C"

void ip_info(std::ostringstream& out, const sockaddr_in& address)
{
    out << sdk_comn_convert_string_ip_address(ntohl(address.sin_addr.s_addr));
    // A port of 0 counts as not set and leaves the address without a suffix.
    if (address.sin_port != 0) {
        out << ':' << ntohs(address.sin_port);
    }
}
