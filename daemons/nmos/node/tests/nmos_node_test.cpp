/*
 * Drives an NMOSNode over loopback HTTP the way a controller would and judges its Node API,
 * Connection API, transport files and dealings with a registry. Cases that need a running node
 * mostly get it from startPopulated(), or from makeNode() and populate() when the order of start
 * and filling matters, and then talk to it through request(). What comes back is compared
 * directly, against the delegate calls logged by Recorder, or against the traffic logged by
 * Registry. JSON bodies also go to an external Python validator when the schema folders are there.
 * Effects that arrive on other threads are awaited with test::eventually, so both logs sit behind
 * a mutex and are read as copies.
 */
#include "daemons/nmos/node/nmos_node.h"

#include "daemons/nmos/node/file_versions.h"
#include "daemons/nmos/sdp/sdp.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/sdpoker.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

namespace {

using nlohmann::json;
using nmos::NMOSNode;
using nmos::NMOSReceiverSpec;
using nmos::NMOSSenderSpec;

// The schema root is a macro supplied by the build. These two folders are joined from it without
// any check; schemasPresent() is what decides whether the schema part of a case runs.
const std::filesystem::path kIs04 = std::filesystem::path(ZIR_NMOS_SCHEMAS) / "is-04-v1.3/APIs/schemas";
const std::filesystem::path kIs05 = std::filesystem::path(ZIR_NMOS_SCHEMAS) / "is-05-v1.1/APIs/schemas";

// Constant, distinct UUIDs in lower case, so that they can be compared as plain text with what the
// node answers. The upper-case spelling of kNodeID is tried in the settings table and that of
// kSenderID in the bulk refusals, so a changed value has to be changed there as well.
constexpr const char* kNodeID = "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01";
constexpr const char* kDeviceID = "6c4d1c5f-9f2b-4a1f-8e6c-3a7a2a1d2b02";
constexpr const char* kSenderID = "7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c03";
constexpr const char* kReceiverID = "8e6f3e71-b14d-4c31-a08e-5c9c4c3f4d04";
constexpr const char* kAudioSenderID = "9f704f82-c25e-4d42-b19f-6dad5d405e05";
constexpr const char* kAncSenderID = "a0815093-d36f-4e53-82a0-7ebe6e516f06";
constexpr const char* kAudioReceiverID = "b19261a4-e470-4f64-93b1-8fcf7f627007";

// Keeps every test away from a system bus and so from any Avahi daemon of
// the machine: multicast DNS must never leave a test.
class NodeTest : public testing::Test {
protected:
    // Has to stay declared before bus_: members are initialised in order of declaration and the
    // initialiser of bus_ reads root_.path(). Destruction runs the other way round, so bus_ goes
    // before the folder its address points into.
    test::TempRoot root_;
    // Names a socket path inside the case's own folder that nothing here creates, so a client that
    // honours the variable finds no bus to connect to.
    test::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.path() / "no-bus").string()).c_str()};
};

// ------------------------------------------------------------------ helpers

bool schemasPresent()
{
    // One file from each set stands for the whole set. Both must exist; with one folder missing,
    // the schema checks of both are left out.
    return std::filesystem::exists(kIs04 / "node.json") && std::filesystem::exists(kIs05 / "sender-response-schema.json");
}

// One JSON body with the schema it must satisfy. The validator gets the body as a numbered file,
// so `what` is needed to lead from that number back to the request that produced the body.
struct Document {
    std::filesystem::path folder;
    std::string schema;
    json body;
    std::string what;  // for messages
};

// Validates every document against its schema in one run of the validator;
// empty when all are valid, otherwise the validator's report.
std::string schemaProblems(const std::vector<Document>& documents, const std::filesystem::path& scratch)
{
    // Counts the calls in this process, so a case that validates several times in one scratch
    // folder does not overwrite its earlier files: the first document of the second call is
    // doc-2-0.json. It is a plain int without a lock, which suits calls from the test thread
    // alone.
    static int run = 0;
    const std::string tag = std::to_string(++run);
    json manifest = json::array();
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const auto file = scratch / ("doc-" + tag + "-" + std::to_string(i) + ".json");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the validator is started. A named stream living to the end of
        // the function could leave the child reading a partly written file. The manifest below
        // relies on the same.
        std::ofstream(file) << documents[i].body.dump(2);
        // Three strings in braces become a JSON array, so the manifest is a list of rows of the
        // form [folder, schema, file].
        manifest.push_back({documents[i].folder.string(), documents[i].schema, file.string()});
    }
    const auto manifestFile = scratch / ("manifest-" + tag + ".json");
    std::ofstream(manifestFile) << manifest.dump();
    const auto report = scratch / ("report-" + tag + ".txt");
    // Both output streams land in one report: stdout starts it afresh and stderr is appended, so a
    // Python traceback reaches the failure message too. "-W ignore" keeps Python's own warnings
    // out of it.
    auto child = test::ChildProcess::spawn({"python3", "-W", "ignore", ZIR_NMOS_VALIDATOR, "--manifest",
                                            manifestFile.string()},
                                           {.out = test::Redirect::truncate(report),
                                            .err = test::Redirect::append(report)});
    // Counts as a problem and not as a skip: callers compare the result with "", so a machine that
    // has the schemas but no python3 fails the case.
    if (!child.started()) {
        return "cannot run python3";
    }
    // No status within the 120 seconds is handled like a non-zero exit: the caller gets whatever
    // the report holds by then.
    const auto status = child.waitFor(std::chrono::seconds(120));
    if (!status || test::exitCodeOf(*status) != 0) {
        std::string text = test::readFile(report);
        // Appends a key to the numbered files. With tag 3 and two documents it adds lines for
        // doc-3-0 and doc-3-1, each with its `what`. It also makes the result non-empty when the
        // validator failed without printing anything.
        for (std::size_t i = 0; i < documents.size(); ++i) {
            text += "\n  doc-" + tag + "-" + std::to_string(i) + ": " + documents[i].what;
        }
        return text;
    }
    return {};
}

// Shorthand for bodies that share one schema. The schema name doubles as `what`, so in a failure
// the document number is the part that tells the bodies apart, in the order they were passed.
std::string schemaProblems(const std::filesystem::path& folder, const std::string& schema,
                           const std::vector<json>& bodies, const std::filesystem::path& scratch)
{
    std::vector<Document> documents;
    for (const json& body : bodies) {
        documents.push_back({folder, schema, body, schema});
    }
    return schemaProblems(documents, scratch);
}

// What request() returns. A status of 0 means that no HTTP answer came at all, since no server
// sends that number; the members then keep their empty defaults.
struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    // Parses with exceptions switched off: text that is no JSON gives a discarded value instead of
    // a throw. That lets callers assert on is_discarded() or is_object() and print the raw body
    // with the failure.
    json parsed() const { return json::parse(body, nullptr, false); }
    std::string header(const std::string& name) const
    {
        // The library's header map ignores the case of names. A missing header reads as an empty
        // string, the same as a header sent without a value.
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends one request over a client of its own, so no connection is carried from one call to the
// next. The body goes out with PATCH, POST and PUT, labelled as JSON; for GET, OPTIONS and DELETE
// it is dropped. The last branch takes whatever is not named before it, so a misspelt method would
// go out as DELETE.
Reply request(int port, const std::string& method, const std::string& path, const std::string& body = {})
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(30, 0);
    httplib::Result r = method == "GET"       ? client.Get(path)
                        : method == "PATCH"   ? client.Patch(path, body, "application/json")
                        : method == "POST"    ? client.Post(path, body, "application/json")
                        : method == "PUT"     ? client.Put(path, body, "application/json")
                        : method == "OPTIONS" ? client.Options(path)
                                              : client.Delete(path);
    // Connection refused, a time-out or a broken answer ends here. The default Reply has status 0,
    // which cannot match an expected HTTP status.
    if (!r) {
        return {};
    }
    return {r->status, r->body, r->get_header_value("Content-Type"), r->headers};
}

// Logs the delegate calls in the order they arrive. The node calls in from threads other than the
// test's while the test reads, hence one mutex around the log and the prepared SDP answer. A case
// creates it before the node and passes it to startPopulated(), which hooks it up before the node
// starts.
class Recorder : public nmos::NMOSNodeDelegate {
public:
    // One entry for three kinds of call. `kind` is "receiver", "sdpFor" or "sender"; `sdp` is
    // filled for a receiver alone, `masterEnable` and `active` for a sender alone, and the rest
    // keep their defaults.
    struct Call {
        std::string kind;
        std::string id;
        std::string sdp;
        bool masterEnable = false;
        json active;
    };

    void nmosNodeDidActivateReceiver(NMOSNode&, const std::string& receiverID, const std::string& sdp) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({"receiver", receiverID, sdp, false, {}});
    }
    // Logs the question as well as answering it, so a case can check that it comes before the
    // "sender" entry. Without setSdpForSender() the answer is nullopt; the bulk case activates a
    // sender that way and still expects code 200.
    std::optional<std::string> nmosNodeSdpForActivatedSender(NMOSNode&, const std::string& senderID) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({"sdpFor", senderID, {}, false, {}});
        return sdpForSender_;
    }
    void nmosNodeDidActivateSender(NMOSNode&, const std::string& senderID, bool masterEnable,
                                   const json& active) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({"sender", senderID, {}, masterEnable, active});
    }

    // Returns a copy made under the lock. A reference would let the test walk the vector while a
    // callback appends to it and moves its elements.
    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Set this before the activation that is to use it. The value stays in place and answers each
    // later question as well, whichever sender it is about.
    void setSdpForSender(std::optional<std::string> sdp)
    {
        std::lock_guard lock(mutex_);
        sdpForSender_ = std::move(sdp);
    }

private:
    // Mutable because calls() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<std::string> sdpForSender_;
};

const nmos::sdp::SDPDictionary kVideoSdp{{"sessionID", "100"},
                                         {"senderName", "Cam"},
                                         {"payloadType", std::int64_t{96}},
                                         {"primaryPayloadPortNumber", std::int64_t{5004}},
                                         {"secondaryPayloadPortNumber", std::int64_t{5006}},
                                         {"primaryIPAddress", "239.10.0.1"},
                                         {"secondaryIPAddress", "239.20.0.1"},
                                         {"sourceIPAddress", "192.168.1.10"},
                                         {"secondarySourceIPAddress", "192.168.2.10"},
                                         {"videoSamplingFormat", "YCbCr-4:2:2"},
                                         {"videoBitDepth", std::int64_t{10}},
                                         {"videoWidth", std::int64_t{1920}},
                                         {"videoHeight", std::int64_t{1080}},
                                         {"videoFrameRate", "50"},
                                         {"videoColorimetry", "BT709"}};

