/*
 * Builds, compares and converts the settings of one port. Equality, hash and JSON all cover the
 * same three members: address, netmask and the enabled flag. The name, online state, speeds and id
 * stay outside, so they do not survive a write followed by a read.
 */
#include "apps/utility/model/network_settings.h"

namespace brimlow {

// Address, netmask and flag keep the defaults of the class, so two ports made this way with
// different names are equal.
std::shared_ptr<NetworkSettings> NetworkSettings::initWithName(std::string name)
{
    auto n = makeModel<NetworkSettings>();
    n->name_ = std::move(name);
    return n;
}

std::shared_ptr<NetworkSettings> NetworkSettings::initWithIPAddress(std::string ipAddress, std::string netmask,
                                                                    bool enabled)
{
    auto n = makeModel<NetworkSettings>();
    n->ipAddress_ = std::move(ipAddress);
    n->netmask_ = std::move(netmask);
    n->enabled_ = enabled;
    return n;
}

bool NetworkSettings::isEqual(const NetworkSettings& other) const
{
    return ipAddress_ == other.ipAddress_ && netmask_ == other.netmask_ && enabled_ == other.enabled_;
}

// Must cover no member that isEqual ignores, or equal objects would hash differently.
std::size_t NetworkSettings::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, ipAddress_);
    hashValue(seed, netmask_);
    hashValue(seed, enabled_);
    return seed;
}

std::shared_ptr<NetworkSettings> NetworkSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto n = makeModel<NetworkSettings>();
    n->ipAddress_ = r.requiredString("ip_address");
    n->netmask_ = r.requiredString("netmask");
    n->enabled_ = r.requiredBool("enabled");
    return n;
}

OrderedJson NetworkSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    j["ip_address"] = ipAddress_;
    j["netmask"] = netmask_;
    j["enabled"] = enabled_;
    return j;
}

}  // namespace brimlow
