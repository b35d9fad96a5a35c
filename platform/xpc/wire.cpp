/*
 * Turns messages into length-prefixed CBOR frames and a byte stream back into messages.
 * encodeFrame builds a JSON array, writes it as CBOR behind a 4-byte length and lists the
 * descriptors to send beside it. On the way in, FrameReader::feed cuts the stream into frames and
 * pairs descriptors with the frame they came with. decodeMessage then scans the raw bytes for
 * shape and limits, parses them, checks endpoint references and text, and builds the Values. A
 * frame refused for its text or its size costs one message, while other errors end the reader for
 * good.
 */
#include "platform/xpc/wire.h"

#include "platform/base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace platform::xpc {

using Json = nlohmann::json;

const char* errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::Interrupted:
        return "connection interrupted";
    case ErrorCode::Invalid:
        return "connection invalid";
    case ErrorCode::ReplyDropped:
        return "reply dropped";
    case ErrorCode::UnknownSelector:
        return "unknown selector";
    case ErrorCode::InvalidArguments:
        return "invalid arguments";
    case ErrorCode::TooLarge:
        return "message too large";
    case ErrorCode::NotPermitted:
        return "not permitted";
    case ErrorCode::Remote:
        return "remote failure";
    }
    // decodeMessage casts the number it received to ErrorCode as it is, so a value outside the
    // enumerators can get here.
    return "unknown error";
}