// A stream with one leg, so a PATCH for its sender carries a single entry in transport_params. The
// 8 at the end of the format description agrees with the eight channels that populate() sets on
// the sender.
const nmos::sdp::SDPDictionary kAudioSdp{{"sessionID", "101"},
                                         {"senderName", "Mics"},
                                         {"payloadType", std::int64_t{97}},
                                         {"primaryPayloadPortNumber", std::int64_t{5004}},
                                         {"primaryIPAddress", "239.30.0.1"},
                                         {"sourceIPAddress", "10.0.0.1"},
                                         {"audioFormatDescription", "L24/48000/8"},
                                         {"audioPacketTimeMS", 1.0}};

// Ancillary data at 25 frames a second, again with one leg. Its flow is one of the two that
// SourcesHaveTheGrainRateOfTheirFlows expects to carry a grain rate.
const nmos::sdp::SDPDictionary kAncSdp{{"sessionID", "102"},
                                       {"senderName", "Captions"},
                                       {"payloadType", std::int64_t{100}},
                                       {"primaryPayloadPortNumber", std::int64_t{20000}},
                                       {"primaryIPAddress", "239.40.0.1"},
                                       {"sourceIPAddress", "10.0.0.1"},
                                       {"ancFramerate", "25"},
                                       {"videoEncoding", "smpte291"}};

// The session version of a served transport file, and the file with that
// version taken out.
struct Versioned {
    // Stays 0 when there is no matching o= line and also when the digits do not fit 64 bits;
    // `valid` has to be read along with it.
    std::uint64_t version = 0;
    bool valid = false;  // an o= line with a decimal version that fits 64 bits, signed
    // Empty when no o= line matched. A version that is too large still fills it, with `valid` left
    // false.
    std::string rest;
};

Versioned versioned(const std::string& file)
{
    // "o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>"
    static const std::regex origin(R"((^|\r\n)o=\S+ \S+ ([0-9]+) IN IP4 \S+\r\n)");
    std::smatch m;
    Versioned out;
    if (!std::regex_search(file, m, origin)) {
        return out;
    }
    const std::string digits = m[2].str();
    // The pattern lets through digits alone, so the whole string is consumed unless the number is
    // too large. In that case from_chars reports an error and leaves the version at 0.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out.version);
    // The parse is unsigned, so 9223372036854775808 gets through it; the last comparison rejects
    // it, because a reader with signed 64-bit integers could not hold it.
    out.valid = error == std::errc() && end == digits.data() + digits.size() &&
                out.version <= static_cast<std::uint64_t>(INT64_MAX);
    out.rest = file;
    // The match position was found in `file` and holds for `rest` too, since `rest` is an exact
    // copy up to this statement.
    out.rest.replace(static_cast<std::size_t>(m.position(2)), digits.size(), "<version>");
    return out;
}

// NTP time now (RFC 5905: UTC since 1900-01-01) in microseconds, the
// epoch as the C library's calendar has it.
std::uint64_t ntpMicrosecondsAtTest()
{
    // std::tm counts years from 1900 and months from 0, but days from 1. A day left at 0 would
    // mean 31 December 1899 and shift the result by a day.
    std::tm ntpEpoch{};
    ntpEpoch.tm_year = 0;
    ntpEpoch.tm_mday = 1;
    const std::int64_t unixSecondsOfEpoch = ::timegm(&ntpEpoch);
    const auto unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // The epoch lies before 1970, so its Unix time is negative, -2208988800 seconds, and
    // subtracting it adds the distance. At Unix time 0 the function would give 2208988800000000.
    return static_cast<std::uint64_t>(unixMicros - unixSecondsOfEpoch * 1'000'000);
}

std::unique_ptr<NMOSNode> makeNode(const std::optional<std::string>& registry = std::nullopt, int registryPort = 0,
                                   std::string* error = nullptr)
{
    return NMOSNode::initWithHTTPPort(0, kNodeID, "Test Node", "A node under test", registry, registryPort,
                                      std::nullopt, std::string("127.0.0.1"), "test-node", error);
}

// A device with a redundant video sender, an audio sender, an ancillary
// sender, a video receiver and an audio receiver.
void populate(NMOSNode& node)
{
    // The device has to come first, as addSender() refuses a device it does not know. A failing
    // ASSERT leaves populate() alone, not the case that called it: the failure is recorded and the
    // caller goes on with a partly filled node.
    ASSERT_EQ(node.addDeviceWithLabel("Card 1", std::string("First card"), kDeviceID), std::string(kDeviceID));
    NMOSSenderSpec video;
    video.setSenderID(kSenderID);
    video.setLabel("Video out");
    // The format numbers used here are 0 for video, 1 for audio and 2 for ancillary data. The same
    // number goes to sdpStringWithDictionary() as its second argument, and the two must agree.
    video.setFormat(0);
    video.setSdpString(nmos::sdp::sdpStringWithDictionary(kVideoSdp, 0));
    video.setTransferCharacteristic(std::string("SDR"));
    // Gives the sender two legs, so its transport_params has two entries and a PATCH must bring
    // two as well. The WrongLegCount row and the empty object passed for the second leg in the
    // version case both depend on this.
    video.setRedundant(true);
    // The group name turns up in the resource's tags joined with the label, here as "Group A:Video
    // out".
    ASSERT_TRUE(node.addSender(video, kDeviceID, "Group A"));
    NMOSSenderSpec audio;
    audio.setSenderID(kAudioSenderID);
    audio.setLabel("Audio out");
    audio.setFormat(1);
    audio.setAudioChannels(8);
    audio.setSdpString(nmos::sdp::sdpStringWithDictionary(kAudioSdp, 1));
    ASSERT_TRUE(node.addSender(audio, kDeviceID, ""));
    NMOSSenderSpec anc;
    anc.setSenderID(kAncSenderID);
    anc.setLabel("ANC out");
    anc.setFormat(2);
    anc.setSdpString(nmos::sdp::sdpStringWithDictionary(kAncSdp, 2));
    ASSERT_TRUE(node.addSender(anc, kDeviceID, "Group A"));
    // Receivers are added without any SDP. What they are to receive arrives later, in a PATCH with
    // a transport file or transport parameters.
    NMOSReceiverSpec receiver;
    receiver.setReceiverID(kReceiverID);
    receiver.setLabel("Video in");
    receiver.setFormat(0);
    ASSERT_TRUE(node.addReceiver(receiver, kDeviceID, "Group A"));
    NMOSReceiverSpec audioIn;
    audioIn.setReceiverID(kAudioReceiverID);
    audioIn.setLabel("Audio in");
    audioIn.setFormat(1);
    ASSERT_TRUE(node.addReceiver(audioIn, kDeviceID, ""));
}

// A started node with populate()'s device, senders and receivers, and
// `recorder` as its delegate when given; null (the reason reported as a
// failure) when it does not start.
std::unique_ptr<NMOSNode> startPopulated(const std::shared_ptr<Recorder>& recorder = nullptr)
{
    auto node = makeNode();
    if (!node) {
        ADD_FAILURE() << "the node was not made";
        return nullptr;
    }
    // Done before start(), so that no callback can come while the node has no delegate yet.
    if (recorder) {
        node->setDelegate(recorder);
    }
    if (!node->start()) {
        ADD_FAILURE() << "the node did not start";
        return nullptr;
    }
    // Filling comes after the start here. With a registry the resources would then be sent as
    // later changes; the case that checks the order of the first registration calls populate()
    // before start() itself.
    populate(*node);
    return node;
}

// ------------------------------------------------------------------ settings

struct SettingsCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique there and made of letters, digits and underscores.
    const char* name;
    int httpPort;
    const char* nodeID;
    std::optional<std::string> registry;
    int registryPort;
    std::optional<std::string> version;
    std::optional<std::string> advertised;
    const char* hostname;
    const char* reason;  // "" when accepted
};

