/*
 * Turns the daemon's settings, a dictionary of loosely typed values, into the parameters a node
 * runs with, and holds the rules those settings must meet. A change set is checked key by key
 * first. The caller merges it into the stored settings, from which the node's parameters are then
 * derived with defaults filled in and checked once more as a whole. JSON text is converted to and
 * from the same dictionary for storage. The functions keep no state between calls apart from one
 * constant list of key names.
 */
#include "daemons/nmos/service/node_configuration.h"

#include "daemons/nmos/node/node_settings.h"
#include "platform/base/bounded_json.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace pellory {

namespace {

// A Bool is not a number here, so true is refused as a port rather than read as 1.
bool isNumber(const xpc::Value& v)
{
    return v.is(xpc::Kind::Integer) || v.is(xpc::Kind::Real);
}

// The integer value of a number (reals truncated, clamped to 64 bits).
std::int64_t integerValue(const xpc::Value& v)
{
    // Returned directly, since a detour through double would lose digits above 2^53.
    if (v.is(xpc::Kind::Integer)) {
        return v.asInteger();
    }
    const double d = std::trunc(v.asReal());
    // Only NaN differs from itself. Casting it to an integer is undefined, and the 0 given instead
    // lies outside the port range, so the validation refuses it.
    if (!(d == d)) {
        return 0;
    }
    // The limits sit just inside 2^63 (about 9.223e18), so the cast below is reached only by
    // values that fit. Infinities are caught here as well.
    if (d >= 9.2e18) {
        return INT64_MAX;
    }
    if (d <= -9.2e18) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(d);
}

std::string describe(const xpc::Value& v)
{
    return v.describe();
}

}  // namespace

const std::vector<std::string>& allowedConfigurationKeys()
{
    static const std::vector<std::string> keys{"node_uuid",   "node_label",    "node_description",
                                               "http_port",   "registry_ip",   "registry_port",
                                               "registry_version", "advertised_ip"};
    return keys;
}

bool keyAffectsNode(const std::string& key)
{
    const auto& keys = allowedConfigurationKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Checks the 8-4-4-4-12 shape only: hex digits of either case, with no look at the version or
// variant bits. The cast to unsigned char is needed because isxdigit is undefined for negative
// values.
bool isUUID(const std::string& text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Gives one spelling per UUID, so that IDs differing only in case compare equal. Text of another
// shape comes back unchanged, case included, and empty text means no ID.
std::optional<std::string> canonicalID(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    if (!isUUID(text)) {
        return text;
    }
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

std::string newLowerCaseUUID()
{
    std::random_device random;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = random();
        std::memcpy(bytes + i, &word, 4);
    }
    // Marks the UUID as version 4: the low half of the byte stays random, the high half becomes 4,
    // so 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Sets the variant bits to binary 10, so the fourth group starts with 8, 9, a or b; 0xFF turns
    // into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Stops at the first key refused and changes nothing itself, so a caller can drop the whole
// update. An empty change set is accepted.
ValidationResult validateConfigurationChanges(const xpc::Dictionary& changes)
{
    auto refuse = [](const std::string& key, std::string why, std::string message = {}) {
        return ValidationResult{false, key, std::move(why), std::move(message)};
    };
    for (const auto& [key, value] : changes) {
        if (!keyAffectsNode(key)) {
            return refuse(key, "unknown key", "PelloryNMOSDaemonService: rejecting unknown configuration key " + key);
        }
        if (key == "http_port" || key == "registry_port") {
            // A null port asks for the key to be removed, after which the default applies. A null
            // http_port goes on to the number check and is refused there.
            if (key == "registry_port" && value.isNull()) {
                continue;
            }
            if (!isNumber(value)) {
                return refuse(key, "not a number: " + describe(value),
                              key == "http_port" ? "PelloryNMOSDaemonService: http port is invalid " + key
                                                 : "PelloryNMOSDaemonService: registry port is invalid " + key);
            }
            // Reals are truncated before the range check: 65535.9 passes as 65535, while 0.9
            // becomes 0 and is refused.
            const std::int64_t port = integerValue(value);
            if (port < 1 || port > 65535) {
                return refuse(key, "port out of range 1-65535: " + describe(value));
            }
            continue;
        }
        // Only the text keys get this far, as both port keys have returned or continued above.
        if (value.isNull()) {
            if (key == "registry_ip" || key == "registry_version" || key == "advertised_ip") {
                continue;
            }
            return refuse(key, "null only deletes registry_ip, registry_port, registry_version and advertised_ip");
        }
        if (!value.is(xpc::Kind::String)) {
            return refuse(key, "not a string: " + describe(value));
        }
        // The node's own checks, so that an accepted update never leaves
        // the daemon with settings its node refuses. An empty node ID, or an
        // empty address or version, means "none" and is not checked.
        const std::string& text = value.asString();
        std::optional<std::string> problem = nmos::textProblem(text);
        if (!problem && !text.empty()) {
            if (key == "registry_ip") {
                problem = nmos::registryAddressProblem(text);
            } else if (key == "advertised_ip") {
                problem = nmos::advertisedAddressProblem(text);
            } else if (key == "registry_version") {
                problem = nmos::registryVersionProblem(text);
            } else if (key == "node_uuid") {
                problem = nmos::nodeIDProblem(text);
            }
        }
        // The label is judged by the host name made from it, the same one nodeParametersFrom will
        // hand to the node.
        if (!problem && key == "node_label") {
            problem = nmos::hostnameProblem(hostnameFromLabel(text));
        }
        if (problem) {
            return refuse(key, *problem);
        }
    }
    return {};
}

// Sees the complete set, defaults included, where validateConfigurationChanges sees only the keys
// being changed. No value returned means the settings are accepted.
std::optional<ValidationResult> checkNodeParameters(const NodeParameters& p)
{
    if (const auto problem = nmos::checkNodeSettings({p.httpPort, p.nodeID, p.label, p.description,
                                                      p.registryIPAddress, p.registryPort, p.registryVersion,
                                                      p.advertisedIPAddress, p.hostname})) {
        return ValidationResult{false, problem->key, problem->reason, {}};
    }
    return std::nullopt;
}

std::string defaultNodeLabel()
{
    // Zero-filled and offered one byte short, so the name stays terminated even if gethostname
    // cuts it off without a terminator.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        return name;
    }
    return "Mac Node";
}

// Keeps ASCII letters, lowered, and digits; each run of other bytes between them becomes one dash.
// "Studio A (2)" gives "studio-a-2": the space and bracket share a dash, and the closing bracket
// leaves none.
std::string hostnameFromLabel(const std::string& label)
{
    std::string out;
    bool pendingDash = false;
    for (const char raw : label) {
        const unsigned char c = static_cast<unsigned char>(raw);
        char keep = 0;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            keep = static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            keep = static_cast<char>(c - 'A' + 'a');
        }
        if (keep == 0) {
            // The dash is only noted here and written when a kept character follows, so the result
            // neither starts nor ends with one.
            pendingDash = !out.empty();
            continue;
        }
        if (pendingDash) {
            out.push_back('-');
            pendingDash = false;
        }
        out.push_back(keep);
    }
    return out.empty() ? "nmos-node" : out;
}

// Refuses nothing: a value of the wrong kind counts as a missing key and gets the default. Judging
// the result is left to checkNodeParameters.
NodeParameters nodeParametersFrom(const xpc::Dictionary& configuration, const std::string& hostLabel)
{
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = configuration.find(key);
        if (it == configuration.end() || !it->second.is(xpc::Kind::String)) {
            return std::nullopt;
        }
        return it->second.asString();
    };
    auto number = [&](const char* key, std::int32_t fallback) {
        const auto it = configuration.find(key);
        if (it == configuration.end() || !isNumber(it->second)) {
            return fallback;
        }
        return static_cast<std::int32_t>(integerValue(it->second));
    };
    // An empty address or version means none, as a missing key does.
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        auto value = text(key);
        if (value && value->empty()) {
            return std::nullopt;
        }
        return value;
    };
    NodeParameters p;
    // Stays empty when no ID is stored; the caller has to supply one before the node's settings
    // are checked.
    p.nodeID = text("node_uuid").value_or("");
    // The fallback covers a missing label only. A stored empty label stays empty, and its host
    // name becomes "nmos-node".
    p.label = text("node_label").value_or(hostLabel.empty() ? std::string("Mac Node") : hostLabel);
    p.description = text("node_description").value_or("");
    p.httpPort = number("http_port", 8000);
    p.registryIPAddress = optionalText("registry_ip");
    p.registryPort = number("registry_port", 3200);
    p.registryVersion = optionalText("registry_version");
    p.advertisedIPAddress = optionalText("advertised_ip");
    p.hostname = hostnameFromLabel(p.label);
    return p;
}

