// The stream programs' own parts, without cards: their command line, the
// frame grid their RTP timestamps come from, the test pictures and the
// digest lines the end-to-end tests compare.

#include "tests/e2e/streaming/stream_harness.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using namespace stream_harness;

// Checks the harness functions by value alone, with no card, process or file involved. Two tests
// work from tables of accepted and refused input, and the refusals must also say what was wrong.
// The others compute sizes, grid times, pictures and digest text, and compare them with numbers
// worked out by hand or with a second run of the same function. The tests share no state and can
// run in any order; this struct is one row of the command line table.
struct OptionCase {
    std::vector<std::string> args;
    bool accepted;
    const char* errorPart;  // part of the refusal text
};

TEST(StreamHarness, CommandLineIsCheckedWhole)
{
    // Most refused rows differ from an accepted one in a single point, so the expected text can
    // only come from that point. Port 65535 is refused although only one leg is in use: the
    // secondary leg would take port + 2 = 65537, which does not fit in 16 bits. The two hold
    // options are valid only as a pair, and each refusal names the absent partner.
    const OptionCase cases[] = {
        {{"--role", "send", "--group", "239.1.1.1"}, true, ""},
        {{"--role", "receive", "--group", "239.1.1.1", "--legs", "2", "--group2", "239.1.1.2"}, true, ""},
        {{"--group", "239.1.1.1"}, false, "--role"},
        {{"--role", "send"}, false, "--group"},
        {{"--role", "sender", "--group", "239.1.1.1"}, false, "sender"},
        {{"--role", "send", "--group", "239.1.1.256"}, false, "239.1.1.256"},
        {{"--role", "send", "--group", "239.1.1"}, false, "239.1.1"},
        {{"--role", "send", "--group", "239.1.1.1.1"}, false, "239.1.1.1.1"},
        {{"--role", "send", "--group", "239.1.1.1", "--format", "5"}, false, "--format"},
        {{"--role", "send", "--group", "239.1.1.1", "--legs", "2"}, false, "--group2"},
        {{"--role", "send", "--group", "239.1.1.1", "--frames"}, false, "wants a value"},
        {{"--role", "send", "--group", "239.1.1.1", "--port", "65535"}, false, "--port"},
        {{"--role", "send", "--group", "239.1.1.1", "--frames", "12x"}, false, "12x"},
        {{"--role", "send", "--group", "239.1.1.1", "--verbose"}, false, "--verbose"},
        {{"--role", "send", "--group", "239.1.1.1", "--local2", "192.168.10.2"}, false, "--local"},
        {{"--role", "send", "--group", "239.1.1.1", "--hold-every", "500", "--hold-ms", "40"}, true, ""},
        {{"--role", "send", "--group", "239.1.1.1", "--hold-every", "500"}, false, "--hold-ms"},
        {{"--role", "send", "--group", "239.1.1.1", "--hold-ms", "40"}, false, "--hold-every"},
    };
    for (const OptionCase& c : cases) {
        // Fresh for each row, so that text left by an earlier refusal cannot satisfy the search
        // below.
        std::string error;
        const auto o = parseOptions(c.args, &error);
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        EXPECT_EQ(o.has_value(), c.accepted) << line << ": " << error;
        if (!c.accepted) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << line << ": " << error;
        }
    }
}

TEST(StreamHarness, OptionsReachTheirFields)
{
    const auto o = parseOptions({"--role", "receive", "--media", "audio", "--channels", "8", "--block-ms", "1",
                                 "--group", "239.19.1.1", "--local", "192.168.11.2", "--port", "5006", "--mode",
                                 "hold", "--no-hash"},
                                nullptr);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->role, Role::Receive);
    EXPECT_EQ(o->media, Media::Audio);
    EXPECT_EQ(o->mode, Mode::Hold);
    EXPECT_EQ(o->group[0], 0xEF130101u);
    EXPECT_EQ(o->local[0], 0xC0A80B02u);
    EXPECT_EQ(o->port, 5006);
    EXPECT_FALSE(o->hash);
    // 1 ms at 48 kHz is 48 samples of 3 bytes, so 144 bytes per channel and 1152 for the eight.
    EXPECT_EQ(unitBytes(*o), 8u * 1 * 144);
}

TEST(StreamHarness, UnitSizesFollowTheApplicationFormat)
{
    // A frame has 1920 x 1080 = 2073600 pixels. The rows come to 2.5, 2, 8/3, 1.5 and 4 bytes per
    // pixel; the 8/3 is six pixels in four 32-bit words.
    const std::pair<qvn_video_app_format_t, std::uint32_t> sizes[] = {
        {QVN_APP_FORMAT_10BIT_422_NETWORK, 5184000}, {QVN_APP_FORMAT_8BIT_422, 4147200},
        {QVN_APP_FORMAT_10BIT_422_WORDS, 5529600},   {QVN_APP_FORMAT_8BIT_420_PLANAR, 3110400},
        {QVN_APP_FORMAT_8BIT_BGRX, 8294400},
    };
    for (const auto& [format, bytes] : sizes) {
        Options o;
        o.format = format;
        EXPECT_EQ(unitBytes(o), bytes) << format;
    }
}

