/*
 * Turns raw card readings into typed values and display texts, and holds the card model's less
 * simple setters. Raw numbers pass through the FromRaw functions, which refuse values without an
 * enumerator, and are then stored in the observable objects. The text functions read the fields
 * through their accessors and build a new string on each call. Firmware texts go through the
 * selected slot, and the temperature setters feed one shared warning latch. Card equality decides
 * whether replacing the card list tells observers.
 */
#include "apps/utility/cards/card_model.h"


#include <cmath>
#include <cstdio>
#include <ctime>

namespace utility {

// ---- Address texts --------------------------------------------------------

std::string ipv4String(std::uint32_t value, bool byteSwapped)
{
    // Example: 0x0100A8C0 swapped is 0xC0A80001, shown as 192.168.0.1.
    if (byteSwapped) {
        value = __builtin_bswap32(value);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                  value & 0xFF);
    return text;
}

std::string netmaskText(std::uint32_t prefix)
{
    // Zero needs its own branch because shifting a 32-bit value by 32 is undefined. Example for
    // the next branch: 24 shifts all ones left by 8, giving 0xFFFFFF00, or 255.255.255.0.
    if (prefix == 0) {
        return ipv4String(0, false);
    }
    if (prefix <= 32) {
        return ipv4String(~std::uint32_t(0) << (32 - prefix), false);
    }
    // The four bytes of the field in memory order.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&prefix);
    // Assembling the value byte by byte gives the same text on hosts of either byte order: FF FF
    // FF 00 in memory reads 255.255.255.0.
    return ipv4String((std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                          (std::uint32_t(bytes[2]) << 8) | bytes[3],
                      false);
}

// ---- Enumerations --------------------------------------------------------

std::optional<PTPStatus> ptpStatusFromRaw(std::uint32_t raw)
{
    // The cast itself would accept any 32-bit number, so this check is what keeps values without
    // an enumerator out; 5 gives nullopt.
    return raw <= 4 ? std::optional<PTPStatus>(static_cast<PTPStatus>(raw)) : std::nullopt;
}

std::string_view caseName(PTPStatus status)
{
    switch (status) {
    case PTPStatus::initialize:
        return "initialize";
    case PTPStatus::async:
        return "async";
    case PTPStatus::adjust:
        return "adjust";
    case PTPStatus::sync:
        return "sync";
    case PTPStatus::holdover:
        return "holdover";
    }
    return "initialize";
}

std::optional<PCILinkSpeed> pciLinkSpeedFromRaw(std::uint32_t raw)
{
    // The limit of 7 also keeps converted values inside the eight-entry rate table that
    // pciLinkColor indexes without a check.
    return raw <= 7 ? std::optional<PCILinkSpeed>(static_cast<PCILinkSpeed>(raw)) : std::nullopt;
}

CardFirmwareType::Kind CardFirmwareType::kind() const
{
    if (identifier_ == kCompressedProRes) {
        return Kind::compressedProRes;
    }
    if (identifier_ == kUncompressed) {
        return Kind::uncompressed;
    }
    return Kind::unknown;
}

std::string CardFirmwareType::description() const
{
    switch (kind()) {
    case Kind::compressedProRes:
        return "Compressed ProRes";
    case Kind::uncompressed:
        return "Uncompressed";
    case Kind::unknown:
        break;
    }
    char text[40];
    std::snprintf(text, sizeof text, "Unknown (0x%016llx)", static_cast<unsigned long long>(identifier_));
    return text;
}

// ---- Parts of a card ------------------------------------------------------

std::string CardPTPStatus::currentDateTimeString() const
{
    // Read through the accessors, so that a view drawing this text is told
    // when the time or the time base changes.
    const double unixSeconds = std::floor(currentDateTime() + kReferenceDateFrom1970);
    std::tm parts{};
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    char text[64] = "";
    if (std::isfinite(unixSeconds) && ::gmtime_r(&seconds, &parts) != nullptr) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    // The suffix is a label and no offset is applied here: the same stored time gives the same
    // digits under either time base.
    return std::string(text) + (isUtcTime() ? " (UTC)" : " (TAI)");
}

std::string CardPTPStatus::grandMasterIdString() const
{
    const std::uint64_t id = grandMasterId();
    if (id == 0) {
        return "N/A";
    }
    char hex[17];
    // Padding to 16 digits guarantees the eight pairs cut below: 0x1B19FFFE000001 becomes
    // 00:1B:19:FF:FE:00:00:01.
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            text += ':';
        }
        text.append(hex + 2 * i, 2);
    }
    return text;
}

void CardPTPConfiguration::setIpTOSAt(std::size_t index, std::uint8_t value)
{
    if (index < ipTOS_.size()) {
        change("ipTOS", [&] { ipTOS_[index] = value; });
    }
}

void CardPTPConfiguration::setIpTTLAt(std::size_t index, std::uint8_t value)
{
    if (index < ipTTL_.size()) {
        change("ipTTL", [&] { ipTTL_[index] = value; });
    }
}

std::string CardSlotFirmware::version() const
{
    const std::string& date = buildDate();
    // Nine characters is the least that leaves something after the dot. Example: 202401151230
    // becomes 20240115.1230.
    if (date.size() < 9) {
        return {};
    }
    return date.substr(0, 8) + "." + date.substr(8);
}

// ---- The card ----------------------------------------------------------

