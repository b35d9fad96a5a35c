#include "streaming/zir/fpga/n6k_st2110.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <tuple>
#include <vector>

namespace {

// The pipe register window of one ST 2110 function as the card lays it out:
// every block but the leg-enable blocks is an indexed register file whose
// register 0x08 selects the pipe or leg that its other registers (from 0x10
// on) address; registers 0x04 and 0x08 and the leg-enable blocks are plain.
// Writes land in the image under (block, selection, register), so a test
// reads back exactly what a pipe and leg were programmed with.
class PipeRegisterFile : public n6k_register_window {
public:
    std::uint32_t read32(std::uint64_t offset) override
    {
        const Where w = where(offset);
        std::uint32_t value = w.indexed ? image_[{w.block, plain_[w.block + 0x08], w.reg}] : plain_[offset];
        if (w.block == 0x2000 || w.block == 0x12000) {
            if (w.reg == 0x1038 && jxs_ready) {
                value |= 0x2;
            }
        }
        return value;
    }
    std::uint64_t read64(std::uint64_t offset) override
    {
        return read32(offset) | (static_cast<std::uint64_t>(read32(offset + 4)) << 32);
    }
    void write32(std::uint64_t offset, std::uint32_t value) override
    {
        writes.push_back({offset, value});
        const Where w = where(offset);
        if (w.indexed) {
            image_[{w.block, plain_[w.block + 0x08], w.reg}] = value;
        } else {
            plain_[offset] = value;
        }
    }
    void write64(std::uint64_t offset, std::uint64_t value) override
    {
        write32(offset, static_cast<std::uint32_t>(value));
        write32(offset + 4, static_cast<std::uint32_t>(value >> 32));
    }

    // Test side.
    void seed(std::uint64_t offset, std::uint32_t value) { plain_[offset] = value; }
    void seed(std::uint64_t block, std::uint32_t select, std::uint64_t reg, std::uint32_t value)
    {
        image_[{block, select, reg}] = value;
    }
    std::uint32_t at(std::uint64_t block, std::uint32_t select, std::uint64_t reg)
    {
        return image_[{block, select, reg}];
    }
    std::uint64_t at64(std::uint64_t block, std::uint32_t select, std::uint64_t reg)
    {
        return at(block, select, reg) | (static_cast<std::uint64_t>(at(block, select, reg + 4)) << 32);
    }
    std::uint32_t plain(std::uint64_t offset) { return plain_[offset]; }