namespace {

// Appends the lowest `bytes` bytes of value, highest first: 0x0102 with 4 bytes gives 00 00 01 02.
// Higher bits are dropped, so the caller picks a width that fits.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Inverse of putBigEndian for up to 8 bytes. It does no bounds check: the caller must have made
// sure that `bytes` bytes are readable at p.
std::uint64_t getBigEndian(const std::uint8_t* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Value to JSON for the CBOR writer; endpoints get consecutive indices.
Json toJson(const Value& value, std::vector<int>& fds)
{
    switch (value.kind()) {
    case Kind::Null:
        return nullptr;
    case Kind::Bool:
        return value.asBool();
    case Kind::Integer:
        return value.asInteger();
    case Kind::Real:
        return value.asReal();
    case Kind::String:
        return value.asString();
    case Kind::Data:
        return Json::binary(value.asData());
    case Kind::Date: {
        std::uint64_t bits = 0;
        const double seconds = value.asDate().secondsSince1970;
        // The bit pattern of the double is sent, not a rounded number, so a date comes back
        // exactly. 1.0 is 0x3FF0000000000000 and travels as 3F F0 and six zero bytes; the tag
        // tells it from plain data.
        std::memcpy(&bits, &seconds, sizeof bits);
        std::vector<std::uint8_t> bytes;
        putBigEndian(bytes, bits, 8);
        return Json::binary(std::move(bytes), kDateTag);
    }
    case Kind::Array: {
        Json out = Json::array();
        for (const Value& v : value.asArray()) {
            out.push_back(toJson(v, fds));
        }
        return out;
    }
    case Kind::Dictionary: {
        Json out = Json::object();
        for (const auto& [k, v] : value.asDictionary()) {
            out[k] = toJson(v, fds);
        }
        return out;
    }
    case Kind::Endpoint: {
        const int fd = value.asEndpoint().peek();
        // An endpoint whose descriptor was already taken cannot be sent, and a bare index would
        // point at nothing on the other side.
        if (fd < 0) {
            throw std::length_error("endpoint without a descriptor");
        }
        std::vector<std::uint8_t> bytes;
        // The index is the list's size before the push: the first endpoint met gets 0, the next 1.
        // The number appended is only borrowed through peek(), so the endpoint must keep its
        // descriptor until the frame has been sent.
        putBigEndian(bytes, fds.size(), 4);
        fds.push_back(fd);
        return Json::binary(std::move(bytes), kEndpointTag);
    }
    }
    return nullptr;
}

// First pass over a decoded document: endpoint indices, in any order.
bool collectEndpoints(const Json& j, std::vector<std::uint32_t>& indices, std::string* error)
{
    if (j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kEndpointTag) {
        // The size must be checked before getBigEndian reads 4 bytes from the string.
        if (j.get_binary().size() != 4) {
            *error = "endpoint reference of wrong size";
            return false;
        }
        indices.push_back(static_cast<std::uint32_t>(getBigEndian(j.get_binary().data(), 4)));
        return true;
    }
    if (j.is_array() || j.is_object()) {
        for (const Json& member : j) {
            if (!collectEndpoints(member, indices, error)) {
                return false;
            }
        }
    }
    return true;
}

// Whether every text of a decoded document, dictionary keys included, is
// UTF-8; depth is bounded by the scan before it.
bool allTextIsUtf8(const Json& j)
{
    if (j.is_string()) {
        return base::isValidUtf8(j.get_ref<const std::string&>());
    }
    if (j.is_object()) {
        for (const auto& [k, member] : j.items()) {
            if (!base::isValidUtf8(k) || !allTextIsUtf8(member)) {
                return false;
            }
        }
        return true;
    }
    if (j.is_array()) {
        for (const Json& member : j) {
            if (!allTextIsUtf8(member)) {
                return false;
            }
        }
    }
    return true;
}

// Second pass: JSON to Value; depth is bounded by the scan before it.
bool fromJson(const Json& j, std::vector<base::UniqueFd>& fds, Value& out, std::string* error)
{
    switch (j.type()) {
    case Json::value_t::null:
        out = Value();
        return true;
    case Json::value_t::boolean:
        out = Value(j.get<bool>());
        return true;
    case Json::value_t::number_integer:
        out = Value(j.get<std::int64_t>());
        return true;
    case Json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        // CBOR's unsigned integers reach 2^64-1 but Value holds a signed 64-bit one. 2^63-1
        // passes; 2^63 is refused rather than wrapped to a negative number.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            *error = "integer out of the signed 64-bit range";
            return false;
        }
        out = Value(static_cast<std::int64_t>(u));
        return true;
    }
    case Json::value_t::number_float:
        out = Value(j.get<double>());
        return true;
    case Json::value_t::string:
        out = Value(j.get<std::string>());
        return true;
    case Json::value_t::binary: {
        const auto& bin = j.get_binary();
        // Plain data carries no tag; a tagged string must be a date or an endpoint of the exact
        // size, or the whole message fails.
        if (!bin.has_subtype()) {
            out = Value(Data(bin.begin(), bin.end()));
            return true;
        }
        if (bin.subtype() == kDateTag && bin.size() == 8) {
            const std::uint64_t bits = getBigEndian(bin.data(), 8);
            double seconds = 0;
            std::memcpy(&seconds, &bits, sizeof seconds);
            out = Value(Date{seconds});
            return true;
        }
        if (bin.subtype() == kEndpointTag && bin.size() == 4) {
            const std::uint64_t index = getBigEndian(bin.data(), 4);
            // The descriptor is moved out of its slot. This works because decodeMessage let each
            // index through once and only below the number of slots.
            out = Value(Endpoint(std::move(fds.at(index))));
            return true;
        }
        *error = "unknown tagged byte string";
        return false;
    }
    case Json::value_t::array: {
        Array array;
        array.reserve(j.size());
        for (const Json& member : j) {
            Value v;
            if (!fromJson(member, fds, v, error)) {
                return false;
            }
            array.push_back(std::move(v));
        }
        out = Value(std::move(array));
        return true;
    }
    case Json::value_t::object: {
        Dictionary dict;
        for (const auto& [k, member] : j.items()) {
            Value v;
            if (!fromJson(member, fds, v, error)) {
                return false;
            }
            dict.emplace(k, std::move(v));
        }
        out = Value(std::move(dict));
        return true;
    }
    case Json::value_t::discarded:
        break;
    }
    *error = "undecodable value";
    return false;
}

}  // namespace

