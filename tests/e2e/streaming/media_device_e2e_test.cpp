// The card media devices against two simulated cards of a driver host: the
// configuration rules, pipe claims and port accounting through the lock
// files (also across processes), the receive device delivering frames that
// card 0 sends through the internal network, and what the plug-in's close
// and open do to devices and threads.

#include "streaming/zir/device/media_device_zir_rx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "sdk/rest/hpsClient.h"
#include "streaming/core/api/qvn_api.h"
#include "streaming/core/api/qvn_stream_api.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/zir/device/qvn_util_zir.h"
#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "tests/e2e/streaming/card_ports.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using qvn_e2e::ipOf;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kPipeClock = 200000000;

std::string dotted(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

std::size_t threadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// The shared configuration procedure of either direction, without the
// direction's own buffers and threads.
class RxRules : public media_device_zir<qvn_media_device_if_rx> {
public:
    RxRules(qvn_net_device* p, qvn_net_device* s) : media_device_zir(p, s, true) {}
    ~RxRules() override { leave_plugin(); }
    bool dev_info(device_info&) override { return false; }
    bool wait_set(bool&, std::int32_t) override { return false; }
    bool get_buf(qvn_media_buffer*, bool&) override { return false; }
    bool put_buf(qvn_media_buffer*, bool*) override { return false; }
    bool get_rtp_buf(std::size_t, std::uint8_t**, bool&) override { return false; }
    std::string main_name() const { return main_interface() ? main_interface()->name : std::string(); }
};

class TxRules : public media_device_zir<qvn_media_device_if_tx> {
public:
    TxRules(qvn_net_device* p, qvn_net_device* s) : media_device_zir(p, s, false) {}
    ~TxRules() override { leave_plugin(); }
    bool dev_info(device_info&) override { return false; }
    bool set_buf(qvn_media_buffer*, bool&) override { return false; }
    bool is_put(qvn_media_buffer*) override { return false; }
    bool set_buf(qvn_media_buffer*, std::function<void(qvn_media_buffer*)>) override { return false; }
    bool get_rtp_buf(std::uint8_t**, bool&) override { return false; }
    bool commit_rtp(std::uint16_t, std::uint64_t, bool*) override { return false; }
    std::int16_t get_payload_size() override { return -1; }
    const n6k_dma* channel() const { return dma_.get(); }
    const n6k_st2110* pipe() const { return pipe_.get(); }
};

// A receive device whose lock a test can hold, to keep its worker from
// handing on completions.
class HeldRx : public media_device_zir_rx {
public:
    using media_device_zir_rx::media_device_zir_rx;
    std::mutex& device_lock() { return lock_; }
    const n6k_dma* channel() const { return dma_.get(); }
    const n6k_st2110* pipe() const { return pipe_.get(); }
};


qvn_media_config videoConfig(qvn_frame_rate_t rate, std::uint32_t scan, qvn_video_resolution_t resolution,
                             std::int8_t divisor, std::int8_t depth = 2)
{
    qvn_media_config c;
    c.media_type = 0;
    c.params.video.format = 0;
    c.params.video.interlace = scan;
    c.params.video.frame_rate = rate;
    c.params.video.resolution = resolution;
    c.split.divisor = divisor;
    c.depth = depth;
    c.nonblocking = 1;
    return c;
}

qvn_media_config audioConfig(std::int16_t chunk, std::int8_t depth = 2)
{
    qvn_media_config c;
    c.media_type = 1;
    c.params.audio.value0 = 1000;
    c.params.audio.channels = 2;
    c.split.chunk = chunk;
    c.depth = depth;
    c.nonblocking = 1;
    return c;
}

class MediaDeviceE2e : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(qvn_e2e::openTwoCards(stack_, &error)) << error;
        for (unsigned card = 0; card < 2; ++card) {
            port_[card][0] = qvn_e2e::cardPort(card, "maceth0").address;
            port_[card][1] = qvn_e2e::cardPort(card, "maceth1").address;
            ASSERT_NE(port_[card][0], 0u);
            ASSERT_NE(port_[card][1], 0u);
        }
        // Cards with every video kind: UHD, JPEG XS and ProRes pipes (the
        // capability bits beside the pipe count), eight JPEG XS codecs.
        for (unsigned card = 0; card < 2; ++card) {
            for (std::uint64_t offset : {0x20004, 0x30004}) {
                stack_.controlOk({{"cmd", "write"},
                                  {"card", card},
                                  {"function", 22},
                                  {"bar", 1},
                                  {"offset", offset},
                                  {"value", 16u | 7u << 24}});
            }
            for (std::uint64_t offset : {0x22004, 0x32004}) {
                stack_.controlOk(
                    {{"cmd", "write"}, {"card", card}, {"function", 22}, {"bar", 1}, {"offset", offset}, {"value", 8}});
            }
        }
        n6k_dma::set_hw_poll_timeout(1s);
    }
    void TearDown() override
    {
        n6k_dma::set_hw_poll_timeout(1s);
        qvn_close();
    }

    static qvn_net_device* leg(std::uint32_t address, bool secondary = false)
    {
        auto* d = new qvn_net_device();
        d->address = address;
        d->secondary = secondary ? 1 : 0;
        return d;
    }

    std::unique_ptr<media_device_zir_rx> rxDevice(unsigned card, const qvn_media_config& config)
    {
        auto device = std::make_unique<media_device_zir_rx>(leg(port_[card][0]), nullptr);
        if (!device->init_media_config(&config)) {
            return nullptr;
        }
        return device;
    }

    std::string lockDir() const { return zir_plugin().cards.at(0)->lock_dir; }

    json pipeView(unsigned c, const char* direction, const char* essence, unsigned pipe)
    {
        return stack_.controlOk(
            {{"cmd", "media_pipe"}, {"card", c}, {"direction", direction}, {"essence", essence}, {"pipe", pipe}});
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
    std::uint32_t port_[2][2] = {};
};

// ---- Configuration rules --------------------------------------------------------------

struct RuleCase {
    const char* label;
    bool receive;
    qvn_media_config config;
    bool accepted;
    const char* message;  // expected in the log; may be empty
};

qvn_media_config with(qvn_media_config c, void (*edit)(qvn_media_config&))
{
    edit(c);
    return c;
}