    bool jxs_ready = true;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;

private:
    struct Where {
        std::uint64_t block;
        std::uint64_t reg;
        bool indexed;
    };
    static Where where(std::uint64_t offset)
    {
        const std::uint64_t side = offset & 0x10000;
        const std::uint64_t local = offset & 0xFFFF;
        std::uint64_t base = 0;
        bool indexed = true;
        if (local < 0x0C00) {
            base = local & ~0x3FFull; // video, audio, ancillary
        } else if (local < 0x1000) {
            base = 0x0C00; // send IP legs; receive hitless
        } else if (local < 0x1400) {
            base = side ? 0x1000 : 0x0C00; // receive IP legs at 0x1000
        } else if (local < 0x1800) {
            base = side ? 0x1000 : 0x1400;
            indexed = side != 0; // send leg enable
        } else if (local < 0x2000) {
            base = 0x1800;
            indexed = side == 0; // receive leg enable
        } else {
            base = 0x2000;
        }
        const std::uint64_t reg = local - base;
        if (reg == 0x04 || reg == 0x08) {
            indexed = false;
        }
        return {side + base, reg, indexed};
    }
    std::map<std::uint64_t, std::uint32_t> plain_;
    std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>, std::uint32_t> image_;
};

// Block offsets of the card's pipe register window.
constexpr std::uint64_t kTxVideo = 0x0000, kTxAudio = 0x0400, kTxAnc = 0x0800, kTxIp = 0x0C00,
                        kTxLegs = 0x1400;
constexpr std::uint64_t kRxVideo = 0x10000, kRxAudio = 0x10400, kRxIp = 0x11000, kRxLegs = 0x11800;
constexpr std::uint64_t kSelectBlocks[] = {0x0000,  0x0400,  0x0800,  0x0C00,  0x2000, 0x10000,
                                           0x10400, 0x10800, 0x10C00, 0x11000, 0x12000};
constexpr std::uint32_t kForeignSelect = 0x3F; // what another pipe left in the select registers

std::shared_ptr<PipeRegisterFile> makeCard()
{
    auto regs = std::make_shared<PipeRegisterFile>();
    for (const std::uint64_t block : kSelectBlocks) {
        regs->seed(block + 0x08, kForeignSelect);
    }
    // 8 pipes of each essence; video blocks can carry UHD, JPEG XS and ProRes.
    regs->seed(kTxVideo + 0x04, 8 | (1u << 24) | (1u << 25) | (1u << 26));
    regs->seed(kRxVideo + 0x04, 8 | (1u << 24) | (1u << 25) | (1u << 26));
    regs->seed(kTxAudio + 0x04, 8);
    regs->seed(kRxAudio + 0x04, 8);
    regs->seed(kTxAnc + 0x04, 4);
    regs->seed(0x10800 + 0x04, 4);
    regs->seed(0x2000 + 0x04, 2);
    regs->seed(0x12000 + 0x04, 2);
    return regs;
}

void expectSelectsRestored(PipeRegisterFile& regs)
{
    for (const std::uint64_t block : kSelectBlocks) {
        EXPECT_EQ(regs.plain(block + 0x08), kForeignSelect) << "select of block 0x" << std::hex << block;
    }
}

qvn_media_config videoConfig(qvn_frame_rate_t rate, qvn_video_resolution_t resolution)
{
    qvn_media_config config;
    config.media_type = 0;
    config.params.video.format = 0;
    config.params.video.frame_rate = rate;
    config.params.video.resolution = resolution;
    config.split.divisor = 1;
    config.depth = 4;
    return config;
}

qvn_media_config audioConfig(std::uint8_t channels, std::uint32_t packet_us)
{
    qvn_media_config config;
    config.media_type = 1;
    config.params.audio.value0 = packet_us;
    config.params.audio.channels = channels;
    config.split.chunk = 4;
    return config;
}

constexpr std::uint32_t kClock = 200000000; // the default pipe clock

struct VideoCase {
    const char* name;
    std::uint32_t interlace;
    qvn_frame_rate_t rate;
    qvn_video_resolution_t resolution;
    std::uint32_t raster;
    std::uint32_t tr_offset;
    std::uint32_t interval;
    std::uint32_t rate_word;
    std::uint32_t packets;
};
void PrintTo(const VideoCase& c, std::ostream* out)
{
    *out << c.name;
}

// Golden values worked out by hand for a 200 MHz pipe clock, 1200-byte
// payloads of whole 5-byte pixel groups and whole lines per packet:
// - 1080p59.94: period 16683333.33 ns; a line is 1920 * 5 / 2 = 4800 bytes =
//   4 packets, 4320 packets per frame; TR offset 16683333.33 * 43 / 1125 *
//   200 / 1000 = 127534.8 -> 127535; interval 16683333.33 * 200 / 4320 /
//   1000 = 772.4 -> 772; rate 59.
// - 2160p50: period 20 ms; a line is 9600 bytes = 8 packets, 17280 packets;
//   TR offset 20e6 * 43 / 1125 * 0.2 = 152888.9 -> 152889; interval 4e9 /
//   17280 / 1000 = 231.5 -> 231; rate 50.
// - 1080i59.94: frame period 33366666.67 ns; TR offset with 22 lines:
//   33366666.67 * 22 / 1125 * 0.2 = 130500.7 -> 130501; a field of 540
//   lines is 2160 packets in 16683333.33 ns: interval 1544.8 -> 1544; field
//   rate 59 with the interlace bit 15.
const VideoCase kVideoCases[] = {
    {"1080p5994", 0, QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080, 0x07800438, 127535, 772, 59, 4320},
    {"2160p50", 0, QVN_FRAME_RATE_50P, QVN_RESOLUTION_3840X2160, 0x0F000870, 152889, 231, 50, 17280},
    {"1080i5994", 1, QVN_FRAME_RATE_59_94I, QVN_RESOLUTION_1920X1080, 0x07800438, 130501, 1544, 59 | 0x8000,
     2160},
};

class SendVideoImage : public ::testing::TestWithParam<VideoCase> {};

TEST_P(SendVideoImage, RegistersHoldTheGoldenValues)
{
    const VideoCase& c = GetParam();
    auto regs = makeCard();
    qvn_media_config config = videoConfig(c.rate, c.resolution);
    config.params.video.interlace = c.interlace;
    n6k_st2110 pipe(3, false, &config, kClock, regs);
    ASSERT_EQ(pipe.pipe(), 3);
    EXPECT_EQ(pipe.payload_size(), 1200);
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x40), 240u << 8); // 1200 / 5 pixel groups; packing bit clear
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x80), c.raster);
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x84), c.tr_offset | 0x80000000u);
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x88), c.interval | 0x80000000u);
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x90), c.rate_word | 0x1000u);
    EXPECT_EQ(regs->at(kTxVideo, 3, 0x94), c.packets | 0x80000000u);
    // Nothing of another pipe's selection was touched.
    EXPECT_EQ(regs->at(kTxVideo, kForeignSelect, 0x94), 0u);
    expectSelectsRestored(*regs);
}

