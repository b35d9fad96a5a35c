/*
 * Holds the table of control commands, runs requests against it and supplies the argument checks
 * the handlers share. replyToLine() takes one line of text, checks its nesting, parses it and
 * passes it to CommandTable::execute(), which finds the handler by "cmd" and runs it on the
 * simulator. Handlers report a refusal by throwing CommandError; execute() turns it into a reply
 * with "ok" false, so the client gets an answer either way. The table's mutex guards only the list
 * of commands, not the cards the handlers work on. addDefaultCommands() fills the table and
 * belongs before the first request.
 */
#include "sim/control/commands.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/bounded_json.h"
#include "sim/card/simulator.h"
#include "sim/control/boot_commands.h"
#include "sim/control/hps_commands.h"
#include "sim/control/media_commands.h"
#include "sim/control/passthrough_commands.h"

namespace sim::control {

namespace {

// One request moves at most this much host memory (bytes).
constexpr std::uint64_t kMaxDmaBytes = 65536;

// Takes a JSON integer or a text that parseNumber() can read, so a command-line client may send
// "0x16" for 22. Fractions, booleans, null and nested values are refused. The limit is checked
// last, whatever form the number came in, so callers can pick `max` to make a later narrowing cast
// exact.
std::uint64_t toNumber(const Json& value, const char* name, std::uint64_t max)
{
    std::uint64_t result = 0;
    // Tested before is_number_integer(), which is true for unsigned values too: reading 2^63 or
    // more as a signed number would make it look negative.
    if (value.is_number_unsigned()) {
        result = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) {
            throw CommandError(fmt::format("\"{}\" must not be negative", name));
        }
        result = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else if (value.is_string()) {
        if (!parseNumber(value.get<std::string>(), result)) {
            throw CommandError(fmt::format("\"{}\" is not a number: {}", name, value.get<std::string>()));
        }
    } else {
        throw CommandError(fmt::format("\"{}\" must be a number", name));
    }
    if (result > max) {
        throw CommandError(fmt::format("\"{}\" must be at most {}", name, max));
    }
    return result;
}

// Texts are compared exactly, in lower case: "on" is true, "On" is refused. The texts "up" and
// "down" are there for the "link" command.
bool toBool(const Json& value, const char* name)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text == "true" || text == "on" || text == "up" || text == "1") {
            return true;
        }
        if (text == "false" || text == "off" || text == "down" || text == "0") {
            return false;
        }
    }
    // Only the integers 0 and 1 stand for a truth value; 2 or 1.0 falls through to the error.
    if (value.is_number_integer() && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1)) {
        return value.get<std::int64_t>() == 1;
    }
    throw CommandError(fmt::format("\"{}\" must be true or false", name));
}

PciFunction& functionArgument(Card& card, const Json& request)
{
    // Without "function" the request goes to the ST 2110 function. The limit of 0xFFFF keeps the
    // cast to 16 bits below exact, so a large number can't shrink into a valid id.
    const std::uint64_t id = optionalNumber(request, "function", 0xFFFF).value_or(kSt2110DeviceId);
    // The PCI function number (0, 1) names the function as well as its id.
    const std::uint16_t deviceId = id == 0 ? kSt2110DeviceId : id == 1 ? kCopyEngineDeviceId
                                                                        : static_cast<std::uint16_t>(id);
    PciFunction* function = card.function(deviceId);
    if (function == nullptr) {
        throw CommandError("\"function\" must be 22 (0x16) or 23 (0x17), or the function number 0 or 1");
    }
    return *function;
}

// The names are matched first; other text goes on to toNumber(), so "1" means port 1 and an
// unknown word is refused as not a number. The result is 0 or 1.
unsigned portArgument(const Json& request)
{
    if (!request.contains("port")) {
        throw CommandError("missing \"port\" (0, 1, \"primary\" or \"secondary\")");
    }
    const Json& port = request["port"];
    if (port.is_string() && port.get<std::string>() == "primary") {
        return 0;
    }
    if (port.is_string() && port.get<std::string>() == "secondary") {
        return 1;
    }
    return static_cast<unsigned>(toNumber(port, "port", 1));
}

