// Launch descriptions as the service manager reads them.

#include "platform/service/service.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto description = platform::service::parseLaunchDescription(
        std::string_view(reinterpret_cast<const char*>(data), size), "/bundle", &error);
    // The parser refuses a missing or empty label or program, so a result with either empty breaks
    // its promise; the trap makes the fuzzer report it.
    if (description && (description->label.empty() || description->program.empty())) {
        __builtin_trap();
    }
    return 0;
}
