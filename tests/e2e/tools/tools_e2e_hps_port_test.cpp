// The simulated HPS serves its REST API at the port of the boot
// configuration (the device configuration zirCardBoot writes), unless the
// control socket set one.
#include <csignal>
#include <string>

#include "platform/paths/paths.h"
#include "tests/e2e/tools/tools_e2e_support.h"
#include "tests/support/eventually.h"

namespace {

using nlohmann::json;
using tools_e2e::Result;
using tools_e2e::run;
using tools_e2e::simctl;

// Starts the driver host with two simulated cards and writes the boot file, but sends no hps_port
// command. That leaves the port of each HPS to the boot configuration, which is what the tests are
// about.
class HpsPortFromConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"com.brimlow.zir.driver.pci", "zirCardBoot", "zirWebClient"}) {
            if (!std::filesystem::exists(test::programDir() / program)) {
                GTEST_SKIP() << program << " is not built";
            }
        }
        ASSERT_TRUE(host_.start({"--simulate", "2"}));
        ASSERT_TRUE(host_.waitReady(4)) << host_.log();
        port_ = tools_e2e::freePort();
        ASSERT_NE(port_, 0);
        root_.write(platform::paths::kHpsBootConfig, tools_e2e::defaultBootFile(port_).dump(4));
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp skipped or failed, and then there may be no host process
        // to stop.
        if (host_.pid() > 0) {
            host_.stop(SIGTERM);
        }
    }

    json bootState(int card) { return simctl({{"cmd", "boot_state"}, {"card", card}}); }

    // Members are destroyed in reverse order, so the directory outlives the host process declared
    // after it.
    test::TempRoot root_;
    driver_e2e::HostProcess host_;
    std::uint16_t port_ = 0;
};

TEST_F(HpsPortFromConfiguration, ToolsReachTheHpsAtTheConfiguredPort)
{
    // The default before any boot. It shows that port_, found below, came with the boot.
    EXPECT_EQ(bootState(0)["hps_port"], 8080);
    const Result boot = run("zirCardBoot", {});
    ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
    for (int card = 0; card < 2; ++card) {
        EXPECT_TRUE(test::eventually([&] {
            const json state = bootState(card);
            // The REST API comes up some time after the program ends, hence the polling. A missing
            // "rest" key counts as not yet served.
            return state.value("rest", false) && state["hps_port"] == port_;
        })) << bootState(card).dump();
    }
    // maceth0 is the first card's, maceth2 the second's.
    for (const char* name : {"maceth0", "maceth2"}) {
        const Result info = run("zirWebClient", {"-N", name, "-i"});
        EXPECT_EQ(info.status, 0) << name << ": " << info.out << info.err;
        EXPECT_NE(info.out.find("HPS Interface"), std::string::npos) << name << ": " << info.out;
    }
}

TEST_F(HpsPortFromConfiguration, ThePortOfTheControlSocketWins)
{
    const std::uint16_t chosen = tools_e2e::freePort();
    ASSERT_NE(chosen, 0);
    // Must come before the boot, and concerns the second card only; the first still takes port_
    // from the file.
    simctl({{"cmd", "hps_port"}, {"card", 1}, {"port", chosen}});
    const Result boot = run("zirCardBoot", {});
    ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
    EXPECT_TRUE(test::eventually([&] { return bootState(1).value("rest", false); }));
    EXPECT_EQ(bootState(1)["hps_port"], chosen);
    EXPECT_TRUE(test::eventually([&] { return bootState(0)["hps_port"] == port_; }));
}

}  // namespace
