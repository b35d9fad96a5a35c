#pragma once
// CardInputSettings and CardOutputSettings: a card's receive and transmit
// side, one design with two members (the list's and the NMOS flag's names
// and keys, and the type of the groups made). Writing `numberOfStreams`
// cuts or extends the list. Main thread only.

#include "apps/utility/model/card_stream.h"
#include "apps/utility/model/port_settings.h"

namespace brimlow {

// The shared design; the two members below give it their names.
class CardStreamListSettings : public apps::common::Observable {
public:
    struct Names {
        CardStream::CardStreamType type;
        const char* listProperty;  // "inputStreams"
        const char* listKey;       // "input_streams"
        const char* flagProperty;  // "useNMOS"
        const char* flagKey;       // "use_nmos"
    };

    BRIMLOW_MODEL_PROPERTY(bool, showAdvancedSettings, setShowAdvancedSettings)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<DefaultPortSettings>, defaultPortSettings, setDefaultPortSettings)

    std::int64_t numberOfStreams() const
    {
        access("numberOfStreams");
        return numberOfStreams_;
    }
    // Every write (also of the value held) brings the list to this length:
    // cut in one write, or extended one new group at a time, each new group
    // at its position as `index`. A negative count is taken as 0.
    void setNumberOfStreams(std::int64_t count);

    std::size_t hash() const;
    OrderedJson write() const;

protected:
    explicit CardStreamListSettings(Names names);
    bool sameAs(const CardStreamListSettings& other) const;
    void readInto(const Json& value, const std::string& path);

    const CardStreams& streamList() const
    {
        access(names_.listProperty);
        return streams_;
    }
    void setStreamList(CardStreams streams) { assign(streams_, std::move(streams), names_.listProperty); }
    bool nmosFlag() const
    {
        access(names_.flagProperty);
        return nmosFlag_;
    }
    void setNmosFlag(bool value) { assign(nmosFlag_, value, names_.flagProperty); }
    void initWith(CardStreams streams, bool showAdvanced, bool flag);

private:
    Names names_;
    bool showAdvancedSettings_ = false;
    bool nmosFlag_ = true;
    CardStreams streams_;
    std::shared_ptr<DefaultPortSettings> defaultPortSettings_;
    std::int64_t numberOfStreams_ = 1;
};

class CardInputSettings : public CardStreamListSettings {
public:
    static std::shared_ptr<CardInputSettings> init();
    static std::shared_ptr<CardInputSettings> initWithInputStreams(CardStreams streams, bool showAdvanced,
                                                                   bool useNMOS);

    const CardStreams& inputStreams() const { return streamList(); }
    void setInputStreams(CardStreams streams) { setStreamList(std::move(streams)); }
    bool useNMOS() const { return nmosFlag(); }
    void setUseNMOS(bool value) { setNmosFlag(value); }

    bool isEqual(const CardInputSettings& other) const { return sameAs(other); }
    bool isEqual(const std::shared_ptr<CardInputSettings>& other) const { return other && isEqual(*other); }

    static std::shared_ptr<CardInputSettings> read(const Json& value, const std::string& path);

    CardInputSettings();
};

class CardOutputSettings : public CardStreamListSettings {
public:
    static std::shared_ptr<CardOutputSettings> init();
    // The third argument sets `publishOnNMOS`.
    static std::shared_ptr<CardOutputSettings> initWithOutputStreams(CardStreams streams, bool showAdvanced,
                                                                     bool useNMOS);

    const CardStreams& outputStreams() const { return streamList(); }
    void setOutputStreams(CardStreams streams) { setStreamList(std::move(streams)); }
    bool publishOnNMOS() const { return nmosFlag(); }
    void setPublishOnNMOS(bool value) { setNmosFlag(value); }

    bool isEqual(const CardOutputSettings& other) const { return sameAs(other); }
    bool isEqual(const std::shared_ptr<CardOutputSettings>& other) const { return other && isEqual(*other); }

    static std::shared_ptr<CardOutputSettings> read(const Json& value, const std::string& path);

    CardOutputSettings();
};

}  // namespace brimlow
