/*
 * Turns the card SDK's status records and event data into log lines, each a level paired with its
 * text. eventLines chooses the record layout from the event kind, copies the data into a local
 * record where it has several fields, and adds a line per changed port, exceeded sensor or PTP
 * state, with the look-up functions putting names in place of numbers. Nothing is kept between
 * calls, so they can come in any order.
 */
#include "tools/zirLogger/logger_lines.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace zir_logger {

namespace {

// Spelt as the card's firmware names them; logs are searched by these.
constexpr std::array<const char*, 7> kSensorNames = {
    "FPGA_FABLIC_DIGITAL", "BOAD_TOP_NEAR_FPGA", "BOAD_BOTTOM_NEAR_CVL", "BOAD_REAR_SIDE",
    "BOAD_FRONT_SIDE",     "QSFP1_CASE",         "QSFP2_CASE",
};

// Indexed by the state number, so the order matters: 3 must stay "SYNC".
constexpr std::array<const char*, 5> kPtpStateNames = {"INITIALIZE", "ASYNC", "ADUJST", "SYNC", "HOLDOVER"};

void linkLine(std::vector<LogLine>& out, std::uint8_t card, unsigned port, std::uint8_t changed, std::uint8_t up)
{
    if (changed == 0) {
        return;
    }
    // Comparing with 0 makes a bool, which fmt prints as true or false; the raw byte 2 would print
    // as "2".
    out.push_back({ZIR_LOG_WARNING,
                   fmt::format("Event Occurred[{}]: Change Link Status port={} link_up={}\n", card, port, up != 0)});
}

} // namespace

const char* sensorName(std::uint32_t sensor)
{
    // The bound check must come before the indexing: 6 gives "QSFP2_CASE", 7 is already "UNKNOWN".
    return sensor < kSensorNames.size() ? kSensorNames[sensor] : "UNKNOWN";
}

const char* ptpStateName(std::uint32_t state)
{
    return state < kPtpStateNames.size() ? kPtpStateNames[state] : "UNKNOWN";
}

LogLine failLine(const char* call, zir_status_t code)
{
    return {ZIR_LOG_ERROR, fmt::format("Fail {}={:08X}", call, code)};
}

LogLine startLine(std::uint8_t card)
{
    return {ZIR_LOG_INFO, fmt::format("Start Logger Thread. Device ID: {} ", card)};
}

LogLine statusLine(std::uint8_t card, const zir_card_status_t& status)
{
    const zir_temperature_t* t = status.temperature;
    return {ZIR_LOG_INFO,
            fmt::format("Logger[{}]: Temperature[{},{},{},{},{},{},{}] Power[{}]", card, t[0].input, t[1].input,
                        t[2].input, t[3].input, t[4].input, t[5].input, t[6].input, status.board_power)};
}

std::vector<LogLine> eventLines(std::uint8_t card, zir_event_type_t kind, const void* data)
{
    std::vector<LogLine> out;
    if (data == nullptr) {
        return out;
    }
    switch (kind) {
    case ZIR_EVENT_LINK: {
        zir_event_link_t link;
        // No length is passed in, so the caller must supply a full record; copying it avoids
        // relying on the pointer's alignment.
        std::memcpy(&link, data, sizeof(link));
        linkLine(out, card, 0, link.primary_changed, link.primary_up);
        linkLine(out, card, 1, link.secondary_changed, link.secondary_up);
        break;
    }
    case ZIR_EVENT_TEMPERATURE: {
        zir_event_temperature_t temperature;
        std::memcpy(&temperature, data, sizeof(temperature));
        for (const zir_event_temperature_sensor_t& s : temperature.sensor) {
            // The record's own flag decides, not a comparison of input with max.
            if (s.exceeded == 0) {
                continue;
            }
            out.push_back({ZIR_LOG_WARNING,
                           fmt::format("Event Occurred[{}]: Overtemperature warning. sensor={}, current={}, max={}, "
                                       "critical={}\n",
                                       card, sensorName(s.sensor), s.input, s.max, s.critical)});
        }
        break;
    }
    case ZIR_EVENT_PTP_STATE: {
        const std::uint8_t state = *static_cast<const std::uint8_t*>(data);
        out.push_back(
            {ZIR_LOG_WARNING, fmt::format("Event Occurred[{}]: Change PTP state to {}\n", card, ptpStateName(state))});
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace zir_logger