nlohmann::json toJSON(const xpc::Value& value)
{
    switch (value.kind()) {
    case xpc::Kind::Bool:
        return value.asBool();
    case xpc::Kind::Integer:
        return value.asInteger();
    case xpc::Kind::Real:
        return value.asReal();
    case xpc::Kind::String:
        return value.asString();
    case xpc::Kind::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value.asArray()) {
            out.push_back(toJSON(item));
        }
        return out;
    }
    case xpc::Kind::Dictionary: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : value.asDictionary()) {
            out[k] = toJSON(v);
        }
        return out;
    }
    // JSON has no date type, so a date is stored as seconds and reads back as a number.
    case xpc::Kind::Date:
        return value.asDate().secondsSince1970;
    default:
        return nullptr;
    }
}

// Works through nested arrays and objects by recursion. JSON null, like any type not listed,
// becomes an empty value, which a change set uses to delete a key.
xpc::Value fromJSON(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return xpc::Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return xpc::Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        // Too large for a signed 64-bit integer, so it is kept as a real with rounding:
        // 18446744073709551615 becomes about 1.8e19. As a port it is then clamped and refused.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return xpc::Value(static_cast<double>(u));
        }
        return xpc::Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
        return xpc::Value(json.get<double>());
    case nlohmann::json::value_t::string:
        return xpc::Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        xpc::Array out;
        for (const auto& item : json) {
            out.push_back(fromJSON(item));
        }
        return xpc::Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
        xpc::Dictionary out;
        for (const auto& [k, v] : json.items()) {
            out[k] = fromJSON(v);
        }
        return xpc::Value(std::move(out));
    }
    default:
        return xpc::Value();
    }
}

std::string configurationToJSON(const xpc::Dictionary& configuration)
{
    return toJSON(xpc::Value(configuration)).dump(2);
}

// The error pointer must not be null, as it is written without a check on failure; on success it
// is left untouched.
std::optional<xpc::Dictionary> configurationFromJSON(std::string_view text, std::string* error)
{
    nlohmann::json doc;
    try {
        doc = platform::base::parseBoundedJson(text);
    } catch (const std::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
    // Valid JSON such as [] or 5 is refused here, because asDictionary below needs the value that
    // fromJSON makes from an object.
    if (!doc.is_object()) {
        *error = "the top level is not an object";
        return std::nullopt;
    }
    return fromJSON(doc).asDictionary();
}

}  // namespace pellory