// Writes [type, id, selector, values] for a call, [type, id, values] for a reply and [type, id,
// code, text] for an error, the three shapes decodeMessage accepts. Throws std::length_error for
// an endpoint without a descriptor or a frame with endpoints that is too big. The result's
// descriptors still belong to the message's endpoints.
Frame encodeFrame(const Message& message)
{
    Frame frame;
    Json doc = Json::array();
    doc.push_back(static_cast<int>(message.type));
    doc.push_back(message.id);
    switch (message.type) {
    case MessageType::Call:
        doc.push_back(message.selector);
        doc.push_back(toJson(Value(message.values), frame.fds));
        break;
    case MessageType::Reply:
        doc.push_back(toJson(Value(message.values), frame.fds));
        break;
    case MessageType::Error:
        doc.push_back(static_cast<std::int32_t>(message.code));
        doc.push_back(message.text);
        break;
    }
    std::vector<std::uint8_t> body = Json::to_cbor(doc);
    // The 4 bytes of the length prefix count too, as in the matching check in FrameReader::feed,
    // so both sides draw the limit at the same size.
    if (!frame.fds.empty() && 4 + body.size() > kMaxDescriptorFrameBytes) {
        throw std::length_error("a message with endpoints above " + std::to_string(kMaxDescriptorFrameBytes) +
                                " bytes");
    }
    frame.bytes.reserve(4 + body.size());
    putBigEndian(frame.bytes, body.size(), 4);
    frame.bytes.insert(frame.bytes.end(), body.begin(), body.end());
    return frame;
}

