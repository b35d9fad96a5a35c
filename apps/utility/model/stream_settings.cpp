/*
 * Keeps the endpoint lists of a stream group and their counts in step, and turns the lists into
 * JSON and back. The count setters store a clamped number and then have resize cut or extend the
 * matching list. initWithVideoEndPoints and read go the other way: they fill the lists first and
 * set counts from the sizes. Equality, hash and the written JSON are built from the lists alone.
 */
#include "apps/utility/model/stream_settings.h"

namespace brimlow {

using apps::common::ChangePhase;

std::size_t hashEndPoints(const EndPoints& list)
{
    std::size_t seed = 0;
    hashValue(seed, list.size());
    for (const auto& e : list) {
        hashCombine(seed, e ? e->hash() : 0);
    }
    return seed;
}

std::shared_ptr<StreamSettings> StreamSettings::initWithNumberOfAudioStreams(std::int64_t audioCount)
{
    auto s = makeModel<StreamSettings>();
    // Stored straight into the member, so resize does not run: for 4, the count is 4 while the
    // audio list keeps its one default endpoint.
    s->numberOfAudioStreams_ = clampCount(audioCount);
    return s;
}

std::shared_ptr<StreamSettings> StreamSettings::initWithVideoEndPoints(EndPoints video, EndPoints audio,
                                                                       EndPoints ancillary)
{
    auto s = makeModel<StreamSettings>();
    s->videoEndPoints_ = video.empty() ? EndPoints{EndPoint::init()} : std::move(video);
    s->audioEndPoints_ = std::move(audio);
    s->ancillaryEndPoints_ = std::move(ancillary);
    // The lists must be in place by now, as the counts come from their sizes. With two video
    // endpoints resize finds the length already right and changes nothing.
    s->setNumberOfVideoStreams(static_cast<std::int64_t>(s->videoEndPoints_.size()));
    s->setNumberOfAudioStreams(static_cast<std::int64_t>(s->audioEndPoints_.size()));
    s->setNumberOfAncillaryStreams(static_cast<std::int64_t>(s->ancillaryEndPoints_.size()));
    return s;
}

void StreamSettings::resize(EndPoints& list, std::int64_t count, apps::common::PropertyName property)
{
    // The count must not be negative: -1 would become a huge size and the loop below would keep
    // adding endpoints. The setters pass the clamped member.
    const auto n = static_cast<std::size_t>(count);
    if (list.size() > n) {
        // Going from 5 to 2 copies the first two pointers, so those endpoints stay the same
        // objects.
        EndPoints kept(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
        assign(list, std::move(kept), property);
        return;
    }
    // Going from 1 to 3 sends two pairs of notifications, and after the first pair the list holds
    // two endpoints.
    while (list.size() < n) {
        notify(ChangePhase::willChange, property);
        list.push_back(EndPoint::init());
        notify(ChangePhase::didChange, property);
    }
}

void StreamSettings::setNumberOfVideoStreams(std::int64_t count)
{
    // The lambda reads the member, not the argument, and so sees the clamped number: -3 is stored
    // as 0 and empties the list.
    assign(numberOfVideoStreams_, clampCount(count), "numberOfVideoStreams",
           [this] { resize(videoEndPoints_, numberOfVideoStreams_, "videoEndPoints"); });
}

void StreamSettings::setNumberOfAudioStreams(std::int64_t count)
{
    assign(numberOfAudioStreams_, clampCount(count), "numberOfAudioStreams",
           [this] { resize(audioEndPoints_, numberOfAudioStreams_, "audioEndPoints"); });
}

void StreamSettings::setNumberOfAncillaryStreams(std::int64_t count)
{
    assign(numberOfAncillaryStreams_, clampCount(count), "numberOfAncillaryStreams",
           [this] { resize(ancillaryEndPoints_, numberOfAncillaryStreams_, "ancillaryEndPoints"); });
}

std::shared_ptr<EndPoint> StreamSettings::videoEndPoint() const
{
    access("videoEndPoints");
    if (videoEndPoints_.empty()) {
        return EndPoint::init();
    }
    return videoEndPoints_.front();
}

void StreamSettings::setVideoEndPoint(std::shared_ptr<EndPoint> endPoint)
{
    // The element is changed in place without assign, so both notifications are sent by hand and
    // must enclose the change.
    notify(ChangePhase::willChange, "videoEndPoints");
    if (videoEndPoints_.empty()) {
        videoEndPoints_.push_back(std::move(endPoint));
    } else {
        videoEndPoints_.front() = std::move(endPoint);
    }
    notify(ChangePhase::didChange, "videoEndPoints");
}

bool StreamSettings::isEqual(const StreamSettings& other) const
{
    using apps::common::valueEquals;
    // The counts are left out here and in hash alike, so settings that differ only in a count are
    // equal and hash the same.
    return valueEquals(videoEndPoints_, other.videoEndPoints_) && valueEquals(audioEndPoints_, other.audioEndPoints_) &&
           valueEquals(ancillaryEndPoints_, other.ancillaryEndPoints_);
}

std::size_t StreamSettings::hash() const
{
    std::size_t seed = 0;
    hashCombine(seed, hashEndPoints(videoEndPoints_));
    hashCombine(seed, hashEndPoints(audioEndPoints_));
    hashCombine(seed, hashEndPoints(ancillaryEndPoints_));
    return seed;
}

namespace {
EndPoints readEndPoints(const Json& array, const std::string& path)
{
    EndPoints list;
    list.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        list.push_back(EndPoint::read(array[i], path + "[" + std::to_string(i) + "]"));
    }
    return list;
}

OrderedJson writeEndPoints(const EndPoints& list)
{
    OrderedJson array = OrderedJson::array();
    for (const auto& e : list) {
        array.push_back(e ? e->write() : EndPoint::init()->write());
    }
    return array;
}
}  // namespace

std::shared_ptr<StreamSettings> StreamSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto s = makeModel<StreamSettings>();
    // Older documents held one endpoint per kind under singular members.
    if (r.has("video_endpoints")) {
        // The plural member wins when a document has both forms. An empty array still yields one
        // default endpoint, as an absent member does.
        s->videoEndPoints_ = readEndPoints(r.requiredArray("video_endpoints"), r.member("video_endpoints"));
        if (s->videoEndPoints_.empty()) {
            s->videoEndPoints_.push_back(EndPoint::init());
        }
    } else if (r.has("video_endpoint")) {
        s->videoEndPoints_ = {EndPoint::read(r.requiredObject("video_endpoint"), r.member("video_endpoint"))};
    } else {
        s->videoEndPoints_ = {EndPoint::init()};
    }
    // Audio has no singular or absent form: a document without this array is refused, so write
    // puts it out even when empty.
    s->audioEndPoints_ = readEndPoints(r.requiredArray("audio_endpoints"), r.member("audio_endpoints"));
    if (r.has("ancillary_endpoints")) {
        s->ancillaryEndPoints_ = readEndPoints(r.requiredArray("ancillary_endpoints"), r.member("ancillary_endpoints"));
    } else if (r.has("ancillary_endpoint")) {
        s->ancillaryEndPoints_ = {
            EndPoint::read(r.requiredObject("ancillary_endpoint"), r.member("ancillary_endpoint"))};
    } else {
        // A new model starts with one ancillary endpoint, so an absent member has to clear it.
        // write omits an empty list, and this reads it back as empty.
        s->ancillaryEndPoints_.clear();
    }
    // Only these two counts follow their lists here; the audio count keeps its default of 1.
    s->setNumberOfVideoStreams(static_cast<std::int64_t>(s->videoEndPoints_.size()));
    s->setNumberOfAncillaryStreams(static_cast<std::int64_t>(s->ancillaryEndPoints_.size()));
    return s;
}

OrderedJson StreamSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    j["video_endpoints"] = writeEndPoints(videoEndPoints_);
    j["audio_endpoints"] = writeEndPoints(audioEndPoints_);
    if (!ancillaryEndPoints_.empty()) {
        j["ancillary_endpoints"] = writeEndPoints(ancillaryEndPoints_);
    }
    return j;
}

}  // namespace brimlow
