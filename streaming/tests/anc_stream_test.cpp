/*
 * Drives ancillary-data streams end to end over test backends: the sender's packets are captured
 * and fed to a receiver on two legs, and units, status records and refusals are checked from
 * outside. The loopback fixture configures and starts both streams; a test then pushes units with
 * send, waits with select and collects the unit with read_anc. The first unit is spent on finding
 * the start of the stream, so tests that inspect received units send one ahead of those they
 * check. Refusals surface as exceptions, which codeOf turns into numbers that tables of cases can
 * compare.
 */
#include "streaming/core/stream/qvn_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"
#include "streaming/tests/support/rfc8331_builder.h"
#include "streaming/tests/support/rtp_test_backends.h"
#include "tests/support/eventually.h"

namespace {

namespace rfc = test::rfc8331;

// Turns a throwing call into a comparable code: a normal return gives QVN_SUCCESS, a qvn_exception
// gives its number. Other exception types pass through, so an unexpected kind of error is not
// mistaken for a refusal.
std::uint32_t codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return static_cast<std::uint32_t>(e.num());
    }
    return QVN_SUCCESS;
}

std::vector<std::uint8_t> payloadOf(int unit, int index)
{
    rfc::AncPacket p;
    p.line = static_cast<std::uint16_t>(12 + index);
    p.did = 0x61;
    p.sdid = 0x01;
    p.udw.assign(static_cast<std::size_t>(6 + 2 * index), static_cast<std::uint8_t>(0x30 + unit * 5 + index));
    return rfc::payload({p});
}

qvn_media_conf_t ancMedia()
{
    qvn_media_conf_t m{};
    m.anc.frame_rate = QVN_FRAME_RATE_50P;
    return m;
}

// Both legs get the same payload type because the loopback pushes identical packet bytes to each
// of them.
qvn_ip_conf_v1_t twoLegs(std::uint8_t pt)
{
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    ip.payload_type[0] = pt;
    ip.payload_type[1] = pt;
    return ip;
}

// A send stream and a receive stream joined by a two-leg loopback: every
// packet the sender commits arrives on both legs of the receiver.
struct Loop {
    // Declared ahead of the streams so that it outlives them: members are destroyed in reverse
    // order, and both streams are constructed from this factory.
    qvn_manager_factory factory;
    std::shared_ptr<test::FeedNetwork> net = std::make_shared<test::FeedNetwork>();
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> wire;  // guarded by mutex
    qvn_dev_conf_t dev{};
    std::unique_ptr<qvn_stream_anc> tx;
    std::unique_ptr<qvn_stream_anc> rx;

    // `affinity`: the streams' scheduler core (null: none of their own).
    explicit Loop(const qvn_cpu_affinity_t* affinity = nullptr)
    {
        qvn_stream_backends txb;
        // The inner callback captures this, so a Loop must stay at its address while tx exists.
        // The lock covers the wire record alone and is released before the packet goes to the
        // network, so nothing in push runs with the mutex held.
        txb.snd = [this] {
            return std::make_unique<test::CaptureBackend>([this](const test::SentPacket& p) {
                {
                    std::lock_guard lock(mutex);
                    wire.push_back(p.bytes);
                }
                net->push(0, p.bytes);
                net->push(1, p.bytes);
            });
        };
        qvn_stream_backends rxb;
        rxb.rcv = [n = net] { return std::make_unique<test::FeedBackend>(n); };
        tx = std::make_unique<qvn_stream_anc>(factory, QVN_IO_SEND, QVN_MEMORY_HOST, dev, std::move(txb));
        rx = std::make_unique<qvn_stream_anc>(factory, QVN_IO_RECEIVE, QVN_MEMORY_HOST, dev, std::move(rxb));
        for (qvn_stream_anc* s : {tx.get(), rx.get()}) {
            // Configuration has to come before start: an unconfigured stream refuses to start, and
            // a started one refuses a new media or ip configuration, as StateContractRefusals
            // checks.
            s->set_sys_conf(affinity, nullptr);
            s->set_media_conf(ancMedia());
            s->set_ip_conf(twoLegs(100));
        }
        // The receiver runs before the sender so that it is already listening when the first
        // packet is pushed.
        rx->start();
        rx->enable_select(true);
        tx->start();
        tx->enable_select(true);
    }

    ~Loop()
    {
        // The sender goes first because its callback feeds the receiver's network. Implicit
        // destruction would take rx first, as it is declared last, and leave a live sender pushing
        // packets with no receiver behind them.
        tx.reset();
        rx.reset();
    }

