// zirLogger end to end: the real program, through the card SDK and the
// driver host, against two simulated cards; link and PTP changes are made
// with the control tool zirSimCtl, as an operator would. The program runs
// with --verbose, which copies every line it logs to standard error as
// "zirLogger[<level>]: <text>".

#include "tests/e2e/timesync/card_stack.h"

#include "tests/support/descriptor_audit.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zir_e2e::CardStack;
using zir_e2e::Program;

constexpr const char* kBootFile = "/Library/Application Support/Brimlow/config/hps_boot.json";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The logged lines of `card`'s events, in order.
std::vector<std::string> eventsOf(const Program& logger, int card)
{
    const std::string prefix = "zirLogger[1]: Event Occurred[" + std::to_string(card) + "]: ";
    std::vector<std::string> out;
    for (const std::string& line : logger.errLines()) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(std::string("zirLogger[1]: ").size()));
        }
    }
    return out;
}

// Runs the control tool as its own process: exit status 0 when the
// simulator took the command.
int simctl(const std::vector<std::string>& args)
{
    return zir_e2e::runToEnd("zirSimCtl", args, 10s).exitStatus;
}

class LoggerE2e : public ::testing::Test {
protected:
    void startStackAndLogger()
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(logger_.start("zirLogger", {"--verbose"}));
        ASSERT_TRUE(logger_.waitFor(
            [](const std::string&, const std::string& err) {
                return contains(err, "zirLogger[2]: Start Logger Thread. Device ID: 0 \n") &&
                       contains(err, "zirLogger[2]: Start Logger Thread. Device ID: 1 \n");
            },
            20s))
            << logger_.err() << stack_.hostLog();
    }

    // Waits until `card` has logged `count` events.
    bool waitEvents(int card, std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        return logger_.waitFor([&](const std::string&, const std::string&) { return eventsOf(logger_, card).size() >= count; },
                               timeout);
    }

    test::TempRoot root_;
    CardStack stack_;
    Program logger_;
};

TEST_F(LoggerE2e, LinkAndPtpEventsOfTwoCards)
{
    startStackAndLogger();
    // The first poll after the events were enabled reports what the SDK had
    // not seen yet: both links up, PTP in sync.
    const std::vector<std::string> initial = {
        "Event Occurred[0]: Change PTP state to SYNC",
        "Event Occurred[0]: Change Link Status port=0 link_up=true",
        "Event Occurred[0]: Change Link Status port=1 link_up=true",
    };
    ASSERT_TRUE(waitEvents(0, 3) && waitEvents(1, 3)) << logger_.err();
    for (int card : {0, 1}) {
        std::vector<std::string> expected = initial;
        for (std::string& line : expected) {
            line.replace(line.find("[0]"), 3, "[" + std::to_string(card) + "]");
        }
        EXPECT_EQ(eventsOf(logger_, card), expected) << "card " << card;
    }

    // Only the secondary port of card 1 goes down: one line, port 1.
    ASSERT_EQ(simctl({"link", "card=1", "port=1", "up=false"}), 0);
    ASSERT_TRUE(waitEvents(1, 4)) << logger_.err();
    // Card 0: PTP through hold over, adjusting, unlocked and back to sync;
    // then its primary port goes down and up.
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"ptp", "card=0", "state=5"}, "Event Occurred[0]: Change PTP state to HOLDOVER"},
        {{"ptp", "card=0", "state=3"}, "Event Occurred[0]: Change PTP state to ADUJST"},
        {{"ptp", "card=0", "state=2"}, "Event Occurred[0]: Change PTP state to ASYNC"},
        {{"ptp", "card=0", "state=0"}, "Event Occurred[0]: Change PTP state to INITIALIZE"},
        {{"ptp", "card=0", "state=4"}, "Event Occurred[0]: Change PTP state to SYNC"},
        {{"link", "card=0", "port=primary", "up=false"}, "Event Occurred[0]: Change Link Status port=0 link_up=false"},
        {{"link", "card=0", "port=primary", "up=true"}, "Event Occurred[0]: Change Link Status port=0 link_up=true"},
    };
    std::vector<std::string> expected0 = eventsOf(logger_, 0);
    for (const auto& [args, line] : steps) {
        ASSERT_EQ(simctl(args), 0) << args[0];
        expected0.push_back(line);
        ASSERT_TRUE(waitEvents(0, expected0.size())) << line << "\n" << logger_.err();
        EXPECT_EQ(eventsOf(logger_, 0), expected0);
    }
    // Nothing more came for card 1 meanwhile.
    std::this_thread::sleep_for(1500ms);
    std::vector<std::string> expected1 = initial;
    for (std::string& line : expected1) {
        line.replace(line.find("[0]"), 3, "[1]");
    }
    expected1.push_back("Event Occurred[1]: Change Link Status port=1 link_up=false");
    EXPECT_EQ(eventsOf(logger_, 1), expected1);
    EXPECT_EQ(eventsOf(logger_, 0), expected0);
    EXPECT_TRUE(logger_.running());
    // Watching two cards, it holds nothing a program it starts would inherit.
    EXPECT_EQ(test::inheritableDescriptorsHeld(logger_.pid()), "");
}