// Walks the bytes once without building anything and accepts exactly one item that fills the
// input. It uses its own stack instead of recursion. The parser and the tree walks that follow do
// recurse, so maxDepth bounds their stack use and maxItems the number of nodes they have to
// handle.
bool scanCbor(const std::uint8_t* data, std::size_t size, std::string* error, std::size_t maxDepth,
              std::size_t maxItems)
{
    struct Level {
        std::uint64_t remaining;  // items still expected (ignored when indefinite)
        bool indefinite;
    };
    // Holds the open containers, innermost last. pos stays at or below size throughout, so size -
    // pos cannot wrap.
    std::vector<Level> stack;
    std::size_t pos = 0;
    std::size_t items = 0;
    auto failWith = [&](const char* text) {
        *error = text;
        return false;
    };
    // Reads the argument of the head at `pos`; false when truncated or
    // reserved. `indefinite` for additional information 31.
    auto argument = [&](std::uint8_t info, std::uint64_t& value, bool& indefinite) {
        indefinite = false;
        if (info < 24) {
            value = info;
            return true;
        }
        if (info == 31) {
            indefinite = true;
            return true;
        }
        if (info > 27) {
            return false;
        }
        // Information 24, 25, 26 and 27 announce 1, 2, 4 and 8 further bytes: 25 gives 1 << 1 = 2.
        // For floats this same step skips the number's bytes.
        const int bytes = 1 << (info - 24);
        if (size - pos < static_cast<std::size_t>(bytes)) {
            return false;
        }
        value = getBigEndian(data + pos, bytes);
        pos += bytes;
        return true;
    };
    // Skips a definite string whose head has been read.
    auto skipBytes = [&](std::uint64_t length) {
        // Comparing with the bytes left, instead of adding length to pos, avoids overflow when a
        // head claims a length near 2^64.
        if (length > size - pos) {
            return false;
        }
        pos += static_cast<std::size_t>(length);
        return true;
    };

    do {
        if (pos >= size) {
            return failWith("truncated CBOR item");
        }
        const std::uint8_t head = data[pos++];
        const std::uint8_t major = head >> 5;
        const std::uint8_t info = head & 31;
        // 0xFF closes an indefinite container and is not an item itself, so it is handled before
        // counting. It is refused when the innermost open container has a definite length.
        if (head == 0xFF) {
            if (stack.empty() || !stack.back().indefinite) {
                return failWith("unexpected break");
            }
            stack.pop_back();
        } else {
            if (++items > maxItems) {
                return failWith("too many CBOR items");
            }
            std::uint64_t value = 0;
            bool indefinite = false;
            if (!argument(info, value, indefinite)) {
                return failWith("truncated or reserved CBOR head");
            }
            bool container = false;
            switch (major) {
            case 0:
            case 1:
                if (indefinite) {
                    return failWith("indefinite integer");
                }
                break;
            case 2:
            case 3:
                if (!indefinite) {
                    if (!skipBytes(value)) {
                        return failWith("string runs past the frame");
                    }
                    break;
                }
                // Chunks of the same major type until the break.
                for (;;) {
                    if (pos >= size) {
                        return failWith("unterminated indefinite string");
                    }
                    const std::uint8_t chunk = data[pos++];
                    if (chunk == 0xFF) {
                        break;
                    }
                    bool chunkIndefinite = false;
                    std::uint64_t length = 0;
                    // A chunk must be a definite string of the same major type, so chunks cannot
                    // nest. They do not count towards maxItems; the string as a whole is one item.
                    if ((chunk >> 5) != major || !argument(chunk & 31, length, chunkIndefinite) ||
                        chunkIndefinite || !skipBytes(length)) {
                        return failWith("bad indefinite string chunk");
                    }
                }
                break;
            case 4:
            case 5:
                container = true;
                if (!indefinite) {
                    // This also runs before the doubling below, which keeps value * 2 from
                    // overflowing for a map with an absurd claimed count.
                    if (value > size) {  // each item needs a byte at least
                        return failWith("container longer than the frame");
                    }
                    // A map's count is in pairs, and its keys and values are scanned as separate
                    // items.
                    value *= (major == 5 ? 2 : 1);
                }
                break;
            case 6: {
                // The two tags this protocol uses are let through, each only around a definite
                // byte string. The tag and its string are consumed together here and count as one
                // item.
                if (indefinite || (value != kDateTag && value != kEndpointTag)) {
                    return failWith("unsupported CBOR tag");
                }
                if (pos >= size || (data[pos] >> 5) != 2) {
                    return failWith("tag without a byte string");
                }
                const std::uint8_t inner = data[pos++];
                std::uint64_t length = 0;
                bool innerIndefinite = false;
                if (!argument(inner & 31, length, innerIndefinite) || innerIndefinite || !skipBytes(length)) {
                    return failWith("bad tagged byte string");
                }
                break;
            }
            case 7:
                // false, true, null and the three float widths only.
                if (!(info == 20 || info == 21 || info == 22 || info == 25 || info == 26 || info == 27)) {
                    return failWith("unsupported simple value");
                }
                break;
            }
            if (container) {
                if (stack.size() >= maxDepth) {
                    return failWith("CBOR nested too deeply");
                }
                // An empty definite container has no items to wait for. It is not pushed but falls
                // through and counts as complete at once.
                if (indefinite || value > 0) {
                    stack.push_back({value, indefinite});
                    continue;  // its items follow
                }
            }
        }
        // One item (or a closed indefinite container) is complete: count it
        // against the enclosing definite containers.
        while (!stack.empty() && !stack.back().indefinite) {
            if (--stack.back().remaining > 0) {
                break;
            }
            stack.pop_back();
        }
    } while (!stack.empty());

    if (pos != size) {
        return failWith("trailing bytes after the CBOR item");
    }
    return true;
}

