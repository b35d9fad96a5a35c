/*
 * Turns a registry's URL into its members and back, and moves registry and settings to and from
 * JSON. parseUrl checks the text and cuts it into parts; initWithURLString lays those over a
 * registry's defaults and takes the version from the path. NMOSSettings owns the choice between
 * discovery and a manual registry, and its comparison, hash and JSON include that nested registry.
 */
#include "apps/utility/model/nmos_settings.h"

#include "apps/utility/model/end_point.h"

#include <cctype>
#include <cstring>

namespace brimlow {

namespace {

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F can
// have.
bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The 0x80 limit keeps out letters that a locale might add beyond ASCII. strchr also finds the
// string's own terminating zero, so '\0' has to be excluded separately.
bool allowedInUrl(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
        return true;
    }
    return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

// A "%" without two hex digits after it is copied as it stands. Decoding is a single pass: "%2541"
// gives "%41", not "A".
std::string percentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            const std::string hex(text.substr(i + 1, 2));
            out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Checks characters first, then peels off scheme, authority and path from the left. A host is
// recognised only after "//"; without it, what follows the scheme goes to the path and user, host
// and port stay empty.
std::optional<UrlParts> parseUrl(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!allowedInUrl(c)) {
            return std::nullopt;
        }
        // Every "%" must start a full escape. At the end of the text, "%4" is rejected since i + 2
        // reaches the size.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return std::nullopt;
        }
    }
    std::string_view rest = text;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (std::isalpha(static_cast<unsigned char>(rest[0])) != 0) {
        std::size_t i = 1;
        while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) != 0 || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.')) {
            ++i;
        }
        // The scheme is dropped without being looked at. If no colon ends the run of scheme
        // characters, nothing is removed and the text is read as a relative reference.
        if (i < rest.size() && rest[i] == ':') {
            rest.remove_prefix(i + 1);
        }
    }
    UrlParts parts;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // With no delimiter the authority takes all the text, and substr(npos) would throw, so the
        // rest is set to empty explicitly.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            // Only the part before the first colon is kept, so a password is discarded. Splitting
            // comes before decoding, which lets "%3A" put a colon into the user name.
            parts.user = percentDecode(userinfo.substr(0, userinfo.find(':')));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        // Brackets protect the colons of an IPv6 address from the port search: "[::1]:3210" gives
        // host "::1" and port "3210". After "]" only a port may follow.
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            host = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') {
                    return std::nullopt;
                }
                port = after.substr(1);
            }
        } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
        // "host:" with nothing after the colon is accepted and leaves the port unset.
        if (!port.empty()) {
            // Eighteen digits always fit a 64-bit integer, whose maximum has nineteen, so stoll
            // cannot overflow here.
            if (port.size() > 18 || port.find_first_not_of("0123456789") != std::string_view::npos) {
                return std::nullopt;
            }
            parts.port = std::stoll(std::string(port));
        }
        if (!host.empty()) {
            parts.host = percentDecode(host);
        }
    }
    // Query and fragment are cut off. The path stays encoded so that the caller can split it at
    // "/" before decoding.
    parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    if (parts.path.find_first_of("[]") != std::string::npos) {
        return std::nullopt;
    }
    return parts;
}

std::shared_ptr<NMOSRegistry> NMOSRegistry::initWithIPAddress(std::string ipAddress, std::int64_t portNumber)
{
    auto r = makeModel<NMOSRegistry>();
    r->ipAddress_ = std::move(ipAddress);
    r->portNumber_ = portNumber;
    r->maxVersion_ = "0.0";
    return r;
}

