#pragma once
// The wire form of the daemons' protocol: frames of a 32-bit big-endian
// length and one CBOR document, with the descriptors of listener endpoints
// travelling beside the bytes (SCM_RIGHTS).
//
// A document is an array:
//   call   [0, id, selector, [arguments...]]   id 0: no reply wanted
//   reply  [1, id, [values...]]
//   error  [2, id, code, text]
// Values map onto CBOR as: null, booleans, integers (major types 0/1),
// reals (floats), strings (text strings), data (byte strings), arrays,
// dictionaries (maps with text-string keys); a date is a byte string under
// tag kDateTag holding a big-endian IEEE-754 double of seconds since 1970;
// an endpoint is a byte string under tag kEndpointTag holding the
// big-endian 32-bit index of its descriptor among the frame's descriptors.
// The two tag numbers are private to this protocol.
//
// Input is outside input: the reader refuses documents nested deeper than
// kMaxDepth or holding more than kMaxItems items before any recursive parse
// runs, refuses frames above kMaxMessageBytes (the peer gets an error reply
// when the frame's head names a call) and treats anything else that does
// not decode as a malformed frame, after which the connection is closed.
//
// Thread model: pure functions and a FrameReader owned by one thread.

#include "platform/base/unique_fd.h"
#include "platform/xpc/value.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform::xpc {

inline constexpr std::uint64_t kDateTag = 0x5A44;
inline constexpr std::uint64_t kEndpointTag = 0x5A45;

// A message above this is refused with an error reply.
inline constexpr std::size_t kMaxMessageBytes = 4u << 20;
// A frame announcing more than this ends the connection (no reader drains
// gigabytes to be polite).
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxItems = 100000;
// Descriptors one frame may carry; more is malformed.
inline constexpr std::size_t kMaxFrameFds = 16;
// A frame that carries descriptors is at most this long, so that it goes
// into the socket in one piece with them: the reader, which must not hold
// a peer's descriptors while it waits for the peer, can then have the
// whole frame from what the socket holds already.
inline constexpr std::size_t kMaxDescriptorFrameBytes = 4096;

enum class MessageType : std::uint8_t { Call = 0, Reply = 1, Error = 2 };

// Error codes of error messages and of local failures.
enum class ErrorCode : std::int32_t {
    Interrupted = 1,       // the service went away; it may come back
    Invalid = 2,           // the connection is over
    ReplyDropped = 3,      // the remote handler never replied
    UnknownSelector = 4,
    InvalidArguments = 5,  // argument or reply kinds do not match the table
    TooLarge = 6,
    NotPermitted = 7,
    Remote = 8,            // any other failure on the remote side
};

const char* errorCodeName(ErrorCode code);

struct Message {
    MessageType type = MessageType::Call;
    std::uint64_t id = 0;
    std::string selector;        // Call
    Array values;                // Call arguments, Reply values
    ErrorCode code = ErrorCode::Remote;  // Error
    std::string text;            // Error
};

// The frame bytes (length prefix included) and the descriptors to attach,
// in endpoint index order. Throws std::length_error when an endpoint has
// no descriptor, or when a message with endpoints encodes to more than
// kMaxDescriptorFrameBytes.
struct Frame {
    std::vector<std::uint8_t> bytes;
    std::vector<int> fds;  // borrowed from the message's endpoints
};
Frame encodeFrame(const Message& message);

// Checks the structure of one CBOR item spanning exactly `size` bytes
// without recursion: lengths within bounds, nesting at most `maxDepth`,
// at most `maxItems` items, tags only kDateTag/kEndpointTag on a definite
// byte string, no simple values other than false/true/null and floats.
bool scanCbor(const std::uint8_t* data, std::size_t size, std::string* error,
              std::size_t maxDepth = kMaxDepth, std::size_t maxItems = kMaxItems);

// A sound message that was refused for its content (text that is not
// UTF-8): what the peer should be told about.
struct Refusal {
    MessageType type = MessageType::Call;
    std::uint64_t id = 0;
};

// Decodes one document (the frame body). The document's endpoints take
// their descriptors from the front of `fds` (those queued for this frame).
// Nothing on failure, with the reason; `refused` is set when the message
// was well-formed but refused for its content (its descriptors are then
// consumed, and the stream may go on).
std::optional<Message> decodeMessage(const std::uint8_t* data, std::size_t size,
                                     std::deque<base::UniqueFd>& fds, std::string* error,
                                     std::optional<Refusal>* refused = nullptr);

// Incremental reader of a byte stream with descriptors beside it.
class FrameReader {
public:
    struct Event {
        enum class Kind { Message, TooLarge, Refused, Malformed } kind = Kind::Malformed;
        Message message;                 // Message
        std::optional<MessageType> type;  // TooLarge: from the frame's head, when readable; Refused
        std::uint64_t id = 0;            // TooLarge, Refused
        std::string error;               // Refused, Malformed
    };

    // Adds the bytes and descriptors of one receive; the events of every
    // frame that is now complete are appended to `out`. After a Malformed
    // event the reader takes nothing more.
    //
    // Descriptors travel with the first byte of the frame that refers to
    // them, and a receive that brings them ends within that frame (the
    // socket ends a read at the write that carried them). So the
    // descriptors of a receive belong to the frame its last byte is part
    // of, and that frame must begin within the receive. Malformed: any
    // that arrive in the middle of a frame, a frame with descriptors above
    // kMaxDescriptorFrameBytes, and a complete frame that does not refer
    // to every descriptor that came with it (they are closed at once).
    // Nothing is kept beyond the frame: a connection holds no descriptor
    // but those its messages hand on.
    void feed(const std::uint8_t* data, std::size_t size, std::vector<base::UniqueFd> fds,
              std::vector<Event>& out);

    bool failed() const { return failed_; }
    // Whether the reader holds descriptors of a frame not yet complete. Its
    // sender wrote that frame in one piece with them, so the rest is in the
    // socket already: a reader that finds the socket empty now has a peer
    // that keeps descriptors back, and ends the connection.
    bool holdsDescriptors() const { return !failed_ && !fds_.empty(); }
    // How many bytes the reader wants next at most: no further than a
    // drained oversize frame (its descriptors are dropped with it) or the
    // rest of a frame whose descriptors it holds (so that the read that
    // completes it brings none of the next frame's).
    std::size_t wanted() const;

private:
    void fail(std::vector<Event>& out, std::string error);

    // From the first byte of the frame in progress on.
    std::vector<std::uint8_t> buffer_;
    // The descriptors of the frame in progress.
    std::deque<base::UniqueFd> fds_;
    // Draining an oversize frame: bytes still to skip.
    std::uint64_t skip_ = 0;
    bool failed_ = false;
};

}  // namespace platform::xpc
