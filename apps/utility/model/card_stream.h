#pragma once
// CardStream: one numbered stream group of a card (an input or an output)
// with its counts and its stream settings on the primary and the secondary
// network port. Every write of a count is copied into both stream
// settings, which bring their endpoint lists to it. Main thread only.

#include "apps/utility/model/stream_settings.h"

namespace brimlow {

class CardStream : public apps::common::Observable {
public:
    enum class CardStreamType { input, output };
    static std::string textOf(CardStreamType type) { return type == CardStreamType::output ? "output" : "input"; }

    // Exactly "output" makes an output group; any other text an input.
    static std::shared_ptr<CardStream> initWithIndex(std::int64_t index, std::string_view type);
    static std::shared_ptr<CardStream> initWithIndex(std::int64_t index, CardStreamType type);

    BRIMLOW_MODEL_PROPERTY(CardStreamType, type, setType)
    BRIMLOW_MODEL_PROPERTY(std::int64_t, index, setIndex)
    BRIMLOW_MODEL_PROPERTY(std::optional<std::string>, customName, setCustomName)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<StreamSettings>, primaryStreamSettings, setPrimaryStreamSettings)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<StreamSettings>, secondaryStreamSettings, setSecondaryStreamSettings)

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
    // A negative count is taken as 0.
    void setNumberOfVideoStreams(std::int64_t count);
    void setNumberOfAudioStreams(std::int64_t count);
    void setNumberOfAncillaryStreams(std::int64_t count);

    // `customName` when present and not empty, else "Input 1", "Output 3"...
    std::string name() const;
    std::string streamType() const { return textOf(type()); }

    bool isEqual(const CardStream& other) const;
    bool isEqual(const std::shared_ptr<CardStream>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<CardStream> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    CardStream();

private:
    CardStreamType type_ = CardStreamType::input;
    std::int64_t index_ = 0;
    std::optional<std::string> customName_;
    std::shared_ptr<StreamSettings> primaryStreamSettings_;
    std::shared_ptr<StreamSettings> secondaryStreamSettings_;
    std::int64_t numberOfVideoStreams_ = 1;
    std::int64_t numberOfAudioStreams_ = 1;
    std::int64_t numberOfAncillaryStreams_ = 1;
};

using CardStreams = std::vector<std::shared_ptr<CardStream>>;

}  // namespace brimlow
