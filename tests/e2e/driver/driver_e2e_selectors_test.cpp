// Every external method of the driver, against the real host program with
// two simulated cards: the status each selector gives with the right
// structure sizes and with wrong ones, the connection types, and the
// memory-naming protocol.

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/iokit/iokit.h"
#include "platform/iokit/mapped_bar.h"
#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/support/temp_root.h"

namespace {

using namespace driver_e2e;
namespace iokit = platform::iokit;

// Statuses are held as unsigned 32-bit values because Connection hands back its IOReturn cast to
// std::uint32_t; giving the constants the same type keeps the comparisons free of a signed and
// unsigned mix.
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kBadArgument = static_cast<std::uint32_t>(kIOReturnBadArgument);
constexpr std::uint32_t kBusy = static_cast<std::uint32_t>(kIOReturnBusy);
constexpr std::uint32_t kNoResources = static_cast<std::uint32_t>(kIOReturnNoResources);
constexpr std::uint32_t kNoDevice = static_cast<std::uint32_t>(kIOReturnNoDevice);
// All bits set. The interrupt rows on the ST 2110 function expect it for vector 64, for vector 6,
// for enabling a vector that is already enabled and for disabling one that is not.
constexpr std::uint32_t kRefused = 0xFFFFFFFFu;

// Service indexes in bus order: card 0 on bus 3, card 1 on bus 4.
constexpr unsigned kCard0St2110 = 0;
// These are positions in the list that services() returns. Each card contributes two entries, so
// card 0 holds 0 and 1 and card 1 begins at 2; hence the wait for four services with two cards.
constexpr unsigned kCard0CopyEngine = 1;
constexpr unsigned kCard1St2110 = 2;

// Read as one 64-bit value at BAR 0 offset 0x10. Card 1 is expected to show this value plus one,
// which lets a test tell which card it reached.
constexpr std::uint64_t kCard0ChipId = 0x00c0ffee00000001ull;

// Copies the record exactly as it lies in memory, padding included, so the result has sizeof(T)
// bytes, the length the driver is given. T has to be trivially copyable for this to mean anything.
template <class T> std::vector<std::uint8_t> bytesOf(const T& record)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return {p, p + sizeof(T)};
}

// The record starts zeroed and at most sizeof(T) bytes are copied: a reply that is too short
// leaves the remaining fields zero, and one that is too long is cut rather than written past the
// record.
template <class T> T as(const std::vector<std::uint8_t>& bytes)
{
    T record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return record;
}

// One record serves reads and writes of both widths. The 32-bit value comes before the 64-bit one,
// so a 64-bit write passes 0 first, as in access(1, 0x200, 0, 0x1122334455667788).
ziruio_pci_access access(std::uint32_t bar, std::uint64_t offset, std::uint32_t v32 = 0,
                         std::uint64_t v64 = 0)
{
    ziruio_pci_access a{};
    a.bar = bar;
    a.offset = offset;
    a.value32 = v32;
    a.value64 = v64;
    return a;
}

// The initialisation is positional, so the arguments have to stay in the order of the structure's
// fields. With rx 0 and essence 0 the record names a video sender: registering it raises tx_video.
ziruio_resource resource(std::uint64_t pid, std::uint32_t rx, std::uint32_t essence, std::uint32_t num,
                         std::uint32_t value = 0)
{
    return ziruio_resource{pid, rx, essence, num, value};
}

// Each test gets a host process of its own, with both functions of card 0 already open, so
// buffers, namings and registrations made by one test are not met by the next. root_ is declared
// first and is therefore constructed before the host and the connections and destroyed after them.
class DriverSelectors : public ::testing::Test {
protected:
    // The assertions are fatal because the test bodies use both connections unchecked. When one
    // fails, the body is skipped but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(host_.start({"--simulate", "2"}));
        // Services have to be listed before they are opened: Connection::open looks the index up
        // in the current list and gives kIOReturnNotFound when the list is still too short.
        ASSERT_TRUE(host_.waitReady(4)) << host_.log();
        ASSERT_EQ(st_.open(kCard0St2110, pf0_st2110_id), kSuccess);
        ASSERT_EQ(ce_.open(kCard0CopyEngine, pf1_cpeng_id), kSuccess);
    }

    void TearDown() override
    {
        // The connections are closed while the host that serves them is still running; stopping it
        // first would leave them open towards a process that has gone.
        st_.close();
        ce_.close();
        const auto status = host_.stop(SIGTERM);
        // An empty status also arises when the host was already seen to have ended, so a host that
        // died during the test fails here.
        ASSERT_TRUE(status.has_value());
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A host
        // killed by the signal instead of handling it fails the check.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << host_.log();
    }

    test::TempRoot root_;
    HostProcess host_;
    Connection st_;
    Connection ce_;
    // The driver compares the pid in a record with that of the calling process. The tests use pid_
    // + 1 and pid_ + 7 as foreign ones, which are refused with kBadArgument.
    const std::uint64_t pid_ = static_cast<std::uint64_t>(::getpid());
};

