// zirPCIService and zirDeviceUserClient in this process, on a loopback PCI
// backend whose registers are plain storage: the exact register sequences
// the driver writes, the PTP arithmetic, the start-up property rules and
// the messages of the refusals.

#include "driver/zirPCIService.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "driver/zirDeviceUserClient.h"
#include "platform/driverkit/driverkit.h"
#include "platform/driverkit/testing/loopback_backend.h"
#include "platform/iokit/iokit.h"
#include "platform/log/log.h"
#include "tests/support/temp_root.h"

namespace {

namespace dk = platform::driverkit;
namespace iokit = platform::iokit;

// Offsets within BAR 1. The tests treat both bases as blocks of one layout: the control register
// at +0, the status polled for readiness at +4, and the two words of a descriptor at +8 and +0x10.
constexpr std::uint64_t kTxBase = 0x2016200;
constexpr std::uint64_t kRxBase = 0x201E200;
// A bit that is set here masks its source. Registering a stream clears the stream's bit and
// unregistering sets it again.
constexpr std::uint64_t kMask = 0x10410;

dk::PciAddress st2110A{1, 0, 0};
dk::PciAddress st2110B{2, 0, 0};
dk::PciAddress copyEngine{5, 0, 1};

// The terminator counts towards the property's size when asked for: 63 characters with it and 64
// characters without it both make 64 bytes, so those two slot names differ in whether they end in
// a NUL, not in their byte count.
std::vector<std::uint8_t> data(const std::string& text, bool withNul)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (withNul) {
        bytes.push_back(0);
    }
    return bytes;
}

dk::LoopbackBackend::FunctionSpec function(dk::PciAddress address, std::uint16_t deviceId,
                                           std::vector<dk::PciProperty> properties)
{
    dk::LoopbackBackend::FunctionSpec spec;
    spec.info.address = address;
    spec.info.vendorId = kZirPciVendorId;
    spec.info.deviceId = deviceId;
    spec.info.properties = std::move(properties);
    // Only the ST 2110 functions get a BAR 1. Its 0x4000000 bytes reach past both engine blocks,
    // the higher of which ends at 0x201E228; a size of 0 leaves the BAR out.
    spec.barSizes = {0x10000, deviceId == pf0_st2110_id ? 0x4000000ull : 0, 0, 0, 0, 0};
    spec.msixVectors = deviceId == pf0_st2110_id ? 64 : 0;
    spec.linkWidth = 4;
    spec.linkSpeed = 2;
    return spec;
}

