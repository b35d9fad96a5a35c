// The per-packet backends that move nothing: what each operation answers,
// and that a packetiser and a de-packetiser over them keep running without
// sending, receiving or failing.

#include "streaming/zir/rtp/qvn_rtp_rmx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "streaming/core/rtp/qvn_decap.h"
#include "streaming/core/rtp/qvn_encap.h"
#include "streaming/tests/support/rfc8331_builder.h"

namespace {

namespace rfc = test::rfc8331;

// Both configuration tests loop over this list, so a media type left out here goes unchecked for
// sender and receiver alike.
const qvn_media_type_t kMediaTypes[] = {QVN_MEDIA_VIDEO, QVN_MEDIA_AUDIO, QVN_MEDIA_ANC, QVN_MEDIA_JPEGXS};

TEST(QvnSndRmx, HandsOutNothingAndCommitsNothing)
{
    qvn_snd_rmx snd;
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    // Every media type is taken: there is nothing to refuse.
    for (qvn_media_type_t type : kMediaTypes) {
        EXPECT_NO_THROW(snd.set_sys_conf(type, &dev, false, 10, 32, 0, 0, 512, 0, 14)) << type;
    }
    EXPECT_NO_THROW(snd.set_media_conf(&media));
    EXPECT_NO_THROW(snd.set_ip_conf(&ip));
    EXPECT_EQ(snd.start(), 0);

    // The pointers start at real, distinct addresses, so a call that nulls or swaps one of them
    // shows up in the comparisons below.
    std::uint8_t marker[2] = {};
    std::uint16_t size = 0;
    std::uint8_t* hdr = &marker[0];
    std::uint8_t* payload = &marker[1];
    std::uint16_t* sizes = &size;
    EXPECT_EQ(snd.get_next_chunk(hdr, payload), 2u);
    EXPECT_EQ(snd.get_next_chunk_dynamic(3, hdr, payload, sizes), 2u);
    EXPECT_EQ(hdr, &marker[0]);
    EXPECT_EQ(payload, &marker[1]);
    EXPECT_EQ(sizes, &size);
    bool late = false;
    EXPECT_EQ(snd.commit_chunk(1000, 0, late), 2u);
    EXPECT_FALSE(late);

    qvn_snd_info info;
    // The fields are filled before the call because get_info is expected to write nothing: a
    // backend that cleared them to zero would fail the comparison just as one that wrote real
    // sizes would.
    info.hdr_size = 0xA5A5;
    info.payload_size = 0xA5A5;
    snd.get_info(info);
    EXPECT_EQ(info.hdr_size, 0xA5A5);
    EXPECT_EQ(info.payload_size, 0xA5A5);
    // 77 is there to show that the argument comes back as it was passed.
    int field = 77;
    EXPECT_NO_THROW(snd.set_frame_field_size_for_jxsv(4, field));
    EXPECT_EQ(field, 77);
    snd.debug_print(0, true);
    snd.player_unregister_cb();
    // Unregistering changes nothing either.
    EXPECT_EQ(snd.commit_chunk(1000, 0, late), 2u);
    snd.stop();
}

TEST(QvnRcvRmx, NeverHasAPacket)
{
    qvn_rcv_rmx rcv;
    qvn_dev_conf_t dev{};
    qvn_dbg_conf_t dbg{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    for (qvn_media_type_t type : kMediaTypes) {
        EXPECT_NO_THROW(rcv.set_sys_conf(type, &dev, 14, 512, 13, true)) << type;
    }
    rcv.set_dbg_conf(&dbg);
    rcv.set_media_conf(&media);
    EXPECT_EQ(rcv.set_ip_conf(&ip), 0);
    rcv.start();
    for (std::uint32_t leg = 0; leg < 2; ++leg) {
        // comp is filled in beforehand so that a refused request can be shown to leave it alone:
        // count stays 9 and hdr keeps pointing at byte.
        std::uint8_t byte = 0;
        qvn_rcv_comp comp;
        comp.hdr = &byte;
        comp.payload = &byte;
        comp.count = 9;
        EXPECT_FALSE(rcv.get_next_chunk(leg, comp)) << leg;
        EXPECT_EQ(comp.hdr, &byte);
        EXPECT_EQ(comp.count, 9u);
        EXPECT_EQ(rcv.get_payload_size(leg, 0), 0u);
        EXPECT_EQ(rcv.get_hdr_size(leg, 0), 0u);
    }
    // No packet will arrive to end a wait, so this has to return by itself or the test hangs.
    rcv.sleep_or_poll();
    qvn_rcv_info info;
    info.ring_size = 1234;
    info.hdr_stride = 14;
    rcv.get_info(info);
    EXPECT_EQ(info.ring_size, 1234u);
    EXPECT_EQ(info.hdr_stride, 14);
    rcv.player_unregister_cb();
    rcv.stop();
}

// A packetiser over the sender keeps its unit and waits for buffers that
// never come: nothing is counted as sent and nothing fails.
TEST(QvnSndRmx, PacketiserOverItKeepsItsUnit)
{
    qvn_fifo fifo{QVN_FIFO_READ_TO_WRITE};
    // The packetiser creates its backend through this factory, which is how the test puts the idle
    // sender under it; the dynamic_cast below confirms that it was used.
    qvn_encap encap{[] { return std::make_unique<qvn_snd_rmx>(); }};
    std::vector<std::uint8_t> cuda{0};
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};
    fifo.set_name("tx_anc_app");
    fifo.set_element_type(QVN_FIFO_HOST0);
    fifo.config_size(512);
    fifo.set_row_size(10);
    media.anc.frame_rate = QVN_FRAME_RATE_50P;
    ip.enabled[0] = 1;
    ip.payload_type[0] = 100;
    encap.set_sys_conf(&cuda, 0, QVN_MEDIA_ANC, QVN_MEMORY_HOST, &dev, 10, 0);
    encap.set_media_conf(&media);
    encap.set_rtp_fifo(&fifo);
    encap.set_ip_conf(&ip);
    static_cast<qvn_capsulation_if&>(encap).start();
    fifo.start();
    ASSERT_NE(dynamic_cast<qvn_snd_rmx*>(encap.backend()), nullptr);

    rfc::AncPacket p;
    p.udw.assign(4, 0x42);
    const std::vector<std::uint8_t> payload = rfc::payload({p});
    fifo.write_start();
    // The timestamps and the flag are set between write_start and write_end so that they belong to
    // this one unit, which write_end closes with its byte count.
    fifo.write_rtp_timestamp(1);
    fifo.write_ptp_time(0);
    fifo.set_anc_last_packet_flag(true);
    std::memcpy(fifo.get_write_ptr(), payload.data(), payload.size());
    fifo.write_end(static_cast<std::uint32_t>(payload.size()));

    std::uint64_t now = 1000;
    for (int i = 0; i < 100; ++i) {
        // The clock is advanced before each call, so the first play sees 301000 and the last
        // 30001000.
        encap.play(now += 300000);
    }
    qvn_capsulation_status st;
    encap.get_status(st, false);
    EXPECT_EQ(st.words[3], 0u) << "packets counted as sent";
    // State 2 after a hundred calls means that the packetiser still holds the unit and waits for a
    // buffer.
    EXPECT_EQ(encap.send_state(), 2u) << "the unit was dropped instead of kept";
    encap.player_unregister_cb();
    encap.stop();
}

TEST(QvnRcvRmx, DePacketiserOverItReceivesNothing)
{
    qvn_fifo fifo{QVN_FIFO_WRITE_TO_READ};
    qvn_decap decap{false, [] { return std::make_unique<qvn_rcv_rmx>(); }};
    std::vector<std::uint8_t> cuda{0};
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};
    fifo.set_name("rx_anc_app");
    fifo.set_element_type(QVN_FIFO_HOST0);
    // An element here is a whole anc_rx_slot, not plain payload bytes as on the sending side.
    fifo.config_size(sizeof(anc_rx_slot));
    fifo.set_row_size(13);
    media.anc.frame_rate = QVN_FRAME_RATE_50P;
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    ip.payload_type[0] = 100;
    ip.payload_type[1] = 100;
    // Unpinned: play asks the backend to wait, which returns at once.
    decap.set_sys_conf(&cuda, -1, QVN_MEDIA_ANC, QVN_MEMORY_HOST, &dev, 13, 0);
    decap.set_media_conf(&media);
    decap.set_rtp_fifo(&fifo);
    decap.set_ip_conf(&ip);
    decap.start();
    fifo.start();
    ASSERT_NE(dynamic_cast<qvn_rcv_rmx*>(decap.backend()), nullptr);
    for (int i = 0; i < 100; ++i) {
        // The times run from 1000 to 99001000, and play has to answer false at each of them, not
        // just at the first.
        EXPECT_FALSE(decap.play(1000 + static_cast<std::uint64_t>(i) * 1000000));
    }
    // State 0 together with two zero counters shows that the empty polls neither moved the
    // de-packetiser on nor were mistaken for packets.
    EXPECT_EQ(decap.state(), 0u);
    qvn_capsulation_status st;
    decap.get_status(st, false);
    EXPECT_EQ(st.words[qvn_decap::kReceived], 0u);
    EXPECT_EQ(st.words[qvn_decap::kReceived + 1], 0u);
    decap.stop();
}

// There is no result to check: the test passes when both calls return, and the second one shows
// that the call may be repeated.
TEST(QvnSegfaltInit, ReturnsAtOnce)
{
    qvn_segfalt_init();
    qvn_segfalt_init();
}

}  // namespace
