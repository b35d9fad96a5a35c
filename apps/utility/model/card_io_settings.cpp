/*
 * Holds the stream groups of one side of a card with their count, two flags and default ports, and
 * converts them to and from JSON. The work is done once in CardStreamListSettings; the input and
 * output classes pass it a Names table and wrap it in their own factories. After construction,
 * setNumberOfStreams is what keeps list and count in step and announces the changes. initWith and
 * readInto fill the members directly, on objects their factories have just made.
 */
#include "apps/utility/model/card_io_settings.h"

namespace brimlow {

using apps::common::ChangePhase;

namespace {
// The property names go to observers and the snake_case keys into the JSON, so a changed key no
// longer matches saved data. Names keeps bare pointers, which is fine for literals as they live
// for the whole run.
const CardStreamListSettings::Names kInputNames{CardStream::CardStreamType::input, "inputStreams", "input_streams",
                                                "useNMOS", "use_nmos"};
const CardStreamListSettings::Names kOutputNames{CardStream::CardStreamType::output, "outputStreams",
                                                 "output_streams", "publishOnNMOS", "publish_on_nmos"};
}  // namespace

// One group at index 0 agrees with the initial numberOfStreams_ of 1.
CardStreamListSettings::CardStreamListSettings(Names names)
    : names_(names), streams_{CardStream::initWithIndex(0, names.type)}, defaultPortSettings_(DefaultPortSettings::init())
{
}

void CardStreamListSettings::initWith(CardStreams streams, bool showAdvanced, bool flag)
{
    // The size must be taken before the move on the next line empties `streams`.
    numberOfStreams_ = static_cast<std::int64_t>(streams.size());
    streams_ = std::move(streams);
    showAdvancedSettings_ = showAdvanced;
    nmosFlag_ = flag;
}

void CardStreamListSettings::setNumberOfStreams(std::int64_t count)
{
    // The callback reads numberOfStreams_, not `count`, so it works with the clamped value. The
    // card's maximum plays no part here: a test stores 10 groups for a card that allows 8.
    assign(numberOfStreams_, clampCount(count), "numberOfStreams", [this] {
        const auto n = static_cast<std::size_t>(numberOfStreams_);
        if (streams_.size() > n) {
            // The shortened list is built aside and assigned once, so observers see one change.
            // Going from 5 to 2 keeps the groups at positions 0 and 1.
            CardStreams kept(streams_.begin(), streams_.begin() + static_cast<std::ptrdiff_t>(n));
            assign(streams_, std::move(kept), names_.listProperty);
            return;
        }
        while (streams_.size() < n) {
            // Each added group gets its own pair of notifications. Going from 1 to 3 appends index
            // 1, then index 2, since the index is the list's size before the push.
            notify(ChangePhase::willChange, names_.listProperty);
            streams_.push_back(CardStream::initWithIndex(static_cast<std::int64_t>(streams_.size()), names_.type));
            notify(ChangePhase::didChange, names_.listProperty);
        }
    });
}

// Leaves out numberOfStreams_ and compares the lists themselves. hash() covers the same four
// members; keep the two together, as equal settings must have equal hashes.
bool CardStreamListSettings::sameAs(const CardStreamListSettings& other) const
{
    using apps::common::valueEquals;
    return showAdvancedSettings_ == other.showAdvancedSettings_ && nmosFlag_ == other.nmosFlag_ &&
           valueEquals(streams_, other.streams_) && valueEquals(defaultPortSettings_, other.defaultPortSettings_);
}

std::size_t CardStreamListSettings::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, showAdvancedSettings_);
    hashValue(seed, nmosFlag_);
    hashValue(seed, streams_.size());
    for (const auto& s : streams_) {
        // A null entry counts as 0, so it still takes part in the hash.
        hashCombine(seed, s ? s->hash() : 0);
    }
    hashCombine(seed, defaultPortSettings_ ? defaultPortSettings_->hash() : 0);
    return seed;
}

void CardStreamListSettings::readInto(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    const Json& list = r.requiredArray(names_.listKey);
    const std::string listPath = r.member(names_.listKey);
    // Filled aside and moved in only after the last entry has been read.
    CardStreams streams;
    streams.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The position goes into the path, so the second entry is read under the list's path
        // followed by "[1]".
        streams.push_back(CardStream::read(list[i], listPath + "[" + std::to_string(i) + "]"));
    }
    streams_ = std::move(streams);
    showAdvancedSettings_ = r.requiredBool("show_advanced_settings");
    nmosFlag_ = r.requiredBool(names_.flagKey);
    // Optional: without the key, the defaults made by the constructor stay.
    if (r.has("default_port_settings")) {
        defaultPortSettings_ =
            DefaultPortSettings::read(r.requiredObject("default_port_settings"), r.member("default_port_settings"));
    }
    // Brings the count from its initial 1 to the length just read. The list already has that
    // length, so no group is cut or added.
    setNumberOfStreams(static_cast<std::int64_t>(streams_.size()));
}

// The count is not written, because readInto takes it from the length of the list. Null entries
// are skipped, so they are gone after a round trip.
OrderedJson CardStreamListSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    OrderedJson list = OrderedJson::array();
    for (const auto& s : streams_) {
        if (s) {
            list.push_back(s->write());
        }
    }
    j[names_.listKey] = std::move(list);
    j["show_advanced_settings"] = showAdvancedSettings_;
    j[names_.flagKey] = nmosFlag_;
    // Null port settings are written as fresh defaults, so the key is present in every result.
    j["default_port_settings"] =
        defaultPortSettings_ ? defaultPortSettings_->write() : DefaultPortSettings::init()->write();
    return j;
}

CardInputSettings::CardInputSettings() : CardStreamListSettings(kInputNames) {}

std::shared_ptr<CardInputSettings> CardInputSettings::init()
{
    return makeModel<CardInputSettings>();
}

std::shared_ptr<CardInputSettings> CardInputSettings::initWithInputStreams(CardStreams streams, bool showAdvanced,
                                                                           bool useNMOS)
{
    auto s = makeModel<CardInputSettings>();
    s->initWith(std::move(streams), showAdvanced, useNMOS);
    return s;
}

// The object reaches the caller only after readInto has filled it.
std::shared_ptr<CardInputSettings> CardInputSettings::read(const Json& value, const std::string& path)
{
    auto s = makeModel<CardInputSettings>();
    s->readInto(value, path);
    return s;
}

CardOutputSettings::CardOutputSettings() : CardStreamListSettings(kOutputNames) {}

std::shared_ptr<CardOutputSettings> CardOutputSettings::init()
{
    return makeModel<CardOutputSettings>();
}

std::shared_ptr<CardOutputSettings> CardOutputSettings::initWithOutputStreams(CardStreams streams, bool showAdvanced,
                                                                              bool useNMOS)
{
    auto s = makeModel<CardOutputSettings>();
    s->initWith(std::move(streams), showAdvanced, useNMOS);
    return s;
}

std::shared_ptr<CardOutputSettings> CardOutputSettings::read(const Json& value, const std::string& path)
{
    auto s = makeModel<CardOutputSettings>();
    s->readInto(value, path);
    return s;
}

}  // namespace brimlow
