/*
 * Turns a JSON card description into checked CardDescription values, or makes default ones.
 * loadCards reads a file and passes its text to parseCards, which accepts either a bare array or
 * an object holding "cards" and converts the entries in order. Each entry starts from the defaults
 * for its position, and the members present override them. The helpers report trouble by throwing
 * ParseError with the path of the bad member; parseCards catches it and returns nullopt with the
 * message, so a bad entry rejects the whole list.
 */
#include "sim/card/description.h"
#include "platform/base/file_stream.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/bounded_json.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultChipIdBase = 0x00c0ffee00000000ULL;
constexpr unsigned kFirstBus = 3;

// Internal to this parser: parseCards catches it and turns it into the caller's error text.
struct ParseError {
    std::string message;
};

// Accepts a JSON integer or a text that parseNumber can read, which lets descriptions write hex
// such as "0x17". Fractions, null and other types are refused, and max itself is still allowed.
std::uint64_t number(const json& value, const std::string& where, std::uint64_t max)
{
    std::uint64_t result = 0;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and reading one above INT64_MAX as signed would make it look negative.
    if (value.is_number_unsigned()) {
        result = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) {
            throw ParseError{where + ": negative value"};
        }
        result = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else if (value.is_string()) {
        if (!parseNumber(value.get<std::string>(), result)) {
            throw ParseError{where + ": not a number: \"" + value.get<std::string>() + "\""};
        }
    } else {
        throw ParseError{where + ": expected a number"};
    }
    if (result > max) {
        throw ParseError{fmt::format("{}: {} is above {}", where, result, max)};
    }
    return result;
}

std::int64_t signedNumber(const json& value, const std::string& where)
{
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        bool negative = !text.empty() && text[0] == '-';
        std::uint64_t magnitude = 0;
        // parseNumber refuses signs, so the minus is stripped first: "-0x10" becomes 16 and then
        // -16, while "--5" and a lone "-" fail. The INT64_MAX limit keeps both the cast and the
        // negation in range, so the text form of INT64_MIN is refused.
        if (!parseNumber(negative ? text.substr(1) : text, magnitude)
            || magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
            throw ParseError{where + ": not a number: \"" + text + "\""};
        }
        return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    }
    throw ParseError{where + ": expected an integer"};
}

bool boolean(const json& value, const std::string& where)
{
    if (!value.is_boolean()) {
        throw ParseError{where + ": expected true or false"};
    }
    return value.get<bool>();
}

// Refuses unknown members so that a misspelled name is an error instead of a silently kept
// default. It also proves the value is an object, which the contains and [] calls after it depend
// on.
void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys)
{
    if (!object.is_object()) {
        throw ParseError{where + ": expected an object"};
    }
    for (const auto& item : object.items()) {
        bool known = false;
        for (const char* key : keys) {
            if (item.key() == key) {
                known = true;
                break;
            }
        }
        if (!known) {
            throw ParseError{where + ": unknown member \"" + item.key() + "\""};
        }
    }
}

RegisterPreset preset(const json& object, const std::string& where)
{
    onlyKeys(object, where, {"function", "bar", "offset", "value"});
    RegisterPreset result;
    // Optional members are tested with contains first, because [] on a const json object must not
    // be used with a missing key.
    if (object.contains("function")) {
        result.deviceId = static_cast<std::uint16_t>(number(object["function"], where + ".function", 0xFFFF));
        if (result.deviceId != kSt2110DeviceId && result.deviceId != kCopyEngineDeviceId) {
            throw ParseError{where + ".function: expected 22 (0x16) or 23 (0x17)"};
        }
    }
    if (object.contains("bar")) {
        result.bar = static_cast<std::uint32_t>(number(object["bar"], where + ".bar", 1));
    }
    if (!object.contains("offset") || !object.contains("value")) {
        throw ParseError{where + ": \"offset\" and \"value\" are required"};
    }
    result.offset = number(object["offset"], where + ".offset", UINT32_MAX);
    // Applies to wide presets too, so a 64-bit value may start at offset 4.
    if (result.offset % 4 != 0) {
        throw ParseError{where + ".offset: not a multiple of 4"};
    }
    result.value = number(object["value"], where + ".value", UINT64_MAX);
    // The width follows from the value alone: 0xFFFFFFFF gives a 32-bit write, 0x100000000 a
    // 64-bit one. A small value therefore leaves the upper half of a 64-bit register unwritten.
    result.wide = result.value > UINT32_MAX;
    return result;
}

