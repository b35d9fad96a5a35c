/*
 * Checks how a Configuration is read from JSON, written back, compared, loaded over an existing
 * object and kept in a file. The golden tests decode stored documents of several versions and
 * compare the results with expected documents and values; the refusal test builds its broken
 * documents in code. Reading keeps the version found in the document while writing puts out 3, so
 * the round trips set the version back before they expect equality. The file tests work under a
 * temporary root of their own.
 */
#include "apps/utility/model/configuration.h"

#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace brimlow;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// decode refuses, so a missing data file shows up as a failed decode.
std::string dataFile(const std::string& name)
{
    std::ifstream in(std::string(MODEL_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed decode
// therefore returns null, and callers assert on the result before they use it.
std::shared_ptr<Configuration> decodeOrFail(const std::string& bytes)
{
    std::string error;
    auto c = Configuration::decode(bytes, &error);
    EXPECT_TRUE(c) << error;
    return c;
}

// Every object's members in byte order of their keys, at every depth.
bool sortedEverywhere(const OrderedJson& j)
{
    // The argument has to be OrderedJson, which keeps the members in document order; a type that
    // sorts its keys would pass whatever the text said. The first flag spares the first key the
    // comparison, so even an empty key may come first.
    if (j.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            if (!first && !(previous < key)) {
                return false;
            }
            previous = key;
            first = false;
            if (!sortedEverywhere(value)) {
                return false;
            }
        }
    }
    // The order of array elements is free; only the objects inside them are checked.
    if (j.is_array()) {
        for (const auto& v : j) {
            if (!sortedEverywhere(v)) {
                return false;
            }
        }
    }
    return true;
}

TEST(GoldenDocuments, ReadMigrateAndWrite)
{
    // Version 3 is the current schema: 1 and 2 count as outdated, 4 as newer, and 3 as neither.
    // The version 3 document is its own expected output, so reading and writing it must lose
    // nothing.
    const struct {
        const char* input;
        const char* written;
        std::int64_t version;
        bool outdated;
        bool newer;
    } cases[] = {
        {"config_v1_legacy.json", "config_v1_written.json", 1, true, false},
        {"config_v2.json", "config_v2_written.json", 2, true, false},
        {"config_v3.json", "config_v3.json", 3, false, false},
        {"config_v4_future.json", "config_v4_written.json", 4, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = decodeOrFail(dataFile(c.input));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->version(), c.version);
        EXPECT_EQ(read->isOutdatedSchema(), c.outdated);
        EXPECT_EQ(read->isNewerSchema(), c.newer);

        const std::string sorted = read->encodeSorted();
        // Comparing parsed Json ignores the order of members, so this line checks the content and
        // the next one the order.
        EXPECT_EQ(Json::parse(sorted), Json::parse(dataFile(c.written)));
        EXPECT_TRUE(sortedEverywhere(OrderedJson::parse(sorted)));
        EXPECT_EQ(Json::parse(read->encodeUnsorted()), Json::parse(sorted));
        // The object keeps the version it read, though the writer said 3.
        EXPECT_EQ(read->version(), c.version);

        // Round trips: both writers read back to an equal configuration,
        // apart from the version, which reads back as 3.
        for (const auto& bytes : {sorted, read->encodeUnsorted()}) {
            auto back = decodeOrFail(bytes);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->version(), 3);
            // For the version 1 document the copy reads back as 3 and must differ; once its
            // version is set to 1 it must be equal. Together the two checks show that the version
            // is the only difference.
            EXPECT_EQ(back->isEqual(*read), c.version == 3);
            back->setVersion(c.version);
            EXPECT_TRUE(back->isEqual(*read));
            EXPECT_EQ(back->hash(), read->hash());
        }
    }
}

TEST(GoldenDocuments, LegacySingularEndpointsBecomeLists)
{
    auto c = decodeOrFail(dataFile("config_v1_legacy.json"));
    ASSERT_TRUE(c);
    auto card = c->settingsForCardSerial("00000000DEADBEEF");
    const auto& group = card->cardInputSettings()->inputStreams().at(0);
    EXPECT_EQ(group->type(), CardStream::CardStreamType::input);
    EXPECT_EQ(group->customName(), std::nullopt);
    EXPECT_EQ(group->name(), "Input 1");
    // These counts belong to the group. Its audio count of 2 stands beside a primary audio list of
    // one endpoint, checked further down.
    EXPECT_EQ(group->numberOfVideoStreams(), 1);
    EXPECT_EQ(group->numberOfAudioStreams(), 2);
    EXPECT_EQ(group->numberOfAncillaryStreams(), 1);
    const auto& primary = group->primaryStreamSettings();
    EXPECT_EQ(primary->videoEndPoint()->toString(), "239.0.0.1:5000");
    EXPECT_EQ(primary->videoEndPoint()->id().text(), "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(primary->ancillaryEndPoints().at(0)->toString(), "239.0.0.3:5004");
    // The audio list stays as read until the group's audio count is written.
    EXPECT_EQ(primary->audioEndPoints().size(), 1u);
    EXPECT_EQ(primary->numberOfAudioStreams(), 1);
    EXPECT_EQ(card->cardInputSettings()->numberOfStreams(), 1);
    EXPECT_EQ(card->cardOutputSettings()->numberOfStreams(), 0);
    EXPECT_EQ(card->cardOutputSettings()->defaultPortSettings()->compressedVideo()->payload(), 124);
    // The stale URL text of the file is not read.
    EXPECT_EQ(c->nmosSettings()->manualRegistry()->urlString(), "http://192.168.10.5:8010/x-nmos/registration/v1.2");
}

TEST(GoldenDocuments, VersionTwoDerivesCountsFromThePrimarySettings)
{
    auto c = decodeOrFail(dataFile("config_v2.json"));
    ASSERT_TRUE(c);
    // Looks the card up with at, which does not add a missing one. settingsForCardSerial would
    // make a default card and hide that the document lacked it.
    const auto& group = c->cardSettings().at("0000000000000002")->cardOutputSettings()->outputStreams().at(0);
    EXPECT_EQ(group->name(), "Camera A");
    EXPECT_EQ(group->numberOfVideoStreams(), 2);
    // New stream settings start with one ancillary endpoint, so 0 shows that the reader replaced
    // that default.
    EXPECT_EQ(group->numberOfAncillaryStreams(), 0);
    EXPECT_TRUE(group->primaryStreamSettings()->ancillaryEndPoints().empty());
}

TEST(ConfigurationReader, RefusesWholeDocumentsThatDoNotRead)
{
    // A bare member without outer braces, so that the cases can put other members before or after
    // it.
    const std::string minimal =
        R"("nmos_settings": {"enable_registry": false, "auto_registry_discovery": true, "interface": "",
            "manual_registry": {"name": "", "ip_address": "", "port_number": 1, "max_version": "v1.3"}})";
    auto withCards = [&](const std::string& cards) {
        return "{" + minimal + R"(, "card_settings": {"A": {"card_input_settings": )" + cards +
               R"(, "card_output_settings": {"output_streams": [], "show_advanced_settings": false, "publish_on_nmos": true}}}})";
    };
    // Puts one stream into an input section that is otherwise valid; withCards adds a valid output
    // section around it.
    auto withStream = [&](const std::string& stream) {
        return withCards(R"({"input_streams": [)" + stream +
                         R"(], "show_advanced_settings": false, "use_nmos": true})");
    };
    // Empty arrays are enough for valid stream settings: the video list gets a default endpoint
    // and the audio list may stay empty.
    const std::string settings =
        R"({"video_endpoints": [], "audio_endpoints": []})";
    // Labels name the fault in the text and appear when a check fails. The count cases show that
    // the reader is stricter than the StreamSettings setters: a stream with -1 audio streams is
    // refused, while the setter would take -1 as 0.
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "{"},
        {"top level array", "[]"},
        {"version as text", "{\"version\": \"3\", " + minimal + ", \"card_settings\": {}}"},
        {"version fractional", "{\"version\": 3.5, " + minimal + ", \"card_settings\": {}}"},
        {"no nmos_settings", R"({"card_settings": {}})"},
        {"no card_settings", "{" + minimal + "}"},
        {"card_settings an array", "{" + minimal + ", \"card_settings\": []}"},
        {"no manual_registry",
         R"({"nmos_settings": {"enable_registry": false, "auto_registry_discovery": true, "interface": ""}, "card_settings": {}})"},
        {"input list missing", withCards(R"({"show_advanced_settings": false, "use_nmos": true})")},
        {"flag of another type", withCards(R"({"input_streams": [], "show_advanced_settings": 0, "use_nmos": true})")},
        {"unknown stream type",
         withStream(R"({"index": 0, "type": "sideways", "number_of_audio_streams": 1, "primary_stream_settings": )" +
                    settings + R"(, "secondary_stream_settings": )" + settings + "}")},
        {"stream without index",
         withStream(R"({"number_of_audio_streams": 1, "primary_stream_settings": )" + settings +
                    R"(, "secondary_stream_settings": )" + settings + "}")},
        {"stream without secondary settings",
         withStream(R"({"index": 0, "number_of_audio_streams": 1, "primary_stream_settings": )" + settings + "}")},
        {"negative count",
         withStream(R"({"index": 0, "number_of_audio_streams": -1, "primary_stream_settings": )" + settings +
                    R"(, "secondary_stream_settings": )" + settings + "}")},
        {"count beyond any card",
         withStream(R"({"index": 0, "number_of_audio_streams": 1, "number_of_video_streams": 100000000000, "primary_stream_settings": )" +
                    settings + R"(, "secondary_stream_settings": )" + settings + "}")},
        {"stream settings without audio endpoints",
         withStream(R"({"index": 0, "number_of_audio_streams": 1, "primary_stream_settings": {"video_endpoints": []}, "secondary_stream_settings": )" +
                    settings + "}")},
        {"compressed video lacking a port",
         withCards(R"({"input_streams": [], "show_advanced_settings": false, "use_nmos": true, "default_port_settings": {
             "video": {"payload": 1, "primary_port": 2, "secondary_port": 3},
             "audio": {"payload": 1, "primary_port": 2, "secondary_port": 3},
             "compressedVideo": {"payload": 1, "primary_port": 2}}})")},
        {"nested too deep", std::string(200, '[') + std::string(200, ']')},
    };
    // Both ways in are tried on the same text. decode returns null and fills the error, which is
    // new for each case; initFromData prints exactly one general line and falls back to the
    // defaults.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Configuration::decode(c.text, &error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        std::vector<std::string> printed;
        auto fallback = Configuration::initFromData(c.text, [&](const std::string& l) { printed.push_back(l); });
        EXPECT_EQ(printed, std::vector<std::string>{"Failed to load configuration from Data"}) << c.label;
        EXPECT_TRUE(fallback->isEqual(*Configuration::init())) << c.label;
    }
    // The same frame with valid parts reads, so the cases above fail for
    // their own reason.
    EXPECT_TRUE(Configuration::decode(withStream(R"({"index": 0, "number_of_audio_streams": 1, "primary_stream_settings": )" +
                                                 settings + R"(, "secondary_stream_settings": )" + settings + "}")));
    // A null version is accepted and read as 1, whereas text or 3.5 is refused above.
    auto empty = Configuration::decode("{\"version\": null, " + minimal + ", \"card_settings\": {}}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->version(), 1);
    EXPECT_TRUE(empty->cardSettings().empty());
}

