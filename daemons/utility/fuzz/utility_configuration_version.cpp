// Fuzz target of the configuration daemon's reading of a configuration
// document (a client's setConfigurationData: argument, or the file on disk
// at launch and reload): any bytes, their schema version read without a
// failure, and the document handed on unchanged in a change event.
#include "daemons/utility/brimlow_utility_service.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const platform::xpc::Data document(data, data + size);
    (void)brimlow::BrimlowUtilityService::configurationVersionFromData(document);
    const platform::xpc::Dictionary event = brimlow::configurationChangeEvent(document);
    const auto it = event.find("configurationData");
    if (it == event.end() || it->second.asData() != document) {
        __builtin_trap();
    }
    return 0;
}
