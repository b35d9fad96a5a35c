// The pixel-format converter: worked values, the frame/field layouts, the
// payload copies, refusals, and every instruction set against the scalar
// rules on random frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "streaming/core/conv/qvn_conv.h"
#include "streaming/core/frame/qvn_exception.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low byte of each generator output. The same seed gives the same bytes on each run, so
// a failing frame can be reproduced.
Bytes randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Writes 10-bit samples most significant bit first, the way the network
// format is defined, one bit at a time.
Bytes uyvpOf(const std::vector<std::uint16_t>& samples)
{
    // Rounds up to whole bytes and starts from zeros, because the loop only sets bits. Four
    // samples fill exactly 5 bytes; a count that is not a multiple of four leaves zero bits at the
    // end.
    Bytes out((samples.size() * 10 + 7) / 8, 0);
    std::size_t bit = 0;
    for (std::uint16_t s : samples) {
        for (int b = 9; b >= 0; --b, ++bit) {
            if ((s >> b) & 1) {
                out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            }
        }
    }
    return out;
}

// The inverse of uyvpOf: collects ten bits per sample, most significant first. Bits left over
// after the last whole sample are dropped, so 5 bytes give 4 samples and 15 bytes give 12.
std::vector<std::uint16_t> samplesOf(const Bytes& uyvp)
{
    std::vector<std::uint16_t> out(uyvp.size() * 8 / 10);
    std::size_t bit = 0;
    for (auto& s : out) {
        for (int b = 0; b < 10; ++b, ++bit) {
            // Each sample starts at zero and takes exactly ten shifts, so it stays within 0..1023.
            s = static_cast<std::uint16_t>((s << 1) | ((uyvp[bit / 8] >> (7 - bit % 8)) & 1));
        }
    }
    return out;
}

// One progressive conversion from a source in one piece; the empty second segment stands for a
// source that does not wrap. The destination comes before the source, in the buffers and in the
// formats. The whole vector size is passed as the buffer length, so the caller must size `dst` for
// the converted frame.
std::uint32_t convert(Bytes& dst, const Bytes& src, qvn_video_app_format_t df, qvn_video_app_format_t sf,
                      std::uint32_t pixels, std::uint32_t ppl, std::uint32_t unitSize = 0, std::uint32_t payload = 0,
                      std::uint32_t stride = 0)
{
    return qvn_conv_exec_nocuda(0, {{dst.data(), static_cast<std::uint32_t>(dst.size())}},
                                {{src.data(), static_cast<std::uint32_t>(src.size())}, {nullptr, 0}}, df, sf,
                                QVN_CONV_PROGRESSIVE, pixels, ppl, unitSize, payload, stride);
}

// Turns a refusal into a number that can be compared: the error number of a qvn_exception, or 0 if
// the call returned normally. Any other exception type passes through and fails the test.
std::uint32_t codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return static_cast<std::uint32_t>(e.num());
    }
    return 0;
}

constexpr auto kNet = QVN_APP_FORMAT_10BIT_422_NETWORK;
constexpr auto kUyvy = QVN_APP_FORMAT_8BIT_422;
constexpr auto kV210 = QVN_APP_FORMAT_10BIT_422_WORDS;
constexpr auto kI420 = QVN_APP_FORMAT_8BIT_420_PLANAR;
constexpr auto kBgrx = QVN_APP_FORMAT_8BIT_BGRX;

// The chosen instruction set outlives the test that chose it. Tests that switch it use this
// fixture, whose destructor selects the best set again even after a failure, a skip or an early
// return.
class IsaRestore : public ::testing::Test {
protected:
    ~IsaRestore() override { qvn_conv_use_isa(qvn_conv_best_isa()); }
};

TEST(Conv, EightBitPairBecomesNetworkBytesAndBack)
{
    Bytes out(5);
    // Each 8-bit value is shifted left by two: 128, 16, 128, 235 become 512, 64, 512, 940. Written
    // as 10-bit groups, 1000000000 0001000000 1000000000 1110101100, they pack into 80 04 08 03
    // AC.
    convert(out, {128, 16, 128, 235}, kNet, kUyvy, 2, 2);
    EXPECT_EQ(out, (Bytes{0x80, 0x04, 0x08, 0x03, 0xAC}));

    Bytes back(4);
    // The low two bits are set on purpose in these samples. They are cut off, not rounded: 943 / 4
    // is 235.75 and must give 235, just as 515 must give 128.
    convert(back, uyvpOf({515, 67, 513, 943}), kUyvy, kNet, 2, 2);
    EXPECT_EQ(back, (Bytes{128, 16, 128, 235}));
}

struct BgrxCase {
    Bytes bgrx;  // two pixels
    std::vector<std::uint16_t> samples;  // Cb, Y0, Cr, Y1
};