INSTANTIATE_TEST_SUITE_P(Rasters, SendVideoImage, ::testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(N6kSt2110, ProResSendCarriesTheFrameSizeInPackets)
{
    auto regs = makeCard();
    qvn_media_config config = videoConfig(QVN_FRAME_RATE_50P, QVN_RESOLUTION_1920X1080);
    config.params.video.format = 4;
    config.params.video.two_buffer = 1;
    config.params.video.max_unit_size = 1000000;
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    ASSERT_EQ(pipe.pipe(), 0);
    EXPECT_STREQ(pipe.name(), "Tp00");
    EXPECT_EQ(pipe.prores_mode(), 2);
    EXPECT_EQ(pipe.payload_size(), 1448);
    // 1448-byte payload in bits 8-18 and the ProRes bit 21.
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x40), (1448u << 8) | (1u << 21));
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x80), 0u); // no raster for ProRes
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x90), 50u);
    // ceil(1000000 / 1448) = 691 packets per stream, two streams.
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x94), 1382u | 0x80000000u);
    // 20e6 * 200 / 1382 / 1000 = 2894.4.
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x88), 2894u | 0x80000000u);
    EXPECT_EQ(regs->at(kTxVideo, 0, 0xC0), 1000000u);
}

constexpr std::uint64_t kRxJxs = 0x12000, kRxHitless = 0x10C00;

TEST(N6kSt2110, JpegXsReceiveProgramsTheDecoderAndHitlessOncePerPipe)
{
    auto regs = makeCard();
    regs->seed(kRxJxs, 1, 0x1F04, 10u << 20); // up to 10 bits per pixel
    qvn_media_config config = videoConfig(QVN_FRAME_RATE_50I, QVN_RESOLUTION_1920X1080);
    config.params.video.format = 2;
    config.params.video.interlace = 1;
    config.params.video.card_param = 7;
    config.params.video.bits_per_pixel = 103.0f; // JPEG XS at 3 bits per pixel
    {
        n6k_st2110 pipe(1, true, &config, kClock, regs);
        ASSERT_EQ(pipe.pipe(), 1);
        EXPECT_STREQ(pipe.name(), "Rj01");
        // Reset pulse of pipe 1.
        EXPECT_EQ(regs->at(kRxJxs, 1, 0x14), 0u);
        // Field geometry: 540 lines of 1920.
        EXPECT_EQ(regs->at(kRxJxs, 1, 0x1084), (1920u << 16) | 540u);
        EXPECT_EQ(regs->at(kRxJxs, 1, 0x105C), 7u);
        EXPECT_EQ(regs->at(kRxJxs, 1, 0x104C), 1u);
        // Interlaced, field rate 50, bit 28 and the JPEG XS bit 12.
        EXPECT_EQ(regs->at(kRxVideo, 1, 0x40), 0x100u | (50u << 16) | (1u << 28) | (1u << 12));
        EXPECT_EQ(regs->at(kRxHitless, 1, 0x84), 0x1Du);
        EXPECT_EQ(regs->at(kRxHitless, 1, 0x88), 8u);
        ASSERT_TRUE(pipe.start());
        EXPECT_EQ(regs->at(kRxJxs, 1, 0x1038), 1u);
        EXPECT_EQ(regs->at(kRxHitless, 1, 0x40), 1u);
        expectSelectsRestored(*regs);
    }
    regs->seed(kRxHitless, 1, 0x84, 0);
    n6k_st2110 again(1, true, &config, kClock, regs);
    EXPECT_EQ(regs->at(kRxHitless, 1, 0x84), 0u); // initialised once per process
}

