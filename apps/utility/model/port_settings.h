/*
 * Declares the two value models for ports, the second made of four instances of the first. Both
 * compare and hash by content and convert to and from JSON. The parts are shared pointers, so an
 * edit to a PortSettings shows in every holder of it and alters their equality and hash.
 */
#pragma once
// PortSettings (RTP payload type and UDP ports of one kind of essence) and
// DefaultPortSettings (one per kind). Main thread only; no ranges applied.

#include "apps/utility/model/model_support.h"

namespace brimlow {

// A fresh object is all zeros; usable numbers come from initWithPayload, read, the setters or the
// defaults of DefaultPortSettings.
class PortSettings : public apps::common::Observable {
public:
    static std::shared_ptr<PortSettings> init();
    static std::shared_ptr<PortSettings> initWithPayload(std::int64_t payload, std::int64_t primaryPort,
                                                         std::int64_t secondaryPort);

    BRIMLOW_MODEL_PROPERTY(std::int64_t, payload, setPayload)
    BRIMLOW_MODEL_PROPERTY(std::int64_t, primaryPort, setPrimaryPort)
    BRIMLOW_MODEL_PROPERTY(std::int64_t, secondaryPort, setSecondaryPort)

    bool isEqual(const PortSettings& other) const;
    // A null argument is never equal, and the pointer is not followed in that case.
    bool isEqual(const std::shared_ptr<PortSettings>& other) const { return other && isEqual(*other); }
    // Computed from the current values, so an object used as a hash key must not be edited
    // meanwhile.
    std::size_t hash() const;

    static std::shared_ptr<PortSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    PortSettings() = default;

private:
    std::int64_t payload_ = 0;
    std::int64_t primaryPort_ = 0;
    std::int64_t secondaryPort_ = 0;
};

class DefaultPortSettings : public apps::common::Observable {
public:
    static std::shared_ptr<DefaultPortSettings> init();
    // The second argument becomes `compressedVideo`; the objects are held.
    static std::shared_ptr<DefaultPortSettings> initWithVideoPortSettings(std::shared_ptr<PortSettings> video,
                                                                          std::shared_ptr<PortSettings> uncompressed,
                                                                          std::shared_ptr<PortSettings> audio,
                                                                          std::shared_ptr<PortSettings> ancillary);

    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<PortSettings>, video, setVideo)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<PortSettings>, compressedVideo, setCompressedVideo)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<PortSettings>, audio, setAudio)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<PortSettings>, ancillary, setAncillary)

    bool isEqual(const DefaultPortSettings& other) const;
    bool isEqual(const std::shared_ptr<DefaultPortSettings>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<DefaultPortSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    // Fills all four members with default ports, unlike PortSettings, which starts at zero.
    DefaultPortSettings();

private:
    // Any of the four can be null if a caller passed null in; write and hash allow for that, and
    // new code that follows these pointers must too.
    std::shared_ptr<PortSettings> video_;
    std::shared_ptr<PortSettings> compressedVideo_;
    std::shared_ptr<PortSettings> audio_;
    std::shared_ptr<PortSettings> ancillary_;
};

}  // namespace brimlow
