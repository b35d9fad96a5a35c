/*
 * Checks the wire form of messages from both ends: frames made by encodeFrame, or bodies written
 * by hand behind a length, go through a FrameReader in pieces of chosen sizes, and the events that
 * come out are compared with what went in. The reader keeps its place between feeds, so each
 * stream gets a reader of its own. A refused or oversize message costs only itself, while a
 * malformed one ends the stream. The later tests pass descriptors beside the bytes and watch them
 * through pipes, which shows when the last copy is closed and so who owned it.
 */
#include "platform/xpc/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace {

using namespace platform::xpc;
using Event = FrameReader::Event;

// Runs one stream through a new reader and returns its events; it stops early once the reader has
// failed. No descriptors are given, so a frame that refers to one cannot decode here. `chunk` must
// not be 0, or the offset would never advance.
std::vector<Event> readAll(const std::vector<std::uint8_t>& bytes, std::size_t chunk = SIZE_MAX)
{
    FrameReader reader;
    std::vector<Event> events;
    // With the default chunk the first step takes offset from 0 to SIZE_MAX, which ends the loop
    // after one feed of the whole stream.
    for (std::size_t offset = 0; offset < bytes.size() && !reader.failed(); offset += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        reader.feed(bytes.data() + offset, n, {}, events);
    }
    return events;
}

// Builds a call; the default id is not 0 because id 0 marks a one-way call, which expects no
// reply.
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
    // The length is four bytes, highest first, and counts the body without itself: a body of 300
    // bytes gets 0, 0, 1, 44.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                                  static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(XpcWire, ValuesOfEveryKindSurviveARoundTrip)
{
    // The integers lie outside 32 bits, so a narrowing anywhere on the way would show. The
    // dictionary holds a null and an empty Data, two values that a careless decoder could drop or
    // merge with something else.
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
        // Has to be an ASSERT: the lines below index events[0], which does not exist when nothing
        // was decoded.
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
    // A reference into `events`, which must outlive it.
    const Value& dict = events[0].message.values.at(0);
    ASSERT_NE(dict.find("a"), nullptr);
    EXPECT_TRUE(dict.find("a")->isNull());
    EXPECT_EQ(dict.find("b"), nullptr);
}

TEST(XpcWire, DataDatesAndStringsHaveDistinctCborForms)
{
    // [0, 1, "s", [h'41', "A", tag(0x5A44) h'<double 0.0>']]
    const Frame frame = encodeFrame(call("s", {Value(Data{0x41}), Value("A"), Value(Date{0})}, 1));
    // Skips the four length bytes, leaving the CBOR body alone.
    const std::vector<std::uint8_t> body(frame.bytes.begin() + 4, frame.bytes.end());
    // Data and text of the same single byte differ only in their head, 0x41 against 0x61, so this
    // pins the bytes themselves; a round trip would also pass if both ends made the same mistake.
    const std::vector<std::uint8_t> expected{0x84, 0x00, 0x01, 0x61, 's', 0x83, 0x41, 0x41, 0x61, 0x41,
                                             0xD9, 0x5A, 0x44, 0x48, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(body, expected);
}

TEST(XpcWire, FramesSplitAtEveryByteDecodeTheSame)
{
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        // 300 bytes of data need a CBOR length of more than one byte, so the one-byte feeds also
        // cut through lengths inside the body, not just through the frame's own.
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
    // The two ids take different CBOR widths: 300 fits in two bytes, 70000 is above 65535 and
    // needs four.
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
        // The code is compared only for an error; a reply is expected to come out with
        // ErrorCode::Remote.
        EXPECT_EQ(events[0].message.code, m.type == MessageType::Error ? m.code : ErrorCode::Remote);
        EXPECT_EQ(events[0].message.values, m.values);
    }
}