// Decodes one frame body without its length prefix. The descriptors it refers to are taken from
// the front of fds; any extra ones stay there for the caller to judge. An empty result with
// *refused set means that only this message is lost; without it, feed gives up the stream. error
// must not be null, refused may be.
std::optional<Message> decodeMessage(const std::uint8_t* data, std::size_t size, std::deque<base::UniqueFd>& fds,
                                     std::string* error, std::optional<Refusal>* refused)
{
    if (!scanCbor(data, size, error)) {
        return std::nullopt;
    }
    // The scan has to come first, as it limits depth and size before the parser recurses. Strict
    // mode is on and exceptions are off, so a failure comes back as a discarded value; the `store`
    // handler keeps tags as subtypes, which tell dates and endpoints from data.
    const Json doc = Json::from_cbor(data, data + size, true, false, Json::cbor_tag_handler_t::store);
    if (doc.is_discarded()) {
        *error = "undecodable CBOR";
        return std::nullopt;
    }
    // Each shape has at least three elements; checking that here makes the accesses to doc[2]
    // below valid.
    if (!doc.is_array() || doc.size() < 3 || !doc[0].is_number_unsigned() || !doc[1].is_number_unsigned()) {
        *error = "not a message";
        return std::nullopt;
    }
    Message message;
    const auto type = doc[0].get<std::uint64_t>();
    message.id = doc[1].get<std::uint64_t>();
    // These point into doc. values stays null for an error message, which therefore cannot refer
    // to descriptors.
    const Json* values = nullptr;
    const Json* selectorOrText = nullptr;
    if (type == 0 && doc.size() == 4 && doc[2].is_string() && doc[3].is_array()) {
        message.type = MessageType::Call;
        selectorOrText = &doc[2];
        values = &doc[3];
    } else if (type == 1 && doc.size() == 3 && doc[2].is_array()) {
        message.type = MessageType::Reply;
        values = &doc[2];
    } else if (type == 2 && doc.size() == 4 && doc[2].is_number_integer() && doc[3].is_string()) {
        message.type = MessageType::Error;
        message.code = static_cast<ErrorCode>(doc[2].get<std::int32_t>());
        selectorOrText = &doc[3];
    } else {
        *error = "not a message";
        return std::nullopt;
    }

    std::vector<std::uint32_t> indices;
    if (values != nullptr && !collectEndpoints(*values, indices, error)) {
        return std::nullopt;
    }
    // Each descriptor of the frame is referenced exactly once.
    std::vector<bool> seen(indices.size(), false);
    for (const std::uint32_t index : indices) {
        // With n references, n distinct indices below n must be exactly 0 to n-1. For three, 2 0 1
        // passes, while 0 0 1 repeats one and 0 1 3 leaves a gap.
        if (index >= indices.size() || seen[index]) {
            *error = "endpoint references out of order";
            return std::nullopt;
        }
        seen[index] = true;
    }
    // Checked before any descriptor is moved, so a failure up to here leaves fds untouched.
    if (indices.size() > fds.size()) {
        *error = "frame references descriptors that did not arrive";
        return std::nullopt;
    }
    std::vector<base::UniqueFd> taken;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Arrival order gives the index: the first descriptor becomes slot 0. Whatever is not
        // moved on into a Value closes when `taken` goes out of scope.
        taken.push_back(std::move(fds.front()));
        fds.pop_front();
    }
    // Text that is not UTF-8 is refused here, where it enters, so that no
    // handler ever holds it. The frame itself was sound and its
    // descriptors are consumed (closed with `taken`), so the stream stays
    // in step and only this message is lost.
    if ((selectorOrText != nullptr && !allTextIsUtf8(*selectorOrText)) || (values != nullptr && !allTextIsUtf8(*values))) {
        *error = "text that is not UTF-8";
        if (refused != nullptr) {
            *refused = Refusal{message.type, message.id};
        }
        return std::nullopt;
    }
    if (message.type == MessageType::Error) {
        message.text = selectorOrText->get<std::string>();
        return message;
    }
    if (message.type == MessageType::Call) {
        message.selector = selectorOrText->get<std::string>();
    }
    Value converted;
    if (!fromJson(*values, taken, converted, error)) {
        return std::nullopt;
    }
    // values was checked to be an array, so converted holds one and asArray() cannot throw.
    message.values = std::move(converted.asArray());
    return message;
}