TEST_F(MediaDeviceE2e, ConfigurationRulesAcceptAndRefuseWithTheirMessages)
{
    const RuleCase cases[] = {
        {"1080p50 divisor 0", true, videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 0), true, ""},
        {"1080i59.94 scan 0", true, videoConfig(QVN_FRAME_RATE_59_94I, 0, QVN_RESOLUTION_1920X1080, 1), false,
         "illegal rate & scan"},
        {"1080p50 with scan", true, videoConfig(QVN_FRAME_RATE_50P, 1, QVN_RESOLUTION_1920X1080, 1), false,
         "illegal rate & scan"},
        {"2160i50", true, videoConfig(QVN_FRAME_RATE_50I, 1, QVN_RESOLUTION_3840X2160, 1), false,
         "unsupported format : interlaced 4k?"},
        {"5520x3120 interlaced", false, videoConfig(QVN_FRAME_RATE_50I, 1, QVN_RESOLUTION_5520X3120, 1), true, ""},
        {"rate 9 uncompressed", true, videoConfig(QVN_FRAME_RATE_120P, 0, QVN_RESOLUTION_1920X1080, 1), false,
         "Unsupported rate (9)"},
        {"rate 10", true, videoConfig(static_cast<qvn_frame_rate_t>(10), 0, QVN_RESOLUTION_1920X1080, 1), false,
         "illegal rate (10)"},
        {"rate 9 ProRes", true,
         with(videoConfig(QVN_FRAME_RATE_120P, 0, QVN_RESOLUTION_1920X1080, 1),
              [](qvn_media_config& c) {
                  c.params.video.format = 4;
                  c.params.video.max_unit_size = 1000000;
              }),
         true, ""},
        {"ProRes divided", true,
         with(videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 2),
              [](qvn_media_config& c) {
                  c.params.video.format = 4;
                  c.params.video.max_unit_size = 1000000;
              }),
         false, "ProRes & divide mode is not supported"},
        {"divisor 3", true, videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 3), false,
         "devisor is not power of 2(3)"},
        {"divisor 16", true, videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 16), false,
         "too big devisor (max: 8)"},
        {"divisor 8 on 1080 lines", true, videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 8), true, ""},
        {"divisor 8 on 540 lines", true, videoConfig(QVN_FRAME_RATE_50I, 1, QVN_RESOLUTION_1920X1080, 8), false,
         "unsupported devisor (height) : 8"},
        {"unknown format", true,
         with(videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 1),
              [](qvn_media_config& c) { c.params.video.format = 1; }),
         false, "illegal size"},
        {"receive audio chunk 12", true, audioConfig(12), false, "chunk size is not power of 2: 12"},
        {"send audio chunk 12", false, audioConfig(12), true, ""},
        {"send audio chunk 0", false, audioConfig(0), true, "using default chunk size: 20"},
        {"receive audio chunk 0", true, audioConfig(0), true, "using default chunk size: 16"},
        {"ancillary rate 2", true,
         with(audioConfig(0),
              [](qvn_media_config& c) {
                  c.media_type = 2;
                  c.params.anc_frame_rate = QVN_FRAME_RATE_60I;
              }),
         false, "illegal rate (2)"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.label);
        platform::log::Capture capture;
        std::unique_ptr<qvn_media_device_if> device;
        if (c.receive) {
            device = std::make_unique<RxRules>(leg(port_[1][0]), nullptr);
        } else {
            device = std::make_unique<TxRules>(leg(port_[1][0]), nullptr);
        }
        EXPECT_EQ(device->init_media_config(&c.config), c.accepted);
        if (c.message[0] != '\0') {
            EXPECT_TRUE(capture.contains(c.message));
        }
    }
}

// What an accepted configuration derives: period, RTP ticks, chunk bytes,
// the adjusted divisor and the name of the claimed pipe.
TEST_F(MediaDeviceE2e, AcceptedConfigurationsDeriveTheirSizesAndNames)
{
    const std::regex cardPrefix("^1:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]-");
    struct Derived {
        const char* label;
        qvn_media_config config;
        double period;
        double ticks;
        std::uint64_t bytes;
        unsigned divisor;
        const char* name;  // after the card prefix
    };
    qvn_media_config jxs = videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 1);
    jxs.params.video.bits_per_pixel = 100.0f;
    qvn_media_config prores2 = videoConfig(QVN_FRAME_RATE_120P, 0, QVN_RESOLUTION_1920X1080, 1);
    prores2.params.video.format = 4;
    prores2.params.video.two_buffer = 0x101;
    prores2.params.video.max_unit_size = 640000;
    const Derived cases[] = {
        {"1080p50", videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 0), 20.0, 1800.0, 5184000, 1,
         "rxvid-00"},
        {"1080p50 divisor 8", videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 8), 20.0, 1800.0, 5184000,
         8, "rxvid-00"},
        {"5520x3120i", videoConfig(QVN_FRAME_RATE_50I, 1, QVN_RESOLUTION_5520X3120, 1), 20.0, 1800.0, 43056000, 1,
         "rxvid-00"},
        {"JPEG XS marker only", jxs, 20.0, 1800.0, 5184000, 1, "rxjxs-00"},
        {"ProRes two streams", prores2, 1000.0 / 120.0, 750.0, 640000, 1, "rxpr2-00"},
        {"audio 4 ms", audioConfig(4), 4.0, 192.0, 4 * 3 * 2 * 48, 1, "rxaud-00"},
    };
    for (const Derived& c : cases) {
        SCOPED_TRACE(c.label);
        RxRules device(leg(port_[1][0]), nullptr);
        ASSERT_TRUE(device.init_media_config(&c.config));
        EXPECT_DOUBLE_EQ(device.period_ms(), c.period);
        EXPECT_DOUBLE_EQ(device.rtp_ticks(), c.ticks);
        EXPECT_EQ(device.buffer_bytes(), c.bytes);
        EXPECT_EQ(device.divisor(), c.divisor);
        EXPECT_TRUE(std::regex_search(device.name(), cardPrefix)) << device.name();
        EXPECT_EQ(device.name().substr(device.name().find('-') + 1), c.name);
        EXPECT_EQ(device.pipe_index(), 0);
    }
    // The JPEG XS marker alone means 4 bits per pixel: a fifth of the
    // uncompressed bandwidth.
    RxRules plain(leg(port_[1][0]), nullptr);
    qvn_media_config p = videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 1);
    ASSERT_TRUE(plain.init_media_config(&p));
    RxRules coded(leg(port_[1][0]), nullptr);
    ASSERT_TRUE(coded.init_media_config(&jxs));
    EXPECT_FLOAT_EQ(coded.media_config().params.video.bits_per_pixel, 4.0f);
    EXPECT_EQ(coded.media_config().params.video.format, 2u);
    EXPECT_NEAR(coded.bandwidth() / plain.bandwidth(), 0.2, 1e-9);
}