// Hostile or broken bodies: each must end the stream as malformed, never
// crash or recurse without bound.
TEST(XpcWire, MalformedBodiesAreRefused)
{
    std::vector<std::uint8_t> deep{0x84, 0x00, 0x01, 0x61, 'm'};
    // Each 0x81 opens an array of one element, and the final 0x00 closes the innermost, so the
    // body is well-formed CBOR and only its depth can be the reason to refuse it. A decoder that
    // recursed without a limit would go 200000 calls deep.
    deep.insert(deep.end(), 200000, 0x81);
    deep.push_back(0x00);
    std::vector<std::uint8_t> tooDeepByOne{0x84, 0x00, 0x01, 0x61, 'm'};
    // The message array is a level too, so kMaxDepth arrays inside it make kMaxDepth + 1.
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
        // Exactly one event: the failure is reported once, and nothing decoded before it is
        // delivered.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].kind, Event::Kind::Malformed) << c.name;
    }
}

// Text that is not UTF-8, wherever it sits, refuses that message alone:
// the peer learns its type and id, and the next frame still decodes.
TEST(XpcWire, TextThatIsNotUtf8RefusesTheMessageAndTheStreamGoesOn)
{
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The plain letters before them make
    // sure that the whole string is checked, not just its start.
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
    // A valid two-byte character, so that the check is seen to refuse broken text and not
    // everything outside ASCII.
    const Frame next = encodeFrame(call("ping:", {Value("caf\xC3\xA9")}, 5));
    for (const auto& c : cases) {
        std::vector<std::uint8_t> stream = encodeFrame(c.message).bytes;
        stream.insert(stream.end(), next.bytes.begin(), next.bytes.end());
        // Feeds of three bytes cut the four-byte length and mostly straddle the border between the
        // two frames, so the reader must find the next frame's start by itself after a refusal.
        const auto events = readAll(stream, 3);
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].kind, Event::Kind::Refused) << c.name;
        // A refused message is not delivered; its type and id stand on the event itself, which is
        // enough to answer the caller.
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
    // Two levels are taken already, so kMaxDepth - 2 more reach exactly kMaxDepth; one more is the
    // "one level too deep" case above.
    body.insert(body.end(), kMaxDepth - 2, 0x81);
    body.push_back(0x00);
    const auto events = readAll(frameOf(body));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::Message) << events[0].error;
}

