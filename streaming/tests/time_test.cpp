/*
 * Checks the time arithmetic behind streaming: conversion between TAI nanoseconds and 32-bit RTP
 * time, frame and audio alignment points, sequence comparison, and timecode and date labels. Small
 * helpers for address text and core binding are checked as well. Hand-worked tables pin the edges,
 * then sweeps compare the library with slow models written here, which use 128-bit arithmetic or
 * plain counting. The models share one rule: a tick or frame begins at the first whole nanosecond
 * not before its exact time. Random sweeps use fixed seeds, so a failure repeats.
 */
#include "streaming/core/time/qvn_time.h"

#include <chrono>
#include <random>

#include <gtest/gtest.h>

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kNs = 1000000000ull;

// Start of RTP tick k (absolute, before the 32-bit wrap): the first ns t with
// t * rate >= k * 10^9.
std::uint64_t tickStart(u128 k, std::uint32_t rate)
{
    // Adding rate - 1 rounds the division up. Tick 1 at 90000 Hz starts at 11111.1 ns, so the
    // result is 11112. The product needs 128 bits, since k * 10^9 passes 64 bits once k exceeds
    // about 18.4 billion.
    return static_cast<std::uint64_t>((k * kNs + rate - 1) / rate);
}

TEST(QvnTime, TaiToRtpKnownValues)
{
    // The pairs around a tick edge show rounding down: at 48000 Hz a tick lasts 20833.3 ns, so
    // 20833 is still tick 0 and 20834 is tick 1. The rate 44100 is not supported and gives 0. The
    // largest 64-bit time checks that the intermediate product does not overflow.
    struct Case {
        std::uint64_t t;
        std::uint32_t rate;
        std::uint32_t rtp;
    } cases[] = {
        {1000000000, 90000, 90000}, {11111, 90000, 0}, {11112, 90000, 1},
        {1000000000, 48000, 48000}, {20833, 48000, 0}, {20834, 48000, 1},
        {1000000000, 44100, 0},     {UINT64_MAX, 90000, static_cast<std::uint32_t>(u128(UINT64_MAX) * 90000 / kNs)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvn_conv_tai_to_rtptime(c.t, c.rate), c.rtp) << c.t << " @" << c.rate;
    }
}

TEST(QvnTime, TaiToRtpAgreesWithTickStartsAtBothRates)
{
    std::mt19937_64 rng(7);
    for (std::uint32_t rate : {48000u, 90000u}) {
        for (int i = 0; i < 20000; ++i) {
            // The random shift of 0 to 39 bits spreads the times over many magnitudes, from full
            // 64-bit values down to small ones.
            const std::uint64_t t = rng() >> (rng() % 40);
            const std::uint32_t rtp = util_conv_tai_to_rtptime(t, rate);
            // The absolute tick that contains t, found by stepping from an
            // estimate; its start is <= t and the next one's is > t.
            u128 k = static_cast<u128>(t) * rate / kNs;
            // This ends at k = 0 at the latest, because tick 0 starts at 0 and no t is smaller, so
            // the unsigned k cannot wrap.
            while (tickStart(k, rate) > t) {
                --k;
            }
            while (tickStart(k + 1, rate) <= t) {
                ++k;
            }
            // Cutting the absolute tick to 32 bits is the RTP wrap itself.
            ASSERT_EQ(rtp, static_cast<std::uint32_t>(k)) << t;
        }
    }
}