TEST_F(MediaDeviceE2e, JpegXsReceiveFindsNoPipeWhenItsEightAreTaken)
{
    RxRules probe(leg(port_[1][0]), nullptr);
    qvn_media_config audio = audioConfig(4);
    ASSERT_TRUE(probe.init_media_config(&audio));
    // The direction lock's path names the card: hold the first eight
    // video pipe locks as another process would.
    const std::string base = probe.direction_lock_path();
    std::vector<platform::base::UniqueFd> held;
    for (int nn = 0; nn < 8; ++nn) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%02d", nn);
        platform::base::UniqueFd fd(::open((base + "vid" + suffix).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        held.push_back(std::move(fd));
    }
    qvn_media_config jxs = videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 1);
    jxs.params.video.bits_per_pixel = 106.0f;
    {
        platform::log::Capture capture;
        RxRules coded(leg(port_[1][0]), nullptr);
        EXPECT_FALSE(coded.init_media_config(&jxs));
        EXPECT_TRUE(capture.contains("no device available"));
    }
    // Uncompressed video still finds pipe 8.
    RxRules plain(leg(port_[1][0]), nullptr);
    qvn_media_config p = videoConfig(QVN_FRAME_RATE_50P, 0, QVN_RESOLUTION_1920X1080, 1);
    ASSERT_TRUE(plain.init_media_config(&p));
    EXPECT_EQ(plain.pipe_index(), 8);
}

TEST_F(MediaDeviceE2e, IpAddressesByIndexAndTheCardName)
{
    media_device_zir_rx both(leg(port_[1][0]), leg(port_[1][1], true));
    EXPECT_EQ(both.ipv4addr(0), port_[1][0]);
    EXPECT_EQ(both.ipv4addr(1), port_[1][1]);
    EXPECT_EQ(both.ipv4addr(2), port_[1][0]);
    EXPECT_EQ(both.ipv4addr(3), 0u);
    media_device_zir_rx second(nullptr, leg(port_[1][1], true));
    EXPECT_EQ(second.ipv4addr(0), 0u);
    EXPECT_EQ(second.ipv4addr(2), port_[1][1]);
    // An address of no card: no device can be configured.
    platform::log::Capture capture;
    media_device_zir_rx none(leg(0x0A0B0C0D), nullptr);
    EXPECT_TRUE(capture.contains("Fail media device. Cheack ip_address=0A0B0C0D"));
    qvn_media_config audio = audioConfig(4);
    EXPECT_FALSE(none.init_media_config(&audio));
    EXPECT_TRUE(capture.contains("Not open device"));
    // Two records for the same leg.
    media_device_zir_rx same(leg(port_[1][0]), leg(port_[1][1]));
    EXPECT_FALSE(same.init_media_config(&audio));
    EXPECT_TRUE(capture.contains("same primary/secondary device"));
}

// The HPS no longer lists the primary's address: the primary record is
// dropped and the secondary serves as the main interface from then on.
TEST_F(MediaDeviceE2e, ADroppedPrimaryLeavesTheSecondaryAsMainInterface)
{
    auto& hps = *zir_plugin().hps_clients[1];
    const std::vector<inteface_info> saved = hps.interface_list;
    RxRules device(leg(port_[1][0]), leg(port_[1][1], true));
    std::erase_if(hps.interface_list, [&](const inteface_info& i) { return i.ip_addr == dotted(port_[1][0]); });
    platform::log::Capture capture;
    qvn_media_config audio = audioConfig(4);
    const bool ok = device.init_media_config(&audio);
    hps.interface_list = saved;
    ASSERT_TRUE(ok);
    EXPECT_TRUE(capture.contains("if[0] Not found ip address(HPS)="));
    EXPECT_EQ(device.ipv4addr(0), 0u);
    EXPECT_EQ(device.ipv4addr(2), port_[1][1]);
    EXPECT_EQ(device.main_name(), "maceth1");
    EXPECT_FALSE(device.swapped());
    qvn_ip_config ip;
    ip.enabled[1] = 1;
    ip.dst_addr[1] = 0xEF140001;
    ip.dst_port[1] = 5010;
    EXPECT_TRUE(device.ip_config(&ip));
}

// ---- Port accounting --------------------------------------------------------------

// A port lock file held by a live device of another process, as the test
// writes and holds it.
class ForeignClaim {
public:
    ForeignClaim(const std::string& path, const zir_port_claim& claim, bool hold)
    {
        fd_.reset(::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0666));
        const std::string text = zir_port_claim_text(claim);
        EXPECT_EQ(::write(fd_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (hold) {
            EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
        }
    }

private:
    platform::base::UniqueFd fd_;
};

TEST_F(MediaDeviceE2e, PortAccountingComparesWithTheLiveDevicesOfThePort)
{
    constexpr std::uint32_t kGroup = 0xEF150001;
    constexpr std::uint16_t kPort = 5020;
    struct Case {
        const char* label;
        std::vector<zir_port_claim> others;
        bool hold;
        bool starts;
        const char* message;
    };
    const zir_port_claim same{1e6, -1, kGroup, kPort, 0, kPort};
    const Case cases[] = {
        {"same settings, held", {same}, true, false, "setting conflicted: "},
        {"same settings, left behind", {same}, false, true, ""},
        {"other VLAN", {{1e6, 7, kGroup, kPort, 0, kPort}}, true, true, ""},
        {"other group", {{1e6, -1, kGroup + 1, kPort, 0, kPort}}, true, true, ""},
        {"other destination port", {{1e6, -1, kGroup, kPort + 2, 0, kPort}}, true, true, ""},
        {"three of 30 Gb/s", {{30e9, 9, 0, 0, 0, 0}, {30e9, 9, 0, 0, 0, 0}, {30e9, 9, 0, 0, 0, 0}}, true, true, ""},
        {"four of 30 Gb/s",
         {{30e9, 9, 0, 0, 0, 0}, {30e9, 9, 0, 0, 0, 0}, {30e9, 9, 0, 0, 0, 0}, {30e9, 9, 0, 0, 0, 0}},
         true,
         false,
         "bindwidth over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto device = rxDevice(1, audioConfig(4));
        ASSERT_TRUE(device);
        qvn_ip_config ip;
        ip.enabled[0] = 1;
        ip.dst_addr[0] = kGroup;
        ip.dst_port[0] = kPort;
        ip.src_port[0] = kPort;
        ip.payload_type = 97;
        ASSERT_TRUE(device->ip_config(&ip));
        std::vector<std::unique_ptr<ForeignClaim>> claims;
        int n = 0;
        for (const zir_port_claim& other : c.others) {
            // Names of pipes nobody else uses in this test.
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%02d", 20 + n++);
            claims.push_back(std::make_unique<ForeignClaim>(
                device->direction_lock_path() + "-p-aud" + suffix, other, c.hold));
        }
        platform::log::Capture capture;
        EXPECT_EQ(device->start(), c.starts);
        if (c.message[0] != '\0') {
            EXPECT_TRUE(capture.contains(c.message));
        }
        if (c.starts) {
            // Its own port lock file says what it uses, and is held.
            std::ifstream in(device->port_lock_path(0));
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            zir_port_claim mine;
            ASSERT_TRUE(zir_parse_port_claim(text, mine)) << text;
            EXPECT_EQ(mine.dst_addr, kGroup);
            EXPECT_EQ(mine.dst_port, kPort);
            EXPECT_NEAR(mine.bandwidth, device->bandwidth(), 1e-3);
            flock_member probe(device->port_lock_path(0), nullptr);
            EXPECT_FALSE(probe.locked());
            EXPECT_TRUE(device->stop());
            flock_member after(device->port_lock_path(0), nullptr);
            EXPECT_TRUE(after.locked());
        }
        for (int k = 0; k < n; ++k) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%02d", 20 + k);
            std::filesystem::remove(device->direction_lock_path() + "-p-aud" + suffix);
        }
    }
}

TEST_F(MediaDeviceE2e, TwoDevicesOfOneProcessWithTheSameSettingsConflict)
{
    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF160001;
    ip.dst_port[0] = 5030;
    ip.src_port[0] = 5030;
    auto first = rxDevice(1, audioConfig(4));
    auto second = rxDevice(1, audioConfig(4));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->ip_config(&ip));
    ASSERT_TRUE(second->ip_config(&ip));
    ASSERT_TRUE(first->start());
    platform::log::Capture capture;
    EXPECT_FALSE(second->start());
    EXPECT_TRUE(capture.contains("setting conflicted: " + std::filesystem::path(first->port_lock_path(0)).filename().string()));
    // The failed start undid its steps: once the first stops, it starts.
    ASSERT_TRUE(first->stop());
    EXPECT_TRUE(second->start());
    EXPECT_TRUE(second->stop());
}

