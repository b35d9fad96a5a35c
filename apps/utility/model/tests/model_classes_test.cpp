#include "apps/utility/model/card_io_settings.h"
#include "apps/utility/model/network_settings.h"
#include "apps/utility/model/nmos_settings.h"

#include <gtest/gtest.h>

namespace {

using namespace brimlow;

Json parse(const char* text)
{
    return Json::parse(text);
}

TEST(NetworkSettings, JsonKeepsAddressMaskAndFlagOnly)
{
    auto port = NetworkSettings::initWithName("Primary Network");
    port->setIpAddress("192.168.1.10");
    port->setEnabled(false);
    port->setOnline(true);
    port->setTxSpeed(10.5);
    const OrderedJson written = port->write();
    EXPECT_EQ(written.dump(), R"({"ip_address":"192.168.1.10","netmask":"255.255.255.0","enabled":false})");
    auto back = NetworkSettings::read(Json::parse(written.dump()), "$");
    EXPECT_TRUE(back->isEqual(*port));
    EXPECT_FALSE(back->online());
    EXPECT_EQ(back->txSpeed(), 0.0);
    EXPECT_EQ(back->name(), "");
    EXPECT_NE(back->id(), port->id());
    EXPECT_THROW(NetworkSettings::read(parse(R"({"ip_address": "1.2.3.4", "netmask": "255.0.0.0"})"), "$"), ReadError);
    EXPECT_TRUE(NetworkSettings::initWithName("Primary Network")->isEqual(*NetworkSettings::initWithName("Secondary Network")));
}

TEST(NMOSRegistry, FromUrlText)
{
    const struct {
        const char* url;
        const char* name;
        const char* address;
        std::int64_t port;
        const char* version;
    } cases[] = {
        {"http://10.0.0.5:8235/x-nmos/registration/v1.2", "", "10.0.0.5", 8235, "v1.2"},
        {"http://registry.local/x-nmos", "", "registry.local", 3210, "x-nmos"},
        {"http://10.0.0.5:80/other/v1.0", "", "10.0.0.5", 80, "v1.3"},
        {"http://alice:secret@10.0.0.5/x-nmos/registration/v1.3", "alice", "10.0.0.5", 3210, "v1.3"},
        {"https://[fd00::1]:99/x-nmos/a/b", "", "fd00::1", 99, "b"},
        {"not a url", "", "0.0.0.0", 3210, "v1.3"},
        {"http://10.0.0.5:port/x-nmos/v9", "", "0.0.0.0", 3210, "v1.3"},
        {"", "", "0.0.0.0", 3210, "v1.3"},
    };
    for (const auto& c : cases) {
        auto r = NMOSRegistry::initWithURLString(c.url);
        EXPECT_EQ(r->name(), c.name) << c.url;
        EXPECT_EQ(r->ipAddress(), c.address) << c.url;
        EXPECT_EQ(r->portNumber(), c.port) << c.url;
        EXPECT_EQ(r->maxVersion(), c.version) << c.url;
    }
}

TEST(NMOSRegistry, UrlRoundTripAndIdentity)
{
    auto r = NMOSRegistry::initWithIPAddress("10.9.8.7", 8080);
    EXPECT_EQ(r->maxVersion(), "0.0");
    EXPECT_EQ(r->urlString(), "http://10.9.8.7:8080/x-nmos/registration/0.0");
    EXPECT_TRUE(NMOSRegistry::initWithURLString(r->urlString())->isEqual(*r));
    auto disabled = NMOSRegistry::initWithIPAddress("", 1);
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_EQ(disabled->urlString(), "http://:1/x-nmos/registration/0.0");
    EXPECT_TRUE(NMOSSettings::init()->manualRegistry()->isEnabled());

    const OrderedJson j = r->write();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"url_string", "name", "ip_address", "port_number", "max_version"}));
}

