#pragma once
// NetworkSettings: one network port of a card as the pages show and edit
// it. Not part of the configuration document; the card model holds two.
// Main thread only; validates neither address nor netmask.

#include "apps/utility/model/model_support.h"

namespace brimlow {

class NetworkSettings : public apps::common::Observable {
public:
    static std::shared_ptr<NetworkSettings> initWithName(std::string name);
    static std::shared_ptr<NetworkSettings> initWithIPAddress(std::string ipAddress, std::string netmask,
                                                              bool enabled);

    BRIMLOW_MODEL_PROPERTY(bool, enabled, setEnabled)
    BRIMLOW_MODEL_PROPERTY(bool, online, setOnline)
    BRIMLOW_MODEL_PROPERTY(std::string, name, setName)
    BRIMLOW_MODEL_PROPERTY(std::string, ipAddress, setIpAddress)
    BRIMLOW_MODEL_PROPERTY(std::string, netmask, setNetmask)
    BRIMLOW_MODEL_PROPERTY(double, txSpeed, setTxSpeed)
    BRIMLOW_MODEL_PROPERTY(double, rxSpeed, setRxSpeed)

    // The upper-case text of a UUID made with the object; never written.
    const std::string& id() const { return id_; }

    bool isEqual(const NetworkSettings& other) const;
    bool isEqual(const std::shared_ptr<NetworkSettings>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<NetworkSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    NetworkSettings() = default;

private:
    bool enabled_ = true;
    bool online_ = false;
    std::string name_;
    std::string ipAddress_ = "0.0.0.0";
    std::string netmask_ = "255.255.255.0";
    double txSpeed_ = 0.0;
    double rxSpeed_ = 0.0;
    std::string id_ = Uuid::random().text();
};

}  // namespace brimlow
