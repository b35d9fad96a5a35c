// Ancillary-data streams between two simulated cards of a driver host, over
// both legs: card 0's send stream packetises RFC 8331 units and sends them
// through its ancillary-data engine; card 1's receive stream merges the two
// legs and hands the units back. Faults of the simulated network (a lost
// leg, duplicates, a late leg) and units stamped far ahead are a table,
// checked against the receive stream's status counters; every packet on
// the wire is compared with an independent RFC 8331 rendering.
//
// The devices are opened the way the IP-configuration functions open them,
// by a device opener of the test.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/rest/hpsClient.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/stream/qvn_stream.h"
#include "streaming/core/time/qvn_time.h"
#include "streaming/tests/support/rfc8331_builder.h"
#include "streaming/zir/device/media_device_zir_rx.h"
#include "streaming/zir/device/media_device_zir_tx.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "streaming/zir/rtp/qvn_rtp_zir.h"
#include "tests/e2e/streaming/card_ports.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using nlohmann::json;
namespace rfc = test::rfc8331;

// One port number serves as source and destination on both legs, so the flows differ by address
// alone.
constexpr std::uint16_t kPort = 5040;
constexpr std::uint8_t kPt0 = 100;
constexpr int kUnits = 12;
// Packets in each unit. The wire check splits a sequence number into unit and packet with this
// value, so each unit must carry exactly this many.
constexpr int kPerUnit = 2;
// One frame period at 50 frames a second: 20 ms, or 1800 ticks of the 90 kHz RTP clock. It has to
// agree with the 50P rate given to the streams and devices.
constexpr std::uint64_t kFrameNs = 20000000;

// Runs `f` and turns a thrown qvn_exception into its error number, so that a test can compare or
// poll a call that reports failure by throwing. An exception of another type passes through.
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
    p.line = static_cast<std::uint16_t>(14 + index);
    p.offset = static_cast<std::uint16_t>(unit);
    p.did = 0x41;
    p.sdid = 0x07;
    // Length and fill both depend on the arguments: 5 words for index 0 and 9 for index 1, so
    // swapped or mixed-up packets do not compare equal.
    p.udw.assign(static_cast<std::size_t>(5 + 4 * index), static_cast<std::uint8_t>(0x20 + 3 * unit + index));
    return rfc::payload({p});
}

// Positions of the receive counters in qvn_status_rx_t.
enum Rx : std::size_t {
    kRxDelivered = 18,
    kRxHitlessLost = 19,
    // A per-leg counter takes two neighbouring positions, the primary leg first. The secondary's
    // received count is therefore at 21 (kRxReceived + 1), and the next counter begins at 22.
    kRxReceived = 20,  // per leg
    kRxLost = 22,      // per leg
    kRxDisc = 24,      // per leg
    kRxUnder = 26,     // per leg
    kRxOver = 28,      // per leg
};

