// The frame reader of the daemons' protocol on arbitrary bytes: the first
// byte picks a chunk size, so that frames split across reads are covered;
// every decoded message is encoded again, and that encoding must survive a
// second round unchanged (bytes compared, so NaNs count as equal), and
// every text of a decoded message must be UTF-8.

#include "platform/base/utf8.h"
#include "platform/xpc/wire.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool allTextIsUtf8(const platform::xpc::Value& v)
{
    using platform::xpc::Kind;
    if (v.is(Kind::String)) {
        return platform::base::isValidUtf8(v.asString());
    }
    if (v.is(Kind::Array)) {
        for (const auto& member : v.asArray()) {
            if (!allTextIsUtf8(member)) {
                return false;
            }
        }
    }
    if (v.is(Kind::Dictionary)) {
        for (const auto& [key, member] : v.asDictionary()) {
            if (!platform::base::isValidUtf8(key) || !allTextIsUtf8(member)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace platform::xpc;
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] * 7u;
    ++data;
    --size;
    FrameReader reader;
    std::vector<FrameReader::Event> events;
    for (std::size_t offset = 0; offset < size && !reader.failed(); offset += chunk) {
        const std::size_t n = size - offset < chunk ? size - offset : chunk;
        reader.feed(data + offset, n, {}, events);
    }
    for (const auto& event : events) {
        if (event.kind != FrameReader::Event::Kind::Message) {
            continue;
        }
        if (!platform::base::isValidUtf8(event.message.selector) || !platform::base::isValidUtf8(event.message.text) ||
            !allTextIsUtf8(Value(event.message.values))) {
            std::abort();
        }
        // No descriptors arrive here, so no endpoint can have decoded.
        const Frame frame = encodeFrame(event.message);
        FrameReader again;
        std::vector<FrameReader::Event> out;
        again.feed(frame.bytes.data(), frame.bytes.size(), {}, out);
        if (out.size() != 1 || out[0].kind != FrameReader::Event::Kind::Message ||
            encodeFrame(out[0].message).bytes != frame.bytes) {
            std::abort();
        }
    }
    return 0;
}