TEST(ConfigurationLoad, AnEqualDocumentNotifiesNobodyButReplacesTheObjects)
{
    auto c = decodeOrFail(dataFile("config_v3.json"));
    ASSERT_TRUE(c);
    // These copies keep the old objects alive, so a new object cannot reuse their address and the
    // pointer comparisons below mean something.
    const auto oldNmos = c->nmosSettings();
    const auto oldCard = c->cardSettings().begin()->second;
    int notifications = 0;
    auto token = c->observe([&](apps::common::ChangePhase, apps::common::PropertyName) { ++notifications; });
    std::string error;
    ASSERT_TRUE(c->load(dataFile("config_v3.json"), &error)) << error;
    EXPECT_EQ(notifications, 0);
    EXPECT_NE(c->nmosSettings(), oldNmos);
    EXPECT_NE(c->cardSettings().begin()->second, oldCard);

    ASSERT_TRUE(c->load(dataFile("config_v1_legacy.json"), &error)) << error;
    // Three properties change, with a willChange and a didChange for each: 3 x 2 = 6.
    EXPECT_EQ(notifications, 6);  // nmosSettings, cardSettings and version
    EXPECT_EQ(c->version(), 1);

    // This document lacks nmos_settings. The failed load must leave the object alone: the version
    // stays 1, not 2, and no observer is called.
    EXPECT_FALSE(c->load("{\"version\": 2}", &error));
    EXPECT_EQ(c->version(), 1);
    EXPECT_EQ(notifications, 6);
}

