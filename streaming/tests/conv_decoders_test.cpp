// The converter against decoders and encoders written by others, run as
// programs on the same frames: FFmpeg's v210 and 10-bit packed codecs and
// GStreamer's RTP raw-video depayloader and colour converter. Frames are
// small and random (every sample value occurs), written to a private folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "streaming/core/conv/qvn_conv.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 96;  // a whole number of 48-pixel v210 blocks: no line padding
constexpr std::uint32_t kLines = 6;
constexpr std::uint32_t kPixels = kWidth * kLines;

bool haveProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return false;
}

// Runs a program to its end; its exit code (with its messages in `log`).
int run(const std::vector<std::string>& argv, const fs::path& log)
{
    test::SpawnOptions options;
    options.out = test::Redirect::append(log);
    options.err = test::Redirect::append(log);
    std::string error;
    test::ChildProcess child = test::ChildProcess::spawn(argv, options, &error);
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error;
        return -1;
    }
    // A hang guard only; a loaded machine may take long.
    const std::optional<int> status = child.waitFor(std::chrono::minutes(5));
    if (!status) {
        child.kill();
        ADD_FAILURE() << argv[0] << " did not end";
        return -1;
    }
    return test::exitCodeOf(*status);
}

void writeFile(const fs::path& p, const Bytes& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes readBytes(const fs::path& p)
{
    const std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

Bytes ours(const Bytes& src, qvn_video_app_format_t dst, qvn_video_app_format_t from, std::size_t dstBytes)
{
    Bytes out(dstBytes);
    qvn_conv_exec_nocuda(0, {{out.data(), static_cast<std::uint32_t>(out.size())}},
                         {{src.data(), static_cast<std::uint32_t>(src.size())}}, dst, from, QVN_CONV_PROGRESSIVE,
                         kPixels, kWidth, static_cast<std::uint32_t>(dstBytes), 0, 0);
    return out;
}

// Planar 4:2:2 10-bit little-endian (Y plane, Cb plane, Cr plane), samples
// in [lo, hi].
struct Planar {
    std::vector<std::uint16_t> y, cb, cr;
    Bytes bytes() const
    {
        Bytes out;
        for (const auto* plane : {&y, &cb, &cr}) {
            for (std::uint16_t s : *plane) {
                out.push_back(static_cast<std::uint8_t>(s));
                out.push_back(static_cast<std::uint8_t>(s >> 8));
            }
        }
        return out;
    }
};

Planar randomPlanar(std::uint32_t seed, int lo, int hi)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    Planar p;
    for (std::uint32_t i = 0; i < kPixels; ++i) {
        p.y.push_back(static_cast<std::uint16_t>(d(rng)));
    }
    for (std::uint32_t i = 0; i < kPixels / 2; ++i) {
        p.cb.push_back(static_cast<std::uint16_t>(d(rng)));
        p.cr.push_back(static_cast<std::uint16_t>(d(rng)));
    }
    return p;
}

Planar planarOf(const Bytes& b)
{
    Planar p;
    auto sample = [&](std::size_t i) { return static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
    for (std::uint32_t i = 0; i < kPixels; ++i) {
        p.y.push_back(sample(i));
    }
    for (std::uint32_t i = 0; i < kPixels / 2; ++i) {
        p.cb.push_back(sample(kPixels + i));
        p.cr.push_back(sample(kPixels + kPixels / 2 + i));
    }
    return p;
}

// The network layout written bit by bit from the samples: Cb, Y0, Cr, Y1 per
// pair, 10 bits each, most significant bit first.
Bytes networkOf(const Planar& p)
{
    Bytes out(kPixels * 5 / 2, 0);
    std::size_t bit = 0;
    auto put = [&](std::uint16_t s) {
        for (int b = 9; b >= 0; --b, ++bit) {
            if ((s >> b) & 1) {
                out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            }
        }
    };
    for (std::uint32_t i = 0; i < kPixels / 2; ++i) {
        put(p.cb[i]);
        put(p.y[2 * i]);
        put(p.cr[i]);
        put(p.y[2 * i + 1]);
    }
    return out;
}

class Decoders : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "gst-launch-1.0"}) {
            if (!haveProgram(program)) {
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
            }
        }
    }
    fs::path file(const char* name) const { return root_.path() / name; }
    fs::path log() const { return root_.path() / "programs.log"; }
    std::string size() const { return std::to_string(kWidth) + "x" + std::to_string(kLines); }

    int ffmpeg(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
        return run(args, log());
    }
    int gst(const std::string& pipeline)
    {
        std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
        std::string word;
        for (char c : pipeline + " ") {
            if (c == ' ') {
                if (!word.empty()) {
                    argv.push_back(word);
                }
                word.clear();
            } else {
                word += c;
            }
        }
        return run(argv, log());
    }

    test::TempRoot root_;
};

TEST_F(Decoders, FfmpegV210EncoderWritesWhatWeMakeFromTheNetworkFormat)
{
    // FFmpeg's encoder keeps samples to 4..1019; inside that range it moves
    // bits only, as we do.
    const Planar p = randomPlanar(1, 4, 1019);
    writeFile(file("in.yuv"), p.bytes());
    ASSERT_EQ(ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-s", size(), "-i", file("in.yuv"), "-c:v", "v210",
                      "-f", "rawvideo", file("ffmpeg.v210")}),
              0)
        << test::readFile(log());
    const Bytes theirs = readBytes(file("ffmpeg.v210"));
    EXPECT_EQ(ours(networkOf(p), QVN_APP_FORMAT_10BIT_422_WORDS, QVN_APP_FORMAT_10BIT_422_NETWORK, kPixels / 6 * 16),
              theirs);
}

