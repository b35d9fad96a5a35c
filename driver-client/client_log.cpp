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

    static const platform::log::Log log(kLogSubsystem, kLogCategory);
    log.write(platform::log::Type::Error, text);
}

}  // namespace zir::driver_client