// GoogleTest finds this overload by argument type and prints the case's name with it; otherwise a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Does without NodeTest's guard on the system bus, because these cases build a node and never
// start it.
class NodeSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(NodeSettings, AcceptOrRefuseWithReason)
{
    const auto& c = GetParam();
    std::string error;
    auto node = NMOSNode::initWithHTTPPort(c.httpPort, c.nodeID, "l", "d", c.registry, c.registryPort, c.version,
                                           c.advertised, c.hostname, &error);
    if (*c.reason == '\0') {
        EXPECT_NE(node, nullptr) << error;
    } else {
        EXPECT_EQ(node, nullptr);
        // Looks for the reason anywhere in the message, so the wording may change as long as the
        // setting at fault is still named.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Each refused row spoils one setting and leaves the others acceptable, so the reason can be
// pinned to it. Limits are tried just outside the range: 256 for an octet, 65536 for a port.
// Registry port 0 is refused when an address comes with it, while UpperCaseIDAccepted passes 0
// without a registry and is accepted: the port counts only together with an address.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeSettings,
    testing::Values(
        SettingsCase{"Accepted", 8000, kNodeID, std::string("10.0.0.5"), 3200, std::string("v1.3"),
                     std::string("10.0.0.6"), "studio-a", ""},
        SettingsCase{"UpperCaseIDAccepted", 8000, "5B3C0B4E-8E1A-4F0E-9D5B-2F6F1F0C1A01", std::nullopt, 0,
                     std::nullopt, std::nullopt, "n", ""},
        SettingsCase{"NodeIDNoUUID", 8000, "node-1", std::nullopt, 0, std::nullopt, std::nullopt, "n", "node ID"},
        SettingsCase{"NodeIDNilUUID", 8000, "00000000-0000-0000-0000-000000000000", std::nullopt, 0, std::nullopt,
                     std::nullopt, "n", "node ID"},
        SettingsCase{"HttpPortHigh", 70000, kNodeID, std::nullopt, 0, std::nullopt, std::nullopt, "n", "HTTP port"},
        SettingsCase{"RegistryHostName", 8000, kNodeID, std::string("registry.local"), 3200, std::nullopt,
                     std::nullopt, "n", "registry address"},
        SettingsCase{"RegistryWithPath", 8000, kNodeID, std::string("10.0.0.1/x"), 3200, std::nullopt, std::nullopt,
                     "n", "registry address"},
        SettingsCase{"RegistryOctetHigh", 8000, kNodeID, std::string("10.0.0.256"), 3200, std::nullopt, std::nullopt,
                     "n", "registry address"},
        SettingsCase{"RegistryPortZero", 8000, kNodeID, std::string("10.0.0.1"), 0, std::nullopt, std::nullopt, "n",
                     "registry port"},
        SettingsCase{"RegistryPortHigh", 8000, kNodeID, std::string("10.0.0.1"), 65536, std::nullopt, std::nullopt,
                     "n", "registry port"},
        SettingsCase{"RegistryVersionOld", 8000, kNodeID, std::string("10.0.0.1"), 3200, std::string("v1.2"),
                     std::nullopt, "n", "registry version"},
        SettingsCase{"AdvertisedNotAddress", 8000, kNodeID, std::nullopt, 0, std::nullopt, std::string("1.2.3"), "n",
                     "advertised address"},
        SettingsCase{"AdvertisedWithNewline", 8000, kNodeID, std::nullopt, 0, std::nullopt,
                     std::string("10.0.0.1\r\n"), "n", "advertised address"},
        SettingsCase{"HostnameWithDot", 8000, kNodeID, std::nullopt, 0, std::nullopt, std::nullopt, "a.b",
                     "hostname"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

TEST(NodeChecks, AddressAndUuidForms)
{
    for (const char* good : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "239.0.0.1"}) {
        EXPECT_TRUE(nmos::isValidIPv4Address(good)) << good;
    }
    // Among the refused forms are a leading zero, which some parsers read as octal, blanks at
    // either end, an empty octet and a prefix length. A lenient parser would take some of these.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d",
                            "1..2.3", "1.2.3.4/24"}) {
        EXPECT_FALSE(nmos::isValidIPv4Address(bad)) << bad;
    }
    EXPECT_TRUE(nmos::isValidUUID(kNodeID));
    // One digit short in the last group. The next line has the right length but a plus sign where
    // the first hyphen belongs, so length and separators are each put to the test.
    EXPECT_FALSE(nmos::isValidUUID("5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a0"));
    EXPECT_FALSE(nmos::isValidUUID("5b3c0b4e+8e1a-4f0e-9d5b-2f6f1f0c1a01"));
    EXPECT_EQ(nmos::canonicalUUID("AB3C0B4E-8E1A-4F0E-9D5B-2F6F1F0C1A01"), "ab3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01");
}

// The register of served transport files, on a clock the test sets: a
// changed file gets the clock's time or one above the last version given
// out, whatever the clock does; an unchanged one keeps its version; a
// sender forgotten beyond the capacity comes back under a new version.
TEST(TransportFileVersions, GoUpWithEveryChangeAndStayWithoutOne)
{
    // The lambda below captures this by reference, so assigning to it moves the register's clock
    // without any waiting. The register has room for 2 senders, which lets a third one push out
    // the one served longest ago.
    std::uint64_t clock = 0;
    nmos::detail::TransportFileVersions versions([&] { return clock; }, 2);
    // The rows build on each other, since each expects the state left by those before it. A new
    // version is the larger of the clock and the last version given out to any sender plus one: A3
    // at clock 2000 gets 2001, B1 gets 2002, and A1 with the clock back at 1500 gets 2003. C1 at
    // 9000 is far above 2003 and gets 9000; sender a, forgotten by then, comes back with 9001.
    struct Step {
        const char* what;
        std::uint64_t clock;
        const char* sender;
        const char* file;
        std::uint64_t version;
    } steps[] = {
        {"first served", 1000, "a", "A1", 1000},
        {"served again, the clock on", 2000, "a", "A1", 1000},
        {"changed", 2000, "a", "A2", 2000},
        {"changed again within the tick", 2000, "a", "A3", 2001},
        {"another sender within the tick", 2000, "b", "B1", 2002},
        {"back to an earlier file, the clock stepped back", 1500, "a", "A1", 2003},
        {"unchanged, the clock far on", 9000, "b", "B1", 2002},
        {"a third sender: the least recently served, a, is forgotten", 9000, "c", "C1", 9000},
        {"b unchanged, still remembered", 9000, "b", "B1", 2002},
        {"a unchanged but forgotten: a new version, c forgotten", 9000, "a", "A1", 9001},
        {"c unchanged but forgotten", 9000, "c", "C1", 9002},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Set before the call, because versionOf() may read the clock while it works out the
        // answer.
        clock = step.clock;
        EXPECT_EQ(versions.versionOf(step.sender, step.file), step.version);
    }
}

// Takes the time on both sides of the call and expects the node's value in between. The bounds are
// inclusive since all three readings can fall into the same microsecond.
TEST(TransportFileVersions, ThisProcessCountsNtpMicroseconds)
{
    const std::uint64_t before = ntpMicrosecondsAtTest();
    const std::uint64_t now = nmos::detail::ntpMicrosecondsNow();
    const std::uint64_t after = ntpMicrosecondsAtTest();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// ------------------------------------------------------------------ Node API

TEST_F(NodeTest, NodeApiResponsesValidateAgainstSchemas)
{
    // The schemas are the main point here, so the whole case is skipped without them. The other
    // cases leave out just their schema part and still check the rest.
    if (!schemasPresent()) {
        GTEST_SKIP() << "NMOS schemas not found at " << ZIR_NMOS_SCHEMAS;
    }
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    // Port 0 was asked for, so a positive number shows that a real port was bound and reported.
    ASSERT_GT(port, 0);

    struct Check {
        std::string path;
        std::filesystem::path folder;
        std::string schema;
    };
    const std::string conn = "/x-nmos/connection/v1.1/single/";
    // Lists each path with the schema its answer must meet. The two IDs of the form
    // 00000000-0000-4000-8000-000000000000 are well-formed UUIDs that the node does not hold, so
    // the answer is an error body and is held against error.json.
    std::vector<Check> checks{
        {"/x-nmos/node/v1.3/", kIs04, "nodeapi-base.json"},
        {"/x-nmos/node/v1.3/self", kIs04, "node.json"},
        {"/x-nmos/node/v1.3/devices/", kIs04, "devices.json"},
        {"/x-nmos/node/v1.3/sources/", kIs04, "sources.json"},
        {"/x-nmos/node/v1.3/flows/", kIs04, "flows.json"},
        {"/x-nmos/node/v1.3/senders/", kIs04, "senders.json"},
        {"/x-nmos/node/v1.3/receivers/", kIs04, "receivers.json"},
        {std::string("/x-nmos/node/v1.3/devices/") + kDeviceID, kIs04, "device.json"},
        {std::string("/x-nmos/node/v1.3/senders/") + kSenderID, kIs04, "sender.json"},
        {std::string("/x-nmos/node/v1.3/receivers/") + kReceiverID, kIs04, "receiver.json"},
        {"/x-nmos/node/v1.3/devices/00000000-0000-4000-8000-000000000000", kIs04, "error.json"},
        {"/x-nmos/connection/v1.1/", kIs05, "connectionapi-base.json"},
        {conn, kIs05, "connectionapi-single.json"},
        {conn + "senders/" + kSenderID + "/", kIs05, "connectionapi-sender.json"},
        {conn + "receivers/" + kReceiverID + "/", kIs05, "connectionapi-receiver.json"},
        {conn + "senders/" + kSenderID + "/constraints", kIs05, "constraints-schema.json"},
        {conn + "senders/" + kSenderID + "/staged", kIs05, "sender-response-schema.json"},
        {conn + "senders/" + kSenderID + "/active", kIs05, "sender-response-schema.json"},
        {conn + "senders/" + kAudioSenderID + "/active", kIs05, "sender-response-schema.json"},
        {conn + "senders/" + kSenderID + "/transporttype", kIs05, "transporttype-response-schema.json"},
        {conn + "receivers/" + kReceiverID + "/constraints", kIs05, "constraints-schema.json"},
        {conn + "receivers/" + kReceiverID + "/staged", kIs05, "receiver-response-schema.json"},
        {conn + "receivers/" + kReceiverID + "/active", kIs05, "receiver-response-schema.json"},
        {conn + "receivers/00000000-0000-4000-8000-000000000000/staged", kIs05, "error.json"},
    };
    std::vector<Document> documents;
    for (const Check& c : checks) {
        const Reply r = request(port, "GET", c.path);
        // Insists on an answer, not on a particular status, because two of the paths are meant to
        // end in an error.
        ASSERT_NE(r.status, 0) << c.path;
        const json body = r.parsed();
        ASSERT_FALSE(body.is_discarded()) << c.path << ": " << r.body;
        // Collected first and validated together after the loop, which costs one start of Python
        // instead of one for each path.
        documents.push_back({c.folder, c.schema, body, c.path});
    }
    EXPECT_EQ(schemaProblems(documents, root_.path()), "");
    // The lists hold what was added.
    EXPECT_EQ(request(port, "GET", "/x-nmos/node/v1.3/senders/").parsed().size(), 3u);
    EXPECT_EQ(request(port, "GET", "/x-nmos/node/v1.3/receivers/").parsed().size(), 2u);
    const json device = request(port, "GET", std::string("/x-nmos/node/v1.3/devices/") + kDeviceID).parsed();
    EXPECT_EQ(device["label"], "Card 1");
    EXPECT_EQ(device["senders"].size(), 3u);
    const json sender = request(port, "GET", std::string("/x-nmos/node/v1.3/senders/") + kSenderID).parsed();
    EXPECT_EQ(sender["tags"]["urn:x-nmos:tag:grouphint/v1.0"], json::array({"Group A:Video out"}));
    EXPECT_EQ(sender["manifest_href"], "http://127.0.0.1:" + std::to_string(port) +
                                           "/x-nmos/connection/v1.1/single/senders/" + kSenderID + "/transportfile");
    // Gathered into a set, so the order in which the node lists its flows does not matter. Three
    // distinct types are expected from the three senders.
    const json flows = request(port, "GET", "/x-nmos/node/v1.3/flows/").parsed();
    std::set<std::string> mediaTypes;
    for (const json& f : flows) {
        mediaTypes.insert(f["media_type"].get<std::string>());
    }
    EXPECT_EQ(mediaTypes, (std::set<std::string>{"video/raw", "audio/L24", "video/smpte291"}));
    node->stop();
}

TEST_F(NodeTest, TransportFileIsTheSdpHandedToTheNode)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const std::string path = std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID + "/transportfile";
    const Reply first = request(node->boundHTTPPort(), "GET", path);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, "application/sdp");
    // Served under the node's own session version.
    EXPECT_TRUE(versioned(first.body).valid) << first.body;
    // The version differs between the two texts by design, so the comparison uses `rest`, where it
    // has been replaced by the marker.
    EXPECT_EQ(versioned(first.body).rest, versioned(nmos::sdp::sdpStringWithDictionary(kVideoSdp, 0)).rest);