// Members the URL does not give keep the class defaults, for example port 3210.
std::shared_ptr<NMOSRegistry> NMOSRegistry::initWithURLString(std::string_view url)
{
    auto r = makeModel<NMOSRegistry>();
    const auto parts = parseUrl(url);
    if (!parts) {
        return r;
    }
    if (parts->user) {
        r->name_ = *parts->user;
    }
    if (parts->host) {
        r->ipAddress_ = *parts->host;
    }
    if (parts->port) {
        r->portNumber_ = *parts->port;
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    const std::string& path = parts->path;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty pieces are skipped: "/x-nmos/registration/v1.2/" yields "x-nmos", "registration"
        // and "v1.2" despite the slashes at both ends. Each piece is decoded after the split, so
        // "%2F" does not divide it.
        if (end > start) {
            pieces.push_back(percentDecode(std::string_view(path).substr(start, end - start)));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // Only a path that starts with "x-nmos" supplies a version, taken from its last piece;
    // otherwise the default stays.
    if (!pieces.empty() && pieces.front() == "x-nmos") {
        r->maxVersion_ = pieces.back();
    }
    return r;
}

// The name has no place in the URL, so registries that differ only in name give the same text
// although isEqual tells them apart.
std::string NMOSRegistry::urlString() const
{
    return "http://" + ipAddress() + ":" + std::to_string(portNumber()) + "/x-nmos/registration/" + maxVersion();
}

bool NMOSRegistry::isEqual(const NMOSRegistry& other) const
{
    return name_ == other.name_ && ipAddress_ == other.ipAddress_ && portNumber_ == other.portNumber_ &&
           maxVersion_ == other.maxVersion_;
}

std::size_t NMOSRegistry::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, name_);
    hashValue(seed, ipAddress_);
    hashValue(seed, portNumber_);
    hashValue(seed, maxVersion_);
    return seed;
}

std::shared_ptr<NMOSRegistry> NMOSRegistry::read(const Json& value, const std::string& path)
{
    // "url_string" is for readers of the file only: the URL always follows
    // from the other members.
    ObjectReader r(value, path);
    auto reg = makeModel<NMOSRegistry>();
    reg->name_ = r.requiredString("name");
    reg->ipAddress_ = r.requiredString("ip_address");
    reg->portNumber_ = r.requiredInteger("port_number");
    reg->maxVersion_ = r.requiredString("max_version");
    return reg;
}

OrderedJson NMOSRegistry::write() const
{
    OrderedJson j = OrderedJson::object();
    j["url_string"] = urlString();
    j["name"] = name_;
    j["ip_address"] = ipAddress_;
    j["port_number"] = portNumber_;
    j["max_version"] = maxVersion_;
    return j;
}

// A new object starts with a manual registry, so it is not null unless a caller clears it.
NMOSSettings::NMOSSettings() : manualRegistry_(NMOSRegistry::initWithIPAddress("0.0.0.0", 0)) {}

std::shared_ptr<NMOSSettings> NMOSSettings::init()
{
    return makeModel<NMOSSettings>();
}

std::shared_ptr<NMOSSettings> NMOSSettings::initWithInterface(std::string interface)
{
    auto s = makeModel<NMOSSettings>();
    s->interface_ = std::move(interface);
    return s;
}

bool NMOSSettings::isEqual(const NMOSSettings& other) const
{
    return enableRegistry_ == other.enableRegistry_ && autoRegistryDiscovery_ == other.autoRegistryDiscovery_ &&
           interface_ == other.interface_ && apps::common::valueEquals(manualRegistry_, other.manualRegistry_);
}

std::size_t NMOSSettings::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, enableRegistry_);
    hashValue(seed, autoRegistryDiscovery_);
    hashValue(seed, interface_);
    // Hashes the registry's content, not its pointer; a missing registry counts as 0. Editing the
    // registry therefore changes this hash as well.
    hashCombine(seed, manualRegistry_ ? manualRegistry_->hash() : 0);
    return seed;
}

// All four members are asked for as required; the nested object is handed to NMOSRegistry::read
// together with its own path.
std::shared_ptr<NMOSSettings> NMOSSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto s = makeModel<NMOSSettings>();
    s->enableRegistry_ = r.requiredBool("enable_registry");
    s->autoRegistryDiscovery_ = r.requiredBool("auto_registry_discovery");
    s->interface_ = r.requiredString("interface");
    s->manualRegistry_ = NMOSRegistry::read(r.requiredObject("manual_registry"), r.member("manual_registry"));
    return s;
}

OrderedJson NMOSSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    j["enable_registry"] = enableRegistry_;
    j["auto_registry_discovery"] = autoRegistryDiscovery_;
    j["interface"] = interface_;
    // A caller that cleared the registry gets the default one written, so
    // that the document stays readable.
    j["manual_registry"] =
        manualRegistry_ ? manualRegistry_->write() : NMOSRegistry::initWithIPAddress("0.0.0.0", 0)->write();
    return j;
}

}  // namespace brimlow
