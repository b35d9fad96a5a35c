// Driver-client behaviour that needs no driver host.
#include "driver-client/zirDriverClient.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "driver-client/zirDext.h"
#include "platform/log/log.h"
#include "tests/support/temp_root.h"

namespace {

// With nothing to open, the enumeration has to come back empty and still leave an error entry that
// names the service. The log may hold other entries as well, so the loop searches for the one that
// matches.
TEST(DriverClientNoHost, EnumerationWithoutDriverIsEmptyAndLogged)
{
    test::TempRoot root;  // no host listens below this root
    platform::log::Capture capture;
    EXPECT_TRUE(zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME).empty());
    bool found = false;
    for (const auto& entry : capture.entries()) {
        // The prefix is anchored at the start of the message. The other two parts may stand
        // anywhere, so neither the source line nor the digits of the error code are fixed by this
        // test.
        if (entry.message.rfind("[com.brimlow.zirtal::", 0) == 0 &&
            entry.message.find("]LIBZIRTALDEV: Unable to find service for identifier with error: 0x") !=
                std::string::npos &&
            entry.message.find(". name=zirPCIService") != std::string::npos) {
            found = true;
            EXPECT_EQ(entry.type, platform::log::Type::Error);
            EXPECT_EQ(entry.subsystem, "com.brimlow.zirtal");
        }
    }
    EXPECT_TRUE(found);
    // An empty list gives position 0, the same number the first client would have, so only the
    // result of zirDext_new tells the two cases apart.
    EXPECT_EQ(zirDext_new(), 1);
    EXPECT_EQ(zirDext_get_selected_ptp_card(), 0);
}

// The service name must reach the log unchanged. Used as a format, its %n would write through an
// argument that was never passed.
TEST(DriverClientNoHost, OutsideTextIsNeverAFormat)
{
    test::TempRoot root;
    platform::log::Capture capture;
    EXPECT_TRUE(zirDriverClient::enumerateDevices("%s%n%x").empty());
    EXPECT_TRUE(capture.contains("name=%s%n%x"));
    // A null name is searched for as an empty one, which finds nothing here either.
    EXPECT_TRUE(zirDriverClient::enumerateDevices(nullptr).empty());
}

TEST(DriverClientNoHost, AddressValidityFollowsTheMappings)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* area = static_cast<char*>(
        ::mmap(nullptr, static_cast<std::size_t>(page) * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Leave a hole in the middle.
    ASSERT_EQ(::munmap(area + page, static_cast<std::size_t>(page)), 0);
    // The probes sit on the page edges. With 4096-byte pages, offsets 0, 4095, 4096 and 8192 must
    // give true, true, false and true.
    EXPECT_TRUE(isAddressValid(reinterpret_cast<std::uint64_t>(area)));
    EXPECT_TRUE(isAddressValid(reinterpret_cast<std::uint64_t>(area + page - 1)));
    EXPECT_FALSE(isAddressValid(reinterpret_cast<std::uint64_t>(area + page))) << "a hole is not valid";
    EXPECT_TRUE(isAddressValid(reinterpret_cast<std::uint64_t>(area + 2 * page)));
    int onStack = 0;
    EXPECT_TRUE(isAddressValid(reinterpret_cast<std::uint64_t>(&onStack)));
    EXPECT_FALSE(isAddressValid(0));
    ::munmap(area, static_cast<std::size_t>(page));
    ::munmap(area + 2 * page, static_cast<std::size_t>(page));
}

}  // namespace