// Ends the reader: buffered bytes and held descriptors are dropped, one Malformed event is added
// after the events already in out, and failed_ makes later feed() calls do nothing. Callers must
// return right away, as pointers into buffer_ are stale.
void FrameReader::fail(std::vector<Event>& out, std::string error)
{
    failed_ = true;
    buffer_.clear();
    fds_.clear();
    Event event;
    event.kind = Event::Kind::Malformed;
    event.error = std::move(error);
    out.push_back(std::move(event));
}

// Tells how many bytes to read next, at most 64 KiB. While a frame with descriptors is pending, it
// asks for no more than that frame's rest, so the read does not run into the next frame.
std::size_t FrameReader::wanted() const
{
    constexpr std::size_t kChunk = 64 * 1024;
    if (skip_ > 0) {
        return skip_ < kChunk ? static_cast<std::size_t>(skip_) : kChunk;
    }
    if (holdsDescriptors()) {
        // Its length is checked against kMaxDescriptorFrameBytes once known.
        if (buffer_.size() < 4) {
            return 4 - buffer_.size();
        }
        // With a length of 100 and 40 bytes buffered, the frame ends at 104 and 64 bytes are
        // wanted.
        const std::uint64_t end = 4 + getBigEndian(buffer_.data(), 4);
        if (end > buffer_.size()) {
            return static_cast<std::size_t>(std::min<std::uint64_t>(end - buffer_.size(), kChunk));
        }
    }
    return kChunk;
}