TEST_F(LoggerE2e, TemperatureLinesEveryMinuteAndNoneForACardThatDoesNotAnswer)
{
    startStackAndLogger();
    // Card 0: two sensors over their maxima (FPGA 100 degC, QSFP1 75 degC),
    // set with the control tool before the first minute is up.
    ASSERT_EQ(simctl({"temperature", "card=0", "sensor=0", "input=101000"}), 0);
    ASSERT_EQ(simctl({"temperature", "card=0", "sensor=5", "input=76000"}), 0);
    // Card 1's HPS goes away: its status request fails every minute, so it
    // logs nothing after its start line.
    std::string error;
    ASSERT_TRUE(stack_.stopHps(1, &error)) << error;

    const std::string card0 = "zirLogger[2]: Logger[0]: Temperature[101000,45000,44000,39000,37000,76000,42000] "
                              "Power[24500]\n";
    ASSERT_TRUE(logger_.waitFor([&](const std::string&, const std::string& err) { return contains(err, card0); }, 80s))
        << logger_.err();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(contains(logger_.err(), "zirLogger[2]: Logger[1]:")) << logger_.err();
    EXPECT_TRUE(logger_.running());
    const std::vector<std::string> warnings = {
        "Event Occurred[0]: Overtemperature warning. sensor=FPGA_FABLIC_DIGITAL, current=101000, max=100000, "
        "critical=105000",
        "Event Occurred[0]: Overtemperature warning. sensor=QSFP1_CASE, current=76000, max=75000, critical=80000",
    };
    ASSERT_TRUE(logger_.waitFor(
        [&](const std::string&, const std::string& err) { return contains(err, warnings[1]); }, 80s))
        << logger_.err();
    std::vector<std::string> overTemperature;
    for (const std::string& line : eventsOf(logger_, 0)) {
        if (contains(line, "Overtemperature")) {
            overTemperature.push_back(line);
        }
    }
    // One event per minute; each names both sensors in record order.
    ASSERT_GE(overTemperature.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(overTemperature.begin(), overTemperature.begin() + 2), warnings);
    EXPECT_TRUE(eventsOf(logger_, 1).size() == 3) << "card 1 reported no temperature event";
}

TEST_F(LoggerE2e, VerboseShowsEachLineOnceWithoutASystemLog)
{
    if (zir_e2e::systemLogListens()) {
        GTEST_SKIP() << "a system log listens on /dev/log: the log makes no copy on standard error to double";
    }
    startStackAndLogger();
    // The log's own copy would be written before the echo: both are there
    // once the echo is.
    for (const std::string card : {"0", "1"}) {
        const std::string text = "Start Logger Thread. Device ID: " + card + " ";
        EXPECT_EQ(zir_e2e::linesContaining(logger_.err(), text), 1u) << logger_.err();
        EXPECT_EQ(zir_e2e::linesContaining(logger_.err(), "zirLogger[2]: " + text), 1u) << logger_.err();
    }
}

TEST(LoggerE2eStart, ExitStatusWithoutConfigurationOrCards)
{
    test::TempRoot root;
    // No hps_boot.json: the SDK does not open.
    const auto noConfig = zir_e2e::runToEnd("zirLogger", {"--verbose"}, 10s);
    EXPECT_EQ(noConfig.exitStatus, 1);
    EXPECT_TRUE(contains(noConfig.err, "zirLogger[0]: Fail zir_open=C1000D00\n")) << noConfig.err;

    // A configuration but no driver, so no card: the program ends with 0
    // after its second of waiting.
    root.write(kBootFile, R"({"version": 2, "devices": [], "mactun": {"ip_addr": "127.0.0.2", "server_port": 8080},
        "ptp": {"announceReceiptTimeout": 3, "domainNumber": 127, "logAnnounceInterval": -2,
                "logDelayReqInterval": -3, "unicast_delay_req": 0}})");
    const auto start = std::chrono::steady_clock::now();
    const auto noCard = zir_e2e::runToEnd("zirLogger", {"--verbose"}, 10s);
    EXPECT_EQ(noCard.exitStatus, 0) << noCard.out << noCard.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

    const auto unknown = zir_e2e::runToEnd("zirLogger", {"--bogus"}, 10s);
    EXPECT_EQ(unknown.exitStatus, 64);
    EXPECT_TRUE(contains(unknown.err, "unknown argument '--bogus'")) << unknown.err;
}

TEST(LoggerE2eStart, ScanFailureEndsWithItsOwnStatus)
{
    // The scan opens the driver clients, then fails on a card whose HPS does
    // not answer; the program returns from main with them still open.
    test::TempRoot root;
    CardStack stack;
    std::string error;
    ASSERT_TRUE(stack.start(2, &error)) << error;
    ASSERT_TRUE(stack.stopHps(1, &error)) << error;
    const auto failed = zir_e2e::runToEnd("zirLogger", {"--verbose"}, 60s);
    EXPECT_EQ(failed.exitStatus, 2) << failed.err;
    EXPECT_TRUE(contains(failed.err, "zirLogger[0]: Fail zir_scan=")) << failed.err;
}

} // namespace
