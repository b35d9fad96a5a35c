// The driver and simulated cards in this process: what the card's engine
// is left doing once the driver has stopped.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "driver/zirPCIService.h"
#include "platform/driverkit/driverkit.h"
#include "platform/iokit/iokit.h"
#include "sim/card/anc_engine.h"
#include "sim/card/pci_backend_sim.h"
#include "sim/card/simulator.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

namespace dk = platform::driverkit;
namespace iokit = platform::iokit;

TEST(DriverInProcess, StopHoldsTheEngineInResetAndReturnsEveryBuffer)
{
    test::TempRoot root;
    sim::Simulator simulator(sim::defaultCards(1));
    sim::SimPciBackend backend(simulator);
    dk::Host host(backend, [](const std::shared_ptr<dk::PciDevice>& device) -> std::shared_ptr<dk::Service> {
        return zirMatchesFunction(device->info()) ? std::make_shared<zirPCIService>() : nullptr;
    });
    std::string error;
    ASSERT_TRUE(host.start(&error)) << error;
    sim::Card& card = *simulator.card(0);
    sim::AncEngine& engine = card.st2110().anc();

    // Running: a received packet lands in host memory. The receive
    // direction may start only after start() has returned (a slow machine,
    // a sanitizer build); a refused packet changes nothing, so the first
    // accepted one counts.
    const std::vector<std::uint8_t> packet = {1, 2, 3, 4};
    ASSERT_TRUE(test::eventually([&] { return engine.receive(1, false, packet, &error); })) << error;
    EXPECT_GT(card.iommu().mappingCount(), 0u);

    // A client's buffer is returned with the rest.
    std::vector<iokit::ServiceInfo> services;
    ASSERT_EQ(iokit::getMatchingServices("zirPCIService", &services), kIOReturnSuccess);
    iokit::ConnectionHandle connection = 0;
    ASSERT_EQ(iokit::serviceOpen(services[0], pf0_st2110_id, &connection), kIOReturnSuccess);
    ziruio_buffer_malloc_info_t buffer{};
    buffer.id = 1;
    buffer.size = 4096;
    buffer.depth = 2;
    std::size_t none = 0;
    ASSERT_EQ(iokit::connectCallStructMethod(connection, ExternalMethodType_IOBufferMalloc, &buffer,
                                             sizeof buffer, nullptr, &none),
              kIOReturnSuccess);
    iokit::serviceClose(connection);

    const std::uint64_t faultsBefore = card.iommu().faultCount();
    host.stop();

    // Both directions are held in reset, so nothing of the engine can write
    // into the memory the driver gave back, and every mapping is gone.
    EXPECT_NE(engine.read32(sim::AncEngine::kTxBase) & 2u, 0u);
    EXPECT_NE(engine.read32(sim::AncEngine::kRxBase) & 2u, 0u);
    EXPECT_FALSE(engine.receive(1, false, packet, &error));
    EXPECT_EQ(card.iommu().mappingCount(), 0u);
    EXPECT_EQ(card.iommu().faultCount(), faultsBefore);
    EXPECT_FALSE(card.st2110().busMasterEnabled());
    EXPECT_FALSE(card.st2110().memoryEnabled());
}

} // namespace
