#pragma once
// The log lines of the card logger: the texts it hands to the card SDK's
// log, made from the SDK's status records and event data. Kept apart from
// the program so that every line can be checked without a card.
//
// Thread model: pure functions; any thread.

#include "sdk/api/zir_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zir_logger {

struct LogLine {
    zir_log_level_t level;
    std::string text; // handed to zir_log_print unchanged
};

// Name of a sensor number of the SDK's temperature records; "UNKNOWN" for
// any other number.
const char* sensorName(std::uint32_t sensor);

// Name of a PTP state of the SDK's PTP-state event; "UNKNOWN" for any other
// value.
const char* ptpStateName(std::uint32_t state);

// "Fail <call>=<code as 8 upper-case hex digits>", at error level.
LogLine failLine(const char* call, zir_status_t code);

// The first line of a card's logger thread.
LogLine startLine(std::uint8_t card);

// The once-a-minute health line: the seven temperature inputs in record
// order and the board power.
LogLine statusLine(std::uint8_t card, const zir_card_status_t& status);

// The lines of one event of `card`; none for kinds other than link,
// temperature and PTP state. `data` is the event's data as the SDK hands it
// over (4, 140 or 1 bytes by kind); a null `data` gives no line.
std::vector<LogLine> eventLines(std::uint8_t card, zir_event_type_t kind, const void* data);

} // namespace zir_logger