// ---- Across processes ---------------------------------------------------------------

std::vector<std::string> pipesOf(const zir_e2e::Program& program)
{
    std::vector<std::string> pipes;
    for (const std::string& line : program.outLines()) {
        if (line.rfind("pipe ", 0) == 0) {
            pipes.push_back(line.substr(5));
        }
    }
    return pipes;
}

bool ready(const zir_e2e::Program& program)
{
    for (const std::string& line : program.outLines()) {
        if (line == "ready") {
            return true;
        }
    }
    return false;
}

// The simulated card has 16 receive audio pipes: eight processes claiming
// two each, all at once, share them without a duplicate.
TEST_F(MediaDeviceE2e, EightProcessesClaimEveryPipeOnceAndAFullCardRefuses)
{
    std::vector<std::unique_ptr<zir_e2e::Program>> programs;
    for (int i = 0; i < 8; ++i) {
        programs.push_back(std::make_unique<zir_e2e::Program>());
        ASSERT_TRUE(programs.back()->start("qvn_claim_helper", {dotted(port_[1][0]), "2"}));
    }
    std::set<std::string> all;
    for (auto& p : programs) {
        ASSERT_TRUE(p->waitFor([&](const std::string&, const std::string&) { return ready(*p); }, 60s))
            << p->out() << p->err();
        const auto pipes = pipesOf(*p);
        EXPECT_EQ(pipes.size(), 2u) << p->out();
        all.insert(pipes.begin(), pipes.end());
    }
    EXPECT_EQ(all.size(), 16u);
    platform::log::Capture capture;
    EXPECT_FALSE(rxDevice(1, audioConfig(4)));
    EXPECT_TRUE(capture.contains("failed to create ST2110"));
    // One process goes: its pipes are free again.
    programs[3]->stop(SIGKILL);
    // The locks go with the process at once; the driver frees the dead
    // process's buffers when it notices the connection gone.
    std::unique_ptr<media_device_zir_rx> again;
    ASSERT_TRUE(test::eventually([&] { return (again = rxDevice(1, audioConfig(4))) != nullptr; }));
    EXPECT_TRUE(all.count(again->name())) << again->name();
}

TEST_F(MediaDeviceE2e, AKilledHolderReleasesItsPipeAndPortLocks)
{
    constexpr const char* kGroup = "239.23.0.1";
    zir_e2e::Program holder;
    ASSERT_TRUE(holder.start("qvn_claim_helper", {dotted(port_[1][0]), "1", kGroup, "5040"}));
    ASSERT_TRUE(holder.waitFor([&](const std::string&, const std::string&) { return ready(holder); }, 60s))
        << holder.out() << holder.err();
    const auto pipes = pipesOf(holder);
    ASSERT_EQ(pipes.size(), 1u);

    qvn_ip_config ip;
    ip.enabled[0] = 1;
    ip.dst_addr[0] = ipOf(kGroup);
    ip.dst_port[0] = 5040;
    ip.src_port[0] = 5040;
    ip.payload_type = 97;
    auto device = rxDevice(1, audioConfig(1));
    ASSERT_TRUE(device);
    EXPECT_NE(device->name(), pipes[0]);
    ASSERT_TRUE(device->ip_config(&ip));
    {
        platform::log::Capture capture;
        EXPECT_FALSE(device->start());
        EXPECT_TRUE(capture.contains("setting conflicted: "));
    }
    holder.stop(SIGKILL);
    // The holder's lock files stay behind, no longer held.
    EXPECT_TRUE(std::filesystem::exists(lockDir() + "/" + pipes[0]));
    EXPECT_TRUE(device->start());
    EXPECT_TRUE(device->stop());
    std::unique_ptr<media_device_zir_rx> successor;
    ASSERT_TRUE(test::eventually([&] { return (successor = rxDevice(1, audioConfig(1))) != nullptr; }));
    EXPECT_EQ(successor->name(), pipes[0]);
}

// ---- Receiving ----------------------------------------------------------------------

// Card 0 sends 1080p59.94 frames to a group through its own pipe and
// channel; card 1's receive device joins the group and hands them on.
class ReceiveE2e : public MediaDeviceE2e {
protected:
    static constexpr unsigned kTxPipe = 3;
    static constexpr std::uint32_t kGroup = 0xEF180002;  // 239.24.0.2
    static constexpr std::uint16_t kPort = 5050;
    static constexpr std::uint32_t kFrame = 1920 * 1080 * 5 / 2;
    static constexpr int kTxFrames = 8;
    // A frame of its own beside those the cases send, that closes the
    // priming (primeAndDrain).
    static constexpr int kClosingFrame = kTxFrames;
    static constexpr std::int8_t kDepth = 4;

