/*
 * Turns the application's settings into JSON and back, and moves that JSON between memory and
 * disk. Incoming bytes go through decode, which builds a separate object or nothing; load then
 * hands its parts to a live object through the setters, and initFromURL and initFromData both
 * start from defaults and call load. In the other direction write builds the tree, encodeUnsorted
 * turns it into text, encodeSorted reorders that text and save puts the sorted form on disk.
 * Equality and hash cover the same fields and have to change together.
 */
#include "apps/utility/model/configuration.h"
#include "platform/base/file_stream.h"

#include "platform/base/bounded_json.h"
#include "platform/service/service.h"

#include <cstdio>
#include <sstream>

namespace brimlow {

void printToStandardOutput(const std::string& line)
{
    // Written by length, so a zero byte inside the line does not cut it short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line because standard output is usually block-buffered when it is not a
    // terminal, which would delay the message.
    std::fflush(stdout);
}

std::shared_ptr<CardSettings> CardSettings::initWithInputSettings(std::shared_ptr<CardInputSettings> input,
                                                                  std::shared_ptr<CardOutputSettings> output)
{
    auto s = makeModel<CardSettings>();
    s->cardInputSettings_ = std::move(input);
    s->cardOutputSettings_ = std::move(output);
    return s;
}

bool CardSettings::isEqual(const CardSettings& other) const
{
    using apps::common::valueEquals;
    return valueEquals(cardInputSettings_, other.cardInputSettings_) &&
           valueEquals(cardOutputSettings_, other.cardOutputSettings_);
}

// Equal objects must hash alike, so this combines exactly the members isEqual compares; a missing
// half counts as 0.
std::size_t CardSettings::hash() const
{
    std::size_t seed = 0;
    hashCombine(seed, cardInputSettings_ ? cardInputSettings_->hash() : 0);
    hashCombine(seed, cardOutputSettings_ ? cardOutputSettings_->hash() : 0);
    return seed;
}

std::shared_ptr<CardSettings> CardSettings::read(const Json& value, const std::string& path)
{
    ObjectReader r(value, path);
    auto s = makeModel<CardSettings>();
    // The path names the place of the value in the document and is passed on to the nested
    // readers, which need it for their own members.
    s->cardInputSettings_ =
        CardInputSettings::read(r.requiredObject("card_input_settings"), r.member("card_input_settings"));
    s->cardOutputSettings_ =
        CardOutputSettings::read(r.requiredObject("card_output_settings"), r.member("card_output_settings"));
    return s;
}

OrderedJson CardSettings::write() const
{
    OrderedJson j = OrderedJson::object();
    // A missing half is written as defaults, because read requires both members and could not take
    // the document back without them.
    j["card_input_settings"] = cardInputSettings_ ? cardInputSettings_->write() : CardInputSettings::init()->write();
    j["card_output_settings"] =
        cardOutputSettings_ ? cardOutputSettings_->write() : CardOutputSettings::init()->write();
    return j;
}

Configuration::Configuration() : nmosSettings_(NMOSSettings::init()) {}

std::shared_ptr<Configuration> Configuration::init()
{
    return makeModel<Configuration>();
}

std::shared_ptr<Configuration> Configuration::decode(std::string_view bytes, std::string* error)
{
    try {
        // The limit is 16 * 1,048,576 = 16,777,216 bytes; a document of exactly that size still
        // passes.
        if (bytes.size() > kMaxDocumentBytes) {
            throw ReadError("document larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
        }
        Json document;
        // The inner try only rewords the parser's own exceptions; other failures go straight to
        // the handlers at the end.
        try {
            document = platform::base::parseBoundedJson(bytes);
        } catch (const nlohmann::json::exception& e) {
            throw ReadError(std::string("not JSON: ") + e.what());
        }
        ObjectReader r(document, "$");
        auto c = makeModel<Configuration>();
        // A document without a version counts as schema 1, which isOutdatedSchema then reports as
        // outdated, since 1 < 3. The fields are assigned directly because nobody can be observing
        // the new object yet.
        c->version_ = r.optionalInteger("version").value_or(1);
        c->nmosSettings_ = NMOSSettings::read(r.requiredObject("nmos_settings"), r.member("nmos_settings"));
        const Json& cards = r.requiredObject("card_settings");
        // A read error in one card leaves the loop through the handler below and discards c,
        // together with the cards already read.
        for (const auto& [serial, value] : cards.items()) {
            c->cardSettings_[serial] = CardSettings::read(value, r.member("card_settings") + "." + serial);
        }
        return c;
    } catch (const ReadError& e) {
        if (error != nullptr) {
            *error = e.what();
        }
    } catch (const std::exception& e) {
        // Anything else the JSON layer throws (a bad UTF-8 key on output,
        // an allocation) is a failed read too, never a crash.
        if (error != nullptr) {
            *error = e.what();
        }
    }
    return nullptr;
}

OrderedJson Configuration::write() const
{
    OrderedJson j = OrderedJson::object();
    // Always the schema this build writes, whatever was read.
    j["version"] = currentSchemaVersion;
    j["nmos_settings"] = nmosSettings_ ? nmosSettings_->write() : NMOSSettings::init()->write();
    // Started as an object so that an empty map is written as {} and not as null, which a
    // default-made value would give.
    OrderedJson cards = OrderedJson::object();
    for (const auto& [serial, settings] : cardSettings_) {
        // An entry without settings is left out, so its serial is gone when the document is read
        // back.
        if (settings) {
            cards[serial] = settings->write();
        }
    }
    j["card_settings"] = std::move(cards);
    return j;
}

std::string Configuration::encodeUnsorted() const
{
    // Texts read from a document may hold bytes that are not UTF-8; they
    // are written replaced rather than failing the whole save.
    return write().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Goes through text on purpose: bytes that are not UTF-8 have been replaced by then, while the
// parser would reject them. Parsing into the sorted type orders nested objects too, not only the
// top level.
std::string Configuration::encodeSorted() const
{
    // nlohmann::json keeps its members in a std::map: byte order of keys.
    const Json sorted = Json::parse(encodeUnsorted());
    return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Configuration::load(std::string_view bytes, std::string* error)
{
    auto read = decode(bytes, error);
    if (!read) {
        return false;
    }
    // The setters are used so that observers are told. The version goes last: an observer that
    // hears of it already finds the new NMOS and card settings.
    setNmosSettings(read->nmosSettings_);
    setCardSettings(read->cardSettings_);
    setVersion(read->version_);
    return true;
}

bool Configuration::save(const std::filesystem::path& file, std::string* error) const
{
    // Encoding is finished before the file is touched, so a failure here leaves the old file as it
    // was.
    std::string bytes;
    try {
        bytes = encodeSorted();
    } catch (const std::exception& e) {
        if (error != nullptr) {
            *error = std::string("encoding failed: ") + e.what();
        }
        return false;
    }
    return platform::service::writeFileAtomically(file, bytes, error);
}

std::shared_ptr<Configuration> Configuration::initFromURL(const std::filesystem::path& file, const PrintLine& print)
{
    auto c = init();
    platform::base::InputFile in(file, std::ios::binary);
    std::string bytes;
    bool readOk = false;
    if (in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        readOk = !in.bad();
        bytes = buffer.str();
    }
    // A failed read and a failed load end in the same line; load gets no error string here, so the
    // reason is not printed.
    if (!readOk || !c->load(bytes)) {
        print("Failed to load configuration from URL: " + fileURLString(file));
    }
    return c;
}

std::shared_ptr<Configuration> Configuration::initFromData(std::string_view bytes, const PrintLine& print)
{
    auto c = init();
    if (!c->load(bytes)) {
        print("Failed to load configuration from Data");
    }
    return c;
}

std::shared_ptr<CardSettings> Configuration::settingsForCardSerial(const std::string& serial)
{
    access("cardSettings");
    // An entry that holds null counts as missing and is replaced below.
    if (auto it = cardSettings_.find(serial); it != cardSettings_.end() && it->second) {
        return it->second;
    }
    auto settings = CardSettings::initWithInputSettings(CardInputSettings::init(), CardOutputSettings::init());
    // The map is changed in place and not through setCardSettings, so both notifications have to
    // be sent by hand around the assignment. The stored and the returned pointer are the same
    // object: what the caller edits is what gets saved.
    notify(apps::common::ChangePhase::willChange, "cardSettings");
    cardSettings_[serial] = settings;
    notify(apps::common::ChangePhase::didChange, "cardSettings");
    return settings;
}

bool Configuration::isEqual(const Configuration& other) const
{
    using apps::common::valueEquals;
    return version_ == other.version_ && valueEquals(nmosSettings_, other.nmosSettings_) &&
           valueEquals(cardSettings_, other.cardSettings_);
}

std::size_t Configuration::hash() const
{
    std::size_t seed = 0;
    hashValue(seed, version_);
    hashCombine(seed, nmosSettings_ ? nmosSettings_->hash() : 0);
    // Exclusive or over the entries: independent of their order.
    std::size_t map = 0;
    for (const auto& [serial, settings] : cardSettings_) {
        // Serial and settings are mixed into one entry hash before the exclusive or, which keeps
        // each card tied to its own settings.
        std::size_t entry = 0;
        hashValue(entry, serial);
        hashCombine(entry, settings ? settings->hash() : 0);
        map ^= entry;
    }
    hashCombine(seed, map);
    return seed;
}

std::string fileURLString(const std::filesystem::path& file)
{
    const std::string path = std::filesystem::absolute(file).lexically_normal().string();
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, because std::isalnum must not be given a negative value and because c >> 4 has to
    // stay within 0 to 15 as an index.
    for (const unsigned char c : path) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            // A space, 0x20, becomes "%20". The percent sign is not in the list above, so it is
            // escaped as well, to "%25", and cannot be mistaken for an escape.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace brimlow
