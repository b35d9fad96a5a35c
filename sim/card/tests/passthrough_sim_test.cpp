// The pass-through on the simulated card: the slot memory as a plain range of
// BAR 1, its control commands, and the card's HPS end relaying the slot
// protocol to a TUN interface in a network namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "passthrough/tun/packet_queue_device_class.h"
#include "sim/card/card.h"
#include "sim/card/passthrough_hps.h"
#include "sim/card/pci_backend_sim.h"
#include "sim/card/simulator.h"
#include "sim/card/slot_memory_region.h"
#include "sim/control/commands.h"

namespace {

using sim::SlotMemoryRegion;

// Each value goes in by one route and is looked for on the other: barWrite and barRead on the
// card's side, a mapping of the same memfd on the client's. The range is 64 KiB from BAR offset
// 0x1000000, so a BAR offset minus kBarOffset is the position in the mapping.
TEST(PassthroughSimSlotMemory, Bar1SlotRangeIsPlainMemorySharedThroughItsMemfd)
{
    sim::Simulator simulator(std::vector<sim::CardDescription>(1));
    sim::Card& card = *simulator.card(0);
    card.enableForTest();
    sim::SimPciBackend backend(simulator);
    const auto& function = card.st2110();
    const platform::driverkit::PciAddress address{function.address().bus, function.address().device,
                                                  function.address().function};
    const platform::driverkit::BarInfo info = backend.barInfo(address, 1);
    // Asserted, not expected, because plain[0] is indexed right after; the assertion on memoryFd
    // likewise stops the test before a missing descriptor reaches mmap.
    ASSERT_EQ(info.plain.size(), 1u);
    EXPECT_EQ(info.plain[0].barOffset, SlotMemoryRegion::kBarOffset);
    EXPECT_EQ(info.plain[0].length, SlotMemoryRegion::kSize);
    ASSERT_GE(info.memoryFd, 0);
    // The copy-engine function has no slot memory.
    for (sim::PciFunction* other : card.functions()) {
        if (other != &card.st2110()) {
            const platform::driverkit::PciAddress a{other->address().bus, other->address().device,
                                                    other->address().function};
            EXPECT_TRUE(backend.barInfo(a, 1).plain.empty());
        }
    }

    // What a client maps is what the card's registers path sees, at every width.
    void* mapped = ::mmap(nullptr, SlotMemoryRegion::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, info.memoryFd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(mapped);
    struct Case {
        std::uint64_t offset;
        std::uint8_t width;
        std::uint64_t value;
    };
    // The rows touch separate bytes, and the last one leaves the final eight bytes at 0xFF, which
    // the check after the out-of-range writes depends on. Out slots start 16384 bytes after the in
    // slots and lie 1520 bytes apart, hence 0x1004000 + 1520 for the second.
    const Case cases[] = {
        {0x1000000, 8, 0x0102030405060708ull},   // first word of the in region
        {0x1004000 + 1520, 8, 2},                // status word of the second out slot
        {0x1004010, 4, 0x02000000u},             // a family header
        {0x1000012, 2, 0xBEEF},
        {0x1000021, 1, 0x5A},
        {0x100FFF8, 8, 0xFFFFFFFFFFFFFFFFull},   // last word of the range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend.barWrite(address, 1, c.offset, c.width, c.value), kIOReturnSuccess) << std::hex << c.offset;
        std::uint64_t seen = 0;
        // Only c.width bytes are copied into a zeroed word, so narrow values compare equal on a
        // little-endian host: 0xBEEF lies in memory as EF BE and is read as 0xBEEF again.
        std::memcpy(&seen, bytes + (c.offset - SlotMemoryRegion::kBarOffset), c.width);
        EXPECT_EQ(seen, c.value) << std::hex << c.offset;
        std::uint64_t back = 0;
        EXPECT_EQ(backend.barRead(address, 1, c.offset, c.width, &back), kIOReturnSuccess);
        EXPECT_EQ(back, c.value) << std::hex << c.offset;
    }
    // Client writes are seen by the card.
    const std::uint64_t fromClient = 0x1122334455667788ull;
    // 0x4008 counts from the start of the mapping; the card reads the same eight bytes at BAR
    // offset 0x1000000 + 0x4008 = 0x1004008.
    std::memcpy(bytes + 0x4008, &fromClient, 8);
    std::uint64_t back = 0;
    ASSERT_EQ(backend.barRead(address, 1, 0x1004008, 8, &back), kIOReturnSuccess);
    EXPECT_EQ(back, fromClient);
    // Just outside the range is register (scratch) space, not the memfd.
    ASSERT_EQ(backend.barWrite(address, 1, 0x1010000, 8, 0x77), kIOReturnSuccess);
    ASSERT_EQ(backend.barWrite(address, 1, 0x0FFFFF8, 8, 0x66), kIOReturnSuccess);
    // The write at 0x0FFFFF8 lies eight bytes below the range. Wrapped into the 64 KiB it would
    // land at 0xFFF8, on the very bytes compared here, which must still hold the 0xFF of the last
    // table row.
    EXPECT_EQ(std::memcmp(bytes + SlotMemoryRegion::kSize - 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 0);
    ::munmap(mapped, SlotMemoryRegion::kSize);

    // An access belongs to the range only when all its bytes do: eight bytes from 0x100FFFC would
    // end at 0x1010004, four past the end, and eight from 0x0FFFFFC would begin four before the
    // start.
    EXPECT_TRUE(SlotMemoryRegion::contains(0x100FFF8, 8));
    EXPECT_FALSE(SlotMemoryRegion::contains(0x100FFFC, 8));
    EXPECT_FALSE(SlotMemoryRegion::contains(0x0FFFFFC, 8));
}

// Each row must make the constructor throw with a message that contains `why`. There is no root
// check, so the refusals have to come before any step that needs root. All rows share one region,
// which lets the sweep at the end show that no refused end wrote to it.
TEST(PassthroughSimHps, RefusesBadSettingsBeforeAnythingRuns)
{
    auto region = std::make_shared<SlotMemoryRegion>();
    struct Case {
        const char* address;
        const char* netns;
        const char* why;
    };
    const Case cases[] = {
        {"10.77.0.2", "relative/ns", "absolute path"},
        {"10.77.0", "", "Invalid tunnel address"},
        {"10.77.0.2", "/proc/self/status", "not a namespace file"},
        {"10.77.0.2", "/nonexistent/ns", "open(/nonexistent/ns)"},
    };
    for (const Case& c : cases) {
        sim::PassThroughHpsSettings settings;
        settings.address = c.address;
        settings.netns = c.netns;
        try {
            sim::PassThroughHps end(region, settings);
            ADD_FAILURE() << c.address << " " << c.netns << " was accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
    // Nothing was written into the slot memory.
    for (std::uint64_t offset = 0; offset < SlotMemoryRegion::kSize; offset += 8) {
        // Starting at 1 makes a read that returns true without storing anything fail the
        // comparison with 0.
        std::uint64_t word = 1;
        ASSERT_TRUE(region->read(SlotMemoryRegion::kBarOffset + offset, 8, word));
        ASSERT_EQ(word, 0u) << offset;
    }
}

// The requests run in order against one simulator with a single card. Every start in the table is
// to be refused, so the test needs neither root nor a TUN device.
TEST(PassthroughSimHps, ControlCommandsReportWhatRuns)
{
    sim::Simulator simulator(std::vector<sim::CardDescription>(1));
    sim::control::CommandTable table;
    sim::control::addDefaultCommands(table);
    using Json = nlohmann::json;
    struct Case {
        Json request;
        bool ok;
        const char* part;  // of the error, or of the reply
    };
    // nlohmann::json makes an object of a braced list when every element is a pair that begins
    // with a string. The tun name has 22 characters, over the 15 that Linux leaves for an
    // interface name beside its NUL, and card 1 does not exist because the simulator holds only
    // card 0.
    const Case cases[] = {
        {{{"cmd", "passthrough_status"}, {"card", 0}}, true, "\"running\":false"},
        {{{"cmd", "passthrough_stop"}, {"card", 0}}, false, "does not run"},
        {{{"cmd", "passthrough_start"}, {"card", 0}}, false, "no \"address\""},  // HPS not booted
        {{{"cmd", "passthrough_start"}, {"card", 0}, {"address", "10.77.0.2"}, {"mem_offset", 4}}, false,
         "multiple of 8"},
        {{{"cmd", "passthrough_start"}, {"card", 0}, {"address", "10.77.0.2"}, {"tun", "a-name-too-long-for-it"}},
         false, "15 characters"},
        {{{"cmd", "passthrough_start"}, {"card", 0}, {"address", "10.77.0.2"}, {"netns", "/proc/self/status"}},
         false, "not a namespace file"},
        {{{"cmd", "passthrough_start"}, {"card", 1}, {"address", "10.77.0.2"}}, false, "card"},
    };
    for (const Case& c : cases) {
        const Json reply = table.execute(simulator, c.request);
        // The default is the opposite of what the row expects, so a reply without "ok" fails
        // instead of passing by chance.
        EXPECT_EQ(reply.value("ok", !c.ok), c.ok) << reply.dump();
        // dump() without an indent puts no space after a colon, so the expected part of the status
        // reply is spelled without one too.
        const std::string text = reply.contains("error") ? reply["error"].get<std::string>() : reply.dump();
        EXPECT_NE(text.find(c.part), std::string::npos) << reply.dump();
    }
}

// ---- with root: the HPS end in a network namespace ----

std::optional<std::string> missingRoot()
{
    // The reason is returned as text because GTEST_SKIP returns from the function it stands in, so
    // the test body has to do the skipping. An empty optional means the test can go on.
    if (::geteuid() != 0) {
        return std::string("needs root (TUN interface in a network namespace)");
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return std::string("no usable /dev/net/tun");
    }
    return std::nullopt;
}

// A network namespace held by a child process.
class Namespace {
public:
    // The child moves into a new network namespace and reports the result as one byte through a
    // pipe. The parent waits for that byte before it builds the /proc path, so the path names the
    // new namespace and not the one the child was forked in. When pipe2, fork or unshare fails,
    // path_ stays empty, and the tests assert on that.
    Namespace()
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char result = ::unshare(CLONE_NEWNET) == 0 ? '0' : '1';
            (void)!::write(ready[1], &result, 1);
            // The child must not leave the constructor, or it would go on running the tests as a
            // second process. It sleeps until a SIGKILL ends it.
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        // The parent's write end is closed by now, so a child that dies before writing produces an
        // end of file here instead of a read that waits forever.
        char result = '1';
        if (::read(ready[0], &result, 1) == 1 && result == '0') {
            path_ = "/proc/" + std::to_string(holder_) + "/ns/net";
        }
        ::close(ready[0]);
    }
    ~Namespace()
    {
        // The check keeps a failed fork away from kill, which with -1 as the pid would signal
        // every process the caller may signal. waitpid reaps the child so that no zombie is left.
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
        }
    }
    const std::string& path() const { return path_; }
    // A UDP socket made inside the namespace, bound to address:port.
    int udpSocket(const char* address, std::uint16_t port) const
    {
        // setns moves only the calling thread, so a short-lived thread enters the namespace and
        // the test's own thread stays where it is. A socket keeps the namespace it was created in,
        // so the descriptor works from any thread afterwards. The result is -1 on failure;
        // otherwise the caller closes it.
        int fd = -1;
        std::thread worker([&] {
            const int ns = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                return;
            }
            ::close(ns);
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &local.sin_addr);
            // bind needs the address to be present in the namespace, so the test asks for this
            // socket after it has constructed PassThroughHps with the same address.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        worker.join();
        return fd;
    }

private:
    pid_t holder_ = -1;
    std::string path_;
};

// The host's side over the card's region, in this process.
class RegionMemory : public PassThrough::CSlotMemory {
public:
    explicit RegionMemory(std::shared_ptr<SlotMemoryRegion> region) : region_(std::move(region)) {}
    int Read64(std::uint64_t o, std::uint64_t* v) override { return region_->read(o, 8, *v) ? 0 : -1; }
    int Write64(std::uint64_t o, std::uint64_t v) override { return region_->write(o, 8, v) ? 0 : -1; }
    // Gives direct access to `n` bytes at BAR offset `o`, for example base() + 0x4000 for
    // 0x1004000. A span that is not wholly inside the slot memory gives nullptr.
    unsigned char* At(std::uint64_t o, std::uint64_t n) override
    {
        return SlotMemoryRegion::contains(o, n) ? region_->base() + (o - SlotMemoryRegion::kBarOffset) : nullptr;
    }

private:
    std::shared_ptr<SlotMemoryRegion> region_;
};

// Lets the host's device class work on the card's region within one process. Open ignores its
// argument and returns a new RegionMemory over the same shared region each time, so all openings
// see the same bytes.
class RegionAccess : public PassThrough::CCardAccess {
public:
    explicit RegionAccess(std::shared_ptr<SlotMemoryRegion> region) : region_(std::move(region)) {}
    PassThrough::CCardAccessResult Open(std::uint32_t) override
    {
        PassThrough::CCardAccessResult result;
        result.memory = std::make_unique<RegionMemory>(region_);
        return result;
    }

private:
    std::shared_ptr<SlotMemoryRegion> region_;
};

// The Internet checksum over big-endian 16-bit words. The loop folds the carries back in until 16
// bits remain: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, then 1 + 1 = 2, and the result is its
// complement 0xFFFD. A last odd byte would be left out; the one caller passes 20 bytes.
std::uint16_t checksum(const unsigned char* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// IPv4 + UDP (no UDP checksum) from `from`:`fromPort` to `to`:`toPort`.
std::vector<unsigned char> udpPacket(const char* from, std::uint16_t fromPort, const char* to, std::uint16_t toPort,
                                     const std::string& payload)
{
    // 28 is 20 bytes of IPv4 header and 8 of UDP header. The vector starts zeroed, so header
    // fields not set below stay 0.
    std::vector<unsigned char> packet(28 + payload.size());
    packet[0] = 0x45;
    const auto total = static_cast<std::uint16_t>(packet.size());
    packet[2] = static_cast<unsigned char>(total >> 8);
    packet[3] = static_cast<unsigned char>(total);
    packet[8] = 64;
    packet[9] = 17;
    ::inet_pton(AF_INET, from, packet.data() + 12);
    ::inet_pton(AF_INET, to, packet.data() + 16);
    // The sum is taken after every other header field is set and while bytes 10 and 11 are still
    // 0, as the header checksum requires.
    const std::uint16_t sum = checksum(packet.data(), 20);
    packet[10] = static_cast<unsigned char>(sum >> 8);
    packet[11] = static_cast<unsigned char>(sum);
    packet[20] = static_cast<unsigned char>(fromPort >> 8);
    packet[21] = static_cast<unsigned char>(fromPort);
    packet[22] = static_cast<unsigned char>(toPort >> 8);
    packet[23] = static_cast<unsigned char>(toPort);
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    packet[24] = static_cast<unsigned char>(udpLength >> 8);
    packet[25] = static_cast<unsigned char>(udpLength);
    std::memcpy(packet.data() + 28, payload.data(), payload.size());
    return packet;
}

// Runs both ends of the slot protocol over one region: the host's packet queue device on one side,
// PassThroughHps with its TUN interface on the other. A UDP socket in the namespace serves as the
// far end for both directions.
TEST(PassthroughSimHps, CardEndCarriesDatagramsBetweenSlotsAndItsNamespace)
{
    if (auto missing = missingRoot()) {
        GTEST_SKIP() << *missing;
    }
    Namespace netns;
    ASSERT_FALSE(netns.path().empty()) << "cannot make a network namespace";
    auto region = std::make_shared<SlotMemoryRegion>();
    sim::PassThroughHpsSettings settings;
    settings.address = "10.77.0.2";
    settings.netns = netns.path();
    settings.tunName = "hpst0";
    sim::PassThroughHps end(region, settings);
    EXPECT_EQ(end.tunName(), "hpst0");
    ASSERT_TRUE(end.running());

    RegionAccess access(region);
    // 15200 bytes hold ten slots of 1520. `settings` leaves offset and sizes at their defaults,
    // and both ends must agree on the layout to find each other's slots.
    auto host = std::make_shared<PassThrough::CPacketQueueDevice>("", 0, 15200, 15200, false, 0, "10.77.0.2", access);
    ASSERT_TRUE(host->HasSlotMemory());
    host->Activate();

    // Host to card: a datagram written into an out slot arrives at a socket
    // in the card's namespace.
    const int receiver = netns.udpSocket("10.77.0.2", 5000);
    ASSERT_GE(receiver, 0);
    for (int k = 0; k < 25; ++k) {  // more than the ten out slots: the card end frees them
        const std::string payload = "to the card " + std::to_string(k);
        const std::vector<unsigned char> packet = udpPacket("10.77.0.1", 4000, "10.77.0.2", 5000, payload);
        auto slot = host->GetEmptySlot();
        auto& cardSlot = dynamic_cast<PassThrough::CSlot&>(*slot);
        unsigned long long* raw = cardSlot.GetRaw();
        auto* data = reinterpret_cast<unsigned char*>(raw + 1);
        const std::uint32_t family = htonl(AF_INET);
        std::memcpy(data, &family, 4);
        std::memcpy(data + 4, packet.data(), packet.size());
        // The length is stored last and atomically, so an end that sees it also finds the bytes in
        // place. It includes the four-byte family header, while FinishWriting gets the packet
        // alone: payload "to the card 0" makes a packet of 28 + 13 = 41 bytes and a status word of
        // 45.
        std::atomic_ref<unsigned long long>(*raw).store(packet.size() + 4);
        cardSlot.FinishWriting(packet.size());

        pollfd waiting{receiver, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "datagram " << k << " did not arrive";
        char buffer[256] = {};
        const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
        // A failed recv returns -1; clamped to 0 it gives an empty string and a plain mismatch
        // instead of a huge length.
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), payload);
    }

    // Card to host: a datagram sent in the namespace to the host end comes
    // out of an in slot, whole.
    const std::string reply = "to the host";
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(4000);
    ::inet_pton(AF_INET, "10.77.0.1", &target.sin_addr);
    ASSERT_EQ(::sendto(receiver, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(reply.size()));
    // The kernel may send its own IPv6 packets (router solicitations) out of
    // the new interface first; they cross as well and are passed over here.
    std::shared_ptr<PassThrough::CSlotBase> slot;
    const unsigned char* packet = nullptr;
    unsigned long size = 0;
    for (int k = 0; k < 20; ++k) {
        slot = host->GetFilledSlot();
        auto& cardSlot = dynamic_cast<PassThrough::CSlot&>(*slot);
        // Skips the eight-byte status word and the four-byte family header to reach the IP header,
        // whose upper four bits give the version. The pointer leads into the slot's memory, so
        // `slot` is kept until the last comparison is done.
        packet = reinterpret_cast<unsigned char*>(cardSlot.GetRaw() + 1) + 4;
        size = cardSlot.FinishReading();
        if (size > 0 && packet[0] >> 4 == 4) {
            break;
        }
        EXPECT_EQ(packet[0] >> 4, 6) << "size " << size;
    }
    ASSERT_EQ(size, 28 + reply.size());
    EXPECT_EQ(packet[0] >> 4, 4);
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(std::memcmp(packet + 28, reply.data(), reply.size()), 0);
    slot.reset();
    ::close(receiver);

    // Lower bounds only, since packets of the kernel's own may cross as well.
    EXPECT_GE(end.packetsToTun(), 25u);
    EXPECT_GE(end.packetsFromTun(), 1u);
    EXPECT_EQ(end.lastError(), "");
    host->Deactivate();

    // A stop with the host no longer consuming returns promptly.
    const auto begin = std::chrono::steady_clock::now();
    end.stop();
    EXPECT_FALSE(end.running());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

}  // namespace

namespace {

TEST(PassthroughSimHps, CardEndPublishesItsWakeBlockWhereNoSlotLiesAndWithdrawsItOnStop)
{
    if (auto missing = missingRoot()) {
        GTEST_SKIP() << *missing;
    }
    Namespace netns;
    ASSERT_FALSE(netns.path().empty()) << "cannot make a network namespace";
    struct Case {
        const char* name;
        unsigned long memOffset;
        unsigned long outMemSize;
        bool published;
    };
    // Out slots start at memOffset + 0x4000 and 15200 is 0x3B60. The default layout therefore ends
    // at 0x7B60, while 0x8480 puts the out slots at 0xC480 to 0xFFE0: they still fit in the 64
    // KiB, so the end must run, only without its wake block.
    const Case cases[] = {
        {"the default layout", 0, 15200, true},
        {"out slots over the wake block", 0x8480, 15200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new region for each row, so that a magic word left by one row cannot answer for the
        // next.
        auto region = std::make_shared<SlotMemoryRegion>();
        sim::PassThroughHpsSettings settings;
        settings.address = "10.77.0.2";
        settings.netns = netns.path();
        settings.memOffset = c.memOffset;
        settings.outMemSize = c.outMemSize;
        std::uint64_t magic = 0;
        {
            sim::PassThroughHps end(region, settings);
            ASSERT_TRUE(end.running());
            ASSERT_TRUE(region->read(PassThrough::kSlotWakeOffset, 8, magic));
            EXPECT_EQ(magic == PassThrough::kSlotWakeMagic, c.published);
            end.stop();
        }
        // A host stops ringing an end that is gone.
        ASSERT_TRUE(region->read(PassThrough::kSlotWakeOffset, 8, magic));
        EXPECT_NE(magic, PassThrough::kSlotWakeMagic);
    }
}

TEST(PassthroughSimHps, RefusesSlotsThatDoNotFitItsSlotMemory)
{
    auto region = std::make_shared<SlotMemoryRegion>();
    struct Case {
        unsigned long memOffset;
        unsigned long inMemSize;
        unsigned long outMemSize;
        const char* why;
    };
    // A slot takes 1520 bytes, so 1519 holds none. In slots of 16384 + 1520 bytes would run into
    // the out slots. With offset 0x84A8 the out slots would end at 0xC4A8 + 0x3B60 = 0x10008,
    // eight bytes past the slot memory.
    const Case cases[] = {
        {0, 1519, 15200, "must hold a slot"},
        {0, 15200, 0, "must hold a slot"},
        {0, 16384 + 1520, 15200, "do not fit"},
        {0x84A8, 15200, 15200, "do not fit"},
    };
    for (const Case& c : cases) {
        sim::PassThroughHpsSettings settings;
        settings.address = "10.77.0.2";
        settings.memOffset = c.memOffset;
        settings.inMemSize = c.inMemSize;
        settings.outMemSize = c.outMemSize;
        try {
            sim::PassThroughHps end(region, settings);
            ADD_FAILURE() << c.memOffset << " " << c.inMemSize << " " << c.outMemSize << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

}  // namespace
