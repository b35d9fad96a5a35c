#pragma once
// Configuration: the desktop application's whole configuration document
// (schema version, NMOS settings, and per card serial its CardSettings),
// with the one tolerant reader for every schema version and the one writer
// of the current one. Main thread only; load and save run synchronously.

#include "apps/utility/model/card_io_settings.h"
#include "apps/utility/model/nmos_settings.h"

#include <filesystem>
#include <map>

namespace brimlow {

// Where the model's fixed messages go (standard output by default).
using PrintLine = std::function<void(const std::string&)>;
void printToStandardOutput(const std::string& line);

class CardSettings : public apps::common::Observable {
public:
    // Holds both objects as given.
    static std::shared_ptr<CardSettings> initWithInputSettings(std::shared_ptr<CardInputSettings> input,
                                                               std::shared_ptr<CardOutputSettings> output);

    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<CardInputSettings>, cardInputSettings, setCardInputSettings)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<CardOutputSettings>, cardOutputSettings, setCardOutputSettings)

    bool isEqual(const CardSettings& other) const;
    bool isEqual(const std::shared_ptr<CardSettings>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    static std::shared_ptr<CardSettings> read(const Json& value, const std::string& path);
    OrderedJson write() const;

    CardSettings() = default;

private:
    std::shared_ptr<CardInputSettings> cardInputSettings_;
    std::shared_ptr<CardOutputSettings> cardOutputSettings_;
};

// Card serial number (16 upper-case hexadecimal digits) to its settings.
using CardSettingsMap = std::map<std::string, std::shared_ptr<CardSettings>>;

class Configuration : public apps::common::Observable {
public:
    static constexpr std::int64_t currentSchemaVersion = 3;
    // Documents larger than this are refused before parsing.
    static constexpr std::size_t kMaxDocumentBytes = 16u << 20;

    static std::shared_ptr<Configuration> init();
    // Defaults, then the file; on failure prints "Failed to load
    // configuration from URL: " and the file URL, and keeps the defaults.
    static std::shared_ptr<Configuration> initFromURL(const std::filesystem::path& file,
                                                      const PrintLine& print = printToStandardOutput);
    // Defaults, then the bytes; on failure prints "Failed to load
    // configuration from Data" and keeps the defaults.
    static std::shared_ptr<Configuration> initFromData(std::string_view bytes,
                                                       const PrintLine& print = printToStandardOutput);

    // Reads a whole document; nothing (and `error` set) when it does not
    // read. Never returns a partly read document.
    static std::shared_ptr<Configuration> decode(std::string_view bytes, std::string* error = nullptr);

    // The two writers: sorted keys for files, class order for the daemon.
    // Both pretty-printed.
    std::string encodeSorted() const;
    std::string encodeUnsorted() const;
    OrderedJson write() const;

    // Replaces nmosSettings, cardSettings and version with those of the
    // document (observers hear only of unequal values); on failure changes
    // nothing and returns false with `error` set.
    bool load(std::string_view bytes, std::string* error = nullptr);
    // Writes the sorted document through a temporary file and a rename, so
    // that the file is either the old or the new document.
    bool save(const std::filesystem::path& file, std::string* error = nullptr) const;

    // The card's settings, made with defaults (and announced as a change of
    // `cardSettings`) on first look-up.
    std::shared_ptr<CardSettings> settingsForCardSerial(const std::string& serial);

    BRIMLOW_MODEL_PROPERTY(std::int64_t, version, setVersion)
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<NMOSSettings>, nmosSettings, setNmosSettings)
    BRIMLOW_MODEL_PROPERTY(CardSettingsMap, cardSettings, setCardSettings)

    bool isOutdatedSchema() const { return version() < currentSchemaVersion; }
    bool isNewerSchema() const { return version() > currentSchemaVersion; }

    bool isEqual(const Configuration& other) const;
    bool isEqual(const std::shared_ptr<Configuration>& other) const { return other && isEqual(*other); }
    std::size_t hash() const;

    Configuration();

private:
    std::int64_t version_ = currentSchemaVersion;
    std::shared_ptr<NMOSSettings> nmosSettings_;
    CardSettingsMap cardSettings_;
};

// The absolute string of a file URL for `file` ("file:///...", with the
// characters a URL may not hold percent-encoded).
std::string fileURLString(const std::filesystem::path& file);

}  // namespace brimlow