TEST(ConfigurationEquality, MapOrderPlaysNoPartButTheVersionDoes)
{
    auto a = Configuration::init();
    auto b = Configuration::init();
    a->settingsForCardSerial("0000000000000001");
    // Turning the flag off on one card makes the two cards differ, so a comparison that paired
    // them by order of insertion would fail.
    a->settingsForCardSerial("0000000000000002")->cardInputSettings()->setUseNMOS(false);
    b->settingsForCardSerial("0000000000000002")->cardInputSettings()->setUseNMOS(false);
    b->settingsForCardSerial("0000000000000001");
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    b->setVersion(2);
    EXPECT_FALSE(a->isEqual(*b));
    b->setVersion(3);
    // The lookup alone adds a card: b now holds three and a holds two.
    b->settingsForCardSerial("0000000000000003");
    EXPECT_FALSE(a->isEqual(*b));
}

TEST(ConfigurationLookUp, MakesDefaultsOnceAndWritesThem)
{
    auto c = Configuration::init();
    auto first = c->settingsForCardSerial("00000000CAFE0001");
    // The second lookup returns the same object, not an equal one, and so the document below holds
    // a single card.
    EXPECT_EQ(c->settingsForCardSerial("00000000CAFE0001"), first);
    const auto written = Json::parse(c->encodeSorted());
    ASSERT_EQ(written["card_settings"].size(), 1u);
    const auto& card = written["card_settings"]["00000000CAFE0001"];
    EXPECT_EQ(card["card_input_settings"]["use_nmos"], true);
    // A card made by lookup starts with one stream in each direction, and each stream carries the
    // type of its side.
    EXPECT_EQ(card["card_input_settings"]["input_streams"].size(), 1u);
    EXPECT_EQ(card["card_input_settings"]["input_streams"][0]["type"], "input");
    EXPECT_EQ(card["card_output_settings"]["output_streams"][0]["type"], "output");
    EXPECT_EQ(card["card_output_settings"]["default_port_settings"]["compressedVideo"]["payload"], 124);
    EXPECT_EQ(written["version"], 3);
}