TEST(StreamHarness, FrameGridTimestampsStepBy1501Or1502)
{
    Options o;
    // Together the two bounds below pin the index to the smallest one that qualifies. At this size
    // a double steps by 256 ns, so grid arithmetic has to stay exact in integers.
    const std::uint64_t n0 = gridIndexAtOrAfter(o, 1'700'000'000'123'456'789ULL);
    EXPECT_GE(gridTime(o, n0), 1'700'000'000'123'456'789ULL);
    EXPECT_LT(gridTime(o, n0 - 1), 1'700'000'000'123'456'789ULL);
    std::set<std::uint32_t> steps;
    for (std::uint64_t n = n0; n < n0 + 1000; ++n) {
        // Unsigned subtraction keeps the step right even where the 32-bit timestamp wraps between
        // two frames.
        steps.insert(rtpTicks(gridTime(o, n + 1), 90000) - rtpTicks(gridTime(o, n), 90000));
    }
    // A frame lasts 90000 x 1001 / 60000 = 1501.5 ticks, so whole timestamps must show both steps
    // and no other.
    EXPECT_EQ(steps, (std::set<std::uint32_t>{1501, 1502}));
    // A boundary itself is its own first grid point.
    EXPECT_EQ(gridIndexAtOrAfter(o, gridTime(o, n0)), n0);
    Options audio;
    audio.media = Media::Audio;
    // The default audio block is 1 ms, exactly 48 ticks of the 48 kHz clock, so here the step does
    // not vary.
    EXPECT_EQ(rtpTicks(gridTime(audio, 1001), 48000) - rtpTicks(gridTime(audio, 1000), 48000), 48u);
}

TEST(StreamHarness, PicturesDifferAndTenBitWordsKeepTheirTopBitsClear)
{
    Options o;
    o.format = QVN_APP_FORMAT_10BIT_422_WORDS;
    std::vector<std::uint8_t> a, b, again;
    fillPattern(a, o, 0);
    fillPattern(b, o, 1);
    fillPattern(again, o, 0);
    EXPECT_EQ(a, again);
    EXPECT_NE(contentHash(a.data(), a.size()), contentHash(b.data(), b.size()));
    // Byte 3 of each little-endian 32-bit word holds its top bits, and 0xC0 masks the upper two.
    // The fatal assertion stops at the first bad word instead of reporting up to 1382400 of them.
    for (std::size_t i = 3; i < a.size(); i += 4) {
        ASSERT_EQ(a[i] & 0xC0, 0) << "word " << i / 4;
    }
    // One bit flipped anywhere changes the hash.
    for (std::size_t at : {std::size_t{0}, a.size() / 2, a.size() - 1}) {
        // Copied anew each time, so that exactly one bit differs from the original.
        auto c = a;
        c[at] ^= 1;
        EXPECT_NE(contentHash(c.data(), c.size()), contentHash(a.data(), a.size())) << at;
    }
}

TEST(StreamHarness, DigestLinesReadBackAsWritten)
{
    Digest d;
    d.number = 599;
    // The largest 32-bit value must pass; the refused lines below include 4294967296, one more.
    d.rtp = 0xFFFFFFFFu;
    d.status = 0x401;
    d.missing = 7;
    d.hash = 0x0123456789ABCDEFULL;
    // With its top bit set, this value survives only if it is parsed as unsigned 64-bit.
    d.expect = 0xFEDCBA9876543210ULL;
    d.tai = 1'700'000'037'000'000'000ULL;
    d.preroll = true;
    const std::string text = formatDigest(d) + formatStat("cpu_fraction", 0.0125) + "\n";
    std::string error;
    const auto file = parseDigestText(text, &error);
    ASSERT_TRUE(file.has_value()) << error;
    // Fatal, because the next line indexes the first unit.
    ASSERT_EQ(file->units.size(), 1u);
    const Digest& e = file->units[0];
    EXPECT_EQ(e.number, d.number);
    EXPECT_EQ(e.rtp, d.rtp);
    EXPECT_EQ(e.status, d.status);
    EXPECT_EQ(e.missing, d.missing);
    EXPECT_EQ(e.hash, d.hash);
    EXPECT_EQ(e.expect, d.expect);
    EXPECT_EQ(e.tai, d.tai);
    EXPECT_TRUE(e.preroll);
    EXPECT_DOUBLE_EQ(file->stats.get("cpu_fraction").value_or(0), 0.0125);
    EXPECT_FALSE(file->stats.get("absent").has_value());

    // In order: a unit line cut short, a stat without a value, a number with trailing text, an
    // unknown first word, a timestamp past 32 bits, and a preroll flag that is neither 0 nor 1.
    const char* refused[] = {"unit 1 rtp 2\n", "stat x\n", "stat x 1y\n", "hello\n",
                             "unit 1 rtp 4294967296 status 0 missing 0 hash 1 expect 1 tai 1 preroll 0\n",
                             "unit 1 rtp 1 status 0 missing 0 hash 1 expect 1 tai 1 preroll 2\n"};
    for (const char* line : refused) {
        EXPECT_FALSE(parseDigestText(line, &error).has_value()) << line;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
}

TEST(StreamHarness, OnlyAWholeStartedLineIsTaken)
{
    const auto taken = startedLine("started 4242 192.168.10.2 192.168.11.2");
    ASSERT_TRUE(taken.has_value());
    // The word "started" stays at index 0, so callers find the process id at 1 and the local
    // addresses at 2 and 3.
    EXPECT_EQ(*taken, (std::vector<std::string>{"started", "4242", "192.168.10.2", "192.168.11.2"}));
    // One word too few or too many is refused, and so is an error message printed where the
    // started line was expected.
    for (const char* line : {"", "started 4242 192.168.10.2", "started 4242 192.168.10.2 192.168.11.2 extra",
                             "begun 4242 192.168.10.2 192.168.11.2",
                             "qvn_stream_sender: configure/start failed: 0xb1000700 (site 3)"}) {
        EXPECT_FALSE(startedLine(line).has_value()) << line;
    }
}

}  // namespace