// The fourth byte of each pixel varies between the cases and must not affect the samples. White
// gives chroma 510 and 511, not the neutral 512 that black gives, so these expected values pin the
// exact arithmetic and not just the nominal colour.
TEST(Conv, BgrxToNetworkFollowsTheColourEquations)
{
    const BgrxCase cases[] = {
        {{0, 0, 0, 77, 0, 0, 0, 3}, {512, 64, 512, 64}},
        {{255, 255, 255, 0, 255, 255, 255, 255}, {510, 940, 511, 940}},
        // Chroma from the first pixel only.
        {{0, 0, 0, 0, 255, 255, 255, 0}, {512, 64, 512, 940}},
    };
    for (const auto& c : cases) {
        Bytes out(5);
        convert(out, c.bgrx, kNet, kBgrx, 2, 2);
        EXPECT_EQ(samplesOf(out), c.samples);
    }
}

// With neutral chroma a luma code of 940 gives 1164 * (940 - 64) / 4000 = 254.9, which is
// truncated to 254. Code 1023 gives about 279 and is limited to 255; code 0 lies below black and
// is limited to 0.
TEST(Conv, NetworkToBgrxFollowsTheColourEquationsAndLimits)
{
    struct Case {
        std::vector<std::uint16_t> samples;
        Bytes bgrx;
    };
    const Case cases[] = {
        {{512, 64, 512, 940}, {0, 0, 0, 0, 254, 254, 254, 0}},
        {{512, 1023, 512, 0}, {255, 255, 255, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The 0xEE fill proves that the converter writes the fourth byte of each pixel as 0 and
        // does not leave it alone.
        Bytes out(8, 0xEE);
        convert(out, uyvpOf(c.samples), kBgrx, kNet, 2, 2);
        EXPECT_EQ(out, c.bgrx);
    }
}

TEST(Conv, V210AndNetworkCarryTheSameSamples)
{
    // One group: words hold Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5.
    const std::vector<std::uint16_t> s = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1023};
    Bytes v210(16);
    for (int w = 0; w < 4; ++w) {
        // Three samples go into a word from the low end up, and the two spare top bits are set.
        // The first word is 1 | 2 << 10 | 3 << 20 with those bits, 0xC0300801. The sample 1023
        // sits right below the spare bits in the last word, so a leak between them would show.
        const std::uint32_t word = s[3 * w] | (s[3 * w + 1] << 10) | (std::uint32_t{s[3 * w + 2]} << 20) |
                                   0xC0000000u;
        std::memcpy(v210.data() + 4 * w, &word, 4);
    }
    Bytes net(15);
    convert(net, v210, kNet, kV210, 6, 6);
    EXPECT_EQ(samplesOf(net), s);
    Bytes back(16);
    convert(back, net, kV210, kNet, 6, 6);
    for (int w = 0; w < 4; ++w) {
        std::uint32_t a, b;
        std::memcpy(&a, v210.data() + 4 * w, 4);
        std::memcpy(&b, back.data() + 4 * w, 4);
        // The spare bits are ignored on the way in and come back as zero, so only the low 30 bits
        // can be compared with the original word.
        EXPECT_EQ(b, a & 0x3FFFFFFFu);
    }
}

TEST(Conv, V210ThroughNetworkIsTheIdentityOnRandomFrames)
{
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const std::uint32_t pixels = 1920 * 1080;
        Bytes v210 = randomBytes(pixels / 6 * 16, seed);
        for (std::size_t w = 3; w < v210.size(); w += 4) {
            // Clears the two spare bits in the high byte of each little-endian word. The network
            // format has no room for them, so the round trip could not return them and the
            // comparison would fail on random input.
            v210[w] &= 0x3F;
        }
        // Two pixels take four 10-bit samples, 5 bytes, so a 1920 x 1080 frame needs 5184000 bytes
        // here against 5529600 in the word format, where 6 pixels take 16 bytes.
        Bytes net(pixels * 5 / 2);
        Bytes back(v210.size());
        convert(net, v210, kNet, kV210, pixels, 1920);
        convert(back, net, kV210, kNet, pixels, 1920);
        EXPECT_EQ(back, v210) << "seed " << seed;
    }
}