// Runs the real service on three loopback functions and talks to it through the user client
// interface, as a client process would. The backend is declared before the host because the host
// is built on it, and members are constructed in declaration order and destroyed in reverse.
class DriverService : public ::testing::Test {
protected:
    // The property sets differ on purpose. The first function has a slot name that fits and an
    // 8-byte GUID, the second a name one character too long and a GUID of 6 bytes, and the third
    // is not tunnelled and has no slot name. The start-up test depends on these differences.
    DriverService()
        : backend_({
              function(st2110A, pf0_st2110_id,
                       {{"AAPL,slot-name", data(std::string(63, 'a'), true), true},
                        {"IOPCITunnelled", true, false},
                        {"Tunnel Endpoint GUID", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, true}}),
              function(st2110B, pf0_st2110_id,
                       {{"AAPL,slot-name", data(std::string(64, 'b'), false), true},
                        {"IOPCITunnelled", true, false},
                        {"Tunnel Endpoint GUID", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, true}}),
              function(copyEngine, pf1_cpeng_id, {{"IOPCITunnelled", false, false}}),
          }),
          host_(backend_, [](const std::shared_ptr<dk::PciDevice>& device) -> std::shared_ptr<dk::Service> {
              return zirMatchesFunction(device->info()) ? std::make_shared<zirPCIService>() : nullptr;
          })
    {
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host_.start(&error)) << error;
        ASSERT_EQ(iokit::getMatchingServices("zirPCIService", &services_), kIOReturnSuccess);
        ASSERT_EQ(services_.size(), 3u);
        // The tests index the services in the order in which the functions are listed above: 0 and
        // 1 are the ST 2110 functions, 2 is the copy engine. The fixture's own connection goes to
        // the first.
        ASSERT_EQ(iokit::serviceOpen(services_[0], pf0_st2110_id, &connection_), kIOReturnSuccess);
        // ClientOpen refuses any process id but the caller's. Client and driver share this
        // process, so its own id is the one that matches.
        const ziruio_process_id self{static_cast<std::uint64_t>(::getpid())};
        ASSERT_EQ(call(ExternalMethodType_ClientOpen, &self, sizeof self, nullptr, 0), kIOReturnSuccess);
    }

    void TearDown() override
    {
        const ziruio_process_id self{static_cast<std::uint64_t>(::getpid())};
        // Clears the open mark. A connection released with the mark still set can go through the
        // fail-safe wait even when it holds neither buffers nor process data.
        call(ExternalMethodType_ClientClose, &self, sizeof self, nullptr, 0);
        iokit::serviceClose(connection_);
        host_.stop();
    }

    // A connection of 0 selects the fixture's own. The output size is passed in a local copy, so
    // the size the call reports back is dropped and callers see the status alone.
    IOReturn call(std::uint32_t selector, const void* in, std::size_t inSize, void* out, std::size_t outSize,
                  iokit::ConnectionHandle connection = 0)
    {
        std::size_t size = outSize;
        return iokit::connectCallStructMethod(connection != 0 ? connection : connection_, selector, in,
                                              inSize, out, &size);
    }

    // Goes straight to the backend, past the driver, to play the hardware's part. A failed
    // assertion returns from this helper only, not from the test that called it.
    void setRegister(const dk::PciAddress& function, std::uint64_t offset, std::uint32_t value)
    {
        ASSERT_EQ(backend_.barWrite(function, 1, offset, 4, value), kIOReturnSuccess);
    }

    // The status is not checked. The value starts at 0, so a read that stores nothing yields 0.
    std::uint32_t registerValue(const dk::PciAddress& function, std::uint64_t offset)
    {
        std::uint64_t value = 0;
        backend_.barRead(function, 1, offset, 4, &value);
        return static_cast<std::uint32_t>(value);
    }

    // Register writes to the ancillary engine's blocks since the last clear.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> engineWrites()
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
        for (const auto& access : backend_.accesses()) {
            // Keeps writes to the first 0x28 bytes of either block, in the order they were made.
            // Reads, other BARs and registers elsewhere, such as the mask at 0x10410, are left
            // out, so a test can compare the whole sequence for equality.
            if (access.write && access.bar == 1 &&
                ((access.offset >= kTxBase && access.offset < kTxBase + 0x28) ||
                 (access.offset >= kRxBase && access.offset < kRxBase + 0x28))) {
                writes.emplace_back(access.offset, access.value);
            }
        }
        return writes;
    }

    test::TempRoot root_;
    platform::log::Capture log_;
    dk::LoopbackBackend backend_;
    dk::Host host_;
    std::vector<iokit::ServiceInfo> services_;
    iokit::ConnectionHandle connection_ = 0;
};