TEST(N6kSt2110, JpegXsCodecThatNeverReadiesFailsReceiveConfigurationButNotStop)
{
    auto regs = makeCard();
    regs->jxs_ready = false;
    regs->seed(kRxJxs, 0, 0x1F04, 10u << 20);
    regs->seed(0x2000, 0, 0x1F04, 10u << 20);
    qvn_media_config config = videoConfig(QVN_FRAME_RATE_50P, QVN_RESOLUTION_1920X1080);
    config.params.video.format = 2;
    config.params.video.bits_per_pixel = 3.0f;
    n6k_st2110 rx(0, true, &config, kClock, regs);
    EXPECT_EQ(rx.pipe(), -1);
    expectSelectsRestored(*regs);

    n6k_st2110 tx(0, false, &config, kClock, regs);
    ASSERT_EQ(tx.pipe(), 0);
    EXPECT_EQ(tx.payload_size(), 1408);
    ASSERT_TRUE(tx.start());
    EXPECT_TRUE(tx.stop()); // logged, not failed
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, JpegXsAboveTheCodecLimitIsRefused)
{
    auto regs = makeCard();
    regs->seed(kRxJxs, 0, 0x1F04, 4u << 20);
    qvn_media_config config = videoConfig(QVN_FRAME_RATE_50P, QVN_RESOLUTION_1920X1080);
    config.params.video.format = 2;
    config.params.video.bits_per_pixel = 5.0f;
    n6k_st2110 pipe(0, true, &config, kClock, regs);
    EXPECT_EQ(pipe.pipe(), -1);
}

TEST(N6kSt2110, SendVideoKeepsForeignControlBitsAndClearsEnable)
{
    auto regs = makeCard();
    regs->seed(kTxVideo, 0, 0x40, 0xFFFFFFFF);
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    // Kept 0xFFC8007E, then payload / 5 = 240 in bits 8-18.
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x40), 0xFFC8007Eu | (240u << 8));
}

TEST(N6kSt2110, UhdWithoutCapabilityFailsThePipe)
{
    auto regs = makeCard();
    regs->seed(kTxVideo + 0x04, 8);
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_50P, QVN_RESOLUTION_3840X2160);
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    EXPECT_EQ(pipe.pipe(), -1);
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, PipeBeyondTheBlockCountIsRefused)
{
    auto regs = makeCard();
    const qvn_media_config config = audioConfig(2, 1000);
    n6k_st2110 pipe(8, false, &config, kClock, regs);
    EXPECT_EQ(pipe.pipe(), -1);
    n6k_st2110 negative(-1, false, &config, kClock, regs);
    EXPECT_EQ(negative.pipe(), -1);
}

TEST(N6kSt2110, ReceiveVideoRasterAndRate)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    regs->seed(kRxVideo, 1, 0x5C, 0xABCD);
    n6k_st2110 pipe(1, true, &config, kClock, regs);
    ASSERT_EQ(pipe.pipe(), 1);
    // Rate 59 in bits 16-23, bit 28 set for an uncompressed pipe.
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x40), 0x103B0000u);
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x5C), 0u);
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x80), 0x07800438u);
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x84), 4800u * 1080u);
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x88), 4800u);
    expectSelectsRestored(*regs);
}

struct AudioCase {
    const char* name;
    std::uint8_t channels;
    std::uint32_t packet_us;
    std::uint32_t control;
};
void PrintTo(const AudioCase& c, std::ostream* out)
{
    *out << c.name;
}

