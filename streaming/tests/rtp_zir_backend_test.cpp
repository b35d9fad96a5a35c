/*
 * Runs the per-packet send and receive backends for ancillary data against fake card devices held
 * in memory. The backends obtain a device through a factory given to their constructor, and the
 * rigs use that factory to keep a raw pointer to the device they hand over. On the sending side a
 * test prepares packets in the backend's areas, commits them and reads the copies the device
 * recorded. On the receiving side a test pushes packet addresses through the device's callback and
 * reads them back from the backend's ports. Both rigs configure the system first, then the
 * addresses, and start last.
 */
#include "streaming/zir/rtp/qvn_rtp_zir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"

namespace {

// Turns a refusal into a comparable number: the exception's code, or QVN_SUCCESS when f returns
// normally. Exceptions of other types are not caught here and fail the calling test.
std::uint32_t codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return static_cast<std::uint32_t>(e.num());
    }
    return QVN_SUCCESS;
}

// The parts of a card media device the per-packet backends use; the rest
// answers as a device without a card would.
template <class IF>
class DeviceBase : public IF {
public:
    bool init_media_config(const qvn_media_config*) override { return true; }
    bool ip_config(const qvn_ip_config*) override { return true; }
    bool start() override
    {
        ++starts;
        // The result can be switched by a test, which is how a card that fails to start is
        // imitated.
        return startResult;
    }
    bool stop() override
    {
        ++stops;
        return true;
    }
    std::string name() override { return "test"; }
    std::int32_t numa_node() override { return 0; }
    std::uint32_t ipv4addr(std::int8_t) override { return 0; }
    bool bind_node() override { return true; }
    void unbind_node() override {}
    bool bind_isolcpu(std::int16_t) override { return true; }
    bool alloc_device_buffers(std::int8_t, qvn_media_buffer_map&) override { return true; }
    std::uint64_t tai() override { return 0; }
    void log_trace_on(bool) override {}

    bool startResult = true;
    int starts = 0;
    int stops = 0;
};

// Stands in for the sending side of a card with one packet buffer that is handed out again and
// again. What was committed survives in sent and times, which the tests compare.
class TxDevice : public DeviceBase<qvn_media_device_if_tx> {
public:
    bool dev_info(device_info&) override { return false; }
    bool set_buf(qvn_media_buffer*, bool&) override { return false; }
    bool is_put(qvn_media_buffer*) override { return false; }
    bool set_buf(qvn_media_buffer*, std::function<void(qvn_media_buffer*)>) override { return false; }
    bool get_rtp_buf(std::uint8_t** packet, bool& busy) override
    {
        // With busyFor at 3, the first three requests report busy and return false, and the fourth
        // gets the buffer. busy is written only on a refusal.
        ++asks;
        if (busyFor > 0) {
            --busyFor;
            busy = true;
            return false;
        }
        *packet = buffer.data();
        return true;
    }
    bool commit_rtp(std::uint16_t size, std::uint64_t time, bool*) override
    {
        if (failCommits) {
            return false;
        }
        // The bytes are copied at commit because the next packet is built in the same buffer and
        // would overwrite them.
        sent.emplace_back(buffer.begin(), buffer.begin() + size);
        times.push_back(time);
        return true;
    }
    std::int16_t get_payload_size() override { return -1; }

    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(2048);
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint64_t> times;
    int busyFor = 0;
    int asks = 0;
    bool failCommits = false;
};

// Packets do not come from get_rtp_buf here; they enter through the interface's packet_callback,
// which the tests call themselves after the backend has set it.
class RxDevice : public DeviceBase<qvn_media_device_if_rx> {
public:
    bool dev_info(device_info&) override { return false; }
    bool wait_set(bool&, std::int32_t) override { return false; }
    bool get_buf(qvn_media_buffer*, bool&) override { return false; }
    bool put_buf(qvn_media_buffer*, bool*) override { return false; }
    bool get_rtp_buf(std::size_t, std::uint8_t**, bool&) override { return false; }
};