TEST(Conv, I420DropsOddLineChromaAndRepeatsItBack)
{
    // 4 x 2 pixels: two pairs per line, one chroma line.
    const std::vector<std::uint16_t> line0 = {100 << 2, 10 << 2, 200 << 2, 11 << 2, 101 << 2, 12 << 2, 201 << 2, 13 << 2};
    const std::vector<std::uint16_t> line1 = {50 << 2, 20 << 2, 60 << 2, 21 << 2, 51 << 2, 22 << 2, 61 << 2, 23 << 2};
    std::vector<std::uint16_t> all = line0;
    all.insert(all.end(), line1.begin(), line1.end());
    Bytes i420(12, 0xEE);
    convert(i420, uyvpOf(all), kI420, kNet, 8, 4);
    EXPECT_EQ(i420, (Bytes{10, 11, 12, 13, 20, 21, 22, 23, 100, 101, 200, 201}));

    Bytes net(20);
    convert(net, i420, kNet, kI420, 8, 4);
    std::vector<std::uint16_t> expected = line0;
    const std::vector<std::uint16_t> repeated = {100 << 2, 20 << 2, 200 << 2, 21 << 2, 101 << 2, 22 << 2, 201 << 2, 23 << 2};
    expected.insert(expected.end(), repeated.begin(), repeated.end());
    EXPECT_EQ(samplesOf(net), expected);
}

// Runs the scalar kernels first for each size and format pair, then each wide set this processor
// accepts, on the same source. Whole buffers are compared, so both wrong values and stray writes
// show up.
TEST_F(IsaRestore, EveryInstructionSetGivesTheScalarBytes)
{
    struct Pair {
        qvn_video_app_format_t dst, src;
        double srcBytesPerPixel;
    };
    const Pair pairs[] = {{kNet, kUyvy, 2}, {kNet, kV210, 16.0 / 6}, {kNet, kI420, 1.5}, {kNet, kBgrx, 4},
                          {kUyvy, kNet, 2.5}, {kV210, kNet, 2.5},      {kI420, kNet, 2.5}, {kBgrx, kNet, 2.5}};
    // Odd sizes leave tails for the scalar kernels to finish.
    struct Size {
        std::uint32_t width, lines;
    };
    const Size sizes[] = {{1920, 8}, {102, 7}, {6, 1}, {2, 2}, {30, 3}};
    std::vector<qvn_conv_isa> isas;
    for (auto isa : {qvn_conv_isa::sse41, qvn_conv_isa::avx2, qvn_conv_isa::avx512}) {
        // Asking for a set also selects it, so after this loop the last accepted one is active.
        // That is why each conversion below selects its own set first.
        if (qvn_conv_use_isa(isa)) {
            isas.push_back(isa);
        }
    }
    if (isas.empty()) {
        GTEST_SKIP() << "this processor has no wide instruction set";
    }
    std::uint32_t seed = 10;
    for (const Size& size : sizes) {
        const std::uint32_t pixels = size.width * size.lines;
        for (const Pair& p : pairs) {
            // A new seed for each pair gives each conversion its own data. Word-format sources
            // keep their random spare bits here, so the wide kernels must ignore them just as the
            // scalar ones do.
            const Bytes src = randomBytes(static_cast<std::size_t>(pixels * p.srcBytesPerPixel) + 64, ++seed);
            // Four bytes a pixel is the largest destination format, so this fits each pair. What a
            // smaller format leaves over keeps its 0x5A fill: 30 x 3 pixels in the network format
            // use 225 of 424 bytes, and the other 199 must stay as they were.
            const std::size_t dstBytes = pixels * 4 + 64;
            ASSERT_TRUE(qvn_conv_use_isa(qvn_conv_isa::scalar));
            Bytes expected(dstBytes, 0x5A);
            convert(expected, src, p.dst, p.src, pixels, size.width);
            for (auto isa : isas) {
                ASSERT_TRUE(qvn_conv_use_isa(isa));
                Bytes got(dstBytes, 0x5A);
                convert(got, src, p.dst, p.src, pixels, size.width);
                EXPECT_EQ(got, expected) << "isa " << static_cast<int>(isa) << " pair " << p.dst << "<-" << p.src
                                         << " size " << size.width << "x" << size.lines;
            }
        }
    }
}

// ---- wide kernels against the scalar rules --------------------------------------

// Every wide instruction set this processor runs (none: the test skips).
std::vector<qvn_conv_isa> wideIsas()
{
    std::vector<qvn_conv_isa> isas;
    for (auto isa : {qvn_conv_isa::sse41, qvn_conv_isa::avx2, qvn_conv_isa::avx512}) {
        // A successful probe leaves that set selected, so callers must not assume that the scalar
        // kernels are active after this returns.
        if (qvn_conv_use_isa(isa)) {
            isas.push_back(isa);
        }
    }
    return isas;
}

