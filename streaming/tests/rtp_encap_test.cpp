/*
 * Writes ancillary data payloads into a FIFO, lets qvn_encap turn them into RTP packets, and
 * compares what reaches a capturing backend with packets built separately by the RFC 8331 helper.
 * Rig::put writes one packet's payload as one element, and the last flag closes a unit. Nothing is
 * sent until play is called, either through Rig::pump or directly, with the time passed in by the
 * test. The backend appends to Rig::sent under a mutex.
 */
#include "streaming/core/rtp/qvn_encap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/tests/support/rfc8331_builder.h"
#include "streaming/tests/support/rtp_test_backends.h"
#include "tests/support/eventually.h"

namespace {

namespace rfc = test::rfc8331;

std::vector<std::uint8_t> payloadOf(int unit, int index, std::size_t words = 4)
{
    rfc::AncPacket p;
    p.line = static_cast<std::uint16_t>(10 + index);
    p.did = 0x60;
    p.sdid = 0x60;
    // Length and value vary with the index, so packets of a unit differ: unit 1, index 2 has 4 + 2
    // = 6 data words of 1 * 7 + 2 = 9.
    p.udw.assign(words + static_cast<std::size_t>(index), static_cast<std::uint8_t>(unit * 7 + index));
    return rfc::payload({p, p}, static_cast<std::uint8_t>(index % 4));
}

std::uint32_t be32(const std::uint8_t* p)
{
    // The casts keep the shifts unsigned; a plain byte would be promoted to signed int, and a
    // first byte of 0x80 or more would reach its sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The list, its mutex and the backend pointer are declared before encap because the backend's
// callback uses them; they are therefore destroyed after it.
struct Rig {
    qvn_fifo fifo{QVN_FIFO_READ_TO_WRITE};
    std::vector<test::SentPacket> sent;
    std::mutex sentMutex;
    test::CaptureBackend* backend = nullptr;
    qvn_encap encap{[this] {
        auto b = std::make_unique<test::CaptureBackend>([this](const test::SentPacket& p) {
            std::lock_guard lock(sentMutex);
            sent.push_back(p);
        });
        // A borrowed pointer: ownership goes to the caller with the return, so it may be used only
        // while encap keeps the backend.
        backend = b.get();
        return b;
    }};
    std::vector<std::uint8_t> cuda{0};
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};

    explicit Rig(int core = 0, std::uint8_t pt0 = 96, std::uint8_t pt1 = 97, bool both = true)
    {
        fifo.set_name("tx_anc_app");
        fifo.set_element_type(QVN_FIFO_HOST0);
        fifo.config_size(512);
        fifo.set_row_size(200);
        media.anc.frame_rate = QVN_FRAME_RATE_50P;
        ip.enabled[0] = 1;
        ip.enabled[1] = both ? 1 : 0;
        ip.payload_type[0] = pt0;
        ip.payload_type[1] = pt1;
        encap.set_sys_conf(&cuda, core, QVN_MEDIA_ANC, QVN_MEMORY_HOST, &dev, 10, 0);
        encap.set_media_conf(&media);
        encap.set_rtp_fifo(&fifo);
        encap.set_ip_conf(&ip);
        static_cast<qvn_capsulation_if&>(encap).start();
        fifo.start();
    }

    // As the ANC stream writes one packet: its payload in one element.
    void put(const std::vector<std::uint8_t>& payload, std::uint32_t ts, std::uint64_t time, bool last,
             std::uint32_t dataSize = 0)
    {
        fifo.write_start();
        fifo.write_rtp_timestamp(ts);
        fifo.write_ptp_time(time);
        fifo.set_anc_last_packet_flag(last);
        std::memcpy(fifo.get_write_ptr(), payload.data(), payload.size());
        // A non-zero dataSize changes only the size reported for the element; the whole payload
        // has been copied by then and must fit the 512 bytes configured above.
        fifo.write_end(dataSize != 0 ? dataSize : static_cast<std::uint32_t>(payload.size()));
    }

    void pump(std::uint64_t now = 1000)
    {
        // Waiting states retry after 200 us of the clock given to play.
        for (int i = 0; i < 200; ++i) {
            encap.play(now);
            // Steps of 300 us are longer than the retry time, so a waiting state can move on at
            // each call.
            now += 300000;
        }
    }
};

TEST(QvnEncap, UnitBecomesRfc8331PacketsWithTheMarkerOnTheLast)
{
    Rig rig;
    const std::uint32_t ts = 0xFFFFFF00u;
    for (int k = 0; k < 3; ++k) {
        rig.put(payloadOf(1, k), ts, 5000000000ull, k == 2);
    }
    rig.pump();
    ASSERT_EQ(rig.sent.size(), 3u);
    // The test does not choose the SSRC, so it is taken from the first packet; the comparison then
    // shows that all three share it.
    const std::uint32_t ssrc = be32(rig.sent[0].bytes.data() + 8);
    for (int k = 0; k < 3; ++k) {
        rfc::RtpFields f;
        f.marker = k == 2;
        f.payloadType = 96;  // the primary leg's; a leg of another type gets its own from the backend
        f.sequence = static_cast<std::uint32_t>(k);
        f.timestamp = ts;
        f.ssrc = ssrc;
        EXPECT_EQ(rig.sent[k].bytes, rfc::rtpPacket(f, payloadOf(1, k))) << "packet " << k;
        EXPECT_EQ(rig.sent[k].time, 5000000000ull);
    }
    qvn_capsulation_status st;
    rig.encap.get_status(&st);
    EXPECT_EQ(st.words[3], 3u);
}

TEST(QvnEncap, IncompleteUnitWaitsForItsLastPacket)
{
    Rig rig;
    rig.put(payloadOf(2, 0), 100, 0, false);
    rig.pump();
    EXPECT_TRUE(rig.sent.empty());
    rig.put(payloadOf(2, 1), 100, 0, true);
    rig.pump();
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[1].bytes[1] & 0x80, 0x80);
    EXPECT_EQ(rig.sent[0].bytes[1] & 0x80, 0);
}