void BrimlowCard::setCurrentTemperature(std::optional<double> value)
{
    // Store first: updateWarning judges the stored field, not the argument.
    assign(currentTemperature_, value, "currentTemperature");
    updateWarning();
}

void BrimlowCard::setCriticalTemperature(std::optional<double> value)
{
    assign(criticalTemperature_, value, "criticalTemperature");
    updateWarning();
}

void BrimlowCard::setMaxTemperature(std::optional<double> value)
{
    assign(maxTemperature_, value, "maxTemperature");
    updateWarning();
}

void BrimlowCard::updateWarning()
{
    // Once set, the warning survives cooling: 85 followed by 60 leaves it on until
    // setHasWarning(false) is called. The critical and maximum readings trigger this check but do
    // not move the fixed limit of 80, and a missing current temperature raises nothing.
    if (hasWarning_) {
        return;
    }
    setHasWarning(currentTemperature_.has_value() && *currentTemperature_ >= 80.0);
}

std::string BrimlowCard::name() const
{
    return std::string("ZIRTAL") + (hasFan() ? "F" : "") + " (" + serialNumber() + ")";
}

std::string BrimlowCard::temperatureString() const
{
    const std::optional<double>& temperature = currentTemperature();
    if (!temperature) {
        return "N/A";
    }
    char text[64];
    // Fahrenheit is computed from the unrounded reading and each number is rounded by itself, so
    // 45.4 shows as 45 and 114.
    std::snprintf(text, sizeof text, "%.0f\u00B0C / %.0f\u00B0F", *temperature, *temperature * 9.0 / 5.0 + 32.0);
    return text;
}

std::string BrimlowCard::pciLinkDescription() const
{
    const auto& linkSpeed = pciLinkSpeed();
    const auto& lanes = pciLinkLanes();
    if (!linkSpeed || !lanes) {
        return "N/A";
    }
    const auto speed = static_cast<std::uint32_t>(*linkSpeed);
    // The enumerator's number doubles as the PCIe generation: speed16GTs is 4, so eight lanes read
    // "PCIe Gen4 x8". An unknown speed shows "Gen?".
    return "PCIe Gen" + (speed == 0 ? std::string("?") : std::to_string(speed)) + " x" + std::to_string(*lanes);
}

BrimlowCard::LinkColor BrimlowCard::pciLinkColor() const
{
    const auto& linkSpeed = pciLinkSpeed();
    const auto& lanes = pciLinkLanes();
    if (!linkSpeed || !lanes) {
        return LinkColor::secondaryLabel;
    }
    // Megatransfers per second for one lane, in the order of PCILinkSpeed; the two must change
    // together. Multiplied by the lanes, Gen4 x16 gives 256000 (green), Gen3 x8 gives 64000
    // (orange) and Gen3 x4 gives 32000 (red). An unknown speed counts as 0 and so is red.
    static constexpr long long kPerLane[] = {0, 2500, 5000, 8000, 16000, 32000, 64000, 128000};
    const long long rate = kPerLane[static_cast<std::uint32_t>(*linkSpeed)] * *lanes;
    if (rate >= 256000) {
        return LinkColor::green;
    }
    return rate >= 64000 ? LinkColor::orange : LinkColor::red;
}

const CardSlotFirmware* BrimlowCard::selectedSlotFirmware() const
{
    const int slot = selectedSlot();
    const auto& slots = slotContents();
    // The negative test must come before the cast, which would turn -1 into a huge index. The
    // returned pointer is borrowed from the slot list, so it must not be kept across a
    // setSlotContents call.
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) {
        return nullptr;
    }
    return slots[static_cast<std::size_t>(slot)].get();
}

std::string BrimlowCard::firmwareTypeDescription() const
{
    const CardSlotFirmware* firmware = selectedSlotFirmware();
    return firmware != nullptr ? firmware->firmwareType().description() : "N/A";
}

std::string BrimlowCard::firmwareVersion() const
{
    const CardSlotFirmware* firmware = selectedSlotFirmware();
    // "N/A" means that no slot matches the selection; a slot whose build date is too short gives
    // an empty text instead.
    return firmware != nullptr ? firmware->version() : "N/A";
}

bool BrimlowCard::requiresFirmwareUpgrade() const
{
    // Looks at every slot, not just the selected one. Entries must not be null, as they are
    // dereferenced unchecked.
    for (const auto& slot : slotContents()) {
        if (slot->requiresUpgrade()) {
            return true;
        }
    }
    return false;
}

bool BrimlowCard::operator==(const BrimlowCard& other) const
{
    // The name contains the serial number and the fan mark, so a change in either makes cards
    // unequal. Temperatures, network, PTP and slot contents are left out.
    return id_ == other.id_ && name() == other.name() && isConnected_ == other.isConnected_;
}

void GlobalSettings::setCards(std::vector<BrimlowCardPtr> cards)
{
    bool same = cards.size() == cards_.size();
    // Compares position by position, so a reordered list counts as different. Starting from the
    // size comparison keeps the index valid in both lists, and no entry may be null.
    for (std::size_t i = 0; same && i < cards.size(); ++i) {
        same = *cards[i] == *cards_[i];
    }
    if (same) {
        // Equal lists are still replaced, without a notification: the settings then hold the new
        // card objects, whose other readings may differ from the old ones.
        cards_ = std::move(cards);
    } else {
        change("cards", [&] { cards_ = std::move(cards); });
    }
}

}  // namespace utility
