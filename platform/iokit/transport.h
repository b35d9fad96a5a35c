#pragma once
// Wire format of the driver transport, shared by the user side (iokit) and
// the driver host (driverkit). Internal to the platform layer: product code
// uses iokit.h and driverkit.h.
//
// Every message is one SOCK_SEQPACKET record: a 16-byte header and a body
// of exactly `bodySize` bytes, little-endian fixed layouts below, at most one
// file descriptor attached (SCM_RIGHTS). Anything else is malformed and the
// receiver closes the connection.
//
// Requests (client to host) and their replies carry the same `seq`. The
// host answers every request of a connection in order. Completions travel on
// the notification port's own socket, never on the connection.
//
// Thread model: the functions are reentrant; a socket is used by one sender
// and one receiver at a time (the callers serialise).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::iokit::wire {

inline constexpr std::uint32_t kMagic = 0x4B4F495A;  // "ZIOK"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kMaxMessage = 65536;     // bytes, header included
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kMaxArgs = 16;

enum class Kind : std::uint16_t {
    MatchRequest = 1,
    MatchReply = 2,
    OpenRequest = 3,
    OpenReply = 4,
    CallRequest = 5,
    CallReply = 6,
    MapRequest = 7,
    MapReply = 8,
    UnmapRequest = 9,
    UnmapReply = 10,
    AccessRequest = 11,
    AccessReply = 12,
    Completion = 13,
};

struct Header {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t kind;
    std::uint32_t seq;
    std::uint32_t bodySize;
};
static_assert(sizeof(Header) == kHeaderSize);

// MatchRequest body: the service name, NUL-padded.
struct MatchRequest {
    char name[128];
};
static_assert(sizeof(MatchRequest) == 128);

// MatchReply body: this, then `count` ServiceRecord.
struct MatchReply {
    std::int32_t status;
    std::uint32_t count;
};
static_assert(sizeof(MatchReply) == 8);

struct ServiceRecord {
    std::uint64_t registryId;
    std::uint16_t vendorId;
    std::uint16_t deviceId;
    std::uint16_t subsystemVendorId;
    std::uint16_t subsystemId;
    std::uint32_t classCode;
    std::uint8_t bus;
    std::uint8_t device;
    std::uint8_t function;
    std::uint8_t revision;
    char name[64];      // NUL-terminated
    char slotName[64];  // NUL-terminated
};
static_assert(sizeof(ServiceRecord) == 152);

inline constexpr std::uint32_t kMaxServices = (kMaxMessage - kHeaderSize - sizeof(MatchReply)) / sizeof(ServiceRecord);

struct OpenRequest {
    std::uint64_t registryId;
    std::uint32_t type;
    std::uint32_t reserved;
};
static_assert(sizeof(OpenRequest) == 16);

// OpenReply and UnmapReply body.
struct StatusReply {
    std::int32_t status;
    std::uint32_t reserved;
};
static_assert(sizeof(StatusReply) == 8);

inline constexpr std::uint32_t kCallAsync = 0x1;  // a notification socket is attached

// CallRequest body: this, scalarInputCount 64-bit scalars, then
// structureInputSize bytes.
struct CallRequest {
    std::uint64_t selector;
    std::uint64_t asyncToken;  // echoed in every completion of an async call
    std::uint32_t flags;
    std::uint32_t scalarInputCount;
    std::uint32_t scalarOutputCapacity;
    std::uint32_t structureInputSize;
    std::uint32_t structureOutputCapacity;
    std::uint32_t reserved;
};
static_assert(sizeof(CallRequest) == 40);

// CallReply body: this, scalarOutputCount scalars, structureOutputSize bytes.
struct CallReply {
    std::int32_t status;
    std::uint32_t scalarOutputCount;
    std::uint32_t structureOutputSize;
    std::uint32_t reserved;
};
static_assert(sizeof(CallReply) == 16);

struct MapRequest {
    std::uint64_t type;
    std::uint64_t options;
};
static_assert(sizeof(MapRequest) == 16);

// MapReply body: this, then rangeCount RangeRecord (the plain-memory ranges,
// sorted, page-aligned; everything else is registers). The memfd is attached
// when rangeCount > 0.
struct MapReply {
    std::int32_t status;
    std::uint32_t rangeCount;
    std::uint64_t memoryId;
    std::uint64_t length;
};
static_assert(sizeof(MapReply) == 24);

struct RangeRecord {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t fdOffset;
};
static_assert(sizeof(RangeRecord) == 24);

inline constexpr std::uint32_t kMaxRanges = 256;

struct UnmapRequest {
    std::uint64_t type;
    std::uint64_t memoryId;  // the memory the client has mapped at the address (0: none)
};
static_assert(sizeof(UnmapRequest) == 16);

struct AccessRequest {
    std::uint64_t memoryId;
    std::uint64_t offset;
    std::uint64_t value;  // written value
    std::uint8_t width;   // 1, 2, 4 or 8
    std::uint8_t write;   // 0 read, 1 write
    std::uint8_t reserved[6];
};
static_assert(sizeof(AccessRequest) == 32);

struct AccessReply {
    std::int32_t status;
    std::uint32_t reserved;
    std::uint64_t value;  // value read
};
static_assert(sizeof(AccessReply) == 16);

struct Completion {
    std::uint64_t token;
    std::int32_t status;
    std::uint32_t count;
    std::uint64_t args[kMaxArgs];
};
static_assert(sizeof(Completion) == 144);

// One received message.
struct Packet {
    Header header{};
    std::vector<std::uint8_t> body;
    base::UniqueFd fd;  // the attached descriptor, if any

    Kind kind() const { return static_cast<Kind>(header.kind); }
};

enum class RecvStatus { Ok, Eof, Timeout, Malformed, Error };

// Receives one message. `timeoutMs` < 0 waits forever; 0 does not wait.
// Malformed: truncated, bad header, size mismatch, more than one descriptor
// or a control message that is not SCM_RIGHTS (at most one descriptor is
// ever received, and it is closed then). `detail` (optional) says what was
// wrong.
RecvStatus receive(int fd, Packet* packet, int timeoutMs, std::string* detail = nullptr);

// Sends one message made of `parts` (concatenated into the body) with an
// optional descriptor (-1: none). `flags` are added to MSG_NOSIGNAL (e.g.
// MSG_DONTWAIT). Returns 0 or the errno of the failure.
struct Part {
    const void* data;
    std::size_t size;
};
int send(int fd, Kind kind, std::uint32_t seq, const std::vector<Part>& parts, int attachFd = -1,
         int flags = 0);

// Copies a T out of `body` at `offset`; false when it does not fit.
template <class T>
bool read(const std::vector<std::uint8_t>& body, std::size_t offset, T* out);

// NUL-terminated copy of `text` into a fixed field.
void copyName(char* field, std::size_t fieldSize, const std::string& text);
// Text of a fixed field up to its first NUL.
std::string fieldText(const char* field, std::size_t fieldSize);

}  // namespace platform::iokit::wire

template <class T>
bool platform::iokit::wire::read(const std::vector<std::uint8_t>& body, std::size_t offset, T* out)
{
    if (offset > body.size() || body.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(out, body.data() + offset, sizeof(T));
    return true;
}