TEST(StreamSettings, LegacyAndEmptyMembers)
{
    const char* ep = R"({"id": "11111111-1111-4111-8111-111111111111", "ip_address": "a", "port": 1})";
    const struct {
        std::string text;
        std::size_t video;
        std::size_t ancillary;
        bool writesAncillary;
    } cases[] = {
        {std::string(R"({"video_endpoint": )") + ep + R"(, "ancillary_endpoint": )" + ep + R"(, "audio_endpoints": []})", 1, 1, true},
        {R"({"audio_endpoints": []})", 1, 0, false},
        {R"({"video_endpoints": [], "audio_endpoints": [], "ancillary_endpoints": []})", 1, 0, false},
        {std::string(R"({"video_endpoints": [)") + ep + "," + ep + R"(], "video_endpoint": null, "audio_endpoints": []})", 2, 0, false},
    };
    for (const auto& c : cases) {
        auto s = StreamSettings::read(Json::parse(c.text), "$");
        EXPECT_EQ(s->videoEndPoints().size(), c.video) << c.text;
        EXPECT_EQ(s->numberOfVideoStreams(), static_cast<std::int64_t>(c.video)) << c.text;
        EXPECT_EQ(s->ancillaryEndPoints().size(), c.ancillary) << c.text;
        EXPECT_EQ(s->numberOfAncillaryStreams(), static_cast<std::int64_t>(c.ancillary)) << c.text;
        const OrderedJson w = s->write();
        EXPECT_EQ(w.contains("ancillary_endpoints"), c.writesAncillary) << c.text;
        EXPECT_FALSE(w.contains("video_endpoint"));
        EXPECT_FALSE(w.contains("ancillary_endpoint"));
    }
}

TEST(StreamSettings, CountsResizeTheListsKeepingWhatStays)
{
    auto s = StreamSettings::read(
        parse(R"({"audio_endpoints": [
            {"id": "11111111-1111-4111-8111-111111111111", "ip_address": "a", "port": 1},
            {"id": "22222222-2222-4222-8222-222222222222", "ip_address": "b", "port": 2},
            {"id": "33333333-3333-4333-8333-333333333333", "ip_address": "c", "port": 3}]})"),
        "$");
    EXPECT_EQ(s->numberOfAudioStreams(), 1);
    s->setNumberOfAudioStreams(3);
    EXPECT_EQ(s->audioEndPoints().size(), 3u);
    s->setNumberOfAudioStreams(2);
    ASSERT_EQ(s->audioEndPoints().size(), 2u);
    EXPECT_EQ(s->audioEndPoints()[1]->ipAddress(), "b");
    s->setNumberOfVideoStreams(0);
    EXPECT_TRUE(s->videoEndPoints().empty());
    EXPECT_EQ(s->videoEndPoint()->toString(), "0.0.0.0:0");
    EXPECT_TRUE(s->videoEndPoints().empty());
    auto back = StreamSettings::read(Json::parse(s->write().dump()), "$");
    EXPECT_EQ(back->videoEndPoints().size(), 1u);
    s->setVideoEndPoint(EndPoint::initWithString("1.2.3.4:5"));
    EXPECT_EQ(s->videoEndPoints().size(), 1u);
    s->setNumberOfVideoStreams(-4);
    EXPECT_EQ(s->numberOfVideoStreams(), 0);
    EXPECT_TRUE(s->videoEndPoints().empty());
}

TEST(CardStream, NamesAndConstruction)
{
    EXPECT_EQ(CardStream::initWithIndex(0, "output")->type(), CardStream::CardStreamType::output);
    for (const char* other : {"Output", "input", "", "sideways"}) {
        EXPECT_EQ(CardStream::initWithIndex(0, other)->type(), CardStream::CardStreamType::input) << other;
    }
    auto g = CardStream::initWithIndex(2, "output");
    EXPECT_EQ(g->name(), "Output 3");
    g->setCustomName(std::string());
    EXPECT_EQ(g->name(), "Output 3");
    g->setCustomName(std::string("Camera A"));
    EXPECT_EQ(g->name(), "Camera A");
    EXPECT_EQ(CardStream::initWithIndex(INT64_MAX, "input")->name(), "Input 9223372036854775808");

    auto a = CardStream::initWithIndex(0, "input");
    auto b = CardStream::initWithIndex(0, "input");
    EXPECT_TRUE(a->isEqual(*b));
    b->setCustomName(std::string());
    EXPECT_FALSE(a->isEqual(*b));
}