CardDescription card(const json& object, unsigned index)
{
    const std::string where = fmt::format("cards[{}]", index);
    onlyKeys(object, where,
             {"chip_id", "design_id", "fpga_date", "fpga_version", "bus", "slot_name", "tunnelled",
              "tunnel_guid", "pci_link", "links", "ptp",
              "hps2host_rsp", "capabilities", "frame_pulse_generator", "registers"});
    // Taking the last of index + 1 defaults gives this position's own values: index 2 starts with
    // bus 5 and "Slot-3". Members left out below keep them.
    CardDescription result = defaultCards(index + 1).back();
    if (object.contains("chip_id")) {
        result.chipId = number(object["chip_id"], where + ".chip_id", UINT64_MAX);
    }
    if (object.contains("design_id")) {
        result.designId = number(object["design_id"], where + ".design_id", UINT64_MAX);
    }
    if (object.contains("fpga_date")) {
        result.fpgaDate = number(object["fpga_date"], where + ".fpga_date", UINT64_MAX);
    }
    if (object.contains("fpga_version")) {
        result.fpgaVersion = number(object["fpga_version"], where + ".fpga_version", UINT64_MAX);
    }
    if (object.contains("bus")) {
        result.bus = static_cast<std::uint8_t>(number(object["bus"], where + ".bus", 255));
    }
    if (object.contains("slot_name")) {
        if (!object["slot_name"].is_string()) {
            throw ParseError{where + ".slot_name: expected a text"};
        }
        result.slotName = object["slot_name"].get<std::string>();
    }
    if (object.contains("tunnelled")) {
        result.tunnelled = boolean(object["tunnelled"], where + ".tunnelled");
    }
    if (object.contains("tunnel_guid")) {
        result.tunnelGuid = number(object["tunnel_guid"], where + ".tunnel_guid", UINT64_MAX);
    }
    if (object.contains("pci_link")) {
        const json& link = object["pci_link"];
        onlyKeys(link, where + ".pci_link", {"width", "speed"});
        if (link.contains("width")) {
            result.linkWidth = static_cast<std::uint8_t>(number(link["width"], where + ".pci_link.width", 32));
        }
        if (link.contains("speed")) {
            result.linkSpeed = static_cast<std::uint8_t>(number(link["speed"], where + ".pci_link.speed", 15));
        }
    }
    if (object.contains("links")) {
        const json& links = object["links"];
        // The array is positional, so both entries are required; a single one is refused instead
        // of being taken as the primary.
        if (!links.is_array() || links.size() != 2) {
            throw ParseError{where + ".links: expected [primary, secondary]"};
        }
        result.primaryLinkUp = boolean(links[0], where + ".links[0]");
        result.secondaryLinkUp = boolean(links[1], where + ".links[1]");
    }
    if (object.contains("ptp")) {
        const json& ptp = object["ptp"];
        onlyKeys(ptp, where + ".ptp", {"offset_ns", "running", "state"});
        if (ptp.contains("offset_ns")) {
            result.ptpOffsetNs = signedNumber(ptp["offset_ns"], where + ".ptp.offset_ns");
        }
        if (ptp.contains("running")) {
            result.ptpRunning = boolean(ptp["running"], where + ".ptp.running");
        }
        if (ptp.contains("state")) {
            // The limit of 15 matches the four-bit PTP field of the response register, so no
            // accepted state is cut when the card packs it.
            result.ptpState = static_cast<std::uint8_t>(number(ptp["state"], where + ".ptp.state", 15));
        }
    }
    if (object.contains("hps2host_rsp")) {
        // The link and PTP bits of this value have no effect on the card: CopyEngineFunction
        // replaces them with the "links" and "ptp" settings.
        result.hps2hostRsp = number(object["hps2host_rsp"], where + ".hps2host_rsp", UINT64_MAX);
    }
    if (object.contains("capabilities")) {
        result.capabilities =
            static_cast<std::uint32_t>(number(object["capabilities"], where + ".capabilities", UINT32_MAX));
    }
    if (object.contains("frame_pulse_generator")) {
        result.framePulseGenerator = boolean(object["frame_pulse_generator"], where + ".frame_pulse_generator");
    }
    if (object.contains("registers")) {
        const json& registers = object["registers"];
        if (!registers.is_array()) {
            throw ParseError{where + ".registers: expected an array"};
        }
        for (std::size_t i = 0; i < registers.size(); ++i) {
            // Order is kept, and Card::applyPresets writes in that order, so of two presets for
            // one offset the later is written last. The index goes into the path, giving messages
            // such as "cards[0].registers[2].offset: not a multiple of 4".
            result.registers.push_back(preset(registers[i], fmt::format("{}.registers[{}]", where, i)));
        }
    }
    return result;
}

}  // namespace

