#include "platform/xpc/wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace {

using namespace platform::xpc;
using Event = FrameReader::Event;

std::vector<Event> readAll(const std::vector<std::uint8_t>& bytes, std::size_t chunk = SIZE_MAX)
{
    FrameReader reader;
    std::vector<Event> events;
    for (std::size_t offset = 0; offset < bytes.size() && !reader.failed(); offset += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        reader.feed(bytes.data() + offset, n, {}, events);
    }
    return events;
}

Message call(std::string selector, Array values, std::uint64_t id = 7)
{
    Message m;
    m.type = MessageType::Call;
    m.id = id;
    m.selector = std::move(selector);
    m.values = std::move(values);
    return m;
}

// A frame around a hand-made CBOR body.
std::vector<std::uint8_t> frameOf(const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                                  static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(XpcWire, ValuesOfEveryKindSurviveARoundTrip)
{
    const Value cases[] = {
        Value(),
        Value(true),
        Value(false),
        Value(std::int64_t{-9'000'000'000}),
        Value(std::int64_t{INT64_MAX}),
        Value(2.5),
        Value("text"),
        Value(Data{0, 1, 2, 255}),
        Value(Date{1'700'000'000.25}),
        Value(Array{Value(1), Value("a"), Value()}),
        Value(Dictionary{{"present-null", Value()}, {"n", Value(3)}, {"nested", Value(Dictionary{{"d", Value(Data{})}})}}),
    };
    for (const Value& value : cases) {
        const Frame frame = encodeFrame(call("m:", {value}));
        const auto events = readAll(frame.bytes);
        ASSERT_EQ(events.size(), 1u) << value.describe();
        ASSERT_EQ(events[0].kind, Event::Kind::Message) << events[0].error;
        ASSERT_EQ(events[0].message.values.size(), 1u);
        EXPECT_EQ(events[0].message.values[0], value) << value.describe();
        EXPECT_EQ(events[0].message.values[0].kind(), value.kind());
    }
}

TEST(XpcWire, NullIsKeptApartFromAbsent)
{
    const Frame frame = encodeFrame(call("m:", {Value(Dictionary{{"a", Value()}})}));
    const auto events = readAll(frame.bytes);
    ASSERT_EQ(events.size(), 1u);
    const Value& dict = events[0].message.values.at(0);
    ASSERT_NE(dict.find("a"), nullptr);
    EXPECT_TRUE(dict.find("a")->isNull());
    EXPECT_EQ(dict.find("b"), nullptr);
}

TEST(XpcWire, DataDatesAndStringsHaveDistinctCborForms)
{
    // [0, 1, "s", [h'41', "A", tag(0x5A44) h'<double 0.0>']]
    const Frame frame = encodeFrame(call("s", {Value(Data{0x41}), Value("A"), Value(Date{0})}, 1));
    const std::vector<std::uint8_t> body(frame.bytes.begin() + 4, frame.bytes.end());
    const std::vector<std::uint8_t> expected{0x84, 0x00, 0x01, 0x61, 's', 0x83, 0x41, 0x41, 0x61, 0x41,
                                             0xD9, 0x5A, 0x44, 0x48, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(body, expected);
}

TEST(XpcWire, FramesSplitAtEveryByteDecodeTheSame)
{
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        const Frame f = encodeFrame(call("m" + std::to_string(i) + ":", {Value(i), Value(Data(300, 7))}, i + 1));
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    }
    const auto events = readAll(stream, 1);
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].message.selector, "m" + std::to_string(i) + ":");
        EXPECT_EQ(events[i].message.values[0], Value(i));
    }
}

TEST(XpcWire, ErrorAndReplyMessagesRoundTrip)
{
    Message error;
    error.type = MessageType::Error;
    error.id = 300;
    error.code = ErrorCode::NotPermitted;
    error.text = "no";
    Message reply;
    reply.type = MessageType::Reply;
    reply.id = 70000;
    reply.values = {Value(true)};
    for (const Message& m : {error, reply}) {
        const auto events = readAll(encodeFrame(m).bytes);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message.type, m.type);
        EXPECT_EQ(events[0].message.id, m.id);
        EXPECT_EQ(events[0].message.code, m.type == MessageType::Error ? m.code : ErrorCode::Remote);
        EXPECT_EQ(events[0].message.values, m.values);
    }
}

// Hostile or broken bodies: each must end the stream as malformed, never
// crash or recurse without bound.
TEST(XpcWire, MalformedBodiesAreRefused)
{
    std::vector<std::uint8_t> deep{0x84, 0x00, 0x01, 0x61, 'm'};
    deep.insert(deep.end(), 200000, 0x81);
    deep.push_back(0x00);
    std::vector<std::uint8_t> tooDeepByOne{0x84, 0x00, 0x01, 0x61, 'm'};
    tooDeepByOne.insert(tooDeepByOne.end(), kMaxDepth, 0x81);
    tooDeepByOne.push_back(0x00);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
    } cases[] = {
        {"deep nesting", deep},
        {"one level too deep", tooDeepByOne},
        {"nested tags", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0xC6, 0xC6, 0xC6, 0x00}},
        {"unknown tag on bytes", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0xD8, 0x40, 0x41, 0x00}},
        {"truncated string", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0x78, 0x10, 'a'}},
        {"huge array count", {0x84, 0x00, 0x01, 0x61, 'm', 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"not an array", {0xA0}},
        {"unknown message type", {0x84, 0x09, 0x01, 0x61, 'm', 0x80}},
        {"integer above int64", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"endpoint without descriptor", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0xD9, 0x5A, 0x45, 0x44, 0, 0, 0, 0}},
        {"trailing bytes", {0x84, 0x00, 0x01, 0x61, 'm', 0x80, 0x00}},
        {"non-string map key", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0xA1, 0x01, 0x02}},
        {"undefined", {0x84, 0x00, 0x01, 0x61, 'm', 0x81, 0xF7}},
    };
    for (const auto& c : cases) {
        const auto events = readAll(frameOf(c.body));
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].kind, Event::Kind::Malformed) << c.name;
    }
}

