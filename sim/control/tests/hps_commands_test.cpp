// The control commands of a running simulated HPS, and the stream capacity
// and usage registers a simulated card comes up with.

#include "sim/control/hps_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/card/boot/hps_boot.h"
#include "sim/card/card.h"
#include "sim/card/simulator.h"
#include "sim/hps/HpsServer.h"

namespace {

using sim::control::Json;

// Runs JSON commands through the command table against a simulator with one card, then checks the
// reply as well as the state held by the simulated HPS server. SetUp() only registers the commands
// and enables the card, so a test that needs a serving HPS calls boot() first; until then server_
// is null. Commands that must succeed go through ok(), while expected refusals go through run().
// The last test needs no HPS and works on card registers alone.
class HpsCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::control::addDefaultCommands(table_);
        simulator_.card(0)->enableForTest();
    }

    Json run(const Json& request) { return table_.execute(simulator_, request); }

    // A reply without an "ok" field counts as failed. The check is not fatal, so the caller still
    // gets the reply and the test goes on.
    Json ok(const Json& request)
    {
        Json reply = run(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }

    // Returns void because ASSERT_TRUE can only be used in such a function. Tests take the port
    // from server_->port() instead of assuming a number.
    void boot()
    {
        ok({{"cmd", "hps_port"}, {"card", 0}, {"port", 0}});
        ok({{"cmd", "boot_mode"}, {"card", 0}, {"mode", "running"}, {"address", "127.0.0.1"}});
        server_ = simulator_.card(0)->copyEngine().boot().hpsServer();
        ASSERT_TRUE(server_);
    }

    sim::Simulator simulator_{sim::defaultCards(1)};
    sim::control::CommandTable table_;
    std::shared_ptr<sim::hps::HpsServer> server_;
};

TEST_F(HpsCommandsTest, RefusedWhileTheHpsDoesNotServe)
{
    for (const char* command : {"temperature", "hps_fault", "hps_detail"}) {
        // One request carries the arguments of several commands. Checking the error text below
        // shows that the missing boot caused the refusal, not a bad argument.
        const Json reply = run({{"cmd", command}, {"card", 0}, {"sensor", 1}, {"input", 1}});
        EXPECT_FALSE(reply.value("ok", true)) << command;
        EXPECT_NE(reply.value("error", std::string()).find("not booted"), std::string::npos) << reply.dump();
    }
}

TEST_F(HpsCommandsTest, TemperatureSetsTheHardwareMonitor)
{
    boot();
    const Json reply = ok({{"cmd", "temperature"}, {"card", 0}, {"sensor", 2}, {"input", 91000}});
    // Without this flag the test would pass even if no sensor had the label, since the checks
    // inside the loop would never run.
    bool seen = false;
    for (const Json& sensor : reply["sensors"]) {
        if (sensor["label"] == "Board Bottom Near CVL Temperature") {
            EXPECT_EQ(sensor["input"], 91000);
            EXPECT_EQ(sensor["max"], 85000);  // unchanged
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    // A sensor can also be chosen by label, and a number may arrive as a string.
    ok({{"cmd", "temperature"}, {"card", 0}, {"label", "Board Power"}, {"input", "30000"}});
    ok({{"cmd", "temperature"}, {"card", 0}, {"sensor", 5}, {"input", -4000}, {"max", 70000}, {"critical", 71000}});
    const sim::hps::HpsState state = server_->snapshot();
    EXPECT_EQ(state.sensors[2].input, 91000);
    EXPECT_EQ(state.sensors[5].input, -4000);
    EXPECT_EQ(state.sensors[5].max, 70000);
    EXPECT_EQ(state.sensors[5].critical, 71000);
    EXPECT_EQ(state.sensors[7].label, "Board Power");
    EXPECT_EQ(state.sensors[7].input, 30000);

    // Index 7 is refused by number although the same entry, "Board Power", was set by label above.
    EXPECT_FALSE(run({{"cmd", "temperature"}, {"card", 0}, {"sensor", 7}, {"input", 1}}).value("ok", true));
    // 5000000000 does not fit in 32 bits, so it must be refused rather than truncated.
    EXPECT_FALSE(run({{"cmd", "temperature"}, {"card", 0}, {"sensor", 1}, {"input", "5000000000"}}).value("ok", true));
}

TEST_F(HpsCommandsTest, FaultsAndDetail)
{
    boot();
    ok({{"cmd", "hps_fault"}, {"card", 0}, {"down", true}});
    EXPECT_TRUE(server_->faults().down);
    // Each hps_fault command replaces the whole set of faults: "down" is not named here, so it
    // falls back to false.
    ok({{"cmd", "hps_fault"}, {"card", 0}, {"error_status", 503}, {"path", "/hps/firmware"}, {"count", 2}});
    EXPECT_FALSE(server_->faults().down);
    EXPECT_EQ(server_->faults().errorStatus, 503);
    EXPECT_EQ(server_->faults().pathPrefix, "/hps/firmware");
    EXPECT_EQ(server_->faults().count, 2);
    // The empty item between the two commas is skipped, which leaves two keys.
    ok({{"cmd", "hps_fault"}, {"card", 0}, {"missing_keys", "ip_addr,,netmask"}, {"close_connection", true}});
    EXPECT_EQ(server_->faults().missingKeys, (std::set<std::string>{"ip_addr", "netmask"}));
    EXPECT_TRUE(server_->faults().closeConnection);
    // Naming no fault clears them all.
    ok({{"cmd", "hps_fault"}, {"card", 0}});
    EXPECT_EQ(server_->faults().errorStatus, 0);
    EXPECT_TRUE(server_->faults().missingKeys.empty());
    EXPECT_FALSE(server_->faults().closeConnection);

    const Json detail = ok({{"cmd", "hps_detail"}, {"card", 0}});
    EXPECT_EQ(detail["address"], "127.0.0.1");
    EXPECT_EQ(detail["port"], server_->port());
    EXPECT_EQ(detail["sensors"].size(), 8u);
    EXPECT_EQ(detail["master"]["currentUtcOffset"], 37);
    EXPECT_EQ(detail["firmware"]["slots"].size(), 2u);
    EXPECT_EQ(detail["firmware"]["writes_done"], 0);
    EXPECT_TRUE(detail["reconfig_commands"].empty());
}

TEST_F(HpsCommandsTest, CardComesUpWithStreamCapacityAndUsageReference)
{
    auto read = [&](std::uint64_t offset) {
        return ok({{"cmd", "read"}, {"card", 0}, {"function", 22}, {"bar", 1}, {"offset", offset}})["value"]
            .get<std::uint64_t>();
    };
    // The same register, at offset 4, in three blocks 0x400 apart, counted from 0x20000 and again
    // from 0x30000.
    for (std::uint64_t offset : {0x20004, 0x20404, 0x20804, 0x30004, 0x30404, 0x30804}) {
        EXPECT_EQ(read(offset), 16u) << std::hex << offset;
    }
    EXPECT_EQ(read(0x21430), 1000u);
    EXPECT_EQ(read(0x31830), 1000u);
    EXPECT_EQ(read(0x21460), 0u);
    // Plain storage: a test changes it.
    ok({{"cmd", "write"}, {"card", 0}, {"function", 22}, {"bar", 1}, {"offset", 0x20004}, {"value", 0x02000008}});
    EXPECT_EQ(read(0x20004), 0x02000008u);
}

}  // namespace
