/*
 * Checks the SDP reader and writer from both sides and then against each other. Reading tests feed
 * sample files and short texts to dictionaryWithSDPString and compare the dictionary and, for the
 * short texts, the captured log; writing tests look for exact lines in the result of
 * sdpStringWithDictionary. The round-trip tests pass a dictionary through the writer and back
 * through the reader, and the last group hands the written text to the external sdpoker tool. Most
 * groups are tables of cases run by one parameterized body, so a new case is usually a new row.
 * The four dictionaries from kRawVideoDup to kAnc are shared by the round-trip and sdpoker tables,
 * so a change to one affects both.
 */
#include "daemons/nmos/sdp/sdp.h"

#include "platform/log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/sdpoker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using nmos::sdp::dictionaryWithSDPString;
using nmos::sdp::SDPDictionary;
using nmos::sdp::sdpStringWithDictionary;
using platform::xpc::Value;

// The macro has to be defined when this file is compiled and has to expand to something a path can
// be built from. The sample files named in the RealWorld table are looked up directly below it.
const std::filesystem::path kData = ZIR_SDP_TEST_DATA;

// Turns a dictionary into text for failure messages; no check depends on its format.
std::string describe(const SDPDictionary& d)
{
    // describe() is called on a Value, so the dictionary is wrapped in one first.
    return Value(d).describe();
}

// ---------------------------------------------------------------- reading

struct FileCase {
    // Serves both as the file name below kData and, after its punctuation is replaced, as the test
    // name.
    const char* file;
    // The complete result, not a selection: the test compares whole dictionaries, so a key the
    // reader adds must be added here too.
    SDPDictionary expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FileCase. Without it a failing case would be printed as the raw bytes of the struct. The other
// PrintTo overloads below do the same for their tables.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.file;
}

// Empty on purpose: the fixture only ties the parameter type to the suite name, and each test
// builds its own data from GetParam().
class SdpFiles : public testing::TestWithParam<FileCase> {};

// Equality is checked in both directions: a missing key, a different value and an extra key all
// fail. This is stricter than the SdpEdges test below, which looks only at the keys a row names.
TEST_P(SdpFiles, ParseIntoExpectedDictionary)
{
    const auto& c = GetParam();
    const std::string text = test::readFile(kData / c.file);
    // Stops here on an empty text, which would otherwise parse to an empty dictionary and show up
    // as a confusing difference in every key.
    ASSERT_FALSE(text.empty()) << c.file;
    const SDPDictionary parsed = dictionaryWithSDPString(text);
    EXPECT_EQ(parsed, c.expected) << "got      " << describe(parsed) << "\nexpected " << describe(c.expected);
}

