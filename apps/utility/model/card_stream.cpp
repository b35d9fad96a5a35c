/*
 * Implements one stream group: its three counts, its label, comparison and hashing, and its JSON
 * form. The counts are held here and copied on each write to the primary and secondary stream
 * settings, so a change must go through the setters to reach both. read() makes one exception for
 * audio, and sends the video and ancillary counts through their setters last, once both stream
 * settings are in place.
 */
#include "apps/utility/model/card_stream.h"

namespace brimlow {

// One audio stream in each matches the initial numberOfAudioStreams_ of 1.
CardStream::CardStream()
    : primaryStreamSettings_(StreamSettings::initWithNumberOfAudioStreams(1)),
      secondaryStreamSettings_(StreamSettings::initWithNumberOfAudioStreams(1))
{
}

std::shared_ptr<CardStream> CardStream::initWithIndex(std::int64_t index, std::string_view type)
{
    return initWithIndex(index, type == "output" ? CardStreamType::output : CardStreamType::input);
}

std::shared_ptr<CardStream> CardStream::initWithIndex(std::int64_t index, CardStreamType type)
{
    // The members are set directly, without notifications, as nobody else holds the new object
    // yet.
    auto s = makeModel<CardStream>();
    s->index_ = index;
    s->type_ = type;
    return s;
}

void CardStream::setNumberOfVideoStreams(std::int64_t count)
{
    assign(numberOfVideoStreams_, clampCount(count), "numberOfVideoStreams", [this] {
        // The braces copy both shared pointers, so the settings stay alive through the loop even
        // if an observer replaces one of them meanwhile. Either may be null, as the property
        // setters take any pointer.
        for (const auto& s : {primaryStreamSettings_, secondaryStreamSettings_}) {
            if (s) {
                s->setNumberOfVideoStreams(numberOfVideoStreams_);
            }
        }
    });
}

void CardStream::setNumberOfAudioStreams(std::int64_t count)
{
    // The callback passes on the stored value: for -5 the member becomes 0, and both sides are set
    // to 0.
    assign(numberOfAudioStreams_, clampCount(count), "numberOfAudioStreams", [this] {
        for (const auto& s : {primaryStreamSettings_, secondaryStreamSettings_}) {
            if (s) {
                s->setNumberOfAudioStreams(numberOfAudioStreams_);
            }
        }
    });
}

void CardStream::setNumberOfAncillaryStreams(std::int64_t count)
{
    // Follows the same pattern: clamp, store, then copy to whichever of the two settings exist.
    assign(numberOfAncillaryStreams_, clampCount(count), "numberOfAncillaryStreams", [this] {
        for (const auto& s : {primaryStreamSettings_, secondaryStreamSettings_}) {
            if (s) {
                s->setNumberOfAncillaryStreams(numberOfAncillaryStreams_);
            }
        }
    });
}

std::string CardStream::name() const
{
    const auto& custom = customName();
    if (custom && !custom->empty()) {
        return *custom;
    }
    std::string label = type() == CardStreamType::output ? "Output " : "Input ";
    // index + 1 of the largest index has no successor in 64 bits; the
    // name then counts on in unsigned arithmetic instead of wrapping.
    const std::int64_t i = index();
    // Index 0 gives "Input 1", and the largest index gives 9223372036854775808, one more than a
    // signed 64-bit integer can hold.
    if (i >= 0) {
        return label + std::to_string(static_cast<std::uint64_t>(i) + 1);
    }
    // Only negative indexes get here, so adding 1 cannot overflow; -1 gives 0.
    return label + std::to_string(i + 1);
}

bool CardStream::isEqual(const CardStream& other) const
{
    using apps::common::valueEquals;
    // A missing custom name and an empty one compare as different here, although name() shows the
    // same label for both.
    return type_ == other.type_ && index_ == other.index_ && customName_ == other.customName_ &&
           numberOfVideoStreams_ == other.numberOfVideoStreams_ &&
           numberOfAudioStreams_ == other.numberOfAudioStreams_ &&
           numberOfAncillaryStreams_ == other.numberOfAncillaryStreams_ &&
           valueEquals(primaryStreamSettings_, other.primaryStreamSettings_) &&
           valueEquals(secondaryStreamSettings_, other.secondaryStreamSettings_);
}

// Covers the same members as isEqual; a member added to one belongs in the other too, or equal
// groups could hash differently.
std::size_t CardStream::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, textOf(type_));
    hashValue(seed, index_);
    if (customName_) {
        // The leading 1 or 0 keeps a present but empty name apart from a missing one.
        hashValue(seed, 1);
        hashValue(seed, *customName_);
    } else {
        hashValue(seed, 0);
    }
    hashValue(seed, numberOfVideoStreams_);
    hashValue(seed, numberOfAudioStreams_);
    hashValue(seed, numberOfAncillaryStreams_);
    hashCombine(seed, primaryStreamSettings_ ? primaryStreamSettings_->hash() : 0);
    hashCombine(seed, secondaryStreamSettings_ ? secondaryStreamSettings_->hash() : 0);
    return seed;
}

