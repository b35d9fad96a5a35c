/*
 * Turns SDP text into a flat dictionary of session, video, audio and ancillary data settings, and
 * turns such a dictionary back into SDP text. Reading goes line by line: most values go straight
 * into the dictionary, while the port and addresses of a media section gather in a block that is
 * stored when the next m= line or the end of the text closes it. The encoding name from a=rtpmap
 * is carried along and decides how a later a=fmtp is read, so the order of those lines matters. A
 * line found malformed is logged and reading goes on. Writing builds the session lines, then a
 * media section for each network leg, and treats a string that could break a line as missing.
 */
#include "daemons/nmos/sdp/sdp.h"

#include "platform/log/log.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace nmos::sdp {

namespace {

using platform::xpc::Kind;
using platform::xpc::Value;

void logError(const std::string& message)
{
    platform::log::defaultLog().write(platform::log::Type::Error, message);
}

// Length of the UTF-8 line terminator at `i` (LF, CR, CR LF, NEL U+0085,
// LS U+2028, PS U+2029), 0 when there is none.
std::size_t lineTerminatorAt(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
        return 1;
    }
    if (c == '\r') {
        // CR LF counts as one terminator of two bytes; taken as two, it would give an extra empty
        // line after each real one.
        return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    }
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        return 2;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) {
            return 3;
        }
    }
    return 0;
}

// Cuts the text at each terminator and leaves the terminators out. Blank lines come back as empty
// views, but a terminator at the very end adds no further line: "a", CR LF, "b", LF gives "a" and
// "b". The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = lineTerminatorAt(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    // A last line without a terminator still counts.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Length of a white-space character (tab or a Unicode space separator, Zs)
// starting at `i`, 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i)
{
    // Reads past the end give 0, which matches none of the bytes below, so a multi-byte sequence
    // cut off by the end of the text is not taken for a space.
    const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = b(i);
    if (c == ' ' || c == '\t') {
        return 1;
    }
    if (c == 0xC2 && b(i + 1) == 0xA0) {
        return 2;  // U+00A0
    }
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) {
        return 3;  // U+1680
    }
    if (c == 0xE2 && b(i + 1) == 0x80 && ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xAF)) {
        return 3;  // U+2000..U+200A, U+202F
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) {
        return 3;  // U+205F
    }
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

// Length of a white-space character ending just before `end`.
std::size_t spaceBefore(std::string_view s, std::size_t end)
{
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        // Tries each possible length and wants a space that fills exactly the bytes up to the end.
        // For "x" followed by C2 A0, length 1 sees a lone A0 and fails, while length 2 sees the
        // whole U+00A0 and matches.
        if (spaceAt(s, end - n) == n) {
            return n;
        }
    }
    return 0;
}

// Removes white space at both ends, stepping by whole UTF-8 characters so that no sequence is cut
// in half. The result is a view into the argument; text made of white space alone gives an empty
// one.
std::string_view trimUnicode(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = spaceAt(s, begin);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = spaceBefore(s, end);
        // The end must not pass below the beginning, because the length taken from the two is
        // unsigned.
        if (n == 0 || end - n < begin) {
            break;
        }
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Narrower than trimUnicode: here a no-break space stays part of the text. Used for the parameters
// between semicolons in a=fmtp.
std::string_view trimSpacesAndTabs(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Splits on every single space, so that adjacent spaces give empty fields.
std::vector<std::string_view> splitOnSpace(std::string_view s)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(' ', start);
        if (at == std::string_view::npos) {
            // The rest after the last space is added even when it is empty, so the result holds at
            // least one field and callers may use back() without a check. "a  b" gives "a", "" and
            // "b".
            fields.push_back(s.substr(start));
            return fields;
        }
        fields.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Gives the index of the first byte that is not white space, or the size of the text when there is
// none. Both number readers start from it.
std::size_t skipBlanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = spaceAt(text, i);
        if (n == 0) {
            break;
        }
        i += n;
    }
    return i;
}

// Changes the letters A to Z and leaves other bytes, UTF-8 sequences included, as they are,
// whatever the locale.
std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