// One call of the table: what to send, on which connection, and what must come back.
struct Step {
    const char* what;
    bool copyEngine; // on the copy-engine function's connection, else the ST 2110 one
    std::uint32_t selector;
    // Left empty for selectors without input; the loop then passes a null pointer and size 0.
    std::vector<std::uint8_t> input;
    // Used twice: as the room offered to the driver and, when the call succeeds, as the exact
    // number of bytes it must report.
    std::size_t outputSize;
    std::uint32_t expected;
    // Looks into the reply. It runs only after a successful call and may be null when the status
    // alone matters.
    std::function<void(const std::vector<std::uint8_t>&)> check;
};

// Runs the table from top to bottom on connections that stay open, so the order of the rows is
// part of the test. Buffer 7, for instance, is allocated, refused a second time, looked up, freed
// and then missing, and vector 5 must be enabled before it can be disabled. A row that is moved or
// added can change the status expected of those after it.
TEST_F(DriverSelectors, EverySelectorGivesItsStatus)
{
    // Every member set here is nonzero, so the stored record differs clearly from the 20 zero
    // bytes that the earlier "fresh device configuration" row expects.
    ziruio_device_conf conf{};
    conf.card_index = 1;
    conf.maceth0 = 0xC0A80A01;
    conf.maceth1 = 0xC0A80B01;
    conf.hps_ip = 0x7F000002;
    conf.hps_port = 8080;
    conf.ptp_selected = 1;
    // A nonzero byte that must not come back: the row that reads the configuration expects zero in
    // the last byte.
    conf.reserved1 = 0xAB;
    ziruio_anc_desc_t noDescriptors{};
    // Even with no descriptors the full structure is sent, because bytesOf goes by the type and
    // not by the count.
    noDescriptors.count = 0;
    const ziruio_anc_control control3{0, 3, 0};

    // The rows up to "beyond 1000" cover selectors without a method: the gaps 0 to 3, 9, 12, 15
    // and 23, and numbers from 36 upwards. One of them carries a well-formed PCI access, so the
    // refusal cannot be put down to missing data.
    const std::vector<Step> steps = {
        {"unassigned 0", false, 0, {}, 0, kBadArgument, nullptr},
        {"unassigned 1", false, 1, {}, 0, kBadArgument, nullptr},
        {"unassigned 2", false, 2, {}, 0, kBadArgument, nullptr},
        {"unassigned 3", false, 3, {}, 0, kBadArgument, nullptr},
        {"unassigned 9", false, 9, {}, 0, kBadArgument, nullptr},
        {"unassigned 12", false, 12, {}, 0, kBadArgument, nullptr},
        {"unassigned 15", false, 15, {}, 0, kBadArgument, nullptr},
        {"unassigned 23", false, 23, {}, 0, kBadArgument, nullptr},
        {"beyond 36", false, 36, {}, 0, kBadArgument, nullptr},
        {"beyond 37 with data", false, 37, bytesOf(access(0, 8)), 32, kBadArgument, nullptr},
        {"beyond 99", false, 99, {}, 0, kBadArgument, nullptr},
        {"beyond 102", false, 102, {}, 0, kBadArgument, nullptr},
        {"beyond 1000", false, 1000, {}, 0, kBadArgument, nullptr},

        {"driver info",
         false,
         ExternalMethodType_GetDriverInfo,
         {},
         6,
         kSuccess,
         [](const auto& out) {
             const auto info = as<ziruio_driver_info>(out);
             EXPECT_EQ(info.major, 2);
             EXPECT_EQ(info.minor, 4);
             EXPECT_EQ(info.patch, 1);
         }},
        {"read32 BAR0 offset 8", false, ExternalMethodType_PCIRead32, bytesOf(access(0, 8)), 32, kSuccess,
         [](const auto& out) { EXPECT_EQ(as<ziruio_pci_access>(out).value32, 0x01020003u); }},
        {"read32 offset 6", false, ExternalMethodType_PCIRead32, bytesOf(access(0, 6)), 32, kBadArgument,
         nullptr},
        {"read64 chip id", false, ExternalMethodType_PCIRead64, bytesOf(access(0, 0x10)), 32, kSuccess,
         [](const auto& out) { EXPECT_EQ(as<ziruio_pci_access>(out).value64, kCard0ChipId); }},
        {"read64 offset 2", false, ExternalMethodType_PCIRead64, bytesOf(access(0, 2)), 32, kBadArgument,
         nullptr},
        {"write32 BAR1 scratch", false, ExternalMethodType_PCIWrite32, bytesOf(access(1, 0x100, 0xCAFE)), 0,
         kSuccess, nullptr},
        {"read32 it back", false, ExternalMethodType_PCIRead32, bytesOf(access(1, 0x100)), 32, kSuccess,
         [](const auto& out) { EXPECT_EQ(as<ziruio_pci_access>(out).value32, 0xCAFEu); }},
        {"write32 offset 2", false, ExternalMethodType_PCIWrite32, bytesOf(access(1, 0x102, 1)), 0,
         kBadArgument, nullptr},
        {"write64 BAR1 scratch", false, ExternalMethodType_PCIWrite64,
         bytesOf(access(1, 0x200, 0, 0x1122334455667788ull)), 0, kSuccess, nullptr},
        {"read64 it back", false, ExternalMethodType_PCIRead64, bytesOf(access(1, 0x200)), 32, kSuccess,
         [](const auto& out) { EXPECT_EQ(as<ziruio_pci_access>(out).value64, 0x1122334455667788ull); }},
        {"write64 offset 6", false, ExternalMethodType_PCIWrite64, bytesOf(access(1, 0x206)), 0, kBadArgument,
         nullptr},

        {"malloc id 7", false, ExternalMethodType_IOBufferMalloc, bytesOf(buffer(7, 4096, 2)), 0, kSuccess,
         nullptr},
        {"malloc id 7 again", false, ExternalMethodType_IOBufferMalloc, bytesOf(buffer(7, 4096, 2)), 0, kBusy,
         nullptr},
        {"malloc depth 0", false, ExternalMethodType_IOBufferMalloc, bytesOf(buffer(8, 4096, 0)), 0, kSuccess,
         nullptr},
        {"address of depth-0 buffer", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{8, 0, 0}), 16, kBadArgument, nullptr},
        {"address of element 1", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{7, 1, 0}), 16, kSuccess,
         [](const auto& out) { EXPECT_NE(as<ziruio_bus_address_reply>(out).address, 0u); }},
        {"address beyond depth", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{7, 2, 0}), 16, kBadArgument, nullptr},
        {"address of unknown id", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{99, 0, 0}), 16, kNoResources, nullptr},
        {"free with depth 64", false, ExternalMethodType_IOBufferFree, bytesOf(buffer(7, 0, 64)), 0,
         kBadArgument, nullptr},
        {"id 7 still there", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{7, 0, 0}), 16, kSuccess, nullptr},
        {"free id 7", false, ExternalMethodType_IOBufferFree, bytesOf(buffer(7, 0, 0)), 0, kSuccess, nullptr},
        {"id 7 gone", false, ExternalMethodType_GetIOBusAdsress, bytesOf(ziruio_bus_address_request{7, 0, 0}),
         16, kNoResources, nullptr},
        {"free unknown id", false, ExternalMethodType_IOBufferFree, bytesOf(buffer(12345, 0, 0)), 0, kSuccess,
         nullptr},
        {"engine buffer address", false, ExternalMethodType_GetIOBusAdsress,
         bytesOf(ziruio_bus_address_request{ZIRUIO_ANC_RX_MEDIA_ID, 0, 0}), 16, kSuccess, nullptr},

        {"PTP time",
         false,
         ExternalMethodType_GetPTPEpochTime,
         {},
         32,
         kSuccess,
         [](const auto& out) {
             // TAI runs 37 s ahead of the realtime clock.
             const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000000000ull;
             // The time now is taken after the call and cut to whole seconds, so the difference
             // lies close to 37 s but not exactly on it. The limits of 30 s and 45 s leave room
             // for that and for a slow machine.
             const std::uint64_t ptp = as<ziruio_ptp_epoch_time>(out).ptp_ns;
             EXPECT_GT(ptp, now + 30ull * 1000000000ull);
             EXPECT_LT(ptp, now + 45ull * 1000000000ull);
         }},
        {"PTP and system time",
         false,
         ExternalMethodType_GetPTPEpochTimeAndSystemTime,
         {},
         24,
         kSuccess,
         [](const auto& out) {
             const auto epoch = as<ziruio_system_epoch_t>(out);
             // The three times come from one call, with the system clock read on either side of
             // the PTP clock. Equal system times are accepted, since both readings may fall within
             // the same clock step.
             EXPECT_NE(epoch.system_before_ns, 0u);
             EXPECT_LE(epoch.system_before_ns, epoch.system_after_ns);
             // The system time has microsecond resolution although it is given in nanoseconds, so
             // it has to be a multiple of 1000.
             EXPECT_EQ(epoch.system_before_ns % 1000, 0u);
             // The offset is 37 s; one second less is asked for, to leave some slack.
             EXPECT_GT(epoch.ptp_ns, epoch.system_before_ns + 36ull * 1000000000ull);
         }},
        {"reset buffers", false, ExternalMethodType_ResetBuffer, {}, 0, kSuccess, nullptr},
        {"depth-0 buffer gone", false, ExternalMethodType_IOBufferMalloc, bytesOf(buffer(8, 4096, 0)), 0,
         kSuccess, nullptr},

        {"enable vector 64", false, ExternalMethodType_EnableInterrupt, bytesOf(ziruio_interrupt_vector{64}),
         0, kRefused, nullptr},
        {"enable vector 5", false, ExternalMethodType_EnableInterrupt, bytesOf(ziruio_interrupt_vector{5}), 0,
         kSuccess, nullptr},
        {"enable vector 5 again", false, ExternalMethodType_EnableInterrupt,
         bytesOf(ziruio_interrupt_vector{5}), 0, kRefused, nullptr},
        {"enable vector 6 (driver's own)", false, ExternalMethodType_EnableInterrupt,
         bytesOf(ziruio_interrupt_vector{6}), 0, kRefused, nullptr},
        {"disable vector 5", false, ExternalMethodType_DisableInterrupt, bytesOf(ziruio_interrupt_vector{5}),
         0, kSuccess, nullptr},
        {"disable vector 5 again", false, ExternalMethodType_DisableInterrupt,
         bytesOf(ziruio_interrupt_vector{5}), 0, kRefused, nullptr},
        {"enable vector 5 after disable", false, ExternalMethodType_EnableInterrupt,
         bytesOf(ziruio_interrupt_vector{5}), 0, kSuccess, nullptr},
        {"disable vector 64", false, ExternalMethodType_DisableInterrupt,
         bytesOf(ziruio_interrupt_vector{64}), 0, kRefused, nullptr},
        {"registration without completion",
         false,
         ExternalMethodType_RegisterInterruptAsyncCallback,
         {},
         0,
         kBadArgument,
         nullptr},

        {"open with a foreign pid", false, ExternalMethodType_ClientOpen,
         bytesOf(ziruio_process_id{pid_ + 1}), 0, kBadArgument, nullptr},
        {"open with own pid", false, ExternalMethodType_ClientOpen, bytesOf(ziruio_process_id{pid_}), 0,
         kSuccess, nullptr},
        {"close", false, ExternalMethodType_ClientClose, bytesOf(ziruio_process_id{0}), 0, kSuccess, nullptr},

        {"boot configuration",
         false,
         ExternalMethodType_LoadBootConfig,
         {},
         120,
         kSuccess,
         [](const auto& out) {
             // The six ids run from 0x100000 to 0x100005 as media, ring and descriptor pairs, with
             // the sending side even and the receiving side odd. Checking each one catches a swap
             // of the two directions.
             const auto boot = as<ziruio_boot_conf_t>(out);
             EXPECT_EQ(boot.rx_media_id, 0x100001u);
             EXPECT_EQ(boot.tx_media_id, 0x100000u);
             EXPECT_EQ(boot.rx_ring_id, 0x100003u);
             EXPECT_EQ(boot.tx_ring_id, 0x100002u);
             EXPECT_EQ(boot.rx_desc_id, 0x100005u);
             EXPECT_EQ(boot.tx_desc_id, 0x100004u);
             EXPECT_EQ(boot.rx_slot_count, 2048u);
             EXPECT_EQ(boot.tx_slot_count, 2048u);
             EXPECT_EQ(boot.slot_size0, 2048u);
             EXPECT_EQ(boot.slot_size1, 2048u);
             // Bus 3, function 0 is the place of card 0's ST 2110 function, the service that st_
             // has opened.
             EXPECT_EQ(boot.bus, 3);
             EXPECT_EQ(boot.device, 0);
             EXPECT_EQ(boot.function, 0);
             EXPECT_EQ(boot.tunnelled, 0);
             EXPECT_EQ(boot.tunnel_guid, 0u);
             EXPECT_STREQ(boot.slot_name, "Slot-1");
         }},
        {"no descriptors", false, ExternalMethodType_SetDecriptorAnc, bytesOf(noDescriptors), 0, kSuccess,
         nullptr},
        {"control 3 does nothing", false, ExternalMethodType_ControlAnc, bytesOf(control3), 0, kSuccess,
         nullptr},
        {"ancillary info",
         false,
         ExternalMethodType_GetAncInfo,
         {},
         16,
         kSuccess,
         [](const auto& out) {
             // Both stay zero because the two rows before this one supplied no descriptors and a
             // control without effect.
             const auto info = as<ziruio_anc_info>(out);
             EXPECT_EQ(info.tx, 0u);
             EXPECT_EQ(info.rx, 0u);
         }},
        {"fresh device configuration",
         false,
         ExternalMethodType_GetDeviceConf,
         {},
         20,
         kSuccess,
         [](const auto& out) { EXPECT_EQ(out, std::vector<std::uint8_t>(20, 0)); }},
        {"store device configuration", false, ExternalMethodType_SetDeviceConf, bytesOf(conf), 0, kSuccess,
         nullptr},
        {"read device configuration",
         false,
         ExternalMethodType_GetDeviceConf,
         {},
         20,
         kSuccess,
         [conf](const auto& out) {
             // The comparison covers the raw 20 bytes, not just named fields, so a change anywhere
             // in the record shows.
             auto expected = bytesOf(conf);
             // Byte 19 is the last one of the record. What was stored there is not handed back;
             // the reply has zero in its place.
             expected[19] = 0;
             EXPECT_EQ(out, expected);
         }},

        {"stream of an unregistered process", false, ExternalMethodType_RegisterResourceData,
         bytesOf(resource(pid_, 0, 0, 1)), 0, kNoDevice, nullptr},
        {"stream with a foreign pid", false, ExternalMethodType_RegisterResourceData,
         bytesOf(resource(pid_ + 1, 0, 0, 1)), 0, kBadArgument, nullptr},
        {"unregister with a foreign pid", false, ExternalMethodType_UnregisterResourceData,
         bytesOf(resource(pid_ + 1, 0, 0, 1)), 0, kBadArgument, nullptr},
        {"unregister of an unregistered process", false, ExternalMethodType_UnregisterResourceData,
         bytesOf(resource(pid_, 0, 0, 1)), 0, kNoDevice, nullptr},
        {"stream counts",
         false,
         ExternalMethodType_GetUseResourcedata,
         {},
         12,
         kSuccess,
         [](const auto& out) { EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0)); }},
        {"PCIe link",
         false,
         ExternalMethodType_GetPCIInfo,
         {},
         2,
         kSuccess,
         [](const auto& out) {
             const auto info = as<ziruio_pci_info>(out);
             EXPECT_EQ(info.link_width, 8);
             EXPECT_EQ(info.link_speed, 3);
         }},
        {"PCI reset", false, ExternalMethodType_Reset, bytesOf(ziruio_reset{1, 0}), 0, kSuccess, nullptr},

        // The copy-engine function.
        {"copy engine: driver info", true, ExternalMethodType_GetDriverInfo, {}, 6, kSuccess, nullptr},
        {"copy engine: open", true, ExternalMethodType_ClientOpen, bytesOf(ziruio_process_id{pid_}), 0,
         kSuccess, nullptr},
        {"copy engine: response register", true, ExternalMethodType_PCIRead64, bytesOf(access(0, 0x140)), 32,
         kSuccess, nullptr},
        {"copy engine: boot configuration",
         true,
         ExternalMethodType_LoadBootConfig,
         {},
         120,
         kSuccess,
         [](const auto& out) {
             // The copy engine reports the same buffer ids and slot size as the ST 2110 function
             // but no slots. It sits on the same bus as function 1.
             const auto boot = as<ziruio_boot_conf_t>(out);
             EXPECT_EQ(boot.rx_slot_count, 0u);
             EXPECT_EQ(boot.tx_slot_count, 0u);
             EXPECT_EQ(boot.slot_size0, 2048u);
             EXPECT_EQ(boot.rx_media_id, 0x100001u);
             EXPECT_EQ(boot.bus, 3);
             EXPECT_EQ(boot.function, 1);
         }},
        {"copy engine: no PTP clock",
         true,
         ExternalMethodType_GetPTPEpochTime,
         {},
         32,
         kSuccess,
         [](const auto& out) { EXPECT_EQ(as<ziruio_ptp_epoch_time>(out).ptp_ns, 0u); }},
        {"copy engine: stream without registry", true, ExternalMethodType_RegisterResourceData,
         bytesOf(resource(pid_, 0, 0, 1)), 0, kSuccess, nullptr},
        {"copy engine: counts stay zero",
         true,
         ExternalMethodType_GetUseResourcedata,
         {},
         12,
         kSuccess,
         [](const auto& out) { EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0)); }},
        {"copy engine: unregister", true, ExternalMethodType_UnregisterResourceData,
         bytesOf(resource(pid_, 0, 0, 1)), 0, kSuccess, nullptr},
        {"copy engine: foreign pid", true, ExternalMethodType_RegisterResourceData,
         bytesOf(resource(pid_ + 7, 0, 0, 1)), 0, kBadArgument, nullptr},
        {"copy engine: no MSI-X", true, ExternalMethodType_EnableInterrupt,
         bytesOf(ziruio_interrupt_vector{5}), 0, static_cast<std::uint32_t>(kIOReturnNoInterrupt), nullptr},
        {"copy engine: fresh device configuration",
         true,
         ExternalMethodType_GetDeviceConf,
         {},
         20,
         kSuccess,
         [](const auto& out) { EXPECT_EQ(out, std::vector<std::uint8_t>(20, 0)); }},
        {"copy engine: PCIe link", true, ExternalMethodType_GetPCIInfo, {}, 2, kSuccess, nullptr},
        {"copy engine: beyond 36", true, 36, {}, 0, kBadArgument, nullptr},
    };

    // The checks are not fatal, so one run reports every failing row. A failure in a row that sets
    // something up may bring further failures in the rows that rely on it.
    for (const Step& step : steps) {
        // The assertions below are shared by all rows; the trace adds the row's name and selector
        // to a failure, which would otherwise not say which row it was.
        SCOPED_TRACE(std::string(step.what) + " (selector " + std::to_string(step.selector) + ")");
        Connection& connection = step.copyEngine ? ce_ : st_;
        // Filled with zeros, so a reply the driver did not write reads as zeros in the check.
        std::vector<std::uint8_t> output(step.outputSize);
        std::size_t received = 0;
        // Whether data() of an empty vector is null is left open by the language, so null is
        // passed explicitly when there are no bytes.
        const std::uint32_t status = connection.call(
            step.selector, step.input.empty() ? nullptr : step.input.data(), step.input.size(),
            output.empty() ? nullptr : output.data(), output.size(), &received);
        EXPECT_EQ(status, step.expected) << std::hex << "0x" << status;
        // Goes by the actual status and not by the expected one: the output of a refused call is
        // not examined.
        if (status == kSuccess) {
            EXPECT_EQ(received, step.outputSize);
            if (step.check) {
                step.check(output);
            }
        }
    }
}

