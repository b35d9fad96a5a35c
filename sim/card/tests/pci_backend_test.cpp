/*
 * Drives the simulated cards through the PCI backend interface that a driver would use, and checks
 * the effects on the simulator behind it. The fixture builds two cards of two functions each, with
 * differing properties, and a backend over them; the tests find a function's address with
 * enumerate() and pass it to every later call. Tests that raise frame pulses first stop the
 * generators of the cards they watch, because pulses from those would mix with their own. Bus
 * mastering is off until enable() sets it, and without it a card's interrupts do not reach the
 * sink.
 */
#include "sim/card/pci_backend_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/host_memory.h"

namespace {

namespace dk = platform::driverkit;
using sim::SimPciBackend;
using sim::St2110Function;

// Returns the first property of that name, or nullptr, which the tests also use to show that a
// property is absent. The pointer leads into `info`, so `info` has to outlive it.
const dk::PciProperty* property(const dk::PciFunctionInfo& info, const std::string& name)
{
    for (const auto& p : info.properties) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// Collects interrupts in the order they are raised. A card's generator can raise one at any time,
// so the list is written under the mutex and the tests hold it while reading.
struct RecordingSink : dk::InterruptSink {
    std::mutex mutex;
    std::vector<std::pair<dk::PciAddress, std::uint32_t>> raised;
    void raise(const dk::PciAddress& function, std::uint32_t vector) override
    {
        std::lock_guard lock(mutex);
        raised.emplace_back(function, vector);
    }
};

class PciBackendTest : public ::testing::Test {
protected:
    // The descriptions are changed before the simulator is built from them. Card 0 keeps its
    // defaults; card 1 becomes the tunnelled one without a slot name, so that both kinds can be
    // checked side by side.
    PciBackendTest()
    {
        auto cards = sim::defaultCards(2);
        cards[1].slotName = "";
        cards[1].tunnelled = true;
        cards[1].tunnelGuid = 0x0102030405060708ULL;
        simulator_ = std::make_unique<sim::Simulator>(cards);
        backend_ = std::make_unique<SimPciBackend>(*simulator_);
    }

    // What the driver does at start: memory space and bus master on.
    void enable(const dk::PciAddress& address)
    {
        // Offset 4 is the PCI command register; 0x6 is bit 1, memory space, and bit 2, bus master.
        // Reading first keeps the other bits as they are.
        std::uint32_t command = 0;
        ASSERT_EQ(backend_->configRead(address, 4, 2, &command), kIOReturnSuccess);
        ASSERT_EQ(backend_->configWrite(address, 4, 2, command | 0x6), kIOReturnSuccess);
    }

    // The backend is built on *simulator_, so it is declared second and destroyed first.
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<SimPciBackend> backend_;
};

TEST_F(PciBackendTest, EnumeratesFourFunctionsWithTheirProperties)
{
    auto functions = backend_->enumerate();
    ASSERT_EQ(functions.size(), 4u);
    // Functions come card by card, so i / 2 is the card and i % 2 the function: entry 3 is
    // function 1 of card 1, with ID 0x17. Only the 0x16 functions have MSI-X vectors.
    const std::uint16_t ids[] = {0x16, 0x17, 0x16, 0x17};
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const auto& info = functions[i];
        EXPECT_EQ(info.deviceId, ids[i]);
        EXPECT_EQ(info.vendorId, sim::kVendorId);
        EXPECT_EQ(info.address.function, i % 2);
        EXPECT_EQ(info.address.bus, simulator_->card(i / 2)->description().bus);
        EXPECT_EQ(info.classCode, 0x118000u);
        EXPECT_EQ(backend_->msixVectorCount(info.address), ids[i] == 0x16 ? 64u : 0u);
    }
    // Card 0: a slot name with its NUL on the parent, no tunnel.
    const dk::PciProperty* slot = property(functions[0], "AAPL,slot-name");
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->onParent);
    const std::vector<std::uint8_t> expected = {'S', 'l', 'o', 't', '-', '1', 0};
    // std::get throws when the property holds another type, so this checks the type along with the
    // bytes.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(slot->value), expected);
    EXPECT_EQ(property(functions[0], "IOPCITunnelled"), nullptr);
    // Card 1: tunnelled, GUID little-endian on the parent, no slot name.
    EXPECT_EQ(property(functions[2], "AAPL,slot-name"), nullptr);
    const dk::PciProperty* tunnelled = property(functions[2], "IOPCITunnelled");
    ASSERT_NE(tunnelled, nullptr);
    EXPECT_FALSE(tunnelled->onParent);
    EXPECT_TRUE(std::get<bool>(tunnelled->value));
    const dk::PciProperty* guid = property(functions[2], "Tunnel Endpoint GUID");
    ASSERT_NE(guid, nullptr);
    const std::vector<std::uint8_t> guidBytes = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(guid->value), guidBytes);
}