// Converts `src` with the scalar rules and with every wide set; reports the
// first differing byte (guard bytes past the unit included).
void expectWideMatchesScalar(const std::vector<qvn_conv_isa>& isas, const Bytes& src, qvn_video_app_format_t df,
                             qvn_video_app_format_t sf, std::uint32_t pixels, std::uint32_t ppl, std::size_t dstBytes,
                             const std::string& what, std::size_t srcOffset = 0, std::size_t dstOffset = 0)
{
    // Selects a set and converts into a fresh buffer filled with 0x5A. The fill surrounds the
    // destination: `dstOffset` bytes before it and at least 64 after the converted unit. The
    // offsets also move the start addresses, so callers can test unaligned buffers.
    auto run = [&](qvn_conv_isa isa) {
        EXPECT_TRUE(qvn_conv_use_isa(isa));
        Bytes out(dstOffset + dstBytes + 64, 0x5A);
        qvn_conv_exec_nocuda(0, {{out.data() + dstOffset, static_cast<std::uint32_t>(dstBytes + 64)}},
                             {{src.data() + srcOffset, static_cast<std::uint32_t>(src.size() - srcOffset)}}, df, sf,
                             QVN_CONV_PROGRESSIVE, pixels, ppl, 0, 0, 0);
        return out;
    };
    const Bytes expected = run(qvn_conv_isa::scalar);
    for (auto isa : isas) {
        const Bytes got = run(isa);
        // Both buffers come from `run` with the same offsets and so have equal length, which this
        // three-iterator form relies on.
        const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
        // The reported position counts from the start of the destination, so a negative number
        // means a write in front of it.
        EXPECT_TRUE(diff.first == got.end())
            << what << ": isa " << static_cast<int>(isa) << " differs at byte "
            << (diff.first - got.begin()) - static_cast<std::ptrdiff_t>(dstOffset) << ": "
            << int{diff.first == got.end() ? 0 : *diff.first} << " instead of "
            << int{diff.second == expected.end() ? 0 : *diff.second};
    }
}

// Every (Y, Cr) and every (Y, Cb) pair of 10-bit codes, which decide R and
// B of R7 on their own; G meets the same pairs with a third sample that
// sweeps its range, and then every whole quotient G has among them.
TEST_F(IsaRestore, NetworkToBgrxMatchesTheScalarRulesForEveryLumaAndChromaCode)
{
    const auto isas = wideIsas();
    if (isas.empty()) {
        GTEST_SKIP() << "this processor has no wide instruction set";
    }
    std::vector<std::uint16_t> samples;
    // The low ten bits of k are the luma code and the high ten the Cr code: k = 2049 gives Y 1
    // with Cr 2. The 2^20 steps visit each such pair once.
    for (std::uint32_t k = 0; k < (1u << 20); ++k) {
        const std::uint16_t y = k & 1023, c = static_cast<std::uint16_t>(k >> 10);
        // Pair: Cb, Y0, Cr, Y1. Y0 meets Cr = c; Y1 meets Cb = its own
        // sweep, so every (Y, Cb) shows up as well.
        samples.insert(samples.end(), {static_cast<std::uint16_t>((k * 7) & 1023), y, c, y});
    }
    // 2^20 pairs are 2^21 pixels, laid out as 1024 lines of 2048, and need 8 MiB as BGRX.
    expectWideMatchesScalar(isas, uyvpOf(samples), kBgrx, kNet, 1u << 21, 2048, (1u << 21) * 4, "Y x Cr, Y x Cb");

    // Every (y, b, r) with 1164 y - 213 b - 533 r a whole multiple of 4000
    // and a quotient in 1..255: where the double-precision rules may fall
    // one below.
    samples.clear();
    // y, b and r are the codes with their offsets removed (64 for luma, 512 for chroma), so the
    // three loops cover all 2^30 code triples. The offsets are added back when a triple is stored.
    for (int y = -64; y < 960; ++y) {
        for (int b = -512; b < 512; ++b) {
            const int rest = 1164 * y - 213 * b;
            for (int r = -512; r < 512; ++r) {
                const int n = rest - 533 * r;
                // For example y = 4, b = -82, r = 34 gives 4656 + 17466 - 18122 = 4000, a quotient
                // of exactly 1; it is stored as Cb 430, Y 68, Cr 546. Here the tiniest rounding
                // error changes the truncated result, so these triples are the hardest for a wide
                // kernel to match.
                if (n % 4000 == 0 && n >= 4000 && n < 256 * 4000) {
                    samples.insert(samples.end(), {static_cast<std::uint16_t>(b + 512), static_cast<std::uint16_t>(y + 64),
                                                   static_cast<std::uint16_t>(r + 512), static_cast<std::uint16_t>(y + 64)});
                }
            }
        }
    }
    const auto pairs = static_cast<std::uint32_t>(samples.size() / 4);
    // Stops the test if the search found too few triples, since a nearly empty list would pass the
    // comparison without proving much.
    ASSERT_GT(pairs, 100000u);
    expectWideMatchesScalar(isas, uyvpOf(samples), kBgrx, kNet, pairs * 2, pairs * 2, pairs * 8ull, "whole G");
}

