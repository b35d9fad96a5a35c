// Fuzz target of the IS-05 staged PATCH body: any bytes are parsed with the
// depth bound and checked for a sender and a receiver without a crash.
#include "daemons/nmos/node/staged_patch.h"

#include "platform/base/bounded_json.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json body = platform::base::parseBoundedJsonOrDiscarded(text);
    if (body.is_discarded()) {
        return 0;
    }
    for (const bool sender : {true, false}) {
        for (const std::size_t legs : {std::size_t{1}, std::size_t{2}}) {
            (void)nmos::detail::checkStagedPatch(sender, body, legs);
        }
    }
    return 0;
}