bool parseNumber(const std::string& text, std::uint64_t& value)
{
    // strtoull itself would skip spaces and accept signs, turning "-1" into the largest 64-bit
    // value, so these are refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // The base is fixed at 10 unless there is a 0x prefix, so "010" reads as 10 and not as octal
    // 8. A bare "0x" stays decimal and fails at the x.
    int base = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
        if (digits.empty() || digits[0] == '-' || digits[0] == '+'
            || std::isspace(static_cast<unsigned char>(digits[0]))) {
            return false;
        }
    }
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(digits.c_str(), &end, base);
    // Refuses overflow such as "18446744073709551616", text without digits, and trailing
    // characters as in "12abc". The caller's value is left untouched on each failure.
    if (errno != 0 || end == digits.c_str() || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

std::vector<CardDescription> defaultCards(unsigned count)
{
    std::vector<CardDescription> cards(count);
    for (unsigned i = 0; i < count; ++i) {
        // Ids count from base + 1 and buses from 3, so the defaults for the 64 cards parseCards
        // permits are distinct, with buses 3 to 66. The 8-bit bus would wrap to 0 at i = 253.
        cards[i].chipId = kDefaultChipIdBase + i + 1;
        cards[i].bus = static_cast<std::uint8_t>(kFirstBus + i);
        cards[i].slotName = fmt::format("Slot-{}", i + 1);
    }
    return cards;
}

std::optional<std::vector<CardDescription>> parseCards(const std::string& jsonText, std::string* error)
{
    auto fail = [&](const std::string& message) -> std::optional<std::vector<CardDescription>> {
        if (error != nullptr) {
            *error = message;
        }
        return std::nullopt;
    };
    json document = platform::base::parseBoundedJsonOrDiscarded(jsonText);
    if (document.is_discarded()) {
        return fail("card description: not valid JSON");
    }
    try {
        // The pointer refers into document or to document itself, which avoids copying the list.
        const json* list = &document;
        if (document.is_object()) {
            onlyKeys(document, "card description", {"cards"});
            // The check has to come first: document is not const, so [] on a missing key would
            // insert a null member.
            if (!document.contains("cards")) {
                throw ParseError{"card description: missing \"cards\""};
            }
            list = &document["cards"];
        }
        if (!list->is_array()) {
            throw ParseError{"card description: \"cards\" must be an array"};
        }
        if (list->empty() || list->size() > 64) {
            throw ParseError{"card description: expected 1 to 64 cards"};
        }
        std::vector<CardDescription> cards;
        std::set<std::uint8_t> buses;
        std::set<std::uint64_t> chipIds;
        for (std::size_t i = 0; i < list->size(); ++i) {
            cards.push_back(card((*list)[i], static_cast<unsigned>(i)));
            // Tested after defaults are filled in, so a given bus can clash with a default one: if
            // card 0 asks for bus 4 and card 1 names none, card 1 also gets 4 and the list is
            // refused.
            if (!buses.insert(cards.back().bus).second) {
                throw ParseError{fmt::format("cards[{}].bus: bus {} is used twice", i, cards.back().bus)};
            }
            if (!chipIds.insert(cards.back().chipId).second) {
                throw ParseError{fmt::format("cards[{}].chip_id: chip id 0x{:x} is used twice", i,
                                             cards.back().chipId)};
            }
        }
        return cards;
    } catch (const ParseError& e) {
        return fail(e.message);
    } catch (const json::exception& e) {
        return fail(std::string("card description: ") + e.what());
    }
}

std::optional<std::vector<CardDescription>> loadCards(const std::string& path, std::string* error)
{
    // Binary mode hands the bytes to the parser without newline translation. A file that cannot be
    // opened gets its own message, separate from those about its content.
    platform::base::InputFile in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = "cannot open card description " + path;
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseCards(text.str(), error);
}

}  // namespace sim