    // Sends one unit of `packets` RTP payloads stamped with `time`, in TAI nanoseconds. The RTP
    // time is the same instant at 90 kHz, so units 20000000 ns apart differ by 1800 ticks. The
    // unit entries hold raw pointers into bodies, which must stay alive until write_anc returns.
    void send(int unit, int packets, std::uint64_t time)
    {
        std::vector<std::vector<std::uint8_t>> bodies;
        std::vector<qvn_media_anc_unit_t> units;
        std::vector<std::uint16_t> sizes;
        for (int k = 0; k < packets; ++k) {
            bodies.push_back(payloadOf(unit, k));
        }
        for (auto& b : bodies) {
            units.push_back({1, 0, b.data()});
            // The first two payload bytes are the big-endian Length of the RFC 8331 header, which
            // leaves out the 6 header bytes: a body of 26 bytes yields 20.
            sizes.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
        }
        qvn_media_anc_t media{units.data()};
        qvn_media_anc_size_t size{static_cast<std::uint8_t>(packets), sizes.data()};
        qvn_time_info_t t{time, util_conv_tai_to_rtptime(time, 90000), 0};
        // Any refusal counts as "not ready yet" and is tried again until the wait gives up. On a
        // timeout the ASSERT returns from send alone, so the calling test carries on with the
        // failure recorded.
        ASSERT_TRUE(test::eventually([&] { return codeOf([&] { tx->write_select_anc(&size, nullptr); }) == 0; }));
        tx->write_anc(&t, &media, &size);
    }

    // Waits for the next unit: its packets' sizes as read_select reports them.
    bool select(qvn_media_anc_size_t& size)
    {
        return test::eventually([&] { return codeOf([&] { rx->read_select_anc(&size, nullptr, nullptr); }) == 0; });
    }
};

TEST(QvnStreamAnc, UnitsTravelFromSendToReceiveIntactAndMatchTheRfcBuilder)
{
    Loop loop;
    const std::uint64_t start = gp_tai_ns_handler(nullptr);
    constexpr int kUnits = 6;
    for (int u = 0; u < kUnits; ++u) {
        // The units carry 1, 2, 3, 1, 2 and 3 packets, 12 in all, and lie 20 ms apart, one frame
        // at 50P.
        loop.send(u, 1 + u % 3, start + static_cast<std::uint64_t>(u) * 20000000);
    }
    // The first unit only finds the start of the stream; the others arrive
    // whole, in order.
    for (int u = 1; u < kUnits; ++u) {
        SCOPED_TRACE(u);
        std::uint16_t sizes[33] = {};
        qvn_media_anc_size_t size{0, sizes};
        ASSERT_TRUE(loop.select(size));
        const int packets = 1 + u % 3;
        ASSERT_EQ(size.count, packets);
        // Room for 33 packets of 600 bytes, more than these units need. read_anc writes through
        // the raw pointers set below, so the inner vectors must not be resized in between.
        std::vector<std::vector<std::uint8_t>> out(33, std::vector<std::uint8_t>(600));
        std::vector<qvn_media_anc_unit_t> entries(33);
        for (int k = 0; k < 33; ++k) {
            entries[k].payload = out[k].data();
        }
        qvn_media_anc_t media{entries.data()};
        std::uint16_t readSizes[33] = {};
        qvn_media_anc_size_t readSize{0, readSizes};
        std::uint32_t ts = 0;
        qvn_read_status_t st{};
        loop.rx->read_anc(&ts, &media, &readSize, nullptr, &st);
        EXPECT_EQ(ts, util_conv_tai_to_rtptime(start + static_cast<std::uint64_t>(u) * 20000000, 90000));
        ASSERT_EQ(readSize.count, packets);
        for (int k = 0; k < packets; ++k) {
            const auto expected = payloadOf(u, k);
            // read_select reports the bare Length, read the packet's bytes.
            EXPECT_EQ(sizes[k] + 6u, expected.size());
            ASSERT_EQ(readSizes[k], expected.size());
            EXPECT_EQ(std::vector<std::uint8_t>(out[k].begin(), out[k].begin() + readSizes[k]), expected);
            EXPECT_EQ(entries[k].anc_count, 1);
        }
        // Both legs deliver each packet, yet the duplicate is not counted: a three-packet unit
        // reports 3 received, not 6.
        EXPECT_EQ(st.received, static_cast<std::uint32_t>(packets));
        EXPECT_EQ(st.missing, 0u);
    }
    // Every packet on the wire is the one the RFC builder makes of it.
    std::lock_guard lock(loop.mutex);
    std::uint32_t seq = 0;
    for (int u = 0; u < kUnits; ++u) {
        // seq runs on across units instead of restarting: unit 0 takes 0, unit 1 takes 1 and 2,
        // unit 2 starts at 3. The wire record holds one copy per packet, since it is filled before
        // the split into legs.
        for (int k = 0; k < 1 + u % 3; ++k, ++seq) {
            ASSERT_LT(seq, loop.wire.size());
            const auto& b = loop.wire[seq];
            rfc::RtpFields f;
            // The marker belongs on the last packet of a unit; with 1 + u % 3 packets, the last
            // index is u % 3.
            f.marker = k == u % 3;
            f.payloadType = 100;
            f.sequence = seq;
            f.timestamp = util_conv_tai_to_rtptime(start + static_cast<std::uint64_t>(u) * 20000000, 90000);
            // The SSRC is copied from the captured packet because the test cannot predict it, so
            // the comparison below proves the other bytes but not these four.
            f.ssrc = static_cast<std::uint32_t>(b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11]);
            EXPECT_EQ(b, rfc::rtpPacket(f, payloadOf(u, k))) << "unit " << u << " packet " << k;
        }
    }
    qvn_status_t status;
    loop.tx->get_status(status, false);
    EXPECT_EQ(status.values[1], static_cast<std::uint32_t>(1 + 2 + 3 + 1 + 2 + 3));  // app FIFO written
}