TEST(CardStream, ReadingDerivesCountsThroughTheOrdinaryWrite)
{
    const char* text = R"({"index": 1, "number_of_audio_streams": 4,
        "primary_stream_settings": {"video_endpoints": [
            {"id": "11111111-1111-4111-8111-111111111111", "ip_address": "a", "port": 1},
            {"id": "22222222-2222-4222-8222-222222222222", "ip_address": "b", "port": 2}],
            "audio_endpoints": [{"id": "33333333-3333-4333-8333-333333333333", "ip_address": "c", "port": 3}]},
        "secondary_stream_settings": {"video_endpoints": [
            {"id": "44444444-4444-4444-8444-444444444444", "ip_address": "d", "port": 4}],
            "audio_endpoints": [{"id": "55555555-5555-4555-8555-555555555555", "ip_address": "e", "port": 5}]}})";
    auto g = CardStream::read(Json::parse(text), "$");
    EXPECT_EQ(g->numberOfVideoStreams(), 2);
    EXPECT_EQ(g->secondaryStreamSettings()->videoEndPoints().size(), 2u);
    EXPECT_EQ(g->numberOfAudioStreams(), 4);
    EXPECT_EQ(g->primaryStreamSettings()->audioEndPoints().size(), 1u);
    EXPECT_EQ(g->numberOfAncillaryStreams(), 0);
    const OrderedJson w = g->write();
    EXPECT_FALSE(w.contains("number_of_ancillary_streams"));
    EXPECT_FALSE(w.contains("custom_name"));
    EXPECT_EQ(w["type"], "input");
    auto back = CardStream::read(Json::parse(w.dump()), "$");
    EXPECT_TRUE(back->isEqual(*g));
    EXPECT_EQ(back->hash(), g->hash());
}

TEST(CardInputOutputSettings, DefaultsAndTheCountRule)
{
    auto in = CardInputSettings::init();
    ASSERT_EQ(in->inputStreams().size(), 1u);
    EXPECT_EQ(in->inputStreams()[0]->name(), "Input 1");
    EXPECT_TRUE(in->useNMOS());
    EXPECT_FALSE(in->showAdvancedSettings());
    EXPECT_EQ(in->numberOfStreams(), 1);
    auto out = CardOutputSettings::init();
    EXPECT_EQ(out->outputStreams()[0]->type(), CardStream::CardStreamType::output);
    EXPECT_TRUE(out->publishOnNMOS());

    in->setNumberOfStreams(4);
    in->inputStreams()[1]->setCustomName(std::string("kept"));
    in->inputStreams()[3]->setCustomName(std::string("dropped"));
    in->setNumberOfStreams(2);
    in->setNumberOfStreams(4);
    ASSERT_EQ(in->inputStreams().size(), 4u);
    EXPECT_EQ(in->inputStreams()[1]->name(), "kept");
    EXPECT_EQ(in->inputStreams()[3]->name(), "Input 4");
    in->setNumberOfStreams(0);
    EXPECT_EQ(in->write()["input_streams"], OrderedJson::array());

    auto two = CardOutputSettings::initWithOutputStreams(
        {CardStream::initWithIndex(0, "output"), CardStream::initWithIndex(1, "output")}, true, false);
    EXPECT_EQ(two->numberOfStreams(), 2);
    EXPECT_FALSE(two->publishOnNMOS());
}

TEST(CardInputOutputSettings, GapsInIndexesAreKept)
{
    const char* group = R"({"index": %d, "number_of_audio_streams": 1,
        "primary_stream_settings": {"audio_endpoints": []}, "secondary_stream_settings": {"audio_endpoints": []}})";
    char a[512];
    char b[512];
    std::snprintf(a, sizeof a, group, 0);
    std::snprintf(b, sizeof b, group, 5);
    const std::string text = std::string(R"({"input_streams": [)") + a + "," + b +
                             R"(], "show_advanced_settings": false, "use_nmos": true})";
    auto in = CardInputSettings::read(Json::parse(text), "$");
    EXPECT_EQ(in->numberOfStreams(), 2);
    EXPECT_EQ(in->inputStreams()[1]->index(), 5);
    in->setNumberOfStreams(3);
    EXPECT_EQ(in->inputStreams()[2]->index(), 2);
    EXPECT_EQ(in->defaultPortSettings()->ancillary()->primaryPort(), 50040);
    EXPECT_TRUE(in->write().contains("default_port_settings"));
    auto copy = CardInputSettings::read(Json::parse(in->write().dump()), "$");
    copy->setNumberOfStreams(3);
    EXPECT_TRUE(copy->isEqual(*in));
}

TEST(DefaultPortSettings, EqualityCoversEveryKind)
{
    auto a = DefaultPortSettings::init();
    auto b = DefaultPortSettings::init();
    EXPECT_TRUE(a->isEqual(*b));
    b->compressedVideo()->setPayload(125);
    EXPECT_FALSE(a->isEqual(*b));
    auto held = PortSettings::initWithPayload(1, 2, 3);
    auto d = DefaultPortSettings::initWithVideoPortSettings(PortSettings::init(), held, PortSettings::init(),
                                                            PortSettings::init());
    EXPECT_EQ(d->compressedVideo(), held);
}

}  // namespace