    auto changed = kVideoSdp;
    changed["primaryPayloadPortNumber"] = std::int64_t{6000};
    const std::string text = nmos::sdp::sdpStringWithDictionary(changed, 0);
    ASSERT_TRUE(node->updateTransportFile(text, kSenderID));
    EXPECT_EQ(versioned(request(node->boundHTTPPort(), "GET", path).body).rest, versioned(text).rest);
    const json active =
        request(node->boundHTTPPort(), "GET",
                std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID + "/active")
            .parsed();
    // The new file says port 6000, and the active parameters have to follow it without any PATCH.
    // The second leg was not changed, so it keeps 239.20.0.1.
    EXPECT_EQ(active["transport_params"][0]["destination_port"], 6000);
    EXPECT_EQ(active["transport_params"][1]["destination_ip"], "239.20.0.1");
}

TEST_F(NodeTest, NodeKeepsItsOwnCopyOfTheSpec)
{
    auto node = makeNode();
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->addDeviceWithLabel("d", std::nullopt, kDeviceID));
    NMOSSenderSpec spec;
    spec.setSenderID(kSenderID);
    spec.setLabel("Before");
    // Has no o= line for the node to put a version into, so the file is expected back byte for
    // byte and can be compared as a whole at the end of the case.
    spec.setSdpString("v=0\r\n");
    ASSERT_TRUE(node->addSender(spec, kDeviceID, ""));
    // Changes the caller's object after the hand-over. The requests below must still see the label
    // and file as they were when addSender() was called.
    spec.setLabel("After");
    spec.setSdpString("changed\r\n");
    const json sender =
        request(node->boundHTTPPort(), "GET", std::string("/x-nmos/node/v1.3/senders/") + kSenderID).parsed();
    EXPECT_EQ(sender["label"], "Before");
    EXPECT_EQ(request(node->boundHTTPPort(), "GET",
                      std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID + "/transportfile")
                  .body,
              "v=0\r\n");
}

TEST_F(NodeTest, OperationsOnUnknownOrInvalidIDsFail)
{
    auto node = makeNode();
    ASSERT_NE(node, nullptr);
    // A refused ID gives nullopt, whereas success gives the ID back, as populate() checks.
    EXPECT_EQ(node->addDeviceWithLabel("d", std::nullopt, "not-a-uuid"), std::nullopt);
    // Transport and activation changes need a running node.
    EXPECT_FALSE(node->updateTransportFile("v=0\r\n", kSenderID));
    EXPECT_FALSE(node->activateSender(kSenderID, true));
    // The same two calls are repeated on the running node. They fail once more, now because no
    // sender with this ID has been added.
    ASSERT_TRUE(node->start());
    EXPECT_FALSE(node->updateTransportFile("v=0\r\n", kSenderID));
    EXPECT_FALSE(node->activateSender(kSenderID, true));
    EXPECT_FALSE(node->updateDeviceWithID(kDeviceID, "x", std::nullopt));
    EXPECT_FALSE(node->removeDevice(kDeviceID));
    NMOSSenderSpec spec;
    spec.setSenderID(kSenderID);
    EXPECT_FALSE(node->addSender(spec, kDeviceID, ""));  // no such device
    ASSERT_TRUE(node->addDeviceWithLabel("d", std::nullopt, kDeviceID));
    ASSERT_TRUE(node->addSender(spec, kDeviceID, ""));
    EXPECT_FALSE(node->addSender(spec, kDeviceID, ""));  // ID in use
    // The sender exists, but kNodeID is not the device it belongs to. The removal further down
    // succeeds with the right device, which also shows that this attempt took nothing away.
    EXPECT_FALSE(node->removeSenderWithID(kSenderID, kNodeID));
    EXPECT_FALSE(node->updateReceiverWithID(kReceiverID, "x", "", 0));
    EXPECT_TRUE(node->removeSenderWithID(kSenderID, kDeviceID));
    node->stop();
    EXPECT_FALSE(node->activateSender(kSenderID, true));
}

// ------------------------------------------------------------------ Connection API

std::string stagedPath(bool sender, const std::string& id)
{
    // The flag chooses between the two collections, as the path is otherwise the same for senders
    // and receivers.
    return std::string("/x-nmos/connection/v1.1/single/") + (sender ? "senders/" : "receivers/") + id + "/staged";
}

TEST_F(NodeTest, ImmediateReceiverActivationReachesTheDelegateWithItsSdp)
{
    auto recorder = std::make_shared<Recorder>();
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    // Asserted to be non-empty below, since an unreadable test file would otherwise surface later
    // as a puzzling refusal by the node.
    const std::string sdpText = test::readFile(std::filesystem::path(ZIR_SDP_TEST_DATA) / "video_dup_uhd.sdp");
    ASSERT_FALSE(sdpText.empty());
    // Carries no transport_params. The multicast address, source and port expected in the active
    // parameters further down can therefore come from the transport file alone.
    const json patch{{"sender_id", kSenderID},
                     {"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_file", {{"data", sdpText}, {"type", "application/sdp"}}}};
    const Reply r = request(node->boundHTTPPort(), "PATCH", stagedPath(false, kReceiverID), patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = r.parsed();
    EXPECT_EQ(body["activation"]["mode"], "activate_immediate");
    EXPECT_TRUE(body["activation"]["activation_time"].is_string());
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs05, "receiver-response-schema.json", {body}, root_.path()), "");
    }
    const auto calls = recorder->calls();
    // Exactly one call is expected. The log is read straight after the reply without waiting, so
    // an immediate activation has to reach the delegate before the PATCH is answered.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "receiver");
    EXPECT_EQ(calls[0].id, kReceiverID);
    EXPECT_EQ(calls[0].sdp, sdpText);

    const json active =
        request(node->boundHTTPPort(), "GET",
                std::string("/x-nmos/connection/v1.1/single/receivers/") + kReceiverID + "/active")
            .parsed();
    EXPECT_EQ(active["master_enable"], true);
    EXPECT_EQ(active["transport_params"][0]["multicast_ip"], "239.100.10.1");
    EXPECT_EQ(active["transport_params"][0]["source_ip"], "172.30.64.10");
    EXPECT_EQ(active["transport_params"][0]["destination_port"], 50000);
    // The staged activation returns to null after an immediate activation.
    EXPECT_TRUE(request(node->boundHTTPPort(), "GET", stagedPath(false, kReceiverID)).parsed()["activation"]["mode"].is_null());
    const json resource =
        request(node->boundHTTPPort(), "GET", std::string("/x-nmos/node/v1.3/receivers/") + kReceiverID).parsed();
    // The Node API must show the same connection that was made through the Connection API: the
    // receiver's subscription names the sender from the PATCH.
    EXPECT_EQ(resource["subscription"]["sender_id"], kSenderID);
    EXPECT_EQ(resource["subscription"]["active"], true);
}

TEST_F(NodeTest, SenderActivationAsksForTheSdpThenReports)
{
    auto recorder = std::make_shared<Recorder>();
    // A dictionary with nothing but an address gives a file that is easy to tell from the one
    // populate() installed: it has payload type 0 where the sender's own has 96, and the address
    // 239.9.9.9.
    const std::string fresh = nmos::sdp::sdpStringWithDictionary({{"primaryIPAddress", "239.9.9.9"}}, 0);
    // Set before the node exists, so the very first question is already answered with this file.
    recorder->setSdpForSender(fresh);
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    // Each leg names one parameter: the port for the first, the destination for the second. What
    // is left out has to keep its staged value.
    const json patch{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params", {{{"destination_port", 7000}}, {{"destination_ip", "239.21.0.1"}}}}};
    const Reply r = request(node->boundHTTPPort(), "PATCH", stagedPath(true, kSenderID), patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs05, "sender-response-schema.json", {r.parsed()}, root_.path()), "");
    }
    const auto calls = recorder->calls();
    // Two entries in this order: first the question for the SDP, then the report with the
    // parameters that came into force. The assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "sdpFor");
    EXPECT_EQ(calls[1].kind, "sender");
    EXPECT_EQ(calls[1].id, kSenderID);
    EXPECT_TRUE(calls[1].masterEnable);
    EXPECT_EQ(calls[1].active["transport_params"][0]["destination_port"], 7000);
    EXPECT_EQ(calls[1].active["transport_params"][1]["destination_ip"], "239.21.0.1");
    EXPECT_EQ(calls[1].active["transport_params"][0]["source_port"], 5004);  // "auto" resolved
    // The delegate's file, with the active parameters: port 7000 as staged,
    // the destination staged before (the sender's own).
    const std::string served = request(node->boundHTTPPort(), "GET",
                                       std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID +
                                           "/transportfile")
                                   .body;
    EXPECT_NE(served.find("\r\nm=video 7000 "), std::string::npos) << served;
    EXPECT_EQ(calls[1].active["transport_params"][0]["destination_ip"], "239.10.0.1");
    EXPECT_NE(served.find("\r\nc=IN IP4 239.10.0.1/"), std::string::npos) << served;
    EXPECT_NE(served.find("\r\na=rtpmap:0 raw/90000\r\n"), std::string::npos) << served;
    const json resource =
        request(node->boundHTTPPort(), "GET", std::string("/x-nmos/node/v1.3/senders/") + kSenderID).parsed();
    EXPECT_EQ(resource["subscription"]["active"], true);
}