// Reads pairs of hex digits, with spaces, colons and dashes dropped wherever they stand:
// "01:0a-ff" becomes "010aff" and then the bytes 1, 10 and 255. The evenness test counts what
// remains after that. Empty text gives no bytes, and a leading "0x" is refused because x is no hex
// digit.
std::vector<std::uint8_t> fromHex(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;
        }
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) {
        throw CommandError("\"data\" must be an even number of hex digits");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint64_t value = 0;
        // Both characters are checked here so that acceptance doesn't depend on what else
        // parseNumber() may read after "0x". The cast to unsigned char is needed because
        // isxdigit() is undefined for a negative char.
        if (!std::isxdigit(static_cast<unsigned char>(digits[i]))
            || !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))
            || !parseNumber("0x" + digits.substr(i, 2), value)) {
            throw CommandError("\"data\" must be hex digits");
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Two lower-case digits for each byte, with the leading zero kept: 10 and 255 give "0aff".
// fromHex() reads the result back to the same bytes.
std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += fmt::format("{:02x}", b);
    }
    return text;
}

Json cardSummary(Card& card)
{
    const CardDescription& d = card.description();
    CopyEngineFunction& ce = card.copyEngine();
    std::uint32_t linkStatus = 0;
    // Reads the 16-bit Link Status register, at 0x12 in the PCI Express capability. Its low four
    // bits are the speed code and the six above them the lane count: 0x0083 gives speed 3 and
    // width 8 in the reply below.
    card.st2110().configRead(kPcieCapabilityOffset + 0x12, 2, linkStatus);
    return Json{
        {"card", card.index()},
        {"bus", d.bus},
        {"chip_id", hex(d.chipId)},
        {"slot_name", d.slotName},
        {"links", Json::array({ce.linkUp(0), ce.linkUp(1)})},
        {"ptp",
         {{"offset_ns", card.ptpClock().offset()},
          {"running", card.ptpClock().running()},
          {"state", ce.ptpState()}}},
        {"pci_link", {{"width", (linkStatus >> 4) & 0x3F}, {"speed", linkStatus & 0xF}}},
        {"hps2host_rsp", ce.response()},
        {"frame_pulse_generator", card.framePulseGenerator()},
        {"iommu", {{"faults", card.iommu().faultCount()}, {"mappings", card.iommu().mappingCount()}}},
    };
}

// Vectors that never fired are left out to keep the reply short, so a missing vector means 0.
// Counts of 0, 3, 0 and 1 give {"1": 3, "3": 1}; the keys are text because JSON object keys must
// be.
Json functionCounters(const PciFunction& function)
{
    const PciFunction::Counters c = function.counters();
    Json vectors = Json::object();
    for (std::size_t v = 0; v < c.interrupts.size(); ++v) {
        if (c.interrupts[v] != 0) {
            vectors[std::to_string(v)] = c.interrupts[v];
        }
    }
    return Json{{"refused_accesses", c.refusedAccesses},
                {"dropped_interrupts", c.droppedInterrupts},
                {"resets", c.resets},
                {"interrupts", vectors}};
}