// Gives a literal the exact type std::int64_t, so a Value is built from a 64-bit integer and not
// from an int. It also keeps zero unambiguous: a bare 0 is a null pointer constant in C++, while
// I(0) is not.
std::int64_t I(std::int64_t v)
{
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    RealWorld, SdpFiles,
    testing::Values(
        FileCase{"st2110-20.sdp",
                 {{"sessionID", "1543226715"}, {"sessionVersion", I(1543226715)}, {"senderName", "Demo Video Stream"},
                  {"payloadType", I(97)}, {"mediaFormat", I(0)}, {"primaryPayloadPortNumber", I(27346)},
                  {"primaryIPAddress", "232.80.177.113"}, {"sourceIPAddress", "172.29.80.65"},
                  {"grandmasterClockID", "EC-46-70-FF-FE-00-CE-DE"}, {"grandmasterClockDomain", I(0)},
                  {"videoEncoding", "raw"}, {"videoSamplingFormat", "YCbCr-4:2:2"}, {"videoWidth", I(1920)},
                  {"videoHeight", I(1080)}, {"videoBitDepth", I(10)}, {"videoColorimetry", "BT709"},
                  {"videoTCS", "SDR"}, {"videoFrameRate", "25"}, {"videoInterlaced", I(1)}}},
        FileCase{"st2110-22.sdp",
                 {{"sessionID", "1443716955"}, {"sessionVersion", I(1443716955)},
                  {"senderName", "SMPTE ST2110-22 JPEG XS"}, {"payloadType", I(112)}, {"mediaFormat", I(0)},
                  {"primaryPayloadPortNumber", I(30000)}, {"primaryIPAddress", "224.1.1.1"},
                  {"sourceIPAddress", "192.168.1.2"}, {"secondaryPayloadPortNumber", I(30000)},
                  {"secondaryIPAddress", "224.101.1.1"}, {"secondarySourceIPAddress", "192.168.1.2"},
                  {"videoEncoding", "jxsv"}, {"videoSamplingFormat", "YCbCr-4:2:2"}, {"videoWidth", I(1280)},
                  {"videoHeight", I(720)}, {"videoFrameRate", "60000/1001"}, {"videoBitDepth", I(10)},
                  {"videoColorimetry", "BT709"}, {"videoTCS", "SDR"}}},
        FileCase{"st2110-30.sdp",
                 {{"sessionID", "1543226711"}, {"sessionVersion", I(1543226711)}, {"senderName", "Demo Audio Stream"},
                  {"payloadType", I(102)}, {"mediaFormat", I(1)}, {"primaryPayloadPortNumber", I(46848)},
                  {"primaryIPAddress", "232.130.55.188"}, {"sourceIPAddress", "172.29.80.65"},
                  {"grandmasterClockID", "EC-46-70-FF-FE-00-CE-DE"}, {"grandmasterClockDomain", I(0)},
                  {"audioFormatDescription", "L24/48000/2"}, {"audioPacketTimeMS", 1.0}}},
        FileCase{"st2110-40.sdp",
                 {{"sessionID", "1543226713"}, {"sessionVersion", I(1543226713)}, {"senderName", "Demo Data Stream"},
                  {"payloadType", I(105)}, {"mediaFormat", I(2)}, {"primaryPayloadPortNumber", I(11437)},
                  {"primaryIPAddress", "232.32.87.86"}, {"sourceIPAddress", "172.29.80.65"},
                  {"grandmasterClockID", "EC-46-70-FF-FE-00-CE-DE"}, {"grandmasterClockDomain", I(0)},
                  {"videoEncoding", "smpte291"}}},
        FileCase{"video_dup_uhd.sdp",
                 {{"sessionID", "1443716955"}, {"sessionVersion", I(1443716955)}, {"senderName", "CAM-3 UHD video"},
                  {"payloadType", I(96)}, {"mediaFormat", I(0)}, {"primaryPayloadPortNumber", I(50000)},
                  {"primaryIPAddress", "239.100.10.1"}, {"sourceIPAddress", "172.30.64.10"},
                  {"secondaryPayloadPortNumber", I(50002)}, {"secondaryIPAddress", "239.200.10.1"},
                  {"secondarySourceIPAddress", "172.31.64.10"}, {"videoEncoding", "raw"},
                  {"videoSamplingFormat", "YCbCr-4:2:2"}, {"videoWidth", I(3840)}, {"videoHeight", I(2160)},
                  {"videoFrameRate", "50"}, {"videoBitDepth", I(10)}, {"videoTCS", "HLG"},
                  {"videoColorimetry", "BT2100"}, {"grandmasterClockID", "08-00-11-FF-FE-21-E1-B0"},
                  {"grandmasterClockDomain", I(127)}}},
        FileCase{"audio_dup_8ch.sdp",
                 {{"sessionID", "1665132081"}, {"sessionVersion", I(1665132082)}, {"senderName", "Stagebox 8ch"},
                  {"payloadType", I(97)}, {"mediaFormat", I(1)}, {"primaryPayloadPortNumber", I(5004)},
                  {"primaryIPAddress", "239.69.20.31"}, {"sourceIPAddress", "10.1.20.31"},
                  {"secondaryPayloadPortNumber", I(5004)}, {"secondaryIPAddress", "239.169.20.31"},
                  {"secondarySourceIPAddress", "10.2.20.31"}, {"audioFormatDescription", "L24/48000/8"},
                  {"audioPacketTimeMS", 0.125}, {"grandmasterClockID", "00-1D-C1-FF-FE-12-34-56"},
                  {"grandmasterClockDomain", I(0)}}},
        FileCase{"anc_captions.sdp",
                 {{"sessionID", "3801"}, {"sessionVersion", I(3802)}, {"senderName", "Playout 1 ANC"},
                  {"payloadType", I(100)}, {"mediaFormat", I(2)}, {"primaryPayloadPortNumber", I(20000)},
                  {"primaryIPAddress", "239.20.5.40"}, {"sourceIPAddress", "192.168.20.5"},
                  {"videoEncoding", "smpte291"}, {"ancFramerate", "30000/1001"},
                  {"grandmasterClockID", "traceable"}}},
        FileCase{"jxs_unicast.sdp",
                 {{"sessionID", "77"}, {"sessionVersion", I(1)}, {"senderName", "Contribution JPEG XS"},
                  {"payloadType", I(98)}, {"mediaFormat", I(0)}, {"primaryPayloadPortNumber", I(6000)},
                  {"primaryIPAddress", "10.0.0.9"}, {"sourceIPAddress", "10.0.0.7"}, {"videoEncoding", "jxsv"},
                  {"videoSamplingFormat", "YCbCr-4:2:2"}, {"videoWidth", I(1920)}, {"videoHeight", I(1080)},
                  {"videoFrameRate", "25"}, {"videoBitDepth", I(10)}, {"videoColorimetry", "BT709"},
                  {"videoTCS", "SDR"}, {"videoInterlaced", I(1)},
                  {"grandmasterClockID", "AC-DE-48-FF-FE-00-11-22"}, {"grandmasterClockDomain", I(42)}}}),
    [](const testing::TestParamInfo<FileCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // st2110-20.sdp becomes st2110_20_sdp. Names must also be unique within the suite: two
        // files that differ only in punctuation would collide.
        std::string name = info.param.file;
        for (char& c : name) {
            // The cast matters where char is signed: std::isalnum has undefined behavior for
            // negative values other than EOF.
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// One line mixes a known flag, an unknown flag and a normal parameter. The unknown one is dropped
// with a log entry, and the parameter after it is still read.
TEST(SdpParse, NameOnlyFlagsOtherThanInterlaceAreLoggedAsMalformed)
{
    // Has to exist before the reader runs, because the messages to be checked are produced during
    // that call.
    platform::log::Capture capture;
    // There is no m= line in front: format parameters go straight into the dictionary and need no
    // open media block, unlike c= and a=mid.
    const SDPDictionary d = dictionaryWithSDPString("a=fmtp:96 interlace; segmented; width=8\n");
    EXPECT_EQ(d.at("videoInterlaced"), Value(I(1)));
    EXPECT_EQ(d.at("videoWidth"), Value(I(8)));
    EXPECT_TRUE(capture.contains("PelloryNMOSDaemonService: ignoring malformed SDP fmtp parameter: segmented"));
    // Matches the tail of the malformed-parameter message, to show that interlace is accepted
    // without a value and not merely stored after a complaint.
    EXPECT_FALSE(capture.contains("parameter: interlace"));
}

// With a value, the flag follows the number. interlace=0 therefore gives a stored 0, which differs
// from the absent key of a text that does not mention interlace.
TEST(SdpParse, InterlaceWithValue)
{
    EXPECT_EQ(dictionaryWithSDPString("a=fmtp:96 interlace=1\n").at("videoInterlaced"), Value(I(1)));
    EXPECT_EQ(dictionaryWithSDPString("a=fmtp:96 interlace=0\n").at("videoInterlaced"), Value(I(0)));
}

// One edge case per row: the text, keys whose values must match, keys that
// must be absent, and a log text expected (or "" for no message at all).
struct EdgeCase {
    const char* name;
    const char* text;
    // A subset of the result: keys that are present but not listed here do not fail the row. List
    // a key in absent when its presence would be an error.
    SDPDictionary expect;
    std::vector<std::string> absent;
    // Must not be null, since the test builds a std::string from it. An empty text demands
    // complete silence, so a row whose input logs anything has to name a part of that message.
    const char* logged;
};
void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs the rows of EdgeCase; the log is checked in every row, also in those that are mainly about
// values.
class SdpEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(SdpEdges, Parse)
{
    const auto& c = GetParam();
    platform::log::Capture capture;
    const SDPDictionary d = dictionaryWithSDPString(c.text);
    for (const auto& [key, value] : c.expect) {
        // Uses find and a fatal assertion instead of at(), so that a missing key is reported with
        // its name and the whole dictionary, not as an exception. The assertion also protects the
        // dereference in the next statement.
        const auto it = d.find(key);
        ASSERT_NE(it, d.end()) << key << " missing in " << describe(d);
        EXPECT_EQ(it->second, value) << key << " in " << describe(d);
    }
    for (const auto& key : c.absent) {
        EXPECT_FALSE(d.contains(key)) << key << " present in " << describe(d);
    }
    if (std::string(c.logged).empty()) {
        // Calling front() is fine here although the list is expected to be empty: GoogleTest
        // evaluates the streamed message only when the check fails, and then there is at least one
        // entry.
        EXPECT_TRUE(capture.entries().empty()) << capture.entries().front().message;
    } else {
        EXPECT_TRUE(capture.contains(c.logged)) << "no log line with: " << c.logged;
    }
}

// Several rows pin down order. In TwoSectionsWithoutMidOverwritePrimary the second section
// replaces port 5000 by 6000 and both addresses, yet payloadType stays 96 from the first. In
// AncillaryRtpmapMakesAncFramerate the smpte291 rtpmap turns an m=video section into format 2, and
// the exactframerate that follows goes to ancFramerate. ConnectionBeforeMediaDropped and
// MidWithoutBlockDropped show that such lines are lost silently with no block open.
// IntegerPrefixOfFraction reads 5004/2 as 5004, abc as 0 and " -7" as -7.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdpEdges,
    testing::Values(
        EdgeCase{"TwoSectionsWithoutMidOverwritePrimary",
                 "m=video 5000 RTP/AVP 96\nc=IN IP4 239.0.0.1/32\na=source-filter: incl IN IP4 239.0.0.1 10.0.0.1\n"
                 "m=video 6000 RTP/AVP 97\nc=IN IP4 239.0.0.2/32\na=source-filter: incl IN IP4 239.0.0.2 10.0.0.2\n",
                 {{"primaryPayloadPortNumber", I(6000)}, {"primaryIPAddress", "239.0.0.2"},
                  {"sourceIPAddress", "10.0.0.2"}, {"payloadType", I(96)}},
                 {"secondaryIPAddress", "secondaryPayloadPortNumber"},
                 ""},
        EdgeCase{"ConnectionTtlStripped", "m=video 1 RTP/AVP 96\nc=IN IP4 239.1.1.1/64\n",
                 {{"primaryIPAddress", "239.1.1.1"}}, {}, ""},
        EdgeCase{"ShortConnectionIsWholeValue", "m=video 1 RTP/AVP 96\nc=239.1.1.1\n",
                 {{"primaryIPAddress", "239.1.1.1"}}, {}, ""},
        EdgeCase{"ConnectionBeforeMediaDropped", "c=IN IP4 239.9.9.9/32\nm=video 1 RTP/AVP 96\n",
                 {{"primaryPayloadPortNumber", I(1)}}, {"primaryIPAddress"}, ""},
        EdgeCase{"AudioRtpmap", "m=audio 5004 RTP/AVP 97\na=rtpmap:97 L24/48000/2\n",
                 {{"audioFormatDescription", "L24/48000/2"}, {"mediaFormat", I(1)}}, {"videoEncoding"}, ""},
        EdgeCase{"AncillaryRtpmapMakesAncFramerate",
                 "m=video 5004 RTP/AVP 100\na=rtpmap:100 smpte291/90000\na=fmtp:100 exactframerate=50\n",
                 {{"mediaFormat", I(2)}, {"videoEncoding", "smpte291"}, {"ancFramerate", "50"}},
                 {"videoFrameRate"}, ""},
        EdgeCase{"UnknownCodecPassesThrough", "a=fmtp:96 codec=JXSV\n", {{"videoCodec", "JXSV"}}, {},
                 "PelloryNMOSDaemonService: unrecognized SDP fmtp codec 'JXSV'; passing through unnormalized"},
        EdgeCase{"KnownCodecLowered", "a=fmtp:96 codec=422HQ\n", {{"videoCodec", "422hq"}}, {}, ""},
        EdgeCase{"RefclkWithDomain", "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:127\n",
                 {{"grandmasterClockID", "08-00-11-FF-FE-21-E1-B0"}, {"grandmasterClockDomain", I(127)}}, {}, ""},
        EdgeCase{"RefclkTraceable", "a=ts-refclk:ptp=IEEE1588-2008:traceable\n",
                 {{"grandmasterClockID", "traceable"}}, {"grandmasterClockDomain"}, ""},
        EdgeCase{"SingleLetterLine", "x\n", {}, {}, "PelloryNMOSDaemonService: ignoring malformed SDP line: x"},
        EdgeCase{"NoEqualsLine", "abc\n", {}, {}, "PelloryNMOSDaemonService: ignoring malformed SDP line: abc"},
        EdgeCase{"EmptyLinesSilent", "\n\r\n   \n", {}, {"sessionID"}, ""},
        EdgeCase{"PtimeFraction", "a=ptime:0.125\n", {{"audioPacketTimeMS", 0.125}}, {}, ""},
        EdgeCase{"ThreeFieldOrigin", "o=- 12 3\n", {{"sessionID", "12"}, {"sessionVersion", I(3)}}, {}, ""},
        EdgeCase{"TwoFieldOrigin", "o=- 12\n", {}, {"sessionID"},
                 "PelloryNMOSDaemonService: ignoring malformed SDP origin line: o=- 12"},
        EdgeCase{"ShortMediaLineStillStartsBlock", "m=video 5000 RTP/AVP 96\nm=video 7\nc=IN IP4 239.2.2.2/32\n",
                 {{"primaryPayloadPortNumber", I(5000)}, {"primaryIPAddress", "239.2.2.2"}}, {},
                 "PelloryNMOSDaemonService: ignoring malformed SDP media line (payload type/port lost): m=video 7"},
        EdgeCase{"ShortSourceFilter", "m=video 1 RTP/AVP 96\na=source-filter: incl IN IP4 239.1.1.1\n", {},
                 {"sourceIPAddress"},
                 "PelloryNMOSDaemonService: ignoring malformed SDP source-filter (source IP lost): "
                 "a=source-filter: incl IN IP4 239.1.1.1"},
        EdgeCase{"RtpmapWithoutSpace", "a=rtpmap:96\n", {}, {"videoEncoding"},
                 "PelloryNMOSDaemonService: ignoring malformed SDP rtpmap (encoding lost): a=rtpmap:96"},
        EdgeCase{"FmtpWithoutSpace", "a=fmtp:96\n", {}, {},
                 "PelloryNMOSDaemonService: ignoring malformed SDP fmtp (video format lost): a=fmtp:96"},
        EdgeCase{"IntegerPrefixOfFraction", "a=fmtp:96 width=5004/2; depth=abc; height= -7\n",
                 {{"videoWidth", I(5004)}, {"videoBitDepth", I(0)}, {"videoHeight", I(-7)}}, {}, ""},
        EdgeCase{"UnicodeLineSeparatorsAndSpaces",
                 "s=Studio\xE2\x80\xA8o=- 5 6 IN IP4 1.2.3.4\xC2\x85m=audio 9 RTP/AVP 97\xE2\x80\xA9"
                 "\xC2\xA0\tc=IN IP4 239.3.3.3/32\xE2\x80\x83\r",
                 {{"senderName", "Studio"}, {"sessionID", "5"}, {"primaryIPAddress", "239.3.3.3"},
                  {"primaryPayloadPortNumber", I(9)}},
                 {}, ""},
        EdgeCase{"UpperCaseTypesIgnored", "S=Loud\nO=- 1 2\n", {}, {"senderName", "sessionID"}, ""},
        EdgeCase{"MidWithoutBlockDropped", "a=mid:secondary\nm=video 1 RTP/AVP 96\n",
                 {{"primaryPayloadPortNumber", I(1)}}, {"secondaryPayloadPortNumber"}, ""}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Nothing usable in the text gives an empty dictionary and no error of another kind, so callers
// have to test for emptiness themselves.
TEST(SdpParse, GarbageGivesEmptyDictionary)
{
    EXPECT_TRUE(dictionaryWithSDPString("").empty());
    // The explicit length of 4 is needed because the text starts with NUL bytes; without it the
    // string would end before the first byte. The last two bytes are not valid UTF-8 either.
    EXPECT_TRUE(dictionaryWithSDPString(std::string("\0\0\xff\xfe", 4)).empty());
}

// Numbers beyond 64 bits are clamped to the nearest limit and do not wrap around: the 23-digit
// version becomes INT64_MAX and the negative width INT64_MIN. The session id "a" shows in passing
// that this field need not be numeric for the version to be read.
TEST(SdpParse, HugeNumbersSaturate)
{
    const SDPDictionary d = dictionaryWithSDPString("o=- a 99999999999999999999999\na=fmtp:1 width=-99999999999999999999\n");
    EXPECT_EQ(d.at("sessionVersion"), Value(I(INT64_MAX)));
    EXPECT_EQ(d.at("videoWidth"), Value(I(INT64_MIN)));
}

// ---------------------------------------------------------------- writing

TEST(SdpWrite, RedundantRawVideoLineByLine)
{
    // Leaves out videoEncoding and videoTCS so that the expected text also shows their defaults,
    // raw and SDR. The clock id and domain are given but must not appear in the output, which
    // names a traceable reference in both sections.
    const SDPDictionary d{{"sessionID", "42"},
                          {"sessionVersion", I(3)},
                          {"senderName", "Cam 1"},
                          {"payloadType", I(96)},
                          {"primaryPayloadPortNumber", I(5004)},
                          {"secondaryPayloadPortNumber", I(5006)},
                          {"primaryIPAddress", "239.1.1.1"},
                          {"secondaryIPAddress", "239.2.1.1"},
                          {"sourceIPAddress", "10.0.0.1"},
                          {"secondarySourceIPAddress", "10.1.0.1"},
                          {"videoSamplingFormat", "YCbCr-4:2:2"},
                          {"videoBitDepth", I(10)},
                          {"videoWidth", I(1920)},
                          {"videoHeight", I(1080)},
                          {"videoFrameRate", "25"},
                          {"videoColorimetry", "BT709"},
                          {"grandmasterClockID", "08-00-11-FF-FE-21-E1-B0"},
                          {"grandmasterClockDomain", I(127)}};
    // Shared by both sections, because the two legs differ only in port, destination, source and
    // mid. The secondary leg has no payload type of its own and reuses 96.
    const std::string fmtp =
        "a=fmtp:96 sampling=YCbCr-4:2:2; depth=10; width=1920; height=1080; exactframerate=25; TCS=SDR; "
        "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;\r\n";
    // Compares the whole text, so the order of lines and parameters, the CR LF after the last line
    // and the absence of extra lines are all fixed here. A deliberate change to the writer's
    // layout has to be repeated in this literal.
    EXPECT_EQ(sdpStringWithDictionary(d, 0),
              "v=0\r\no=- 42 3 IN IP4 0.0.0.0\r\ns=Cam 1\r\nt=0 0\r\na=group:DUP primary secondary\r\n"
              "m=video 5004 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/255\r\nb=AS:0\r\n"
              "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\r\na=rtpmap:96 raw/90000\r\n" +
                  fmtp +
                  "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=0\r\na=mid:primary\r\n"
                  "m=video 5006 RTP/AVP 96\r\nc=IN IP4 239.2.1.1/255\r\nb=AS:0\r\n"
                  "a=source-filter: incl IN IP4 239.2.1.1 10.1.0.1\r\na=rtpmap:96 raw/90000\r\n" +
                  fmtp + "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=0\r\na=mid:secondary\r\n");
}

// With no keys at all the writer falls back on defaults where they exist: the current time as
// session id, version 1, port 0 and payload type 0.
TEST(SdpWrite, EmptyDictionaryGivesDefaultRawVideo)
{
    // The clock is read before and after the write because the default session id is taken in
    // between. Comparing with a single reading would fail whenever the second changes during the
    // call.
    const auto before = static_cast<long long>(std::time(nullptr));
    const std::string text = sdpStringWithDictionary({}, 0);
    const auto after = static_cast<long long>(std::time(nullptr));
    const SDPDictionary back = dictionaryWithSDPString(text);
    // sessionID is kept as text, hence the conversion. std::stoll throws if the default were not a
    // number, which also fails the test.
    const long long origin = std::stoll(back.at("sessionID").asString());
    EXPECT_GE(origin, before);
    EXPECT_LE(origin, after);
    // The leading blank ties the 1 to a whole field of the origin line, so a version such as 11
    // would not match.
    EXPECT_NE(text.find(" 1 IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=video 0 RTP/AVP 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=rtpmap:0 raw/90000\r\n"), std::string::npos);
    // Values without a default are left out with the line or parameter
    // that would carry them.
    EXPECT_NE(text.find("\r\na=fmtp:0 TCS=SDR; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\ns= \r\n"), std::string::npos) << text;
    // A mid line is only needed to tell two legs apart, and without a secondary address there is
    // just one section.
    EXPECT_EQ(text.find("a=mid:"), std::string::npos);
    EXPECT_EQ(text.find("c="), std::string::npos) << text;
    EXPECT_EQ(text.find("a=source-filter"), std::string::npos) << text;
}

struct FmtpCase {
    const char* name;
    // Holds only what the row is about; everything else takes the writer's defaults, which is why
    // many expected lines contain payload type 0.
    SDPDictionary dictionary;
    std::int64_t format;
    const char* present;  // a line the file must hold
    const char* missing;  // a text the file must not hold ("" for none)
};
void PrintTo(const FmtpCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs the rows of FmtpCase, which check single lines and leave the full layout to
// RedundantRawVideoLineByLine.
class SdpWriterLines : public testing::TestWithParam<FmtpCase> {};

TEST_P(SdpWriterLines, Write)
{
    const auto& c = GetParam();
    const std::string text = sdpStringWithDictionary(c.dictionary, c.format);
    // Wrapping the expected text in line breaks demands a whole line, so an unexpected parameter
    // at its end is noticed. It also means that the very first line of the file cannot be checked
    // this way, as no line break precedes it.
    EXPECT_NE(text.find(std::string("\r\n") + c.present + "\r\n"), std::string::npos) << text;
    // An empty text has to be skipped, because find returns position 0 for it in any string and
    // the check would fail every time.
    if (*c.missing) {
        EXPECT_EQ(text.find(c.missing), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdpWriterLines,
    testing::Values(
        FmtpCase{"CompressedWithoutCountOrSize",
                 {{"videoEncoding", "jxsv"}, {"videoCodec", "jxsv"}, {"payloadType", I(112)}, {"videoWidth", I(1280)},
                  {"videoHeight", I(720)}, {"videoFrameRate", "60000/1001"}, {"videoColorimetry", "BT709"}},
                 0,
                 "a=fmtp:112 codec=jxsv; width=1280; height=720; exactframerate=60000/1001; colorimetry=BT709; "
                 "packetmode=0; TP=2110TPW; SSN=ST2110-22:2022;",
                 "imagecount"},
        FmtpCase{"CompressedWithCountAndSize",
                 {{"videoEncoding", "vc2"}, {"videoImageCount", I(2)}, {"videoMaxCompressedSize", I(9000)}},
                 0,
                 "a=fmtp:0 imagecount=2; maxcompressedsize=9000; TP=2110TPW; SSN=ST2110-22:2022;",
                 "packetmode"},
        FmtpCase{"InterlacedRaw", {{"videoInterlaced", I(1)}}, 0,
                 "a=fmtp:0 TCS=SDR; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; interlace;",
                 ""},
        FmtpCase{"InterlaceIgnoredForCompressed", {{"videoInterlaced", I(1)}, {"videoEncoding", "jxsv"}}, 0,
                 "a=rtpmap:0 jxsv/90000", "interlace"},
        FmtpCase{"PtimeBelowMinimumIsOne", {{"audioPacketTimeMS", 0.1}}, 1, "a=ptime:1", ""},
        FmtpCase{"PtimeFraction", {{"audioPacketTimeMS", 0.125}}, 1, "a=ptime:0.125", ""},
        FmtpCase{"PtimeMissing", {}, 1, "a=ptime:1", "b=AS"},
        FmtpCase{"AudioRtpmapWhole", {{"audioFormatDescription", "L24/48000/8"}, {"payloadType", I(97)}}, 1,
                 "a=rtpmap:97 L24/48000/8", ""},
        FmtpCase{"Ancillary", {{"ancFramerate", "30000/1001"}, {"payloadType", I(100)}}, 2,
                 "a=fmtp:100 exactframerate=30000/1001; SSN=ST2110-40:2018;", "b=AS"},
        FmtpCase{"VersionAsTextIsOne", {{"sessionID", "9"}, {"sessionVersion", "7"}}, 0, "o=- 9 1 IN IP4 0.0.0.0",
                 ""},
        FmtpCase{"PortAsText", {{"primaryPayloadPortNumber", "5004"}, {"payloadType", "96"}}, 0,
                 "m=video 5004 RTP/AVP 96", ""},
        FmtpCase{"UnicastHasNoTtl", {{"primaryIPAddress", "10.0.0.9"}, {"sourceIPAddress", "10.0.0.7"}}, 0,
                 "c=IN IP4 10.0.0.9", "/255"},
        FmtpCase{"MulticastHasTtl", {{"primaryIPAddress", "224.0.0.0"}}, 1, "c=IN IP4 224.0.0.0/255", ""},
        FmtpCase{"LineBreakInNameCountsAsMissing", {{"senderName", "x\r\nm=audio 1 RTP/AVP 1"}}, 0, "s= ",
                 "m=audio"},
        FmtpCase{"LineBreakInAddressCountsAsMissing",
                 {{"primaryIPAddress", "239.1.1.1\na=recvonly"}, {"secondaryIPAddress", "239.1.1.2\n"}}, 0,
                 "m=video 0 RTP/AVP 0", "recvonly"},
        FmtpCase{"NoSourceNoFilter", {{"primaryIPAddress", "239.100.3.1"}}, 0, "c=IN IP4 239.100.3.1/255",
                 "source-filter"},
        FmtpCase{"NoCodecNoParameter",
                 {{"videoEncoding", "jxsv"}, {"payloadType", I(112)}, {"videoWidth", I(1920)}}, 0,
                 "a=fmtp:112 width=1920; packetmode=0; TP=2110TPW; SSN=ST2110-22:2022;", "codec="},
        FmtpCase{"NoAudioEncodingNoRtpmap", {{"payloadType", I(97)}}, 1, "a=ptime:1", "a=rtpmap"},
        FmtpCase{"NoAncillaryRate", {{"payloadType", I(100)}}, 2, "a=fmtp:100 SSN=ST2110-40:2018;",
                 "exactframerate"}),
    [](const testing::TestParamInfo<FmtpCase>& info) { return std::string(info.param.name); });

// Whatever is missing, every written line has the RFC 4566 form (no
// blank value, no parameter without a value) and our own reader finds
// nothing malformed in it.
TEST(SdpWrite, NoLineIsMalformedWhateverIsMissing)
{
    // Each entry removes a value that another line depends on: the source of a filter, the
    // destination of a connection line, or the codec and sizes of an fmtp line. Every entry is
    // written in all three formats, including those its keys do not belong to, giving 18 texts.
    const struct {
        const char* name;
        SDPDictionary dictionary;
    } cases[] = {
        {"empty", {}},
        {"multicast without source", {{"primaryIPAddress", "239.100.3.1"}, {"primaryPayloadPortNumber", I(5004)}}},
        {"duplicate without sources", {{"primaryIPAddress", "239.100.3.1"}, {"secondaryIPAddress", "239.100.4.1"}}},
        {"source without destination", {{"sourceIPAddress", "10.0.0.1"}}},
        {"compressed without codec", {{"videoEncoding", "jxsv"}, {"primaryIPAddress", "239.1.1.1"}}},
        {"raw without sizes", {{"videoSamplingFormat", "YCbCr-4:2:2"}, {"videoFrameRate", "25"}}},
    };
    // Accepts a lower-case letter, an equals sign and a value that neither starts nor ends with a
    // blank. The only exception is the exact line "s= ", the form of a missing session name; an
    // empty value of any other type fails.
    const std::regex line(R"(([a-z]=\S(.*\S)?|s= ))");
    for (const auto& c : cases) {
        for (const std::int64_t format : {0, 1, 2}) {
            const std::string text = sdpStringWithDictionary(c.dictionary, format);
            std::size_t start = 0;
            // Walks from one CR LF to the next; start = end + 2 steps over both characters. The
            // last line is covered as well because the writer ends it with CR LF too.
            for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
                const std::string l = text.substr(start, end - start);
                EXPECT_TRUE(std::regex_match(l, line)) << c.name << " format " << format << ": '" << l << "'";
                // The regular expression cannot see this fault: "width=;" inside an fmtp line is
                // still non-blank text, so a parameter without a value needs its own search.
                EXPECT_EQ(l.find("=;"), std::string::npos) << c.name << " format " << format << ": " << l;
            }
            // Created anew for each text and only after the line checks, so a message belongs to
            // exactly one case and format.
            platform::log::Capture capture;
            dictionaryWithSDPString(text);
            // Looks for the one word shared by the reader's messages about skipped lines and
            // parameters. The message about an unrecognized codec does not contain it and would
            // not fail here.
            EXPECT_FALSE(capture.contains("malformed")) << c.name << " format " << format << "\n" << text;
        }
    }
}

// Formats on either side of the valid range, 3 and -1, give the session part alone and no error.
TEST(SdpWrite, OtherFormatGivesHeaderOnly)
{
    EXPECT_EQ(sdpStringWithDictionary({{"sessionID", "1"}, {"senderName", "n"}}, 3),
              "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=n\r\nt=0 0\r\n");
    // The group line belongs to the session part and depends only on secondaryIPAddress, so it is
    // written here although no media section follows to carry the two mids it names.
    EXPECT_EQ(sdpStringWithDictionary({{"sessionID", "1"}, {"secondaryIPAddress", "239.0.0.1"}}, -1),
              "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns= \r\nt=0 0\r\na=group:DUP primary secondary\r\n");
}

// Covers the check callers make before they pass on a dictionary from outside. Each unsafe
// dictionary here has a single offending key, so the test does not depend on which of several
// would be found first.
TEST(SdpWrite, UnsafeKeyNamesFieldsWithLineBreaks)
{
    EXPECT_EQ(nmos::sdp::sdpDictionaryUnsafeKey({{"senderName", "ok"}, {"videoCodec", "jxsv"}}), std::nullopt);
    EXPECT_EQ(nmos::sdp::sdpDictionaryUnsafeKey({{"senderName", "a\rb"}}), "senderName");
    EXPECT_EQ(nmos::sdp::sdpDictionaryUnsafeKey({{"primaryIPAddress", "1.2.3.4\n"}}), "primaryIPAddress");
    // The three bytes are U+2028, the Unicode line separator. It is not an ASCII control
    // character, but the reader splits lines at it, so a value holding it would come back as two
    // lines.
    EXPECT_EQ(nmos::sdp::sdpDictionaryUnsafeKey({{"videoTCS", "S\xE2\x80\xA8"}}), "videoTCS");
    // Only text values can break a line; an integer passes whatever its key is.
    EXPECT_EQ(nmos::sdp::sdpDictionaryUnsafeKey({{"videoWidth", I(10)}}), std::nullopt);
}

// ---------------------------------------------------------------- round trip

struct RoundTrip {
    const char* name;
    // Has to list every value the reader will find in the written text, also those the writer
    // would fill in by default. If videoTCS were left out of a raw video row, the SDR written for
    // it would come back as an extra key.
    SDPDictionary dictionary;
    std::int64_t format;
};
void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.name;
}

// The legs differ in port, destination and source, so a mix-up between primary and secondary shows
// in the comparison. It has no clock keys because the round-trip test adds the one it expects.
const SDPDictionary kRawVideoDup{{"sessionID", "1700000000"},
                                 {"sessionVersion", I(4)},
                                 {"senderName", "Studio A Cam 2"},
                                 {"payloadType", I(96)},
                                 {"primaryPayloadPortNumber", I(50000)},
                                 {"secondaryPayloadPortNumber", I(50002)},
                                 {"primaryIPAddress", "239.100.1.2"},
                                 {"secondaryIPAddress", "239.200.1.2"},
                                 {"sourceIPAddress", "192.168.10.20"},
                                 {"secondarySourceIPAddress", "192.168.11.20"},
                                 {"videoEncoding", "raw"},
                                 {"videoSamplingFormat", "YCbCr-4:2:2"},
                                 {"videoBitDepth", I(10)},
                                 {"videoWidth", I(1920)},
                                 {"videoHeight", I(1080)},
                                 {"videoFrameRate", "30000/1001"},
                                 {"videoColorimetry", "BT709"},
                                 {"videoTCS", "SDR"},
                                 {"videoInterlaced", I(1)},
                                 {"mediaFormat", I(0)}};

// Leaves out videoTCS on purpose: unlike raw video, the compressed fmtp line writes no default for
// it, and an added TCS would surface as an extra key. Both image count and size are set, so that
// they are written in place of packetmode=0.
const SDPDictionary kJpegXs{{"sessionID", "88"},
                            {"sessionVersion", I(1)},
                            {"senderName", "JPEG XS out"},
                            {"payloadType", I(112)},
                            {"primaryPayloadPortNumber", I(30000)},
                            {"primaryIPAddress", "239.10.1.1"},
                            {"sourceIPAddress", "192.168.1.2"},
                            {"videoEncoding", "jxsv"},
                            {"videoCodec", "jxsv"},
                            {"videoWidth", I(3840)},
                            {"videoHeight", I(2160)},
                            {"videoFrameRate", "50"},
                            {"videoColorimetry", "BT2020"},
                            {"videoImageCount", I(1)},
                            {"videoMaxCompressedSize", I(123456)},
                            {"mediaFormat", I(0)}};

// Both legs use port 5004, so only the addresses separate them. The packet time of 0.125 is an
// exact binary fraction, which lets it be compared for equality after its trip through text.
const SDPDictionary kAudioDup{{"sessionID", "5"},
                              {"sessionVersion", I(2)},
                              {"senderName", "Mics 1-8"},
                              {"payloadType", I(97)},
                              {"primaryPayloadPortNumber", I(5004)},
                              {"secondaryPayloadPortNumber", I(5004)},
                              {"primaryIPAddress", "239.69.1.1"},
                              {"secondaryIPAddress", "239.169.1.1"},
                              {"sourceIPAddress", "10.1.1.1"},
                              {"secondarySourceIPAddress", "10.2.1.1"},
                              {"audioFormatDescription", "L24/48000/8"},
                              {"audioPacketTimeMS", 0.125},
                              {"mediaFormat", I(1)}};

// videoEncoding has to be listed although this is not video: the reader stores the smpte291 of the
// rtpmap line under that key. The rate is under ancFramerate, since exactframerate goes there once
// the encoding is known to be ancillary.
const SDPDictionary kAnc{{"sessionID", "6"},
                         {"sessionVersion", I(9)},
                         {"senderName", "Captions"},
                         {"payloadType", I(100)},
                         {"primaryPayloadPortNumber", I(20000)},
                         {"primaryIPAddress", "239.20.1.1"},
                         {"sourceIPAddress", "10.1.1.1"},
                         {"ancFramerate", "25"},
                         {"videoEncoding", "smpte291"},
                         {"mediaFormat", I(2)}};

class SdpRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Shows that the writer and reader agree on names, types and the assignment of legs. It cannot
// show that the text is right by the standard, because an error shared by both would cancel out;
// the exact lines above and sdpoker cover that.
TEST_P(SdpRoundTrip, ParseOfWriteKeepsFields)
{
    const auto& c = GetParam();
    // A copy, because the table row is const and the expectation differs from the input in one
    // key.
    SDPDictionary expected = c.dictionary;
    // The writer names a traceable PTP reference, never the input's clock.
    expected["grandmasterClockID"] = "traceable";
    const SDPDictionary back = dictionaryWithSDPString(sdpStringWithDictionary(c.dictionary, c.format));
    EXPECT_EQ(back, expected) << "got      " << describe(back) << "\nexpected " << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdpRoundTrip,
                         testing::Values(RoundTrip{"RawVideoDup", kRawVideoDup, 0}, RoundTrip{"JpegXs", kJpegXs, 0},
                                         RoundTrip{"AudioDup", kAudioDup, 1}, RoundTrip{"Ancillary", kAnc, 2}),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// A plain TEST that shares its suite name with the parameterized fixture but does not use it, so
// GetParam() is not available here. The parameterized tests are registered under the prefix
// Cases/, which keeps the two apart.
TEST(SdpRoundTrip, ClockOfInputIsNotWritten)
{
    SDPDictionary d = kAnc;
    d["grandmasterClockID"] = "08-00-11-FF-FE-21-E1-B0";
    // Set to a non-zero domain so that its loss is visible: the check is that the key is gone, not
    // that it fell back to 0.
    d["grandmasterClockDomain"] = I(127);
    const SDPDictionary back = dictionaryWithSDPString(sdpStringWithDictionary(d, 2));
    EXPECT_EQ(back.at("grandmasterClockID"), Value("traceable"));
    EXPECT_FALSE(back.contains("grandmasterClockDomain"));
}

// ---------------------------------------------------------------- sdpoker

struct PokerCase {
    const char* name;
    SDPDictionary dictionary;
    std::int64_t format;
    // Passed on to the checker unchanged, after the file name. They state what the dictionary is
    // supposed to produce, so they have to be adapted when a row changes between unicast and
    // multicast or gains a second leg.
    std::vector<std::string> flags;
};
void PrintTo(const PokerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SdpPoker : public testing::TestWithParam<PokerCase> {};

// Lets an independent checker judge the written text. Where the tool or node is missing the test
// is skipped and does not fail, so a run without failures does not by itself prove that these
// checks took place.
TEST_P(SdpPoker, WriterOutputPassesSdpoker)
{
    const auto& c = GetParam();
    const std::filesystem::path poker = test::sdpokerDir();
    // Looks for a file inside the directory too, so that an empty or incomplete installation leads
    // to a skip instead of a failing run.
    if (poker.empty() || !std::filesystem::exists(poker / "checkST2110.js")) {
        GTEST_SKIP() << "sdpoker 0.3.0 not found at " << poker << " (scripts/install-deps.sh installs it)";
    }
    std::string nodeError;
    auto probe = test::ChildProcess::spawn({"node", "--version"},
                                           {.out = test::Redirect::devNull(), .err = test::Redirect::devNull()},
                                           &nodeError);
    // The order matters: the process is waited for only if it started. The value -1 stands in when
    // 60 seconds pass without an exit status.
    if (!probe.started() || test::exitCodeOf(probe.waitFor(std::chrono::seconds(60)).value_or(-1)) != 0) {
        GTEST_SKIP() << "node is not installed (sdpoker runs on node)";
    }
    test::TempRoot root;
    const auto file = root.path() / "out.sdp";
    const auto report = root.path() / "report.txt";
    {
        // The inner block closes the file, and so flushes it, before the checker is started on it.
        // Binary mode keeps the CR LF pairs exactly as the writer made them.
        std::ofstream out(file, std::ios::binary);
        out << sdpStringWithDictionary(c.dictionary, c.format);
    }
    // The runner script comes first and receives the tool's directory, the file to check and then
    // the flags, in that order.
    std::vector<std::string> argv{"node", test::sdpokerRunner().string(), poker.string(), file.string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // Both streams go to one report: standard output truncates the file, while standard error is
    // opened for appending so that it does not wipe or overwrite what is already there.
    auto child = test::ChildProcess::spawn(argv, {.out = test::Redirect::truncate(report),
                                                  .err = test::Redirect::append(report)});
    ASSERT_TRUE(child.started());
    const auto status = child.waitFor(std::chrono::seconds(120));
    // No status within 120 seconds is a failure, not a skip, and the fatal assertion prevents
    // reading an empty optional below.
    ASSERT_TRUE(status.has_value());
    // Exit code 2 is reserved for a tool that cannot be used and leads to a skip. It has to be
    // tested before the comparison with 0, which would report it as a fault in the written text.
    if (test::exitCodeOf(*status) == 2) {
        GTEST_SKIP() << "sdpoker 0.3.0 not usable: " << test::readFile(report);
    }
    EXPECT_EQ(test::exitCodeOf(*status), 0) << test::readFile(report) << "\n" << test::readFile(file);
}

// The first four rows reuse the round-trip dictionaries with every value present. The later ones
// leave out a source, a name, a codec or a rate, to show that the text stays acceptable when the
// writer drops a line or parameter. UnicastDuplicateAudioWithoutSources combines two legs with
// missing sources, so neither section has a source filter and neither connection line a TTL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdpPoker,
    testing::Values(PokerCase{"RawVideoDup", kRawVideoDup, 0, {"duplicate", "multicast", "videoOnly"}},
                    PokerCase{"JpegXs", kJpegXs, 0, {"multicast"}},
                    PokerCase{"AudioDup", kAudioDup, 1, {"duplicate", "multicast", "audioOnly"}},
                    PokerCase{"Ancillary", kAnc, 2, {"multicast"}},
                    PokerCase{"UnicastAudio",
                              {{"sessionID", "7"},
                               {"senderName", "Return feed"},
                               {"payloadType", I(98)},
                               {"primaryPayloadPortNumber", I(5004)},
                               {"primaryIPAddress", "192.168.5.9"},
                               {"sourceIPAddress", "192.168.5.8"},
                               {"audioFormatDescription", "L24/48000/2"}},
                              1,
                              {"unicast", "audioOnly"}},
                    // Values missing from the writer's input.
                    PokerCase{"UnicastVideoWithoutSourceOrName",
                              {{"sessionID", "8"},
                               {"payloadType", I(96)},
                               {"primaryPayloadPortNumber", I(5004)},
                               {"primaryIPAddress", "192.168.5.9"},
                               {"videoSamplingFormat", "YCbCr-4:2:2"},
                               {"videoBitDepth", I(10)},
                               {"videoWidth", I(1920)},
                               {"videoHeight", I(1080)},
                               {"videoFrameRate", "50"},
                               {"videoColorimetry", "BT709"}},
                              0,
                              {"unicast", "videoOnly"}},
                    PokerCase{"JpegXsWithoutCodec",
                              [] {
                                  // Copies the shared constant and removes one key, so the row
                                  // keeps following kJpegXs in everything else. The lambda is
                                  // called on the spot because erase needs a modifiable dictionary
                                  // inside an initializer.
                                  SDPDictionary d = kJpegXs;
                                  d.erase("videoCodec");
                                  return d;
                              }(),
                              0,
                              {"multicast"}},
                    PokerCase{"AncillaryWithoutRate",
                              [] {
                                  // The same approach for ancillary data; without the rate, the
                                  // fmtp line is left with SSN as its only parameter.
                                  SDPDictionary d = kAnc;
                                  d.erase("ancFramerate");
                                  return d;
                              }(),
                              2,
                              {"multicast"}},
                    PokerCase{"UnicastDuplicateAudioWithoutSources",
                              {{"sessionID", "9"},
                               {"senderName", "Mics"},
                               {"payloadType", I(97)},
                               {"primaryPayloadPortNumber", I(5004)},
                               {"secondaryPayloadPortNumber", I(5004)},
                               {"primaryIPAddress", "192.168.5.9"},
                               {"secondaryIPAddress", "192.168.6.9"},
                               {"audioFormatDescription", "L24/48000/2"}},
                              1,
                              {"duplicate", "unicast", "audioOnly"}}),
    [](const testing::TestParamInfo<PokerCase>& info) { return std::string(info.param.name); });

}  // namespace