class AncRtpE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(qvn_e2e::openTwoCards(stack_, &error)) << error;
        for (unsigned card = 0; card < 2; ++card) {
            for (unsigned leg = 0; leg < 2; ++leg) {
                // Leg 0 is looked up as maceth0 and leg 1 as maceth1 on each card; a zero address
                // means the port cannot be used, and set-up stops there.
                const qvn_e2e::CardPort port = qvn_e2e::cardPort(card, leg == 0 ? "maceth0" : "maceth1");
                ASSERT_NE(port.address, 0u) << "card " << card << " has no " << (leg == 0 ? "maceth0" : "maceth1");
                port_[card][leg].address = port.address;
                port_[card][leg].name = port.name;
                port_[card][leg].secondary = static_cast<std::uint8_t>(leg);
            }
        }
        // No frame-pulse command: a card whose PTP runs pulses by itself.
    }
    void TearDown() override
    {
        // The streams go first, while the library is still open and the simulated cards, which are
        // destroyed with the fixture after this method, still run.
        tx_.reset();
        rx_.reset();
        qvn_close();
    }

    // The device record the IP-configuration functions make of a stream's
    // record: card 0 sends to card 1's addresses of each leg.
    qvn_ip_config record(bool receive, const qvn_ip_conf_v1_t& ip)
    {
        qvn_ip_config c;
        for (unsigned leg = 0; leg < 2; ++leg) {
            c.enabled[leg] = ip.enabled[leg];
            // The destination is card 1 in both directions, because sender and receiver describe
            // the same flow. Only the receiver's record also names card 0 as the source.
            c.dst_addr[leg] = port_[1][leg].address;
            c.dst_port[leg] = kPort;
            c.src_port[leg] = kPort;
            if (receive) {
                c.src_addr[leg] = port_[0][leg].address;
            }
        }
        // The device record has a single payload type for both legs. With both legs enabled the
        // secondary's value is the one that stays, which makes no difference as long as the two
        // are equal.
        if (ip.enabled[0] != 0) {
            c.payload_type = ip.payload_type[0];
        }
        if (ip.enabled[1] != 0) {
            c.payload_type = ip.payload_type[1];
        }
        c.flags = receive ? 1 : 0;
        return c;
    }

    // Media settings shared by the send and the receive device. The rate must match the one
    // makeStreams sets on the streams.
    qvn_media_config ancConfig()
    {
        qvn_media_config c;
        c.media_type = 2;
        c.params.anc_frame_rate = QVN_FRAME_RATE_50P;
        return c;
    }

    // Creates both streams with backends whose openers build the devices here, from the fixture's
    // ports and the given IP configuration. This is the path that records the send pipe in
    // txPipes_, which the fault requests and the wire check need. An exception from a
    // configuration call reaches the caller.
    void makeStreams(const qvn_ip_conf_v1_t& ip)
    {
        qvn_stream_backends txb;
        txb.snd = [this] {
            return std::make_unique<qvn_snd_zir>([this](std::uint32_t, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                                                        const qvn_ip_conf_v1_t* conf,
                                                        std::unique_ptr<qvn_media_device_if>& device,
                                                        qvn_media_device_if_tx*& tx) {
                // The device receives heap copies of the ports, so the fixture's own port_ entries
                // remain available for the next device and for the tests.
                auto d = std::make_unique<media_device_zir_tx>(new qvn_net_device(port_[0][0]),
                                                               new qvn_net_device(port_[0][1]));
                const qvn_media_config m = ancConfig();
                const qvn_ip_config c = record(false, *conf);
                if (!d->init_media_config(&m) || !d->ip_config(&c)) {
                    // The opener has no return value, so an error code thrown here is how a failed
                    // configuration gets out.
                    qvn_throw(QVN_ERR_DEVICE_FAILED, 0);
                }
                // Recorded only after both configuration calls succeeded, so an empty list means
                // that no send device was set up.
                txPipes_.push_back(d->pipe_index());
                // The raw pointer is taken before the move, since `d` is empty afterwards. Both
                // outputs refer to the same object, and `device` is the one that owns it.
                tx = d.get();
                device = std::move(d);
            });
        };
        qvn_stream_backends rxb;
        rxb.rcv = [this] {
            return std::make_unique<qvn_rcv_zir>([this](std::uint32_t, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                                                        const qvn_ip_conf_v1_t* conf,
                                                        std::unique_ptr<qvn_media_device_if>& device,
                                                        qvn_media_device_if_rx*& rx) {
                // The receive side mirrors the sender with card 1's ports. Its pipe is not
                // recorded, because the faults are set on card 0's send legs.
                auto d = std::make_unique<media_device_zir_rx>(new qvn_net_device(port_[1][0]),
                                                               new qvn_net_device(port_[1][1]));
                const qvn_media_config m = ancConfig();
                const qvn_ip_config c = record(true, *conf);
                if (!d->init_media_config(&m) || !d->ip_config(&c)) {
                    qvn_throw(QVN_ERR_DEVICE_FAILED, 0);
                }
                rx = d.get();
                device = std::move(d);
            });
        };
        qvn_dev_conf_t dev{};
        tx_ = std::make_unique<qvn_stream_anc>(qvn_manager_factory_instance(), QVN_IO_SEND, QVN_MEMORY_HOST, dev,
                                               std::move(txb));
        rx_ = std::make_unique<qvn_stream_anc>(qvn_manager_factory_instance(), QVN_IO_RECEIVE, QVN_MEMORY_HOST, dev,
                                               std::move(rxb));
        qvn_media_conf_t media{};
        media.anc.frame_rate = QVN_FRAME_RATE_50P;
        // A second of latency and room for two seconds of units on the
        // receive side, so that a loaded machine's delays stay inside both.
        const qvn_allocation_t rxAllocation{{100, 0, 0, 0}};
        tx_->set_sys_conf(nullptr, nullptr);
        rx_->set_sys_conf(nullptr, &rxAllocation);
        // The sender is configured first, so if its IP configuration throws, the receiver is left
        // without media and IP settings.
        for (qvn_stream_anc* s : {tx_.get(), rx_.get()}) {
            s->set_media_conf(media);
            s->set_ip_conf(ip);
        }
    }

    // Streams over the card's own backends, which open their devices with
    // the plug-in's IP-configuration functions.
    void makeCardStreams(const qvn_ip_conf_v1_t& txIp, const qvn_ip_conf_v1_t& rxIp)
    {
        // No backends are passed, so the streams use their default ones. The two sides take
        // separate configurations because the receiver also needs its local addresses. txPipes_
        // stays empty on this path, so a test that uses it cannot address a fault to the pipe.
        qvn_dev_conf_t dev{};
        tx_ = std::make_unique<qvn_stream_anc>(qvn_manager_factory_instance(), QVN_IO_SEND, QVN_MEMORY_HOST, dev);
        rx_ = std::make_unique<qvn_stream_anc>(qvn_manager_factory_instance(), QVN_IO_RECEIVE, QVN_MEMORY_HOST, dev);
        qvn_media_conf_t media{};
        media.anc.frame_rate = QVN_FRAME_RATE_50P;
        const qvn_allocation_t rxAllocation{{100, 0, 0, 0}};
        tx_->set_sys_conf(nullptr, nullptr);
        rx_->set_sys_conf(nullptr, &rxAllocation);
        tx_->set_media_conf(media);
        rx_->set_media_conf(media);
        tx_->set_ip_conf(txIp);
        rx_->set_ip_conf(rxIp);
    }

    // Sends one unit of kPerUnit packets with the given TAI send time and RTP timestamp. The two
    // are independent arguments, which lets a test stamp a unit far from its send time. A failed
    // assertion in here ends only this helper; the calling test goes on.
    void send(int unit, std::uint64_t time, std::uint32_t timestamp)
    {
        // The unit entries hold raw pointers into these buffers, so the buffers must stay alive
        // and unchanged until write_anc has returned.
        std::vector<std::vector<std::uint8_t>> bodies;
        std::vector<qvn_media_anc_unit_t> units;
        std::vector<std::uint16_t> sizes;
        for (int k = 0; k < kPerUnit; ++k) {
            bodies.push_back(payloadOf(unit, k));
        }
        for (auto& b : bodies) {
            units.push_back({1, 0, b.data()});
            // The size passed on is the 16-bit big-endian length at the start of the body, not the
            // size of the vector: bytes 0x01 0x02 would give 258.
            sizes.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
        }
        qvn_media_anc_t media{units.data()};
        qvn_media_anc_size_t size{kPerUnit, sizes.data()};
        qvn_time_info_t t{time, timestamp, 0};
        // The select call is repeated until it stops throwing, so a stream that cannot take a unit
        // yet delays the test instead of failing it.
        ASSERT_TRUE(test::eventually([&] { return codeOf([&] { tx_->write_select_anc(&size, nullptr); }) == 0; }));
        tx_->write_anc(&t, &media, &size);
    }

    // Reads units until `units` have arrived or none comes for a while.
    std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> receive(std::size_t units)
    {
        std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> got;
        // Each poll reads at most one unit, with 1 ms between polls and 20 s as the limit. The
        // result of the wait is ignored: if fewer units come, the map holds what did arrive and
        // the caller judges it.
        test::eventually(
            [&] {
                std::uint16_t sizes[33] = {};
                qvn_media_anc_size_t size{0, sizes};
                // A non-zero code means there is nothing to read in this poll; the wait then ends
                // only if enough units have been collected already.
                if (codeOf([&] { rx_->read_select_anc(&size, nullptr, nullptr); }) != 0) {
                    return got.size() >= units;
                }
                // Room for 33 packets of 600 bytes each. The entries point into `out`, which
                // therefore has to outlive the read and the copying below.
                std::vector<std::vector<std::uint8_t>> out(33, std::vector<std::uint8_t>(600));
                std::vector<qvn_media_anc_unit_t> entries(33);
                for (int k = 0; k < 33; ++k) {
                    entries[k].payload = out[k].data();
                }
                qvn_media_anc_t media{entries.data()};
                std::uint16_t readSizes[33] = {};
                qvn_media_anc_size_t readSize{0, readSizes};
                std::uint32_t ts = 0;
                rx_->read_anc(&ts, &media, &readSize, nullptr, nullptr);
                // Units are keyed by RTP timestamp. A second read with the same timestamp would
                // append to the same entry, and the packet count check in the tests would then
                // fail.
                auto& unit = got[ts];
                for (int k = 0; k < readSize.count; ++k) {
                    unit.emplace_back(out[k].begin(), out[k].begin() + readSizes[k]);
                }
                return got.size() >= units;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        return got;
    }

    // Lists the first 32 status values of the receive stream by position, for failure messages;
    // the Rx positions can be looked up in it.
    std::string statusText()
    {
        qvn_status_t s;
        rx_->get_status(s, false);
        std::string text = "status:";
        for (int i = 0; i < 32; ++i) {
            text += " " + std::to_string(s.values[i]);
        }
        return text + "\n";
    }

    // Declared before the stack, so it is created earlier and destroyed later: the root exists for
    // as long as the cards do.
    test::TempRoot root_;
    zir_e2e::CardStack stack_;
    // Indexed by card, then leg. SetUp fills it before any stream is made.
    qvn_net_device port_[2][2];
    // Pipes of the send devices opened through makeStreams, in the order they were opened.
    std::vector<std::int16_t> txPipes_;
    std::unique_ptr<qvn_stream_anc> tx_;
    std::unique_ptr<qvn_stream_anc> rx_;
};

// One row of the table: the network faults, whether an extra unit is sent, and the expected
// counters. `check` receives the number of units from the first delivered one on, so its expected
// values shrink when the start of the stream was missed.
struct Case {
    const char* name;
    // Faults of card 0's send legs (sim control "media_fault" fields).
    std::vector<std::pair<unsigned, json>> faults;
    bool aheadUnit;  // one more unit, stamped 100 frames ahead
    std::function<void(const qvn_status_t&, int units)> check;
};

// The table is built on first use, so it is ready even when the test names are generated from it
// during registration. The range in the instantiation at the end has to match its number of rows.
const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        {"clean", {}, false,
         [](const qvn_status_t& s, int units) {
             // Delivered counts packets after the merge, so a packet that came on both legs counts
             // once: 12 units give 24 here, and 24 on each leg below.
             EXPECT_EQ(s.values[kRxDelivered], static_cast<std::uint32_t>(units * kPerUnit));
             EXPECT_EQ(s.values[kRxHitlessLost], 0u);
             EXPECT_EQ(s.values[kRxLost], 0u);
             EXPECT_EQ(s.values[kRxLost + 1], 0u);
             EXPECT_EQ(s.values[kRxReceived], static_cast<std::uint32_t>(units * kPerUnit));
             EXPECT_EQ(s.values[kRxReceived + 1], static_cast<std::uint32_t>(units * kPerUnit));
         }},
        {"primary leg lost", {{0, {{"drop", 100}}}}, false,
         [](const qvn_status_t& s, int units) {
             EXPECT_EQ(s.values[kRxDelivered], static_cast<std::uint32_t>(units * kPerUnit));
             EXPECT_EQ(s.values[kRxHitlessLost], 0u);
             EXPECT_EQ(s.values[kRxReceived], 0u);
             // The dropped leg reports all its packets as lost, while the merged stream reports
             // none, since the secondary supplied them.
             EXPECT_EQ(s.values[kRxLost], static_cast<std::uint32_t>(units * kPerUnit));
             EXPECT_EQ(s.values[kRxLost + 1], 0u);
         }},
        {"duplicates on the secondary", {{1, {{"duplicate", true}}}}, false,
         [](const qvn_status_t& s, int units) {
             EXPECT_EQ(s.values[kRxDelivered], static_cast<std::uint32_t>(units * kPerUnit));
             // Duplicates are counted as received before they are discarded: 12 units of 2
             // packets, each arriving twice, make 48.
             EXPECT_EQ(s.values[kRxReceived + 1], static_cast<std::uint32_t>(2 * units * kPerUnit));
             EXPECT_GT(s.values[kRxDisc + 1], 0u);
             EXPECT_EQ(s.values[kRxLost + 1], 0u);
             EXPECT_EQ(s.values[kRxHitlessLost], 0u);
         }},
        {"late secondary", {{1, {{"delay_us", 2500000}}}}, false,
         [](const qvn_status_t& s, int units) {
             EXPECT_EQ(s.values[kRxDelivered], static_cast<std::uint32_t>(units * kPerUnit));
             EXPECT_GT(s.values[kRxUnder + 1], 0u);
             EXPECT_EQ(s.values[kRxUnder], 0u);
             EXPECT_EQ(s.values[kRxHitlessLost], 0u);
         }},
        {"a unit stamped far ahead", {}, true,
         [](const qvn_status_t& s, int units) {
             // The extra unit's two packets are refused on each leg and counted there. They are
             // not part of the delivered count, because `units` leaves that unit out.
             EXPECT_EQ(s.values[kRxOver], static_cast<std::uint32_t>(kPerUnit));
             EXPECT_EQ(s.values[kRxOver + 1], static_cast<std::uint32_t>(kPerUnit));
             EXPECT_EQ(s.values[kRxDelivered], static_cast<std::uint32_t>(units * kPerUnit));
         }},
    };
    return table;
}

