/*
 * Converts the card model to JSON and back with nlohmann::json. Writing builds ordered objects,
 * and cardToJson calls the smaller writers for networks, PTP and slots. Reading goes the other way
 * through member, which treats an absent or null key as missing, and through typed helpers that
 * check a value's type, and an integer's range, before it is narrowed. A value that does not fit
 * ends the whole read with CardJsonError, so a half-filled card is not returned. The display texts
 * at the end of a card are written but not read back.
 */
#include "apps/utility/cards/card_json.h"

#include <cmath>
#include <limits>

namespace utility {

namespace {

using Json = nlohmann::json;

// Integral values are written as integers, so a date or a temperature
// reads as 0 rather than 0.0.
OrderedJson number(double value)
{
    // nlohmann::json would dump NaN or infinity as null, so the value is refused here. One such
    // temperature makes cardsJsonText return nothing for the whole list.
    if (!std::isfinite(value)) {
        throw CardJsonError("a number that is not finite cannot be written");
    }
    // The bound lies just below 2^53 (about 9.007e15), up to which a double holds integers
    // exactly, so the cast loses nothing and cannot overflow. 45.0 is written as 45, 45.5 stays
    // 45.5, and 1.0e16 stays a floating-point number.
    if (value == std::floor(value) && std::fabs(value) < 9.0e15) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

// The member `key` of `object`; nothing when absent or null.
const Json* member(const Json& object, const char* key)
{
    // find returns end() for a value that is not an object too, so a wrong type looks like a
    // missing key here. The readers call requireObject first for that reason.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    // The pointer leads into `object` and is valid only while that JSON value lives unchanged.
    return &*found;
}

// Without this check a string or an array would read as an object with no keys and give a result
// made of defaults instead of an error.
const Json& requireObject(const Json& value, const char* what)
{
    if (!value.is_object()) {
        throw CardJsonError(std::string(what) + " is not an object");
    }
    return value;
}

// Both bounds are inclusive. `high` must not be negative, because it is cast to unsigned for the
// first comparison. A value such as 3.0 is held as floating point and is refused.
std::int64_t integerIn(const Json& value, const char* key, std::int64_t low, std::int64_t high)
{
    if (!value.is_number_integer()) {
        throw CardJsonError(std::string("\"") + key + "\" is not an integer");
    }
    // This has to come before the signed read: 18446744073709551615 read as int64 would turn into
    // -1 and pass a range such as -128 to 127.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
        throw CardJsonError(std::string("\"") + key + "\" is out of range");
    }
    const std::int64_t v = value.get<std::int64_t>();
    if (v < low || v > high) {
        throw CardJsonError(std::string("\"") + key + "\" is out of range");
    }
    return v;
}

// Covers the full unsigned range, which integerIn cannot do because it works with signed bounds.
std::uint64_t unsigned64(const Json& value, const char* key)
{
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // The parser stores non-negative integers as unsigned, but a JSON value built in code from a
    // signed integer is stored as signed. Both forms are accepted as long as the number is not
    // negative.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    throw CardJsonError(std::string("\"") + key + "\" is not an unsigned 64-bit integer");
}

// Strict on purpose of type: 0, 1 and "true" are refused, not converted.
bool boolean(const Json& value, const char* key)
{
    if (!value.is_boolean()) {
        throw CardJsonError(std::string("\"") + key + "\" is not a boolean");
    }
    return value.get<bool>();
}

std::string text(const Json& value, const char* key)
{
    if (!value.is_string()) {
        throw CardJsonError(std::string("\"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

// Takes integers as well as floating-point numbers, because number() writes whole values as
// integers: 45.0 goes out as 45 and comes back as 45.0.
double real(const Json& value, const char* key)
{
    if (!value.is_number()) {
        throw CardJsonError(std::string("\"") + key + "\" is not a number");
    }
    return value.get<double>();
}

// An element outside 0 to 255 fails the whole array, so [0, 256] throws at its second element. An
// empty array gives an empty vector.
std::vector<std::uint8_t> bytes(const Json& value, const char* key)
{
    if (!value.is_array()) {
        throw CardJsonError(std::string("\"") + key + "\" is not an array");
    }
    std::vector<std::uint8_t> out;
    for (const Json& item : value) {
        out.push_back(static_cast<std::uint8_t>(integerIn(item, key, 0, 255)));
    }
    return out;
}

}  // namespace

// The keys and their order come from NetworkSettings::write, so a change to them belongs there,
// together with NetworkSettings::read.
OrderedJson networkToJson(const NetworkSettings& network)
{
    return network.write();
}

// The status goes out as its number. ptpStatusFromJson accepts 0 to 4 back, so a status with a
// higher number needs that bound raised as well.
OrderedJson ptpStatusToJson(const CardPTPStatus& status)
{
    OrderedJson out = OrderedJson::object();
    out["status"] = static_cast<std::uint32_t>(status.status());
    out["current_date_time"] = number(status.currentDateTime());
    out["is_utc_time"] = status.isUtcTime();
    out["grand_master_id"] = status.grandMasterId();
    return out;
}

// The keys have to match those in ptpConfigurationFromJson. A key that differs would count as
// absent there and leave the default without an error.
OrderedJson ptpConfigurationToJson(const CardPTPConfiguration& c)
{
    OrderedJson out = OrderedJson::object();
    out["announce_receipt_timeout"] = c.announceReceiptTimeout();
    out["domain_number"] = c.domainNumber();
    out["log_announce_interval"] = c.logAnnounceInterval();
    out["log_delay_req_interval"] = c.logDelayReqInterval();
    out["unicast_delay_request"] = c.unicastDelayRequest();
    out["ip_tos"] = c.ipTOS();
    out["ip_ttl"] = c.ipTTL();
    return out;
}

OrderedJson slotToJson(const CardSlotFirmware& slot)
{
    OrderedJson out = OrderedJson::object();
    out["firmware_type"] = slot.firmwareType().identifier();
    out["id"] = slot.id();
    out["build_date"] = slot.buildDate();
    out["requires_upgrade"] = slot.requiresUpgrade();
    return out;
}

// Both networks, the PTP status and the PTP configuration are dereferenced without a check, so a
// card must have all four. cardFromJson fills in defaults for those the JSON lacks.
OrderedJson cardToJson(const BrimlowCard& card)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = card.id();
    out["serial_number"] = card.serialNumber();
    out["has_warning"] = card.hasWarning();
    out["is_connected"] = card.isConnected();
    out["has_fan"] = card.hasFan();
    out["primary_network"] = networkToJson(*card.primaryNetwork());
    out["secondary_network"] = networkToJson(*card.secondaryNetwork());
    // A reading that is not known is left out, not written as 0 or null. cardFromJson turns the
    // missing key back into an empty optional, so unknown and 0 stay apart.
    if (card.currentTemperature()) {
        out["current_temperature"] = number(*card.currentTemperature());
    }
    if (card.criticalTemperature()) {
        out["critical_temperature"] = number(*card.criticalTemperature());
    }
    if (card.maxTemperature()) {
        out["max_temperature"] = number(*card.maxTemperature());
    }
    if (card.pciLinkLanes()) {
        out["pci_link_lanes"] = *card.pciLinkLanes();
    }
    if (card.pciLinkSpeed()) {
        out["pci_link_speed"] = static_cast<std::uint32_t>(*card.pciLinkSpeed());
    }
    out["ptp_status"] = ptpStatusToJson(*card.ptpStatus());
    out["ptp_configuration"] = ptpConfigurationToJson(*card.ptpConfiguration());
    // The position in this array is the slot number that selected_slot refers to, so the order
    // must be kept.
    OrderedJson slots = OrderedJson::array();
    for (const auto& slot : card.slotContents()) {
        slots.push_back(slotToJson(*slot));
    }
    out["slot_contents"] = slots;
    out["selected_slot"] = card.selectedSlot();
    out["maximum_number_of_video_inputs"] = card.maximumNumberOfVideoInputs();
    out["maximum_number_of_video_outputs"] = card.maximumNumberOfVideoOutputs();
    out["maximum_number_of_audio_inputs"] = card.maximumNumberOfAudioInputs();
    out["maximum_number_of_audio_outputs"] = card.maximumNumberOfAudioOutputs();
    out["maximum_number_of_ancillary_inputs"] = card.maximumNumberOfAncillaryInputs();
    out["maximum_number_of_ancillary_outputs"] = card.maximumNumberOfAncillaryOutputs();
    out["tx_video_streams_in_use"] = card.txVideoStreamsInUse();
    out["rx_video_streams_in_use"] = card.rxVideoStreamsInUse();
    out["tx_audio_streams_in_use"] = card.txAudioStreamsInUse();
    out["rx_audio_streams_in_use"] = card.rxAudioStreamsInUse();
    out["tx_vanc_streams_in_use"] = card.txVANCStreamsInUse();
    out["rx_vanc_streams_in_use"] = card.rxVANCStreamsInUse();
    // cardFromJson does not look at the keys from here on, so changing them in the JSON has no
    // effect on a card read from it.
    out["name"] = card.name();
    out["temperature_string"] = card.temperatureString();
    out["pci_link_description"] = card.pciLinkDescription();
    out["firmware_type_description"] = card.firmwareTypeDescription();
    out["firmware_version"] = card.firmwareVersion();
    out["requires_firmware_upgrade"] = card.requiresFirmwareUpgrade();
    return out;
}

// Errors of NetworkSettings::read are turned into CardJsonError, so that callers meet the same
// error type as for the other parts of a card.
NetworkSettingsPtr networkFromJson(const Json& value)
{
    try {
        return NetworkSettings::read(value, "network");
    } catch (const std::exception& e) {
        throw CardJsonError(e.what());
    }
}

// A missing key leaves the value of a default-constructed status, so an empty object is valid
// input.
CardPTPStatusPtr ptpStatusFromJson(const Json& value)
{
    requireObject(value, "\"ptp_status\"");
    auto status = std::make_shared<CardPTPStatus>();
    if (const Json* v = member(value, "status")) {
        // The range is checked before the cast; otherwise a number such as 9 would become a
        // PTPStatus without a name.
        status->setStatus(static_cast<PTPStatus>(integerIn(*v, "status", 0, 4)));
    }
    if (const Json* v = member(value, "current_date_time")) {
        status->setCurrentDateTime(real(*v, "current_date_time"));
    }
    if (const Json* v = member(value, "is_utc_time")) {
        status->setIsUtcTime(boolean(*v, "is_utc_time"));
    }
    if (const Json* v = member(value, "grand_master_id")) {
        status->setGrandMasterId(unsigned64(*v, "grand_master_id"));
    }
    return status;
}

// The ranges follow the width of the fields. Checking before the cast matters, because a cast
// alone would turn 256 into 0 and 200 into -56 for the signed intervals.
CardPTPConfigurationPtr ptpConfigurationFromJson(const Json& value)
{
    requireObject(value, "\"ptp_configuration\"");
    auto c = std::make_shared<CardPTPConfiguration>();
    if (const Json* v = member(value, "announce_receipt_timeout")) {
        c->setAnnounceReceiptTimeout(static_cast<std::uint8_t>(integerIn(*v, "announce_receipt_timeout", 0, 255)));
    }
    if (const Json* v = member(value, "domain_number")) {
        c->setDomainNumber(static_cast<std::uint8_t>(integerIn(*v, "domain_number", 0, 255)));
    }
    if (const Json* v = member(value, "log_announce_interval")) {
        c->setLogAnnounceInterval(static_cast<std::int8_t>(integerIn(*v, "log_announce_interval", -128, 127)));
    }
    if (const Json* v = member(value, "log_delay_req_interval")) {
        c->setLogDelayReqInterval(static_cast<std::int8_t>(integerIn(*v, "log_delay_req_interval", -128, 127)));
    }
    if (const Json* v = member(value, "unicast_delay_request")) {
        c->setUnicastDelayRequest(boolean(*v, "unicast_delay_request"));
    }
    if (const Json* v = member(value, "ip_tos")) {
        // The length of the array is not checked here. CardManager::applyNetworkAndPTPSettings
        // uses the first two entries and sends 0 for those that are missing.
        c->setIpTOS(bytes(*v, "ip_tos"));
    }
    if (const Json* v = member(value, "ip_ttl")) {
        c->setIpTTL(bytes(*v, "ip_ttl"));
    }
    return c;
}

// Missing keys keep the defaults of CardSlotFirmware. The firmware type is read as a full 64-bit
// number, while the id is a text of its own and is not derived from it.
CardSlotFirmwarePtr slotFromJson(const Json& value)
{
    requireObject(value, "a slot");
    auto slot = std::make_shared<CardSlotFirmware>();
    if (const Json* v = member(value, "firmware_type")) {
        slot->setFirmwareType(CardFirmwareType(unsigned64(*v, "firmware_type")));
    }
    if (const Json* v = member(value, "id")) {
        slot->setId(text(*v, "id"));
    }
    if (const Json* v = member(value, "build_date")) {
        slot->setBuildDate(text(*v, "build_date"));
    }
    if (const Json* v = member(value, "requires_upgrade")) {
        slot->setRequiresUpgrade(boolean(*v, "requires_upgrade"));
    }
    return slot;
}

// Builds a complete card even from an empty object: missing numbers, flags and texts get the
// fallbacks below, and missing parts get default objects. One value of the wrong type or range
// throws and the card is discarded.
BrimlowCardPtr cardFromJson(const Json& value)
{
    requireObject(value, "a card");
    auto card = std::make_shared<BrimlowCard>();
    const auto integer = [&](const char* key, int fallback) {
        const Json* v = member(value, key);
        return v ? static_cast<int>(integerIn(*v, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
                 : fallback;
    };
    const auto flag = [&](const char* key) {
        const Json* v = member(value, key);
        return v ? boolean(*v, key) : false;
    };
    const auto temperature = [&](const char* key) -> std::optional<double> {
        const Json* v = member(value, key);
        return v ? std::optional<double>(real(*v, key)) : std::nullopt;
    };
    const Json* id = member(value, "id");
    card->setId(id ? static_cast<std::uint8_t>(integerIn(*id, "id", 0, 255)) : 0);
    const Json* serial = member(value, "serial_number");
    card->setSerialNumber(serial ? text(*serial, "serial_number") : std::string());
    card->setHasWarning(flag("has_warning"));
    card->setIsConnected(flag("is_connected"));
    card->setHasFan(flag("has_fan"));
    const Json* primary = member(value, "primary_network");
    // The default carries a name, so that a card without network data still has two ports that can
    // be told apart.
    card->setPrimaryNetwork(primary ? networkFromJson(*primary) : NetworkSettings::initWithName("Primary Network"));
    const Json* secondary = member(value, "secondary_network");
    card->setSecondaryNetwork(secondary ? networkFromJson(*secondary)
                                        : NetworkSettings::initWithName("Secondary Network"));
    card->setCurrentTemperature(temperature("current_temperature"));
    card->setCriticalTemperature(temperature("critical_temperature"));
    card->setMaxTemperature(temperature("max_temperature"));
    const Json* lanes = member(value, "pci_link_lanes");
    // The fallback 0 is not reached here, because the key is known to be present. Its absence is
    // kept as an empty optional.
    card->setPciLinkLanes(lanes ? std::optional<int>(integer("pci_link_lanes", 0)) : std::nullopt);
    const Json* speed = member(value, "pci_link_speed");
    // The raw number is limited to 0 to 7 before it is mapped to a link speed.
    card->setPciLinkSpeed(speed ? pciLinkSpeedFromRaw(static_cast<std::uint32_t>(integerIn(*speed, "pci_link_speed", 0, 7)))
                                : std::nullopt);
    const Json* status = member(value, "ptp_status");
    card->setPtpStatus(status ? ptpStatusFromJson(*status) : std::make_shared<CardPTPStatus>());
    const Json* configuration = member(value, "ptp_configuration");
    card->setPtpConfiguration(configuration ? ptpConfigurationFromJson(*configuration)
                                            : std::make_shared<CardPTPConfiguration>());
    std::vector<CardSlotFirmwarePtr> slots;
    // A missing list gives a card without slots, while one bad slot rejects the whole card.
    if (const Json* v = member(value, "slot_contents")) {
        if (!v->is_array()) {
            throw CardJsonError("\"slot_contents\" is not an array");
        }
        for (const Json& item : *v) {
            slots.push_back(slotFromJson(item));
        }
    }
    card->setSlotContents(std::move(slots));
    card->setSelectedSlot(integer("selected_slot", 0));
    // Missing capacities fall back to 8 streams, whereas the counters of streams in use below fall
    // back to 0.
    card->setMaximumNumberOfVideoInputs(integer("maximum_number_of_video_inputs", 8));
    card->setMaximumNumberOfVideoOutputs(integer("maximum_number_of_video_outputs", 8));
    card->setMaximumNumberOfAudioInputs(integer("maximum_number_of_audio_inputs", 8));
    card->setMaximumNumberOfAudioOutputs(integer("maximum_number_of_audio_outputs", 8));
    card->setMaximumNumberOfAncillaryInputs(integer("maximum_number_of_ancillary_inputs", 8));
    card->setMaximumNumberOfAncillaryOutputs(integer("maximum_number_of_ancillary_outputs", 8));
    card->setTxVideoStreamsInUse(integer("tx_video_streams_in_use", 0));
    card->setRxVideoStreamsInUse(integer("rx_video_streams_in_use", 0));
    card->setTxAudioStreamsInUse(integer("tx_audio_streams_in_use", 0));
    card->setRxAudioStreamsInUse(integer("rx_audio_streams_in_use", 0));
    card->setTxVANCStreamsInUse(integer("tx_vanc_streams_in_use", 0));
    card->setRxVANCStreamsInUse(integer("rx_vanc_streams_in_use", 0));
    return card;
}

// All or nothing: a single card that cannot be written leaves no partial list. An empty vector
// gives "[]". The pointers in the vector must not be null.
std::optional<std::string> cardsJsonText(const std::vector<BrimlowCardPtr>& cards)
{
    try {
        OrderedJson list = OrderedJson::array();
        for (const auto& card : cards) {
            list.push_back(cardToJson(*card));
        }
        // dump also throws when a string is not valid UTF-8, which is why it stands inside the try
        // block.
        return list.dump(2);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace utility