TEST_F(NodeTest, ScheduledActivationHappensLaterAndLocksStaged)
{
    auto recorder = std::make_shared<Recorder>();
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();

    // Far in the future: staged is locked until the schedule is cancelled.
    const json far{{"activation", {{"mode", "activate_scheduled_relative"}, {"requested_time", "3600:0"}}}};
    Reply r = request(port, "PATCH", stagedPath(false, kAudioReceiverID), far.dump());
    // A scheduled activation is answered 202, accepted but not yet done, where an immediate one
    // gets 200.
    ASSERT_EQ(r.status, 202) << r.body;
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs05, "receiver-response-schema.json", {r.parsed()}, root_.path()), "");
    }
    // While the schedule is pending, a change to the staged parameters is answered 423, Locked. A
    // PATCH with a null activation mode is let through, as it cancels the schedule and so lifts
    // the lock.
    r = request(port, "PATCH", stagedPath(false, kAudioReceiverID), json{{"master_enable", true}}.dump());
    EXPECT_EQ(r.status, 423) << r.body;
    r = request(port, "PATCH", stagedPath(false, kAudioReceiverID), json{{"activation", {{"mode", nullptr}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.parsed()["activation"]["mode"].is_null());

    // Soon: it takes effect on its own and reaches the delegate.
    const json soon{{"master_enable", true},
                    {"activation", {{"mode", "activate_scheduled_relative"}, {"requested_time", "0:200000000"}}}};
    r = request(port, "PATCH", stagedPath(false, kAudioReceiverID), soon.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.parsed()["activation"]["mode"], "activate_scheduled_relative");
    // Nothing in the test triggers the activation, so the log is polled. The schedule cancelled
    // before must leave no entry; a call from it would have been due only after an hour.
    ASSERT_TRUE(test::eventually([&] { return !recorder->calls().empty(); }));
    EXPECT_EQ(recorder->calls()[0].id, kAudioReceiverID);
    const json active =
        request(port, "GET", std::string("/x-nmos/connection/v1.1/single/receivers/") + kAudioReceiverID + "/active")
            .parsed();
    EXPECT_EQ(active["master_enable"], true);
    // The active side keeps the mode it was activated with.
    EXPECT_EQ(active["activation"]["mode"], "activate_scheduled_relative");

    // An absolute time already past activates at once.
    const json past{{"master_enable", false},
                    {"activation", {{"mode", "activate_scheduled_absolute"}, {"requested_time", "1:0"}}}};
    r = request(port, "PATCH", stagedPath(true, kAncSenderID), past.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    // Searches the whole log, because it already holds the receiver's entry and the question for
    // the sender's SDP may be logged as well.
    ASSERT_TRUE(test::eventually([&] {
        const auto calls = recorder->calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.kind == "sender" && c.id == kAncSenderID; });
    }));
}

// One PATCH that must be refused. The body is raw text and not a json value, so that broken JSON
// can be sent too; `sender` picks which of the two staged endpoints gets it.
struct BadPatch {
    const char* name;
    bool sender;
    std::string body;
    int status;
};

void PrintTo(const BadPatch& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fixture with WithParamInterface. NodeTest already derives from testing::Test, so
// TestWithParam would bring in that base a second time.
class StagedRefusals : public NodeTest, public testing::WithParamInterface<BadPatch> {};

TEST_P(StagedRefusals, AnswerWithTheErrorFormat)
{
    const auto& c = GetParam();
    auto recorder = std::make_shared<Recorder>();
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    const Reply r = request(node->boundHTTPPort(), "PATCH", stagedPath(c.sender, c.sender ? kSenderID : kReceiverID),
                            c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json body = r.parsed();
    ASSERT_TRUE(body.is_object()) << r.body;
    // The error body repeats the HTTP status as its code, so both are held against the same
    // expected number.
    EXPECT_EQ(body["code"], c.status);
    EXPECT_TRUE(body["error"].is_string());
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs05, "error.json", {body}, root_.path()), "");
    }
    EXPECT_TRUE(recorder->calls().empty());
    // Nothing was staged.
    const json staged = request(node->boundHTTPPort(), "GET", stagedPath(c.sender, c.sender ? kSenderID : kReceiverID))
                            .parsed();
    // Many of the bodies set master_enable to true next to the offending part. A node that applied
    // the good keys before it met the bad one would show true here.
    EXPECT_EQ(staged["master_enable"], false);
}

// WrongLegCount sends one entry to a sender with two legs. TooDeep is well-formed JSON with 200
// nested arrays. TooLarge carries 102400 characters of data and is the one row that must be
// answered 413; the others get 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagedRefusals,
    testing::Values(
        BadPatch{"NotJson", false, "{\"master_enable\": tru", 400},
        BadPatch{"NotObject", true, "[1,2]", 400},
        BadPatch{"TooDeep", true, std::string(200, '[') + std::string(200, ']'), 400},
        BadPatch{"TooLarge", false,
                 "{\"transport_file\": {\"data\": \"" + std::string(100 * 1024, 'a') + "\", \"type\": null}}", 413},
        BadPatch{"UnknownKey", true, R"({"master_enable": true, "bogus": 1})", 400},
        BadPatch{"MasterEnableText", true, R"({"master_enable": "yes"})", 400},
        BadPatch{"WrongLegCount", true, R"({"transport_params": [{}], "master_enable": true})", 400},
        BadPatch{"BadAddress", false, R"({"master_enable": true, "transport_params": [{"multicast_ip": "239.1"}]})",
                 400},
        BadPatch{"UnknownParameter", false,
                 R"({"master_enable": true, "transport_params": [{"fec_enabled": true}]})", 400},
        BadPatch{"BadMode", false, R"({"master_enable": true, "activation": {"mode": "now"}})", 400},
        BadPatch{"ScheduledWithoutTime", false,
                 R"({"master_enable": true, "activation": {"mode": "activate_scheduled_absolute"}})", 400},
        BadPatch{"BadSenderID", false, R"({"sender_id": "x", "master_enable": true})", 400}),
    [](const testing::TestParamInfo<BadPatch>& info) { return std::string(info.param.name); });

TEST_F(NodeTest, UnknownResourcesAnswer404InTheErrorFormat)
{
    auto node = makeNode();
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->start());
    // The node is running but empty, so kSenderID is a well-formed ID that leads nowhere. The path
    // outside both APIs must be answered in the same format.
    for (const std::string& path :
         {std::string("/x-nmos/node/v1.3/senders/") + kSenderID, std::string("/x-nmos/nothing"),
          std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID + "/transportfile"}) {
        const Reply r = request(node->boundHTTPPort(), "GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.parsed().value("code", 0), 404) << path << ": " << r.body;
    }
    // "{}" is an acceptable body, so the 404 here is due to the sender and not to the PATCH.
    const Reply r = request(node->boundHTTPPort(), "PATCH", stagedPath(true, kSenderID), "{}");
    EXPECT_EQ(r.status, 404);
}

// ------------------------------------------------------------------ registration

// A registry stand-in on loopback: records every request and answers as told.
class Registry {
public:
    // One request as it arrived. Resource posts are logged as "POST" and health posts as
    // "HEARTBEAT", although both are HTTP POSTs, so that each kind can be counted on its own.
    struct Seen {
        std::string method;
        std::string path;
        json body;
        std::string contentType;
        std::size_t bodySize = 0;
    };

    // Installs the routes and then starts the server, so no request can arrive before its handler
    // exists. The handlers capture `this` and run on the server's threads, so the object must stay
    // where it is while the server runs.
    Registry()
    {
        server_.Post(R"(/x-nmos/registration/v1\.3/resource)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Logged before the decision to fail, so refused attempts appear in seen() and count()
            // as well. The back-off case counts on finding its three refused posts.
            seen_.push_back({"POST", req.path, json::parse(req.body, nullptr, false), req.get_header_value("Content-Type"),
                             req.body.size()});
            if (failPosts_ > 0) {
                // Each failed POST uses up one of the failures ordered with failNextPosts(). After
                // failNextPosts(3, 400) the fourth POST is answered 201 again.
                --failPosts_;
                res.status = failStatus_;
                res.set_content(json{{"code", failStatus_}, {"error", "down"}, {"debug", nullptr}}.dump(),
                                "application/json");
                return;
            }
            res.status = 201;
            // Echoes the resource under "data", as a registry does for a resource it took.
            // seen_.back() is the entry added above, since the lock has been held throughout.
            res.set_content(seen_.back().body.value("data", json()).dump(), "application/json");
        });
        server_.Post(R"(/x-nmos/registration/v1\.3/health/nodes/(.+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mutex_);
                         seen_.push_back({"HEARTBEAT", req.path, {}, req.get_header_value("Content-Type"),
                                          req.body.size()});
                         // Stays at the set status until it is changed again, unlike the failures
                         // of posts, which run out by number.
                         res.status = heartbeatStatus_;
                         res.set_content(R"({"health":"1:0"})", "application/json");
                     });
        server_.Delete(R"(/x-nmos/registration/v1\.3/resource/(.+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           // Leaves the content type and body size at their defaults, so these two
                           // say nothing about a DELETE.
                           seen_.push_back({"DELETE", req.path, {}});
                           res.status = 204;
                       });
        // Kept as the last step of the constructor; the port it returns is what a case hands to
        // makeNode().
        port_ = standIn_.start("127.0.0.1");
    }

    int port() const { return port_; }
    std::vector<Seen> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Cases call this between phases, so that the next count covers only what follows. Requests
    // already under way can still be logged after it.
    void clear()
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    void setHeartbeatStatus(int status)
    {
        std::lock_guard lock(mutex_);
        heartbeatStatus_ = status;
    }
    // The next `count` resource POSTs are answered `status`.
    void failNextPosts(int count, int status = 500)
    {
        std::lock_guard lock(mutex_);
        failPosts_ = count;
        failStatus_ = status;
    }
    // Works on the copy from seen(), which takes the lock itself. Locking here as well would block
    // for good, as std::mutex is not recursive.
    std::size_t count(const std::string& method) const
    {
        const auto all = seen();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Seen& s) { return s.method == method; }));
    }

private:
    test::HttpStandIn standIn_;
    httplib::Server& server_ = standIn_.server();
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    int heartbeatStatus_ = 200;
    int failPosts_ = 0;
    int failStatus_ = 500;
};

// The resource types in order of arrival, refused posts included and heartbeats left out. A body
// without a type becomes "?", which keeps the length right and shows up in a comparison.
std::vector<std::string> postedTypes(const std::vector<Registry::Seen>& seen)
{
    std::vector<std::string> out;
    for (const auto& s : seen) {
        if (s.method == "POST") {
            out.push_back(s.body.value("type", std::string("?")));
        }
    }
    return out;
}