TEST(QvnTime, RtpToTaiLandsInsideTheTickOfTheNearestWrap)
{
    std::mt19937_64 rng(11);
    for (std::uint32_t rate : {48000u, 90000u}) {
        // Half of the RTP range in nanoseconds: 2^31 ticks last about 44739 s at 48000 Hz and
        // 23860 s at 90000 Hz. Within that distance of the reference the nearest wrap is
        // unambiguous.
        const std::uint64_t half = static_cast<std::uint64_t>((u128(1) << 31) * kNs / rate);
        for (int i = 0; i < 20000; ++i) {
            // Adding half keeps ref + delta from going below zero, and the shift by 8 keeps it far
            // from the 64-bit limit.
            const std::uint64_t ref = (rng() >> 8) + half;
            // Delta covers both directions but stays 100 µs short of half a range, where a tick of
            // rounding could tip the choice to the neighbouring wrap.
            const std::int64_t delta = static_cast<std::int64_t>(rng() % (2 * (half - 100000))) -
                                       static_cast<std::int64_t>(half - 100000);
            // A negative delta becomes a huge unsigned number, and the addition modulo 2^64 then
            // subtracts as intended.
            const std::uint64_t t = ref + static_cast<std::uint64_t>(delta);
            const std::uint32_t rtp = util_conv_tai_to_rtptime(t, rate);
            const std::uint64_t back = util_conv_rtptime_to_tai(rtp, rate, ref);
            // The time that comes back need not equal t, but it must convert to the same RTP
            // value.
            ASSERT_EQ(util_conv_tai_to_rtptime(back, rate), rtp) << ref << " " << delta;
            const std::uint64_t tick = kNs / rate + 1;
            // The larger value is chosen first because an unsigned difference the other way round
            // would wrap to a huge number and fail.
            ASSERT_LT(back > t ? back - t : t - back, tick) << ref << " " << delta;
        }
    }
}

TEST(QvnTime, RtpFromBeforeAWrapMapsBeforeTheReference)
{
    for (std::uint32_t rate : {48000u, 90000u}) {
        // The first ns of wrap 5, and a time 1 ms before it.
        const std::uint64_t wrapStart = tickStart(u128(5) << 32, rate);
        // The reference sits 1 ms after the wrap and the packet 1 ms before it, so their RTP
        // values lie at opposite ends of the range. Assuming the same wrap for both would put the
        // result about 47721 s too late at 90000 Hz.
        const std::uint64_t ref = wrapStart + 1000000;
        const std::uint32_t rtp = util_conv_tai_to_rtptime(wrapStart - 1000000, rate);
        const std::uint64_t t = util_conv_rtptime_to_tai(rtp, rate, ref);
        EXPECT_LT(t, ref) << rate;
        // The true distance is 2 ms; the limit of 3 ms leaves room for tick rounding.
        EXPECT_LT(ref - t, 3000000u) << rate;
    }
    // An unsupported rate gives 0 in this direction too.
    EXPECT_EQ(util_conv_rtptime_to_tai(5, 44100, 1000), 0u);
}

// The first point of the A-per-B grid strictly after t, by stepping.
std::uint64_t bruteAlignment(std::uint64_t t, std::uint64_t a, std::uint64_t b, std::int64_t skip)
{
    // The estimate is moved back two points so that stepping begins at or before the answer. The
    // clamp to 0 prevents an unsigned wrap for small t.
    u128 m = static_cast<u128>(t) * a / b;
    m = m > 2 ? m - 2 : 0;
    // Point n is n * b / a nanoseconds, rounded up. With a = 60 and b = 1001000000, point 1 is
    // 16683333.3, stored as 16683334, and point 3 is exactly 50050000.
    auto point = [&](u128 n) { return static_cast<std::uint64_t>((n * b + a - 1) / a); };
    // The <= makes the answer strictly later than t: a time that lies on the grid moves on to the
    // next point.
    while (point(m) <= t) {
        ++m;
    }
    return point(m + static_cast<u128>(skip));
}

TEST(QvnTime, AlignmentPointsKnownValues)
{
    // At 50 frames the grid step is 20 ms. A time exactly on a point yields the next one, one
    // nanosecond earlier yields the point itself, and a skip of 1 adds one more frame.
    EXPECT_EQ(qvn_calc_next_video_alignment_point(20000000, QVN_FRAME_RATE_50P, 0), 40000000u);
    EXPECT_EQ(qvn_calc_next_video_alignment_point(19999999, QVN_FRAME_RATE_50P, 0), 20000000u);
    EXPECT_EQ(qvn_calc_next_video_alignment_point(0, QVN_FRAME_RATE_50P, 1), 40000000u);
    EXPECT_EQ(qvn_calc_next_video_alignment_point(0, QVN_FRAME_RATE_59_94P, 0), 16683334u);
    EXPECT_EQ(qvn_calc_next_video_alignment_point(16683334, QVN_FRAME_RATE_59_94P, 0), 33366667u);
    EXPECT_EQ(qvn_calc_next_video_alignment_point(33366667, QVN_FRAME_RATE_59_94P, 0), 50050000u);
    // A value outside the known rates yields 0, not a guess at some default rate.
    EXPECT_EQ(qvn_calc_next_video_alignment_point(5, static_cast<qvn_frame_rate_t>(12), 0), 0u);
    EXPECT_EQ(qvn_calc_next_audio_alignment_point(1, 0), 20000000u);
    std::uint64_t out = 0;
    // From 4000000 this function reaches 8000000, while the wrapper above went from 1 straight to
    // 20000000, so the two work on different audio grids and cannot replace each other.
    ptp_st2059_get_next_audio_alignment_point(&out, 4000000, 0);
    EXPECT_EQ(out, 8000000u);
    ptp_st2059_get_next_video_alignment_point(&out, 123, 0, static_cast<_ptp_video_frame_rate_t>(4));
    // The variable held 8000000 from the previous call, so this shows that an unknown code writes
    // 0 and does not leave the output alone.
    EXPECT_EQ(out, 0u);
}