// Holds a sending backend that is configured and started by the constructor. The factory captures
// this, so the rig must stay where it was built. devices holds plain pointers, since ownership is
// passed out through the factory's device argument.
struct SendRig {
    std::vector<TxDevice*> devices;
    qvn_snd_zir backend{[this](std::uint32_t, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                               const qvn_ip_conf_v1_t*, std::unique_ptr<qvn_media_device_if>& device,
                               qvn_media_device_if_tx*& tx) {
        auto d = std::make_unique<TxDevice>();
        devices.push_back(d.get());
        // Both raw pointers are taken before the move, after which d would be null.
        tx = d.get();
        device = std::move(d);
    }};
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};

    SendRig(bool both, std::uint8_t pt0, std::uint8_t pt1)
    {
        // The 512-byte payload area and the 14-byte header area set here are the distances that
        // prepare steps by.
        backend.set_sys_conf(QVN_MEDIA_ANC, &dev, false, 10, 32, 1, 1, 512, 0, 14);
        backend.set_media_conf(&media);
        ip.enabled[0] = 1;
        ip.enabled[1] = both ? 1 : 0;
        ip.payload_type[0] = pt0;
        ip.payload_type[1] = pt1;
        backend.set_ip_conf(&ip);
        backend.start();
    }

    // Prepares `n` packets with the packetiser's type (pt0) and the marker
    // on the last; packet i carries i + 1 payload bytes of value i.
    void prepare(std::uint32_t n)
    {
        std::uint8_t* hdr = nullptr;
        std::uint8_t* payload = nullptr;
        std::uint16_t* sizes = nullptr;
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(backend.get_next_chunk_dynamic(n, hdr, payload, sizes), 0u);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::memset(hdr + 14 * i, 0, 14);
            // 0x80 in the first byte is RTP version 2 with no padding, extension or contributing
            // sources.
            hdr[14 * i] = 0x80;
            // The marker is the top bit of the second RTP byte and the payload type the lower
            // seven. For two packets of type 96 the bytes are 0x60 and then 0xE0.
            hdr[14 * i + 1] = static_cast<std::uint8_t>((i + 1 == n ? 0x80 : 0) | ip.payload_type[0]);
            hdr[14 * i + 3] = static_cast<std::uint8_t>(i);
            std::memset(payload + 512 * i, static_cast<int>(i), i + 1);
            // The size covers header and payload together, so packet 0 has 15 bytes and packet 1
            // has 16.
            sizes[i] = static_cast<std::uint16_t>(14 + i + 1);
        }
    }
};