// Takes whatever one read returned, be it part of a frame or several frames, and appends the
// resulting events in stream order. Descriptors must come together with the first bytes of their
// frame.
void FrameReader::feed(const std::uint8_t* data, std::size_t size, std::vector<base::UniqueFd> fds,
                       std::vector<Event>& out)
{
    if (failed_) {
        return;
    }
    if (fds.size() > kMaxFrameFds) {
        fail(out, "too many descriptors");
        return;
    }
    // Without bytes there is no frame to tie the descriptors to.
    if (!fds.empty() && size == 0) {
        fail(out, "descriptors without bytes");
        return;
    }
    if (skip_ > 0) {
        // Drains the rest of an oversized frame without buffering it. With 400 bytes to skip and
        // 500 arriving, 400 are dropped and the last 100 start the next frame.
        const std::size_t n = size < skip_ ? size : static_cast<std::size_t>(skip_);
        skip_ -= n;
        data += n;
        size -= n;
        if (size == 0 && !fds.empty()) {
            fail(out, "descriptors in the middle of a frame");
            return;
        }
    }
    // Bytes below this mark came in earlier calls. buffer_ begins at a frame boundary, since the
    // end of this function erases whole frames only.
    const std::size_t before = buffer_.size();
    buffer_.insert(buffer_.end(), data, data + size);

    // Where the frame that the new descriptors belong to begins: the one
    // that reaches the end of what came.
    std::size_t owner = 0;
    if (!fds.empty()) {
        while (buffer_.size() - owner >= 4) {
            const std::uint64_t length = getBigEndian(buffer_.data() + owner, 4);
            // Stops at the frame that covers the last byte. If a 10-byte frame (length 6) and 5
            // bytes of the next arrive, 6 is below 15 - 4 = 11, so owner moves to 10. With just
            // the 10 bytes, 6 >= 6 holds and owner stays 0.
            if (length == 0 || length >= buffer_.size() - owner - 4) {
                break;  // an unusable length fails below, on its own
            }
            owner += 4 + static_cast<std::size_t>(length);
        }
        // The owning frame began in an earlier call. With 6 bytes of a 20-byte frame buffered and
        // 14 more arriving with a descriptor, owner is 0 and before is 6, so the stream is
        // refused.
        if (owner < before) {
            fail(out, "descriptors in the middle of a frame");
            return;
        }
    }
    // Hands the new descriptors to the frame at `at` when they are its.
    auto attach = [&](std::size_t at) {
        if (!fds.empty() && at == owner) {
            for (auto& fd : fds) {
                fds_.push_back(std::move(fd));
            }
            fds.clear();
        }
    };

    std::size_t offset = 0;
    while (buffer_.size() - offset >= 4) {
        // Must precede the length checks, because the limit for frames with descriptors looks at
        // fds_.
        attach(offset);
        const std::uint8_t* p = buffer_.data() + offset;
        const std::uint64_t length = getBigEndian(p, 4);
        // No message encodes to zero bytes, and after a length out of range the start of the next
        // frame is unknown, so the stream cannot go on.
        if (length == 0 || length > kMaxFrameBytes) {
            fail(out, "frame length " + std::to_string(length) + " out of range");
            return;
        }
        if (!fds_.empty() && 4 + length > kMaxDescriptorFrameBytes) {
            fail(out, "a frame with descriptors above " + std::to_string(kMaxDescriptorFrameBytes) + " bytes");
            return;
        }
        const std::size_t available = buffer_.size() - offset - 4;
        if (length > kMaxMessageBytes) {
            // The head [type, id, ...] fits in the first bytes: read it so
            // that the peer can be told, then drain the rest.
            constexpr std::size_t kHead = 16;
            // The longest head takes 11 bytes: array, type, id head and 8 id bytes. With fewer
            // than 16 present the frame stays buffered and is looked at again on the next call.
            if (available < kHead) {
                break;
            }
            Event event;
            event.kind = Event::Kind::TooLarge;
            const std::uint8_t* body = p + 4;
            // 0x83 and 0x84 are CBOR arrays of 3 and 4 elements, the sizes a message can have, and
            // a type up to 2 fits in its single byte. For anything else event.type stays empty.
            if ((body[0] == 0x83 || body[0] == 0x84) && body[1] <= 2) {
                event.type = static_cast<MessageType>(body[1]);
                const std::uint8_t idHead = body[2];
                if (idHead < 24) {
                    event.id = idHead;
                } else if (idHead >= 24 && idHead <= 27) {
                    // An id head of 25 means 1 << 1 = 2 bytes, read from body[3] and body[4].
                    event.id = getBigEndian(body + 3, 1 << (idHead - 24));
                } else {
                    // The id cannot be read, so the type is withdrawn too: a set type tells the
                    // receiver that the id is valid.
                    event.type.reset();
                }
            }
            out.push_back(std::move(event));
            if (available >= length) {
                offset += 4 + static_cast<std::size_t>(length);
                continue;
            }
            offset = buffer_.size();
            // Of a 1000-byte body with 600 bytes here, 400 remain to be skipped. Moving offset to
            // the end leaves buffer_ empty while skipping.
            skip_ = length - available;
            break;
        }
        if (available < length) {
            break;
        }
        std::string error;
        std::optional<Refusal> refused;
        // Passes fds_ itself, so the descriptors the frame refers to are gone from it afterwards
        // and a remainder shows up in the next check.
        auto message = decodeMessage(p + 4, static_cast<std::size_t>(length), fds_, &error, &refused);
        if ((message || refused) && !fds_.empty()) {
            // Sent beside a frame that has no use for them: no sender of
            // this protocol does that, and they would be held for nothing.
            fail(out, std::to_string(fds_.size()) + " descriptor(s) the frame does not refer to");
            return;
        }
        // The frame's bounds were sound, so reading goes on behind it.
        if (!message && refused) {
            Event event;
            event.kind = Event::Kind::Refused;
            event.type = refused->type;
            event.id = refused->id;
            event.error = std::move(error);
            out.push_back(std::move(event));
            offset += 4 + static_cast<std::size_t>(length);
            continue;
        }
        if (!message) {
            fail(out, error);
            return;
        }
        Event event;
        event.kind = Event::Kind::Message;
        event.message = std::move(*message);
        out.push_back(std::move(event));
        offset += 4 + static_cast<std::size_t>(length);
    }
    // Needed when only 1 to 3 bytes of the owning frame have come: the loop has not looked at it,
    // and the descriptors would close with `fds` on return.
    attach(offset);
    // Erasing once after the loop avoids moving the remaining bytes for each frame, and leaves a
    // partial frame at position 0.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace platform::xpc
