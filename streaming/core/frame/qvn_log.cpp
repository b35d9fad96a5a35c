/*
 * Formats a printf-style message into a fixed stack buffer and passes it to the platform log,
 * returning before any formatting when the category has that type switched off.
 */
#include "streaming/core/frame/qvn_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace qvn {

void log(const char* category, LogType type, const char* format, ...)
{
    const platform::log::Log target("com.brimlow.qvn", category);
    if (!target.enabled(type)) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the untruncated length, so a 2000-character message is clamped to the 1023
    // characters present.
    target.write(type, std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)));
}

}  // namespace qvn