TEST(QvnEncap, SequenceRunsOnAcrossUnitsAndCarriesIntoTheExtendedNumber)
{
    Rig rig;
    // Two more than 65536, so that the low 16 bits wrap: packet 65536 carries 1 in the extended
    // part and 0 in the RTP field.
    constexpr std::uint32_t kUnits = 65538;
    std::uint64_t now = 1000;
    for (std::uint32_t u = 0; u < kUnits; ++u) {
        rig.put(payloadOf(0, 0, 1), u, 0, true);
        // The FIFO has 200 rows, so each unit is played out before the next is written. The clock
        // runs on across units.
        for (int i = 0; i < 8; ++i) {
            rig.encap.play(now += 300000);
        }
    }
    ASSERT_EQ(rig.sent.size(), kUnits);
    for (std::uint32_t u : {0u, 1u, 65535u, 65536u, 65537u}) {
        const std::uint8_t* h = rig.sent[u].bytes.data();
        const std::uint32_t seq = static_cast<std::uint32_t>(h[12] << 24 | h[13] << 16 | h[2] << 8 | h[3]);
        EXPECT_EQ(seq, u);
        EXPECT_EQ(be32(h + 4), u);
    }
}

TEST(QvnEncap, PayloadTypeFollowsTheEnabledLegs)
{
    struct Row {
        bool both;
        std::uint8_t pt0, pt1, expected;
    };
    for (const Row& r : {Row{true, 96, 97, 96}, Row{false, 98, 97, 98}}) {
        Rig rig(0, r.pt0, r.pt1, r.both);
        rig.put(payloadOf(3, 0), 1, 0, true);
        rig.pump();
        ASSERT_EQ(rig.sent.size(), 1u);
        EXPECT_EQ(rig.sent[0].bytes[1] & 0x7F, r.expected);
    }
}

// The Length field is the writer's: the packet never takes more than the
// element holds, and says how much it took.
TEST(QvnEncap, LengthFieldBeyondTheElementIsCut)
{
    Rig rig;
    std::vector<std::uint8_t> p = payloadOf(4, 0);
    // Claims a length of 65535 while the element is reported as 30 bytes long.
    p[0] = 0xFF;
    p[1] = 0xFF;
    rig.put(p, 7, 0, true, 30);
    rig.pump();
    ASSERT_EQ(rig.sent.size(), 1u);
    const auto& b = rig.sent[0].bytes;
    // The 14 bytes are the RTP header (12) and the extended sequence number (2). The Length
    // written is 30 - 6 = 24, as it leaves out the payload header.
    ASSERT_EQ(b.size(), 14u + 30u);
    EXPECT_EQ(b[14] << 8 | b[15], 24);
    EXPECT_TRUE(std::equal(b.begin() + 16, b.end(), p.begin() + 2));
}

TEST(QvnEncap, UnitWithoutLastFlagEndsAtThePacketLimit)
{
    Rig rig;
    for (int k = 0; k < 40; ++k) {
        rig.put(payloadOf(5, 0, 1), 9, 0, false);
    }
    rig.pump();
    // Only the first 32 of the 40 packets are certain to go out; the limit closes their unit with
    // a marker on packet 31, counting from 0.
    ASSERT_GE(rig.sent.size(), 32u);
    EXPECT_EQ(rig.sent[31].bytes[1] & 0x80, 0x80);
    for (int k = 0; k < 31; ++k) {
        EXPECT_EQ(rig.sent[k].bytes[1] & 0x80, 0);
    }
    EXPECT_EQ(rig.backend->refused, 0u);
}

TEST(QvnEncap, ZeroCopyWritingIsRefused)
{
    Rig rig;
    std::vector<qvn_fifo_element_wr> list;
    try {
        rig.encap.get_write_ptr(list);
        ADD_FAILURE() << "accepted";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.num()), QVN_ERR_UNEXPECTED);
    }
}

// Unpinned, an idle packetiser waits on its FIFO: a second of play calls on
// an empty FIFO is a few hundred calls, not millions. The bound only holds
// the loop down; a slow machine makes fewer calls, never more.
TEST(QvnEncap, IdleUnpinnedPacketiserWaitsOnTheFifo)
{
    Rig rig(-1);
    rig.fifo.enable_read_select(true);
    std::uint64_t calls = 0;
    // The 200 ms are real time, unlike the constant clock value given to play, because the wait
    // itself is measured.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        rig.encap.play(1000);
        ++calls;
    }
    EXPECT_LT(calls, 1000u);
    // ...and a written unit still goes out at once.
    std::thread writer([&] { rig.put(payloadOf(6, 0), 1, 0, true); });
    // Joined before polling starts, so the unit is completely written when play looks for it.
    writer.join();
    EXPECT_TRUE(test::eventually([&] {
        rig.encap.play(1000);
        // Locked only after play has returned: the backend's callback takes the same mutex, which
        // is not recursive.
        std::lock_guard lock(rig.sentMutex);
        return rig.sent.size() == 1;
    }));
}

}  // namespace