TEST(QvnTime, AlignmentPointsAgreeWithBruteForceAtEveryRate)
{
    std::mt19937_64 rng(3);
    for (int rate = 0; rate <= 11; ++rate) {
        std::uint32_t a = 0;
        std::uint64_t b = 0;
        // The rate's own a and b feed the model, so library and model share the grid definition
        // and differ in how they search it.
        ASSERT_TRUE(ptp_st2059_frame_rate(qvn_frame_rate_to_st2059(static_cast<qvn_frame_rate_t>(rate)), &a, &b));
        for (int i = 0; i < 3000; ++i) {
            // The shift of at least one bit keeps t below 2^63, well clear of overflow when the
            // skipped frames are added.
            const std::uint64_t t = rng() >> (1 + rng() % 30);
            const std::int64_t skip = static_cast<std::int64_t>(rng() % 5);
            ASSERT_EQ(qvn_calc_next_video_alignment_point(t, static_cast<qvn_frame_rate_t>(rate), skip),
                      bruteAlignment(t, a, b, skip))
                << rate << " " << t;
        }
    }
}

TEST(QvnTime, SequenceNumberComparison)
{
    // Numbers are compared on a circle of 16 bits, or of 32 bits when wide is set: 65535 comes
    // just before 0, hence -1. At exactly half the circle the smaller number counts as the later
    // one, so swapping the arguments still flips the sign.
    struct Case {
        std::uint32_t a, b;
        bool wide;
        int result;
    } cases[] = {
        {65535, 0, false, -1}, {0, 65535, false, 1},     {5, 5, false, 0},         {1, 2, false, -1},
        {0, 32768, false, 1},  {32768, 0, false, -1},    {0xFFFFFFFF, 0, true, -1}, {0, 0xFFFFFFFF, true, 1},
        {0, 0x80000000, true, 1}, {0x80000000, 0, true, -1}, {10, 9, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtp_seq_num_cmp(c.a, c.b, c.wide), c.result) << c.a << " " << c.b << " " << c.wide;
    }
    EXPECT_EQ(cmp_u32(1, 2), -1);
}

TEST(QvnTime, AddressTextConversions)
{
    EXPECT_EQ(qvn_conv_ip_address_from_string("10.0.0.1"), 0x0A000001u);
    EXPECT_EQ(qvn_conv_ip_address_from_string(nullptr), 0u);
    EXPECT_EQ(qvn_conv_ip_address_from_string("10.0.0"), 0u);
    EXPECT_EQ(qvn_conv_ip_address_from_string("ten"), 0u);
    EXPECT_STREQ(sdk_comn_convert_string_ip_address(0xC0A8010A), "192.168.1.10");
    std::ostringstream out;
    // The socket structure holds network byte order, hence htonl and htons, whereas the conversion
    // functions above work with host order values.
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = htons(5004);
    ip_info(out, address);
    // A port of 0 is left out of the text together with its colon.
    address.sin_port = 0;
    out << ' ';
    ip_info(out, address);
    EXPECT_EQ(out.str(), "127.0.0.1:5004 127.0.0.1");
}

// The initial value means "handler not called"; no core in the table below uses it.
std::uint32_t g_pinned = 0xFFFFFFFF;
int recordPin(std::uint32_t core)
{
    g_pinned = core;
    // An unusual return value proves that the handler's own result reaches the caller.
    return 7;
}