// The parameter is an index into cases().
class AncRtpE2eCases : public AncRtpE2e, public testing::WithParamInterface<std::size_t> {};

TEST_P(AncRtpE2eCases, TwoLegsThroughTwoCards)
{
    const Case& tc = cases()[GetParam()];
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    ip.payload_type[0] = kPt0;
    ip.payload_type[1] = kPt0;
    ip.playout_delay_ms = 1000;
    makeStreams(ip);
    // The fault requests below name the send pipe, so the streams must have opened their devices
    // by now.
    ASSERT_EQ(txPipes_.size(), 1u);
    for (const auto& [leg, fault] : tc.faults) {
        // The row holds only the fault itself; the fields that direct it to card 0's pipe and leg
        // are added to a copy.
        json request = fault;
        request["cmd"] = "media_fault";
        request["card"] = 0;
        request["essence"] = "anc";
        request["pipe"] = txPipes_[0];
        request["leg"] = leg;
        stack_.controlOk(request);
    }
    // The receiver starts before the sender, so that the first packets already find it listening.
    rx_->start();
    rx_->enable_select(true);
    tx_->start();
    tx_->enable_select(true);

    // Units are written ahead of their send times, so that a loaded machine
    // still commits each before its time.
    const std::uint64_t start = qvn_get_current_tai_ns() + 400000000;
    std::vector<std::uint32_t> stamps;
    const int total = kUnits + (tc.aheadUnit ? 1 : 0);
    for (int u = 0; u < total; ++u) {
        // The extra unit shares the send time of the last regular one, so only its timestamp lies
        // ahead and it leaves without a further wait.
        const std::uint64_t t = start + static_cast<std::uint64_t>(std::min(u, kUnits - 1)) * kFrameNs;
        std::uint32_t ts = util_conv_tai_to_rtptime(t, 90000);
        if (u == kUnits) {
            // 100 frames of 1800 ticks are 180000 ticks, or 2 s at 90 kHz.
            ts += 100 * 1800;
        }
        stamps.push_back(ts);
        send(u, t, ts);
    }
    // The first unit whose marker arrives in time finds the start of the
    // stream (normally unit 0; a loaded machine may deliver it too late);
    // every unit after it arrives whole.
    const auto got = receive(static_cast<std::size_t>(kUnits - 1));
    // Stays at kUnits when no unit arrived, which the assertion below then reports.
    int first = kUnits;
    for (int u = 0; u < kUnits; ++u) {
        if (got.count(stamps[u]) != 0) {
            first = u;
            break;
        }
    }
    ASSERT_LE(first, 2) << stack_.hostLog();
    // If the stream was found at unit 1, for example, 11 units and so 22 packets are expected in
    // the counters.
    const int expectedUnits = kUnits - first;
    for (int u = first; u < kUnits; ++u) {
        const auto it = got.find(stamps[u]);
        ASSERT_NE(it, got.end()) << "unit " << u << " of " << got.size() << " first " << first << "\n"
                                 << statusText() << stack_.hostLog();
        ASSERT_EQ(it->second.size(), static_cast<std::size_t>(kPerUnit)) << "unit " << u;
        for (int k = 0; k < kPerUnit; ++k) {
            EXPECT_EQ(it->second[k], payloadOf(u, k)) << "unit " << u << " packet " << k;
        }
    }
    if (tc.aheadUnit) {
        // Its packets are counted as they arrive, before the stream stops.
        ASSERT_TRUE(test::eventually([&] {
            qvn_status_t s;
            rx_->get_status(s, false);
            return s.values[kRxOver] + s.values[kRxOver + 1] >= 2u * kPerUnit;
        }));
    }
    // Both streams are stopped before the final counters are read.
    tx_->stop();
    rx_->stop();
    qvn_status_t status;
    rx_->get_status(status, false);
    tc.check(status, expectedUnits);

    // Every packet that left card 0 is the RFC 8331 packet of its unit.
    const json sent = stack_.controlOk({{"cmd", "anc_tx"}, {"card", 0}});
    std::map<int, std::vector<std::uint8_t>> seen;
    std::size_t index = 0;
    for (const json& p : sent["packets"]) {
        const std::string hex = p["data"];
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        // 12 bytes of RTP header and 8 bytes of RFC 8331 payload header are the least a packet can
        // have; the fixed positions read below lie within them.
        ASSERT_GE(bytes.size(), 20u);
        EXPECT_EQ(p["pipe"], txPipes_[0]);
        // The 32-bit sequence number is split on the wire: the high half is the extended number
        // right after the RTP header, the low half is in the RTP header itself.
        const std::uint32_t seq = static_cast<std::uint32_t>(bytes[12] << 24 | bytes[13] << 16 | bytes[2] << 8 | bytes[3]);
        // This mapping relies on numbering that starts at 0 and runs on without gaps: sequence 7
        // is unit 3, packet 1.
        const int u = static_cast<int>(seq) / kPerUnit;
        const int k = static_cast<int>(seq) % kPerUnit;
        // Guards the index into `stamps` below.
        ASSERT_LT(u, total);
        rfc::RtpFields f;
        // The marker belongs on the last packet of each unit only.
        f.marker = k == kPerUnit - 1;
        f.payloadType = kPt0;
        f.sequence = seq;
        f.timestamp = stamps[u];
        // Copied from the packet under test, so the comparison covers every byte except a wrong
        // SSRC.
        f.ssrc = static_cast<std::uint32_t>(bytes[8] << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11]);
        EXPECT_EQ(bytes, rfc::rtpPacket(f, payloadOf(u, k))) << "unit " << u << " packet " << k;
        // For 12 units the count has to reach 24, or 26 with the extra unit.
        ++index;
    }
    // The engine hands each packet to the network once; the pipe sends it
    // on both legs.
    EXPECT_EQ(index, static_cast<std::size_t>(total * kPerUnit));
}

