// The NMOS daemon's settings file as it is read at start: parsed, every
// key's value taken for a node, and the whole checked as an update would be.

#include "daemons/nmos/service/node_configuration.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto configuration = pellory::configurationFromJSON(text, &why);
    if (!configuration) {
        return 0;
    }
    const pellory::NodeParameters p = pellory::nodeParametersFrom(*configuration, "host");
    if (p.hostname.empty()) {
        __builtin_trap();
    }
    (void)pellory::validateConfigurationChanges(*configuration);
    const std::string back = pellory::configurationToJSON(*configuration);
    if (!pellory::configurationFromJSON(back, &why)) {
        __builtin_trap();  // what is written must read back
    }
    return 0;
}