// Registers the commands that work on the card itself. Each handler receives the simulator and the
// request and captures nothing, so it can run for several clients without state of its own.
// Handlers read arguments through the shared helpers, which throw before a bad value reaches the
// card.
void addBuiltins(CommandTable& table)
{
    table.add("list", "list the cards and their state", [](Simulator& simulator, const Json&) {
        Json cards = Json::array();
        for (std::size_t i = 0; i < simulator.cardCount(); ++i) {
            cards.push_back(cardSummary(*simulator.card(i)));
        }
        return Json{{"cards", cards}};
    });

    table.add("link", "card=N port=0|1|primary|secondary up=true|false: a port's link",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  const unsigned port = portArgument(request);
                  // boolArgument() runs before setLinkUp() is entered, so a missing or bad "up"
                  // leaves the link as it was.
                  card.copyEngine().setLinkUp(port, boolArgument(request, "up"));
                  return Json{{"links", Json::array({card.copyEngine().linkUp(0), card.copyEngine().linkUp(1)})}};
              });

    table.add("ptp",
              "card=N [offset_ns=NS] [running=true|false] [state=0..15]: the PTP clock (TAI = realtime "
              "+ 37 s + offset) and the PTP state shown in the response register",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  // The three settings are optional and independent. With none of them the command
                  // only reads, since the reply is always taken from the card after the changes.
                  if (request.contains("offset_ns")) {
                      card.ptpClock().setOffset(signedArgument(request, "offset_ns"));
                  }
                  if (auto running = optionalBool(request, "running")) {
                      card.ptpClock().setRunning(*running);
                  }
                  if (auto state = optionalNumber(request, "state", 15)) {
                      card.copyEngine().setPtpState(static_cast<std::uint8_t>(*state));
                  }
                  const PtpTime now = card.ptpClock().now();
                  return Json{{"offset_ns", card.ptpClock().offset()},
                              {"running", card.ptpClock().running()},
                              {"state", card.copyEngine().ptpState()},
                              {"tai_ns", now.totalNanoseconds()}};
              });

    table.add("framepulse",
              "card=N (bit=B | bits=[B,...]) [value=V] | generator=true|false: raise frame-pulse bits "
              "(value defaults to the current PTP time, seconds << 32 | ns) or run the frame-rate pulses",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  if (auto generator = optionalBool(request, "generator")) {
                      card.setFramePulseGenerator(*generator);
                  }
                  std::vector<unsigned> bits;
                  // "bit" and "bits" may come together: both end up in one list, with "bit" first.
                  // The limit of 31 applies to each entry of the array as well.
                  if (request.contains("bit")) {
                      bits.push_back(static_cast<unsigned>(numberArgument(request, "bit", 31)));
                  }
                  if (request.contains("bits")) {
                      if (!request["bits"].is_array()) {
                          throw CommandError("\"bits\" must be an array");
                      }
                      for (const Json& bit : request["bits"]) {
                          bits.push_back(static_cast<unsigned>(toNumber(bit, "bits", 31)));
                      }
                  }
                  // An empty "bits" array counts as no bits, so on its own it is refused here;
                  // together with "generator" it passes.
                  if (bits.empty() && !request.contains("generator")) {
                      throw CommandError("give \"bit\", \"bits\" or \"generator\"");
                  }
                  // Fixed once before the loop, so all bits of one request carry the same value;
                  // reading the clock for each bit would give them different times. The reply
                  // includes it even when only the generator was switched and no pulse was raised.
                  const std::uint64_t value =
                      optionalNumber(request, "value").value_or(card.ptpClock().now().packed());
                  std::vector<std::pair<unsigned, std::uint64_t>> pulses;
                  for (unsigned bit : bits) {
                      pulses.emplace_back(bit, value);
                  }
                  // The bits are handed over in a single call, and not at all when only
                  // "generator" was given.
                  if (!pulses.empty()) {
                      card.st2110().raiseFramePulses(pulses);
                  }
                  return Json{{"value", value}, {"generator", card.framePulseGenerator()}};
              });

    table.add("read", "card=N [function=22|23] bar=0|1 offset=O [width=32|64]: read a register",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  PciFunction& function = functionArgument(card, request);
                  const auto bar = static_cast<std::uint32_t>(numberArgument(request, "bar", 5));
                  const std::uint64_t offset = numberArgument(request, "offset");
                  const std::uint64_t width = optionalNumber(request, "width", 64).value_or(32);
                  // The limit of 64 above still lets through widths such as 8 or 48, so the two
                  // valid ones are checked by name. The register call takes bytes: 32 becomes 4
                  // and 64 becomes 8.
                  if (width != 32 && width != 64) {
                      throw CommandError("\"width\" must be 32 or 64");
                  }
                  std::uint64_t value = 0;
                  if (!function.read(bar, offset, static_cast<unsigned>(width / 8), value)) {
                      throw CommandError(fmt::format("no register at BAR {} offset {}", bar, hex(offset)));
                  }
                  return Json{{"value", value}, {"hex", hex(value)}};
              });

    table.add("write", "card=N [function=22|23] bar=0|1 offset=O value=V [width=32|64]: write a register",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  PciFunction& function = functionArgument(card, request);
                  const auto bar = static_cast<std::uint32_t>(numberArgument(request, "bar", 5));
                  const std::uint64_t offset = numberArgument(request, "offset");
                  const std::uint64_t width = optionalNumber(request, "width", 64).value_or(32);
                  if (width != 32 && width != 64) {
                      throw CommandError("\"width\" must be 32 or 64");
                  }
                  // The limit follows the width, so 0x100000000 with a width of 32 is refused
                  // instead of being cut to 0 on its way to the register.
                  const std::uint64_t value =
                      numberArgument(request, "value", width == 32 ? UINT32_MAX : UINT64_MAX);
                  if (!function.write(bar, offset, static_cast<unsigned>(width / 8), value)) {
                      throw CommandError(fmt::format("no register at BAR {} offset {}", bar, hex(offset)));
                  }
                  return Json::object();
              });

    table.add("config_read", "card=N [function=22|23] offset=O [width=1|2|4]: read configuration space",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  PciFunction& function = functionArgument(card, request);
                  const auto offset = static_cast<std::uint32_t>(numberArgument(request, "offset", kConfigSize - 1));
                  const auto width = static_cast<unsigned>(optionalNumber(request, "width", 4).value_or(4));
                  std::uint32_t value = 0;
                  // The argument limits only bound offset and width one by one. Whether the two
                  // fit together, and whether the width is a usable one, is left to configRead(),
                  // whose refusal becomes the error.
                  if (!function.configRead(offset, width, value)) {
                      throw CommandError("bad configuration-space width or offset");
                  }
                  return Json{{"value", value}, {"hex", hex(value)}};
              });

    table.add("rsp", "card=N [value=V]: the HPS-to-host response register (set it whole, or read it)",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  // With "value" the whole register is replaced; the reply then reads it back, so
                  // both forms of the command answer alike.
                  if (auto value = optionalNumber(request, "value")) {
                      card.copyEngine().setResponse(*value);
                  }
                  const std::uint64_t value = card.copyEngine().response();
                  return Json{{"value", value}, {"hex", hex(value)}};
              });

    table.add("pci_link", "card=N width=LANES speed=CODE: the PCIe link both functions report",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  card.setPciLink(static_cast<std::uint8_t>(numberArgument(request, "width", 32)),
                                  static_cast<std::uint8_t>(numberArgument(request, "speed", 15)));
                  return Json::object();
              });

    table.add("iommu", "card=N: IOMMU fault count, live mappings and the latest faults",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  Json recent = Json::array();
                  for (const Iommu::Fault& fault : card.iommu().recentFaults()) {
                      recent.push_back({{"address", fault.deviceAddress},
                                        {"hex", hex(fault.deviceAddress)},
                                        {"length", fault.length},
                                        {"write", fault.write},
                                        {"who", fault.who},
                                        {"reason", fault.reason}});
                  }
                  return Json{{"faults", card.iommu().faultCount()},
                              {"mappings", card.iommu().mappingCount()},
                              {"recent", recent}};
              });

    table.add("counters", "card=N: per-function access and interrupt counters, ancillary engine counters",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  const AncEngine::Counters anc = card.st2110().anc().counters();
                  return Json{{"st2110", functionCounters(card.st2110())},
                              {"copy_engine", functionCounters(card.copyEngine())},
                              {"anc",
                               {{"tx_descriptors", anc.txDescriptors},
                                {"tx_refused", anc.txRefused},
                                {"tx_packets", anc.txPackets},
                                {"rx_packets", anc.rxPackets},
                                {"rx_descriptors", anc.rxDescriptors},
                                {"dma_faults", anc.dmaFaults},
                                {"dma_blocked", anc.dmaBlocked}}}};
              });

    table.add("dma_read", "card=N address=A length=L: read host memory as the card does (by device address)",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  const std::uint64_t address = numberArgument(request, "address");
                  // The length is limited before the buffer is made, so a request can't make the
                  // simulator allocate more than 65536 bytes here.
                  const std::uint64_t length = numberArgument(request, "length", kMaxDmaBytes);
                  std::vector<std::uint8_t> bytes(length);
                  if (!card.iommu().read(address, bytes.data(), bytes.size(), "control socket")) {
                      throw CommandError("IOMMU fault at " + hex(address));
                  }
                  return Json{{"data", toHex(bytes)}};
              });

    table.add("dma_write", "card=N address=A data=HEX: write host memory as the card does (by device address)",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  const std::uint64_t address = numberArgument(request, "address");
                  const std::vector<std::uint8_t> bytes = fromHex(textArgument(request, "data"));
                  // The limit counts decoded bytes, not characters: 65536 bytes are 131072 hex
                  // digits, plus any separators.
                  if (bytes.size() > kMaxDmaBytes) {
                      throw CommandError(fmt::format("\"data\" is longer than {} bytes", kMaxDmaBytes));
                  }
                  if (!card.iommu().write(address, bytes.data(), bytes.size(), "control socket")) {
                      throw CommandError("IOMMU fault at " + hex(address));
                  }
                  return Json::object();
              });

    table.add("anc_rx", "card=N pipe=P [queue=0|1] data=HEX: an ancillary packet arriving from the network",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  const auto pipe = static_cast<std::uint8_t>(numberArgument(request, "pipe", 255));
                  // A missing "queue" means 0, the first queue; only 1 selects the second. Larger
                  // numbers are refused by the limit.
                  const bool second = optionalNumber(request, "queue", 1).value_or(0) == 1;
                  const std::vector<std::uint8_t> bytes = fromHex(textArgument(request, "data"));
                  std::string error;
                  if (!card.st2110().anc().receive(pipe, second, bytes, &error)) {
                      throw CommandError(error);
                  }
                  return Json::object();
              });

    table.add("anc_tx", "card=N: the ancillary packets the card sent since the last call",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  card.st2110().anc().drain();
                  Json packets = Json::array();
                  for (const AncPacket& packet : card.st2110().anc().takeTransmitted()) {
                      packets.push_back({{"pipe", packet.pipe}, {"id", packet.id}, {"data", toHex(packet.bytes)}});
                  }
                  return Json{{"packets", packets}};
              });
}

}  // namespace