// Reads a double at a byte offset into the record, since the load is located by offset and not by
// a field name. memcpy keeps this valid whatever the alignment of that offset.
double loadAt(const qvn_status_t& status, std::size_t offset)
{
    double load = 0;
    std::memcpy(&load, reinterpret_cast<const std::uint8_t*>(&status) + offset, sizeof load);
    return load;
}

// A scheduler thread with a core of its own measures its load; the status
// record carries it where the public header says, and its reserved last
// bytes stay 0.
TEST(QvnStreamAnc, StatusCarriesTheSchedulerLoadWhereTheHeaderSays)
{
    const qvn_cpu_affinity_t pinned{{0, -1}};
    Loop loop(&pinned);
    qvn_status_t tx{};
    qvn_status_t rx{};
    int unit = 0;
    // Each attempt sends one more unit, takes at most one out and polls both status records. It
    // succeeds only when both loads are above zero in the same pass; on failure the message shows
    // the last values read.
    ASSERT_TRUE(test::eventually([&] {
        loop.send(unit % 64, 1, gp_tai_ns_handler(nullptr));
        ++unit;
        // Keep the receive FIFO from filling up.
        std::uint16_t sizes[33] = {};
        qvn_media_anc_size_t size{0, sizes};
        // A refusal here means that no unit can be read yet, which is normal early on, so the read
        // is skipped and the attempt goes on to the status.
        if (codeOf([&] { loop.rx->read_select_anc(&size, nullptr, nullptr); }) == 0) {
            std::vector<std::uint8_t> out(33 * 600);
            std::vector<qvn_media_anc_unit_t> entries(33);
            for (int k = 0; k < 33; ++k) {
                entries[k].payload = out.data() + k * 600;
            }
            qvn_media_anc_t media{entries.data()};
            std::uint32_t ts = 0;
            loop.rx->read_anc(&ts, &media, &size, nullptr, nullptr);
        }
        loop.tx->get_status(tx, false);
        loop.rx->get_status(rx, false);
        return loadAt(tx, QVN_STATUS_CPU_LOAD_SEND) > 0 && loadAt(rx, QVN_STATUS_CPU_LOAD_RECEIVE) > 0;
    })) << "send load " << loadAt(tx, QVN_STATUS_CPU_LOAD_SEND) << ", receive load "
        << loadAt(rx, QVN_STATUS_CPU_LOAD_RECEIVE);
    EXPECT_LE(loadAt(tx, QVN_STATUS_CPU_LOAD_SEND), 1.0);
    EXPECT_LE(loadAt(rx, QVN_STATUS_CPU_LOAD_RECEIVE), 1.0);
    EXPECT_EQ(tx.reserved, 0u);
    EXPECT_EQ(rx.reserved, 0u);
}

