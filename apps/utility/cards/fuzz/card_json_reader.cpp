// The card object reader over arbitrary bytes: a document either reads as
// a card whose written form reads back the same, or is refused.

#include "apps/utility/cards/card_json.h"
#include "platform/base/bounded_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto document =
        platform::base::parseBoundedJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (document.is_discarded()) {
        return 0;
    }
    utility::BrimlowCardPtr card;
    try {
        card = utility::cardFromJson(document);
    } catch (const utility::CardJsonError&) {
        return 0;
    }
    try {
        const auto written = utility::cardToJson(*card);
        const auto again = utility::cardToJson(*utility::cardFromJson(nlohmann::json::parse(written.dump())));
        if (again != written) {
            std::abort();
        }
    } catch (const utility::CardJsonError&) {
        // A temperature that is not finite cannot be written.
    }
    return 0;
}