// Reads leading white space, an optional sign and a run of digits, and ignores what follows: "96
// x" gives 96. Text without digits at that place gives 0, so a caller cannot tell it from a real
// zero.
std::int64_t sdpIntegerValue(std::string_view text)
{
    std::size_t i = skipBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Saturates like the platform's own text-to-integer conversion instead
    // of wrapping on very long digit runs.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, so the magnitude never goes above 2^63. With
        // 922337203685477580 read so far, a digit 8 has the limit 922337203685477580 and is
        // accepted, while a digit 9 has the limit 922337203685477579 and saturates.
        if (magnitude > (static_cast<std::uint64_t>(kMax) + 1 - digit) / 10) {
            saturated = true;
            // The loop still runs over the remaining digits, but the flag now decides the result
            // and the magnitude no longer counts.
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // A magnitude of exactly 2^63 is valid as a negative number but does not fit in int64
        // before the sign is applied, so the minimum is returned directly instead of negating.
        if (saturated || magnitude > static_cast<std::uint64_t>(kMax)) {
            return std::numeric_limits<std::int64_t>::min();
        }
        return -static_cast<std::int64_t>(magnitude);
    }
    if (saturated || magnitude > static_cast<std::uint64_t>(kMax)) {
        return kMax;
    }
    return static_cast<std::int64_t>(magnitude);
}

