#pragma once
// The JSON form of a card, as outside clients see it in the card list of
// the web server: snake_case keys in a fixed order, 64-bit identifiers as
// exact integers, display texts written after the stored fields.
//
// Thread model: main thread (the card model's thread).

#include "apps/utility/cards/card_model.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace utility {

using OrderedJson = nlohmann::ordered_json;

// Writing fails with this when a temperature is not finite; reading when a
// value has the wrong type or range.
struct CardJsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

OrderedJson networkToJson(const NetworkSettings& network);
OrderedJson ptpStatusToJson(const CardPTPStatus& status);
OrderedJson ptpConfigurationToJson(const CardPTPConfiguration& configuration);
OrderedJson slotToJson(const CardSlotFirmware& slot);
OrderedJson cardToJson(const BrimlowCard& card);

NetworkSettingsPtr networkFromJson(const nlohmann::json& value);
CardPTPStatusPtr ptpStatusFromJson(const nlohmann::json& value);
CardPTPConfigurationPtr ptpConfigurationFromJson(const nlohmann::json& value);
CardSlotFirmwarePtr slotFromJson(const nlohmann::json& value);
BrimlowCardPtr cardFromJson(const nlohmann::json& value);

// The card list as the web server sends it: a pretty-printed array of card
// objects; nothing when a card cannot be written.
std::optional<std::string> cardsJsonText(const std::vector<BrimlowCardPtr>& cards);

}  // namespace utility