// Packets are prepared once with the primary's type. A second device that receives type 97
// therefore shows that the backend put in that leg's own type while keeping the marker, sequence
// number and payload.
TEST(QvnSndZir, EachLegSendsWithItsOwnPayloadType)
{
    struct Row {
        const char* what;
        bool both;
        std::uint8_t pt0, pt1;
        std::vector<std::uint8_t> types;  // per device
    };
    const Row rows[] = {
        {"different types: a device per leg", true, 96, 97, {96, 97}},
        {"equal types: one device for both", true, 98, 98, {98}},
        {"primary only", false, 99, 97, {99}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SendRig rig(r.both, r.pt0, r.pt1);
        // This has to stop the test on a mismatch, because r.types is indexed by device further
        // down.
        ASSERT_EQ(rig.devices.size(), r.types.size());
        rig.prepare(2);
        // late starts as true so that the check shows commit_chunk clearing it.
        bool late = true;
        EXPECT_EQ(rig.backend.commit_chunk(123456789, 0, late), 0u);
        EXPECT_FALSE(late);
        for (std::size_t d = 0; d < rig.devices.size(); ++d) {
            const TxDevice& dev = *rig.devices[d];
            ASSERT_EQ(dev.sent.size(), 2u);
            for (std::uint32_t i = 0; i < 2; ++i) {
                const auto& p = dev.sent[i];
                ASSERT_EQ(p.size(), 14u + i + 1);
                EXPECT_EQ(p[1] & 0x7F, r.types[d]);
                EXPECT_EQ(p[1] & 0x80, i == 1 ? 0x80 : 0);
                EXPECT_EQ(p[3], i);
                // The last byte comes from the payload area, so this shows that header and payload
                // were joined: packet 1 ends in two bytes of value 1.
                EXPECT_EQ(p.back(), i);
                EXPECT_EQ(dev.times[i], 123456789u);
            }
        }
    }
}

// Result 0 means that at least one packet went out, 2 that none did, and 3 that the player was
// unregistered before the commit. The device's own record is compared as well, so a result cannot
// hide a wrong number of packets.
TEST(QvnSndZir, CommitResults)
{
    struct Row {
        const char* what;
        std::uint32_t packets;
        // Runs after the packets are prepared, so it can alter them as well as the device.
        std::function<void(SendRig&)> arrange;
        std::uint32_t result;
        std::size_t sent;
    };
    const Row rows[] = {
        {"nothing prepared", 0, [](SendRig&) {}, 2, 0},
        {"every commit fails", 2, [](SendRig& r) { r.devices[0]->failCommits = true; }, 2, 0},
        {"unregistered", 2, [](SendRig& r) { r.backend.player_unregister_cb(); }, 3, 0},
        {"busy buffers are asked for again", 1, [](SendRig& r) { r.devices[0]->busyFor = 3; }, 0, 1},
        {"a length beyond the areas is not sent", 2,
         [](SendRig& r) {
             std::uint8_t* h;
             std::uint8_t* p;
             std::uint16_t* s;
             // Asking again gives access to the size list. Entry 0 becomes 527, one more than the
             // 14 + 512 bytes the areas hold, and the other packet must still go out, which makes
             // the result 0 with one packet sent.
             r.backend.get_next_chunk_dynamic(2, h, p, s);
             s[0] = 14 + 513;
         },
         0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SendRig rig(false, 96, 96);
        // Zero packets must mean no request at all, since the first row tests a commit with
        // nothing asked for before it.
        if (r.packets != 0) {
            rig.prepare(r.packets);
        }
        r.arrange(rig);
        bool late = false;
        EXPECT_EQ(rig.backend.commit_chunk(0, 0, late), r.result);
        EXPECT_EQ(rig.devices[0]->sent.size(), r.sent);
    }
}

TEST(QvnSndZir, InfoAndRefusals)
{
    SendRig rig(false, 96, 96);
    // The second configuration raises the payload size from 512 to 1400, and get_info has to
    // report the later value.
    rig.backend.set_sys_conf(QVN_MEDIA_ANC, &rig.dev, false, 10, 32, 1, 1, 1400, 0, 14);
    qvn_snd_info info;
    rig.backend.get_info(info);
    EXPECT_EQ(info.hdr_size, 14);
    EXPECT_EQ(info.payload_size, 1400);
    // info is not filled by the test beforehand; the backend is expected to leave the reserved
    // bytes zero.
    EXPECT_TRUE(std::all_of(std::begin(info.reserved), std::end(info.reserved), [](std::uint8_t b) { return b == 0; }));
    std::uint8_t* a = nullptr;
    std::uint8_t* b = nullptr;
    int out = 0;
    EXPECT_EQ(codeOf([&] { rig.backend.get_next_chunk(a, b); }), QVN_ERR_UNEXPECTED);
    EXPECT_EQ(codeOf([&] { rig.backend.set_frame_field_size_for_jxsv(0, out); }), QVN_ERR_UNEXPECTED);
    // The constructor has already started the device successfully, so it is this further start
    // that fails and has to surface as an exception.
    rig.devices[0]->startResult = false;
    EXPECT_EQ(codeOf([&] { rig.backend.start(); }), QVN_ERR_DEVICE_FAILED);
}

TEST(QvnZirBackends, OnlyAncillaryDataIsTaken)
{
    for (qvn_media_type_t m : {QVN_MEDIA_VIDEO, QVN_MEDIA_AUDIO, QVN_MEDIA_JPEGXS}) {
        // Both backends are made anew for each type, so one refusal cannot influence the next.
        qvn_snd_zir snd;
        qvn_rcv_zir rcv;
        qvn_dev_conf_t dev{};
        EXPECT_EQ(codeOf([&] { snd.set_sys_conf(m, &dev, false, 10, 32, 1, 1, 512, 0, 14); }), QVN_ERR_NOT_SUPPORTED);
        EXPECT_EQ(codeOf([&] { rcv.set_sys_conf(m, &dev, 14, 1500, 10, false); }), QVN_ERR_NOT_SUPPORTED);
    }
}

// Holds a started receiving backend and the device it opened. The backend sits behind a unique_ptr
// so that a test can destroy it while the rig lives on.
struct ReceiveRig {
    RxDevice* device = nullptr;
    std::unique_ptr<qvn_rcv_zir> backend = std::make_unique<qvn_rcv_zir>(
        [this](std::uint32_t, const qvn_dev_conf_t*, const qvn_media_conf_t*, const qvn_ip_conf_v1_t*,
               std::unique_ptr<qvn_media_device_if>& d, qvn_media_device_if_rx*& rx) {
            auto made = std::make_unique<RxDevice>();
            device = made.get();
            rx = made.get();
            d = std::move(made);
        });
    qvn_dev_conf_t dev{};
    qvn_ip_conf_v1_t ip{};
    // One slot of device memory per offered packet, as the engine's ring has.
    std::vector<std::vector<std::uint8_t>> slots;

    ReceiveRig(bool primary, bool secondary)
    {
        ip.enabled[0] = primary ? 1 : 0;
        ip.enabled[1] = secondary ? 1 : 0;
        backend->set_sys_conf(QVN_MEDIA_ANC, &dev, 14, 1500, 10, true);
        backend->set_ip_conf(&ip);
        backend->start();
    }
    // Plays the card delivering one packet and returns the backend's answer: true when the packet
    // was taken, even if only to be dropped, and false when the port is still occupied.
    bool offer(std::uint8_t port, std::uint16_t length)
    {
        slots.reserve(16);
        // Each slot has its own allocation, so addresses given to the backend earlier remain valid
        // when more slots are added.
        slots.emplace_back(2048);
        std::vector<std::uint8_t>& slot = slots.back();
        // The length is stored high byte first behind the 14 header bytes: 600 is 0x0258, so the
        // bytes are 0x02 and 0x58.
        slot[14] = static_cast<std::uint8_t>(length >> 8);
        slot[15] = static_cast<std::uint8_t>(length);
        const std::size_t address = reinterpret_cast<std::size_t>(slot.data());
        return device->packet_callback(port, address);
    }
};

TEST(QvnRcvZir, PortsHoldOnePacketEach)
{
    ReceiveRig rig(false, true);
    qvn_rcv_comp comp;
    // The primary is not enabled: its packet is taken and dropped.
    EXPECT_TRUE(rig.offer(0, 20));
    EXPECT_FALSE(rig.backend->get_next_chunk(0, comp));
    EXPECT_EQ(rig.backend->get_payload_size(0, 0), 0u);
    // The secondary holds one packet; a second is refused until it is read.
    EXPECT_TRUE(rig.offer(1, 600));
    EXPECT_FALSE(rig.offer(1, 30));
    ASSERT_TRUE(rig.backend->get_next_chunk(1, comp));
    // Slot 0 went to the dropped primary packet, so this packet is in slot 1. The backend hands
    // out pointers into the slot itself, not a copy, so the slot has to outlive their use.
    EXPECT_EQ(comp.hdr, rig.slots[1].data());
    EXPECT_EQ(comp.payload, rig.slots[1].data() + 14);
    EXPECT_EQ(comp.count, 1u);
    EXPECT_EQ(rig.backend->get_payload_size(1, 0), 512u + 14u);  // a length beyond 512 is cut
    EXPECT_TRUE(rig.offer(1, 30));
    // The size is 30 + 14 and is already known for the waiting packet, before get_next_chunk has
    // read it.
    EXPECT_EQ(rig.backend->get_payload_size(1, 0), 44u);
    EXPECT_EQ(codeOf([&] { rig.backend->get_hdr_size(0, 0); }), QVN_ERR_UNEXPECTED);
}

TEST(QvnRcvZir, LegsOfDifferentTypesAreOpenedWithoutTheCardsTypeMatch)
{
    struct Row {
        // pt0 and pt1 are what the stream asks for; opened0 and opened1 are what the device
        // factory gets to see.
        bool both;
        std::uint8_t pt0, pt1, opened0, opened1;
    };
    // Two enabled legs with types 96 and 97 are opened with 0 for both. Equal types are passed on,
    // and so are different ones when the secondary is disabled.
    for (const Row& r : {Row{true, 96, 97, 0, 0}, Row{true, 96, 96, 96, 96}, Row{false, 96, 97, 96, 97}}) {
        qvn_ip_conf_v1_t seen{};
        qvn_rcv_zir backend([&](std::uint32_t, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                                const qvn_ip_conf_v1_t* ip, std::unique_ptr<qvn_media_device_if>& d,
                                qvn_media_device_if_rx*& rx) {
            // The record is copied because it is compared after the factory has returned. The
            // device is opened during set_ip_conf; this test never calls start.
            seen = *ip;
            auto made = std::make_unique<RxDevice>();
            rx = made.get();
            d = std::move(made);
        });
        qvn_dev_conf_t dev{};
        qvn_ip_conf_v1_t ip{};
        ip.enabled[0] = 1;
        ip.enabled[1] = r.both ? 1 : 0;
        ip.payload_type[0] = r.pt0;
        ip.payload_type[1] = r.pt1;
        backend.set_sys_conf(QVN_MEDIA_ANC, &dev, 14, 1500, 10, true);
        backend.set_ip_conf(&ip);
        EXPECT_EQ(seen.payload_type[0], r.opened0);
        EXPECT_EQ(seen.payload_type[1], r.opened1);
        EXPECT_EQ(ip.payload_type[0], r.pt0);  // the stream's record is untouched
    }
}

TEST(QvnRcvZir, CallbackAfterTheBackendIsGoneDropsThePacket)
{
    ReceiveRig rig(true, true);
    // The device outlives the backend here, as it may on the card.
    auto callback = rig.device->packet_callback;
    rig.backend.reset();
    // The address leads to a single byte, so the callback has to drop the packet without reading a
    // header from it.
    std::uint8_t byte = 0;
    EXPECT_TRUE(callback(0, reinterpret_cast<std::size_t>(&byte)));
}

TEST(QvnRcvZir, StoppedPortsDropAndAFailedDeviceStartIsReported)
{
    ReceiveRig rig(true, false);
    rig.backend->stop();
    qvn_rcv_comp comp;
    // A stopped port answers true, so the card can take its slot back, yet leaves nothing to read.
    EXPECT_TRUE(rig.offer(0, 10));
    EXPECT_FALSE(rig.backend->get_next_chunk(0, comp));
    rig.device->startResult = false;
    EXPECT_EQ(codeOf([&] { rig.backend->start(); }), QVN_ERR_DEVICE_FAILED);
}

}  // namespace
