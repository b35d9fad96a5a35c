// The records of the card media devices without a card: port lock file
// contents, and the device records the IP-configuration functions make of
// a stream's public records.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/zir/device/qvn_util_zir.h"
#include "streaming/zir/device/zir_port_claim.h"

namespace {

// The lines follow the order of the fields: bandwidth with six decimals, VLAN, destination address
// and port, source address and port. Addresses are unsigned decimals of the host-order value, so
// 0xEF000001 is written as 4009754625; printed as signed it would come out negative.
TEST(PortClaim, WrittenAsSixLinesAndReadBack)
{
    const zir_port_claim claim{2490368000.5, 12, 0xEF000001u, 5004, 0xC0A80A02u, 5006};
    const std::string text = zir_port_claim_text(claim);
    EXPECT_EQ(text, "2490368000.500000\n12\n4009754625\n5004\n3232238082\n5006\n");
    zir_port_claim back;
    ASSERT_TRUE(zir_parse_port_claim(text, back));
    EXPECT_DOUBLE_EQ(back.bandwidth, claim.bandwidth);
    EXPECT_EQ(back.vlan, 12);
    EXPECT_EQ(back.dst_addr, claim.dst_addr);
    EXPECT_EQ(back.dst_port, 5004);
    EXPECT_EQ(back.src_addr, claim.src_addr);
    EXPECT_EQ(back.src_port, 5006);
}

// Most texts vary one value of an acceptable claim and sit just past its limit: VLAN 4096 and -2
// around the range -1 to 4095, 4294967296 = 2^32 for an address, 65536 = 2^16 for a port. In the
// last one, 600 spaces precede values that are all in range.
TEST(PortClaim, RefusesWhatNoDeviceWrites)
{
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"five values", "1\n-1\n1\n2\n3\n"},
        {"words", "fast\n-1\n1\n2\n3\n4\n"},
        {"negative bandwidth", "-1\n-1\n1\n2\n3\n4\n"},
        {"bandwidth beyond any port", "1e300\n-1\n1\n2\n3\n4\n"},
        {"VLAN above 4095", "1\n4096\n1\n2\n3\n4\n"},
        {"VLAN below -1", "1\n-2\n1\n2\n3\n4\n"},
        {"address above 32 bits", "1\n-1\n4294967296\n2\n3\n4\n"},
        {"port above 16 bits", "1\n-1\n1\n65536\n3\n4\n"},
        {"negative source port", "1\n-1\n1\n2\n3\n-4\n"},
        {"too long", std::string(600, ' ') + "1\n-1\n1\n2\n3\n4\n"},
    };
    for (const auto& c : cases) {
        zir_port_claim claim;
        // A mark for partial results. The text with source port -4 fails only at its sixth value,
        // after a good destination port of 2; a parser that stored values as it went would leave 2
        // here instead of 77.
        claim.dst_port = 77;
        EXPECT_FALSE(zir_parse_port_claim(c.text, claim)) << c.label;
        EXPECT_EQ(claim.dst_port, 77) << c.label << ": changed on refusal";
    }
}

// A public record with both paths enabled. The addresses, ports and payload types differ between
// the paths, so a mixed-up index shows in the comparisons.
qvn_ip_conf_v1_t publicIp()
{
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    ip.dst_addr[0] = 0xEF000001;
    ip.dst_addr[1] = 0xEF000002;
    ip.src_addr[0] = 0xC0A80A02;
    ip.src_addr[1] = 0xC0A81402;
    // The four ports are copied as one block; the record test reads them as destination ports of
    // paths 0 and 1 (5004, 5005), then source ports (6004, 6005).
    const std::uint16_t ports[4] = {5004, 5005, 6004, 6005};
    std::memcpy(ip.ports, ports, sizeof ports);
    ip.payload_type[0] = 96;
    ip.payload_type[1] = 98;
    ip.local_addr[0] = 0xC0A80B02;
    ip.local_addr[1] = 0xC0A81502;
    ip.playout_delay_ms = 40;
    return ip;
}