    void SetUp() override
    {
        MediaDeviceE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        config_ = videoConfig(QVN_FRAME_RATE_59_94P, 0, QVN_RESOLUTION_1920X1080, 1, kDepth);
        tx_ = std::make_unique<n6k_st2110>(kTxPipe, false, &config_, kPipeClock, zir_plugin().cards[0]->pipe_window());
        ASSERT_EQ(tx_->pipe(), kTxPipe);
        ip_.enabled[0] = 1;
        ip_.dst_addr[0] = kGroup;
        ip_.dst_port[0] = kPort;
        ip_.src_port[0] = kPort;
        ip_.payload_type = 96;
        txPort_.address = port_[0][0];
        const qvn_net_device* txDevices[2] = {&txPort_, &txPort_};
        ASSERT_TRUE(tx_->ip_config(&ip_, txDevices, false));
        ASSERT_TRUE(tx_->start());
        auto& client = *zir_plugin().cards[0]->client;
        ASSERT_EQ(client.allocate_buffer(0x5600, kFrame, kTxFrames + 1), 0);
        zirDriverClient::dextBuffer buffer;
        ASSERT_EQ(client.get_buffer(0x5600, buffer), 0);
        txBuffers_ = buffer.elements;
        ASSERT_EQ(txBuffers_.size(), static_cast<std::size_t>(kTxFrames + 1));
        ASSERT_EQ(client.allocate_buffer(0x5601, 4096, 1), 0);
        zirDriverClient::dextBuffer ring;
        ASSERT_EQ(client.get_buffer(0x5601, ring), 0);
        send_ = std::make_unique<n6k_dma>(kTxPipe, false, false, zir_plugin().cards[0]->dma_window(),
                                          n6k_dma::memory_info{ring.elements[0].user_address,
                                                               ring.elements[0].device_address, ring.elements[0].size},
                                          0);
        ASSERT_TRUE(send_->ready());
        send_->set_transfer_size(kFrame);
        send_->set_frame_divisor(1);
        ASSERT_TRUE(send_->start(true));
        std::mt19937 rng(2110);
        for (int f = 0; f <= kClosingFrame; ++f) {
            auto* p = reinterpret_cast<std::uint32_t*>(txBuffers_[f].user_address);
            for (std::uint32_t i = 0; i < kFrame / 4; ++i) {
                p[i] = static_cast<std::uint32_t>(rng());
            }
            p[0] = static_cast<std::uint32_t>(f);
        }
    }
    void TearDown() override
    {
        if (send_ && send_->running()) {
            send_->stop(false);
        }
        if (tx_) {
            tx_->stop();
        }
        MediaDeviceE2e::TearDown();
    }

    // Pushes frame `f` and waits until the card took it.
    void sendFrame(int f)
    {
        n6k_set_buf req;
        req.addr0 = txBuffers_[f].device_address;
        req.size0 = kFrame;
        const auto start = static_cast<std::uint32_t>(
            static_cast<unsigned __int128>(qvn_get_current_tai_ns() + 20000000) * 90000 / 1000000000);
        std::uint64_t r = send_->set(start, false, &req);
        if ((r & 0xFF) == n6k_dma::kSetStopped) {
            r = send_->set(start, false, &req);
        }
        if ((r & 0xFF) == n6k_dma::kSetNotRunning) {
            r = send_->set(start, true, &req);
        }
        ASSERT_TRUE((r & 0xFF) == n6k_dma::kSetStarted || (r & 0xFF) == 0) << std::hex << r;
        ASSERT_TRUE(test::eventually([&] {
            n6k_wait_data rec;
            const std::uint64_t w = send_->wait(&rec, 1);
            return (w & n6k_dma::kWaitNone) == 0 && (w & n6k_dma::kWaitNoDesc) == 0;
        })) << stack_.hostLog();
    }

    std::unique_ptr<media_device_zir_rx> startedReceiver(bool held = false)
    {
        std::unique_ptr<media_device_zir_rx> device;
        if (held) {
            device = std::make_unique<HeldRx>(leg(port_[1][0]), nullptr);
        } else {
            device = std::make_unique<media_device_zir_rx>(leg(port_[1][0]), nullptr);
        }
        EXPECT_TRUE(device->init_media_config(&config_));
        EXPECT_TRUE(device->ip_config(&ip_));
        EXPECT_TRUE(device->start());
        return device;
    }

    // Sends frame 0 until the device has completed something (the join
    // reaches the card's port a moment after the HPS took it), then the
    // closing frame, and gives back everything up to and with that one. A
    // copy of frame 0 may still be on its way when the device first
    // completes (the card reports a descriptor done once it has read it,
    // before its last packets have left), so no count of what arrived says
    // the stream is quiet; the closing frame comes after every copy.
    void primeAndDrain(media_device_zir_rx& device)
    {
        ASSERT_TRUE(test::eventually([&] {
            sendFrame(0);
            qvn_media_device_if_rx::device_info info;
            device.dev_info(info);
            return info.completed > 0;
        })) << stack_.hostLog();
        sendFrame(kClosingFrame);
        bool closed = false;
        ASSERT_TRUE(test::eventually([&] {
            qvn_media_buffer b;
            bool wouldBlock = false;
            while (!closed && device.get_buf(&b, wouldBlock)) {
                closed = sameAsSent(b, kClosingFrame);
                EXPECT_TRUE(device.put_buf(&b, nullptr));
            }
            return closed;
        })) << stack_.hostLog();
        qvn_media_device_if_rx::device_info info;
        device.dev_info(info);
        ASSERT_EQ(info.consumed, info.completed);
    }

    // The next frame the device delivers.
    bool nextFrame(media_device_zir_rx& device, qvn_media_buffer& out)
    {
        return test::eventually([&] {
            bool ready = false;
            device.wait_set(ready, -1);
            bool wouldBlock = false;
            return device.get_buf(&out, wouldBlock);
        });
    }

    bool sameAsSent(const qvn_media_buffer& b, int f) const
    {
        return b.data_size == kFrame &&
               std::memcmp(reinterpret_cast<const void*>(b.host_addr),
                           reinterpret_cast<const void*>(txBuffers_[f].user_address), kFrame) == 0;
    }

    qvn_media_config config_;
    qvn_ip_config ip_;
    qvn_net_device txPort_;
    std::unique_ptr<n6k_st2110> tx_;
    std::unique_ptr<n6k_dma> send_;
    std::vector<zirDriverClient::buffer_info> txBuffers_;
};