TEST_F(DriverService, PtpTimeIsLatchedSecondsAndNanoseconds)
{
    // The clock counts as running while this register holds 1; the end of the test sets it to 0.
    // The next three registers hold the high word of the seconds, the low word of the seconds and
    // the nanoseconds.
    setRegister(st2110A, 0x10044, 1);
    setRegister(st2110A, 0x10054, 1);
    setRegister(st2110A, 0x10058, 2);
    setRegister(st2110A, 0x1005C, 5);
    // Drops the set-up writes, so that the list examined below begins with the driver's own
    // accesses.
    backend_.clearAccesses();
    ziruio_ptp_epoch_time time{};
    ASSERT_EQ(call(ExternalMethodType_GetPTPEpochTime, nullptr, 0, &time, sizeof time), kIOReturnSuccess);
    // High word 1 and low word 2 make 4294967296 + 2 = 4294967298 seconds. Times 1000000000, plus
    // 5, that is 4294967298000000005 ns, which still fits in 64 bits. Arithmetic done in 32 bits
    // would lose the high word.
    EXPECT_EQ(time.ptp_ns, ((1ull << 32) + 2) * 1000000000ull + 5);
    // The latch command comes before the three reads.
    const auto accesses = backend_.accesses();
    const auto latch = std::find_if(accesses.begin(), accesses.end(), [](const auto& a) {
        return a.write && a.offset == 0x10040 && a.value == 0x11;
    });
    ASSERT_NE(latch, accesses.end());
    const auto nanoseconds = std::find_if(accesses.begin(), accesses.end(),
                                          [](const auto& a) { return !a.write && a.offset == 0x1005C; });
    EXPECT_LT(latch, nanoseconds);

    ziruio_system_epoch_t epoch{};
    ASSERT_EQ(call(ExternalMethodType_GetPTPEpochTimeAndSystemTime, nullptr, 0, &epoch, sizeof epoch),
              kIOReturnSuccess);
    EXPECT_EQ(epoch.ptp_ns, ((1ull << 32) + 2) * 1000000000ull + 5);
    EXPECT_LE(epoch.system_before_ns, epoch.system_after_ns);

    // A clock that does not run: time 0, an all-zero record, status 0.
    setRegister(st2110A, 0x10044, 0);
    // The record still holds the earlier time, so the zero has to come from the reply. The same
    // goes for the epoch record below.
    ASSERT_EQ(call(ExternalMethodType_GetPTPEpochTime, nullptr, 0, &time, sizeof time), kIOReturnSuccess);
    EXPECT_EQ(time.ptp_ns, 0u);
    ASSERT_EQ(call(ExternalMethodType_GetPTPEpochTimeAndSystemTime, nullptr, 0, &epoch, sizeof epoch),
              kIOReturnSuccess);
    EXPECT_EQ(epoch.system_before_ns, 0u);
    EXPECT_EQ(epoch.system_after_ns, 0u);
    EXPECT_EQ(epoch.ptp_ns, 0u);
}

TEST_F(DriverService, AncillaryControlWritesExactlyItsSequence)
{
    struct Case {
        ziruio_anc_control control;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    };
    // The control values are is_rx, control and r_num. Control 1 starts the engine with a single
    // write of 0xB09, 0 stops it by writing 2 and then 0, and 2 does the stop sequence followed by
    // the start. The value 3 writes nothing and still succeeds.
    const std::vector<Case> cases = {
        {{0, 1, 0}, {{kTxBase, 0xB09}}},
        {{1, 0, 7}, {{kRxBase, 2}, {kRxBase, 0}}},
        {{0x101, 1, 0}, {{kRxBase, 0xB09}}}, // only the low byte of is_rx counts
        {{0x100, 1, 0}, {{kTxBase, 0xB09}}},
        {{0, 3, 0}, {}},
        {{1, 2, 0}, {{kRxBase, 2}, {kRxBase, 0}, {kRxBase, 0xB09}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.control.is_rx) + "/" + std::to_string(c.control.control));
        backend_.clearAccesses();
        ASSERT_EQ(call(ExternalMethodType_ControlAnc, &c.control, sizeof c.control, nullptr, 0),
                  kIOReturnSuccess);
        EXPECT_EQ(engineWrites(), c.writes);
    }
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - controlANC: is_rx=1 control=0(r_num=7)"));
    // Starts at 1 in both fields, so the zeros expected below can only come from the reply.
    ziruio_anc_info info{1, 1};
    ASSERT_EQ(call(ExternalMethodType_GetAncInfo, nullptr, 0, &info, sizeof info), kIOReturnSuccess);
    EXPECT_EQ(info.tx, 0u);
    EXPECT_EQ(info.rx, 0u);
}

