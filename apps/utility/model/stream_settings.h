#pragma once
// StreamSettings: the endpoints of one stream group on one network port,
// one per video, audio and ancillary stream, and the counts the endpoint
// lists follow. Main thread only.

#include "apps/utility/model/end_point.h"

namespace brimlow {

class StreamSettings : public apps::common::Observable {
public:
    // One endpoint in each list; the audio count is set, the audio list is
    // not resized.
    static std::shared_ptr<StreamSettings> initWithNumberOfAudioStreams(std::int64_t audioCount);
    // An empty video list is replaced by one new endpoint; each count
    // follows its list.
    static std::shared_ptr<StreamSettings> initWithVideoEndPoints(EndPoints video, EndPoints audio,
                                                                  EndPoints ancillary);

    BRIMLOW_MODEL_PROPERTY(EndPoints, videoEndPoints, setVideoEndPoints)
    BRIMLOW_MODEL_PROPERTY(EndPoints, audioEndPoints, setAudioEndPoints)
    BRIMLOW_MODEL_PROPERTY(EndPoints, ancillaryEndPoints, setAncillaryEndPoints)

    // Every write of a count (also of the value it holds) brings the list of
    // its kind to that length: cut in one write, or extended one new
    // endpoint at a time. A negative count is taken as 0.
    std::int64_t numberOfVideoStreams() const
    {
        access("numberOfVideoStreams");
        return numberOfVideoStreams_;
    }
    std::int64_t numberOfAudioStreams() const
    {
        access("numberOfAudioStreams");
        return numberOfAudioStreams_;
    }
    std::int64_t numberOfAncillaryStreams() const
    {
        access("numberOfAncillaryStreams");
        return numberOfAncillaryStreams_;
    }
    void setNumberOfVideoStreams(std::int64_t count);
    void setNumberOfAudioStreams(std::int64_t count);
    void setNumberOfAncillaryStreams(std::int64_t count);

    // The first video endpoint, or a new default one (not stored) when the
    // list is empty. Writing it replaces the first endpoint or appends, and
    // always tells the list's observers.
    std::shared_ptr<EndPoint> videoEndPoint() const;
    void setVideoEndPoint(std::shared_ptr<EndPoint> endPoint);

    bool isEqual(const StreamSettings& other) const;
    bool isEqual(const std::shared_ptr<StreamSettings>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<StreamSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    StreamSettings() = default;

private:
    void resize(EndPoints& list, std::int64_t count, apps::common::PropertyName property);

    EndPoints videoEndPoints_{EndPoint::init()};
    EndPoints audioEndPoints_{EndPoint::init()};
    EndPoints ancillaryEndPoints_{EndPoint::init()};
    std::int64_t numberOfVideoStreams_ = 1;
    std::int64_t numberOfAudioStreams_ = 1;
    std::int64_t numberOfAncillaryStreams_ = 1;
};

std::size_t hashEndPoints(const EndPoints& list);

}  // namespace brimlow