// Every 24-bit colour as the first pixel of a pair (its luma and the pair's
// chroma) and, mirrored, as the second pixel.
TEST_F(IsaRestore, BgrxToNetworkMatchesTheScalarRulesForEveryColour)
{
    const auto isas = wideIsas();
    if (isas.empty()) {
        GTEST_SKIP() << "this processor has no wide instruction set";
    }
    // 2^16 pairs cover each green and blue for one red, and the loop over 256 reds completes the
    // 2^24 colours. Working one red at a time keeps the source at 512 KiB, where all colours at
    // once would need 128 MiB.
    const std::uint32_t pairs = 1u << 16;
    for (std::uint32_t red = 0; red < 256; ++red) {
        Bytes bgrx(pairs * 8);
        for (std::uint32_t k = 0; k < pairs; ++k) {
            const std::uint8_t g = static_cast<std::uint8_t>(k >> 8), b = static_cast<std::uint8_t>(k);
            const std::uint8_t first[4] = {b, g, static_cast<std::uint8_t>(red), 0xFF};
            // The same three values rotated: blue takes red, green takes blue and red takes green.
            // Over the whole loop the second pixel therefore also meets each colour. The fourth
            // bytes, 0xFF and 0x00, differ so that one leaking into a sum would show.
            const std::uint8_t second[4] = {static_cast<std::uint8_t>(red), b, g, 0x00};
            std::memcpy(bgrx.data() + 8 * k, first, 4);
            std::memcpy(bgrx.data() + 8 * k + 4, second, 4);
        }
        expectWideMatchesScalar(isas, bgrx, kNet, kBgrx, pairs * 2, 512, pairs * 5, "red " + std::to_string(red));
        // One wrong kernel would tend to fail for many reds, so the test ends at the first red
        // that differs.
        if (HasFailure()) {
            return;
        }
    }
}