TEST(XpcWire, OversizeCallIsReportedWithItsIdAndTheStreamGoesOn)
{
    // The encoder makes this frame although it is over the limit; it is the reader that turns it
    // down. The data alone exceeds kMaxMessageBytes by 10.
    const Frame big = encodeFrame(call("set:", {Value(Data(kMaxMessageBytes + 10, 1))}, 4242));
    const Frame next = encodeFrame(call("ping:", {}, 5));
    std::vector<std::uint8_t> stream = big.bytes;
    stream.insert(stream.end(), next.bytes.begin(), next.bytes.end());
    // The sizes put the cuts in different places within the skipped body; the last one brings the
    // big frame and the whole of the next in a single feed.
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
    // Zero and the largest length are both refused from the four length bytes alone: no body
    // follows, so a reader that waited for one would give no event.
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
    // Each Endpoint takes over its descriptor, so only a[1] and b[1] are closed by hand at the
    // end. Both must live until the dup() calls below, which still use the numbers.
    Endpoint first{platform::base::UniqueFd(a[0])};
    Endpoint second{platform::base::UniqueFd(b[0])};
    const Frame frame = encodeFrame(call("m:", {Value(Array{Value(first), Value(second)})}));
    ASSERT_EQ(frame.fds, (std::vector<int>{a[0], b[0]}));
    std::vector<platform::base::UniqueFd> fds;
    // The reader becomes the owner of what it is given; duplicates keep it from closing the same
    // numbers as `first` and `second`.
    fds.emplace_back(::dup(a[0]));
    fds.emplace_back(::dup(b[0]));
    // Noted before `fds` is moved away. The endpoint decoded first must hold this very number: it
    // is passed on, not duplicated again.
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

// The write end of a pipe handed over as the only copy: its read end sees
// the stream end once whoever holds it now has closed it.
struct Watched {
    platform::base::UniqueFd readEnd;
    platform::base::UniqueFd writeEnd;
    static Watched make()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        return {platform::base::UniqueFd(ends[0]), platform::base::UniqueFd(ends[1])};
    }
    // Asks without waiting. poll() reports POLLHUP unrequested once no write end is open anywhere,
    // so a single forgotten copy keeps this false.
    bool closed() const
    {
        pollfd p{readEnd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }
};

// What one receive brings: so many bytes, beside so many descriptors.
struct Receive {
    // Ignored for the last receive, which is why the tables below can write 0 there.
    std::size_t bytes;
    std::size_t fds;
};

struct Fed {
    // Must be kept while closed() is asked: a decoded message owns its endpoints, and dropping the
    // event closes them.
    std::vector<Event> events;
    std::vector<Watched> watched;  // every descriptor given, in order
};

// Feeds `stream` to `reader` in the receives given (the last one takes what
// is left), each descriptor a watched pipe end.
Fed feedAll(FrameReader& reader, const std::vector<std::uint8_t>& stream, const std::vector<Receive>& receives)
{
    Fed fed;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < receives.size(); ++i) {
        // For {2, 1}, {7, 0}, {0, 0} the receives bring 2 bytes, then 7, then all but the first 9.
        const std::size_t n = i + 1 == receives.size() ? stream.size() - offset : receives[i].bytes;
        std::vector<platform::base::UniqueFd> fds;
        for (std::size_t k = 0; k < receives[i].fds; ++k) {
            fed.watched.push_back(Watched::make());
            fds.push_back(std::move(fed.watched.back().writeEnd));
        }
        // Unlike readAll, this goes on feeding after a failure, so the expected kinds also show
        // that a failed reader adds no further event.
        reader.feed(stream.data() + offset, n, std::move(fds), fed.events);
        offset += n;
    }
    return fed;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A call frame referring to one endpoint, encoded without a descriptor to
// hand (the reader is given its own).
std::vector<std::uint8_t> endpointCallFrame()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    platform::base::UniqueFd other(pair[1]);
    // The socket pair is closed on return. The bytes stay usable because they name the descriptor
    // by its position in the frame, not by its number.
    return encodeFrame(call("register:", {Value(Endpoint{platform::base::UniqueFd(pair[0])})})).bytes;
}

