#pragma once
// The settings a node is made with, checked in one place: by the node when
// it is made and by the NMOS daemon before it accepts an update, so that
// the daemon never stores settings its node would refuse.
//
// Thread model: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nmos {

// An RFC 4122 UUID text (versions 1 to 5, the standard variant), in any
// letter case, as the NMOS schemas require of every ID.
bool isValidUUID(std::string_view text);
// A dotted-quad IPv4 address, no leading zeros.
bool isValidIPv4Address(std::string_view text);
// One DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end.
bool isValidHostname(std::string_view name);

// Each check gives what is wrong, or nothing.
std::optional<std::string> httpPortProblem(std::int64_t port);
std::optional<std::string> nodeIDProblem(std::string_view id);
std::optional<std::string> textProblem(std::string_view text);  // UTF-8
std::optional<std::string> registryAddressProblem(std::string_view address);
std::optional<std::string> registryPortProblem(std::int64_t port);
std::optional<std::string> registryVersionProblem(std::string_view version);
std::optional<std::string> advertisedAddressProblem(std::string_view address);
std::optional<std::string> hostnameProblem(std::string_view hostname);

struct NodeSettingsValues {
    std::int64_t httpPort = 0;
    std::string nodeID;
    std::string label;
    std::string description;
    std::optional<std::string> registryIPAddress;
    std::int64_t registryPort = 0;  // checked only with a registry address
    std::optional<std::string> registryVersion;
    std::optional<std::string> advertisedIPAddress;
    std::string hostname;  // derived from the label
};

struct NodeSettingsProblem {
    std::string key;     // the daemon's configuration key it comes from
    std::string reason;
};

// The first problem of a node's settings, in the order above.
std::optional<NodeSettingsProblem> checkNodeSettings(const NodeSettingsValues& values);

}  // namespace nmos