// Channel count in bits 8-14; 125 us packets set bits 17-18, 1 ms packets
// bits 20-21; 1 ms packets of more than 10 channels fall back to 125 us.
const AudioCase kAudioCases[] = {
    {"ch16_1ms_falls_back", 16, 1000, 0x00061000},
    {"ch8_125us", 8, 125, 0x00060800},
    {"ch2_1ms", 2, 1000, 0x00300200},
    {"ch10_1ms", 10, 1000, 0x00300A00},
};

class AudioImage : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioImage, ControlWordHoldsChannelsAndPacketTime)
{
    const AudioCase& c = GetParam();
    auto regs = makeCard();
    regs->seed(kTxAudio, 5, 0x40, 0x00000001);
    const qvn_media_config config = audioConfig(c.channels, c.packet_us);
    n6k_st2110 pipe(5, false, &config, kClock, regs);
    ASSERT_EQ(pipe.pipe(), 5);
    EXPECT_EQ(regs->at(kTxAudio, 5, 0x40), c.control);
    expectSelectsRestored(*regs);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioImage, ::testing::ValuesIn(kAudioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(N6kSt2110, ReceiveAudioClearsItsCounterBits)
{
    auto regs = makeCard();
    regs->seed(kRxAudio, 2, 0x40, 0xFFFFFFFF);
    regs->seed(kRxAudio, 2, 0x5C, 0xFFFF);
    const qvn_media_config config = audioConfig(8, 125);
    n6k_st2110 pipe(2, true, &config, kClock, regs);
    // Kept bits 1-3, 6, 7, 15, 24-31; 8 channels; 125 us.
    EXPECT_EQ(regs->at(kRxAudio, 2, 0x40), 0xFF0080CEu | 0x0800u | 0x60000u);
    EXPECT_EQ(regs->at(kRxAudio, 2, 0x5C), 0xFFFFu & ~0x11Fu);
    EXPECT_DOUBLE_EQ(pipe.period_ns(), 4e6);
}

qvn_net_device device(std::uint32_t address, std::int16_t vlan)
{
    qvn_net_device d;
    d.address = address;
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int i = 0; i < 6; ++i) {
        d.mac[i] = mac[i];
    }
    d.vlan_id = vlan;
    return d;
}

qvn_ip_config twoLegs()
{
    qvn_ip_config ip;
    ip.enabled[0] = ip.enabled[1] = 1;
    ip.dst_addr[0] = 0xEF810102; // 239.129.1.2
    ip.dst_addr[1] = 0xEF820304; // 239.130.3.4
    ip.dst_port[0] = 5004;
    ip.dst_port[1] = 5006;
    ip.src_port[0] = 6000;
    ip.src_port[1] = 6002;
    ip.payload_type = 96;
    return ip;
}

TEST(N6kSt2110, SendLegsCarryMulticastMacAddressesPortsAndVlan)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(1, false, &config, kClock, regs);
    const qvn_net_device primary = device(0xC0A80A05, -1);
    const qvn_net_device secondary = device(0xC0A81405, 100);
    const qvn_net_device* devices[2] = {&primary, &secondary};
    const qvn_ip_config ip = twoLegs();
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));

    EXPECT_EQ(regs->at(kTxVideo, 1, 0x54), 96u << 16);
    // 239.129.1.2 -> 01:00:5E:01:01:02 in the MAC register layout.
    EXPECT_EQ(regs->at64(kTxIp, 1, 0x40), 0x5E01010200000100ull);
    // 02:11:22:33:44:55.
    EXPECT_EQ(regs->at64(kTxIp, 1, 0x48), 0x2233445500000211ull);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x58), 0x40000000u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x5C), 0xC0A80A05u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x60), 0xEF810102u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x78), (6000u << 16) | 5004u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x84), 0x81000000u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x80), 0u);
    // Secondary leg: select 1 | 0x400; 239.130.3.4 -> 01:00:5E:02:03:04.
    EXPECT_EQ(regs->at64(kTxIp, 0x401, 0x40), 0x5E02030400000100ull);
    EXPECT_EQ(regs->at(kTxIp, 0x401, 0x60), 0xEF820304u);
    EXPECT_EQ(regs->at(kTxIp, 0x401, 0x84), 0x81000000u | 100u);
    EXPECT_EQ(regs->at(kTxIp, 0x401, 0x80), 0x2u);
    EXPECT_EQ(regs->plain(kTxLegs + 0x08), 0x10001u);
    expectSelectsRestored(*regs);

    ASSERT_TRUE(pipe.start());
    EXPECT_EQ(regs->at(kTxVideo, 1, 0x40) & 3u, 3u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x80), 0x1u);
    EXPECT_EQ(regs->at(kTxIp, 0x401, 0x80), 0x3u);
    EXPECT_EQ(regs->at(kTxVideo, 1, 0x54) & 0xFFFFu, 0u);
    ASSERT_TRUE(pipe.stop());
    EXPECT_EQ(regs->at(kTxVideo, 1, 0x40) & 1u, 0u);
    EXPECT_EQ(regs->at(kTxIp, 1, 0x80) & 1u, 0u);
    EXPECT_EQ(regs->at(kTxIp, 0x401, 0x80) & 1u, 0u);
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, SwapProgramsThePrimaryLegFromTheSecondEntry)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device b = device(0x0A000002, -1);
    const qvn_net_device* devices[2] = {&a, &b};
    const qvn_ip_config ip = twoLegs();
    ASSERT_TRUE(pipe.ip_config(&ip, devices, true));
    EXPECT_EQ(regs->at(kTxIp, 0, 0x60), 0xEF820304u);
    EXPECT_EQ(regs->at(kTxIp, 0, 0x5C), 0x0A000002u);
    EXPECT_EQ(regs->at(kTxIp, 0x400, 0x60), 0xEF810102u);
}

