/*
 * Filters the driver's messages by level, formats those that pass into a fixed stack buffer and
 * writes them to one shared log object, created on first use.
 */
#include "driver/driver_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log/log.h"

extern "C" {
std::uint8_t gCurrentLogLevel = 2;
}

namespace zir::driver {

namespace {

platform::log::Type typeForLevel(unsigned level)
{
    switch (level) {
    case 1:
        return platform::log::Type::Error;
    case 2:
        return platform::log::Type::Info;
    default:
        return platform::log::Type::Debug;
    }
}

const platform::log::Log& driverLog()
{
    static const platform::log::Log log(kLogSubsystem, kLogCategory);
    return log;
}

} // namespace

void logMessage(unsigned level, const char* format, ...)
{
    if (gCurrentLogLevel < level) {
        return;
    }
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the untruncated length, so it is capped: a 600-character message gives n =
    // 600, but only 511 characters are in the buffer.
    driverLog().write(typeForLevel(level), std::string_view(buffer, std::min<size_t>(n, sizeof buffer - 1)));
}

} // namespace zir::driver