TEST_F(DriverService, DescriptorsAreHandedOverWhenTheEngineIsReady)
{
    // The record is zeroed on creation, so the count is 0 and is_rx selects the transmit direction
    // until the test changes them.
    auto descriptors = std::make_unique<ziruio_anc_desc_t>();
    backend_.clearAccesses();
    ASSERT_EQ(call(ExternalMethodType_SetDecriptorAnc, descriptors.get(), sizeof *descriptors, nullptr, 0),
              kIOReturnSuccess);
    EXPECT_TRUE(backend_.accesses().empty()) << "count 0 touches no register";

    // The loopback registers are plain storage, so this mark stays set after a descriptor has been
    // handed over and the second one finds the engine ready as well.
    setRegister(st2110A, kTxBase + 4, 2); // ready
    descriptors->count = 2;
    descriptors->desc[0] = {0x1000, 0x2000};
    descriptors->desc[1] = {0x3000, 0x4000};
    backend_.clearAccesses();
    ASSERT_EQ(call(ExternalMethodType_SetDecriptorAnc, descriptors.get(), sizeof *descriptors, nullptr, 0),
              kIOReturnSuccess);
    // Each descriptor is handed over whole, first word at +8 and second at +0x10, before the next
    // one begins. Writing both first words ahead of the second words would fail here.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> handed = {
        {kTxBase + 8, 0x1000}, {kTxBase + 0x10, 0x2000}, {kTxBase + 8, 0x3000}, {kTxBase + 0x10, 0x4000}};
    EXPECT_EQ(engineWrites(), handed);

    // A direction that never becomes ready: 100 polls, then the descriptor
    // is dropped without error.
    descriptors->is_rx = 1;
    // The ready mark set earlier belongs to the transmit block, so it does not help the receive
    // direction.
    descriptors->count = 1;
    backend_.clearAccesses();
    ASSERT_EQ(call(ExternalMethodType_SetDecriptorAnc, descriptors.get(), sizeof *descriptors, nullptr, 0),
              kIOReturnSuccess);
    EXPECT_TRUE(engineWrites().empty());
    const auto accesses = backend_.accesses();
    // The status register is read 100 times for the single descriptor; this count fixes the length
    // of the wait.
    EXPECT_EQ(std::count_if(accesses.begin(), accesses.end(),
                            [](const auto& a) { return !a.write && a.offset == kRxBase + 4; }),
              100);
}

