// The frame reader of the daemons' protocol on arbitrary bytes: the first
// byte picks a chunk size, so that frames split across reads are covered,
// and the second which chunks come with descriptors (bit i % 8 for chunk i,
// 1 + i % 3 of them, copies of /dev/null); every decoded message is encoded
// again, and that encoding must survive a second round unchanged (bytes
// compared, so NaNs count as equal), every text of a decoded message must
// be UTF-8, and once the reader and its messages are gone no descriptor it
// was given may be open.

#include "platform/base/utf8.h"
#include "platform/xpc/wire.h"

#include <fcntl.h>
#include <unistd.h>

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
    if (size < 2) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] * 7u;
    const std::uint8_t pattern = data[1];
    data += 2;
    size -= 2;
    static const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto copies = [](std::size_t count, std::vector<int>* given) {
        std::vector<platform::base::UniqueFd> fds;
        for (std::size_t i = 0; i < count; ++i) {
            fds.emplace_back(::fcntl(null, F_DUPFD_CLOEXEC, 0));
            if (given != nullptr) {
                given->push_back(fds.back().get());
            }
        }
        return fds;
    };
    std::vector<int> given;
    {
        FrameReader reader;
        std::vector<FrameReader::Event> events;
        std::size_t index = 0;
        for (std::size_t offset = 0; offset < size && !reader.failed(); offset += chunk, ++index) {
            const std::size_t n = size - offset < chunk ? size - offset : chunk;
            const std::size_t count = (pattern >> (index % 8)) & 1 ? 1 + index % 3 : 0;
            reader.feed(data + offset, n, copies(count, &given), events);
            if (reader.failed() && reader.holdsDescriptors()) {
                std::abort();
            }
        }
        for (const auto& event : events) {
            if (event.kind != FrameReader::Event::Kind::Message) {
                continue;
            }
            if (!platform::base::isValidUtf8(event.message.selector) ||
                !platform::base::isValidUtf8(event.message.text) || !allTextIsUtf8(Value(event.message.values))) {
                std::abort();
            }
            // A decoded message went in with all its descriptors; so it
            // goes again.
            const Frame frame = encodeFrame(event.message);
            FrameReader again;
            std::vector<FrameReader::Event> out;
            again.feed(frame.bytes.data(), frame.bytes.size(), copies(frame.fds.size(), nullptr), out);
            if (out.size() != 1 || out[0].kind != FrameReader::Event::Kind::Message ||
                encodeFrame(out[0].message).bytes != frame.bytes) {
                std::abort();
            }
        }
    }
    // Nothing the reader was given outlives it and its messages.
    for (const int fd : given) {
        if (::fcntl(fd, F_GETFD) != -1) {
            std::abort();
        }
    }
    return 0;
}