// Lengths that leave every tail the wide loops hand to the scalar kernels,
// start addresses off every alignment, and sources of extreme codes.
TEST_F(IsaRestore, WideKernelsMatchTheScalarRulesOnTailsUnalignedBuffersAndExtremeCodes)
{
    const auto isas = wideIsas();
    if (isas.empty()) {
        GTEST_SKIP() << "this processor has no wide instruction set";
    }
    struct Pair {
        qvn_video_app_format_t dst, src;
        double srcBytesPerPixel;
        std::uint32_t pixelStep;  // 6 for the word format's groups
    };
    // I420 frames take two lines (one chroma line), so 4 pixels a unit.
    const Pair conversions[] = {{kNet, kUyvy, 2, 2},   {kNet, kV210, 16.0 / 6, 6}, {kNet, kI420, 1.5, 4},
                                {kNet, kBgrx, 4, 2},   {kUyvy, kNet, 2.5, 2},      {kV210, kNet, 2.5, 6},
                                {kI420, kNet, 2.5, 4}, {kBgrx, kNet, 2.5, 2}};
    struct Source {
        const char* name;
        std::function<std::uint8_t(std::size_t)> byte;
    };
    // The random source below reads this vector by reference, so it must live as long as the
    // table. Indexes wrap around at 65536.
    const Bytes noise = randomBytes(1 << 16, 77);
    const Source sources[] = {
        {"zeros", [](std::size_t) { return std::uint8_t{0}; }},
        {"ones", [](std::size_t) { return std::uint8_t{0xFF}; }},
        {"alternating", [](std::size_t i) { return static_cast<std::uint8_t>(i % 2 == 0 ? 0x00 : 0xFF); }},
        {"random", [&](std::size_t i) { return noise[i % noise.size()]; }},
    };
    for (const Pair& p : conversions) {
        for (const Source& source : sources) {
            // 1..48 units: every tail of the 4-, 8- and 16-pair loops.
            for (std::uint32_t units = 1; units <= 48; ++units) {
                const std::uint32_t pixels = units * p.pixelStep;
                // I420 needs an even number of lines, so its units form two lines: 3 units are 12
                // pixels, 6 on each line. The other formats use a single line.
                const std::uint32_t ppl = p.dst == kI420 || p.src == kI420 ? pixels / 2 : pixels;
                for (std::size_t offset : {0, 1, 3}) {
                    Bytes src(offset + static_cast<std::size_t>(pixels * p.srcBytesPerPixel) + 64);
                    // The pattern is laid from the start of the vector, not from the offset. With
                    // an odd offset the alternating source therefore begins with 0xFF instead of
                    // 0x00, and both phases get tested.
                    for (std::size_t i = 0; i < src.size(); ++i) {
                        src[i] = source.byte(i);
                    }
                    if (p.src == kV210) {
                        // The words start at `offset`, so their high bytes are at offset + 3,
                        // offset + 7 and so on. Masking from index 3 would hit the wrong bytes
                        // whenever the offset is not zero.
                        for (std::size_t w = offset + 3; w < src.size(); w += 4) {
                            src[w] &= 0x3F;
                        }
                    }
                    // The destination offset 2 * offset + 1 gives 1, 3 and 7, so the destination
                    // start is odd in each run and differs from the source offset. Four bytes a
                    // pixel is room enough for each format.
                    expectWideMatchesScalar(isas, src, p.dst, p.src, pixels, ppl, pixels * 4,
                                            std::string(source.name) + " " + std::to_string(p.dst) + "<-" +
                                                std::to_string(p.src) + " " + std::to_string(pixels) + " px, offset " +
                                                std::to_string(offset),
                                            offset, 2 * offset + 1);
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Flat areas of one colour (black, white, greys, a primary) take the same
// path as their neighbours in a frame; each must still follow the rules.
TEST_F(IsaRestore, FlatColoursMatchTheScalarRules)
{
    const auto isas = wideIsas();
    if (isas.empty()) {
        GTEST_SKIP() << "this processor has no wide instruction set";
    }
    const std::uint32_t pairs = 64;
    for (std::uint32_t grey = 0; grey < 256; ++grey) {
        // The colour is written as 0xRRGGBB and stored low byte first, which gives the B, G, R
        // order: 0xFF0000 becomes 00 00 FF, pure red. A grey of 200 is 0xC8C8C8.
        for (const std::uint32_t colour : {grey * 0x010101u, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0x808080u}) {
            Bytes bgrx(pairs * 8);
            for (std::uint32_t k = 0; k < pairs * 2; ++k) {
                const std::uint8_t px[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                            static_cast<std::uint8_t>(colour >> 16), 0x7F};
                std::memcpy(bgrx.data() + 4 * k, px, 4);
            }
            expectWideMatchesScalar(isas, bgrx, kNet, kBgrx, pairs * 2, pairs * 2, pairs * 5,
                                    "colour " + std::to_string(colour));
        }
        // The network side: a flat luma code with neutral and extreme chroma.
        for (const std::uint16_t chroma : {std::uint16_t{512}, std::uint16_t{0}, std::uint16_t{1023}}) {
            std::vector<std::uint16_t> samples;
            for (std::uint32_t k = 0; k < pairs; ++k) {
                // Steps of four run from 0 to 1020, so the sweep goes below black (64) and above
                // white (940), where the result has to be limited.
                const auto y = static_cast<std::uint16_t>(grey * 4);
                samples.insert(samples.end(), {chroma, y, chroma, y});
            }
            expectWideMatchesScalar(isas, uyvpOf(samples), kBgrx, kNet, pairs * 2, pairs * 2, pairs * 8,
                                    "luma " + std::to_string(grey * 4) + " chroma " + std::to_string(chroma));
        }
    }
}

// The first call spreads three 1200-byte payloads over slots of 1280 bytes, with no pixel count or
// unit size given. Payload k must start at k * 1280, and the 80 bytes between two payloads must
// keep their fill. The gap check covers the two inner gaps only, not the bytes after the last
// payload.
TEST(Conv, PayloadCopyPlacesPayloadsInSlotsAndLeavesTheGaps)
{
    const Bytes src = randomBytes(3 * 1200, 5);
    Bytes dst(3 * 1280, 0xEE);
    convert(dst, src, kNet, kNet, 0, 0, 0, 1200, 1280);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::equal(src.begin() + k * 1200, src.begin() + (k + 1) * 1200, dst.begin() + k * 1280));
        if (k < 2) {
            EXPECT_TRUE(std::all_of(dst.begin() + k * 1280 + 1200, dst.begin() + (k + 1) * 1280,
                                    [](std::uint8_t b) { return b == 0xEE; }));
        }
    }
    // Without payload slots the unit is copied whole.
    Bytes whole(3600, 0);
    convert(whole, src, kNet, kNet, 0, 0, 3600, 0, 0);
    EXPECT_EQ(whole, src);
}

TEST(Conv, FrameIntoFieldsSplitsTheLinesOfAFullHdFrame)
{
    const std::uint32_t line = 4800;
    const Bytes frame = randomBytes(1080 * line, 6);
    Bytes even(540 * line), odd(540 * line);
    // The destination lengths are passed as 0, yet both fields are written in full. They do not
    // bound the write in this mode, so the caller must provide 540 * 4800 bytes for each field.
    // Payload and stride are both 1200, so the payloads lie end to end and each line takes four.
    qvn_conv_exec_nocuda(0, {{even.data(), 0}, {odd.data(), 0}},
                         {{frame.data(), static_cast<std::uint32_t>(frame.size())}, {nullptr, 0}}, kNet, kNet,
                         QVN_CONV_FRAME_EVEN, 1920 * 1080, 1920, 0, 1200, 1200);
    for (std::uint32_t k = 0; k < 540; ++k) {
        ASSERT_TRUE(std::equal(even.begin() + k * line, even.begin() + (k + 1) * line, frame.begin() + 2 * k * line))
            << "even line " << 2 * k;
        ASSERT_TRUE(std::equal(odd.begin() + k * line, odd.begin() + (k + 1) * line, frame.begin() + (2 * k + 1) * line))
            << "odd line " << 2 * k + 1;
    }
}

TEST(Conv, FieldsIntoFrameFollowTheWrapOfEachField)
{
    const std::uint32_t line = 4800;
    const Bytes fieldA = randomBytes(540 * line, 7);
    const Bytes fieldB = randomBytes(540 * line, 8);
    // Field A wraps after 1000 payloads, field B after 7.
    const std::uint32_t cutA = 1000 * 1200, cutB = 7 * 1200;
    Bytes frame(1080 * line, 0);
    // The sources go in as two segments per field: both parts of field A, then both parts of field
    // B. The lines of field A become the even lines of the frame.
    qvn_conv_exec_nocuda(0, {{frame.data(), static_cast<std::uint32_t>(frame.size())}},
                         {{fieldA.data(), cutA},
                          {fieldA.data() + cutA, static_cast<std::uint32_t>(fieldA.size() - cutA)},
                          {fieldB.data(), cutB},
                          {fieldB.data() + cutB, static_cast<std::uint32_t>(fieldB.size() - cutB)}},
                         kNet, kNet, QVN_CONV_FIELDS_EVEN, 1920 * 1080, 1920, 1920 * 1080 * 5 / 2, 0, 0);
    for (std::uint32_t k = 0; k < 540; ++k) {
        ASSERT_TRUE(std::equal(frame.begin() + 2 * k * line, frame.begin() + (2 * k + 1) * line, fieldA.begin() + k * line));
        ASSERT_TRUE(std::equal(frame.begin() + (2 * k + 1) * line, frame.begin() + (2 * k + 2) * line, fieldB.begin() + k * line));
    }
}

TEST(Conv, FieldPathsMatchTheProgressiveConversionLineByLine)
{
    // UYVY8 frame -> two network fields -> back to a UYVY8 frame, against the
    // progressive conversion of the same frame.
    const std::uint32_t pixels = 1920 * 1080;
    const Bytes uyvy = randomBytes(pixels * 2, 9);
    Bytes progressive(pixels * 5 / 2);
    // The reference for both fields. This conversion is checked on its own above, so a mismatch
    // below points to the field path.
    convert(progressive, uyvy, kNet, kUyvy, pixels, 1920);
    Bytes f0(pixels * 5 / 4), f1(pixels * 5 / 4);
    qvn_conv_exec_nocuda(0, {{f0.data(), 0}, {f1.data(), 0}}, {{uyvy.data(), static_cast<std::uint32_t>(uyvy.size())}},
                         kNet, kUyvy, QVN_CONV_FRAME_EVEN, pixels, 1920, 0, 0, 0);
    for (std::uint32_t k = 0; k < 540; ++k) {
        ASSERT_TRUE(std::equal(f0.begin() + k * 4800, f0.begin() + (k + 1) * 4800, progressive.begin() + 2 * k * 4800));
        ASSERT_TRUE(std::equal(f1.begin() + k * 4800, f1.begin() + (k + 1) * 4800, progressive.begin() + (2 * k + 1) * 4800));
    }
    Bytes back(pixels * 2);
    // Neither field wraps, but the second segment of each must still be passed as an empty entry,
    // because the second field is expected at index 2.
    qvn_conv_exec_nocuda(0, {{back.data(), 0}},
                         {{f0.data(), static_cast<std::uint32_t>(f0.size())}, {nullptr, 0},
                          {f1.data(), static_cast<std::uint32_t>(f1.size())}, {nullptr, 0}},
                         kUyvy, kNet, QVN_CONV_FIELDS_EVEN, pixels, 1920, pixels * 2, 0, 0);
    // The round trip is exact even for random bytes: each 8-bit value is shifted up by two bits
    // for the network and back down again.
    EXPECT_EQ(back, uyvy);

    // I420 the same way: the fields carry chroma line k in both fields.
    const Bytes i420 = randomBytes(pixels * 3 / 2, 10);
    Bytes i420Progressive(pixels * 5 / 2);
    convert(i420Progressive, i420, kNet, kI420, pixels, 1920);
    // The two field buffers are used again. Their size depends only on the pixel count, so the new
    // fields replace the old contents completely.
    qvn_conv_exec_nocuda(0, {{f0.data(), 0}, {f1.data(), 0}}, {{i420.data(), static_cast<std::uint32_t>(i420.size())}},
                         kNet, kI420, QVN_CONV_FRAME_EVEN, pixels, 1920, 0, 0, 0);
    for (std::uint32_t k = 0; k < 540; ++k) {
        ASSERT_TRUE(std::equal(f0.begin() + k * 4800, f0.begin() + (k + 1) * 4800, i420Progressive.begin() + 2 * k * 4800));
        ASSERT_TRUE(std::equal(f1.begin() + k * 4800, f1.begin() + (k + 1) * 4800, i420Progressive.begin() + (2 * k + 1) * 4800));
    }
    Bytes i420Back(pixels * 3 / 2);
    qvn_conv_exec_nocuda(0, {{i420Back.data(), 0}},
                         {{f0.data(), static_cast<std::uint32_t>(f0.size())}, {nullptr, 0},
                          {f1.data(), static_cast<std::uint32_t>(f1.size())}, {nullptr, 0}},
                         kI420, kNet, QVN_CONV_FIELDS_EVEN, pixels, 1920, pixels * 3 / 2, 0, 0);
    EXPECT_EQ(i420Back, i420);
}

TEST(Conv, NullFirstBuffersReturnTheUnitSizeAndWriteNothing)
{
    Bytes dst(5, 0xEE);
    const Bytes src(4, 1);
    // The pointer decides, not the length, which is still 5 here. The unit sizes 77 and 78 do not
    // match the 5 bytes this conversion would produce, so the results show that the argument
    // itself is returned.
    EXPECT_EQ(qvn_conv_exec_nocuda(0, {{nullptr, 5}}, {{src.data(), 4}}, kNet, kUyvy, QVN_CONV_PROGRESSIVE, 2, 2, 77, 0, 0),
              77u);
    EXPECT_EQ(qvn_conv_exec_nocuda(0, {{dst.data(), 5}}, {{nullptr, 4}}, kNet, kUyvy, QVN_CONV_PROGRESSIVE, 2, 2, 78, 0, 0),
              78u);
    EXPECT_EQ(dst, Bytes(5, 0xEE));
}

TEST(Conv, RefusalsCarryTheirCodes)
{
    Bytes a(64), b(64);
    struct Case {
        qvn_video_app_format_t dst, src;
        qvn_interlace_conv_mode mode;
        std::uint32_t code;
    };
    const Case cases[] = {
        {kUyvy, kV210, QVN_CONV_PROGRESSIVE, QVN_ERR_BAD_ARGUMENT},
        {kUyvy, kNet, static_cast<qvn_interlace_conv_mode>(5), QVN_ERR_BAD_ARGUMENT},
        {kUyvy, kNet, QVN_CONV_FRAME_EVEN, QVN_ERR_BAD_ARGUMENT},
        {kNet, kUyvy, QVN_CONV_FIELDS_ODD, QVN_ERR_BAD_ARGUMENT},
        {kNet, kUyvy, QVN_CONV_PROGRESSIVE, QVN_ERR_BUFFER_TOO_SMALL},  // 64 bytes for a 100-pixel frame
    };
    // All cases share two destinations and four source segments, enough for each mode. The 64-byte
    // buffers are too small for 100 pixels (200 bytes of UYVY, 250 of network data), so the first
    // case also shows that an unsupported format pair is reported ahead of the size.
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] {
                      qvn_conv_exec_nocuda(0, {{a.data(), 64}, {b.data(), 64}},
                                           {{a.data(), 64}, {nullptr, 0}, {b.data(), 64}, {nullptr, 0}}, c.dst, c.src,
                                           c.mode, 100, 10, 0, 0, 0);
                  }),
                  c.code)
            << c.dst << "<-" << c.src << " mode " << c.mode;
    }
    // Two pixels need only 5 source bytes and 4 destination bytes, and this pair and mode work in
    // the other entry point, so the refusal concerns qvn_conv_exec itself.
    EXPECT_EQ(codeOf([&] { qvn_conv_exec(0, {{a.data(), 64}}, {{b.data(), 64}}, kUyvy, kNet, QVN_CONV_PROGRESSIVE, 2, 2, 0, 0, 0); }),
              QVN_ERR_NOT_SUPPORTED);
}

TEST(Conv, DeviceNumberIsKept)
{
    EXPECT_EQ(g_nocuda, 1);
    EXPECT_EQ(video_convert_cuda_init(3), 0);
    EXPECT_EQ(video_convert_get_cuda_dev_num(), 3);
    // The device number persists between calls, so device 0 is set again for whatever runs next.
    video_convert_cuda_init(0);
}

}  // namespace