// Text that is not UTF-8, wherever it sits, refuses that message alone:
// the peer learns its type and id, and the next frame still decodes.
TEST(XpcWire, TextThatIsNotUtf8RefusesTheMessageAndTheStreamGoesOn)
{
    const std::string bad = "Studio \xFF\xFE";
    Message badError;
    badError.type = MessageType::Error;
    badError.id = 12;
    badError.text = bad;
    Message badReply;
    badReply.type = MessageType::Reply;
    badReply.id = 13;
    badReply.values = {Value(Dictionary{{"label", Value(bad)}})};
    const struct {
        const char* name;
        Message message;
    } cases[] = {
        {"argument", call("setLabel:", {Value(bad)}, 9)},
        {"nested value", call("set:", {Value(Array{Value(Dictionary{{"node_label", Value(bad)}})})}, 10)},
        {"dictionary key", call("set:", {Value(Dictionary{{bad, Value(1)}})}, 11)},
        {"selector", call(bad, {}, 14)},
        {"one-way call", call("notify:", {Value(bad)}, 0)},
        {"error text", badError},
        {"reply value", badReply},
    };
    const Frame next = encodeFrame(call("ping:", {Value("caf\xC3\xA9")}, 5));
    for (const auto& c : cases) {
        std::vector<std::uint8_t> stream = encodeFrame(c.message).bytes;
        stream.insert(stream.end(), next.bytes.begin(), next.bytes.end());
        const auto events = readAll(stream, 3);
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].kind, Event::Kind::Refused) << c.name;
        EXPECT_EQ(events[0].type, c.message.type) << c.name;
        EXPECT_EQ(events[0].id, c.message.id) << c.name;
        ASSERT_EQ(events[1].kind, Event::Kind::Message) << c.name;
        EXPECT_EQ(events[1].message.values, (Array{Value("caf\xC3\xA9")})) << c.name;
    }
}

TEST(XpcWire, DeepestAllowedNestingDecodes)
{
    // The message array and the argument array take two levels.
    std::vector<std::uint8_t> body{0x84, 0x00, 0x01, 0x61, 'm', 0x81};
    body.insert(body.end(), kMaxDepth - 2, 0x81);
    body.push_back(0x00);
    const auto events = readAll(frameOf(body));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::Message) << events[0].error;
}

TEST(XpcWire, OversizeCallIsReportedWithItsIdAndTheStreamGoesOn)
{
    const Frame big = encodeFrame(call("set:", {Value(Data(kMaxMessageBytes + 10, 1))}, 4242));
    const Frame next = encodeFrame(call("ping:", {}, 5));
    std::vector<std::uint8_t> stream = big.bytes;
    stream.insert(stream.end(), next.bytes.begin(), next.bytes.end());
    for (const std::size_t chunk : {std::size_t{65536}, std::size_t{1000003}, stream.size()}) {
        const auto events = readAll(stream, chunk);
        ASSERT_EQ(events.size(), 2u) << chunk;
        EXPECT_EQ(events[0].kind, Event::Kind::TooLarge);
        EXPECT_EQ(events[0].type, MessageType::Call);
        EXPECT_EQ(events[0].id, 4242u);
        ASSERT_EQ(events[1].kind, Event::Kind::Message);
        EXPECT_EQ(events[1].message.selector, "ping:");
    }
}

TEST(XpcWire, FrameLengthsOutOfRangeAreMalformed)
{
    for (const std::vector<std::uint8_t>& head : {std::vector<std::uint8_t>{0, 0, 0, 0},
                                                  std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}}) {
        const auto events = readAll(head);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Event::Kind::Malformed);
    }
}

TEST(XpcWire, EndpointsTakeTheFramesDescriptorsInOrder)
{
    int a[2];
    int b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    Endpoint first{platform::base::UniqueFd(a[0])};
    Endpoint second{platform::base::UniqueFd(b[0])};
    const Frame frame = encodeFrame(call("m:", {Value(Array{Value(first), Value(second)})}));
    ASSERT_EQ(frame.fds, (std::vector<int>{a[0], b[0]}));
    std::vector<platform::base::UniqueFd> fds;
    fds.emplace_back(::dup(a[0]));
    fds.emplace_back(::dup(b[0]));
    const int firstDup = fds[0].get();
    FrameReader reader;
    std::vector<Event> events;
    reader.feed(frame.bytes.data(), frame.bytes.size(), std::move(fds), events);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, Event::Kind::Message) << events[0].error;
    const Array& list = events[0].message.values[0].asArray();
    EXPECT_EQ(list[0].asEndpoint().peek(), firstDup);
    ::close(a[1]);
    ::close(b[1]);
}

}  // namespace