// Lower case without padding: 255 gives "0xff" and 0 gives "0x0".
std::string hex(std::uint64_t value)
{
    return fmt::format("0x{:x}", value);
}

std::uint64_t numberArgument(const Json& request, const char* name, std::uint64_t max)
{
    // Checked before the lookup because operator[] on a const JSON object must not be used with a
    // key that isn't there. The other argument helpers keep the same order.
    if (!request.contains(name)) {
        throw CommandError(fmt::format("missing \"{}\"", name));
    }
    return toNumber(request[name], name, max);
}

// Nothing comes back only when the key is absent. A key that is present must hold a valid number,
// so an explicit null is refused and doesn't fall back to the caller's default.
std::optional<std::uint64_t> optionalNumber(const Json& request, const char* name, std::uint64_t max)
{
    if (!request.contains(name)) {
        return std::nullopt;
    }
    return toNumber(request[name], name, max);
}

// Takes a JSON integer or a text with an optional leading minus, for values such as clock offsets
// that may be negative. Fractions are refused.
std::int64_t signedArgument(const Json& request, const char* name)
{
    if (!request.contains(name)) {
        throw CommandError(fmt::format("missing \"{}\"", name));
    }
    const Json& value = request[name];
    if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion below:
        // 9223372036854775808 would come out as the lowest 64-bit number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw CommandError(fmt::format("\"{}\" is out of range", name));
        }
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool negative = !text.empty() && text[0] == '-';
        std::uint64_t magnitude = 0;
        // The sign is cut off and the rest read as a magnitude: "-37" gives 37, then -37. Holding
        // the magnitude to INT64_MAX keeps both the cast and the negation from overflowing, so the
        // lowest number a text can give is -9223372036854775807.
        if (parseNumber(negative ? text.substr(1) : text, magnitude)
            && magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
            return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        }
    }
    throw CommandError(fmt::format("\"{}\" must be an integer", name));
}