TEST_F(DriverService, AncillaryStreamMarksItsRingEntriesAndUnmasksItsBits)
{
    // Map the transmit write-back ring and give three entries stream numbers.
    const ziruio_config_copy naming{1, 0, ZIRUIO_ANC_TX_RING_ID, 0, 0};
    // Names what the next memory request will map. While a naming is pending, another ConfigCopy,
    // a bus address request, ClientOpen and ClientClose are all refused as busy, so the mapping
    // has to follow directly.
    ASSERT_EQ(call(ExternalMethodType_ConfigCopy, &naming, sizeof naming, nullptr, 0), kIOReturnSuccess);
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection_, 0, iokit::kMapAnywhere, &address, &size),
              kIOReturnSuccess);
    // 2048 entries of 16 bytes, 32768 bytes in all.
    ASSERT_EQ(size, 2048u * 16);
    // An entry is two 64-bit words: entry n lies at ring[2 * n] and ring[2 * n + 1].
    auto* ring = reinterpret_cast<std::uint64_t*>(address);
    // Start-up reset marked every entry.
    EXPECT_EQ(ring[0], 1ull << 22);
    EXPECT_EQ(ring[1], 1ull << 47);
    // Wipes the marks left by start-up, so that any mark found later was made by registering the
    // stream.
    std::memset(ring, 0, size);
    // The stream number sits from bit 24 upwards. Entries 3 and 7 belong to stream 5 and entry 9
    // to stream 6, which must stay unmarked. Entry 7 also carries low bits, to show that marking
    // keeps the rest of the word.
    ring[2 * 3] = 5ull << 24;
    ring[2 * 7] = 5ull << 24 | 0x12;
    ring[2 * 9] = 6ull << 24;

    auto port = iokit::NotificationPort::create();
    ASSERT_TRUE(port);
    std::size_t outSize = 0;
    ASSERT_EQ(iokit::connectCallAsyncStructMethod(
                  connection_, ExternalMethodType_RegisterInterruptAsyncCallback, port->machPort(),
                  [](void*, IOReturn, void*, std::uint32_t) {}, nullptr, nullptr, 0, nullptr, &outSize),
              kIOReturnSuccess);
    // Direction 0, essence 2, number 5 and interrupt bit 0x20. The process id must be the caller's
    // own, or the user client refuses the record.
    const ziruio_resource stream{static_cast<std::uint64_t>(::getpid()), 0, 2, 5, 0x20};
    ASSERT_EQ(call(ExternalMethodType_RegisterResourceData, &stream, sizeof stream, nullptr, 0),
              kIOReturnSuccess);

    for (int entry = 0; entry < 2048; ++entry) {
        SCOPED_TRACE(entry);
        const bool marked = entry == 3 || entry == 7;
        const std::uint64_t first = entry == 3   ? 5ull << 24
                                    : entry == 7 ? (5ull << 24 | 0x12)
                                    : entry == 9 ? 6ull << 24
                                                 : 0;
        // Marking adds bit 22 to the first word and leaves the others alone: entry 3 goes from
        // 0x05000000 to 0x05400000, entry 7 from 0x05000012 to 0x05400012.
        ASSERT_EQ(ring[2 * entry], first | (marked ? 1ull << 22 : 0));
        ASSERT_EQ(ring[2 * entry + 1], marked ? 1ull << 47 : 0);
    }
    // 0xFFFFFFFF without bit 0x20 is 0xFFFFFFDF; the other sources stay masked.
    EXPECT_EQ(registerValue(st2110A, kMask), 0xFFFFFFDFu);
    EXPECT_TRUE(log_.contains("zirPCIService - EPKPLS mask=FFFFFFFF clear_bit=00000020"));
    EXPECT_TRUE(log_.contains("zirPCIService - Register dir=0,essence=2,num=5"));

    ASSERT_EQ(call(ExternalMethodType_UnregisterResourceData, &stream, sizeof stream, nullptr, 0),
              kIOReturnSuccess);
    EXPECT_EQ(registerValue(st2110A, kMask), 0xFFFFFFFFu);
    EXPECT_TRUE(log_.contains("zirPCIService - EPKPLS mask=FFFFFFDF mask_bit=00000020"));
}

TEST_F(DriverService, StartRecordsSlotNameAndTunnelIdentity)
{
    ziruio_boot_conf_t boot{};
    ASSERT_EQ(call(ExternalMethodType_LoadBootConfig, nullptr, 0, &boot, sizeof boot), kIOReturnSuccess);
    // 63 characters are the longest name accepted here.
    EXPECT_EQ(std::string(boot.slot_name), std::string(63, 'a'));
    EXPECT_EQ(boot.tunnelled, 1);
    // The GUID bytes 1 to 8 are read in little-endian order, so the first byte ends up lowest.
    EXPECT_EQ(boot.tunnel_guid, 0x0807060504030201ull);
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - Found tunnelEndpointGUID=0807060504030201"));

    iokit::ConnectionHandle second = 0;
    ASSERT_EQ(iokit::serviceOpen(services_[1], pf0_st2110_id, &second), kIOReturnSuccess);
    // This connection never said ClientOpen; reading the boot record does not need it. The record
    // still holds the first function's values, so the empty name and the zero GUID below are the
    // second function's own.
    ASSERT_EQ(call(ExternalMethodType_LoadBootConfig, nullptr, 0, &boot, sizeof boot, second),
              kIOReturnSuccess);
    EXPECT_EQ(boot.slot_name[0], '\0');
    // A GUID of the wrong length does not clear the tunnelled flag; only the identity stays 0.
    EXPECT_EQ(boot.tunnelled, 1);
    EXPECT_EQ(boot.tunnel_guid, 0u);
    EXPECT_TRUE(log_.contains("[0:02:00.0]zirPCIService - Over size=64, AAPL,slot-name"));
    EXPECT_TRUE(log_.contains("[0:02:00.0]zirPCIService - Not Found Thunderbolt Entry ID"));
    iokit::serviceClose(second);

    EXPECT_TRUE(log_.contains("[0:05:00.1]zirPCIService - Fail IOPCITunnelled"));
    EXPECT_TRUE(log_.contains("[0:05:00.1]zirPCIService - Not Found AAPL,slot-name"));
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - IOPCILinkSpeed=2 width=x4"));
    EXPECT_TRUE(log_.contains("zirPCIService - Start() - Finished. deviceID=17"));
    // Start-up itself enables vector 6. The refusal test relies on this when it expects enabling 6
    // to fail.
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - [22]enableInterruptQueue=6"));
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - InitAnc End: Tx slot=2048 Rx slot=2048"));
}