TEST(QvnTime, BindCoreMapping)
{
    util_register_handler_set_cpu_affinity(recordPin);
    struct Case {
        int core;
        int result;
        std::uint32_t pinned;
    } cases[] = {{0, 0, 0xFFFFFFFF}, {-5, 0, 0xFFFFFFFF}, {-1, 7, 0}, {3, 7, 3}};
    for (const Case& c : cases) {
        g_pinned = 0xFFFFFFFF;
        EXPECT_EQ(qvn_set_app_bind_core_num(c.core), c.result) << c.core;
        EXPECT_EQ(g_pinned, c.pinned) << c.core;
    }
    // The registration is process-wide, so the recording handler must not stay in place for
    // whatever runs afterwards.
    util_register_handler_set_cpu_affinity(set_cpu_affinity);
    EXPECT_EQ(qvn_set_app_cpu_affinity(2), 0);
}

// ---- time address and date --------------------------------------------------------

qvn_ptp_sm_t metadata()
{
    // Value initialisation zeroes the offsets, so each test sets just the field it is about.
    qvn_ptp_sm_t sm{};
    return sm;
}

TEST(QvnTimecode, OneHourTwoMinutesAt25Frames)
{
    qvn_ptp_sm_t sm = metadata();
    qvn_time_address_t tc{};
    qvn_date_t date{};
    std::uint64_t mjd = 0;
    // The time is 3723.16 s: 1 h, 2 min, 3 s and 0.16 s, and 0.16 * 25 gives frame 4. The 50I rate
    // counts 25 full frames per second, not 50 fields.
    ASSERT_EQ(qvn_calc_time_address_and_date(3723160000000ull, QVN_FRAME_RATE_50I, &sm, &tc, &date, &mjd),
              QVN_SUCCESS);
    EXPECT_EQ(tc.hours, 1);
    EXPECT_EQ(tc.minutes, 2);
    EXPECT_EQ(tc.seconds, 3);
    EXPECT_EQ(tc.frames, 4);
    EXPECT_EQ(date.year, 1970);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 1);
    // 40587 is the Modified Julian Date of 1 January 1970, the day on which this clock starts.
    EXPECT_EQ(mjd, 40587u);
}