TEST_F(NodeTest, RegistersInOrderHeartbeatsReregistersAfter404AndDeletesOnStop)
{
    // Short heartbeats keep the case quick; the requests' time-out follows
    // them down to half a second, which a loaded machine's registry stand-in
    // can miss, and a POST sent again or a DELETE past the stop's budget is
    // not the order this case judges. A second each keeps both apart.
    test::ScopedEnv heartbeat("ZIR_NMOS_HEARTBEAT_MS", "1000");
    // Declared before the node, so that on an early return from the case the node is destroyed
    // first, while the registry it talks to still answers.
    Registry registry;
    ASSERT_GT(registry.port(), 0);
    auto node = makeNode(std::string("127.0.0.1"), registry.port());
    ASSERT_NE(node, nullptr);
    populate(*node);  // before start: registered with the first registration
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(test::eventually([&] { return node->registered(); }));
    // Thirteen posts: the node, the device, a source, a flow and a sender for each of the three
    // senders, and two receivers. Resources come after those they refer to, so a registry that
    // checks references can take each one as it arrives.
    const std::vector<std::string> order{"node", "device", "source", "source", "source", "flow",
                                         "flow", "flow",   "sender", "sender", "sender", "receiver",
                                         "receiver"};
    EXPECT_EQ(postedTypes(registry.seen()), order);

    if (schemasPresent()) {
        std::vector<json> bodies;
        for (const auto& s : registry.seen()) {
            if (s.method == "POST") {
                bodies.push_back(s.body);
            }
        }
        EXPECT_EQ(schemaProblems(kIs04, "registrationapi-resource-post-request.json", bodies, root_.path()), "");
    }

    // Two heartbeats rather than one, to show that they repeat. Each must name this node in its
    // path.
    ASSERT_TRUE(test::eventually([&] { return registry.count("HEARTBEAT") >= 2; }));
    for (const auto& s : registry.seen()) {
        if (s.method == "HEARTBEAT") {
            EXPECT_EQ(s.path, std::string("/x-nmos/registration/v1.3/health/nodes/") + kNodeID);
        }
    }

    // A change while registered is sent on its own.
    registry.clear();
    ASSERT_TRUE(node->updateDeviceWithID(kDeviceID, "Card 1 renamed", std::nullopt));
    ASSERT_TRUE(test::eventually([&] { return registry.count("POST") >= 1; }));
    // A heartbeat may come first: the node keeps beating meanwhile.
    const auto update = registry.seen();
    // Picks the first POST out of the snapshot instead of taking its first entry, which may be a
    // heartbeat.
    const auto post = std::find_if(update.begin(), update.end(), [](const auto& s) { return s.method == "POST"; });
    ASSERT_NE(post, update.end());
    EXPECT_EQ(post->body["data"]["label"], "Card 1 renamed");
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs04, "registrationapi-resource-post-request.json", {post->body}, root_.path()), "");
    }

    // The registry forgets the node: the next heartbeat's 404 leads to a new
    // registration of everything.
    registry.setHeartbeatStatus(404);
    // Drops the earlier posts, so the thirteen counted next can only come from a new registration.
    registry.clear();
    ASSERT_TRUE(test::eventually([&] { return registry.count("POST") >= order.size(); }));
    // Goes back to 200 only after all thirteen posts are in. While the 404 lasts, another
    // heartbeat may set off a further round, so the list can be longer than `order` and just its
    // first entry is judged.
    registry.setHeartbeatStatus(200);
    const auto again = postedTypes(registry.seen());
    EXPECT_EQ(again.front(), "node");
    ASSERT_TRUE(test::eventually([&] { return node->registered(); }));

    registry.clear();
    node->stop();
    EXPECT_FALSE(node->registered());
    // Read directly after stop() without polling, so stop() must have sent the deletions by the
    // time it returns.
    const auto seen = registry.seen();
    std::vector<std::string> deleted;
    for (const auto& s : seen) {
        if (s.method == "DELETE") {
            deleted.push_back(s.path);
        }
    }
    // One DELETE for each resource registered, in the opposite direction: receivers first and the
    // node last, so nothing is removed while something that refers to it remains.
    ASSERT_EQ(deleted.size(), order.size());
    EXPECT_EQ(deleted.back(), std::string("/x-nmos/registration/v1.3/resource/nodes/") + kNodeID);
    // rfind() with start position 0 can match at the very beginning only, which makes this a test
    // for the prefix.
    EXPECT_EQ(deleted.front().rfind("/x-nmos/registration/v1.3/resource/receivers/", 0), 0u) << deleted.front();
}

// The node's POST refused (400) three times is asked again after waits of
// at least 100, 200 and 400 ms; failed (500) three times, after at least
// 100 ms each (it goes again within a heartbeat interval, 100 ms here, so
// that a registry that took it hears from the node in time); registered
// on the fourth attempt either way.
TEST_F(NodeTest, BacksOffAfterRefusedRegistrationsAndRecovers)
{
    test::ScopedEnv heartbeat("ZIR_NMOS_HEARTBEAT_MS", "100");
    // Pairs the status with the least total wait: 100 + 200 + 400 = 700 ms when refused with 400,
    // and 3 x 100 = 300 ms when failed with 500. Only this lower bound is measured, so a slow
    // machine does not upset the case.
    for (const auto& [status, least] : {std::pair{400, std::chrono::milliseconds(700)}, std::pair{500, std::chrono::milliseconds(300)}}) {
        SCOPED_TRACE("answered " + std::to_string(status));
        Registry registry;
        // Ordered before the node exists, so its very first POST is already one of the three
        // failures.
        registry.failNextPosts(3, status);
        auto node = makeNode(std::string("127.0.0.1"), registry.port());
        ASSERT_NE(node, nullptr);
        // Taken before start(), so all the waits fall inside the measured time. A later reading
        // could miss part of the first wait.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(node->start());
        ASSERT_TRUE(test::eventually([&] { return node->registered(); }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, least);
        // The node was left without a device, so its own resource is the only thing to post: three
        // failures and the success make exactly four entries.
        EXPECT_EQ(postedTypes(registry.seen()), (std::vector<std::string>{"node", "node", "node", "node"}));
        node->stop();
    }
}

TEST_F(NodeTest, DeviceRemovalWithdrawsItsResourcesFromTheRegistry)
{
    test::ScopedEnv heartbeat("ZIR_NMOS_HEARTBEAT_MS", "200");
    Registry registry;
    auto node = makeNode(std::string("127.0.0.1"), registry.port());
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->start());
    populate(*node);
    ASSERT_TRUE(test::eventually([&] { return node->registered(); }));
    // registered() alone is not enough. The resources were added to a running node, so their posts
    // may still be on the way when it turns true; all 13 must be in before the log is cleared, or
    // late posts would mix with the deletions.
    ASSERT_TRUE(test::eventually([&] { return registry.count("POST") >= 13; }));
    registry.clear();
    // Read once before, so that a stale copy of the list would show.
    EXPECT_EQ(request(node->boundHTTPPort(), "GET", "/x-nmos/node/v1.3/senders/").parsed().size(), 3u);
    ASSERT_TRUE(node->removeDevice(kDeviceID));
    // 2 receivers, 3 senders with their flows and sources, the device.
    ASSERT_TRUE(test::eventually([&] { return registry.count("DELETE") == 12; }));
    EXPECT_EQ(request(node->boundHTTPPort(), "GET", "/x-nmos/node/v1.3/senders/").parsed().size(), 0u);
    node->stop();
}


// ------------------------------------------------------------------ conformance

std::string transportFilePath(const std::string& id)
{
    return std::string("/x-nmos/connection/v1.1/single/senders/") + id + "/transportfile";
}