TEST_F(DriverService, CopyEngineFunctionHasNoEngineAndNoRegistry)
{
    iokit::ConnectionHandle ce = 0;
    ASSERT_EQ(iokit::serviceOpen(services_[2], pf1_cpeng_id, &ce), kIOReturnSuccess);
    const ziruio_bus_address_request request{ZIRUIO_ANC_TX_MEDIA_ID, 0, 0};
    // The engine's buffer ids exist only where an engine was set up, so the lookup fails on this
    // function. The same call with an id allocated here succeeds below, which shows that the
    // refusal concerns the buffer and not the function.
    ziruio_bus_address_reply reply{};
    EXPECT_EQ(call(ExternalMethodType_GetIOBusAdsress, &request, sizeof request, &reply, sizeof reply, ce),
              kIOReturnNoResources);
    // Its own buffers work as on any function.
    ziruio_buffer_malloc_info_t buffer{};
    buffer.id = 3;
    buffer.size = 4096;
    buffer.depth = 1;
    EXPECT_EQ(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0, ce),
              kIOReturnSuccess);
    const ziruio_bus_address_request mine{3, 0, 0};
    EXPECT_EQ(call(ExternalMethodType_GetIOBusAdsress, &mine, sizeof mine, &reply, sizeof reply, ce),
              kIOReturnSuccess);
    iokit::serviceClose(ce);
}

TEST_F(DriverService, RefusalsAreLoggedWithTheirValues)
{
    ziruio_buffer_malloc_info_t buffer{};
    buffer.id = 7;
    buffer.size = 4096;
    buffer.depth = 1;
    ASSERT_EQ(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0), kIOReturnSuccess);
    // The id is taken until it is freed, whatever size or depth the second request names.
    EXPECT_EQ(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0), kIOReturnBusy);
    EXPECT_TRUE(log_.contains("[0:01:00.0]zirPCIService - Error Already malloc=0x00000007"));
    // 64 is already out of range for the free request, so it is refused and buffer 7 stays
    // allocated.
    buffer.depth = 64;
    EXPECT_EQ(call(ExternalMethodType_IOBufferFree, &buffer, sizeof buffer, nullptr, 0),
              kIOReturnBadArgument);
    EXPECT_TRUE(log_.contains("zirPCIService - Error Specify size=64, Max Size=64"));

    const ziruio_interrupt_vector v64{64};
    // The interrupt calls report failure as -1, seen here as 0xFFFFFFFF, and not as one of the
    // named kIOReturn codes. With 64 vectors the highest valid index is 63.
    EXPECT_EQ(call(ExternalMethodType_EnableInterrupt, &v64, sizeof v64, nullptr, 0),
              static_cast<IOReturn>(0xFFFFFFFF));
    EXPECT_TRUE(log_.contains("zirPCIService - Fail Invalid arugment. Specify Index=64 MAX=64"));
    const ziruio_interrupt_vector v9{9};
    EXPECT_EQ(call(ExternalMethodType_DisableInterrupt, &v9, sizeof v9, nullptr, 0),
              static_cast<IOReturn>(0xFFFFFFFF));
    EXPECT_TRUE(log_.contains("zirPCIService - Already Disable=9"));
    const ziruio_interrupt_vector v6{6};
    EXPECT_EQ(call(ExternalMethodType_EnableInterrupt, &v6, sizeof v6, nullptr, 0),
              static_cast<IOReturn>(0xFFFFFFFF));
    EXPECT_TRUE(log_.contains("zirPCIService - Already Enable=6"));

    // A buffer far beyond what the host could back is refused at once.
    buffer.id = 8;
    // 1 GiB times 63 elements is 63 GiB. The depth is kept below 64 so that the refusal is about
    // memory and not about the range.
    buffer.size = 0x40000000;
    buffer.depth = 63;
    EXPECT_EQ(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0), kIOReturnNoMemory);
    // An element size of 0 is the platform's refusal, leaving nothing behind.
    buffer.size = 0;
    buffer.depth = 1;
    EXPECT_NE(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0), kIOReturnSuccess);
    buffer.size = 4096;
    // Success, where a taken id would give kIOReturnBusy, proves that neither failed attempt left
    // an entry under id 8.
    EXPECT_EQ(call(ExternalMethodType_IOBufferMalloc, &buffer, sizeof buffer, nullptr, 0), kIOReturnSuccess);
}