// Clients map the plain ranges of BARs from these files and may keep the
// descriptors: a file shrunk under the card's mapping would kill the host
// at the next access there, one grown would hold its memory.
TEST_F(PciBackendTest, MemoryFilesClientsReachKeepTheirSize)
{
    std::vector<int> files;
    for (const dk::PciFunctionInfo& function : backend_->enumerate()) {
        for (std::uint8_t bar = 0; bar < 6; ++bar) {
            const int fd = backend_->barInfo(function.address, bar).memoryFd;
            // A BAR without a memory file reports a negative descriptor and is passed over.
            if (fd >= 0) {
                files.push_back(fd);
            }
        }
    }
    std::string error;
    const sim::HostMemory host = sim::HostMemory::create(3 * 4096, "resize-test", &error);
    ASSERT_TRUE(host.valid()) << error;
    files.push_back(host.fd());
    // The host memory always adds one file, so a second one proves that at least one BAR supplied
    // its own.
    ASSERT_GE(files.size(), 2u);
    for (const int fd : files) {
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        // Empty, one byte shorter, one page longer and 4 GiB: for the host memory of 12288 bytes
        // that is 0, 12287, 16384 and 4294967296. Sealed against shrinking and growing, a memfd
        // refuses each with EPERM.
        for (const off_t length : {off_t{0}, before.st_size - 1, before.st_size + 4096, off_t{1} << 32}) {
            errno = 0;
            EXPECT_EQ(::ftruncate(fd, length), -1) << "fd " << fd << " to " << length;
            EXPECT_EQ(errno, EPERM);
        }
        struct stat after {};
        ASSERT_EQ(::fstat(fd, &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        // Nobody can lift the seals either.
        EXPECT_NE(::fcntl(fd, F_GET_SEALS) & F_SEAL_SEAL, 0);
    }
}

TEST_F(PciBackendTest, ConfigAndBarAccessStatuses)
{
    const dk::PciAddress f0 = backend_->enumerate()[0].address;
    const dk::PciAddress nowhere{0xEE, 0, 0};
    std::uint32_t value = 0;
    EXPECT_EQ(backend_->configRead(nowhere, 0, 4, &value), kIOReturnNoDevice);
    // A read from an absent device yields all ones, as on a real PCI bus.
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // In turn: an offset that is not a multiple of the width, a width that does not exist, and an
    // offset just past the 4096 bytes of configuration space.
    EXPECT_EQ(backend_->configRead(f0, 1, 2, &value), kIOReturnBadArgument);
    EXPECT_EQ(backend_->configRead(f0, 0, 3, &value), kIOReturnBadArgument);
    EXPECT_EQ(backend_->configRead(f0, 4096, 4, &value), kIOReturnBadArgument);
    ASSERT_EQ(backend_->configRead(f0, 0, 4, &value), kIOReturnSuccess);
    EXPECT_EQ(value, 0x00160000u | sim::kVendorId);

    EXPECT_EQ(backend_->barInfo(f0, 0).size, St2110Function::kBar0Size);
    EXPECT_EQ(backend_->barInfo(f0, 1).size, St2110Function::kBar1Size);
    EXPECT_EQ(backend_->barInfo(f0, 2).size, 0u);
    EXPECT_TRUE(backend_->barInfo(f0, 0).plain.empty());

    enable(f0);
    std::uint64_t wide = 0;
    struct Case {
        std::uint8_t bar;
        std::uint64_t offset;
        std::uint8_t width;
        IOReturn status;
    };
    // Narrow reads may start inside the 8-byte register as long as the offset is a multiple of
    // their own width: kChipId + 2 works with width 2, kChipId + 1 only with width 1. The last two
    // rows go past the end of BAR 1 and to a BAR of size 0.
    const Case cases[] = {
        {0, St2110Function::kChipId, 8, kIOReturnSuccess},
        {0, St2110Function::kChipId, 4, kIOReturnSuccess},
        {0, St2110Function::kChipId + 1, 1, kIOReturnSuccess},
        {0, St2110Function::kChipId + 2, 2, kIOReturnSuccess},
        {0, St2110Function::kChipId + 4, 8, kIOReturnBadArgument},  // not a multiple of the width
        {0, St2110Function::kChipId + 1, 2, kIOReturnBadArgument},
        {0, St2110Function::kChipId, 3, kIOReturnBadArgument},
        {1, St2110Function::kBar1Size, 4, kIOReturnBadArgument},
        {2, 0, 4, kIOReturnBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(backend_->barRead(f0, c.bar, c.offset, c.width, &wide), c.status);
    }
    EXPECT_EQ(backend_->barRead(nowhere, 0, 0, 4, &wide), kIOReturnNoDevice);
    const std::uint64_t chipId = simulator_->card(0)->description().chipId;
    ASSERT_EQ(backend_->barRead(f0, 0, St2110Function::kChipId + 1, 1, &wide), kIOReturnSuccess);
    // Byte 1 of a little-endian register holds bits 8 to 15, so a register ending in 0x1234 would
    // give 0x12.
    EXPECT_EQ(wide, (chipId >> 8) & 0xFF);
}

// Writing a 1 to the pending register clears that bit. A narrow write there must not be widened by
// reading the register and merging: the other pending bits would be written back as ones and
// cleared too. Here 0x20601 must become 0x20201, with only bit 10 gone.
TEST_F(PciBackendTest, NarrowWriteToPendingClearsOnlyItsBits)
{
    const dk::PciAddress f0 = backend_->enumerate()[0].address;
    enable(f0);
    St2110Function& f = simulator_->card(0)->st2110();
    // Only the pulses raised here: the card's own frame pulses stop, and
    // what they left pending is cleared.
    simulator_->card(0)->setFramePulseGenerator(false);
    ASSERT_EQ(backend_->barWrite(f0, 1, St2110Function::kFramePulsePending, 4, 0xFFFFFFFF), kIOReturnSuccess);
    for (unsigned bit : {0u, 9u, 10u, 17u}) {
        f.raiseFramePulse(bit, 1);
    }
    // Byte 1 of the pending register carries bits 8 to 15: clear bit 10.
    ASSERT_EQ(backend_->barWrite(f0, 1, St2110Function::kFramePulsePending + 1, 1, 0x04), kIOReturnSuccess);
    std::uint64_t pending = 0;
    ASSERT_EQ(backend_->barRead(f0, 1, St2110Function::kFramePulsePending, 4, &pending), kIOReturnSuccess);
    EXPECT_EQ(pending, (1u << 0) | (1u << 9) | (1u << 17));
    // A narrow write elsewhere merges into its register.
    ASSERT_EQ(backend_->barWrite(f0, 1, St2110Function::kFramePulseMask, 4, 0xFFFFFFFF), kIOReturnSuccess);
    // Offset 2 with width 2 covers bits 16 to 31, so the lower half must keep its 0xFFFF.
    ASSERT_EQ(backend_->barWrite(f0, 1, St2110Function::kFramePulseMask + 2, 2, 0x1234), kIOReturnSuccess);
    std::uint64_t mask = 0;
    ASSERT_EQ(backend_->barRead(f0, 1, St2110Function::kFramePulseMask, 4, &mask), kIOReturnSuccess);
    EXPECT_EQ(mask, 0x1234FFFFu);
}

TEST_F(PciBackendTest, InterruptsReachTheSinkWithTheFunctionAddress)
{
    // Only the pulses raised here: the cards' own generators would raise
    // frame-pulse interrupts of their own at any time.
    simulator_->card(0)->setFramePulseGenerator(false);
    simulator_->card(1)->setFramePulseGenerator(false);
    RecordingSink sink;
    backend_->setInterruptSink(&sink);
    const auto functions = backend_->enumerate();
    // functions[2] is function 0 of card 1. Card 0 is left disabled on purpose for the second half
    // of the test.
    enable(functions[2].address);
    simulator_->card(1)->st2110().raiseFramePulse(3, 42);
    {
        std::lock_guard lock(sink.mutex);
        ASSERT_EQ(sink.raised.size(), 1u);
        EXPECT_EQ(sink.raised[0].first, functions[2].address);
        EXPECT_EQ(sink.raised[0].second, 6u);
    }
    // Card 0 has bus mastering off: its interrupt is dropped, not delivered.
    simulator_->card(0)->st2110().raiseFramePulse(3, 42);
    // Takes the sink out before it goes out of scope, since the backend belongs to the fixture and
    // lives longer. The pulse raised next on the enabled card must therefore go unrecorded, so the
    // count of 1 below covers this case and the dropped one.
    backend_->setInterruptSink(nullptr);
    simulator_->card(1)->st2110().raiseFramePulse(4, 42);
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.raised.size(), 1u);
}

TEST_F(PciBackendTest, IommuMapUnmapThroughTheSeam)
{
    const auto functions = backend_->enumerate();
    sim::HostMemory memory = sim::HostMemory::create(8192, "backend-test");
    ASSERT_TRUE(memory.valid());
    std::uint64_t address = 0;
    ASSERT_EQ(backend_->iommuMap(functions[0].address, memory.fd(), 0, 8192, &address), kIOReturnSuccess);
    EXPECT_LT(address, 0x100000000ULL) << "device addresses fit the 32-bit address registers";
    // Both functions of the card reach it; the other card does not.
    sim::Card& card0 = *simulator_->card(0);
    EXPECT_TRUE(card0.iommu().write64(address, 5, "test"));
    EXPECT_FALSE(simulator_->card(1)->iommu().isMapped(address));

    EXPECT_EQ(backend_->iommuMap(functions[0].address, memory.fd(), 0, 0, &address), kIOReturnBadArgument);
    EXPECT_EQ(backend_->iommuMap(functions[0].address, -1, 0, 4096, &address), kIOReturnBadArgument);
    EXPECT_EQ(backend_->iommuMap(dk::PciAddress{0xEE, 0, 0}, memory.fd(), 0, 4096, &address), kIOReturnNoDevice);
    std::uint64_t second = 0;
    // Maps the second page of the same memory again, through the card's other function; the new
    // mapping gets an address of its own.
    ASSERT_EQ(backend_->iommuMap(functions[1].address, memory.fd(), 4096, 4096, &second), kIOReturnSuccess);

    // Unmapping needs the exact address and length of a mapping; a part of one or a shifted start
    // is not found. The mapping made through function 1 can be removed through function 0, because
    // both share the card's IOMMU. A repeat finds nothing, and the card can no longer write there.
    EXPECT_EQ(backend_->iommuUnmap(functions[0].address, second, 100), kIOReturnNotFound);
    EXPECT_EQ(backend_->iommuUnmap(functions[0].address, second + 8, 4096), kIOReturnNotFound);
    EXPECT_EQ(backend_->iommuUnmap(functions[0].address, second, 4096), kIOReturnSuccess);
    EXPECT_EQ(backend_->iommuUnmap(functions[0].address, second, 4096), kIOReturnNotFound);
    EXPECT_FALSE(card0.iommu().write64(second, 5, "test"));
}

TEST_F(PciBackendTest, ResetStopsTheEngineAndClearsPulses)
{
    // Only the pulse raised here: the card's own generator would raise the
    // next one at any moment after the reset.
    simulator_->card(0)->setFramePulseGenerator(false);
    const dk::PciAddress f0 = backend_->enumerate()[0].address;
    enable(f0);
    ASSERT_EQ(backend_->barWrite(f0, 1, sim::AncEngine::kTxBase, 4, 0xB09), kIOReturnSuccess);
    // Raised before the reset, so that a pending register of 0 afterwards shows that the reset
    // cleared it.
    simulator_->card(0)->st2110().raiseFramePulse(2, 1);
    EXPECT_EQ(backend_->reset(f0, 1, 0), kIOReturnSuccess);
    std::uint64_t value = 1;
    ASSERT_EQ(backend_->barRead(f0, 1, sim::AncEngine::kTxBase + 4, 4, &value), kIOReturnSuccess);
    EXPECT_EQ(value & 3, 0u);
    ASSERT_EQ(backend_->barRead(f0, 1, St2110Function::kFramePulsePending, 4, &value), kIOReturnSuccess);
    EXPECT_EQ(value, 0u);
    // Configuration space survives the reset.
    std::uint32_t command = 0;
    ASSERT_EQ(backend_->configRead(f0, 4, 2, &command), kIOReturnSuccess);
    // Both bits set by enable() must still be there, so a driver need not enable the function
    // again after a reset.
    EXPECT_EQ(command & 0x6, 0x6u);
    EXPECT_EQ(simulator_->card(0)->st2110().counters().resets, 1u);
    EXPECT_EQ(backend_->reset(dk::PciAddress{0xEE, 0, 0}, 1, 0), kIOReturnNoDevice);
}

}  // namespace
