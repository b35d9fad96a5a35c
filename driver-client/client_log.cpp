#include "driver-client/client_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log/log.h"

namespace zir::driver_client {

void logError(int line, const char* format, ...)
{
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "[com.brimlow.zirtal::%d]LIBZIRTALDEV: ", line);
    std::string text(prefix);

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
        std::string body(static_cast<std::size_t>(needed) + 1, '\0');
        std::vsnprintf(body.data(), body.size(), format, args);
        body.resize(static_cast<std::size_t>(needed));
        text += body;
    }
    va_end(args);

    // Never destroyed: clients are closed by exit handlers, which may run
    // after the process's static objects constructed later are gone.
    static const platform::log::Log* const log = new platform::log::Log(kLogSubsystem, kLogCategory);
    log->write(platform::log::Type::Error, text);
}

}  // namespace zir::driver_client