// Structure sizes of every assigned selector (in, out).
struct Sizes {
    // The raw number, not the enumerator, so the table also fixes the numbering.
    std::uint32_t selector;
    std::size_t in;
    std::size_t out;
};

// Holds 28 selectors: the range 4 to 35 without 9, 12, 15 and 23. The sizes are literals instead
// of sizeof, so they stand apart from the structures: were a record to grow by one byte in the
// driver, the size in + 1 would be accepted and the test below would fail.
const std::vector<Sizes> kAssigned = {
    {4, 0, 6},   {5, 32, 32},  {6, 32, 32}, {7, 32, 0},  {8, 32, 0},   {10, 32, 0},   {11, 32, 0},
    {13, 20, 0}, {14, 16, 16}, {16, 0, 32}, {17, 0, 24}, {18, 8, 0},   {19, 0, 0},    {20, 4, 0},
    {21, 4, 0},  {22, 0, 0},   {24, 8, 0},  {25, 8, 0},  {26, 0, 120}, {27, 4088, 0}, {28, 12, 0},
    {29, 0, 16}, {30, 20, 0},  {31, 0, 20}, {32, 24, 0}, {33, 24, 0},  {34, 0, 12},   {35, 0, 2},
};

// Tries each selector with one size off by a single byte at a time. Selector 5 with 32 in and 32
// out gives the pairs 33/32, 32/33, 31/32 and 32/31; selector 19, which has neither input nor
// output, gives only 1/0 and 0/1.
TEST_F(DriverSelectors, WrongStructureSizesAreRefusedAndChangeNothing)
{
    ASSERT_EQ(st_.clientOpen(), kSuccess);
    for (const Sizes& sizes : kAssigned) {
        std::vector<std::pair<std::size_t, std::size_t>> wrong;
        wrong.emplace_back(sizes.in + 1, sizes.out);
        wrong.emplace_back(sizes.in, sizes.out + 1);
        // The sizes are unsigned, so one less than zero would wrap round to a huge length.
        if (sizes.in > 0) {
            wrong.emplace_back(sizes.in - 1, sizes.out);
        }
        if (sizes.out > 0) {
            wrong.emplace_back(sizes.in, sizes.out - 1);
        }
        for (const auto& [in, out] : wrong) {
            SCOPED_TRACE("selector " + std::to_string(sizes.selector) + " in " + std::to_string(in) +
                         " out " + std::to_string(out));
            // Inputs that would be accepted at the right size: a naming, a
            // full device configuration, a buffer.
            std::vector<std::uint8_t> input(in, 0x01);
            std::vector<std::uint8_t> output(out);
            EXPECT_EQ(st_.call(sizes.selector, input.empty() ? nullptr : input.data(), input.size(),
                               output.empty() ? nullptr : output.data(), output.size()),
                      kBadArgument);
        }
    }
    // Nothing was stored: no naming is pending, the configuration is still
    // zero, no buffer 0x01010101 exists.
    const ziruio_config_copy naming{1, 1, 0, 0, 0};
    // Succeeds only if no naming is pending, as a second one would give kBusy.
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, naming), kSuccess);
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    // Uses up the naming just stored. Without this step the bus address request further down would
    // give kBusy instead of the status it is meant to show.
    EXPECT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &address, &size),
              kIOReturnSuccess);
    ziruio_device_conf conf{};
    EXPECT_EQ(st_.callOut(ExternalMethodType_GetDeviceConf, &conf), kSuccess);
    // A configuration accepted in the loop would have left bytes of 0x01 here.
    EXPECT_EQ(bytesOf(conf), std::vector<std::uint8_t>(20, 0));
    ziruio_bus_address_reply reply{};
    // Four fill bytes of 0x01 read as a 32-bit id give 0x01010101 in either byte order, so this is
    // the id a wrongly accepted allocation would have used.
    EXPECT_EQ(st_.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{0x01010101, 0, 0},
                            &reply),
              kNoResources);
    // The asynchronous registration refuses data as well.
    auto port = iokit::NotificationPort::create();
    ASSERT_TRUE(port);
    const std::uint32_t vector = 6;
    std::size_t outSize = 0;
    // The loop above cannot prove this for selector 22, because a synchronous call of it is
    // refused even at the right sizes. Here a notification port is supplied, and the four bytes of
    // input are what is wrong.
    EXPECT_EQ(iokit::connectCallAsyncStructMethod(
                  st_.handle(), 22, port->machPort(), [](void*, IOReturn, void*, std::uint32_t) {}, nullptr,
                  &vector, sizeof vector, nullptr, &outSize),
              kIOReturnBadArgument);
}