TEST(N6kSt2110, EnabledLegWithoutInterfaceFails)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device* devices[2] = {&a, nullptr};
    const qvn_ip_config ip = twoLegs();
    EXPECT_FALSE(pipe.ip_config(&ip, devices, false));
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, ReconfigurationWithoutTheSecondLegTakesItOutOfUse)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(2, false, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device b = device(0x0A000002, -1);
    const qvn_net_device* devices[2] = {&a, &b};
    qvn_ip_config ip = twoLegs();
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));
    EXPECT_EQ(regs->plain(kTxLegs + 0x08), 0x10001u);
    ip.enabled[1] = 0;
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));
    EXPECT_EQ(regs->plain(kTxLegs + 0x08), 0x1u);
    EXPECT_FALSE(pipe.leg_used(1));
    ASSERT_TRUE(pipe.start());
    EXPECT_EQ(regs->at(kTxIp, 2, 0x80) & 1u, 1u);
    EXPECT_EQ(regs->at(kTxIp, 0x402, 0x80) & 1u, 0u);
}

// The leg-enable word is one per card and direction: a one-leg pipe takes
// the second leg out of use only when no other running pipe, of any
// essence, runs on it; a pipe configured meanwhile gets it back at start.
TEST(N6kSt2110, AOneLegPipeLeavesTheSecondLegToTheRunningPipesOnIt)
{
    struct Case {
        const char* name;
        bool receive;
        bool otherAudio;   // the two-leg pipe carries audio, not video
        bool otherRunning; // the two-leg pipe has started (and not stopped)
        std::uint32_t legsAfter;
    };
    const Case cases[] = {
        {"send, video running", false, false, true, 0x10001u},
        {"send, audio running", false, true, true, 0x10001u},
        {"send, other stopped", false, false, false, 0x1u},
        {"receive, video running", true, false, true, 0x10001u},
        {"receive, other stopped", true, false, false, 0x1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = makeCard();
        const std::uint64_t legs = (c.receive ? kRxLegs : kTxLegs) + 0x08;
        const qvn_net_device a = device(0x0A000001, -1);
        const qvn_net_device b = device(0x0A000002, -1);
        const qvn_net_device* devices[2] = {&a, &b};
        qvn_media_config audio;
        audio.media_type = 1;
        audio.params.audio.value0 = 1000;
        audio.params.audio.channels = 2;
        audio.split.chunk = 1;
        audio.depth = 2;
        const qvn_media_config video = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
        n6k_st2110 other(3, c.receive, c.otherAudio ? &audio : &video, kClock, regs);
        const qvn_ip_config two = twoLegs();
        ASSERT_TRUE(other.ip_config(&two, devices, false));
        ASSERT_TRUE(other.start());
        if (!c.otherRunning) {
            ASSERT_TRUE(other.stop());
        }
        n6k_st2110 pipe(1, c.receive, &video, kClock, regs);
        qvn_ip_config one = twoLegs();
        one.enabled[1] = 0;
        ASSERT_TRUE(pipe.ip_config(&one, devices, false));
        EXPECT_EQ(regs->plain(legs), c.legsAfter);
        expectSelectsRestored(*regs);
        if (!c.otherRunning) {
            // Started again, the two-leg pipe takes its second leg back.
            ASSERT_TRUE(other.start());
            EXPECT_EQ(regs->plain(legs), 0x10001u);
        }
    }
}

TEST(N6kSt2110, ReceiveLegFiltersAndMatchBits)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(1, true, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, 7);
    const qvn_net_device* devices[2] = {&a, nullptr};
    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF010101;
    ip.src_addr[0] = 0x0A000005;
    ip.dst_port[0] = 5004;
    ip.payload_type = 98;
    ip.playout_delay_us = 10000;
    regs->seed(kRxIp, 1, 0xA0, 0x12340000);
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));
    EXPECT_EQ(regs->at(kRxIp, 1, 0x80), 0x0A000005u);
    EXPECT_EQ(regs->at(kRxIp, 1, 0x90), 0xEF010101u);
    EXPECT_EQ(regs->at(kRxIp, 1, 0xA0), 0x12340000u | 5004u); // source port half kept
    EXPECT_EQ(regs->at(kRxIp, 1, 0xA4), 98u);
    EXPECT_EQ(regs->at(kRxIp, 1, 0xA8), 7u);
    // Match source address, destination address, destination port, payload
    // type and VLAN (bits 1, 2, 4, 5, 6); not enabled before start.
    EXPECT_EQ(regs->at(kRxIp, 1, 0x40), 0x76u);
    // 10 ms at 90 ticks per ms, no playout flag.
    EXPECT_EQ(regs->at(kRxVideo, 1, 0x54), 900u);
    EXPECT_EQ(regs->plain(kRxLegs + 0x08), 0x1u);
    ASSERT_TRUE(pipe.start());
    EXPECT_EQ(regs->at(kRxIp, 1, 0x40), 0x77u);
    expectSelectsRestored(*regs);
}

