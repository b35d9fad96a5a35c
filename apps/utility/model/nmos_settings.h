#pragma once
// NMOSRegistry and NMOSSettings: whether and how the machine uses an NMOS
// registration service. Main thread only.

#include "apps/utility/model/model_support.h"

namespace brimlow {

class NMOSRegistry : public apps::common::Observable {
public:
    // maxVersion "0.0" (not the "v1.3" of a registry read from JSON).
    static std::shared_ptr<NMOSRegistry> initWithIPAddress(std::string ipAddress, std::int64_t portNumber);
    // Defaults, then the URL's user, host, port and version; a text that is
    // not a URL leaves the defaults.
    static std::shared_ptr<NMOSRegistry> initWithURLString(std::string_view url);

    BRIMLOW_MODEL_PROPERTY(std::string, name, setName)
    BRIMLOW_MODEL_PROPERTY(std::string, ipAddress, setIpAddress)
    BRIMLOW_MODEL_PROPERTY(std::int64_t, portNumber, setPortNumber)
    BRIMLOW_MODEL_PROPERTY(std::string, maxVersion, setMaxVersion)

    // "http://<ipAddress>:<portNumber>/x-nmos/registration/<maxVersion>",
    // also the registry's identity in lists.
    std::string urlString() const;
    bool isEnabled() const { return !ipAddress().empty(); }

    bool isEqual(const NMOSRegistry& other) const;
    bool isEqual(const std::shared_ptr<NMOSRegistry>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<NMOSRegistry> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    NMOSRegistry() = default;

private:
    std::string name_;
    std::string ipAddress_ = "0.0.0.0";
    std::int64_t portNumber_ = 3210;
    std::string maxVersion_ = "v1.3";
};

class NMOSSettings : public apps::common::Observable {
public:
    static std::shared_ptr<NMOSSettings> init();
    static std::shared_ptr<NMOSSettings> initWithInterface(std::string interface);

    BRIMLOW_MODEL_PROPERTY(bool, enableRegistry, setEnableRegistry)
    BRIMLOW_MODEL_PROPERTY(bool, autoRegistryDiscovery, setAutoRegistryDiscovery)
    BRIMLOW_MODEL_PROPERTY(std::string, interface, setInterface)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<NMOSRegistry>, manualRegistry, setManualRegistry)

    bool isEqual(const NMOSSettings& other) const;
    bool isEqual(const std::shared_ptr<NMOSSettings>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<NMOSSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    NMOSSettings();

private:
    bool enableRegistry_ = false;
    bool autoRegistryDiscovery_ = true;
    std::string interface_;
    std::shared_ptr<NMOSRegistry> manualRegistry_;
};

// The parts of an RFC 3986 URL that the model looks at; nothing when the
// text is not a URL.
struct UrlParts {
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string path;
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace brimlow