// The type given on opening has to be the device id of that very function: an id that belongs to
// the card's other function is refused just like 99, which belongs to neither.
TEST_F(DriverSelectors, ConnectionTypeMustBeTheFunctionsDeviceId)
{
    Connection wrong;
    EXPECT_EQ(wrong.open(kCard0St2110, pf1_cpeng_id), kBadArgument);
    EXPECT_EQ(wrong.open(kCard0CopyEngine, pf0_st2110_id), kBadArgument);
    EXPECT_EQ(wrong.open(kCard1St2110, 99), kBadArgument);
    Connection right;
    EXPECT_EQ(right.open(kCard1St2110, pf0_st2110_id), kSuccess);
    ziruio_pci_access out{};
    EXPECT_EQ(right.callInOut(ExternalMethodType_PCIRead64, access(0, 0x10), &out), kSuccess);
    // The chip id differs from card 0's by one, which shows that service 2 really leads to the
    // second card.
    EXPECT_EQ(out.value64, kCard0ChipId + 1);
}

// Covers what hangs on the registration: it is held once per process on the ST 2110 function, and
// stream registrations depend on it.
TEST_F(DriverSelectors, AsynchronousRegistrationOncePerProcessAndFunction)
{
    ASSERT_EQ(st_.clientOpen(), kSuccess);
    auto port = iokit::NotificationPort::create();
    ASSERT_TRUE(port);
    // The callback does nothing because only the status of the registration is of interest. Both
    // connections share one port.
    auto registerOnce = [&](Connection& c) {
        std::size_t outSize = 0;
        return static_cast<std::uint32_t>(iokit::connectCallAsyncStructMethod(
            c.handle(), ExternalMethodType_RegisterInterruptAsyncCallback, port->machPort(),
            [](void*, IOReturn, void*, std::uint32_t) {}, nullptr, nullptr, 0, nullptr, &outSize));
    };
    EXPECT_EQ(registerOnce(st_), kSuccess);
    EXPECT_EQ(registerOnce(st_), kBusy);
    // The registration makes stream registrations possible; a stream
    // registered twice counts once.
    const auto video = resource(pid_, 0, 0, 3);
    // Without the registration above, this call would give kNoDevice, as the table test shows for
    // an unregistered process.
    EXPECT_EQ(st_.callIn(ExternalMethodType_RegisterResourceData, video), kSuccess);
    EXPECT_EQ(st_.callIn(ExternalMethodType_RegisterResourceData, video), kSuccess);
    ziruio_use_resource use{};
    EXPECT_EQ(st_.callOut(ExternalMethodType_GetUseResourcedata, &use), kSuccess);
    EXPECT_EQ(use.tx_video, 1);
    // A single removal brings the count back to zero, so the repeated registration did not leave a
    // second reference behind.
    EXPECT_EQ(st_.callIn(ExternalMethodType_UnregisterResourceData, video), kSuccess);
    EXPECT_EQ(st_.callOut(ExternalMethodType_GetUseResourcedata, &use), kSuccess);
    EXPECT_EQ(use.tx_video, 0);
    // On the copy-engine function the registration succeeds without effect,
    // any number of times.
    ASSERT_EQ(ce_.clientOpen(), kSuccess);
    EXPECT_EQ(registerOnce(ce_), kSuccess);
    EXPECT_EQ(registerOnce(ce_), kSuccess);
}