struct PlayoutCase {
    const char* name;
    std::uint32_t delay_us;
    std::uint8_t flag;
    bool accepted;
    std::uint32_t word;
};
void PrintTo(const PlayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

// 1080p59.94 receive, 4 buffers, divisor 1 (T = 16683333.33 ns):
// - flag off: d = P; offset = 90 * P / 1000 ticks, at most 65535;
// - flag on: d = P - 16683 us, at most 4 * 16683 - 2 * 16683 = 33367 us;
//   40000 us gives d = 23317, 2098.53 + 0.5 -> 2099 ticks.
const PlayoutCase kPlayoutCases[] = {
    {"plain_10ms", 10000, 0, true, 900},
    {"plain_too_large", 800000, 0, false, 0},
    {"flag_40ms", 40000, 1, true, (1u << 24) | 2099u},
    {"flag_too_large", 60000, 1, false, 0},
    {"flag_too_small_becomes_one_tick", 1000, 1, true, (1u << 24) | 1u},
};

class Playout : public ::testing::TestWithParam<PlayoutCase> {};

TEST_P(Playout, OffsetInTicks)
{
    const PlayoutCase& c = GetParam();
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(0, true, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device* devices[2] = {&a, nullptr};
    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF010101;
    ip.playout_delay_us = c.delay_us;
    ip.flags = c.flag;
    EXPECT_EQ(pipe.ip_config(&ip, devices, false), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(regs->at(kRxVideo, 0, 0x54), c.word);
    }
    expectSelectsRestored(*regs);
}

INSTANTIATE_TEST_SUITE_P(Delays, Playout, ::testing::ValuesIn(kPlayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(N6kSt2110, AncillaryPipeUsesItsOwnLegSelection)
{
    auto regs = makeCard();
    regs->seed(kTxAnc, 2, 0x40, 0x5);
    qvn_media_config config;
    config.media_type = 2;
    n6k_st2110 pipe(2, false, &config, kClock, regs);
    ASSERT_EQ(pipe.pipe(), 2);
    EXPECT_EQ(regs->at(kTxAnc, 2, 0x40), 0x4u);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device* devices[2] = {&a, nullptr};
    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF000001;
    ip.dst_port[0] = 5010;
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));
    // Ancillary legs are selected with pipe | 0x200; no essence part.
    EXPECT_EQ(regs->at(kTxIp, 0x202, 0x60), 0xEF000001u);
    EXPECT_EQ(regs->at(kTxAnc, 2, 0x54), 0u);
    ASSERT_TRUE(pipe.start());
    EXPECT_EQ(regs->at(kTxAnc, 2, 0x40), 0x7u);
    EXPECT_EQ(regs->at(kTxIp, 0x202, 0x80) & 1u, 1u);
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, AudioLegsAreSelectedWithTheAudioBit)
{
    auto regs = makeCard();
    const qvn_media_config config = audioConfig(2, 1000);
    n6k_st2110 pipe(4, false, &config, kClock, regs);
    const qvn_net_device a = device(0x0A000001, -1);
    const qvn_net_device b = device(0x0A000002, -1);
    const qvn_net_device* devices[2] = {&a, &b};
    const qvn_ip_config ip = twoLegs();
    ASSERT_TRUE(pipe.ip_config(&ip, devices, false));
    EXPECT_EQ(regs->at(kTxIp, 0x104, 0x60), 0xEF810102u);
    EXPECT_EQ(regs->at(kTxIp, 0x504, 0x60), 0xEF820304u);
    EXPECT_EQ(regs->at(kTxAudio, 4, 0x54), 96u << 16);
}

TEST(N6kSt2110, ResetStepRunsWithThePipeDisabled)
{
    auto regs = makeCard();
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    n6k_st2110 pipe(0, false, &config, kClock, regs);
    int runs = 0;
    std::uint32_t seen = 0xFFFFFFFF;
    pipe.do_reseting_zer([&] {
        ++runs;
        seen = regs->at(kTxVideo, 0, 0x40);
    });
    EXPECT_EQ(runs, 0); // not enabled: nothing to do
    ASSERT_TRUE(pipe.start());
    pipe.do_reseting_zer([&] {
        ++runs;
        seen = regs->at(kTxVideo, 0, 0x40);
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen & 1u, 0u);
    EXPECT_EQ(regs->at(kTxVideo, 0, 0x40) & 1u, 1u);
    expectSelectsRestored(*regs);
}

TEST(N6kSt2110, DmaChannelIndexCountsEssencesInOrder)
{
    auto regs = makeCard();
    regs->seed(kTxVideo + 0x04, 4 | (1u << 24));
    regs->seed(kTxAudio + 0x04, 6);
    regs->seed(kRxVideo + 0x04, 3);
    const qvn_media_config video = videoConfig(QVN_FRAME_RATE_59_94P, QVN_RESOLUTION_1920X1080);
    const qvn_media_config audio = audioConfig(2, 1000);
    n6k_st2110 txVideo(1, false, &video, kClock, regs);
    n6k_st2110 txAudio(1, false, &audio, kClock, regs);
    n6k_st2110 rxVideo(1, true, &video, kClock, regs);
    n6k_st2110 rxAudio(1, true, &audio, kClock, regs);
    EXPECT_EQ(txVideo.add_essence_offset(1, regs), 1);
    EXPECT_EQ(txAudio.add_essence_offset(1, regs), 4 + 1);
    EXPECT_EQ(rxVideo.add_essence_offset(1, regs), 4 + 6 + 1);
    EXPECT_EQ(rxAudio.add_essence_offset(1, regs), 4 + 6 + 3 + 1);
}

} // namespace
