/*
 * Holds the rules behind the NMOS windows as plain functions without any widgets. Stored
 * configuration enters through NodeConfigurationForm::load(), is edited as text, checked by
 * isValid() and leaves as typed values through changeDictionary(); trimmed() and parseInteger()
 * serve both of the latter, so check and result read a field alike. The rest turns connection
 * states, formats and reply dictionaries into display text. The form's methods do no I/O: host
 * name and addresses are passed to load().
 */
#include "apps/nmos-utility/model/form_rules.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pellory {

namespace xpc = platform::xpc;
using State = PelloryNMOSDaemonClientModel::ConnectionState;
using Format = PelloryNMOSDaemonClientModel::MediaFormat;

namespace {

// The length of the space separator or tab that starts `text`, 0 when it
// starts with anything else.
std::size_t leadingBlank(std::string_view text)
{
    // Plain char may be signed, in which case 0xC2 would read as a negative number and never
    // match.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) {
        return 0;
    }
    if (byte(0) == 0x20 || byte(0) == 0x09) {
        return 1;
    }
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) {
        return 2;  // U+00A0
    }
    if (text.size() < 3) {
        return 0;
    }
    const unsigned a = byte(0), b = byte(1), c = byte(2);
    if ((a == 0xE1 && b == 0x9A && c == 0x80) ||                  // U+1680
        (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) ||     // U+2000..U+200A
        (a == 0xE2 && b == 0x80 && c == 0xAF) ||                  // U+202F
        (a == 0xE2 && b == 0x81 && c == 0x9F) ||                  // U+205F
        (a == 0xE3 && b == 0x80 && c == 0x80)) {                  // U+3000
        return 3;
    }
    return 0;
}

// The length of the space separator or tab that ends `text`, 0 otherwise.
std::size_t trailingBlank(std::string_view text)
{
    // Tries endings of one to three bytes. The whole ending must be a single blank: U+00A0 ends in
    // 0xA0, which is no blank alone, but with 0xC2 before it the length is 2 and matches n.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        const auto tail = text.substr(text.size() - n);
        if (leadingBlank(tail) == n) {
            return n;
        }
    }
    return 0;
}

}  // namespace