TEST_F(DriverService, DisabledVectorStopsDeliveringAndCanBeEnabledAgain)
{
    auto port = iokit::NotificationPort::create();
    ASSERT_TRUE(port);
    // The callback is a lambda without captures, as a plain function pointer requires, so the
    // counter needs static storage. It is set to 0 explicitly because its value survives if the
    // test is run again in the same process.
    static std::atomic<int> delivered{0};
    delivered = 0;
    std::size_t outSize = 0;
    ASSERT_EQ(iokit::connectCallAsyncStructMethod(
                  connection_, ExternalMethodType_RegisterInterruptAsyncCallback, port->machPort(),
                  [](void*, IOReturn, void* args, std::uint32_t count) {
                      // With a count of 1 the argument pointer is not an address: it carries the
                      // vector number itself.
                      if (count == 1 && reinterpret_cast<std::uintptr_t>(args) == 9) {
                          ++delivered;
                      }
                  },
                  nullptr, nullptr, 0, nullptr, &outSize),
              kIOReturnSuccess);
    const ziruio_interrupt_vector v9{9};
    ASSERT_EQ(call(ExternalMethodType_EnableInterrupt, &v9, sizeof v9, nullptr, 0), kIOReturnSuccess);
    backend_.raise(st2110A, 9);
    // Waits at most 200 times 10 ms, about 2 seconds, and stops as soon as the interrupt arrives.
    for (int i = 0; i < 200 && delivered == 0; ++i) {
        port->waitAndDispatch(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(call(ExternalMethodType_DisableInterrupt, &v9, sizeof v9, nullptr, 0), kIOReturnSuccess);
    backend_.raise(st2110A, 9);
    // No event marks a missing delivery, so this waits a fixed time and then checks that the count
    // has not moved.
    port->waitAndDispatch(std::chrono::milliseconds(100));
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(call(ExternalMethodType_EnableInterrupt, &v9, sizeof v9, nullptr, 0), kIOReturnSuccess);
    backend_.raise(st2110A, 9);
    for (int i = 0; i < 200 && delivered == 1; ++i) {
        port->waitAndDispatch(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(delivered, 2);
}

// The engine's buffers on a bare function of the loopback backend, without
// a service: the host only hands the device over.
class DriverAncEngine : public ::testing::Test {
protected:
    DriverAncEngine()
        : backend_({function(st2110A, pf0_st2110_id, {})}),
          host_(backend_, [this](const std::shared_ptr<dk::PciDevice>& device) -> std::shared_ptr<dk::Service> {
              // Keeps the device for the tests. Returning no service leaves the engine entirely in
              // the test's hands.
              device_ = device;
              return nullptr;
          })
    {
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host_.start(&error)) << error;
        ASSERT_TRUE(device_);
    }

    void TearDown() override
    {
        // The engine is stopped while its device is still there and before its buffers are
        // released, so it is not left running on memory that has gone.
        engine_.stop(*device_);
        engine_.release();
        host_.stop();
    }

    // Measures element 0 of the buffer. A failed lookup is recorded as a test failure and gives 0,
    // so the caller's comparison still runs.
    std::uint64_t bufferLength(std::uint32_t id)
    {
        std::shared_ptr<dk::MemoryDescriptor> memory;
        EXPECT_EQ(pool_.memory(id, 0, &memory), kIOReturnSuccess) << std::hex << id;
        return memory ? memory->getLength() : 0;
    }

    test::TempRoot root_;
    platform::log::Capture log_;
    dk::LoopbackBackend backend_;
    std::shared_ptr<dk::PciDevice> device_;
    dk::Host host_;
    DmaBufferPool pool_{[] { return std::string(); }};
    // The engine takes the pool, which therefore has to be declared first. The slot counts differ,
    // 2048 for transmit and 512 for receive, so that a buffer sized from the wrong direction is
    // noticed.
    AncEngine engine_{pool_, [] { return std::string(); }, AncSlots{2048, 512}};
};

TEST_F(DriverAncEngine, EachDirectionsBuffersFollowItsOwnSlotCount)
{
    ASSERT_EQ(engine_.init(device_, [] { return kIOReturnSuccess; }), kIOReturnSuccess);
    struct Case {
        std::uint32_t id;
        std::uint64_t bytes;
    };
    // An entry takes 16 bytes in a ring, 2048 in the media buffer and 24 in the descriptor buffer.
    // The transmit ring is thus 32768 bytes and the receive ring 8192.
    const Case cases[] = {
        {ZIRUIO_ANC_TX_RING_ID, 2048 * 16},   {ZIRUIO_ANC_RX_RING_ID, 512 * 16},
        {ZIRUIO_ANC_TX_MEDIA_ID, 2048 * 2048}, {ZIRUIO_ANC_RX_MEDIA_ID, 512 * 2048},
        {ZIRUIO_ANC_TX_DESC_ID, 2048 * 24},   {ZIRUIO_ANC_RX_DESC_ID, 512 * 24},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bufferLength(c.id), c.bytes) << std::hex << c.id;
    }
}

TEST_F(DriverAncEngine, AFailedVectorFailsTheSetUpAndTheEngineIsStillStopped)
{
    // The callback's status becomes the result of init unchanged.
    EXPECT_EQ(engine_.init(device_, [] { return kIOReturnNoResources; }), kIOReturnNoResources);
    EXPECT_FALSE(engine_.initialised());
    backend_.clearAccesses();
    engine_.stop(*device_);
    std::vector<std::uint64_t> resets;
    for (const auto& access : backend_.accesses()) {
        if (access.write && (access.offset == kTxBase || access.offset == kRxBase)) {
            resets.push_back(access.value);
        }
    }
    // Exactly two control writes, both 2. Unlike the stop command of ControlAnc, no 0 follows.
    EXPECT_EQ(resets, (std::vector<std::uint64_t>{2, 2}));
}

// A function whose engine cannot be set up (no BAR 1) fails its Start; the
// service gives the function back as it found it.
TEST(DriverServiceStart, AFailureLateInStartUndoesWhatStartDid)
{
    test::TempRoot root;
    platform::log::Capture log;
    auto spec = function(st2110A, pf0_st2110_id, {});
    spec.barSizes[1] = 0;
    dk::LoopbackBackend backend({spec});
    dk::Host host(backend, [](const std::shared_ptr<dk::PciDevice>& device) -> std::shared_ptr<dk::Service> {
        return zirMatchesFunction(device->info()) ? std::make_shared<zirPCIService>() : nullptr;
    });
    std::string error;
    // The host still starts: a service that fails its Start is missing from the matching list but
    // does not fail the host.
    ASSERT_TRUE(host.start(&error)) << error;
    std::vector<iokit::ServiceInfo> services;
    iokit::getMatchingServices("zirPCIService", &services);
    EXPECT_TRUE(services.empty());
    EXPECT_TRUE(log.contains("Failed to initAnc"));
    std::uint32_t command = 0;
    ASSERT_EQ(backend.configRead(st2110A, dk::kPciConfigCommand, 2, &command), kIOReturnSuccess);
    // Memory decoding and bus mastering must both be off again, so that the function neither
    // answers on its BARs nor starts DMA without a driver.
    EXPECT_EQ(command & (dk::kPciCommandMemorySpace | dk::kPciCommandBusMaster), 0u);
    host.stop();
}

}  // namespace