bool boolArgument(const Json& request, const char* name)
{
    if (!request.contains(name)) {
        throw CommandError(fmt::format("missing \"{}\"", name));
    }
    return toBool(request[name], name);
}

std::optional<bool> optionalBool(const Json& request, const char* name)
{
    if (!request.contains(name)) {
        return std::nullopt;
    }
    return toBool(request[name], name);
}

// Missing and not text are reported alike. Empty text passes, so a caller that needs content must
// check for it.
std::string textArgument(const Json& request, const char* name)
{
    if (!request.contains(name) || !request[name].is_string()) {
        throw CommandError(fmt::format("missing text \"{}\"", name));
    }
    return request[name].get<std::string>();
}

Card& cardArgument(Simulator& simulator, const Json& request)
{
    const std::uint64_t index = numberArgument(request, "card");
    Card* card = simulator.card(static_cast<std::size_t>(index));
    // The count is compared with the full 64-bit index because the cast to std::size_t may shorten
    // it where that type is smaller. With two cards, 0 and 1 are valid and 2 is refused.
    if (card == nullptr || index >= simulator.cardCount()) {
        throw CommandError(fmt::format("no card {} (there are {})", index, simulator.cardCount()));
    }
    return *card;
}

// Adding a name that is already in the table replaces its help and handler. The exclusive lock
// keeps execute() and list() from seeing a half-made change.
void CommandTable::add(std::string name, std::string help, Handler handler)
{
    std::unique_lock lock(mutex_);
    // The name is copied here because it is needed twice; the next line moves the original into
    // the key.
    Command command{name, std::move(help), std::move(handler)};
    commands_[std::move(name)] = std::move(command);
}