// Strips blanks by whole characters, so no multi-byte character is cut. Line breaks are not in the
// set and stay. Text made only of blanks becomes empty, which ends both loops.
std::string trimmed(std::string_view text)
{
    while (const auto n = leadingBlank(text)) {
        text.remove_prefix(n);
    }
    while (const auto n = trailingBlank(text)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::optional<std::int64_t> parseInteger(std::string_view text)
{
    bool negative = false;
    // One sign at most: "+80" gives 80, while "+-80" fails the digit check below, as do " 80" and
    // a lone "-".
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed as a magnitude first, so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // The text is all digits by now, so this catches numbers too large for 64 unsigned bits.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive, to max + 1. That magnitude is
        // returned as a constant, because it does not fit the signed type and could not be negated
        // after a cast.
        if (magnitude > max + 1) {
            return std::nullopt;
        }
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> numberText(const xpc::Value& value)
{
    if (value.is(xpc::Kind::Integer)) {
        return std::to_string(value.asInteger());
    }
    if (value.is(xpc::Kind::Real)) {
        const double d = value.asReal();
        // Whole numbers lose their fraction, so 8000.0 becomes "8000", which parseInteger()
        // accepts. The limit lies below 2^53, up to which a double holds every integer exactly,
        // and keeps the cast in range. Others, such as 80.5, keep the shortest exact form.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
        char text[32];
        const auto [end, error] = std::to_chars(text, text + sizeof text, d);
        return error == std::errc() ? std::optional<std::string>(std::string(text, end)) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> hostIPv4Addresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is simply empty, and the form still works with the automatic choice.
    if (::getifaddrs(&list) != 0 || list == nullptr) {
        return out;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address, so the null test must come before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char host[1025];
        // NI_NUMERICHOST yields dotted digits without a name lookup, so this does not wait for the
        // network.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string text(host);
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) {
            out.push_back(std::move(text));
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::string hostLocalizedName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even if the system cuts
    // it off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "Mac Node";
    }
    return name;
}

// Fields whose key is missing or has the wrong type keep what the form already holds. The label
// and the advertised address are the exceptions: they are always set.
void NodeConfigurationForm::load(const xpc::Dictionary& configuration, const std::string& hostName,
                                 std::vector<std::string> hostAddresses)
{
    const auto value = [&](const char* key) -> const xpc::Value* {
        const auto it = configuration.find(key);
        return it == configuration.end() ? nullptr : &it->second;
    };
    const auto text = [&](const char* key) -> const std::string* {
        const auto* v = value(key);
        return v && v->is(xpc::Kind::String) ? &v->asString() : nullptr;
    };
    const auto number = [&](const char* key) -> std::optional<std::string> {
        const auto* v = value(key);
        return v ? numberText(*v) : std::nullopt;
    };

    const auto* label = text("node_label");
    // The stored label wins if it is not empty, then the host name, then a fixed text.
    nodeLabel = label && !label->empty() ? *label : (hostName.empty() ? std::string("Mac Node") : hostName);
    if (const auto* description = text("node_description")) {
        nodeDescription = *description;
    }
    if (auto port = number("http_port")) {
        httpPort = *port;
    }
    if (auto port = number("registry_port")) {
        registryPort = *port;
    }
    if (const auto* registry = text("registry_ip")) {
        registryIP = *registry;
    }
    availableIPs = std::move(hostAddresses);
    const auto* advertised = text("advertised_ip");
    if (advertised && !advertised->empty()) {
        // A stored address that the host does not have at present is added to the choices, so it
        // can still be shown and is not lost on the next Apply.
        if (std::find(availableIPs.begin(), availableIPs.end(), *advertised) == availableIPs.end()) {
            availableIPs.push_back(*advertised);
        }
        advertisedIP = *advertised;
    } else {
        advertisedIP.clear();
    }
}

namespace {
bool isPort(const std::optional<std::int64_t>& value)
{
    return value && *value >= 1 && *value <= 65535;
}
}  // namespace

bool NodeConfigurationForm::isValid() const
{
    // Only the registry port is trimmed, so " 80" is valid there but not as the HTTP port. Left
    // blank it is valid too.
    const std::string registry = trimmed(registryPort);
    return !trimmed(nodeLabel).empty() && isPort(parseInteger(httpPort)) &&
           (registry.empty() || isPort(parseInteger(registry)));
}

std::optional<xpc::Dictionary> NodeConfigurationForm::changeDictionary() const
{
    // Requires a number but not a port in range: "70000" would pass here, so isValid() has to be
    // asked first.
    const auto port = parseInteger(httpPort);
    if (!port) {
        return std::nullopt;
    }
    // Blank optional fields are sent as an empty Value, not left out, so the dictionary has the
    // same six keys each time.
    const auto textOrNull = [](const std::string& t) { return t.empty() ? xpc::Value() : xpc::Value(t); };
    const auto registry = parseInteger(trimmed(registryPort));
    return xpc::Dictionary{
        {"node_label", xpc::Value(nodeLabel)},
        {"node_description", xpc::Value(nodeDescription)},
        {"http_port", xpc::Value(*port)},
        {"advertised_ip", textOrNull(trimmed(advertisedIP))},
        {"registry_ip", textOrNull(trimmed(registryIP))},
        {"registry_port", registry ? xpc::Value(*registry) : xpc::Value()},
    };
}

StatusRow daemonStatusRow(State state)
{
    switch (state) {
    case State::connected:
        return {StatusSymbol::checkmark, StatusTint::green, "Connected"};
    case State::notConnected:
        return {StatusSymbol::xmark, StatusTint::red, "Disconnected"};
    case State::connecting:
        break;
    }
    // Placed after the switch so that every path returns a row.
    return {StatusSymbol::questionmark, StatusTint::secondary, "Connecting\u2026"};
}

StatusRow nodeStatusRow(State state, bool isConnected, bool isConfigured)
{
    if (state == State::connecting) {
        return {StatusSymbol::questionmark, StatusTint::secondary, "Connecting\u2026"};
    }
    const bool running = isConnected && isConfigured;
    // Symbol and tint depend on both flags together, while the text below is chosen from the state
    // and isConfigured.
    StatusRow row{running ? StatusSymbol::checkmark : StatusSymbol::xmark, running ? StatusTint::green : StatusTint::red,
                  ""};
    if (state == State::notConnected) {
        row.text = "Not connected";
    } else {
        row.text = isConfigured ? "Node configured and running" : "Daemon installed but not configured";
    }
    return row;
}

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Remaining control characters become hex, 0x07 giving \x07. Bytes from 0x80 up pass
            // unchanged, which leaves UTF-8 text readable; the unsigned copy keeps them from
            // comparing as below 0x20.
            if (u < 0x20 || u == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02X", u);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string valueText(const xpc::Value& value)
{
    switch (value.kind()) {
    case xpc::Kind::String:
        return "\"" + escaped(value.asString()) + "\"";
    case xpc::Kind::Dictionary:
        return oneLineText(value.asDictionary());
    case xpc::Kind::Array: {
        std::string out = "(";
        for (const auto& v : value.asArray()) {
            // The opening bracket is one character, so a longer string means that an element came
            // before and a comma is due.
            out += (out.size() > 1 ? ", " : "") + valueText(v);
        }
        return out + ")";
    }
    default:
        // Escaped as well, so that a line break in the description cannot split the line.
        return escaped(value.describe());
    }
}

}  // namespace

std::string oneLineText(const xpc::Dictionary& dictionary)
{
    std::string out = "{";
    for (const auto& [key, value] : dictionary) {
        // Two string entries come out as { "a" = "x"; "b" = "y" }, an empty dictionary as {}.
        // Nested dictionaries return here through valueText().
        out += (out.size() > 1 ? "; " : " ") + ("\"" + escaped(key) + "\" = ") + valueText(value);
    }
    return out + (dictionary.empty() ? "}" : " }");
}

std::string displayLabel(Format format)
{
    switch (format) {
    case Format::video:
        return "Video (-20/22)";
    case Format::audio:
        return "Audio (-30)";
    case Format::vanc:
        return "ANC (-40)";
    case Format::data:
        return "Data (-41)";
    }
    // Reached only by a value outside the enumerators; it then reads as video.
    return "Video (-20/22)";
}

}  // namespace pellory
