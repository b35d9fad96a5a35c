// The host program com.brimlow.zir.driver.pci: start, matching, options,
// one instance per root, stop on SIGTERM/SIGINT.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/paths/paths.h"
#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/support/temp_root.h"

namespace {

using namespace driver_e2e;
using namespace std::chrono_literals;

constexpr std::uint32_t kSuccess = 0;

bool exitedZero(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(DriverHost, ServesFourFunctionsOfTwoCardsAndStopsOnSigterm)
{
    test::TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start({"--simulate", "2"}));
    ASSERT_TRUE(host.waitReady(4)) << host.log();

    const auto list = services();
    ASSERT_EQ(list.size(), 4u);
    const std::uint8_t buses[] = {3, 3, 4, 4};
    const std::uint16_t ids[] = {0x16, 0x17, 0x16, 0x17};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].name, "zirPCIService");
        EXPECT_EQ(list[i].bus, buses[i]);
        EXPECT_EQ(list[i].function, i % 2);
        EXPECT_EQ(list[i].deviceId, ids[i]);
    }
    // Every function answers on a connection of its own type.
    for (unsigned i = 0; i < 4; ++i) {
        Connection c;
        ASSERT_EQ(c.open(i, ids[i]), kSuccess);
        ziruio_boot_conf_t boot{};
        ASSERT_EQ(c.callOut(ExternalMethodType_LoadBootConfig, &boot), kSuccess);
        EXPECT_EQ(boot.bus, buses[i]);
        EXPECT_EQ(boot.function, i % 2);
    }

    // The socket is for the owner and its group only.
    struct stat info {};
    const auto socket = platform::paths::runDir() / "zirPCIService.sock";
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0007, 0u) << std::oct << info.st_mode;
    EXPECT_EQ(info.st_mode & 0777, 0660u) << std::oct << info.st_mode;

    std::chrono::milliseconds elapsed{};
    const auto status = host.stop(SIGTERM, 20s, &elapsed);
    ASSERT_TRUE(status.has_value()) << "did not stop";
    EXPECT_TRUE(exitedZero(status)) << host.log();
    EXPECT_LT(elapsed, 3s) << "SIGTERM to exit";
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(elapsed.count()));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_NE(host.log().find("SIGTERM, stopping"), std::string::npos);
}

TEST(DriverHost, StopsOnSigintWhileClientsAreOpen)
{
    test::TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start({"--simulate", "2"}));
    ASSERT_TRUE(host.waitReady(4)) << host.log();
    // One client still open, one that just went away while open (its
    // fail-safe is waiting): neither holds up the stop.
    Connection open;
    ASSERT_EQ(open.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(open.clientOpen(), kSuccess);
    Connection gone;
    ASSERT_EQ(gone.open(2, pf0_st2110_id), kSuccess);
    ASSERT_EQ(gone.clientOpen(), kSuccess);
    gone.close();
    std::this_thread::sleep_for(50ms);
    std::chrono::milliseconds elapsed{};
    const auto status = host.stop(SIGINT, 20s, &elapsed);
    ASSERT_TRUE(status.has_value()) << "did not stop";
    EXPECT_TRUE(exitedZero(status)) << host.log();
    EXPECT_LT(elapsed, 1800ms) << "the fail-safe wait held up the stop";
    std::printf("SIGINT to exit with clients: %lld ms\n", static_cast<long long>(elapsed.count()));
    // The client sees its connection end.
    ziruio_driver_info info{};
    EXPECT_NE(open.callOut(ExternalMethodType_GetDriverInfo, &info), kSuccess);
}

TEST(DriverHost, RefusesASecondInstanceOnTheSameRoot)
{
    test::TempRoot root;
    HostProcess first;
    ASSERT_TRUE(first.start({"--simulate", "1"}));
    ASSERT_TRUE(first.waitReady(2)) << first.log();
    std::string output;
    EXPECT_EQ(runHostToEnd({"--simulate", "1"}, &output), 3);  // not to be restarted
    EXPECT_NE(output.find("another instance is already running"), std::string::npos) << output;
    // The first one is unaffected.
    EXPECT_EQ(services().size(), 2u);
    EXPECT_TRUE(exitedZero(first.stop(SIGTERM))) << first.log();
    // Once it is gone the root is free again.
    HostProcess second;
    ASSERT_TRUE(second.start({"--simulate", "1"}));
    ASSERT_TRUE(second.waitReady(2)) << second.log();
    EXPECT_TRUE(exitedZero(second.stop(SIGTERM))) << second.log();
}

TEST(DriverHost, OptionsAndTheirErrors)
{
    test::TempRoot root;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: com.brimlow.zir.driver.pci"},
        {{}, 2, "nothing to serve"},
        {{"--simulate"}, 2, "needs a value"},
        {{"--simulate", "0"}, 2, "card count from 1 to 64"},
        {{"--simulate", "65"}, 2, "card count from 1 to 64"},
        {{"--simulate", "two"}, 2, "card count from 1 to 64"},
        {{"--simulate", "1", "--cards", "x.json"}, 2, "not both"},
        {{"--cards", "/nonexistent/cards.json"}, 2, "cannot use card file"},
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        std::string output;
        EXPECT_EQ(runHostToEnd(c.args, &output), c.status);
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
    }
    // None of them left a server behind.
    EXPECT_FALSE(std::filesystem::exists(platform::paths::runDir() / "zirPCIService.sock"));
}

TEST(DriverHost, CardsFromAJsonFile)
{
    test::TempRoot root;
    const auto file = root.write("/cards.json", R"({"cards": [
        {"chip_id": "0x1234567890abcdef", "bus": 7, "pci_link": {"width": 4, "speed": 2}},
        {"chip_id": "0x00000000000000aa", "bus": 9}
    ]})");
    HostProcess host;
    ASSERT_TRUE(host.start({"--cards", file.string()}));
    ASSERT_TRUE(host.waitReady(4)) << host.log();
    const auto list = services();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].bus, 7);
    EXPECT_EQ(list[2].bus, 9);

    Connection first;
    ASSERT_EQ(first.open(0, pf0_st2110_id), kSuccess);
    ziruio_pci_access read{};
    read.offset = 0x10;
    ziruio_pci_access out{};
    ASSERT_EQ(first.callInOut(ExternalMethodType_PCIRead64, read, &out), kSuccess);
    EXPECT_EQ(out.value64, 0x1234567890abcdefull);
    ziruio_pci_info link{};
    ASSERT_EQ(first.callOut(ExternalMethodType_GetPCIInfo, &link), kSuccess);
    EXPECT_EQ(link.link_width, 4);
    EXPECT_EQ(link.link_speed, 2);

    Connection second;
    ASSERT_EQ(second.open(2, pf0_st2110_id), kSuccess);
    ASSERT_EQ(second.callInOut(ExternalMethodType_PCIRead64, read, &out), kSuccess);
    EXPECT_EQ(out.value64, 0xaaull);
    first.close();
    second.close();
    EXPECT_TRUE(exitedZero(host.stop(SIGTERM)));
}

} // namespace