TEST(QvnStreamAnc, ReadWithASmallerPacketLimitConsumesTheUnitAndSaysSo)
{
    Loop loop;
    const std::uint64_t start = gp_tai_ns_handler(nullptr);
    // Unit 0 is used up by finding the start, unit 1 has five packets for the short read, and unit
    // 2 shows where the stream stands afterwards.
    loop.send(0, 1, start);
    loop.send(1, 5, start + 20000000);
    loop.send(2, 2, start + 40000000);
    std::uint16_t sizes[33] = {};
    qvn_media_anc_size_t size{0, sizes};
    ASSERT_TRUE(loop.select(size));
    ASSERT_EQ(size.count, 5);
    std::vector<std::uint8_t> buffers[3];
    qvn_media_anc_unit_t entries[3];
    for (int k = 0; k < 3; ++k) {
        buffers[k].resize(600);
        entries[k].payload = buffers[k].data();
    }
    qvn_media_anc_t media{entries};
    // The zeros do not cap the bytes per packet: the third packet is still expected whole below.
    // The limit that takes effect is the count of 3.
    std::uint16_t maxSizes[3] = {0, 0, 0};
    qvn_media_anc_size_t max{3, maxSizes};
    std::uint16_t got[33] = {};
    qvn_media_anc_size_t gotSize{0, got};
    // The error arrives together with data: the first three packets are delivered, and the unit's
    // other two cannot be fetched again. A caller must treat this code as a finished read, not as
    // one to repeat.
    EXPECT_EQ(codeOf([&] { loop.rx->read_anc(nullptr, &media, &gotSize, &max, nullptr); }), QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(gotSize.count, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(buffers[2].begin(), buffers[2].begin() + got[2]), payloadOf(1, 2));
    // The unit is gone: the next one is the two-packet unit.
    ASSERT_TRUE(loop.select(size));
    EXPECT_EQ(size.count, 2);
}

TEST(QvnStreamAnc, SendSelectRefusesWhatDoesNotFitAnElement)
{
    qvn_manager_factory factory;
    qvn_dev_conf_t dev{};
    qvn_stream_backends b;
    b.snd = [] { return std::make_unique<test::CaptureBackend>([](const test::SentPacket&) {}); };
    qvn_stream_anc tx(factory, QVN_IO_SEND, QVN_MEMORY_HOST, dev, std::move(b));
    tx.set_media_conf(ancMedia());
    tx.set_ip_conf(twoLegs(100));
    tx.start();
    tx.enable_select(true);
    struct Row {
        const char* what;
        std::vector<std::uint16_t> sizes;
        std::uint32_t code;
    };
    // The 6 header bytes count towards the element: 506 + 6 = 512 fits, 507 + 6 = 513 does not.
    // One oversized packet refuses the whole unit even when its neighbour fits, as in {100, 512}.
    const Row rows[] = {
        {"506 bytes of ANC data fill the element", {506}, QVN_SUCCESS},
        {"507 bytes do not fit with the 6 header bytes", {507}, QVN_ERR_UNIT_TOO_LARGE},
        {"512 bytes", {100, 512}, QVN_ERR_UNIT_TOO_LARGE},
        {"33 packets are more than a unit holds", std::vector<std::uint16_t>(33, 10), QVN_ERR_UNIT_TOO_LARGE},
        {"no packets", {}, QVN_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::uint16_t> sizes = r.sizes;
        qvn_media_anc_size_t size{static_cast<std::uint8_t>(sizes.size()), sizes.data()};
        bool first = true;
        EXPECT_EQ(codeOf([&] { tx.write_select_anc(&size, &first); }), r.code);
        std::vector<std::vector<std::uint8_t>> bodies;
        std::vector<qvn_media_anc_unit_t> units;
        for (std::uint16_t s : sizes) {
            bodies.emplace_back(s + 6u, 0);
        }
        for (auto& body : bodies) {
            // The bodies are all zero, so their own Length fields read 0; the refusal expected
            // below has to come from the sizes passed beside them.
            units.push_back({0, 0, body.data()});
        }
        qvn_media_anc_t media{units.data()};
        if (r.code != QVN_SUCCESS) {
            // A write of the same unit is refused whole.
            EXPECT_EQ(codeOf([&] { tx.write_anc(nullptr, &media, &size); }), r.code);
        }
    }
}

TEST(QvnStream, StateContractRefusals)
{
    qvn_manager_factory factory;
    qvn_dev_conf_t dev{};
    auto make = [&] {
        qvn_stream_backends b;
        b.rcv = [] { return std::make_unique<test::FeedBackend>(std::make_shared<test::FeedNetwork>()); };
        return std::make_unique<qvn_stream_anc>(factory, QVN_IO_RECEIVE, QVN_MEMORY_HOST, dev, std::move(b));
    };
    auto s = make();
    qvn_media_conf_t m{};
    qvn_ip_conf_v1_t ip{};
    struct Step {
        const char* what;
        std::function<void()> call;
        std::uint32_t code;
    };
    // The steps share one stream and run in order, each relying on the state left by those before
    // it, so moving one changes the codes to expect. They also show that a refused start leaves
    // the stream open to configuration and that a stopped stream starts again without being
    // reconfigured.
    const std::vector<Step> steps = {
        {"media conf before set", [&] { s->get_media_conf(m); }, QVN_ERR_NOT_CONFIGURED},
        {"ip conf before set", [&] { s->get_ip_conf(ip); }, QVN_ERR_NOT_CONFIGURED},
        {"start before configuration", [&] { s->start(); }, QVN_ERR_NOT_CONFIGURED},
        {"stop when stopped", [&] { s->stop(); }, QVN_ERR_NOT_STARTED},
        {"media configuration", [&] { s->set_media_conf(ancMedia()); }, QVN_SUCCESS},
        {"start before the ip configuration", [&] { s->start(); }, QVN_ERR_NOT_CONFIGURED},
        {"ip configuration", [&] { s->set_ip_conf(twoLegs(0)); }, QVN_SUCCESS},
        {"start", [&] { s->start(); }, QVN_SUCCESS},
        {"second start", [&] { s->start(); }, QVN_ERR_ALREADY_STARTED},
        {"media configuration while started", [&] { s->set_media_conf(ancMedia()); }, QVN_ERR_ALREADY_STARTED},
        {"ip configuration while started", [&] { s->set_ip_conf(twoLegs(0)); }, QVN_ERR_ALREADY_STARTED},
        {"stop", [&] { s->stop(); }, QVN_SUCCESS},
        {"restart", [&] { s->start(); }, QVN_SUCCESS},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(codeOf(st.call), st.code) << st.what;
    }
    EXPECT_EQ(s->name(), "rx_anc");
}

TEST(QvnStream, ConstructionRefusals)
{
    qvn_manager_factory factory;
    qvn_dev_conf_t dev{};
    struct Row {
        const char* what;
        std::function<void()> make;
        std::uint32_t code;
    };
    // The refusal is expected from the constructor itself, so no configuration or start is needed
    // to provoke it.
    const Row rows[] = {
        {"io type 2", [&] { qvn_stream(factory, static_cast<qvn_io_type_t>(2), QVN_MEDIA_JPEGXS, QVN_MEMORY_HOST, false, dev); },
         QVN_ERR_BAD_ARGUMENT},
        {"media type 4", [&] { qvn_stream(factory, QVN_IO_SEND, static_cast<qvn_media_type_t>(4), QVN_MEMORY_HOST, false, dev); },
         QVN_ERR_BAD_ARGUMENT},
        {"multiview", [&] { qvn_stream_mview(factory, QVN_MVIEW_MATRIX_0, QVN_MEMORY_HOST, 4, 4); },
         QVN_ERR_NOT_SUPPORTED},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(codeOf(r.make), r.code) << r.what;
    }
}

// JPEG XS streams are refused by the card's per-packet backends when the
// stream is configured.
TEST(QvnStream, JpegXsIsRefusedAtItsMediaConfiguration)
{
    qvn_manager_factory factory;
    qvn_dev_conf_t dev{};
    for (qvn_io_type_t io : {QVN_IO_SEND, QVN_IO_RECEIVE}) {
        // Construction succeeds and only the configuration is refused; the stream object stays
        // usable enough to report its name afterwards.
        qvn_stream s(factory, io, QVN_MEDIA_JPEGXS, QVN_MEMORY_HOST, false, dev);
        qvn_media_conf_t m{};
        m.video.rtp.format = 100000;  // the unit size, in the first word
        EXPECT_EQ(codeOf([&] { s.set_media_conf(m); }), QVN_ERR_NOT_SUPPORTED);
        EXPECT_EQ(s.name(), io == QVN_IO_SEND ? "tx_jxsv" : "rx_jxsv");
    }
}

}  // namespace