// A send stream whose legs have different payload types is refused at its
// IP configuration: the card would send both legs with one of them.
TEST_F(AncRtpE2e, LegsOfDifferentPayloadTypesAreRefusedAtTheSender)
{
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = 1;
    ip.payload_type[0] = 100;
    ip.payload_type[1] = 101;
    EXPECT_EQ(codeOf([&] { makeStreams(ip); }), QVN_ERR_BAD_ARGUMENT);
    // No send device got as far as being recorded, so the refusal came before one was in use.
    EXPECT_TRUE(txPipes_.empty());
}

// Runs the fault-free transfer through the streams' default backends instead of the test's
// openers, so the addresses have to come from the IP configurations themselves.
TEST_F(AncRtpE2e, CardBackendsCarryUnitsBetweenTheCards)
{
    qvn_ip_conf_v1_t txIp{};
    qvn_ip_conf_v1_t rxIp{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        // Both ends describe the same flow with the same addresses; only the receiver adds its
        // local address on each leg.
        for (qvn_ip_conf_v1_t* ip : {&txIp, &rxIp}) {
            ip->enabled[leg] = 1;
            ip->dst_addr[leg] = port_[1][leg].address;
            ip->src_addr[leg] = port_[0][leg].address;
            ip->payload_type[leg] = kPt0;
            // All four entries are equal, so the result does not depend on which one belongs to
            // which leg or direction.
            const std::uint16_t ports[4] = {kPort, kPort, kPort, kPort};
            std::memcpy(ip->ports, ports, sizeof ports);
            ip->playout_delay_ms = 1000;
        }
        rxIp.local_addr[leg] = port_[1][leg].address;
    }
    ASSERT_EQ(codeOf([&] { makeCardStreams(txIp, rxIp); }), QVN_SUCCESS) << stack_.hostLog();
    rx_->start();
    rx_->enable_select(true);
    tx_->start();
    tx_->enable_select(true);
    const std::uint64_t start = qvn_get_current_tai_ns() + 400000000;
    std::vector<std::uint32_t> stamps;
    for (int u = 0; u < kUnits; ++u) {
        const std::uint64_t t = start + static_cast<std::uint64_t>(u) * kFrameNs;
        stamps.push_back(util_conv_tai_to_rtptime(t, 90000));
        send(u, t, stamps.back());
    }
    const auto got = receive(static_cast<std::size_t>(kUnits - 1));
    int first = kUnits;
    for (int u = 0; u < kUnits; ++u) {
        if (got.count(stamps[u]) != 0) {
            first = u;
            break;
        }
    }
    ASSERT_LE(first, 2) << statusText() << stack_.hostLog();
    for (int u = first; u < kUnits; ++u) {
        const auto it = got.find(stamps[u]);
        ASSERT_NE(it, got.end()) << "unit " << u << "\n" << statusText();
        ASSERT_EQ(it->second.size(), static_cast<std::size_t>(kPerUnit));
        for (int k = 0; k < kPerUnit; ++k) {
            EXPECT_EQ(it->second[k], payloadOf(u, k));
        }
    }
    tx_->stop();
    rx_->stop();
    qvn_status_t status;
    rx_->get_status(status, false);
    // Counted from the first unit that arrived: with `first` at 1, 11 units make 22 packets.
    EXPECT_EQ(status.values[kRxDelivered], static_cast<std::uint32_t>((kUnits - first) * kPerUnit));
    EXPECT_EQ(status.values[kRxHitlessLost], 0u);
}