bool CommandTable::contains(const std::string& name) const
{
    std::shared_lock lock(mutex_);
    return commands_.count(name) != 0;
}

// Returns copies made under the shared lock, so the caller can walk through them while another
// thread adds commands.
std::vector<CommandTable::Command> CommandTable::list() const
{
    std::shared_lock lock(mutex_);
    std::vector<Command> result;
    for (const auto& [name, command] : commands_) {
        result.push_back(command);
    }
    return result;
}

// Answers with an object that holds "ok" in every case: the handler's result, or the text of the
// exception that stopped it. Everything that can refuse the request stands inside the try block,
// so a CommandError doesn't reach the caller.
Json CommandTable::execute(Simulator& simulator, const Json& request) const
{
    Json reply;
    // Only a plain "id" comes back: copying a nested one recurses once per
    // level of the client's document.
    Json id;
    bool echoId = false;
    try {
        if (!request.is_object()) {
            throw CommandError("a request is a JSON object");
        }
        // Handled before "cmd" so that a reply to an unknown or failing command still carries the
        // client's id. When the id itself is refused, echoId stays false and the error goes out
        // without one.
        if (const auto it = request.find("id"); it != request.end()) {
            if (it->is_structured()) {
                throw CommandError("\"id\" must be a number, a text, true, false or null");
            }
            id = *it;
            echoId = true;
        }
        if (!request.contains("cmd") || !request["cmd"].is_string()) {
            throw CommandError("missing \"cmd\"");
        }
        const std::string name = request["cmd"].get<std::string>();
        // Answered here and not through the table, so a handler added under the name "help" would
        // not be called.
        if (name == "help") {
            Json commands = Json::array();
            for (const Command& command : list()) {
                commands.push_back({{"name", command.name}, {"help", command.help}});
            }
            reply = Json{{"commands", commands}};
        } else {
            Handler handler;
            {
                // The lock covers only the lookup and the copy of the handler. Running the handler
                // under it would make add() wait for a slow command, and a handler that itself
                // used the table would lock the mutex twice in one thread.
                std::shared_lock lock(mutex_);
                auto it = commands_.find(name);
                if (it == commands_.end()) {
                    throw CommandError("unknown command \"" + name + "\" (try \"help\")");
                }
                handler = it->second.handler;
            }
            reply = handler(simulator, request);
            // The reply must be an object before "ok" can be set on it. A handler that returns
            // null gets an empty one, and a bare value such as 5 becomes {"result": 5}.
            if (reply.is_null()) {
                reply = Json::object();
            }
            if (!reply.is_object()) {
                reply = Json{{"result", reply}};
            }
        }
        reply["ok"] = true;
    } catch (const std::exception& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    }
    // Added after the catch block, which replaces the whole reply and would lose an id set
    // earlier.
    if (echoId) {
        reply["id"] = std::move(id);
    }
    return reply;
}

std::string replyToLine(const CommandTable& table, Simulator& simulator, const std::string& line)
{
    Json reply;
    // Measured on the raw text before parsing, so a deeply nested line is turned away before a
    // document of that depth is built.
    if (platform::base::jsonNestingDepth(line) > platform::base::kMaxJsonDepth) {
        reply = Json{{"ok", false},
                     {"error", fmt::format("a request is nested at most {} levels deep", platform::base::kMaxJsonDepth)}};
    } else {
        // Parsed with exceptions off: bad JSON comes back as a discarded value and gets its own
        // error reply.
        const Json request = Json::parse(line, nullptr, false);
        reply = request.is_discarded() ? Json{{"ok", false}, {"error", "a request is one line of JSON"}}
                                       : table.execute(simulator, request);
    }
    // The indent of -1 keeps the reply on one line, and line breaks inside texts are escaped, so
    // the newline added here is the only one and marks the end for the client. Invalid UTF-8,
    // which can come back in an error text, is replaced; by default dump() would throw on it,
    // outside the try block of execute().
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Since add() replaces an entry of the same name, a later group here would win over an earlier one
// that shares a name with it.
void addDefaultCommands(CommandTable& table)
{
    addBuiltins(table);
    addBootCommands(table);
    addHpsCommands(table);
    addPassThroughCommands(table);
    addMediaCommands(table);
}

}  // namespace sim::control