// Finds the extent of the number by hand and leaves the conversion to from_chars, which does not
// depend on the locale. Trailing text is ignored, so "12.5ms" gives 12.5; text without a number
// gives 0.
double sdpDoubleValue(std::string_view text)
{
    std::size_t i = skipBlanks(text);
    bool negative = false;
    // The sign is taken off here because from_chars does not accept a leading plus.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Only the plain decimal form: digits, a point, digits, an exponent.
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        // An exponent counts only if at least one digit follows it. In "1e" or "1e+" the index
        // stays before the e, and the value is 1.
        if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
                ++j;
            }
            i = j;
        }
    }
    const std::string_view number = text.substr(start, i - start);
    double value = 0;
    if (number.empty() || number == ".") {
        return 0;
    }
    // Since the view holds nothing but digits, a point and an exponent, words such as "inf" and
    // "nan", which from_chars would accept, never reach it.
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        value = (number.find_first_of("eE") != std::string_view::npos &&
                 number.find("e-") == std::string_view::npos && number.find("E-") == std::string_view::npos)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
    } else if (result.ec != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

// Copies what a media section has collected into the primary or secondary keys. Fields that the
// section did not give are left alone, so they neither clear nor create an entry. Without an open
// block it does nothing, which lets the first m= line call it like any other.
void commitSDPBlock(const std::optional<SDPMediaBlock>& block, SDPDictionary& dictionary)
{
    if (!block) {
        return;
    }
    // A section with no mid, or with any mid other than "secondary", counts as primary. If several
    // such sections occur, the later one overwrites the fields it has.
    const bool secondary = block->mid && *block->mid == "secondary";
    if (block->port) {
        dictionary[secondary ? "secondaryPayloadPortNumber" : "primaryPayloadPortNumber"] = *block->port;
    }
    if (block->ip) {
        dictionary[secondary ? "secondaryIPAddress" : "primaryIPAddress"] = *block->ip;
    }
    if (block->sourceIP) {
        dictionary[secondary ? "secondarySourceIPAddress" : "sourceIPAddress"] = *block->sourceIP;
    }
}

namespace {

// Reads the "name=value" parameters after the payload type, separated by semicolons. Names it does
// not know are passed over silently, and a repeated parameter keeps its last value. The encoding
// name must already be set by a=rtpmap, because it decides which key receives the frame rate.
void parseFmtp(std::string_view attribute, SDPDictionary& dictionary, const std::string& encodingName)
{
    const auto space = attribute.find(' ');
    if (space == std::string_view::npos) {
        logError("PelloryNMOSDaemonService: ignoring malformed SDP fmtp (video format lost): a=" +
                 std::string(attribute));
        return;
    }
    const bool ancillary = startsWith(encodingName, "smpte291");
    std::string_view rest = attribute.substr(space + 1);
    while (true) {
        const auto semicolon = rest.find(';');
        // Without a semicolon the position is npos, so substr takes the whole rest as the last
        // parameter.
        const std::string_view rawPart = rest.substr(0, semicolon);
        const std::string_view part = trimSpacesAndTabs(rawPart);
        // Text ending in a semicolon, such as "depth=10; width=1920;", leaves an empty piece at
        // the end, which is not an error.
        if (!part.empty()) {
            const auto equals = part.find('=');
            if (part == "interlace") {
                // ST 2110-20 7.3 defines interlace as a name-only parameter;
                // "interlace=1" is read below as well.
                dictionary["videoInterlaced"] = std::int64_t{1};
            } else if (equals == std::string_view::npos) {
                logError("PelloryNMOSDaemonService: ignoring malformed SDP fmtp parameter: " + std::string(part));
            } else {
                const std::string_view name = part.substr(0, equals);
                const std::string value(part.substr(equals + 1));
                if (name == "sampling") {
                    dictionary["videoSamplingFormat"] = value;
                } else if (name == "depth") {
                    dictionary["videoBitDepth"] = sdpIntegerValue(value);
                } else if (name == "width") {
                    dictionary["videoWidth"] = sdpIntegerValue(value);
                } else if (name == "height") {
                    dictionary["videoHeight"] = sdpIntegerValue(value);
                } else if (name == "colorimetry") {
                    dictionary["videoColorimetry"] = value;
                } else if (name == "codec") {
                    const std::string lower = lowerAscii(value);
                    // Known codec names are stored in lower case, so "422HQ" becomes "422hq".
                    // Other names keep their spelling and are logged.
                    if (lower == "422" || lower == "422hq" || lower == "422lt" || lower == "422proxy" ||
                        lower == "4444") {
                        dictionary["videoCodec"] = lower;
                    } else {
                        dictionary["videoCodec"] = value;
                        platform::log::defaultLog().write(
                            platform::log::Type::Default,
                            "PelloryNMOSDaemonService: unrecognized SDP fmtp codec '" + value +
                                "'; passing through unnormalized");
                    }
                } else if (name == "imagecount") {
                    dictionary["videoImageCount"] = sdpIntegerValue(value);
                } else if (name == "maxcompressedsize") {
                    dictionary["videoMaxCompressedSize"] = sdpIntegerValue(value);
                } else if (name == "exactframerate") {
                    // Ancillary data keeps its rate under a key of its own, the one the ancillary
                    // branch of the writer reads.
                    dictionary[ancillary ? "ancFramerate" : "videoFrameRate"] = value;
                } else if (name == "TCS") {
                    dictionary["videoTCS"] = value;
                } else if (name == "interlace") {
                    dictionary["videoInterlaced"] = static_cast<std::int64_t>(sdpIntegerValue(value) != 0 ? 1 : 0);
                }
            }
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        rest = rest.substr(semicolon + 1);
    }
}

}  // namespace

// Handles the attributes whose values go straight into the dictionary; mid and source-filter
// belong to a media block and are dealt with by the caller. The encoding name is both input and
// output: rtpmap sets it, and a following fmtp reads it.
void parseSDPAttribute(std::string_view attribute, SDPDictionary& dictionary, std::string& encodingName)
{
    static constexpr std::string_view kRefclk = "ts-refclk:ptp=IEEE1588-2008:";
    if (startsWith(attribute, "rtpmap:")) {
        const auto space = attribute.find(' ');
        if (space == std::string_view::npos) {
            logError("PelloryNMOSDaemonService: ignoring malformed SDP rtpmap (encoding lost): a=" +
                     std::string(attribute));
            return;
        }
        const std::string encoding(trimUnicode(attribute.substr(space + 1)));
        encodingName = encoding;
        // Ancillary data is announced with m=video, so the m= line has already stored the video
        // format. The encoding name is what tells them apart, and it overrides that entry.
        if (startsWith(encoding, "smpte291")) {
            dictionary["mediaFormat"] = kFormatAncillary;
        }
        const auto format = dictionary.find("mediaFormat");
        const bool audio = format != dictionary.end() && format->second.is(Kind::Integer) &&
                           format->second.asInteger() == kFormatAudio;
        // Audio keeps the whole description, such as "L24/48000/2", because the writer puts it
        // back unchanged. For other formats the part before the slash is enough: "raw/90000" gives
        // "raw".
        if (audio) {
            dictionary["audioFormatDescription"] = encoding;
        } else {
            const std::string name = encoding.substr(0, encoding.find('/'));
            if (!name.empty()) {
                dictionary["videoEncoding"] = name;
            }
        }
    } else if (startsWith(attribute, "fmtp:")) {
        parseFmtp(attribute, dictionary, encodingName);
    } else if (startsWith(attribute, kRefclk)) {
        const std::string_view rest = attribute.substr(kRefclk.size());
        // Splits at the last colon, so colons inside the clock identity survive: "a:b:37" gives
        // the identity "a:b" and the domain 37. The form "traceable", which the writer produces,
        // has no colon and is stored as the identity without touching the domain.
        const auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            dictionary["grandmasterClockID"] = std::string(rest.substr(0, colon));
            dictionary["grandmasterClockDomain"] = sdpIntegerValue(rest.substr(colon + 1));
        } else {
            dictionary["grandmasterClockID"] = std::string(rest);
        }
    } else if (startsWith(attribute, "ptime:")) {
        dictionary["audioPacketTimeMS"] = sdpDoubleValue(attribute.substr(6));
    }
}

// Reads a whole description in one pass and never reports failure to the caller: what could not be
// read is simply absent from the dictionary. Values are copied into strings, so the result does
// not depend on the text staying alive.
SDPDictionary dictionaryWithSDPString(std::string_view text)
{
    SDPDictionary dictionary;
    std::optional<SDPMediaBlock> block;
    std::string encodingName;
    for (const std::string_view rawLine : splitLines(text)) {
        // Trimming also takes the blank from "s= ", so a nameless session is read as an empty
        // name, which the writer turns into that blank again.
        const std::string_view line = trimUnicode(rawLine);
        if (line.empty()) {
            continue;
        }
        if (line.size() < 2 || line[1] != '=') {
            logError("PelloryNMOSDaemonService: ignoring malformed SDP line: " + std::string(line));
            continue;
        }
        const char type = line[0];
        const std::string_view value = trimUnicode(line.substr(2));
        switch (type) {
        case 'o': {
            const auto fields = splitOnSpace(value);
            if (fields.size() < 3) {
                logError("PelloryNMOSDaemonService: ignoring malformed SDP origin line: " + std::string(line));
                break;
            }
            dictionary["sessionID"] = std::string(fields[1]);
            dictionary["sessionVersion"] = sdpIntegerValue(fields[2]);
            break;
        }
        case 's':
            dictionary["senderName"] = std::string(value);
            break;
        case 'm': {
            // The previous section is complete only now, as its mid may have followed its address
            // and port. Storing it any earlier could put them under the wrong keys.
            commitSDPBlock(block, dictionary);
            // The new block is opened before the line is checked. Otherwise the c= and a= lines
            // after a malformed m= line would change the section before it, which has already been
            // stored.
            block.emplace();
            const auto fields = splitOnSpace(value);
            if (fields.size() < 4) {
                logError("PelloryNMOSDaemonService: ignoring malformed SDP media line (payload type/port lost): " +
                         std::string(line));
                break;
            }
            block->port = sdpIntegerValue(fields[1]);
            // The first section to give a payload type wins. The last field is taken, so "video
            // 5004 RTP/AVP 96" gives port 5004 and payload type 96.
            if (!dictionary.contains("payloadType")) {
                dictionary["payloadType"] = sdpIntegerValue(fields.back());
            }
            // Anything but audio starts out as video; a later a=rtpmap may turn it into ancillary
            // data.
            if (!dictionary.contains("mediaFormat")) {
                dictionary["mediaFormat"] = fields[0] == "audio" ? kFormatAudio : kFormatVideo;
            }
            break;
        }
        case 'c': {
            const auto fields = splitOnSpace(value);
            std::string address;
            if (fields.size() >= 3) {
                address = std::string(fields.back().substr(0, fields.back().find('/')));
            } else {
                address = std::string(value);
            }
            // An address that comes before the first m= line has no block to go to and is not
            // kept.
            if (block) {
                block->ip = std::move(address);
            }
            break;
        }
        case 'a': {
            static constexpr std::string_view kMid = "mid:";
            static constexpr std::string_view kSourceFilter = "source-filter:";
            if (startsWith(value, kMid)) {
                if (block) {
                    block->mid = std::string(value.substr(kMid.size()));
                }
            } else if (startsWith(value, kSourceFilter)) {
                const std::string_view rest = trimUnicode(value.substr(kSourceFilter.size()));
                std::vector<std::string_view> pieces;
                std::size_t i = 0;
                // Splits on runs of blanks, unlike splitOnSpace, so extra spaces do not shift the
                // fixed positions read below.
                while (i < rest.size()) {
                    const auto start = rest.find_first_not_of(" \t", i);
                    if (start == std::string_view::npos) {
                        break;
                    }
                    const auto end = rest.find_first_of(" \t", start);
                    pieces.push_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
                    i = end == std::string_view::npos ? rest.size() : end;
                }
                if (pieces.size() < 5) {
                    logError("PelloryNMOSDaemonService: ignoring malformed SDP source-filter (source IP lost): " +
                             std::string(line));
                } else if (block) {
                    block->sourceIP = std::string(pieces[4]);
                }
            } else {
                parseSDPAttribute(value, dictionary, encodingName);
            }
            break;
        }
        default:
            break;
        }
    }
    // No m= line follows the last section, so it has to be stored here.
    commitSDPBlock(block, dictionary);
    return dictionary;
}

namespace {

// Bytes that would end or split an SDP line, here or in a reader that
// splits on the Unicode line separators: the C0 controls, DEL, NEL, LS, PS.
bool unsafeForLine(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        if (lineTerminatorAt(s, i) != 0) {
            return true;
        }
    }
    return false;
}

const Value* member(const SDPDictionary& d, const char* key)
{
    const auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

bool isNumber(const Value* v)
{
    return v && (v->is(Kind::Integer) || v->is(Kind::Real) || v->is(Kind::Bool));
}

// The caller must have checked the value with isNumber: a null pointer would be dereferenced here,
// and any other kind would be read as a Bool.
double numberValue(const Value* v)
{
    if (v->is(Kind::Integer)) {
        return static_cast<double>(v->asInteger());
    }
    if (v->is(Kind::Real)) {
        return v->asReal();
    }
    return v->asBool() ? 1 : 0;
}

// "%lu" of a number: integers as they are (negative ones wrap as unsigned),
// reals truncated toward zero.
std::uint64_t unsignedOf(const Value* v)
{
    if (v->is(Kind::Integer)) {
        return static_cast<std::uint64_t>(v->asInteger());
    }
    if (v->is(Kind::Bool)) {
        return v->asBool() ? 1 : 0;
    }
    const double d = v->asReal();
    if (!(d == d)) {
        return 0;
    }
    if (d >= 0) {
        // The literal is rounded to 2^64 as a double, the first value that no longer fits, hence
        // the comparison with >=.
        return d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(d);
    }
    return d <= -9223372036854775808.0 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())
                                       : static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

// Every string the writer puts in a line comes through here. A value that is missing, of another
// kind or able to break a line yields the fallback, so such a value cannot add lines to the
// output. With nonEmpty set, an empty string yields the fallback as well.
std::string text(const SDPDictionary& d, const char* key, bool nonEmpty = false, std::string fallback = {})
{
    const Value* v = member(d, key);
    if (!v || !v->is(Kind::String) || unsafeForLine(v->asString()) || (nonEmpty && v->asString().empty())) {
        return fallback;
    }
    return v->asString();
}

// Unlike integerField, this does not read numbers held as text; a string gives the fallback.
std::uint64_t numberOr(const SDPDictionary& d, const char* key, std::uint64_t fallback)
{
    const Value* v = member(d, key);
    return isNumber(v) ? unsignedOf(v) : fallback;
}

// Ports and the payload type: a number, or a text read as an integer.
std::uint64_t integerField(const SDPDictionary& d, const char* key)
{
    const Value* v = member(d, key);
    if (isNumber(v)) {
        return unsignedOf(v);
    }
    if (v && v->is(Kind::String)) {
        return static_cast<std::uint64_t>(sdpIntegerValue(v->asString()));
    }
    return 0;
}

bool isIPv4Multicast(const std::string& address)
{
    unsigned a = 0, b = 0, c = 0, e = 0;
    char tail = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &e, &tail) != 4) {
        return false;
    }
    return a >= 224 && a <= 239 && b <= 255 && c <= 255 && e <= 255;
}

