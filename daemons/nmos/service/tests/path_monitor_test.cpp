/*
 * Checks the test that decides from a list of interface addresses whether a LAN is present, and
 * the life cycle of the monitor that reports through a callback. The first uses made-up
 * interfaces, while the second starts a real PathMonitor and so waits for its update.
 */
#include "daemons/nmos/service/path_monitor.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>

namespace {

using pellory::InterfaceAddress;

// Packs the octets with the first one highest, so ip(10, 1, 2, 3) is 0x0A010203. Unsigned
// parameters keep the shift by 24 well defined for octets above 127.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LanTest, NeedsARoutableIPv4AddressOnAnInterfaceThatIsUp)
{
    const unsigned up = IFF_UP | IFF_RUNNING;
    const struct {
        const char* name;
        std::vector<InterfaceAddress> list;
        bool lan;
    } cases[] = {
        {"nothing", {}, false},
        {"loopback only", {{"lo", up | IFF_LOOPBACK, AF_INET, ip(127, 0, 0, 1)}}, false},
        {"link-local only", {{"eth0", up, AF_INET, ip(169, 254, 3, 4)}}, false},
        {"down", {{"eth0", 0, AF_INET, ip(192, 168, 1, 2)}}, false},
        {"IPv6 only", {{"eth0", up, AF_INET6, 0}}, false},
        {"routable", {{"lo", up | IFF_LOOPBACK, AF_INET, ip(127, 0, 0, 1)}, {"eth0", up, AF_INET, ip(10, 1, 2, 3)}},
         true},
        {"169.x outside link-local", {{"eth0", up, AF_INET, ip(169, 1, 2, 3)}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pellory::lanTestPasses(c.list), c.lan) << c.name;
    }
}

TEST(PathMonitor, ReportsOnceAtStartAndStopsOnCancel)
{
    // Declared before the monitor so that it is destroyed after it, because the callback holds a
    // reference. Atomic, so the callback may run on another thread.
    std::atomic<int> updates{0};
    pellory::PathMonitor monitor([&](bool) { ++updates; });
    std::string error;
    ASSERT_TRUE(monitor.start(&error)) << error;
    EXPECT_TRUE(test::eventually([&] { return updates.load() >= 1; }));
    monitor.cancel();
    // Read after the first cancel, so an update arriving between here and the last check fails the
    // test.
    const int seen = updates.load();
    monitor.cancel();  // idempotent
    EXPECT_EQ(updates.load(), seen);
}

}  // namespace