TEST(QvnTimecode, RateAboveNineWritesNothing)
{
    qvn_ptp_sm_t sm = metadata();
    // The outputs hold recognisable values beforehand, so any write on the refused path would
    // show. The timecode call refuses rate 10, although the alignment sweep above accepts rates up
    // to 11.
    qvn_time_address_t tc{9, 9, 9, 9};
    qvn_date_t date{};
    std::uint64_t mjd = 77;
    EXPECT_EQ(qvn_calc_time_address_and_date(1, static_cast<qvn_frame_rate_t>(10), &sm, &tc, &date, &mjd),
              QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(tc.frames, 9);
    EXPECT_EQ(mjd, 77u);
}

TEST(QvnTimecode, LocalOffsetRoundsUpToQuarterHours)
{
    // Offsets move up to the next multiple of 900 s, toward positive infinity: 1000 becomes 1800,
    // -1000 becomes -900 and -899 becomes 0.
    struct Case {
        int offset;
        int reported;
    } cases[] = {{1000, 1800}, {-1000, -900}, {900, 900}, {0, 0}, {-899, 0}};
    for (const Case& c : cases) {
        qvn_ptp_sm_t sm = metadata();
        sm.current_local_offset = c.offset;
        qvn_time_address_t tc{};
        qvn_date_t date{};
        std::uint64_t mjd = 0;
        ASSERT_EQ(qvn_calc_time_address_and_date(kNs, QVN_FRAME_RATE_50P, &sm, &tc, &date, &mjd), QVN_SUCCESS);
        EXPECT_EQ(date.local_offset, c.reported) << c.offset;
    }
}

TEST(QvnTimecode, JumpAppliesFromItsTimeOnAndNeverAtZero)
{
    int local = 0;
    const _ptp_calc_t at{0, 5000 * kNs};
    const _ptp_calc_t before{0, 5000 * kNs - 1};
    // The offset is 3600 with a jump of -3600 due at second 5000. At exactly that second the jump
    // counts and leaves 0; one nanosecond earlier the offset is still 3600. Outputs that are not
    // wanted are passed as null.
    ptp_st2059_calc_timecode(nullptr, nullptr, &local, &at, PTP_VIDEO_FRAME_RATE_50, false, 3600, -3600, 5000, 0, 0,
                             0);
    EXPECT_EQ(local, 0);
    ptp_st2059_calc_timecode(nullptr, nullptr, &local, &before, PTP_VIDEO_FRAME_RATE_50, false, 3600, -3600, 5000, 0,
                             0, 0);
    EXPECT_EQ(local, 3600);
    // A jump time of 0 means no jump is planned; otherwise every time would lie after it and the
    // jump would apply for good.
    ptp_st2059_calc_timecode(nullptr, nullptr, &local, &at, PTP_VIDEO_FRAME_RATE_50, false, 3600, -3600, 0, 0, 0, 0);
    EXPECT_EQ(local, 3600);
}

// Drop-frame labelling of ST 12-1 by counting: frames 0..D-1 of every
// minute not divisible by ten are skipped.
struct Label {
    int h = 0, m = 0, s = 0, f = 0;
    // Advances the label by one real frame, carrying from frames to seconds, minutes and hours.
    // The label numbers skip, but no picture is skipped.
    void step(int nominal, int dropped)
    {
        if (++f < nominal) {
            return;
        }
        f = 0;
        if (++s < 60) {
            return;
        }
        s = 0;
        if (++m == 60) {
            m = 0;
            h = (h + 1) % 24;
        }
        // Runs only when a minute has just begun. At 30 nominal frames 00:00:59;29 is followed by
        // 00:01:00;02, while minutes 0, 10, 20 and so on begin at frame 0.
        if (m % 10 != 0) {
            f = dropped;
        }
    }
};

TEST(QvnTimecode, DropFrameLabelsOver24HoursAtEveryDropFrameRate)
{
    // The skipped count is a fifteenth of the nominal rate, so every rate drops the same share of
    // time. The stride thins out the checks at the faster rates to keep the run short.
    struct Rate {
        _ptp_video_frame_rate_t value;
        std::uint64_t a, b;
        int nominal, dropped;
        std::uint64_t stride;
    } rates[] = {
        {PTP_VIDEO_FRAME_RATE_29_97, 30, 1001000000, 30, 2, 1},
        {PTP_VIDEO_FRAME_RATE_59_94, 60, 1001000000, 60, 4, 3},
        {static_cast<_ptp_video_frame_rate_t>(18), 120, 1001000000, 120, 8, 5},
        {static_cast<_ptp_video_frame_rate_t>(21), 240, 1001000000, 240, 16, 11},
    };
    for (const Rate& r : rates) {
        // Rates 18 and 21 have no counting grid of their own: their labels
        // are checked from the frame count directly.
        std::uint32_t a = 0;
        std::uint64_t b = 0;
        const bool counted = ptp_st2059_frame_rate(r.value, &a, &b);
        Label label;
        // A day holds fewer frames than the nominal count because of the 1000/1001 factor: 2589410
        // at 29.97 instead of 2592000.
        const std::uint64_t perDay = static_cast<std::uint64_t>(r.nominal) * 86400 * 1000 / 1001;
        for (std::uint64_t frame = 0; frame < perDay; ++frame) {
            // The first 20000 frames are checked without gaps. At 29.97 that takes in the first
            // ten-minute boundary, at frame 17982.
            if (frame % r.stride == 0 || frame < 20000) {
                _st_12_1_time_t tc{};
                if (counted) {
                    // The time is rounded up so that it lies inside the frame; rounded down it
                    // could fall into the previous one.
                    const _ptp_calc_t now{0, static_cast<std::uint64_t>((u128(frame) * r.b + r.a - 1) / r.a)};
                    ptp_st2059_calc_timecode(&tc, nullptr, nullptr, &now, r.value, true, 0, 0, 0, 0, 0, 0);
                } else {
                    ptp_st12_1_label(static_cast<std::int64_t>(frame), r.value, true, &tc);
                }
                ASSERT_TRUE(tc.hours == label.h && tc.minutes == label.m && tc.seconds == label.s &&
                            tc.frames == label.f)
                    << "rate " << r.value << " frame " << frame << ": " << int(tc.hours) << ":" << int(tc.minutes)
                    << ":" << int(tc.seconds) << ";" << int(tc.frames) << " expected " << label.h << ":" << label.m
                    << ":" << label.s << ";" << label.f;
            }
            // The model has to move on for unchecked frames too, or its label would fall behind.
            label.step(r.nominal, r.dropped);
        }
    }
}

TEST(QvnTimecode, DropFrameMinuteStarts)
{
    auto at = [](_ptp_video_frame_rate_t rate, std::uint64_t a, std::uint64_t frame) {
        const _ptp_calc_t now{0, static_cast<std::uint64_t>((u128(frame) * 1001000000 + a - 1) / a)};
        _st_12_1_time_t tc{};
        ptp_st2059_calc_timecode(&tc, nullptr, nullptr, &now, rate, true, 0, 0, 0, 0, 0, 0);
        return tc;
    };
    // Frames 0 to 1799 fill the first minute, so frame 1800 opens minute 1, and its first label is
    // 2.
    _st_12_1_time_t tc = at(PTP_VIDEO_FRAME_RATE_29_97, 30, 1800);
    EXPECT_EQ(tc.minutes, 1);
    EXPECT_EQ(tc.seconds, 0);
    EXPECT_EQ(tc.frames, 2);
    // Nine of the first ten minutes drop two labels each, so minute 10 begins at frame 18000 - 18
    // = 17982, and itself drops nothing.
    tc = at(PTP_VIDEO_FRAME_RATE_29_97, 30, 10 * 1800 - 18);
    EXPECT_EQ(tc.minutes, 10);
    EXPECT_EQ(tc.seconds, 0);
    EXPECT_EQ(tc.frames, 0);
    tc = at(PTP_VIDEO_FRAME_RATE_59_94, 60, 3600);
    EXPECT_EQ(tc.minutes, 1);
    EXPECT_EQ(tc.frames, 4);
}

TEST(QvnTimecode, DatesAgreeWithChrono)
{
    using namespace std::chrono;
    // Steps of 37 days over 80000 days cover about 219 years, including 2100, which is not a leap
    // year.
    for (std::int64_t day = 0; day < 80000; day += 37) {
        qvn_ptp_sm_t sm = metadata();
        qvn_time_address_t tc{};
        qvn_date_t date{};
        std::uint64_t mjd = 0;
        // One hour is added to midnight, so the time fields are checked together with the date.
        const std::uint64_t t = static_cast<std::uint64_t>(day) * 86400 * kNs + 3600 * kNs;
        ASSERT_EQ(qvn_calc_time_address_and_date(t, QVN_FRAME_RATE_50P, &sm, &tc, &date, &mjd), QVN_SUCCESS);
        const year_month_day ymd{sys_days{days{day}}};
        ASSERT_EQ(date.year, static_cast<int>(ymd.year())) << day;
        ASSERT_EQ(date.month, static_cast<unsigned>(ymd.month())) << day;
        ASSERT_EQ(date.day, static_cast<unsigned>(ymd.day())) << day;
        ASSERT_EQ(mjd, static_cast<std::uint64_t>(day + 40587)) << day;
        ASSERT_EQ(tc.hours, 1) << day;
    }
    qvn_ptp_sm_t sm = metadata();
    qvn_time_address_t tc{};
    qvn_date_t date{};
    std::uint64_t mjd = 0;
    ASSERT_EQ(qvn_calc_time_address_and_date(20000ull * 86400 * kNs, QVN_FRAME_RATE_50P, &sm, &tc, &date, &mjd),
              QVN_SUCCESS);
    EXPECT_EQ(date.year, 2024);
    EXPECT_EQ(date.month, 10);
    EXPECT_EQ(date.day, 4);
    EXPECT_EQ(mjd, 20000u + 40587u);
}

TEST(QvnTimecode, JamPointIsTheFirstFrameBoundaryAtOrAfterTheJam)
{
    _ptp_calc_t out;
    calc_jamPTP(&out, 1, 30, 1001000000);
    // ceil(30 * 10^9 / 1.001e9) = 30 frames; 30 * 1001000000 / 30 ns.
    EXPECT_EQ(out.low, 1001000000u);
    // Ten seconds at 25 frames is exactly frame 250, so the jam time is returned unchanged and not
    // pushed to the next frame.
    calc_jamPTP(&out, 10, 25, 1000000000);
    EXPECT_EQ(out.low, 10 * kNs);
    // With a zero numerator or denominator no grid exists and the result is 0, overwriting the 10
    // s from the call before.
    calc_jamPTP(&out, 10, 0, 1000000000);
    EXPECT_EQ(out.low, 0u);
    calc_jamPTP(&out, 10, 25, 0);
    EXPECT_EQ(out.low, 0u);
}

}  // namespace