std::string connectionLine(const std::string& destination)
{
    // RFC 4566 5.7: IPv4 multicast addresses carry a TTL, unicast ones must not.
    return isIPv4Multicast(destination) ? "c=IN IP4 " + destination + "/255" : "c=IN IP4 " + destination;
}

// %g drops trailing zeros, so a packet time of 1.0 is written as "1" and 0.125 as "0.125".
std::string formatG(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

// Names the first key, in the dictionary's own order, whose string could break a line, or nothing
// if there is none. The writer replaces such values without a message, so this is how a caller can
// learn of them beforehand.
std::optional<std::string> sdpDictionaryUnsafeKey(const SDPDictionary& dictionary)
{
    for (const auto& [key, value] : dictionary) {
        if (value.is(Kind::String) && unsafeForLine(value.asString())) {
            return key;
        }
    }
    return std::nullopt;
}

// Builds the description for one format. Missing values get a default or their line or parameter
// is left out, so a sparse dictionary still gives text. A format that is none of the three handled
// below yields the session lines without a media section.
std::string sdpStringWithDictionary(const SDPDictionary& d, std::int64_t format)
{
    std::string sessionID = text(d, "sessionID", true);
    if (sessionID.empty()) {
        // Without a usable session id the current time in seconds serves as one, so two calls with
        // the same dictionary can then differ.
        sessionID = std::to_string(static_cast<std::uint64_t>(std::time(nullptr)));
    }
    const std::uint64_t sessionVersion = numberOr(d, "sessionVersion", 1);
    const std::string name = text(d, "senderName");
    const std::uint64_t payloadType = integerField(d, "payloadType");
    const std::string secondaryIP = text(d, "secondaryIPAddress");
    // The secondary address alone decides whether there are two legs. A secondary port or source
    // without it is not written.
    const bool redundant = !secondaryIP.empty();

    struct Leg {
        std::uint64_t port;
        std::string destination;
        std::string source;
    };
    std::vector<Leg> legs{{integerField(d, "primaryPayloadPortNumber"), text(d, "primaryIPAddress"),
                           text(d, "sourceIPAddress")}};
    if (redundant) {
        legs.push_back({integerField(d, "secondaryPayloadPortNumber"), secondaryIP,
                        text(d, "secondarySourceIPAddress")});
    }

    // RFC 4566 5.3: a session without a name has a single blank as its name.
    std::vector<std::string> lines{"v=0", "o=- " + sessionID + " " + std::to_string(sessionVersion) + " IN IP4 0.0.0.0",
                                   "s=" + (name.empty() ? std::string(" ") : name), "t=0 0"};
    if (redundant) {
        lines.push_back("a=group:DUP primary secondary");
    }

    const std::string pt = std::to_string(payloadType);
    std::string mediaLine;
    bool bandwidth = false;
    // Built once and repeated in each media section, so both legs describe the same stream with
    // the same payload type.
    std::vector<std::string> formatLines;
    if (format == kFormatVideo) {
        const std::string encoding = text(d, "videoEncoding", true, "raw");
        formatLines.push_back("a=rtpmap:" + pt + " " + encoding + "/90000");
        // "name=value;" parameters, each left out when its value is missing
        // (an empty "sampling=;" is no parameter any reader accepts).
        std::string params;
        // Puts a space between parameters but none before the first, as in "depth=10;
        // width=1920;".
        const auto param = [&](const char* name, const std::string& value) {
            if (!value.empty()) {
                params += std::string(params.empty() ? "" : " ") + name + "=" + value + ";";
            }
        };
        const auto num = [&](const char* key) {
            // A missing number becomes an empty string, which param leaves out, rather than a
            // misleading 0.
            return isNumber(member(d, key)) ? std::to_string(numberOr(d, key, 0)) : std::string();
        };
        if (encoding == "raw") {
            param("sampling", text(d, "videoSamplingFormat"));
            param("depth", num("videoBitDepth"));
            param("width", num("videoWidth"));
            param("height", num("videoHeight"));
            param("exactframerate", text(d, "videoFrameRate"));
            param("TCS", text(d, "videoTCS", true, "SDR"));
            param("colorimetry", text(d, "videoColorimetry"));
            param("PM", "2110GPM");
            param("SSN", "ST2110-20:2017");
            param("TP", "2110TPN");
            const Value* interlaced = member(d, "videoInterlaced");
            if (isNumber(interlaced) && numberValue(interlaced) != 0) {
                // The leading space can be fixed because params is never empty here: TCS, PM, SSN
                // and TP have been added whatever the dictionary holds.
                params += " interlace;";  // name only, ST 2110-20 7.3
            }
        } else {
            param("codec", text(d, "videoCodec"));
            param("width", num("videoWidth"));
            param("height", num("videoHeight"));
            param("exactframerate", text(d, "videoFrameRate"));
            param("colorimetry", text(d, "videoColorimetry"));
            param("imagecount", num("videoImageCount"));
            param("maxcompressedsize", num("videoMaxCompressedSize"));
            // RFC 9134 7.1 makes packetmode mandatory for JPEG XS; the card
            // packetizes in codestream mode (0).
            if (lowerAscii(encoding) == "jxsv") {
                param("packetmode", "0");
            }
            param("TP", "2110TPW");
            param("SSN", "ST2110-22:2022");
        }
        formatLines.push_back("a=fmtp:" + pt + " " + params);
        mediaLine = "m=video ";
        bandwidth = true;
    } else if (format == kFormatAudio) {
        const Value* ptime = member(d, "audioPacketTimeMS");
        double packetTime = isNumber(ptime) ? numberValue(ptime) : 1.0;
        // Written as a negation so that NaN, for which every comparison is false, also falls back
        // to 1 ms, as do zero, negative values and anything below 0.125.
        if (!(packetTime >= 0.125)) {
            packetTime = 1.0;
        }
        const std::string encoding = text(d, "audioFormatDescription");
        if (!encoding.empty()) {
            formatLines.push_back("a=rtpmap:" + pt + " " + encoding);
        }
        formatLines.push_back("a=ptime:" + formatG(packetTime));
        mediaLine = "m=audio ";
    } else if (format == kFormatAncillary) {
        formatLines.push_back("a=rtpmap:" + pt + " smpte291/90000");
        const std::string rate = text(d, "ancFramerate");
        // Without a frame rate the result is "a=fmtp:100 SSN=ST2110-40:2018;"; with 25 it has
        // "exactframerate=25;" before SSN.
        formatLines.push_back("a=fmtp:" + pt + (rate.empty() ? "" : " exactframerate=" + rate + ";") +
                              " SSN=ST2110-40:2018;");
        mediaLine = "m=video ";
    }

    if (!mediaLine.empty()) {
        for (std::size_t i = 0; i < legs.size(); ++i) {
            const Leg& leg = legs[i];
            lines.push_back(mediaLine + std::to_string(leg.port) + " RTP/AVP " + pt);
            if (!leg.destination.empty()) {
                lines.push_back(connectionLine(leg.destination));
            }
            if (bandwidth) {
                lines.push_back("b=AS:0");
            }
            // RFC 4570 3: a filter names its destination and at least one source.
            if (!leg.destination.empty() && !leg.source.empty()) {
                lines.push_back("a=source-filter: incl IN IP4 " + leg.destination + " " + leg.source);
            }
            lines.insert(lines.end(), formatLines.begin(), formatLines.end());
            lines.push_back("a=ts-refclk:ptp=IEEE1588-2008:traceable");
            lines.push_back("a=mediaclk:direct=0");
            if (redundant) {
                // These names must match those in the a=group:DUP line, and "secondary" is also
                // the word commitSDPBlock looks for when the text is read back.
                lines.push_back(i == 0 ? "a=mid:primary" : "a=mid:secondary");
            }
        }
    }

    std::string out;
    // The terminator follows each line, the last one included, so the text ends in CR LF.
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

}  // namespace nmos::sdp
