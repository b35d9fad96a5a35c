#pragma once
// NodeConfiguration: the NMOS daemon's flat settings dictionary, its update
// rules, the values a node is built from, and the ID and hostname rules.
//
// Thread model: pure functions.

#include "platform/xpc/value.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellory {

namespace xpc = platform::xpc;

// allowedConfigurationKeys, in their order.
const std::vector<std::string>& allowedConfigurationKeys();
// keyAffectsNode: every allowed key does.
bool keyAffectsNode(const std::string& key);

// Checks an update (all or nothing). False with `why` (for the log) when
// any entry is refused: an unknown key, a port that is not a number from 1
// to 65535, a null for a key other than the four optional ones, a value of
// the wrong kind, text that is not UTF-8, or a value the node refuses
// (nmos::checkNodeSettings): a registry or advertised address that is no
// IPv4 address, a registry version other than v1.3, a node ID that is
// neither empty nor an RFC 4122 UUID, a label whose hostname is no DNS
// label. `message` is set only where the daemon logs a line of its own
// for the refusal.
struct ValidationResult {
    bool ok = true;
    std::string key;
    std::string why;      // always set on refusal
    std::string message;  // the daemon's own log line, when it has one
};
ValidationResult validateConfigurationChanges(const xpc::Dictionary& changes);

// The values a node is built from, with the defaults of missing keys.
struct NodeParameters {
    std::string nodeID;
    std::string label;
    std::string description;
    std::int32_t httpPort = 8000;
    std::optional<std::string> registryIPAddress;
    std::int32_t registryPort = 3200;
    std::optional<std::string> registryVersion;
    std::optional<std::string> advertisedIPAddress;
    std::string hostname;
};
// `hostLabel` stands in for the host's own name when node_label is missing.
NodeParameters nodeParametersFrom(const xpc::Dictionary& configuration, const std::string& hostLabel);

// What the node would refuse of these parameters (the key and why), or
// nothing: the whole set, after an update's entries passed one by one.
std::optional<ValidationResult> checkNodeParameters(const NodeParameters& parameters);

// The host's name as a default node label ("Mac Node" when there is none).
std::string defaultNodeLabel();

// The DNS label derived from a node label: a-z and 0-9 kept, A-Z lowered,
// every run of anything else one "-" (none leading or trailing);
// "nmos-node" when nothing is left.
std::string hostnameFromLabel(const std::string& label);

// A UUID text in any letter case: its lower-case form; another non-empty
// text unchanged; nothing for an empty text.
std::optional<std::string> canonicalID(const std::string& text);
bool isUUID(const std::string& text);
// A fresh random UUID in lower case.
std::string newLowerCaseUUID();

// The settings file: the dictionary as pretty-printed JSON, and back (a
// top-level value that is not an object is refused with `error`).
std::string configurationToJSON(const xpc::Dictionary& configuration);
std::optional<xpc::Dictionary> configurationFromJSON(std::string_view text, std::string* error);

// Property-list values to JSON and back (data as text of its bytes' length
// never occurs in this protocol and becomes null).
nlohmann::json toJSON(const xpc::Value& value);
xpc::Value fromJSON(const nlohmann::json& json);

}  // namespace pellory