std::shared_ptr<CardStream> CardStream::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto s = makeModel<CardStream>();
    s->index_ = r.requiredInteger("index");
    // Without a "type" the group stays an input, the member's initial value.
    if (auto type = r.optionalString("type")) {
        if (*type == "input") {
            s->type_ = CardStreamType::input;
        } else if (*type == "output") {
            s->type_ = CardStreamType::output;
        } else {
            r.fail("type", "neither \"input\" nor \"output\"");
        }
    }
    s->customName_ = r.optionalString("custom_name");
    // Stored as read: the stream settings keep the audio lists their own
    // reader gave them until the count is next written.
    s->numberOfAudioStreams_ = r.requiredCount("number_of_audio_streams");
    s->primaryStreamSettings_ =
        StreamSettings::read(r.requiredObject("primary_stream_settings"), r.member("primary_stream_settings"));
    s->secondaryStreamSettings_ =
        StreamSettings::read(r.requiredObject("secondary_stream_settings"), r.member("secondary_stream_settings"));
    // Derived counts go through the ordinary write, so both stream settings
    // end with exactly that many endpoints.
    const auto video = r.optionalCount("number_of_video_streams");
    // Without a stored count, the length of the primary video list decides: 2 endpoints there give
    // a count of 2, which the setter passes to the secondary side as well. Both settings must
    // therefore have been read before this point.
    s->setNumberOfVideoStreams(
        video.value_or(static_cast<std::int64_t>(s->primaryStreamSettings_->videoEndPoints().size())));
    const auto ancillary = r.optionalCount("number_of_ancillary_streams");
    // This fallback also serves groups saved with 0 ancillary streams, for which write() leaves
    // the key out.
    s->setNumberOfAncillaryStreams(
        ancillary.value_or(static_cast<std::int64_t>(s->primaryStreamSettings_->ancillaryEndPoints().size())));
    return s;
}

OrderedJson CardStream::write() const
{
    OrderedJson j = OrderedJson::object();
    j["index"] = index_;
    j["type"] = textOf(type_);
    // Left out when missing but written when empty, so the difference survives a round trip.
    if (customName_) {
        j["custom_name"] = *customName_;
    }
    j["number_of_video_streams"] = numberOfVideoStreams_;
    j["number_of_audio_streams"] = numberOfAudioStreams_;
    // Below 1 the key is omitted, and read() then goes by the length of the primary ancillary
    // list.
    if (numberOfAncillaryStreams_ >= 1) {
        j["number_of_ancillary_streams"] = numberOfAncillaryStreams_;
    }
    auto settings = [](const std::shared_ptr<StreamSettings>& s) {
        // Null settings are written as a fresh set with one audio stream, because read() requires
        // both objects.
        return s ? s->write() : StreamSettings::initWithNumberOfAudioStreams(1)->write();
    };
    j["primary_stream_settings"] = settings(primaryStreamSettings_);
    j["secondary_stream_settings"] = settings(secondaryStreamSettings_);
    return j;
}

}  // namespace brimlow
