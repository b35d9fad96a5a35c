/*
 * Compares the logger's lines with exact expected strings, using records filled in by hand. The
 * event tests pass a record to eventLines and its result to texts, which checks the level of each
 * line and keeps the text. Comparing whole vectors also pins the number and order of the lines, so
 * an extra, missing or swapped line fails.
 */
#include "tools/zirLogger/logger_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zir_logger::eventLines;
using zir_logger::LogLine;

// A wrong level is reported together with its text, and the loop goes on, so the caller's
// comparison still sees all the lines. It fits event lines only, because start and status lines
// are at info level.
std::vector<std::string> texts(const std::vector<LogLine>& lines)
{
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
        EXPECT_EQ(l.level, ZIR_LOG_WARNING) << l.text;
        out.push_back(l.text);
    }
    return out;
}

// The link initialisers read as changed and up for port 0, then changed and up for port 1: {0, 0,
// 1, 0} means that only port 1 changed, and it is down.
struct LinkCase {
    zir_event_link_t link;
    std::vector<std::string> expected;
};

TEST(ZirLoggerLines, LinkEventsNameEachChangedPort)
{
    const std::vector<LinkCase> cases = {
        {{0, 0, 1, 0}, {"Event Occurred[3]: Change Link Status port=1 link_up=false\n"}},
        {{1, 1, 0, 0}, {"Event Occurred[3]: Change Link Status port=0 link_up=true\n"}},
        {{1, 0, 1, 1},
         {"Event Occurred[3]: Change Link Status port=0 link_up=false\n",
          "Event Occurred[3]: Change Link Status port=1 link_up=true\n"}},
        // Any non-zero byte is "up"; a port whose changed byte is 0 is not
        // reported whatever its up byte says.
        {{7, 2, 0, 1}, {"Event Occurred[3]: Change Link Status port=0 link_up=true\n"}},
        {{0, 1, 0, 1}, {}},
    };
    for (const LinkCase& c : cases) {
        EXPECT_EQ(texts(eventLines(3, ZIR_EVENT_LINK, &c.link)), c.expected);
    }
}

TEST(ZirLoggerLines, TemperatureEventsNameEachExceededSensorInRecordOrder)
{
    zir_event_temperature_t t{};
    // Each sensor gets plausible readings but no exceeded flag, so a line for an unflagged sensor
    // would show up as an extra entry.
    for (std::uint32_t i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        t.sensor[i] = {0, {}, i, 40000 + static_cast<std::int32_t>(i), 85000, 95000};
    }
    t.sensor[0].exceeded = 1;
    t.sensor[0].input = 86000;
    // With -5 far below the max of 85000, this line appears only because the flag is set.
    t.sensor[5].exceeded = 1;
    t.sensor[5].input = -5; // printed as the card gave it
    EXPECT_EQ(texts(eventLines(0, ZIR_EVENT_TEMPERATURE, &t)),
              (std::vector<std::string>{
                  "Event Occurred[0]: Overtemperature warning. sensor=FPGA_FABLIC_DIGITAL, current=86000, "
                  "max=85000, critical=95000\n",
                  "Event Occurred[0]: Overtemperature warning. sensor=QSFP1_CASE, current=-5, max=85000, "
                  "critical=95000\n"}));

    // The name comes from the record's sensor number, not its position.
    zir_event_temperature_t odd{};
    // Position 2 would give "BOAD_BOTTOM_NEAR_CVL", while sensor number 6 gives "QSFP2_CASE"; 42
    // lies past the table of seven names.
    odd.sensor[2] = {1, {}, 6, 1, 2, 3};
    odd.sensor[3] = {1, {}, 42, 4, 5, 6};
    EXPECT_EQ(texts(eventLines(255, ZIR_EVENT_TEMPERATURE, &odd)),
              (std::vector<std::string>{
                  "Event Occurred[255]: Overtemperature warning. sensor=QSFP2_CASE, current=1, max=2, critical=3\n",
                  "Event Occurred[255]: Overtemperature warning. sensor=UNKNOWN, current=4, max=5, critical=6\n"}));

    const zir_event_temperature_t none{};
    EXPECT_TRUE(eventLines(0, ZIR_EVENT_TEMPERATURE, &none).empty());
}

TEST(ZirLoggerLines, PtpStateEventsNameTheState)
{
    // State 4 is the last with a name, 5 the first without one, and 255 the largest a byte can
    // hold.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, "INITIALIZE"}, {1, "ASYNC"}, {2, "ADUJST"}, {3, "SYNC"}, {4, "HOLDOVER"}, {5, "UNKNOWN"}, {255, "UNKNOWN"},
    };
    for (const auto& [state, name] : cases) {
        EXPECT_EQ(texts(eventLines(1, ZIR_EVENT_PTP_STATE, &state)),
                  (std::vector<std::string>{"Event Occurred[1]: Change PTP state to " + name + "\n"}));
    }
}

TEST(ZirLoggerLines, OtherKindsAndMissingDataGiveNoLine)
{
    // All bytes are set, so this record would give two lines as a link event; an empty result can
    // then come only from the kind or the null pointer.
    const zir_event_link_t link{1, 1, 1, 1};
    EXPECT_TRUE(eventLines(0, static_cast<zir_event_type_t>(3), &link).empty());
    EXPECT_TRUE(eventLines(0, static_cast<zir_event_type_t>(-1), &link).empty());
    EXPECT_TRUE(eventLines(0, ZIR_EVENT_LINK, nullptr).empty());
}

TEST(ZirLoggerLines, StatusStartAndFailureLines)
{
    zir_card_status_t status{};
    // Every input differs, so a swapped or repeated index in the health line changes the text.
    for (int i = 0; i < ZIR_TEMP_SENSOR_COUNT; ++i) {
        status.temperature[i].input = 41000 + i * 1000;
        status.temperature[i].max = 99; // not printed
    }
    // Replaces the 47000 set by the loop, to show that a negative input keeps its sign.
    status.temperature[6].input = -1200;
    status.board_power = 23456;
    const LogLine health = zir_logger::statusLine(2, status);
    EXPECT_EQ(health.level, ZIR_LOG_INFO);
    EXPECT_EQ(health.text, "Logger[2]: Temperature[41000,42000,43000,44000,45000,46000,-1200] Power[23456]");

    const LogLine start = zir_logger::startLine(17);
    EXPECT_EQ(start.level, ZIR_LOG_INFO);
    // The trailing space is part of the expected text.
    EXPECT_EQ(start.text, "Start Logger Thread. Device ID: 17 ");

    const std::vector<std::pair<LogLine, std::string>> failures = {
        {zir_logger::failLine("zir_open", ZIR_ERR_INTERNAL), "Fail zir_open=C1000D00"},
        {zir_logger::failLine("zir_scan", ZIR_ERR_NULL), "Fail zir_scan=C1000900"},
        {zir_logger::failLine("zir_enable_event", 0x1Au), "Fail zir_enable_event=0000001A"},
    };
    for (const auto& [line, text] : failures) {
        EXPECT_EQ(line.level, ZIR_LOG_ERROR);
        EXPECT_EQ(line.text, text);
    }
}

} // namespace
