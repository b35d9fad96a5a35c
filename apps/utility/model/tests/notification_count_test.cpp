// How many notifications each setter of the configuration model sends, and
// to whom: one table of cases, each counting will-change and did-change
// notifications per property on the objects it watches.

#include "apps/utility/model/configuration.h"
#include "apps/utility/model/network_settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace {

using namespace brimlow;
using apps::common::ChangePhase;
using apps::common::Observable;

// Counts notifications per "watched name.property".
struct Counter {
    std::map<std::string, int> counts;
    std::vector<apps::common::Observation> tokens;
    // The callback keeps this Counter's address, so a Counter must stay where it is once it
    // watches something. The phase is ignored: a write that sends both will-change and did-change
    // adds 2.
    void watch(const std::string& name, const Observable& o)
    {
        tokens.push_back(o.observe([this, name](ChangePhase, apps::common::PropertyName p) {
            counts[name + "." + std::string(p)]++;
        }));
    }
};

// Built anew for every case, so that no case sees what another one wrote.
struct World {
    std::shared_ptr<EndPoint> endPoint = EndPoint::init();
    std::shared_ptr<NetworkSettings> network = NetworkSettings::initWithName("Primary Network");
    std::shared_ptr<NMOSSettings> nmos = NMOSSettings::init();
    std::shared_ptr<StreamSettings> stream = StreamSettings::initWithNumberOfAudioStreams(1);
    std::shared_ptr<CardStream> group = CardStream::initWithIndex(0, CardStream::CardStreamType::input);
    std::shared_ptr<CardInputSettings> inputs = CardInputSettings::init();
    std::shared_ptr<DefaultPortSettings> ports = DefaultPortSettings::init();
    std::shared_ptr<Configuration> configuration = Configuration::init();
};

struct Case {
    const char* label;
    // May be empty, written {} in the table; the loop tests it before the call, since calling an
    // empty std::function throws.
    std::function<void(World&)> before;  // runs unobserved
    std::function<void(World&)> action;
    std::map<std::string, int> expected;  // every other count must be 0
};