// Mapping takes two steps: ConfigCopy stores which memory is meant, and the next mapping call
// takes that naming and uses it up. The test follows the pending naming through success, refusal
// and unmapping.
TEST_F(DriverSelectors, NamingProtocolForMappings)
{
    ASSERT_EQ(st_.clientOpen(), kSuccess);
    // No naming ever stored: buffer 0, element 0, which does not exist.
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    EXPECT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &address, &size),
              kIOReturnNoResources);

    // The second field chooses between a BAR (1) and a buffer (0). For a buffer the third and
    // fourth fields give id and element; for a BAR the last field gives its number.
    const ziruio_config_copy bar0{1, 1, 0, 0, 0};
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, bar0), kSuccess);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, bar0), kBusy);
    ziruio_bus_address_reply reply{};
    // Buffer 1 was not allocated, so kBusy instead of kNoResources shows that the pending naming
    // is looked at before the id.
    EXPECT_EQ(st_.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{1, 0, 0}, &reply),
              kBusy);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ClientOpen, ziruio_process_id{pid_}), kBusy);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ClientClose, ziruio_process_id{pid_}), kBusy);
    // Other methods are not held up by a pending naming.
    ziruio_driver_info info{};
    EXPECT_EQ(st_.callOut(ExternalMethodType_GetDriverInfo, &info), kSuccess);

    // The mapping consumes the naming, whatever the memory type.
    ASSERT_EQ(iokit::connectMapMemory(st_.handle(), 1234, iokit::kMapAnywhere, &address, &size),
              kIOReturnSuccess);
    // BAR 0 is 64 KiB long; the driver reports the length, the caller does not ask for one.
    EXPECT_EQ(size, 0x10000u);
    iokit::MappedBar bar(address);
    ASSERT_TRUE(bar.valid());
    std::uint64_t chip = 0;
    EXPECT_EQ(bar.tryRead64(0x10, &chip), kIOReturnSuccess);
    // The same value that the PCIRead64 selector gives at offset 0x10, now read through the
    // mapping.
    EXPECT_EQ(chip, kCard0ChipId);

    // A buffer element: named, mapped, written through the mapping and seen
    // at the same bytes by a second mapping.
    ASSERT_EQ(st_.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x40, 8192, 2)), kSuccess);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 0, 0x40, 1, 0}), kSuccess);
    std::uint64_t element = 0;
    ASSERT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &element, &size),
              kIOReturnSuccess);
    // One element is mapped, not the whole buffer: 8192 bytes out of the 2 x 8192 allocated.
    EXPECT_EQ(size, 8192u);
    // Four bytes, so the terminating null is copied as well and the string comparison through the
    // second mapping ends there.
    std::memcpy(reinterpret_cast<void*>(element), "zir", 4);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 0, 0x40, 1, 0}), kSuccess);
    std::uint64_t again = 0;
    ASSERT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &again, &size), kIOReturnSuccess);
    EXPECT_STREQ(reinterpret_cast<const char*>(again), "zir");

    // Unmapping names the memory again first.
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 0, 0x40, 1, 0}), kSuccess);
    // Unmapping uses up its naming too; otherwise the next ConfigCopy would give kBusy.
    EXPECT_EQ(iokit::connectUnmapMemory(st_.handle(), 0, again), kIOReturnSuccess);

    // A naming of an element beyond the depth, or of an absent BAR, is
    // consumed by the refused mapping.
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 0, 0x40, 2, 0}), kSuccess);
    // The depth is 2, so the elements are 0 and 1, and 2 is the first one outside.
    EXPECT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &again, &size),
              kIOReturnBadArgument);
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 1, 0, 0, 5}), kSuccess);
    // Only failure is asked for; the exact status for an absent BAR is left open.
    EXPECT_NE(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &again, &size), kIOReturnSuccess);
    // 0x100 has a low byte of zero, so a BAR number cut to eight bits would turn into BAR 0 and
    // the mapping would wrongly succeed.
    EXPECT_EQ(st_.callIn(ExternalMethodType_ConfigCopy, ziruio_config_copy{1, 1, 0, 0, 0x100}), kSuccess);
    EXPECT_EQ(iokit::connectMapMemory(st_.handle(), 0, iokit::kMapAnywhere, &again, &size),
              kIOReturnBadArgument);
    // Closing gives kBusy while a naming is pending, so success here shows that the last refused
    // mapping used up its naming.
    EXPECT_EQ(st_.callIn(ExternalMethodType_ClientClose, ziruio_process_id{pid_}), kSuccess);
}

} // namespace