TEST_F(ReceiveE2e, FramesSentByCardZeroArriveWholeThroughTheReceiveDevice)
{
    auto device = startedReceiver();
    ASSERT_TRUE(device->joined(0));
    primeAndDrain(*device);
    // Copies of frame 0 that came in a burst while the priming read none may
    // have left a slot given to the card again under a buffer not yet read:
    // counted, rightly, but they are not the stream under test.
    qvn_media_device_if_rx::device_info primed;
    ASSERT_TRUE(device->dev_info(primed));
    for (int f = 1; f < kTxFrames; ++f) {
        sendFrame(f);
        qvn_media_buffer b;
        ASSERT_TRUE(nextFrame(*device, b)) << "frame " << f;
        EXPECT_EQ(b.status & kQvnRxStatusBadMask, 0u) << std::hex << b.status;
        EXPECT_EQ(b.size, kFrame);
        EXPECT_TRUE(sameAsSent(b, f)) << "frame " << f << " got frame "
                                      << *reinterpret_cast<const std::uint32_t*>(b.host_addr) << " of "
                                      << b.data_size << " bytes, status " << std::hex << b.status;
        bool behind = true;
        EXPECT_TRUE(device->put_buf(&b, &behind));
        EXPECT_FALSE(behind);
        EXPECT_EQ(b.status & kQvnRxStatusOverwritten, 0u);
    }
    qvn_media_device_if_rx::device_info info;
    EXPECT_TRUE(device->dev_info(info));
    EXPECT_EQ(info.consumed, info.released);
    EXPECT_EQ(info.overwritten, primed.overwritten);
    EXPECT_EQ(info.halted, 0u);
    // Stopping leaves the group and stops the card's channel.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(device->stop());
    const double periods = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() /
                           device->period_ms();
    RecordProperty("stop_in_frame_periods", std::to_string(periods));
    EXPECT_FALSE(device->joined(0));
    EXPECT_EQ(pipeView(1, "receive", "video", static_cast<unsigned>(device->pipe_index()))["dma"]["running"], 0);
    bool wouldBlock = true;
    qvn_media_buffer b;
    EXPECT_FALSE(device->get_buf(&b, wouldBlock));
    EXPECT_FALSE(wouldBlock);
}

// A reader that keeps a buffer while the ring goes round gets it back
// marked: the card has written it again meanwhile.
TEST_F(ReceiveE2e, ABufferHeldForAWholeRingIsReportedOverwritten)
{
    auto device = startedReceiver();
    primeAndDrain(*device);
    sendFrame(1);
    qvn_media_buffer held;
    ASSERT_TRUE(nextFrame(*device, held));
    ASSERT_TRUE(sameAsSent(held, 1));
    for (int f = 2; f < 2 + kDepth; ++f) {
        sendFrame(f);
    }
    ASSERT_TRUE(test::eventually([&] {
        qvn_media_device_if_rx::device_info info;
        device->dev_info(info);
        return info.completed >= info.consumed + static_cast<std::uint64_t>(kDepth);
    }));
    bool behind = false;
    ASSERT_TRUE(device->put_buf(&held, &behind));
    EXPECT_TRUE(behind);
    EXPECT_NE(held.status & kQvnRxStatusOverwritten, 0u);
    EXPECT_NE(held.status & kQvnRxStatusBadMask, 0u);
    qvn_media_device_if_rx::device_info info;
    EXPECT_TRUE(device->dev_info(info));
    // At least the held one: a worker held up on a loaded machine while the
    // burst went round the ring finds entries written again before it read
    // them, and counts those too.
    EXPECT_GE(info.overwritten, 1u);
    // The next one was handed out while the ring held every buffer.
    qvn_media_buffer next;
    bool wouldBlock = false;
    ASSERT_TRUE(device->get_buf(&next, wouldBlock));
    EXPECT_NE(next.status & (kQvnRxStatusBehind | kQvnRxStatusOverrun), 0u) << std::hex << next.status;
    EXPECT_TRUE(device->put_buf(&next, nullptr));
    EXPECT_TRUE(device->stop());
}

// The card may write a held buffer again before the device's worker has
// read the records that say so (a worker held up on a busy machine): the
// reader that gives it back still hears that it was overwritten.
TEST_F(ReceiveE2e, ABufferWrittenAgainBeforeTheWorkerReadItsRecordsIsReportedOverwritten)
{
    auto device = startedReceiver(true);
    auto& rx = static_cast<HeldRx&>(*device);
    const unsigned pipe = static_cast<unsigned>(device->pipe_index());
    primeAndDrain(*device);
    sendFrame(1);
    qvn_media_buffer held;
    ASSERT_TRUE(nextFrame(*device, held));
    ASSERT_TRUE(sameAsSent(held, 1));
    const auto waited = [&] { return pipeView(1, "receive", "video", pipe)["counters"]["held"].get<std::uint64_t>(); };
    const std::uint64_t waitedBefore = waited();
    bool changed = false;
    {
        // The worker hands on no completion meanwhile.
        std::lock_guard<std::mutex> stall(rx.device_lock());
        for (int f = 2; f < 2 + kDepth; ++f) {
            sendFrame(f);
        }
        // Until the card wrote the held buffer again, or kept a frame
        // back for want of an entry of the ring.
        ASSERT_TRUE(test::eventually([&] { return !sameAsSent(held, 1) || waited() > waitedBefore; }))
            << stack_.hostLog();
        changed = !sameAsSent(held, 1);
    }
    bool behind = false;
    ASSERT_TRUE(device->put_buf(&held, &behind));
    EXPECT_TRUE(behind || !changed) << "the held buffer was written again, and given back as whole";
    EXPECT_TRUE(device->stop());
}

// Closing the library while a device receives: the device stops and lets
// go of the card before the card's buffers are freed, then refuses calls.
TEST_F(ReceiveE2e, CloseWhileReceivingDetachesTheDeviceFirst)
{
    auto device = startedReceiver();
    primeAndDrain(*device);
    const auto pipe = static_cast<unsigned>(device->pipe_index());
    ASSERT_EQ(pipeView(1, "receive", "video", pipe)["dma"]["running"], 1);
    send_->stop(false);
    send_.reset();
    tx_->stop();
    tx_.reset();
    ASSERT_EQ(qvn_close(), QVN_SUCCESS);
    EXPECT_TRUE(device->detached());
    EXPECT_EQ(pipeView(1, "receive", "video", pipe)["dma"]["running"], 0);
    platform::log::Capture capture;
    qvn_media_buffer b;
    bool wouldBlock = true;
    EXPECT_FALSE(device->get_buf(&b, wouldBlock));
    EXPECT_FALSE(wouldBlock);
    qvn_media_device_if_rx::device_info info;
    EXPECT_FALSE(device->dev_info(info));
    EXPECT_FALSE(device->start());
    EXPECT_TRUE(capture.contains("detached"));
    EXPECT_EQ(device->tai(), 0u);
    device.reset();
    // The pipe's lock went with the device: a fresh open claims it again.
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS);
    auto again = rxDevice(1, config_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pipe_index(), static_cast<std::int16_t>(pipe));
}

