// Fuzz target of the Connection API's other outside input: any bytes as a
// bulk request body (parsed with the depth bound, then checked), as a
// transport file rewritten for active legs, and as a request path.
#include "daemons/nmos/node/node_impl.h"
#include "daemons/nmos/node/staged_patch.h"

#include "platform/base/bounded_json.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json body = platform::base::parseBoundedJsonOrDiscarded(text);
    if (!body.is_discarded()) {
        (void)nmos::detail::checkBulkBody(body);
    }
    static const nlohmann::json kLegs[] = {
        nlohmann::json::array({{{"destination_ip", "239.1.2.3"}, {"destination_port", 6000}, {"source_ip", "10.0.0.1"}},
                               {{"destination_ip", "192.168.1.2"}, {"destination_port", 6002}}}),
        nlohmann::json::array({{{"destination_ip", "auto"}, {"destination_port", "auto"}, {"source_ip", nullptr}}}),
        nlohmann::json::array(),
    };
    for (const auto& legs : kLegs) {
        (void)nmos::detail::transportFileWithLegs(text, legs);
        (void)nmos::detail::transportFileWithLegs(text, legs, UINT64_MAX / 2);
    }
    (void)nmos::detail::pathSegments(text);
    return 0;
}