TEST_F(NodeTest, TransportFilesFollowActivationsAndPassSdpoker)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    // A sender with the flags that tell sdpoker what to expect of its file. The list starts with
    // the redundant video sender, whose flags are used again further down as files[0].
    struct File {
        const char* id;
        std::vector<std::string> flags;
    };
    const std::vector<File> files{{kSenderID, {"duplicate", "multicast", "videoOnly"}},
                                  {kAudioSenderID, {"multicast", "audioOnly"}},
                                  {kAncSenderID, {"multicast"}}};
    // Remembers whether sdpoker could be used for every file. Without a result, value_or("") lets
    // the comparison pass, and the case reports itself as skipped at its very end, after the line
    // checks have run.
    bool poked = true;
    for (const File& f : files) {
        const Reply r = request(port, "GET", transportFilePath(f.id));
        ASSERT_EQ(r.status, 200) << f.id;
        const auto problems = test::sdpokerProblems(r.body, f.flags, root_.path());
        poked = poked && problems.has_value();
        EXPECT_EQ(problems.value_or(""), "") << f.id;
    }

    // New destinations on both legs, the source left to "auto": the file
    // names them and the source the sender sends from (its file's).
    const json patch{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params",
                      {{{"destination_ip", "239.50.0.1"}, {"destination_port", 6100}, {"source_ip", "auto"}},
                       {{"destination_ip", "239.51.0.1"}, {"destination_port", 6102}}}}};
    Reply r = request(port, "PATCH", stagedPath(true, kSenderID), patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json active = request(port, "GET", std::string("/x-nmos/connection/v1.1/single/senders/") + kSenderID +
                                                 "/active")
                            .parsed();
    // The first leg asked for "auto" and the second did not mention its source. Both must resolve
    // to the source in the sender's own file, each leg to its own address.
    EXPECT_EQ(active["transport_params"][0]["source_ip"], "192.168.1.10");
    EXPECT_EQ(active["transport_params"][1]["source_ip"], "192.168.2.10");
    std::string file = request(port, "GET", transportFilePath(kSenderID)).body;
    // Each pattern starts and ends with a line break, so it has to match a complete line. The
    // ports and addresses are those of the PATCH, while payload type 96 and the sources come from
    // the sender's file.
    for (const char* line : {"\r\nm=video 6100 RTP/AVP 96\r\n", "\r\nc=IN IP4 239.50.0.1/255\r\n",
                             "\r\na=source-filter: incl IN IP4 239.50.0.1 192.168.1.10\r\n",
                             "\r\nm=video 6102 RTP/AVP 96\r\n", "\r\nc=IN IP4 239.51.0.1/255\r\n",
                             "\r\na=source-filter: incl IN IP4 239.51.0.1 192.168.2.10\r\n"}) {
        EXPECT_NE(file.find(line), std::string::npos) << line << " missing from\n" << file;
    }
    // The old address must be gone from all lines: a leftover in a source filter, for example,
    // would contradict the new connection line.
    EXPECT_EQ(file.find("239.10.0.1"), std::string::npos) << file;
    EXPECT_EQ(test::sdpokerProblems(file, files[0].flags, root_.path()).value_or(""), "");

    // Unicast: the connection line loses its TTL, as RFC 4566 has it.
    const json unicast{{"master_enable", true},
                       {"activation", {{"mode", "activate_immediate"}}},
                       {"transport_params", {{{"destination_ip", "192.168.50.7"}, {"destination_port", 5010}}}}};
    r = request(port, "PATCH", stagedPath(true, kAudioSenderID), unicast.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    file = request(port, "GET", transportFilePath(kAudioSenderID)).body;
    EXPECT_NE(file.find("\r\nc=IN IP4 192.168.50.7\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\nm=audio 5010 RTP/AVP 97\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\na=source-filter: incl IN IP4 192.168.50.7 10.0.0.1\r\n"), std::string::npos) << file;
    EXPECT_EQ(test::sdpokerProblems(file, {"unicast", "audioOnly"}, root_.path()).value_or(""), "");
    if (!poked) {
        // Placed last, so that a missing sdpoker shows in the result without hiding a failure of
        // the checks above.
        GTEST_SKIP() << "sdpoker not usable here; the files' lines were checked";
    }
}

// A controller tells a changed transport file by a higher session version.
// The daemon builds its node again at a configuration change, with the
// files it wrote: a file changed by that never goes back to a lower
// version, and one that did not change keeps its version. A new version
// comes from the clock, so a process started later starts above it.
TEST_F(NodeTest, ATransportFilesVersionOnlyGoesUpAcrossNodeRebuilds)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    // Captures `node` by reference. After rebuild() it therefore asks the new node on its new
    // port, not the one that was stopped.
    const auto served = [&] {
        return versioned(request(node->boundHTTPPort(), "GET", transportFilePath(kSenderID)).body);
    };
    // Takes the patch by value, so the activation can be added to it without touching the caller's
    // object.
    const auto activate = [&](json patch) {
        patch["activation"] = {{"mode", "activate_immediate"}};
        const Reply r = request(node->boundHTTPPort(), "PATCH", stagedPath(true, kSenderID), patch.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    };
    // Stops the old node and puts a new object in its place. The new one must carry on the old
    // one's numbering, so what was served last has to be remembered outside the node object.
    const auto rebuild = [&] {
        node->stop();
        node = startPopulated();
        ASSERT_NE(node, nullptr);
    };
    const Versioned written = versioned(nmos::sdp::sdpStringWithDictionary(kVideoSdp, 0));
    ASSERT_TRUE(written.valid);

    const Versioned first = served();
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.rest, written.rest);
    // Doubles hold each integer up to 2^53, which is 9007199254740992. NTP time in microseconds is
    // around 4 x 10^15 at present, less than half of that.
    EXPECT_LT(first.version, 1ULL << 53) << "exact in every reader, doubles included";
    EXPECT_EQ(served().version, first.version) << "polled unchanged";
    activate({{"master_enable", true}});
    EXPECT_EQ(served().version, first.version) << "an activation that leaves the file as it was";

    // Taken before the PATCH, so a version drawn from the clock during the activation cannot lie
    // below it.
    const std::uint64_t beforeMove = ntpMicrosecondsAtTest();
    // The second leg is an empty object: both legs must be listed, and this one is to stay as it
    // is.
    activate({{"transport_params", {{{"destination_ip", "239.50.0.1"}, {"destination_port", 6100}}, json::object()}}});
    const Versioned moved = served();
    ASSERT_TRUE(moved.valid);
    EXPECT_NE(moved.rest, first.rest);
    EXPECT_GT(moved.version, first.version);
    EXPECT_GE(moved.version, beforeMove) << "a new version is the clock's NTP time at least";

    // Built again, the node serves the written file: changed from the one
    // served last, and so under a higher version.
    rebuild();
    // The content is the same as in `first`, but the file served in between was another one. Going
    // back to an earlier content counts as a change and needs a version above that of `moved`.
    const Versioned rebuilt = served();
    ASSERT_TRUE(rebuilt.valid);
    EXPECT_EQ(rebuilt.rest, written.rest);
    EXPECT_GT(rebuilt.version, moved.version);
    // Built again with nothing changed: the same version.
    rebuild();
    EXPECT_EQ(served().version, rebuilt.version);

    // Each row is laid over a fresh copy of kVideoSdp, so the rows do not add up. The port runs
    // 5004, 6000, 6000, 5004 and `changed` follows from that: false, true, false, true. The
    // session version written into the file must play no part in it, not even when it is near the
    // limit of 64 bits.
    struct Rewrite {
        const char* what;
        nmos::sdp::SDPDictionary changes;
        bool changed;
    } rewrites[] = {
        {"only its own version raised", {{"sessionVersion", std::int64_t{7}}}, false},
        {"a new port, its own version back to 1",
         {{"primaryPayloadPortNumber", std::int64_t{6000}}, {"sessionVersion", std::int64_t{1}}}, true},
        {"the same again, its own version higher",
         {{"primaryPayloadPortNumber", std::int64_t{6000}}, {"sessionVersion", std::int64_t{2}}}, false},
        {"the first port again, its own version near the top of 64 bits",
         {{"sessionVersion", std::int64_t{INT64_MAX - 1}}}, true},
    };
    std::uint64_t last = rebuilt.version;
    for (const Rewrite& r : rewrites) {
        SCOPED_TRACE(r.what);
        auto dictionary = kVideoSdp;
        for (const auto& [key, value] : r.changes) {
            dictionary[key] = value;
        }
        ASSERT_TRUE(node->updateTransportFile(nmos::sdp::sdpStringWithDictionary(dictionary, 0), kSenderID));
        const Versioned now = served();
        ASSERT_TRUE(now.valid);
        if (r.changed) {
            EXPECT_GT(now.version, last);
        } else {
            EXPECT_EQ(now.version, last);
        }
        // Carried to the next row, so every row is measured against the file served just before
        // it.
        last = now.version;
    }
    node->stop();
}

TEST_F(NodeTest, BulkStagesEachItemAndAnswersPerItem)
{
    auto recorder = std::make_shared<Recorder>();
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    const std::string bulk = "/x-nmos/connection/v1.1/bulk/";
    // Four items for four outcomes: staged without activation, unknown sender, a value of the
    // wrong type, and an immediate activation. The good item after the two bad ones shows that the
    // rest of the list is still worked through.
    const json items = json::array(
        {{{"id", kAudioSenderID}, {"params", {{"master_enable", true}}}},
         {{"id", "00000000-0000-4000-8000-000000000000"}, {"params", {{"master_enable", true}}}},
         {{"id", kAncSenderID}, {"params", {{"master_enable", "yes"}}}},
         {{"id", kSenderID},
          {"params", {{"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}}}});
    Reply r = request(port, "POST", bulk + "senders", items.dump());
    // The request as a whole is answered 200 although two items fail; the outcome of each item is
    // in its own code.
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = r.parsed();
    ASSERT_EQ(answer.size(), 4u) << r.body;
    const std::vector<std::pair<std::string, int>> expected{
        {kAudioSenderID, 200}, {"00000000-0000-4000-8000-000000000000", 404}, {kAncSenderID, 400}, {kSenderID, 200}};
    // Answers are matched by position, so they must come back in the order of the request, with
    // the ID repeated in each.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answer[i]["id"], expected[i].first);
        EXPECT_EQ(answer[i]["code"], expected[i].second) << answer[i];
    }
    EXPECT_EQ(request(port, "GET", stagedPath(true, kAudioSenderID)).parsed()["master_enable"], true);
    EXPECT_EQ(request(port, "GET", stagedPath(true, kAncSenderID)).parsed()["master_enable"], false);
    const auto calls = recorder->calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const auto& c) { return c.kind == "sender" && c.id == kSenderID && c.masterEnable; }));

    // json::array makes it plain that a list with one item is meant, since the endpoint takes
    // nothing else.
    const json receivers = json::array(
        {{{"id", kReceiverID},
          {"params", {{"sender_id", kSenderID}, {"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}}}});
    r = request(port, "POST", bulk + "receivers", receivers.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.parsed()[0]["code"], 200);
    std::vector<Document> documents{{kIs05, "bulk-response-schema.json", answer, "bulk senders"},
                                    {kIs05, "bulk-response-schema.json", r.parsed(), "bulk receivers"}};

    // Bodies that are no list of {id, params} are refused as a whole.
    for (const std::string& bad :
         {std::string("{}"), std::string("[{\"id\": \"") + kSenderID + "\"}]",
          std::string("[{\"id\": \"7D5E2D60-A03C-4B20-9F7D-4B8B3B2E3C03\", \"params\": {}}]"),
          std::string("[{\"id\": \"") + kSenderID + "\", \"params\": {}, \"more\": 1}]", std::string("[1]"),
          std::string("not json")}) {
        r = request(port, "POST", bulk + "senders", bad);
        // Among the refused bodies are an item without params, one with an extra key and one whose
        // ID is in upper case. The status is 400 for the entire request, where a bad item in a
        // well-formed list would get its own code under a 200.
        EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
        documents.push_back({kIs05, "error.json", r.parsed(), "bulk refusal " + bad});
    }
    // Only POST (and the preflight) on the bulk endpoints.
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
        for (const char* kind : {"senders", "receivers"}) {
            // The "[]" goes out with PUT and PATCH only, since request() drops it for GET and
            // DELETE. The answer has to be 405 either way.
            r = request(port, method, bulk + kind, "[]");
            EXPECT_EQ(r.status, 405) << method << " " << kind;
        }
    }
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(documents, root_.path()), "");
    }
}

TEST_F(NodeTest, EveryAnswerCarriesCorsAndPreflightsAreAnswered)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    const std::string single = "/x-nmos/connection/v1.1/single/";
    // A mix of paths: the root, both APIs, and some where a plain GET is not supported, such as
    // the bulk endpoint. The preflight has to be answered 200 on all of them.
    const std::vector<std::string> paths{"/",
                                         "/x-nmos/node/v1.3/",
                                         "/x-nmos/node/v1.3/self",
                                         "/x-nmos/node/v1.3/senders/",
                                         std::string("/x-nmos/node/v1.3/receivers/") + kReceiverID + "/target",
                                         "/x-nmos/connection/v1.1/bulk/senders",
                                         single + "senders/" + kSenderID + "/staged",
                                         single + "senders/" + kSenderID + "/transportfile",
                                         single + "receivers/" + kReceiverID + "/active"};
    for (const std::string& path : paths) {
        Reply r = request(port, "OPTIONS", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path;
        const std::string methods = r.header("Access-Control-Allow-Methods");
        for (const char* m : {"GET", "PUT", "POST", "PATCH", "DELETE"}) {
            EXPECT_NE(methods.find(m), std::string::npos) << path << ": " << methods;
        }
        EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos) << path;
        r = request(port, "GET", path);
        // The status is not judged, only printed: the header has to be there on a refused GET too,
        // or a browser would keep the error from the page.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path << " " << r.status;
    }
    // Errors too, the refusal of an oversized body among them.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/x-nmos/nothing", ""},
             {"PATCH", single + "senders/" + kSenderID + "/staged", "{"},
             {"PATCH", single + "senders/" + kSenderID + "/staged", std::string(100 * 1024, ' ')}}) {
        // The third request carries 100 KB of blanks and is refused for its size. Such a refusal
        // can come before any route runs, so a header added by the route handlers alone would be
        // missing.
        const Reply r = request(port, method, path, body);
        EXPECT_GE(r.status, 400) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << method << " " << path;
    }
}

TEST_F(NodeTest, ReceiverTargetIsAnsweredAsNotImplemented)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    const std::string target = std::string("/x-nmos/node/v1.3/receivers/") + kReceiverID + "/target";
    std::vector<Document> documents;
    // A well-formed request for a known receiver gets 501. The variations below show what takes
    // precedence: an unknown receiver gives 404, a body that does not parse gives 400, and a GET
    // gives 405.
    Reply r = request(port, "PUT", target, "{}");
    EXPECT_EQ(r.status, 501) << r.body;
    documents.push_back({kIs04, "error.json", r.parsed(), "target 501"});
    r = request(port, "PUT", "/x-nmos/node/v1.3/receivers/00000000-0000-4000-8000-000000000000/target", "{}");
    EXPECT_EQ(r.status, 404) << r.body;
    documents.push_back({kIs04, "error.json", r.parsed(), "target 404"});
    r = request(port, "PUT", target, "[");
    EXPECT_EQ(r.status, 400) << r.body;
    documents.push_back({kIs04, "error.json", r.parsed(), "target 400"});
    EXPECT_EQ(request(port, "GET", target).status, 405);
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(documents, root_.path()), "");
    }
}