// The channel stops and cannot be stopped for a restart: the worker says
// so once and waits for the stop rather than polling a dead channel.
TEST_F(ReceiveE2e, AFailedRestartHaltsTheDeviceInsteadOfSpinning)
{
    auto device = startedReceiver(true);
    auto& held = static_cast<HeldRx&>(*device);
    primeAndDrain(*device);
    const auto pipe = static_cast<unsigned>(device->pipe_index());
    const auto noDesc = [&] {
        return pipeView(1, "receive", "video", pipe)["counters"]["no_desc"].get<std::uint64_t>();
    };
    const std::uint64_t before = noDesc();
    platform::log::Capture capture;
    {
        // With the worker held, the channel runs out of buffers.
        std::lock_guard<std::mutex> hold(held.device_lock());
        int f = 1;
        ASSERT_TRUE(test::eventually([&] {
            sendFrame(f++ % kTxFrames);
            return noDesc() > before;
        }));
        stack_.controlOk({{"cmd", "dma_fault"},
                          {"card", 1},
                          {"direction", "receive"},
                          {"essence", "video"},
                          {"channel", pipe},
                          {"stall", true}});
        n6k_dma::set_hw_poll_timeout(100ms);
    }
    ASSERT_TRUE(test::eventually([&] { return device->halted(); })) << stack_.hostLog();
    EXPECT_TRUE(capture.contains("receiving stopped"));
    qvn_media_device_if_rx::device_info info;
    EXPECT_FALSE(device->dev_info(info));
    EXPECT_EQ(info.halted, 1u);
    // Nothing more is tried: the channel's "called before start" refusal
    // never appears.
    EXPECT_FALSE(capture.contains("called before start()"));
    qvn_media_buffer b;
    bool wouldBlock = true;
    while (device->get_buf(&b, wouldBlock)) {
        device->put_buf(&b, nullptr);
    }
    EXPECT_FALSE(wouldBlock);
    stack_.controlOk({{"cmd", "dma_fault"},
                      {"card", 1},
                      {"direction", "receive"},
                      {"essence", "video"},
                      {"channel", pipe},
                      {"stall", false}});
    EXPECT_TRUE(device->stop());
    // A new start begins afresh.
    n6k_dma::set_hw_poll_timeout(1s);
    EXPECT_TRUE(device->start());
    EXPECT_FALSE(device->halted());
    EXPECT_TRUE(device->stop());
}

// A receive stop marks the channel as stopping for as long as the channel
// takes to stop, so that what it reports meanwhile (the end of the stream
// the stop makes) is not taken for errors. A stalled channel makes that
// time long enough to watch.
TEST_F(ReceiveE2e, AStopMarksTheChannelStoppingUntilItHasStopped)
{
    auto device = startedReceiver(true);
    auto& held = static_cast<HeldRx&>(*device);
    primeAndDrain(*device);
    ASSERT_NE(held.channel(), nullptr);
    EXPECT_FALSE(held.channel()->stopping());
    const auto pipe = static_cast<unsigned>(device->pipe_index());
    const json stall = {{"cmd", "dma_fault"}, {"card", 1},        {"direction", "receive"},
                        {"essence", "video"}, {"channel", pipe}, {"stall", true}};
    stack_.controlOk(stall);
    n6k_dma::set_hw_poll_timeout(20s);
    platform::log::Capture capture;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped = device->stop(); });
    const bool marked = test::eventually([&] { return held.channel()->stopping(); }, 20s, 1ms);
    json resume = stall;
    resume["stall"] = false;
    stack_.controlOk(resume);
    stopper.join();
    EXPECT_TRUE(marked);
    EXPECT_TRUE(stopped.load());
    // The mark ends with the stop; a new run reports errors again.
    EXPECT_FALSE(held.channel()->stopping());
    EXPECT_FALSE(capture.contains("stream lost detected"));
    EXPECT_FALSE(capture.contains("zero frame detected"));
}

// ---- Trace switches -----------------------------------------------------------------

// A device's trace switch is its channel's and its pipe's: their debug
// lines follow it.
TEST_F(MediaDeviceE2e, ADevicesTraceSwitchReachesItsChannelAndPipe)
{
    const qvn_media_config config = videoConfig(QVN_FRAME_RATE_59_94P, 0, QVN_RESOLUTION_1920X1080, 1, 2);
    auto rx = std::make_unique<HeldRx>(leg(port_[1][0]), nullptr);
    auto tx = std::make_unique<TxRules>(leg(port_[0][0]), nullptr);
    ASSERT_TRUE(rx->init_media_config(&config));
    ASSERT_TRUE(tx->init_media_config(&config));
    struct Side {
        const char* name;
        qvn_media_device_if* device;
        const n6k_dma* channel;
        const n6k_st2110* pipe;
        std::uint16_t port;
    };
    const Side sides[] = {
        {"receive", rx.get(), rx->channel(), rx->pipe(), 5071},
        {"send", tx.get(), tx->channel(), tx->pipe(), 5073},
    };
    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        ASSERT_NE(side.channel, nullptr);
        ASSERT_NE(side.pipe, nullptr);
        qvn_ip_config ip;
        ip.enabled[0] = 1;
        ip.dst_addr[0] = 0xEF180003;  // 239.24.0.3
        ip.dst_port[0] = side.port;
        ip.src_port[0] = side.port;
        ip.payload_type = 96;
        const std::string line = "dst port:" + std::to_string(side.port);
        struct DebugLines {
            DebugLines() { platform::log::setDebugEnabled(true); }
            ~DebugLines() { platform::log::setDebugEnabled(false); }
        } debugLines;
        for (const bool on : {true, false}) {
            side.device->log_trace_on(on);
            EXPECT_EQ(side.channel->trace(), on);
            EXPECT_EQ(side.pipe->trace(), on);
            platform::log::Capture capture;
            ASSERT_TRUE(side.device->ip_config(&ip));
            EXPECT_EQ(capture.contains(line), on);
        }
    }
}

// ---- The plug-in's open -------------------------------------------------------------------