// Descriptors belong to the frame they came with: one that does not refer
// to them is refused and they are closed at once, as are any that arrive
// in the middle of a frame; none is kept for a later frame. (Before, up to
// 16 unused ones waited on each connection for a frame that might want
// them.)
TEST(XpcWire, DescriptorsBelongToTheFrameTheyCameWith)
{
    const auto ping = encodeFrame(call("ping:", {})).bytes;
    const auto withEndpoint = endpointCallFrame();
    ASSERT_FALSE(withEndpoint.empty());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::vector<Receive> receives;
        std::vector<Event::Kind> kinds;
        // Which of the descriptors given the reader has closed by the end
        // (the events still held).
        std::vector<bool> closed;
    };
    // In {5, 0}, {0, 1} the first receive takes the length and one byte of the body, so the
    // descriptor comes too late for its frame. With ping.size() + 3 the receive holds all of ping
    // and three bytes of the next frame, and the descriptor counts for that next frame.
    const Case cases[] = {
        {"a call that refers to none", ping, {{0, 1}}, {Event::Kind::Malformed}, {true}},
        {"one beyond the endpoint", withEndpoint, {{0, 2}}, {Event::Kind::Malformed}, {true, true}},
        {"the endpoint's own", withEndpoint, {{0, 1}}, {Event::Kind::Message}, {false}},
        {"in the middle of a frame", ping, {{5, 0}, {0, 1}}, {Event::Kind::Malformed}, {true}},
        {"with the end of one frame and the start of the next", concat(ping, withEndpoint),
         {{ping.size() + 3, 1}, {0, 0}}, {Event::Kind::Message, Event::Kind::Message}, {false}},
        {"with a frame that refers to none, before one that does", concat(ping, withEndpoint),
         {{ping.size(), 1}, {0, 0}}, {Event::Kind::Malformed}, {true}},
        {"the endpoint's, over a split frame", withEndpoint, {{2, 1}, {7, 0}, {0, 0}}, {Event::Kind::Message},
         {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        const Fed fed = feedAll(reader, c.stream, c.receives);
        std::vector<Event::Kind> kinds;
        for (const Event& e : fed.events) {
            kinds.push_back(e.kind);
        }
        EXPECT_EQ(kinds, c.kinds);
        ASSERT_EQ(fed.watched.size(), c.closed.size());
        for (std::size_t i = 0; i < c.closed.size(); ++i) {
            // Asked while `fed` still holds the events, so an endpoint that was delivered is open
            // and only those the reader let go are closed.
            EXPECT_EQ(fed.watched[i].closed(), c.closed[i]) << "descriptor " << i;
        }
    }
}

// The reader holds a frame's descriptors only while the rest of that frame
// is still to be read, and asks for no more than that rest, so the read
// that completes it brings nothing of the next frame's.
TEST(XpcWire, AFramesDescriptorsAreHeldUntilItsEndOnly)
{
    const auto frame = endpointCallFrame();
    ASSERT_FALSE(frame.empty());
    FrameReader reader;
    Watched watched = Watched::make();
    std::vector<platform::base::UniqueFd> fds;
    fds.push_back(std::move(watched.writeEnd));
    std::vector<Event> events;
    reader.feed(frame.data(), 2, std::move(fds), events);
    EXPECT_TRUE(reader.holdsDescriptors());
    EXPECT_EQ(reader.wanted(), 2u);  // the rest of the length
    // These five bytes finish the length and bring three of the body: 7 of the frame are read, and
    // wanted() falls to the rest of this frame alone.
    reader.feed(frame.data() + 2, 5, {}, events);
    EXPECT_TRUE(reader.holdsDescriptors());
    EXPECT_EQ(reader.wanted(), frame.size() - 7);
    reader.feed(frame.data() + 7, frame.size() - 7, {}, events);
    EXPECT_FALSE(reader.holdsDescriptors());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::Message) << events[0].error;
    EXPECT_FALSE(watched.closed());
    // The message was the only owner left, so dropping it closes the descriptor.
    events.clear();
    EXPECT_TRUE(watched.closed());
}

// A frame with descriptors is small enough to go into a socket in one
// piece with them: larger, the encoder refuses to make it and the reader
// to take it.
TEST(XpcWire, AFrameWithDescriptorsAboveItsLimitIsRefused)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::base::UniqueFd other(pair[1]);
    // The padding alone is as large as the limit; what surrounds it takes the frame above.
    const Data padding(kMaxDescriptorFrameBytes, 0);
    EXPECT_THROW(encodeFrame(call("m:", {Value(Endpoint{platform::base::UniqueFd(pair[0])}), Value(padding)})),
                 std::length_error);

    using Json = nlohmann::json;
    // Written through the JSON library because encodeFrame refuses to make such a frame. The
    // binary subtype becomes the CBOR tag, and the four zero bytes refer to the frame's first
    // descriptor.
    const Json doc = Json::array({0, 7, "m:",
                                  Json::array({Json::binary(std::vector<std::uint8_t>{0, 0, 0, 0}, kEndpointTag),
                                               Json::binary(std::vector<std::uint8_t>(kMaxDescriptorFrameBytes))})});
    const auto frame = frameOf(Json::to_cbor(doc));
    FrameReader reader;
    // One descriptor for one endpoint, so the count is right and only the size is wrong.
    const Fed fed = feedAll(reader, frame, {{0, 1}});
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_EQ(fed.events[0].kind, Event::Kind::Malformed);
    // Malformed has many causes; the text shows that the size limit was the one that applied.
    EXPECT_NE(fed.events[0].error.find("above"), std::string::npos) << fed.events[0].error;
    EXPECT_TRUE(fed.watched[0].closed());
}

}  // namespace