TEST(ConfigurationFile, SavesSortedAndAtomically)
{
    test::TempRoot root;
    const auto file = root.path() / "Configuration.json";
    auto c = decodeOrFail(dataFile("config_v1_legacy.json"));
    ASSERT_TRUE(c);
    std::string error;
    ASSERT_TRUE(c->save(file, &error)) << error;
    const std::string saved = test::readFile(file);
    EXPECT_TRUE(sortedEverywhere(OrderedJson::parse(saved)));
    // The file says 3 while the object in memory stays at 1: saving does not change the
    // configuration saved.
    EXPECT_EQ(Json::parse(saved)["version"], 3);
    EXPECT_EQ(c->version(), 1);

    auto back = Configuration::initFromURL(file);
    EXPECT_EQ(back->version(), 3);
    // The file was read back as version 3, so the version is aligned before the contents are
    // compared.
    back->setVersion(1);
    EXPECT_TRUE(back->isEqual(*c));

    // A target that cannot be replaced: the write fails and what was there
    // stays.
    const auto blocked = root.path() / "blocked";
    // A directory with something in it stands where the file should go, so the save cannot put a
    // file in its place.
    std::filesystem::create_directories(blocked / "inside");
    EXPECT_FALSE(c->save(blocked, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    // After one good and one failed save only the two targets may be in the root, so a temporary
    // file left beside them fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "Configuration.json" || name == "blocked") << "left behind: " << name;
    }
}

TEST(ConfigurationFile, AFileThatDoesNotReadKeepsTheDefaultsAndSaysWhere)
{
    test::TempRoot root;
    // The space in the name is there for the message: it must appear as %20 in the file URL. The
    // root's own path is expected unescaped, so it must not hold characters that need escaping.
    const auto missing = root.path() / "no such.json";
    std::vector<std::string> printed;
    auto c = Configuration::initFromURL(missing, [&](const std::string& l) { printed.push_back(l); });
    // Asserted before the first line is indexed, as an empty list would make that access invalid.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "Failed to load configuration from URL: file://" + root.path().string() + "/no%20such.json");
    EXPECT_TRUE(c->isEqual(*Configuration::init()));
}

}  // namespace