TEST(UtilZirRecords, IpRecordOfEachDirection)
{
    qvn_dev_conf_t dev{};
    // 5 has bits 0 and 2 set. The table below expects both in the record for received video, only
    // bit 0 for received ancillary data and neither when sending.
    dev.device_flag = 5;
    const qvn_ip_conf_v1_t ip = publicIp();
    // The source address is expected only when receiving, and the playout delay only for received
    // video, where 40 ms becomes 40000 us.
    const struct {
        const char* label;
        bool receive;
        qvn_media_type_t type;
        std::uint32_t src0;
        std::uint32_t delay;
        std::uint8_t flags;
    } cases[] = {
        {"send video", false, QVN_MEDIA_VIDEO, 0, 0, 0},
        {"receive video", true, QVN_MEDIA_VIDEO, 0xC0A80A02, 40000, 5},
        {"receive ancillary", true, QVN_MEDIA_ANC, 0xC0A80A02, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const qvn_ip_config r = qvn_util_zir_ip_record(c.receive, c.type, &dev, &ip);
        EXPECT_EQ(r.enabled[0], 1);
        EXPECT_EQ(r.dst_addr[1], 0xEF000002u);
        EXPECT_EQ(r.dst_port[0], 5004);
        EXPECT_EQ(r.dst_port[1], 5005);
        EXPECT_EQ(r.src_port[0], 6004);
        EXPECT_EQ(r.src_port[1], 6005);
        EXPECT_EQ(r.payload_type, 98);  // the secondary's, both enabled
        EXPECT_EQ(r.src_addr[0], c.src0);
        EXPECT_EQ(r.playout_delay_us, c.delay);
        EXPECT_EQ(r.flags, c.flags);
    }
    // With the secondary path off, the payload type comes from the primary: 96 instead of 98.
    qvn_ip_conf_v1_t primaryOnly = ip;
    primaryOnly.enabled[1] = 0;
    EXPECT_EQ(qvn_util_zir_ip_record(true, QVN_MEDIA_VIDEO, &dev, &primaryOnly).payload_type, 96);
}

TEST(UtilZirRecords, MediaRecordOfEachDirectionAndMedium)
{
    qvn_dev_conf_t dev{};
    dev.divide_count = 0;
    // 0x10004 is 65540, with a bit set above the low 16. A record that took the whole value would
    // not hold the 4 expected for the audio chunk.
    dev.audio_block_time = 0x10004;
    qvn_media_conf_t media{};
    media.video.rtp.format = 0;
    media.video.rtp.frame_rate = QVN_FRAME_RATE_59_94P;
    media.video.rtp.bits_per_pixel = 10.0f;
    // Only received video and audio are expected to be non-blocking, and only received streams
    // carry a depth.
    const struct {
        const char* label;
        bool receive;
        qvn_media_type_t type;
        std::uint8_t nonblocking;
        std::int8_t depth;
    } cases[] = {
        {"send video", false, QVN_MEDIA_VIDEO, 0, 0},
        {"receive video", true, QVN_MEDIA_VIDEO, 1, 6},
        {"receive audio", true, QVN_MEDIA_AUDIO, 1, 6},
        {"receive ancillary", true, QVN_MEDIA_ANC, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // 0x106 is 262, or 256 + 6. The depth of 6 expected for received streams is its low byte.
        const qvn_media_config r = qvn_util_zir_media_record(c.receive, c.type, 0x106, &dev, &media);
        EXPECT_EQ(r.media_type, static_cast<std::uint32_t>(c.type));
        EXPECT_EQ(r.nonblocking, c.nonblocking);
        EXPECT_EQ(r.depth, c.depth);
        if (c.type == QVN_MEDIA_VIDEO) {
            EXPECT_EQ(r.split.divisor, 1);  // 0 counts as 1
            EXPECT_EQ(r.params.video.frame_rate, QVN_FRAME_RATE_59_94P);
            EXPECT_FLOAT_EQ(r.params.video.bits_per_pixel, 10.0f);
        } else if (c.type == QVN_MEDIA_AUDIO) {
            EXPECT_EQ(r.split.chunk, 4);  // the low 16 bits
        } else {
            EXPECT_EQ(r.split.chunk, 0);
            EXPECT_EQ(r.params.raw[4], 0);  // only the rate word is taken
        }
    }
}

// Each refusal is identified by its result code and by the check number that tells which test in
// the code refused.
TEST(UtilZirRecords, RefusalsComeWithTheirCodesAndSites)
{
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip = publicIp();
    std::unique_ptr<qvn_media_device_if> device;
    qvn_media_device_if_rx* rx = nullptr;
    qvn_media_device_if_tx* tx = nullptr;
    qvn_media_buffer_map buffers;
    // Runs a call and returns the code and check number of the qvn_exception it throws; {0, 0}
    // means that nothing was thrown. Exceptions of other types are not caught.
    const auto code = [](auto&& call) {
        try {
            call();
        } catch (const qvn_exception& e) {
            return std::make_pair(static_cast<std::uint32_t>(e.num()), e.check());
        }
        return std::make_pair(0u, 0);
    };
    // Both paths are still enabled here, so the refusal is about the medium. The check number
    // differs by direction: 260 for receiving, 256 for sending.
    EXPECT_EQ(code([&] { qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_JPEGXS, 4, &dev, &media, &ip, device, rx); }),
              std::make_pair(QVN_ERR_NOT_SUPPORTED, 260));
    EXPECT_EQ(code([&] { qvn_util_zir_tx_set_ip_conf(QVN_MEDIA_JPEGXS, 4, &dev, &media, &ip, device, tx, buffers); }),
              std::make_pair(QVN_ERR_NOT_SUPPORTED, 256));
    // Now the medium is a supported one and no path is left. Both directions report the same check
    // number, 243.
    ip.enabled[0] = ip.enabled[1] = 0;
    EXPECT_EQ(code([&] { qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_VIDEO, 4, &dev, &media, &ip, device, rx); }),
              std::make_pair(QVN_ERR_BAD_ARGUMENT, 243));
    EXPECT_EQ(code([&] { qvn_util_zir_tx_set_ip_conf(QVN_MEDIA_VIDEO, 4, &dev, &media, &ip, device, tx, buffers); }),
              std::make_pair(QVN_ERR_BAD_ARGUMENT, 243));
    // None of the four refused calls may leave a device with the caller.
    EXPECT_FALSE(device);
}

}  // namespace