TEST(NotificationCounts, PerSetter)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each expected number is twice the number of announced writes. A video count going from 1 to
    // 3 gives 2 for the count and 4 for the list, which grows by one endpoint per write; going
    // back from 3 to 1 cuts the list in one write and gives 2.
    const std::vector<Case> cases = {
        {"endpoint port unchanged", {}, [](World& w) { w.endPoint->setPort(0); }, {}},
        {"endpoint port changed", {}, [](World& w) { w.endPoint->setPort(5004); }, {{"endPoint.port", 2}}},
        {"endpoint address unchanged", {}, [](World& w) { w.endPoint->setIpAddress("0.0.0.0"); }, {}},
        {"port rate unchanged", {}, [](World& w) { w.network->setTxSpeed(0.0); }, {}},
        {"port rate NaN, twice", {}, [nan](World& w) {
             // NaN compares unequal even to itself, so the second write counts as a change as
             // well: two writes of two notifications make 4.
             w.network->setTxSpeed(nan);
             w.network->setTxSpeed(nan);
         }, {{"network.txSpeed", 4}}},
        {"port enable flag changed", {}, [](World& w) { w.network->setEnabled(false); }, {{"network.enabled", 2}}},
        {"equal registry, new object", {}, [](World& w) {
             // A different object with the same values must stay silent: the setter compares
             // contents, not pointers.
             w.nmos->setManualRegistry(NMOSRegistry::initWithIPAddress("0.0.0.0", 0));
         }, {}},
        {"unequal registry", {}, [](World& w) {
             w.nmos->setManualRegistry(NMOSRegistry::initWithIPAddress("10.0.0.9", 0));
         }, {{"nmos.manualRegistry", 2}}},
        {"video count 3 on a fresh stream settings", {}, [](World& w) { w.stream->setNumberOfVideoStreams(3); },
         {{"stream.numberOfVideoStreams", 2}, {"stream.videoEndPoints", 4}}},
        {"video count 3 again", [](World& w) { w.stream->setNumberOfVideoStreams(3); },
         [](World& w) { w.stream->setNumberOfVideoStreams(3); }, {}},
        {"video count 3 to 1 cuts in one write", [](World& w) { w.stream->setNumberOfVideoStreams(3); },
         [](World& w) { w.stream->setNumberOfVideoStreams(1); },
         {{"stream.numberOfVideoStreams", 2}, {"stream.videoEndPoints", 2}}},
        {"audio count written equal still resizes", [](World& w) {
             // The count is already 4, so writing 4 announces no new count. The list still grows,
             // and 6 stands for three writes, one for each endpoint added to the first.
             w.stream = StreamSettings::initWithNumberOfAudioStreams(4);
         }, [](World& w) { w.stream->setNumberOfAudioStreams(4); }, {{"stream.audioEndPoints", 6}}},
        {"first video endpoint written again", {}, [](World& w) {
             // Unlike the setters that drop equal values, this one announces the write even when
             // the endpoint is the one already there.
             w.stream->setVideoEndPoint(w.stream->videoEndPoint());
         }, {{"stream.videoEndPoints", 2}}},
        {"group audio count 3", {}, [](World& w) { w.group->setNumberOfAudioStreams(3); },
         {{"group.numberOfAudioStreams", 2},
          {"primary.numberOfAudioStreams", 2},
          {"primary.audioEndPoints", 4},
          {"secondary.numberOfAudioStreams", 2},
          {"secondary.audioEndPoints", 4}}},
        {"group audio count 3 again after a list was cut", [](World& w) {
             // Leaves the primary settings with a count of 3 but a list of one endpoint. Writing 3
             // to the group again changes no count, yet refills the primary list with two writes,
             // hence 4. The secondary list still has its three endpoints and sends nothing.
             w.group->setNumberOfAudioStreams(3);
             auto& p = w.group->primaryStreamSettings();
             p->setAudioEndPoints({p->audioEndPoints().front()});
         }, [](World& w) { w.group->setNumberOfAudioStreams(3); }, {{"primary.audioEndPoints", 4}}},
        {"custom name from none to empty", {}, [](World& w) { w.group->setCustomName(std::string()); },
         {{"group.customName", 2}}},
        {"equal stream settings, new object", {}, [](World& w) {
             // One default endpoint in each of the three lists equals what a fresh group holds, so
             // replacing the object is no change.
             w.group->setPrimaryStreamSettings(StreamSettings::initWithVideoEndPoints(
                 {EndPoint::init()}, {EndPoint::init()}, {EndPoint::init()}));
         }, {}},
        {"number of groups 1 to 4", {}, [](World& w) { w.inputs->setNumberOfStreams(4); },
         {{"inputs.numberOfStreams", 2}, {"inputs.inputStreams", 6}}},
        {"number of groups 4 again", [](World& w) { w.inputs->setNumberOfStreams(4); },
         [](World& w) { w.inputs->setNumberOfStreams(4); }, {}},
        {"list assigned directly, then the old count", [](World& w) {
             // The direct assignment puts three groups in the list while the count stays 1.
             // Writing 1 therefore announces no count, but cuts the list back from three to one in
             // a single write, hence 2.
             w.inputs->setInputStreams({CardStream::initWithIndex(0, "input"), CardStream::initWithIndex(1, "input"),
                                        CardStream::initWithIndex(2, "input")});
         }, [](World& w) { w.inputs->setNumberOfStreams(1); }, {{"inputs.inputStreams", 2}}},
        {"payload edited in place", {}, [](World& w) { w.ports->audio()->setPayload(111); },
         {{"audioPorts.payload", 2}}},
        {"equal port settings, new object", {}, [](World& w) {
             w.ports->setAudio(PortSettings::initWithPayload(97, 50030, 50130));
         }, {}},
        {"first look-up of a card", {}, [](World& w) { w.configuration->settingsForCardSerial("00000000000000AA"); },
         {{"configuration.cardSettings", 2}}},
        {"second look-up of a card", [](World& w) { w.configuration->settingsForCardSerial("00000000000000AA"); },
         [](World& w) { w.configuration->settingsForCardSerial("00000000000000AA"); }, {}},
    };
    for (const auto& c : cases) {
        World w;
        if (c.before) {
            c.before(w);
        }
        Counter counter;
        // Watching starts after the set-up step, which may have replaced w.stream; an earlier
        // start would follow the old object and count the set-up too.
        counter.watch("endPoint", *w.endPoint);
        counter.watch("network", *w.network);
        counter.watch("nmos", *w.nmos);
        counter.watch("stream", *w.stream);
        counter.watch("group", *w.group);
        counter.watch("primary", *w.group->primaryStreamSettings());
        counter.watch("secondary", *w.group->secondaryStreamSettings());
        counter.watch("inputs", *w.inputs);
        counter.watch("ports", *w.ports);
        // Watched apart from its owner: a payload edited in place is announced by the audio
        // object, and "ports" must send nothing.
        counter.watch("audioPorts", *w.ports->audio());
        counter.watch("configuration", *w.configuration);
        c.action(w);
        // Compares the whole maps, so a notification missing from the table fails the case just as
        // a wrong number does.
        EXPECT_EQ(counter.counts, c.expected) << c.label;
    }
}

}  // namespace
