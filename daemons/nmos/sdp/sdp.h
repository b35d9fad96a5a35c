#pragma once
// SDP files of SMPTE ST 2110 streams, read into and written from one flat
// property-list dictionary (the SDPDictionary).
//
// Reading is tolerant (RFC 4566 files in the wild differ in blanks, line
// endings and attribute order): it never fails, keeps only the lines it
// knows, logs each malformed line it skips to the default log object and
// returns whatever it found. Writing never fails either: a missing or
// mistyped value is written as its default where it has one, and the line
// or fmtp parameter that would carry it is left out where it has none, so
// that no written line is malformed.
//
// Keys of the dictionary, all optional: "sessionID", "sessionVersion",
// "senderName", "payloadType", "primaryPayloadPortNumber",
// "secondaryPayloadPortNumber", "primaryIPAddress", "secondaryIPAddress",
// "sourceIPAddress", "secondarySourceIPAddress", "grandmasterClockID",
// "grandmasterClockDomain", "videoEncoding", "audioFormatDescription",
// "videoSamplingFormat", "videoBitDepth", "videoWidth", "videoHeight",
// "videoFrameRate", "ancFramerate", "videoColorimetry", "videoTCS",
// "videoInterlaced", "videoCodec", "videoImageCount",
// "videoMaxCompressedSize", "audioPacketTimeMS" (a real), "mediaFormat".
// Integers are 64-bit signed.
//
// Thread model: pure functions; any thread.

#include "platform/xpc/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nmos::sdp {

using SDPDictionary = platform::xpc::Dictionary;

// Media formats of the writer and of the dictionary's "mediaFormat".
inline constexpr std::int64_t kFormatVideo = 0;
inline constexpr std::int64_t kFormatAudio = 1;
inline constexpr std::int64_t kFormatAncillary = 2;

// One m= section while it is being read.
struct SDPMediaBlock {
    std::optional<std::int64_t> port;
    std::optional<std::string> ip;
    std::optional<std::string> sourceIP;
    std::optional<std::string> mid;
};

// The whole text in, the dictionary out; empty for a text without usable
// lines.
SDPDictionary dictionaryWithSDPString(std::string_view text);

// Copies a finished media block into the primary keys, or into the
// secondary ones when its mid is exactly "secondary". Nothing for no block.
void commitSDPBlock(const std::optional<SDPMediaBlock>& block, SDPDictionary& dictionary);

// Handles one attribute value (the text after "a="); reads and updates the
// encoding name of the most recent rtpmap line.
void parseSDPAttribute(std::string_view attribute, SDPDictionary& dictionary, std::string& encodingName);

// The SDP text (CR LF lines, CR LF after the last) of `dictionary` for
// `format` (kFormatVideo, kFormatAudio, kFormatAncillary; any other value
// gives the session lines only). A second media section for the ST 2022-7
// second leg follows when "secondaryIPAddress" is a non-empty string.
//
// A text value holding a CR or LF counts as missing here, so no dictionary
// can add lines of its own to the file; callers that take dictionaries from
// outside refuse such values first (sdpDictionaryUnsafeKey). The connection
// line carries a TTL only for a multicast destination, as RFC 4566 requires
// for IPv4 multicast and forbids otherwise. Left out when their value is
// missing: the connection line (no destination), the source filter (no
// destination or no source), the audio rtpmap (no encoding), and the fmtp
// parameters sampling, depth, width, height, exactframerate, colorimetry
// and codec. A missing name is written "s= " (RFC 4566 5.3).
std::string sdpStringWithDictionary(const SDPDictionary& dictionary, std::int64_t format);

// The first key of `dictionary` whose text value holds a CR, an LF or
// another control character that would break an SDP line, or nullopt when
// every value is safe to write.
std::optional<std::string> sdpDictionaryUnsafeKey(const SDPDictionary& dictionary);

// Integer and real values of texts as the reader takes them: optional
// leading blanks, an optional sign and the leading digits (0 for none).
std::int64_t sdpIntegerValue(std::string_view text);
double sdpDoubleValue(std::string_view text);

}  // namespace nmos::sdp
