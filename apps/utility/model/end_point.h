#pragma once
// EndPoint: one destination of a stream (address and UDP port) on one
// network port. Main thread only; validates nothing.

#include "apps/utility/model/model_support.h"

namespace brimlow {

class EndPoint : public apps::common::Observable {
public:
    static std::shared_ptr<EndPoint> init();
    static std::shared_ptr<EndPoint> initWithIPAddress(std::string ipAddress, std::int64_t port);
    // "address:port"; see the parsing rule in the source.
    static std::shared_ptr<EndPoint> initWithString(std::string_view text);

    const Uuid& id() const { return id_; }
    const std::string& ipAddress() const
    {
        access("ipAddress");
        return ipAddress_;
    }
    std::int64_t port() const
    {
        access("port");
        return port_;
    }
    void setIpAddress(std::string value) { assign(ipAddress_, std::move(value), "ipAddress"); }
    void setPort(std::int64_t value) { assign(port_, value, "port"); }

    std::string toString() const;

    bool isEqual(const EndPoint& other) const;
    bool isEqual(const std::shared_ptr<EndPoint>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    // Throws ReadError.
    static std::shared_ptr<EndPoint> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    EndPoint() = default;

private:
    Uuid id_ = Uuid::random();
    std::string ipAddress_ = "0.0.0.0";
    std::int64_t port_ = 0;
};

using EndPoints = std::vector<std::shared_ptr<EndPoint>>;

}  // namespace brimlow