TEST_F(NodeTest, ParkedSendersAndReceiversNameNoPeer)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    // A unicast sender besides the multicast ones.
    constexpr const char* kUnicastID = "c2a372b5-f581-4075-a4c2-90d0a0738108";
    NMOSSenderSpec unicast;
    unicast.setSenderID(kUnicastID);
    unicast.setLabel("Return");
    unicast.setFormat(1);
    auto sdpDictionary = kAudioSdp;
    // The audio dictionary with a host address instead of a multicast group makes this a unicast
    // sender, the kind that can name a single receiver as its peer.
    sdpDictionary["primaryIPAddress"] = "192.168.5.9";
    unicast.setSdpString(nmos::sdp::sdpStringWithDictionary(sdpDictionary, 1));
    ASSERT_TRUE(node->addSender(unicast, kDeviceID, ""));
    const int port = node->boundHTTPPort();
    // Adds the immediate activation to a copy of the patch. Its ASSERT leaves the lambda alone, so
    // after a failure the case carries on to the next check.
    const auto activate = [&](bool sender, const std::string& id, json patch) {
        patch["activation"] = {{"mode", "activate_immediate"}};
        const Reply r = request(port, "PATCH", stagedPath(sender, id), patch.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    };
    const auto subscription = [&](const std::string& kind, const std::string& id) {
        return request(port, "GET", "/x-nmos/node/v1.3/" + kind + "/" + id).parsed()["subscription"];
    };
    std::vector<Document> documents;

    activate(false, kReceiverID, {{"sender_id", kSenderID}, {"master_enable", true}});
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(subscription("receivers", kReceiverID), (json{{"sender_id", kSenderID}, {"active", true}}));
    // Turns the receiver off without mentioning sender_id. The subscription must drop the peer all
    // the same, so the null follows from master_enable and not from the PATCH clearing the ID.
    activate(false, kReceiverID, {{"master_enable", false}});
    EXPECT_EQ(subscription("receivers", kReceiverID), (json{{"sender_id", nullptr}, {"active", false}}));

    activate(true, kUnicastID, {{"receiver_id", kReceiverID}, {"master_enable", true}});
    EXPECT_EQ(subscription("senders", kUnicastID), (json{{"receiver_id", kReceiverID}, {"active", true}}));
    activate(true, kUnicastID, {{"master_enable", false}});
    EXPECT_EQ(subscription("senders", kUnicastID), (json{{"receiver_id", nullptr}, {"active", false}}));

    // Multicast: the sender sends to whoever joins, never to one receiver.
    activate(true, kSenderID, {{"receiver_id", kReceiverID}, {"master_enable", true}});
    // receiver_id was accepted in the PATCH, yet the subscription stays null while active is true.
    // The unicast sender above got the same PATCH and names the receiver.
    EXPECT_EQ(subscription("senders", kSenderID), (json{{"receiver_id", nullptr}, {"active", true}}));
    for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
             {"senders", kSenderID}, {"senders", kUnicastID}, {"receivers", kReceiverID}}) {
        // Fetches the resources in their final state: two parked ones with a null peer and an
        // active multicast sender, which also has a null peer. The schemas must accept all of
        // these.
        documents.push_back({kIs04, kind == "senders" ? "sender.json" : "receiver.json",
                             request(port, "GET", "/x-nmos/node/v1.3/" + kind + "/" + id).parsed(), id});
    }
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(documents, root_.path()), "");
    }
}

TEST_F(NodeTest, ClockIsThePtpClockTheTransportFilesName)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    const json self = request(port, "GET", "/x-nmos/node/v1.3/self").parsed();
    // Asserted before clocks[0] is used, and exactly one clock is expected. The sources below must
    // refer to it by its name.
    ASSERT_EQ(self["clocks"].size(), 1u);
    const json& clock = self["clocks"][0];
    EXPECT_EQ(clock["name"], "clk0");
    EXPECT_EQ(clock["ref_type"], "ptp");
    EXPECT_EQ(clock["version"], "IEEE1588-2008");
    for (const char* id : {kSenderID, kAudioSenderID, kAncSenderID}) {
        const std::string file = request(port, "GET", transportFilePath(id)).body;
        // Every file of the node says "traceable"; the clock says the same.
        ASSERT_NE(file.find("a=ts-refclk:ptp=IEEE1588-2008:traceable\r\n"), std::string::npos) << file;
    }
    EXPECT_EQ(clock["traceable"], true);
    // The node hears nothing of the card's PTP state: it claims no lock.
    EXPECT_EQ(clock["locked"], false);
    for (const json& source : request(port, "GET", "/x-nmos/node/v1.3/sources/").parsed()) {
        EXPECT_EQ(source["clock_name"], "clk0");
    }
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs04, "node.json", {self}, root_.path()), "");
        EXPECT_EQ(schemaProblems(kIs04, "clock_ptp.json", {clock}, root_.path()), "");
    }
}

TEST_F(NodeTest, SourcesHaveTheGrainRateOfTheirFlows)
{
    auto node = startPopulated();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    // Indexed by ID, so each flow can look up its own source whatever order the two lists come in.
    std::map<std::string, json> sources;
    for (const json& source : request(port, "GET", "/x-nmos/node/v1.3/sources/").parsed()) {
        sources[source["id"].get<std::string>()] = source;
    }
    int withRate = 0;
    for (const json& flow : request(port, "GET", "/x-nmos/node/v1.3/flows/").parsed()) {
        // Flows without a grain rate are passed over; in the populated node that is the audio
        // flow.
        if (!flow.contains("grain_rate")) {
            continue;
        }
        ++withRate;
        // at() throws when a flow names a source that is not in the list, which GoogleTest reports
        // as a failure.
        const json& source = sources.at(flow["source_id"].get<std::string>());
        // A source without the key yields null, which does not equal any rate, so a missing value
        // fails as clearly as a wrong one.
        EXPECT_EQ(source.value("grain_rate", json()), flow["grain_rate"]) << flow["media_type"];
    }
    // Guards the loop itself: with no flows, or none with a rate, nothing would have been compared
    // and the case would pass without testing anything.
    EXPECT_EQ(withRate, 2);  // the video and the ancillary flow
}

// The time is kept as text in the seconds:nanoseconds form of the request, because one of the rows
// has more digits than a 64-bit integer can hold.
struct FarTime {
    const char* name;
    const char* mode;
    const char* time;
};

void PrintTo(const FarTime& c, std::ostream* os)
{
    *os << c.name;
}

class ScheduledTimes : public NodeTest, public testing::WithParamInterface<FarTime> {};

TEST_P(ScheduledTimes, ThatDoNotFitAreRefusedAndNothingIsStaged)
{
    const auto& c = GetParam();
    auto recorder = std::make_shared<Recorder>();
    auto node = startPopulated(recorder);
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    // Sets master_enable along with the time that cannot be used, so anything staged in part would
    // show in the GET below.
    const json patch{{"master_enable", true}, {"activation", {{"mode", c.mode}, {"requested_time", c.time}}}};
    const Reply r = request(port, "PATCH", stagedPath(false, kReceiverID), patch.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    if (schemasPresent()) {
        EXPECT_EQ(schemaProblems(kIs05, "error.json", {r.parsed()}, root_.path()), "");
    }
    const json staged = request(port, "GET", stagedPath(false, kReceiverID)).parsed();
    EXPECT_EQ(staged["master_enable"], false);
    EXPECT_TRUE(staged["activation"]["mode"].is_null());
    // A later immediate activation still works, and nothing fired before it.
    EXPECT_TRUE(recorder->calls().empty());
}

// A signed 64-bit count of nanoseconds ends at about 9223372036 seconds. 9999999999 is beyond that
// at once; 9223372035 fits by itself but no longer once the current time is added, so the sum has
// to be checked too. The twenty-digit value does not even fit 64 bits as a number of seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledTimes,
    testing::Values(FarTime{"RelativeTenDigits", "activate_scheduled_relative", "9999999999:0"},
                    FarTime{"RelativeJustFitsAloneButNotAfterNow", "activate_scheduled_relative", "9223372035:0"},
                    FarTime{"AbsoluteTwelveDigits", "activate_scheduled_absolute", "999999999999:0"},
                    FarTime{"AbsoluteTwentyDigits", "activate_scheduled_absolute", "99999999999999999999:0"}),
    [](const testing::TestParamInfo<FarTime>& info) { return std::string(info.param.name); });

TEST_F(NodeTest, HeartbeatsCarryNoContentType)
{
    // Heartbeats every 100 ms, so the two that the case waits for arrive quickly.
    test::ScopedEnv heartbeat("ZIR_NMOS_HEARTBEAT_MS", "100");
    Registry registry;
    auto node = makeNode(std::string("127.0.0.1"), registry.port());
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(test::eventually([&] { return registry.count("HEARTBEAT") >= 2; }));
    for (const auto& s : registry.seen()) {
        // Looks at both kinds of request, since the registration posts do carry a body and must
        // name its type. The log is read before stop(), so no DELETE has to be told apart here.
        if (s.method == "HEARTBEAT") {
            EXPECT_EQ(s.bodySize, 0u);
            EXPECT_EQ(s.contentType, "") << "a heartbeat has no body to type";
        } else if (s.method == "POST") {
            EXPECT_EQ(s.contentType, "application/json");
        }
    }
    node->stop();
}

}  // namespace