TEST_F(Decoders, FfmpegV210DecoderReadsTheSamplesWePutOnTheNetwork)
{
    std::mt19937 rng(2);
    Bytes v210(kPixels / 6 * 16);
    for (std::size_t w = 0; w < v210.size(); w += 4) {
        const std::uint32_t word = rng() & 0x3FFFFFFFu;
        std::memcpy(v210.data() + w, &word, 4);
    }
    writeFile(file("in.v210"), v210);
    ASSERT_EQ(ffmpeg({"-f", "v210", "-s", size(), "-i", file("in.v210"), "-f", "rawvideo", "-pix_fmt", "yuv422p10le",
                      file("ffmpeg.yuv")}),
              0)
        << test::readFile(log());
    const Planar theirs = planarOf(readBytes(file("ffmpeg.yuv")));
    EXPECT_EQ(ours(v210, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_10BIT_422_WORDS, kPixels * 5 / 2),
              networkOf(theirs));
}

TEST_F(Decoders, FfmpegTenBitPackedEncoderLaysOutPairsAsWeDo)
{
    const Planar p = randomPlanar(3, 0, 1023);
    writeFile(file("in.yuv"), p.bytes());
    ASSERT_EQ(ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-s", size(), "-i", file("in.yuv"), "-c:v",
                      "bitpacked", "-f", "rawvideo", file("ffmpeg.uyvp")}),
              0)
        << test::readFile(log());
    const Bytes theirs = readBytes(file("ffmpeg.uyvp"));
    ASSERT_EQ(theirs, networkOf(p));
    // Our v210 of their network frame carries the same samples as the planar frame.
    const Bytes v210 = ours(theirs, QVN_APP_FORMAT_10BIT_422_WORDS, QVN_APP_FORMAT_10BIT_422_NETWORK, kPixels / 6 * 16);
    EXPECT_EQ(ours(v210, QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_APP_FORMAT_10BIT_422_WORDS, kPixels * 5 / 2), theirs);
}

// Our network frame as RTP packets of RFC 4175 (one line each), framed by
// RFC 4571 length prefixes so that a file can carry them.
Bytes rtpStreamOf(const Bytes& frame)
{
    const std::uint32_t line = kWidth * 5 / 2;
    Bytes out;
    for (std::uint32_t l = 0; l < kLines; ++l) {
        Bytes pkt = {0x80, static_cast<std::uint8_t>((l + 1 == kLines ? 0x80 : 0) | 96),
                     static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l), 0, 0, 0x03, 0xE8, 0, 0, 0x12, 0x34,
                     // extended sequence number, then one line header: length, F|line, C|offset
                     0, 0, static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line),
                     static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l), 0, 0};
        pkt.insert(pkt.end(), frame.begin() + l * line, frame.begin() + (l + 1) * line);
        out.push_back(static_cast<std::uint8_t>(pkt.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(pkt.size()));
        out.insert(out.end(), pkt.begin(), pkt.end());
    }
    return out;
}

struct GstCase {
    const char* format;
    qvn_video_app_format_t ours;
    double bytesPerPixel;
    int tolerance;  // 0: the same bytes
};

class GstDepay : public Decoders, public ::testing::WithParamInterface<GstCase> {};

TEST_P(GstDepay, DepayloadedNetworkFramesConvertAsOurs)
{
    const GstCase& c = GetParam();
    // A random network frame, every sample value possible.
    const Planar p = randomPlanar(4, 0, 1023);
    const Bytes network = networkOf(p);
    writeFile(file("in.rtp"), rtpStreamOf(network));
    const std::string caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=RAW,"
                             "sampling=YCbCr-4:2:2,depth=(string)10,width=(string)" +
                             std::to_string(kWidth) + ",height=(string)" + std::to_string(kLines) +
                             ",colorimetry=(string)BT709-2,payload=96";
    // No dithering and no chroma filtering, so only the arithmetic differs.
    // The depayloader labels its frames BT.601 whatever the caps say; the
    // frames are BT.709, as our colour equations are.
    ASSERT_EQ(gst("filesrc location=" + file("in.rtp").string() + " ! " + caps +
                  " ! rtpstreamdepay ! rtpvrawdepay ! capssetter caps=video/x-raw,colorimetry=bt709"
                  " ! videoconvert dither=none chroma-mode=none ! video/x-raw,format=" +
                  c.format + " ! filesink location=" + file("gst.out").string()),
              0)
        << test::readFile(log());
    const Bytes theirs = readBytes(file("gst.out"));
    const Bytes mine = ours(network, c.ours, QVN_APP_FORMAT_10BIT_422_NETWORK,
                            static_cast<std::size_t>(kPixels * c.bytesPerPixel));
    ASSERT_EQ(theirs.size(), mine.size());
    if (c.tolerance == 0) {
        EXPECT_EQ(mine, theirs);
        return;
    }
    int worst = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        if (i % 4 != 3) {
            worst = std::max(worst, std::abs(int{mine[i]} - int{theirs[i]}));
        }
    }
    EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, GstDepay,
                         ::testing::Values(GstCase{"UYVY", QVN_APP_FORMAT_8BIT_422, 2, 0},
                                           GstCase{"v210", QVN_APP_FORMAT_10BIT_422_WORDS, 16.0 / 6, 0},
                                           GstCase{"I420", QVN_APP_FORMAT_8BIT_420_PLANAR, 1.5, 0},
                                           // Its integer matrix rounds where ours truncates.
                                           GstCase{"BGRx", QVN_APP_FORMAT_8BIT_BGRX, 4, 1}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