// Positions of the send counters in qvn_status_t.
enum Tx : std::size_t {
    kTxSent = 7,
    kTxLate = 8,
};

// The card's own frame pulse releases the units: nothing but the stream's
// calls is needed for packets to leave.
TEST_F(AncRtpE2e, UnitsLeaveOnTheCardsOwnFramePulse)
{
    const json cards = stack_.controlOk({{"cmd", "list"}});
    // A precondition of the test: without a generator on card 0, nothing here would supply the
    // pulse.
    ASSERT_EQ(cards["cards"][0]["frame_pulse_generator"], true) << cards.dump();
    qvn_ip_conf_v1_t ip{};
    // Only the primary leg is enabled, and the receiver is made but not started, since the test
    // looks at what leaves card 0.
    ip.enabled[0] = 1;
    ip.payload_type[0] = kPt0;
    ip.playout_delay_ms = 1000;
    makeStreams(ip);
    tx_->start();
    tx_->enable_select(true);
    const std::uint64_t start = qvn_get_current_tai_ns() + 200000000;
    constexpr int kSent = 3;
    for (int u = 0; u < kSent; ++u) {
        const std::uint64_t t = start + static_cast<std::uint64_t>(u) * kFrameNs;
        send(u, t, util_conv_tai_to_rtptime(t, 90000));
    }
    std::size_t left = 0;
    ASSERT_TRUE(test::eventually([&] {
        // The count adds up over the polls, so it relies on each reply holding only packets that
        // no earlier reply contained.
        left += stack_.controlOk({{"cmd", "anc_tx"}, {"card", 0}})["packets"].size();
        return left >= static_cast<std::size_t>(kSent * kPerUnit);
    })) << left << " packets left\n" << stack_.hostLog();
    qvn_status_t status;
    tx_->get_status(status, false);
    EXPECT_EQ(status.values[kTxLate], 0u);
    tx_->stop();
}

