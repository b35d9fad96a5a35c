/*
 * Checks a node's settings in two layers: plain predicates judge the form of a UUID, an IPv4
 * address or a host name, and the problem functions turn a refusal into a message, or give nothing
 * when the value passes. checkNodeSettings runs these over a whole set of values and gives the
 * first problem with its configuration key. Nothing is stored between calls, so the functions can
 * be called in any order.
 */
#include "daemons/nmos/node/node_settings.h"

#include "platform/base/utf8.h"

#include <cctype>
#include <utility>

namespace nmos {

bool isValidUUID(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                // The cast matters: isxdigit is undefined for a negative char, which a byte above
                // 0x7f can be.
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // Indexes 14 and 19 open the third and fourth groups; the length check above makes both reads
    // valid. In "…-4abc-9def-…" they hold '4' and '9', which pass.
    const char version = text[14];
    const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(text[19])));
    return version >= '1' && version <= '5' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isValidIPv4Address(std::string_view text)
{
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping after a fourth digit keeps value from overflowing on a long run, and still lets
        // the check below see that there were too many.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++digits;
            ++i;
        }
        // No digits covers empty text, "1..2" and a trailing dot. A lone "0" passes, while "01" is
        // refused for its leading zero.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0')) {
            return false;
        }
        ++parts;
        if (i == text.size()) {
            return parts == 4;
        }
        // A fourth part must end the text, so "1.2.3.4.5" fails here at its fourth dot.
        if (text[i] != '.' || parts == 4) {
            return false;
        }
        ++i;
    }
}

bool isValidHostname(std::string_view name)
{
    // The empty test has to come first, since front() and back() need at least one character.
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> httpPortProblem(std::int64_t port)
{
    // Zero is accepted here, unlike for the registry's port. The 64-bit parameter lets a value
    // such as 65536 be refused rather than wrap to 0.
    if (port < 0 || port > 65535) {
        return "HTTP port " + std::to_string(port) + " is outside 0 to 65535";
    }
    return std::nullopt;
}

std::optional<std::string> nodeIDProblem(std::string_view id)
{
    if (!isValidUUID(id)) {
        return "node ID is no RFC 4122 UUID";
    }
    return std::nullopt;
}

std::optional<std::string> textProblem(std::string_view text)
{
    if (!platform::base::isValidUtf8(text)) {
        return std::string("text is not UTF-8");
    }
    return std::nullopt;
}

std::optional<std::string> registryAddressProblem(std::string_view address)
{
    if (!isValidIPv4Address(address)) {
        return std::string("registry address is no IPv4 address");
    }
    return std::nullopt;
}

std::optional<std::string> registryPortProblem(std::int64_t port)
{
    if (port < 1 || port > 65535) {
        return "registry port " + std::to_string(port) + " is outside 1 to 65535";
    }
    return std::nullopt;
}

std::optional<std::string> registryVersionProblem(std::string_view version)
{
    // The node speaks the v1.3 Registration API only.
    if (version != "v1.3") {
        return std::string("registry version must be v1.3");
    }
    return std::nullopt;
}

std::optional<std::string> advertisedAddressProblem(std::string_view address)
{
    if (!isValidIPv4Address(address)) {
        return std::string("advertised address is no IPv4 address");
    }
    return std::nullopt;
}

std::optional<std::string> hostnameProblem(std::string_view hostname)
{
    if (!isValidHostname(hostname)) {
        // Quotes at most 80 bytes of the name, so that an overlong one cannot swell the message.
        return "hostname \"" + std::string(hostname.substr(0, 80)) +
               "\" is no DNS label (1 to 63 letters, digits and hyphens)";
    }
    return std::nullopt;
}

std::optional<NodeSettingsProblem> checkNodeSettings(const NodeSettingsValues& v)
{
    // Every entry is evaluated before the loop looks at one, so the order decides only which
    // problem is reported. An optional value that is absent passes, and the hostname is reported
    // under node_label, the setting it derives from.
    const std::pair<const char*, std::optional<std::string>> checks[] = {
        {"http_port", httpPortProblem(v.httpPort)},
        {"node_uuid", nodeIDProblem(v.nodeID)},
        {"node_label", textProblem(v.label)},
        {"node_description", textProblem(v.description)},
        {"registry_ip", v.registryIPAddress ? registryAddressProblem(*v.registryIPAddress) : std::nullopt},
        {"registry_port", v.registryIPAddress ? registryPortProblem(v.registryPort) : std::nullopt},
        {"registry_version", v.registryVersion ? registryVersionProblem(*v.registryVersion) : std::nullopt},
        {"advertised_ip", v.advertisedIPAddress ? advertisedAddressProblem(*v.advertisedIPAddress) : std::nullopt},
        {"node_label", hostnameProblem(v.hostname)},
    };
    for (const auto& [key, problem] : checks) {
        if (problem) {
            return NodeSettingsProblem{key, *problem};
        }
    }
    return std::nullopt;
}

}  // namespace nmos
