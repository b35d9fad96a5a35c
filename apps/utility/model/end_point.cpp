/*
 * Builds stream destinations from defaults, separate values, "address:port" text or JSON, and
 * turns them back into text or JSON. Nothing here checks that an address or port makes sense.
 * Reading and writing use the same three members, so a written end point reads back with its id.
 */
#include "apps/utility/model/end_point.h"

#include "apps/common/decimal.h"

namespace brimlow {

std::shared_ptr<EndPoint> EndPoint::init()
{
    return makeModel<EndPoint>();
}

std::shared_ptr<EndPoint> EndPoint::initWithIPAddress(std::string ipAddress, std::int64_t port)
{
    auto e = makeModel<EndPoint>();
    e->ipAddress_ = std::move(ipAddress);
    e->port_ = port;
    return e;
}

std::shared_ptr<EndPoint> EndPoint::initWithString(std::string_view text)
{
    // Empty pieces are dropped, so "::" separates like ":" and a leading
    // colon leaves the port as the first piece.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // A trailing colon makes start equal to the size; that last pass finds no piece and ends the
    // loop.
    while (start <= text.size()) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    auto e = makeModel<EndPoint>();
    e->ipAddress_ = pieces.empty() ? std::string() : std::string(pieces[0]);
    e->port_ = pieces.size() > 1 ? apps::common::parseSignedDecimal(pieces[1]).value_or(0) : 0;
    return e;
}

std::string EndPoint::toString() const
{
    return ipAddress() + ":" + std::to_string(port());
}

bool EndPoint::isEqual(const EndPoint& other) const
{
    // The id is left out, so two separately made end points can be equal. hash() must cover the
    // same two fields.
    return ipAddress_ == other.ipAddress_ && port_ == other.port_;
}

std::size_t EndPoint::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, ipAddress_);
    hashValue(seed, port_);
    return seed;
}

std::shared_ptr<EndPoint> EndPoint::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto e = makeModel<EndPoint>();
    auto id = Uuid::parse(r.requiredString("id"));
    if (!id) {
        r.fail("id", "not a UUID");
    }
    e->id_ = *id;
    e->ipAddress_ = r.requiredString("ip_address");
    e->port_ = r.requiredInteger("port");
    return e;
}

OrderedJson EndPoint::write() const
{
    OrderedJson j = OrderedJson::object();
    j["id"] = id_.text();
    j["ip_address"] = ipAddress_;
    j["port"] = port_;
    return j;
}

}  // namespace brimlow