// Units whose send time has passed are dropped by the card's engine when
// their frame period comes round; the send stream counts them late.
TEST_F(AncRtpE2e, UnitsWhoseTimeHasPassedAreCountedLate)
{
    qvn_ip_conf_v1_t txIp{};
    qvn_ip_conf_v1_t rxIp{};
    txIp.enabled[0] = 1;
    txIp.dst_addr[0] = port_[1][0].address;
    txIp.src_addr[0] = port_[0][0].address;
    txIp.payload_type[0] = kPt0;
    const std::uint16_t ports[4] = {kPort, kPort, kPort, kPort};
    std::memcpy(txIp.ports, ports, sizeof ports);
    // The receiver's configuration is the sender's plus a local address. Its stream is configured
    // but never started.
    rxIp = txIp;
    rxIp.local_addr[0] = port_[1][0].address;
    ASSERT_EQ(codeOf([&] { makeCardStreams(txIp, rxIp); }), QVN_SUCCESS) << stack_.hostLog();
    tx_->start();
    tx_->enable_select(true);
    // Each commit hears of the drops before it: keep sending units a second
    // in the past until one has heard.
    int u = 0;
    ASSERT_TRUE(test::eventually([&] {
        // The timestamp is derived from the same past time, so the unit is consistent in itself
        // and late only against the clock.
        const std::uint64_t t = qvn_get_current_tai_ns() - 1000000000ull;
        send(u++, t, util_conv_tai_to_rtptime(t, 90000));
        qvn_status_t status;
        tx_->get_status(status, false);
        return status.values[kTxLate] > 0;
    })) << u << " units sent\n" << stack_.hostLog();
    qvn_status_t status;
    tx_->get_status(status, false);
    // Units are counted, not packets, so a value above the number sent would mean that one was
    // counted twice.
    EXPECT_LE(status.values[kTxLate], static_cast<std::uint32_t>(u));
    // None of them reached the network.
    EXPECT_TRUE(stack_.controlOk({{"cmd", "anc_tx"}, {"card", 0}})["packets"].empty());
    tx_->stop();
}

// The upper bound is the number of rows in cases(): a new row runs only when the bound is raised,
// and a larger bound would index past the table. Test names may hold only letters, digits and
// underscores, so "primary leg lost" becomes "primary_leg_lost".
INSTANTIATE_TEST_SUITE_P(Network, AncRtpE2eCases, testing::Range<std::size_t>(0, 5), [](const auto& info) {
    std::string n = cases()[info.param].name;
    for (char& ch : n) {
        // The cast keeps a negative char out of isalnum, for which it would be undefined
        // behaviour.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
});

}  // namespace
