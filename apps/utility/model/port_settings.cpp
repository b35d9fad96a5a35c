/*
 * Builds, compares and converts the port numbers of each kind of essence. DefaultPortSettings
 * holds four PortSettings and passes equality, hash, reading and writing on to them. Its
 * constructor's values also serve as the fallback when a document lacks one of the optional kinds,
 * so changing them changes how such documents are read.
 */
#include "apps/utility/model/port_settings.h"

namespace brimlow {

std::shared_ptr<PortSettings> PortSettings::init()
{
    return makeModel<PortSettings>();
}

std::shared_ptr<PortSettings> PortSettings::initWithPayload(std::int64_t payload, std::int64_t primaryPort,
                                                            std::int64_t secondaryPort)
{
    auto p = makeModel<PortSettings>();
    p->payload_ = payload;
    p->primaryPort_ = primaryPort;
    p->secondaryPort_ = secondaryPort;
    return p;
}

bool PortSettings::isEqual(const PortSettings& other) const
{
    return payload_ == other.payload_ && primaryPort_ == other.primaryPort_ && secondaryPort_ == other.secondaryPort_;
}

// Takes in exactly the members isEqual compares; a new member belongs in both, and in read and
// write if it is to be stored.
std::size_t PortSettings::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, payload_);
    hashValue(seed, primaryPort_);
    hashValue(seed, secondaryPort_);
    return seed;
}

std::shared_ptr<PortSettings> PortSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto p = makeModel<PortSettings>();
    p->payload_ = r.requiredInteger("payload");
    p->primaryPort_ = r.requiredInteger("primary_port");
    p->secondaryPort_ = r.requiredInteger("secondary_port");
    return p;
}

OrderedJson PortSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    j["payload"] = payload_;
    j["primary_port"] = primaryPort_;
    j["secondary_port"] = secondaryPort_;
    return j;
}

// In each pair the secondary port is the primary plus 100, as in 50020 and 50120, and no port
// number occurs twice. The payload types differ too, which keeps the four kinds distinct.
DefaultPortSettings::DefaultPortSettings()
    : video_(PortSettings::initWithPayload(96, 50020, 50120)),
      compressedVideo_(PortSettings::initWithPayload(124, 50022, 50122)),
      audio_(PortSettings::initWithPayload(97, 50030, 50130)),
      ancillary_(PortSettings::initWithPayload(100, 50040, 50140))
{
}

std::shared_ptr<DefaultPortSettings> DefaultPortSettings::init()
{
    return makeModel<DefaultPortSettings>();
}

std::shared_ptr<DefaultPortSettings> DefaultPortSettings::initWithVideoPortSettings(
    std::shared_ptr<PortSettings> video, std::shared_ptr<PortSettings> uncompressed,
    std::shared_ptr<PortSettings> audio, std::shared_ptr<PortSettings> ancillary)
{
    // The constructor's four defaults are replaced one by one, even by a null argument, which is
    // then held as null.
    auto d = makeModel<DefaultPortSettings>();
    d->video_ = std::move(video);
    d->compressedVideo_ = std::move(uncompressed);
    d->audio_ = std::move(audio);
    d->ancillary_ = std::move(ancillary);
    return d;
}

bool DefaultPortSettings::isEqual(const DefaultPortSettings& other) const
{
    using apps::common::valueEquals;
    return valueEquals(video_, other.video_) && valueEquals(compressedVideo_, other.compressedVideo_) &&
           valueEquals(audio_, other.audio_) && valueEquals(ancillary_, other.ancillary_);
}

std::size_t DefaultPortSettings::hash() const
{
    std::size_t seed = 0;
    // Loops over the addresses of the members, which avoids copying the shared pointers. The order
    // is part of the result, and a null member still contributes a 0, so the later ones keep their
    // position.
    for (const auto* p : {&video_, &compressedVideo_, &audio_, &ancillary_}) {
        hashCombine(seed, *p ? (*p)->hash() : 0);
    }
    return seed;
}

std::shared_ptr<DefaultPortSettings> DefaultPortSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto d = makeModel<DefaultPortSettings>();
    d->video_ = PortSettings::read(r.requiredObject("video"), r.member("video"));
    // Video and audio are required, these two are optional. Without "compressedVideo" the object
    // made above keeps payload 124 and ports 50022 and 50122; "ancillary" likewise keeps 100,
    // 50040 and 50140.
    if (r.has("compressedVideo")) {
        d->compressedVideo_ = PortSettings::read(r.requiredObject("compressedVideo"), r.member("compressedVideo"));
    }
    d->audio_ = PortSettings::read(r.requiredObject("audio"), r.member("audio"));
    if (r.has("ancillary")) {
        d->ancillary_ = PortSettings::read(r.requiredObject("ancillary"), r.member("ancillary"));
    }
    return d;
}

OrderedJson DefaultPortSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    // A null member is written as an object of three zeros, so all four keys are present. Reading
    // that back gives a zeroed PortSettings, neither null nor the constructor's default.
    auto one = [](const std::shared_ptr<PortSettings>& p) { return p ? p->write() : PortSettings::init()->write(); };
    j["video"] = one(video_);
    j["compressedVideo"] = one(compressedVideo_);
    j["audio"] = one(audio_);
    j["ancillary"] = one(ancillary_);
    return j;
}

}  // namespace brimlow