// Streams configured before a close take up the cards again after the next
// open: the devices the close detached are never used again, whether the
// stream starts as it was configured or is configured once more.
TEST_F(MediaDeviceE2e, StreamsConfiguredBeforeACloseWorkAfterTheNextOpen)
{
    // Entry 2 is the receive capsulation's extra count; none is wanted.
    const qvn_allocation_t sendCounts{{100, 100, 100, 100}};
    const qvn_allocation_t receiveCounts{{100, 100, 0, 100}};
    qvn_dev_conf_t dev{};
    dev.queue_flag = 1;
    dev.host_conversion = 1;
    dev.audio_block_time = 1;
    qvn_media_conf_t media{};
    media.audio.network.value0 = 1000;
    media.audio.network.channels = 2;
    media.audio.app = media.audio.network;
    struct Case {
        const char* name;
        qvn_io_type_t io;
        std::uint16_t port;
        bool configureAgain;
    };
    auto ipFor = [this](const Case& c) {
        qvn_ip_conf_v1_t ip{};
        ip.enabled[0] = 1;
        ip.dst_addr[0] = 0xEF180010;  // 239.24.0.16
        ip.src_addr[0] = port_[0][0];
        ip.local_addr[0] = port_[c.io == QVN_IO_SEND ? 0 : 1][0];
        ip.payload_type[0] = 97;
        const std::uint16_t ports[4] = {c.port, 0, c.io == QVN_IO_SEND ? c.port : std::uint16_t{0}, 0};
        std::memcpy(ip.ports, ports, sizeof ports);
        return ip;
    };
    const Case cases[] = {
        {"send, started as configured", QVN_IO_SEND, 5062, false},
        {"send, configured again", QVN_IO_SEND, 5064, true},
        {"receive, started as configured", QVN_IO_RECEIVE, 5066, false},
        {"receive, configured again", QVN_IO_RECEIVE, 5068, true},
    };
    std::vector<qvn_handle_t> handles;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        qvn_handle_t h = nullptr;
        ASSERT_EQ(qvn_create_v1(static_cast<std::uint32_t>(40 + i), &h, cases[i].io, QVN_MEDIA_AUDIO,
                                QVN_MEMORY_HOST, nullptr,
                                cases[i].io == QVN_IO_SEND ? &sendCounts : &receiveCounts, false),
                  QVN_SUCCESS);
        ASSERT_EQ(qvn_set_dev_conf(h, &dev), QVN_SUCCESS);
        ASSERT_EQ(qvn_set_media_conf_v1(h, &media), QVN_SUCCESS);
        const qvn_ip_conf_v1_t ip = ipFor(cases[i]);
        ASSERT_EQ(qvn_set_ip_conf_v1(h, &ip), QVN_SUCCESS) << cases[i].name << "\n" << stack_.hostLog();
        handles.push_back(h);
    }
    ASSERT_EQ(qvn_close(), QVN_SUCCESS);
    ASSERT_EQ(qvn_open(nullptr), QVN_SUCCESS) << stack_.hostLog();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const qvn_handle_t h = handles[i];
        if (cases[i].configureAgain) {
            const qvn_ip_conf_v1_t ip = ipFor(cases[i]);
            EXPECT_EQ(qvn_set_ip_conf_v1(h, &ip), QVN_SUCCESS) << stack_.hostLog();
        }
        EXPECT_EQ(qvn_start_v1(h), QVN_SUCCESS) << stack_.hostLog();
        bool started = false;
        EXPECT_EQ(qvn_is_started_v1(h, &started), QVN_SUCCESS);
        EXPECT_TRUE(started);
        EXPECT_EQ(qvn_stop_v1(h), QVN_SUCCESS);
        EXPECT_EQ(qvn_delete_v1(h), QVN_SUCCESS);
    }
}

TEST_F(MediaDeviceE2e, AFailedOpenLeavesNoThreadsBehind)
{
    ASSERT_EQ(qvn_close(), QVN_SUCCESS);
    ASSERT_TRUE(test::eventually([] { return zir_plugin().cards.empty(); }));
    const std::size_t baseline = threadCount();
    std::string error;
    ASSERT_TRUE(stack_.stopHps(1, &error)) << error;
    EXPECT_NE(qvn_open(nullptr), QVN_SUCCESS);
    EXPECT_TRUE(zir_plugin().cards.empty());
    EXPECT_TRUE(zir_plugin().hps_clients.empty());
    EXPECT_TRUE(test::eventually([&] { return threadCount() == baseline; }))
        << threadCount() << " threads, " << baseline << " before";
}

// ---- IP configuration -------------------------------------------------------------------

TEST_F(MediaDeviceE2e, IpConfigurationKeepsOrReplacesTheDeviceByLocalAddress)
{
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    media.audio.network.value0 = 1000;
    media.audio.network.channels = 2;
    dev.audio_block_time = 4;
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF190001;
    const std::uint16_t port = 5060;
    std::memcpy(ip.ports, &port, 2);
    std::memcpy(ip.ports + 4, &port, 2);
    ip.local_addr[0] = port_[1][0];
    std::unique_ptr<qvn_media_device_if> device;
    qvn_media_device_if_rx* rx = nullptr;
    qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_AUDIO, 3, &dev, &media, &ip, device, rx);
    ASSERT_TRUE(device);
    ASSERT_EQ(rx, device.get());
    const qvn_media_device_if* first = device.get();
    qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_AUDIO, 3, &dev, &media, &ip, device, rx);
    EXPECT_EQ(device.get(), first);
    // A stale secondary local address replaces the device, enabled or not.
    ip.local_addr[1] = port_[1][1];
    qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_AUDIO, 3, &dev, &media, &ip, device, rx);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ipv4addr(0), port_[1][0]);
    EXPECT_EQ(device->ipv4addr(1), 0u);
    EXPECT_TRUE(rx->start());
    EXPECT_TRUE(rx->stop());
    // Refusals come as exceptions with their codes.
    ip.enabled[0] = 0;
    try {
        qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_AUDIO, 3, &dev, &media, &ip, device, rx);
        ADD_FAILURE() << "no exception";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.num()), QVN_ERR_BAD_ARGUMENT);
        EXPECT_EQ(e.check(), 243);
    }
    ip.enabled[0] = 1;
    ip.local_addr[0] = 0x0A0B0C0D;  // no card has it
    ip.local_addr[1] = 0;
    try {
        qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_AUDIO, 3, &dev, &media, &ip, device, rx);
        ADD_FAILURE() << "no exception";
    } catch (const qvn_exception& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.num()), QVN_ERR_NO_MEMORY);
        EXPECT_EQ(e.check(), 250);
    }
    EXPECT_FALSE(device);
}

}  // namespace
